// Palette reader, RNC signature test, bounded random number and the BMP writers.
#pragma once

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>

// The three letters that open every RNC-compressed file.
inline constexpr std::uint8_t rnc_signature[3] = {'R', 'N', 'C'};

// Reads count entries of 3 bytes from the file into the buffer: 0 read, 1 cannot open, 2 file too short.
[[nodiscard]] int read_palette_rgb(std::uint8_t* palette, const char* path, std::int32_t count);
// 0 when the data does not start with "RNC", else its method byte (255 for a 0 byte).
int rnc_compressed_buf(const std::uint8_t* data);
// The same test on the first four bytes of the stream's file; the stream position is kept.
int rnc_compressed_file(std::FILE* fp);
// The next pseudo-random value modulo bound; 0 for a bound of 0.
std::uint32_t rnd(std::uint32_t bound);

struct free_deleter {
    void operator()(std::uint8_t* p) const noexcept { std::free(p); }
};
using image_buffer = std::unique_ptr<std::uint8_t[], free_deleter>;
// Zero-filled memory for an image of the given size, or null when there is none. Large images are
// placed on huge pages where the system offers them, which makes clearing and filling them far cheaper.
image_buffer allocate_image(std::size_t bytes);

// Writes an 8-bit BMP with a colour table made from the palette: 0, or 1 when the stream failed.
[[nodiscard]] int write_bmp_fp_idx(std::FILE* fp, std::int32_t width, std::int32_t height,
                                   const std::uint8_t* palette, const std::uint8_t* pixels,
                                   std::int32_t red_offset, std::int32_t green_offset,
                                   std::int32_t blue_offset, std::uint32_t multiplier);
// Creates the file and writes it as above: 0, 1 cannot create (message printed), 2 write failed (message).
int write_bmp_fn_idx(const char* path, std::int32_t width, std::int32_t height, const std::uint8_t* palette,
                     const std::uint8_t* pixels, std::int32_t red_offset, std::int32_t green_offset,
                     std::int32_t blue_offset, std::uint32_t multiplier);
// Writes a 24-bit BMP of blue-green-red pixels: 0, or 1 when the stream failed.
[[nodiscard]] int write_bmp_fp_24b(std::FILE* fp, std::int32_t width, std::int32_t height,
                                   const std::uint8_t* pixels);
// Creates the file and writes it as above: 0, 1 cannot create, 2 write failed (messages printed).
int write_bmp_fn_24b(const char* path, std::int32_t width, std::int32_t height, const std::uint8_t* pixels);
