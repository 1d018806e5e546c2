// The tile sheet as paint programs save it again: re-saves made with ImageMagick and Pillow import to the
// original tile block file byte for byte, an antialiased edit is refused and imports with --snap, a
// semi-transparent pixel is warned about, and the palette files for paint programs.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>

#include "png_files.h"
#include "scratch.h"
#include "tileset.h"
#include "tilesheet.h"

namespace {

using fixtures::bytes;

// Fixed paths, so a copy elsewhere on the search path is not picked up. Tests that need a tool
// skip themselves when it is not there.
constexpr const char* python = "/usr/bin/python3";
constexpr const char* magick = "/usr/bin/convert";

class SheetResave : public testing::Test {
protected:
    fixtures::scratch_dir dir;

    void SetUp() override {
        // A fatal failure here keeps the test body from running, so the tests can count on the
        // three files being present.
        ASSERT_TRUE(dir.write("bench.dat", fixtures::make_tile_block_file(fixtures::benchmark_tiles())));
        ASSERT_TRUE(dir.write("bench.pal", fixtures::make_test_palette()));
        ASSERT_EQ(run({"export", "bench.dat", "bench.pal", "sheet.png"}).exit_code, 0);
    }
    fixtures::run_result run(const std::vector<std::string>& args) const {
        // Returns the exit code with the two output streams apart: the tests look for notes in
        // out, for warnings and refusals in err.
        return fixtures::run_program(dir.path(), DORVILEK_TILES_EXE, args);
    }
    // Runs a command in the folder; true when it ends with 0.
    bool shell(const std::string& command) const {
        // The quotes keep a path with spaces in one piece, and && keeps the command from running
        // in the wrong folder when cd fails. The command's output is dropped, so a failure shows
        // only as false.
        return std::system(("cd '" + dir.path() + "' && " + command + " >/dev/null 2>&1").c_str()) == 0;
    }
    // Imports the module instead of looking for a file, because Python may be installed without
    // Pillow.
    bool pillow_present() const { return shell(std::string(python) + " -c 'import PIL'"); }
    bool magick_present() const { return std::filesystem::exists(magick); }
    // Runs a Python script with Pillow in the folder.
    bool pillow(const std::string& script) const {
        // The script goes through a file, not the command line, so its quotes and line breaks need
        // no shell escaping.
        const bytes text(script.begin(), script.end());
        return dir.write("edit.py", text) && shell(std::string(python) + " edit.py");
    }
};

// The sheet's 16 tile colours and the transparent one (entry 255), as export writes them.
struct sheet_colours {
    std::uint8_t tile[16][3];
    std::uint8_t clear[3];
};

sheet_colours colours_of(const bytes& pal) {
    sheet_colours c{};
    // Palette components are scaled by 4, so 63 becomes 252 and not 255; expected colours must use
    // the same scaling as the export. The palette has to hold its full 768 bytes, since entry 255
    // starts at 765.
    for (int i = 0; i < 16; ++i)
        for (int k = 0; k < 3; ++k) c.tile[i][k] = static_cast<std::uint8_t>(pal[3 * i + k] * 4);
    for (int k = 0; k < 3; ++k) c.clear[k] = static_cast<std::uint8_t>(pal[3 * 255 + k] * 4);
    return c;
}

TEST_F(SheetResave, PaintProgramResavesImportByteForByte) {
    if (!pillow_present()) GTEST_SKIP() << "Pillow is not installed (Debian's package python3-pil)";
    if (!magick_present()) GTEST_SKIP() << "ImageMagick is not installed (Debian's package imagemagick)";
    // Each picture changes how the sheet is stored but not how it looks. Reordering moves the
    // indices, so in index0.png tile colour 3 sits at index 4 and import has to go by colour. In
    // duplicate.png two indices share a colour and must become one tile colour. The noise under
    // alpha 0 must be ignored, and rgb-trns.png marks transparency by a colour key alone.
    ASSERT_TRUE(pillow(R"(
import random
from PIL import Image
sheet = Image.open('sheet.png')
sheet.load()
# The palette reversed, and with the transparent entry moved to index 0 as Aseprite writes it.
sheet.remap_palette(list(range(255, -1, -1))).save('reordered.png', transparency=0)
sheet.remap_palette([255] + list(range(255))).save('index0.png', transparency=0)
# Entry 200 a second copy of entry 3's colour, used by half of entry 3's pixels.
palette = sheet.getpalette()
palette[600:603] = palette[9:12]
pixels = bytearray(sheet.tobytes())
seen = 0
for i, v in enumerate(pixels):
    if v == 3:
        seen += 1
        if seen % 2:
            pixels[i] = 200
dup = Image.frombytes('P', sheet.size, bytes(pixels))
dup.putpalette(palette)
dup.save('duplicate.png', transparency=255)
rgba = sheet.convert('RGBA')
# Flattened: plain RGB, the transparent pixels left in the colour under them, no tRNS.
flat = rgba.convert('RGB')
flat.info.pop('transparency', None)
flat.save('flat-pillow.png')
clear = tuple(palette[765:768])
rgba.convert('RGB').save('rgb-trns.png', transparency=clear)
# Random colours under alpha 0.
r, g, b, a = rgba.split()
noise = Image.frombytes('RGB', sheet.size, random.Random(3).randbytes(sheet.size[0] * sheet.size[1] * 3))
nr, ng, nb = noise.split()
mask = a.point(lambda v: 255 if v else 0)
Image.merge('RGBA', [Image.composite(r, nr, mask), Image.composite(g, ng, mask), Image.composite(b, nb, mask), a]).save('noise.png')
)"));
    const std::string m = magick;
    // The same sheet as 8-bit RGBA, as 16 bits a channel, interlaced, and as RGB with the alpha
    // dropped. The 16-bit values have to come back to exactly the 8-bit palette colours, since
    // nothing is snapped here.
    ASSERT_TRUE(shell(m + " sheet.png PNG32:rgba-magick.png"));
    ASSERT_TRUE(shell(m + " sheet.png -depth 16 PNG64:rgba16.png"));
    ASSERT_TRUE(shell(m + " sheet.png -interlace PNG PNG32:interlaced.png"));
    ASSERT_TRUE(shell(m + " sheet.png -alpha off PNG24:flat-magick.png"));
    const char* const resaves[] = {"reordered.png",  "index0.png",     "duplicate.png",   "flat-pillow.png",
                                   "rgb-trns.png",   "noise.png",      "rgba-magick.png", "rgba16.png",
                                   "interlaced.png", "flat-magick.png"};
    for (const char* name : resaves) {
        SCOPED_TRACE(name);
        // Makes sure the tool really wrote this picture; a missing one would otherwise look like a
        // fault of import.
        ASSERT_TRUE(std::filesystem::exists(dir.file(name)));
        // Removes the output of the round before, so that an import which writes nothing cannot
        // pass on an old file.
        std::filesystem::remove(dir.file("out.dat"));
        const auto r = run({"import", "--palette", "bench.pal", name, "out.dat"});
        EXPECT_EQ(r.exit_code, 0) << r.err;
        EXPECT_EQ(r.err, "");
        EXPECT_EQ(dir.read("out.dat"), dir.read("bench.dat"));
        // Only the two flat pictures have lost their transparency, so only for them does import
        // have to recognise the transparent colour and say so. The comparison works both ways: the
        // note must be absent for the other eight.
        const bool flattened = std::strncmp(name, "flat", 4) == 0;
        EXPECT_EQ(r.out.find("the colour export writes for transparency, taken as transparent") !=
                      std::string::npos,
                  flattened)
            << r.out;
    }
    // Checks the premise of the flattened case: if Pillow had kept a palette or an alpha channel,
    // the picture would not exercise the recognition by colour.
    const auto decoded = fixtures::read_png(dir.file("flat-pillow.png"));
    EXPECT_EQ(decoded.colour_type, 2) << "a plain RGB picture without tRNS";
}

TEST_F(SheetResave, FlattenedSheetWhoseTransparentColourIsATileColourIsRefused) {
    if (!pillow_present()) GTEST_SKIP() << "Pillow is not installed (Debian's package python3-pil)";
    // Entry 255 made the colour of entry 5.
    bytes pal = dir.read("bench.pal");
    // Entries 5 and 255 now look the same, so once the sheet is flattened nothing in a pixel tells
    // tile colour 5 from transparency.
    std::memcpy(&pal[3 * 255], &pal[3 * 5], 3);
    ASSERT_TRUE(dir.write("same.pal", pal));
    ASSERT_EQ(run({"export", "bench.dat", "same.pal", "same.png"}).exit_code, 0);
    ASSERT_TRUE(
        pillow("from PIL import Image\nflat = Image.open('same.png').convert('RGB')\n"
               "flat.info.pop('transparency', None)\nflat.save('flat.png')\n"));
    const auto r = run({"import", "--palette", "same.pal", "flat.png", "out.dat"});
    // Import refuses instead of guessing, and the checks below want the message to name the colour
    // and the cause, and no output file to be left.
    EXPECT_EQ(r.exit_code, 5);
    const sheet_colours c = colours_of(pal);
    // Just fits the '#', six hex digits and the closing zero.
    char colour[8];
    std::snprintf(colour, sizeof colour, "#%02X%02X%02X", c.clear[0], c.clear[1], c.clear[2]);
    EXPECT_NE(
        r.err.find(std::string(", the colour export writes for transparency, could be transparent or tile "
                               "colour 5, which is the same colour; save the sheet with its transparency")),
        std::string::npos)
        << r.err;
    EXPECT_NE(r.err.find(std::string(" pixels of ") + colour), std::string::npos) << r.err;
    EXPECT_FALSE(std::filesystem::exists(dir.file("out.dat")));
    // With its transparency kept, the same sheet imports.
    const auto kept = run({"import", "--palette", "same.pal", "same.png", "out.dat"});
    EXPECT_EQ(kept.exit_code, 0) << kept.err;
    EXPECT_EQ(dir.read("out.dat"), dir.read("bench.dat"));
}

// The script blurs a line and then sets each layer pixel's alpha to 255 or 0, with 40 as the
// border. The edit thus has no semi-transparent pixels, and what import meets are opaque blended
// colours outside the tile palette.
TEST_F(SheetResave, AntialiasedEditIsRefusedAndSnapsWithItsStraysMarked) {
    if (!pillow_present()) GTEST_SKIP() << "Pillow is not installed (Debian's package python3-pil)";
    // A soft-edged line drawn across tiles 17 and 18, in RGBA.
    ASSERT_TRUE(pillow(R"(
from PIL import Image, ImageDraw, ImageFilter
sheet = Image.open('sheet.png').convert('RGBA')
layer = Image.new('RGBA', sheet.size, (0, 0, 0, 0))
ImageDraw.Draw(layer).line([(70, 60), (180, 80)], fill=(250, 250, 250, 255), width=3)
layer = layer.filter(ImageFilter.GaussianBlur(1))
r, g, b, a = layer.split()
layer = Image.merge('RGBA', [r, g, b, a.point(lambda v: 255 if v >= 40 else 0)])
sheet.alpha_composite(layer)
sheet.save('soft.png')
)"));
    const auto refused = run({"import", "--palette", "bench.pal", "soft.png", "out.dat"});
    EXPECT_EQ(refused.exit_code, 5);
    EXPECT_NE(refused.err.find("which is none of the game palette's first 16 colours"), std::string::npos)
        << refused.err;
    EXPECT_NE(refused.err.find("or import with --snap to take the nearest of them"), std::string::npos);
    EXPECT_FALSE(std::filesystem::exists(dir.file("out.dat")));

    // The refused run left no out.dat, so the file read back below can only come from this one.
    const auto snapped = run({"import", "--snap", "--palette", "bench.pal", "soft.png", "out.dat"});
    ASSERT_EQ(snapped.exit_code, 0) << snapped.err;
    EXPECT_NE(snapped.out.find("tile 17: "), std::string::npos) << snapped.out;
    EXPECT_NE(snapped.out.find("tile 18: "), std::string::npos);
    EXPECT_NE(snapped.out.find("soft-strays.png: the sheet with the "), std::string::npos);

    // The strays picture marks exactly the opaque pixels of a colour outside the 16, each of which the
    // imported tiles hold as the nearest colour (the lower index on a tie).
    const sheet_colours c = colours_of(dir.read("bench.pal"));
    const fixtures::rgba_picture soft = fixtures::read_rgba(dir.file("soft.png"));
    const fixtures::decoded_png strays = fixtures::read_png(dir.file("soft-strays.png"));
    // Exporting the imported tiles again turns them into a sheet whose pixel values are the tile
    // colour indices, which can be compared pixel by pixel with the edited picture.
    ASSERT_EQ(run({"export", "out.dat", "bench.pal", "imported.png"}).exit_code, 0);
    const fixtures::decoded_png imported = fixtures::read_png(dir.file("imported.png"));
    ASSERT_EQ(strays.width, sheet_width);
    ASSERT_EQ(strays.bit_depth, 8);
    ASSERT_EQ(imported.bit_depth, 8);
    std::int64_t stray_count = 0, mismatched = 0;
    for (std::int64_t p = 0; p < std::int64_t{sheet_width} * sheet_height; ++p) {
        const std::uint8_t* px = soft.pixels.data() + 4 * p;
        // Alpha below 128 counts as transparent whatever the colour, so such a pixel is never a
        // stray.
        bool known = px[3] < 128;
        for (int i = 0; i < 16 && !known; ++i) known = std::memcmp(px, c.tile[i], 3) == 0;
        // Index 254 is the marking colour of the strays picture. A mismatch is counted either way,
        // for a stray left unmarked and for a good pixel marked.
        const bool marked = strays.pixels[static_cast<std::size_t>(p)] == 254;
        if (marked != !known) ++mismatched;
        if (known) continue;
        ++stray_count;
        int best = 0;
        std::int32_t best_distance = INT32_MAX;
        for (int i = 0; i < 16; ++i) {
            std::int32_t d = 0;
            for (int k = 0; k < 3; ++k) d += (px[k] - c.tile[i][k]) * (px[k] - c.tile[i][k]);
            // The strict comparison over rising indices keeps the lower index on a tie. With
            // squares of differences up to 255 the sum is at most 195075, well within 32 bits.
            if (d < best_distance) best = i, best_distance = d;
        }
        EXPECT_EQ(imported.pixels[static_cast<std::size_t>(p)], best) << "pixel " << p;
    }
    // Guards against an edit that produced hardly any strays, where the loop above would have
    // checked next to nothing.
    EXPECT_GT(stray_count, 50);
    EXPECT_EQ(mismatched, 0);
    EXPECT_NE(
        snapped.out.find("the sheet with the " + std::to_string(stray_count) + " snapped pixels in magenta"),
        std::string::npos)
        << snapped.out;
}

// The script takes the first three opaque pixels in reading order and gives them alpha 200, 128
// and 127, so the border is tested from both sides. It then writes down the first spot, which the
// warning must name, and the third, which must turn transparent.
TEST_F(SheetResave, SemiTransparentPixelsAreWarnedAbout) {
    if (!pillow_present()) GTEST_SKIP() << "Pillow is not installed (Debian's package python3-pil)";
    // Three pixels of tile 0's first opaque colour made half transparent; two above the line, one below.
    ASSERT_TRUE(pillow(R"(
from PIL import Image
sheet = Image.open('sheet.png').convert('RGBA')
spots = []
for y in range(sheet.size[1]):
    for x in range(sheet.size[0]):
        if sheet.getpixel((x, y))[3] == 255 and len(spots) < 3:
            spots.append((x, y))
for (x, y), alpha in zip(spots, (200, 128, 127)):
    r, g, b, _ = sheet.getpixel((x, y))
    sheet.putpixel((x, y), (r, g, b, alpha))
sheet.save('semi.png')
open('spots.txt', 'w').write('%d %d\n' % spots[0] + '%d %d\n' % spots[2])
)"));
    const bytes spots = dir.read("spots.txt");
    int x0 = 0, y0 = 0, x2 = 0, y2 = 0;
    ASSERT_EQ(std::sscanf(std::string(spots.begin(), spots.end()).c_str(), "%d %d %d %d", &x0, &y0, &x2, &y2),
              4);
    const auto r = run({"import", "--palette", "bench.pal", "semi.png", "out.dat"});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    // The whole of err is compared, so the three pixels have to share one warning, and the import
    // still ends with 0.
    EXPECT_EQ(r.err, "dorvilek-tiles: warning: semi.png: 3 semi-transparent pixels, the first at (" +
                         std::to_string(x0) + ", " + std::to_string(y0) +
                         "): taken as opaque from alpha 128 up, transparent below\n");
    // Only the one below 128 went transparent.
    ASSERT_EQ(run({"export", "out.dat", "bench.pal", "back.png"}).exit_code, 0);
    const fixtures::decoded_png back = fixtures::read_png(dir.file("back.png"));
    const fixtures::decoded_png original = fixtures::read_png(dir.file("sheet.png"));
    std::int64_t changed = 0;
    // Counts the pixels whose index changed over the whole sheet. The spots with alpha 200 and 128
    // must keep their index, which leaves just the one with 127.
    for (std::size_t p = 0; p < back.pixels.size(); ++p) changed += back.pixels[p] != original.pixels[p];
    EXPECT_EQ(changed, 1);
    EXPECT_EQ(back.pixels[static_cast<std::size_t>(y2) * sheet_width + x2], sheet_transparent);
}

TEST_F(SheetResave, PaletteFilesHoldTheTileColoursNamedByIndex) {
    const sheet_colours c = colours_of(dir.read("bench.pal"));
    ASSERT_EQ(run({"palette", "bench.pal", "tiles.gpl"}).exit_code, 0);
    const bytes gpl = dir.read("tiles.gpl");
    const std::string gimp(gpl.begin(), gpl.end());
    char line[64];
    // The leading line break ties the match to a full line, so the colour of entry 15 must come
    // with its own index as the name.
    std::snprintf(line, sizeof line, "\n%3d %3d %3d\t15\n", c.tile[15][0], c.tile[15][1], c.tile[15][2]);
    // A search from the back limited to position 0 is a test for a prefix.
    EXPECT_EQ(gimp.rfind("GIMP Palette\nName: bench.pal\n", 0), 0u) << gimp;
    EXPECT_NE(gimp.find(line), std::string::npos) << gimp;
    EXPECT_EQ(gimp.find("\t16\n"), std::string::npos) << "16 colours only";

    ASSERT_EQ(run({"palette", "--all", "bench.pal", "all.act"}).exit_code, 0);
    const bytes act = dir.read("all.act");
    // 256 colours of 3 bytes make 768, and 4 more bytes follow, the first two being the colour
    // count.
    ASSERT_EQ(act.size(), 772u);
    EXPECT_EQ(act[3 * 255], c.clear[0]);
    EXPECT_EQ(act[768], 1);  // 256 colours, big-endian
    EXPECT_EQ(act[769], 0);

    // The format is given outright because the ending does not decide it here: the error checked
    // below names only .gpl and .act as endings that do.
    ASSERT_EQ(run({"palette", "--format", "jasc", "bench.pal", "tiles.pal"}).exit_code, 0);
    const bytes jasc = dir.read("tiles.pal");
    std::snprintf(line, sizeof line, "JASC-PAL\r\n0100\r\n16\r\n%d %d %d\r\n", c.tile[0][0], c.tile[0][1],
                  c.tile[0][2]);
    EXPECT_EQ(std::string(jasc.begin(), jasc.end()).rfind(line, 0), 0u);

    // An ending that picks no format, without --format, is a mistake in the command and ends with
    // 1, unlike the 5 for a refused picture.
    const auto unnamed = run({"palette", "bench.pal", "tiles.txt"});
    EXPECT_EQ(unnamed.exit_code, 1);
    EXPECT_NE(unnamed.err.find("name the palette file .gpl (GIMP) or .act (Adobe), or give --format"),
              std::string::npos)
        << unnamed.err;
}

TEST_F(SheetResave, ExportReplacesAnEditedSheetOnlyWithForce) {
    const bytes edited = {'e', 'd', 'i', 't'};
    // Takes the place of the sheet SetUp exported and stands for a user's edits; the export must
    // leave these four bytes as they are.
    ASSERT_TRUE(dir.write("sheet.png", edited));
    const auto r = run({"export", "bench.dat", "bench.pal", "sheet.png"});
    EXPECT_EQ(r.exit_code, 6);
    EXPECT_EQ(r.err, "dorvilek-tiles: sheet.png: the file exists; add --force to replace it\n");
    EXPECT_EQ(dir.read("sheet.png"), edited);
    // The labels picture likewise, even where the sheet is new; --force replaces both.
    ASSERT_TRUE(dir.write("new-labels.png", edited));
    const auto in_way = run({"export", "--labels", "bench.dat", "bench.pal", "new.png"});
    EXPECT_EQ(in_way.exit_code, 6);
    EXPECT_EQ(in_way.err, "dorvilek-tiles: new-labels.png: the file exists; add --force to replace it\n");
    EXPECT_EQ(dir.read("new-labels.png"), edited);
    // The labels file was in the way, yet the sheet was not written either, so both names have to
    // be checked before the first file is written. Otherwise a refusal would leave half an export
    // behind.
    EXPECT_FALSE(std::filesystem::exists(dir.file("new.png")));
    const auto forced = run({"export", "--force", "--labels", "bench.dat", "bench.pal", "new.png"});
    EXPECT_EQ(forced.exit_code, 0) << forced.err;
    EXPECT_NE(dir.read("new-labels.png"), edited);
}

}  // namespace
