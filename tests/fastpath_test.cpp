// The fast renderers and decoder against straightforward pixel-by-pixel versions, on random inputs.
#include <gtest/gtest.h>

#include <random>

#include "dorvilek.h"
#include "fixtures.h"
#include "reference.h"
#include "tileset.h"

namespace {

using fixtures::bytes;

// Tiles of random sizes and alpha bytes (any value, not only 0 and 255): some fully transparent, some
// solid, the rest mixed, so that row spans, solid rows and skipped tiles all occur.
map_tiles_rawlist random_tiles(std::mt19937& rng, int count) {
    std::vector<fixtures::picture> pictures;
    for (int t = 0; t < count; ++t) {
        pictures.push_back(fixtures::filled_picture(static_cast<std::int32_t>(1 + rng() % 70),
                                                    static_cast<std::int32_t>(1 + rng() % 50), 0));
    }
    map_tiles_rawlist set = fixtures::make_tile_set(pictures, bytes(768, 0));
    for (int t = 0; t < count; ++t) {
        map_tile& tile = set.items[t];
        const int kind = static_cast<int>(rng() % 4);
        for (std::int32_t i = 0; i < tile.width * tile.height; ++i) {
            tile.pixels[i] = static_cast<std::uint8_t>(rng());
            std::uint8_t alpha = static_cast<std::uint8_t>(rng());
            if (kind == 0) alpha = 255;                                     // fully transparent
            if (kind == 1) alpha = static_cast<std::uint8_t>(rng() % 128);  // solid
            tile.alpha[i] = alpha;
        }
    }
    return set;
}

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
        const std::int32_t fw = (mw * 43 * tw) / 50, fh = (mh * 39 * th) / 50;
        const std::int32_t x0 =
            (17 * tw) / 2 - (w - fw) / 2 + static_cast<std::int32_t>(rng() % (w + 100u)) - 50 - w / 2;
        const std::int32_t y0 = fh - h / 2 + static_cast<std::int32_t>(rng() % (h + 100u)) - 50 - h / 2;
        bytes fast(static_cast<std::size_t>(w * h), 0x77), plain(fast);
        draw_tiled_map_on_buffer_idx(fast.data(), map, tiles, w, h, x0, y0);
        reference::draw_map_idx(plain.data(), map, tiles, w, h, x0, y0);
        ASSERT_EQ(fast, plain) << "round " << round;
        rounds_with_pixels += fast != bytes(fast.size(), 0x77);
    }
    EXPECT_GT(rounds_with_pixels, 150);  // the comparison saw real drawing, not only empty images
}

TEST(FastPaths, TilesCutByEveryEdgeMatchThePlainBlit) {
    std::mt19937 rng(11);
    const map_tiles_rawlist tiles = random_tiles(rng, 40);
    const std::int32_t w = 37, h = 23;
    for (int t = 0; t < 40; ++t) {
        const map_tile& tile = tiles.items[t];
        for (std::int32_t y = -tile.height - 1; y <= h + 1; y += 3) {
            for (std::int32_t x = -tile.width - 1; x <= w + 1; x += 3) {
                bytes fast(static_cast<std::size_t>(w * h), 0x77), plain(fast);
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
        const auto available = static_cast<std::int32_t>(rng() % 401);
        bytes fast_pixels(32 * 18, 0), fast_alpha(32 * 18, 0), plain_pixels(fast_pixels),
            plain_alpha(fast_alpha);
        get_sprite_subtile(fast_pixels.data(), fast_alpha.data(), data.data(), available, 32, height);
        reference::decode_subtile32(plain_pixels.data(), plain_alpha.data(), data.data(), available, height);
        ASSERT_EQ(fast_pixels, plain_pixels) << round;
        ASSERT_EQ(fast_alpha, plain_alpha) << round;
    }
}

}  // namespace
