// The tile encoder: planar rows that the decoder reads back, and the canonical layout of the tile block file.
#include "tile_encoder.h"

#include <gtest/gtest.h>

#include <random>

#include "fileio.h"
#include "fixtures.h"
#include "tileset.h"

namespace {

using fixtures::bytes;
using fixtures::picture;

// Each row is encoded and then handed to the decoder as a picture one row high, so the two sides
// check each other without any fixed bytes. The decoder has to report planar_row_bytes, give back
// the value of each opaque pixel with alpha 0, and give 255 in both planes for the others.
TEST(TileEncoder, RowsDecodeBackToTheirPixels) {
    std::mt19937 random(19);
    std::vector<std::uint8_t> noisy(32);
    // About one draw in 17 becomes the transparent value 255 and the rest are 0..15; the fixed
    // seed gives the same row on every run.
    for (auto& v : noisy) v = static_cast<std::uint8_t>(random() % 17 == 16 ? 255 : random() % 16);
    struct row {
        const char* what;
        std::vector<std::uint8_t> pixels;
        // Pixels handed to the encoder: with 20, pixels 20 to 31 must come back as 255 although
        // the ramp has values there.
        std::int32_t count;
    };
    const picture ramp = fixtures::picture_from_rows({"0123456789abcdef.0123456789abcde"});
    const row rows[] = {
        {"every value and a transparent pixel", ramp.pixels, 32},
        {"random", noisy, 32},
        {"short row: the rest is transparent", ramp.pixels, 20},
        {"nothing given", ramp.pixels, 0},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.what);
        std::uint8_t encoded[planar_row_bytes];
        encode_planar_row(r.pixels.data(), r.count, encoded);
        std::uint8_t pixels[32], alpha[32];
        ASSERT_EQ(get_sprite_subtile(pixels, alpha, encoded, planar_row_bytes, 32, 1), planar_row_bytes);
        for (std::int32_t x = 0; x < 32; ++x) {
            const std::uint8_t want = x < r.count ? r.pixels[x] : 255;
            EXPECT_EQ(pixels[x], want) << x;
            EXPECT_EQ(alpha[x], want == 255 ? 255 : 0) << x;
        }
    }
}

// Pixel 0 is transparent and pixel 1 has the value 15. Mask bits run from bit 7 down, so the first
// byte is 1011 1111, or BF: pixel 1 is clear, and pixels 2 to 31, beyond the count, are set. Pixel
// 1 sets bit 6 in all four planes (40); had pixel 0's 255 leaked into them, they would hold C0.
TEST(TileEncoder, TransparentPixelsLeaveTheirPlaneBitsClear) {
    // The same pixels always give the same bytes, which is what lets equal subtiles share their data.
    const std::uint8_t pixels[2] = {255, 15};
    std::uint8_t row[planar_row_bytes];
    encode_planar_row(pixels, 2, row);
    const bytes want = {0xBF, 0xFF, 0xFF, 0xFF, 0x40, 0, 0, 0, 0x40, 0, 0, 0, 0x40, 0, 0, 0, 0x40, 0, 0, 0};
    EXPECT_EQ(bytes(row, row + planar_row_bytes), want);
}

// 256 tiles of 64 x 48 in one buffer, tile after tile, all transparent.
struct tile_store {
    bytes pixels = bytes(static_cast<std::size_t>(256) * 64 * 48, 255);
    std::uint8_t* tile(int t) { return pixels.data() + static_cast<std::size_t>(t) * 64 * 48; }
    // Subtiles are numbered down the left column and then down the right one: subtile 4 has 4 / 3
    // = 1 and 4 % 3 = 1, so it covers x 32 to 63 and y 16 to 31.
    void fill_subtile(int t, int s, std::uint8_t v) {
        for (int y = 0; y < 16; ++y) {
            for (int x = 0; x < 32; ++x) tile(t)[(16 * (s % 3) + y) * 64 + 32 * (s / 3) + x] = v;
        }
    }
    // The encoder gets one top-left corner for each tile plus the distance of 64 bytes between
    // rows, so the pixels stay in the store. `counts` may be null.
    int encode(bytes* file, tile_block_counts* counts) {
        const std::uint8_t* corners[256];
        for (int t = 0; t < 256; ++t) corners[t] = tile(t);
        return encode_tile_block_file(corners, 64, file, counts);
    }
};

// Four subtiles hold something, but two are equal, so three blocks of 320 bytes follow the table:
// at 6144, 6464 and 6784. The other 1536 - 4 = 1532 entries stay 0.
TEST(TileEncoder, CanonicalLayoutStoresEachSubtileOnceInTheOrderOfFirstUse) {
    tile_store store;
    store.fill_subtile(1, 4, 3);
    store.fill_subtile(2, 0, 7);
    store.fill_subtile(2, 5, 3);  // the same rows as tile 1's subtile 4
    store.tile(3)[0] = 0;         // one opaque pixel makes a subtile stored
    bytes file;
    tile_block_counts counts{};
    ASSERT_EQ(store.encode(&file, &counts), encode_ok);
    ASSERT_EQ(file.size(), 165888u);
    std::vector<std::int32_t> entries(tile_table_entries);
    for (int k = 0; k < tile_table_entries; ++k) entries[k] = read_int32_le_buf(&file[4 * k]);
    std::vector<std::int32_t> want(tile_table_entries, 0);
    want[6 * 1 + 4] = tile_table_bytes;
    want[6 * 2 + 0] = tile_table_bytes + 320;
    want[6 * 2 + 5] = tile_table_bytes;
    want[6 * 3 + 0] = tile_table_bytes + 640;
    EXPECT_EQ(entries, want);
    EXPECT_EQ(counts.stored, 3);
    EXPECT_EQ(counts.shared, 1);
    EXPECT_EQ(counts.empty, 1532);
    const bytes solid = fixtures::encode_subtile(fixtures::filled_picture(32, 16, 3));
    EXPECT_EQ(bytes(file.begin() + tile_table_bytes, file.begin() + tile_table_bytes + 320), solid);
    // The count of zeros equals the whole length of the tail, 165888 - 6144 - 960 = 158784 bytes,
    // so each of them is zero.
    EXPECT_EQ(std::count(file.begin() + tile_table_bytes + 960, file.end(), 0),
              tile_file_min_length - tile_table_bytes - 960)
        << "zero padding";
}

TEST(TileEncoder, AFileLongerThanTheMinimumEndsWithItsLastSubtile) {
    struct row {
        const char* what;
        int distinct;  // subtiles of distinct content, the others transparent
    };
    // 500 subtiles need 6144 + 160000 bytes, more than the minimum; 1536 is every subtile.
    for (const row r : {row{"500 subtiles", 500}, row{"every subtile", tile_table_entries}}) {
        SCOPED_TRACE(r.what);
        tile_store store;
        // Subtile k spells k in binary in its top row.
        for (int k = 0; k < r.distinct; ++k) {
            // The top left pixel of subtile k: for k = 10 that is subtile 4 of tile 1, 16 rows
            // down and 32 pixels to the right.
            std::uint8_t* top = store.tile(k / 6) + 16 * (k % 6 % 3) * 64 + 32 * (k % 6 / 3);
            // Eleven bits tell numbers up to 2047 apart, enough for 1536 subtiles. Even k = 0
            // writes eleven opaque zeros, so it is stored and not taken as empty.
            for (int b = 0; b < 11; ++b) top[b] = static_cast<std::uint8_t>((k >> b) & 1);
        }
        bytes file;
        tile_block_counts counts{};
        ASSERT_EQ(store.encode(&file, &counts), encode_ok);
        EXPECT_EQ(counts.stored, r.distinct);
        EXPECT_EQ(file.size(), 6144u + 320u * static_cast<unsigned>(r.distinct));
        // With nothing shared or skipped, entry k is 6144 + 320 * k; for 500 subtiles the last one
        // is 165824.
        EXPECT_EQ(read_int32_le_buf(&file[4 * (r.distinct - 1)]), tile_table_bytes + 320 * (r.distinct - 1));
    }
}

// Other tests build their input with the fixture writer and compare it with imported files, which
// holds only while both writers agree. The 253 tiles not given stay transparent in the store, so
// the fixture has to write them as empty too.
TEST(TileEncoder, TheFixtureWritersTileBlockFileIsTheCanonicalOne) {
    std::vector<picture> tiles = {fixtures::iso_block(1, 2, 3, 10), fixtures::filled_picture(64, 48, 255),
                                  fixtures::iso_floor(4, 5)};
    tile_store store;
    for (std::size_t t = 0; t < tiles.size(); ++t)
        std::copy(tiles[t].pixels.begin(), tiles[t].pixels.end(), store.tile(t));
    bytes file;
    ASSERT_EQ(store.encode(&file, nullptr), encode_ok);
    EXPECT_EQ(fixtures::make_tile_block_file(tiles), file);
}

}  // namespace
