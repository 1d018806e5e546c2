#include "dorvilek.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <limits>
#include <memory>
#include <new>

#include "common.h"

namespace {

constexpr std::int64_t int32_max = std::numeric_limits<std::int32_t>::max();
constexpr std::int64_t int32_min = std::numeric_limits<std::int32_t>::min();

// The projection's constants: cells are shifted 17 half tile widths to the left, and the whole map
// takes 43/50 of mw tile widths by 39/50 of mh tile heights.
constexpr std::int64_t shift_half_widths = 17;
constexpr std::int64_t width_ratio = 43;
constexpr std::int64_t height_ratio = 39;
constexpr std::int64_t ratio_base = 50;

struct tile_size {
    std::int64_t width;
    std::int64_t height;
};

// The size by which cells are placed: tile 0's, or 64 x 48 for an empty set.
tile_size reference_size(const map_tiles_rawlist& tiles) {
    if (tiles.count >= 1 && tiles.items) return {tiles.items[0].width, tiles.items[0].height};
    return {tile_width, tile_height};
}

// Renderer arithmetic is carried in 64 bits: wherever 32-bit arithmetic would not overflow the
// results are the same, and where it would, nothing is undefined.
std::int64_t full_width(const map_data& map, const map_tiles_rawlist& tiles) {
    return std::int64_t{map.width} * width_ratio * reference_size(tiles).width / ratio_base;
}
std::int64_t full_height(const map_data& map, const map_tiles_rawlist& tiles) {
    return std::int64_t{map.height} * height_ratio * reference_size(tiles).height / ratio_base;
}

std::int32_t fit_or_minus_one(std::int64_t v) {
    return (v > int32_max || v < int32_min) ? -1 : static_cast<std::int32_t>(v);
}

const map_tile* tile_at(const map_tiles_rawlist& tiles, std::int64_t index) {
    if (index < 0 || index >= tiles.count || !tiles.items) return nullptr;
    return &tiles.items[index];
}

// The opaque extent of one tile row: columns [begin, end), and whether every pixel in it is opaque.
struct row_span {
    std::int32_t begin;
    std::int32_t end;
    bool solid;
};

bool opaque(std::uint8_t alpha) { return static_cast<std::int8_t>(alpha) >= 0; }

// Copies the opaque pixels of one tile row segment; transparent pixels keep what is below.
void blit_row(std::uint8_t* dst, const std::uint8_t* pixels, const std::uint8_t* alpha, std::int64_t count,
              bool solid) {
    if (solid) {
        std::memcpy(dst, pixels, static_cast<std::size_t>(count));
        return;
    }
    // Eight pixels at a time: each alpha byte's top bit becomes a whole byte of mask.
    constexpr std::uint64_t top_bits = 0x8080808080808080ull;
    std::int64_t c = 0;
    for (; c + 8 <= count; c += 8) {
        std::uint64_t a, p, d;
        std::memcpy(&a, alpha + c, 8);
        std::memcpy(&p, pixels + c, 8);
        std::memcpy(&d, dst + c, 8);
        const std::uint64_t keep = ((a & top_bits) >> 7) * 0xFF;
        d = (p & ~keep) | (d & keep);
        std::memcpy(dst + c, &d, 8);
    }
    for (; c < count; ++c) dst[c] = opaque(alpha[c]) ? pixels[c] : dst[c];
}

// An image being drawn: width * height pixels of one byte (indexed) or three (blue, green, red).
struct target_image {
    std::uint8_t* pixels;
    std::int64_t width;
    std::int64_t height;
};

// Draws a tile clipped to the image, row by row; with spans, only each row's opaque extent is visited.
void blit_tile(const target_image& image, const map_tile& tile, const row_span* spans, std::int64_t x,
               std::int64_t y) {
    if (tile.width <= 0 || tile.height <= 0 || !tile.pixels || !tile.alpha) return;
    const std::int64_t r_begin = std::max<std::int64_t>(0, -y);
    const std::int64_t r_end = std::min<std::int64_t>(tile.height, image.height - y);
    const std::int64_t clip_begin = std::max<std::int64_t>(0, -x);
    const std::int64_t clip_end = std::min<std::int64_t>(tile.width, image.width - x);
    for (std::int64_t r = r_begin; r < r_end; ++r) {
        std::int64_t begin = clip_begin, end = clip_end;
        bool solid = false;
        if (spans != nullptr) {
            begin = std::max<std::int64_t>(begin, spans[r].begin);
            end = std::min<std::int64_t>(end, spans[r].end);
            solid = spans[r].solid;
        }
        if (begin >= end) continue;
        const std::int64_t src = r * tile.width + begin;
        blit_row(image.pixels + (y + r) * image.width + x + begin, tile.pixels.get() + src,
                 tile.alpha.get() + src, end - begin, solid);
    }
}

// What the map drawing knows of each tile before it starts: its row spans and opaque bounding box,
// so that transparent tiles and tiles outside the image cost next to nothing.
struct tile_extent {
    const row_span* spans;                                  // null: draw without spans
    std::int64_t first_row, last_row, first_col, last_col;  // opaque bounding box, inclusive
    bool empty;
};

struct tile_index {
    std::unique_ptr<row_span[]> spans;
    std::unique_ptr<tile_extent[]> extents;
};

tile_index index_tiles(const map_tiles_rawlist& tiles) {
    tile_index index;
    if (tiles.count <= 0 || !tiles.items) return index;
    const auto count = static_cast<std::size_t>(tiles.count);
    std::int64_t total_rows = 0;
    for (std::size_t t = 0; t < count; ++t) total_rows += std::max(tiles.items[t].height, 0);
    index.extents.reset(new (std::nothrow) tile_extent[count]);
    index.spans.reset(new (std::nothrow)
                          row_span[static_cast<std::size_t>(std::max<std::int64_t>(total_rows, 1))]);
    if (!index.extents || !index.spans) return {};
    row_span* next = index.spans.get();
    for (std::size_t t = 0; t < count; ++t) {
        const map_tile& tile = tiles.items[t];
        tile_extent& extent = index.extents[t];
        extent = {next, int32_max, -1, int32_max, -1, true};
        if (tile.width <= 0 || tile.height <= 0 || !tile.alpha) {
            extent.spans = nullptr;
            continue;
        }
        for (std::int64_t r = 0; r < tile.height; ++r, ++next) {
            const std::uint8_t* alpha = tile.alpha.get() + r * tile.width;
            std::int64_t begin = 0, end = tile.width;
            while (begin < end && !opaque(alpha[begin])) ++begin;
            while (end > begin && !opaque(alpha[end - 1])) --end;
            bool solid = begin < end;
            for (std::int64_t c = begin; c < end && solid; ++c) solid = opaque(alpha[c]);
            *next = {static_cast<std::int32_t>(begin), static_cast<std::int32_t>(end), solid};
            if (begin < end) {
                extent.empty = false;
                extent.first_row = std::min(extent.first_row, r);
                extent.last_row = std::max(extent.last_row, r);
                extent.first_col = std::min(extent.first_col, begin);
                extent.last_col = std::max(extent.last_col, end - 1);
            }
        }
    }
    return index;
}

bool outside(const tile_extent& extent, const target_image& image, std::int64_t x, std::int64_t y) {
    return extent.empty || x + extent.last_col < 0 || x + extent.first_col >= image.width ||
           y + extent.last_row < 0 || y + extent.first_row >= image.height;
}

level_range clamp_levels(const map_data& map, level_range levels) {
    return {std::max(levels.first, 0), std::min(levels.last, map.depth - 1)};
}

// The cell positions of the isometric projection, shared by both map drawings.
struct projection {
    std::int64_t tile_w, tile_h;  // per-cell step sizes (shrunk for the RGB view)
    std::int64_t base_x, base_y;  // BX, and BY with the level height already added where it belongs
    std::int64_t level;           // height of one level

    std::int64_t cell_x(std::int64_t i, std::int64_t j) const {
        return (i * tile_w) / 2 + base_x - ((shift_half_widths + j) * tile_w) / 2;
    }
    std::int64_t cell_y(std::int64_t i, std::int64_t j) const { return ((i + j) * tile_h) / 3 + base_y; }
};

// Calls draw(code, x, y) for every level in the range of every cell, in drawing order: map column by
// map column, row by row, levels upward, with the position of the level's tile.
template <typename Draw>
void for_each_level(const map_data& map, const projection& place, level_range range, Draw draw) {
    for (std::int64_t i = 0; i < map.width; ++i) {
        for (std::int64_t j = 0; j < map.height; ++j) {
            const std::int64_t sx = place.cell_x(i, j);
            const std::int64_t sy = place.cell_y(i, j);
            const std::uint8_t* column = map.cells.get() + map.depth * (j * map.width + i);
            for (std::int64_t k = range.first; k <= range.last; ++k)
                draw(column[k], sx, sy - k * place.level);
        }
    }
}

// Blends one shrunk pixel: the average of the run's opaque palette colours times 4, weighted by the
// alpha byte of the run's first pixel.
void blend_run(std::uint8_t* target, const map_tile& tile, const std::uint8_t* palette, std::int64_t row,
               std::int64_t first_col, std::int64_t s) {
    std::int64_t sum[3] = {0, 0, 0};  // red, green, blue
    std::int64_t n = 0;
    const std::int64_t base = row * tile.width;
    for (std::int64_t col = first_col + s - 1; col >= first_col; --col) {
        if (tile.alpha[base + col] > 127) continue;
        const std::uint8_t* entry = palette + 3 * std::int64_t{tile.pixels[base + col]};
        sum[0] += entry[0];
        sum[1] += entry[1];
        sum[2] += entry[2];
        ++n;
    }
    if (n == 0) return;
    const std::int64_t f = tile.alpha[base + first_col];
    for (int byte = 0; byte < 3; ++byte) {
        const std::int64_t average = (4 * sum[2 - byte]) / n;
        target[byte] = static_cast<std::uint8_t>((average * (255 - f) + target[byte] * f) / 255);
    }
}

void blit_tile_rgb(const target_image& image, const map_tile& tile, const std::uint8_t* palette,
                   std::int64_t x, std::int64_t y, std::int64_t s) {
    if (!tile.pixels || !tile.alpha) return;
    const std::int64_t sw = tile.width / s;
    const std::int64_t sh = tile.height / s;
    if (sw <= 0 || sh <= 0) return;
    // Strict lower bounds: image column 0 and row 0 are never written.
    const std::int64_t c_begin = std::max<std::int64_t>(0, 1 - x), c_end = std::min(sw, image.width - x);
    const std::int64_t r_begin = std::max<std::int64_t>(0, 1 - y), r_end = std::min(sh, image.height - y);
    for (std::int64_t c = c_begin; c < c_end; ++c) {
        for (std::int64_t r = r_begin; r < r_end; ++r) {
            blend_run(image.pixels + 3 * ((y + r) * image.width + x + c), tile, palette, s * r, s * c, s);
        }
    }
}

}  // namespace

std::int32_t get_tiled_map_full_dimension_w(const map_data& map, const map_tiles_rawlist& tiles) {
    return fit_or_minus_one(full_width(map, tiles));
}

std::int32_t get_tiled_map_full_dimension_h(const map_data& map, const map_tiles_rawlist& tiles) {
    return fit_or_minus_one(full_height(map, tiles));
}

int draw_tile_on_buffer_idx(std::uint8_t* image, const map_tiles_rawlist& tiles, std::int32_t width,
                            std::int32_t height, std::int32_t x, std::int32_t y, std::int32_t index) {
    const map_tile* tile = tile_at(tiles, index);
    if (tile == nullptr) return draw_no_such_tile;
    if (image != nullptr) blit_tile({image, width, height}, *tile, nullptr, x, y);
    return draw_ok;
}

void draw_tiled_map_levels_idx(std::uint8_t* image, const map_data& map, const map_tiles_rawlist& tiles,
                               std::int32_t width, std::int32_t height, std::int32_t x0, std::int32_t y0,
                               level_range levels) {
    if (image == nullptr || width <= 0 || height <= 0 || map.width <= 0 || map.height <= 0 ||
        map.depth <= 0 || !map.cells) {
        return;
    }
    const target_image target{image, width, height};
    const tile_size ref = reference_size(tiles);
    const std::int64_t level = ref.height / 3;
    const projection place{ref.width, ref.height, (width - full_width(map, tiles)) / 2 + x0,
                           std::int64_t{height} / 2 + y0 - full_height(map, tiles) + level, level};
    const tile_index index = index_tiles(tiles);
    for_each_level(map, place, clamp_levels(map, levels),
                   [&](std::uint8_t code, std::int64_t x, std::int64_t y) {
                       const map_tile* tile = tile_at(tiles, code);
                       if (tile == nullptr || tile->width <= 0) return;
                       if (!index.extents) return blit_tile(target, *tile, nullptr, x, y);
                       const tile_extent& extent = index.extents[code];
                       if (!outside(extent, target, x, y)) blit_tile(target, *tile, extent.spans, x, y);
                   });
}

void draw_tiled_map_on_buffer_idx(std::uint8_t* image, const map_data& map, const map_tiles_rawlist& tiles,
                                  std::int32_t width, std::int32_t height, std::int32_t x0, std::int32_t y0) {
    draw_tiled_map_levels_idx(image, map, tiles, width, height, x0, y0, {0, map.depth - 1});
}

int draw_tile_on_buffer_rgb(std::uint8_t* image, const map_tiles_rawlist& tiles, std::int32_t width,
                            std::int32_t height, std::int32_t x, std::int32_t y, std::int32_t index,
                            std::int32_t scale) {
    const map_tile* tile = tile_at(tiles, index);
    if (tile == nullptr) return draw_no_such_tile;
    if (scale <= 0 || image == nullptr || !tiles.palette) return draw_ok;
    blit_tile_rgb({image, width, height}, *tile, tiles.palette.get(), x, y, scale);
    return draw_ok;
}

void draw_tiled_map_levels_rgb(std::uint8_t* image, const map_data& map, const map_tiles_rawlist& tiles,
                               std::int32_t width, std::int32_t height, std::int32_t x0, std::int32_t y0,
                               std::int32_t scale, level_range levels) {
    if (image == nullptr || scale <= 0 || tiles.count < 1 || !tiles.items || !tiles.palette || width <= 0 ||
        height <= 0 || map.width <= 0 || map.height <= 0 || map.depth <= 0 || !map.cells) {
        return;
    }
    const std::int64_t s = scale;
    const target_image target{image, width, height};
    const tile_size ref = reference_size(tiles);
    const std::int64_t shrunk_w = ref.width / s, shrunk_h = ref.height / s;
    const std::int64_t level = shrunk_h / 3;
    const projection place{shrunk_w, shrunk_h, (width - full_width(map, tiles) / s) / 2 + x0 / s,
                           std::int64_t{height} / 2 + y0 / s - full_height(map, tiles) / s + level, level};
    for_each_level(map, place, clamp_levels(map, levels),
                   [&](std::uint8_t code, std::int64_t x, std::int64_t y) {
                       const map_tile* tile = tile_at(tiles, code);
                       if (tile != nullptr) blit_tile_rgb(target, *tile, tiles.palette.get(), x, y, s);
                   });
}

void draw_tiled_map_on_buffer_rgb(std::uint8_t* image, const map_data& map, const map_tiles_rawlist& tiles,
                                  std::int32_t width, std::int32_t height, std::int32_t x0, std::int32_t y0,
                                  std::int32_t scale) {
    draw_tiled_map_levels_rgb(image, map, tiles, width, height, x0, y0, scale, {0, map.depth - 1});
}

// ===================================================================================================
// The extractor's run: banner, argument check, tile set, map, picture, BMP, in one straight pass. It
// reports on standard output and gives the exit code; the renderers above know nothing of it.
// ===================================================================================================

namespace {

constexpr const char* output_name = "pic_map.bmp";

void print_banner() {
    std::printf("\nQuorvane Engine 2D Maps With Sprites Extractor for Tiranox");
    std::printf("\n(probably do not work with other Quorvane games)");
    std::printf("\n-------------------------------\n");
}

void print_usage() {
    std::printf("Not enought parameters.\n");
    std::printf("Usage:\n");
    std::printf("  %s <mapfile> <datfile> <palfile>\n", "dorvilek");
    std::printf("Output: pic_map.bmp\n");
}

int report_tiles_failure(int status, const char* dat, const char* pal) {
    switch (status) {
        case tiles_cannot_open_dat:
            std::printf("\nError: Cannot open DAT file: %s\n", dat);
            return exit_dat_open;
        case tiles_bad_dat:
            std::printf("\nError: DAT file content in not right: %s\n", dat);
            return exit_dat_content;
        case tiles_cannot_open_pal:
            std::printf("\nError: Cannot open PAL file: %s\n", pal);
            return exit_pal_open_or_rnc;
        case tiles_bad_pal:
            std::printf("\nError: PAL file content in not right: %s\n", pal);
            return exit_pal_content;
        default:
            std::printf("\nError: Map sprites loading returned fail code %d\n", status);
            return exit_tiles_other;
    }
}

int report_map_failure(int status, const char* path) {
    switch (status) {
        case map_cannot_open:
            std::printf("\nError: Cannot open map file: %s\n", path);
            return exit_usage_or_map_open;
        case map_compressed:
            std::printf("\nError: Map file is compressed with RNC, please decompress it\n");
            return exit_pal_open_or_rnc;
        default:
            std::printf("\nError: Map data loading returned fail code %d\n", status);
            return exit_map_other;
    }
}

int extract(int argc, char** argv) {
    print_banner();
    if (argc < 4 || argv == nullptr || !argv[1] || !argv[2] || !argv[3]) {
        print_usage();
        return exit_usage_or_map_open;
    }
    const char* map_path = argv[1];
    const char* dat_path = argv[2];
    const char* pal_path = argv[3];

    std::printf("Loading map titles ...");
    map_tiles_rawlist tiles{};
    const int tiles_status = create_map_tiles_rawlist(&tiles, dat_path, pal_path);
    if (tiles_status != tiles_ok) return report_tiles_failure(tiles_status, dat_path, pal_path);
    std::printf("Done.\n");

    std::printf("Loading map data...");
    map_data map{};
    const int map_status = create_map_data(&map, map_path);
    if (map_status != map_ok) return report_map_failure(map_status, map_path);
    std::printf("Done.\n");

    std::printf("Generating map image...");
    const std::int64_t width = get_tiled_map_full_dimension_w(map, tiles);
    const std::int64_t height = get_tiled_map_full_dimension_h(map, tiles);
    // The image must be allocated whole: a side or a size that leaves 32 bits is refused, never shrunk.
    // An image of zero pixels is valid and becomes a BMP with no rows.
    if (width < 0 || height < 0 || width * height > int32_max) {
        std::printf("\nError: cannot allocate memory for image.\n");
        return exit_no_memory;
    }
    // Cleared to palette index 0, so that pixels no tile covers never depend on memory contents.
    image_buffer image = allocate_image(static_cast<std::size_t>(width * height));
    if (!image) {
        std::printf("\nError: cannot allocate memory for image.\n");
        return exit_no_memory;
    }
    const auto w = static_cast<std::int32_t>(width);
    const auto h = static_cast<std::int32_t>(height);
    draw_tiled_map_on_buffer_idx(image.get(), map, tiles, w, h, w / 2, h / 2);
    std::printf("Done.\n");

    std::printf("Writing image to %s...", output_name);
    const int written =
        write_bmp_fn_idx(output_name, w, h, tiles.palette.get(), image.get(), game_palette_red,
                         game_palette_green, game_palette_blue, game_palette_scale);
    image.reset();
    if (written != bmp_ok) {
        free_map_tiles_rawlist(&tiles);
        free_map_data(&map);
        return exit_write_failed;
    }
    std::printf("Done.\n");
    free_map_tiles_rawlist(&tiles);
    free_map_data(&map);
    return exit_ok;
}

}  // namespace

int run_extractor(int argc, char** argv) {
    const int code = extract(argc, argv);
    std::fflush(stdout);
    return code;
}
