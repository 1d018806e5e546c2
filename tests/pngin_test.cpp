// PNG input: palette pictures by index with their palette and transparency, the rest as RGBA, the size
// judged before any pixel is decoded, damaged files refused.
#include "pngin.h"

#include <gtest/gtest.h>
#include <png.h>
#include <zlib.h>

#include "fileio.h"
#include "png_files.h"

namespace {

using fixtures::bytes;

// The width and height are the size the caller requires, not a limit: a smaller picture is refused
// as well as a larger one. The result record is worth reading after a failure too, for the size or
// the message.
int read(const bytes& file, std::int32_t w, std::int32_t h, png_input* out) {
    return read_png_buf(file.data(), file.size(), w, h, out);
}

// The file with another size in its header (and the header's checksum mended).
bytes with_size(bytes file, std::uint32_t w, std::uint32_t h) {
    // The 8-byte signature, the chunk length and "IHDR" put the width at byte 16 and the height at
    // byte 20. The file is passed by value, so the caller's copy stays as it was.
    write_int32_be_buf(&file[16], static_cast<std::int32_t>(w));
    write_int32_be_buf(&file[20], static_cast<std::int32_t>(h));
    // The checksum covers the chunk's type and data but not its length: 4 + 13 = 17 bytes from
    // byte 12, with the result at byte 29. Left stale, it would have the file refused as broken
    // before its size was judged.
    const auto crc = static_cast<std::int32_t>(crc32(0, &file[12], 17));
    write_int32_be_buf(&file[29], crc);
    return file;
}

TEST(PngInput, PalettePicturesKeepTheirIndexesPaletteAndTransparency) {
    fixtures::png_layout l{3, 2, PNG_COLOR_TYPE_PALETTE, 8, false, {0, 1, 2, 19, 25, 7}, {}, {0, 128, 255}};
    // Entry i is the colour i, 2i, 3i, so a wrong entry shows by its value. There are 20 entries,
    // while the picture also uses index 25.
    for (int i = 0; i < 20; ++i)
        l.palette.insert(l.palette.end(), {std::uint8_t(i), std::uint8_t(2 * i), std::uint8_t(3 * i)});
    png_input in;
    ASSERT_EQ(read(fixtures::encode_png(l), 3, 2, &in), png_read_ok);
    EXPECT_TRUE(in.indexed);
    EXPECT_EQ(in.palette_entries, 20);
    EXPECT_EQ(bytes(in.pixels.get(), in.pixels.get() + 6), l.rows) << "index 25 lies past the palette";
    // Entries are 4 bytes, RGBA. Looking at entry 25 relies on the table being filled beyond the
    // 20 entries the file supplies.
    const auto entry = [&](int i) { return bytes(in.palette + 4 * i, in.palette + 4 * i + 4); };
    EXPECT_EQ(entry(0), (bytes{0, 0, 0, 0}));
    EXPECT_EQ(entry(1), (bytes{1, 2, 3, 128}));
    EXPECT_EQ(entry(2), (bytes{2, 4, 6, 255}));
    EXPECT_EQ(entry(19), (bytes{19, 38, 57, 255})) << "no tRNS entry: opaque";
    EXPECT_EQ(entry(25), (bytes{0, 0, 0, 255})) << "past the palette: opaque black";
}

TEST(PngInput, EveryOtherPictureBecomesRgba) {
    struct row {
        const char* what;
        fixtures::png_layout layout;
        bytes rgba;  // the 2 x 1 picture's pixels
    };
    // Samples are packed from the high bits: 0x30 holds the 2-bit greys 0 and 3, and 3 scales to
    // 255; 0x10 holds the indexes 1 and 0. Of 16 bits, 0x1234 comes down to 0x12. A transparent
    // colour must match in all channels, so 7, 7, 8 stays opaque beside 7, 7, 7. Palette pictures
    // land here when they are below 8 bits or interlaced.
    const row rows[] = {
        {"2-bit grey",
         {2, 1, PNG_COLOR_TYPE_GRAY, 2, false, {0x30}, {}, {}},
         {0, 0, 0, 255, 255, 255, 255, 255}},
        {"4-bit palette with tRNS",
         {2, 1, PNG_COLOR_TYPE_PALETTE, 4, false, {0x10}, {9, 8, 7, 6, 5, 4}, {0}},
         {6, 5, 4, 255, 9, 8, 7, 0}},
        {"interlaced 8-bit palette",
         {2, 1, PNG_COLOR_TYPE_PALETTE, 8, true, {1, 0}, {9, 8, 7, 6, 5, 4}, {}},
         {6, 5, 4, 255, 9, 8, 7, 255}},
        {"16-bit RGB",
         {2, 1, PNG_COLOR_TYPE_RGB, 16, false, {0x12, 0x34, 0xFF, 0xFF, 0, 0, 1, 2, 3, 4, 5, 6}, {}, {}},
         {0x12, 0xFF, 0, 255, 1, 3, 5, 255}},
        {"RGB with a transparent colour",
         {2, 1, PNG_COLOR_TYPE_RGB, 8, false, {7, 7, 7, 7, 7, 8}, {}, {}, 7},
         {7, 7, 7, 0, 7, 7, 8, 255}},
        {"16-bit grey with a transparent value",
         {2, 1, PNG_COLOR_TYPE_GRAY, 16, false, {0x12, 0x34, 0xFF, 0xFF}, {}, {}, 0x1234},
         {0x12, 0x12, 0x12, 0, 255, 255, 255, 255}},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.what);
        png_input in;
        ASSERT_EQ(read(fixtures::encode_png(r.layout), 2, 1, &in), png_read_ok);
        EXPECT_FALSE(in.indexed);
        EXPECT_EQ(bytes(in.pixels.get(), in.pixels.get() + 8), r.rgba);
    }
}

TEST(PngInput, TheSizeIsJudgedBeforeAnyPixelIsDecoded) {
    const fixtures::png_layout l{4, 4, PNG_COLOR_TYPE_GRAY, 8, false, bytes(16, 7), {}, {}};
    const bytes file = fixtures::encode_png(l);
    struct row {
        const char* what;
        bytes file;
        std::int32_t width, height;
    };
    // None of these is the 8 x 8 asked for. The last two have headers that do not fit their image
    // data, yet the answer must be the wrong size and not a broken file, which shows that the
    // header alone decides.
    const row rows[] = {
        {"smaller", file, 4, 4},
        {"a header of 2^31 - 1 x 2^31 - 1 pixels", with_size(file, 0x7FFFFFFF, 0x7FFFFFFF), 0x7FFFFFFF,
         0x7FFFFFFF},
        {"a header of 5 x 4 pixels over the data of 4 x 4", with_size(file, 5, 4), 5, 4},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.what);
        png_input in;
        ASSERT_EQ(read(r.file, 8, 8, &in), png_read_wrong_size);
        EXPECT_EQ(in.width, r.width);
        EXPECT_EQ(in.height, r.height);
        EXPECT_EQ(in.pixels, nullptr);
    }
    png_input in;
    // Once the size asked for matches the header, the data is read and falls short: 4 rows of 5
    // pixels plus a filter byte need 24 bytes, and the file holds 4 * 5 = 20.
    EXPECT_EQ(read(with_size(file, 5, 4), 5, 4, &in), png_read_broken) << "too little image data";
    EXPECT_EQ(in.pixels, nullptr);
}

TEST(PngInput, DamagedFilesAreRefusedWithWhatWasFound) {
    const fixtures::png_layout l{16, 16, PNG_COLOR_TYPE_RGB, 8, false, bytes(16 * 16 * 3, 9), {}, {}};
    const bytes file = fixtures::encode_png(l);
    bytes bad_crc = file;
    // Byte 30 lies inside the header's checksum, bytes 29 to 32, so the header's fields are intact
    // and only the check fails.
    bad_crc[30] ^= 1;
    struct row {
        const char* what;
        bytes file;
        const char* message;
    };
    // The closing IEND chunk is 12 bytes long, so cutting 13 also takes the last checksum byte of
    // the chunk before it.
    const row rows[] = {
        {"not a PNG", bytes(100, 'x'), "no PNG signature"},
        {"signature only", bytes(file.begin(), file.begin() + 8), "the file is cut short"},
        {"cut before its end", bytes(file.begin(), file.end() - 13), "the file is cut short"},
        {"header checksum", bad_crc, "IHDR: CRC error"},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.what);
        png_input in;
        ASSERT_EQ(read(r.file, 16, 16, &in), png_read_broken);
        EXPECT_STREQ(in.message, r.message);
        // Even the file cut just before its end, with nearly all its image data there, must yield
        // no pixels, so a caller never gets a partial picture.
        EXPECT_EQ(in.pixels, nullptr);
    }
}

}  // namespace
