#include "webmap.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <limits>
#include <new>
#include <system_error>

#include "fileio.h"  // also <fcntl.h> (AT_FDCWD), without its struct file_handle
#include "output_file.h"
#include "pyramid.h"
#include "web_assets.h"
#include "work_pool.h"

#ifndef DORVILEK_VERSION
#define DORVILEK_VERSION "unknown"
#endif

namespace {

constexpr std::int64_t int32_max = std::numeric_limits<std::int32_t>::max();
constexpr std::int64_t int32_min = std::numeric_limits<std::int32_t>::min();
constexpr std::int64_t shift_half_widths = 17;
constexpr const char* marker_name = "dorvilek-web.json";

bool fits_int32(std::int64_t v) { return v >= int32_min && v <= int32_max; }

// The box of a tile's pixels that can change the picture, inclusive; empty when there are none.
struct pixel_box {
    std::int64_t x0 = std::numeric_limits<std::int64_t>::max();
    std::int64_t y0 = std::numeric_limits<std::int64_t>::max();
    std::int64_t x1 = std::numeric_limits<std::int64_t>::min();
    std::int64_t y1 = std::numeric_limits<std::int64_t>::min();
    bool empty() const { return x0 > x1; }
    void add(std::int64_t x, std::int64_t y) {
        x0 = std::min(x0, x), x1 = std::max(x1, x), y0 = std::min(y0, y), y1 = std::max(y1, y);
    }
    void add(const pixel_box& b, std::int64_t dx, std::int64_t dy) {
        if (b.empty()) return;
        add(b.x0 + dx, b.y0 + dy);
        add(b.x1 + dx, b.y1 + dy);
    }
};

bool opaque(std::uint8_t alpha) { return alpha <= 127; }

// Each tile's box at 1:1: its opaque pixels. With a divisor s, the shrunk pixels whose run of s source
// pixels has an opaque one and does not start with a fully transparent weight: those the blend changes.
std::vector<pixel_box> tile_boxes(const map_tiles_rawlist& tiles, std::int64_t s) {
    std::vector<pixel_box> boxes(static_cast<std::size_t>(std::max(tiles.count, 0)));
    for (std::size_t t = 0; t < boxes.size(); ++t) {
        const map_tile& tile = tiles.items[t];
        if (tile.width <= 0 || tile.height <= 0 || !tile.alpha) continue;
        const std::int64_t w = tile.width / s, h = tile.height / s;
        for (std::int64_t r = 0; r < h; ++r) {
            const std::uint8_t* alpha = tile.alpha.get() + s * r * tile.width;
            for (std::int64_t c = 0; c < w; ++c) {
                bool any = false;
                for (std::int64_t k = 0; k < s && !any; ++k) any = opaque(alpha[s * c + k]);
                if (any && (s == 1 || alpha[s * c] != 255)) boxes[t].add(c, r);
            }
        }
    }
    return boxes;
}

// Calls visit(code, x, y) for every level in range of every cell with the position of its tile, in a
// frame where the projection's base is (0, 0).
template <typename Visit>
void for_each_placed_tile(const map_data& map, std::int64_t step_w, std::int64_t step_h, std::int64_t level,
                          level_range levels, Visit visit) {
    for (std::int64_t i = 0; i < map.width; ++i) {
        for (std::int64_t j = 0; j < map.height; ++j) {
            const std::int64_t x = (i * step_w) / 2 - ((shift_half_widths + j) * step_w) / 2;
            const std::int64_t y = ((i + j) * step_h) / 3;
            const std::uint8_t* column = map.cells.get() + map.depth * (j * map.width + i);
            for (std::int64_t k = levels.first; k <= levels.last; ++k) visit(column[k], x, y - k * level);
        }
    }
}

// The lowest palette index that no opaque tile pixel uses, or -1.
std::int32_t spare_tile_index(const map_tiles_rawlist& tiles) {
    bool used[256] = {};
    for (std::int32_t t = 0; t < tiles.count; ++t) {
        const map_tile& tile = tiles.items[t];
        if (tile.width <= 0 || tile.height <= 0 || !tile.pixels || !tile.alpha) continue;
        const std::int64_t n = std::int64_t{tile.width} * tile.height;
        for (std::int64_t p = 0; p < n; ++p) {
            if (opaque(tile.alpha[p])) used[tile.pixels[p]] = true;
        }
    }
    for (std::int32_t i = 0; i < 256; ++i) {
        if (!used[i]) return i;
    }
    return -1;
}

// The lowest palette index the schematic picture does not use, or -1; found by drawing it band by band.
int spare_schematic_index(const web_picture& picture, const map_data& map, std::int32_t* spare) {
    const std::int64_t rows = 256;
    std::unique_ptr<std::uint8_t[]> band(new (std::nothrow)
                                             std::uint8_t[static_cast<std::size_t>(picture.width * rows)]);
    if (!band) return web_no_memory;
    bool used[256] = {};
    for (std::int64_t y = 0; y < picture.height; y += rows) {
        const auto end = static_cast<std::int32_t>(std::min<std::int64_t>(y + rows, picture.height));
        map_tiles_rawlist none{};
        if (const int status = draw_web_rows(picture, map, none, {}, static_cast<std::int32_t>(y), end,
                                             band.get(), picture.width, nullptr);
            status != web_ok) {
            return status;
        }
        const std::int64_t n = (end - y) * picture.width;
        for (std::int64_t p = 0; p < n; ++p) used[band[p]] = true;
    }
    *spare = -1;
    for (std::int32_t i = 0; i < 256 && *spare < 0; ++i) {
        if (!used[i]) *spare = i;
    }
    return web_ok;
}

}  // namespace

int plan_web_picture(view_kind view, const map_data& map, const map_tiles_rawlist& tiles, level_range levels,
                     std::int32_t scale, std::int32_t cell, web_picture* picture) {
    if (picture == nullptr) return web_no_memory;
    *picture = {};
    picture->view = view;
    picture->transparent = -1;
    picture->scale = std::max(scale, 1);
    picture->cell = cell;
    if (map.width <= 0 || map.height <= 0 || map.depth <= 0 || !map.cells) return web_empty;
    picture->levels = {std::max(levels.first, 0), std::min(levels.last, map.depth - 1)};
    if (view == view_kind::schematic) {
        const std::int64_t w = std::int64_t{cell} * map.width, h = std::int64_t{cell} * map.height;
        if (cell <= 0) return web_empty;
        if (w > int32_max || h > int32_max) return web_too_large;
        picture->width = static_cast<std::int32_t>(w);
        picture->height = static_cast<std::int32_t>(h);
        picture->tile_w = picture->tile_h = cell;
        picture->levels = {0, map.depth - 1};
        // Edge tiles are padded with see-through pixels: an index the picture does not use marks them.
        if (w % pyramid_tile == 0 && h % pyramid_tile == 0) return web_ok;
        return spare_schematic_index(*picture, map, &picture->transparent);
    }
    if (picture->levels.first > picture->levels.last) return web_empty;
    const map_cell_size ref = get_tiled_map_cell_size(tiles);
    const std::int64_t s = view == view_kind::preview ? picture->scale : 1;
    const std::int64_t step_w = ref.width / s, step_h = ref.height / s, level = step_h / 3;
    std::vector<pixel_box> boxes;
    try {
        boxes = tile_boxes(tiles, s);
    } catch (...) {
        return web_no_memory;
    }
    pixel_box whole;
    // The iso frame puts level 0 one level down, as the renderer's base does.
    const std::int64_t iso_lift = view == view_kind::iso ? level : 0;
    for_each_placed_tile(map, step_w, step_h, level, picture->levels,
                         [&](std::uint8_t code, std::int64_t x, std::int64_t y) {
                             if (code < boxes.size()) whole.add(boxes[code], x, y + iso_lift);
                         });
    if (whole.empty()) return web_empty;
    const std::int64_t w = whole.x1 - whole.x0 + 1, h = whole.y1 - whole.y0 + 1;
    if (w > int32_max - 1 || h > int32_max - 1 || !fits_int32(whole.x0) || !fits_int32(whole.y0))
        return web_too_large;
    picture->width = static_cast<std::int32_t>(w);
    picture->height = static_cast<std::int32_t>(h);
    picture->base_x = -whole.x0;
    picture->base_y = iso_lift - whole.y0;
    picture->tile_w = static_cast<std::int32_t>(step_w);
    picture->tile_h = static_cast<std::int32_t>(step_h);
    if (view == view_kind::iso) {
        picture->transparent = spare_tile_index(tiles);
        if (picture->transparent < 0) return web_no_spare_index;
    }
    return web_ok;
}

namespace {

// The origin arguments that make the map drawings put the projection's base where the picture has it,
// for an image of rows [y_begin, y_end): each a whole number of pixels, so every truncation is undone.
int iso_origin(const web_picture& picture, const map_data& map, const map_tiles_rawlist& tiles,
               std::int32_t y_begin, std::int32_t y_end, std::int32_t* x0, std::int32_t* y0) {
    const std::int64_t full_w = get_tiled_map_full_dimension_w(map, tiles);
    const std::int64_t full_h = get_tiled_map_full_dimension_h(map, tiles);
    if (full_w < 0 || full_h < 0) return web_too_large;
    const std::int64_t level = get_tiled_map_cell_size(tiles).height / 3;
    const std::int64_t rows = y_end - y_begin;
    const std::int64_t x = picture.base_x - (picture.width - full_w) / 2;
    const std::int64_t y = picture.base_y - level - y_begin - rows / 2 + full_h;
    if (!fits_int32(x) || !fits_int32(y)) return web_too_large;
    *x0 = static_cast<std::int32_t>(x);
    *y0 = static_cast<std::int32_t>(y);
    return web_ok;
}

// The same for the preview, drawn into a canvas one pixel wider and higher, since the blending renderer
// never writes its image's first column and row. Its origin is given in unshrunk pixels.
int preview_origin(const web_picture& picture, const map_data& map, const map_tiles_rawlist& tiles,
                   std::int32_t y_begin, std::int32_t y_end, std::int32_t* x0, std::int32_t* y0) {
    const std::int64_t s = picture.scale;
    const std::int64_t full_w = get_tiled_map_full_dimension_w(map, tiles);
    const std::int64_t full_h = get_tiled_map_full_dimension_h(map, tiles);
    if (full_w < 0 || full_h < 0) return web_too_large;
    const std::int64_t level = (get_tiled_map_cell_size(tiles).height / s) / 3;
    const std::int64_t canvas_w = std::int64_t{picture.width} + 1,
                       canvas_h = std::int64_t{y_end} - y_begin + 1;
    const std::int64_t x = s * (picture.base_x + 1 - (canvas_w - full_w / s) / 2);
    const std::int64_t y = s * (picture.base_y + 1 - y_begin - canvas_h / 2 + full_h / s - level);
    if (!fits_int32(x) || !fits_int32(y)) return web_too_large;
    *x0 = static_cast<std::int32_t>(x);
    *y0 = static_cast<std::int32_t>(y);
    return web_ok;
}

int draw_preview_rows(const web_picture& picture, const map_data& map, const map_tiles_rawlist& tiles,
                      level_range levels, std::int32_t y_begin, std::int32_t y_end, std::uint8_t* rows,
                      std::int64_t stride, web_band_scratch* scratch) {
    std::int32_t x0 = 0, y0 = 0;
    if (const int status = preview_origin(picture, map, tiles, y_begin, y_end, &x0, &y0); status != web_ok)
        return status;
    const std::int64_t canvas_w = std::int64_t{picture.width} + 1,
                       canvas_h = std::int64_t{y_end} - y_begin + 1;
    const auto bytes = static_cast<std::size_t>(canvas_w * canvas_h * 3);
    if (scratch == nullptr) return web_no_memory;
    if (scratch->bytes < bytes) {
        scratch->first.reset(new (std::nothrow) std::uint8_t[bytes]);
        scratch->second.reset(new (std::nothrow) std::uint8_t[bytes]);
        scratch->bytes = scratch->first && scratch->second ? bytes : 0;
        if (scratch->bytes == 0) return web_no_memory;
    }
    // Drawn over two backgrounds: the pixels that come out the same in both were drawn, the others are
    // see-through.
    std::memset(scratch->first.get(), 0x00, bytes);
    std::memset(scratch->second.get(), 0xFF, bytes);
    const auto w = static_cast<std::int32_t>(canvas_w), h = static_cast<std::int32_t>(canvas_h);
    draw_tiled_map_levels_rgb(scratch->first.get(), map, tiles, w, h, x0, y0, picture.scale, levels);
    draw_tiled_map_levels_rgb(scratch->second.get(), map, tiles, w, h, x0, y0, picture.scale, levels);
    for (std::int64_t y = 0; y < y_end - y_begin; ++y) {
        const std::uint8_t* a = scratch->first.get() + ((y + 1) * canvas_w + 1) * 3;
        const std::uint8_t* b = scratch->second.get() + ((y + 1) * canvas_w + 1) * 3;
        std::uint8_t* out = rows + y * stride;
        for (std::int64_t x = 0; x < picture.width; ++x, a += 3, b += 3, out += 4) {
            const bool drawn = a[0] == b[0] && a[1] == b[1] && a[2] == b[2];
            out[0] = drawn ? a[2] : 0;
            out[1] = drawn ? a[1] : 0;
            out[2] = drawn ? a[0] : 0;
            out[3] = drawn ? 255 : 0;
        }
    }
    return web_ok;
}

}  // namespace

int draw_web_rows(const web_picture& picture, const map_data& map, const map_tiles_rawlist& tiles,
                  level_range levels, std::int32_t y_begin, std::int32_t y_end, std::uint8_t* rows,
                  std::int64_t stride, web_band_scratch* scratch) {
    if (rows == nullptr || y_begin < 0 || y_end > picture.height || y_begin >= y_end) return web_empty;
    const std::int32_t count = y_end - y_begin;
    switch (picture.view) {
        case view_kind::iso: {
            if (stride != picture.width) return web_too_large;
            // The origin of the whole picture: the band drawing visits only the cells that meet the rows.
            std::int32_t x0 = 0, y0 = 0;
            if (const int status = iso_origin(picture, map, tiles, 0, picture.height, &x0, &y0);
                status != web_ok)
                return status;
            std::memset(rows, picture.transparent, static_cast<std::size_t>(stride * count));
            draw_tiled_map_band_idx(rows, stride, map, tiles, picture.width, picture.height, x0, y0, levels,
                                    y_begin, y_end);
            return web_ok;
        }
        case view_kind::schematic: {
            if (stride != picture.width) return web_too_large;
            // Centred so that the map's top-left corner lands on (0, -y_begin).
            const std::int64_t map_h = std::int64_t{picture.cell} * map.height;
            const std::int64_t cy = -std::int64_t{y_begin} + count / 2 + (map_h - count) / 2;
            if (!fits_int32(cy)) return web_too_large;
            draw_simple_map_on_buffer_idx(rows, map, picture.width, count, picture.width / 2,
                                          static_cast<std::int32_t>(cy), picture.cell);
            return web_ok;
        }
        default:
            return draw_preview_rows(picture, map, tiles, levels, y_begin, y_end, rows, stride, scratch);
    }
}

std::uint64_t web_map_memory(const web_picture& picture) {
    const pyramid_config config{
        picture.width,
        picture.height,
        picture.view == view_kind::preview ? pyramid_pixels::rgba : pyramid_pixels::indexed,
        nullptr,
        picture.transparent,
        ""};
    std::uint64_t bytes = pyramid_memory(config);
    if (picture.view == view_kind::preview) {
        // The two canvases of a band.
        bytes += 2 * 3 * (static_cast<std::uint64_t>(picture.width) + 1) * (pyramid_tile + 1);
    }
    return bytes;
}

namespace {

// Signals that stop a run: the handler notes the first, the run checks between bands and cleans up.
// The handler may run on any thread: a lock-free atomic is safe in it and visible to the others.
std::atomic<int> caught_signal{0};
static_assert(std::atomic<int>::is_always_lock_free);
constexpr int stop_signals[] = {SIGINT, SIGTERM, SIGHUP};

extern "C" void note_signal(int signal) {
    int none = 0;
    caught_signal.compare_exchange_strong(none, signal);
}

struct signal_watch {
    struct sigaction previous[3];
    struct sigaction previous_size_limit;
    signal_watch() {
        caught_signal.store(0);
        struct sigaction action {};
        action.sa_handler = note_signal;
        sigemptyset(&action.sa_mask);
        for (int i = 0; i < 3; ++i) sigaction(stop_signals[i], &action, &previous[i]);
        // A file-size limit then fails the write (EFBIG) instead of killing the run before it cleans up.
        struct sigaction ignore {};
        ignore.sa_handler = SIG_IGN;
        sigemptyset(&ignore.sa_mask);
        sigaction(SIGXFSZ, &ignore, &previous_size_limit);
    }
    ~signal_watch() {
        for (int i = 0; i < 3; ++i) sigaction(stop_signals[i], &previous[i], nullptr);
        sigaction(SIGXFSZ, &previous_size_limit, nullptr);
    }
    signal_watch(const signal_watch&) = delete;
    signal_watch& operator=(const signal_watch&) = delete;
};

// A folder made beside the target and removed again unless it was renamed into place.
struct temporary_folder {
    std::string path;
    bool kept = false;
    ~temporary_folder() {
        if (path.empty() || kept) return;
        std::error_code ignored;
        std::filesystem::remove_all(path, ignored);
    }
};

std::string parent_of(const std::string& path) {
    const std::size_t slash = path.find_last_of('/');
    if (slash == std::string::npos) return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

std::string without_trailing_slashes(std::string path) {
    while (path.size() > 1 && path.back() == '/') path.pop_back();
    return path;
}

int write_file_bytes(const std::string& path, const void* data, std::size_t size, web_map_report* report) {
    errno = 0;
    std::FILE* raw = std::fopen(path.c_str(), "wb");
    if (raw != nullptr) {
        file_handle fp(raw);
        const bool wrote = size == 0 || std::fwrite(data, 1, size, fp.get()) == size;
        if (close_file_checked(std::move(fp)) == 0 && wrote) return web_ok;
    }
    report->error_path = path;
    report->error_number = errno != 0 ? errno : EIO;
    return web_write_failed;
}

int write_text(const std::string& path, const std::string& text, web_map_report* report) {
    return write_file_bytes(path, text.data(), text.size(), report);
}

// A JSON string; also safe inside a script element.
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

// The written tiles of every zoom of a pyramid as the page's bitmaps.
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

std::string colour_of(const std::uint8_t* palette, int index) {
    char buf[8];
    const auto scaled = [&](int c) { return std::min(palette[3 * index + c] * 4, 255); };
    std::snprintf(buf, sizeof buf, "#%02x%02x%02x", scaled(0), scaled(1), scaled(2));
    return buf;
}

struct layer_plan {
    const char* name;    // in the page's switch
    const char* folder;  // under the web map's folder
    level_range levels;
};

std::string map_data_script(const web_map_request& request, const web_picture& picture, const map_data& map,
                            const map_tiles_rawlist& tiles, std::int32_t zoom,
                            const std::vector<layer_plan>& layers) {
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

// What DIR is now: absent, an earlier web map, or something not ours.
int check_target(const std::string& folder, bool force, bool* exists) {
    struct stat st {};
    *exists = false;
    if (lstat(folder.c_str(), &st) != 0) return errno == ENOENT ? web_ok : web_folder_taken;
    if (S_ISLNK(st.st_mode)) return web_folder_link;
    if (!S_ISDIR(st.st_mode)) return web_folder_taken;
    struct stat marker {};
    const std::string marker_path = folder + "/" + marker_name;
    if (lstat(marker_path.c_str(), &marker) != 0 || !S_ISREG(marker.st_mode)) return web_folder_taken;
    *exists = true;
    return force ? web_ok : web_folder_kept;
}

struct progress_line {
    bool shown;
    std::int64_t total;
    std::chrono::steady_clock::time_point start = std::chrono::steady_clock::now();
    std::chrono::steady_clock::time_point last = start;

    void update(std::int64_t done, bool final) {
        if (!shown) return;
        const auto now = std::chrono::steady_clock::now();
        if (!final && now - last < std::chrono::milliseconds(100)) return;
        last = now;
        const double elapsed = std::chrono::duration<double>(now - start).count();
        std::fprintf(stderr, "\rdorvilek-view: tiles %lld of %lld, %.1f s", static_cast<long long>(done),
                     static_cast<long long>(total), elapsed);
        if (final) std::fprintf(stderr, "\n");
        std::fflush(stderr);
    }
};

// Draws one layer band by band into its pyramid.
int build_layer(const web_picture& picture, const map_data& map, const map_tiles_rawlist& tiles,
                const layer_plan& layer, const std::string& folder, work_pool* pool, progress_line* progress,
                std::int64_t done_before, std::string* bitmaps, web_map_report* report) {
    const std::string tiles_folder = folder + "/" + layer.folder;
    if (mkdir(tiles_folder.c_str(), 0777) != 0) {
        report->error_path = tiles_folder;
        report->error_number = errno;
        return web_write_failed;
    }
    const pyramid_config config{
        picture.width,
        picture.height,
        picture.view == view_kind::preview ? pyramid_pixels::rgba : pyramid_pixels::indexed,
        tiles.palette.get(),
        picture.transparent,
        tiles_folder};
    pyramid_handle p;
    int status = create_pyramid(config, pool, &p);
    web_band_scratch scratch;
    while (status == pyramid_ok && p->next_row < picture.height) {
        if (caught_signal != 0) {
            abort_pyramid(p.get());
            return web_interrupted;
        }
        pyramid_band band{};
        status = next_pyramid_band(p.get(), &band);
        if (status != pyramid_ok) break;
        const int drawn = draw_web_rows(picture, map, tiles, layer.levels, band.y_begin, band.y_end,
                                        band.rows, band.stride, &scratch);
        if (drawn != web_ok) {
            abort_pyramid(p.get());
            return drawn;
        }
        status = commit_pyramid_band(p.get());
        progress->update(done_before + p->tiles_done.load(), false);
    }
    if (status == pyramid_ok) status = finish_pyramid(p.get());
    if (caught_signal != 0) return web_interrupted;
    if (p) {
        for (std::int32_t z = 0; z <= p->top; ++z) {
            const pyramid_level& level = p->levels[z];
            const std::size_t places =
                static_cast<std::size_t>(level.columns) * static_cast<std::size_t>(level.rows);
            report->tiles_written += std::count(level.written.get(), level.written.get() + places, 1);
        }
    }
    switch (status) {
        case pyramid_ok:
            *bitmaps += std::string("  \"") + layer.folder + "\": " + tile_bitmaps(*p);
            return web_ok;
        case pyramid_write_failed:
            report->error_path = p ? p->error_path : tiles_folder;
            report->error_number = p ? p->error_number : EIO;
            return web_write_failed;
        case pyramid_no_memory:
            return web_no_memory;
        case pyramid_aborted:
            return web_interrupted;
        default:
            return web_too_large;
    }
}

// Puts the finished folder in DIR's place; an earlier web map there is moved aside first and removed
// after, or put back when the rename fails.
int move_into_place(const std::string& temporary, const std::string& target, bool replace,
                    web_map_report* report) {
    if (!replace) {
        // Never onto a folder made meanwhile: a plain rename would replace an empty one.
        int renamed = renameat2(AT_FDCWD, temporary.c_str(), AT_FDCWD, target.c_str(), RENAME_NOREPLACE);
        if (renamed != 0 && (errno == EINVAL || errno == ENOSYS))
            renamed = std::rename(temporary.c_str(), target.c_str());  // a file system without the flag
        if (renamed == 0) return web_ok;
        report->error_path = target;
        report->error_number = errno;
        return web_write_failed;
    }
    std::string aside = target + ".old-XXXXXX";
    if (mkdtemp(aside.data()) == nullptr) {
        report->error_path = target;
        report->error_number = errno;
        return web_write_failed;
    }
    // Renaming a folder onto an empty one replaces it.
    if (std::rename(target.c_str(), aside.c_str()) != 0) {
        report->error_path = target;
        report->error_number = errno;
        rmdir(aside.c_str());
        return web_write_failed;
    }
    if (std::rename(temporary.c_str(), target.c_str()) != 0) {
        report->error_path = target;
        report->error_number = errno;
        (void)std::rename(aside.c_str(), target.c_str());
        return web_write_failed;
    }
    std::error_code ignored;
    std::filesystem::remove_all(aside, ignored);
    return web_ok;
}

int write_web_map_in(const web_map_request& request, const web_picture& picture, const map_data& map,
                     const map_tiles_rawlist& tiles, web_map_report* report) {
    const std::string target = without_trailing_slashes(request.folder);
    bool replace = false;
    if (const int status = check_target(target, request.force, &replace); status != web_ok) return status;
    temporary_folder temporary{target + ".tmp-XXXXXX"};
    if (mkdtemp(temporary.path.data()) == nullptr) {
        report->error_path = parent_of(target);
        report->error_number = errno;
        temporary.path.clear();
        return web_write_failed;
    }
    // mkdtemp makes the folder private; give it the permissions a new folder would have.
    chmod(temporary.path.c_str(), new_folder_mode());
    const signal_watch watch;

    // The page and Leaflet.
    for (std::size_t i = 0; i < web_asset_count(); ++i) {
        const web_asset& asset = web_assets()[i];
        const std::string path = temporary.path + "/" + asset.path;
        std::error_code made;
        std::filesystem::create_directories(parent_of(path), made);
        if (const int status = write_file_bytes(path, asset.data, asset.size, report); status != web_ok)
            return status;
    }
    std::vector<layer_plan> layers = {{"all levels", "tiles", picture.levels}};
    if (picture.view == view_kind::iso && picture.levels.first < picture.levels.last)
        layers.push_back({"ground only", "ground", {picture.levels.first, picture.levels.first}});
    report->zoom = pyramid_top_zoom(picture.width, picture.height);
    if (const int status =
            write_text(temporary.path + "/map-data.js",
                       map_data_script(request, picture, map, tiles, report->zoom, layers), report);
        status != web_ok) {
        return status;
    }

    work_pool pool;
    start_work_pool(&pool, request.threads > 0 ? request.threads : default_worker_count());
    struct pool_stop {
        work_pool* pool;
        ~pool_stop() { stop_work_pool(pool); }
    } stop{&pool};
    const std::int64_t places = pyramid_tile_places(picture.width, picture.height);
    progress_line progress{request.progress, places * static_cast<std::int64_t>(layers.size())};
    std::string bitmaps = "window.dorvilekTiles = {\n";
    for (std::size_t i = 0; i < layers.size(); ++i) {
        if (i != 0) bitmaps += ",\n";
        const int status = build_layer(picture, map, tiles, layers[i], temporary.path, &pool, &progress,
                                       places * static_cast<std::int64_t>(i), &bitmaps, report);
        if (status != web_ok) {
            if (status == web_interrupted) report->signal = caught_signal;
            if (request.progress) std::fprintf(stderr, "\n");
            return status;
        }
    }
    progress.update(progress.total, true);
    bitmaps += "\n};\n";
    if (const int status = write_text(temporary.path + "/tiles.js", bitmaps, report); status != web_ok)
        return status;
    if (const int status = write_text(temporary.path + "/" + marker_name,
                                      marker_text(request, picture, report->zoom), report);
        status != web_ok) {
        return status;
    }
    if (caught_signal != 0) {
        report->signal = caught_signal;
        return web_interrupted;
    }
    const int placed = move_into_place(temporary.path, target, replace, report);
    temporary.kept = placed == web_ok;
    return placed;
}

}  // namespace

int write_web_map(const web_map_request& request, const web_picture& picture, const map_data& map,
                  const map_tiles_rawlist& tiles, web_map_report* report) {
    if (report == nullptr) return web_no_memory;
    try {
        return write_web_map_in(request, picture, map, tiles, report);
    } catch (...) {
        return web_no_memory;
    }
}
