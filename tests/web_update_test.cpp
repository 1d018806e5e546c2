// dorvilek-view --web DIR --update: after each kind of change the folder equals a fresh run byte for
// byte, and only files whose bytes could change were written again; the others are the earlier files
// themselves (hard links: same inode, same modification time). Folders without a record, damaged ones
// and folders not ours.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "fixtures.h"
#include "scratch.h"

namespace {

using fixtures::bytes;
namespace fs = std::filesystem;

// A folder's files by name inside it: their bytes and inode.
struct file_state {
    bytes data;
    ino_t inode = 0;
};
using folder_state = std::map<std::string, file_state>;

folder_state snapshot(const std::string& folder) {
    folder_state out;
    for (const auto& entry : fs::recursive_directory_iterator(folder)) {
        if (!entry.is_regular_file()) continue;
        struct stat st {};
        if (stat(entry.path().c_str(), &st) != 0) continue;
        out[fs::relative(entry.path(), folder).string()] = {fixtures::read_file(entry.path().string()),
                                                            st.st_ino};
    }
    return out;
}

// A tile's place: layer, zoom, column, row; from a name "layer/z/x/y.png".
struct tile_place {
    std::string layer;
    int z = -1, x = 0, y = 0;
    bool operator<(const tile_place& o) const {
        return std::tie(layer, z, x, y) < std::tie(o.layer, o.z, o.x, o.y);
    }
    bool operator==(const tile_place& o) const = default;
};

bool tile_of(const std::string& name, tile_place* place) {
    char layer[32];
    int z = 0, x = 0, y = 0;
    char tail[8];
    if (std::sscanf(name.c_str(), "%31[a-z0-9-]/%d/%d/%d.%7s", layer, &z, &x, &y, tail) != 5) return false;
    *place = {layer, z, x, y};
    return true;
}

class WebUpdate : public testing::Test {
protected:
    fixtures::scratch_dir dir;
    // Under valgrind a smaller map, of fewer zooms.
    const std::int32_t mw = fixtures::wrapped() ? 16 : 40, mh = mw;
    static constexpr std::int32_t md = 4;
    bytes cells;
    std::vector<fixtures::picture> pictures;
    bytes palette;
    std::string map_file;
    int top = 0;  // the 1:1 zoom of the last update's folder

    void SetUp() override {
        pictures.clear();
        palette = fixtures::make_test_palette();
        map_file = "m.map";
        for (int t = 0; t < 12; ++t) {
            const auto c = static_cast<std::uint8_t>(1 + t % 15);
            pictures.push_back(t % 3 == 0 ? fixtures::iso_floor(c, static_cast<std::uint8_t>((c + 3) % 16))
                                          : fixtures::iso_block(c, static_cast<std::uint8_t>((c + 5) % 16),
                                                                static_cast<std::uint8_t>((c + 9) % 16), 16));
        }
        cells.assign(static_cast<std::size_t>(mw * mh * md), 200);
        fixtures::seeded_numbers next{11};
        for (std::int32_t c = 0; c < mw * mh; ++c) {
            std::uint8_t* column = &cells[static_cast<std::size_t>(c * md)];
            column[0] = static_cast<std::uint8_t>(3 * next(4));
            for (std::int32_t k = 1; k < md; ++k)
                column[k] = static_cast<std::uint8_t>(next(4) == 0 ? 1 + next(11) : 200);
        }
        write_inputs();
    }

    void write_inputs() {
        ASSERT_TRUE(dir.write("t.dat", fixtures::make_tile_block_file(pictures)));
        ASSERT_TRUE(dir.write("t.pal", palette));
        ASSERT_TRUE(dir.write("m.map", fixtures::make_map_file(mw, mh, md, cells)));
    }

    std::uint8_t& cell(std::int32_t i, std::int32_t j, std::int32_t k) {
        return cells[static_cast<std::size_t>(md * (j * mw + i) + k)];
    }

    fixtures::run_result run(std::vector<std::string> args) const {
        for (const std::string& f : {map_file, std::string("t.dat"), std::string("t.pal")}) args.push_back(f);
        return fixtures::run_program(dir.path(), DORVILEK_VIEW_EXE, args);
    }

    // Runs --update on the folder made with `before`, after `change`, against a fresh run of `after`;
    // gives the tiles written again, and checks that every other file is the earlier one.
    void expect_update(const std::vector<std::string>& before, const std::function<void()>& change,
                       const std::vector<std::string>& after, std::set<tile_place>* rewritten,
                       std::set<tile_place>* differing, std::set<std::string>* other_files = nullptr,
                       std::set<tile_place>* removed = nullptr) {
        std::error_code ignored;
        fs::remove_all(dir.file("web"), ignored);
        fs::remove_all(dir.file("fresh"), ignored);
        std::vector<std::string> first = {"--web", "web"};
        first.insert(first.end(), before.begin(), before.end());
        const fixtures::run_result made = run(first);
        ASSERT_EQ(made.exit_code, 0) << made.err;
        const folder_state earlier = snapshot(dir.file("web"));
        top = 0;
        change();
        // What the update starts from: a file the change removed may give its inode to a new one.
        const folder_state started = snapshot(dir.file("web"));
        std::vector<std::string> update = {"--web", "web", "--update"}, fresh = {"--web", "fresh"};
        update.insert(update.end(), after.begin(), after.end());
        fresh.insert(fresh.end(), after.begin(), after.end());
        const fixtures::run_result updated = run(update);
        ASSERT_EQ(updated.exit_code, 0) << updated.err;
        const fixtures::run_result fresh_run = run(fresh);
        ASSERT_EQ(fresh_run.exit_code, 0) << fresh_run.err;
        const folder_state now = snapshot(dir.file("web")), want = snapshot(dir.file("fresh"));
        long tiles_made = 0;
        std::vector<std::string> names_now, names_want;
        for (const auto& [name, f] : now) names_now.push_back(name);
        for (const auto& [name, f] : want) names_want.push_back(name);
        ASSERT_EQ(names_now, names_want) << "the same files as a fresh run";
        for (const auto& [name, f] : now) {
            SCOPED_TRACE(name);
            EXPECT_TRUE(f.data == want.at(name).data) << "the same bytes as a fresh run";
            const auto old = earlier.find(name);
            const auto start = started.find(name);
            const bool kept = start != started.end() && start->second.inode == f.inode;
            if (kept) {
                EXPECT_TRUE(start->second.data == f.data);
            }
            tile_place place;
            const bool is_tile = tile_of(name, &place);
            if (is_tile) top = std::max(top, place.z);
            if (!kept) {
                tiles_made += is_tile ? 1 : 0;
                if (is_tile)
                    rewritten->insert(place);
                else if (other_files != nullptr)
                    other_files->insert(name);
            }
            if (is_tile && (old == earlier.end() || !(old->second.data == f.data))) differing->insert(place);
        }
        // The summary is the fresh run's, but counts the tiles made again and those kept.
        const std::string fresh_line = fresh_run.out.substr(fresh_run.out.find(':'));
        const std::size_t count_at = fresh_line.rfind(", ") + 2;
        const long tiles = std::stol(fresh_line.substr(count_at));
        EXPECT_EQ(fresh_line.substr(count_at), std::to_string(tiles) + " tiles written\n");
        EXPECT_EQ(updated.out.substr(updated.out.find(':')),
                  fresh_line.substr(0, count_at) + std::to_string(tiles) +
                      " tiles: " + std::to_string(tiles_made) + " made again, " +
                      std::to_string(tiles - tiles_made) + " kept\n");
        // A tile gone is no file written; the tiles below it were.
        for (const auto& [name, f] : earlier) {
            tile_place place;
            if (now.count(name) == 0 && tile_of(name, &place) && removed != nullptr) removed->insert(place);
        }
        EXPECT_EQ(fixtures::temporary_files_in(dir.path()), std::vector<std::string>{});
    }
};

// The tiles whose pixels could change: the changed tiles and those beside them, at the highest zoom a
// layer writes, and every tile below those.
std::set<tile_place> could_change(const std::set<tile_place>& differing, int top) {
    (void)top;
    std::map<std::string, int> highest;
    for (const tile_place& t : differing) highest[t.layer] = std::max(highest[t.layer], t.z);
    std::set<tile_place> out;
    for (const tile_place& t : differing) {
        if (t.z != highest[t.layer]) continue;
        for (int dy = -1; dy <= 1; ++dy) {
            for (int dx = -1; dx <= 1; ++dx) {
                tile_place p{t.layer, t.z, t.x + dx, t.y + dy};
                for (int z = t.z; z >= 0 && p.x >= 0 && p.y >= 0; --z) {
                    out.insert(p);
                    p = {p.layer, z - 1, p.x / 2, p.y / 2};
                }
            }
        }
    }
    return out;
}

TEST_F(WebUpdate, EachKindOfChangeEqualsAFreshRunAndRewritesOnlyWhatCouldChange) {
    struct row {
        const char* what;
        std::vector<std::string> before, after;
        std::function<void()> change;
        bool tiles_change;
    };
    const row rows[] = {
        {"one cell",
         {},
         {},
         [&] {
             cell(mw / 2, mh / 2, md - 1) = cell(mw / 2, mh / 2, md - 1) == 5 ? 8 : 5;
             write_inputs();
         },
         true},
        {"one cell at the picture's edge",
         {},
         {},
         [&] {
             cell(0, mh - 1, 0) = cell(0, mh - 1, 0) == 3 ? 6 : 3;
             write_inputs();
         },
         true},
        {"one level",
         {},
         {},
         [&] {
             for (std::int32_t j = 0; j < mh; ++j)
                 for (std::int32_t i = 0; i < mw; ++i) cell(i, j, 2) = (i + j) % 7 == 0 ? 4 : 200;
             write_inputs();
         },
         true},
        {"a tile of the tile set",
         {},
         {},
         [&] {
             pictures[7] = fixtures::iso_block(2, 12, 13, 24);
             write_inputs();
         },
         true},
        {"the palette",
         {},
         {},
         [&] {
             palette[3 * 9] = static_cast<std::uint8_t>(63 - palette[3 * 9]);
             write_inputs();
         },
         true},
        {"the options: levels", {}, {"--levels", "0:2"}, [] {}, true},
        {"the options: the map's name",
         {},
         {},
         [&] {
             map_file = "n.map";
             ASSERT_TRUE(dir.write("n.map", fixtures::make_map_file(mw, mh, md, cells)));
         },
         false},
        {"nothing", {}, {}, [] {}, false},
        {"the options: WebP tiles", {}, {"--tiles", "webp"}, [] {}, true},
        {"WebP: one cell",
         {"--tiles", "webp"},
         {"--tiles", "webp"},
         [&] {
             cell(mw / 2, mh / 2, md - 1) = cell(mw / 2, mh / 2, md - 1) == 5 ? 8 : 5;
             write_inputs();
         },
         true},
        {"preview: one cell",
         {"--view", "preview", "--scale", "2"},
         {"--view", "preview", "--scale", "2"},
         [&] {
             cell(mw / 2, mh / 2, md - 1) = cell(mw / 2, mh / 2, md - 1) == 5 ? 8 : 5;
             write_inputs();
         },
         true},
        {"schematic: one cell",
         {"--view", "schematic"},
         {"--view", "schematic"},
         [&] {
             cell(mw / 2, mh / 2, md - 1) = cell(mw / 2, mh / 2, md - 1) == 60 ? 61 : 60;
             write_inputs();
         },
         true},
    };
    // Under valgrind, where every run is slow, the changes that reach the most kinds of code.
    const std::set<std::string> wrapped_rows = {"one cell", "the palette", "preview: one cell",
                                                "schematic: one cell", "WebP: one cell"};
    for (const row& r : rows) {
        if (fixtures::wrapped() && wrapped_rows.count(r.what) == 0) continue;
        SCOPED_TRACE(r.what);
        std::set<tile_place> rewritten, differing, removed;
        expect_update(r.before, r.change, r.after, &rewritten, &differing, nullptr, &removed);
        if (HasFatalFailure()) return;
        std::set<tile_place> changed = differing;
        changed.insert(removed.begin(), removed.end());
        const std::set<tile_place> allowed = could_change(changed, top);
        for (const tile_place& t : rewritten) {
            EXPECT_TRUE(allowed.count(t) != 0) << t.layer << "/" << t.z << "/" << t.x << "/" << t.y
                                               << " was written again, but its pixels could not change";
        }
        for (const tile_place& t : differing)
            EXPECT_TRUE(rewritten.count(t) != 0) << t.layer << "/" << t.z << "/" << t.x << "/" << t.y;
        if (r.tiles_change)
            EXPECT_FALSE(differing.empty()) << "the change is seen";
        else
            EXPECT_TRUE(rewritten.empty()) << "no tile made again";
        SetUp();
    }
}

TEST_F(WebUpdate, OneCellRewritesAFewTilesAndTheirData) {
    std::set<tile_place> rewritten, differing;
    std::set<std::string> others;
    expect_update(
        {},
        [&] {
            cell(mw / 4, 3 * mh / 4, 3) = cell(mw / 4, 3 * mh / 4, 3) == 9 ? 10 : 9;
            write_inputs();
        },
        {}, &rewritten, &differing, &others);
    // The cell's tile reaches at most 2 x 2 tiles at 1:1, with those below them, in each layer.
    EXPECT_FALSE(rewritten.empty());
    std::map<std::string, std::size_t> by_layer;
    for (const tile_place& t : rewritten) ++by_layer[t.layer];
    for (const auto& [layer, count] : by_layer)
        EXPECT_LE(count, 4u + 2u * static_cast<std::size_t>(top)) << layer;
    // The page's data, the tile list and the record; the page and Leaflet are the earlier files.
    EXPECT_EQ(others, (std::set<std::string>{"dorvilek-web-hashes.txt", "map-data.js"}));
}

// The record's lines may come in any order; of a place listed twice the last line counts, and a name
// that only reads as a place's (a number with a leading zero, or of ten digits) is none: the update
// keeps and makes again what it would with the record as written.
TEST_F(WebUpdate, ARecordInAnyOrderServesAsItIsWritten) {
    const auto edit = [this] {
        cell(mw / 2, mh / 3, 2) = cell(mw / 2, mh / 3, 2) == 4 ? 5 : 4;
        write_inputs();
    };
    std::set<tile_place> as_written, differing;
    expect_update({}, edit, {}, &as_written, &differing);
    ASSERT_FALSE(as_written.empty());
    const int highest = top;
    SetUp();
    std::set<tile_place> reordered;
    differing.clear();
    expect_update(
        {},
        [&] {
            const std::string record = dir.file("web/dorvilek-web-hashes.txt");
            const bytes text = fixtures::read_file(record);
            std::vector<std::string> lines;
            std::string line;
            for (const std::uint8_t c : text) {
                if (c != '\n') {
                    line += static_cast<char>(c);
                    continue;
                }
                lines.push_back(line);
                line.clear();
            }
            ASSERT_GT(lines.size(), 10u);
            // A tile that is kept, listed first with a wrong hash, then as written, and last under a name
            // with a leading zero and a wrong hash.
            std::string kept, padded;
            for (const std::string& l : lines) {
                tile_place place;
                if (l.size() > 35 && l.compare(33, 2, "f ") == 0 && tile_of(l.substr(35), &place) &&
                    place.layer == "tiles" && place.z == highest && as_written.count(place) == 0) {
                    kept = l;
                    padded = l.substr(0, 35) + "tiles/" + std::to_string(highest) + "/0" +
                             std::to_string(place.x) + "/" + std::to_string(place.y) + l.substr(l.rfind('.'));
                    break;
                }
            }
            ASSERT_FALSE(kept.empty());
            std::string wrong = kept;
            wrong[0] = wrong[0] == '0' ? '1' : '0';
            padded[0] = wrong[0];
            std::string out = lines[0] + "\n" + wrong + "\n";
            for (std::size_t i = lines.size(); i-- > 1;) out += lines[i] + "\n";
            out += padded + "\n";
            // A number of ten digits is none of a place's.
            out += wrong.substr(0, 35) + "tiles/" + std::to_string(highest) + "/0/3456456789.png\n";
            fs::remove(record);
            ASSERT_TRUE(dir.write("web/dorvilek-web-hashes.txt", bytes(out.begin(), out.end())));
            edit();
        },
        {}, &reordered, &differing);
    EXPECT_EQ(reordered, as_written);
}

TEST_F(WebUpdate, FoldersWithoutARecordOrDamagedAreMadeWholeAndOthersRefused) {
    struct row {
        const char* what;
        std::function<void()> damage;
    };
    const auto first_tile = [this] {
        for (const auto& entry : fs::recursive_directory_iterator(dir.file("web/tiles"))) {
            if (entry.is_regular_file()) return entry.path().string();
        }
        return std::string();
    };
    const row rows[] = {
        {"an older version's folder, without a record",
         [this] { fs::remove(dir.file("web/dorvilek-web-hashes.txt")); }},
        {"a damaged record",
         [this] {
             ASSERT_TRUE(dir.write("web/dorvilek-web-hashes.txt", {'x', '\n'}));
         }},
        {"a tile the record lists is missing", [&] { fs::remove(first_tile()); }},
        {"a tile the record lists is not a PNG",
         [&] {
             const std::string tile = first_tile();
             fs::remove(tile);
             ASSERT_TRUE(fixtures::write_file(tile, {'x'}));
         }},
    };
    for (const row& r : rows) {
        if (fixtures::wrapped() && r.what != rows[0].what && r.what != rows[2].what) continue;
        SCOPED_TRACE(r.what);
        std::set<tile_place> rewritten, differing;
        expect_update(
            {},
            [&] {
                r.damage();
                cell(mw / 8, mh / 8, 1) = cell(mw / 8, mh / 8, 1) == 5 ? 6 : 5;
                write_inputs();
            },
            {}, &rewritten, &differing);
        if (HasFatalFailure()) return;
        SetUp();
    }
    // Not ours: refused as --force refuses it; absent: made.
    std::error_code ignored;
    fs::remove_all(dir.file("web"), ignored);
    fs::create_directory(dir.file("web"));
    ASSERT_TRUE(dir.write("web/extra.txt", {'x'}));
    const fixtures::run_result refused = run({"--web", "web", "--update"});
    EXPECT_EQ(refused.exit_code, 8);
    EXPECT_NE(refused.err.find("web: exists and is not a web map of ours"), std::string::npos) << refused.err;
    EXPECT_TRUE(fs::exists(dir.file("web/extra.txt")));
    fs::remove_all(dir.file("web"), ignored);
    const fixtures::run_result made = run({"--web", "web", "--update"});
    EXPECT_EQ(made.exit_code, 0) << made.err;
    EXPECT_TRUE(fs::exists(dir.file("web/dorvilek-web-hashes.txt")));
    const fixtures::run_result alone = run({"--update"});
    EXPECT_EQ(alone.exit_code, 1);
    EXPECT_NE(alone.err.find("--update applies to --web"), std::string::npos) << alone.err;
}

}  // namespace
