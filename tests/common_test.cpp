// Palette reader, RNC signature test, random helper, image memory and BMP writers.
#include "common.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>

#include <cstdio>
#include <cstring>
#include <filesystem>

#include "fileio.h"
#include "scratch.h"

namespace {

using fixtures::bytes;

// One 768-byte buffer serves all the calls in turn, so what an earlier call left in it is the
// background for the next check.
TEST(Palette, ReadsTheRequestedEntries) {
    fixtures::scratch_dir dir;
    bytes long_file(1000);
    // The cast keeps the low eight bits, so the values run 0 to 255 and start again: byte 255 is
    // 255, byte 256 is 0. Neighbouring bytes differ, so a read that starts one byte off shows.
    for (std::size_t i = 0; i < long_file.size(); ++i) long_file[i] = static_cast<std::uint8_t>(i);
    ASSERT_TRUE(dir.write("long.pal", long_file));
    ASSERT_TRUE(dir.write("short.pal", bytes(767, 9)));

    bytes pal(768, 0xAA);
    EXPECT_EQ(read_palette_rgb(pal.data(), dir.file("long.pal").c_str(), 256), palette_ok);
    // 256 entries of three bytes make 768; the other 232 bytes of the 1000-byte file must be
    // ignored rather than refused.
    EXPECT_EQ(pal, bytes(long_file.begin(), long_file.begin() + 768));
    EXPECT_EQ(read_palette_rgb(pal.data(), dir.file("short.pal").c_str(), 256), palette_too_short);
    // Byte 766 is the last one the 767-byte file has. It held 254 from the long file (766 - 512),
    // so a 9 here shows that a short file still fills the buffer as far as it goes.
    EXPECT_EQ(pal[766], 9);
    EXPECT_EQ(read_palette_rgb(pal.data(), dir.file("missing.pal").c_str(), 256), palette_cannot_open);
    // On Linux a directory can be opened for reading and only the read fails, so it could pass for
    // a file that is too short; it has to be reported as one that cannot be opened.
    EXPECT_EQ(read_palette_rgb(pal.data(), dir.path().c_str(), 256), palette_cannot_open);
}

TEST(RncSignature, TestsTheFirstFourBytesAndKeepsThePosition) {
    struct row {
        const char* what;
        bytes content;
        int expected;
    };
    // Each content goes through the stream test, and those of four bytes or more through the
    // buffer test too; both must give the same answer.
    const row rows[] = {
        {"method 1", {'R', 'N', 'C', 1}, 1},
        {"method 0 reads as 255", {'R', 'N', 'C', 0}, 255},
        {"method 2, more bytes after", {'R', 'N', 'C', 2, 9, 9}, 2},
        {"signature without a method", {'R', 'N', 'C'}, rnc_signature_absent},
        {"lower case", {'r', 'n', 'c', 1}, rnc_signature_absent},
        {"third letter differs", {'R', 'N', 'X', 1}, rnc_signature_absent},
        {"empty", {}, rnc_signature_absent},
        {"any other method byte", {'R', 'N', 'C', 0xC8}, 0xC8},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.what);
        file_handle fp(std::tmpfile());
        if (!r.content.empty()) std::fwrite(r.content.data(), 1, r.content.size(), fp.get());
        // Half the length gives a start away from 0 for every content but the empty one: 2 for
        // four bytes, 1 for three, 3 for six. That proves the signature is read from the start of
        // the file and not from the current position.
        const long where = static_cast<long>(r.content.size() / 2);
        // The seek is also what allows the stream to go from writing to reading; C requires a
        // flush or a positioning call between the two.
        std::fseek(fp.get(), where, SEEK_SET);
        EXPECT_EQ(rnc_compressed_file(fp.get()), r.expected);
        EXPECT_EQ(std::ftell(fp.get()), where);
        // The buffer test takes no length, so it may only be given shorter contents when an early
        // byte already differs. The three bytes "RNC" would make it read a fourth that is not
        // there.
        if (r.content.size() >= 4) {
            EXPECT_EQ(rnc_compressed_buf(r.content.data()), r.expected);
        }
    }
    // The buffer test stops at the first byte that differs, so "X" alone is enough to read.
    const std::uint8_t one = 'X';
    EXPECT_EQ(rnc_compressed_buf(&one), rnc_signature_absent);
}

TEST(Random, StaysBelowTheBoundAndSurvivesZero) {
    // A bound of 0 leaves no value below it, and a plain remainder would divide by zero; the
    // answer must be 0.
    EXPECT_EQ(rnd(0), 0u);
    for (int i = 0; i < 1000; ++i) EXPECT_LT(rnd(7), 7u);
    EXPECT_EQ(rnd(1), 0u);
}

TEST(ImageMemory, EveryByteAskedForIsThereAroundTheHugePageSizes) {
    // Large buffers sit on huge pages, a tail that nearly fills one on one more: the size asked for
    // must be there whichever way the tail goes (the sanitizer builds see any byte short).
    constexpr std::size_t huge = std::size_t{2} << 20;
    // The sizes stand on both sides of each boundary: one byte around a full huge page, and a tail
    // one byte short of seven eighths of a page (1835007 bytes) against exactly seven eighths
    // (1835008).
    for (const std::size_t size : {std::size_t{1}, huge - 1, huge, huge + 1, 2 * huge - huge / 8 - 1,
                                   2 * huge - huge / 8, 2 * huge - 1, 3 * huge + 5}) {
        SCOPED_TRACE(size);
        const image_buffer cleared = allocate_image(size);
        ASSERT_NE(cleared, nullptr);
        // allocate_image promises zeroed memory. allocate_image_unfilled does not, so below its
        // content is only read after memset has written it.
        EXPECT_TRUE(bytes_all_zero(cleared.get(), static_cast<std::int64_t>(size)));
        const image_buffer unfilled = allocate_image_unfilled(size);
        ASSERT_NE(unfilled, nullptr);
        // Writing the whole range touches every byte asked for, so a block that is too short is
        // caught by a sanitizer here even if the last byte happens to read back well.
        std::memset(unfilled.get(), 0xA5, size);
        EXPECT_EQ(unfilled[size - 1], 0xA5);
    }
}

// Planes and bits take two bytes each in the file but are widened here, so that all the fields
// compare as plain integers.
struct bmp_header {
    std::int32_t file_size, data_offset, info_size, width, height, planes, bits, compression;
};

bmp_header parse_header(const bytes& f) {
    // The values are matched to the fields by position, so their order must follow bmp_header. The
    // offsets count from the start of the file: the info header begins at 14, after the 14-byte
    // file header. At least 34 bytes must be there.
    return {read_int32_le_buf(&f[2]),  read_int32_le_buf(&f[10]), read_int32_le_buf(&f[14]),
            read_int32_le_buf(&f[18]), read_int32_le_buf(&f[22]), read_int16_le_buf(&f[26]),
            read_int16_le_buf(&f[28]), read_int32_le_buf(&f[30])};
}

// The scale comes before the three component offsets here, but after them in write_bmp_fp_idx. A
// test can then change the scale alone and keep the default offsets.
bytes write_idx(std::int32_t w, std::int32_t h, const bytes& pixels, const bytes& palette,
                std::uint32_t mult = game_palette_scale, std::int32_t r = game_palette_red,
                std::int32_t g = game_palette_green, std::int32_t b = game_palette_blue) {
    file_handle fp(std::tmpfile());
    EXPECT_EQ(write_bmp_fp_idx(fp.get(), w, h, palette.data(), pixels.data(), r, g, b, mult), io_ok);
    // The temporary file vanishes when fp closes at the end of the function, so its bytes are
    // copied out first.
    return fixtures::written_so_far(fp.get());
}

bytes write_24b(std::int32_t w, std::int32_t h, const bytes& pixels) {
    file_handle fp(std::tmpfile());
    EXPECT_EQ(write_bmp_fp_24b(fp.get(), w, h, pixels.data()), io_ok);
    return fixtures::written_so_far(fp.get());
}

// Pixel data starts at 1078: 14 bytes of file header, 40 of info header and 256 colour entries of
// four bytes.
TEST(BmpIndexed, HeadersAndRowPaddingForEveryWidth) {
    const bytes palette = fixtures::make_test_palette();
    struct row {
        std::int32_t w, h, stored_row;
    };
    // stored_row is the width rounded up to a multiple of four, as BMP rows are stored: 5 becomes
    // 8, while 4 stays 4. The 3 x 0 picture has a row size but no rows, so it ends after the
    // colour table.
    for (const row r : {row{4, 2, 4}, row{5, 1, 8}, row{6, 3, 8}, row{7, 2, 8}, row{1, 1, 4}, row{3, 0, 4}}) {
        SCOPED_TRACE(testing::Message() << r.w << " x " << r.h);
        // The pixels are nonzero so that the zero padding checked below cannot be confused with
        // picture data.
        const bytes pixels(static_cast<std::size_t>(r.w * r.h), 3);
        const bytes f = write_idx(r.w, r.h, pixels, palette);
        const bmp_header head = parse_header(f);
        // For 6 x 3 this is 1078 + 3 * 8 = 1102 bytes, and the size field in the header must say
        // the same.
        EXPECT_EQ(f.size(), 1078u + static_cast<std::size_t>(r.h * r.stored_row));
        EXPECT_EQ(head.file_size, static_cast<std::int32_t>(f.size()));
        EXPECT_EQ(f[0], 'B');
        EXPECT_EQ(f[1], 'M');
        EXPECT_EQ(head.data_offset, 1078);
        EXPECT_EQ(head.info_size, 40);
        EXPECT_EQ(head.width, r.w);
        EXPECT_EQ(head.height, r.h);
        EXPECT_EQ(head.planes, 1);
        EXPECT_EQ(head.bits, 8);
        EXPECT_EQ(head.compression, 0);
        // The five header fields after the compression, from the image size to the count of
        // important colours, stay zero, which the format allows for uncompressed pictures.
        for (int off = 34; off < 54; ++off) EXPECT_EQ(f[off], 0) << off;
        for (std::int32_t y = 0; y < r.h; ++y) {
            for (std::int32_t p = r.w; p < r.stored_row; ++p) EXPECT_EQ(f[1078 + y * r.stored_row + p], 0);
        }
    }
}

TEST(BmpIndexed, ColourTableScalesAndSaturates) {
    bytes palette(768, 0);
    palette[0] = 10, palette[1] = 20, palette[2] = 30;   // entry 0
    palette[3] = 63, palette[4] = 64, palette[5] = 200;  // entry 1
    const bytes one_by_one = write_idx(1, 1, {0}, palette, 1);
    // The palette holds red, green, blue, but a BMP colour entry is blue, green, red and a zero
    // byte, so 10, 20, 30 comes out as 30, 20, 10, 0.
    EXPECT_EQ(bytes(one_by_one.begin() + 54, one_by_one.begin() + 58), (bytes{30, 20, 10, 0}));

    const bytes scaled = write_idx(1, 1, {0}, palette, 4);
    // Entry 1 times 4 gives 252, 256 and 800; the last two stop at 255 instead of wrapping to 0
    // and 32. The bytes read blue, green, red.
    EXPECT_EQ(bytes(scaled.begin() + 58, scaled.begin() + 62), (bytes{255, 255, 252, 0}));

    const bytes zero = write_idx(1, 1, {0}, palette, 0);
    for (int i = 54; i < 1078; ++i) EXPECT_EQ(zero[i], 0) << i;

    // A huge multiplier wraps as a 32-bit product before the saturation.
    const bytes wrapped = write_idx(1, 1, {0}, palette, 0x80000000u);
    // Red is the third byte of an entry, so entry 0 has it at 54 + 2 and entry 1 at 58 + 2. Times
    // 2^31 an even component loses all its bits, while an odd one keeps the top bit and then
    // saturates.
    EXPECT_EQ(wrapped[56], 0);    // 10 * 2^31 wraps to 0
    EXPECT_EQ(wrapped[60], 255);  // 63 * 2^31 wraps to 2^31

    // Offsets pick the components: blue from offset 0 here.
    const bytes swapped = write_idx(1, 1, {0}, palette, 1, 2, 1, 0);
    EXPECT_EQ(bytes(swapped.begin() + 54, swapped.begin() + 58), (bytes{10, 20, 30, 0}));
}

TEST(BmpIndexed, StoresRowsBottomUp) {
    const bytes palette = fixtures::make_test_palette();
    const bytes f = write_idx(1, 2, {7, 9}, palette);
    // The top pixel 7 comes last in the file, and each one-byte row is filled up with three zeros.
    EXPECT_EQ(bytes(f.begin() + 1078, f.end()), (bytes{9, 0, 0, 0, 7, 0, 0, 0}));

    // An "F": no symmetry, so a flipped or mirrored image cannot pass.
    const bytes f_pixels = {1, 1, 1, 1, 0, 0, 1, 1, 0, 0, 1, 0, 0, 0, 0};  // 3 wide, 5 high
    const bytes g = write_idx(3, 5, f_pixels, palette);
    for (int y = 0; y < 5; ++y) {
        // Row y of five is stored as row 4 - y, and three pixels take four bytes. Pixel (1, 0) is
        // thus at 1078 + 4 * 4 + 1.
        for (int x = 0; x < 3; ++x) EXPECT_EQ(g[1078 + (4 - y) * 4 + x], f_pixels[y * 3 + x]);
    }
}

TEST(Bmp24, RowsOfEveryWidthAndZeroHeight) {
    struct row {
        std::int32_t w, stored;
    };
    // A row is three bytes a pixel rounded up to a multiple of four: 2 pixels take 6 bytes and
    // store 8, 4 pixels take 12 and need no padding.
    for (const row r : {row{1, 4}, row{2, 8}, row{3, 12}, row{4, 12}, row{5, 16}}) {
        SCOPED_TRACE(testing::Message() << "width " << r.w);
        const bytes pixels(static_cast<std::size_t>(3 * r.w), 0x11);
        const bytes f = write_24b(r.w, 1, pixels);
        EXPECT_EQ(f.size(), 54u + static_cast<std::size_t>(r.stored));
        EXPECT_EQ(parse_header(f).bits, 24);
        EXPECT_EQ(parse_header(f).data_offset, 54);
    }
    // Two rows of 6 bytes are stored as 8 each: 54 + 16 = 70.
    EXPECT_EQ(write_24b(2, 2, bytes(12, 1)).size(), 70u);
    // Without rows the file is its headers alone: 54 bytes in 24-bit form, 1078 with the colour
    // table. The pixel pointer of an empty vector may be null, so it must not be needed here.
    const bytes empty = write_24b(5, 0, {});
    EXPECT_EQ(empty.size(), 54u);
    EXPECT_EQ(parse_header(empty).file_size, 54);
    const bytes empty_idx = write_idx(5, 0, {}, fixtures::make_test_palette());
    EXPECT_EQ(empty_idx.size(), 1078u);
    EXPECT_EQ(parse_header(empty_idx).file_size, 1078);

    // Pixel bytes are copied as they stand, bottom row first.
    const bytes two_rows = {1, 2, 3, 4, 5, 6};  // 1 x 2: top pixel 1 2 3, bottom 4 5 6
    const bytes f = write_24b(1, 2, two_rows);
    EXPECT_EQ(bytes(f.begin() + 54, f.end()), (bytes{4, 5, 6, 0, 1, 2, 3, 0}));
}

TEST(Bmp, NegativeSizesUseTheMagnitudeAndKeepTheHeaderValues) {
    const bytes palette = fixtures::make_test_palette();
    const bytes f = write_idx(-3, -2, {1, 2, 3, 4, 5, 6}, palette);
    EXPECT_EQ(parse_header(f).width, -3);
    EXPECT_EQ(parse_header(f).height, -2);
    // The sizes -3 and -2 lay out the six pixels as 3 x 2, the second row stored first, each row
    // with one padding byte.
    EXPECT_EQ(bytes(f.begin() + 1078, f.end()), (bytes{4, 5, 6, 0, 1, 2, 3, 0}));
    const bytes g = write_24b(-1, 1, {1, 2, 3});
    EXPECT_EQ(g.size(), 58u);
}

TEST(Bmp, StreamPositionEndsAfterTheLastByte) {
    file_handle fp(std::tmpfile());
    // Three bytes ahead of the picture show that the writers start at the current position and do
    // not rewind, so pictures can follow other data in one stream.
    std::fputs("xyz", fp.get());
    const bytes palette = fixtures::make_test_palette();
    const bytes pixels(10, 1);
    ASSERT_EQ(write_bmp_fp_idx(fp.get(), 5, 2, palette.data(), pixels.data(), game_palette_red,
                               game_palette_green, game_palette_blue, game_palette_scale),
              io_ok);
    // The 5 x 2 picture stores two rows of 8 bytes after its 1078. The 1 x 1 picture that follows
    // adds 54 + 4 = 58.
    EXPECT_EQ(std::ftell(fp.get()), 3 + 1078 + 16);
    ASSERT_EQ(write_bmp_fp_24b(fp.get(), 1, 1, pixels.data()), io_ok);
    EXPECT_EQ(std::ftell(fp.get()), 3 + 1078 + 16 + 58);
}

TEST(BmpNamed, WritesTheFileOrReportsWhyNot) {
    fixtures::scratch_dir dir;
    const bytes palette = fixtures::make_test_palette();
    // Six bytes are enough for both pictures: 3 x 2 at one byte a pixel, and 1 x 2 at three.
    const bytes pixels(6, 2);
    testing::internal::CaptureStdout();
    EXPECT_EQ(write_bmp_fn_idx(dir.file("a.bmp").c_str(), 3, 2, palette.data(), pixels.data(),
                               game_palette_red, game_palette_green, game_palette_blue, game_palette_scale),
              bmp_ok);
    EXPECT_EQ(write_bmp_fn_24b(dir.file("b.bmp").c_str(), 1, 2, pixels.data()), bmp_ok);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    EXPECT_EQ(dir.read("a.bmp").size(), 1078u + 8);
    EXPECT_EQ(dir.read("b.bmp").size(), 54u + 8);

    // The parent folder does not exist, so creating the file fails before anything is written;
    // each writer then prints its own message on standard output.
    const std::string missing = dir.file("no/such/dir.bmp");
    testing::internal::CaptureStdout();
    EXPECT_EQ(write_bmp_fn_idx(missing.c_str(), 3, 2, palette.data(), pixels.data(), game_palette_red,
                               game_palette_green, game_palette_blue, game_palette_scale),
              bmp_cannot_create);
    EXPECT_EQ(write_bmp_fn_24b(missing.c_str(), 1, 2, pixels.data()), bmp_cannot_create);
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "\nCan't open file " + missing + ".\n" + "\nCan't open file " + missing + ".\n");
}

// /dev/full can be opened for writing, but each write to it fails for lack of space, so the
// failure only appears after the file was opened.
TEST(BmpNamed, AFullDeviceIsAFailureNotASuccess) {
    const bytes palette = fixtures::make_test_palette();
    const bytes pixels(64 * 64 * 3, 2);
    testing::internal::CaptureStdout();
    EXPECT_EQ(write_bmp_fn_idx("/dev/full", 64, 64, palette.data(), pixels.data(), game_palette_red,
                               game_palette_green, game_palette_blue, game_palette_scale),
              bmp_write_failed);
    EXPECT_EQ(write_bmp_fn_24b("/dev/full", 64, 64, pixels.data()), bmp_write_failed);
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "\nCan't write file /dev/full.\n\nCan't write file /dev/full.\n");

    // Three megabytes are far more than a stream buffers, so the device refuses data while the
    // writer is still running. The temporary pixel vector lives until the end of the whole
    // expression, long enough for the call.
    file_handle fp(std::fopen("/dev/full", "wb"));
    ASSERT_TRUE(fp);
    // The stream writers see the failure once their buffered bytes reach the device.
    EXPECT_EQ(write_bmp_fp_24b(fp.get(), 1024, 1024, bytes(3 * 1024 * 1024, 1).data()), io_failed);
}

TEST(BmpNamed, AFailedWriteKeepsTheOldPictureAndASymlinkIsWrittenThrough) {
    fixtures::scratch_dir dir;
    const bytes palette = fixtures::make_test_palette();
    const bytes pixels(256 * 256 * 3, 5);
    const bytes old_picture = {'o', 'l', 'd'};
    ASSERT_TRUE(dir.write("idx.bmp", old_picture));
    ASSERT_TRUE(dir.write("rgb.bmp", old_picture));
    // Under a file-size limit every write stops short: the old pictures stay, and nothing else is left.
    const int status = fixtures::wait_status_of_child([&] {
        // This runs in the child, so the parent's own output is not redirected.
        if (std::freopen("/dev/null", "w", stdout) == nullptr) return 9;  // the writers' messages
        // 20000 bytes are fewer than either picture needs: 1078 + 65536 for the indexed one, 54 +
        // 196608 for the 24-bit one. Only the child gets the limit, so the writes after it in the
        // parent are free of it.
        const rlimit limit{20000, 20000};
        if (setrlimit(RLIMIT_FSIZE, &limit) != 0) return 10;
        // The child reports by exit code, a different one for each step that can fail, because a
        // test failure recorded in the child would not reach the parent.
        if (write_bmp_fn_idx(dir.file("idx.bmp").c_str(), 256, 256, palette.data(), pixels.data(), 0, 1, 2,
                             4) != 2) {
            return 11;
        }
        return write_bmp_fn_24b(dir.file("rgb.bmp").c_str(), 256, 256, pixels.data()) == 2 ? 0 : 12;
    });
    // Passing a file-size limit raises SIGXFSZ, which ends a process by default. A death by signal
    // fails here, and the exit code below only has a meaning after a normal exit.
    ASSERT_TRUE(WIFEXITED(status)) << status;
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_EQ(dir.read("idx.bmp"), old_picture);
    EXPECT_EQ(dir.read("rgb.bmp"), old_picture);
    EXPECT_TRUE(fixtures::temporary_files_in(dir.path()).empty());

    // A relative link target is looked up from the link's own folder, so the link leads to idx.bmp
    // in the scratch folder whatever the current directory is.
    std::filesystem::create_symlink("idx.bmp", dir.file("link.bmp"));
    ASSERT_EQ(write_bmp_fn_idx(dir.file("link.bmp").c_str(), 2, 2, palette.data(), pixels.data(), 0, 1, 2, 4),
              0);
    // The link must still be a link and its target must hold the new 2 x 2 picture, two rows of
    // four bytes. Replacing the link itself would leave the three old bytes in idx.bmp.
    EXPECT_TRUE(std::filesystem::is_symlink(dir.file("link.bmp")));
    EXPECT_EQ(dir.read("idx.bmp").size(), 1078u + 8);
}

}  // namespace
