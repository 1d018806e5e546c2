#include "web_picture.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <new>
#include <vector>

#include "pyramid.h"

namespace {

constexpr std::int64_t int32_max = std::numeric_limits<std::int32_t>::max();
constexpr std::int64_t int32_min = std::numeric_limits<std::int32_t>::min();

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
            const auto marks = [&](std::int64_t c) {
                bool any = false;
                for (std::int64_t k = 0; k < s && !any; ++k) any = opaque(alpha[s * c + k]);
                return any && (s == 1 || alpha[s * c] != 255);
            };
            // A row adds its first and its last marked pixel to the box.
            std::int64_t first = 0, last = w - 1;
            while (first < w && !marks(first)) ++first;
            if (first == w) continue;
            while (!marks(last)) --last;
            boxes[t].add(first, r);
            boxes[t].add(last, r);
        }
    }
    return boxes;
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
    // Every tile placed by the renderer's projection, in a frame where its base is (0, 0).
    const map_projection place{step_w, step_h, 0, 0, level};
    // Row by row of the map, as its cells are laid out.
    for (std::int64_t j = 0; j < map.height; ++j) {
        for (std::int64_t i = 0; i < map.width; ++i) {
            const std::uint8_t* column = map.cells.get() + map.depth * (j * map.width + i);
            // A column's cells are a level apart, one above the other.
            const map_point ground = map_cell_place(place, i, j, 0);
            for (std::int64_t k = picture->levels.first; k <= picture->levels.last; ++k) {
                if (column[k] < boxes.size())
                    whole.add(boxes[column[k]], ground.x, ground.y - k * place.level + iso_lift);
            }
        }
    }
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

int plan_web_layer_window(const web_picture& picture, const map_data& map, const map_tiles_rawlist& tiles,
                          level_range levels, std::int32_t x_begin, std::int32_t x_end,
                          web_layer_drawing* drawing) {
    if (drawing == nullptr) return web_no_memory;
    drawing->picture = &picture;
    drawing->map = &map;
    drawing->tiles = &tiles;
    drawing->levels = levels;
    if (picture.view != view_kind::iso || x_begin < 0 || x_end > picture.width || x_begin >= x_end)
        x_begin = 0, x_end = picture.width;
    drawing->x_begin = x_begin;
    drawing->x_end = x_end;
    if (picture.view != view_kind::iso) return web_ok;
    std::int32_t x0 = 0, y0 = 0;
    if (const int status = iso_origin(picture, map, tiles, 0, picture.height, &x0, &y0); status != web_ok)
        return status;
    // The plan centres the map in the width it is given: the window's origin undoes that, so that each
    // cell lands x_begin pixels left of its place in the whole picture.
    const std::int64_t full_w = get_tiled_map_full_dimension_w(map, tiles);
    const std::int32_t width = x_end - x_begin;
    const std::int64_t x = (std::int64_t{picture.width} - full_w) / 2 + x0 - x_begin - (width - full_w) / 2;
    if (!fits_int32(x)) return web_too_large;
    drawing->plan =
        plan_map_bands_idx(map, tiles, width, picture.height, static_cast<std::int32_t>(x), y0, levels);
    return web_ok;
}

int plan_web_layer_drawing(const web_picture& picture, const map_data& map, const map_tiles_rawlist& tiles,
                           level_range levels, web_layer_drawing* drawing) {
    return plan_web_layer_window(picture, map, tiles, levels, 0, picture.width, drawing);
}

std::int32_t web_layer_piece_rows(const web_layer_drawing& drawing) {
    // A band of 256 rows makes sixteen pieces, enough for the threads, while the cells met by two pieces
    // are not visited too often; a piece of a picture 16384 pixels wide (256 x 256 cells) stays in a
    // core's cache for its halving, which made the web map 3 to 6 % faster than pieces of 32 rows.
    return drawing.picture != nullptr && drawing.picture->view == view_kind::iso ? 16 : pyramid_tile;
}

int draw_web_layer_rows(web_layer_drawing* drawing, std::int32_t y_begin, std::int32_t y_end,
                        std::uint8_t* rows, std::int64_t stride) {
    if (drawing == nullptr || drawing->picture == nullptr) return web_no_memory;
    const web_picture& picture = *drawing->picture;
    if (picture.view != view_kind::iso)
        return draw_web_rows(picture, *drawing->map, *drawing->tiles, drawing->levels, y_begin, y_end, rows,
                             stride, &drawing->scratch);
    if (rows == nullptr || y_begin < 0 || y_end > picture.height || y_begin >= y_end) return web_empty;
    const std::int64_t width = drawing->x_end - drawing->x_begin;
    if (width <= 0 || stride < width || (width == picture.width && stride != picture.width))
        return web_too_large;
    if (stride == width) {
        std::memset(rows, picture.transparent, static_cast<std::size_t>(stride * (y_end - y_begin)));
    } else {
        for (std::int32_t y = y_begin; y < y_end; ++y)
            std::memset(rows + (y - y_begin) * stride, picture.transparent, static_cast<std::size_t>(width));
    }
    draw_planned_band_idx(drawing->plan, rows, stride, y_begin, y_end);
    return web_ok;
}

namespace {

struct shared_rows {
    web_layer_drawing* drawing;
    std::int32_t y_begin, y_end, piece_rows;
    std::uint8_t* rows;
    std::int64_t stride;
    std::vector<int> statuses;
};

void draw_shared_piece(void* context, std::int64_t piece) {
    auto* s = static_cast<shared_rows*>(context);
    const std::int32_t from = s->y_begin + static_cast<std::int32_t>(piece) * s->piece_rows;
    const std::int32_t to = std::min(from + s->piece_rows, s->y_end);
    s->statuses[static_cast<std::size_t>(piece)] = draw_web_layer_rows(
        s->drawing, from, to, s->rows + std::int64_t{from - s->y_begin} * s->stride, s->stride);
}

}  // namespace

int draw_web_layer_rows_shared(web_layer_drawing* drawing, work_pool* pool, std::int32_t y_begin,
                               std::int32_t y_end, std::uint8_t* rows, std::int64_t stride) {
    // Only the isometric view's pieces share nothing (the others draw through one scratch area).
    if (pool == nullptr || drawing == nullptr || drawing->picture == nullptr ||
        drawing->picture->view != view_kind::iso || y_begin >= y_end)
        return draw_web_layer_rows(drawing, y_begin, y_end, rows, stride);
    try {
        shared_rows s{drawing, y_begin, y_end, web_layer_piece_rows(*drawing), rows, stride, {}};
        const std::int64_t count = (std::int64_t{y_end} - y_begin + s.piece_rows - 1) / s.piece_rows;
        s.statuses.assign(static_cast<std::size_t>(count), web_ok);
        work_batch batch{draw_shared_piece, &s, count};
        if (run_batch(pool, &batch) != work_ok) return web_no_memory;
        for (const int status : s.statuses) {
            if (status != web_ok) return status;
        }
        return web_ok;
    } catch (...) {
        return web_no_memory;
    }
}

int visit_web_cell_reaches(const web_picture& picture, const map_data& map, const map_tiles_rawlist& tiles,
                           level_range levels, void (*visit)(void* context, const web_cell_reach& reach),
                           void* context) {
    if (visit == nullptr || map.width <= 0 || map.height <= 0 || map.depth <= 0 || !map.cells) return web_ok;
    const level_range drawn{std::max(levels.first, 0), std::min(levels.last, map.depth - 1)};
    if (picture.view == view_kind::schematic) {
        // A cell's square shows its whole column: every level of it reaches the square.
        const std::int64_t side = picture.cell;
        for (std::int32_t j = 0; j < map.height; ++j) {
            for (std::int32_t i = 0; i < map.width; ++i) {
                const std::uint8_t* column =
                    map.cells.get() + std::int64_t{map.depth} * (std::int64_t{j} * map.width + i);
                for (std::int32_t k = drawn.first; k <= drawn.last; ++k) {
                    visit(context,
                          {i, j, k, column[k], side * i - 1, side * j - 1, side * (i + 1), side * (j + 1)});
                }
            }
        }
        return web_ok;
    }
    const std::int64_t s = picture.view == view_kind::preview ? picture.scale : 1;
    std::vector<pixel_box> boxes;
    try {
        if (s == 1) {
            boxes = tile_boxes(tiles, 1);
        } else {
            // The blend of a shrunk tile reaches at most its rectangle, rounded outwards.
            boxes.resize(static_cast<std::size_t>(std::max(tiles.count, 0)));
            for (std::size_t t = 0; t < boxes.size(); ++t) {
                const map_tile& tile = tiles.items[t];
                if (tile.width <= 0 || tile.height <= 0 || !tile.alpha) continue;
                boxes[t].add(0, 0);
                boxes[t].add(tile.width / s + 1, tile.height / s + 1);
            }
        }
    } catch (...) {
        return web_no_memory;
    }
    const std::int64_t margin = s == 1 ? 1 : 2;
    // The renderer's projection, in a frame where its base is (0, 0), as the planning places the tiles.
    const map_projection place{picture.tile_w, picture.tile_h, 0, 0, picture.tile_h / 3};
    for (std::int64_t j = 0; j < map.height; ++j) {
        for (std::int64_t i = 0; i < map.width; ++i) {
            const std::uint8_t* column = map.cells.get() + map.depth * (j * map.width + i);
            const map_point ground = map_cell_place(place, i, j, 0);
            for (std::int64_t k = drawn.first; k <= drawn.last; ++k) {
                const std::uint8_t code = column[k];
                if (code >= boxes.size() || boxes[code].empty()) continue;
                const pixel_box& b = boxes[code];
                const std::int64_t px = ground.x + picture.base_x,
                                   py = ground.y - k * place.level + picture.base_y;
                visit(context, {static_cast<std::int32_t>(i), static_cast<std::int32_t>(j),
                                static_cast<std::int32_t>(k), code, px + b.x0 - margin, py + b.y0 - margin,
                                px + b.x1 + margin, py + b.y1 + margin});
            }
        }
    }
    return web_ok;
}

std::uint64_t web_map_memory(const web_picture& picture) {
    const pyramid_config config{
        picture.width,
        picture.height,
        picture.view == view_kind::preview ? pyramid_pixels::rgba : pyramid_pixels::indexed,
        nullptr,
        picture.transparent,
        ""};
    // A layer's last tiles are encoded while the next layer is drawn: two pyramids at once.
    std::uint64_t bytes = 2 * pyramid_memory(config);
    if (picture.view == view_kind::preview) {
        // The two canvases of a band.
        bytes += 2 * 3 * (static_cast<std::uint64_t>(picture.width) + 1) * (pyramid_tile + 1);
    }
    return bytes;
}
