// Tile sheets: the 256 tiles of a tile set laid out as one picture that a paint program can edit, the
// same picture with a grid and each tile's code for finding tiles, the way back from an edited sheet to
// a tile block file, and a description of what a tile block file holds.
// Null arguments: drawing into a null picture draws nothing and a tile set without items gives an
// all-transparent sheet; a null stream, picture or palette gives tilesheet_write_failed when writing;
// every other null buffer or record gives tilesheet_no_input.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <vector>

#include "tile_encoder.h"
#include "tileset.h"

// Tile t sits at column t % 16, row t / 16, in its 64 x 48 cell, with no gutter.
inline constexpr std::int32_t sheet_columns = 16;
inline constexpr std::int32_t sheet_width = sheet_columns * tile_width;                   // 1024
inline constexpr std::int32_t sheet_height = (tile_count / sheet_columns) * tile_height;  // 768
// Sheet pixels are the tiles' palette indexes 0..15, and this one where a tile is transparent.
inline constexpr std::uint8_t sheet_transparent = 255;
// The labels picture may be enlarged up to this many times.
inline constexpr std::int32_t max_labels_scale = 8;

// Results of the module's operations.
inline constexpr int tilesheet_ok = 0;
inline constexpr int tilesheet_broken_png = 1;    // not a PNG, or a damaged one
inline constexpr int tilesheet_wrong_size = 2;    // a sheet that is not 1024 x 768 pixels
inline constexpr int tilesheet_stray_colour = 3;  // an opaque pixel of none of the game's 16 colours
inline constexpr int tilesheet_no_memory = 4;
inline constexpr int tilesheet_write_failed = 5;
inline constexpr int tilesheet_short_file = 6;  // a tile block file shorter than its offset table
inline constexpr int tilesheet_no_input = 7;    // a required buffer or record is null
// A flattened sheet (no transparent pixel) whose transparent colour is also one of the 16 tile colours.
inline constexpr int tilesheet_ambiguous_transparency = 8;

// Why a sheet was refused.
struct sheet_refusal {
    std::int32_t width = 0;  // tilesheet_wrong_size: the size found
    std::int32_t height = 0;
    std::int32_t x = 0;  // tilesheet_stray_colour: the first such pixel, row by row, and its tile code
    std::int32_t y = 0;
    std::int32_t tile = 0;
    std::uint8_t colour[4] = {};  // its red, green, blue and alpha
    std::int64_t stray_pixels = 0;
    char message[160] = {};  // tilesheet_broken_png: what libpng found
};

// Lays the tiles of the set out as a sheet of 1024 x 768 indexes (transparent where a tile is, or where
// the set has no tile); gives nothing.
void draw_tile_sheet(const map_tiles_rawlist& tiles, std::uint8_t* sheet);
// Writes the sheet as an 8-bit palette PNG: the palette's 256 colours times 4 as the BMP has them, and
// a tRNS chunk in which only entry 255 is transparent. tilesheet_ok, tilesheet_no_memory or
// tilesheet_write_failed.
[[nodiscard]] int write_tile_sheet_png(std::FILE* fp, const std::uint8_t* sheet, const std::uint8_t* palette);

// Width and height of the labels picture at a scale from 1 to 8 (a 1-pixel grid line between cells, then
// enlarged); 0 for any other scale.
std::int32_t labels_width(std::int32_t scale);
std::int32_t labels_height(std::int32_t scale);
// Draws the labels picture of a sheet: the cells with a grid line between them and each tile's code in
// decimal in its cell's top-left corner, every pixel enlarged to `scale` x `scale` (1 to 8); gives nothing.
void draw_tile_sheet_labels(const std::uint8_t* sheet, std::int32_t scale, std::uint8_t* labels);
// Writes a labels picture as a palette PNG with the sheet's colours plus those of the grid and the codes:
// as write_tile_sheet_png.
[[nodiscard]] int write_labels_png(std::FILE* fp, const std::uint8_t* labels, std::int32_t scale,
                                   const std::uint8_t* palette);

// Reads an edited sheet (PNG bytes) into 1024 x 768 indexes against the game palette (768 bytes, 6-bit).
// An 8-bit palette PNG whose entries 0..15 are the palette's first 16 colours times 4 keeps the indexes
// of those entries; every other pixel counts by its colour: alpha below 128 is transparent, an opaque one
// must be one of the first 16 colours times 4 (the lowest index where two are equal). Gives tilesheet_ok,
// tilesheet_broken_png, tilesheet_wrong_size, tilesheet_stray_colour, tilesheet_no_memory or
// tilesheet_no_input, with the details in `why`. Null PNG bytes are no PNG. The same as
// read_tile_sheet_forgiving without snapping.
[[nodiscard]] int read_tile_sheet(const std::uint8_t* png, std::size_t size, const std::uint8_t* palette,
                                  std::uint8_t* sheet, sheet_refusal* why);

// How an edited sheet was read, beyond its pixels.
struct sheet_reading {
    bool snap = false;  // asked: stray colours become the nearest of the 16 instead of a refusal
    // Opaque pixels of the colour export writes for transparent ones (palette entry 255 times 4), taken
    // as transparent: a re-save that dropped the transparency.
    std::int64_t transparent_colour_pixels = 0;
    std::uint8_t transparent_colour[3] = {};
    // Pixels with alpha from 1 to 254, taken as opaque from 128 up; the first, row by row.
    std::int64_t semi_transparent = 0;
    std::int32_t semi_x = 0, semi_y = 0;
    std::int64_t snapped = 0;                 // stray pixels snapped to the nearest of the 16
    std::int32_t snapped_per_tile[256] = {};  //   of them, those in each tile
};

// Reads an edited sheet as read_tile_sheet does, and forgives what paint programs do to it: an opaque
// pixel of the colour export writes for transparent pixels is transparent, unless that colour is also
// one of the 16 and the sheet has no transparent pixel at all (a flattened re-save, which is refused
// with tilesheet_ambiguous_transparency); with `reading->snap`, a stray colour is the nearest of the 16
// by the squared distance of red, green and blue (the lower index on a tie) and its pixel is marked in
// `strays` (1024 x 768 bytes, 1 where snapped, else 0; may be null). Results as read_tile_sheet's, and
// tilesheet_ambiguous_transparency.
[[nodiscard]] int read_tile_sheet_forgiving(const std::uint8_t* png, std::size_t size,
                                            const std::uint8_t* palette, std::uint8_t* sheet,
                                            sheet_refusal* why, sheet_reading* reading, std::uint8_t* strays);
// Writes the strays picture: the sheet with every pixel marked in `strays` painted in a colour of its own
// (magenta, palette entry 254): as write_tile_sheet_png.
[[nodiscard]] int write_strays_png(std::FILE* fp, const std::uint8_t* sheet, const std::uint8_t* strays,
                                   const std::uint8_t* palette);
// The canonical tile block file of a sheet (see encode_tile_block_file): tilesheet_ok, with the counts
// when asked for, tilesheet_no_memory or tilesheet_no_input.
[[nodiscard]] int encode_tile_sheet(const std::uint8_t* sheet, std::vector<std::uint8_t>* file,
                                    tile_block_counts* counts);

// How one tile's six subtiles are stored.
struct tile_subtiles {
    std::int32_t empty;   // entry below 6144
    std::int32_t stored;  // the first entry that points at its offset
    std::int32_t shared;  // the same offset as an entry before it
};

// What a tile block file holds, entry by entry.
struct tile_block_report {
    tile_subtiles tiles[tile_count];
    tile_subtiles total;
    std::int64_t size;         // bytes in the file
    std::int64_t uncovered;    // bytes after the offset table that no subtile covers
    std::int32_t into_table;   // empty entries other than 0: pointing into the table, or negative
    std::int32_t past_end;     // subtiles that do not lie wholly inside the file
    std::int32_t cut_by_end;   //   of them, those that start inside it
    std::int32_t overlapping;  // entries whose subtile shares bytes with a subtile at another offset
};

// Describes the tile block file in memory: tilesheet_ok, tilesheet_short_file when it is shorter than
// its offset table (null data has no table), tilesheet_no_memory or tilesheet_no_input.
[[nodiscard]] int describe_tile_block_file(const std::uint8_t* data, std::int64_t size,
                                           tile_block_report* report);
