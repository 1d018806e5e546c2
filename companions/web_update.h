// Re-runs of the web map that make again only what changed. Every file of the folder, and every tile
// place that holds no file, has a hash of what it is made of: for a page file its bytes; for a tile of
// the zoom at 1:1 the cells whose drawing reaches it (their places, levels and codes), the tiles of the
// tile set they draw with and the palette entries those use, and the options that place or encode the
// picture; for a tile of a zoom below, its four tiles above. The hashes are kept in the folder
// (web_hashes_name, web_page.h). A run that replaces an earlier folder with a record takes every file whose
// hash is unchanged as a hard link to the earlier one (a copy with the same modification time where no link
// can be made) and makes only the others; the tiles below 1:1 that must be made again are halved from
// the tiles above, new ones or the earlier ones read back, so that no more of the picture is drawn than
// the rows of the changed tiles at 1:1. The result is the folder a fresh run makes, byte for byte.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "input_file.h"
#include "output_file.h"
#include "pyramid.h"
#include "web_page.h"
#include "web_picture.h"
#include "webmap.h"
#include "work_pool.h"

// Two independent 64-bit hashes.
struct web_hash {
    std::uint64_t a = 0;
    std::uint64_t b = 0;
    bool operator==(const web_hash&) const = default;
};

// A hash being computed: words fed to both halves, or a word to each.
struct web_hasher {
    std::uint64_t a = 0x9ae16a3b2f90404full;
    std::uint64_t b = 0x27d4eb2f165667c5ull;
    std::uint64_t words = 0;
    void add(std::uint64_t word) { add(word, word); }
    void add(std::uint64_t to_a, std::uint64_t to_b);
    void add(const web_hash& h) { add(h.a, h.b); }
    void add_bytes(const void* data, std::size_t size);
    web_hash value() const;
};

// One file of the folder, or one tile place without a file.
struct web_record_entry {
    web_hash hash;
    bool file = true;  // false: a tile place that the run found see-through, so holds no file
};

// The hashes of every tile place of one layer's pyramid, zoom by zoom, row-major.
struct web_layer_hashes {
    std::int32_t top = 0;
    std::vector<std::int32_t> columns, rows;
    std::vector<std::vector<web_hash>> tiles;
};

// A tile place of the earlier record, named "{folder}/{z}/{x}/{y}{suffix}".
struct web_earlier_tile {
    std::int32_t z, x, y;
    web_record_entry entry;
};
// A run of the earlier record's tile places of one folder and suffix (the record is sorted by name, so
// one run holds a layer's places); the views are of the record's bytes.
struct web_earlier_run {
    std::string_view folder, suffix;
    std::size_t begin, end;  // in web_update_state::earlier_tiles
};

// One layer's tile places as this run records them: each place's hash and whether it holds a file.
struct web_layer_record {
    std::string folder;
    picture_kind tile_kind;
    web_layer_hashes hashes;
    std::vector<std::vector<std::uint8_t>> files;  // as hashes.tiles is laid out: 1 where a file is
};

// What a run knows of the folder it replaces and what it records of its own.
struct web_update_state {
    bool reuse = false;     // the earlier folder's record was read: unchanged files are taken from it
    std::string earlier;    // the earlier folder
    input_file old_record;  // its record, as read
    // Its entries by name inside the folder, but for the tile places; the names are views of its bytes.
    std::unordered_map<std::string_view, web_record_entry> before;
    std::vector<web_earlier_tile> earlier_tiles;
    std::vector<web_earlier_run> earlier_runs;
    // This run's files but for the tiles, in the order they were made, and its layers; the record sorts
    // them by name (a name or a layer made twice keeps its last entry).
    std::vector<std::pair<std::string, web_record_entry>> after;
    std::vector<web_layer_record> layers_after;
    std::int64_t tiles_made = 0;   // tile files written by this run
    std::int64_t files_taken = 0;  // files linked or copied from the earlier folder
};

// Reads the record of the earlier folder, parsing it in pieces on the pool (or on this thread with a null
// pool); `reuse` is set only when it was read whole. Never fails: a folder without a record (an older
// version's, or a damaged one) is made whole again.
void load_web_record(const std::string& folder, work_pool* pool, web_update_state* state);
// Writes file `relative` of the folder being built, or takes it from the earlier folder when its bytes'
// hash is unchanged, and records it: web_ok, or web_write_failed with the report's error set.
[[nodiscard]] int write_web_file(web_update_state* state, const output_folder& folder,
                                 const std::string& relative, const void* data, std::size_t size,
                                 web_map_report* report);
// Writes the record, after every other file, its layers' lines made on the pool (or this thread with a
// null pool): as write_web_file, or web_no_memory.
[[nodiscard]] int write_web_record(web_update_state* state, work_pool* pool, const output_folder& folder,
                                   web_map_report* report);
// The hash of each tile of the tile set: its size, planes and the colours of the palette entries it draws
// with. Made once for all the layers drawn with the set, on the pool (or this thread with a null pool):
// web_ok, or web_no_memory.
[[nodiscard]] int web_tile_set_hashes(const map_tiles_rawlist& tiles, work_pool* pool,
                                      std::vector<web_hash>* hashes);
// The cells of one level of the map, each with its place and code and its tile's hash (`tile_hashes`,
// from web_tile_set_hashes of `tiles`), folded into each tile of the zoom at 1:1 that their drawing
// reaches, one hash a tile, row-major: web_ok, web_empty or web_no_memory. A layer's tiles are hashed from
// the hashes of its levels, so that the cells are visited once for every layer.
[[nodiscard]] int hash_web_level(const web_picture& picture, const map_data& map,
                                 const map_tiles_rawlist& tiles, const std::vector<web_hash>& tile_hashes,
                                 std::int32_t level, std::vector<web_hash>* top_tiles);
// The hashes of a layer's tiles, for the pyramid of `config`, from hash_web_level of each of the map's
// levels that the layer shows (`level_hashes` by level, the others may be left empty): web_ok, web_empty
// or web_no_memory.
[[nodiscard]] int hash_web_layer(const web_picture& picture, const web_layer& layer,
                                 const pyramid_config& config,
                                 const std::vector<std::vector<web_hash>>& level_hashes,
                                 web_layer_hashes* hashes);
// Records the tiles of a layer's pyramid once built: each place's hash and whether it holds a file.
void record_web_layer(web_update_state* state, const web_layer& layer, const web_layer_hashes& hashes,
                      const pyramid& p);
// Result of update_web_layer when the earlier folder cannot serve this layer (a tile it records is
// missing or unreadable, or none of the layer's tiles is unchanged): the layer's folder is emptied and the
// caller builds it whole.
inline constexpr int web_update_whole = 100;
// A layer built from the earlier folder whose last tiles may still be being written.
struct web_layer_pending;
struct web_layer_pending_deleter {
    void operator()(web_layer_pending* pending) const noexcept;  // waits for the writes first
};
using web_layer_pending_handle = std::unique_ptr<web_layer_pending, web_layer_pending_deleter>;
// Builds a layer's pyramid from the earlier folder: unchanged tiles taken, changed ones made. The
// layer's folder must exist and be empty. web_ok with the layer in `pending`, its last tiles queued
// (finish_web_layer_update completes it), web_update_whole, or a web_ result with the report's error set.
[[nodiscard]] int update_web_layer(web_update_state* state, const web_picture& picture, const map_data& map,
                                   const map_tiles_rawlist& tiles, const web_layer& layer,
                                   const pyramid_config& config, const web_layer_hashes& hashes,
                                   const output_folder& folder, work_pool* pool, std::string* bitmaps,
                                   web_map_report* report, web_layer_pending_handle* pending);
// Tiles queued for writing at most, beyond which a run waits for them (each holds its pixels).
inline constexpr std::int64_t web_queued_tiles_limit = 256;
// The tiles a layer from update_web_layer queued for writing, written or not: what it may still hold.
std::int64_t web_layer_pending_tiles(const web_layer_pending_handle& pending);
// Waits for a layer's last tiles from update_web_layer: web_ok with its bitmaps of tiles.js made, its
// tiles counted and the layer recorded, or a web_ result with the report's error set. Empties `pending`.
[[nodiscard]] int finish_web_layer_update(web_layer_pending_handle* pending, const output_folder& folder,
                                          web_map_report* report);
// Removes a web map folder swapped out by a run, its inner folders on the pool: 0, or the errno of the
// first thing that could not be removed. For output_folder's remove_earlier, the pool as context.
int remove_web_folder(void* pool, const std::string& path);
