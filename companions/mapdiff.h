// What changed between two versions of a map. Two versions are the same map when they have the same
// width, height and depth, the same code at every level of every cell, and tiles that draw those codes
// alike (the same opaque pixels in the same palette colours); how the files lay out their columns does
// not matter. Maps of different sizes are compared over the area and levels they share, and every level
// of a cell that only one of them has is a change whose other side is absent. A code is empty when it is
// 0 or its tile (by that side's own tile set) is missing or has no opaque pixel: a change from an empty
// code to one that is not empty adds a tile, the other way removes one, and every other change replaces
// one. The comparison gives the changes as rows sorted by y, x and level, the summary of them, and the
// cells to highlight; the highlighted pictures are drawn band by band (iso) or from the few cells they
// show (schematic). Nothing here prints or opens files: the texts are written to streams the caller owns.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "band_stream.h"
#include "dorvilek.h"
#include "views.h"

// Results of the operations below.
inline constexpr int diff_ok = 0;
inline constexpr int diff_no_memory = 1;
inline constexpr int diff_too_large = 2;     // a side of the picture leaves 32 bits
inline constexpr int diff_sink_failed = 3;   // the picture's sink or the list's stream refused
inline constexpr int diff_bad_settings = 4;  // a view other than iso and schematic

// The code of a level that one map does not have.
inline constexpr std::int32_t diff_absent = -1;

// One changed level of one cell: its codes in the old and the new map, diff_absent where that map has
// no such cell or level.
struct diff_row {
    std::int32_t x, y, level;
    std::int32_t old_code, new_code;
};

// The changes at one level.
struct diff_level_counts {
    std::int64_t added = 0;      // empty (or absent) -> not empty
    std::int64_t removed = 0;    // not empty -> empty (or absent)
    std::int64_t replaced = 0;   // every other change of code
    std::int64_t one_sided = 0;  // an empty code against an absent level: listed, neither added nor removed
};

// A box of cells, inclusive; empty when x0 > x1.
struct cell_box {
    std::int32_t x0 = 0, y0 = 0, x1 = -1, y1 = -1;
};

// Everything the comparison found.
struct map_diff {
    std::int32_t old_width = 0, old_height = 0, old_depth = 0;
    std::int32_t new_width = 0, new_height = 0, new_depth = 0;
    std::vector<diff_row> rows;               // sorted by y, x, level
    std::vector<diff_level_counts> levels;    // one per level of the deeper map
    std::int64_t cells_changed = 0;           // cells with at least one row
    cell_box box;                             // of the rows' cells
    std::vector<std::uint8_t> redrawn_codes;  // codes kept at some level whose tiles draw differently
    std::int64_t redrawn_levels = 0;          // levels that keep such a code
    std::int64_t redrawn_cells = 0;           // cells with at least one such level
    cell_box redrawn_box;                     // of those cells
};

// Whether `code` is empty by the tile set: 0, no tile, or a tile without an opaque pixel.
bool diff_code_is_empty(const map_tiles_rawlist& tiles, std::int32_t code);
// Whether tile `code` of the two sets draws the same pixels in the same colours (two missing tiles
// draw alike; a missing tile and a tile with no opaque pixel too).
bool diff_tiles_draw_alike(const map_tiles_rawlist& old_tiles, const map_tiles_rawlist& new_tiles,
                           std::int32_t code);
// Compares the two versions: diff_ok with the diff filled, or diff_no_memory.
[[nodiscard]] int compare_maps(const map_data& old_map, const map_tiles_rawlist& old_tiles,
                               const map_data& new_map, const map_tiles_rawlist& new_tiles, map_diff* diff);
// Whether the comparison found the two the same map.
bool maps_are_same(const map_diff& diff);

// How the summary names the two versions, and whether the files' bytes were the same.
struct diff_names {
    std::string old_name, new_name;
    bool same_bytes = false;  // the map files (unpacked) hold the same bytes
};
// The summary as printed: the sizes, cells and levels changed, each level's counts, the box, the tile
// set's line, and whether the maps are the same (and laid out alike).
std::string diff_summary_text(const map_diff& diff, const diff_names& names);
// Writes the rows as CSV, a header line "x,y,level,old,new" then a line each (an absent side empty):
// diff_ok, or diff_sink_failed when the stream failed.
[[nodiscard]] int write_diff_csv(std::FILE* fp, const map_diff& diff);
// Writes an object {"summary": {...}, "changes": [{"x", "y", "level", "old", "new"}, ...]} (an absent
// side null): diff_ok, diff_no_memory, or diff_sink_failed when the stream failed.
[[nodiscard]] int write_diff_json(std::FILE* fp, const map_diff& diff, const diff_names& names);

// The text of the diff web map's data script: window.dorvilekDiff = {summary (the summary's text),
// changes ([x, y, level, old, new] a row, an absent side null, in the rows' order), old (each changed
// cell's column in the old map as "x,y": [codes], an absent level null)}.
std::string diff_web_script(const map_diff& diff, const map_data& old_map, const diff_names& names);

// The highlighted picture: the new version (beside the old one with side_by_side) with every changed
// cell in full colour and its footprint outlined on top of its column as each side shows it, the rest dimmed.
struct diff_picture_settings {
    view_kind view = view_kind::iso;   // iso or schematic
    std::int32_t cell = 8;             // schematic: cell size in pixels
    level_range levels{0, INT32_MAX};  // iso: the levels drawn; changes at other levels are not shown
    bool crop = false;                 // cut to the changed cells' box and a margin of two cells
    bool side_by_side = false;         // the old version left, the new one right, cut alike
    std::uint64_t max_bytes = std::uint64_t{16} << 20;  // band buffers held at once
};
// One version as the picture draws it.
struct diff_version {
    const map_data* map;
    const map_tiles_rawlist* tiles;
};

// The colour of the outline around a changed cell: a red and a blue of 255, which no palette colour
// (6-bit components times 4) reaches.
inline constexpr std::uint8_t diff_outline_rgb[3] = {255, 0, 255};
// The colour of the gap between the two halves of a side-by-side picture.
inline constexpr std::uint8_t diff_gap_rgb[3] = {255, 255, 255};
inline constexpr std::int32_t diff_gap_pixels = 4;
// How far the crop reaches beyond the changed cells' box, in cells.
inline constexpr std::int32_t diff_crop_margin = 2;

// A colour component as the picture shows it outside the changes: pulled towards a dark grey.
constexpr std::uint8_t diff_dimmed(std::uint8_t component) {
    return static_cast<std::uint8_t>((component + 3 * 64) / 4);
}
// The cells the picture highlights: cells whose codes changed at a drawn level, or that keep a redrawn
// code at one, in the map of `side` (0 old, 1 new); one byte a cell, 1 highlighted. Empty on no memory.
std::vector<std::uint8_t> diff_highlighted_cells(const map_diff& diff, const diff_version& version, int side,
                                                 level_range levels);
// The box of cells the crop shows: the changed and redrawn cells' box widened by the margin and cut to
// the larger map; empty when nothing changed.
cell_box diff_crop_box(const map_diff& diff);
// Draws the picture and hands it to the sink (3 bytes a pixel, blue, green, red, as the views' RGB
// rows), rows in the order asked, at most settings.max_bytes of bands held at once: one of the diff_
// results. Nothing changed gives the whole picture dimmed, cropped or not.
[[nodiscard]] int stream_diff_picture(const map_diff& diff, const diff_version& old_version,
                                      const diff_version& new_version, const diff_picture_settings& settings,
                                      band_order order, view_sink sink);
