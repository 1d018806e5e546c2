// Fixture writers: turn readable pictures into the tool's file formats, for the tests, the demo maker,
// the benchmark and the fuzzers.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "mapgrid.h"
#include "tileset.h"

namespace fixtures {

using bytes = std::vector<std::uint8_t>;

inline constexpr std::uint8_t transparent = 255;

// A picture of palette indexes, row-major; `transparent` marks see-through pixels.
struct picture {
    std::int32_t width = 0;
    std::int32_t height = 0;
    bytes pixels;

    std::uint8_t at(std::int32_t x, std::int32_t y) const { return pixels[y * width + x]; }
    void set(std::int32_t x, std::int32_t y, std::uint8_t v) { pixels[y * width + x] = v; }
};

// A picture from rows of characters: '.' transparent, '0'-'9' and 'a'-'f' the indexes 0..15.
picture picture_from_rows(const std::vector<std::string>& rows);
// Rows of characters from a picture (indexes above 15 print as '?').
std::vector<std::string> rows_from_picture(const picture& pic);
// A picture of one index everywhere.
picture filled_picture(std::int32_t width, std::int32_t height, std::uint8_t value);

// Encodes one row of up to 32 pixels into the 20-byte planar row: mask, then planes of weight 1, 2, 4, 8.
bytes encode_planar_row(const std::uint8_t* pixels, std::int32_t count);
// Encodes the rows of a picture at most 32 pixels wide, top row first.
bytes encode_subtile(const picture& pic);

// A whole tile block file for up to 256 tiles of 64 x 48 (missing tiles are empty). Fully transparent
// subtiles get the empty offset 0 and identical subtiles share their data.
bytes make_tile_block_file(const std::vector<picture>& tiles);
// A tile block file from its offset table (1536 entries) and the data after it.
bytes make_tile_block_file_raw(const std::vector<std::int32_t>& offsets, const bytes& data);

// 768 bytes of palette; components 0..63.
bytes make_palette(const std::vector<std::uint8_t>& rgb);
// A palette of 256 distinct colours, easy to check after scaling.
bytes make_test_palette();

// A map file: header, offset table, then each cell's column (cells[depth * (y * width + x) + k]),
// identical columns stored once.
bytes make_map_file(std::int32_t width, std::int32_t height, std::int32_t depth, const bytes& cells);
// A map file from its header, its raw offset table and the bytes after the table.
bytes make_map_file_raw(std::int32_t width, std::int32_t height, std::int32_t depth,
                        const std::vector<std::int32_t>& entries, const bytes& tail);

// A tile set in memory from pictures (any sizes), alpha 0 where opaque and 255 where transparent,
// with the given palette (768 bytes).
map_tiles_rawlist make_tile_set(const std::vector<picture>& tiles, const bytes& palette);
// A map record in memory.
map_data make_map(std::int32_t width, std::int32_t height, std::int32_t depth, const bytes& cells);

// An RNC method-2 file that stores the data as literals only: valid for any unpacker, never smaller.
bytes rnc_pack_literals(const bytes& data);

// Writes bytes to a file; false when that fails.
bool write_file(const std::string& path, const bytes& data);
// Everything written to the stream from its start up to where it stands now.
bytes written_so_far(std::FILE* fp);
// Reads a whole file; empty when it cannot be read.
bytes read_file(const std::string& path);

// An isometric block tile: a diamond top in `top`, sides in `left` and `right`, transparent around.
picture iso_block(std::uint8_t top, std::uint8_t left, std::uint8_t right, std::int32_t side_height);
// A flat isometric floor diamond of one index, with an edge index around it.
picture iso_floor(std::uint8_t fill, std::uint8_t edge);

}  // namespace fixtures
