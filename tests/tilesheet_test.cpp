// Tile sheets: layout and placement, the PNG the export writes, the pixel rules of the import, the
// labels picture, and the description of a tile block file.
#include "tilesheet.h"

#include <gtest/gtest.h>
#include <png.h>

#include <algorithm>

#include "fileio.h"
#include "png_files.h"

namespace {

using fixtures::bytes;
using fixtures::picture;

// A game palette whose first 16 colours are greys, so that grey PNGs can hold them too, with a
// component of 64 and more further on, which the sheet's palette saturates at 255.
bytes grey_palette() {
    // The sixteen greys run 1, 5, 9 up to 61, so no two are alike and a colour leads back to one
    // index. Times four they end at 244, below the cap of 255.
    bytes pal = fixtures::make_test_palette();
    for (int i = 0; i < 16; ++i)
        pal[3 * i] = pal[3 * i + 1] = pal[3 * i + 2] = static_cast<std::uint8_t>(4 * i + 1);
    // Entry 200 straddles the cap: 63 * 4 is 252 and fits, 64 * 4 is 256 and is cut to 255, and
    // 255 * 4 is far beyond it.
    pal[3 * 200] = 63, pal[3 * 200 + 1] = 64, pal[3 * 200 + 2] = 255;
    return pal;
}

// A sheet that uses every colour in every tile, with transparent pixels or without.
bytes sample_sheet(bool transparency) {
    bytes sheet(static_cast<std::size_t>(sheet_width) * sheet_height);
    for (std::int32_t y = 0; y < sheet_height; ++y) {
        for (std::int32_t x = 0; x < sheet_width; ++x) {
            // The step of 7 has no common factor with 16 or 17, so 17 neighbouring pixels in a
            // tile's row already take each value once. The column term shifts the pattern from
            // tile to tile, so that swapped neighbours show. With transparency the seventeenth
            // value, 16, becomes 255.
            const int v = (x * 7 + y * 3 + x / 64 * 5) % (transparency ? 17 : 16);
            sheet[y * sheet_width + x] = static_cast<std::uint8_t>(v == 16 ? 255 : v);
        }
    }
    return sheet;
}

// Uses EXPECT_EQ because ASSERT_EQ returns without a value and so does not compile in a function
// that returns bytes. The bytes are read back while the handle is still open.
bytes sheet_png(const bytes& sheet, const bytes& palette) {
    file_handle fp(std::tmpfile());
    EXPECT_EQ(write_tile_sheet_png(fp.get(), sheet.data(), palette.data()), tilesheet_ok);
    return fixtures::written_so_far(fp.get());
}

// The sheet in another kind of PNG, pixel by pixel from its colours.
enum class form { rgba8, rgba16, grey_alpha8, grey16, rgb8, interlaced_palette, palette4, reindexed_palette };

// Builds the rows pixel by pixel, then the header fields, then the palette, and encodes them
// together. The forms without alpha (grey16, rgb8, palette4) need a sheet without 255, since they
// have no way to say transparent.
bytes sheet_as(const bytes& sheet, const bytes& palette, form f) {
    fixtures::png_layout l;
    l.width = sheet_width;
    l.height = sheet_height;
    // Has no cap at 255, unlike the palette further down: it relies on the sheet using only 0 to
    // 15 and 255, where the largest product is 244. Transparent pixels get black, a colour the
    // import has to ignore.
    const auto colour = [&](std::uint8_t index, int c) {
        return static_cast<std::uint8_t>(index == 255 ? 0 : palette[3 * index + c] * 4);
    };
    const auto alpha = [](std::uint8_t index) { return static_cast<std::uint8_t>(index == 255 ? 0 : 255); };
    for (std::size_t i = 0; i < sheet.size(); ++i) {
        const std::uint8_t v = sheet[i];
        switch (f) {
            case form::rgba8:
                l.rows.insert(l.rows.end(), {colour(v, 0), colour(v, 1), colour(v, 2), alpha(v)});
                break;
            case form::rgba16:
                // Writing a byte twice makes a 16-bit sample whose high and low halves agree, 84
                // becoming 0x5454. Byte order then does not matter, and reducing it to 8 bits
                // gives 84 again.
                for (const std::uint8_t c : {colour(v, 0), colour(v, 1), colour(v, 2), alpha(v)})
                    l.rows.insert(l.rows.end(), {c, c});
                break;
            case form::grey_alpha8:
                l.rows.insert(l.rows.end(), {colour(v, 0), alpha(v)});
                break;
            case form::grey16:
                // These two equal bytes are one 16-bit grey sample, not grey and alpha.
                l.rows.insert(l.rows.end(), {colour(v, 0), colour(v, 0)});
                break;
            case form::rgb8:
                l.rows.insert(l.rows.end(), {colour(v, 0), colour(v, 1), colour(v, 2)});
                break;
            case form::interlaced_palette:
                l.rows.push_back(v);
                break;
            case form::palette4:
                // PNG packs the left pixel into the high half of the byte: colours 3 and 10 become
                // 0x3A. The parity of i serves for whole rows because the width is even, so a row
                // begins on a fresh byte. A value above 15 would spill into its neighbour.
                if (i % 2 == 0)
                    l.rows.push_back(static_cast<std::uint8_t>(v << 4));
                else
                    l.rows.back() = static_cast<std::uint8_t>(l.rows.back() | v);
                break;
            case form::reindexed_palette:
                // Index 5 is stored as 250 and the transparent 255 as 0, so an import that took
                // the stored numbers as game colours would get each pixel wrong.
                l.rows.push_back(static_cast<std::uint8_t>(255 - v));
                break;
        }
    }
    switch (f) {
        case form::rgba8:
        case form::rgba16:
            l.colour_type = PNG_COLOR_TYPE_RGBA;
            break;
        case form::grey_alpha8:
            l.colour_type = PNG_COLOR_TYPE_GRAY_ALPHA;
            break;
        case form::grey16:
            l.colour_type = PNG_COLOR_TYPE_GRAY;
            break;
        case form::rgb8:
            l.colour_type = PNG_COLOR_TYPE_RGB;
            break;
        default:
            l.colour_type = PNG_COLOR_TYPE_PALETTE;
            break;
    }
    if (f == form::rgba16 || f == form::grey16) l.bit_depth = 16;
    if (f == form::palette4) l.bit_depth = 4;
    l.interlaced = f == form::interlaced_palette;
    // A 4-bit pixel can only name 16 entries, and PNG allows no longer palette at that depth.
    const int entries = f == form::palette4 ? 16 : 256;
    for (int i = 0; i < entries; ++i) {
        // The palette is turned round the same way as the pixels: entry 250 holds colour 5, so
        // that pixel 250 still looks like colour 5.
        const int from = f == form::reindexed_palette ? 255 - i : i;
        for (int c = 0; c < 3; ++c)
            l.palette.push_back(static_cast<std::uint8_t>(std::min(palette[3 * from + c] * 4, 255)));
        // The test is on the game colour, not on the PNG entry, so in the re-indexed form it is
        // entry 0 that becomes transparent. The 4-bit form gets no alpha list.
        if (entries == 256) l.alpha.push_back(from == 255 ? 0 : 255);
    }
    return fixtures::encode_png(l);
}

int read_sheet(const bytes& png, const bytes& palette, bytes* sheet, sheet_refusal* why) {
    // The buffer needs its full size before the call, as the reader gets only a pointer. 0x5A is
    // 90, neither a tile colour nor 255, so a pixel the import fails to write shows up in a
    // comparison with the sheet.
    sheet->assign(static_cast<std::size_t>(sheet_width) * sheet_height, 0x5A);
    return read_tile_sheet(png.data(), png.size(), palette.data(), sheet->data(), why);
}

// An "F" in each subtile, each in its own colour (subtile s in colour s + 1): a flipped, mirrored or
// misplaced subtile cannot pass for the right one.
picture f_tile() {
    const std::vector<std::string> f = {
        "..........................", "..XXXXXXXXXXXXXXXXX.......", "..XXXXXXXXXXXXXXXXX.......",
        "..XXX.....................", "..XXX.....................", "..XXXXXXXXXXXX............",
        "..XXXXXXXXXXXX............", "..XXX.....................", "..XXX.....................",
        "..XXX.....................", "..XXX.....................", "..XXX.....................",
    };
    // The background is 255, transparent, so that only the letters have colour.
    picture tile = fixtures::filled_picture(64, 48, 255);
    // Subtiles run down the left half first and then down the right: s / 3 picks the half and s %
    // 3 the row. Subtile 4 thus starts at (32, 16) and is drawn in colour 5.
    for (int s = 0; s < 6; ++s) {
        for (std::size_t y = 0; y < f.size(); ++y) {
            for (std::size_t x = 0; x < f[y].size(); ++x) {
                if (f[y][x] == 'X')
                    tile.set(32 * (s / 3) + x, 16 * (s % 3) + y, static_cast<std::uint8_t>(s + 1));
            }
        }
    }
    return tile;
}

// Goes both ways: one tile is encoded and its subtiles are decoded one by one from the file, then
// the whole file is loaded as a tile set and drawn as a sheet again.
TEST(TileSheet, SubtilesArePlacedAsTheTileSetAssemblesThem) {
    const picture f = f_tile();
    constexpr int code = 37;  // column 5, row 2
    bytes sheet(static_cast<std::size_t>(sheet_width) * sheet_height, 255);
    for (int y = 0; y < 48; ++y) {
        for (int x = 0; x < 64; ++x) sheet[(2 * 48 + y) * sheet_width + 5 * 64 + x] = f.at(x, y);
    }
    bytes file;
    tile_block_counts counts{};
    ASSERT_EQ(encode_tile_sheet(sheet.data(), &file, &counts), tilesheet_ok);
    // The other 255 tiles are transparent throughout and must not add stored subtiles.
    EXPECT_EQ(counts.stored, 6);
    for (int s = 0; s < 6; ++s) {
        SCOPED_TRACE("subtile " + std::to_string(s));
        // The table has six 4-byte entries per tile, in code order. For code 37 they are entries
        // 222 to 227, the first of them at byte 888.
        const std::int32_t entry = read_int32_le_buf(&file[4 * (6 * code + s)]);
        // The data follows the table directly, 320 bytes a subtile, in subtile order. This has to
        // be an ASSERT, since the entry is used as an index into the file just below.
        ASSERT_EQ(entry, tile_table_bytes + 320 * s);
        bytes pixels(32 * 16), alpha(32 * 16);
        get_sprite_subtile(pixels.data(), alpha.data(), &file[entry], 320, 32, 16);
        picture sub{32, 16, pixels};
        picture want = fixtures::filled_picture(32, 16, 255);
        for (int y = 0; y < 16; ++y) {
            // Cuts the wanted subtile out of the F tile by the same column and row rule that drew
            // it.
            for (int x = 0; x < 32; ++x) want.set(x, y, f.at(32 * (s / 3) + x, 16 * (s % 3) + y));
        }
        EXPECT_EQ(fixtures::rows_from_picture(sub), fixtures::rows_from_picture(want));
    }
    // And the tile set, drawn as a sheet, puts the tile back where it was.
    map_tiles_rawlist tiles{};
    const bytes palette = grey_palette();
    ASSERT_EQ(create_map_tiles_rawlist_buf(&tiles, file.data(), static_cast<std::int64_t>(file.size()),
                                           palette.data()),
              tiles_ok);
    // The buffer starts as zeros, and colour 0 does not occur in this sheet, so a pixel that the
    // drawing skips makes the comparison fail.
    bytes drawn(sheet.size());
    draw_tile_sheet(tiles, drawn.data());
    EXPECT_EQ(drawn, sheet);
}

TEST(TileSheet, TheSheetPngHasTheGamePaletteTimesFourAndOnlyEntry255Transparent) {
    const bytes palette = grey_palette(), sheet = sample_sheet(true);
    const fixtures::decoded_png png = fixtures::decode_png(sheet_png(sheet, palette));
    EXPECT_EQ(png.width, 1024);
    EXPECT_EQ(png.height, 768);
    EXPECT_EQ(png.colour_type, PNG_COLOR_TYPE_PALETTE);
    EXPECT_EQ(png.bit_depth, 8);
    EXPECT_EQ(png.interlace, PNG_INTERLACE_NONE);
    ASSERT_EQ(png.palette.size(), 768u);
    // The expected value is capped here too, because the test palette holds components of 64 and
    // more.
    for (int i = 0; i < 768; ++i) EXPECT_EQ(png.palette[i], std::min(palette[i] * 4, 255)) << i;
    EXPECT_EQ(png.palette[600], 252);
    EXPECT_EQ(png.palette[601], 255) << "64 saturates";
    // The alpha list has to run to all 256 entries, as the one transparent entry is the last.
    bytes alpha(256, 255);
    alpha[255] = 0;
    EXPECT_EQ(png.alpha, alpha);
    // Compares indices, not colours: the export must keep the sheet's numbers as they are.
    EXPECT_EQ(png.pixels, sheet);
}

TEST(TileSheet, EveryKindOfPngImportsByItsColours) {
    const bytes palette = grey_palette();
    // transparency says which of the two sheets the PNG was made from, and so which one the import
    // must give back.
    struct row {
        const char* what;
        bytes png;
        bool transparency;
    };
    const bytes with = sample_sheet(true), without = sample_sheet(false);
    const row rows[] = {
        {"the exported palette PNG", sheet_png(with, palette), true},
        {"RGBA", sheet_as(with, palette, form::rgba8), true},
        {"RGBA, 16 bits", sheet_as(with, palette, form::rgba16), true},
        {"grey and alpha", sheet_as(with, palette, form::grey_alpha8), true},
        {"grey, 16 bits", sheet_as(without, palette, form::grey16), false},
        {"RGB", sheet_as(without, palette, form::rgb8), false},
        {"interlaced palette", sheet_as(with, palette, form::interlaced_palette), true},
        {"4-bit palette", sheet_as(without, palette, form::palette4), false},
        {"re-indexed palette", sheet_as(with, palette, form::reindexed_palette), true},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.what);
        // An empty result would mean that the PNG was never made, which is a failure of the
        // fixture and not of the import.
        ASSERT_FALSE(r.png.empty());
        bytes sheet;
        sheet_refusal why;
        ASSERT_EQ(read_sheet(r.png, palette, &sheet, &why), tilesheet_ok) << why.x << "," << why.y;
        EXPECT_EQ(sheet, r.transparency ? with : without);
    }
}

TEST(TileSheet, EqualColoursKeepTheirIndexOnlyWhenReadByIndex) {
    // Entry 9 loses its own grey, 37, and takes that of entry 2, which is 9.
    bytes palette = grey_palette();
    std::copy_n(&palette[3 * 2], 3, &palette[3 * 9]);  // colour 9 is colour 2
    const bytes sheet = sample_sheet(true);
    bytes by_index, by_colour;
    sheet_refusal why;
    // The exported PNG carries the game palette itself, so its indices can be taken over and 9
    // stays 9.
    ASSERT_EQ(read_sheet(sheet_png(sheet, palette), palette, &by_index, &why), tilesheet_ok);
    // RGBA pixels carry no index, so the two equal entries cannot be told apart and the lowest
    // match wins: 9 comes back as 2.
    ASSERT_EQ(read_sheet(sheet_as(sheet, palette, form::rgba8), palette, &by_colour, &why), tilesheet_ok);
    EXPECT_EQ(by_index, sheet);
    bytes lowest = sheet;
    std::replace(lowest.begin(), lowest.end(), std::uint8_t{9}, std::uint8_t{2});
    EXPECT_EQ(by_colour, lowest);
}

TEST(TileSheet, AlphaBelow128IsTransparent) {
    const bytes palette = grey_palette();
    const bytes sheet(static_cast<std::size_t>(sheet_width) * sheet_height, 255);
    // with one pixel of colour 5 at alpha 127 and one of colour 6 at alpha 128.
    fixtures::png_layout l{sheet_width, sheet_height, PNG_COLOR_TYPE_RGBA, 8, false, {}, {}, {}};
    // Zero in all four channels is black with alpha 0, so the whole picture starts out
    // transparent.
    l.rows.assign(static_cast<std::size_t>(4) * sheet_width * sheet_height, 0);
    const auto put = [&](int x, int y, int index, std::uint8_t a) {
        std::uint8_t* p = &l.rows[4 * (static_cast<std::size_t>(y) * sheet_width + x)];
        // Colour 5 is 21 in the palette and 84 here. Both painted greys are valid tile colours, so
        // alpha alone decides the outcome.
        p[0] = p[1] = p[2] = static_cast<std::uint8_t>(palette[3 * index] * 4);
        p[3] = a;
    };
    // 127 and 128 lie on the two sides of the limit. The third pixel has a valid colour at alpha
    // 0, which must not bring it back.
    put(10, 10, 5, 127);
    put(11, 10, 6, 128);
    put(12, 10, 7, 0);
    bytes read;
    sheet_refusal why;
    ASSERT_EQ(read_sheet(fixtures::encode_png(l), palette, &read, &why), tilesheet_ok);
    bytes want = sheet;
    // Only the pixel at alpha 128 survives, and it is read as fully opaque colour 6.
    want[10 * sheet_width + 11] = 6;
    EXPECT_EQ(read, want);
}

TEST(TileSheet, RefusalsSayWhatWasWrong) {
    const bytes palette = grey_palette();
    const bytes sheet = sample_sheet(true);
    const bytes good = sheet_png(sheet, palette);
    // A red pixel at (70, 100) of tile 33 and another further on.
    fixtures::decoded_png rgba_source = fixtures::decode_png(sheet_as(sheet, palette, form::rgba8));
    const auto red_at = [&](bytes* rows, int x, int y) {
        std::uint8_t* p = &(*rows)[4 * (static_cast<std::size_t>(y) * sheet_width + x)];
        // Alpha 200 counts as opaque, so the red is not excused as transparent. It also shows that
        // the refusal reports the alpha as found, not rounded to 255.
        p[0] = 255, p[1] = 0, p[2] = 0, p[3] = 200;
    };
    fixtures::png_layout stray{
        sheet_width, sheet_height, PNG_COLOR_TYPE_RGBA, 8, false, rgba_source.pixels, {}, {}};
    red_at(&stray.rows, 70, 100);
    // This pixel comes later in reading order, so it must raise the count to 2 without changing
    // the place that is reported.
    red_at(&stray.rows, 1000, 700);
    // An exported sheet painted with palette entry 40, which is none of the sixteen.
    bytes painted = sheet;
    // Column 700 / 64 is 10 and the row is 0, which makes tile 10. The PNG still has the game's
    // palette, so this checks that reading by index also refuses entries outside the sixteen and
    // 255.
    painted[5 * sheet_width + 700] = 40;
    fixtures::png_layout small{1023, 768, PNG_COLOR_TYPE_GRAY, 8, false, bytes(1023 * 768, 0), {}, {}};
    fixtures::png_layout tall{1024, 769, PNG_COLOR_TYPE_GRAY, 8, false, bytes(1024 * 769, 0), {}, {}};
    bytes damaged = good;
    // Flips a single bit. PNG chunks carry a checksum, which is how such damage can be noticed
    // even if the data still unpacks.
    damaged[good.size() / 2] ^= 0x10;
    struct stray_row {
        const char* what;
        bytes png;
        // The tile is y / 48 * 16 + x / 64: for (70, 100) that is 2 * 16 + 1 = 33.
        std::int32_t x, y, tile;
        std::vector<int> colour;
        std::int64_t count;
    };
    const stray_row strays[] = {
        {"stray colour", fixtures::encode_png(stray), 70, 100, 33, {255, 0, 0, 200}, 2},
        {"a palette entry beyond the sixteen",
         sheet_png(painted, palette),
         700,
         5,
         10,
         {palette[120] * 4, palette[121] * 4, palette[122] * 4, 255},
         1},
    };
    for (const auto& r : strays) {
        SCOPED_TRACE(r.what);
        bytes read;
        sheet_refusal why;
        ASSERT_EQ(read_sheet(r.png, palette, &read, &why), tilesheet_stray_colour);
        EXPECT_EQ(why.x, r.x);
        EXPECT_EQ(why.y, r.y);
        EXPECT_EQ(why.tile, r.tile);
        // The colour is given as red, green, blue and alpha in the PNG's 0 to 255 range, also for
        // a palette PNG. The expected values are not capped, so entry 40 must keep its components
        // at 63 or less.
        EXPECT_EQ(std::vector<int>(why.colour, why.colour + 4), r.colour);
        EXPECT_EQ(why.stray_pixels, r.count);
    }
    struct row {
        const char* what;
        bytes png;
        int status;
        std::int32_t width, height;  // the size found, for tilesheet_wrong_size
    };
    const row rows[] = {
        {"one column short", fixtures::encode_png(small), tilesheet_wrong_size, 1023, 768},
        {"one row too many", fixtures::encode_png(tall), tilesheet_wrong_size, 1024, 769},
        {"cut in half", bytes(good.begin(), good.begin() + good.size() / 2), tilesheet_broken_png, 0, 0},
        {"damaged", damaged, tilesheet_broken_png, 0, 0},
        {"no PNG", bytes{'G', 'I', 'F', '8', '9', 'a', 0, 0, 0, 0}, tilesheet_broken_png, 0, 0},
        {"nothing", bytes{}, tilesheet_broken_png, 0, 0},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.what);
        bytes read;
        sheet_refusal why;
        ASSERT_EQ(read_sheet(r.png, palette, &read, &why), r.status);
        // The size is only checked when it is the reason for the refusal. Broken files must bring
        // a message instead, whatever its wording; their zeros in the table are not compared.
        if (r.status == tilesheet_wrong_size) {
            EXPECT_EQ(why.width, r.width);
            EXPECT_EQ(why.height, r.height);
        } else {
            EXPECT_STRNE(why.message, "");
        }
    }
}

TEST(TileSheet, LabelsPictureHasAGridAndEachCodeInItsCorner) {
    const bytes sheet = sample_sheet(true);
    for (const std::int32_t scale : {1, 3}) {
        SCOPED_TRACE("scale " + std::to_string(scale));
        const std::int32_t w = labels_width(scale), h = labels_height(scale);
        // 16 tiles of 64 pixels and 15 lines between them make 1039, and 16 * 48 + 15 makes 783.
        // There is no line round the outside.
        EXPECT_EQ(w, 1039 * scale);
        EXPECT_EQ(h, 783 * scale);
        bytes labels(static_cast<std::size_t>(w) * h);
        draw_tile_sheet_labels(sheet.data(), scale, labels.data());
        // Each pixel of the plain picture becomes a scale x scale block.
        const auto at = [&](int x, int y) {
            // Compares the whole block with its top left pixel, so that at scale 3 the nine pixels
            // must agree before one of them is returned for the picture.
            for (int k = 0; k < scale * scale; ++k)
                EXPECT_EQ(labels[(y * scale + k / scale) * w + x * scale + k % scale],
                          labels[y * scale * w + x * scale]);
            return labels[y * scale * w + x * scale];
        };
        // Tile 0 takes columns 0 to 63, so column 64 is the first grid line.
        const std::uint8_t grid = at(64, 0);
        // Line k stands at 64 + 65 * k. The step of 7 shares no factor with 15, so the samples
        // reach all fifteen lines while moving down the picture.
        for (int i = 0; i < 783; i += 7) EXPECT_EQ(at(64 + 65 * (i % 15), i), grid) << i;
        for (int i = 0; i < 1039; i += 7) EXPECT_EQ(at(i, 48 + 49 * (i % 15)), grid) << i;
        // Away from the label, a cell shows its tile: tile 17 is at column 1, row 1.
        for (int y = 10; y < 48; ++y) {
            // With the grid lines counted in, the cell of tile 17 starts at (65, 49), while in the
            // sheet the tile starts at (64, 48). Starting at x 20 and y 10 clears even a
            // three-digit box, 19 wide and 9 high.
            for (int x = 20; x < 64; ++x) ASSERT_EQ(at(65 + x, 49 + y), sheet[(48 + y) * 1024 + 64 + x]);
        }
    }
    // The code's box: the boxes of 1, 2 and 3 side by side make that of 123.
    bytes labels(static_cast<std::size_t>(labels_width(1)) * labels_height(1));
    draw_tile_sheet_labels(sheet.data(), 1, labels.data());
    // Cuts 9 rows out of a cell of the plain-size picture, from column x0 of that cell. Code 123
    // is in row 7 and column 11, so its cell starts at (715, 343).
    const auto box = [&](int code, int x0, int width) {
        std::vector<bytes> rows;
        for (int y = 0; y < 9; ++y) {
            const auto start = labels.begin() + (code / 16 * 49 + y) * 1039 + code % 16 * 65 + x0;
            rows.emplace_back(start, start + width);
        }
        return rows;
    };
    // A box is one column of margin and six columns a digit. The first digit is taken with the
    // margin, 7 wide, the next two without it, which gives 7 + 6 + 6 = 19.
    std::vector<bytes> joined = box(1, 0, 7);
    for (const int digit : {2, 3}) {
        const auto next = box(digit, 1, 6);
        for (int y = 0; y < 9; ++y) joined[y].insert(joined[y].end(), next[y].begin(), next[y].end());
    }
    EXPECT_EQ(box(123, 0, 19), joined);
    // Compares the ten digits pair by pair, so that two codes cannot look the same.
    for (int a = 0; a < 10; ++a) {
        for (int b = a + 1; b < 10; ++b) EXPECT_NE(box(a, 0, 7), box(b, 0, 7)) << a << " " << b;
    }
    // Column 19 is the first one past the box. The sample pattern moves by 64 * 7 + 5 = 453
    // between neighbouring tiles, which is 11 modulo 17, so the two columns must differ if the
    // tiles show through.
    EXPECT_NE(box(123, 19, 1), box(124, 19, 1)) << "the tile shows right of the box";
}

TEST(TileSheet, LabelsPngKeepsTheSheetsColoursAndAddsItsOwn) {
    const bytes palette = grey_palette(), sheet = sample_sheet(true);
    bytes labels(static_cast<std::size_t>(labels_width(2)) * labels_height(2));
    draw_tile_sheet_labels(sheet.data(), 2, labels.data());
    file_handle fp(std::tmpfile());
    ASSERT_EQ(write_labels_png(fp.get(), labels.data(), 2, palette.data()), tilesheet_ok);
    const fixtures::decoded_png png = fixtures::decode_png(fixtures::written_so_far(fp.get()));
    EXPECT_EQ(png.width, 2078);
    EXPECT_EQ(png.height, 1566);
    EXPECT_EQ(png.pixels, labels);
    ASSERT_EQ(png.palette.size(), 768u);
    // 48 components are the sixteen tile colours. They need no cap, as the largest is 244.
    for (int i = 0; i < 48; ++i) EXPECT_EQ(png.palette[i], palette[i] * 4) << i;
    // Grid, code box and digits each stand out from the tiles' colours.
    const std::uint8_t grid = labels[64 * 2], box_colour = labels[0],
                       ink = labels[(1 + 3) * 2 * 2078 + 3 * 2];
    // The three samples are taken at scale 2 from tile 0: the first grid line, the corner of the
    // code box, and plain pixel (3, 4), which lies on the digit. Their entries must stay clear of
    // 0 to 15 and of the transparent 255, or the labels would mix with the tiles.
    for (const std::uint8_t own : {grid, box_colour, ink}) {
        EXPECT_GE(own, 16);
        EXPECT_NE(own, 255);
        EXPECT_EQ(png.alpha[own], 255);
    }
    EXPECT_EQ(png.alpha[255], 0);
}

// A tile block file from its offset table and a size, zero elsewhere.
bytes raw_file(const std::vector<std::pair<int, std::int32_t>>& entries, std::size_t size) {
    bytes file(size, 0);
    // The key is the entry's number in the table, six to a tile, so key 7 is the second subtile of
    // tile 1. The size must leave room for the highest key used.
    for (const auto& [k, v] : entries) write_int32_le_buf(&file[4 * k], v);
    return file;
}

TEST(TileSheet, DescriptionCountsEveryEntryAndWhatNoEntryCovers) {
    struct row {
        const char* what;
        bytes file;
        // The counts stand in the order empty, stored, shared. A repeated offset is stored once
        // and shared after that: with entries 0, 1, 2 and 7, tile 0 has 3, 2, 1, and entry 7 only
        // adds to the total.
        tile_subtiles tile0, total;
        // Bytes after the table that no subtile's 320 bytes reach. Overlaps count once: ranges at
        // 0, 160 and 480 cover 800 bytes, not 960.
        std::int64_t uncovered;
        // Nonzero offsets below the table's end, negative ones included, go to into_table and
        // count as empty. past_end takes a subtile that ends beyond the file, and cut_by_end those
        // among them that start inside it. overlapping counts entries, so a shared offset adds
        // again, while subtiles that merely touch do not count.
        std::int32_t into_table, past_end, cut_by_end, overlapping;
    };
    // The offset 2147483647 is the largest an entry can hold; adding 320 to it does not fit in 32
    // bits, so the end of a subtile has to be worked out in a wider type.
    const row rows[] = {
        {"all empty",
         raw_file({}, tile_file_min_length),
         {6, 0, 0},
         {tile_table_entries, 0, 0},
         tile_file_min_length - tile_table_bytes,
         0,
         0,
         0,
         0},
        {"stored and shared",
         raw_file({{0, tile_table_bytes},
                   {1, tile_table_bytes + 320},
                   {2, tile_table_bytes},
                   {7, tile_table_bytes}},
                  tile_file_min_length),
         {3, 2, 1},
         {1532, 2, 2},
         tile_file_min_length - tile_table_bytes - 640,
         0,
         0,
         0,
         0},
        {"into the table, and negative",
         raw_file({{0, 100}, {1, tile_table_bytes - 1}, {2, -1}, {3, tile_table_bytes}},
                  tile_file_min_length),
         {5, 1, 0},
         {1535, 1, 0},
         tile_file_min_length - tile_table_bytes - 320,
         3,
         0,
         0,
         0},
        {"overlapping: 160 bytes apart, not the one right after them",
         raw_file({{0, tile_table_bytes},
                   {1, tile_table_bytes + 160},
                   {2, tile_table_bytes + 480},
                   {3, tile_table_bytes + 160}},
                  tile_file_min_length),
         {2, 3, 1},
         {1532, 3, 1},
         tile_file_min_length - tile_table_bytes - 480 - 320,
         0,
         0,
         0,
         3},
        {"past the end, one of them cut",
         raw_file({{0, tile_file_min_length - 100}, {1, tile_file_min_length}, {2, 2147483647}},
                  tile_file_min_length),
         {3, 3, 0},
         {1533, 3, 0},
         tile_file_min_length - tile_table_bytes - 100,
         0,
         3,
         1,
         0},
        {"a short file: only the table",
         raw_file({{6, tile_table_bytes}}, tile_table_bytes),
         {6, 0, 0},
         {1535, 1, 0},
         0,
         0,
         1,
         0,
         0},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.what);
        tile_block_report report;
        ASSERT_EQ(describe_tile_block_file(r.file.data(), static_cast<std::int64_t>(r.file.size()), &report),
                  tilesheet_ok);
        EXPECT_EQ(report.size, static_cast<std::int64_t>(r.file.size()));
        EXPECT_EQ(report.tiles[0].empty, r.tile0.empty);
        EXPECT_EQ(report.tiles[0].stored, r.tile0.stored);
        EXPECT_EQ(report.tiles[0].shared, r.tile0.shared);
        EXPECT_EQ(report.total.empty, r.total.empty);
        EXPECT_EQ(report.total.stored, r.total.stored);
        EXPECT_EQ(report.total.shared, r.total.shared);
        EXPECT_EQ(report.uncovered, r.uncovered);
        EXPECT_EQ(report.into_table, r.into_table);
        EXPECT_EQ(report.past_end, r.past_end);
        EXPECT_EQ(report.cut_by_end, r.cut_by_end);
        EXPECT_EQ(report.overlapping, r.overlapping);
    }
    tile_block_report report;
    // One byte less than the table is refused, while the last row above shows that a file of
    // exactly the table's size is still described.
    const bytes short_file(tile_table_bytes - 1, 0);
    EXPECT_EQ(describe_tile_block_file(short_file.data(), tile_table_bytes - 1, &report),
              tilesheet_short_file);
}

}  // namespace
