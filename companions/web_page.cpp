/*
 * Builds the texts that tell the web map's page what it shows, and decides which paths inside a
 * web map's folder count as its own. The layer list from web_layers feeds both map_data_script and
 * tiles_script, and its folder names tie the page's layers to the tile folders on disk. Each
 * written pyramid becomes a set of bitmaps through tile_bitmaps, which tiles_script pairs with the
 * layers by position. web_map_owns must go on recognising each folder name that web_layers can
 * make, so the two change together.
 */
#include "web_page.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "pyramid.h"
#include "web_assets.h"

#ifndef DORVILEK_VERSION
// Must be a string literal without characters that JSON escapes: marker_text joins it to its
// neighbours at compile time and does not pass it through json_string.
#define DORVILEK_VERSION "unknown"
#endif

namespace {

// The zooms the page draws itself, from 1:1 down. At the lowest, a tile shows 64 times the pixels of a 1:1
// tile; one zoom fewer would make the folder of a 256 x 256 x 8 map twice the size of its every-level
// pyramid.
constexpr std::int32_t page_drawn_zooms = 3;

}  // namespace

std::vector<web_layer> web_layers(const web_picture& picture) {
    const std::int32_t top = pyramid_top_zoom(picture.width, picture.height);
    std::vector<web_layer> layers = {{"all levels", "tiles", picture.levels, top}};
    // With a single level, the cutaways and the level alone would only repeat "all levels".
    if (picture.view != view_kind::iso || picture.levels.first >= picture.levels.last) return layers;
    // Negative when top is below 3; web_layer_places then counts no places for such a layer.
    const std::int32_t low = top - page_drawn_zooms;
    const std::int32_t first = picture.levels.first;
    // Stops before the last level, since a cutaway up to it would equal "all levels". Levels 0 to
    // 7 give six cutaways, 0-1 to 0-6, and then eight single levels, so 15 layers with the first.
    for (std::int32_t k = first + 1; k < picture.levels.last; ++k) {
        const std::string a = std::to_string(first), b = std::to_string(k);
        layers.push_back({"levels " + a + " to " + b, "levels-" + a + "-" + b, {first, k}, low});
    }
    for (std::int32_t k = first; k <= picture.levels.last; ++k) {
        const std::string level = std::to_string(k);
        layers.push_back({"level " + level + " alone", "level-" + level, {k, k}, low});
    }
    return layers;
}

std::int64_t web_layer_places(std::int32_t width, std::int32_t height, std::int32_t max_zoom) {
    if (width <= 0 || height <= 0) return 0;
    const std::int32_t top = pyramid_top_zoom(width, height);
    std::int64_t places = 0;
    // Starting at the smaller of the two keeps top - z from going negative when max_zoom lies
    // above the pyramid's top.
    for (std::int32_t z = std::min(top, max_zoom); z >= 0; --z) {
        const std::int64_t w = pyramid_scaled_size(width, top - z), h = pyramid_scaled_size(height, top - z);
        // Rounds up, as a partly filled edge tile still takes a place: a width of pyramid_tile + 1
        // gives two columns. The sums are 64-bit, so wide pictures do not overflow.
        places += ((w + pyramid_tile - 1) / pyramid_tile) * ((h + pyramid_tile - 1) / pyramid_tile);
    }
    return places;
}

std::string json_string(const std::string& text) {
    std::string out = "\"";
    for (const char ch : text) {
        // Where char is signed, bytes from 0x80 up are negative and would pass for control
        // characters below; as unsigned they are copied unchanged, which keeps UTF-8 text whole.
        const auto u = static_cast<unsigned char>(ch);
        if (ch == '"' || ch == '\\') {
            out += '\\';
            out += ch;
        } else if (u < 0x20 || ch == '<' || ch == '>' || ch == '&') {
            char buf[8];
            std::snprintf(buf, sizeof buf, "\\u%04x", u);
            out += buf;
        } else {
            out += ch;
        }
    }
    return out + "\"";
}

void append_base64(const std::uint8_t* data, std::size_t size, std::string* out) {
    static constexpr char digits[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    const std::size_t at = out->size();
    // Four digits for each three bytes begun: 4 bytes give (4 + 2) / 3 * 4 = 8. The pointer is
    // taken only after the resize, which may move the string's storage; for the same reason `data`
    // must not point into `out`. With size 0 nothing is added.
    out->resize(at + (size + 2) / 3 * 4);
    char* to = out->data() + at;
    std::size_t i = 0;
    for (; i + 3 <= size; i += 3, to += 4) {
        const std::uint32_t n =
            (std::uint32_t{data[i]} << 16) | (std::uint32_t{data[i + 1]} << 8) | data[i + 2];
        to[0] = digits[(n >> 18) & 63];
        to[1] = digits[(n >> 12) & 63];
        to[2] = digits[(n >> 6) & 63];
        to[3] = digits[n & 63];
    }
    // One or two bytes are left over, with zero bits standing in for the rest. The single byte
    // 0x4D gives digits 19 and 16, then two pads: "TQ==".
    if (i < size) {
        const std::uint32_t n =
            (std::uint32_t{data[i]} << 16) | (i + 1 < size ? std::uint32_t{data[i + 1]} << 8 : 0);
        to[0] = digits[(n >> 18) & 63];
        to[1] = digits[(n >> 12) & 63];
        to[2] = i + 1 < size ? digits[(n >> 6) & 63] : '=';
        to[3] = '=';
    }
}

std::string base64(const std::uint8_t* data, std::size_t size) {
    std::string out;
    append_base64(data, size, &out);
    return out;
}

std::string tile_bitmaps(const pyramid& p) {
    std::string out = "[";
    // The array's index is the zoom, so a zoom with no written tiles still needs its string of
    // zero bits.
    for (std::int32_t z = 0; z <= p.top; ++z) {
        const pyramid_level& level = p.levels[z];
        const std::size_t places =
            static_cast<std::size_t>(level.columns) * static_cast<std::size_t>(level.rows);
        std::vector<std::uint8_t> bits((places + 7) / 8, 0);
        for (std::size_t n = 0; n < places; ++n) {
            // Lowest bit first: place 10 is bit 2 of byte 1, which adds 4 to it. The page has to
            // read the bits in this same order.
            if (level.written[n]) bits[n / 8] = static_cast<std::uint8_t>(bits[n / 8] | (1u << (n % 8)));
        }
        out += (z == 0 ? "\"" : ",\"") + base64(bits.data(), bits.size()) + "\"";
    }
    return out + "]";
}

namespace {

// A palette entry as a CSS colour, its 6-bit components times 4, saturated.
std::string colour_of(const std::uint8_t* palette, int index) {
    // Exactly '#', six digits and the terminator. The cap at 255 keeps each component to two
    // digits: 63 gives 252 (fc), while 64 would give 256, which needs three.
    char buf[8];
    const auto scaled = [&](int c) { return std::min(palette[3 * index + c] * 4, 255); };
    std::snprintf(buf, sizeof buf, "#%02x%02x%02x", scaled(0), scaled(1), scaled(2));
    return buf;
}

}  // namespace

std::string map_data_script(const web_map_request& request, const web_picture& picture, const map_data& map,
                            const map_tiles_rawlist& tiles, std::int32_t zoom,
                            const std::vector<web_layer>& layers) {
    // Only the map's name comes from outside and is escaped. Layer names and folders go in as they
    // are, so they must hold no quotes or backslashes; those of web_layers are plain words,
    // digits, spaces and hyphens.
    std::string s = "window.dorvilekMap = {\n";
    s += "  \"view\": \"" + std::string(view_name(picture.view)) + "\",\n";
    s += "  \"title\": " + json_string(request.map_name) + ",\n";
    s += "  \"width\": " + std::to_string(picture.width) + ", \"height\": " + std::to_string(picture.height) +
         ", \"zoom\": " + std::to_string(zoom) + ", \"tileSize\": " + std::to_string(pyramid_tile) + ",\n";
    s += "  \"background\": \"" + colour_of(tiles.palette.get(), 0) + "\",\n";
    s += "  \"map\": {\"width\": " + std::to_string(map.width) +
         ", \"height\": " + std::to_string(map.height) + ", \"depth\": " + std::to_string(map.depth) + "},\n";
    s += "  \"levels\": [" + std::to_string(picture.levels.first) + ", " +
         std::to_string(picture.levels.last) + "],\n";
    // Where cells land, for the page's outlines and picking; the preview's steps are the shrunk tile's.
    if (picture.view != view_kind::schematic) {
        s += "  \"projection\": {\"tileWidth\": " + std::to_string(picture.tile_w) +
             ", \"tileHeight\": " + std::to_string(picture.tile_h) +
             ", \"shift\": " + std::to_string(map_projection_shift) +
             ", \"baseX\": " + std::to_string(picture.base_x) +
             ", \"baseY\": " + std::to_string(picture.base_y) + "},\n";
    }
    if (picture.view == view_kind::schematic) s += "  \"cell\": " + std::to_string(picture.cell) + ",\n";
    s += "  \"layers\": [";
    for (std::size_t i = 0; i < layers.size(); ++i) {
        s += std::string(i == 0 ? "\n    " : ",\n    ") + "{\"name\": \"" + layers[i].name +
             "\", \"folder\": \"" + layers[i].folder + "\", \"levels\": [" +
             std::to_string(layers[i].levels.first) + ", " + std::to_string(layers[i].levels.last) +
             "], \"maxZoom\": " + std::to_string(layers[i].max_zoom) + "}";
    }
    s += "],\n";
    // Widened before multiplying, so that the product is not formed in 32 bits.
    const std::size_t cells = static_cast<std::size_t>(map.width) * static_cast<std::size_t>(map.height) *
                              static_cast<std::size_t>(map.depth);
    // The base64 length plus room for the key and the closing lines, so that the string, by far
    // longest here, is not moved while it grows.
    s.reserve(s.size() + (cells + 2) / 3 * 4 + 64);
    s += "  \"columns\": \"";
    // One byte per cell in the map's own order: the levels of a column together from level 0 up,
    // columns along a row, then row after row.
    append_base64(map.cells.get(), cells, &s);
    s += "\"\n};\n";
    return s;
}

std::string marker_text(const web_map_request& request, const web_picture& picture, std::int32_t zoom) {
    std::string s = "{\n";
    s += "  \"program\": \"dorvilek-view\",\n";
    s += "  \"version\": \"" DORVILEK_VERSION "\",\n";
    s += "  \"view\": \"" + std::string(view_name(picture.view)) + "\",\n";
    s += "  \"map\": " + json_string(request.map_name) + ",\n";
    s += "  \"dat\": " + json_string(request.dat_name) + ",\n";
    s += "  \"pal\": " + json_string(request.pal_name) + ",\n";
    s += "  \"width\": " + std::to_string(picture.width) + ",\n";
    s += "  \"height\": " + std::to_string(picture.height) + ",\n";
    s += "  \"zoom\": " + std::to_string(zoom) + ",\n";
    s += "  \"tiles\": \"" + std::string(picture_format_of(request.tiles).name) + "\"\n}\n";
    return s;
}

std::string tiles_script(const std::vector<web_layer>& layers, const std::vector<std::string>& bitmaps,
                         picture_kind kind) {
    std::string s = "window.dorvilekTiles = {\n";
    // bitmaps[i] belongs to layers[i], and the loop ends with the shorter list. The bitmaps are
    // JSON arrays already, so they get no quotes.
    for (std::size_t i = 0; i < layers.size() && i < bitmaps.size(); ++i) {
        if (i != 0) s += ",\n";
        s += std::string("  \"") + layers[i].folder + "\": " + bitmaps[i];
    }
    s += "\n};\nwindow.dorvilekTileSuffix = {";
    for (std::size_t i = 0; i < layers.size(); ++i) {
        s += std::string(i == 0 ? "" : ", ") + "\"" + layers[i].folder + "\": \"" +
             picture_format_of(kind).suffix + "\"";
    }
    return s + "};\n";
}

namespace {

bool all_digits(const std::string& text) {
    // Checks the form only: at most ten digits, with leading zeros accepted and no test that such
    // a zoom or tile exists.
    return !text.empty() && text.size() <= 10 && text.find_first_not_of("0123456789") == std::string::npos;
}

// "levels-A-K" with A and K numbers, or "level-K".
bool level_folder_name(const std::string& name) {
    // "levels-0-3" does not match here, as its sixth character is 's'. Below, its second dash is
    // at 8, leaving "0" and "3"; "levels-0-3-4" fails because "3-4" is not all digits.
    if (name.compare(0, 6, "level-") == 0) return all_digits(name.substr(6));
    if (name.compare(0, 7, "levels-") != 0) return false;
    const std::size_t dash = name.find('-', 7);
    return dash != std::string::npos && all_digits(name.substr(7, dash - 7)) &&
           all_digits(name.substr(dash + 1));
}

// The tile folders that any web map of ours may hold, today's and earlier versions' alike.
bool tile_folder_name(const std::string& name) {
    return name == "tiles" || name == "ground" || name == web_old_layer_folder || level_folder_name(name);
}

}  // namespace

bool web_map_owns(const std::string& relative, bool folder) {
    std::vector<std::string> parts;
    // Runs once more when `at` equals the size, so a trailing slash yields an empty last part,
    // which fails the digit checks: "tiles/" is not owned, "tiles" as a folder is.
    for (std::size_t at = 0; at <= relative.size();) {
        const std::size_t slash = std::min(relative.find('/', at), relative.size());
        parts.push_back(relative.substr(at, slash - at));
        at = slash + 1;
    }
    if (!parts.empty() && tile_folder_name(parts[0])) {
        // {layer}/{z}/{x}/{y} and the suffix of a tile format
        if (parts.size() < 4)
            return folder && (parts.size() < 2 || all_digits(parts[1])) &&
                   (parts.size() < 3 || all_digits(parts[2]));
        // A tile has exactly four parts, as in "tiles/3/4/5.png". A file placed higher up, or a
        // folder where a tile belongs, is not ours.
        if (parts.size() > 4 || folder || !all_digits(parts[1]) || !all_digits(parts[2])) return false;
        const std::string& tile = parts[3];
        for (const picture_format_entry& format : picture_formats) {
            const std::size_t n = std::strlen(format.suffix);
            // The name must be longer than the suffix, so ".png" alone fails; what remains before
            // the suffix, "5" in "5.png", must be digits.
            if (format.tiles && tile.size() > n && tile.compare(tile.size() - n, n, format.suffix) == 0 &&
                all_digits(tile.substr(0, tile.size() - n)))
                return true;
        }
        return false;
    }
    if (!folder) {
        // Whole paths are compared, so a file of the same name in a subfolder does not match.
        if (relative == web_marker_name || relative == web_map_data_name || relative == web_tiles_data_name ||
            relative == web_hashes_name || relative == web_sprites_name || relative == web_diff_data_name)
            return true;
        for (std::size_t i = 0; i < web_asset_count(); ++i) {
            if (relative == web_assets()[i].path) return true;
        }
        return false;
    }
    // A folder of the page's assets: one that holds one of them.
    for (std::size_t i = 0; i < web_asset_count(); ++i) {
        const std::string asset = web_assets()[i].path;
        // The character after the prefix must be a slash: "lib" owns "lib/a.js" but not
        // "library.js". The size test comes first so that this character exists.
        if (asset.size() > relative.size() && asset.compare(0, relative.size(), relative) == 0 &&
            asset[relative.size()] == '/')
            return true;
    }
    return false;
}
