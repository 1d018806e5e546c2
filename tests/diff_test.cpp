// dorvilek-diff run as a user runs it: pairs of maps and what the summary, the list and the exit code
// say of them; the highlighted picture pixel by pixel; errors, each with its own exit code.
#include <gtest/gtest.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <sstream>

#include "common.h"
#include "dorvilek.h"
#include "fileio.h"
#include "mapdiff.h"
#include "png_files.h"
#include "reference.h"
#include "scratch.h"

namespace {

using fixtures::bytes;

// Code 1 is an answer and not an error. Code 8, for running out of memory, has no name here and is
// compared as a number in the memory test.
constexpr int exit_same = 0, exit_different = 1, exit_usage = 2, exit_map_unreadable = 3, exit_not_a_map = 4,
              exit_tiles = 5, exit_palette = 6, exit_unpack = 7, exit_write = 9, exit_same_file = 10;

// A map as the test knows it: its sizes and cells, and the file that stores it.
struct side_map {
    std::int32_t width = 0, height = 0, depth = 0;
    // The level runs fastest, then x, then y: level k of cell (x, y) is at depth * (y * width + x)
    // + k. In a 12 wide map of 3 levels, cell (4, 3) starts at 3 * 40 = 120.
    bytes cells;
    // Must be rebuilt whenever the cells change, which set() does. A test may also replace it
    // alone to store the same cells in another layout.
    bytes file;

    // Answers -1 outside the map, which no stored code can be, so maps of unlike sizes can be
    // compared over the larger one. Negative coordinates are not caught.
    std::int32_t at(std::int32_t x, std::int32_t y, std::int32_t k) const {
        if (x >= width || y >= height || k >= depth) return -1;
        return cells[static_cast<std::size_t>(depth * (y * width + x) + k)];
    }
    // The place must lie inside the map. The file is made anew from the cells, so a layout put
    // into `file` by hand before this call is lost.
    void set(std::int32_t x, std::int32_t y, std::int32_t k, std::uint8_t code) {
        cells[static_cast<std::size_t>(depth * (y * width + x) + k)] = code;
        file = fixtures::make_map_file(width, height, depth, cells);
    }
};

side_map make_side(std::int32_t width, std::int32_t height, std::int32_t depth) {
    // The code of a cell depends on its position only, not on the map's sizes, so two maps from
    // here agree wherever both have the cell and level. That lets the tests on sizes find changes
    // only at the edges.
    side_map m{width, height, depth, {}, {}};
    for (std::int32_t y = 0; y < height; ++y)
        for (std::int32_t x = 0; x < width; ++x)
            for (std::int32_t k = 0; k < depth; ++k) {
                // Ground everywhere, a block on some cells, a higher one on fewer: no symmetry.
                const std::int32_t c = y * 7 + x * 3;
                // Cell (4, 3) has c = 33: the ground is 1 + 33 % 3 = 1, level 1 is empty as 33 is
                // no multiple of 5, and level 2 is 5 as it is a multiple of 11. Levels above 2
                // follow the rule of level 2.
                m.cells.push_back(static_cast<std::uint8_t>(k == 0   ? 1 + c % 3
                                                            : k == 1 ? (c % 5 == 0 ? 4 : 0)
                                                                     : (c % 11 == 0 ? 5 : 0)));
            }
    m.file = fixtures::make_map_file(width, height, depth, m.cells);
    return m;
}

// The same cells stored column by column in reverse order, with bytes between them no entry names.
bytes laid_out_in_reverse(const side_map& m) {
    const std::int32_t n = m.width * m.height;
    // One offset for each cell, in the normal cell order; only the columns they point to are
    // stored the other way round.
    std::vector<std::int32_t> entries(static_cast<std::size_t>(n));
    bytes tail;
    for (std::int32_t c = n - 1; c >= 0; --c) {
        // The filler byte has to go in before the offset is taken, so that the offset names the
        // first byte of the column and not the filler.
        tail.push_back(0xEE);
        // Offsets count from the start of the table, which takes 4 * n bytes. With 12 x 10 cells
        // of 3 levels, the last cell gets 480 + 1 = 481 and the one before it 485.
        entries[static_cast<std::size_t>(c)] = 4 * n + static_cast<std::int32_t>(tail.size());
        tail.insert(tail.end(), m.cells.begin() + m.depth * c, m.cells.begin() + m.depth * (c + 1));
    }
    return fixtures::make_map_file_raw(m.width, m.height, m.depth, entries, tail);
}

// Tiles of the fixture: 0 and 6 transparent (empty codes), 1 to 5 and 7 blocks; codes above 7 have no
// tile drawn and are empty too.
std::vector<fixtures::picture> fixture_tiles() {
    std::vector<fixtures::picture> tiles;
    // Each block gets three colours of its own: t + 1, t + 5 and t + 8. Tile 3 uses 4, 8 and 11,
    // and no other tile uses 4, which the recoloured palette below relies on.
    for (int t = 0; t < 8; ++t)
        tiles.push_back(fixtures::iso_block(static_cast<std::uint8_t>(t + 1),
                                            static_cast<std::uint8_t>(t + 5),
                                            static_cast<std::uint8_t>(t + 8), 16));
    // Codes 0 and 6 get a fully transparent tile, so there are two different empty codes and a
    // change from one to the other can be tested.
    tiles[0] = tiles[6] = fixtures::filled_picture(64, 48, fixtures::transparent);
    return tiles;
}

// An absent level, -1, counts as empty too, so a tile on a level the other map lacks is an added
// or removed one.
bool empty_code(std::int32_t code) { return code <= 0 || code == 6 || code > 7; }

// One changed level as the test computes it from both maps' cells.
struct change {
    std::int32_t x, y, level, old_code, new_code;  // -1 where that map has no such level
    // Lets whole lists be compared with EXPECT_EQ; all five members must match.
    bool operator==(const change&) const = default;
};

std::vector<change> changes_between(const side_map& a, const side_map& b) {
    std::vector<change> out;
    // The larger size in each direction covers every cell and level of either map. A place that
    // neither map has reads -1 on both sides and gives no change.
    const std::int32_t w = std::max(a.width, b.width), h = std::max(a.height, b.height),
                       d = std::max(a.depth, b.depth);
    // The order, rows, then x, then level, is part of the result: the expected lists print it as
    // it is, and the summary relies on the changes of one cell standing together.
    for (std::int32_t y = 0; y < h; ++y)
        for (std::int32_t x = 0; x < w; ++x)
            for (std::int32_t k = 0; k < d; ++k)
                if (a.at(x, y, k) != b.at(x, y, k)) out.push_back({x, y, k, a.at(x, y, k), b.at(x, y, k)});
    return out;
}

std::string sizes(const side_map& m) {
    return std::to_string(m.width) + " x " + std::to_string(m.height) + " cells, " + std::to_string(m.depth) +
           (m.depth == 1 ? " level" : " levels");
}

// The summary as the program prints it, from the changes; `redrawn` the codes whose tiles changed.
std::string expected_summary(const side_map& a, const side_map& b, const std::vector<change>& changes,
                             const std::vector<int>& redrawn, bool same_bytes) {
    std::string s = "old: old.map: " + sizes(a) + "\nnew: new.map: " + sizes(b) + "\n";
    // Needed apart from the changes: two maps without cells have no changes, yet are not the same
    // when their sizes differ.
    const bool same_sizes = a.width == b.width && a.height == b.height && a.depth == b.depth;
    if (changes.empty() && redrawn.empty() && same_sizes)
        return s + "the maps are the same\n" +
               (same_bytes ? "" : "the files differ only in how their columns are laid out\n");
    std::vector<std::int64_t> cells;
    // Starting values that the first change replaces in all four places. They are only printed
    // when there is a change.
    std::int32_t x0 = INT32_MAX, y0 = INT32_MAX, x1 = -1, y1 = -1;
    struct counts {
        int added = 0, removed = 0, replaced = 0, one_sided = 0;
    };
    std::vector<counts> levels(static_cast<std::size_t>(std::max(a.depth, b.depth)));
    for (const change& c : changes) {
        // Row and column in one number: (4, 3) becomes 300004. It is unique as long as x stays
        // below 100000. The changes of a cell follow each other, so looking at the last key is
        // enough to count the cell once.
        const std::int64_t cell = std::int64_t{c.y} * 100000 + c.x;
        if (cells.empty() || cells.back() != cell) cells.push_back(cell);
        x0 = std::min(x0, c.x), x1 = std::max(x1, c.x), y0 = std::min(y0, c.y), y1 = std::max(y1, c.y);
        counts& n = levels[static_cast<std::size_t>(c.level)];
        const bool oe = empty_code(c.old_code), ne = empty_code(c.new_code);
        // The order of the cases matters. From 0 or from an absent level to 4 is added, and the
        // reverse is removed. What is left has tiles on both sides or on neither: absent against 0
        // is one-sided, while 0 against 6 counts as replaced.
        if (oe && !ne)
            ++n.added;
        else if (!oe && ne)
            ++n.removed;
        else if (c.old_code < 0 || c.new_code < 0)
            ++n.one_sided;
        else
            ++n.replaced;
    }
    // The cells of either map.
    const std::int64_t all = std::int64_t{a.width} * a.height + std::int64_t{b.width} * b.height -
                             std::int64_t{std::min(a.width, b.width)} * std::min(a.height, b.height);
    // The cells both maps share are counted once: 12 x 10 against 15 x 8 gives 120 + 120 - 12 * 8
    // = 144.
    s += "cells changed: " + std::to_string(cells.size()) + " of " + std::to_string(all) + "\n";
    s += "levels changed: " + std::to_string(changes.size()) + "\n";
    for (std::size_t k = 0; k < levels.size(); ++k) {
        const counts& n = levels[k];
        // A level without changes gets no line, so the level numbers in the summary may have gaps.
        if (n.added + n.removed + n.replaced + n.one_sided == 0) continue;
        s += "level " + std::to_string(k) + ": " + std::to_string(n.added) + " added, " +
             std::to_string(n.removed) + " removed, " + std::to_string(n.replaced) + " replaced";
        if (n.one_sided != 0)
            s += ", " + std::to_string(n.one_sided) + " empty in one map and absent from the other";
        s += "\n";
    }
    if (!changes.empty())
        s += "changed cells: x " + std::to_string(x0) + " to " + std::to_string(x1) + ", y " +
             std::to_string(y0) + " to " + std::to_string(y1) + "\n";
    if (!redrawn.empty()) {
        // Counts only levels where both maps hold the same redrawn code, within the part both maps
        // cover. A level whose code changed is already among the changes.
        int kept_levels = 0, kept_cells = 0;
        for (std::int32_t y = 0; y < std::min(a.height, b.height); ++y)
            for (std::int32_t x = 0; x < std::min(a.width, b.width); ++x) {
                int here = 0;
                // Each comparison adds 0 or 1. `here` is the number of redrawn levels in this
                // column, and the cell itself counts once however many there are.
                for (std::int32_t k = 0; k < std::min(a.depth, b.depth); ++k)
                    for (const int code : redrawn) here += a.at(x, y, k) == code && b.at(x, y, k) == code;
                kept_levels += here;
                kept_cells += here > 0;
            }
        std::string codes;
        for (const int code : redrawn) codes += (codes.empty() ? "" : ", ") + std::to_string(code);
        s += "tile set: " + std::to_string(redrawn.size()) +
             (redrawn.size() == 1 ? " code draws" : " codes draw") +
             " differently with the new tiles: " + codes + " (at " + std::to_string(kept_levels) +
             " levels of " + std::to_string(kept_cells) + " cells)\n";
    }
    return s;
}

std::string expected_csv(const std::vector<change>& changes) {
    std::string s = "x,y,level,old,new\n";
    // An absent level is an empty field, not -1: {12, 0, 0, -1, 1} prints as "12,0,0,,1".
    const auto code = [](std::int32_t c) { return c < 0 ? std::string() : std::to_string(c); };
    for (const change& c : changes)
        s += std::to_string(c.x) + "," + std::to_string(c.y) + "," + std::to_string(c.level) + "," +
             code(c.old_code) + "," + code(c.new_code) + "\n";
    return s;
}

std::vector<change> changes_in_json(const nlohmann::json& list) {
    std::vector<change> out;
    // JSON has null where the CSV has an empty field; both stand for a level the map does not have
    // and become -1 again, so the result compares with changes_between.
    const auto code = [](const nlohmann::json& v) { return v.is_null() ? -1 : v.get<std::int32_t>(); };
    // at() throws when a key is missing, so a list without one of the five fails the test instead
    // of reading as zero.
    for (const auto& row : list.at("changes"))
        out.push_back({row.at("x").get<std::int32_t>(), row.at("y").get<std::int32_t>(),
                       row.at("level").get<std::int32_t>(), code(row.at("old")), code(row.at("new"))});
    return out;
}

class Diff : public testing::Test {
protected:
    // Each test gets a fixture object of its own, so each starts with an empty folder and files
    // from one test cannot reach another.
    fixtures::scratch_dir dir;
    bytes palette = fixtures::make_test_palette();
    std::vector<fixtures::picture> tiles = fixture_tiles();

    // A fatal failure here keeps the test body from running, so no test goes on without its tiles
    // and palette.
    void SetUp() override {
        ASSERT_TRUE(dir.write("t.dat", fixtures::make_tile_block_file(tiles)));
        ASSERT_TRUE(dir.write("t.pal", palette));
    }

    // The program runs inside the scratch folder, so the arguments and the names in its messages
    // are plain file names. Standard input is empty unless a file is named for it.
    fixtures::run_result run(const std::vector<std::string>& args,
                             const std::string& input = "/dev/null") const {
        return fixtures::run_program(dir.path(), DORVILEK_DIFF_EXE, args, "", "", input);
    }
};

TEST_F(Diff, PairsOfMapsGiveTheirExitCodeSummaryAndList) {
    const side_map base = make_side(12, 10, 3);
    // A tile set whose tile 2 draws differently, and a palette whose colour of tile 3's top (index 4)
    // differs.
    std::vector<fixtures::picture> redrawn_tiles = tiles;
    // Tile 2 had the colours 3, 7 and 10 and now has 2, 12 and 13; all other tiles stay as they
    // were, so 2 is the only redrawn code to expect.
    redrawn_tiles[2] = fixtures::iso_block(2, 12, 13, 16);
    ASSERT_TRUE(dir.write("redrawn.dat", fixtures::make_tile_block_file(redrawn_tiles)));
    bytes recoloured = palette;
    // Three bytes an entry, so this is the red of entry 4. The lowest bit is enough: the smallest
    // change to a colour in use must be noticed.
    recoloured[3 * 4] ^= 1;
    ASSERT_TRUE(dir.write("recoloured.pal", recoloured));
    bytes unused_recoloured = palette;
    // The blocks use the colours 2 to 15, so a change at 200 alters no tile and the maps must
    // still count as the same.
    unused_recoloured[3 * 200] ^= 1;
    ASSERT_TRUE(dir.write("unused.pal", unused_recoloured));

    // The two maps, the options, the codes expected to be redrawn, and how the files reach the
    // program. The expected summary, list and exit code are worked out from these for each row.
    struct row {
        const char* what;
        side_map old_map, new_map;
        std::vector<std::string> options = {};
        std::vector<int> redrawn = {};
        bool pack = false, old_from_stdin = false;
    };
    std::vector<row> rows;
    rows.push_back({"identical files", base, base});
    {
        side_map other = base;
        // Only the stored file is exchanged, the cells stay equal. The result is \"the same\",
        // with the extra line that says only the layout differs.
        other.file = laid_out_in_reverse(base);
        rows.push_back({"the same map laid out differently", base, other});
    }
    {
        side_map changed = base;
        // Cell (4, 3) has 1 on the ground, so this replaces one tile by another.
        changed.set(4, 3, 0, 3);
        rows.push_back({"one code changed", base, changed});
        rows.push_back({"both files packed", base, changed, {}, {}, true});
        rows.push_back({"the old map from standard input", base, changed, {}, {}, false, true});
    }
    {
        side_map tower = base;
        tower.set(7, 2, 1, 4), tower.set(7, 2, 2, 7);
        rows.push_back({"a column added on the upper levels", base, tower});
    }
    {
        side_map emptied = base;
        // Cell (0, 0) starts as 1, 4, 5, so three levels are removed but only one cell is counted
        // as changed.
        for (std::int32_t k = 0; k < 3; ++k) emptied.set(0, 0, k, 0);
        rows.push_back({"a cell emptied", base, emptied});
    }
    {
        side_map other_empty = base;
        other_empty.set(1, 1, 2, 6);
        // The row is only about empty codes if the level was empty before: (1, 1) has c = 10, no
        // multiple of 11. This guards the row against a change in make_side.
        ASSERT_EQ(base.at(1, 1, 2), 0);
        rows.push_back({"one empty code changed to another", base, other_empty});
    }
    // Shared cells agree, so all changes lie in the columns x = 12 and 13: 20 cells of 140. There
    // each ground tile is added, and an upper level holding 0 is empty in one map and absent from
    // the other.
    rows.push_back({"wider", base, make_side(14, 10, 3)});
    rows.push_back({"taller", base, make_side(12, 11, 3)});
    rows.push_back({"deeper", base, make_side(12, 10, 4)});
    rows.push_back({"narrower and shallower", base, make_side(11, 10, 2)});
    rows.push_back({"wider but not as tall", base, make_side(15, 8, 3)});
    // No cell can differ here, so only the sizes make the maps unlike, and the exit code must
    // still say that they differ.
    rows.push_back({"no cells on either side, sizes unlike", make_side(5, 0, 3), make_side(0, 0, 2)});
    rows.push_back({"tile set changed, the same codes", base, base, {"--new-dat", "redrawn.dat"}, {2}});
    rows.push_back({"palette changed for a colour in use", base, base, {"--new-pal", "recoloured.pal"}, {3}});
    // No redrawn code is listed, so this row expects the exit code for maps that are the same.
    rows.push_back({"palette changed for a colour no tile uses", base, base, {"--new-pal", "unused.pal"}});
    {
        side_map changed = base;
        // Cell (5, 5) goes from 3 to the redrawn code 2. It is a change and must stay out of the
        // tile set count, which wants code 2 in both maps.
        changed.set(5, 5, 0, 2);
        rows.push_back({"a change and a redrawn tile", base, changed, {"--new-dat", "redrawn.dat"}, {2}});
    }

    for (const row& r : rows) {
        SCOPED_TRACE(r.what);
        ASSERT_TRUE(
            dir.write("old.map", r.pack ? fixtures::rnc_pack_literals(r.old_map.file) : r.old_map.file));
        ASSERT_TRUE(
            dir.write("new.map", r.pack ? fixtures::rnc_pack_literals(r.new_map.file) : r.new_map.file));
        const std::vector<change> changes = changes_between(r.old_map, r.new_map);
        // Changed cells, redrawn tiles and unlike sizes each make the maps differ; \"the same\"
        // needs all of them to be absent.
        const bool same = changes.empty() && r.redrawn.empty() && r.old_map.width == r.new_map.width &&
                          r.old_map.height == r.new_map.height && r.old_map.depth == r.new_map.depth;
        std::vector<std::string> args = r.options;
        args.insert(args.end(),
                    {"--list", "list.csv", r.old_from_stdin ? "-" : "old.map", "new.map", "t.dat", "t.pal"});
        const auto csv_run = run(args, r.old_from_stdin ? "old.map" : "/dev/null");
        EXPECT_EQ(csv_run.exit_code, same ? exit_same : exit_different) << csv_run.err;
        EXPECT_EQ(csv_run.err, "");
        std::string summary =
            expected_summary(r.old_map, r.new_map, changes, r.redrawn, r.old_map.file == r.new_map.file);
        // The expected text starts \"old: old.map: \". The name begins at position 5 and is 7
        // characters long, and is replaced by what the program calls its standard input.
        if (r.old_from_stdin) summary.replace(5, 7, "standard input");
        EXPECT_EQ(csv_run.out, summary);
        const bytes csv = dir.read("list.csv");
        EXPECT_EQ(std::string(csv.begin(), csv.end()), expected_csv(changes));

        // The last six arguments are --list, its name and the four operands, so the name is fifth
        // from the end, whatever options the row put in front.
        args[args.size() - 5] = "list.json";
        // The second run must write the list and give the same exit code while it prints nothing.
        args.insert(args.begin(), "--quiet");
        const auto json_run = run(args, r.old_from_stdin ? "old.map" : "/dev/null");
        EXPECT_EQ(json_run.exit_code, csv_run.exit_code);
        EXPECT_EQ(json_run.out, "");
        const bytes json_bytes = dir.read("list.json");
        // With exceptions switched off, text that is not JSON gives a discarded value, which the
        // check below turns into a plain test failure.
        const nlohmann::json json =
            nlohmann::json::parse(json_bytes.begin(), json_bytes.end(), nullptr, false);
        ASSERT_FALSE(json.is_discarded());
        EXPECT_EQ(changes_in_json(json), changes);
        const nlohmann::json& s = json.at("summary");
        EXPECT_EQ(s.at("same").get<bool>(), same);
        EXPECT_EQ(s.at("levelsChanged").get<std::size_t>(), changes.size());
        EXPECT_EQ(s.at("new").at("width").get<int>(), r.new_map.width);
        EXPECT_EQ(s.at("old").at("depth").get<int>(), r.old_map.depth);
        EXPECT_EQ(s.at("redrawnCodes").get<std::vector<int>>(), r.redrawn);
        std::int64_t added = 0;
        // Counted from the test's own list, over all levels together, and compared with the sum of
        // the level entries in the JSON summary.
        for (const change& c : changes) added += empty_code(c.old_code) && !empty_code(c.new_code);
        std::int64_t json_added = 0;
        for (const auto& level : s.at("levels")) json_added += level.at("added").get<std::int64_t>();
        EXPECT_EQ(json_added, added);
    }
}

TEST_F(Diff, QuietPrintsNothingAndAPictureOnStandardOutputSendsTheSummaryToStandardError) {
    side_map a = make_side(6, 5, 2), b = a;
    // Level 1 of cell (2, 3) is empty before, as c = 27 is no multiple of 5, so one tile is added.
    b.set(2, 3, 1, 5);
    ASSERT_TRUE(dir.write("old.map", a.file));
    ASSERT_TRUE(dir.write("new.map", b.file));
    const auto quiet = run({"-q", "old.map", "new.map", "t.dat", "t.pal"});
    EXPECT_EQ(quiet.exit_code, exit_different);
    EXPECT_EQ(quiet.out + quiet.err, "");
    // The name \"-\" has no ending to choose the format by, so --format gives it.
    const auto piped = run({"--format", "png", "-o", "-", "old.map", "new.map", "t.dat", "t.pal"});
    EXPECT_EQ(piped.exit_code, exit_different);
    EXPECT_EQ(piped.err, expected_summary(a, b, changes_between(a, b), {}, false));
    // The whole output must decode as an RGB PNG (colour type 2), so not a line of the summary may
    // have slipped into it.
    EXPECT_EQ(fixtures::decode_png(bytes(piped.out.begin(), piped.out.end())).colour_type, 2);
}

// The web map: the new version's web map with the diff's page script and data, the data's rows those of
// the CSV list; an earlier one is kept without --force and replaced with it; a folder not of ours is
// never touched.
TEST_F(Diff, WebMapHoldsTheChangesAndForceReplacesAnEarlierOne) {
    side_map a = make_side(6, 5, 3), b = a;
    b.set(2, 3, 1, 5);
    // The ground of cell (4, 1) was 2, so this is a replaced tile next to the added one above.
    b.set(4, 1, 0, 7);
    ASSERT_TRUE(dir.write("old.map", a.file));
    ASSERT_TRUE(dir.write("new.map", b.file));
    const auto text_of = [&](const std::string& name) {
        const bytes data = dir.read(name);
        return std::string(data.begin(), data.end());
    };
    // [x, y, level, old, new] rows of the page's data, as the CSV gives them.
    const auto data_rows = [&]() {
        // The data file is a script that assigns one JSON value to a window property. The value is
        // what stands between the prefix and the last semicolon; searching from the end keeps a
        // semicolon inside the value from cutting it short.
        const std::string script = text_of("web/diff-data.js");
        const std::string prefix = "window.dorvilekDiff = ";
        EXPECT_EQ(script.compare(0, prefix.size(), prefix), 0);
        const nlohmann::json data =
            nlohmann::json::parse(script.substr(prefix.size(), script.rfind(';') - prefix.size()));
        std::string csv = "x,y,level,old,new\n";
        // All five entries are read as numbers. Both maps have the same sizes here, so no code is
        // absent and the rows can be compared with the CSV text as they stand.
        for (const auto& r : data["changes"])
            csv += std::to_string(r[0].get<int>()) + "," + std::to_string(r[1].get<int>()) + "," +
                   std::to_string(r[2].get<int>()) + "," + std::to_string(r[3].get<int>()) + "," +
                   std::to_string(r[4].get<int>()) + "\n";
        return csv;
    };
    const auto first = run({"--web", "web", "--list", "list.csv", "old.map", "new.map", "t.dat", "t.pal"});
    ASSERT_EQ(first.exit_code, exit_different) << first.err;
    EXPECT_NE(first.out.find("web: web map of the new version"), std::string::npos) << first.out;
    const std::string before = data_rows();
    EXPECT_EQ(before, text_of("list.csv"));
    const std::string page = text_of("web/index.html");
    // The page names its scripts in a fixed order: the web map's own, then the diff's data, then
    // the diff's page script that comes with them.
    EXPECT_LT(page.find("dorvilek-web.js"), page.find("diff-data.js"));
    EXPECT_LT(page.find("diff-data.js"), page.find("dorvilek-diff.js"));
    EXPECT_FALSE(dir.read("web/dorvilek-diff.js").empty());
    EXPECT_FALSE(dir.read("web/dorvilek-web.json").empty());

    // A further change, 5 to 4 at the top of cell (0, 0), makes the next result differ from the
    // first; otherwise a kept web map could not be told from a replaced one.
    b.set(0, 0, 2, 4);
    ASSERT_TRUE(dir.write("new.map", b.file));
    const auto kept = run({"--web", "web", "--list", "list.csv", "old.map", "new.map", "t.dat", "t.pal"});
    EXPECT_EQ(kept.exit_code, exit_write);
    EXPECT_EQ(kept.err, "dorvilek-diff: web: holds an earlier web map; --force replaces it\n");
    EXPECT_EQ(data_rows(), before);
    EXPECT_EQ(text_of("list.csv"), before);  // nothing is replaced when the web map is not written
    const auto forced =
        run({"--web", "web", "--force", "--list", "list.csv", "old.map", "new.map", "t.dat", "t.pal"});
    // With --force the same command goes through, and the page data and the list agree again, now
    // with the new row in both.
    ASSERT_EQ(forced.exit_code, exit_different) << forced.err;
    EXPECT_EQ(data_rows(), text_of("list.csv"));
    EXPECT_NE(data_rows().find("0,0,2," + std::to_string(a.at(0, 0, 2)) + ",4\n"), std::string::npos);

    ASSERT_TRUE(std::filesystem::create_directory(dir.file("mine")));
    // A folder that holds a file but no dorvilek-web.json. Even --force must refuse it and leave
    // the file as it was.
    ASSERT_TRUE(dir.write("mine/notes.txt", bytes{'x'}));
    const auto foreign = run({"--web", "mine", "--force", "old.map", "new.map", "t.dat", "t.pal"});
    EXPECT_EQ(foreign.exit_code, exit_write);
    EXPECT_EQ(foreign.err,
              "dorvilek-diff: mine: exists and is not a web map of ours (no dorvilek-web.json)\n");
    EXPECT_EQ(dir.read("mine/notes.txt"), bytes{'x'});
    // --force only has a meaning together with --web; alone it is a usage error.
    const auto stray = run({"--force", "old.map", "new.map", "t.dat", "t.pal"});
    EXPECT_EQ(stray.exit_code, exit_usage);
}

TEST_F(Diff, ATallMapAgainstAWideOneCostsTheirCellsNotTheRectangleAroundBoth) {
    // 65536 x 1 against 1 x 65536: the rectangle around both has 2^32 cells, the maps 131071.
    constexpr std::int32_t n = 65536;
    ASSERT_TRUE(dir.write("wide.map", fixtures::make_map_file(n, 1, 1, bytes(n, 1))));
    ASSERT_TRUE(dir.write("tall.map", fixtures::make_map_file(1, n, 1, bytes(n, 1))));
    // The maps share cell (0, 0), where both hold 1. That leaves 131071 - 1 = 131070 changed
    // cells: 65535 only in the wide map, which are removed, and 65535 only in the tall one, which
    // are added.
    const auto result = run({"wide.map", "tall.map", "t.dat", "t.pal"});
    EXPECT_EQ(result.exit_code, exit_different) << result.err;
    EXPECT_NE(result.out.find("cells changed: 131070 of 131071\nlevels changed: 131070\n"
                              "level 0: 65535 added, 65535 removed, 0 replaced\n"),
              std::string::npos)
        << result.out;
}

// The colour the picture gives palette index `index`, full or dimmed (blue, green, red).
std::array<std::uint8_t, 3> colour_of(const bytes& palette, std::uint8_t index, bool full) {
    std::array<std::uint8_t, 3> bgr{};
    for (int c = 0; c < 3; ++c) {
        // The palette holds red, green, blue, so 2 - c walks it backwards. Each component is
        // multiplied by 4 and stops at 255: 63 gives 252, 64 gives 255.
        const auto v = static_cast<std::uint8_t>(std::min<int>(palette[3 * index + 2 - c] * 4, 255));
        // Dimming applies to the scaled component, so scaling and the limit have to come first.
        bgr[static_cast<std::size_t>(c)] = full ? v : diff_dimmed(v);
    }
    return bgr;
}

// Outline pixels are neither full nor dimmed tile colours, so the pixel checks skip them and some
// tests count them on their own.
bool is_outline(const std::uint8_t* bgr) {
    return bgr[0] == diff_outline_rgb[0] && bgr[1] == diff_outline_rgb[1] && bgr[2] == diff_outline_rgb[2];
}

// Rows of a 24-bit BMP, top first, blue, green, red.
bytes bmp_pixels(const bytes& file, std::int32_t* width, std::int32_t* height) {
    *width = read_int32_le_buf(&file[18]);
    *height = read_int32_le_buf(&file[22]);
    EXPECT_EQ(read_int16_le_buf(&file[28]), 24);
    const std::int32_t offset = read_int32_le_buf(&file[10]);
    // Stored rows are padded to a multiple of four bytes: 5 pixels take 15 bytes and store 16.
    // Only the 15 are copied, so the result has no gaps and compares directly with a decoded PNG.
    const std::int32_t row = *width * 3, stored = (row + 3) / 4 * 4;
    bytes out;
    // The file holds the bottom row first; going through it from the last stored row gives the top
    // row first.
    for (std::int32_t y = *height - 1; y >= 0; --y) {
        const auto at = file.begin() + offset + y * stored;
        out.insert(out.end(), at, at + row);
    }
    return out;
}

// A PNG's RGB rows turned to blue, green, red, as the BMP holds them.
bytes png_pixels(const std::string& path, std::int32_t* width, std::int32_t* height) {
    const fixtures::decoded_png png = fixtures::read_png(path);
    EXPECT_EQ(png.colour_type, 2);  // RGB
    EXPECT_EQ(png.bit_depth, 8);
    *width = png.width, *height = png.height;
    bytes out = png.pixels;
    // Only red and blue change places, green stays in the middle. After that colour_of and
    // is_outline can read pixels from either format alike.
    for (std::size_t p = 0; p + 2 < out.size(); p += 3) std::swap(out[p], out[p + 2]);
    return out;
}

class DiffPicture : public Diff {
protected:
    // Large enough that the cells below stand inside the whole picture, which leaves out the western
    // corner.
    side_map old_map = make_side(30, 24, 3), new_map = old_map;
    // The same tiles and palette the program is given, loaded through the library for the
    // reference drawing.
    map_tiles_rawlist tile_set{};

    void SetUp() override {
        // Must come first: it writes t.dat and t.pal, which the tile set below is loaded from.
        Diff::SetUp();
        new_map.set(3, 2, 0, 2);                           // replaced on the ground
        // Both upper levels of cell (6, 5) were empty, so this makes one change on level 1 and one
        // on level 2. The test that draws only levels 0 and 1 relies on that.
        new_map.set(6, 5, 1, 4), new_map.set(6, 5, 2, 7);  // a column added on top
        new_map.set(0, 7, 1, 0), new_map.set(0, 7, 2, 0);  // a cell emptied above the ground
        ASSERT_TRUE(dir.write("old.map", old_map.file));
        ASSERT_TRUE(dir.write("new.map", new_map.file));
        ASSERT_EQ(create_map_tiles_rawlist(&tile_set, dir.file("t.dat").c_str(), dir.file("t.pal").c_str()),
                  tiles_ok);
    }

    // Checks every pixel of a picture of the new map (at (dx, dy) in the full picture, levels [first,
    // last]): full colour where the topmost tile belongs to a changed cell, dimmed elsewhere.
    void check_highlight(const bytes& pixels, std::int32_t width, std::int32_t height, std::int32_t dx,
                         std::int32_t dy, std::int32_t first, std::int32_t last) const {
        check_highlight(new_map, pixels, width, height, dx, dy, first, last);
    }
    // The same for a picture of `shown`, one of the two versions.
    void check_highlight(const side_map& shown, const bytes& pixels, std::int32_t width, std::int32_t height,
                         std::int32_t dx, std::int32_t dy, std::int32_t first, std::int32_t last) const {
        const map_data map = fixtures::make_map(shown.width, shown.height, shown.depth, shown.cells);
        const std::int32_t fw = get_tiled_map_full_dimension_w(map, tile_set);
        const std::int32_t fh = get_tiled_map_full_dimension_h(map, tile_set);
        // The reference draws the full picture even when a part of it is checked; (dx, dy) then
        // says where that part begins.
        bytes indexes(static_cast<std::size_t>(fw) * fh, 0);
        // For each pixel the cell whose tile is on top there, as its index plus one; 0 means that
        // no tile covers the pixel.
        std::vector<std::int32_t> owners(indexes.size(), 0);
        // Both reference drawings take the same origin and levels. They must, because a pixel's
        // colour is taken from one and its cell from the other.
        reference::draw_map_levels_idx(indexes.data(), map, tile_set, fw, fh, fw / 2, fh / 2, first, last);
        reference::draw_map_owners(owners.data(), map, tile_set, fw, fh, fw / 2, fh / 2, first, last);
        std::vector<bool> changed(static_cast<std::size_t>(map.width * map.height), false);
        // A change on a level that is not drawn must not light up its cell, so only those within
        // [first, last] are marked.
        for (const change& c : changes_between(old_map, new_map))
            if (c.level >= first && c.level <= last)
                changed[static_cast<std::size_t>(c.y * map.width + c.x)] = true;
        std::int64_t full = 0, dimmed = 0, wrong = 0;
        for (std::int32_t y = 0; y < height; ++y) {
            for (std::int32_t x = 0; x < width; ++x) {
                const std::uint8_t* got = &pixels[3 * (static_cast<std::size_t>(y) * width + x)];
                if (is_outline(got)) continue;
                const auto at = static_cast<std::size_t>((y + dy) * fw + x + dx);
                // The test for 0 has to come first: background pixels belong to no cell, and
                // taking one off their owner would give index -1.
                const bool highlighted = owners[at] != 0 && changed[static_cast<std::size_t>(owners[at] - 1)];
                const auto want = colour_of(palette, indexes[at], highlighted);
                if (std::equal(want.begin(), want.end(), got)) {
                    ++(highlighted ? full : dimmed);
                } else if (++wrong <= 5) {
                    // Only the first five wrong pixels are reported one by one, so a picture that
                    // is wrong throughout does not flood the output; `wrong` still counts them
                    // all.
                    ADD_FAILURE() << "pixel (" << x << ", " << y << ") of cell " << owners[at] - 1;
                }
            }
        }
        EXPECT_EQ(wrong, 0);
        // A picture without any highlighted or any dimmed pixel would prove nothing, so both kinds
        // must occur.
        EXPECT_GT(full, 0);
        EXPECT_GT(dimmed, 0);
    }
};

TEST_F(DiffPicture, ChangedCellsInFullColourTheRestDimmedAsPngAndBmp) {
    const auto png_run = run({"-o", "d.png", "old.map", "new.map", "t.dat", "t.pal"});
    ASSERT_EQ(png_run.exit_code, exit_different) << png_run.err;
    ASSERT_EQ(run({"-q", "-o", "d.bmp", "old.map", "new.map", "t.dat", "t.pal"}).exit_code, exit_different);
    std::int32_t w = 0, h = 0, bw = 0, bh = 0;
    const bytes png = png_pixels(dir.file("d.png"), &w, &h);
    const bytes bmp = bmp_pixels(dir.read("d.bmp"), &bw, &bh);
    EXPECT_EQ(bw, w);
    EXPECT_EQ(bh, h);
    // Both formats must show the same pixels, so the reference check that follows needs to look at
    // the PNG only.
    EXPECT_EQ(bmp, png);
    // The whole picture starts at (0, 0), and INT32_MAX as the last level leaves no level out.
    check_highlight(png, w, h, 0, 0, 0, INT32_MAX);
    std::int64_t outline = 0;
    for (std::size_t p = 0; p < png.size(); p += 3) outline += is_outline(&png[p]);
    EXPECT_GT(outline, 3 * 4 * 16);  // the three cells' diamonds, at least their points

    // Only levels 0 and 1 drawn: the change at level 2 is not shown.
    ASSERT_EQ(run({"-q", "--levels", "0:1", "-o", "l.png", "old.map", "new.map", "t.dat", "t.pal"}).exit_code,
              exit_different);
    const bytes levels = png_pixels(dir.file("l.png"), &w, &h);
    // The reference is drawn with the same two levels, so a tile on level 2 may neither show nor
    // hide what lies below it.
    check_highlight(levels, w, h, 0, 0, 0, 1);

    // Side by side, whole: the left half is the old version, highlighted alike.
    ASSERT_EQ(run({"-q", "--side-by-side", "-o", "s.png", "old.map", "new.map", "t.dat", "t.pal"}).exit_code,
              exit_different);
    std::int32_t sw = 0, sh = 0;
    const bytes both = png_pixels(dir.file("s.png"), &sw, &sh);
    // Two pictures of equal width with the gap between them. The cuts below count on this, so it
    // is asserted and not just expected.
    ASSERT_EQ(sw, 2 * w + diff_gap_pixels);
    bytes left, right;
    for (std::int32_t r = 0; r < sh; ++r) {
        // The offset is worked out in the wider type, as three bytes a pixel over all the rows
        // could outgrow 32 bits.
        const auto row = both.begin() + 3 * static_cast<std::ptrdiff_t>(r) * sw;
        left.insert(left.end(), row, row + 3 * w);
        right.insert(right.end(), row + 3 * (w + diff_gap_pixels), row + 3 * sw);
    }
    // The left half is checked with the old map's tiles but the same set of changed cells. The
    // right half must equal the picture of the new map drawn alone.
    check_highlight(old_map, left, w, sh, 0, 0, 0, INT32_MAX);
    EXPECT_EQ(right, png);
}

TEST_F(DiffPicture, NothingChangedIsAllDimmedAndStillWritten) {
    // With nothing changed there is nothing to crop to, so --crop gives the whole picture too, and
    // both passes expect the same result.
    for (const bool crop : {false, true}) {
        SCOPED_TRACE(crop ? "cropped" : "whole");
        // The same file stands for both maps, so the exit code is 0, and the picture is written
        // all the same.
        std::vector<std::string> args = {"-q", "-o", "same.png", "old.map", "old.map", "t.dat", "t.pal"};
        if (crop) args.insert(args.begin(), "--crop");
        ASSERT_EQ(run(args).exit_code, exit_same);
        std::int32_t w = 0, h = 0;
        const bytes png = png_pixels(dir.file("same.png"), &w, &h);
        const map_data map = fixtures::make_map(old_map.width, old_map.height, old_map.depth, old_map.cells);
        EXPECT_EQ(w, get_tiled_map_full_dimension_w(map, tile_set));
        EXPECT_EQ(h, get_tiled_map_full_dimension_h(map, tile_set));
        bytes indexes(static_cast<std::size_t>(w) * h, 0);
        reference::draw_map_idx(indexes.data(), map, tile_set, w, h, w / 2, h / 2);
        for (std::size_t p = 0; p < indexes.size(); ++p) {
            const auto want = colour_of(palette, indexes[p], false);
            ASSERT_TRUE(std::equal(want.begin(), want.end(), &png[3 * p])) << "pixel " << p;
        }
        // Without this the second pass could succeed on the picture the first one left behind.
        std::filesystem::remove(dir.file("same.png"));
    }
}

// Where the smaller picture stands whole in the larger one, or (-1, -1).
std::pair<std::int32_t, std::int32_t> find_window(const bytes& big, std::int32_t bw, std::int32_t bh,
                                                  const bytes& small, std::int32_t sw, std::int32_t sh) {
    const auto row_bytes = static_cast<std::size_t>(sw) * 3;
    // Tries each place from the top left and returns the first that fits. A small picture that is
    // larger than the big one in either direction has no place to try and gives (-1, -1).
    for (std::int32_t y = 0; y + sh <= bh; ++y)
        for (std::int32_t x = 0; x + sw <= bw; ++x) {
            bool all = true;
            // Stops at the first row that differs, which keeps the search short although it tries
            // so many places.
            for (std::int32_t r = 0; r < sh && all; ++r)
                all = std::equal(&small[static_cast<std::size_t>(r) * row_bytes],
                                 &small[static_cast<std::size_t>(r) * row_bytes] + row_bytes,
                                 &big[3 * (static_cast<std::size_t>(y + r) * bw + x)]);
            if (all) return {x, y};
        }
    return {-1, -1};
}

TEST_F(DiffPicture, CropAndSideBySideShowTheChangeAndTwoCellsAround) {
    // One change in the middle: the crop is the change's cell and two around it, a window of the whole.
    side_map one = old_map;
    // Cell (15, 12) is far enough from all edges for two cells of margin on each side, and its
    // level 1 was empty, so one tile is added.
    one.set(15, 12, 1, 3);
    ASSERT_TRUE(dir.write("one.map", one.file));
    ASSERT_EQ(run({"-q", "-o", "whole.png", "old.map", "one.map", "t.dat", "t.pal"}).exit_code,
              exit_different);
    ASSERT_EQ(run({"-q", "--crop", "-o", "crop.png", "old.map", "one.map", "t.dat", "t.pal"}).exit_code,
              exit_different);
    std::int32_t w = 0, h = 0, cw = 0, ch = 0;
    const bytes whole = png_pixels(dir.file("whole.png"), &w, &h);
    const bytes crop = png_pixels(dir.file("crop.png"), &cw, &ch);
    // Five cells across a diamond of 64 pixels a cell: five tiles wide, about.
    EXPECT_LT(cw, w);
    EXPECT_LT(ch, h);
    // Two cells on each side of the changed one make five, about 5 * 64 = 320 pixels. One tile
    // more or less is allowed, so 256 to 384.
    EXPECT_GE(cw, 5 * 64 - 64);
    EXPECT_LE(cw, 5 * 64 + 64);
    // The crop must be cut from the same drawing, pixel for pixel, and its place is needed for the
    // count below.
    const auto [x, y] = find_window(whole, w, h, crop, cw, ch);
    ASSERT_GE(x, 0) << "the cropped picture is no window of the whole one";
    // Every outline pixel of the whole picture lies in the crop.
    std::int64_t inside = 0, outside = 0;
    for (std::int32_t py = 0; py < h; ++py)
        for (std::int32_t px = 0; px < w; ++px) {
            const std::uint8_t* p = &whole[3 * (static_cast<std::size_t>(py) * w + px)];
            if (!is_outline(p)) continue;
            // The condition picks which of the two counters goes up. No outline pixel may be
            // outside, or the crop would have cut off part of the change.
            ++(px >= x && px < x + cw && py >= y && py < y + ch ? inside : outside);
        }
    EXPECT_GT(inside, 0);
    EXPECT_EQ(outside, 0);

    // Side by side: the old version cropped alike on the left, a gap, the new one on the right.
    ASSERT_EQ(run({"-q", "--side-by-side", "--crop", "-o", "sbs.bmp", "old.map", "one.map", "t.dat", "t.pal"})
                  .exit_code,
              exit_different);
    std::int32_t sw = 0, sh = 0;
    const bytes sbs = bmp_pixels(dir.read("sbs.bmp"), &sw, &sh);
    ASSERT_EQ(sw, 2 * cw + diff_gap_pixels);
    ASSERT_EQ(sh, ch);
    bytes right, gap;
    // Each row is cut into its parts by width: cw pixels of the old version, the gap, and the rest
    // for the new one.
    for (std::int32_t r = 0; r < sh; ++r) {
        const auto row = sbs.begin() + 3 * static_cast<std::ptrdiff_t>(r) * sw;
        right.insert(right.end(), row + 3 * (cw + diff_gap_pixels), row + 3 * sw);
        gap.insert(gap.end(), row + 3 * cw, row + 3 * (cw + diff_gap_pixels));
    }
    EXPECT_EQ(right, crop);
    // Each byte of the gap is 255, so the strip between the halves is white.
    EXPECT_EQ(gap, bytes(gap.size(), 255));
    // The old half shows the old code at the changed cell: it differs from the new half.
    bytes left;
    for (std::int32_t r = 0; r < sh; ++r) {
        const auto row = sbs.begin() + 3 * static_cast<std::ptrdiff_t>(r) * sw;
        left.insert(left.end(), row, row + 3 * cw);
    }
    EXPECT_NE(left, right);

    // A change in the western corner, which the whole picture leaves out, still shows cropped.
    side_map corner = old_map;
    // The cell with the smallest x and the largest y. Its level 1 was empty before, so the change
    // is one added tile.
    corner.set(0, corner.height - 1, 1, 3);
    ASSERT_TRUE(dir.write("corner.map", corner.file));
    ASSERT_EQ(run({"-q", "--crop", "-o", "corner.png", "old.map", "corner.map", "t.dat", "t.pal"}).exit_code,
              exit_different);
    std::int32_t kw = 0, kh = 0;
    const bytes kept = png_pixels(dir.file("corner.png"), &kw, &kh);
    // Two cells of margin would reach past the map on two sides. What remains is x 0 to 2 and the
    // last three rows.
    EXPECT_EQ(kw, 3 * 64);  // the margin stops at the map's edge: three cells
    std::int64_t outlined = 0;
    for (std::size_t p = 0; p < kept.size(); p += 3) outlined += is_outline(&kept[p]);
    EXPECT_GT(outlined, 4 * 16);
}

TEST_F(DiffPicture, SchematicCellsInFullColourOrDimmed) {
    ASSERT_EQ(run({"-q", "--view", "schematic", "--cell", "6", "-o", "s.png", "old.map", "new.map", "t.dat",
                   "t.pal"})
                  .exit_code,
              exit_different);
    std::int32_t w = 0, h = 0;
    const bytes png = png_pixels(dir.file("s.png"), &w, &h);
    // In this view each cell is a square of 6 x 6 pixels, so the picture's size follows from the
    // map's alone.
    ASSERT_EQ(w, 6 * new_map.width);
    ASSERT_EQ(h, 6 * new_map.height);
    const map_data map = fixtures::make_map(new_map.width, new_map.height, new_map.depth, new_map.cells);
    view_settings settings;
    settings.view = view_kind::schematic;
    settings.cell = 6;
    view_picture schematic;
    // The library's own schematic gives the palette index of each pixel. The test then adds what
    // the diff changes about it: full or dimmed.
    ASSERT_EQ(render_view(map, tile_set, settings, &schematic), view_ok);
    std::vector<bool> changed(static_cast<std::size_t>(map.width * map.height), false);
    for (const change& c : changes_between(old_map, new_map))
        changed[static_cast<std::size_t>(c.y * map.width + c.x)] = true;
    for (std::int32_t y = 0; y < h; ++y)
        for (std::int32_t x = 0; x < w; ++x) {
            const std::uint8_t* got = &png[3 * (static_cast<std::size_t>(y) * w + x)];
            if (is_outline(got)) continue;
            // Whole-number division finds the cell of a pixel: (20, 13) belongs to cell (3, 2).
            const bool full = changed[static_cast<std::size_t>((y / 6) * map.width + x / 6)];
            const auto want = colour_of(palette, schematic.pixels[static_cast<std::size_t>(y) * w + x], full);
            ASSERT_TRUE(std::equal(want.begin(), want.end(), got)) << x << ", " << y;
        }
}

TEST_F(Diff, ErrorsHaveAnExitCodeEachAndNameTheFile) {
    const side_map m = make_side(6, 5, 2);
    ASSERT_TRUE(dir.write("m.map", m.file));
    bytes truncated = m.file;
    // The header's 12 bytes and 6 of the 30 offsets: the sizes can be read, but the table they
    // promise is cut off.
    truncated.resize(12 + 4 * 6);  // into the offset table
    ASSERT_TRUE(dir.write("truncated.map", truncated));
    bytes damaged = fixtures::rnc_pack_literals(m.file);
    // One bit past the signature is flipped, so the file is still taken for a packed one and the
    // unpacking has to find the damage.
    damaged[14] ^= 1;
    ASSERT_TRUE(dir.write("damaged.map", damaged));
    ASSERT_TRUE(dir.write("short.pal", bytes(10, 0)));
    ASSERT_TRUE(dir.write("empty.map", {}));
    std::filesystem::create_directory(dir.file("adir"));
    struct row {
        std::vector<std::string> args;
        // Only the start is compared, so a row can leave out the rest of a long message. The hint
        // at --help is checked separately for usage errors.
        std::string err;  // its start
        int exit_code;
    };
    // Each row has one thing wrong, and the message must name the option or file at fault. Where a
    // file is at fault, the exit code tells which kind it is.
    const row rows[] = {
        {{"m.map", "m.map", "t.dat"},
         "dorvilek-diff: missing operand PALFILE (expected OLD.map NEW.map DATFILE PALFILE)\n",
         exit_usage},
        {{"--bogus", "m.map", "m.map", "t.dat", "t.pal"}, "dorvilek-diff: unknown option", exit_usage},
        {{"--view", "preview", "m.map", "m.map", "t.dat", "t.pal"},
         "dorvilek-diff: --view takes iso or schematic",
         exit_usage},
        {{"--levels", "2:1", "-o", "x.png", "m.map", "m.map", "t.dat", "t.pal"},
         "dorvilek-diff: --levels takes",
         exit_usage},
        {{"--list", "l.txt", "m.map", "m.map", "t.dat", "t.pal"},
         "dorvilek-diff: --list: the list's name",
         exit_usage},
        {{"-o", "x.gif", "m.map", "m.map", "t.dat", "t.pal"},
         "dorvilek-diff: -o: the picture's name",
         exit_usage},
        {{"--crop", "m.map", "m.map", "t.dat", "t.pal"},
         "dorvilek-diff: --crop, --side-by-side and --levels",
         exit_usage},
        {{"-", "-", "t.dat", "t.pal"}, "dorvilek-diff: only one input can be -", exit_usage},
        {{"--format", "png", "--list", "x.csv", "-o", "x.csv", "m.map", "m.map", "t.dat", "t.pal"},
         "dorvilek-diff: the list and the picture cannot both be x.csv\n",
         exit_usage},
        {{"none.map", "m.map", "t.dat", "t.pal"},
         "dorvilek-diff: none.map: cannot read the map file: No such file or directory\n",
         exit_map_unreadable},
        {{"m.map", "adir", "t.dat", "t.pal"},
         "dorvilek-diff: adir: cannot read the map file: Is a directory\n",
         exit_map_unreadable},
        {{"m.map", "truncated.map", "t.dat", "t.pal"},
         "dorvilek-diff: truncated.map: not a map file: too short for its offset table or columns\n",
         exit_not_a_map},
        {{"empty.map", "m.map", "t.dat", "t.pal"},
         "dorvilek-diff: empty.map: not a map file: 0 bytes, shorter than its 12-byte header\n",
         exit_not_a_map},
        {{"m.map", "damaged.map", "t.dat", "t.pal"},
         "dorvilek-diff: damaged.map: cannot unpack the map file: the packed data's checksum is wrong\n",
         exit_unpack},
        {{"m.map", "m.map", "none.dat", "t.pal"},
         "dorvilek-diff: none.dat: cannot read the tile block file: No such file or directory\n",
         exit_tiles},
        {{"m.map", "m.map", "short.pal", "t.pal"},
         "dorvilek-diff: short.pal: not a tile block file: 10 bytes, fewer than 165888\n",
         exit_tiles},
        {{"--new-pal", "short.pal", "m.map", "m.map", "t.dat", "t.pal"},
         "dorvilek-diff: short.pal: not a palette file: 10 bytes, fewer than 768\n",
         exit_palette},
        {{"-o", "no/dir/x.png", "m.map", "m.map", "t.dat", "t.pal"},
         "dorvilek-diff: no/dir/x.png: cannot create the file: No such file or directory\n",
         exit_write},
        {{"--list", "adir.csv", "-o", "adir/x.png", "m.map", "m.map", "t.dat", "t.pal"},
         "dorvilek-diff: adir/x.png: cannot create the file",
         exit_write},
        {{"--format", "bmp", "-o", "t.pal", "m.map", "m.map", "t.dat", "t.pal"},
         "dorvilek-diff: t.pal: the output would replace the input; name another OUTFILE\n",
         exit_same_file},
        {{"-", "m.map", "t.dat", "t.pal"},
         "dorvilek-diff: standard input: not a map file: 0 bytes, shorter than its 12-byte header\n",
         exit_not_a_map},
    };
    // A folder with the picture's name makes creating that picture fail in the row that also asks
    // for a list. It has to exist before the loop starts.
    std::filesystem::create_directory(dir.file("adir/x.png"));
    for (const auto& r : rows) {
        SCOPED_TRACE(fixtures::joined(r.args));
        // Standard input is /dev/null here, which is why the row that reads a map from \"-\"
        // expects 0 bytes.
        const auto result = run(r.args);
        EXPECT_EQ(result.err.substr(0, r.err.size()), r.err);
        if (r.exit_code == exit_usage) {
            EXPECT_NE(result.err.find("Try 'dorvilek-diff --help'."), std::string::npos);
        }
        EXPECT_EQ(result.exit_code, r.exit_code);
        EXPECT_EQ(result.out, "");
    }
    // One row names the palette as its output; it must come through all the runs unchanged, and no
    // failed run may leave a temporary file.
    EXPECT_EQ(dir.read("t.pal"), palette);
    EXPECT_TRUE(fixtures::temporary_files_in(dir.path()).empty());
}

TEST_F(DiffPicture, RunningOutOfMemoryAnywhereIsExitEight) {
    if (DORVILEK_SANITIZED || fixtures::wrapped())
        GTEST_SKIP() << "sanitizers and valgrind need more address space";
    // From too little memory to load the program at all (the loader's 127) up to enough for everything,
    // every step ends in the out-of-memory code or in the answer, never in an abort or a half-written file.
    bool out_of_memory = false, done = false;
    // Steps of 2000 KiB give 39 runs between the two ends, so the memory runs out at different
    // points of the work.
    for (int kib = 4000; kib <= 80000; kib += 2000) {
        SCOPED_TRACE(kib);
        // Calls run_program directly because the run() helper has no place for the limit. ulimit
        // -v counts KiB of address space and holds for this one run.
        const auto result = fixtures::run_program(
            dir.path(), DORVILEK_DIFF_EXE,
            {"--side-by-side", "-o", "d.png", "--list", "l.json", "old.map", "new.map", "t.dat", "t.pal"},
            "ulimit -v " + std::to_string(kib));
        if (result.exit_code == 127) continue;
        if (result.exit_code == 8) {
            out_of_memory = true;
            EXPECT_NE(result.err.find("not enough memory"), std::string::npos) << result.err;
        } else {
            // Any other code fails the test, which includes what an abort or a signal would leave.
            EXPECT_EQ(result.exit_code, exit_different) << result.err;
            done = done || result.exit_code == exit_different;
        }
        EXPECT_TRUE(fixtures::temporary_files_in(dir.path()).empty());
    }
    // Both outcomes must have been seen. If the whole range were too small or too large, the loop
    // would pass without having tested the way from one to the other.
    EXPECT_TRUE(out_of_memory);
    EXPECT_TRUE(done);
}

TEST_F(Diff, MapsWithoutCellsStillGiveAPicture) {
    ASSERT_TRUE(dir.write("old.map", make_side(12, 0, 2).file));
    // Neither map has a cell, so there is no change to list, but 12 x 0 x 2 against 0 x 0 x 0 are
    // unlike sizes and the exit code says that they differ.
    ASSERT_TRUE(dir.write("new.map", make_side(0, 0, 0).file));
    for (const char* view : {"iso", "schematic"}) {
        SCOPED_TRACE(view);
        const auto result = run({"-q", "--view", view, "--side-by-side", "--crop", "-o", "e.png", "old.map",
                                 "new.map", "t.dat", "t.pal"});
        EXPECT_EQ(result.exit_code, exit_different) << result.err;
        const fixtures::decoded_png png = fixtures::read_png(dir.file("e.png"));
        // The smallest picture that can be written, in both views. Side by side adds no second
        // half and no gap when there is nothing to show.
        EXPECT_EQ(png.width, 1);
        EXPECT_EQ(png.height, 1);
    }
}

TEST_F(Diff, HelpAndVersion) {
    const auto help = run({"--help"});
    EXPECT_EQ(help.exit_code, 0);
    // Searching backwards from position 0 can only match at the very start, so this checks how the
    // text begins.
    EXPECT_EQ(help.out.rfind("Usage: dorvilek-diff [options] OLD.map NEW.map DATFILE PALFILE\n", 0), 0u);
    EXPECT_NE(help.out.find("Exit status: 0 the maps are the same, 1 they differ, 2 a usage error"),
              std::string::npos);
    const auto version = run({"--version"});
    EXPECT_EQ(version.exit_code, 0);
    // Only the program's name is fixed; the version number after it may change without touching
    // the test.
    EXPECT_EQ(version.out.rfind("dorvilek-diff ", 0), 0u);
}

}  // namespace
