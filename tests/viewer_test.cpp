// dorvilek-view run as a user runs it: each view, levels, trimming, sizes, PNG and BMP, errors.
#include <gtest/gtest.h>
#include <png.h>

#include <filesystem>

#include "common.h"
#include "dorvilek.h"
#include "fileio.h"
#include "png_files.h"
#include "scratch.h"
#include "views.h"

namespace {

using fixtures::bytes;

using fixtures::decoded_png;
using fixtures::read_png;

// Rows of a BMP, top first, without padding.
bytes bmp_rows(const bytes& file, std::int32_t* width, std::int32_t* height, std::int32_t* channels) {
    *width = read_int32_le_buf(&file[18]);
    *height = read_int32_le_buf(&file[22]);
    *channels = read_int16_le_buf(&file[28]) / 8;
    // The header itself says where the pixels start, so an 8-bit file with a colour table and a
    // 24-bit file without one are read the same way.
    const std::int32_t offset = read_int32_le_buf(&file[10]);
    // BMP rows are padded to a multiple of four bytes. A row of 1651 bytes takes (1651 + 3) / 4 *
    // 4 = 1652 in the file, and 825 pixels of three bytes take 2476 for 2475.
    const std::int32_t row = *width * *channels, stored = (row + 3) / 4 * 4;
    bytes out;
    // With a positive height a BMP stores its bottom row first, so walking from the last stored
    // row down to 0 gives the picture from the top. Only row bytes are copied; the padding is
    // stepped over by using stored for the distance.
    for (std::int32_t y = *height - 1; y >= 0; --y) {
        const auto at = file.begin() + offset + y * stored;
        out.insert(out.end(), at, at + row);
    }
    return out;
}

// SetUp writes one small map, tile block file and palette, and both sides of a comparison start
// from them: run gives them to the program, expected gives them to the library. Tests that need
// other input either overwrite these files or call fixtures::run_program with their own operands.
class Viewer : public testing::Test {
protected:
    fixtures::scratch_dir dir;
    // Kept as a field so that a test can compare a PNG's colour table with it, or write it again
    // in packed form.
    bytes palette = fixtures::make_test_palette();
    bytes map_file;

    void SetUp() override {
        std::vector<fixtures::picture> tiles;
        // Each tile gets its own three values, for example 2, 6 and 10 for tile 1, so drawing a
        // wrong tile changes the picture.
        for (int t = 0; t < 6; ++t) {
            tiles.push_back(fixtures::iso_block(static_cast<std::uint8_t>(t + 1),
                                                static_cast<std::uint8_t>(t + 5),
                                                static_cast<std::uint8_t>(t + 9), 16));
        }
        // Tile 0 is replaced by a fully transparent picture, because the cells below use 0 where a
        // level has nothing to show.
        tiles[0] = fixtures::filled_picture(64, 48, fixtures::transparent);
        ASSERT_TRUE(dir.write("t.dat", fixtures::make_tile_block_file(tiles)));
        ASSERT_TRUE(dir.write("t.pal", palette));
        bytes cells;
        // Each cell gets one byte for each of the three levels. The first runs through tiles 1 to
        // 3, the second is tile 4 in every fourth cell, the third tile 5 in every ninth. Cell 36
        // thus holds 1, 4, 5 and cell 7 holds 2, 0, 0, so leaving out a level alters the picture.
        for (int c = 0; c < 30 * 24; ++c) {
            cells.push_back(static_cast<std::uint8_t>(1 + c % 3));
            cells.push_back(c % 4 == 0 ? 4 : 0);
            cells.push_back(c % 9 == 0 ? 5 : 0);
        }
        map_file = fixtures::make_map_file(30, 24, 3, cells);
        ASSERT_TRUE(dir.write("m.map", map_file));
    }

    fixtures::run_result run(std::vector<std::string> args) const {
        // The operands go after the options of the caller, so a test that uses run must not pass
        // file operands of its own.
        for (const char* f : {"m.map", "t.dat", "t.pal"}) args.emplace_back(f);
        return fixtures::run_program(dir.path(), DORVILEK_VIEW_EXE, args);
    }

    // The same picture drawn with the library.
    view_picture expected(const view_settings& settings) const {
        // This function returns a value, so it can use only the EXPECT macros: the ASSERT ones
        // return without a value. A failed load is reported, but the drawing still goes on.
        map_tiles_rawlist tiles{};
        map_data map{};
        EXPECT_EQ(create_map_tiles_rawlist(&tiles, dir.file("t.dat").c_str(), dir.file("t.pal").c_str()),
                  tiles_ok);
        EXPECT_EQ(create_map_data(&map, dir.file("m.map").c_str()), map_ok);
        view_picture picture;
        EXPECT_EQ(render_view(map, tiles, settings, &picture), view_ok);
        return picture;
    }
};

bytes as_bytes(const view_picture& p) {
    // The width is widened first, so the whole product is computed as std::size_t and not in 32
    // bits. The bytes have no row padding, which is the layout bmp_rows returns too.
    return bytes(p.pixels.get(), p.pixels.get() + static_cast<std::size_t>(p.width) * p.height * p.channels);
}

TEST_F(Viewer, IsoViewIsTheExtractorsPicture) {
    ASSERT_EQ(run({"-o", "iso.bmp"}).exit_code, 0);
    // The extractor takes no output name here and writes pic_map.bmp. The two files are compared
    // whole, headers and colour table included.
    ASSERT_EQ(fixtures::run_program(dir.path(), DORVILEK_EXE, {"m.map", "t.dat", "t.pal"}).exit_code, 0);
    EXPECT_EQ(dir.read("iso.bmp"), dir.read("pic_map.bmp"));
}

TEST_F(Viewer, EachViewAsPngAndBmpHoldsTheLibrarysPicture) {
    const auto with = [](view_kind view, std::int32_t cell, std::int32_t scale, level_range levels,
                         bool trim) {
        return view_settings{view, cell, scale, levels, trim};
    };
    // The upper end is open, so this range covers the map's levels however many there are.
    constexpr level_range all = {0, INT32_MAX};
    struct row {
        const char* what;
        std::vector<std::string> args;
        view_settings settings;
    };
    // Where a row leaves out --cell or --scale, the settings hold 8 and 4, so these rows also pin
    // the program's defaults. The first row does the same for a view_settings left as it is.
    const row rows[] = {
        {"iso by default", {}, {}},
        {"schematic, cells of 5",
         {"--view", "schematic", "--cell", "5"},
         with(view_kind::schematic, 5, 4, all, false)},
        {"preview, scale 3",
         {"--view", "preview", "--scale", "3"},
         with(view_kind::preview, 8, 3, all, false)},
        {"iso, levels 1 to 2", {"--levels", "1:2"}, with(view_kind::iso, 8, 4, {1, 2}, false)},
        {"preview of level 0, scale 2",
         {"--view", "preview", "--levels", "0", "--scale", "2"},
         with(view_kind::preview, 8, 2, {0, 0}, false)},
        {"iso trimmed", {"--trim"}, with(view_kind::iso, 8, 4, all, true)},
        {"preview trimmed", {"--view", "preview", "--trim"}, with(view_kind::preview, 8, 4, all, true)},
        {"schematic trimmed", {"--view", "schematic", "--trim"}, with(view_kind::schematic, 8, 4, all, true)},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.what);
        const view_picture want = expected(r.settings);
        std::vector<std::string> png_args = r.args, bmp_args = r.args;
        png_args.insert(png_args.end(), {"-o", "out.png"});
        // The upper-case ending shows that the format is recognised from .BMP as well as from
        // .bmp.
        bmp_args.insert(bmp_args.end(), {"-o", "out.BMP"});
        const auto png_run = run(png_args);
        ASSERT_EQ(png_run.exit_code, 0) << png_run.err;
        ASSERT_EQ(run(bmp_args).exit_code, 0);

        // The schematic is left out because it is held whole: with cells of 5 it takes 150 x 120 =
        // 18000 bytes, more than the 12288 that 12K allows. An iso row takes 1651 bytes, so at
        // most seven rows fit and the picture has to be made in many bands.
        if (r.settings.view != view_kind::schematic) {
            // Bands of a few rows at a time give the same files.
            for (auto* args : {&png_args, &bmp_args}) {
                std::vector<std::string> small = *args;
                // The output name is the last argument in both lists, so it can be changed through
                // back(). The memory option goes in at the front and leaves that order alone.
                small.back() = "small-" + small.back();
                small.insert(small.begin(), {"--max-memory", "12K"});
                const auto small_run = run(small);
                ASSERT_EQ(small_run.exit_code, 0) << small_run.err;
                EXPECT_EQ(dir.read(small.back()), dir.read(args->back()));
            }
        }
        const decoded_png png = read_png(dir.file("out.png"));
        EXPECT_EQ(png.width, want.width);
        EXPECT_EQ(png.height, want.height);
        std::int32_t w = 0, h = 0, channels = 0;
        // The BMP is reduced to plain rows first, so padding and row order cannot hide or cause a
        // difference from the library's picture.
        const bytes bmp = bmp_rows(dir.read("out.BMP"), &w, &h, &channels);
        EXPECT_EQ(w, want.width);
        EXPECT_EQ(h, want.height);
        EXPECT_EQ(channels, want.channels);
        EXPECT_EQ(bmp, as_bytes(want));
        // One channel means palette indexes, which both formats store unchanged. Three channels
        // mean colours, whose byte order differs between the two formats.
        if (want.channels == 1) {
            EXPECT_EQ(png.colour_type, PNG_COLOR_TYPE_PALETTE);
            EXPECT_EQ(png.pixels, as_bytes(want));
            ASSERT_EQ(png.palette.size(), 768u);
            // The PNG's colours are the palette's values times four, capped at 255: 63 becomes
            // 252, while 64 would give 256 and becomes 255.
            for (std::size_t i = 0; i < 768; ++i)
                EXPECT_EQ(png.palette[i], std::min(palette[i] * 4, 255)) << i;
        } else {
            EXPECT_EQ(png.colour_type, PNG_COLOR_TYPE_RGB);
            bytes bgr = png.pixels;
            // The library's picture is in blue, green, red order like the BMP, while PNG stores
            // red first. Swapping the first and third byte of each pixel makes them comparable.
            for (std::size_t i = 0; i + 2 < bgr.size(); i += 3) std::swap(bgr[i], bgr[i + 2]);
            EXPECT_EQ(bgr, as_bytes(want));
        }
    }
}

TEST_F(Viewer, InfoGivesTheSizesAndWhatIsHeldWithoutRendering) {
    // Integer division drops the fraction: 82560 / 50 gives 1651 and 44928 / 50 gives 898. Other
    // tests in this file write these two sizes out as numbers.
    const std::int32_t w = (30 * 43 * 64) / 50, h = (24 * 39 * 48) / 50;
    // What each view holds at once: the iso and preview views their band buffers (which depend on the
    // threads this machine gives), the schematic its whole picture.
    const auto held = [&](view_kind view, std::int64_t width, std::int64_t height, std::int32_t channels,
                          std::uint64_t max_memory) {
        // The expected figure comes from the library's own function because it differs between
        // machines. This test therefore checks that the program reports that figure; the bounds at
        // the end check the figure itself.
        view_settings settings;
        settings.view = view;
        return std::to_string(view_memory(settings, {width, height, channels}, max_memory));
    };
    // The first round passes no --max-memory but computes with 4 GiB, so the program's default
    // must lead to the same figures. The second round uses a bound that the schematic does not
    // fit.
    for (const std::uint64_t max_memory : {std::uint64_t{4} << 30, std::uint64_t{20000}}) {
        SCOPED_TRACE(max_memory);
        auto args = std::vector<std::string>{"--info", "--cell", "6", "--scale", "5"};
        if (max_memory == 20000) args.insert(args.end(), {"--max-memory", "20000"});
        const auto result = run(args);
        EXPECT_EQ(result.exit_code, 0);
        // Cells of 6 pixels give 180 x 144 = 25920 bytes, which is above 20000, and the schematic
        // cannot be split into bands.
        const std::string schematic =
            max_memory == 20000 ? "more than --max-memory at once" : "25920 held at once";
        // The preview's sizes are rounded down after the iso sizes were: 1651 / 5 = 330 and 898 /
        // 5 = 179, at three bytes a pixel.
        EXPECT_EQ(result.out,
                  "map: 30 x 24 cells, 3 levels\n"
                  "iso: " +
                      std::to_string(w) + " x " + std::to_string(h) + " pixels, " + std::to_string(w * h) +
                      " bytes, " + held(view_kind::iso, w, h, 1, max_memory) +
                      " held at once\n"
                      "schematic: 180 x 144 pixels, 25920 bytes, " +
                      schematic +
                      " (cells of 6 pixels)\n"
                      "preview: " +
                      std::to_string(w / 5) + " x " + std::to_string(h / 5) + " pixels, " +
                      std::to_string(3 * (w / 5) * (h / 5)) + " bytes, " +
                      held(view_kind::preview, w / 5, h / 5, 3, max_memory) + " held at once (scale 5)\n");
        // map.png is the name used when -o is missing, so its absence shows that --info has drawn
        // nothing.
        EXPECT_FALSE(std::filesystem::exists(dir.file("map.png")));
    }
    // An output named beside --info would be left unwritten: the command line is refused.
    for (const std::vector<std::string>& output :
         {std::vector<std::string>{"-o", "x.png"}, {"--web", "web"}}) {
        SCOPED_TRACE(output[0]);
        auto args = std::vector<std::string>{"--info"};
        args.insert(args.end(), output.begin(), output.end());
        const auto result = run(args);
        EXPECT_EQ(result.exit_code, 1);
        EXPECT_EQ(result.out, "");
        // Each pair starts with the option and ends with its value, so output[0] is the word the
        // message must name and output[1] the path that must not appear.
        EXPECT_EQ(result.err, "dorvilek-view: --info renders nothing; " + output[0] +
                                  " does not apply\nTry 'dorvilek-view --help'.\n");
        EXPECT_FALSE(std::filesystem::exists(dir.file(output[1])));
    }
    // The bands shrink to fit: far less than the picture, within the bound, and never a band of no rows.
    view_settings iso;
    EXPECT_LT(view_memory(iso, {w, h, 1}, std::uint64_t{4} << 30), std::uint64_t{w} * h);
    EXPECT_LE(view_memory(iso, {w, h, 1}, 20000), 20000u);
    // The smallest workable bound is one iso row, 1651 bytes. One byte less leaves no room for a
    // band, which view_memory reports as UINT64_MAX and not as 0.
    EXPECT_EQ(view_memory(iso, {w, h, 1}, w), std::uint64_t(w));
    EXPECT_EQ(view_memory(iso, {w, h, 1}, w - 1), UINT64_MAX);
    iso.trim = true;
    // Trimming doubles the need for a row, so 2 * 1651 - 1 = 3301 bytes are already too few.
    EXPECT_EQ(view_memory(iso, {w, h, 1}, 2 * w - 1), UINT64_MAX);
}

TEST_F(Viewer, CompressedMapsAreUnpackedFirst) {
    // The packed map takes the name m.map because run names that file; the plain one is put back
    // before the second picture.
    ASSERT_TRUE(dir.write("m.map", fixtures::rnc_pack_literals(map_file)));
    ASSERT_EQ(run({"-o", "packed.bmp"}).exit_code, 0);
    ASSERT_TRUE(dir.write("m.map", map_file));
    ASSERT_EQ(run({"-o", "plain.bmp"}).exit_code, 0);
    EXPECT_EQ(dir.read("packed.bmp"), dir.read("plain.bmp"));
    // Without -o the picture goes to map.png, and the report goes to standard output and names the
    // view and the size.
    EXPECT_EQ(run({}).out, "map.png: iso view, " + std::to_string((30 * 43 * 64) / 50) + " x " +
                               std::to_string((24 * 39 * 48) / 50) + " pixels\n");
}

TEST_F(Viewer, PackedTileBlockAndPaletteFilesAreUnpackedFirst) {
    // The reference picture has to be made first, since the next lines overwrite the plain files
    // with packed ones.
    ASSERT_EQ(run({"-o", "plain.bmp"}).exit_code, 0);
    ASSERT_TRUE(dir.write("t.dat", fixtures::rnc_pack_literals(dir.read("t.dat"))));
    ASSERT_TRUE(dir.write("t.pal", fixtures::rnc_pack_literals(palette)));
    ASSERT_TRUE(dir.write("m.map", fixtures::rnc_pack_literals(map_file)));
    // Maps packed by the same helper open without a key in the test above, so this also shows that
    // a key given without need does no harm.
    const auto result = run({"-o", "packed.bmp", "--key", "0x1234"});
    ASSERT_EQ(result.exit_code, 0) << result.err;
    EXPECT_EQ(dir.read("packed.bmp"), dir.read("plain.bmp"));
    bytes bad = fixtures::rnc_pack_literals(palette);
    // Byte 14 belongs to the header's checksum of the packed data. The tile block file and the map
    // are still good, so the message must name the palette.
    bad[14] ^= 1;
    ASSERT_TRUE(dir.write("t.pal", bad));
    const auto broken = run({"-o", "broken.bmp"});
    EXPECT_EQ(broken.err,
              "dorvilek-view: t.pal: cannot unpack the palette file: the packed data's checksum is wrong\n");
    EXPECT_EQ(broken.exit_code, 4);
}

TEST_F(Viewer, StandardOutputAndTheFormatOption) {
    // These two files are the references for the rest of the test, which reaches the same pictures
    // by other ways of naming the output and its format.
    ASSERT_EQ(run({"-o", "file.png"}).exit_code, 0);
    ASSERT_EQ(run({"-o", "file.bmp"}).exit_code, 0);
    // The picture alone on standard output, the report on standard error.
    auto result = run({"-o", "-", "--format", "png"});
    EXPECT_EQ(result.exit_code, 0) << result.err;
    EXPECT_EQ(bytes(result.out.begin(), result.out.end()), dir.read("file.png"));
    EXPECT_EQ(result.err, "-: iso view, 1651 x 898 pixels\n");
    // The option is also accepted with its value joined by an equals sign, and the bytes must be
    // the same as in the file.
    result = run({"-o", "-", "--format=bmp"});
    EXPECT_EQ(bytes(result.out.begin(), result.out.end()), dir.read("file.bmp"));
    // --format decides whatever the name says.
    ASSERT_EQ(run({"-o", "named.png", "--format", "bmp"}).exit_code, 0);
    // The name ends in .png but the content is a BMP. The next run shows that a name without an
    // ending is accepted once --format is given.
    EXPECT_EQ(dir.read("named.png"), dir.read("file.bmp"));
    ASSERT_EQ(run({"-o", "picture", "--format", "png"}).exit_code, 0);
    EXPECT_EQ(dir.read("picture"), dir.read("file.png"));
}

TEST_F(Viewer, APictureTallerThanAMillionPixelsIsAPng) {
    // 1 x 100000 cells of 11 pixels: 11 x 1100000 pixels, past libpng's default limit of a million.
    ASSERT_TRUE(dir.write("tall.map", fixtures::make_map_file(1, 100000, 1, bytes(100000, 2))));
    // The program is started directly because run would add m.map and the other operands to the
    // list.
    const auto result = fixtures::run_program(
        dir.path(), DORVILEK_VIEW_EXE,
        {"--view", "schematic", "--cell", "11", "-o", "tall.png", "tall.map", "t.dat", "t.pal"});
    ASSERT_EQ(result.exit_code, 0) << result.err;
    const decoded_png png = read_png(dir.file("tall.png"));
    EXPECT_EQ(png.width, 11);
    EXPECT_EQ(png.height, 1100000);
    EXPECT_EQ(png.pixels.size(), std::size_t{11} * 1100000);
}

TEST_F(Viewer, RunningOutOfMemoryAnywhereIsExitFive) {
    // Sanitizers and valgrind reserve large ranges of addresses, so under the limits below the
    // program would fail for a reason that is not its own.
    if (DORVILEK_SANITIZED || fixtures::wrapped())
        GTEST_SKIP() << "sanitizers and valgrind need more address space";
    // From too little memory to load the program at all (the loader's 127) up to enough for the
    // picture, every step ends in the out-of-memory code or in success, never in an abort.
    bool out_of_memory = false, done = false;
    // ulimit -v counts in KiB, so the steps go from about 4 MB to about 60 MB. The limit is set by
    // a shell command that comes before the program, so the test process keeps its own memory.
    for (int kib = 4000; kib <= 60000; kib += 2000) {
        SCOPED_TRACE(kib);
        const auto result = fixtures::run_program(
            dir.path(), DORVILEK_VIEW_EXE,
            {"--view", "preview", "--scale", "1", "-o", "big.png", "m.map", "t.dat", "t.pal"},
            "ulimit -v " + std::to_string(kib));
        // Code 127 means that the program itself never ran, so there is no message or file to
        // judge.
        if (result.exit_code == 127) continue;
        if (result.exit_code == 5) {
            out_of_memory = true;
            EXPECT_NE(result.err.find("not enough memory"), std::string::npos) << result.err;
        } else {
            EXPECT_EQ(result.exit_code, 0) << result.err;
            done = done || result.exit_code == 0;
        }
        // Memory may run out after the output has been started, so a half-written temporary file
        // must be gone after each step.
        EXPECT_TRUE(fixtures::temporary_files_in(dir.path()).empty());
    }
    // Both outcomes must have been seen. If the program's needs moved outside the range, the loop
    // would pass without testing one of the two, and its limits would have to be adjusted.
    EXPECT_TRUE(out_of_memory);
    EXPECT_TRUE(done);
}

TEST_F(Viewer, ErrorsNameTheFileAndTheCause) {
    bytes bad_rnc = fixtures::rnc_pack_literals(map_file);
    bad_rnc[14] ^= 1;
    ASSERT_TRUE(dir.write("bad.rnc", bad_rnc));
    ASSERT_TRUE(dir.write("neg.map", fixtures::make_map_file_raw(-1, 1, 1, {}, {})));
    // This 10-byte file serves in two rows, once as the palette and once as the tile block file,
    // and each must name its own minimum size.
    ASSERT_TRUE(dir.write("short.pal", bytes(10, 0)));
    ASSERT_TRUE(dir.write("empty.map", {}));
    // A folder that already has the output's name makes creating the file fail, although the name
    // itself is valid.
    std::filesystem::create_directory(dir.file("taken.png"));
    std::filesystem::create_directory(dir.file("adir"));
    struct row {
        std::vector<std::string> args;
        std::string err_start;
        int exit_code;
    };
    // The exit code tells the kind of failure: 1 the command line, 2 the tile block or palette
    // file, 3 the map, 4 unpacking, 5 memory, 6 the output, 7 an empty picture. The sizes in the
    // memory rows follow from the map: 825 pixels x 3 bytes x 2 for trimming = 4950, and 240 x 192
    // = 46080. The map has levels 0 to 2, so 7:9 selects nothing.
    const row rows[] = {
        {{"--view", "side", "m.map", "t.dat", "t.pal"},
         "dorvilek-view: --view takes iso, schematic or preview",
         1},
        {{"m.map", "t.dat"},
         "dorvilek-view: missing operand PALFILE (expected MAPFILE DATFILE PALFILE)\n",
         1},
        {{"-o", "x.gif", "m.map", "t.dat", "t.pal"},
         "dorvilek-view: -o: the picture's name must end in .png or .bmp",
         1},
        {{"--levels", "3:1", "m.map", "t.dat", "t.pal"}, "dorvilek-view: --levels takes A:B", 1},
        {{"--view", "schematic", "--levels", "1", "m.map", "t.dat", "t.pal"},
         "dorvilek-view: --levels applies to the iso and preview views",
         1},
        {{"--cell", "0", "m.map", "t.dat", "t.pal"}, "dorvilek-view: --cell takes a size from 1 to 4096", 1},
        {{"--bogus", "m.map", "t.dat", "t.pal"}, "dorvilek-view: unknown option --bogus", 1},
        {{"-o", "-", "m.map", "t.dat", "t.pal"},
         "dorvilek-view: -o -: standard output needs --format png or --format bmp\n",
         1},
        {{"--format", "gif", "m.map", "t.dat", "t.pal"}, "dorvilek-view: --format takes png or bmp", 1},
        {{"--key", "0x10000", "m.map", "t.dat", "t.pal"}, "dorvilek-view: --key takes a number", 1},
        {{"m.map", "none.dat", "t.pal"},
         "dorvilek-view: none.dat: cannot read the tile block file: No such file or directory\n",
         2},
        {{"m.map", "adir", "t.pal"},
         "dorvilek-view: adir: cannot read the tile block file: Is a directory\n",
         2},
        {{"m.map", "short.pal", "t.pal"},
         "dorvilek-view: short.pal: not a tile block file: 10 bytes, fewer than 165888\n",
         2},
        {{"m.map", "t.dat", "none.pal"},
         "dorvilek-view: none.pal: cannot read the palette file: No such file or directory\n",
         2},
        {{"m.map", "t.dat", "short.pal"},
         "dorvilek-view: short.pal: not a palette file: 10 bytes, fewer than 768\n",
         2},
        {{"none.map", "t.dat", "t.pal"},
         "dorvilek-view: none.map: cannot read the map file: No such file or directory\n",
         3},
        {{"empty.map", "t.dat", "t.pal"},
         "dorvilek-view: empty.map: not a map file: 0 bytes, shorter than its 12-byte header\n",
         3},
        {{"neg.map", "t.dat", "t.pal"},
         "dorvilek-view: neg.map: not a map file: its header gives negative sizes or sizes too large\n",
         3},
        {{"bad.rnc", "t.dat", "t.pal"},
         "dorvilek-view: bad.rnc: cannot unpack the map file: the packed data's checksum is wrong\n",
         4},
        {{"--max-memory", "1K", "m.map", "t.dat", "t.pal"},
         "dorvilek-view: m.map: the iso picture of 1651 x 898 pixels needs 1651 bytes for one band of rows, "
         "more than --max-memory allows (1024)\n",
         5},
        {{"--max-memory", "3K", "--trim", "--view", "preview", "--scale", "2", "m.map", "t.dat", "t.pal"},
         "dorvilek-view: m.map: the preview picture of 825 x 449 pixels needs 4950 bytes for one band of "
         "rows, more than --max-memory allows (3072)\n",
         5},
        {{"--max-memory", "40000", "--view", "schematic", "m.map", "t.dat", "t.pal"},
         "dorvilek-view: m.map: the schematic picture of 240 x 192 pixels needs 46080 bytes, more than "
         "--max-memory allows (40000)\n",
         5},
        {{"--levels", "7:9", "--trim", "m.map", "t.dat", "t.pal"},
         "dorvilek-view: m.map: the iso picture is empty",
         7},
        {{"-o", "taken.png", "m.map", "t.dat", "t.pal"},
         "dorvilek-view: taken.png: cannot create the file: Is a directory\n",
         6},
        {{"-o", "no/dir/x.png", "m.map", "t.dat", "t.pal"},
         "dorvilek-view: no/dir/x.png: cannot create the file: No such file or directory\n",
         6},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(fixtures::joined(r.args));
        // The rows bring their own operands, some wrong or missing, so run with its fixed three
        // files cannot be used.
        const auto result = fixtures::run_program(dir.path(), DORVILEK_VIEW_EXE, r.args);
        // Only the start is compared, because some rows give just the beginning of a longer
        // message. Rows that end in a newline pin their whole first line.
        EXPECT_EQ(result.err.substr(0, r.err_start.size()), r.err_start);
        EXPECT_EQ(result.exit_code, r.exit_code);
        // Rows without -o would write map.png if they went through, so it must not exist after a
        // failure.
        EXPECT_FALSE(std::filesystem::exists(dir.file("map.png")));
    }
    for (const auto& entry : std::filesystem::directory_iterator(dir.path())) {
        EXPECT_EQ(entry.path().filename().string().find(".tmp-"), std::string::npos) << entry.path();
    }
}

TEST_F(Viewer, HelpAndVersion) {
    const auto help = fixtures::run_program(dir.path(), DORVILEK_VIEW_EXE, {"--help"});
    EXPECT_EQ(help.exit_code, 0);
    // rfind with position 0 looks only at the very start, so 0 means that the text begins with
    // this line and the rest of the help is left open. The version check below works the same way
    // and does not depend on the number.
    EXPECT_EQ(help.out.rfind("Usage: dorvilek-view [options] MAPFILE DATFILE PALFILE\n", 0), 0u);
    const auto version = fixtures::run_program(dir.path(), DORVILEK_VIEW_EXE, {"--version"});
    EXPECT_EQ(version.exit_code, 0);
    EXPECT_EQ(version.out.rfind("dorvilek-view ", 0), 0u);
}

}  // namespace
