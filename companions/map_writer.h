// Writing maps: the map file as the game's own files are laid out (header, offset table, then each
// distinct column once, in the order of first use, every cell with that column pointing at it), and the
// map as plain text, for reading and for showing a map's changes in a diff. The file is always one that
// the map loader reads back as the same cells: dimensions outside the loader's limits are refused, and a
// file that would be too small for its cell count (many shared columns) is padded with zeros.
// Null arguments: a null target gives map_write_no_input; a map without cells and with cells to hold
// gives map_write_no_input.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "mapgrid.h"

// Results of the operations below.
inline constexpr int map_write_ok = 0;
inline constexpr int map_write_too_large = 1;  // outside the loader's limits, or offsets beyond 32 bits
inline constexpr int map_write_no_memory = 2;
inline constexpr int map_write_no_input = 3;

// How the columns of a written map file are stored.
struct map_file_counts {
    std::int64_t stored;  // distinct columns, written once each
    std::int64_t shared;  // cells that point at a column written for an earlier cell
};

// The map file of the map: map_write_ok with the file (and the counts, when asked for),
// map_write_too_large, map_write_no_memory or map_write_no_input.
[[nodiscard]] int encode_map_file(const map_data& map, std::vector<std::uint8_t>* file,
                                  map_file_counts* counts);
// The map as text: a line with the size, then for each level a line "level K" and a line per row y,
// "Y:" and the codes of x = 0, 1, ... each right-aligned in 4 characters. map_write_ok,
// map_write_no_memory or map_write_no_input.
[[nodiscard]] int map_text(const map_data& map, std::string* text);
