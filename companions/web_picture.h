// The picture of a web map: the whole of one view of the map, nothing cut, planned from the tiles' opaque
// pixels and drawn band by band at any rows asked for, with the placement the renderer's projection gives.
// It is the only part of the web map that draws; the folder and the page are written by webmap.
#pragma once

#include <cstdint>
#include <memory>

#include "dorvilek.h"
#include "views.h"
#include "work_pool.h"

// The picture a web map shows: the whole view, nothing cut, with the placement that draws it.
struct web_picture {
    view_kind view;
    std::int32_t width;  // at 1:1
    std::int32_t height;
    std::int32_t transparent;  // iso: the palette index no tile draws, marking see-through pixels; else -1
    level_range levels;        // iso and preview: the levels drawn, within the map's depth
    std::int32_t scale;        // preview divisor
    std::int32_t cell;         // schematic cell size
    // The projection in the picture's pixels: cell (i, j) at level 0 puts its tile's top-left pixel at
    // ((i * tile_w) / 2 + base_x - ((17 + j) * tile_w) / 2, ((i + j) * tile_h) / 3 + base_y).
    std::int64_t base_x;
    std::int64_t base_y;
    std::int32_t tile_w;
    std::int32_t tile_h;
};

// Results of the web map operations.
inline constexpr int web_ok = 0;
inline constexpr int web_empty = 1;      // the view draws nothing
inline constexpr int web_too_large = 2;  // the picture leaves 32 bits, or needs more than the memory limit
inline constexpr int web_no_memory = 3;
inline constexpr int web_folder_taken = 4;  // the folder exists and is not an earlier web map, or is a link
inline constexpr int web_folder_kept = 5;   // an earlier web map is there and replacing it was not asked for
inline constexpr int web_write_failed = 6;
inline constexpr int web_interrupted = 7;      // a signal stopped the run; nothing was left behind
inline constexpr int web_folder_link = 9;      // the folder is a symbolic link
inline constexpr int web_folder_foreign = 10;  // DIR holds a file not of a web map (error_path names it)
inline constexpr int web_folder_stuck = 11;    // the earlier web map cannot be removed (error_path, errno)
inline constexpr int web_earlier_left = 12;   // written, but what is left of the earlier map is at error_path
inline constexpr int web_no_spare_index = 8;  // iso: the tiles use every palette index, none is left for
                                              // see-through pixels (never so for a tile block file)

// Null arguments: a null picture or report record gives web_no_memory before anything is done; null rows
// draw nothing and give web_empty.

// Plans the full-extent picture of a view: web_ok, web_empty or web_too_large.
[[nodiscard]] int plan_web_picture(view_kind view, const map_data& map, const map_tiles_rawlist& tiles,
                                   level_range levels, std::int32_t scale, std::int32_t cell,
                                   web_picture* picture);
// Reusable memory for drawing the preview's bands.
struct web_band_scratch {
    std::unique_ptr<std::uint8_t[]> first;
    std::unique_ptr<std::uint8_t[]> second;
    std::size_t bytes = 0;
};
// Draws rows [y_begin, y_end) of the picture, with only the given levels (iso and preview), into rows of
// `stride` bytes: palette indexes (see-through pixels get the transparent index) or, for the preview, red,
// green, blue, alpha. web_ok; web_empty for rows outside the picture (or none); web_too_large when
// `stride` is not the picture's row or the rows' place is beyond 32-bit coordinates; or web_no_memory.
[[nodiscard]] int draw_web_rows(const web_picture& picture, const map_data& map,
                                const map_tiles_rawlist& tiles, level_range levels, std::int32_t y_begin,
                                std::int32_t y_end, std::uint8_t* rows, std::int64_t stride,
                                web_band_scratch* scratch);
// One layer's drawing, made once for all its bands: rows of the isometric view may be drawn on several
// threads at once (each into rows of its own); the other views' bands are drawn whole, on one thread.
struct web_layer_drawing {
    const web_picture* picture = nullptr;
    const map_data* map = nullptr;
    const map_tiles_rawlist* tiles = nullptr;
    level_range levels{};
    map_band_plan plan{};                 // the isometric view's
    std::int32_t x_begin = 0, x_end = 0;  // the isometric view's columns drawn: the whole width, or a window
    web_band_scratch scratch;
};
// Prepares the drawing of the picture's rows with only the given levels: web_ok, or as draw_web_rows.
[[nodiscard]] int plan_web_layer_drawing(const web_picture& picture, const map_data& map,
                                         const map_tiles_rawlist& tiles, level_range levels,
                                         web_layer_drawing* drawing);
// The same for columns [x_begin, x_end) of the isometric view alone, each pixel as the whole picture has
// it; its rows are then given from column x_begin on. Any other view, or a window outside the picture:
// the whole width.
[[nodiscard]] int plan_web_layer_window(const web_picture& picture, const map_data& map,
                                        const map_tiles_rawlist& tiles, level_range levels,
                                        std::int32_t x_begin, std::int32_t x_end, web_layer_drawing* drawing);
// Rows of a band that one thread draws at a time: 16 for the isometric view, else a whole band.
std::int32_t web_layer_piece_rows(const web_layer_drawing& drawing);
// Draws rows [y_begin, y_end) as draw_web_rows does; web_ok or its failures.
[[nodiscard]] int draw_web_layer_rows(web_layer_drawing* drawing, std::int32_t y_begin, std::int32_t y_end,
                                      std::uint8_t* rows, std::int64_t stride);
// The same, the isometric view's pieces drawn side by side on the pool (a null pool: here).
[[nodiscard]] int draw_web_layer_rows_shared(web_layer_drawing* drawing, work_pool* pool,
                                             std::int32_t y_begin, std::int32_t y_end, std::uint8_t* rows,
                                             std::int64_t stride);
// Where one cell's drawing can reach: the cell, its level and tile code, and a box of picture pixels
// (inclusive) outside which its drawing changes nothing. The box may be larger than the pixels drawn.
struct web_cell_reach {
    std::int32_t i;
    std::int32_t j;
    std::int32_t level;
    std::uint8_t code;
    std::int64_t x0, y0, x1, y1;
};
// Calls visit(context, reach) for every cell and level in `levels` that can draw something, in the same
// order every time: web_ok, or web_no_memory. A schematic square shows its whole column, so every level
// of the map reaches it: the schematic's cells are all visited only when `levels` holds all of them.
[[nodiscard]] int visit_web_cell_reaches(const web_picture& picture, const map_data& map,
                                         const map_tiles_rawlist& tiles, level_range levels,
                                         void (*visit)(void* context, const web_cell_reach& reach),
                                         void* context);
// The bytes a web map of the picture holds in memory at once, beside the map and the tile set.
std::uint64_t web_map_memory(const web_picture& picture);
