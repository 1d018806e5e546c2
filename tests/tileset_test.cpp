// The planar subtile decoder, tile assembly and the tile block file loader.
#include "tileset.h"

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <tuple>

#include "dorvilek.h"
#include "runners.h"
#include "scratch.h"

namespace {

using fixtures::bytes;
using fixtures::picture;

// The two output planes of the decoder, one byte per pixel in each. They start out as 0x5A, which
// is neither a colour (0 to 15) nor the transparent 255, so the tests can tell a byte the decoder
// wrote from one it left alone.
struct planes {
    bytes pixels, alpha;
    explicit planes(std::size_t n, std::uint8_t init = 0x5A) : pixels(n, init), alpha(n, init) {}
};

// A row of 32 pixels takes 20 bytes: four mask bytes, then four bytes for each of the planes 0 to
// 3, which weigh 1, 2, 4 and 8. Pixel x is found in byte x / 8 of each group at bit 7 - x % 8. The
// rows below set single bits to pin this down, one rule at a time.
TEST(SubtileDecoder, RowEncodingOfMaskAndPlanes) {
    struct row {
        const char* what;
        bytes data;  // one 20-byte row
        int x;       // pixel checked
        int pixel, alpha;
    };
    bytes all_clear(20, 0);
    bytes mask_all = all_clear;
    mask_all[0] = mask_all[1] = mask_all[2] = mask_all[3] = 0xFF;
    // The planes would spell 15 for each pixel; since the mask is set too, 255 must win over them.
    std::fill(mask_all.begin() + 4, mask_all.end(), 0xFF);
    bytes only_pixel0 = all_clear;
    // Clearing bit 7 of the first mask byte leaves pixel 0 as the single opaque one. Bit 7 in
    // bytes 4, 8, 12 and 16 then adds up to 1 + 2 + 4 + 8 = 15.
    only_pixel0[0] = 0x7F, only_pixel0[1] = only_pixel0[2] = only_pixel0[3] = 0xFF;
    only_pixel0[4] = only_pixel0[8] = only_pixel0[12] = only_pixel0[16] = 0x80;
    bytes weight2 = all_clear;
    // Byte 8 is the first byte of plane 1, so pixel 0 gets the value 2.
    weight2[8] = 0x80;
    bytes weight8 = all_clear;
    weight8[16] = 0x80;
    bytes pixel31 = all_clear;
    // Byte 7 is the last byte of plane 0 and its lowest bit belongs to pixel 31, which gets the
    // value 1.
    pixel31[7] = 0x01;
    bytes pixel8 = all_clear;
    // Byte 1 of each plane holds pixels 8 to 15. Pixel 7 is checked as well, since it is the last
    // pixel of the byte before.
    pixel8[5] = pixel8[9] = pixel8[13] = pixel8[17] = 0x80;
    bytes pixel8_masked = all_clear;
    pixel8_masked[1] = 0x80;
    const row rows[] = {
        {"mask FF hides planes", mask_all, 5, 255, 255},
        {"zero row is opaque 0", all_clear, 17, 0, 0},
        {"pixel 0 value 15", only_pixel0, 0, 15, 0},
        {"pixel 1 masked", only_pixel0, 1, 255, 255},
        {"plane 1 weighs 2", weight2, 0, 2, 0},
        {"plane 3 weighs 8", weight8, 0, 8, 0},
        {"bit 0 of byte 7 is pixel 31", pixel31, 31, 1, 0},
        {"pixel 8 from byte 1 of each group", pixel8, 8, 15, 0},
        {"pixel 7 untouched by byte 1", pixel8, 7, 0, 0},
        {"mask of pixel 8", pixel8_masked, 8, 255, 255},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.what);
        planes out(32);
        EXPECT_EQ(get_sprite_subtile(out.pixels.data(), out.alpha.data(), r.data.data(), 20, 32, 1), 20);
        EXPECT_EQ(out.pixels[r.x], r.pixel);
        EXPECT_EQ(out.alpha[r.x], r.alpha);
    }
}

TEST(SubtileDecoder, EncodedPictureRoundTrips) {
    picture pic = fixtures::filled_picture(32, 16, fixtures::transparent);
    for (int y = 0; y < 16; ++y) {
        for (int x = 0; x < 32; ++x) {
            // Leaves about a fifth of the pixels transparent, in a slanted pattern that differs
            // from row to row: (0, 0) is skipped, while (1, 0) gives 7 % 5 = 2 and gets the value
            // 1.
            if ((x * 7 + y * 3) % 5 != 0) pic.set(x, y, static_cast<std::uint8_t>((x + 2 * y) % 16));
        }
    }
    const bytes data = fixtures::encode_subtile(pic);
    planes out(512);
    EXPECT_EQ(get_sprite_subtile(out.pixels.data(), out.alpha.data(), data.data(), 320, 32, 16), 320);
    EXPECT_EQ(out.pixels, pic.pixels);
    for (std::size_t i = 0; i < 512; ++i) EXPECT_EQ(out.alpha[i], pic.pixels[i] == 255 ? 255 : 0);
}

// Only whole rows of 20 bytes are decoded: 319 bytes hold 15 rows, so the result is 300 and row 15
// turns transparent. The result counts the bytes of decoded rows, not those available. A negative
// length must act like none at all, down to INT32_MIN.
TEST(SubtileDecoder, AvailableLengthDecidesWhichRowsAreDecoded) {
    const bytes data(400, 0);  // opaque 0 everywhere it is decoded
    struct row {
        const char* what;
        std::int32_t available;
        std::int32_t result;
        int decoded_rows;
    };
    const row rows[] = {
        {"more than the subtile", 400, 320, 16},
        {"exactly the subtile", 320, 320, 16},
        {"one byte short", 319, 300, 15},
        {"two rows", 40, 40, 2},
        {"less than a row", 19, 0, 0},
        {"nothing", 0, 0, 0},
        {"negative", -5, 0, 0},
        {"most negative", INT32_MIN, 0, 0},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.what);
        planes out(512);
        EXPECT_EQ(get_sprite_subtile(out.pixels.data(), out.alpha.data(), data.data(), r.available, 32, 16),
                  r.result);
        for (int y = 0; y < 16; ++y) {
            const std::uint8_t want = y < r.decoded_rows ? 0 : 255;
            // One value from each plane, at opposite ends of the row, shows that the row was
            // decoded or cleared over its full width.
            EXPECT_EQ(out.alpha[y * 32], want) << "row " << y;
            EXPECT_EQ(out.pixels[y * 32 + 31], want) << "row " << y;
        }
    }
}

// With a height of zero or less nothing is decoded and nothing is cleared.
TEST(SubtileDecoder, HeightZeroAndAbsentData) {
    planes out(512);
    const bytes data(320, 0);
    EXPECT_EQ(get_sprite_subtile(out.pixels.data(), out.alpha.data(), data.data(), 320, 32, 0), 0);
    EXPECT_EQ(get_sprite_subtile(out.pixels.data(), out.alpha.data(), data.data(), 320, 32, -3), 0);
    // Has to come before the next call, which writes to the same planes.
    EXPECT_EQ(out.pixels, bytes(512, 0x5A));
    // Without data, the rows that fit are counted but left alone; the others become transparent.
    EXPECT_EQ(get_sprite_subtile(out.pixels.data(), out.alpha.data(), nullptr, 100, 32, 16), 100);
    EXPECT_EQ(out.pixels[4 * 32], 0x5A);
    EXPECT_EQ(out.pixels[5 * 32], 255);
    EXPECT_EQ(out.alpha[15 * 32 + 31], 255);
}

TEST(SubtileDecoder, OddWidthsStayInsideDataAndPlanes) {
    // Every width from 1 to 80 with data exactly as long as the decoder may read: the sanitizers and
    // the exact-size buffers catch any stray access.
    for (std::int32_t width = 1; width <= 80; ++width) {
        // For a stride of 20 these lie on both sides of one row (19, 20, 21), just under three
        // rows (57) and beyond them (100).
        for (std::int32_t available : {0, 5, 19, 20, 21, 57, 100}) {
            const std::unique_ptr<std::uint8_t[]> data(
                new std::uint8_t[static_cast<std::size_t>(available) + 1]);
            std::memset(data.get(), 0x33, static_cast<std::size_t>(available) + 1);
            // Three rows of `width` pixels with no room to spare, so that a decoder which writes
            // all 32 pixels of a group for a narrower picture runs out of the buffer.
            const auto n = static_cast<std::size_t>(width) * 3;
            const std::unique_ptr<std::uint8_t[]> pixels(new std::uint8_t[n]), alpha(new std::uint8_t[n]);
            const std::int32_t got =
                get_sprite_subtile(pixels.get(), alpha.get(), data.get(), available, width, 3);
            EXPECT_LE(got, available) << width;
            EXPECT_GE(got, 0);
        }
    }
    // Width 25 has the stride 20 of width 32 and decodes its first 25 pixels.
    bytes row(20, 0);
    row[3] = 0xFF;  // pixels 24..31 masked
    planes out(25);
    // Mask byte 3 covers pixels 24 to 31, but the picture ends with pixel 24: 23 stays opaque, 24
    // is masked, and the planes have no room for the rest.
    EXPECT_EQ(get_sprite_subtile(out.pixels.data(), out.alpha.data(), row.data(), 20, 25, 1), 20);
    EXPECT_EQ(out.alpha[23], 0);
    EXPECT_EQ(out.alpha[24], 255);
}

// The last argument is the first row to clear. With 10, rows 0 to 9 keep their contents and rows
// 10 to 15 become 255 in both planes.
TEST(FillSubtile, MakesRowsTransparentFromTheFirstRowOn) {
    planes out(512);
    fill_sprite_subtile(out.pixels.data(), out.alpha.data(), 32, 16, 10);
    for (int y = 0; y < 16; ++y) EXPECT_EQ(out.pixels[y * 32 + 3], y < 10 ? 0x5A : 255) << y;
    for (int y = 0; y < 16; ++y) EXPECT_EQ(out.alpha[y * 32 + 31], y < 10 ? 0x5A : 255) << y;
    planes untouched(512);
    // Starting at the height leaves no row to clear, and a width of 0 leaves no pixel; both calls
    // must write nothing.
    fill_sprite_subtile(untouched.pixels.data(), untouched.alpha.data(), 32, 16, 16);
    fill_sprite_subtile(untouched.pixels.data(), untouched.alpha.data(), 0, 16, 0);
    EXPECT_EQ(untouched.pixels, bytes(512, 0x5A));
    fill_sprite_subtile(untouched.pixels.data(), untouched.alpha.data(), 32, 16, -4);  // from row 0
    EXPECT_EQ(untouched.alpha, bytes(512, 255));
}

// A subtile whose every pixel has value v.
bytes solid_subtile(std::uint8_t v) { return fixtures::encode_subtile(fixtures::filled_picture(32, 16, v)); }

// Gives tile 1 six solid subtiles with the values 1 to 6, so the value found at a place names the
// subtile that was put there. Subtile 3 has to appear at the top of the right column, not below
// the first one.
TEST(TileAssembly, SubtilesGoDownEachColumnFirst) {
    bytes data;
    std::vector<std::int32_t> offsets(tile_table_entries, 0);
    for (std::int32_t s = 0; s < 6; ++s) {
        // Taken before the subtile is appended, so it is the start of its data: 6144 for the
        // first, then 320 more for each.
        offsets[6 * 1 + s] = tile_table_bytes + static_cast<std::int32_t>(data.size());
        const bytes sub = solid_subtile(static_cast<std::uint8_t>(s + 1));
        data.insert(data.end(), sub.begin(), sub.end());
    }
    const bytes file = fixtures::make_tile_block_file_raw(offsets, data);
    planes tile(3072);
    const std::int32_t sum =
        get_sprite_tile(tile.pixels.data(), tile.alpha.data(), 1, 32, 16, 256, 2, 3, offsets.data(),
                        static_cast<std::int32_t>(file.size()), file.data());
    EXPECT_EQ(sum, 6 * 320);
    // Top left corner of each subtile as x, y within the 64 x 48 tile.
    const int expect_at[6][2] = {{0, 0}, {0, 16}, {0, 32}, {32, 0}, {32, 16}, {32, 32}};
    for (int s = 0; s < 6; ++s) {
        for (int y = 0; y < 16; ++y) {
            // The first and last pixel of each subtile row are enough to catch a subtile shifted
            // sideways or overwritten by its neighbour.
            for (int x : {0, 31}) {
                EXPECT_EQ(tile.pixels[(expect_at[s][1] + y) * 64 + expect_at[s][0] + x], s + 1) << s;
            }
        }
    }
    // A tile number outside the set touches nothing.
    planes none(3072);
    // Tiles run from 0 to 255, so 256 is the first number outside. The planes are not even made
    // transparent, unlike those of a tile whose entries are empty.
    EXPECT_EQ(get_sprite_tile(none.pixels.data(), none.alpha.data(), 256, 32, 16, 256, 2, 3, offsets.data(),
                              static_cast<std::int32_t>(file.size()), file.data()),
              0);
    EXPECT_EQ(none.pixels, bytes(3072, 0x5A));
}

// Walks an offset across each border of the file. Offsets below the table's end count as empty,
// those at or past the file's end give nothing, and a subtile that starts inside but runs over the
// end gives the whole rows that fit.
TEST(TileAssembly, EmptyPastTheEndCutAndSharedOffsets) {
    const bytes sub = solid_subtile(9);
    // The file: table, one subtile right after it, padding up to the minimum length, and a last
    // subtile whose data starts 100 bytes before the end.
    bytes data = sub;
    // Stops 100 bytes short of the minimum length, and the next line adds exactly those, so the
    // file is tile_file_min_length long. The 100 bytes are the first five rows of the subtile.
    data.resize(tile_file_min_length - tile_table_bytes - 100, 0);
    data.insert(data.end(), sub.begin(), sub.begin() + 100);
    const auto length = static_cast<std::int32_t>(tile_table_bytes + data.size());
    struct row {
        const char* what;
        std::int32_t offset;
        int decoded_rows;
        // Bytes decoded for one subtile; the tile's sum is six times this, such as 600 for the
        // subtile cut after 100 bytes.
        std::int32_t bytes_decoded;
    };
    const row rows[] = {
        {"right after the table", tile_table_bytes, 16, 320},
        {"inside the table: empty", tile_table_bytes - 1, 0, 0},
        {"zero: empty", 0, 0, 0},
        {"negative: empty", -1, 0, 0},
        {"most negative: empty", INT32_MIN, 0, 0},
        {"at the end", length, 0, 0},
        {"past the end", length + 1, 0, 0},
        {"largest offset", INT32_MAX, 0, 0},
        {"cut by the end", length - 100, 5, 100},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.what);
        std::vector<std::int32_t> offsets(tile_table_entries, r.offset);
        const bytes file = fixtures::make_tile_block_file_raw(offsets, data);
        // The rows near the end were worked out from `length`; with a file of another size they
        // would test other borders.
        ASSERT_EQ(static_cast<std::int32_t>(file.size()), length);
        planes tile(3072);
        const std::int32_t sum = get_sprite_tile(tile.pixels.data(), tile.alpha.data(), 0, 32, 16, 256, 2, 3,
                                                 offsets.data(), length, file.data());
        EXPECT_EQ(sum, 6 * r.bytes_decoded);
        for (int y = 0; y < 16; ++y) {
            const std::uint8_t want = y < r.decoded_rows ? 9 : 255;
            // Every subtile shares the offset, so each of the six is the same picture.
            EXPECT_EQ(tile.pixels[y * 64], want) << "row " << y;
            // The bottom right subtile, checked at its right edge; the line above covers the top
            // left one.
            EXPECT_EQ(tile.pixels[(32 + y) * 64 + 63], want) << "row " << y;
        }
    }
}

// For tests that load a tile set from files. They write t.dat and t.pal into the test's own folder
// and then call load, which passes both paths to the loader and returns its status. Leaving one
// out, or putting a folder in its place, is how the error cases are made. The set belongs to the
// test, which hands it in empty.
class TileSetFiles : public testing::Test {
protected:
    fixtures::scratch_dir dir;
    std::string dat() const { return dir.file("t.dat"); }
    std::string pal() const { return dir.file("t.pal"); }
    int load(map_tiles_rawlist& set) const {
        return create_map_tiles_rawlist(&set, dat().c_str(), pal().c_str());
    }
};

// With a table of zeros each entry is empty, so every tile must still get its full 64 x 48 planes,
// filled with 255.
TEST_F(TileSetFiles, ZeroTableLoadsFullyTransparentTiles) {
    ASSERT_TRUE(dir.write("t.dat", bytes(tile_file_min_length, 0)));
    ASSERT_TRUE(dir.write("t.pal", fixtures::make_test_palette()));
    map_tiles_rawlist set{};
    ASSERT_EQ(load(set), tiles_ok);
    EXPECT_EQ(set.count, 256);
    for (int t = 0; t < 256; ++t) {
        ASSERT_EQ(set.items[t].width, 64);
        ASSERT_EQ(set.items[t].height, 48);
        EXPECT_EQ(bytes(set.items[t].alpha.get(), set.items[t].alpha.get() + 3072), bytes(3072, 255));
        EXPECT_EQ(bytes(set.items[t].pixels.get(), set.items[t].pixels.get() + 3072), bytes(3072, 255));
    }
    EXPECT_EQ(bytes(set.palette.get(), set.palette.get() + 768), fixtures::make_test_palette());
    // Freeing must also reset the count and the pointer, so that the set reads as empty
    // afterwards.
    free_map_tiles_rawlist(&set);
    EXPECT_EQ(set.count, 0);
    EXPECT_EQ(set.items, nullptr);
}

// 256 different pictures are written to a file and loaded in three ways: as a set from disk, as a
// set from memory, and one by one. All must give the pixels that went in.
TEST_F(TileSetFiles, PicturesSurviveTheFileFormat) {
    std::vector<picture> tiles;
    for (int t = 0; t < 256; ++t) {
        // The three colours and the last argument run through cycles of 16 and 17, which have no
        // common divisor, so no two of the 256 tiles are made from the same arguments.
        tiles.push_back(fixtures::iso_block(static_cast<std::uint8_t>(t % 16),
                                            static_cast<std::uint8_t>((t + 1) % 16),
                                            static_cast<std::uint8_t>((t + 2) % 16), t % 17));
    }
    ASSERT_TRUE(dir.write("t.dat", fixtures::make_tile_block_file(tiles)));
    ASSERT_TRUE(dir.write("t.pal", fixtures::make_test_palette()));
    map_tiles_rawlist set{};
    ASSERT_EQ(load(set), tiles_ok);
    // The same file image in memory gives the same tiles.
    const bytes image = dir.read("t.dat");
    map_tiles_rawlist from_memory{};
    ASSERT_EQ(
        create_map_tiles_rawlist_buf(&from_memory, image.data(), static_cast<std::int64_t>(image.size()),
                                     fixtures::make_test_palette().data()),
        tiles_ok);
    // This call gets the set that is already loaded, and the loop below goes on reading
    // from_memory, so a refusal must leave the tiles it holds in place.
    EXPECT_EQ(create_map_tiles_rawlist_buf(&from_memory, image.data(), tile_file_min_length - 1,
                                           fixtures::make_test_palette().data()),
              tiles_bad_dat);
    for (int t = 0; t < 256; ++t) {
        const map_tile& tile = set.items[t];
        ASSERT_EQ(bytes(from_memory.items[t].pixels.get(), from_memory.items[t].pixels.get() + 3072),
                  bytes(tile.pixels.get(), tile.pixels.get() + 3072));
        ASSERT_EQ(bytes(tile.pixels.get(), tile.pixels.get() + 3072), tiles[t].pixels) << t;
        for (int i = 0; i < 3072; ++i) {
            // Opaque pixels are 0..15 with alpha 0; transparent ones are 255 in both planes.
            ASSERT_TRUE((tile.alpha[i] == 0 && tile.pixels[i] < 16) ||
                        (tile.alpha[i] == 255 && tile.pixels[i] == 255));
        }
    }
    // One tile built on its own is the tile the whole set holds.
    const auto length = static_cast<std::int64_t>(image.size());
    // The first two tiles, one from the middle and the last.
    for (const int t : {0, 1, 128, 255}) {
        map_tile one{};
        ASSERT_EQ(create_map_tile_buf(&one, t, image.data(), length), 0) << t;
        ASSERT_EQ(one.width, 64);
        ASSERT_EQ(one.height, 48);
        EXPECT_EQ(bytes(one.pixels.get(), one.pixels.get() + 3072),
                  bytes(set.items[t].pixels.get(), set.items[t].pixels.get() + 3072))
            << t;
        EXPECT_EQ(bytes(one.alpha.get(), one.alpha.get() + 3072),
                  bytes(set.items[t].alpha.get(), set.items[t].alpha.get() + 3072))
            << t;
    }
    // Calls that must return -2 without giving the tile any planes: numbers on both sides of 0 to
    // 255, and a file one byte below the minimum length.
    struct refused {
        const char* what;
        int index;
        std::int64_t length;
    };
    for (const auto& r : {refused{"index -1", -1, length}, refused{"index 256", 256, length},
                          refused{"one byte short", 0, 165887}}) {
        map_tile one{};
        EXPECT_EQ(create_map_tile_buf(&one, r.index, image.data(), r.length), -2) << r.what;
        EXPECT_EQ(one.pixels, nullptr) << r.what;
    }
    map_tile absent{};
    EXPECT_EQ(create_map_tile_buf(&absent, 0, nullptr, length), -2);
}

// The loader can hand the decoding of tiles to a runner. Whichever of the test runners does the
// work, the set must equal the one loaded without any, in both planes of all tiles.
TEST_F(TileSetFiles, TilesDecodedByARunnerAreTheSame) {
    std::vector<picture> tiles;
    for (int t = 0; t < 256; ++t)
        tiles.push_back(fixtures::iso_block(static_cast<std::uint8_t>(t % 16), 3, 7, t % 13));
    ASSERT_TRUE(dir.write("t.dat", fixtures::make_tile_block_file(tiles)));
    ASSERT_TRUE(dir.write("t.pal", fixtures::make_test_palette()));
    map_tiles_rawlist plain{};
    ASSERT_EQ(load(plain), tiles_ok);
    band_crew crew;
    start_band_crew(&crew, 5);
    for (const auto& [name, runner] : fixtures::test_runners(&crew)) {
        SCOPED_TRACE(name);
        map_tiles_rawlist set{};
        ASSERT_EQ(create_map_tiles_rawlist_with(&set, dat().c_str(), pal().c_str(), runner), tiles_ok);
        ASSERT_EQ(set.count, 256);
        for (int t = 0; t < 256; ++t) {
            ASSERT_EQ(set.items[t].width, 64);
            ASSERT_EQ(bytes(set.items[t].pixels.get(), set.items[t].pixels.get() + 3072),
                      bytes(plain.items[t].pixels.get(), plain.items[t].pixels.get() + 3072))
                << t;
            ASSERT_EQ(bytes(set.items[t].alpha.get(), set.items[t].alpha.get() + 3072),
                      bytes(plain.items[t].alpha.get(), plain.items[t].alpha.get() + 3072))
                << t;
        }
        // Refusals come before the tiles, as without a runner.
        EXPECT_EQ(create_map_tiles_rawlist_with(&set, dat().c_str(), "/nonexistent", runner),
                  tiles_cannot_open_pal);
    }
}

// The spans a plan takes over from an index filled as the tiles are decoded, on whatever thread, are the
// ones the plan finds itself; an index that does not serve the tiles is left to its owner.
TEST_F(TileSetFiles, SpansFoundAsTilesAreDecodedAreThePlansOwn) {
    std::vector<picture> tiles;
    for (int t = 0; t < 256; ++t)
        tiles.push_back(fixtures::iso_block(static_cast<std::uint8_t>(t % 16), 3, 7, t % 17));
    // Two extremes for the index: a tile without any opaque pixel and one that is opaque
    // throughout.
    tiles[3] = fixtures::filled_picture(64, 48, fixtures::transparent);
    tiles[4] = fixtures::filled_picture(64, 48, 9);
    ASSERT_TRUE(dir.write("t.dat", fixtures::make_tile_block_file(tiles)));
    ASSERT_TRUE(dir.write("t.pal", fixtures::make_test_palette()));
    const map_data map = fixtures::make_map(4, 3, 2, bytes(24, 5));
    // Compares two plans tile by tile: the outer rows and columns, the empty flag and, where there
    // are spans, the span of each row. Its ASSERTs leave only this lambda, so the test goes on
    // after a difference.
    const auto same_index = [](const map_band_plan& a, const map_band_plan& b, const map_tiles_rawlist& set) {
        ASSERT_TRUE(a.extents && b.extents);
        for (int t = 0; t < set.count; ++t) {
            const tile_extent &x = a.extents[t], &y = b.extents[t];
            ASSERT_EQ(std::tie(x.first_row, x.last_row, x.first_col, x.last_col, x.empty),
                      std::tie(y.first_row, y.last_row, y.first_col, y.last_col, y.empty))
                << t;
            // Both must have spans or both must lack them; only then can the loop test one pointer
            // and read through the other.
            ASSERT_EQ(x.spans == nullptr, y.spans == nullptr) << t;
            for (int r = 0; x.spans != nullptr && r < set.items[t].height; ++r)
                ASSERT_EQ(std::tie(x.spans[r].begin, x.spans[r].end, x.spans[r].solid),
                          std::tie(y.spans[r].begin, y.spans[r].end, y.spans[r].solid))
                    << t << " row " << r;
        }
    };
    band_crew crew;
    start_band_crew(&crew, 5);
    for (const auto& [name, runner] : fixtures::test_runners(&crew)) {
        SCOPED_TRACE(name);
        // Sized for the whole set before loading starts, so the tiles can be entered as they are
        // decoded.
        tile_set_index ready{};
        ASSERT_TRUE(create_tile_set_index(&ready, tile_count, tile_height));
        map_tiles_rawlist set{};
        ASSERT_EQ(create_map_tiles_rawlist_with(&set, dat().c_str(), pal().c_str(), runner,
                                                index_tiles_as_decoded(&ready)),
                  tiles_ok);
        // The plan without an index is the yardstick: it finds the extents and spans itself from
        // the finished tiles.
        const map_band_plan own = plan_map_bands_idx(map, set, 300, 200, 0, 0, {0, 1});
        const map_band_plan taken = plan_map_bands_idx(map, set, 300, 200, 0, 0, {0, 1}, &ready);
        // The plan now owns the spans, so the comparison below reads them from `taken` and no
        // longer from `ready`.
        EXPECT_FALSE(ready.spans);  // taken over
        same_index(taken, own, set);
        EXPECT_EQ(taken.reach_begin, own.reach_begin);
        EXPECT_EQ(taken.reach_end, own.reach_end);

        // One tile not indexed, or an index of another height: the plan indexes the tiles itself.
        for (const std::int32_t rows : {tile_height, tile_height - 1}) {
            tile_set_index partial{};
            ASSERT_TRUE(create_tile_set_index(&partial, tile_count, rows));
            for (std::int32_t t = 0; t < tile_count; ++t)
                if (t != 77) index_tile_of_set(&partial, set.items[t], t);
            const map_band_plan refused = plan_map_bands_idx(map, set, 300, 200, 0, 0, {0, 1}, &partial);
            // A plan that cannot use the index must not take its spans either.
            EXPECT_TRUE(partial.spans) << rows;  // still its owner's
            same_index(refused, own, set);
        }
    }
    // Creation fails for zero tiles, for zero rows and for a null index, and `none` stays empty.
    // Entering a tile into it must then return without writing anywhere.
    tile_set_index none{};
    EXPECT_FALSE(create_tile_set_index(&none, 0, tile_height));
    EXPECT_FALSE(create_tile_set_index(&none, tile_count, 0));
    EXPECT_FALSE(create_tile_set_index(nullptr, tile_count, tile_height));
    index_tile_of_set(&none, map_tile{}, 0);  // an empty index takes nothing
}

// When several things are wrong, the first check decides the status: opening the tile file,
// opening the palette, the palette's length, and last the tile file's length. So a short tile file
// with a missing palette reports the palette. A palette longer than 768 bytes is accepted.
TEST_F(TileSetFiles, StatusOrderAndLengthLimits) {
    constexpr long min_length = tile_file_min_length;
    struct row {
        const char* what;
        long dat_size;  // -1: no file, -2: a directory
        long pal_size;  // the same
        int expected;
    };
    const row rows[] = {
        {"minimum length", min_length, 768, tiles_ok},
        {"one byte short", min_length - 1, 768, tiles_bad_dat},
        {"empty tile file", 0, 768, tiles_bad_dat},
        {"short and no palette", min_length - 1, -1, tiles_cannot_open_pal},
        {"short and short palette", min_length - 1, 767, tiles_bad_pal},
        {"palette of 767", min_length, 767, tiles_bad_pal},
        {"palette of 0", min_length, 0, tiles_bad_pal},
        {"palette of 1000", min_length, 1000, tiles_ok},
        {"no tile file, no palette", -1, -1, tiles_cannot_open_dat},
        {"no tile file", -1, 768, tiles_cannot_open_dat},
        {"tile file a directory", -2, 768, tiles_cannot_open_dat},
        {"palette a directory", min_length, -2, tiles_cannot_open_pal},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.what);
        // Each row starts with nothing at either path. A file or folder left from the row before
        // would turn a missing file into a present one, or get in the way of creating a folder.
        std::remove(dat().c_str());
        std::remove(pal().c_str());
        std::filesystem::remove_all(dat());
        std::filesystem::remove_all(pal());
        if (r.dat_size >= 0) {
            ASSERT_TRUE(dir.write("t.dat", bytes(static_cast<std::size_t>(r.dat_size), 0)));
        }
        // For -1 neither branch runs and the path stays missing.
        if (r.dat_size == -2) std::filesystem::create_directory(dat());
        if (r.pal_size >= 0) {
            ASSERT_TRUE(dir.write("t.pal", bytes(static_cast<std::size_t>(r.pal_size), 1)));
        }
        if (r.pal_size == -2) std::filesystem::create_directory(pal());
        map_tiles_rawlist set{};
        EXPECT_EQ(load(set), r.expected);
    }
}

// The tile file has 2^31 + 1 = 2147483649 bytes, more than a signed 32-bit length can hold. It
// must be refused as a bad tile file, but a short palette is reported first, as with small files.
TEST_F(TileSetFiles, FileBeyondThirtyTwoBitsIsRefusedAfterThePalette) {
    // Sparse, so the test does not need two gigabytes of disk.
    ASSERT_TRUE(dir.sparse("t.dat", (std::int64_t{1} << 31) + 1));
    ASSERT_TRUE(dir.write("t.pal", bytes(100, 0)));
    map_tiles_rawlist set{};
    EXPECT_EQ(load(set), tiles_bad_pal);
    // Replaces the short palette with a full one, which leaves the tile file's length as the one
    // thing wrong.
    ASSERT_TRUE(dir.write("t.pal", bytes(768, 0)));
    EXPECT_EQ(load(set), tiles_bad_dat);
}

}  // namespace
