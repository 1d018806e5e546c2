// The map file and its record, the tile classification tables and the schematic top-down view.
// Null arguments: a null record or path, or a null file image said to hold bytes, gives map_cannot_open
// (a null image of length 0 is an empty file); a null image draws nothing.
#pragma once

#include <cstdint>
#include <memory>

#include "fileio.h"

// A loaded map: width x height cells, each a column of depth tile codes, level 0 lowest.
// Level k of cell (x, y) is cells[depth * (y * width + x) + k].
struct map_data {
    std::int32_t width;
    std::int32_t height;
    std::int32_t depth;
    std::unique_ptr<std::uint8_t[]> cells;
};

// Results of create_map_data.
inline constexpr int map_ok = 0;
inline constexpr int map_cannot_open = 1;  // missing, a directory, or unreadable
inline constexpr int map_bad_header = 2;   // negative dimensions, or sizes that leave 32 bits
inline constexpr int map_compressed = 3;   // starts with the RNC signature
inline constexpr int map_truncated = 4;    // too short for its own offset table, or for any column
inline constexpr int map_no_memory = 5;

// Loads the map file into the record; gives one of the map_ results. The record is unchanged after
// results 1 and 3.
[[nodiscard]] int create_map_data(map_data* map, const char* path);
// The same, copying the cells with the runner's threads.
[[nodiscard]] int create_map_data_with(map_data* map, const char* path, index_runner runner);
// Loads a map file image already in memory, with the same rules and results as create_map_data.
[[nodiscard]] int create_map_data_buf(map_data* map, const std::uint8_t* data, std::int64_t length);
// How far into a map file the loader reads, as far as its first `length` bytes tell: the header, then
// the offset table once the header is sound, then up to the end of the farthest column the table names
// (and as far as the loader's checks of the file's length look). When the result is `length` or less,
// those bytes give the same map as the whole file; else read on to the result and ask again.
[[nodiscard]] std::int64_t map_file_extent(const std::uint8_t* data, std::int64_t length);
// Releases the cells of a loaded map; a null record is ignored.
void free_map_data(map_data* map);
// Whether the loader takes a map of these dimensions: each 0 or more, 4 x width x height and
// width x height x depth within 32 bits.
bool map_size_fits(std::int64_t width, std::int64_t height, std::int64_t depth);
// The fewest bytes the loader takes for a map file of dimensions that fit: the header and the table,
// room for one column after the header, and for more than 16 MiB of cells one file byte per 64 cells.
std::int64_t map_file_min_length(std::int64_t width, std::int64_t height, std::int64_t depth);

// Line flags of a schematic cell.
inline constexpr int line_left = 0x001;
inline constexpr int line_right = 0x002;
inline constexpr int line_top = 0x004;
inline constexpr int line_bottom = 0x008;
inline constexpr int line_mid_left = 0x010;
inline constexpr int line_mid_right = 0x020;
inline constexpr int line_mid_up = 0x040;
inline constexpr int line_mid_down = 0x080;
inline constexpr int line_diagonal_down = 0x100;  // top-left to bottom-right
inline constexpr int line_diagonal_up = 0x200;    // top-right to bottom-left, gap at the centre

// Line flags of crossing codes (34, 124, 140, 240..243), else 0.
int tile_is_crossed(std::uint8_t code);
// Line flags of the codes 100..118, else 0.
int tile_is_crossed_over(std::uint8_t code);
// Edge flags of the fence codes 130..155, else 0.
int tile_is_wire_fence(std::uint8_t code);
// Palette index in which a code's lines are drawn.
std::uint8_t tile_fence_color_idx(std::uint8_t code);

// Draws the map from above, one s x s square per cell, centred on (cx, cy) of the W x H indexed image.
// A map with no levels draws nothing.
void draw_simple_map_on_buffer_idx(std::uint8_t* image, const map_data& map, std::int32_t width,
                                   std::int32_t height, std::int32_t cx, std::int32_t cy, std::int32_t side);
// The result of the drawing operations that draw what they can; see draw_no_such_tile for the other.
inline constexpr int draw_ok = 0;

// Draws one filled square with the lines of the flags, clipped to the image; always gives draw_ok.
[[nodiscard]] int draw_simpletile_on_buffer_idx(std::uint8_t* image, std::int32_t width, std::int32_t height,
                                                std::int32_t x, std::int32_t y, std::uint8_t fill, int flags,
                                                std::uint8_t line_color, std::int32_t side);
// Placeholder for a schematic view into an RGB image: it draws nothing.
void draw_simple_map_on_buffer_rgb(std::uint8_t* image, const map_data& map, std::int32_t width,
                                   std::int32_t height, std::int32_t cx, std::int32_t cy, std::int32_t side);
