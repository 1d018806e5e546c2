/*
 * Decodes subtiles and draws tiles and maps one pixel at a time, with every bound checked where it
 * is used. The indexed drawing and the owner map share for_each_placed_cell, which turns cells
 * into tile corners in drawing order, so both agree on what covers what. The RGB view repeats the
 * projection with sizes divided by s. Nothing here clears a target: later tiles overwrite or blend
 * over what is there, so callers prepare the buffers and the order of the loops is part of the
 * result.
 */
#include "reference.h"

#include "fileio.h"

namespace reference {

void decode_subtile32(std::uint8_t* pixels, std::uint8_t* alpha, const std::uint8_t* data,
                      std::int32_t available, std::int32_t height) {
    for (std::int32_t r = 0; r < height; ++r) {
        // A row counts only when all its 20 bytes are available: with 50 bytes rows 0 and 1 fit,
        // while row 2 would need 60. The test comes first in the condition below, so the data of a
        // row that does not fit is never read.
        const bool fits = (r + 1) * 20 <= available;
        for (std::int32_t x = 0; x < 32; ++x) {
            const std::int32_t i = r * 32 + x;
            if (!fits || nth_bit_fourbytes(data + r * 20, static_cast<std::int16_t>(31 - x))) {
                pixels[i] = alpha[i] = 255;
                continue;
            }
            // Gathers the 4-bit index from one bit per plane. For x = 10 and plane 2 of row 0 that
            // is byte 4 + 8 + 1 = 13, bit 7 - 2 = 5, with weight 4. The result lies in 0..15.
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
            // As a signed byte, an alpha of 128 or more is negative, so such pixels are skipped
            // and those up to 127 are drawn as opaque.
            if (static_cast<std::int8_t>(tile.alpha[r * tile.width + c]) < 0) continue;
            image[ty * w + tx] = tile.pixels[r * tile.width + c];
        }
    }
}

void draw_map_idx(std::uint8_t* image, const map_data& map, const map_tiles_rawlist& tiles, std::int32_t w,
                  std::int32_t h, std::int32_t x0, std::int32_t y0) {
    draw_map_levels_idx(image, map, tiles, w, h, x0, y0, 0, map.depth - 1);
}

namespace {

// Visits the cells of levels [first, last] in the order they are drawn, with the top left corner
// (x, y) at which the projection puts each one's tile in a picture of w x h moved by (x0, y0); codes
// with no tile are passed over.
template <typename Visit>
void for_each_placed_cell(const map_data& map, const map_tiles_rawlist& tiles, std::int32_t w, std::int32_t h,
                          std::int32_t x0, std::int32_t y0, std::int32_t first, std::int32_t last,
                          const Visit& visit) {
    // The first tile sets the grid for the whole map. With no tiles the fallback only avoids
    // reading items[0], since every code is then passed over.
    const std::int32_t tw = tiles.count >= 1 ? tiles.items[0].width : 64;
    const std::int32_t th = tiles.count >= 1 ? tiles.items[0].height : 48;
    // The divisions truncate, so regrouping the factors can shift the map by a pixel. With 64 x 48
    // tiles a 10 x 10 map gives fw = 27520 / 50 = 550 and fh = 18720 / 50 = 374, and a level is 16
    // high.
    const std::int32_t fw = (map.width * 43 * tw) / 50;
    const std::int32_t fh = (map.height * 39 * th) / 50;
    const std::int32_t bx = (w - fw) / 2 + x0;
    const std::int32_t by = h / 2 + y0 - fh;
    const std::int32_t level = th / 3;
    // Later visits cover earlier ones. A step in i moves a 64 x 48 tile 32 right and 16 down, a
    // step in j 32 left and 16 down, so cells lower in the picture come after the neighbours they
    // overlap, and each column goes from the bottom level up.
    for (std::int32_t i = 0; i < map.width; ++i) {
        for (std::int32_t j = 0; j < map.height; ++j) {
            const std::int32_t sx = (i * tw) / 2 + bx - ((17 + j) * tw) / 2;
            const std::int32_t sy = ((i + j) * th) / 3 + by + level;
            // The range is cut to the levels that exist, so a negative first or a last beyond the
            // depth is allowed, and first above last visits nothing.
            for (std::int32_t k = first < 0 ? 0 : first; k <= last && k < map.depth; ++k) {
                // Cells are stored row by row although the visit goes column by column: with width
                // 10 and depth 4, level 1 of cell (3, 2) is at 4 * 23 + 1 = 93.
                const std::uint8_t code = map.cells[map.depth * (j * map.width + i) + k];
                if (code >= tiles.count) continue;
                visit(i, j, code, sx, sy - k * level);
            }
        }
    }
}

}  // namespace

void draw_map_levels_idx(std::uint8_t* image, const map_data& map, const map_tiles_rawlist& tiles,
                         std::int32_t w, std::int32_t h, std::int32_t x0, std::int32_t y0, std::int32_t first,
                         std::int32_t last) {
    for_each_placed_cell(map, tiles, w, h, x0, y0, first, last,
                         [&](std::int32_t, std::int32_t, std::uint8_t code, std::int32_t x, std::int32_t y) {
                             if (tiles.items[code].width > 0) draw_tile_idx(image, tiles, w, h, x, y, code);
                         });
}

// The clipping and the alpha test must match draw_tile_idx, or the owners would differ from the
// picture. The caller zeroes the array beforehand.
void draw_map_owners(std::int32_t* owners, const map_data& map, const map_tiles_rawlist& tiles,
                     std::int32_t w, std::int32_t h, std::int32_t x0, std::int32_t y0, std::int32_t first,
                     std::int32_t last) {
    for_each_placed_cell(
        map, tiles, w, h, x0, y0, first, last,
        [&](std::int32_t i, std::int32_t j, std::uint8_t code, std::int32_t x, std::int32_t y) {
            const map_tile& tile = tiles.items[code];
            for (std::int32_t r = 0; r < tile.height; ++r) {
                for (std::int32_t c = 0; c < tile.width; ++c) {
                    const std::int32_t tx = x + c, ty = y + r;
                    if (tx < 0 || tx >= w || ty < 0 || ty >= h) continue;
                    if (static_cast<std::int8_t>(tile.alpha[r * tile.width + c]) < 0) continue;
                    // The 1 added keeps 0 free for pixels without a tile: in a map 10 wide, cell
                    // (3, 2) writes 24. Later cells overwrite earlier ones, so the one seen on top
                    // remains.
                    owners[ty * w + tx] = 1 + j * map.width + i;
                }
            }
        });
}

void draw_tile_rgb(std::uint8_t* image, const map_tiles_rawlist& tiles, std::int32_t w, std::int32_t h,
                   std::int32_t x, std::int32_t y, std::int32_t index, std::int32_t s) {
    if (index < 0 || index >= tiles.count) return;
    const map_tile& tile = tiles.items[index];
    // Columns and rows that do not fill a whole step are dropped: 64 / 3 gives 21, which reads
    // columns 0 to 62.
    const std::int32_t sw = tile.width / s, sh = tile.height / s;
    for (std::int32_t c = 0; c < sw; ++c) {
        for (std::int32_t r = 0; r < sh; ++r) {
            const std::int32_t tx = x + c, ty = y + r;
            if (!(tx > 0 && tx < w && ty > 0 && ty < h)) continue;
            std::int32_t red = 0, green = 0, blue = 0, n = 0, f = 0;
            // Averages s columns of a single source row, s * r; the rows between are not read. The
            // loop goes from right to left and f keeps the last alpha seen, that of the leftmost
            // column, so its direction matters to the blend.
            for (std::int32_t col = s * c + s - 1; col >= s * c; --col) {
                const std::uint8_t alpha = tile.alpha[s * r * tile.width + col];
                f = alpha;
                if (alpha > 127) continue;
                const std::uint8_t p = tile.pixels[s * r * tile.width + col];
                red += tiles.palette[3 * p];
                green += tiles.palette[3 * p + 1];
                blue += tiles.palette[3 * p + 2];
                ++n;
            }
            // With every column transparent the target stays as it is, and the divisions by n
            // below are avoided.
            if (n == 0) continue;
            std::uint8_t* target = image + 3 * (ty * w + tx);
            // Multiplying before dividing keeps precision: components 10 and 21 give 124 / 2 = 62,
            // not 15 * 4 = 60. Palette components up to 63 reach 252 at most. An f of 0 stores the
            // average unchanged.
            const std::int32_t average[3] = {(4 * blue) / n, (4 * green) / n, (4 * red) / n};
            for (int b = 0; b < 3; ++b)
                target[b] = static_cast<std::uint8_t>((average[b] * (255 - f) + target[b] * f) / 255);
        }
    }
}

void draw_map_levels_rgb(std::uint8_t* image, const map_data& map, const map_tiles_rawlist& tiles,
                         std::int32_t w, std::int32_t h, std::int32_t x0, std::int32_t y0, std::int32_t s,
                         std::int32_t first, std::int32_t last) {
    // The sizes below come from items[0], so an empty set has to leave first.
    if (tiles.count < 1) return;
    const std::int32_t tw = tiles.items[0].width, th = tiles.items[0].height;
    // The tile size is divided by s before the projection, but the map's extent after it, and x0
    // and y0 are in unshrunk pixels while w and h are in shrunk ones. At s = 2, the extent of 550
    // becomes 275.
    const std::int32_t stw = tw / s, sth = th / s;
    const std::int32_t sfw = ((tw * map.width * 43) / 50) / s;
    const std::int32_t sfh = ((map.height * 39 * th) / 50) / s;
    const std::int32_t level = sth / 3;
    const std::int32_t bx = (w - sfw) / 2 + x0 / s;
    const std::int32_t by = h / 2 + y0 / s - sfh + level;
    for (std::int32_t i = 0; i < map.width; ++i) {
        for (std::int32_t j = 0; j < map.height; ++j) {
            const std::int32_t sx = (i * stw) / 2 + bx - ((17 + j) * stw) / 2;
            const std::int32_t sy = ((i + j) * sth) / 3 + by;
            for (std::int32_t k = 0; k < map.depth; ++k) {
                if (k < first || k > last) continue;
                // Codes with no tile need no test here, since draw_tile_rgb returns at once for
                // them.
                draw_tile_rgb(image, tiles, w, h, sx, sy - k * level,
                              map.cells[map.depth * (j * map.width + i) + k], s);
            }
        }
    }
}

}  // namespace reference
