// Straightforward pixel-by-pixel versions of the subtile decoder and the renderers, written from the
// row encoding and the projection's formulas with 32-bit arithmetic and no shortcuts, against which the
// fast ones are compared.
#pragma once

#include <cstdint>

#include "mapgrid.h"
#include "tileset.h"

namespace reference {

// Decodes a subtile 32 pixels wide, bit by bit as the row encoding reads: rows that fit the available
// length are decoded, the rest made transparent (255 in both planes of 32 * height bytes).
void decode_subtile32(std::uint8_t* pixels, std::uint8_t* alpha, const std::uint8_t* data,
                      std::int32_t available, std::int32_t height);

void draw_tile_idx(std::uint8_t* image, const map_tiles_rawlist& tiles, std::int32_t w, std::int32_t h,
                   std::int32_t x, std::int32_t y, std::int32_t index);
void draw_map_idx(std::uint8_t* image, const map_data& map, const map_tiles_rawlist& tiles, std::int32_t w,
                  std::int32_t h, std::int32_t x0, std::int32_t y0);
// The map's levels [first, last] only.
void draw_map_levels_idx(std::uint8_t* image, const map_data& map, const map_tiles_rawlist& tiles,
                         std::int32_t w, std::int32_t h, std::int32_t x0, std::int32_t y0, std::int32_t first,
                         std::int32_t last);

// Which cell each pixel shows, drawn as draw_map_levels_idx draws: each opaque tile pixel writes
// 1 + y * width + x of its cell (x, y) into `owners` (w * h entries, 0 where no tile is seen).
void draw_map_owners(std::int32_t* owners, const map_data& map, const map_tiles_rawlist& tiles,
                     std::int32_t w, std::int32_t h, std::int32_t x0, std::int32_t y0, std::int32_t first,
                     std::int32_t last);

// The shrunk, blended RGB view: blue, green, red per pixel, s the divisor (1 or more).
void draw_tile_rgb(std::uint8_t* image, const map_tiles_rawlist& tiles, std::int32_t w, std::int32_t h,
                   std::int32_t x, std::int32_t y, std::int32_t index, std::int32_t s);
void draw_map_levels_rgb(std::uint8_t* image, const map_data& map, const map_tiles_rawlist& tiles,
                         std::int32_t w, std::int32_t h, std::int32_t x0, std::int32_t y0, std::int32_t s,
                         std::int32_t first, std::int32_t last);

}  // namespace reference
