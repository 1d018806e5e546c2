// Straightforward pixel-by-pixel renderers, written from the projection's formulas with 32-bit
// arithmetic and no shortcuts, against which the fast renderers are compared.
#pragma once

#include <cstdint>

#include "mapgrid.h"
#include "tileset.h"

namespace reference {

void draw_tile_idx(std::uint8_t* image, const map_tiles_rawlist& tiles, std::int32_t w, std::int32_t h,
                   std::int32_t x, std::int32_t y, std::int32_t index);
void draw_map_idx(std::uint8_t* image, const map_data& map, const map_tiles_rawlist& tiles, std::int32_t w,
                  std::int32_t h, std::int32_t x0, std::int32_t y0);

}  // namespace reference
