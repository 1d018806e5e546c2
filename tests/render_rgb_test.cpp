// The shrunk and blended RGB view.
#include <gtest/gtest.h>

#include "common.h"
#include "dorvilek.h"
#include "fileio.h"
#include "fixtures.h"

namespace {

using fixtures::bytes;
using fixtures::picture;

// Palette: entry 1 is pure red (63, 0, 0), entry 2 (0, 32, 16), entry 3 (63, 63, 63).
bytes rgb_palette() {
    bytes pal(768, 0);
    pal[3] = 63;
    // Entry n starts at byte 3 * n, red first, so bytes 7 and 8 are the green and blue of entry 2.
    // Components go up to 63 and are drawn times 4, which is why full red appears as 252 in the
    // tests.
    pal[7] = 32, pal[8] = 16;
    pal[9] = pal[10] = pal[11] = 63;
    return pal;
}

// The members stand in the order of the image's bytes, blue first, so {0, 0, 252} is pure red.
struct pixel {
    std::uint8_t b, g, r;
    bool operator==(const pixel&) const = default;
};

// Does no range check: x and y must lie inside the image. In an image 3 wide, (1, 1) starts at
// byte 3 * 4 = 12.
pixel at(const bytes& image, std::int32_t w, std::int32_t x, std::int32_t y) {
    const std::size_t i = 3 * static_cast<std::size_t>(y * w + x);
    return {image[i], image[i + 1], image[i + 2]};
}

TEST(RgbTile, RunsAreReadFromTheFirstSourceRowOnly) {
    struct row {
        const char* what;
        std::vector<std::string> tile;
        std::int32_t s;
        pixel expected;
    };
    const pixel old{10, 20, 30};
    // A run is s pixels wide and its first pixel decides whether anything is drawn: ".1" leaves
    // the old colour. A transparent pixel later in the run does not thin the colour, so "1." gives
    // 252 and not 126. For "123" blue is 4 * (0 + 16 + 63) / 3 = 105, truncated.
    const row rows[] = {
        {"s 1 opaque", {"1"}, 1, {0, 0, 252}},
        {"s 1 transparent", {"."}, 1, old},
        {"s 2 opaque first", {"1.", ".."}, 2, {0, 0, 252}},
        {"s 2 transparent first", {".1", "11"}, 2, old},
        {"s 2 average of two", {"12", ".."}, 2, {(4 * 16) / 2, (4 * 32) / 2, (4 * 63) / 2}},
        {"s 2 second row ignored", {"1.", "33"}, 2, {0, 0, 252}},
        {"s 3 average of three", {"123", "...", "..."}, 3, {(4 * 79) / 3, (4 * 95) / 3, (4 * 126) / 3}},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.what);
        const map_tiles_rawlist tiles =
            fixtures::make_tile_set({fixtures::picture_from_rows(r.tile)}, rgb_palette());
        bytes image(3 * 3 * 3, 0);
        for (std::size_t i = 0; i < image.size(); i += 3) image[i] = 10, image[i + 1] = 20, image[i + 2] = 30;
        EXPECT_EQ(draw_tile_on_buffer_rgb(image.data(), tiles, 3, 3, 1, 1, 0, r.s), draw_ok);
        EXPECT_EQ(at(image, 3, 1, 1), r.expected);
        // Each tile is s x s and shrinks to a single pixel, so the neighbour must keep the old
        // colour.
        EXPECT_EQ(at(image, 3, 2, 2), old);
    }
}

TEST(RgbTile, BlendWeightComesFromTheRunsFirstPixel) {
    map_tiles_rawlist tiles = fixtures::make_tile_set({fixtures::picture_from_rows({"3"})}, rgb_palette());
    // The alpha is the share of the old picture that stays; the tile gets the rest, 255 - 100 =
    // 155.
    tiles.items[0].alpha[0] = 100;  // opaque, and a weight of 100
    bytes image(3 * 2 * 2, 10);
    EXPECT_EQ(draw_tile_on_buffer_rgb(image.data(), tiles, 2, 2, 1, 1, 0, 1), draw_ok);
    // (252 * 155 + 10 * 100) / 255 = 157 in every byte.
    EXPECT_EQ(at(image, 2, 1, 1), (pixel{157, 157, 157}));
}

TEST(RgbTile, ColumnZeroAndRowZeroAreNeverWritten) {
    const map_tiles_rawlist tiles =
        fixtures::make_tile_set({fixtures::filled_picture(2, 2, 1)}, rgb_palette());
    struct row {
        const char* what;
        std::int32_t x, y;
        std::vector<std::string> expected;  // 'r' where red was drawn
    };
    // The tile is 2 x 2. Placed at (0, 0) it covers columns and rows 0 and 1, yet only (1, 1) may
    // turn red.
    const row rows[] = {
        {"at the corner: one pixel left", 0, 0, {"...", ".r.", "..."}},
        {"inside", 1, 1, {"...", ".rr", ".rr"}},
        {"on column 0", 0, 1, {"...", ".r.", ".r."}},
        {"cut by the far corner", 2, 2, {"...", "...", "..r"}},
        {"right of the image", 3, 1, {"...", "...", "..."}},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.what);
        bytes image(3 * 3 * 3, 0);
        EXPECT_EQ(draw_tile_on_buffer_rgb(image.data(), tiles, 3, 3, r.x, r.y, 0, 1), draw_ok);
        std::vector<std::string> got;
        for (std::int32_t y = 0; y < 3; ++y) {
            std::string line;
            for (std::int32_t x = 0; x < 3; ++x) line += at(image, 3, x, y).r == 252 ? 'r' : '.';
            got.push_back(line);
        }
        EXPECT_EQ(got, r.expected);
    }
}

TEST(RgbTile, NarrowTilesIndexesAndDivisors) {
    const map_tiles_rawlist tiles =
        fixtures::make_tile_set({fixtures::filled_picture(3, 8, 1)}, rgb_palette());
    bytes image(3 * 4 * 4, 0);
    // 3 / 4 is 0 shrunk columns, so nothing is drawn, and that counts as success. The divisors 0
    // and -3 below also return draw_ok; only a tile number outside the set is reported.
    EXPECT_EQ(draw_tile_on_buffer_rgb(image.data(), tiles, 4, 4, 1, 1, 0, 4), draw_ok);  // narrower than s
    EXPECT_EQ(draw_tile_on_buffer_rgb(image.data(), tiles, 4, 4, 1, 1, 0, 0), draw_ok);
    EXPECT_EQ(draw_tile_on_buffer_rgb(image.data(), tiles, 4, 4, 1, 1, 0, -3), draw_ok);
    EXPECT_EQ(draw_tile_on_buffer_rgb(image.data(), tiles, 4, 4, 1, 1, 1, 1), draw_no_such_tile);
    EXPECT_EQ(draw_tile_on_buffer_rgb(image.data(), tiles, 4, 4, 1, 1, -1, 1), draw_no_such_tile);
    EXPECT_EQ(image, bytes(3 * 4 * 4, 0));
    // With 256 tiles, number 256 is one past the last. Cut to a byte it would become 0, a tile
    // that exists.
    const map_tiles_rawlist full =
        fixtures::make_tile_set(std::vector<picture>(256, fixtures::filled_picture(1, 1, 1)), rgb_palette());
    EXPECT_EQ(draw_tile_on_buffer_rgb(image.data(), full, 4, 4, 1, 1, 256, 1), draw_no_such_tile);
}

// A 64 x 48 tile with only the pixel at (2, 0) opaque: with s = 2 it shows at shrunk column 1, row 0.
picture marker_tile() {
    picture pic = fixtures::filled_picture(64, 48, fixtures::transparent);
    pic.set(2, 0, 1);
    return pic;
}

TEST(RgbMap, CellsOfTheTwelveByTenMapAtHalfSize) {
    const map_tiles_rawlist tiles = fixtures::make_tile_set({marker_tile()}, rgb_palette());
    struct row {
        std::int32_t i, j, k, x, y;  // where the shrunk tile's top-left corner lands
    };
    // The shrunk tile is 32 x 24: a step in i adds (16, 8), a step in j adds (-16, 8), and a level
    // lifts by 24 / 3 = 8. Cell (11, 9) is at x = -107 + 176 - 144 = -75 and y = 7 + 20 * 8 = 167.
    const row rows[] = {{0, 0, 0, -107, 7},  {0, 0, 1, -107, -1}, {1, 0, 0, -91, 15},
                        {0, 1, 0, -123, 15}, {11, 0, 0, 69, 95},  {11, 9, 0, -75, 167}};
    // Shifting X0 by 2 * 150 moves the picture 150 shrunk pixels to the right.
    for (const std::int32_t shift : {0, 150}) {
        for (const auto& r : rows) {
            SCOPED_TRACE(testing::Message()
                         << "cell " << r.i << "," << r.j << " level " << r.k << ", shift " << shift);
            // Code 200 is above the set's single tile and draws nothing, so one cell alone leaves
            // a mark. The level varies fastest, then i, then j: cell (11, 9) at level 0 is byte
            // 238.
            bytes cells(12 * 10 * 2, 200);
            cells[2 * (r.j * 12 + r.i) + r.k] = 0;
            const map_data map = fixtures::make_map(12, 10, 2, cells);
            bytes image(3 * 330 * 187, 0);
            // 330 x 187 is this map's size at half scale: (12 * 43 * 32) / 50 = 330 and (10 * 39 *
            // 24) / 50 = 187. The offsets are in full-size pixels and get divided by s, hence 2 *
            // shift.
            draw_tiled_map_on_buffer_rgb(image.data(), map, tiles, 330, 187, 330 + 2 * shift, 187, 2);
            // One is added because the marker shows at the tile's shrunk column 1.
            const std::int32_t want_x = r.x + shift + 1, want_y = r.y;
            // Strictly above 0, since column 0 and row 0 are not written. The lowest position is
            // row 167 of 187, so no lower bound of the image needs checking.
            const bool visible = want_x > 0 && want_x < 330 && want_y > 0;
            std::int32_t found_x = -9999, found_y = -9999;
            for (std::int32_t p = 0; p < 330 * 187; ++p) {
                if (image[3 * static_cast<std::size_t>(p) + 2] == 252) found_x = p % 330, found_y = p / 330;
            }
            EXPECT_EQ(found_x, visible ? want_x : -9999);
            EXPECT_EQ(found_y, visible ? want_y : -9999);
        }
    }
}

TEST(RgbMap, DrawsNothingWithoutTilesOrWithABadDivisor) {
    const map_tiles_rawlist tiles =
        fixtures::make_tile_set({fixtures::filled_picture(64, 48, 1)}, rgb_palette());
    const map_tiles_rawlist none = fixtures::make_tile_set({}, rgb_palette());
    const map_data map = fixtures::make_map(4, 4, 1, bytes(16, 0));
    bytes image(3 * 100 * 100, 0);
    // A divisor of 0 has to be turned away before any size is divided by it.
    draw_tiled_map_on_buffer_rgb(image.data(), map, tiles, 100, 100, 0, 0, 0);
    draw_tiled_map_on_buffer_rgb(image.data(), map, tiles, 100, 100, 0, 0, -2);
    draw_tiled_map_on_buffer_rgb(image.data(), map, none, 100, 100, 0, 0, 1);
    EXPECT_EQ(image, bytes(3 * 100 * 100, 0));
}

TEST(RgbMap, SmallMapWrittenAsTwentyFourBitBmp) {
    // One red tile at cell (0, 0) of a 1 x 1 map, drawn at s = 1 into 6 x 5 pixels.
    const map_tiles_rawlist tiles =
        fixtures::make_tile_set({fixtures::filled_picture(4, 3, 1)}, rgb_palette());
    const map_data map = fixtures::make_map(1, 1, 1, {0});
    const std::int32_t w = 6, h = 5;
    bytes image(3 * w * h, 0);
    // SFW = (4 * 43) / 50 = 3, SFH = (39 * 3) / 50 = 2, SL = 1: BX = (6 - 3) / 2 + x0 and
    // BY = 5 / 2 + 0 - 2 + 1 = 1. With x0 = 34, SX = 35 - (17 * 4) / 2 = 1 and SY = 1.
    draw_tiled_map_on_buffer_rgb(image.data(), map, tiles, w, h, 34, 0, 1);
    // The tile lands at (1, 1): columns 1..4, rows 1..3 are red.
    file_handle fp(std::tmpfile());
    ASSERT_EQ(write_bmp_fp_24b(fp.get(), w, h, image.data()), io_ok);
    const bytes file = fixtures::written_so_far(fp.get());
    // A row of 6 pixels has 18 bytes and is padded to a multiple of 4, so 20; the headers before
    // the rows take 54 bytes.
    ASSERT_EQ(file.size(), 54u + 5 * 20);
    EXPECT_EQ(read_int32_le_buf(&file[2]), 54 + 5 * 20);
    for (std::int32_t stored = 0; stored < h; ++stored) {
        // BMP stores the bottom row first: stored row 0 is image row 4.
        const std::int32_t y = h - 1 - stored;
        for (std::int32_t x = 0; x < w; ++x) {
            const bool red = x >= 1 && x <= 4 && y >= 1 && y <= 3;
            const std::size_t at_byte = 54 + static_cast<std::size_t>(stored * 20 + 3 * x);
            EXPECT_EQ(file[at_byte], 0);
            EXPECT_EQ(file[at_byte + 2], red ? 252 : 0) << x << "," << y;
        }
        EXPECT_EQ(file[54 + static_cast<std::size_t>(stored * 20) + 18], 0);  // padding
        EXPECT_EQ(file[54 + static_cast<std::size_t>(stored * 20) + 19], 0);
    }
}

}  // namespace
