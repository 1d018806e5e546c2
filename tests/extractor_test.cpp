// The extractor as a user meets it: the built program run in a scratch directory, its console text
// byte for byte, its exit code and the BMP it leaves.
#include <gtest/gtest.h>

#include <filesystem>
#include <random>

#include "common.h"
#include "console_texts.h"
#include "dorvilek.h"
#include "fileio.h"
#include "scratch.h"

namespace {

using fixtures::bytes;

using fixtures::banner;
using fixtures::map_done;
using fixtures::tiles_done;
using fixtures::usage;
// The console text of a whole good run; fixtures::success holds the part after the banner.
const std::string success = banner + fixtures::success;

// gtest builds a new fixture for each test, so every test starts with its own scratch directory
// and its own t.dat, t.pal and m.map.
class Extractor : public testing::Test {
protected:
    fixtures::scratch_dir dir;

    void SetUp() override {
        std::vector<fixtures::picture> tiles;
        for (int t = 0; t < 8; ++t) {
            tiles.push_back(fixtures::iso_block(static_cast<std::uint8_t>(t + 1),
                                                static_cast<std::uint8_t>(t + 2),
                                                static_cast<std::uint8_t>(t + 3), 16));
        }
        ASSERT_TRUE(dir.write("t.dat", fixtures::make_tile_block_file(tiles)));
        ASSERT_TRUE(dir.write("t.pal", fixtures::make_test_palette()));
        bytes cells;
        // Two codes go in for each c, 2400 in all, as 40 x 30 x 2 asks. The first is 0 to 7 and
        // names one of the eight tiles; the second is 0 to 4 when c divides by 3, else 255, past
        // the last tile. So c = 9 gives 1 and 4, and c = 10 gives 2 and 255.
        for (int c = 0; c < 40 * 30; ++c) {
            cells.push_back(static_cast<std::uint8_t>(c % 8));
            cells.push_back(c % 3 == 0 ? static_cast<std::uint8_t>(c % 5) : 255);
        }
        ASSERT_TRUE(dir.write("m.map", fixtures::make_map_file(40, 30, 2, cells)));
    }

    // The program runs inside the scratch directory, so bare file names are found there and
    // pic_map.bmp lands there. `limits` is shell text put before the program; the thread test uses
    // it to export a variable.
    fixtures::run_result run(const std::vector<std::string>& args, const std::string& limits = "") const {
        return fixtures::run_program(dir.path(), DORVILEK_EXE, args, limits);
    }

    // The BMP the library itself makes of the scratch files, drawn whole and written in one piece.
    bytes expected_bmp(const std::string& map_file = "m.map", const std::string& dat = "t.dat",
                       const std::string& pal = "t.pal") const {
        map_tiles_rawlist tiles{};
        map_data map{};
        // EXPECT and not ASSERT: gtest's ASSERT macros return without a value, so they do not
        // compile in a function that returns bytes.
        EXPECT_EQ(create_map_tiles_rawlist(&tiles, dir.file(dat).c_str(), dir.file(pal).c_str()), tiles_ok);
        EXPECT_EQ(create_map_data(&map, dir.file(map_file).c_str()), map_ok);
        const std::int32_t w = get_tiled_map_full_dimension_w(map, tiles);
        const std::int32_t h = get_tiled_map_full_dimension_h(map, tiles);
        // The cast comes first so that the product is formed in std::size_t. Pixels that no tile
        // covers keep index 0.
        bytes image(static_cast<std::size_t>(w) * h, 0);
        draw_tiled_map_on_buffer_idx(image.data(), map, tiles, w, h, w / 2, h / 2);
        file_handle fp(std::tmpfile());
        EXPECT_EQ(write_bmp_fp_idx(fp.get(), w, h, tiles.palette.get(), image.data(), game_palette_red,
                                   game_palette_green, game_palette_blue, game_palette_scale),
                  io_ok);
        // The bytes must be taken while fp is open, since a std::tmpfile is deleted when it is
        // closed.
        return fixtures::written_so_far(fp.get());
    }
};

TEST_F(Extractor, RendersTheMapIntoPicMapBmp) {
    const auto result = run({"m.map", "t.dat", "t.pal"});
    EXPECT_EQ(result.out, success);
    EXPECT_EQ(result.err, "");
    EXPECT_EQ(result.exit_code, 0);
    const bytes bmp = dir.read("pic_map.bmp");
    // 1078 bytes is a BMP with no pixels: 14 of file header, 40 of info header and 256 colours of
    // 4 bytes. Being fatal, this check also guards the indexing below.
    ASSERT_GT(bmp.size(), 1078u);
    // A BMP keeps its width at offset 18 and its height at 22. Integer division cuts 110080 / 50
    // to 2201 and 56160 / 50 to 1123.
    EXPECT_EQ(read_int32_le_buf(&bmp[18]), (40 * 43 * 64) / 50);
    EXPECT_EQ(read_int32_le_buf(&bmp[22]), (30 * 39 * 48) / 50);
    EXPECT_EQ(bmp, expected_bmp());
    // Colour table entry 1 is the palette's entry 1 times 4, stored blue, green, red.
    const bytes pal = fixtures::make_test_palette();
    // An entry takes 4 bytes in the BMP and 3 in the palette, so the blue of entry 1 is byte 58
    // here and byte 5 there. The product is an int and is not cut to a byte, so the component must
    // be below 64 for the two to agree.
    EXPECT_EQ(bmp[54 + 4], pal[5] * 4);
    EXPECT_EQ(bmp[54 + 6], pal[3] * 4);

    // A second run replaces the picture; arguments after the third are ignored.
    const auto again = run({"m.map", "t.dat", "t.pal", "extra", "more"});
    EXPECT_EQ(again.out, success);
    EXPECT_EQ(dir.read("pic_map.bmp"), bmp);
}

TEST_F(Extractor, UsageNamesTheProgramWhateverItIsCalled) {
    const std::string renamed = dir.file("some-other-name");
    // The same usage text must come from a copy under another name, so the text cannot be built
    // from the name the program was started with. run() always starts DORVILEK_EXE, hence the
    // direct call to run_program below.
    std::filesystem::copy_file(DORVILEK_EXE, renamed);
    for (const auto& args : {std::vector<std::string>{}, std::vector<std::string>{"m.map", "t.dat"}}) {
        const auto result = fixtures::run_program(dir.path(), renamed, args);
        EXPECT_EQ(result.out, banner + usage);
        EXPECT_EQ(result.exit_code, 1);
    }
    EXPECT_FALSE(std::filesystem::exists(dir.file("pic_map.bmp")));
}

TEST_F(Extractor, EveryFailureHasItsTextAndExitCode) {
    ASSERT_TRUE(dir.write("short.dat", bytes(165887, 0)));
    ASSERT_TRUE(dir.write("short.pal", bytes(767, 0)));
    ASSERT_TRUE(dir.write("rnc.map", {'R', 'N', 'C', 1, 0, 0, 0, 0}));
    ASSERT_TRUE(dir.write("neg.map", fixtures::make_map_file_raw(-1, 1, 1, {}, {})));
    // The header promises 10 x 10 entries in the first list and the file holds two, so loading
    // runs out of data.
    ASSERT_TRUE(dir.write("cut.map", fixtures::make_map_file_raw(10, 10, 1, {0, 0}, {})));
    struct row {
        std::vector<std::string> args;
        std::string out;
        int exit_code;
    };
    // The rows also fix the order of the checks. With all three files missing the DAT file is
    // reported, and a short DAT beside a missing PAL reports the PAL, so both are opened before
    // the DAT's content is judged. Codes 1 and 3 each stand for more than one failure, so the text
    // has to be compared as well.
    const row rows[] = {
        {{"none.map", "none.dat", "none.pal"},
         "Loading map titles ...\nError: Cannot open DAT file: none.dat\n",
         2},
        {{"m.map", "short.dat", "t.pal"},
         "Loading map titles ...\nError: DAT file content in not right: short.dat\n",
         6},
        {{"m.map", "short.dat", "none.pal"},
         "Loading map titles ...\nError: Cannot open PAL file: none.pal\n",
         3},
        {{"m.map", "t.dat", "none.pal"},
         "Loading map titles ...\nError: Cannot open PAL file: none.pal\n",
         3},
        {{"m.map", "t.dat", "short.pal"},
         "Loading map titles ...\nError: PAL file content in not right: short.pal\n",
         7},
        {{"none.map", "t.dat", "t.pal"},
         tiles_done + "Loading map data...\nError: Cannot open map file: none.map\n",
         1},
        {{"rnc.map", "t.dat", "t.pal"},
         tiles_done + "Loading map data...\nError: Map file is compressed with RNC, please decompress it\n",
         3},
        {{"neg.map", "t.dat", "t.pal"},
         tiles_done + "Loading map data...\nError: Map data loading returned fail code 2\n",
         9},
        {{"cut.map", "t.dat", "t.pal"},
         tiles_done + "Loading map data...\nError: Map data loading returned fail code 4\n",
         9},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(fixtures::joined(r.args));
        const auto result = run(r.args);
        EXPECT_EQ(result.out, banner + r.out);
        EXPECT_EQ(result.exit_code, r.exit_code);
        EXPECT_EQ(result.err, "");
    }
    // One check after the loop covers all nine rows, because nothing in between removes the
    // picture.
    EXPECT_FALSE(std::filesystem::exists(dir.file("pic_map.bmp")));
}

TEST_F(Extractor, AnImageLargerThanThirtyTwoBitsIsRefused) {
    // 1100 x 1100 cells need a picture of 60544 x 41184 pixels, above 2^31 bytes.
    ASSERT_TRUE(dir.write("big.map", fixtures::make_map_file_raw(
                                         1100, 1100, 0, std::vector<std::int32_t>(1100 * 1100, 0), {})));
    // With 0 levels the map needs no tile codes, so it loads and map_done is printed; the refusal
    // comes at the image step. 60544 x 41184 is 2493444096, above the 2147483647 that 32 signed
    // bits hold.
    const auto result = run({"big.map", "t.dat", "t.pal"});
    EXPECT_EQ(result.out, banner + tiles_done + map_done +
                              "Generating map image...\nError: cannot allocate memory for image.\n");
    EXPECT_EQ(result.exit_code, 5);
}

TEST_F(Extractor, AnEmptyMapGivesAnEmptyPicture) {
    ASSERT_TRUE(dir.write("empty.map", fixtures::make_map_file_raw(0, 0, 3, {}, {})));
    const auto result = run({"empty.map", "t.dat", "t.pal"});
    EXPECT_EQ(result.out, success);
    EXPECT_EQ(result.exit_code, 0);
    // A picture of 0 x 0 still has its headers and its full colour table, 54 + 1024 bytes.
    EXPECT_EQ(dir.read("pic_map.bmp").size(), 1078u);
}

TEST_F(Extractor, APictureThatCannotBeWrittenIsAFailure) {
    const std::string writing = banner + tiles_done + map_done + fixtures::image_done + fixtures::writing;
    // A directory of that name cannot be replaced by a file, whoever runs the program.
    std::filesystem::create_directory(dir.file("pic_map.bmp"));
    const auto cannot_open = run({"m.map", "t.dat", "t.pal"});
    EXPECT_EQ(cannot_open.out, writing + "\nCan't open file pic_map.bmp.\n");
    EXPECT_EQ(cannot_open.exit_code, 8);
    // remove() takes away a directory only when it is empty, and the link below cannot be made
    // while the name is in use.
    std::filesystem::remove(dir.file("pic_map.bmp"));

    // Opening /dev/full works and writing to it fails for want of space, so this reaches the write
    // error and not the open error. Both end with code 8 and differ only in their text.
    std::filesystem::create_symlink("/dev/full", dir.file("pic_map.bmp"));
    const auto cannot_write = run({"m.map", "t.dat", "t.pal"});
    EXPECT_EQ(cannot_write.out, writing + "\nCan't write file pic_map.bmp.\n");
    EXPECT_EQ(cannot_write.exit_code, 8);
}

// The picture is drawn band by band on as many threads as DORVILEK_THREADS asks for (1 to 64; any other
// value is ignored without a word): every count gives the bytes of the picture drawn whole.
TEST_F(Extractor, EveryThreadCountWritesThePictureDrawnWhole) {
    struct input {
        std::string map, dat, pal;
    };
    std::vector<input> inputs = {{"m.map", "t.dat", "t.pal"}};
    // A fixed seed gives the same four maps on every run, so a failure can be repeated.
    std::mt19937 rng(17);
    for (int round = 0; round < 4; ++round) {
        const auto mw = static_cast<std::int32_t>(1 + rng() % 70),
                   mh = static_cast<std::int32_t>(1 + rng() % 70);
        const auto md = static_cast<std::int32_t>(1 + rng() % 4);
        bytes cells(static_cast<std::size_t>(mw * mh * md));
        for (auto& c : cells) c = static_cast<std::uint8_t>(rng() % 12);  // codes 8 to 11 name no tile
        // Appended piece by piece: g++ 12 at -O3 sees a false overlap in `literal + std::string&&`.
        const std::string name = std::string("r").append(std::to_string(round)).append(".map");
        ASSERT_TRUE(dir.write(name, fixtures::make_map_file(mw, mh, md, cells)));
        inputs.push_back({name, "t.dat", "t.pal"});
    }
    // The demo program leaves town.map, town.dat and town.pal in the scratch directory; its own
    // console text is thrown away.
    const std::string make_demo = std::string(DORVILEK_DEMO_EXE) + " " + dir.path() + " >/dev/null";
    ASSERT_EQ(std::system(make_demo.c_str()), 0);
    inputs.push_back({"town.map", "town.dat", "town.pal"});
    const std::vector<const char*> counts = {"1", "2", "3", "16", "64"};
    std::vector<const char*> with_ignored = counts;
    // These sit just outside 1 to 64, or are negative, followed by a letter, or empty. Each must
    // give the same picture and no message.
    with_ignored.insert(with_ignored.end(), {"0", "65", "-2", "2x", ""});
    for (const auto& in : inputs) {
        const bytes expected = expected_bmp(in.map, in.dat, in.pal);
        // Values that are ignored, on the first map only.
        for (const char* threads : &in == &inputs.front() ? with_ignored : counts) {
            SCOPED_TRACE(in.map + ", DORVILEK_THREADS=" + threads);
            // Without this, a run that wrote nothing would pass on the picture left by the run
            // before.
            std::filesystem::remove(dir.file("pic_map.bmp"));
            const auto result =
                run({in.map, in.dat, in.pal}, std::string("export DORVILEK_THREADS=") + threads);
            EXPECT_EQ(result.out, success);
            EXPECT_EQ(result.err, "");
            EXPECT_EQ(result.exit_code, 0);
            // Compared as a plain bool, so a mismatch reports no picture bytes; the trace above
            // names the map and the thread count.
            EXPECT_TRUE(dir.read("pic_map.bmp") == expected);
        }
    }
}

}  // namespace
