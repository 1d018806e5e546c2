// The isometric renderers, indexed at full size and RGB shrunk and blended, and the extractor's run.
// Null arguments: a null image draws nothing; a null argument vector counts as no arguments.
#pragma once

#include <cstdint>
#include <memory>

#include "band_stream.h"
#include "mapgrid.h"
#include "tileset.h"

// The tile size by which cells are placed (tw, th in the sizes below).
struct map_cell_size {
    std::int64_t width;
    std::int64_t height;
};
// Tile 0's size, or 64 x 48 for an empty set.
map_cell_size get_tiled_map_cell_size(const map_tiles_rawlist& tiles);
// Width of the image that holds the whole map: (mw * 43 * tw) / 50; -1 when that leaves 32 bits.
std::int32_t get_tiled_map_full_dimension_w(const map_data& map, const map_tiles_rawlist& tiles);
// Height of that image: (mh * 39 * th) / 50; -1 when that leaves 32 bits.
std::int32_t get_tiled_map_full_dimension_h(const map_data& map, const map_tiles_rawlist& tiles);
// The single-tile drawings' result for an index that names no tile (else draw_ok).
inline constexpr int draw_no_such_tile = 1;

// Draws the opaque pixels of tile `index` with its top-left pixel at (x, y), clipped to the W x H
// indexed image; gives draw_no_such_tile when the index names no tile, else draw_ok.
[[nodiscard]] int draw_tile_on_buffer_idx(std::uint8_t* image, const map_tiles_rawlist& tiles,
                                          std::int32_t width, std::int32_t height, std::int32_t x,
                                          std::int32_t y, std::int32_t index);
// Draws every level of every cell into the W x H indexed image, the picture shifted by (x0, y0).
void draw_tiled_map_on_buffer_idx(std::uint8_t* image, const map_data& map, const map_tiles_rawlist& tiles,
                                  std::int32_t width, std::int32_t height, std::int32_t x0, std::int32_t y0);
// Draws tile `index` shrunk by the divisor s and blended into the W x H RGB image, with its top-left
// pixel at (x, y); image column 0 and row 0 are never written. Gives draw_no_such_tile when the index
// names no tile, else draw_ok; a divisor of 0 or less draws nothing.
[[nodiscard]] int draw_tile_on_buffer_rgb(std::uint8_t* image, const map_tiles_rawlist& tiles,
                                          std::int32_t width, std::int32_t height, std::int32_t x,
                                          std::int32_t y, std::int32_t index, std::int32_t scale);
// Draws the map shrunk by s into the W x H RGB image; x0 and y0 are in unshrunk pixels.
void draw_tiled_map_on_buffer_rgb(std::uint8_t* image, const map_data& map, const map_tiles_rawlist& tiles,
                                  std::int32_t width, std::int32_t height, std::int32_t x0, std::int32_t y0,
                                  std::int32_t scale);

// Which height levels of each cell the map drawings draw, from first to last inclusive.
struct level_range {
    std::int32_t first;
    std::int32_t last;
};
// The indexed map drawing restricted to a range of levels.
void draw_tiled_map_levels_idx(std::uint8_t* image, const map_data& map, const map_tiles_rawlist& tiles,
                               std::int32_t width, std::int32_t height, std::int32_t x0, std::int32_t y0,
                               level_range levels);
// The RGB map drawing restricted to a range of levels.
void draw_tiled_map_levels_rgb(std::uint8_t* image, const map_data& map, const map_tiles_rawlist& tiles,
                               std::int32_t width, std::int32_t height, std::int32_t x0, std::int32_t y0,
                               std::int32_t scale, level_range levels);

// Draws rows [y_begin, y_end) of the W x H indexed picture that draw_tiled_map_levels_idx gives for the
// same arguments into `band` (picture row y at band + (y - y_begin) * stride; the stride may be negative);
// the band is not cleared, and rows outside the picture are left alone.
void draw_tiled_map_band_idx(std::uint8_t* band, std::int64_t stride, const map_data& map,
                             const map_tiles_rawlist& tiles, std::int32_t width, std::int32_t height,
                             std::int32_t x0, std::int32_t y0, level_range levels, std::int32_t y_begin,
                             std::int32_t y_end);
// The same for the RGB picture (3 bytes a pixel) of draw_tiled_map_levels_rgb with divisor `scale`.
void draw_tiled_map_band_rgb(std::uint8_t* band, std::int64_t stride, const map_data& map,
                             const map_tiles_rawlist& tiles, std::int32_t width, std::int32_t height,
                             std::int32_t x0, std::int32_t y0, std::int32_t scale, level_range levels,
                             std::int32_t y_begin, std::int32_t y_end);

// The opaque extent of one tile row: columns [begin, end), and whether every pixel in it is opaque.
struct tile_row_span {
    std::int32_t begin;
    std::int32_t end;
    bool solid;
};

// What the indexed drawing knows of a tile before it starts, so that transparent tiles and tiles
// outside the band cost next to nothing.
struct tile_extent {
    const tile_row_span* spans;                             // one per row; null: draw without spans
    std::int64_t first_row, last_row, first_col, last_col;  // opaque bounding box, inclusive
    bool empty;
};

// The cell positions of the isometric projection, in the picture's pixels.
struct map_projection {
    std::int64_t tile_w, tile_h;  // per-cell step sizes (shrunk for the RGB view)
    std::int64_t base_x, base_y;  // BX, and BY with the level height added
    std::int64_t level;           // height of one level
};

// The projection's shift: each cell moves this many half tile widths to the left, plus one per row j.
inline constexpr std::int64_t map_projection_shift = 17;
// A point of the picture, in pixels.
struct map_point {
    std::int64_t x, y;
};
// Where the tile of cell (i, j) at level k has its top-left corner: the one rule by which every picture
// of the isometric view (and anything that needs where a cell lands) places its tiles.
map_point map_cell_place(const map_projection& place, std::int64_t i, std::int64_t j, std::int64_t k);

// Rows [first, last] of a tile that draw; first > last when none do.
struct code_rows {
    std::int32_t first, last;
};

// Everything the bands of one picture share, worked out once: the projection, the levels, the rows
// below a tile's top that any tile can draw, and for the indexed view each tile's row spans.
struct map_band_plan {
    const map_data* map;
    const map_tiles_rawlist* tiles;
    std::int64_t width, height;  // the picture
    std::int32_t scale;          // divisor of the RGB view; 0 for the indexed view
    bool draws;                  // false when nothing can be drawn (empty map, set or picture)
    map_projection place;
    level_range levels;                   // clamped to the map's levels
    std::int64_t reach_begin, reach_end;  // rows [begin, end) below a tile's top that can be drawn
    std::int64_t cols_begin, cols_end;    // and columns [begin, end) right of its left edge
    std::unique_ptr<tile_row_span[]> spans;
    std::unique_ptr<tile_extent[]> extents;  // null when memory was short: tiles drawn without spans
    // For each code, the rows of its tile that draw, as with reach: most cells a band's walk meets draw
    // nothing there, and this turns them away first. Null without extents.
    std::unique_ptr<code_rows[]> rows_of_code;
};

// Tiles' row spans and extents found ahead of a plan, a tile at a time (as each tile is decoded, on the
// thread that decoded it), for the plan to take over instead of reading every tile again.
struct tile_set_index {
    std::unique_ptr<tile_row_span[]> spans;  // rows_per_tile for each tile, in tile order
    std::unique_ptr<tile_extent[]> extents;
    std::unique_ptr<std::uint8_t[]> indexed;  // 1 for each tile indexed
    std::int32_t count = 0;
    std::int32_t rows_per_tile = 0;
};
// Allocates an index for `count` tiles of `rows_per_tile` rows, none indexed yet: false (the index
// empty) for sizes out of range or when memory is short.
bool create_tile_set_index(tile_set_index* index, std::int32_t count, std::int32_t rows_per_tile);
// Indexes tile t of the set (a tile of another height is left out); calls for different t may run on
// several threads at once.
void index_tile_of_set(tile_set_index* index, const map_tile& tile, std::int32_t t);
// The hook for create_map_tiles_rawlist_with that indexes each tile into `index` as it is decoded.
tile_decoded_hook index_tiles_as_decoded(tile_set_index* index);

// The plan for bands of the indexed picture of draw_tiled_map_levels_idx with these arguments; the map
// and the tile set must outlive it. With `ready` indexed for every tile of the set, the plan takes it
// over (leaving it empty); otherwise the plan indexes the tiles itself.
map_band_plan plan_map_bands_idx(const map_data& map, const map_tiles_rawlist& tiles, std::int32_t width,
                                 std::int32_t height, std::int32_t x0, std::int32_t y0, level_range levels,
                                 tile_set_index* ready = nullptr);
// The plan for bands of the RGB picture of draw_tiled_map_levels_rgb with these arguments.
map_band_plan plan_map_bands_rgb(const map_data& map, const map_tiles_rawlist& tiles, std::int32_t width,
                                 std::int32_t height, std::int32_t x0, std::int32_t y0, std::int32_t scale,
                                 level_range levels);
// Draws rows [y_begin, y_end) of an indexed plan's picture into the band, as draw_tiled_map_band_idx
// does; visits only the cells and levels whose tiles can meet those rows. An RGB plan draws nothing.
void draw_planned_band_idx(const map_band_plan& plan, std::uint8_t* band, std::int64_t stride,
                           std::int64_t y_begin, std::int64_t y_end);
// The bytes of each row of rows [y_begin, y_end) of an indexed plan's picture that draw_planned_band_idx
// may write (an empty range when it writes none): the rest stays zero. The whole row for an RGB plan.
band_columns planned_band_columns_idx(const map_band_plan& plan, std::int64_t y_begin, std::int64_t y_end);
// The same for an RGB plan; an indexed plan draws nothing.
void draw_planned_band_rgb(const map_band_plan& plan, std::uint8_t* band, std::int64_t stride,
                           std::int64_t y_begin, std::int64_t y_end);

// Which cell each pixel shows, and where a cell's ground lies, for pictures that point at cells.

// Draws rows [y_begin, y_end) of an indexed plan's picture as draw_planned_band_idx does, except that each
// opaque tile pixel writes the mark of its cell, cell_marks[j * map width + i], instead of its colour: the
// band then tells for each pixel whose tile is seen there, the topmost in the drawing order. An RGB plan
// or null marks draw nothing.
void draw_planned_band_marks(const map_band_plan& plan, const std::uint8_t* cell_marks, std::uint8_t* band,
                             std::int64_t stride, std::int64_t y_begin, std::int64_t y_end);

// A cell's ground diamond in a picture: its centre and half sizes, in pixels.
struct cell_footprint {
    std::int64_t centre_x, centre_y;
    std::int64_t half_width, half_height;
};
// The ground diamond of cell (i, j) lifted to `level` in an indexed plan's picture: centred at
// (SX + tw / 2, SY + th - th / 3 - level * L), half sizes tw / 2 and th / 3, (SX, SY) being where the
// cell's level-0 tile goes.
cell_footprint plan_cell_footprint(const map_band_plan& plan, std::int64_t i, std::int64_t j,
                                   std::int64_t level);

// Exit codes of the extractor.
inline constexpr int exit_ok = 0;
inline constexpr int exit_usage_or_map_open = 1;
inline constexpr int exit_dat_open = 2;
inline constexpr int exit_pal_open_or_rnc = 3;
inline constexpr int exit_tiles_other = 4;
inline constexpr int exit_no_memory = 5;
inline constexpr int exit_dat_content = 6;
inline constexpr int exit_pal_content = 7;
inline constexpr int exit_write_failed = 8;  // pic_map.bmp could not be created or written
inline constexpr int exit_map_other = 9;

// The extractor: loads the three files named by argv[1..3], writes pic_map.bmp in the current
// directory, reports on standard output, and gives the exit code.
int run_extractor(int argc, char** argv);
