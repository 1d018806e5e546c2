// PNG input through libpng, from memory: 8-bit palette pictures by index, every other kind decoded to
// 8-bit red, green, blue, alpha.
// Null arguments: null data is no PNG (png_read_broken); a null picture record gives png_read_no_input.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

// Results of read_png_buf.
inline constexpr int png_read_ok = 0;
inline constexpr int png_read_broken = 1;      // not a PNG, or a damaged one: the message says what was found
inline constexpr int png_read_wrong_size = 2;  // a picture of another size than the one asked for
inline constexpr int png_read_no_memory = 3;
inline constexpr int png_read_no_input = 4;  // no record to fill

// A decoded picture.
struct png_input {
    std::int32_t width = 0;  // from the header, also when the size is wrong
    std::int32_t height = 0;
    // True: one palette index per pixel (an 8-bit palette picture, not interlaced). False: four bytes
    // per pixel, red, green, blue, alpha, whatever the file's colour type, depth and interlacing.
    bool indexed = false;
    std::unique_ptr<std::uint8_t[]> pixels;
    // Indexed pictures: the red, green, blue and alpha of every entry; alpha from the tRNS chunk (255
    // where it gives none), and opaque black for entries past the end of the palette.
    std::uint8_t palette[256 * 4] = {};
    std::int32_t palette_entries = 0;
    char message[160] = {};  // what was wrong, for png_read_broken
};

// Decodes the PNG held in the data if it is `width` x `height` pixels; the size is checked before any
// pixel is decoded. Gives one of the png_read_ results; the pixels are set only with png_read_ok.
[[nodiscard]] int read_png_buf(const std::uint8_t* data, std::size_t size, std::int32_t width,
                               std::int32_t height, png_input* out);
