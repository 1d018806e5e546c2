// The fast renderers, the band drawings and the decoder against straightforward pixel-by-pixel versions,
// on random inputs.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>

#include "dorvilek.h"
#include "fixtures.h"
#include "reference.h"
#include "tileset.h"

namespace {

using fixtures::bytes;

// Tiles of random sizes and alpha bytes (any value, not only 0 and 255): some fully transparent, some
// solid, the rest mixed, so that row spans, solid rows and skipped tiles all occur.
// The palette is random too (components 0..63), for the blended view.
map_tiles_rawlist random_tiles(std::mt19937& rng, int count) {
    std::vector<fixtures::picture> pictures;
    for (int t = 0; t < count; ++t) {
        // The pictures only set the sizes, 1 to 70 wide and 1 to 50 high; their pixels and alpha
        // are overwritten in place once the set is built.
        pictures.push_back(fixtures::filled_picture(static_cast<std::int32_t>(1 + rng() % 70),
                                                    static_cast<std::int32_t>(1 + rng() % 50), 0));
    }
    bytes palette(768);
    for (auto& c : palette) c = static_cast<std::uint8_t>(rng() % 64);
    map_tiles_rawlist set = fixtures::make_tile_set(pictures, palette);
    for (int t = 0; t < count; ++t) {
        map_tile& tile = set.items[t];
        // Kinds 2 and 3 keep a random alpha for each pixel, and kind 4 has its alpha replaced row
        // by row further down. Values 0 to 127 are the solid ones and 255 is transparent.
        const int kind = static_cast<int>(rng() % 5);
        for (std::int32_t i = 0; i < tile.width * tile.height; ++i) {
            tile.pixels[i] = static_cast<std::uint8_t>(rng());
            std::uint8_t alpha = static_cast<std::uint8_t>(rng());
            if (kind == 0) alpha = 255;                                     // fully transparent
            if (kind == 1) alpha = static_cast<std::uint8_t>(rng() % 128);  // solid
            tile.alpha[i] = alpha;
        }
        if (kind == 4) {
            // Shaped like the game's blocks: each row opaque between transparent margins of any width,
            // now and then with a hole.
            for (std::int32_t y = 0; y < tile.height; ++y) {
                // `begin` may equal the width, which leaves the row empty. The + 1 in both
                // divisors keeps them above zero: for a width of 10 and a begin of 7, the end is 7
                // to 10, and for a begin of 10 it is 10.
                const auto begin = static_cast<std::int32_t>(rng() % (tile.width + 1));
                const auto end = begin + static_cast<std::int32_t>(rng() % (tile.width - begin + 1));
                // One row in three gets a hole. It may fall outside the span and change nothing;
                // -1 matches no x and so means no hole.
                const auto hole = rng() % 3 == 0 ? static_cast<std::int32_t>(rng() % tile.width) : -1;
                for (std::int32_t x = 0; x < tile.width; ++x) {
                    const bool inside = x >= begin && x < end && x != hole;
                    tile.alpha[y * tile.width + x] = inside ? static_cast<std::uint8_t>(rng() % 128) : 255;
                }
            }
        }
    }
    return set;
}

// Both renderers draw the same random map with the same arguments, and the results must agree byte
// for byte, background included. The seed is fixed, so the round number in a failure is enough to
// find the case again.
TEST(FastPaths, MapDrawingMatchesThePlainDrawing) {
    std::mt19937 rng(7);
    int rounds_with_pixels = 0;
    for (int round = 0; round < 300; ++round) {
        const map_tiles_rawlist tiles = random_tiles(rng, static_cast<int>(1 + rng() % 12));
        const auto mw = static_cast<std::int32_t>(1 + rng() % 20),
                   mh = static_cast<std::int32_t>(1 + rng() % 20);
        const auto md = static_cast<std::int32_t>(1 + rng() % 4);
        bytes cells(static_cast<std::size_t>(mw * mh * md));
        for (auto& c : cells) c = static_cast<std::uint8_t>(rng() % 16);  // some codes name no tile
        const map_data map = fixtures::make_map(mw, mh, md, cells);
        const auto w = static_cast<std::int32_t>(1 + rng() % 400),
                   h = static_cast<std::int32_t>(1 + rng() % 300);
        // Offsets around the ones that bring the cells into the picture, so that most rounds draw.
        const std::int32_t tw = tiles.items[0].width, th = tiles.items[0].height;
        // The size of the whole map drawn with tile 0, by the same 43 / 50 and 39 / 50 factors
        // that the extractor's test expects of the picture. For 10 x 10 cells of 64 x 48 this
        // gives 550 x 374.
        const std::int32_t fw = (mw * 43 * tw) / 50, fh = (mh * 39 * th) / 50;
        // The random part minus 50 and w / 2 shifts the offset to either side of the base value:
        // for w = 100 it runs from -100 to 99. That brings in maps cut by an edge and maps just
        // out of view. 100u keeps the remainder unsigned, like the values of rng.
        const std::int32_t x0 =
            (17 * tw) / 2 - (w - fw) / 2 + static_cast<std::int32_t>(rng() % (w + 100u)) - 50 - w / 2;
        const std::int32_t y0 = fh - h / 2 + static_cast<std::int32_t>(rng() % (h + 100u)) - 50 - h / 2;
        // 0x77 marks pixels that were not drawn, so a renderer that clears or overwrites the
        // background is caught as well.
        bytes fast(static_cast<std::size_t>(w * h), 0x77), plain(fast);
        draw_tiled_map_on_buffer_idx(fast.data(), map, tiles, w, h, x0, y0);
        reference::draw_map_idx(plain.data(), map, tiles, w, h, x0, y0);
        ASSERT_EQ(fast, plain) << "round " << round;
        // The comparison is a bool and adds 1 for a round in which at least one pixel changed.
        rounds_with_pixels += fast != bytes(fast.size(), 0x77);
    }
    EXPECT_GT(rounds_with_pixels, 150);  // the comparison saw real drawing, not only empty images
}

// A random map drawn into a random picture, with offsets that bring most of it into view.
struct band_round {
    map_tiles_rawlist tiles;
    map_data map;
    // x0 and y0 are chosen for a picture of w x h; `scale` is used by the RGB test alone.
    std::int32_t w, h, x0, y0, scale;
    // Both ends count: 0 and md - 1 together mean all levels.
    level_range levels;
};

band_round random_band_round(std::mt19937& rng, int round) {
    band_round r;
    r.tiles = random_tiles(rng, static_cast<int>(1 + rng() % 12));
    // Tile 0 sets the projection: now and then a height below 3 (levels of height 0) or a negative one.
    if (round % 9 == 4) r.tiles.items[0].height = std::min(r.tiles.items[0].height, 2);
    // Only the height field changes; the pixel buffers keep the size they were made with. Round
    // 103 meets both conditions, and the order matters there: the height is first cut to 2 or less
    // and then negated. Negated first, it would pass the std::min unchanged.
    if (round % 23 == 11) r.tiles.items[0].height = -r.tiles.items[0].height;
    const auto mw = static_cast<std::int32_t>(1 + rng() % 20), mh = static_cast<std::int32_t>(1 + rng() % 20);
    const auto md = static_cast<std::int32_t>(1 + rng() % 12);
    bytes cells(static_cast<std::size_t>(mw * mh * md));
    for (auto& c : cells) c = static_cast<std::uint8_t>(rng() % 16);
    r.map = fixtures::make_map(mw, mh, md, cells);
    r.scale = static_cast<std::int32_t>(1 + rng() % 4);
    r.w = static_cast<std::int32_t>(1 + rng() % 300);
    r.h = static_cast<std::int32_t>(1 + rng() % 250);
    const std::int32_t tw = r.tiles.items[0].width, th = r.tiles.items[0].height;
    // With a negative tile height fh is negative too, and the base of y0 moves with it.
    const std::int32_t fw = (mw * 43 * tw) / 50, fh = (mh * 39 * th) / 50;
    r.x0 = (17 * tw) / 2 - (r.w - fw) / 2 + static_cast<std::int32_t>(rng() % (r.w + 100u)) - 50 - r.w / 2;
    r.y0 = fh - r.h / 2 + static_cast<std::int32_t>(rng() % (r.h + 100u)) - 50 - r.h / 2;
    const auto first = static_cast<std::int32_t>(rng() % md);
    // Every third round takes all levels. Otherwise the last level may lie above the top of the
    // map: with md = 4 and first = 3 it is 3 to 6, so the drawings must agree on levels that do
    // not exist.
    r.levels = {round % 3 == 0 ? 0 : first,
                round % 3 == 0 ? md - 1 : first + static_cast<std::int32_t>(rng() % md)};
    return r;
}

// Band heights: 1, 2, 7, 32, one that does not divide the picture's height, and the whole picture.
std::vector<std::int32_t> band_heights(std::int32_t h) { return {1, 2, 7, 32, h > 2 ? h / 2 + 1 : 1, h}; }

// Draws the picture band by band; odd band heights store the rows bottom-up (negative stride), as the
// BMP writer wants them, and are turned back for the comparison.
template <typename DrawBand>
bytes draw_in_bands(std::int32_t w, std::int32_t h, std::int32_t channels, std::int32_t rows, DrawBand draw) {
    const std::size_t row_bytes = static_cast<std::size_t>(w) * static_cast<std::size_t>(channels);
    bytes picture(row_bytes * static_cast<std::size_t>(h), 0x77);
    // The bands of 1 and 7 rows always take this path, those of 2 and 32 never do; the two heights
    // that depend on h go either way.
    const bool bottom_up = rows % 2 == 1;
    for (std::int32_t y = 0; y < h; y += rows) {
        // The last band is shorter when `rows` does not divide h: for h = 10 and bands of 6 the
        // rows are 0 to 5 and 6 to 9.
        const std::int32_t end = std::min(h, y + rows);
        if (!bottom_up) {
            draw(picture.data() + row_bytes * static_cast<std::size_t>(y),
                 static_cast<std::int64_t>(row_bytes), y, end);
            continue;
        }
        // Filled with the same 0x77 as the picture, so that pixels left undrawn still match after
        // the copy.
        bytes band(row_bytes * static_cast<std::size_t>(end - y), 0x77);
        // `draw` is given the address of row y, which is stored last here, and steps backwards
        // from it. For rows 7 to 13, row 7 is at index 6 of the band and row 13 at index 0; the
        // copy below uses the same end - 1 - row.
        draw(band.data() + row_bytes * static_cast<std::size_t>(end - y - 1),
             -static_cast<std::int64_t>(row_bytes), y, end);
        for (std::int32_t row = y; row < end; ++row) {
            std::copy_n(band.data() + row_bytes * static_cast<std::size_t>(end - 1 - row), row_bytes,
                        picture.data() + row_bytes * static_cast<std::size_t>(row));
        }
    }
    return picture;
}

// Four drawings of each round must agree: the plain reference, the whole picture, the bands drawn
// directly and the bands drawn from a plan. The whole picture is checked first, so a later failure
// points at the handling of bands.
TEST(BandDrawing, IndexedBandsAreTheRowsOfTheWholePicture) {
    std::mt19937 rng(17);
    int rounds_with_pixels = 0;
    for (int round = 0; round < 120; ++round) {
        const band_round r = random_band_round(rng, round);
        bytes plain(static_cast<std::size_t>(r.w * r.h), 0x77), whole(plain);
        reference::draw_map_levels_idx(plain.data(), r.map, r.tiles, r.w, r.h, r.x0, r.y0, r.levels.first,
                                       r.levels.last);
        draw_tiled_map_levels_idx(whole.data(), r.map, r.tiles, r.w, r.h, r.x0, r.y0, r.levels);
        ASSERT_EQ(whole, plain) << "round " << round;
        rounds_with_pixels += plain != bytes(plain.size(), 0x77);
        // The plan takes in the map, the tiles, the offsets and the levels once; after that a band
        // needs only its buffer, its stride and its rows.
        const map_band_plan plan = plan_map_bands_idx(r.map, r.tiles, r.w, r.h, r.x0, r.y0, r.levels);
        for (const std::int32_t rows : band_heights(r.h)) {
            SCOPED_TRACE(testing::Message() << "round " << round << ", bands of " << rows << " rows");
            const bytes bands =
                draw_in_bands(r.w, r.h, 1, rows,
                              [&](std::uint8_t* band, std::int64_t stride, std::int32_t y, std::int32_t end) {
                                  draw_tiled_map_band_idx(band, stride, r.map, r.tiles, r.w, r.h, r.x0, r.y0,
                                                          r.levels, y, end);
                              });
            ASSERT_EQ(bands, plain);
            // One plan serves every band.
            const bytes planned =
                draw_in_bands(r.w, r.h, 1, rows,
                              [&](std::uint8_t* band, std::int64_t stride, std::int32_t y, std::int32_t end) {
                                  draw_planned_band_idx(plan, band, stride, y, end);
                              });
            ASSERT_EQ(planned, plain);
        }
    }
    EXPECT_GT(rounds_with_pixels, 60);
}

TEST(BandDrawing, RgbBandsAreTheRowsOfTheWholePicture) {
    std::mt19937 rng(19);
    int rounds_with_pixels = 0;
    for (int round = 0; round < 120; ++round) {
        const band_round r = random_band_round(rng, round);
        // The picture shrinks with the scale while x0 and y0 stay as they were chosen for the
        // unscaled one. std::max keeps a side of at least 1: a width of 2 at scale 3 would
        // otherwise be 0.
        const std::int32_t w = std::max(r.w / r.scale, 1), h = std::max(r.h / r.scale, 1);
        // Three bytes a pixel, which is also the channel count handed to draw_in_bands.
        bytes plain(static_cast<std::size_t>(3 * w * h), 0x77), whole(plain);
        reference::draw_map_levels_rgb(plain.data(), r.map, r.tiles, w, h, r.x0, r.y0, r.scale,
                                       r.levels.first, r.levels.last);
        draw_tiled_map_levels_rgb(whole.data(), r.map, r.tiles, w, h, r.x0, r.y0, r.scale, r.levels);
        ASSERT_EQ(whole, plain) << "round " << round;
        rounds_with_pixels += plain != bytes(plain.size(), 0x77);
        for (const std::int32_t rows : band_heights(h)) {
            SCOPED_TRACE(testing::Message() << "round " << round << ", bands of " << rows << " rows");
            const bytes bands =
                draw_in_bands(w, h, 3, rows,
                              [&](std::uint8_t* band, std::int64_t stride, std::int32_t y, std::int32_t end) {
                                  draw_tiled_map_band_rgb(band, stride, r.map, r.tiles, w, h, r.x0, r.y0,
                                                          r.scale, r.levels, y, end);
                              });
            ASSERT_EQ(bands, plain);
        }
    }
    EXPECT_GT(rounds_with_pixels, 60);
}

TEST(BandDrawing, RowsOutsideThePictureAndEmptyBandsAreLeftAlone) {
    std::mt19937 rng(23);
    // Round 0 takes all levels and leaves the height of tile 0 as it was made.
    const band_round r = random_band_round(rng, 0);
    bytes plain(static_cast<std::size_t>(r.w * r.h), 0x77);
    reference::draw_map_levels_idx(plain.data(), r.map, r.tiles, r.w, r.h, r.x0, r.y0, r.levels.first,
                                   r.levels.last);
    // Three rows above the picture and three below it.
    bytes band(static_cast<std::size_t>(r.w * (r.h + 6)), 0x77);
    // The buffer starts at row -3, so picture row 0 lies three strides in. The rows outside 0 to h
    // - 1 have memory here but must keep their 0x77.
    draw_tiled_map_band_idx(band.data(), r.w, r.map, r.tiles, r.w, r.h, r.x0, r.y0, r.levels, -3, r.h + 3);
    EXPECT_EQ(bytes(band.begin() + 3 * r.w, band.end() - 3 * r.w), plain);
    EXPECT_EQ(bytes(band.begin(), band.begin() + 3 * r.w), bytes(static_cast<std::size_t>(3 * r.w), 0x77));
    EXPECT_EQ(bytes(band.end() - 3 * r.w, band.end()), bytes(static_cast<std::size_t>(3 * r.w), 0x77));
    // One row serves all four calls, since none may write: an empty band, a band whose end lies
    // before its start, the row just below the picture and the row just above it. The RGB call
    // uses a width of r.w / 3, so that three bytes a pixel still fit the row.
    bytes untouched(static_cast<std::size_t>(r.w), 0x77);
    draw_tiled_map_band_idx(untouched.data(), r.w, r.map, r.tiles, r.w, r.h, r.x0, r.y0, r.levels, 5, 5);
    draw_tiled_map_band_idx(untouched.data(), r.w, r.map, r.tiles, r.w, r.h, r.x0, r.y0, r.levels, 7, 2);
    draw_tiled_map_band_idx(untouched.data(), r.w, r.map, r.tiles, r.w, r.h, r.x0, r.y0, r.levels, r.h,
                            r.h + 1);
    draw_tiled_map_band_rgb(untouched.data(), r.w, r.map, r.tiles, r.w / 3, r.h, r.x0, r.y0, 1, r.levels, -1,
                            0);
    EXPECT_EQ(untouched, bytes(static_cast<std::size_t>(r.w), 0x77));
}

TEST(FastPaths, TilesCutByEveryEdgeMatchThePlainBlit) {
    std::mt19937 rng(11);
    const map_tiles_rawlist tiles = random_tiles(rng, 40);
    // Smaller than the largest tiles, so a tile can be cut on two opposite sides at once.
    const std::int32_t w = 37, h = 23;
    for (int t = 0; t < 40; ++t) {
        const map_tile& tile = tiles.items[t];
        // The positions start with the tile wholly outside, one pixel beyond the top and left
        // edges, and run past the bottom and right ones.
        for (std::int32_t y = -tile.height - 1; y <= h + 1; y += 3) {
            for (std::int32_t x = -tile.width - 1; x <= w + 1; x += 3) {
                bytes fast(static_cast<std::size_t>(w * h), 0x77), plain(fast);
                // A tile that misses the picture altogether must still return draw_ok and draw
                // nothing.
                ASSERT_EQ(draw_tile_on_buffer_idx(fast.data(), tiles, w, h, x, y, t), draw_ok);
                reference::draw_tile_idx(plain.data(), tiles, w, h, x, y, t);
                ASSERT_EQ(fast, plain) << "tile " << t << " at " << x << "," << y;
            }
        }
    }
}

TEST(FastPaths, BytewiseDecoderMatchesTheBitwiseRule) {
    std::mt19937 rng(3);
    for (int round = 0; round < 500; ++round) {
        bytes data(400);
        for (auto& b : data) b = static_cast<std::uint8_t>(rng());
        const auto height = static_cast<std::int32_t>(1 + rng() % 18);
        // `data` always holds 400 bytes, but the decoders are told of 0 to 400, so the input often
        // ends early, even in the middle of a row, and both must stop in the same way.
        const auto available = static_cast<std::int32_t>(rng() % 401);
        // Room for the greatest height of 18 rows. All of it is compared, so writing below the
        // last row of a lower subtile shows up too.
        bytes fast_pixels(32 * 18, 0), fast_alpha(32 * 18, 0), plain_pixels(fast_pixels),
            plain_alpha(fast_alpha);
        get_sprite_subtile(fast_pixels.data(), fast_alpha.data(), data.data(), available, 32, height);
        reference::decode_subtile32(plain_pixels.data(), plain_alpha.data(), data.data(), available, height);
        ASSERT_EQ(fast_pixels, plain_pixels) << round;
        ASSERT_EQ(fast_alpha, plain_alpha) << round;
    }
}

}  // namespace
