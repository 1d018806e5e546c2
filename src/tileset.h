// The tile block file: 256 tiles of 64 x 48 pixels, each put together from six planar 32 x 16 subtiles.
// Null arguments: null planes or a null offset table decode and write nothing (result 0); absent data
// counts the rows that would fit without reading them; a null record gives tiles_no_memory, a null path
// cannot be opened, a null file image is tiles_bad_dat.
#pragma once

#include <cstdint>
#include <memory>

#include "fileio.h"

// Frees a tile's plane. The planes of a tile set loaded from a file share one block, which the set
// frees, so theirs free nothing; a plane allocated on its own (new[], make_unique) converts to one that
// frees itself.
struct tile_plane_deleter {
    bool owned = true;

    tile_plane_deleter() = default;
    explicit tile_plane_deleter(bool owns) : owned(owns) {}
    tile_plane_deleter(std::default_delete<std::uint8_t[]>) noexcept {}  // NOLINT: converts on purpose
    void operator()(std::uint8_t* plane) const noexcept {
        if (owned) delete[] plane;
    }
};
using tile_plane = std::unique_ptr<std::uint8_t[], tile_plane_deleter>;

// One decoded tile. Both planes hold width * height bytes, row-major, top row first.
struct map_tile {
    std::int32_t width;
    std::int32_t height;
    tile_plane pixels;  // palette index 0..15 where opaque, 255 where transparent
    tile_plane alpha;   // 0 where opaque, 255 where transparent
};

// A loaded tile set with the 768-byte palette (256 entries of red, green, blue, components 0..63).
struct map_tiles_rawlist {
    std::int32_t count;
    std::unique_ptr<map_tile[]> items;
    std::unique_ptr<std::uint8_t[]> palette;
    std::unique_ptr<std::uint8_t[]> planes;  // the block that the tiles' planes share, when there is one
};

// Results of create_map_tiles_rawlist.
inline constexpr int tiles_ok = 0;
inline constexpr int tiles_cannot_open_dat = -1;  // missing, a directory, or unreadable
inline constexpr int tiles_bad_dat = -2;          // shorter than 165888 bytes, or longer than 2^31 - 1
inline constexpr int tiles_cannot_open_pal = -3;
inline constexpr int tiles_bad_pal = -4;  // fewer than 768 bytes
inline constexpr int tiles_no_memory = -5;

// Fixed shape of the tile block file.
inline constexpr std::int32_t tile_count = 256;
inline constexpr std::int32_t tile_width = 64;
inline constexpr std::int32_t tile_height = 48;
inline constexpr std::int32_t subtile_width = 32;
inline constexpr std::int32_t subtile_height = 16;
inline constexpr std::int32_t subtile_columns = 2;
inline constexpr std::int32_t subtile_rows = 3;
// The offset table at the start of the file: one 32-bit entry per subtile, 1536 entries, 6144 bytes.
// An entry below the table's size marks an empty subtile.
inline constexpr std::int32_t tile_table_entries = tile_count * subtile_columns * subtile_rows;
inline constexpr std::int32_t tile_table_bytes = 4 * tile_table_entries;
inline constexpr std::int32_t tile_file_min_length = 165888;
inline constexpr std::int32_t palette_bytes = 768;

// Decodes one planar subtile into the two planes; gives the number of data bytes decoded (whole rows
// that fit the available length), making the rows that do not fit transparent.
std::int32_t get_sprite_subtile(std::uint8_t* pixels, std::uint8_t* alpha, const std::uint8_t* data,
                                std::int32_t available, std::int32_t width, std::int32_t height);
// Makes rows first_row..height-1 of both planes transparent (255); returns nothing.
void fill_sprite_subtile(std::uint8_t* pixels, std::uint8_t* alpha, std::int32_t width, std::int32_t height,
                         std::int32_t first_row);
// Puts tile number `tile` together from its subtiles; gives the sum of the decoded bytes. Every byte of
// both planes is written (subtiles are decoded in place, so the assembly needs no memory of its own);
// a tile number outside 0..tiles-1 writes nothing and gives 0.
std::int32_t get_sprite_tile(std::uint8_t* pixels, std::uint8_t* alpha, std::int32_t tile,
                             std::int32_t sub_width, std::int32_t sub_height, std::int32_t tiles,
                             std::int32_t columns, std::int32_t rows, const std::int32_t* offsets,
                             std::int32_t length, const std::uint8_t* data);
// Loads the tile block file and the palette file into the record; gives one of the tiles_ results.
[[nodiscard]] int create_map_tiles_rawlist(map_tiles_rawlist* set, const char* dat_path,
                                           const char* pal_path);
// Called for each tile as soon as it is decoded, on the thread that decoded it, while its planes are
// still in that thread's cache: run(context, tile, index), once for each index, in any order.
struct tile_decoded_hook {
    void (*run)(void* context, const map_tile& tile, std::int32_t index) = nullptr;
    void* context = nullptr;
};
// The same, decoding the tiles with the runner's threads, and calling `decoded` for each tile.
[[nodiscard]] int create_map_tiles_rawlist_with(map_tiles_rawlist* set, const char* dat_path,
                                                const char* pal_path, index_runner runner,
                                                tile_decoded_hook decoded = {});
// Builds the tile set from a tile block file image in memory and a 768-byte palette: tiles_ok,
// tiles_bad_dat for an image shorter than 165888 bytes, or tiles_no_memory.
[[nodiscard]] int create_map_tiles_rawlist_buf(map_tiles_rawlist* set, const std::uint8_t* dat,
                                               std::int64_t length, const std::uint8_t* palette);
// Builds tile `index` of a tile block file image exactly as the loader builds it among all 256:
// tiles_ok, tiles_bad_dat for an image the loader refuses or an index outside 0..255, or tiles_no_memory.
[[nodiscard]] int create_map_tile_buf(map_tile* tile, std::int32_t index, const std::uint8_t* dat,
                                      std::int64_t length);
// Releases a loaded tile set: count 0, items and palette null.
void free_map_tiles_rawlist(map_tiles_rawlist* set);
