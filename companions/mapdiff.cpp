/*
 * Compares two maps level by level, together with the looks of their tile sets, and presents the
 * result as text, CSV, JSON, a script for a web page or a highlighted picture. compare_maps fills
 * the map_diff, and everything after it just reads that record along with the maps it came from.
 * For the picture, stream_diff_picture marks and plans one or two halves, and stream_halves then
 * lays them side by side and streams them in bands. Each band row holds the colour pixels first
 * and behind them every half's palette indexes and marks, from which the colours are made.
 */
#include "mapdiff.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <new>
#include <nlohmann/json.hpp>

#include "common.h"

namespace {

// Held in 64 bits, so that sizes and positions can be compared with it before they are narrowed.
constexpr std::int64_t int32_max = std::numeric_limits<std::int32_t>::max();

// An empty box becomes the one cell given; after that its edges move outwards alone. Cells (5, 2)
// and then (3, 4) give x 3 to 5 and y 2 to 4.
void widen(cell_box* box, std::int32_t x, std::int32_t y) {
    if (box->x0 > box->x1) {
        *box = {x, y, x, y};
        return;
    }
    box->x0 = std::min(box->x0, x), box->x1 = std::max(box->x1, x);
    box->y0 = std::min(box->y0, y), box->y1 = std::max(box->y1, y);
}

// The bounds are inclusive, so a box of one cell has equal corners and is not empty.
bool box_empty(const cell_box& box) { return box.x0 > box.x1 || box.y0 > box.y1; }

// The code at level k of cell (x, y), or diff_absent where the map has no such level.
std::int32_t code_at(const map_data& map, std::int64_t x, std::int64_t y, std::int64_t k) {
    // Just the upper bounds are tested, so callers must not pass negative positions.
    if (x >= map.width || y >= map.height || k >= map.depth || !map.cells) return diff_absent;
    // A cell's levels lie next to each other, and the cells run along x first. With width 10 and
    // depth 4, level 1 of cell (3, 2) is at 4 * 23 + 1 = 93.
    return map.cells[map.depth * (y * map.width + x) + k];
}

// A code beyond the tile set gives null, which tile_has_opaque_pixel takes as a tile that draws
// nothing.
const map_tile* tile_of(const map_tiles_rawlist& tiles, std::int32_t code) {
    if (code < 0 || code >= tiles.count || !tiles.items) return nullptr;
    return &tiles.items[code];
}

// The top bit of the alpha byte decides: 0 to 127 are opaque, 128 to 255 are not.
bool opaque(std::uint8_t alpha) { return static_cast<std::int8_t>(alpha) >= 0; }

bool tile_has_opaque_pixel(const map_tile* tile) {
    if (tile == nullptr || tile->width <= 0 || tile->height <= 0 || !tile->alpha) return false;
    // Multiplied in 64 bits, since two 32-bit sizes can exceed 32 bits.
    const std::int64_t n = std::int64_t{tile->width} * tile->height;
    for (std::int64_t p = 0; p < n; ++p)
        if (opaque(tile->alpha[p])) return true;
    return false;
}

}  // namespace

bool diff_code_is_empty(const map_tiles_rawlist& tiles, std::int32_t code) {
    // Code 0 is empty whatever the tile set holds for it. Other codes are empty when they have no
    // tile, or one without an opaque pixel.
    return code == 0 || !tile_has_opaque_pixel(tile_of(tiles, code));
}

bool diff_tiles_draw_alike(const map_tiles_rawlist& old_tiles, const map_tiles_rawlist& new_tiles,
                           std::int32_t code) {
    const map_tile* a = tile_of(old_tiles, code);
    const map_tile* b = tile_of(new_tiles, code);
    const bool a_draws = tile_has_opaque_pixel(a), b_draws = tile_has_opaque_pixel(b);
    // When at least one of the tiles draws nothing, they are alike only if neither draws. Past
    // this line both pointers are non-null and both tiles have a size and alpha.
    if (!a_draws || !b_draws) return a_draws == b_draws;
    if (a->width != b->width || a->height != b->height || !a->pixels || !b->pixels) return false;
    const std::uint8_t* pa = old_tiles.palette.get();
    const std::uint8_t* pb = new_tiles.palette.get();
    const std::int64_t n = std::int64_t{a->width} * a->height;
    for (std::int64_t p = 0; p < n; ++p) {
        const bool oa = opaque(a->alpha[p]);
        if (oa != opaque(b->alpha[p])) return false;
        // A pixel that is transparent in both tiles cannot show, so its colour indexes may differ.
        if (!oa) continue;
        const std::uint8_t ia = a->pixels[p], ib = b->pixels[p];
        // With both palettes at hand the colours are compared and not the indexes, so a tile set
        // whose palette was reordered still draws alike. Index 5 in the old and 9 in the new match
        // when bytes 15 to 17 of the one palette equal bytes 27 to 29 of the other. Without both
        // palettes the indexes have to be equal.
        if (pa == nullptr || pb == nullptr) {
            if (ia != ib) return false;
        } else if (std::memcmp(pa + 3 * ia, pb + 3 * ib, 3) != 0) {
            return false;
        }
    }
    return true;
}

int compare_maps(const map_data& old_map, const map_tiles_rawlist& old_tiles, const map_data& new_map,
                 const map_tiles_rawlist& new_tiles, map_diff* diff) {
    if (diff == nullptr) return diff_no_memory;
    try {
        // Built aside and moved into the caller's record at the end, so that a failure leaves that
        // record as it was.
        map_diff d;
        d.old_width = old_map.width, d.old_height = old_map.height, d.old_depth = old_map.depth;
        d.new_width = new_map.width, d.new_height = new_map.height, d.new_depth = new_map.depth;
        const std::int64_t height = std::max(old_map.height, new_map.height);
        const std::int64_t depth = std::max(old_map.depth, new_map.depth);
        d.levels.resize(static_cast<std::size_t>(std::max<std::int64_t>(depth, 0)));
        // Codes are bytes, so 256 entries cover them, and each tile's pixels are scanned once here
        // instead of at each cell that uses it. `kept` collects the codes that stand at the same
        // place in both maps; the tile comparison further down needs them.
        bool old_empty[256], new_empty[256], kept[256] = {};
        for (int c = 0; c < 256; ++c) {
            old_empty[c] = diff_code_is_empty(old_tiles, c);
            new_empty[c] = diff_code_is_empty(new_tiles, c);
        }
        // Row by row, x fastest, levels upward: the rows come out sorted. Only cells and levels that
        // one of the maps has are visited, so that a tall map against a wide one costs their cells, not
        // the rectangle around both.
        const auto reach = [](const map_data& map, std::int64_t y) -> std::int64_t {
            return y < map.height ? std::max(map.width, 0) : 0;
        };
        const auto levels_at = [](const map_data& map, std::int64_t x, std::int64_t y) -> std::int64_t {
            return x < map.width && y < map.height ? std::max(map.depth, 0) : 0;
        };
        for (std::int64_t y = 0; y < height; ++y) {
            // A map of 1 x 100 cells against one of 100 x 1 visits 100 cells in row 0 and one in
            // each of the other 99 rows: 199 instead of 10000.
            const std::int64_t row_width = std::max(reach(old_map, y), reach(new_map, y));
            for (std::int64_t x = 0; x < row_width; ++x) {
                bool changed = false;
                const std::int64_t cell_depth = std::max(levels_at(old_map, x, y), levels_at(new_map, x, y));
                for (std::int64_t k = 0; k < cell_depth; ++k) {
                    const std::int32_t o = code_at(old_map, x, y, k), n = code_at(new_map, x, y, k);
                    // Both can be diff_absent when a map states sizes but has no cells. That value
                    // is no index into `kept`, hence the test.
                    if (o == n) {
                        if (o != diff_absent) kept[o] = true;
                        continue;
                    }
                    diff_level_counts& counts = d.levels[static_cast<std::size_t>(k)];
                    // The test for diff_absent comes first because it is no index into the tables.
                    // An absent level counts as empty: from 0 to a drawn code is added, from a
                    // drawn code to absent is removed, from absent to 0 is one_sided. Two codes
                    // that both draw, or two different empty codes, count as replaced.
                    const bool oe = o == diff_absent || old_empty[o];
                    const bool ne = n == diff_absent || new_empty[n];
                    if (oe && !ne)
                        ++counts.added;
                    else if (!oe && ne)
                        ++counts.removed;
                    else if (o == diff_absent || n == diff_absent)
                        ++counts.one_sided;
                    else
                        ++counts.replaced;
                    d.rows.push_back({static_cast<std::int32_t>(x), static_cast<std::int32_t>(y),
                                      static_cast<std::int32_t>(k), o, n});
                    changed = true;
                }
                // A cell counts once, however many of its levels changed.
                if (changed) {
                    ++d.cells_changed;
                    widen(&d.box, static_cast<std::int32_t>(x), static_cast<std::int32_t>(y));
                }
            }
        }
        bool redrawn[256] = {};
        for (int c = 0; c < 256; ++c) {
            // Only codes that stayed in place somewhere matter: where a code came or went, the
            // rows already tell of the change. The list comes out in ascending order.
            if (kept[c] && !diff_tiles_draw_alike(old_tiles, new_tiles, c)) {
                redrawn[c] = true;
                d.redrawn_codes.push_back(static_cast<std::uint8_t>(c));
            }
        }
        // This needs a second walk, because which codes are redrawn is known only once the first
        // has found all the kept ones. A kept code lies within both maps, so their common part is
        // enough.
        if (!d.redrawn_codes.empty()) {
            const std::int64_t common_w = std::min(old_map.width, new_map.width);
            const std::int64_t common_h = std::min(old_map.height, new_map.height);
            const std::int64_t common_d = std::min(old_map.depth, new_map.depth);
            for (std::int64_t y = 0; y < common_h; ++y) {
                for (std::int64_t x = 0; x < common_w; ++x) {
                    bool any = false;
                    for (std::int64_t k = 0; k < common_d; ++k) {
                        const std::int32_t o = code_at(old_map, x, y, k);
                        // `o` is a real code by the time it is used as an index: a redrawn code
                        // was found in both maps, so both have cells, and the loops stay inside
                        // both sizes.
                        if (o != code_at(new_map, x, y, k) || !redrawn[o]) continue;
                        ++d.redrawn_levels;
                        any = true;
                    }
                    if (!any) continue;
                    ++d.redrawn_cells;
                    widen(&d.redrawn_box, static_cast<std::int32_t>(x), static_cast<std::int32_t>(y));
                }
            }
        }
        *diff = std::move(d);
        return diff_ok;
    } catch (const std::bad_alloc&) {
    } catch (const std::length_error&) {
    }
    // Both handlers above end up here, with the caller's record untouched.
    return diff_no_memory;
}

// Equal cells are not enough: a code that draws differently with the new tiles also makes the maps
// differ, even when there are no rows.
bool maps_are_same(const map_diff& diff) {
    // Sizes count even where no cell differs: maps without cells, or with no level.
    return diff.old_width == diff.new_width && diff.old_height == diff.new_height &&
           diff.old_depth == diff.new_depth && diff.rows.empty() && diff.redrawn_codes.empty();
}

namespace {

std::string size_text(std::int32_t w, std::int32_t h, std::int32_t d) {
    return std::to_string(w) + " x " + std::to_string(h) + " cells, " + std::to_string(d) +
           (d == 1 ? " level" : " levels");
}

// Codes 3, 17 and 200 give "3, 17, 200".
std::string codes_text(const std::vector<std::uint8_t>& codes) {
    std::string s;
    for (std::size_t i = 0; i < codes.size(); ++i) s += (i == 0 ? "" : ", ") + std::to_string(codes[i]);
    return s;
}

}  // namespace

std::string diff_summary_text(const map_diff& diff, const diff_names& names) {
    std::string s =
        "old: " + names.old_name + ": " + size_text(diff.old_width, diff.old_height, diff.old_depth) + "\n";
    s += "new: " + names.new_name + ": " + size_text(diff.new_width, diff.new_height, diff.new_depth) + "\n";
    if (maps_are_same(diff)) {
        s += "the maps are the same\n";
        if (!names.same_bytes) s += "the files differ only in how their columns are laid out\n";
        return s;
    }
    // The cells of either map.
    const std::int64_t cells =
        std::int64_t{diff.old_width} * diff.old_height + std::int64_t{diff.new_width} * diff.new_height -
        std::int64_t{std::min(diff.old_width, diff.new_width)} * std::min(diff.old_height, diff.new_height);
    s += "cells changed: " + std::to_string(diff.cells_changed) + " of " + std::to_string(cells) + "\n";
    s += "levels changed: " + std::to_string(diff.rows.size()) + "\n";
    for (std::size_t k = 0; k < diff.levels.size(); ++k) {
        const diff_level_counts& c = diff.levels[k];
        // A level without changes gets no line, so the level numbers in the text can have gaps.
        if (c.added + c.removed + c.replaced + c.one_sided == 0) continue;
        s += "level " + std::to_string(k) + ": " + std::to_string(c.added) + " added, " +
             std::to_string(c.removed) + " removed, " + std::to_string(c.replaced) + " replaced";
        if (c.one_sided != 0)
            s += ", " + std::to_string(c.one_sided) + " empty in one map and absent from the other";
        s += "\n";
    }
    if (!box_empty(diff.box))
        s += "changed cells: x " + std::to_string(diff.box.x0) + " to " + std::to_string(diff.box.x1) +
             ", y " + std::to_string(diff.box.y0) + " to " + std::to_string(diff.box.y1) + "\n";
    if (!diff.redrawn_codes.empty())
        s += "tile set: " + std::to_string(diff.redrawn_codes.size()) +
             (diff.redrawn_codes.size() == 1 ? " code draws" : " codes draw") +
             " differently with the new tiles: " + codes_text(diff.redrawn_codes) + " (at " +
             std::to_string(diff.redrawn_levels) + " levels of " + std::to_string(diff.redrawn_cells) +
             " cells)\n";
    return s;
}

int write_diff_csv(std::FILE* fp, const map_diff& diff) {
    if (fp == nullptr) return diff_sink_failed;
    std::fputs("x,y,level,old,new\n", fp);
    for (const diff_row& r : diff.rows) {
        // An absent level stays an empty field, which keeps it apart from code 0. A level added on
        // top with code 7 at (2, 3) reads "2,3,4,,7" for level 4.
        char o[16] = "", n[16] = "";
        if (r.old_code != diff_absent) std::snprintf(o, sizeof o, "%d", r.old_code);
        if (r.new_code != diff_absent) std::snprintf(n, sizeof n, "%d", r.new_code);
        std::fprintf(fp, "%d,%d,%d,%s,%s\n", r.x, r.y, r.level, o, n);
    }
    // The stream's error flag stays set, so one look at the end covers all the writes above. Bytes
    // still in the stream's buffer are not flushed here; their failure shows when the caller
    // flushes or closes it.
    return std::ferror(fp) != 0 ? diff_sink_failed : diff_ok;
}

namespace {

nlohmann::json box_json(const cell_box& box) {
    // An empty box becomes null, so that its meaningless corners do not reach a reader of the
    // JSON.
    if (box_empty(box)) return nullptr;
    return {{"x0", box.x0}, {"y0", box.y0}, {"x1", box.x1}, {"y1", box.y1}};
}

nlohmann::json summary_json(const map_diff& diff, const diff_names& names) {
    nlohmann::json levels = nlohmann::json::array();
    for (std::size_t k = 0; k < diff.levels.size(); ++k) {
        const diff_level_counts& c = diff.levels[k];
        // Every level is listed here, those without changes too, unlike in the text summary.
        levels.push_back({{"level", k},
                          {"added", c.added},
                          {"removed", c.removed},
                          {"replaced", c.replaced},
                          {"oneSided", c.one_sided}});
    }
    // A braced list whose items are all pairs starting with a string becomes a JSON object, which
    // is how the nested names and sizes below turn into objects.
    return {{"old",
             {{"name", names.old_name},
              {"width", diff.old_width},
              {"height", diff.old_height},
              {"depth", diff.old_depth}}},
            {"new",
             {{"name", names.new_name},
              {"width", diff.new_width},
              {"height", diff.new_height},
              {"depth", diff.new_depth}}},
            {"same", maps_are_same(diff)},
            {"sameBytes", names.same_bytes},
            {"cellsChanged", diff.cells_changed},
            {"levelsChanged", diff.rows.size()},
            {"levels", levels},
            {"box", box_json(diff.box)},
            {"redrawnCodes", diff.redrawn_codes},
            {"redrawnLevels", diff.redrawn_levels},
            {"redrawnCells", diff.redrawn_cells}};
}

// null stands for a level that the map does not have, as against code 0, which is a level that is
// there.
nlohmann::json code_json(std::int32_t code) {
    if (code == diff_absent) return nullptr;
    return code;
}

}  // namespace

int write_diff_json(std::FILE* fp, const map_diff& diff, const diff_names& names) {
    if (fp == nullptr) return diff_sink_failed;
    try {
        // The rows go out one at a time, so that a long list never stands whole in memory as JSON.
        std::fprintf(fp, "{\"summary\": %s,\n\"changes\": [", summary_json(diff, names).dump().c_str());
        for (std::size_t i = 0; i < diff.rows.size(); ++i) {
            const diff_row& r = diff.rows[i];
            const nlohmann::json row = {{"x", r.x},
                                        {"y", r.y},
                                        {"level", r.level},
                                        {"old", code_json(r.old_code)},
                                        {"new", code_json(r.new_code)}};
            // The comma goes in front of every row but the first, so the list has none at its end,
            // and without rows it closes as an empty array.
            std::fprintf(fp, "%s\n%s", i == 0 ? "" : ",", row.dump().c_str());
        }
        std::fputs("]}\n", fp);
    } catch (const std::bad_alloc&) {
        return diff_no_memory;
    } catch (const nlohmann::json::exception&) {
        return diff_no_memory;
    }
    return std::ferror(fp) != 0 ? diff_sink_failed : diff_ok;
}

// Gives a script of one assignment, with the summary text, the changes, and the old map's full
// column for each changed cell. old_map must be the old map of the comparison: the bounds are
// tested with the sizes in `diff`, but the cells are read from the map.
std::string diff_web_script(const map_diff& diff, const map_data& old_map, const diff_names& names) {
    nlohmann::json changes = nlohmann::json::array();
    nlohmann::json old_columns = nlohmann::json::object();
    const std::int32_t depth = std::max(diff.old_depth, diff.new_depth);
    for (const diff_row& r : diff.rows) {
        // Numbers and nulls in braces make an array, so each change is five values in this order
        // and not an object.
        changes.push_back({r.x, r.y, r.level, code_json(r.old_code), code_json(r.new_code)});
        const std::string key = std::to_string(r.x) + "," + std::to_string(r.y);
        // A cell has one row for each changed level, but its column is wanted once.
        if (old_columns.contains(key)) continue;
        nlohmann::json column = nlohmann::json::array();
        const bool inside = r.x < diff.old_width && r.y < diff.old_height;
        // The columns all have the depth of the deeper map; levels that the old map lacks, and
        // cells outside it, are null. A change from 2 levels to 4 gives two codes and two nulls.
        for (std::int32_t k = 0; k < depth; ++k) {
            if (!inside || k >= diff.old_depth)
                column.push_back(nullptr);
            else
                column.push_back(old_map.cells[static_cast<std::size_t>(
                    std::int64_t{old_map.depth} * (std::int64_t{r.y} * old_map.width + r.x) + k)]);
        }
        old_columns[key] = std::move(column);
    }
    const nlohmann::json data = {
        {"summary", diff_summary_text(diff, names)}, {"changes", changes}, {"old", old_columns}};
    // Names that are not UTF-8 are shown with replacement characters rather than refused.
    return "window.dorvilekDiff = " + data.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) +
           ";\n";
}

// ---------------------------------------------------------------------------------------------------
// The highlighted picture.

namespace {

// A changed cell's outline: the cell and the level whose ground diamond it is drawn as.
struct outline_cell {
    std::int32_t x, y, level;
};

// The cells of one side to highlight (one byte a cell) and where to outline them.
struct side_marks {
    std::vector<std::uint8_t> cells;
    std::vector<outline_cell> outlines;
};

// Both ends of the range are included.
bool level_drawn(level_range levels, std::int64_t k) { return k >= levels.first && k <= levels.last; }

// Marks what changed on one side: side 0 reads the old codes of the rows, any other value the new
// ones, so `version` has to be the version that belongs to `side`. It first collects the marks and
// the highest marked level of each cell, then turns those levels into outlines.
side_marks mark_side(const map_diff& diff, const diff_version& version, int side, level_range levels) {
    side_marks marks;
    const map_data& map = *version.map;
    const std::int64_t w = std::max(map.width, 0), h = std::max(map.height, 0);
    marks.cells.assign(static_cast<std::size_t>(w * h), 0);
    // The highest marked level of each cell, -1 where nothing is marked.
    std::vector<std::int32_t> top(static_cast<std::size_t>(w * h), -1);
    const auto note = [&](std::int64_t x, std::int64_t y, std::int64_t k) {
        // Rows can lie outside this side's map, because they cover both maps, and changes on
        // levels that are not drawn are not to light up a cell. Past this test the index is within
        // `cells` and `top`.
        if (x >= w || y >= h || k >= map.depth || !level_drawn(levels, k)) return;
        const auto at = static_cast<std::size_t>(y * w + x);
        marks.cells[at] = 1;
        top[at] = std::max(top[at], static_cast<std::int32_t>(k));
    };
    for (const diff_row& r : diff.rows) {
        // A level that this side does not have leaves no mark on it; the other side shows it.
        if ((side == 0 ? r.old_code : r.new_code) == diff_absent) continue;
        note(r.x, r.y, r.level);
    }
    if (!diff.redrawn_codes.empty() && !box_empty(diff.redrawn_box)) {
        bool redrawn[256] = {};
        for (const std::uint8_t c : diff.redrawn_codes) redrawn[c] = true;
        const std::int64_t common_d = std::min(diff.old_depth, diff.new_depth);
        // The redrawn cells lie in the common area; a level there that changed is marked anyway.
        for (std::int64_t y = diff.redrawn_box.y0; y <= diff.redrawn_box.y1 && y < h; ++y) {
            for (std::int64_t x = diff.redrawn_box.x0; x <= diff.redrawn_box.x1 && x < w; ++x) {
                // The box merely encloses the redrawn cells, so others lie in it too, and each
                // column has to be looked at.
                const std::uint8_t* column = map.cells.get() + map.depth * (y * w + x);
                for (std::int64_t k = 0; k < common_d; ++k)
                    if (redrawn[column[k]]) note(x, y, k);
            }
        }
    }
    // The outline lies on the top face of the column as this side shows it up to its highest changed
    // level: the ground diamond of the level above the highest drawn tile that is not empty there, or of
    // the lowest drawn level when all are empty. Added blocks are outlined on top, a removed one where
    // it stood on what is left.
    bool empty[256];
    for (int c = 0; c < 256; ++c) empty[c] = diff_code_is_empty(*version.tiles, c);
    // The range may begin below 0, but a column starts at level 0.
    const std::int64_t lowest = std::max<std::int64_t>(levels.first, 0);
    for (std::int64_t y = 0; y < h; ++y)
        for (std::int64_t x = 0; x < w; ++x) {
            const std::int32_t k = top[static_cast<std::size_t>(y * w + x)];
            if (k < 0) continue;
            const std::uint8_t* column = map.cells.get() + map.depth * (y * w + x);
            std::int64_t ground = lowest;
            // With the highest change at level 4, levels 4 and 3 empty there and level 2 drawn,
            // the outline goes to the ground of level 3.
            for (std::int64_t level = k; level >= lowest; --level) {
                if (empty[column[level]]) continue;
                ground = level + 1;
                break;
            }
            marks.outlines.push_back({static_cast<std::int32_t>(x), static_cast<std::int32_t>(y),
                                      static_cast<std::int32_t>(ground)});
        }
    return marks;
}

}  // namespace

std::vector<std::uint8_t> diff_highlighted_cells(const map_diff& diff, const diff_version& version, int side,
                                                 level_range levels) {
    // An empty result means either a lack of memory or a map without cells, so a caller must look
    // at its size before indexing it.
    try {
        return mark_side(diff, version, side, levels).cells;
    } catch (const std::bad_alloc&) {
    } catch (const std::length_error&) {
    }
    return {};
}

cell_box diff_crop_box(const map_diff& diff) {
    cell_box box = diff.box;
    // Two opposite corners are enough to take in the whole second box. If diff.box is empty, the
    // first widen replaces it.
    if (!box_empty(diff.redrawn_box)) {
        widen(&box, diff.redrawn_box.x0, diff.redrawn_box.y0);
        widen(&box, diff.redrawn_box.x1, diff.redrawn_box.y1);
    }
    // Without any change the box stays empty, which the planners below read as the whole map.
    if (box_empty(box)) return box;
    const std::int32_t w = std::max(diff.old_width, diff.new_width);
    const std::int32_t h = std::max(diff.old_height, diff.new_height);
    // The box is cut to the larger of the two sizes in each direction, so that both halves show
    // the same cells. It can therefore reach past the smaller map, and code that uses it must test
    // against the map at hand.
    box.x0 = std::max(box.x0 - diff_crop_margin, 0), box.y0 = std::max(box.y0 - diff_crop_margin, 0);
    // Added in 64 bits, so that the sum cannot overflow before it is cut to the last column.
    box.x1 =
        static_cast<std::int32_t>(std::min<std::int64_t>(std::int64_t{box.x1} + diff_crop_margin, w - 1));
    box.y1 =
        static_cast<std::int32_t>(std::min<std::int64_t>(std::int64_t{box.y1} + diff_crop_margin, h - 1));
    return box;
}

namespace {

// One half of the picture (the whole of it without side_by_side): the version, its highlighted cells,
// and how its rows are drawn into the bands.
struct diff_half {
    // Neither the map nor the tile set is owned; both must outlive the half.
    const map_data* map = nullptr;
    const map_tiles_rawlist* tiles = nullptr;
    side_marks marks;
    std::int64_t width = 0, height = 0;  // of the half
    std::int64_t x_offset = 0;           // its first column in the picture
    std::int64_t idx_offset = 0;         // bytes into a band row: its palette indexes, then its marks
    std::uint8_t colours[256][3] = {};   // blue, green, red of each index, in full colour
    // For the pixels that belong to no highlighted cell.
    std::uint8_t dimmed[256][3] = {};
    // iso: the plan of the half's window, and each outline's footprint in it, by centre row
    map_band_plan plan{};
    // Kept sorted by centre row, which outline_iso relies on.
    std::vector<cell_footprint> footprints;
    std::int64_t reach = 0;  // the largest half height of a footprint
    // The rows that a highlighted cell's tiles can meet: outside them every pixel is dimmed, and the
    // bands there need no marks drawn.
    std::int64_t marked_begin = 0, marked_end = 0;
    // schematic: the window's picture, drawn whole, and the cells it shows
    bool schematic = false;
    // Pixels along one side of a cell's square; at least 1, since the drawing divides by it.
    std::int32_t cell = 1;
    // Inclusive, and possibly reaching past this half's map.
    cell_box window_cells;
    // One palette index a pixel, row by row; null when there is nothing to draw.
    image_buffer pixels;
};

void fill_colours(diff_half* half) {
    const std::uint8_t* palette = half->tiles->palette.get();
    for (int i = 0; i < 256; ++i) {
        for (int c = 0; c < 3; ++c) {
            // The palette's three bytes are read backwards to give blue first: index 10 takes
            // bytes 32, 31 and 30. Without a palette every colour is black.
            const std::uint32_t v = palette != nullptr ? palette[3 * i + 2 - c] : 0;
            // Capped at 255, since a larger product would wrap to a dark value when narrowed to a
            // byte.
            const auto full = static_cast<std::uint8_t>(std::min<std::uint32_t>(v * game_palette_scale, 255));
            half->colours[i][c] = full;
            half->dimmed[i][c] = diff_dimmed(full);
        }
    }
}

// Whether a size can be passed on as a 32-bit number.
bool fits(std::int64_t v) { return v >= 0 && v <= int32_max; }

// The iso half: its window of the full picture (the crop's cells, or all of it) and the plan that draws
// that window alone.
int plan_iso_half(diff_half* half, const cell_box& crop, level_range levels) {
    const map_data& map = *half->map;
    const map_tiles_rawlist& tiles = *half->tiles;
    const std::int64_t fw = get_tiled_map_full_dimension_w(map, tiles);
    const std::int64_t fh = get_tiled_map_full_dimension_h(map, tiles);
    if (fw < 0 || fh < 0) return diff_too_large;
    std::int64_t left = 0, top = 0, right = fw, bottom = fh;
    if (!box_empty(crop)) {
        // This plan of the full picture is used for measuring alone: it tells where the crop's
        // corner cells lie. The plan that is drawn is made further down, once the window is known.
        const map_band_plan full =
            plan_map_bands_idx(map, tiles, static_cast<std::int32_t>(fw), static_cast<std::int32_t>(fh),
                               static_cast<std::int32_t>(fw / 2), static_cast<std::int32_t>(fh / 2), levels);
        // If the full plan draws nothing, the window stays empty and the half gets no size.
        left = right = top = bottom = 0;
        if (full.draws) {
            // The window holds every tile of the box's cells at the drawn levels: the leftmost cell is
            // the box's bottom-left corner, the rightmost its top-right, and so on. It is not cut to the
            // whole picture, which leaves out the map's western corner: a change there still shows.
            const map_cell_size ref = get_tiled_map_cell_size(tiles);
            // Higher levels lie further up the picture, so the top edge is measured at the last
            // drawn level and the bottom edge at the first.
            const std::int64_t first = full.levels.first, last = full.levels.last;
            const cell_footprint west = plan_cell_footprint(full, crop.x0, crop.y1, first);
            const cell_footprint east = plan_cell_footprint(full, crop.x1, crop.y0, first);
            const cell_footprint north = plan_cell_footprint(full, crop.x0, crop.y0, last);
            const cell_footprint south = plan_cell_footprint(full, crop.x1, crop.y1, first);
            // Leads from a footprint's centre to the tile's first row. With tiles 40 rows high and
            // a half height of 8 it is 32, so a centre at row 100 means a tile from row 68 up to,
            // not including, row 108.
            const std::int64_t below = ref.height - north.half_height;  // footprint centre to tile top
            left = west.centre_x - west.half_width;
            right = east.centre_x - east.half_width + ref.width;
            top = north.centre_y - below;
            bottom = south.centre_y - below + ref.height;
            // Keeps the sizes from going negative.
            right = std::max(right, left), bottom = std::max(bottom, top);
        }
    }
    half->width = right - left, half->height = bottom - top;
    // Moves the origin so that the window's corner becomes the half's first pixel, allowing for
    // the smaller picture size given to the plan. For the whole picture this gives fw / 2 and fh /
    // 2 again, as in the measuring plan. With fw = 1000 and a window from 300 to 500 it gives 500
    // - 300 + 400 = 600; with fh = 600 and rows 100 to 300 it gives 300 + 300 - 100 - 100 = 400.
    const std::int64_t x0 = fw / 2 - left - (half->width - fw) / 2;
    const std::int64_t y0 = fh / 2 + fh / 2 - top - half->height / 2;
    // The origin may lie outside the window on either side, so it is tested against both signs,
    // while the sizes must not be negative.
    if (!fits(half->width) || !fits(half->height) || x0 < -int32_max || x0 > int32_max || y0 < -int32_max ||
        y0 > int32_max)
        return diff_too_large;
    half->plan = plan_map_bands_idx(map, tiles, static_cast<std::int32_t>(half->width),
                                    static_cast<std::int32_t>(half->height), static_cast<std::int32_t>(x0),
                                    static_cast<std::int32_t>(y0), levels);
    if (half->plan.draws) {
        const map_band_plan& plan = half->plan;
        const std::int64_t below =
            get_tiled_map_cell_size(tiles).height - plan_cell_footprint(plan, 0, 0, 0).half_height;
        // The range starts inside out, so that the first outline sets both ends.
        half->marked_begin = std::numeric_limits<std::int64_t>::max();
        half->marked_end = std::numeric_limits<std::int64_t>::min();
        for (const outline_cell& o : half->marks.outlines) {
            const cell_footprint f = plan_cell_footprint(plan, o.x, o.y, o.level);
            half->footprints.push_back(f);
            // One row more than the half height, so that the search in outline_iso starts early
            // rather than late.
            half->reach = std::max(half->reach, f.half_height + 1);
            // A mark holds for the cell's whole column, so the rows run from its tile at the last
            // drawn level down to its tile at the first, and not just around the outlined one.
            const std::int64_t top_tile =
                plan_cell_footprint(plan, o.x, o.y, plan.levels.last).centre_y - below;
            const std::int64_t low_tile =
                plan_cell_footprint(plan, o.x, o.y, plan.levels.first).centre_y - below;
            half->marked_begin = std::min(half->marked_begin, top_tile + plan.reach_begin);
            half->marked_end = std::max(half->marked_end, low_tile + plan.reach_end);
        }
        // Without outlines the inside-out range is replaced by an empty one.
        if (half->marks.outlines.empty()) half->marked_begin = half->marked_end = 0;
        // Sorted so that a band can find its first footprint by a binary search.
        std::sort(half->footprints.begin(), half->footprints.end(),
                  [](const cell_footprint& a, const cell_footprint& b) { return a.centre_y < b.centre_y; });
    }
    return diff_ok;
}

// The schematic half: the crop's cells (or all) drawn whole from a map of those cells alone, since a
// schematic cell shows its own column only.
int plan_schematic_half(diff_half* half, const cell_box& crop, std::int32_t cell) {
    const map_data& map = *half->map;
    half->schematic = true;
    half->cell = cell;
    cell_box window = crop;
    // A map without cells gives a box that ends at -1, and thus a size of 0 below.
    if (box_empty(window)) window = {0, 0, map.width - 1, map.height - 1};
    half->window_cells = window;
    const std::int64_t bw = std::int64_t{window.x1} - window.x0 + 1,
                       bh = std::int64_t{window.y1} - window.y0 + 1;
    // Cells 3 to 7 at 8 pixels a cell are 5 * 8 = 40 pixels.
    half->width = std::max<std::int64_t>(bw, 0) * cell, half->height = std::max<std::int64_t>(bh, 0) * cell;
    if (!fits(half->width) || !fits(half->height)) return diff_too_large;
    // There is nothing to render, and `pixels` stays null. A map without levels keeps its size,
    // though, and its area shows the background, since the band comes cleared.
    if (half->width == 0 || half->height == 0 || map.depth <= 0) return diff_ok;
    const std::int64_t d = map.depth;
    map_data part{static_cast<std::int32_t>(bw), static_cast<std::int32_t>(bh), map.depth, nullptr};
    // Zeroed, so that window cells outside this version's map hold code 0 and need no copying.
    part.cells.reset(new (std::nothrow) std::uint8_t[static_cast<std::size_t>(bw * bh * d)]());
    if (!part.cells) return diff_no_memory;
    for (std::int64_t y = 0; y < bh; ++y) {
        for (std::int64_t x = 0; x < bw; ++x) {
            // From window to map position; the window may reach past the map, and those cells are
            // skipped before the copy would read outside it.
            const std::int64_t mx = window.x0 + x, my = window.y0 + y;
            if (mx >= map.width || my >= map.height) continue;
            std::memcpy(part.cells.get() + d * (y * bw + x), map.cells.get() + d * (my * map.width + mx),
                        static_cast<std::size_t>(d));
        }
    }
    view_settings settings;
    settings.view = view_kind::schematic;
    settings.cell = cell;
    view_picture picture;
    const int rendered = render_view(part, *half->tiles, settings, &picture);
    if (rendered == view_too_large) return diff_too_large;
    if (rendered != view_ok) return diff_no_memory;
    // Cells that this version does not have show the background.
    for (std::int64_t y = 0; y < half->height; ++y) {
        for (std::int64_t x = 0; x < half->width; ++x) {
            if (window.x0 + x / cell < map.width && window.y0 + y / cell < map.height) continue;
            picture.pixels[static_cast<std::size_t>(y * half->width + x)] = 0;
        }
    }
    // The half takes over the picture's memory, which then lives until the halves are released.
    half->pixels = std::move(picture.pixels);
    return diff_ok;
}

// Everything the bands of the picture share.
struct diff_band_source {
    // Not owned: the halves belong to stream_diff_picture, which outlives the streaming.
    diff_half* halves;
    int count;
    std::int64_t width;  // of the picture
    std::int64_t gap_x;  // first column of the gap, or -1
};

void put(std::uint8_t* pixel, const std::uint8_t* rgb) {
    pixel[0] = rgb[0], pixel[1] = rgb[1], pixel[2] = rgb[2];
}

// Outlines the ground diamonds of the half's changed cells over rows [y_begin, y_end).
void outline_iso(const diff_half& half, std::uint8_t* band, std::int64_t stride, std::int64_t y_begin,
                 std::int64_t y_end) {
    // Finds the first diamond that can reach into the band. With a reach of 9 and a band from row
    // 64, those with a centre above row 55 are passed over.
    const auto first =
        std::lower_bound(half.footprints.begin(), half.footprints.end(), y_begin - half.reach,
                         [](const cell_footprint& f, std::int64_t y) { return f.centre_y < y; });
    const auto plot = [&](std::int64_t x, std::int64_t y) {
        // Also cuts at the half's sides, so that an outline does not run into the gap or the other
        // half.
        if (x < 0 || x >= half.width || y < y_begin || y >= y_end || y >= half.height) return;
        put(band + (y - y_begin) * stride + 3 * (half.x_offset + x), diff_outline_rgb);
    };
    // The list is sorted by centre, so the walk ends at the first diamond that starts below the
    // band.
    for (auto f = first; f != half.footprints.end() && f->centre_y - f->half_height < y_end; ++f) {
        const std::int64_t hh = f->half_height, hw = f->half_width;
        for (std::int64_t dy = -hh; dy <= hh; ++dy) {
            const std::int64_t y = f->centre_y + dy;
            if (y < y_begin || y >= y_end) continue;
            // Half the diamond's width at this row. For a half width of 16 and a half height of 8
            // it is 16 at the centre, 8 four rows off and 0 at the tips; four rows off, the
            // columns drawn are 9 and 8 left of the centre and 7 and 8 right of it.
            const std::int64_t d = hh > 0 ? hw * (hh - (dy < 0 ? -dy : dy)) / hh : hw;
            // Two pixels a side: the edges fall two columns a row.
            for (const std::int64_t x :
                 {f->centre_x - d - 1, f->centre_x - d, f->centre_x + d - 1, f->centre_x + d})
                plot(x, y);
        }
    }
}

// Works in three steps that build on each other: palette indexes and marks go into the space
// behind the picture's row, the colours are then chosen from them, and the outlines are painted
// over the colours last.
void draw_half_band(const diff_half& half, std::uint8_t* band, std::int64_t stride, std::int64_t y_begin,
                    std::int64_t y_end, std::int64_t rgb_bytes) {
    // Each half has its own stretch of the row's extra bytes, one index a pixel and then one mark
    // a pixel, so the halves do not overwrite each other.
    std::uint8_t* indexes = band + rgb_bytes + half.idx_offset;
    std::uint8_t* marks = indexes + half.width;
    const std::int64_t rows_end = std::min(y_end, half.height);
    if (!half.schematic) {
        draw_planned_band_idx(half.plan, indexes, stride, y_begin, y_end);
        // The band comes cleared: rows no highlighted cell can meet keep marks of 0.
        if (y_begin < half.marked_end && half.marked_begin < y_end)
            draw_planned_band_marks(half.plan, half.marks.cells.data(), marks, stride, y_begin, y_end);
    } else if (half.pixels) {
        // The marks are indexed by the map's own width, not the window's, and a cell past the
        // map's edge has none.
        const std::int64_t map_w = half.map->width, map_h = half.map->height;
        for (std::int64_t y = y_begin; y < rows_end; ++y) {
            std::memcpy(indexes + (y - y_begin) * stride, half.pixels.get() + y * half.width,
                        static_cast<std::size_t>(half.width));
            const std::int64_t my = half.window_cells.y0 + y / half.cell;
            std::uint8_t* row_marks = marks + (y - y_begin) * stride;
            for (std::int64_t x = 0; x < half.width; ++x) {
                const std::int64_t mx = half.window_cells.x0 + x / half.cell;
                row_marks[x] = mx < map_w && my < map_h
                                   ? half.marks.cells[static_cast<std::size_t>(my * map_w + mx)]
                                   : 0;
            }
        }
    }
    for (std::int64_t y = y_begin; y < y_end; ++y) {
        std::uint8_t* row = band + (y - y_begin) * stride;
        const std::uint8_t* row_indexes = indexes + (y - y_begin) * stride;
        const std::uint8_t* row_marks = marks + (y - y_begin) * stride;
        std::uint8_t* out = row + 3 * half.x_offset;
        // The mark picks between two ready-made tables, so no colour is computed for each pixel.
        for (std::int64_t x = 0; x < half.width; ++x)
            put(out + 3 * x, row_marks[x] != 0 ? half.colours[row_indexes[x]] : half.dimmed[row_indexes[x]]);
    }
    if (!half.schematic) {
        outline_iso(half, band, stride, y_begin, y_end);
        return;
    }
    // Schematic: a square around each highlighted cell.
    const std::int64_t s = half.cell;
    for (std::int64_t y = y_begin; y < rows_end; ++y) {
        // With 8 pixels a cell, row 21 is row 5 within the window's cell row 2.
        const std::int64_t j = y / s, in_y = y % s;
        const std::int64_t my = half.window_cells.y0 + j;
        // Nothing of the map is here to outline, and the index into the marks below would run past
        // their end.
        if (my >= half.map->height) continue;
        std::uint8_t* out = band + (y - y_begin) * stride + 3 * half.x_offset;
        for (std::int64_t i = 0; i * s < half.width; ++i) {
            const std::int64_t mx = half.window_cells.x0 + i;
            if (mx >= half.map->width ||
                half.marks.cells[static_cast<std::size_t>(my * half.map->width + mx)] == 0)
                continue;
            // The first and last row of a cell are painted right across, the others at both ends
            // only. With one pixel a cell, the whole cell takes the outline's colour.
            if (in_y == 0 || in_y == s - 1) {
                for (std::int64_t x = i * s; x < (i + 1) * s; ++x) put(out + 3 * x, diff_outline_rgb);
            } else {
                put(out + 3 * (i * s), diff_outline_rgb);
                put(out + 3 * ((i + 1) * s - 1), diff_outline_rgb);
            }
        }
    }
}

// The drawing callback of stream_bands. It reads the shared source without changing it and writes
// to its own band alone, so a band's result does not depend on which others were drawn before.
void draw_diff_band(const void* context, std::uint8_t* band, std::int64_t stride, std::int64_t y_begin,
                    std::int64_t y_end) {
    const auto& source = *static_cast<const diff_band_source*>(context);
    const std::int64_t rgb_bytes = 3 * source.width;
    for (int h = 0; h < source.count; ++h)
        draw_half_band(source.halves[h], band, stride, y_begin, y_end, rgb_bytes);
    // Below a shorter half, and in the gap: the background, dimmed, and the gap's colour.
    for (int h = 0; h < source.count; ++h) {
        const diff_half& half = source.halves[h];
        for (std::int64_t y = std::max(y_begin, half.height); y < y_end; ++y) {
            std::uint8_t* out = band + (y - y_begin) * stride + 3 * half.x_offset;
            for (std::int64_t x = 0; x < half.width; ++x) put(out + 3 * x, half.dimmed[0]);
        }
    }
    // A picture of one half has no gap.
    if (source.gap_x < 0) return;
    for (std::int64_t y = y_begin; y < y_end; ++y) {
        std::uint8_t* out = band + (y - y_begin) * stride + 3 * source.gap_x;
        for (std::int64_t x = 0; x < diff_gap_pixels; ++x) put(out + 3 * x, diff_gap_rgb);
    }
}

// Hands the bands' pictures on: each band row starts with the picture's row, followed by the halves'
// indexes and marks, which stay behind.
struct diff_band_sink {
    view_sink sink;
    std::int64_t row_bytes;
};

int take_diff_bands(void* context, const iovec* bands, std::int32_t count) {
    const auto& target = *static_cast<const diff_band_sink*>(context);
    for (std::int32_t b = 0; b < count; ++b) {
        // The stride passed to the sink includes the extra bytes, so the sink must take 3 bytes
        // for each pixel of the width and then step on by row_bytes.
        const auto rows = static_cast<std::int64_t>(bands[b].iov_len) / target.row_bytes;
        if (target.sink.rows(target.sink.context, static_cast<const std::uint8_t*>(bands[b].iov_base),
                             target.row_bytes, rows) != 0)
            return 1;
    }
    // Any non-zero answer of the sink ends the loop above with 1, so no later band in this call is
    // handed on.
    return 0;
}

// Places the halves in the picture, creates the band memory, announces the size to the sink and
// then streams. It changes the offsets in the halves, so this must be done before any band is
// drawn.
int stream_halves(diff_half* halves, int count, const diff_picture_settings& settings, band_order order,
                  const view_sink& sink) {
    std::int64_t width = 0, height = 0, extra = 0;
    std::int64_t gap_x = -1;
    for (int h = 0; h < count; ++h) {
        // The gap goes between halves, so one half alone leaves gap_x at -1.
        if (h > 0) {
            gap_x = width;
            width += diff_gap_pixels;
        }
        halves[h].x_offset = width;
        halves[h].idx_offset = extra;
        width += halves[h].width;
        // Two bytes for each pixel of the half: an index and a mark. Halves 100 and 60 pixels wide
        // start at 0 and 200 in the extra bytes, which come to 320 in a row.
        extra += 2 * halves[h].width;
        height = std::max(height, halves[h].height);
    }
    // The sink takes both sizes as 32-bit numbers. Two halves that each fit can still be too wide
    // together.
    if (width > int32_max || height > int32_max) return diff_too_large;
    if (width == 0 || height == 0) {
        // A picture needs a pixel: an empty window gives one of the background, with no half and no
        // gap in it.
        width = height = 1;
        extra = 0;
        gap_x = -1;
        for (int h = 0; h < count; ++h) halves[h].width = halves[h].height = halves[h].x_offset = 0;
    }
    const std::int64_t row_bytes = 3 * width + extra;
    // The limit is unsigned and would turn negative in the cast if it were larger than the signed
    // maximum.
    const auto max = static_cast<std::int64_t>(
        std::min<std::uint64_t>(settings.max_bytes, std::numeric_limits<std::int64_t>::max()));
    band_ring ring{};
    const std::int32_t threads = band_thread_count();
    // If the bands for all threads cannot be had, one thread is tried before giving up.
    if (create_band_ring(&ring, row_bytes, height, threads, max) != band_ok &&
        (threads == 1 || create_band_ring(&ring, row_bytes, height, 1, max) != band_ok))
        return diff_no_memory;
    // Called after the band memory is there, so that a lack of memory is reported before the sink
    // has been given anything.
    if (sink.begin(sink.context, static_cast<std::int32_t>(width), static_cast<std::int32_t>(height), 3) != 0)
        return diff_sink_failed;
    // Both records live on this stack frame, and the callbacks hold pointers to them until
    // stream_bands returns.
    diff_band_source source{halves, count, width, gap_x};
    diff_band_sink target{sink, row_bytes};
    if (stream_bands(&ring, order, {draw_diff_band, &source}, {take_diff_bands, &target}) != band_ok)
        return diff_sink_failed;
    return diff_ok;
}

}  // namespace

int stream_diff_picture(const map_diff& diff, const diff_version& old_version,
                        const diff_version& new_version, const diff_picture_settings& settings,
                        band_order order, view_sink sink) {
    // Checked before any planning, since both callbacks are called without a further test.
    if (sink.begin == nullptr || sink.rows == nullptr) return diff_sink_failed;
    if (settings.view != view_kind::iso && settings.view != view_kind::schematic) return diff_bad_settings;
    if (old_version.map == nullptr || old_version.tiles == nullptr || new_version.map == nullptr ||
        new_version.tiles == nullptr)
        return diff_bad_settings;
    try {
        // One crop serves both halves, so that the same cells stand side by side. The default box
        // is empty and asks for the whole map.
        const cell_box crop = settings.crop ? diff_crop_box(diff) : cell_box{};
        const int count = settings.side_by_side ? 2 : 1;
        // With a single half, the new version is the one shown.
        const diff_version* versions[2] = {settings.side_by_side ? &old_version : &new_version, &new_version};
        // Two are made even when one is used; the second then stays unplanned and is not looked
        // at.
        std::unique_ptr<diff_half[]> halves(new (std::nothrow) diff_half[2]);
        if (!halves) return diff_no_memory;
        for (int h = 0; h < count; ++h) {
            diff_half& half = halves[h];
            half.map = versions[h]->map;
            half.tiles = versions[h]->tiles;
            // Told apart by address, so the two versions should be separate objects: the same one
            // passed twice would be marked as the old side both times.
            const int side = versions[h] == &old_version ? 0 : 1;
            // The marks come before the plan, since plan_iso_half places the outlines found here.
            half.marks = mark_side(diff, *versions[h], side, settings.levels);
            fill_colours(&half);
            // A cell size below 1 is raised to 1, because the schematic drawing divides by it.
            const int planned = settings.view == view_kind::iso
                                    ? plan_iso_half(&half, crop, settings.levels)
                                    : plan_schematic_half(&half, crop, std::max(settings.cell, 1));
            // Nothing has reached the sink yet, so a half that cannot be planned leaves no partial
            // picture behind.
            if (planned != diff_ok) return planned;
        }
        return stream_halves(halves.get(), count, settings, order, sink);
    } catch (const std::bad_alloc&) {
    } catch (const std::length_error&) {
    }
    // Reached from both handlers; the halves have been released by then.
    return diff_no_memory;
}
