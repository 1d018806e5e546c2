// Fuzzes a run on a small scale: a map of at most 32 x 32 cells, a tile set of at most 2 tiles, drawn by
// every renderer into a picture of at most 64 x 64 pixels placed anywhere over the map, then written by both
// BMP writers. Input: an 8-byte head (tile count, picture width and height, blend scale, schematic cell size,
// then the 16-bit little-endian map length and a flag byte), the map file, the offset table's entries of the
// two tiles (12 little-endian 32-bit offsets from the file's start), then the bytes that follow the
// table in the tile block file, padded with zeros. Tile codes from the count up draw nothing, as in
// any tile set.
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <new>
#include <vector>

#include "common.h"
#include "dorvilek.h"
#include "fileio.h"
#include "fixtures.h"
#include "mapgrid.h"
#include "tileset.h"

namespace {

constexpr std::int32_t max_side_cells = 32;
constexpr std::int32_t max_depth = 16;
constexpr std::int32_t max_tiles = 2;
constexpr std::size_t entry_bytes = 4 * max_tiles * subtile_columns * subtile_rows;
constexpr std::size_t table_bytes = tile_table_bytes;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 8) return 0;
    static std::FILE* sink = std::fopen("/dev/null", "wb");
    static const fixtures::bytes palette = fixtures::make_test_palette();
    static std::vector<std::uint8_t> dat(tile_file_min_length, 0);

    const std::int32_t count = 1 + data[0] % max_tiles;
    // A picture of at most 64 x 64: only the few tiles that reach it cost anything.
    const std::int32_t w = 1 + data[1] % 64, h = 1 + data[2] % 64;
    const std::int32_t scale = 1 + data[3] % 6;
    const std::int32_t cell = 1 + data[4] % 9;
    const std::size_t map_length = std::min<std::size_t>(data[5] | (data[6] << 8), size - 8);
    const std::uint8_t flags = data[7];
    const std::uint8_t* map_bytes = data + 8;
    const std::uint8_t* rest = map_bytes + map_length;
    const std::size_t rest_length = size - 8 - map_length;
    const std::size_t entries_length = std::min(rest_length, entry_bytes);
    const std::size_t data_length = std::min(rest_length - entries_length, dat.size() - table_bytes);

    map_data map{};
    if (create_map_data_buf(&map, map_bytes, static_cast<std::int64_t>(map_length)) != map_ok) return 0;
    if (map.width > max_side_cells || map.height > max_side_cells || map.depth > max_depth) return 0;

    std::memcpy(dat.data(), rest, entries_length);
    std::memcpy(dat.data() + table_bytes, rest + entries_length, data_length);
    map_tiles_rawlist tiles{};
    tiles.items.reset(new (std::nothrow) map_tile[max_tiles]);
    tiles.palette.reset(new (std::nothrow) std::uint8_t[768]);
    if (!tiles.items || !tiles.palette) __builtin_trap();
    std::memcpy(tiles.palette.get(), palette.data(), 768);
    for (std::int32_t t = 0; t < count; ++t) {
        if (create_map_tile_buf(&tiles.items[t], t, dat.data(), static_cast<std::int64_t>(dat.size())) !=
            tiles_ok)
            __builtin_trap();
    }
    tiles.count = count;
    std::memset(dat.data(), 0, entries_length);
    std::memset(dat.data() + table_bytes, 0, data_length);

    // The picture is a window of the full one, its offsets anywhere from well before to well past it.
    const std::int32_t full_w = get_tiled_map_full_dimension_w(map, tiles);
    const std::int32_t full_h = get_tiled_map_full_dimension_h(map, tiles);
    const std::int32_t x0 = (flags & 1) != 0 ? w / 2 : full_w / 2 - static_cast<std::int32_t>(flags) * 16;
    const std::int32_t y0 = (flags & 2) != 0 ? h / 2 : full_h / 2 - static_cast<std::int32_t>(flags) * 8;
    image_buffer image = allocate_image(static_cast<std::size_t>(w) * static_cast<std::size_t>(h) * 3);
    if (!image) __builtin_trap();
    draw_tiled_map_on_buffer_idx(image.get(), map, tiles, w, h, x0, y0);
    if (write_bmp_fp_idx(sink, w, h, tiles.palette.get(), image.get(), 0, 1, 2, 4) != io_ok) __builtin_trap();
    if ((flags & 4) != 0) {
        draw_tiled_map_on_buffer_rgb(image.get(), map, tiles, w, h, x0, y0, scale);
        if (write_bmp_fp_24b(sink, w, h, image.get()) != io_ok) __builtin_trap();
    }
    if ((flags & 8) != 0) draw_simple_map_on_buffer_idx(image.get(), map, w, h, w / 2, h / 2, cell);
    free_map_data(&map);
    return 0;
}
