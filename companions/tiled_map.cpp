/*
 * Converts between the game's map cells and Tiled maps, as XML (TMX) or JSON (TMJ). Writing builds
 * a document with one tile layer per level and turns it into text. Reading looks at the first
 * character to pick a parser, flattens either format into the same source records, and lets
 * make_map check them, decode each layer into gids and store the cells. Those records point into
 * the parsed document, which has to stay alive until make_map returns. Failures come back as a
 * status, with a sentence for the user in many cases, and exceptions are turned into statuses at
 * the public functions.
 */
#include "tiled_map.h"

#include <zlib.h>
#include <zstd.h>
#include <zstd_errors.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <memory>
#include <new>
#include <nlohmann/json.hpp>
#include <pugixml.hpp>
#include <sstream>

#include "tileset.h"

namespace {

using json = nlohmann::json;
using ordered_json = nlohmann::ordered_json;

// Tiled keeps these flags in the top bits of a gid; the rest is the tile.
constexpr std::uint32_t flipped_horizontally = 0x80000000u;
constexpr std::uint32_t flipped_vertically = 0x40000000u;
constexpr std::uint32_t flipped_diagonally = 0x20000000u;
constexpr std::uint32_t rotated_hexagonal = 0x10000000u;
// The four flags together. They leave 28 bits for the tile, which is why make_map accepts no
// firstgid above 0x0FFFFFFF.
constexpr std::uint32_t gid_flags = 0xF0000000u;

// Groups of layers nested deeper than this are refused rather than followed.
constexpr int max_group_depth = 64;

// Both writers use this property name, so a TMX and a TMJ export carry the map's name alike.
// Reading does not look at it.
constexpr const char* map_file_property = "map file";

std::string quoted(const std::string& name) { return "\"" + name + "\""; }

// level_number reads this spelling back, without leading zeros. Change the two together, or an
// exported map is matched to levels by layer order instead of by name.
std::string level_name(std::int32_t k) { return "level " + std::to_string(k); }

// ---------------------------------------------------------------------------------------------------
// Writing.

std::string csv_rows(const map_data& map, std::int32_t level) {
    std::string text = "\n";
    // An estimate of four characters per cell, the longest being "256,". The cast comes first so
    // that the product is computed in size_t rather than in 32 bits.
    text.reserve(static_cast<std::size_t>(map.width) * map.height * 4 + 2);
    const std::int64_t cells = std::int64_t{map.width} * map.height;
    for (std::int64_t c = 0; c < cells; ++c) {
        // The levels of one cell lie next to each other: with a depth of 8, cell 3 on level 2 is
        // at index 26. Gid 0 means an empty cell in Tiled, so codes 0 to 255 become gids 1 to 256,
        // matching the firstgid of 1 that the writers give the tileset.
        text += std::to_string(std::int32_t{map.cells[c * map.depth + level]} + 1);
        if (c + 1 < cells) text += ',';
        // A row ends in a comma and then the line break; just the very last cell has no comma.
        if ((c + 1) % map.width == 0) text += '\n';
    }
    return text;
}

// Shared by the tileset embedded in a map and the one in a file of its own, so both describe the
// same sheet: 16 columns of 64 x 48 tiles, 1024 x 768 pixels for 256 tiles. The firstgid is left
// to the caller, as it belongs to the map and not to the tileset.
void fill_tileset_xml(pugi::xml_node tileset, const tiled_export& settings) {
    tileset.append_attribute("name") = settings.tileset_name.c_str();
    tileset.append_attribute("tilewidth") = tile_width;
    tileset.append_attribute("tileheight") = tile_height;
    tileset.append_attribute("tilecount") = tile_count;
    tileset.append_attribute("columns") = 16;
    pugi::xml_node image = tileset.append_child("image");
    image.append_attribute("source") = settings.sheet_file.c_str();
    image.append_attribute("width") = 16 * tile_width;
    image.append_attribute("height") = (tile_count / 16) * tile_height;
}

std::string xml_text(const pugi::xml_document& doc) {
    std::ostringstream out;
    doc.save(out, " ", pugi::format_default, pugi::encoding_utf8);
    return out.str();
}

// An XML declaration must stand before the root element, so it is added here, before a caller
// appends its root.
pugi::xml_document new_document() {
    pugi::xml_document doc;
    pugi::xml_node decl = doc.append_child(pugi::node_declaration);
    decl.append_attribute("version") = "1.0";
    decl.append_attribute("encoding") = "UTF-8";
    return doc;
}

std::string tmx_text(const map_data& map, const tiled_export& settings) {
    pugi::xml_document doc = new_document();
    pugi::xml_node root = doc.append_child("map");
    root.append_attribute("version") = "1.8";
    root.append_attribute("orientation") = "isometric";
    root.append_attribute("renderorder") = "right-down";
    root.append_attribute("width") = map.width;
    root.append_attribute("height") = map.height;
    root.append_attribute("tilewidth") = tiled_grid_width;
    root.append_attribute("tileheight") = tiled_grid_height;
    root.append_attribute("infinite") = 0;
    // The layers take the ids 1 to depth, so this is the first free one.
    root.append_attribute("nextlayerid") = map.depth + 1;
    root.append_attribute("nextobjectid") = 1;
    pugi::xml_node property = root.append_child("properties").append_child("property");
    property.append_attribute("name") = map_file_property;
    property.append_attribute("value") = settings.map_name.c_str();
    pugi::xml_node tileset = root.append_child("tileset");
    tileset.append_attribute("firstgid") = 1;
    // With no tileset file named, the map carries the whole description; otherwise it just refers
    // to the file, whose text write_tiled_tileset makes.
    if (settings.tileset_file.empty())
        fill_tileset_xml(tileset, settings);
    else
        tileset.append_attribute("source") = settings.tileset_file.c_str();
    // Tiled draws layers in file order, so level 0 comes first and the higher levels are drawn
    // over it.
    for (std::int32_t k = 0; k < map.depth; ++k) {
        pugi::xml_node layer = root.append_child("layer");
        layer.append_attribute("id") = k + 1;
        layer.append_attribute("name") = level_name(k).c_str();
        layer.append_attribute("width") = map.width;
        layer.append_attribute("height") = map.height;
        // A negative offset moves a layer up: level 3 gets three times the lift. make_map expects
        // exactly these offsets, so an exported map comes back without a note about them.
        if (k > 0) layer.append_attribute("offsety") = -tiled_level_lift * k;
        pugi::xml_node data = layer.append_child("data");
        data.append_attribute("encoding") = "csv";
        // pugixml copies the text into the document, so the temporary string may end with this
        // statement.
        data.append_child(pugi::node_pcdata).set_value(csv_rows(map, k).c_str());
    }
    return xml_text(doc);
}

std::string tmj_text(const map_data& map, const tiled_export& settings) {
    // The ordered kind keeps keys in the order they are assigned below, so the order of these
    // statements is the order in the file.
    ordered_json root;
    root["compressionlevel"] = -1;
    root["height"] = map.height;
    root["infinite"] = false;
    ordered_json layers = ordered_json::array();
    const std::int64_t cells = std::int64_t{map.width} * map.height;
    for (std::int32_t k = 0; k < map.depth; ++k) {
        ordered_json layer;
        ordered_json data = ordered_json::array();
        // The same cell order and the same shift by one as in csv_rows; both formats must agree on
        // them.
        for (std::int64_t c = 0; c < cells; ++c)
            data.push_back(std::int32_t{map.cells[c * map.depth + k]} + 1);
        layer["data"] = std::move(data);
        layer["height"] = map.height;
        layer["id"] = k + 1;
        layer["name"] = level_name(k);
        if (k > 0) layer["offsety"] = -tiled_level_lift * k;
        layer["opacity"] = 1;
        layer["type"] = "tilelayer";
        layer["visible"] = true;
        layer["width"] = map.width;
        layer["x"] = 0;
        layer["y"] = 0;
        layers.push_back(std::move(layer));
    }
    root["layers"] = std::move(layers);
    root["nextlayerid"] = map.depth + 1;
    root["nextobjectid"] = 1;
    root["orientation"] = "isometric";
    // The inner braces make one object out of name and value pairs, and array() wraps it in a
    // list, since Tiled expects a list of properties even for a single one.
    root["properties"] = ordered_json::array(
        {ordered_json{{"name", map_file_property}, {"type", "string"}, {"value", settings.map_name}}});
    root["renderorder"] = "right-down";
    root["tileheight"] = tiled_grid_height;
    ordered_json tileset;
    // The same choice as in tmx_text. The embedded form repeats the numbers of fill_tileset_xml,
    // so a change to the sheet's layout has to be made in both places.
    if (settings.tileset_file.empty()) {
        tileset["columns"] = 16;
        tileset["firstgid"] = 1;
        tileset["image"] = settings.sheet_file;
        tileset["imageheight"] = (tile_count / 16) * tile_height;
        tileset["imagewidth"] = 16 * tile_width;
        tileset["margin"] = 0;
        tileset["name"] = settings.tileset_name;
        tileset["spacing"] = 0;
        tileset["tilecount"] = tile_count;
        tileset["tileheight"] = tile_height;
        tileset["tilewidth"] = tile_width;
    } else {
        tileset["firstgid"] = 1;
        tileset["source"] = settings.tileset_file;
    }
    root["tilesets"] = ordered_json::array({std::move(tileset)});
    root["tilewidth"] = tiled_grid_width;
    root["type"] = "map";
    root["version"] = "1.8";
    root["width"] = map.width;
    // Invalid UTF-8 in a name is replaced rather than thrown about.
    return root.dump(-1, ' ', false, json::error_handler_t::replace) + "\n";
}

// ---------------------------------------------------------------------------------------------------
// Reading: both formats become these records, then one set of rules makes the map.

enum class data_kind { none, csv, base64, xml_tiles, json_array };

// A tile layer from either format, its data not yet decoded. The text, tiles and array members own
// nothing: they refer to the parsed XML document or JSON tree, which read_tiled_map holds until
// the cells are made.
struct layer_source {
    std::string name;
    double offset_x = 0, offset_y = 0;  // with those of the groups around it
    std::int64_t width = -1, height = -1;
    data_kind kind = data_kind::none;
    std::string compression;     // "", "zlib", "gzip", "zstd" or what the file says
    const char* text = nullptr;  // CSV or base64
    std::size_t text_size = 0;
    pugi::xml_node tiles;         // the <data> element holding <tile> elements
    const json* array = nullptr;  // the "data" array
    // Set when the data is split into chunks, as in an infinite map. make_map refuses such a map
    // before it looks at any layer data.
    bool chunked = false;
};

// One tileset entry of the map. For an external tileset the count stays at -1 here, and make_map
// gets it from the file named by the source.
struct tileset_source {
    std::int64_t firstgid = 1;
    std::string source;           // external file; empty when embedded
    std::int64_t tilecount = -1;  // -1: not given
};

// What the two readers fill and make_map works from. The layers are tile layers only, in file
// order, with groups already flattened.
struct map_source {
    std::int64_t width = -1, height = -1;
    bool infinite = false;
    std::vector<tileset_source> tilesets;
    std::vector<layer_source> layers;
};

// A decimal integer and nothing else (an optional minus sign); false when it is none or leaves int64.
bool parse_integer(const char* text, std::int64_t* out) {
    // Null, an empty string and a lone minus sign are no numbers, nor is text with spaces or a
    // plus sign. The output is written only on success, so a caller's default survives a failure.
    if (text == nullptr) return false;
    bool negative = false;
    if (*text == '-') negative = true, ++text;
    if (*text == '\0') return false;
    std::int64_t v = 0;
    for (; *text != '\0'; ++text) {
        if (*text < '0' || *text > '9') return false;
        // Tested before multiplying, so that v * 10 + 9 still fits. The limit is
        // 922337203685477579, which means the last few int64 values, from 9223372036854775800 up,
        // are refused as well.
        if (v > (std::numeric_limits<std::int64_t>::max() - 9) / 10) return false;
        v = v * 10 + (*text - '0');
    }
    *out = negative ? -v : v;
    return true;
}

// A number attribute; `fallback` when absent, false when present and not a number.
bool number_attribute(pugi::xml_node node, const char* name, double fallback, double* out) {
    const pugi::xml_attribute a = node.attribute(name);
    if (!a) {
        *out = fallback;
        return true;
    }
    char* end = nullptr;
    const double v = std::strtod(a.value(), &end);
    // Refuses an empty value, text after the number as in "12px", and also "inf", "nan" and
    // "1e999", which strtod would accept but which cannot serve as offsets.
    if (end == a.value() || *end != '\0' || !std::isfinite(v)) return false;
    *out = v;
    return true;
}

// pugixml gives an empty string for a missing attribute and parse_integer refuses that, so missing
// and malformed look the same to the caller. In both cases the output keeps its value.
bool integer_attribute(pugi::xml_node node, const char* name, std::int64_t* out) {
    return parse_integer(node.attribute(name).value(), out);
}

// For files that are damaged or contradict the format. It hands back the status so that a check
// can set the message and leave in one statement.
int broken(std::string* why, const std::string& text) {
    *why = text;
    return tiled_broken;
}

// The counterpart for maps that are readable but that the game cannot use, such as one with
// flipped tiles or several tilesets.
int refused(std::string* why, const std::string& text) {
    *why = text;
    return tiled_refused;
}

// Walks the elements in file order and calls itself for a group, passing down the sum of the
// offsets so far: a layer at -5 inside a group at -10 is recorded at -15. Elements of other kinds,
// such as tilesets and properties, are passed over without a note.
int read_tmx_layers(pugi::xml_node parent, double dx, double dy, int depth, map_source* map,
                    std::vector<std::string>* notes, std::string* why) {
    // The map itself is depth 0, so 64 nested groups are read and the 65th is refused. This bounds
    // the recursion, and with it the stack a file can use up.
    if (depth > max_group_depth) return broken(why, "groups of layers are nested too deep");
    for (pugi::xml_node node : parent.children()) {
        const std::string kind = node.name();
        const std::string name = node.attribute("name").value();
        double ox = 0, oy = 0;
        // Offsets are checked just for the elements that use them; that of an object or image
        // layer is not looked at here, unlike in the JSON reader.
        if ((kind == "layer" || kind == "group") &&
            (!number_attribute(node, "offsetx", 0, &ox) || !number_attribute(node, "offsety", 0, &oy)))
            return broken(why, "layer " + quoted(name) + ": its offset is not a number");
        if (kind == "group") {
            if (const int s = read_tmx_layers(node, dx + ox, dy + oy, depth + 1, map, notes, why);
                s != tiled_ok)
                return s;
        } else if (kind == "objectgroup" || kind == "imagelayer") {
            notes->push_back((kind == "objectgroup" ? "object layer " : "image layer ") + quoted(name) +
                             " ignored: only tile layers are levels");
        } else if (kind == "layer") {
            layer_source layer;
            layer.name = name;
            layer.offset_x = dx + ox;
            layer.offset_y = dy + oy;
            if (!integer_attribute(node, "width", &layer.width) ||
                !integer_attribute(node, "height", &layer.height))
                return broken(why, "layer " + quoted(name) + ": no width and height");
            const pugi::xml_node data = node.child("data");
            if (!data) return broken(why, "layer " + quoted(name) + ": no data");
            // Only recorded here. The rest of the layer is still read as usual, and make_map turns
            // the map down with one message for both formats.
            layer.chunked = static_cast<bool>(data.child("chunk"));
            const std::string encoding = data.attribute("encoding").value();
            layer.compression = data.attribute("compression").value();
            // Without an encoding the gids are <tile> elements, so the data element itself is kept
            // for read_xml_tiles.
            if (encoding.empty()) {
                layer.kind = data_kind::xml_tiles;
                layer.tiles = data;
            } else if (encoding == "csv" || encoding == "base64") {
                layer.kind = encoding == "csv" ? data_kind::csv : data_kind::base64;
                // Points into the document, not at a copy. An element without text gives an empty
                // string, which later fails the count of gids unless the map has no cells.
                layer.text = data.text().get();
                layer.text_size = std::strlen(layer.text);
            } else {
                return broken(why, "layer " + quoted(name) + ": the data encoding " + quoted(encoding) +
                                       " is unknown (Tiled writes csv and base64)");
            }
            map->layers.push_back(layer);
        }
    }
    return tiled_ok;
}

// Fills the map record from XML. The document belongs to the caller because the layers keep
// pointers and nodes into it after this returns.
int read_tmx(const std::uint8_t* text, std::size_t size, pugi::xml_document* doc, map_source* map,
             std::vector<std::string>* notes, std::string* why) {
    const pugi::xml_parse_result parsed = doc->load_buffer(text, size);
    // Kept apart from a parse error, so that a lack of memory is not reported as a damaged file.
    if (parsed.status == pugi::status_out_of_memory) return tiled_no_memory;
    if (!parsed)
        return broken(why, std::string("not a TMX map: ") + parsed.description() + " at byte " +
                               std::to_string(parsed.offset));
    const pugi::xml_node root = doc->child("map");
    if (!root) return broken(why, "not a TMX map: no <map> element");
    if (!integer_attribute(root, "width", &map->width) || !integer_attribute(root, "height", &map->height))
        return broken(why, "the map has no width and height");
    // Only "1" counts. A missing attribute reads as an empty string and so means a map of fixed
    // size.
    map->infinite = std::strcmp(root.attribute("infinite").value(), "1") == 0;
    for (pugi::xml_node node : root.children("tileset")) {
        tileset_source tileset;
        if (!integer_attribute(node, "firstgid", &tileset.firstgid))
            return broken(why, "a tileset has no firstgid");
        tileset.source = node.attribute("source").value();
        // The count is asked for only when the tileset is embedded. Leaving it out is no error: -1
        // makes make_map assume the full sheet.
        if (tileset.source.empty() && !integer_attribute(node, "tilecount", &tileset.tilecount))
            tileset.tilecount = -1;
        map->tilesets.push_back(tileset);
    }
    return read_tmx_layers(root, 0, 0, 0, map, notes, why);
}

// A missing key is fine and leaves the output alone, so the caller sets the default beforehand. A
// key that is present must hold a number; the string "5" is not one.
bool json_number(const json& object, const char* key, double* out) {
    const auto it = object.find(key);
    if (it == object.end()) return true;
    if (!it->is_number()) return false;
    *out = it->get<double>();
    return std::isfinite(*out);
}

// Unlike json_number, this treats a missing key as a failure. Numbers with a fraction or exponent,
// such as 64.0, are stored as floating point and are refused too.
bool json_integer(const json& object, const char* key, std::int64_t* out) {
    const auto it = object.find(key);
    if (it == object.end()) return false;
    if (it->is_number_unsigned()) {
        const auto v = it->get<std::uint64_t>();
        // Values from 2^63 up exist as unsigned numbers but would turn negative in the cast below.
        if (v > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return false;
        *out = static_cast<std::int64_t>(v);
        return true;
    }
    if (!it->is_number_integer()) return false;
    *out = it->get<std::int64_t>();
    return true;
}

// A missing key and a value of another type both give an empty string. The type test comes before
// get, which would throw on a number or a list.
std::string json_string(const json& object, const char* key) {
    const auto it = object.find(key);
    return it != object.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// The JSON twin of read_tmx_layers, with the same depth limit, the same summing of offsets and the
// same notes. A change to one normally belongs in the other too.
int read_tmj_layers(const json& list, double dx, double dy, int depth, map_source* map,
                    std::vector<std::string>* notes, std::string* why) {
    if (depth > max_group_depth) return broken(why, "groups of layers are nested too deep");
    if (!list.is_array()) return broken(why, "the layers are not a list");
    for (const json& node : list) {
        // Tested first, because the lookups by key below are meant for objects.
        if (!node.is_object()) return broken(why, "a layer is not an object");
        const std::string kind = json_string(node, "type");
        const std::string name = json_string(node, "name");
        double ox = 0, oy = 0;
        // This runs before the kind of layer is known, so a bad offset fails the map even on an
        // object layer that would otherwise be ignored.
        if (!json_number(node, "offsetx", &ox) || !json_number(node, "offsety", &oy))
            return broken(why, "layer " + quoted(name) + ": its offset is not a number");
        if (kind == "group") {
            const auto it = node.find("layers");
            // A group without a list of layers is simply empty and adds no level.
            if (it == node.end()) continue;
            if (const int s = read_tmj_layers(*it, dx + ox, dy + oy, depth + 1, map, notes, why);
                s != tiled_ok)
                return s;
        } else if (kind == "objectgroup" || kind == "imagelayer") {
            notes->push_back((kind == "objectgroup" ? "object layer " : "image layer ") + quoted(name) +
                             " ignored: only tile layers are levels");
        } else if (kind == "tilelayer") {
            layer_source layer;
            layer.name = name;
            layer.offset_x = dx + ox;
            layer.offset_y = dy + oy;
            if (!json_integer(node, "width", &layer.width) || !json_integer(node, "height", &layer.height))
                return broken(why, "layer " + quoted(name) + ": no width and height");
            layer.chunked = node.contains("chunks");
            layer.compression = json_string(node, "compression");
            const std::string encoding = json_string(node, "encoding");
            const auto data = node.find("data");
            // Chunked layers have no "data" key to insist on. They are recorded without data, and
            // make_map refuses the map before the missing data could matter.
            if (layer.chunked) {
                layer.kind = data_kind::none;
            } else if (data == node.end()) {
                return broken(why, "layer " + quoted(name) + ": no data");
            } else if (data->is_array() && (encoding.empty() || encoding == "csv")) {
                layer.kind = data_kind::json_array;
                // Turns the iterator into a plain pointer to the list inside the JSON tree; the
                // gids are not copied.
                layer.array = &*data;
            } else if (data->is_string() && encoding == "base64") {
                layer.kind = data_kind::base64;
                // A reference into the tree is needed here: get<std::string>() would return a
                // temporary copy, and the pointer taken from it would dangle once that is gone.
                const std::string& s = data->get_ref<const std::string&>();
                layer.text = s.data();
                layer.text_size = s.size();
            } else {
                return broken(why,
                              "layer " + quoted(name) + ": the data is neither a list of gids nor base64");
            }
            map->layers.push_back(layer);
        }
    }
    return tiled_ok;
}

int read_tmj(const json& root, map_source* map, std::vector<std::string>* notes, std::string* why) {
    // The "type" key may be absent, but if it is there it must say "map". A JSON tileset opened by
    // mistake stops here.
    if (!root.is_object() || (root.contains("type") && json_string(root, "type") != "map"))
        return broken(why, "not a TMJ map: no map object");
    if (!json_integer(root, "width", &map->width) || !json_integer(root, "height", &map->height))
        return broken(why, "the map has no width and height");
    const auto infinite = root.find("infinite");
    map->infinite = infinite != root.end() && infinite->is_boolean() && infinite->get<bool>();
    const auto tilesets = root.find("tilesets");
    // A map may lack tilesets altogether. It still imports if its cells are all empty, since
    // make_map complains only at the first cell that names a tile.
    if (tilesets != root.end()) {
        if (!tilesets->is_array()) return broken(why, "the tilesets are not a list");
        for (const json& node : *tilesets) {
            tileset_source tileset;
            if (!node.is_object() || !json_integer(node, "firstgid", &tileset.firstgid))
                return broken(why, "a tileset has no firstgid");
            tileset.source = json_string(node, "source");
            if (tileset.source.empty() && !json_integer(node, "tilecount", &tileset.tilecount))
                tileset.tilecount = -1;
            map->tilesets.push_back(tileset);
        }
    }
    const auto layers = root.find("layers");
    // A missing list is a broken file, while an empty one passes here and is refused later for
    // having no level.
    if (layers == root.end()) return broken(why, "the map has no layers");
    return read_tmj_layers(*layers, 0, 0, 0, map, notes, why);
}

// The tile count of an external tileset, TSX or JSON.
int read_tileset_file(const tileset_source& tileset, tiled_file_reader reader, std::int64_t* count,
                      std::string* why) {
    // Reads through the caller's callback, so this code opens no files itself. A callback that is
    // null or returns anything but 0 gives tiled_no_tileset, with the reason it supplied.
    std::string bytes, error;
    if (reader.read == nullptr || reader.read(reader.context, tileset.source, &bytes, &error) != 0) {
        *why = tileset.source + ": " + (reader.read == nullptr ? "no tileset files are read here" : error);
        return tiled_no_tileset;
    }
    // Looks past white space and the bytes of a UTF-8 byte order mark to the first real character.
    // An opening brace means JSON, anything else is tried as XML; the file's name plays no part.
    const std::size_t first = bytes.find_first_not_of(" \t\r\n\xEF\xBB\xBF");
    const std::string name = "tileset " + tileset.source;
    if (first != std::string::npos && bytes[first] == '{') {
        // With exceptions turned off, damaged JSON gives a discarded value, which is tested next.
        const json root = json::parse(bytes, nullptr, false);
        if (root.is_discarded() || !root.is_object()) {
            *why = name + ": not a tileset";
            return tiled_no_tileset;
        }
        // A tileset that does not state its count is still accepted; -1 leaves the choice to
        // make_map.
        if (!json_integer(root, "tilecount", count)) *count = -1;
        return tiled_ok;
    }
    pugi::xml_document doc;
    const pugi::xml_parse_result parsed = doc.load_buffer(bytes.data(), bytes.size());
    if (parsed.status == pugi::status_out_of_memory) return tiled_no_memory;
    const pugi::xml_node root = doc.child("tileset");
    // Both tests are needed: pugixml can leave a partial tree after an error, and a well-formed
    // file may have another root element.
    if (!parsed || !root) {
        *why = name + ": not a TSX tileset" + (parsed ? "" : std::string(": ") + parsed.description());
        return tiled_no_tileset;
    }
    if (!integer_attribute(root, "tilecount", count)) *count = -1;
    return tiled_ok;
}

// ---------------------------------------------------------------------------------------------------
// Layer data into gids.

// The gids of one layer, `cells` of them, read into `gids`.
struct gid_buffer {
    // Borrowed from make_map, which uses the same buffer for one layer after another.
    std::uint32_t* gids;
    // The number of cells in one level. Each reader must fill exactly this many or return an
    // error.
    std::int64_t cells;
};

std::string holds(const layer_source& layer, const std::string& what) {
    return "layer " + quoted(layer.name) + ": " + what;
}

// The readers that count as they go stop at the first gid too many, so the full number is unknown
// by then. For 100 cells, the 101st gid gives "more than 100 gids for 100 cells", while a layer of
// 90 gives "90 gids for 100 cells".
int count_mismatch(const layer_source& layer, std::int64_t found, std::int64_t cells, std::string* why) {
    return broken(why, holds(layer, "its data holds " + std::string(found > cells ? "more than " : "") +
                                        std::to_string(found > cells ? cells : found) + " gids for " +
                                        std::to_string(cells) + " cells"));
}

// Takes numbers separated by single commas, with white space allowed around them. Line breaks have
// no meaning, so the gids need not be laid out in rows.
int read_csv(const layer_source& layer, gid_buffer out, std::string* why) {
    std::int64_t found = 0;
    const char* p = layer.text;
    const char* end = layer.text + layer.text_size;
    const auto space = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
    while (true) {
        while (p < end && space(*p)) ++p;
        // Reached with no text at all or after a trailing comma, so "1,2," counts as two gids. An
        // empty place between two commas fails the digit test below instead.
        if (p == end) break;
        if (*p < '0' || *p > '9')
            return broken(why, holds(layer, "the CSV data is damaged at character " +
                                                std::to_string(p - layer.text + 1)));
        std::uint64_t v = 0;
        for (; p < end && *p >= '0' && *p <= '9'; ++p) {
            v = v * 10 + static_cast<std::uint64_t>(*p - '0');
            // Checking after each digit keeps v within 32 bits before the next multiplication, so
            // the 64-bit value cannot overflow however long the number is.
            if (v > 0xFFFFFFFFu) return broken(why, holds(layer, "a gid in the CSV data is beyond 32 bits"));
        }
        // Must come before the store below, as the buffer has room for exactly this many gids.
        if (found == out.cells) return count_mismatch(layer, found + 1, out.cells, why);
        out.gids[found++] = static_cast<std::uint32_t>(v);
        while (p < end && space(*p)) ++p;
        if (p == end) break;
        if (*p != ',')
            return broken(why, holds(layer, "the CSV data is damaged at character " +
                                                std::to_string(p - layer.text + 1)));
        ++p;
    }
    if (found != out.cells) return count_mismatch(layer, found, out.cells, why);
    return tiled_ok;
}

// Gives the six bits a character stands for, or -1. White space and the padding sign are dealt
// with by decode_base64 before it asks.
int base64_value(char c) {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
}

// Base64 (whitespace allowed, padding optional) into bytes; false when damaged.
bool decode_base64(const char* text, std::size_t size, std::vector<std::uint8_t>* bytes) {
    bytes->clear();
    bytes->reserve(size / 4 * 3 + 3);
    // Collects six bits per character. Old bits fall off the top of the unsigned value, which does
    // no harm because only the lowest `held` bits are still wanted.
    std::uint32_t bits = 0;
    int held = 0;
    bool padding = false;
    for (std::size_t i = 0; i < size; ++i) {
        const char c = text[i];
        if (c == ' ' || c == '\t' || c == '\r' || c == '\n') continue;
        if (c == '=') {
            padding = true;
            continue;
        }
        const int v = base64_value(c);
        // Once a padding sign has been seen, just white space and more padding may follow.
        if (v < 0 || padding) return false;
        bits = (bits << 6) | static_cast<std::uint32_t>(v);
        held += 6;
        // For "TW" the values are 19 and 22: the 12 bits make 1238, whose upper eight give the
        // byte 77, and four bits stay behind for the next character.
        if (held >= 8) {
            held -= 8;
            bytes->push_back(static_cast<std::uint8_t>(bits >> held));
        }
    }
    // Whole groups of four leave 0 bits, two characters over leave 4 and three leave 2. Six bits
    // mean a single character over, which cannot hold a byte.
    return held < 6;
}

// Inflates zlib or gzip data into exactly `size` bytes: 0; 1 for damaged or cut data; 2 for another
// amount; 3 for no memory. Nothing past `size` + 1 bytes is ever produced.
int inflate_exactly(const std::vector<std::uint8_t>& in, std::uint8_t* out, std::size_t size) {
    // Zeroed so that zlib uses its default allocation functions.
    z_stream zs{};
    if (inflateInit2(&zs, 15 + 32) != Z_OK) return 3;  // 15 + 32: zlib or gzip, told by the header
    // zlib declares the input pointer without const, but inflate only reads from it.
    zs.next_in = const_cast<Bytef*>(in.data());
    zs.avail_in = static_cast<uInt>(in.size());
    std::size_t done = 0;
    std::uint8_t extra = 0;
    int result = 1;
    while (true) {
        // Large outputs in pieces that uInt can count; one byte past the end tells whether there is more.
        const bool past = done >= size;
        const std::size_t room = past ? 1 : std::min<std::size_t>(size - done, std::size_t{1} << 30);
        // If 4000 bytes are wanted and the stream has not ended when they are filled, the next
        // round offers only the spare byte. An end of stream that leaves it unused is success; a
        // byte written there makes done 4001 and the result 2.
        zs.next_out = past ? &extra : out + done;
        zs.avail_out = static_cast<uInt>(room);
        const int status = inflate(&zs, Z_NO_FLUSH);
        done += room - zs.avail_out;
        if (done > size) {
            result = 2;
        } else if (status == Z_STREAM_END) {
            result = done == size ? 0 : 2;
        } else if (status == Z_OK) {
            continue;  // progress was made
        } else {
            result = status == Z_MEM_ERROR ? 3 : 1;  // damaged, or cut short (Z_BUF_ERROR)
        }
        break;
    }
    // Each way out of the loop passes through here, so the stream's memory is released after
    // errors too. A return inside the loop would leak it.
    inflateEnd(&zs);
    return result;
}

// The same for Zstandard data, one frame or several.
int decompress_zstd_exactly(const std::vector<std::uint8_t>& in, std::uint8_t* out, std::size_t size) {
    // Works like inflate_exactly, with the same result numbers and the same spare byte past the
    // end. zstd counts in size_t, so the output needs no splitting into pieces.
    ZSTD_DCtx* context = ZSTD_createDCtx();
    if (context == nullptr) return 3;
    ZSTD_inBuffer input{in.data(), in.size(), 0};
    std::size_t done = 0;
    std::uint8_t extra = 0;
    int result = 1;
    while (true) {
        const bool past = done >= size;
        ZSTD_outBuffer output{past ? &extra : out + done, past ? 1 : size - done, 0};
        // Moves the positions in both buffers. It returns 0 when a frame is finished and fully
        // written out, an error code, or otherwise a hint that more is to come.
        const std::size_t status = ZSTD_decompressStream(context, &output, &input);
        done += output.pos;
        if (ZSTD_isError(status)) {
            result = ZSTD_getErrorCode(status) == ZSTD_error_memory_allocation ? 3 : 1;
        } else if (done > size) {
            result = 2;
        } else if (status == 0 && input.pos < input.size) {
            continue;  // another frame follows
        } else if (status == 0) {
            result = done == size ? 0 : 2;
        } else if (input.pos == input.size && output.pos < output.size) {
            result = 1;  // cut short
        } else {
            continue;
        }
        break;
    }
    ZSTD_freeDCtx(context);
    return result;
}

int read_base64(const layer_source& layer, gid_buffer out, std::string* why) {
    std::vector<std::uint8_t> bytes;
    if (!decode_base64(layer.text, layer.text_size, &bytes))
        return broken(why, holds(layer, "the base64 data is damaged"));
    // The bytes are unpacked straight into the gid buffer, which saves a second buffer of the
    // layer's size; the loop at the end then turns them into numbers.
    auto* target = reinterpret_cast<std::uint8_t*>(out.gids);
    const auto size = static_cast<std::size_t>(4 * out.cells);
    if (layer.compression.empty()) {
        if (bytes.size() != size)
            return count_mismatch(layer, static_cast<std::int64_t>(bytes.size() / 4), out.cells, why);
        // An empty vector may have a null data pointer, which memcpy must not be given even for
        // zero bytes.
        if (size > 0) std::memcpy(target, bytes.data(), size);
    } else {
        int status = 1;
        if (layer.compression == "zlib" || layer.compression == "gzip")
            status = inflate_exactly(bytes, target, size);
        else if (layer.compression == "zstd")
            status = decompress_zstd_exactly(bytes, target, size);
        else
            return broken(why, holds(layer, "the compression " + quoted(layer.compression) +
                                                " is unknown (Tiled writes zlib, gzip and zstd)"));
        // The numbers come from the two decompressors, which share one meaning: 1 damaged, 2
        // another amount of data, 3 no memory.
        if (status == 3) return tiled_no_memory;
        if (status == 1) return broken(why, holds(layer, "the " + layer.compression + " data is damaged"));
        if (status == 2)
            return broken(why, holds(layer, "its " + layer.compression + " data does not hold " +
                                                std::to_string(out.cells) + " gids, one per cell"));
    }
    // Little-endian 32-bit gids, turned in place into this machine's order.
    for (std::int64_t c = 0; c < out.cells; ++c) {
        // Working in place is possible because the four bytes of an entry are read before that
        // same entry is written, and no other entry overlaps them. The bytes 5, 1, 0, 0 give 261
        // on any machine.
        const std::uint8_t* b = target + 4 * c;
        out.gids[c] = std::uint32_t{b[0]} | std::uint32_t{b[1]} << 8 | std::uint32_t{b[2]} << 16 |
                      std::uint32_t{b[3]} << 24;
    }
    return tiled_ok;
}

int read_xml_tiles(const layer_source& layer, gid_buffer out, std::string* why) {
    std::int64_t found = 0;
    for (pugi::xml_node tile : layer.tiles.children("tile")) {
        std::int64_t gid = 0;
        const pugi::xml_attribute a = tile.attribute("gid");
        // A <tile> without a gid is an empty cell and counts as 0. One that has the attribute must
        // give a number of at most 32 bits.
        if (a && (!parse_integer(a.value(), &gid) || gid < 0 || gid > 0xFFFFFFFFll))
            return broken(why, holds(layer, "a <tile> has the gid " + quoted(a.value())));
        // As in read_csv, the check protects the buffer and has to precede the store.
        if (found == out.cells) return count_mismatch(layer, found + 1, out.cells, why);
        out.gids[found++] = static_cast<std::uint32_t>(gid);
    }
    if (found != out.cells) return count_mismatch(layer, found, out.cells, why);
    return tiled_ok;
}

int read_json_array(const layer_source& layer, gid_buffer out, std::string* why) {
    // A list knows its length, so one comparison up front keeps the loop below inside the buffer.
    if (static_cast<std::int64_t>(layer.array->size()) != out.cells)
        return count_mismatch(layer, static_cast<std::int64_t>(layer.array->size()), out.cells, why);
    std::int64_t c = 0;
    for (const json& v : *layer.array) {
        // The parser keeps every integer from 0 up as unsigned.
        if (!v.is_number_unsigned() || v.get<std::uint64_t>() > 0xFFFFFFFFull)
            return broken(why, holds(layer, "entry " + std::to_string(c) + " of its data is not a gid"));
        out.gids[c++] = static_cast<std::uint32_t>(v.get<std::uint64_t>());
    }
    return tiled_ok;
}

// The name reported to the caller for how the data was stored. A JSON list of gids counts as CSV,
// and a compressed layer gives, for example, "base64+zlib".
std::string encoding_of(const layer_source& layer) {
    switch (layer.kind) {
        case data_kind::csv:
        case data_kind::json_array:
            return "CSV";
        case data_kind::xml_tiles:
            return "XML";
        case data_kind::base64:
            return layer.compression.empty() ? "base64" : "base64+" + layer.compression;
        default:
            return "";
    }
}

// "level K" with K a plain decimal number below 2^31; -1 for any other name.
std::int64_t level_number(const std::string& name) {
    // The prefix is six characters long and 2147483647 has ten digits, so a longer name than 16
    // cannot be a level.
    if (name.rfind("level ", 0) != 0 || name.size() == 6 || name.size() > 16) return -1;
    std::int64_t v = 0;
    // The test for a minus sign catches "level -0", which parses to 0 and would pass the test for
    // negative numbers.
    if (!parse_integer(name.c_str() + 6, &v) || v < 0 || v > INT32_MAX || name[6] == '-') return -1;
    if (name[6] == '0' && name.size() > 7) return -1;  // "level 01" is no level name
    return v;
}

// Words for the message about a refused tile: 0xA0000005 has two flags set and gives "flipped
// horizontally and flipped diagonally".
std::string flips_of(std::uint32_t gid) {
    std::string text;
    const auto add = [&text](const char* what) { text += (text.empty() ? "" : " and ") + std::string(what); };
    if (gid & flipped_horizontally) add("flipped horizontally");
    if (gid & flipped_vertically) add("flipped vertically");
    if (gid & flipped_diagonally) add("flipped diagonally");
    if (gid & rotated_hexagonal) add("rotated by 120 degrees");
    return text;
}

// Writes -96 as "-96", where std::to_string would add six zeros after the point.
std::string number_text(double v) {
    char text[32];
    std::snprintf(text, sizeof text, "%g", v);
    return text;
}

// Turns the parsed map into cells by the rules in the header.
int make_map(const map_source& source, const tiled_limits& limits, tiled_file_reader reader,
             tiled_import* out) {
    // The checks run from cheap to costly: the shape of the map, its tileset, its size and its
    // layer names come before any memory is taken for cells or any layer is decoded.
    std::string* why = &out->why;
    // Either sign is enough: the map's own infinite flag, or a single layer stored in chunks.
    bool chunked = source.infinite;
    for (const layer_source& layer : source.layers) chunked = chunked || layer.chunked;
    if (chunked)
        return refused(why,
                       "the map is infinite (its layers are stored in chunks): the game's maps have a "
                       "fixed size; in Tiled, untick Infinite in the map's properties and save again");
    if (source.tilesets.size() > 1)
        return refused(why, "the map has " + std::to_string(source.tilesets.size()) +
                                " tilesets, the second at firstgid " +
                                std::to_string(source.tilesets[1].firstgid) +
                                ": the game draws its one tile set; remove the other tilesets");
    // Without a tileset there are no valid gids. That is not an error yet, as the cells may all be
    // empty.
    std::int64_t firstgid = 1, tilecount = 0;
    if (!source.tilesets.empty()) {
        const tileset_source& tileset = source.tilesets[0];
        firstgid = tileset.firstgid;
        tilecount = tileset.tilecount;
        if (!tileset.source.empty()) {
            if (const int s = read_tileset_file(tileset, reader, &tilecount, why); s != tiled_ok) return s;
        }
        if (tilecount < 0) tilecount = tile_count;  // not said: the sheet's 256
        // The upper bound is the largest number that fits beside the flags. It also keeps the sum
        // for the last gid far from overflowing.
        if (firstgid < 1 || firstgid > 0x0FFFFFFF)
            return broken(why, "the tileset's firstgid is out of range");
    }
    const std::int64_t depth = static_cast<std::int64_t>(source.layers.size());
    if (depth == 0) return refused(why, "the map has no tile layer, so no level");
    const std::int64_t width = source.width, height = source.height;
    if (width < 0 || height < 0) return broken(why, "the map's width or height is negative");
    // Comes after the test for negative values and before the product below, which cannot overflow
    // once the sizes have passed here.
    if (!map_size_fits(width, height, depth))
        return refused(why, "the map of " + std::to_string(width) + " x " + std::to_string(height) +
                                " cells and " + std::to_string(depth) +
                                " levels is beyond what the map loader takes (4 x width x height and width x "
                                "height x levels must stay below 2^31)");
    // A file can state a huge size in a few bytes, so the limit is applied before anything of that
    // size is allocated.
    if (width * height * depth > limits.max_cells)
        return refused(why, "the map of " + std::to_string(width) + " x " + std::to_string(height) +
                                " cells and " + std::to_string(depth) +
                                " levels is beyond this import's limit of " +
                                std::to_string(limits.max_cells) + " cells" + limits.limit_reason);
    for (const layer_source& layer : source.layers) {
        // The cells of all levels share one block, indexed with the map's width, so a layer of
        // another size would not fit its pattern.
        if (layer.width != width || layer.height != height)
            return refused(why, "layer " + quoted(layer.name) + " is " + std::to_string(layer.width) + " x " +
                                    std::to_string(layer.height) + " cells, the map " +
                                    std::to_string(width) + " x " + std::to_string(height) +
                                    ": every level must have the map's size");
    }
    // Levels by name when every layer is named "level K" for K = 0 .. depth - 1, else in order.
    std::vector<std::int64_t> level_of(source.layers.size());
    // One layer with a different name is enough to go by order for all of them; the two ways are
    // not mixed.
    bool by_name = true;
    for (std::size_t i = 0; i < source.layers.size(); ++i) {
        level_of[i] = level_number(source.layers[i].name);
        by_name = by_name && level_of[i] >= 0;
    }
    if (by_name) {
        // Remembers which layer took each level. There are as many layers as levels, so if no
        // number is too high and none occurs twice, every level is filled exactly once. Layers
        // named "level 2", "level 0" and "level 1" go to levels 2, 0 and 1.
        std::vector<std::int64_t> layer_at(static_cast<std::size_t>(depth), -1);
        for (std::size_t i = 0; i < level_of.size(); ++i) {
            if (level_of[i] >= depth)
                return refused(why, "layer " + quoted(source.layers[i].name) + " names a level past the " +
                                        std::to_string(depth) + " tile layers (level 0 to level " +
                                        std::to_string(depth - 1) + "); rename the layers");
            auto& at = layer_at[static_cast<std::size_t>(level_of[i])];
            if (at >= 0)
                return refused(why, "two tile layers are named " + quoted(source.layers[i].name) +
                                        "; rename one of them");
            at = static_cast<std::int64_t>(i);
        }
    } else {
        // Replaces the -1 entries, and any numbers that were found, with the position in the file:
        // the first layer is level 0.
        for (std::size_t i = 0; i < level_of.size(); ++i) level_of[i] = static_cast<std::int64_t>(i);
    }
    for (std::size_t i = 0; i < source.layers.size(); ++i) {
        const layer_source& layer = source.layers[i];
        // The offset that the writers give this level. For level 0 this is a negative zero, which
        // still compares equal to 0, so a layer without an offset gets no note.
        const double lift = -static_cast<double>(tiled_level_lift) * static_cast<double>(level_of[i]);
        if (layer.offset_x != 0 || layer.offset_y != lift)
            out->notes.push_back("layer " + quoted(layer.name) + ": its offset (" +
                                 number_text(layer.offset_x) + ", " + number_text(layer.offset_y) +
                                 ") is ignored: the game lifts each level by " +
                                 std::to_string(tiled_level_lift) + " pixels itself");
    }

    const std::int64_t cells = width * height;
    // The extra element keeps the size above zero even for a map without cells. A failed
    // allocation gives null instead of an exception and is tested below.
    std::unique_ptr<std::uint8_t[]> codes(new (std::nothrow)
                                              std::uint8_t[static_cast<std::size_t>(cells * depth + 1)]);
    std::unique_ptr<std::uint32_t[]> gids(new (std::nothrow)
                                              std::uint32_t[static_cast<std::size_t>(cells + 1)]);
    if (!codes || !gids) return tiled_no_memory;
    // The last gid that names a usable tile. With a firstgid of 1, a tileset of 300 tiles is
    // capped at gid 256; with a firstgid of 17, one of 16 tiles ends at gid 32. A count of 0 puts
    // it below firstgid, so no gid is accepted.
    const std::int64_t last_gid = firstgid + std::min<std::int64_t>(tilecount, tile_count) - 1;
    for (std::size_t i = 0; i < source.layers.size(); ++i) {
        const layer_source& layer = source.layers[i];
        const gid_buffer buffer{gids.get(), cells};
        int status = tiled_ok;
        // A reader either fills the whole buffer or fails, so the loop below never sees gids left
        // over from the layer before.
        switch (layer.kind) {
            case data_kind::csv:
                status = read_csv(layer, buffer, why);
                break;
            case data_kind::base64:
                status = read_base64(layer, buffer, why);
                break;
            case data_kind::xml_tiles:
                status = read_xml_tiles(layer, buffer, why);
                break;
            case data_kind::json_array:
                status = read_json_array(layer, buffer, why);
                break;
            default:
                status = broken(why, holds(layer, "no data"));
        }
        if (status != tiled_ok) return status;
        const std::int64_t k = level_of[i];
        for (std::int64_t c = 0; c < cells; ++c) {
            const std::uint32_t gid = gids[c];
            const std::int64_t tile = gid & ~gid_flags;
            // An empty cell becomes code 0, the same code as the tileset's first tile. The two
            // cannot be told apart afterwards, and on export both are written as gid 1.
            std::uint8_t code = 0;
            if (gid != 0) {
                const std::string cell = "layer " + quoted(layer.name) + ", cell (" +
                                         std::to_string(c % width) + ", " + std::to_string(c / width) + "): ";
                // Tested before the range, so that a flipped tile is reported as such. The flags
                // are also the reason why the raw gid is printed.
                if ((gid & gid_flags) != 0)
                    return refused(why, cell + "the tile is " + flips_of(gid) + " (gid " +
                                            std::to_string(gid) +
                                            "); the game cannot draw flipped or rotated tiles");
                if (source.tilesets.empty())
                    return refused(why, cell + "gid " + std::to_string(gid) +
                                            " names a tile, but the map has no tileset");
                if (tile < firstgid || tile > last_gid)
                    return refused(why, cell + "gid " + std::to_string(gid) +
                                            " is outside the tileset (gids " + std::to_string(firstgid) +
                                            " to " + std::to_string(last_gid) +
                                            (tilecount > tile_count ? ", the game's 256 tiles" : "") + ")");
                // The range test bounds the difference to 0 to 255, so the cast loses nothing: gid
                // 33 with a firstgid of 1 is code 32.
                code = static_cast<std::uint8_t>(tile - firstgid);
            }
            // The same layout as csv_rows reads: the levels of a cell side by side, level 0 first.
            codes[c * depth + k] = code;
        }
    }
    // Only the first layer is asked, so a map with mixed encodings is reported by that one. It
    // exists because a depth of 0 was refused above.
    out->encoding = encoding_of(source.layers[0]);
    out->map.width = static_cast<std::int32_t>(width);
    out->map.height = static_cast<std::int32_t>(height);
    out->map.depth = static_cast<std::int32_t>(depth);
    // The map in the result is touched only in these last statements, so after a failure the
    // caller still has whatever map was there before; the notes and the message may have changed.
    out->map.cells = std::move(codes);
    return tiled_ok;
}

}  // namespace

int write_tiled_map(const map_data& map, const tiled_export& settings, std::string* text) {
    if (text == nullptr) return tiled_no_input;
    // A map without cells is refused here without a message, because this function has no place to
    // return one.
    if (map.width <= 0 || map.height <= 0 || map.depth <= 0 || !map.cells) return tiled_refused;
    try {
        *text = settings.json ? tmj_text(map, settings) : tmx_text(map, settings);
    } catch (const std::bad_alloc&) {
        // The text is assigned only after the document is complete, so the caller's string keeps
        // its former content.
        return tiled_no_memory;
    } catch (const std::length_error&) {
        // Thrown when a string would grow beyond its largest possible size, which is treated as
        // one more way of running out of memory.
        return tiled_no_memory;
    }
    return tiled_ok;
}

// Makes the file that a map refers to when settings.tileset_file is set. It is XML whichever
// format the map uses, since the json setting is not consulted here.
int write_tiled_tileset(const tiled_export& settings, std::string* text) {
    if (text == nullptr) return tiled_no_input;
    try {
        pugi::xml_document doc = new_document();
        pugi::xml_node tileset = doc.append_child("tileset");
        tileset.append_attribute("version") = "1.8";
        fill_tileset_xml(tileset, settings);
        *text = xml_text(doc);
    } catch (const std::bad_alloc&) {
        return tiled_no_memory;
    }
    return tiled_ok;
}

tiled_limits tiled_limits_for(std::size_t size) {
    // The allowance for small files: 16777216 cells, which a file of up to 4096 bytes gets
    // whatever its size.
    constexpr std::int64_t cells_without_data = std::int64_t{16} << 20;
    constexpr std::int64_t cells_per_byte = 4096;
    tiled_limits limits;
    const std::uint64_t by_size = static_cast<std::uint64_t>(size) * cells_per_byte;
    // The larger of the two allowances, capped at INT32_MAX: 1000 bytes give 16777216 cells, 10000
    // bytes give 40960000, and a file of 1 MiB reaches the cap of 2147483647.
    limits.max_cells = static_cast<std::int64_t>(
        std::min<std::uint64_t>(INT32_MAX, std::max<std::uint64_t>(cells_without_data, by_size)));
    // Starts with a space because make_map appends it directly after the number of cells.
    limits.limit_reason = " for a file of " + std::to_string(size) +
                          " bytes (16 Mi cells, and beyond that 4096 cells per byte of the file)";
    return limits;
}

int read_tiled_map(const std::uint8_t* text, std::size_t size, const tiled_limits& limits,
                   tiled_file_reader reader, tiled_import* out) {
    if (out == nullptr) return tiled_no_input;
    // Clears what an earlier import left, as the result may be used again and the readers only add
    // notes.
    out->notes.clear();
    out->why.clear();
    if (text == nullptr && size != 0) return tiled_no_input;
    if (size == 0) return broken(&out->why, "not a Tiled map: the file is empty");
    try {
        std::size_t first = 0;
        // Skips a UTF-8 byte order mark, which would otherwise hide the first character that
        // decides the format.
        if (size >= 3 && std::memcmp(text, "\xEF\xBB\xBF", 3) == 0) first = 3;
        while (first < size &&
               (text[first] == ' ' || text[first] == '\t' || text[first] == '\r' || text[first] == '\n'))
            ++first;
        // The layers recorded in the source point into the document and the tree declared next, so
        // all three live in this function and none may be dropped before make_map returns.
        map_source source;
        pugi::xml_document doc;
        json root;
        int status = tiled_ok;
        if (first < size && text[first] == '{') {
            out->format = "TMJ";
            // Damaged JSON is reported through a discarded value and not by an exception, which
            // allows the plain message below.
            root = json::parse(text + first, text + size, nullptr, false);
            if (root.is_discarded()) return broken(&out->why, "not a TMJ map: the JSON is damaged");
            status = read_tmj(root, &source, &out->notes, &out->why);
        } else if (first < size && text[first] == '<') {
            out->format = "TMX";
            // pugixml gets the whole buffer, mark and white space included: it works out the
            // encoding itself, and its error offsets then count from the start of the file.
            status = read_tmx(text, size, &doc, &source, &out->notes, &out->why);
        } else {
            return broken(&out->why, "not a Tiled map: neither TMX (XML) nor TMJ (JSON)");
        }
        if (status != tiled_ok) return status;
        return make_map(source, limits, reader, out);
    } catch (const std::bad_alloc&) {
        return tiled_no_memory;
    } catch (const std::length_error&) {
        return tiled_no_memory;
    } catch (const json::exception& e) {
        // Parsing does not throw, but other calls of the JSON library may; such an error counts as
        // a broken file and does not reach the caller as an exception.
        return broken(&out->why, std::string("not a TMJ map: ") + e.what());
    }
}
