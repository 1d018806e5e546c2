// The isometric indexed renderer: image size, cell placement, clipping, alpha and drawing order.
#include <gtest/gtest.h>

#include <algorithm>
#include <tuple>

#include "dorvilek.h"
#include "fixtures.h"
#include "reference.h"

namespace {

using fixtures::bytes;
using fixtures::picture;

constexpr std::uint8_t no_tile = 200;  // a code above every test set's count
// Differs from the 0 the images are filled with, so a search for it finds only drawn pixels.
constexpr std::uint8_t marker = 5;

// A 64 x 48 tile with one opaque pixel at its top-left corner.
picture marker_tile() {
    picture pic = fixtures::filled_picture(64, 48, fixtures::transparent);
    pic.set(0, 0, marker);
    return pic;
}

struct point {
    std::int32_t x, y;
    bool operator==(const point&) const = default;
};

// Where the marker of the one drawn cell lands, or (-9999, -9999) when it is not in the image.
point find_marker(const bytes& image, std::int32_t w) {
    for (std::size_t i = 0; i < image.size(); ++i) {
        if (image[i] == marker) return {static_cast<std::int32_t>(i) % w, static_cast<std::int32_t>(i) / w};
    }
    return {-9999, -9999};
}

TEST(IsometricSize, FollowsTheReferenceTile) {
    const map_tiles_rawlist tiles = fixtures::make_tile_set({marker_tile()}, bytes(768, 0));
    const map_tiles_rawlist empty = fixtures::make_tile_set({}, bytes(768, 0));
    const map_tiles_rawlist odd =
        fixtures::make_tile_set({fixtures::filled_picture(63, 47, 1)}, bytes(768, 0));
    struct row {
        const char* what;
        std::int32_t mw, mh;
        const map_tiles_rawlist* set;
        std::int32_t w, h;
    };
    // Width is mw * 43 * tile width / 50 and height mh * 39 * tile height / 50, each divided once
    // at the end and truncated: 12 * 43 * 64 / 50 = 660 and 9 * 39 * 48 / 50 = 336.96, so 336.
    const row rows[] = {
        {"12 x 10", 12, 10, &tiles, 660, 374},
        {"12 x 9", 12, 9, &tiles, 660, 336},
        {"12 x 8", 12, 8, &tiles, 660, 299},
        {"no tiles: 64 x 48 assumed", 12, 10, &empty, 660, 374},
        {"100 x 100", 100, 100, &tiles, 5504, 3744},
        {"no cells", 0, 0, &tiles, 0, 0},
        {"reference tile 63 x 47", 3, 5, &odd, (3 * 43 * 63) / 50, (5 * 39 * 47) / 50},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.what);
        // The map has no cell data at all; its dimensions and tile 0 are enough for the size.
        const map_data map = fixtures::make_map(r.mw, r.mh, 1, {});
        EXPECT_EQ(get_tiled_map_full_dimension_w(map, *r.set), r.w);
        EXPECT_EQ(get_tiled_map_full_dimension_h(map, *r.set), r.h);
    }
    // The placement size itself: tile 0's, or 64 x 48 for an empty set.
    EXPECT_EQ(get_tiled_map_cell_size(odd).width, 63);
    EXPECT_EQ(get_tiled_map_cell_size(odd).height, 47);
    EXPECT_EQ(get_tiled_map_cell_size(empty).width, 64);
    EXPECT_EQ(get_tiled_map_cell_size(empty).height, 48);
    // INT32_MAX cells of 64 pixels make a picture far wider than 32 bits can say, and such a size
    // is reported as -1 and not as a wrapped number.
    const map_data huge = fixtures::make_map(INT32_MAX, INT32_MAX, 1, {});
    EXPECT_EQ(get_tiled_map_full_dimension_w(huge, tiles), -1);
    EXPECT_EQ(get_tiled_map_full_dimension_h(huge, tiles), -1);
}

TEST(IsometricPlacement, CellsOfTheTwelveByTenMap) {
    const map_tiles_rawlist tiles = fixtures::make_tile_set({marker_tile()}, bytes(768, 0));
    struct row {
        std::int32_t i, j, k;
        point expected;  // with the driver's offsets 330 and 187
    };
    // With tiles of 64 x 48, a step in i adds (32, 16), a step in j adds (-32, 16) and a level
    // lifts by 48 / 3 = 16. Cell (0, 0) is at x = 330 - 17 * 32 = -214, and (11, 9) at -214 + 352
    // - 288 = -150, 16 + 20 * 16 = 336.
    const row rows[] = {
        {0, 0, 0, {-214, 16}}, {0, 0, 1, {-214, 0}},   {1, 0, 0, {-182, 32}},
        {0, 1, 0, {-246, 32}}, {11, 0, 0, {138, 192}}, {11, 9, 0, {-150, 336}},
    };
    // The picture is shifted 300 pixels right so that cells left of the image show; the shift adds to
    // every position unchanged.
    for (const std::int32_t shift : {0, 300}) {
        for (const auto& r : rows) {
            SCOPED_TRACE(testing::Message()
                         << "cell " << r.i << "," << r.j << " level " << r.k << ", shift " << shift);
            bytes cells(12 * 10 * 2, no_tile);
            cells[2 * (r.j * 12 + r.i) + r.k] = 0;
            const map_data map = fixtures::make_map(12, 10, 2, cells);
            bytes image(660 * 374, 0);
            draw_tiled_map_on_buffer_idx(image.data(), map, tiles, 660, 374, 330 + shift, 187);
            const point want{r.expected.x + shift, r.expected.y};
            const point nowhere{-9999, -9999};
            // Only x can leave the image, as every expected y is between 0 and 336 of 374 rows.
            // Row 0 counts as visible: the indexed renderer draws there, while the RGB one does
            // not.
            const bool inside = want.x >= 0 && want.x < 660;
            EXPECT_EQ(find_marker(image, 660), inside ? want : nowhere);
        }
    }
}

TEST(IsometricPlacement, OddImageHeightMovesEveryCellUpOneRow) {
    const map_tiles_rawlist tiles = fixtures::make_tile_set({marker_tile()}, bytes(768, 0));
    // Half the height is used twice, once for the image and once as the offset, and both truncate.
    // 336 gives 168 + 168 - 336 = 0, but 299 gives 149 + 149 - 299 = -1, which lifts the cell from
    // 192 to 191.
    for (const auto& [mh, h, y] : {std::tuple{9, 336, 192}, std::tuple{8, 299, 191}}) {
        bytes cells(12 * mh, no_tile);
        cells[11] = 0;  // cell (11, 0)
        const map_data map = fixtures::make_map(12, mh, 1, cells);
        ASSERT_EQ(get_tiled_map_full_dimension_h(map, tiles), h);
        bytes image(static_cast<std::size_t>(660 * h), 0);
        draw_tiled_map_on_buffer_idx(image.data(), map, tiles, 660, h, 330, h / 2);
        const point expected{138, y};
        EXPECT_EQ(find_marker(image, 660), expected) << mh;
    }
}

TEST(IsometricPlacement, OddTileWidthTruncatesEachHalfWidthApart) {
    picture odd = fixtures::filled_picture(63, 48, fixtures::transparent);
    odd.set(0, 0, marker);
    const map_tiles_rawlist tiles = fixtures::make_tile_set({odd}, bytes(768, 0));
    bytes cells(4, no_tile);
    // In cell (1, 1) the two halves round differently: 1 * 63 is odd and loses a half, while 18 *
    // 63 is even and loses nothing. Only such a cell tells two divisions from one.
    cells[1 * 2 + 1] = 0;  // cell (1, 1)
    const map_data map = fixtures::make_map(2, 2, 1, cells);
    bytes image(2000 * 200, 0);
    const std::int32_t w = 2000, h = 200;
    draw_tiled_map_on_buffer_idx(image.data(), map, tiles, w, h, 1200, 0);
    const std::int32_t fw = (2 * 43 * 63) / 50;
    // (2000 - 108) / 2 + 1200 = 2146, so the marker is expected at column 1610, inside the 2000
    // wide image.
    const std::int32_t bx = (w - fw) / 2 + 1200;
    // (1 * 63) / 2 - (18 * 63) / 2 = 31 - 567 = -536; one division of the difference would give -535.
    EXPECT_EQ(find_marker(image, w).x, bx - 536);
}

TEST(IsometricPlacement, ImageNarrowerThanTheMapTruncatesTowardZero) {
    const map_tiles_rawlist tiles = fixtures::make_tile_set({marker_tile()}, bytes(768, 0));
    bytes cells(12 * 10, no_tile);
    cells[11] = 0;
    const map_data map = fixtures::make_map(12, 10, 1, cells);
    // W - FW = -3 gives BX = -1: cell (11, 0) at 11 * 32 - 1 - 17 * 32 = -193, plus nothing else.
    bytes shifted(657 * 374, 0);
    // -3 / 2 is -1 in C++; rounding down, as a right shift does, would give -2 and put the cell
    // one column further left. The offset of 400 brings it into view at column 207.
    draw_tiled_map_on_buffer_idx(shifted.data(), map, tiles, 657, 374, 400, 187);
    const point expected{-193 + 400, 192};
    EXPECT_EQ(find_marker(shifted, 657), expected);
}

TEST(TileBlit, ClipsPerPixelAtEveryEdge) {
    // An "F" of 3 x 4 so that any flip shows.
    const picture f = fixtures::picture_from_rows({"123", "4..", "56.", "7.."});
    const map_tiles_rawlist tiles = fixtures::make_tile_set({f}, bytes(768, 0));
    const std::int32_t w = 5, h = 4;
    struct row {
        std::int32_t x, y;
        std::vector<std::string> expected;
    };
    // The image is 5 x 4, and the positions include tiles partly and wholly outside. At (3, 1) the
    // "3" falls on column 5; tested only by its offset in the buffer, 10, it would show up at
    // column 0 of the next row.
    const row rows[] = {
        {0, 0, {"123..", "4....", "56...", "7...."}},  {-1, 0, {"23...", ".....", "6....", "....."}},
        {3, 1, {".....", "...12", "...4.", "...56"}},  {4, 3, {".....", ".....", ".....", "....1"}},
        {5, 0, {".....", ".....", ".....", "....."}},  {0, -3, {"7....", ".....", ".....", "....."}},
        {-3, 0, {".....", ".....", ".....", "....."}},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(testing::Message() << "at " << r.x << "," << r.y);
        // Filled with the transparent index, so untouched pixels print as '.' and compare directly
        // with the expected rows.
        bytes image(w * h, fixtures::transparent);
        EXPECT_EQ(draw_tile_on_buffer_idx(image.data(), tiles, w, h, r.x, r.y, 0), draw_ok);
        picture got{w, h, image};
        EXPECT_EQ(fixtures::rows_from_picture(got), r.expected);
    }
}

TEST(TileBlit, AlphaSignAndTileNumbers) {
    // Tiles 1 and 2 have no pixels but do exist: drawing them succeeds and changes nothing, unlike
    // the numbers 3 and -1, which are outside the set.
    map_tiles_rawlist tiles =
        fixtures::make_tile_set({fixtures::filled_picture(2, 1, 9), fixtures::filled_picture(0, 5, 1),
                                 fixtures::filled_picture(3, 0, 1)},
                                bytes(768, 0));
    // The two values on either side of the limit: 127 is drawn and 128, the first with the top bit
    // set, is not, so only the first pixel becomes 9.
    tiles.items[0].alpha[0] = 127;
    tiles.items[0].alpha[1] = 128;
    bytes image(4, 0);
    EXPECT_EQ(draw_tile_on_buffer_idx(image.data(), tiles, 4, 1, 0, 0, 0), draw_ok);
    EXPECT_EQ(image, (bytes{9, 0, 0, 0}));
    EXPECT_EQ(draw_tile_on_buffer_idx(image.data(), tiles, 4, 1, 0, 0, 1), draw_ok);  // width 0
    EXPECT_EQ(draw_tile_on_buffer_idx(image.data(), tiles, 4, 1, 0, 0, 2), draw_ok);  // height 0
    EXPECT_EQ(draw_tile_on_buffer_idx(image.data(), tiles, 4, 1, 0, 0, 3), draw_no_such_tile);
    EXPECT_EQ(draw_tile_on_buffer_idx(image.data(), tiles, 4, 1, 0, 0, -1), draw_no_such_tile);
    EXPECT_EQ(draw_tile_on_buffer_idx(image.data(), tiles, 4, 1, 0, 0, INT32_MIN), draw_no_such_tile);
    EXPECT_EQ(image, (bytes{9, 0, 0, 0}));

    const map_tiles_rawlist full =
        fixtures::make_tile_set(std::vector<picture>(256, marker_tile()), bytes(768, 0));
    // One past the last of 256 tiles; cut to a byte, 256 would be tile 0. The last valid number,
    // 255, is still accepted.
    EXPECT_EQ(draw_tile_on_buffer_idx(image.data(), full, 4, 1, 0, 0, 256), draw_no_such_tile);
    EXPECT_EQ(draw_tile_on_buffer_idx(image.data(), full, 4, 1, 0, 0, 255), draw_ok);
}

TEST(MapDrawing, LaterCellsAndHigherLevelsCoverEarlierOnes) {
    // Tile 0 (code 0 is drawn like any other) and tile 1, both solid.
    const map_tiles_rawlist tiles =
        fixtures::make_tile_set({fixtures::filled_picture(64, 48, 3), fixtures::filled_picture(64, 48, 4),
                                 fixtures::filled_picture(64, 48, 6)},
                                bytes(768, 0));
    // Cell (0, 0) holds code 0, cell (1, 1) code 1: (1, 1) lands at the same x, 32 rows lower, and wins.
    const bytes cells = {0, no_tile, no_tile, 1};
    const map_data map = fixtures::make_map(2, 2, 1, cells);
    const std::int32_t w = 1200, h = 150;
    bytes image(static_cast<std::size_t>(w * h), 0);
    draw_tiled_map_on_buffer_idx(image.data(), map, tiles, w, h, 1000, 60);
    bytes expected(image.size(), 0);
    // The reference renderer gets the same arguments, and the whole images are compared, clipping
    // at the bottom edge included.
    reference::draw_map_idx(expected.data(), map, tiles, w, h, 1000, 60);
    EXPECT_EQ(image, expected);
    std::int32_t first_row_of_3 = -1, first_row_of_4 = -1, x = -1;
    // The break leaves only the inner loop; the test of x in the outer one then ends the search.
    // The hit is the top-left pixel of code 0's tile, so x is its left edge.
    for (std::int32_t y = 0; y < h && x < 0; ++y) {
        for (std::int32_t c = 0; c < w; ++c) {
            if (image[y * w + c] == 3) {
                x = c;
                first_row_of_3 = y;
                break;
            }
        }
    }
    ASSERT_GE(x, 0);
    for (std::int32_t y = 0; y < h; ++y) {
        if (image[y * w + x] == 4) {
            first_row_of_4 = y;
            break;
        }
    }
    // 32 is less than the tile's 48 rows, so the first 16 rows of code 1 lie over code 0's tile.
    // If the earlier cell stayed on top, the first 4 in this column would come 48 rows down.
    EXPECT_EQ(first_row_of_4 - first_row_of_3, 32);
    EXPECT_EQ(image[(first_row_of_4 + 20) * w + x], 4);  // where both are opaque, the later cell shows

    // A higher level covers the lower one of its own cell.
    const map_data stacked = fixtures::make_map(1, 1, 2, {2, 1});
    bytes stack_image(static_cast<std::size_t>(w * h), 0);
    draw_tiled_map_on_buffer_idx(stack_image.data(), stacked, tiles, w, h, 1000, 60);
    bytes stack_expected(stack_image.size(), 0);
    reference::draw_map_idx(stack_expected.data(), stacked, tiles, w, h, 1000, 60);
    EXPECT_EQ(stack_image, stack_expected);
    // Two blank images would also be equal; this makes sure that the upper tile was really drawn.
    EXPECT_NE(std::count(stack_image.begin(), stack_image.end(), 4), 0);
}

TEST(MapDrawing, EmptyMapsAndSetsDrawNothing) {
    const map_tiles_rawlist tiles =
        fixtures::make_tile_set({fixtures::filled_picture(64, 48, 3)}, bytes(768, 0));
    const map_tiles_rawlist none = fixtures::make_tile_set({}, bytes(768, 0));
    // Filled with 7, which is neither the tile's 3 nor 0, so both a drawn pixel and a cleared one
    // would show.
    bytes image(100 * 100, 7);
    // Any dimension of 0 or below makes the map empty, even though nine cells of code 0, a tile
    // that exists, are supplied.
    for (const auto& [w, h, d] :
         {std::tuple{0, 3, 1}, std::tuple{3, 0, 1}, std::tuple{3, 3, 0}, std::tuple{-3, 3, 1}}) {
        const map_data map = fixtures::make_map(w, h, d, bytes(9, 0));
        draw_tiled_map_on_buffer_idx(image.data(), map, tiles, 100, 100, 50, 50);
    }
    draw_tiled_map_on_buffer_idx(image.data(), fixtures::make_map(3, 3, 1, bytes(9, 0)), none, 100, 100, 50,
                                 50);
    EXPECT_EQ(image, bytes(100 * 100, 7));
}

}  // namespace
