#include "reference.h"

#include "fileio.h"

namespace reference {

void decode_subtile32(std::uint8_t* pixels, std::uint8_t* alpha, const std::uint8_t* data,
                      std::int32_t available, std::int32_t height) {
    for (std::int32_t r = 0; r < height; ++r) {
        const bool fits = (r + 1) * 20 <= available;
        for (std::int32_t x = 0; x < 32; ++x) {
            const std::int32_t i = r * 32 + x;
            if (!fits || nth_bit_fourbytes(data + r * 20, static_cast<std::int16_t>(31 - x))) {
                pixels[i] = alpha[i] = 255;
                continue;
            }
            int v = 0;
            for (int k = 0; k < 4; ++k)
                v += nth_bit(data[r * 20 + 4 + 4 * k + x / 8], static_cast<std::int16_t>(7 - x % 8)) << k;
            pixels[i] = static_cast<std::uint8_t>(v);
            alpha[i] = 0;
        }
    }
}

void draw_tile_idx(std::uint8_t* image, const map_tiles_rawlist& tiles, std::int32_t w, std::int32_t h,
                   std::int32_t x, std::int32_t y, std::int32_t index) {
    if (index < 0 || index >= tiles.count) return;
    const map_tile& tile = tiles.items[index];
    for (std::int32_t c = 0; c < tile.width; ++c) {
        for (std::int32_t r = 0; r < tile.height; ++r) {
            const std::int32_t tx = x + c, ty = y + r;
            if (tx < 0 || tx >= w || ty < 0 || ty >= h) continue;
            if (static_cast<std::int8_t>(tile.alpha[r * tile.width + c]) < 0) continue;
            image[ty * w + tx] = tile.pixels[r * tile.width + c];
        }
    }
}

void draw_map_idx(std::uint8_t* image, const map_data& map, const map_tiles_rawlist& tiles, std::int32_t w,
                  std::int32_t h, std::int32_t x0, std::int32_t y0) {
    const std::int32_t tw = tiles.count >= 1 ? tiles.items[0].width : 64;
    const std::int32_t th = tiles.count >= 1 ? tiles.items[0].height : 48;
    const std::int32_t fw = (map.width * 43 * tw) / 50;
    const std::int32_t fh = (map.height * 39 * th) / 50;
    const std::int32_t bx = (w - fw) / 2 + x0;
    const std::int32_t by = h / 2 + y0 - fh;
    const std::int32_t level = th / 3;
    for (std::int32_t i = 0; i < map.width; ++i) {
        for (std::int32_t j = 0; j < map.height; ++j) {
            const std::int32_t sx = (i * tw) / 2 + bx - ((17 + j) * tw) / 2;
            const std::int32_t sy = ((i + j) * th) / 3 + by + level;
            for (std::int32_t k = 0; k < map.depth; ++k) {
                const std::uint8_t code = map.cells[map.depth * (j * map.width + i) + k];
                if (code >= tiles.count || tiles.items[code].width <= 0) continue;
                draw_tile_idx(image, tiles, w, h, sx, sy - k * level, code);
            }
        }
    }
}

}  // namespace reference
