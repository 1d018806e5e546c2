// Tile classification tables and the schematic top-down view.
#include <gtest/gtest.h>

#include <map>

#include "fixtures.h"
#include "mapgrid.h"

namespace {

using fixtures::bytes;

// Fill and line differ from each other and from the values the images are prefilled with, so a
// pixel tells what last wrote it.
constexpr std::uint8_t fill_idx = 1;
constexpr std::uint8_t line_idx = 2;

constexpr int edges = line_left | line_right | line_top | line_bottom;
constexpr int middle_cross = line_mid_left | line_mid_right | line_mid_up | line_mid_down;
constexpr int diagonals = line_diagonal_down | line_diagonal_up;
constexpr int every_line = edges | middle_cross | diagonals;

// A square drawn alone at (0, 0), as text: '.' fill, 'X' line.
std::vector<std::string> cell_picture(std::int32_t side, int flags) {
    // The side is multiplied as a 32-bit number, so this suits small squares only. The image is
    // exactly as large as the square, with no margin around it.
    bytes image(static_cast<std::size_t>(side * side), 0);
    EXPECT_EQ(draw_simpletile_on_buffer_idx(image.data(), side, side, 0, 0, fill_idx, flags, line_idx, side),
              draw_ok);
    std::vector<std::string> rows;
    for (std::int32_t y = 0; y < side; ++y) {
        std::string row;
        // Anything but line_idx becomes '.', so the pictures check where lines run; that the fill
        // reaches every pixel is checked by the clipping test.
        for (std::int32_t x = 0; x < side; ++x) row += image[y * side + x] == line_idx ? 'X' : '.';
        rows.push_back(row);
    }
    return rows;
}

TEST(SchematicCell, LinePictures) {
    struct row {
        const char* what;
        std::int32_t side;
        int flags;
        std::vector<std::string> expected;
    };
    // On an even side the arms of the cross are offset: for side 8 the upper one runs in column 4,
    // the lower in column 3, the left in row 3 and the right in row 4. On an odd side they share
    // column and row 3 of 7 and leave the centre pixel free. The rising diagonal leaves out its
    // middle, two pixels on an even side and one on an odd, so the centre of the 7-wide diagonals
    // comes from the falling one. That gap is the whole diagonal for sides 2 and 1.
    const row rows[] = {
        {"middle cross, even side",
         8,
         middle_cross,
         {"....X...", "....X...", "....X...", "XXXXX...", "...XXXXX", "...X....", "...X....", "...X...."}},
        {"middle cross, odd side",
         7,
         middle_cross,
         {"...X...", "...X...", "...X...", "XXX.XXX", "...X...", "...X...", "...X..."}},
        {"diagonals, even side",
         8,
         diagonals,
         {"X......X", ".X....X.", "..X..X..", "...X....", "....X...", "..X..X..", ".X....X.", "X......X"}},
        {"diagonals, odd side",
         7,
         diagonals,
         {"X.....X", ".X...X.", "..X.X..", "...X...", "..X.X..", ".X...X.", "X.....X"}},
        {"open at the top",
         6,
         line_left | line_right | line_bottom,
         {"X....X", "X....X", "X....X", "X....X", "X....X", "XXXXXX"}},
        {"rising diagonal with its gap",
         6,
         line_diagonal_up,
         {".....X", "....X.", "......", "......", ".X....", "X....."}},
        {"top and bottom", 5, line_top | line_bottom, {"XXXXX", ".....", ".....", ".....", "XXXXX"}},
        {"middle cross, side 2", 2, middle_cross, {"XX", "XX"}},
        {"rising diagonal, side 2: none", 2, line_diagonal_up, {"..", ".."}},
        {"middle cross, side 1: none", 1, middle_cross, {"."}},
        {"rising diagonal, side 1: none", 1, line_diagonal_up, {"."}},
        {"left edge, side 1", 1, line_left, {"X"}},
        {"bottom edge, side 1", 1, line_bottom, {"X"}},
        {"falling diagonal, side 1", 1, line_diagonal_down, {"X"}},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.what);
        EXPECT_EQ(cell_picture(r.side, r.flags), r.expected);
    }
}

TEST(SchematicCell, NothingForSizesOfZeroOrLess) {
    // The value 7 is neither fill nor line, so even one stray write would show. A side of zero or
    // less counts as success, not as an error.
    bytes image(16, 7);
    EXPECT_EQ(draw_simpletile_on_buffer_idx(image.data(), 4, 4, 0, 0, fill_idx, every_line, line_idx, 0),
              draw_ok);
    EXPECT_EQ(draw_simpletile_on_buffer_idx(image.data(), 4, 4, 0, 0, fill_idx, every_line, line_idx, -2),
              draw_ok);
    EXPECT_EQ(image, bytes(16, 7));
}

TEST(SchematicCell, ClipsWithoutWrappingIntoTheRowAbove) {
    const std::int32_t w = 10, h = 8;
    bytes image(static_cast<std::size_t>(w * h), 0xEE);
    // The square covers columns -3 to 2 and rows 1 to 6. Without clipping, x = -1 in row y would
    // land at y * w - 1, the last pixel of the row above, which this test expects to stay 0xEE.
    EXPECT_EQ(draw_simpletile_on_buffer_idx(image.data(), w, h, -3, 1, fill_idx, every_line, line_idx, 6),
              draw_ok);
    for (std::int32_t y = 0; y < h; ++y) {
        for (std::int32_t x = 0; x < w; ++x) {
            const bool inside = x <= 2 && y >= 1 && y <= 6;
            EXPECT_EQ(image[y * w + x] != 0xEE, inside) << x << "," << y;
        }
    }
    bytes corner(static_cast<std::size_t>(w * h), 0xEE);
    // Here the square spans columns 7 to 12 and rows 5 to 10, and is cut at column 9 and row 7.
    // Rows past the bottom would be written beyond the buffer.
    EXPECT_EQ(draw_simpletile_on_buffer_idx(corner.data(), w, h, 7, 5, fill_idx, every_line, line_idx, 6),
              draw_ok);
    for (std::int32_t y = 0; y < h; ++y) {
        for (std::int32_t x = 0; x < w; ++x)
            EXPECT_EQ(corner[y * w + x] != 0xEE, x >= 7 && y >= 5) << x << "," << y;
    }
}

TEST(SchematicMap, ColumnWalkPicksFillLinesAndColour) {
    struct row {
        const char* what;
        bytes column;  // level 0 first
        std::uint8_t fill;
        int flags;
        std::uint8_t colour;
    };
    // The walk starts at the last entry, the highest level, and goes down, gathering lines until
    // it meets an opaque code or level 0; the code it ends on is the fill. For {118, 131}, 131
    // gives the top line and 118 the other three, the fill and the colour 107. A level without
    // lines leaves the colour alone: in {50, 140, 3} it stays 7 from 140, though 50 by itself has
    // colour 16. With no flags nothing is drawn in the colour, so its value there does not matter.
    const row rows[] = {
        {"see-through top, crossing below", {50, 140, 3}, 50, line_mid_right, 7},
        {"crossed-over code fills and draws", {101, 0}, 101, line_mid_left | line_mid_right, 225},
        {"an opaque top stops the walk", {130, 240, 200}, 200, 0, 0},
        {"fence over an open-top code", {118, 131}, 118, edges, 107},
        {"an opaque top hides a crossing", {140, 5}, 5, 0, 0},
        {"diagonals and a crossing to the bottom", {34, 124, 0}, 34, diagonals | line_mid_down, 7},
        {"lines of every level walked, in the last one's colour",
         {130, 242, 131},
         130,
         line_mid_up | line_top | line_left,
         16},
        {"one see-through level", {4}, 4, 0, 0},
        {"see-through to the bottom", {0, 0, 0}, 0, 0, 0},
        {"diagonals over ground", {60, 124}, 60, diagonals, 16},
    };
    const std::int32_t side = 9;
    for (const auto& r : rows) {
        SCOPED_TRACE(r.what);
        const auto depth = static_cast<std::int32_t>(r.column.size());
        const map_data map = fixtures::make_map(1, 1, depth, r.column);
        bytes image(side * side, 0xEE);
        // A single cell of side 9 centred on pixel 4 of a 9-wide image starts at 4 - 4 - 0 = 0,
        // which is where the expected square is drawn.
        draw_simple_map_on_buffer_idx(image.data(), map, side, side, side / 2, side / 2, side);
        bytes expected(side * side, 0xEE);
        // The expected image comes from the cell drawing itself, so this test judges only the
        // choice of fill, flags and colour; LinePictures judges the shapes.
        EXPECT_EQ(
            draw_simpletile_on_buffer_idx(expected.data(), side, side, 0, 0, r.fill, r.flags, r.colour, side),
            draw_ok);
        EXPECT_EQ(image, expected);
    }
}

TEST(SchematicMap, CentredSquaresInMapOrder) {
    // W = 100, s = 9 and a map 7 wide: the first square starts at column 18, 18 columns free on the left
    // and 19 on the right.
    bytes cells(7 * 2);
    // Codes 50 to 63 carry no lines, so each square is one flat value that names its cell. Cells
    // run along the row first, which makes 57 the first cell of the second row.
    for (std::size_t c = 0; c < cells.size(); ++c) cells[c] = static_cast<std::uint8_t>(50 + c);
    const map_data map = fixtures::make_map(7, 2, 1, cells);
    const std::int32_t w = 100, h = 30;
    bytes image(static_cast<std::size_t>(w * h), 0xEE);
    // The map is 63 pixels wide, so x0 = 50 - 50 - (63 - 100) / 2. The division truncates -18.5 to
    // -18, which puts the odd spare pixel on the right; rounding down would start the map at
    // column 19.
    draw_simple_map_on_buffer_idx(image.data(), map, w, h, w / 2, h / 2, 9);
    // y0 = 15 - 15 - (18 - 30) / 2 = 6.
    EXPECT_EQ(image[6 * w + 17], 0xEE);
    EXPECT_EQ(image[6 * w + 18], 50);
    // The last column of the last square, 18 + 54 + 8 = 80; column 81 must be background again.
    EXPECT_EQ(image[6 * w + 18 + 9 * 6 + 8], 56);
    EXPECT_EQ(image[6 * w + 18 + 9 * 7], 0xEE);
    EXPECT_EQ(image[(6 + 9) * w + 18], 57);  // cell (0, 1)
    EXPECT_EQ(image[5 * w + 18], 0xEE);
    EXPECT_EQ(image[(6 + 18) * w + 18], 0xEE);

    // No levels, or no cells: nothing drawn.
    bytes untouched(static_cast<std::size_t>(w * h), 0xEE);
    draw_simple_map_on_buffer_idx(untouched.data(), fixtures::make_map(7, 2, 0, {}), w, h, w / 2, h / 2, 9);
    draw_simple_map_on_buffer_idx(untouched.data(), fixtures::make_map(0, 2, 1, {}), w, h, w / 2, h / 2, 9);
    // This map has both levels and cells, yet the RGB variant is expected to leave the buffer as
    // it was too.
    draw_simple_map_on_buffer_rgb(untouched.data(), map, w, h, w / 2, h / 2, 9);
    EXPECT_EQ(untouched, bytes(static_cast<std::size_t>(w * h), 0xEE));
}

TEST(SchematicMap, OriginFromCentreAndCellSize) {
    // Cell i (or j) of each map holds code 160 + i, which has no lines: each pixel shows its cell's number.
    struct row {
        const char* what;
        // The centre cx, cy is a pixel of the image. The origin is x0 = cx - w / 2 - (map_w * side
        // - w) / 2, and likewise down the image; these terms go beyond 32 bits in the larger rows,
        // so they need 64-bit arithmetic.
        std::int32_t map_w, map_h, w, h, cx, cy, side;
        bytes expected;
    };
    // In the second row x0 = -1 - 1 - 0 = -2, so only cell 2 is in view, at column 0. In the last
    // row the map is 4294967294 pixels wide and x0 = -2147483646: cell 0 ends exactly at column 0
    // and cell 1 begins at column 1.
    const row rows[] = {
        {"centred, cells of 2", 2, 1, 4, 1, 2, 0, 2, {160, 160, 161, 161}},
        {"centre left of the image", 3, 1, 3, 1, -1, 0, 1, {162, 0xEE, 0xEE}},
        // x0 = -2^31 - 1 - (66 * 2^26 - 2) / 2 = -4362076160 exactly: cell 65 starts at column 0.
        {"x origin below -2^31", 66, 1, 2, 1, INT32_MIN, 0, 67108864, {225, 225}},
        {"y origin below -2^31", 1, 66, 1, 2, 0, INT32_MIN, 67108864, {225, 225}},
        // x0 = 2^31 - 2 - (66 * 2^26 - 2) / 2 = -67108865: cell 1 covers both pixels.
        {"centre at the top of the range", 66, 1, 2, 1, INT32_MAX, 0, 67108864, {161, 161}},
        {"cells of 2^31 - 1", 2, 1, 2, 1, 1, 0, INT32_MAX, {160, 161}},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.what);
        bytes cells(static_cast<std::size_t>(r.map_w * r.map_h));
        // The largest map has 66 cells, so codes stop at 225, below 240 where codes with lines
        // begin again.
        for (std::size_t c = 0; c < cells.size(); ++c) cells[c] = static_cast<std::uint8_t>(160 + c);
        const map_data map = fixtures::make_map(r.map_w, r.map_h, 1, cells);
        bytes image(static_cast<std::size_t>(r.w * r.h), 0xEE);
        draw_simple_map_on_buffer_idx(image.data(), map, r.w, r.h, r.cx, r.cy, r.side);
        EXPECT_EQ(image, r.expected);
    }
}

TEST(SchematicCell, HugeSquareShowsItsVisiblePart) {
    // Side 2^31 - 1 (h = 2^30 - 1) placed so that its centre pixel is the image's (0, 0): the right half
    // of the middle line runs along row 0, the lower half down column 0, the falling diagonal from the
    // corner; the rising diagonal's one visible pixel is its gap, and the edges lie far outside.
    const std::int32_t side = INT32_MAX, h = side / 2;
    bytes image(64, 0);
    // The full square has about 2^62 pixels, so the drawing must cut its loops to the image before
    // it starts; walking the square and skipping hidden pixels would never finish.
    EXPECT_EQ(draw_simpletile_on_buffer_idx(image.data(), 8, 8, -h, -h, fill_idx, every_line, line_idx, side),
              draw_ok);
    for (std::int32_t y = 0; y < 8; ++y) {
        for (std::int32_t x = 0; x < 8; ++x) {
            // The side is odd, so the cross leaves its centre free, and pixel (0, 0) is a line
            // only because the falling diagonal passes through it.
            const bool line = y == 0 || x == 0 || x == y;
            EXPECT_EQ(image[y * 8 + x], line ? line_idx : fill_idx) << x << "," << y;
        }
    }
}

TEST(Classification, TablesInFull) {
    constexpr int left = line_left, right = line_right, top = line_top, bottom = line_bottom;
    constexpr int mid_left = line_mid_left, mid_right = line_mid_right, mid_up = line_mid_up,
                  mid_down = line_mid_down;
    // Codes missing from these two maps are expected to give 0, so the loop also proves that no
    // other code carries such lines.
    std::map<int, int> crossed = {{34, mid_down}, {124, diagonals}, {140, mid_right}, {240, mid_up},
                                  {242, mid_up},  {241, mid_left},  {243, mid_left}};
    // clang-format off
    std::map<int, int> crossed_over = {
        {100, mid_up | mid_down},    {101, mid_left | mid_right}, {102, mid_right | mid_up},
        {103, mid_right | mid_down}, {104, mid_left | mid_down},  {105, mid_left | mid_up},
        {114, mid_down}, {115, mid_right}, {116, mid_up}, {117, mid_left}, {118, left | right | bottom},
    };
    // Indexed by code - 130. The zeros are codes 140, 145, 149 and 153, inside the fence range but
    // without a fence line; 140 still has a line of its own in the crossed table.
    const int fence[26] = {
        left, top, bottom, right, left | top, right | top,          // 130..135
        left | bottom, right | bottom, left | right, top | bottom,  // 136..139
        0, right, left, left, bottom, 0, top, top, right, 0,        // 140..149
        left, left, bottom, 0, top, top,                            // 150..155
    };
    // clang-format on
    for (int code = 0; code < 256; ++code) {
        SCOPED_TRACE(testing::Message() << "code " << code);
        const auto c = static_cast<std::uint8_t>(code);
        EXPECT_EQ(tile_is_crossed(c), crossed.count(code) ? crossed[code] : 0);
        EXPECT_EQ(tile_is_crossed_over(c), crossed_over.count(code) ? crossed_over[code] : 0);
        EXPECT_EQ(tile_is_wire_fence(c), code >= 130 && code <= 155 ? fence[code - 130] : 0);
        // Every code has a colour, with lines or without, and 16 is the default. Code 124 draws
        // diagonals yet keeps the default, and 118 has 107 although its lines come from the
        // crossed-over table, whose other codes take 225.
        int colour = 16;
        if (code == 34 || code == 140 || (code >= 240 && code <= 243)) colour = 7;
        if ((code >= 100 && code <= 105) || (code >= 114 && code <= 117)) colour = 225;
        if (code == 118) colour = 107;
        EXPECT_EQ(tile_fence_color_idx(c), colour);
    }
}

}  // namespace
