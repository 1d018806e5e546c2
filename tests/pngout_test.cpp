// PNG output: the palette PNG's colours are the palette's components times the multiplier, saturated;
// rows cut into pieces deflated apart (on a pool or not) make one stream of the same pixels; what a
// failed write reports, and running out of memory inside the writer.
#include "pngout.h"

#include <gtest/gtest.h>
#include <png.h>
#include <sys/resource.h>
#include <sys/wait.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>

#include "fixtures.h"
#include "png_files.h"
#include "scratch.h"

namespace {

using fixtures::bytes;

// Each row writes the same 2 x 2 palette picture to a temporary file, decodes what was written and
// compares it with components computed here, so only the multiplier differs between the rows.
TEST(PngOutput, PaletteColoursAreScaledAndSaturated) {
    const bytes palette = fixtures::make_test_palette();
    const bytes pixels = {0, 1, 2, 255};
    struct row {
        const char* what;
        std::uint32_t multiplier;
    };
    const row rows[] = {
        {"as stored", 1},
        {"as the BMP has them", 4},
        {"a multiplier whose products leave 32 bits", 1u << 30},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.what);
        const file_handle fp(std::tmpfile());
        ASSERT_EQ(write_png_fp_idx(fp.get(), 2, 2, palette.data(), pixels.data(), r.multiplier), io_ok);
        const fixtures::decoded_png png = fixtures::decode_png(fixtures::written_so_far(fp.get()));
        EXPECT_EQ(png.colour_type, PNG_COLOR_TYPE_PALETTE);
        EXPECT_EQ(png.pixels, pixels);
        // 256 entries of 3 components. It is an ASSERT because the loop below indexes all 768.
        ASSERT_EQ(png.palette.size(), 768u);
        for (int i = 0; i < 768; ++i) {
            // The product is taken in 64 bits so that the expectation itself cannot wrap: a
            // component of 4 times 2^30 is 2^32, which is 0 in 32 bits, while the saturated colour
            // must be 255.
            const std::uint64_t want = std::min<std::uint64_t>(std::uint64_t{palette[i]} * r.multiplier, 255);
            ASSERT_EQ(png.palette[i], want) << i;
        }
        EXPECT_TRUE(png.alpha.empty()) << "no tRNS chunk";
    }
}

// The process's mapped address space in bytes, from /proc.
long long mapped_bytes() {
    std::ifstream statm("/proc/self/statm");
    long long pages = 0;
    statm >> pages;
    // The first number in statm is the total program size counted in pages, and the factor takes a
    // page as 4096 bytes.
    return pages * 4096;
}

TEST(PngOut, AFailedWriteKeepsTheSystemsReason) {
    const bytes palette = fixtures::make_test_palette();
    const bytes pixels(64 * 64, 3);
    file_handle full(std::fopen("/dev/full", "wb"));
    ASSERT_TRUE(full);
    std::setvbuf(full.get(), nullptr, _IONBF, 0);  // every write reaches the device and fails there
    png_failure why;
    EXPECT_EQ(write_png_fp_idx(full.get(), 64, 64, palette.data(), pixels.data(), 4, &why), io_failed);
    // The record must hold the error of the device write itself. /dev/full opens normally and
    // fails each write with ENOSPC, so another text here would mean a later call's errno was kept
    // instead.
    EXPECT_STREQ(why.message, std::strerror(ENOSPC));
    // Without a record the failure is the same, only its cause is not kept.
    file_handle again(std::fopen("/dev/full", "wb"));
    // Unbuffered again: a picture of 8 x 8 is small enough to sit in stdio's buffer, where the
    // device would not yet have refused anything.
    std::setvbuf(again.get(), nullptr, _IONBF, 0);
    EXPECT_EQ(write_png_fp_rgb(again.get(), 8, 8, bytes(8 * 8 * 3, 1).data()), io_failed);
}

TEST(PngOut, RunningOutOfMemoryInsideTheWriterIsItsOwnResult) {
    if (DORVILEK_SANITIZED || fixtures::wrapped())
        GTEST_SKIP() << "sanitizers and valgrind need more address space";
    const bytes palette = fixtures::make_test_palette();
    constexpr std::int32_t width = 64, height = 64;
    const bytes pixels(std::size_t{width} * height, 3);
    // In a child whose address space can grow by no more than a few pages, and whose heap has given
    // away what earlier tests of the process left free in it: the writer's memory does not fit.
    const int status = fixtures::wait_status_of_child([&] {
        // Opened before the limit is set and the heap is drained, because fopen needs memory of
        // its own.
        file_handle sink(std::fopen("/dev/null", "wb"));
        png_failure why;
        // Measured inside the child, just before it is applied. The extra 16 << 10 bytes are four
        // pages of 4096.
        const rlim_t limit = static_cast<rlim_t>(mapped_bytes() + (16 << 10));
        const rlimit as{limit, limit};
        if (setrlimit(RLIMIT_AS, &as) != 0) return 10;
        void* held = nullptr;  // every free block, chained through its first bytes
        // Sizes halve from 16 MiB down to the size of a pointer, and each is requested until
        // malloc refuses, so the big blocks go in few calls and the small leftovers last. A block
        // smaller than a pointer could not hold the link. Nothing is freed; the child's exit
        // returns it all.
        for (std::size_t size = std::size_t{1} << 24; size >= sizeof(void*); size /= 2) {
            while (void* block = std::malloc(size)) {
                *static_cast<void**>(block) = held;
                held = block;
            }
        }
        const int result =
            write_png_fp_idx(sink.get(), width, height, palette.data(), pixels.data(), 4, &why);
        return result == png_no_memory ? 0 : 20 + result;
    });
    // A child killed by a signal has no exit code, so this has to hold before WEXITSTATUS means
    // anything.
    ASSERT_TRUE(WIFEXITED(status)) << status;
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

// Pixels that compress somewhat, as a map's picture does: runs of a few values with some noise.
bytes test_pixels(std::int64_t count, std::uint32_t seed, int values) {
    bytes out(static_cast<std::size_t>(count));
    std::uint32_t state = seed;
    for (std::int64_t i = 0; i < count; ++i) {
        // The 32-bit state wraps on purpose, and the same seed gives the same bytes in every run,
        // which lets files be compared byte for byte.
        state = state * 1664525u + 1013904223u;
        // i / 7 makes runs of seven equal values. Noise is added when the state's top four bits
        // are 0, about one pixel in 16, and state >> 20 is then below 256. The remainder keeps the
        // value under `values`, which may be at most 256 to fit a byte.
        out[static_cast<std::size_t>(i)] =
            static_cast<std::uint8_t>((i / 7 + (state >> 28 == 0 ? state >> 20 : 0)) % values);
    }
    return out;
}

// The rows as a reader gets them back: indexes unpacked to a byte each, colours red first.
bytes expected_rows(const png_layout& layout, const bytes& pixels) {
    // Only RGB rows handed over as BGR change on the way; palette and RGBA rows are expected back
    // exactly as given.
    if (layout.colour != png_colour::rgb || !layout.bgr) return pixels;
    bytes out = pixels;
    for (std::size_t i = 0; i + 2 < out.size(); i += 3) std::swap(out[i], out[i + 2]);
    return out;
}

// Spreads packed indexes out to one byte each, the form in which the rows were handed to the
// writer, so both sides can be compared directly.
bytes unpacked(const fixtures::decoded_png& png) {
    if (png.bit_depth == 8) return png.pixels;
    // Every row starts on a byte boundary: 13 pixels of 2 bits are 26 bits, rounded up to 4 bytes.
    const std::size_t row = (static_cast<std::size_t>(png.width) * png.bit_depth + 7) / 8;
    const int per_byte = 8 / png.bit_depth;
    bytes out;
    for (std::int32_t y = 0; y < png.height; ++y) {
        for (std::int32_t x = 0; x < png.width; ++x) {
            const std::uint8_t b = png.pixels[y * row + static_cast<std::size_t>(x / per_byte)];
            // PNG puts the leftmost pixel in the highest bits. At 2 bits, x = 5 is the second
            // pixel of byte 1, so the shift is 8 - 2 * 2 = 4.
            const int shift = 8 - png.bit_depth * (1 + x % per_byte);
            out.push_back(static_cast<std::uint8_t>((b >> shift) & ((1 << png.bit_depth) - 1)));
        }
    }
    return out;
}

// Writes the rows as `sharing` says, handing them over in bands of `band` rows.
bytes write_in_pieces(const png_layout& layout, const bytes& pixels, const png_pieces& sharing,
                      std::int64_t band, int* result) {
    const file_handle fp(std::tmpfile());
    png_writer writer;
    // The rows lie back to back without padding, so the stride follows from the size of the pixels
    // and the height, whatever the number of channels.
    const std::int64_t stride = static_cast<std::int64_t>(pixels.size()) / layout.height;
    *result = begin_png(fp.get(), layout, sharing, &writer);
    // Stops at the first failure, leaving its code in *result. The last band is cut to what
    // remains: with 29 rows in bands of 3, the one at y = 27 has 2 rows.
    for (std::int64_t y = 0; *result == io_ok && y < layout.height; y += band) {
        *result =
            write_png_rows(&writer, pixels.data() + y * stride, stride, std::min(band, layout.height - y));
    }
    if (*result == io_ok) *result = finish_png(&writer);
    // Called after success and failure alike, while the file is still open; finish_png runs only
    // when every band was accepted.
    discard_png(&writer);
    return fixtures::written_so_far(fp.get());
}

TEST(PngOut, PiecesDeflatedApartMakeOneStreamOfTheSamePixels) {
    work_pool pool;
    ASSERT_GT(start_work_pool(&pool, 3), 0);
    const bytes palette = fixtures::make_test_palette();
    bytes colours(768);
    for (int i = 0; i < 768; ++i) colours[static_cast<std::size_t>(i)] = palette[static_cast<std::size_t>(i)];
    struct picture {
        const char* what;
        png_colour colour;
        std::int32_t width, height, bit_depth, channels;
        bool bgr;
        png_filter filter;
    };
    // The widths at 1, 2 and 4 bits leave the last byte of a row partly filled: 9, 26 and 44 bits
    // need 2, 4 and 6 bytes. The single row and the single pixel give pictures shorter than most
    // piece sizes below.
    const picture pictures[] = {
        {"palette, 8 bits", png_colour::palette, 37, 29, 8, 1, false, png_filter::standard},
        {"palette, 2 bits, odd width", png_colour::palette, 13, 21, 2, 1, false, png_filter::none},
        {"palette, 1 bit, Paeth", png_colour::palette, 9, 17, 1, 1, false, png_filter::paeth},
        {"palette, 4 bits, sub", png_colour::palette, 11, 8, 4, 1, false, png_filter::sub},
        {"one row", png_colour::palette, 50, 1, 8, 1, false, png_filter::up},
        {"one pixel", png_colour::palette, 1, 1, 8, 1, false, png_filter::standard},
        {"RGB given as BGR, adaptive", png_colour::rgb, 23, 19, 8, 3, true, png_filter::standard},
        {"RGBA, adaptive", png_colour::rgba, 17, 15, 8, 4, false, png_filter::adaptive},
        {"RGB, sub", png_colour::rgb, 9, 7, 8, 3, false, png_filter::sub},
        {"RGB, average", png_colour::rgb, 9, 7, 8, 3, false, png_filter::average},
        {"RGBA, Paeth", png_colour::rgba, 9, 7, 8, 4, false, png_filter::paeth},
        {"RGB one pixel wide, Paeth", png_colour::rgb, 1, 9, 8, 3, false, png_filter::paeth},
    };
    struct sharing_case {
        const char* what;
        bool pool;
        std::int32_t slots;
        std::int64_t piece_rows;  // 0: the writer's own size, one piece for these pictures
        std::int64_t band;        // rows handed over at a time
    };
    // Bands and pieces are mostly out of step, so the writer has to carry rows over between calls:
    // with pieces of 7 rows and bands of 4, the second band completes the first piece with three
    // rows and starts the next with one.
    const sharing_case cases[] = {
        {"one piece, this thread", false, 1, 0, 1000},
        {"pieces of one row, this thread", false, 1, 1, 1},
        {"pieces of one row, pool, 4 held", true, 4, 1, 3},
        {"pieces of 2 rows, pool, 1 held", true, 1, 2, 5},
        {"pieces of 3 rows, pool, 2 held", true, 2, 3, 1000},
        {"pieces of 7 rows, pool, 3 held", true, 3, 7, 4},
        {"pieces of one row, pool, 1 held", true, 1, 1, 2},
    };
    for (const picture& p : pictures) {
        SCOPED_TRACE(p.what);
        png_layout layout;
        layout.width = p.width;
        layout.height = p.height;
        layout.colour = p.colour;
        layout.bit_depth = p.bit_depth;
        layout.bgr = p.bgr;
        layout.colours = colours.data();
        layout.colour_count = 1 << std::min(p.bit_depth, 8);
        layout.filter = p.filter;
        // Indexes are given one to a byte whatever the bit depth, and their values stay below the
        // number of colours: 0 to 3 at 2 bits.
        const bytes pixels =
            test_pixels(std::int64_t{p.width} * p.height * p.channels, 7, 1 << std::min(p.bit_depth, 8));
        std::map<std::int64_t, bytes> by_piece_size;
        for (const sharing_case& c : cases) {
            SCOPED_TRACE(c.what);
            png_pieces sharing;
            sharing.pool = c.pool ? &pool : nullptr;
            sharing.slots = c.slots;
            sharing.piece_rows = c.piece_rows;
            // Starts as a failure, so a result that is never set cannot pass.
            int result = io_failed;
            const bytes file = write_in_pieces(layout, pixels, sharing, c.band, &result);
            ASSERT_EQ(result, io_ok);
            const fixtures::decoded_png png = fixtures::decode_png(file);
            ASSERT_EQ(png.width, p.width) << "libpng reads it";
            ASSERT_EQ(png.height, p.height);
            EXPECT_EQ(png.bit_depth, p.bit_depth);
            EXPECT_EQ(unpacked(png), expected_rows(layout, pixels));
            // The pieces' size decides the bytes, the threads and the pieces held at once do not.
            const auto [same, first] = by_piece_size.try_emplace(c.piece_rows, file);
            if (!first) {
                EXPECT_EQ(file, same->second) << "the bytes of the other run with pieces this size";
            }
        }
    }
    stop_work_pool(&pool);
}

TEST(PngOut, PrimedPiecesCostAlmostNothing) {
    work_pool pool;
    ASSERT_GT(start_work_pool(&pool, 3), 0);
    png_layout layout;
    layout.width = 512;
    layout.height = 384;
    layout.colour = png_colour::rgb;
    const bytes pixels = test_pixels(std::int64_t{layout.width} * layout.height * 3, 3, 40);
    int result = io_failed;
    png_pieces one;
    one.piece_rows = layout.height;
    const std::size_t whole = write_in_pieces(layout, pixels, one, 64, &result).size();
    ASSERT_EQ(result, io_ok);
    png_pieces many;
    many.pool = &pool;
    many.slots = 4;
    // 384 rows in pieces of 24 make 16 pieces. Deflate can refer back up to 32 KiB, so a piece
    // begun without the data before it would lose those matches; the 1% allowed below leaves
    // little room for that.
    many.piece_rows = 24;
    const std::size_t cut = write_in_pieces(layout, pixels, many, 64, &result).size();
    ASSERT_EQ(result, io_ok);
    EXPECT_LE(static_cast<double>(cut), 1.01 * static_cast<double>(whole)) << "16 pieces against one stream";
    stop_work_pool(&pool);
}

TEST(PngOut, AFailedPieceFailsTheWholeWrite) {
    work_pool pool;
    ASSERT_GT(start_work_pool(&pool, 2), 0);
    const bytes palette = fixtures::make_test_palette();
    png_layout layout;
    layout.width = 16;
    layout.height = 12;
    layout.colours = palette.data();
    layout.colour_count = 256;
    const bytes pixels = test_pixels(16 * 12, 5, 256);
    // 12 rows in pieces of 2 make pieces 0 to 5, so the first, a middle and the last piece fail in
    // turn.
    for (const std::int64_t failing : {std::int64_t{0}, std::int64_t{3}, std::int64_t{5}}) {
        for (const bool on_pool : {false, true}) {
            SCOPED_TRACE("piece " + std::to_string(failing) + (on_pool ? ", pool" : ", this thread"));
            png_pieces sharing;
            sharing.pool = on_pool ? &pool : nullptr;
            sharing.slots = 3;
            sharing.piece_rows = 2;
            sharing.failing_piece = failing;
            // Starts as success, the opposite of what is expected, so the failure has to come from
            // the writer.
            int result = io_ok;
            const bytes file = write_in_pieces(layout, pixels, sharing, 5, &result);
            EXPECT_EQ(result, io_failed);
            EXPECT_EQ(fixtures::decode_png(file).width, 0) << "no whole PNG is left";
        }
    }
    stop_work_pool(&pool);
}

}  // namespace
