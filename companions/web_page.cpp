#include "web_page.h"

#include <algorithm>
#include <cstdio>

#include "pyramid.h"

#ifndef DORVILEK_VERSION
#define DORVILEK_VERSION "unknown"
#endif

namespace {

constexpr std::int64_t shift_half_widths = 17;

}  // namespace

std::vector<web_layer> web_layers(const web_picture& picture) {
    std::vector<web_layer> layers = {{"all levels", "tiles", picture.levels}};
    if (picture.view == view_kind::iso && picture.levels.first < picture.levels.last)
        layers.push_back({"ground only", "ground", {picture.levels.first, picture.levels.first}});
    return layers;
}

std::string json_string(const std::string& text) {
    std::string out = "\"";
    for (const char ch : text) {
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

std::string base64(const std::uint8_t* data, std::size_t size) {
    static constexpr char digits[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    out.reserve((size + 2) / 3 * 4);
    for (std::size_t i = 0; i < size; i += 3) {
        const std::uint32_t n = (std::uint32_t{data[i]} << 16) |
                                (i + 1 < size ? std::uint32_t{data[i + 1]} << 8 : 0) |
                                (i + 2 < size ? data[i + 2] : 0);
        out += digits[(n >> 18) & 63];
        out += digits[(n >> 12) & 63];
        out += i + 1 < size ? digits[(n >> 6) & 63] : '=';
        out += i + 2 < size ? digits[n & 63] : '=';
    }
    return out;
}

std::string tile_bitmaps(const pyramid& p) {
    std::string out = "[";
    for (std::int32_t z = 0; z <= p.top; ++z) {
        const pyramid_level& level = p.levels[z];
        const std::size_t places =
            static_cast<std::size_t>(level.columns) * static_cast<std::size_t>(level.rows);
        std::vector<std::uint8_t> bits((places + 7) / 8, 0);
        for (std::size_t n = 0; n < places; ++n) {
            if (level.written[n]) bits[n / 8] = static_cast<std::uint8_t>(bits[n / 8] | (1u << (n % 8)));
        }
        out += (z == 0 ? "\"" : ",\"") + base64(bits.data(), bits.size()) + "\"";
    }
    return out + "]";
}

namespace {

// A palette entry as a CSS colour, its 6-bit components times 4, saturated.
std::string colour_of(const std::uint8_t* palette, int index) {
    char buf[8];
    const auto scaled = [&](int c) { return std::min(palette[3 * index + c] * 4, 255); };
    std::snprintf(buf, sizeof buf, "#%02x%02x%02x", scaled(0), scaled(1), scaled(2));
    return buf;
}

}  // namespace

std::string map_data_script(const web_map_request& request, const web_picture& picture, const map_data& map,
                            const map_tiles_rawlist& tiles, std::int32_t zoom,
                            const std::vector<web_layer>& layers) {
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
    if (picture.view == view_kind::iso) {
        s += "  \"projection\": {\"tileWidth\": " + std::to_string(picture.tile_w) +
             ", \"tileHeight\": " + std::to_string(picture.tile_h) +
             ", \"shift\": " + std::to_string(shift_half_widths) +
             ", \"baseX\": " + std::to_string(picture.base_x) +
             ", \"baseY\": " + std::to_string(picture.base_y) + "},\n";
    }
    if (picture.view == view_kind::schematic) s += "  \"cell\": " + std::to_string(picture.cell) + ",\n";
    s += "  \"layers\": [";
    for (std::size_t i = 0; i < layers.size(); ++i) {
        s += std::string(i == 0 ? "" : ", ") + "{\"name\": \"" + layers[i].name + "\", \"folder\": \"" +
             layers[i].folder + "\"}";
    }
    s += "],\n";
    const std::size_t cells = static_cast<std::size_t>(map.width) * static_cast<std::size_t>(map.height) *
                              static_cast<std::size_t>(map.depth);
    s += "  \"columns\": \"" + base64(map.cells.get(), cells) + "\"\n};\n";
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
    s += "  \"zoom\": " + std::to_string(zoom) + "\n}\n";
    return s;
}

std::string tiles_script(const std::vector<web_layer>& layers, const std::vector<std::string>& bitmaps) {
    std::string s = "window.dorvilekTiles = {\n";
    for (std::size_t i = 0; i < layers.size() && i < bitmaps.size(); ++i) {
        if (i != 0) s += ",\n";
        s += std::string("  \"") + layers[i].folder + "\": " + bitmaps[i];
    }
    return s + "\n};\n";
}
