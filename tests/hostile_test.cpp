// Hostile inputs against the built extractor: each with its exact console text and exit code.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

#include "console_texts.h"
#include "scratch.h"
#include "tileset.h"

namespace {

using fixtures::bytes;

using fixtures::banner;
using fixtures::map_done;
using fixtures::success;
using fixtures::tiles_done;
const std::string map_error = tiles_done + "Loading map data...\nError: Map data loading returned fail code ";

// Each case runs with the thread count the extractor picks itself and with several forced ones.
const std::string thread_counts[] = {"", "1", "2", "3", "16"};
std::string with_threads(const std::string& threads) {
    return threads.empty() ? "unset DORVILEK_THREADS" : "export DORVILEK_THREADS=" + threads;
}

class Hostile : public testing::Test {
protected:
    fixtures::scratch_dir dir;

    void SetUp() override {
        std::vector<fixtures::picture> tiles(4, fixtures::iso_block(3, 4, 5, 16));
        ASSERT_TRUE(dir.write("t.dat", fixtures::make_tile_block_file(tiles)));
        ASSERT_TRUE(dir.write("t.pal", fixtures::make_test_palette()));
        ASSERT_TRUE(dir.write("m.map", fixtures::make_map_file(3, 3, 1, bytes(9, 1))));
    }

    fixtures::run_result run(const std::vector<std::string>& args, const std::string& limits = "",
                             const std::string& prefix = "") const {
        return fixtures::run_program(dir.path(), DORVILEK_EXE, args, limits, prefix);
    }
};

TEST_F(Hostile, FilesOfEveryWrongShape) {
    const auto header = [](std::int32_t w, std::int32_t h, std::int32_t d) {
        return fixtures::make_map_file_raw(w, h, d, {}, bytes(40, 0));
    };
    const bytes good_map = fixtures::make_map_file(3, 3, 2, bytes(18, 1));
    ASSERT_TRUE(dir.write("neg.map", header(-5, 3, 1)));
    ASSERT_TRUE(dir.write("negdepth.map", header(3, 3, INT32_MIN)));
    ASSERT_TRUE(dir.write("huge.map", header(INT32_MAX, INT32_MAX, INT32_MAX)));
    ASSERT_TRUE(dir.write("overflow.map", header(46341, 46341, 1)));  // the product passes 2^31
    ASSERT_TRUE(dir.write("cuthead.map", bytes(good_map.begin(), good_map.begin() + 7)));
    ASSERT_TRUE(dir.write("cuttable.map", bytes(good_map.begin(), good_map.begin() + 30)));
    ASSERT_TRUE(dir.write("cutcolumn.map", bytes(good_map.begin(), good_map.end() - 1)));
    ASSERT_TRUE(dir.write("limits.map", fixtures::make_map_file_raw(
                                            2, 2, 1, {INT32_MAX, INT32_MIN, INT32_MAX - 11, -12}, {7})));
    ASSERT_TRUE(dir.write("empty", {}));
    ASSERT_TRUE(dir.write("short.dat", bytes(tile_file_min_length - 1, 0)));
    std::filesystem::create_directory(dir.file("folder"));
    ASSERT_TRUE(dir.sparse("big.dat", (std::int64_t{1} << 31) + 10));
    struct row {
        std::vector<std::string> args;
        std::string out;
        int exit_code;
    };
    const row rows[] = {
        {{"neg.map", "t.dat", "t.pal"}, map_error + "2\n", 9},
        {{"negdepth.map", "t.dat", "t.pal"}, map_error + "2\n", 9},
        {{"huge.map", "t.dat", "t.pal"}, map_error + "2\n", 9},
        {{"overflow.map", "t.dat", "t.pal"}, map_error + "2\n", 9},
        {{"cuthead.map", "t.dat", "t.pal"}, map_error + "2\n", 9},
        {{"cuttable.map", "t.dat", "t.pal"}, map_error + "4\n", 9},
        {{"cutcolumn.map", "t.dat", "t.pal"}, success, 0},
        {{"limits.map", "t.dat", "t.pal"}, success, 0},
        {{"folder", "t.dat", "t.pal"},
         tiles_done + "Loading map data...\nError: Cannot open map file: folder\n",
         1},
        {{"empty", "t.dat", "t.pal"}, map_error + "2\n", 9},
        {{"m.map", "folder", "t.pal"}, "Loading map titles ...\nError: Cannot open DAT file: folder\n", 2},
        {{"m.map", "empty", "t.pal"},
         "Loading map titles ...\nError: DAT file content in not right: empty\n",
         6},
        {{"m.map", "short.dat", "t.pal"},
         "Loading map titles ...\nError: DAT file content in not right: short.dat\n",
         6},
        {{"m.map", "big.dat", "t.pal"},
         "Loading map titles ...\nError: DAT file content in not right: big.dat\n",
         6},
        {{"m.map", "t.dat", "folder"}, "Loading map titles ...\nError: Cannot open PAL file: folder\n", 3},
        {{"m.map", "t.dat", "empty"},
         "Loading map titles ...\nError: PAL file content in not right: empty\n",
         7},
    };
    for (const std::string& threads : thread_counts) {
        for (const auto& r : rows) {
            SCOPED_TRACE(fixtures::joined(r.args) + ", threads: " + threads);
            std::filesystem::remove(dir.file("pic_map.bmp"));
            const auto result = run(r.args, with_threads(threads));
            EXPECT_EQ(result.out, banner + r.out);
            EXPECT_EQ(result.exit_code, r.exit_code);
            EXPECT_EQ(result.err, "");
            EXPECT_EQ(std::filesystem::exists(dir.file("pic_map.bmp")), r.exit_code == 0);
        }
    }
}

TEST_F(Hostile, OutputThatCannotBeWritten) {
    const std::string writing = tiles_done + map_done + fixtures::image_done + fixtures::writing;
    // Large enough that the bands are still being drawn when the first write fails.
    ASSERT_TRUE(dir.write("big.map", fixtures::make_map_file(200, 200, 2, bytes(200 * 200 * 2, 1))));
    for (const std::string& threads : thread_counts) {
        SCOPED_TRACE("threads: " + threads);
        std::filesystem::create_directory(dir.file("pic_map.bmp"));
        auto result = run({"m.map", "t.dat", "t.pal"}, with_threads(threads));
        EXPECT_EQ(result.out, banner + writing + "\nCan't open file pic_map.bmp.\n");
        EXPECT_EQ(result.exit_code, 8);
        std::filesystem::remove(dir.file("pic_map.bmp"));
        std::filesystem::create_symlink("/dev/full", dir.file("pic_map.bmp"));
        for (const char* map : {"m.map", "big.map"}) {
            result = run({map, "t.dat", "t.pal"}, with_threads(threads));
            EXPECT_EQ(result.out, banner + writing + "\nCan't write file pic_map.bmp.\n") << map;
            EXPECT_EQ(result.exit_code, 8) << map;
        }
        std::filesystem::remove(dir.file("pic_map.bmp"));
    }
}

TEST_F(Hostile, ReadOnlyCurrentDirectory) {
    // Root may write into a read-only folder, so the check runs as the unprivileged user "nobody".
    std::string prefix;
    if (geteuid() == 0) {
        if (std::system("command -v setpriv >/dev/null 2>&1") != 0)
            GTEST_SKIP() << "needs setpriv to drop root";
        prefix = "setpriv --reuid=65534 --regid=65534 --clear-groups";
    }
    namespace fs = std::filesystem;
    fs::permissions(dir.path(), fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                    fs::perms::others_read | fs::perms::others_exec);
    const std::string ro = dir.file("ro");
    fs::create_directory(ro);
    for (const char* f : {"m.map", "t.dat", "t.pal"}) fs::copy_file(dir.file(f), ro + "/" + f);
    fs::permissions(ro, fs::perms::owner_read | fs::perms::owner_exec | fs::perms::group_read |
                            fs::perms::group_exec | fs::perms::others_read | fs::perms::others_exec);
    const auto probe =
        fixtures::run_program(ro, "/bin/sh", {"-c", "touch probe && echo writable"}, "", prefix);
    if (probe.out == "writable\n") GTEST_SKIP() << "this user can write into a read-only folder";
    const auto result = fixtures::run_program(ro, DORVILEK_EXE, {"m.map", "t.dat", "t.pal"}, "", prefix);
    if (result.exit_code == -1 || result.out.empty())
        GTEST_SKIP() << "cannot run the program as another user";
    EXPECT_EQ(result.out, banner + tiles_done + map_done + fixtures::image_done + fixtures::writing +
                              "\nCan't open file pic_map.bmp.\n");
    EXPECT_EQ(result.exit_code, 8);
}

TEST_F(Hostile, OutOfMemoryUnderALimitedAddressSpace) {
    if (DORVILEK_SANITIZED || fixtures::wrapped())
        GTEST_SKIP() << "sanitizers and valgrind need more address space";
    // The picture is drawn and written band by band, so one of 22016 x 14976 pixels (330 MB, from
    // 400 x 400 cells) is made in far less memory than it takes.
    ASSERT_TRUE(dir.write("big.map", fixtures::make_map_file(400, 400, 1, bytes(400 * 400, 1))));
    auto result = run({"big.map", "t.dat", "t.pal"}, "ulimit -v 200000");
    EXPECT_EQ(result.out, banner + success);
    EXPECT_EQ(result.exit_code, 0);
    EXPECT_EQ(std::filesystem::file_size(dir.file("pic_map.bmp")), 1078u + 22016u * 14976u);
    std::filesystem::remove(dir.file("pic_map.bmp"));
    // 1000000 x 1 cells give rows of 55 MB: not even one row fits in 60 MB.
    ASSERT_TRUE(dir.write("wide.map", fixtures::make_map_file(1000000, 1, 1, bytes(1000000, 1))));
    for (const char* threads : {"1", "2"}) {
        result = run({"wide.map", "t.dat", "t.pal"},
                     std::string("ulimit -v 60000 && export DORVILEK_THREADS=") + threads);
        EXPECT_EQ(result.out, banner + tiles_done + map_done +
                                  "Generating map image...\nError: cannot allocate memory for image.\n")
            << threads;
        EXPECT_EQ(result.exit_code, 5) << threads;
        EXPECT_FALSE(std::filesystem::exists(dir.file("pic_map.bmp"))) << threads;
    }
    // A 300 MB tile block file needs as much memory as it holds.
    ASSERT_TRUE(dir.sparse("big.dat", std::int64_t{300} << 20));
    result = run({"m.map", "big.dat", "t.pal"}, "ulimit -v 200000");
    EXPECT_EQ(result.out,
              banner + "Loading map titles ...\nError: Map sprites loading returned fail code -5\n");
    EXPECT_EQ(result.exit_code, 4);
}

}  // namespace
