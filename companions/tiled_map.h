// Maps in the formats of the Tiled map editor: TMX (XML) and TMJ (JSON) maps and TSX tilesets. The game's
// projection is Tiled's isometric one: a grid of 64 x 32 diamonds with 64 x 48 tile images standing on
// their diamond's bottom, each level a tile layer named "level K" and lifted 16 pixels (offsety -16K),
// every code c written as gid c + 1 of the one tileset, the tile sheet laid out 16 tiles a row.
// Reading takes what Tiled writes: layer data as CSV, XML tiles, base64, and base64 compressed with zlib,
// gzip or zstd; the tile layers (also inside groups) are the levels, by their names "level K" when every
// one has such a name, else in order; gid 0 is code 0. What the game cannot hold is refused with the
// layer, the cell and the reason; what does not matter to the map (layer offsets, object and image
// layers) is ignored with a note. The map's size is checked against the map loader's limits and the
// caller's before anything is allocated, and no layer's data is decompressed beyond its cells.
// Null arguments: a null text or result gives tiled_no_input.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "mapgrid.h"

// Results of the operations below.
inline constexpr int tiled_ok = 0;
inline constexpr int tiled_broken = 1;      // not a TMX or TMJ map (or TSX tileset), or damaged: `why` says
inline constexpr int tiled_refused = 2;     // a map the game cannot hold: `why` names the layer, cell, reason
inline constexpr int tiled_no_tileset = 3;  // the external tileset cannot be read: `why` says why
inline constexpr int tiled_no_memory = 4;
inline constexpr int tiled_no_input = 5;

// The game's grid and tiles in Tiled's terms.
inline constexpr std::int32_t tiled_grid_width = 64;
inline constexpr std::int32_t tiled_grid_height = 32;
inline constexpr std::int32_t tiled_level_lift = 16;

// What an export writes into the map and tileset.
struct tiled_export {
    bool json = false;         // TMJ instead of TMX
    std::string map_name;      // the map file's name, kept as the map's property "map file"
    std::string tileset_name;  // the tileset's name in Tiled
    std::string tileset_file;  // the TSX file, relative to the map; empty: the tileset is embedded
    std::string sheet_file;    // the tile sheet PNG, relative to the tileset
};

// The map as TMX or TMJ text: tiled_ok, tiled_no_memory, or tiled_refused for a map without cells or
// levels (which Tiled cannot show).
[[nodiscard]] int write_tiled_map(const map_data& map, const tiled_export& settings, std::string* text);
// The TSX tileset of the tile sheet: tiled_ok or tiled_no_memory.
[[nodiscard]] int write_tiled_tileset(const tiled_export& settings, std::string* text);

// Reads a tileset file named by a map (relative to the map's folder), for the import: 0 with the bytes,
// or nonzero with the reason in `error`.
struct tiled_file_reader {
    int (*read)(void* context, const std::string& name, std::string* bytes, std::string* error);
    void* context;
};

// Bounds of an import, checked before anything is allocated.
struct tiled_limits {
    std::int64_t max_cells = INT32_MAX;  // width x height x levels
    std::string limit_reason;            // what a refusal adds after the limit, " for ..."
};

// The bounds for a map file of `size` bytes: the loader's own, and beyond 16 Mi cells at most 4096 cells
// per byte of the file, so that a small file cannot ask for a huge map (a compressed layer of one tile
// repeated stays far below that).
tiled_limits tiled_limits_for(std::size_t size);

// What an import found.
struct tiled_import {
    map_data map{};
    std::vector<std::string> notes;  // what was ignored
    std::string why;                 // the reason of a failure
    std::string format;              // "TMX" or "TMJ"
    std::string encoding;            // the first tile layer's data: "CSV", "base64+zlib", ...
};

// Reads a TMX or TMJ map (told apart by their first character) into `out->map`: tiled_ok, tiled_broken,
// tiled_refused, tiled_no_tileset, tiled_no_memory or tiled_no_input; only tiled_ok fills the map.
[[nodiscard]] int read_tiled_map(const std::uint8_t* text, std::size_t size, const tiled_limits& limits,
                                 tiled_file_reader reader, tiled_import* out);
