// Picture files: the table of formats; a picture written row by row into a named output, BMP with the
// extractor's bytes and PNG with its pixels, on any number of threads; tiles stored in their smallest
// exact form, every kind decoding to the pixels it was given.
#include "picture_file.h"

#include <gtest/gtest.h>
#include <png.h>

#include <cstdio>
#include <cstring>

#include "common.h"
#include "fixtures.h"
#include "png_files.h"
#include "scratch.h"

namespace {

using fixtures::bytes;

// Each text goes through both lookups, so the table also pins what each one refuses. A name has to
// match in lower case and stand alone: "PNG" and "map.png" are not names. An ending needs its dot
// and ignores case, so "MAP.PNG" and ".png" are found while plain "png" is not, and only the last
// ending counts: "map.png.txt" has none.
TEST(PictureFormats, NamesAndEndings) {
    struct row {
        const char* text;
        const char* by_name;    // the format find_picture_format gives, or null
        const char* by_ending;  // the format picture_format_of_path gives, or null
    };
    const row rows[] = {
        {"png", "png", nullptr},
        {"bmp", "bmp", nullptr},
        {"webp", "webp", nullptr},
        {"PNG", nullptr, nullptr},
        {"map.png", nullptr, "png"},
        {"MAP.PNG", nullptr, "png"},
        {"a.Bmp", nullptr, "bmp"},
        {"t/0/0/0.webp", nullptr, "webp"},
        {"map.png.txt", nullptr, nullptr},
        {".png", nullptr, "png"},
        {"", nullptr, nullptr},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.text);
        const picture_format_entry* named = find_picture_format(r.text);
        const picture_format_entry* ending = picture_format_of_path(r.text);
        // EXPECT_STREQ takes null on either side: two nulls are equal and a null differs from any
        // string, so a lookup that should find nothing needs no branch of its own.
        EXPECT_STREQ(named != nullptr ? named->name : nullptr, r.by_name);
        EXPECT_STREQ(ending != nullptr ? ending->name : nullptr, r.by_ending);
    }
    // Pictures are PNG or BMP, tiles PNG or WebP; BMP alone stores its bottom row first.
    EXPECT_TRUE(picture_format_of(picture_kind::png).pictures && picture_format_of(picture_kind::png).tiles);
    EXPECT_TRUE(picture_format_of(picture_kind::bmp).pictures && !picture_format_of(picture_kind::bmp).tiles);
    EXPECT_TRUE(!picture_format_of(picture_kind::webp).pictures &&
                picture_format_of(picture_kind::webp).tiles);
    EXPECT_FALSE(picture_rows_top_first(picture_kind::bmp));
    EXPECT_TRUE(picture_rows_top_first(picture_kind::png));
}

// Writes the picture through a picture_output record as a band sink would, in bands of 5 rows, in the
// format's order, and commits it: whether every step succeeded.
bool write_through_output(const std::string& path, picture_kind kind, std::int32_t threads,
                          std::int32_t width, std::int32_t height, std::int32_t channels,
                          const bytes& palette, const bytes& pixels) {
    // The record is handed the palette's address, so the caller's palette must stay alive until
    // the picture is finished. The kind is set before the threads are shared out, because the pool
    // checked below depends on it.
    picture_output picture;
    picture.path = path;
    picture.kind = kind;
    picture.palette = palette.data();
    share_picture_output(&picture, threads, 100);
    if (kind == picture_kind::png) {
        // With 4 threads a PNG gets 3 pool threads, the caller doing the work of the fourth, and 5
        // slots; with 1 thread the pool stays empty and there are 2 slots.
        EXPECT_EQ(picture.pool.threads.size(), static_cast<std::size_t>(threads - 1)) << "the caller is one";
        EXPECT_EQ(picture.sharing.slots, threads + 1);
    } else {
        EXPECT_TRUE(picture.pool.threads.empty()) << "a BMP is not deflated";
    }
    if (begin_picture_output(&picture, width, height, channels) != 0) return false;
    // Widening the width first makes this product, and the row offsets computed from it below,
    // 64-bit. The signed type also lets the stride be negated for bottom-up bands.
    const std::int64_t stride = std::int64_t{width} * channels;
    const bool top_first = picture_rows_top_first(kind);
    // The header has no step: done moves on only after a band has been accepted. Eleven rows go
    // out as bands of 5, 5 and 1, so a short last band is covered too.
    for (std::int32_t done = 0; done < height;) {
        const std::int32_t rows = std::min(5, height - done);
        // Bottom-up bands hand their rows over from the band's lowest row, a stride upwards.
        const std::int32_t first_row = top_first ? done : height - 1 - done;
        // For a BMP of 11 rows the bands start at rows 10, 5 and 0. With the negative stride they
        // cover rows 10 to 6, 5 to 1 and then row 0, so each pointer stays inside the pixels.
        if (write_picture_output_rows(&picture, pixels.data() + first_row * stride,
                                      top_first ? stride : -stride, rows) != 0)
            return false;
        done += rows;
    }
    // The order matters: the picture is finished before its file is committed, and a failure here
    // returns without committing. The two calls report through different result codes, hence the
    // different constants.
    if (finish_picture_output(&picture) != picture_ok) return false;
    return commit_output_file(&picture.out) == output_ok;
}

// The expected bytes and pixels are worked out without regard to the thread count, so a result
// that changed with the number of threads would fail its row. The BMP is held against another
// writer that gets the whole picture at once, which also checks that the bands were joined in the
// right order.
TEST(PictureOutput, BmpHasTheExtractorsBytesAndPngItsPixelsOnAnyThreads) {
    const fixtures::scratch_dir dir;
    const bytes palette = fixtures::make_test_palette();
    struct row {
        const char* what;
        std::int32_t width, height, channels, threads;
    };
    // BMP rows are filled up to a multiple of 4 bytes: 13 becomes 16, 16 stays, and 5 pixels of 3
    // bytes make 15, which becomes 16. The heights split into bands of 5+5+1, 5+2, 5+5+2 and a
    // single row.
    const row rows[] = {
        {"indexed, rows padded by 3", 13, 11, 1, 1},
        {"indexed, no padding", 16, 7, 1, 4},
        {"BGR, rows padded by 1", 5, 12, 3, 2},
        {"one row", 9, 1, 3, 3},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.what);
        bytes pixels(std::size_t{static_cast<std::size_t>(r.width)} * r.height * r.channels);
        // The values wrap at 256: byte 8 is 8 * 29 + 1 = 233 and byte 9 is 262 - 256 = 6.
        // Neighbouring bytes differ, so shifted columns or swapped channels show up.
        for (std::size_t i = 0; i < pixels.size(); ++i) pixels[i] = static_cast<std::uint8_t>(i * 29 + i / 7);
        // The scratch directory outlives the loop and the names repeat, so from the second row on
        // the commit has to succeed over a file that already exists.
        ASSERT_TRUE(write_through_output(dir.file("p.bmp"), picture_kind::bmp, r.threads, r.width, r.height,
                                         r.channels, palette, pixels));
        // A tmpfile has no name to open again, so the reference is read back through the same
        // stream while it is still open.
        const file_handle fp(std::tmpfile());
        if (r.channels == 1)
            ASSERT_EQ(
                write_bmp_fp_idx(fp.get(), r.width, r.height, palette.data(), pixels.data(), game_palette_red,
                                 game_palette_green, game_palette_blue, game_palette_scale),
                io_ok);
        else
            ASSERT_EQ(write_bmp_fp_24b(fp.get(), r.width, r.height, pixels.data()), io_ok);
        EXPECT_EQ(dir.read("p.bmp"), fixtures::written_so_far(fp.get()))
            << "the extractor's BMP writer's bytes";

        ASSERT_TRUE(write_through_output(dir.file("p.png"), picture_kind::png, r.threads, r.width, r.height,
                                         r.channels, palette, pixels));
        const fixtures::decoded_png png = fixtures::read_png(dir.file("p.png"));
        // A file that could not be decoded stops the test here, before its pixels are compared.
        ASSERT_EQ(png.width, r.width);
        // With one channel these stay palette indexes: the PNG must hold the indexes themselves,
        // not the colours they stand for.
        bytes want = pixels;
        // The input is blue first and PNG stores red first, so the outer bytes of each pixel trade
        // places: the first pixel 0, 29, 58 is expected as 58, 29, 0.
        if (r.channels == 3) {
            for (std::size_t i = 0; i + 2 < want.size(); i += 3) std::swap(want[i], want[i + 2]);
        }
        EXPECT_EQ(png.pixels, want);
    }
}

// A failed write gives an empty result instead of failing the test here; the callers' checks on
// width and size then catch it. Each call has its own temporary file, so the bytes returned belong
// to one tile.
bytes written_tile(picture_kind kind, const tile_picture& tile) {
    const file_handle fp(std::tmpfile());
    if (write_tile_picture(fp.get(), kind, tile) != picture_ok) return {};
    return fixtures::written_so_far(fp.get());
}

// Tiles of every kind: what a browser shows of them is what they were given, in the smallest form.
TEST(TilePictures, EveryKindDecodesToItsPixelsInItsSmallestForm) {
    constexpr std::int32_t side = 64;
    // These are 256 entries of 3 bytes. The first bytes of neighbouring entries lie 21 apart, an
    // odd step, so they do not repeat modulo 256 and different indexes are truly different
    // colours.
    bytes colours(768);
    for (int i = 0; i < 768; ++i) colours[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(i * 7 + 3);
    struct row {
        const char* what;
        bool indexed;
        std::int32_t transparent;
        // The see-through index counts as one of these, as it takes a palette entry too: three
        // colours and see-through make 4.
        int distinct;  // colours in the tile
        int png_type, png_depth;
        std::size_t png_entries;  // palette entries of the PNG (0: none)
        std::size_t alpha_entries;
    };
    // The depth is the smallest PNG allows for the count: 2 colours fit 1 bit, 4 fit 2, 16 fit 4,
    // and the seventeenth forces 8. A PNG palette ends at 256 entries, so 257 colours must be
    // stored as RGBA.
    const row rows[] = {
        {"indexes, two colours", true, -1, 2, PNG_COLOR_TYPE_PALETTE, 1, 2, 0},
        {"indexes, three colours and see-through", true, 5, 4, PNG_COLOR_TYPE_PALETTE, 2, 4, 1},
        {"indexes, sixteen colours", true, -1, 16, PNG_COLOR_TYPE_PALETTE, 4, 16, 0},
        {"indexes, seventeen colours", true, -1, 17, PNG_COLOR_TYPE_PALETTE, 8, 17, 0},
        {"indexes, every colour", true, 5, 256, PNG_COLOR_TYPE_PALETTE, 8, 256, 1},
        {"RGBA, one colour", false, -1, 1, PNG_COLOR_TYPE_PALETTE, 1, 1, 0},
        {"RGBA, 200 colours, some see-through", false, -1, 200, PNG_COLOR_TYPE_PALETTE, 8, 200, 50},
        {"RGBA, 256 colours", false, -1, 256, PNG_COLOR_TYPE_PALETTE, 8, 256, 64},
        {"RGBA, 257 colours", false, -1, 257, PNG_COLOR_TYPE_RGB_ALPHA, 8, 0, 0},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.what);
        const std::size_t pixels = std::size_t{side} * side;
        bytes source(pixels * (r.indexed ? 1 : 4));
        // The vector starts as zeros, and pixels with the transparent index are left that way:
        // they must decode to 0, 0, 0, 0, not to the palette's colour with zero alpha.
        bytes want(4 * pixels);
        for (std::size_t p = 0; p < pixels; ++p) {
            // The prime 37 divides none of the counts in the table, so the 4096 pixels reach each
            // k below distinct. Adding the row number shifts the pattern from row to row. With 16
            // colours, pixel 1 gets 37 % 16 = 5 and pixel 64 gets 2369 % 16 = 1.
            const int k = static_cast<int>((p * 37 + p / side) % static_cast<std::size_t>(r.distinct));
            std::uint8_t* w = &want[4 * p];
            if (r.indexed) {
                // The colours used are spread over the palette; the see-through one, 5, is the first.
                const int index = (k * 11 + 5) % 256;
                // As 11 is odd, no two values of k share an index: 0, 1 and 2 give 5, 16 and 27,
                // and 23 wraps round to 2. A transparent value of -1 matches no index, leaving the
                // tile opaque.
                source[p] = static_cast<std::uint8_t>(index);
                if (index != r.transparent) {
                    std::memcpy(w, &colours[3 * static_cast<std::size_t>(index)], 3);
                    w[3] = 255;
                }
            } else {
                // A quarter of the colours are partly see-through (the first of them fully).
                w[0] = static_cast<std::uint8_t>(k & 255);
                // Green is nonzero for k = 256 alone. Without it that colour would equal k = 0,
                // and the last row would have 256 colours and fit a palette.
                w[1] = static_cast<std::uint8_t>((k >> 8) * 128);
                w[2] = static_cast<std::uint8_t>(255 - (k & 255));
                // Here k = 1 gets alpha 0, k = 5 gets 2 and k = 253 gets 126, which makes 50
                // see-through colours out of 200 and 64 out of 256.
                w[3] = k % 4 == 1 ? static_cast<std::uint8_t>(k / 2) : 255;
                // The colour 1, 0, 254 under alpha 0 is expected back unchanged. An encoder free
                // to alter invisible pixels, as libwebp is unless told to be exact, would fail
                // here.
                std::memcpy(&source[4 * p], w, 4);
            }
        }
        // The tile points into source and colours without copying them here, so both must outlive
        // the writes below. The stride is in bytes: 64 for indexes, 256 for RGBA.
        tile_picture tile;
        tile.width = tile.height = side;
        tile.pixels = source.data();
        tile.stride = r.indexed ? side : 4 * side;
        tile.indexed = r.indexed;
        tile.colours = colours.data();
        tile.transparent = r.transparent;

        const bytes png_file = written_tile(picture_kind::png, tile);
        const fixtures::decoded_png png = fixtures::decode_png(png_file);
        ASSERT_EQ(png.width, side) << "libpng reads the PNG";
        EXPECT_EQ(png.colour_type, r.png_type);
        EXPECT_EQ(png.bit_depth, r.png_depth);
        EXPECT_EQ(png.palette.size(), 3 * r.png_entries) << "only the colours it uses";
        // A tRNS chunk gives alphas by position and may stop early. With 200 colours kept in the
        // order of k, the last see-through one, 197, would need 198 entries; 50 are enough only
        // when those colours lead the palette.
        EXPECT_EQ(png.alpha.size(), r.alpha_entries) << "see-through entries first, the tRNS chunk no longer";
        EXPECT_EQ(fixtures::decode_rgba(png_file).pixels, want);

        const bytes webp_file = written_tile(picture_kind::webp, tile);
        // The bytes "WEBP" follow the 4-byte "RIFF" and a 4-byte size. This check keeps the
        // comparison within the data and also stops on the empty result of a failed write.
        ASSERT_GT(webp_file.size(), 12u);
        EXPECT_EQ(std::memcmp(webp_file.data() + 8, "WEBP", 4), 0);
        const fixtures::rgba_picture webp = fixtures::decode_rgba(webp_file);
        EXPECT_EQ(webp.width, side) << "libwebp reads the WebP";
        EXPECT_EQ(webp.pixels, want) << "lossless, see-through pixels too";
    }
}

// Each case departs from the same 4 x 4 tile in a single respect, so a refusal can be put down to
// that one change.
TEST(TilePictures, RefusesWhatNoFileCanHold) {
    const bytes pixels(16, 1);
    const bytes colours(768, 0);
    const file_handle fp(std::tmpfile());
    tile_picture tile;
    tile.width = tile.height = 4;
    tile.pixels = pixels.data();
    tile.stride = 4;
    tile.colours = colours.data();
    EXPECT_EQ(write_tile_picture(nullptr, picture_kind::png, tile), picture_failed);
    EXPECT_EQ(write_tile_picture(fp.get(), picture_kind::bmp, tile), picture_failed) << "tiles are not BMPs";
    tile_picture no_colours = tile;
    no_colours.colours = nullptr;
    EXPECT_EQ(write_tile_picture(fp.get(), picture_kind::png, no_colours), picture_failed);
    tile_picture empty = tile;
    empty.width = 0;
    EXPECT_EQ(write_tile_picture(fp.get(), picture_kind::webp, empty), picture_failed);
    // One stream serves the three calls that were given a file, so this single check shows that
    // each of them refused before writing a byte.
    EXPECT_EQ(fixtures::written_so_far(fp.get()).size(), 0u) << "nothing written";
}

}  // namespace
