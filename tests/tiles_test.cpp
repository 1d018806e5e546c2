// dorvilek-tiles run as a user runs it: export, import and info, round trips through a paint program's
// kinds of PNG, refusals, and the pictures the extractor renders from an imported file.
#include <gtest/gtest.h>
#include <png.h>

#include <filesystem>
#include <random>

#include "fileio.h"
#include "png_files.h"
#include "scratch.h"
#include "tileset.h"

namespace {

using fixtures::bytes;

// Each test gets its own object of this class and so its own empty folder. A test writes its
// inputs there with dir.write, starts the tool through run or ok with names relative to that
// folder, and reads the outputs back with dir.read. ok is for command lines that must succeed;
// refusals go through run, which leaves the judging of the exit code and both streams to the test.
// render brings in the extractor to compare what two tile files draw.
class Tiles : public testing::Test {
protected:
    fixtures::scratch_dir dir;

    fixtures::run_result run(const std::vector<std::string>& args) const {
        return fixtures::run_program(dir.path(), DORVILEK_TILES_EXE, args);
    }
    // Runs and expects success with nothing on standard error.
    std::string ok(const std::vector<std::string>& args) const {
        // The failure message reads args[0], so at least one argument must be given; the refusal
        // test runs its empty command line through run instead.
        const auto result = run(args);
        EXPECT_EQ(result.exit_code, 0) << args[0] << ": " << result.err;
        EXPECT_EQ(result.err, "");
        return result.out;
    }
    // The extractor's picture of a map drawn with a tile block file and a palette.
    bytes render(const std::string& map, const std::string& dat, const std::string& pal) const {
        // The extractor writes to the same name for every map and tile file. Without the removal,
        // a run that wrote nothing would leave the previous picture to be compared with itself.
        std::filesystem::remove(dir.file("pic_map.bmp"));
        const auto result = fixtures::run_program(dir.path(), DORVILEK_EXE, {map, dat, pal});
        EXPECT_EQ(result.exit_code, 0) << result.out;
        return dir.read("pic_map.bmp");
    }
    bool exists(const std::string& name) const { return std::filesystem::exists(dir.file(name)); }
    // No temporary file of an output is left in the folder.
    void expect_no_debris() const {
        // Looks at the names directly in the folder and does not go down into subfolders.
        for (const auto& entry : std::filesystem::directory_iterator(dir.path()))
            EXPECT_EQ(entry.path().filename().string().find(".tmp-"), std::string::npos) << entry.path();
    }
};

// A map over every tile code, so that a picture shows every tile.
bytes every_code_map() {
    // A map of 24 x 24 x 3 has 1728 cells. The first 256 take the codes 0 to 255 in turn, so no
    // code depends on chance; the others are drawn with a fixed seed, which makes the map the same
    // on each call.
    std::mt19937 random(7);
    bytes cells(24 * 24 * 3);
    for (std::size_t i = 0; i < cells.size(); ++i)
        cells[i] = static_cast<std::uint8_t>(i < 256 ? i : random() % 256);
    return fixtures::make_map_file(24, 24, 3, cells);
}

// Two tile sets go from tile block file to PNG, back to a tile block file and out to PNG again.
// Comparing both PNGs and both tile files byte for byte shows that neither direction loses or
// reorders anything, and the extractor's pictures confirm it from the reader's side. The demo
// program writes the town files into the scratch folder, so it has to run before the loop.
TEST_F(Tiles, DemoTownAndBenchmarkSetsGoRoundTripByteForByte) {
    const auto demo = fixtures::run_program(dir.path(), DORVILEK_DEMO_EXE, {"."});
    ASSERT_EQ(demo.exit_code, 0) << demo.err;
    ASSERT_TRUE(dir.write("bench.dat", fixtures::make_tile_block_file(fixtures::benchmark_tiles())));
    ASSERT_TRUE(dir.write("bench.pal", fixtures::make_test_palette()));
    ASSERT_TRUE(dir.write("every.map", every_code_map()));
    struct row {
        const char* set;
        const char* pal;
        // The maps drawn with both the old and the new tile file; every.map makes sure that each
        // tile code is used at least once.
        std::vector<const char*> maps;
    };
    const row rows[] = {
        {"town", "town.pal", {"town.map", "every.map"}},
        {"bench", "bench.pal", {"every.map"}},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.set);
        const std::string set = r.set, dat = set + ".dat";
        // The sheet has 16 x 16 tiles of 64 x 48, hence 1024 x 768. The whole output is compared,
        // including the line end.
        EXPECT_EQ(ok({"export", dat, r.pal, set + ".png"}),
                  set + ".png: 256 tiles of " + dat + ", 1024 x 768 pixels\n");
        const std::string imported = ok({"import", "--palette", r.pal, set + ".png", set + "-new.dat"});
        // rfind with position 0 tests for a prefix: only the start of the report is fixed here,
        // and the text after the comma is free to change.
        EXPECT_EQ(imported.rfind(set + "-new.dat: tile block file of " + set + ".png, ", 0), 0u) << imported;
        ok({"export", set + "-new.dat", r.pal, set + "-again.png"});
        EXPECT_EQ(dir.read(set + "-again.png"), dir.read(set + ".png"));
        // Both sets were written in the canonical layout, which the import writes again.
        EXPECT_EQ(dir.read(set + "-new.dat"), dir.read(dat));
        for (const char* map : r.maps) {
            SCOPED_TRACE(map);
            const bytes before = render(map, dat, r.pal);
            // Two missing pictures would compare equal, so the first one must hold something.
            EXPECT_FALSE(before.empty());
            EXPECT_EQ(render(map, set + "-new.dat", r.pal), before);
        }
    }
}

// The import has to depend on the pixels alone and not on how the source file arranged them. The
// test builds a file by hand with several unusual but readable layouts, passes it through PNG, and
// expects a different file that exports and draws the same.
TEST_F(Tiles, AnyLayoutComesBackCanonicalAndDrawsTheSame) {
    // Subtiles in reverse order, a shared copy stored twice, an entry into the table, one cut by the end,
    // and bytes no entry covers: the same tiles in the canonical layout.
    const fixtures::picture block = fixtures::iso_block(3, 5, 9, 12);
    std::vector<std::int32_t> offsets(tile_table_entries, 0);
    bytes data;
    // Appends the six subtiles of a tile to `data`, last one first, and points the tile's entries
    // at them. It never looks for equal data, so storing the same block for tiles 3 and 7 gives
    // two full copies.
    const auto store = [&](const fixtures::picture& tile, int t) {
        for (int s = 5; s >= 0; --s) {
            fixtures::picture sub = fixtures::filled_picture(32, 16, 255);
            for (int y = 0; y < 16; ++y) {
                // Copies subtile s out of the tile: for s = 5 the source starts at x = 32, y = 32.
                for (int x = 0; x < 32; ++x) sub.set(x, y, tile.at(32 * (s / 3) + x, 16 * (s % 3) + y));
            }
            // The offset is taken before the data is appended, while data.size() is still the
            // start of this subtile. For tile 3, subtile 5 lands at 6144 and subtile 0 at 6144 + 5
            // * 320 = 7744.
            offsets[6 * t + s] = static_cast<std::int32_t>(tile_table_bytes + data.size());
            const bytes encoded = fixtures::encode_subtile(sub);
            data.insert(data.end(), encoded.begin(), encoded.end());
        }
    };
    store(block, 3);
    // The filler also shifts tile 7's data to 6144 + 1920 + 1000 = 9064, which is not a whole
    // number of subtiles after the table.
    data.insert(data.end(), 1000, 0xAB);  // nothing points here
    store(block, 7);
    // An offset below 6144 points into the table itself and is read as empty, so tile 9 must come
    // back with six empty subtiles.
    offsets[6 * 9] = 100;
    ASSERT_TRUE(dir.write("odd.pal", fixtures::make_test_palette()));
    bytes odd = fixtures::make_tile_block_file_raw(offsets, data);
    // The table and data together are far shorter than the minimum length; the zeros added here
    // also serve as the data of tile 10's first subtile.
    odd.resize(tile_file_min_length, 0);
    // Byte 240 of the table is the first entry of tile 10. Starting 100 bytes before the end
    // leaves 100 / 20 = 5 whole rows; the remaining 11 rows of the subtile are read as
    // transparent.
    write_int32_le_buf(&odd[4 * (6 * 10)], tile_file_min_length - 100);  // 5 rows of zeros: opaque colour 0
    ASSERT_TRUE(dir.write("odd.dat", odd));
    ok({"export", "odd.dat", "odd.pal", "odd.png"});
    ok({"import", "--palette", "odd.pal", "odd.png", "canon.dat"});
    const bytes canon = dir.read("canon.dat");
    // Shows that the import really laid the file out anew; otherwise the equal pictures below
    // would prove little.
    EXPECT_NE(canon, odd);
    ok({"export", "canon.dat", "odd.pal", "canon.png"});
    EXPECT_EQ(dir.read("canon.png"), dir.read("odd.png"));
    ASSERT_TRUE(dir.write("every.map", every_code_map()));
    EXPECT_EQ(render("every.map", "canon.dat", "odd.pal"), render("every.map", "odd.dat", "odd.pal"));
    // Tiles 3 and 7 share their data; tile 10's decoded rows and the rows below them are stored.
    const std::string info = ok({"info", "canon.dat"});
    // The first use of a subtile counts as stored and later equal ones as shared, so tile 3 has
    // six stored and tile 7 six shared, although the source held both copies.
    EXPECT_NE(info.find("tile   3: 0 empty, 6 stored, 0 shared\n"), std::string::npos) << info;
    EXPECT_NE(info.find("tile   7: 0 empty, 0 stored, 6 shared\n"), std::string::npos);
    EXPECT_NE(info.find("tile   9: 6 empty, 0 stored, 0 shared\n"), std::string::npos);
    EXPECT_NE(info.find("tile  10: 5 empty, 1 stored, 0 shared\n"), std::string::npos);
}

// Five chosen entries cover the kinds that info tells apart: two equal offsets, one that overlaps
// them, a negative one, and one at the very end of the file. The expected figures follow from
// these by hand, and the packed copy of the file must give the same ones.
TEST_F(Tiles, InfoSaysWhatEachEntryAndTheFileHold) {
    std::vector<std::int32_t> offsets(tile_table_entries, 0);
    offsets[0] = tile_table_bytes;
    offsets[1] = tile_table_bytes;
    // The first two entries cover bytes 6144 to 6463 and this one 6304 to 6623. Together they
    // cover 480 bytes, which leaves 165888 - 6144 - 480 = 159264 uncovered, and all three entries
    // count as overlapping.
    offsets[2] = tile_table_bytes + 160;  // overlaps the first
    // A negative entry counts as empty, like 0, but is also reported on a line of its own.
    offsets[6] = -5;
    // This offset equals the file's length, so not one byte of the subtile lies in the file. It is
    // counted as stored and as past the end, but not as cut, since a cut subtile has some of its
    // bytes.
    offsets[7] = tile_file_min_length;
    bytes file = fixtures::make_tile_block_file_raw(offsets, bytes(640, 0));
    file.resize(tile_file_min_length, 0);
    ASSERT_TRUE(dir.write("x.dat", file));
    ASSERT_TRUE(dir.write("x.rnc", fixtures::rnc_pack_literals(file)));
    std::string want;
    for (int t = 0; t < 256; ++t) {
        char line[64];
        // Tile 0 has the stored, shared and overlapping entries, tile 1 the negative one and the
        // one past the end; together with the 254 untouched tiles they give 3 + 5 + 254 * 6 = 1532
        // empty subtiles.
        const char* counts = t == 0   ? "3 empty, 2 stored, 1 shared"
                             : t == 1 ? "5 empty, 1 stored, 0 shared"
                                      : "6 empty, 0 stored, 0 shared";
        std::snprintf(line, sizeof line, "tile %3d: %s\n", t, counts);
        want += line;
    }
    const std::string summary =
        ": 165888 bytes; subtiles: 1532 empty, 3 stored, 1 shared\n"
        "bytes no entry covers: 159264\n"
        "entries into the table or negative (read as empty), other than 0: 1\n"
        "entries past the end of the file: 1 (0 of them cut by it)\n"
        "entries overlapping another subtile: 3\n";
    EXPECT_EQ(ok({"info", "x.dat"}), want + "x.dat" + summary);
    // The first 14 characters are \": 165888 bytes\", so the word goes in between the size and the
    // semicolon.
    const std::string packed = summary.substr(0, 14) + " unpacked" + summary.substr(14);
    EXPECT_EQ(ok({"info", "x.rnc"}), want + "x.rnc" + packed);
}

// A packed tile file and a packed palette must give the same sheet as the plain ones, for export
// as well as import. The test also fixes how the labelled picture is named: -labels.png replaces
// the ending of the sheet's name, whatever its case, or is added when there is none.
TEST_F(Tiles, PackedInputsAreUnpackedAndLabelsAreWrittenBeside) {
    ASSERT_TRUE(dir.write("t.dat", fixtures::make_tile_block_file(fixtures::benchmark_tiles())));
    ASSERT_TRUE(dir.write("t.pal", fixtures::make_test_palette()));
    ASSERT_TRUE(dir.write("p.dat", fixtures::rnc_pack_literals(dir.read("t.dat"))));
    ASSERT_TRUE(dir.write("p.pal", fixtures::rnc_pack_literals(dir.read("t.pal"))));
    ok({"export", "t.dat", "t.pal", "plain.png"});
    // --scale 2 acts on the labelled sheet alone: 2048 x 1536 for the doubled tiles and 30 pixels
    // more each way. The sheet itself keeps its 1024 x 768 pixels, as the comparison with
    // plain.png shows.
    EXPECT_EQ(ok({"export", "--labels", "--scale", "2", "p.dat", "p.pal", "Packed.PNG"}),
              "Packed.PNG: 256 tiles of p.dat, 1024 x 768 pixels\n"
              "Packed-labels.png: labelled sheet, 2078 x 1566 pixels\n");
    EXPECT_EQ(dir.read("Packed.PNG"), dir.read("plain.png"));
    ok({"import", "--palette", "p.pal", "plain.png", "back.dat"});
    EXPECT_EQ(dir.read("back.dat"), dir.read("t.dat"));
    const fixtures::decoded_png labels = fixtures::read_png(dir.file("Packed-labels.png"));
    EXPECT_EQ(labels.width, 2078);
    EXPECT_EQ(labels.height, 1566);
    EXPECT_EQ(labels.colour_type, PNG_COLOR_TYPE_PALETTE);
    ok({"export", "--labels", "t.dat", "t.pal", "sheet"});
    EXPECT_TRUE(exists("sheet-labels.png"));
}

// Paint programs may save a palette picture as RGBA, where the colour numbers are gone. The test
// rewrites the sheet that way, and the import has to find each number again from the colour and
// alpha.
TEST_F(Tiles, AnRgbaCopyImportsToTheSameFile) {
    ASSERT_TRUE(dir.write("t.dat", fixtures::make_tile_block_file(fixtures::benchmark_tiles())));
    const bytes palette = fixtures::make_test_palette();
    ASSERT_TRUE(dir.write("t.pal", palette));
    ok({"export", "t.dat", "t.pal", "sheet.png"});
    const fixtures::decoded_png sheet = fixtures::read_png(dir.file("sheet.png"));
    // Reading a failed sheet's palette below would make no sense, so the test stops here unless
    // the sheet has the expected width.
    ASSERT_EQ(sheet.width, 1024);
    fixtures::png_layout rgba{1024, 768, PNG_COLOR_TYPE_RGBA, 8, false, {}, {}, {}};
    // Turns each colour number into four bytes: its palette entry of three bytes and the alpha
    // kept for that number.
    for (const std::uint8_t index : sheet.pixels) {
        const std::uint8_t* c = &sheet.palette[3 * index];
        rgba.rows.insert(rgba.rows.end(), {c[0], c[1], c[2], sheet.alpha[index]});
    }
    ASSERT_TRUE(dir.write("rgba.png", fixtures::encode_png(rgba)));
    ok({"import", "--palette", "t.pal", "rgba.png", "rgba.dat"});
    EXPECT_EQ(dir.read("rgba.dat"), dir.read("t.dat"));
}

// Every row of the table runs one command line that must fail. The exit code tells the cause: 1
// for usage, 2 for the tile block file, 3 for the palette, 4 for a sheet that cannot be read, 5
// for a sheet with the wrong size or colours, 6 for an output that cannot be created. Whatever the
// cause, an existing output file must keep its bytes and no temporary file may stay behind.
TEST_F(Tiles, RefusalsSayWhyAndLeaveTheOutputAsItWas) {
    ASSERT_TRUE(dir.write("t.dat", fixtures::make_tile_block_file(fixtures::benchmark_tiles())));
    const bytes palette = fixtures::make_test_palette();
    ASSERT_TRUE(dir.write("t.pal", palette));
    ok({"export", "t.dat", "t.pal", "sheet.png"});
    const fixtures::decoded_png sheet = fixtures::read_png(dir.file("sheet.png"));
    // A stray colour painted over tile 37 (column 5, row 2) at (330, 100), and another pixel further on.
    fixtures::png_layout stray{1024, 768, PNG_COLOR_TYPE_RGBA, 8, false, {}, {}, {}};
    for (const std::uint8_t index : sheet.pixels) {
        const std::uint8_t* c = &sheet.palette[3 * index];
        stray.rows.insert(stray.rows.end(), {c[0], c[1], c[2], sheet.alpha[index]});
    }
    // Pixel (330, 100) is in column 330 / 64 = 5 and row 100 / 48 = 2, so in tile 2 * 16 + 5 = 37.
    // The second, (1000, 700), comes later in the sheet: the message must name the first one and
    // count both.
    for (const std::size_t at : {std::size_t{100} * 1024 + 330, std::size_t{700} * 1024 + 1000}) {
        std::uint8_t* p = &stray.rows[4 * at];
        p[0] = 0x12, p[1] = 0x34, p[2] = 0x56, p[3] = 200;
    }
    ASSERT_TRUE(dir.write("stray.png", fixtures::encode_png(stray)));
    // Just one row short, so the height alone is wrong.
    const fixtures::png_layout small{1024, 767, PNG_COLOR_TYPE_GRAY, 8, false, bytes(1024 * 767, 0), {}, {}};
    ASSERT_TRUE(dir.write("small.png", fixtures::encode_png(small)));
    const bytes png = dir.read("sheet.png");
    // Half of a good file keeps its PNG signature, so this reaches the message about a file cut
    // short and not the one about the signature.
    ASSERT_TRUE(dir.write("cut.png", bytes(png.begin(), png.begin() + png.size() / 2)));
    ASSERT_TRUE(dir.write("text.png", bytes{'h', 'e', 'l', 'l', 'o'}));
    // One byte below the length that export asks for; tiny.dat below is one byte short of the
    // offset table, which is the limit info reports.
    ASSERT_TRUE(dir.write("short.dat", bytes(tile_file_min_length - 1, 0)));
    ASSERT_TRUE(dir.write("tiny.dat", bytes(tile_table_bytes - 1, 0)));
    ASSERT_TRUE(dir.write("short.pal", bytes(767, 0)));
    bytes bad_rnc = fixtures::rnc_pack_literals(dir.read("t.dat"));
    // Changing a single bit makes the checksum test fail, while the file is still recognised as a
    // packed one.
    bad_rnc[14] ^= 1;
    ASSERT_TRUE(dir.write("bad.rnc", bad_rnc));
    const bytes old = {'o', 'l', 'd'};
    struct row {
        std::vector<std::string> args;
        std::string err;  // the whole of standard error, or its start for usage errors
        int exit_code;
    };
    const row rows[] = {
        {{"import", "--palette", "t.pal", "stray.png", "out.dat"},
         "dorvilek-tiles: stray.png: pixel (330, 100) of tile 37 has the colour #123456 (alpha 200), which "
         "is "
         "none of the game palette's first 16 colours (2 such pixels); paint them in those colours "
         "(dorvilek-tiles palette writes them for the paint program), or import with --snap to take the "
         "nearest of them\n",
         5},
        {{"import", "--palette", "t.pal", "small.png", "out.dat"},
         "dorvilek-tiles: small.png: the sheet is 1024 x 767 pixels; it must be 1024 x 768 (16 x 16 tiles of "
         "64 "
         "x 48)\n",
         5},
        {{"import", "--palette", "t.pal", "cut.png", "out.dat"},
         "dorvilek-tiles: cut.png: not a PNG file, or a damaged one: the file is cut short\n",
         4},
        {{"import", "--palette", "t.pal", "text.png", "out.dat"},
         "dorvilek-tiles: text.png: not a PNG file, or a damaged one: no PNG signature\n",
         4},
        {{"import", "--palette", "t.pal", "none.png", "out.dat"},
         "dorvilek-tiles: none.png: cannot read the tile sheet: No such file or directory\n",
         4},
        {{"import", "--palette", "short.pal", "sheet.png", "out.dat"},
         "dorvilek-tiles: short.pal: not a palette file: 767 bytes, fewer than 768\n",
         3},
        {{"export", "short.dat", "t.pal", "out.dat"},
         "dorvilek-tiles: short.dat: not a tile block file: shorter than 165888 bytes\n",
         2},
        {{"export", "bad.rnc", "t.pal", "out.dat"},
         "dorvilek-tiles: bad.rnc: cannot unpack the tile block file: the packed data's checksum is wrong\n",
         2},
        {{"export", "t.dat", "none.pal", "out.dat"},
         "dorvilek-tiles: none.pal: cannot read the palette file: No such file or directory\n",
         3},
        {{"info", "tiny.dat"},
         "dorvilek-tiles: tiny.dat: not a tile block file: shorter than its offset table of 6144 bytes\n",
         2},
        {{"export", "t.dat", "t.pal", "no/dir/out.dat"},
         "dorvilek-tiles: no/dir/out.dat: cannot create the file: No such file or directory\n",
         6},
        {{"import", "--palette", "t.pal", "sheet.png", "taken"},
         "dorvilek-tiles: taken: cannot create the file: Is a directory\n",
         6},
        {{},
         "dorvilek-tiles: name a command: export, import, info or palette\nTry 'dorvilek-tiles --help'.\n",
         1},
        {{"draw", "t.dat"}, "dorvilek-tiles: unknown command: draw\n", 1},
        {{"import", "sheet.png", "out.dat"}, "dorvilek-tiles: import needs --palette PALFILE\n", 1},
        {{"export", "t.dat", "t.pal"}, "dorvilek-tiles: export takes DATFILE PALFILE SHEET.png\n", 1},
        {{"export", "--scale", "2", "t.dat", "t.pal", "out.dat"},
         "dorvilek-tiles: --scale enlarges the labels: add --labels\n",
         1},
        {{"export", "--labels", "--scale", "9", "t.dat", "t.pal", "out.dat"},
         "dorvilek-tiles: --scale takes a whole number from 1 to 8\n",
         1},
        {{"info", "--labels", "t.dat"}, "dorvilek-tiles: unknown option for info: --labels\n", 1},
        {{"import", "--snap", "--palette", "t.pal", "stray.png", "stray-strays.png"},
         "dorvilek-tiles: stray-strays.png: --snap writes the strays picture under this name: name another "
         "OUTFILE\n",
         1},
    };
    // A folder under the output's name: the tool must report that it cannot create the file, and
    // not replace the folder.
    std::filesystem::create_directory(dir.file("taken"));
    for (const auto& r : rows) {
        SCOPED_TRACE(r.args.empty() ? std::string("no arguments") : r.args[0] + " " + r.args.back());
        // Written anew for each row, so that one row that damages the file does not make the
        // following ones fail. Export rows name out.dat as their sheet, which puts them under the
        // same check.
        ASSERT_TRUE(dir.write("out.dat", old));
        const auto result = run(r.args);
        EXPECT_EQ(result.exit_code, r.exit_code);
        // Usage errors may be followed by a hint about --help, so only their start is compared;
        // the other messages must match to the last character.
        if (r.exit_code == 1)
            EXPECT_EQ(result.err.substr(0, r.err.size()), r.err);
        else
            EXPECT_EQ(result.err, r.err);
        EXPECT_EQ(result.out, "");
        EXPECT_EQ(dir.read("out.dat"), old);
        // The strays picture belongs to --snap. Plain imports must not write it, and the last row,
        // which asks for --snap with that very name as OUTFILE, has to be refused before either
        // file is made.
        EXPECT_FALSE(std::filesystem::exists(dir.file("stray-strays.png")));
        expect_no_debris();
    }
}

// Help is also answered after a command, without the files that the command would need. Only the
// start of each text is checked, so the wording and the version number can change freely.
TEST_F(Tiles, HelpAndVersion) {
    const auto help = run({"export", "--help"});
    EXPECT_EQ(help.exit_code, 0);
    EXPECT_EQ(help.out.rfind("Usage: dorvilek-tiles export ", 0), 0u);
    const auto version = run({"--version"});
    EXPECT_EQ(version.exit_code, 0);
    EXPECT_EQ(version.out.rfind("dorvilek-tiles ", 0), 0u);
}

}  // namespace
