// Encoding tiles into the tile block file: planar subtile rows, and the canonical layout of the whole
// file, which the tile sheet import and the fixture writers both write.
// Null arguments: null pixels encode transparent pixels, a null target is not written, and a null tile
// list or file gives encode_no_input.
#pragma once

#include <cstdint>
#include <vector>

// Results of encode_tile_block_file.
inline constexpr int encode_ok = 0;
inline constexpr int encode_no_memory = 1;
inline constexpr int encode_no_input = 2;  // no tile list or no file to fill

// Bytes of one encoded row of 32 pixels: a transparency mask, then planes of weight 1, 2, 4 and 8.
inline constexpr std::int32_t planar_row_bytes = 20;
// Bytes of one encoded 32 x 16 subtile.
inline constexpr std::int32_t planar_subtile_bytes = 320;

// Encodes `count` (at most 32) pixels into one 20-byte planar row; gives nothing. Pixels from `count`
// to 31 and pixels of value 255 are transparent (mask bit set, plane bits 0); any other value is opaque
// and keeps its low four bits.
void encode_planar_row(const std::uint8_t* pixels, std::int32_t count, std::uint8_t* row);
// Encodes `height` rows of `width` (at most 32) pixels, `stride` bytes apart, into height * 20 bytes,
// top row first; gives nothing.
void encode_planar_subtile(const std::uint8_t* pixels, std::int32_t width, std::int32_t height,
                           std::int32_t stride, std::uint8_t* out);

// What the canonical layout holds.
struct tile_block_counts {
    std::int32_t stored;  // subtiles whose data was written
    std::int32_t shared;  // subtiles that point to data written for an earlier one
    std::int32_t empty;   // all-transparent subtiles, entry 0
};

// The canonical tile block file of 256 tiles of 64 x 48 pixels, tile t's top-left pixel at tiles[t] and
// its rows `stride` bytes apart, 255 marking transparent pixels. An all-transparent subtile gets entry 0;
// the others are stored after the offset table in the order of first use (tile, then subtile), and a
// subtile whose encoded rows equal one already stored points to it; the file is padded with zeros to the
// 165888 bytes the tile set needs; a null tile is an empty one. Gives encode_ok with the file (and the
// counts, when asked for), encode_no_memory or encode_no_input.
[[nodiscard]] int encode_tile_block_file(const std::uint8_t* const* tiles, std::int32_t stride,
                                         std::vector<std::uint8_t>* file, tile_block_counts* counts);
