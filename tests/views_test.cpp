// The viewer's pictures: sizes before drawing, each view, levels, trimming and cropping.
#include "views.h"

#include <gtest/gtest.h>

#include "fixtures.h"

namespace {

using fixtures::bytes;

// Checks sizing, whole rendering, cropping and streaming of map views against one small synthetic
// tile set and map. SetUp builds both before a test body runs, and rendered draws from them, so
// tests compare pictures of the same data under different settings. The streaming test takes
// rendered pictures as its reference and collects rows through callbacks that share one context
// object. GoogleTest makes a new fixture object for each test, so a test may change tiles without
// affecting another.
class Views : public testing::Test {
protected:
    map_tiles_rawlist tiles{};
    map_data map{};

    // Six block tiles of the tile block file (tile 0 fully transparent) and a 30 x 24 map of three levels:
    // level 0 everywhere, level 1 on every fourth cell, level 2 (code 5) on every ninth.
    void SetUp() override {
        std::vector<fixtures::picture> pictures;
        // Picture t is built from the values t + 1, t + 5 and t + 9, so a drawn pixel tells which
        // tile it came from: tile 5 gives 6, 10 and 14.
        for (int t = 0; t < 6; ++t) {
            pictures.push_back(fixtures::iso_block(static_cast<std::uint8_t>(t + 1),
                                                   static_cast<std::uint8_t>(t + 5),
                                                   static_cast<std::uint8_t>(t + 9), 16));
        }
        // With tile 0 transparent, code 0 draws nothing. Levels 1 and 2 are mostly code 0, so
        // without this they would cover level 0 in nearly every cell.
        pictures[0] = fixtures::filled_picture(tile_width, tile_height, fixtures::transparent);
        const bytes dat = fixtures::make_tile_block_file(pictures);
        const bytes palette = fixtures::make_test_palette();
        // A fatal failure in SetUp keeps the test body from running, so no test draws with a tile
        // list that was not built.
        ASSERT_EQ(create_map_tiles_rawlist_buf(&tiles, dat.data(), static_cast<std::int64_t>(dat.size()),
                                               palette.data()),
                  tiles_ok);
        // The codes of one cell lie together, lowest level first. Cell 0 gives 1, 4, 5; cell 1
        // gives 2, 0, 0; cell 36 gives 1, 4, 5 again, being a multiple of both 4 and 9.
        bytes cells;
        for (int c = 0; c < 30 * 24; ++c) {
            cells.push_back(static_cast<std::uint8_t>(1 + c % 3));
            cells.push_back(c % 4 == 0 ? 4 : 0);
            cells.push_back(c % 9 == 0 ? 5 : 0);
        }
        map = fixtures::make_map(30, 24, 3, cells);
    }

    // A failed render is recorded but does not stop the test, so the caller still gets the picture
    // object as render_view left it.
    view_picture rendered(const view_settings& settings) const {
        view_picture picture;
        EXPECT_EQ(render_view(map, tiles, settings, &picture), view_ok);
        return picture;
    }
};

// Takes the rows as packed, with no padding between them. The cast comes first so that the whole
// product is computed in std::size_t.
bytes as_bytes(const view_picture& p) {
    return bytes(p.pixels.get(), p.pixels.get() + static_cast<std::size_t>(p.width) * p.height * p.channels);
}

// The settings not passed here keep their defaults, so pictures made through this helper differ
// only in view, levels and trimming.
view_settings with_levels(view_kind view, level_range levels, bool trim = false) {
    view_settings settings;
    settings.view = view;
    settings.levels = levels;
    settings.trim = trim;
    return settings;
}

TEST_F(Views, SizesBeforeDrawing) {
    // The division comes last and drops the fraction: 82560 / 50 gives 1651 and 44928 / 50 gives
    // 898. Dividing earlier would round differently.
    const std::int64_t full_w = (30 * 43 * 64) / 50, full_h = (24 * 39 * 48) / 50;
    struct row {
        const char* what;
        view_settings settings;
        // A pointer, so that a row can use either the fixture's map or the very wide one.
        const map_data* on;
        view_size size;
        std::uint64_t bytes;
    };
    // 4096 * 524289 is 2^31 + 4096, just past the largest signed 32-bit side. The map has no rows,
    // so it needs no cells.
    const map_data wide = fixtures::make_map(524289, 0, 1, {});  // 4096 * 524289 leaves 32 bits
    // The preview's sides are shrunk after the full size was rounded down: 1651 / 5 is 330 and 898
    // / 5 is 179, so 3 * 330 * 179 = 177210 bytes. A side that does not fit gives -1 for both
    // sides, while a map without rows keeps its width and has height 0.
    const row rows[] = {
        {"iso: the extractor's picture", {}, &map, {full_w, full_h, 1}, std::uint64_t(full_w * full_h)},
        {"schematic: cells of 6",
         {view_kind::schematic, 6, 4, {0, 9}, false},
         &map,
         {180, 144, 1},
         180 * 144},
        {"preview: shrunk by 5, three bytes a pixel",
         {view_kind::preview, 8, 5, {0, 9}, false},
         &map,
         {full_w / 5, full_h / 5, 3},
         std::uint64_t(3 * (full_w / 5) * (full_h / 5))},
        {"schematic wider than 2^31 - 1",
         {view_kind::schematic, 4096, 4, {0, 9}, false},
         &wide,
         {-1, -1, 1},
         UINT64_MAX},
        {"iso of a map with no rows", {}, &wide, {(524289ll * 43 * 64) / 50, 0, 1}, 0},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.what);
        const view_size size = picture_size(r.settings, *r.on, tiles);
        EXPECT_EQ(size.width, r.size.width);
        EXPECT_EQ(size.height, r.size.height);
        EXPECT_EQ(size.channels, r.size.channels);
        // A size of -1 must give UINT64_MAX, which exceeds any real budget, while a height of 0 is
        // a valid size of 0 bytes.
        EXPECT_EQ(picture_bytes(size), r.bytes);
    }
    // The largest sides and three channels: the byte count does not wrap.
    EXPECT_EQ(picture_bytes({INT32_MAX, INT32_MAX, 3}), std::uint64_t{INT32_MAX} * INT32_MAX * 3);
}

TEST_F(Views, LevelsChangeWhatIsDrawn) {
    const view_picture all = rendered({});
    const view_picture ground = rendered(with_levels(view_kind::iso, {0, 0}));
    // Levels are inclusive at both ends, so {2, 2} is level 2 alone.
    const view_picture top = rendered(with_levels(view_kind::iso, {2, 2}));
    // Without trimming the size comes from the map and not from what is drawn, so leaving out
    // levels must not change it.
    EXPECT_EQ(all.width, ground.width);
    EXPECT_NE(as_bytes(all), as_bytes(ground));
    EXPECT_NE(as_bytes(top), as_bytes(ground));
    // Level 2 holds code 5 on every ninth cell only: its pixels are 6, 10 and 14, nothing of levels 0 and 1.
    for (const std::uint8_t v : as_bytes(top)) EXPECT_TRUE(v == 0 || v == 6 || v == 10 || v == 14) << int(v);
    // The preview of the same levels: fewer levels, another picture of the same size.
    const view_picture preview_all = rendered(with_levels(view_kind::preview, {0, INT32_MAX}));
    const view_picture preview_ground = rendered(with_levels(view_kind::preview, {0, 0}));
    EXPECT_EQ(preview_all.channels, 3);
    EXPECT_EQ(preview_all.width, preview_ground.width);
    EXPECT_NE(as_bytes(preview_all), as_bytes(preview_ground));
}

TEST_F(Views, TrimmingCropsToWhatWasDrawn) {
    for (const view_kind view : {view_kind::iso, view_kind::schematic, view_kind::preview}) {
        SCOPED_TRACE(view_name(view));
        const view_picture whole = rendered(with_levels(view, {0, INT32_MAX}));
        const view_picture trimmed = rendered(with_levels(view, {0, INT32_MAX}, true));
        // These are fatal because the search below needs at least one position where the trimmed
        // picture fits inside the whole one.
        ASSERT_LE(trimmed.width, whole.width);
        ASSERT_LE(trimmed.height, whole.height);
        // The trimmed picture is a window of the whole one: find where its first row starts.
        const std::int64_t c = whole.channels;
        const bytes first_row(trimmed.pixels.get(), trimmed.pixels.get() + trimmed.width * c);
        bool found = false;
        // Positions are in pixels and are multiplied by c only when turned into byte offsets, so a
        // three-byte preview is never matched from the middle of a pixel.
        for (std::int64_t y = 0; y + trimmed.height <= whole.height && !found; ++y) {
            for (std::int64_t x = 0; x + trimmed.width <= whole.width && !found; ++x) {
                if (!std::equal(first_row.begin(), first_row.end(),
                                whole.pixels.get() + (y * whole.width + x) * c))
                    continue;
                // The first place where the top row matches is taken as the window, and the other
                // rows are then asserted at that same offset. Setting found ends both loops.
                found = true;
                for (std::int64_t r = 0; r < trimmed.height; ++r) {
                    ASSERT_TRUE(std::equal(trimmed.pixels.get() + r * trimmed.width * c,
                                           trimmed.pixels.get() + (r + 1) * trimmed.width * c,
                                           whole.pixels.get() + ((y + r) * whole.width + x) * c));
                }
            }
        }
        EXPECT_TRUE(found);
    }
    // The iso view leaves a border: trimming removes it, and every edge of what is left holds a drawn pixel.
    const view_picture all = rendered({});
    const view_picture trimmed = rendered(with_levels(view_kind::iso, {0, INT32_MAX}, true));
    EXPECT_LT(trimmed.width, all.width);
    // In the iso view an undrawn pixel is 0 and the tiles used here draw only nonzero values, so
    // one nonzero pixel in the first and in the last column shows that neither could be cut off.
    bool left = false, right = false;
    for (std::int32_t y = 0; y < trimmed.height; ++y) {
        left = left || trimmed.pixels[y * trimmed.width] != 0;
        right = right || trimmed.pixels[y * trimmed.width + trimmed.width - 1] != 0;
    }
    EXPECT_TRUE(left);
    EXPECT_TRUE(right);
}

TEST_F(Views, ThePreviewBackgroundIsPaletteEntryZeroAsTheBmpShowsIt) {
    struct row {
        const char* what;
        std::uint8_t red, green, blue;                 // palette entry 0, 6-bit
        std::uint8_t want_blue, want_green, want_red;  // the preview's pixel
    };
    // Taken before the palette is touched, as the reference size for every background below.
    const view_picture default_trimmed = rendered(with_levels(view_kind::preview, {0, INT32_MAX}, true));
    // A 6-bit value is multiplied by 4 and capped at 255, and the pixel is stored blue, green,
    // red. Red 63 gives 252, while green 64 would give 256 and blue 200 would give 800, so both
    // become 255.
    for (const auto& r : {row{"dark", 1, 2, 3, 12, 8, 4}, row{"saturated", 63, 64, 200, 255, 255, 252},
                          row{"black", 0, 0, 0, 0, 0, 0}}) {
        SCOPED_TRACE(r.what);
        tiles.palette[0] = r.red, tiles.palette[1] = r.green, tiles.palette[2] = r.blue;
        const view_picture preview = rendered(with_levels(view_kind::preview, {0, INT32_MAX}));
        // The top left corner lies outside the diamond of cells.
        EXPECT_EQ(bytes(preview.pixels.get(), preview.pixels.get() + 3),
                  (bytes{r.want_blue, r.want_green, r.want_red}));
        // Trimming still finds the drawn pixels whatever the background.
        const view_picture trimmed = rendered(with_levels(view_kind::preview, {0, INT32_MAX}, true));
        // The size must not depend on the background colour, so trimming cannot rely on comparing
        // pixels with a fixed colour such as black.
        EXPECT_EQ(trimmed.width, default_trimmed.width);
        EXPECT_EQ(trimmed.height, default_trimmed.height);
    }
}

TEST_F(Views, CroppingMovesTheRowsOfTheBounds) {
    // A 4 x 3 picture of one byte a pixel; the window of columns 1..2 and rows 1..2.
    bytes image = {0, 1, 2, 3, 10, 11, 12, 13, 20, 21, 22, 23};
    // Bounds are first column, first row, end column, end row, with the ends excluded. The rows
    // are packed at the front of the same buffer: bytes 5 and 6 move to 0 and 1, then bytes 9 and
    // 10 to 2 and 3. What lies behind them is not checked.
    crop_image(image.data(), {4, 3, 1}, {1, 1, 3, 3});
    EXPECT_EQ(bytes(image.begin(), image.begin() + 4), (bytes{11, 12, 21, 22}));
    // Three bytes a pixel, the window of column 1 and rows 0..1.
    bytes rgb = {0, 0, 0, 1, 2, 3, 0, 0, 0, 4, 5, 6, 9, 9, 9, 9, 9, 9};
    // Columns count pixels, not bytes: a row is 6 bytes, so column 1 starts at bytes 3 and 9, and
    // the third row is never part of the window.
    crop_image(rgb.data(), {2, 3, 3}, {1, 0, 2, 2});
    EXPECT_EQ(bytes(rgb.begin(), rgb.begin() + 6), (bytes{1, 2, 3, 4, 5, 6}));
    // Empty bounds and a null image change nothing.
    bytes same = {1, 2, 3, 4};
    // The end column equals the first column, so the window has no width although it has a row.
    crop_image(same.data(), {2, 2, 1}, {1, 1, 1, 2});
    crop_image(nullptr, {2, 2, 1}, {0, 0, 1, 1});
    EXPECT_EQ(same, (bytes{1, 2, 3, 4}));
}

TEST_F(Views, RenderStatuses) {
    const map_data no_rows = fixtures::make_map(30, 0, 3, {});
    const map_data wide = fixtures::make_map(524289, 0, 1, {});
    struct row {
        const char* what;
        view_settings settings;
        const map_data* on;
        int status;
    };
    // The wide map also has no rows, yet its schematic must report view_too_large and not
    // view_empty: a side that does not fit takes precedence over an empty picture.
    const row rows[] = {
        {"iso", {}, &map, view_ok},
        {"trimmed levels above every level", with_levels(view_kind::iso, {7, 9}, true), &map, view_empty},
        {"a picture of no rows", {}, &no_rows, view_empty},
        {"a schematic side beyond 2^31 - 1",
         {view_kind::schematic, 4096, 4, {0, 9}, false},
         &wide,
         view_too_large},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.what);
        // A new picture for each row, so that a pixel buffer from an earlier success cannot hide a
        // failure that leaves none.
        view_picture picture;
        EXPECT_EQ(render_view(*r.on, tiles, r.settings, &picture), r.status);
        EXPECT_EQ(picture.pixels != nullptr, r.status == view_ok);
    }
    // A null output picture, like the null image passed below, is reported with the same status as
    // failed memory.
    EXPECT_EQ(render_view(map, tiles, {}, nullptr), view_no_memory);
    view_bounds bounds{};
    EXPECT_EQ(find_drawn_bounds(nullptr, {1, 1, 1}, map, tiles, {}, &bounds), view_no_memory);
}

// Collects a streamed view, its rows put back top first.
struct streamed_view {
    std::int32_t width = -1, height = -1, channels = 0;
    // Holds the rows in the order they arrive; the test itself reverses them for bottom-up
    // streams.
    bytes rows;
    int begun = 0;
};

// Has to run before take_streamed, which works out the length of a row from the width and channels
// stored here. Returning 0 lets the stream go on.
int begin_streamed(void* context, std::int32_t width, std::int32_t height, std::int32_t channels) {
    auto& v = *static_cast<streamed_view*>(context);
    v.width = width, v.height = height, v.channels = channels;
    ++v.begun;
    return 0;
}

// The stride is the distance in bytes from one row to the next and may be larger than a row, as in
// a window of a wider band. Only the row's own bytes are copied.
int take_streamed(void* context, const std::uint8_t* first, std::int64_t stride, std::int64_t count) {
    auto& v = *static_cast<streamed_view*>(context);
    const std::int64_t row = std::int64_t{v.width} * v.channels;
    for (std::int64_t i = 0; i < count; ++i)
        v.rows.insert(v.rows.end(), first + i * stride, first + i * stride + row);
    return 0;
}

// A nonzero return stops the stream, which stream_view reports as view_sink_failed.
int refuse(void*, const std::uint8_t*, std::int64_t, std::int64_t) { return 1; }

TEST_F(Views, StreamedViewsAreTheRenderedPictures) {
    const view_settings cases[] = {
        with_levels(view_kind::iso, {0, INT32_MAX}),
        with_levels(view_kind::iso, {0, INT32_MAX}, true),
        with_levels(view_kind::iso, {1, 2}, true),
        with_levels(view_kind::preview, {0, INT32_MAX}),
        with_levels(view_kind::preview, {0, 0}, true),
        with_levels(view_kind::schematic, {0, INT32_MAX}),
        with_levels(view_kind::schematic, {0, INT32_MAX}, true),
    };
    for (const auto& settings : cases) {
        const view_picture want = rendered(settings);
        // The untrimmed size, because the budget has to hold rows of the full width even when the
        // streamed picture comes out narrower.
        const view_size size = picture_size(settings, map, tiles);
        // Unbounded, bands of a few rows, and the least that holds one band (two when trimming).
        const std::uint64_t least =
            static_cast<std::uint64_t>(size.width * size.channels) * (settings.trim ? 2 : 1);
        // For the iso view a row is 1651 bytes, so 20000 bytes hold at most 12 rows and the
        // picture must be put together from many bands.
        for (const std::uint64_t max_bytes : {UINT64_MAX, std::uint64_t{20000}, least}) {
            for (const band_order order : {band_order::top_down, band_order::bottom_up}) {
                SCOPED_TRACE(std::string(view_name(settings.view)) + (settings.trim ? " trimmed" : "") +
                             ", levels from " + std::to_string(settings.levels.first) + ", at most " +
                             std::to_string(max_bytes) +
                             (order == band_order::top_down ? ", top down" : ", bottom up"));
                // UINT64_MAX means the view cannot be drawn within the budget. Only the schematic
                // may answer so here; the iso and preview views must manage with the least budget
                // too.
                if (view_memory(settings, size, max_bytes) == UINT64_MAX) {
                    EXPECT_EQ(settings.view, view_kind::schematic);  // held whole
                    continue;
                }
                EXPECT_LE(view_memory(settings, size, max_bytes), max_bytes);
                streamed_view got;
                ASSERT_EQ(stream_view(map, tiles, settings, max_bytes, order,
                                      {begin_streamed, take_streamed, &got}),
                          view_ok);
                // The size is announced once for the whole picture, not once for each band.
                EXPECT_EQ(got.begun, 1);
                EXPECT_EQ(got.width, want.width);
                EXPECT_EQ(got.height, want.height);
                EXPECT_EQ(got.channels, want.channels);
                if (order == band_order::bottom_up) {
                    // Rows came bottom first: turn them round.
                    const std::size_t row = static_cast<std::size_t>(got.width) * got.channels;
                    bytes flipped;
                    // Counts down without an unsigned index passing below zero: three rows are
                    // visited as 2, 1, 0. The lower limit of 1 avoids dividing by zero when a row
                    // is empty.
                    for (std::size_t r = got.rows.size() / std::max<std::size_t>(row, 1); r-- > 0;)
                        flipped.insert(flipped.end(), got.rows.begin() + r * row,
                                       got.rows.begin() + (r + 1) * row);
                    got.rows = flipped;
                }
                // Compared inside EXPECT_TRUE, so a mismatch does not print both pictures byte by
                // byte.
                EXPECT_TRUE(got.rows == as_bytes(want));
            }
        }
    }
    // Below one band of rows, nothing is drawn; a refusing sink and an empty trimmed view are reported.
    view_settings iso;
    const view_size size = picture_size(iso, map, tiles);
    // One byte less than a row, 1650 for this map, is already too little.
    EXPECT_EQ(view_memory(iso, size, static_cast<std::uint64_t>(size.width - 1)), UINT64_MAX);
    streamed_view got;
    EXPECT_EQ(stream_view(map, tiles, iso, static_cast<std::uint64_t>(size.width - 1), band_order::top_down,
                          {begin_streamed, take_streamed, &got}),
              view_no_memory);
    // The budget is checked before the sink is called. This has to be tested here, since the calls
    // below share the same collector and can raise its count.
    EXPECT_EQ(got.begun, 0);
    EXPECT_EQ(stream_view(map, tiles, iso, UINT64_MAX, band_order::top_down, {begin_streamed, refuse, &got}),
              view_sink_failed);
    EXPECT_EQ(stream_view(map, tiles, with_levels(view_kind::iso, {7, 9}, true), UINT64_MAX,
                          band_order::top_down, {begin_streamed, take_streamed, &got}),
              view_empty);
}

}  // namespace
