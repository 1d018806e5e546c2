// Loading map files into their record.
#include "mapgrid.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "fileio.h"
#include "runners.h"
#include "scratch.h"

namespace {

using fixtures::bytes;

// Each test builds a map image in memory, has load() write it to a scratch folder and parse it
// back, then compares the record and its cells. The images show the layout: three 32-bit sizes, a
// table of width x height 32-bit entries, then free bytes. Entries are counted from the end of the
// 12-byte header.
class MapFiles : public testing::Test {
protected:
    fixtures::scratch_dir dir;
    // EXPECT and not ASSERT, since gtest's ASSERT macros need a void function and this one returns
    // the loader's code. Each call replaces m.map, so a test can load many images in turn.
    int load(const bytes& file, map_data& map) {
        EXPECT_TRUE(dir.write("m.map", file));
        return create_map_data(&map, dir.file("m.map").c_str());
    }
    // The first factor is widened so that the whole product is computed in std::size_t. A zero
    // size gives an empty vector.
    static bytes cells(const map_data& map) {
        const auto n = static_cast<std::size_t>(map.width) * map.height * map.depth;
        return bytes(map.cells.get(), map.cells.get() + n);
    }
};

TEST_F(MapFiles, ColumnsInAnyOrderSharedOrNot) {
    struct row {
        const char* what;
        std::vector<std::int32_t> entries;
        bytes tail;
        bytes expected;
    };
    // Two columns make a table of 8 bytes, so entry 8 is file offset 12 + 8 = 20, the first byte
    // of the tail. Smaller entries point back into the table or the header: -12 is offset 0, where
    // the width 2 reads as 2, 0, 0.
    const row rows[] = {
        {"in file order", {8, 11}, {1, 2, 3, 4, 5, 6}, {1, 2, 3, 4, 5, 6}},
        {"swapped", {11, 8}, {4, 5, 6, 1, 2, 3}, {1, 2, 3, 4, 5, 6}},
        {"shared", {8, 8}, {7, 8, 9}, {7, 8, 9, 7, 8, 9}},
        {"bytes between and after", {8, 13}, {1, 2, 3, 0xEE, 0xEE, 4, 5, 6, 0xEE}, {1, 2, 3, 4, 5, 6}},
        {"columns in the table", {0, 4}, {}, {0, 0, 0, 4, 0, 0}},
        {"column in the header", {-12, -4}, {}, {2, 0, 0, 3, 0, 0}},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.what);
        map_data map{};
        ASSERT_EQ(load(fixtures::make_map_file_raw(2, 1, 3, r.entries, r.tail), map), map_ok);
        EXPECT_EQ(map.width, 2);
        EXPECT_EQ(map.height, 1);
        EXPECT_EQ(map.depth, 3);
        EXPECT_EQ(cells(map), r.expected);
        free_map_data(&map);
    }
}

TEST_F(MapFiles, RowsComeBeforeColumnsInTheTable) {
    bytes expected;
    for (std::uint8_t v = 0; v < 3 * 2 * 2; ++v) expected.push_back(v);
    map_data map{};
    ASSERT_EQ(load(fixtures::make_map_file(3, 2, 2, expected), map), map_ok);
    // The index is depth * (y * width + x) + level: the levels of one column lie together.
    EXPECT_EQ(cells(map), expected);
    // Cell (x = 2, y = 1) holds levels 10 and 11.
    EXPECT_EQ(map.cells[2 * (1 * 3 + 2)], 10);
}

// An empty map is a valid load that keeps all three sizes; trailing bytes or a table entry change
// nothing.
TEST_F(MapFiles, EmptyDimensionsKeepTheHeader) {
    map_data map{};
    ASSERT_EQ(load(fixtures::make_map_file_raw(0, 5, 7, {}, {}), map), map_ok);
    EXPECT_EQ(map.width, 0);
    EXPECT_EQ(map.height, 5);
    EXPECT_EQ(map.depth, 7);
    ASSERT_EQ(load(fixtures::make_map_file_raw(4, 0, 9, {}, {1, 2}), map), map_ok);
    EXPECT_EQ(map.width, 4);
    EXPECT_EQ(map.depth, 9);
    // Depth 0: the columns are empty.
    ASSERT_EQ(load(fixtures::make_map_file_raw(1, 1, 0, {4}, {}), map), map_ok);
    EXPECT_EQ(map.depth, 0);
}

TEST_F(MapFiles, RncSignatureAndMissingFileLeaveTheRecordAlone) {
    // The signature must be tested before the sizes: with method 0 the same bytes would read as a
    // positive width with height and depth 0, an empty map that loads.
    for (const std::uint8_t method : {0, 1, 2, 0x41, 0xFF}) {
        map_data map{11, 22, 33, nullptr};
        EXPECT_EQ(load({'R', 'N', 'C', method, 0, 0, 0, 0, 0, 0, 0, 0, 0}, map), map_compressed);
        EXPECT_EQ(map.width, 11);
        EXPECT_EQ(map.height, 22);
        EXPECT_EQ(map.depth, 33);
        EXPECT_EQ(map.cells, nullptr);
    }
    map_data map{11, 22, 33, nullptr};
    EXPECT_EQ(create_map_data(&map, dir.file("missing.map").c_str()), map_cannot_open);
    EXPECT_EQ(create_map_data(&map, dir.path().c_str()), map_cannot_open);
    EXPECT_EQ(map.width, 11);
    EXPECT_EQ(map.cells, nullptr);
    free_map_data(nullptr);
}

TEST_F(MapFiles, HeadersOutsideTheBoundsAreRefused) {
    struct row {
        const char* what;
        bytes file;
        int expected;
    };
    const auto header = [](std::int32_t w, std::int32_t h, std::int32_t d) {
        return fixtures::make_map_file_raw(w, h, d, {}, bytes(64, 0));
    };
    // Table bytes and cells must each stay below 2^31, and 32768 x 16384 x 4 is exactly that.
    // 65536 x 65536 is 2^32, which is 0 in 32 bits; four times 0x67670000 x 0x67676767 is about
    // 1.2 x 10^19, past a signed 64-bit integer. A side of 20000 needs 1.6 x 10^9 table bytes,
    // which is within the bound, so there the short file decides. The last row's 327680000 cells
    // are below 2^31 too and are still refused.
    const row rows[] = {
        {"negative width", header(-1, 1, 1), map_bad_header},
        {"negative height", header(1, INT32_MIN, 1), map_bad_header},
        {"negative depth", header(1, 1, -5), map_bad_header},
        {"table leaves 32 bits", header(32768, 16384, 1), map_bad_header},
        {"cells leave 32 bits", header(1000, 1000, 3000), map_bad_header},
        {"product wraps to a small value", header(65536, 65536, 1), map_bad_header},
        {"four times the sides leaves 64 bits", header(0x67670000, 0x67676767, 1), map_bad_header},
        {"empty file", {}, map_bad_header},
        {"cut inside the header", {1, 0, 0, 0, 1, 0, 0, 0, 1, 0}, map_bad_header},
        {"file shorter than its table", header(10, 10, 1), map_truncated},
        {"cut inside the table", fixtures::make_map_file_raw(2, 2, 1, {16, 16, 16}, {}), map_truncated},
        {"depth larger than the file", fixtures::make_map_file_raw(1, 1, 100, {4}, bytes(50, 1)),
         map_truncated},
        {"twelve bytes asking for gigabytes", fixtures::make_map_file_raw(40000, 40000, 1, {}, {}),
         map_bad_header},
        {"twelve bytes with a large table", fixtures::make_map_file_raw(20000, 20000, 1, {}, {}),
         map_truncated},
        {"86 KB asking for 327 MB of cells",
         fixtures::make_map_file_raw(128, 128, 20000, std::vector<std::int32_t>(128 * 128, 65536),
                                     bytes(20000, 1)),
         map_bad_header},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.what);
        map_data map{};
        EXPECT_EQ(load(r.file, map), r.expected);
    }
}

TEST_F(MapFiles, ColumnsPastTheEndReadAsZero) {
    struct row {
        const char* what;
        std::int32_t entry;
        bytes expected;
    };
    // Table of one cell (4 bytes), then the bytes 1..5 at file offsets 16..20.
    const row rows[] = {
        {"whole column inside", 4, {1, 2, 3}},
        {"cut by the end", 7, {4, 5, 0}},
        {"wholly past the end", 50, {0, 0, 0}},
        {"negative position", -13, {0, 0, 0}},
        {"position leaves 32 bits", INT32_MAX, {0, 0, 0}},
        {"most negative entry", INT32_MIN, {0, 0, 0}},
    };
    // Entry 7 is offset 19, which leaves bytes 4 and 5 and one zero. Entry -13 is offset -1, and
    // the whole column is zero although offset 0 holds the width's 1. INT32_MAX + 12 does not fit
    // 32 bits, so the position needs a wider type.
    for (const auto& r : rows) {
        SCOPED_TRACE(r.what);
        map_data map{};
        ASSERT_EQ(load(fixtures::make_map_file_raw(1, 1, 3, {r.entry}, {1, 2, 3, 4, 5}), map), map_ok);
        EXPECT_EQ(cells(map), r.expected);
    }
}

TEST_F(MapFiles, CellsCopiedByARunnerAreTheSame) {
    // Enough cells for the copy to be split among threads, with columns of every kind: each its own,
    // shared, cut by the end of the file, past it, and before the table's end.
    const std::int32_t w = 150, h = 130, d = 3;
    const std::int32_t n = w * h;
    std::vector<std::int32_t> entries(static_cast<std::size_t>(n));
    const std::int32_t data_bytes = 3 * 4000;
    for (std::int32_t c = 0; c < n; ++c) {
        const std::int32_t kind = c % 11;
        const std::int32_t table_end = 4 * n;
        // Kind 0 starts on the last data byte and gets two zeros. The ordinary columns start at
        // most 3 * 3999 = 11997 bytes into the data and so end within its 12000; columns c and c +
        // 4000 share a position when both are ordinary.
        entries[static_cast<std::size_t>(c)] = kind == 0   ? table_end + data_bytes - 1   // cut by the end
                                               : kind == 1 ? table_end + data_bytes + 50  // past the end
                                               : kind == 2 ? -40                          // before the start
                                               : kind == 3 ? 16                           // inside the table
                                                           : table_end + 3 * (c % 4000);
    }
    bytes data(static_cast<std::size_t>(data_bytes));
    for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<std::uint8_t>(i * 7 + 1);
    ASSERT_TRUE(dir.write("m.map", fixtures::make_map_file_raw(w, h, d, entries, data)));
    map_data plain{};
    ASSERT_EQ(create_map_data(&plain, dir.file("m.map").c_str()), map_ok);
    band_crew crew;
    start_band_crew(&crew, 4);
    for (const auto& [name, runner] : fixtures::test_runners(&crew)) {
        SCOPED_TRACE(name);
        map_data map{};
        ASSERT_EQ(create_map_data_with(&map, dir.file("m.map").c_str(), runner), map_ok);
        EXPECT_EQ(map.width, w);
        EXPECT_EQ(map.depth, d);
        EXPECT_TRUE(cells(map) == cells(plain));
    }
}

TEST_F(MapFiles, MemoryImageLoadsLikeTheFile) {
    const bytes file = fixtures::make_map_file_raw(2, 1, 3, {11, 8}, {4, 5, 6, 1, 2, 3});
    map_data map{};
    ASSERT_EQ(create_map_data_buf(&map, file.data(), static_cast<std::int64_t>(file.size())), map_ok);
    EXPECT_EQ(cells(map), (bytes{1, 2, 3, 4, 5, 6}));
    // Six bytes are too few for a header, yet the answer is map_compressed: the signature is
    // looked for before the length is judged.
    const bytes rnc = {'R', 'N', 'C', 1, 0, 0};
    EXPECT_EQ(create_map_data_buf(&map, rnc.data(), 6), map_compressed);
    EXPECT_EQ(create_map_data_buf(&map, nullptr, 0), map_bad_header);
}

}  // namespace
