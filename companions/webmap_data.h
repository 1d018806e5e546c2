// The tile set as the web map's page needs it to draw, list and pick by itself. A page opened from disk
// can neither fetch files nor read back a canvas that drew an image file, but it can read an image given
// as a data: URL inside a script. So the tile set comes as one script (sprites.js): a sprite sheet of every
// drawable tile, an RGBA PNG as a data: URL with tile t in cell (t % 16, t / 16) of a grid of equal cells,
// and each tile's opacity mask, a bit a pixel, row by row, lowest bit first.
#pragma once

#include <string>

#include "tileset.h"

// The sprite sheet's grid: 16 cells a row.
inline constexpr int web_sheet_columns = 16;

// The sprite script (`window.dorvilekSprites = {...};`) of the tile set: 0, or the web map's
// web_no_memory when memory or the PNG encoder failed.
[[nodiscard]] int web_sprites_script(const map_tiles_rawlist& tiles, std::string* script);
