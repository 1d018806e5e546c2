// The deliberately slow target: the whole run from one input as the extractor makes it, all 256 tiles
// built from a tile block file, then every renderer and both BMP writers. Input: a 4-byte little-endian map
// length, the map file, the tile block file's start (padded with zeros), and the palette in the last 768
// bytes when there are that many. Images are capped to a megapixel and maps to 65536 cells, so that each run
// stays short.
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <vector>

#include "common.h"
#include "dorvilek.h"
#include "fileio.h"
#include "fixtures.h"
#include "mapgrid.h"
#include "tileset.h"

namespace {

constexpr std::int64_t max_pixels = std::int64_t{1} << 20;
constexpr std::int64_t max_cells = std::int64_t{1} << 16;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 4) return 0;
    static std::FILE* sink = std::fopen("/dev/null", "wb");
    const std::size_t map_length =
        std::min<std::size_t>(static_cast<std::uint32_t>(read_int32_le_buf(data)), size - 4);
    const std::uint8_t* map_bytes = data + 4;
    const std::uint8_t* rest = map_bytes + map_length;
    std::size_t rest_length = size - 4 - map_length;
    fixtures::bytes palette = fixtures::make_test_palette();
    if (rest_length >= 768 + 16) {
        std::memcpy(palette.data(), rest + rest_length - 768, 768);
        rest_length -= 768;
    }
    std::vector<std::uint8_t> dat(rest, rest + rest_length);
    if (dat.size() < static_cast<std::size_t>(tile_file_min_length)) dat.resize(tile_file_min_length, 0);

    map_tiles_rawlist tiles{};
    if (create_map_tiles_rawlist_buf(&tiles, dat.data(), static_cast<std::int64_t>(dat.size()),
                                     palette.data()) != tiles_ok) {
        return 0;
    }
    map_data map{};
    if (create_map_data_buf(&map, map_bytes, static_cast<std::int64_t>(map_length)) != map_ok) return 0;
    if (std::int64_t{map.width} * map.height * map.depth > max_cells) return 0;

    const std::int32_t w = get_tiled_map_full_dimension_w(map, tiles);
    const std::int32_t h = get_tiled_map_full_dimension_h(map, tiles);
    if (w >= 0 && h >= 0 && std::int64_t{w} * h <= max_pixels) {
        image_buffer image = allocate_image(static_cast<std::size_t>(w) * static_cast<std::size_t>(h));
        draw_tiled_map_on_buffer_idx(image.get(), map, tiles, w, h, w / 2, h / 2);
        if (write_bmp_fp_idx(sink, w, h, tiles.palette.get(), image.get(), game_palette_red,
                             game_palette_green, game_palette_blue, game_palette_scale) != io_ok)
            __builtin_trap();
        // The blended view costs the most under instrumentation: one input in three takes it.
        if (size % 3 == 0) {
            const std::int32_t s = 1 + static_cast<std::int32_t>(size / 3 % 5);
            const std::int32_t sw = w / s, sh = h / s;
            image_buffer rgb =
                allocate_image(3 * static_cast<std::size_t>(sw) * static_cast<std::size_t>(sh));
            draw_tiled_map_on_buffer_rgb(rgb.get(), map, tiles, sw, sh, w / 2, h / 2, s);
            if (write_bmp_fp_24b(sink, sw, sh, rgb.get()) != io_ok) __builtin_trap();
        }
    }
    const std::int32_t cell = 1 + static_cast<std::int32_t>(size % 9);
    const std::int64_t sw = std::int64_t{cell} * map.width, sh = std::int64_t{cell} * map.height;
    if (sw * sh <= max_pixels && sw * sh > 0) {
        image_buffer plan = allocate_image(static_cast<std::size_t>(sw * sh));
        draw_simple_map_on_buffer_idx(plan.get(), map, static_cast<std::int32_t>(sw),
                                      static_cast<std::int32_t>(sh), static_cast<std::int32_t>(sw / 2),
                                      static_cast<std::int32_t>(sh / 2), cell);
    }
    return 0;
}
