// The palette reader, the RNC signature test, a bounded random number, image memory, a test for bytes that
// are all zero, and the BMP writers.
// Null arguments: a null path or palette buffer cannot be read (palette_cannot_open), null data or a null
// stream carries no signature (rnc_signature_absent), and a null stream, palette or pixels (for a picture
// of any pixels) makes a writer fail before anything is written.
#pragma once

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "fileio.h"
#include "output_file.h"

// The three letters that open every RNC-compressed file.
inline constexpr std::uint8_t rnc_signature[3] = {'R', 'N', 'C'};

// Results of read_palette_rgb.
inline constexpr int palette_ok = 0;
inline constexpr int palette_cannot_open = 1;
inline constexpr int palette_too_short = 2;  // the bytes that were there stand in the buffer

// Reads count entries of 3 bytes from the file into the buffer: one of the palette_ results.
[[nodiscard]] int read_palette_rgb(std::uint8_t* palette, const char* path, std::int32_t count);

// The RNC tests' result for data without the signature; any other result is the method byte.
inline constexpr int rnc_signature_absent = 0;

// rnc_signature_absent when the data does not start with "RNC", else its method byte (255 for a 0 byte).
[[nodiscard]] int rnc_compressed_buf(const std::uint8_t* data);
// The same test on the first four bytes of the stream's file; the stream position is kept.
[[nodiscard]] int rnc_compressed_file(std::FILE* fp);
// The next pseudo-random value modulo bound; 0 for a bound of 0.
std::uint32_t rnd(std::uint32_t bound);

struct free_deleter {
    void operator()(std::uint8_t* p) const noexcept { std::free(p); }
};
using image_buffer = std::unique_ptr<std::uint8_t[], free_deleter>;
// Zero-filled memory for an image of the given size, or null when there is none. Large images are
// placed on huge pages where the system offers them, which makes clearing and filling them far cheaper.
image_buffer allocate_image(std::size_t bytes);
// The same memory left as the system gives it, for a buffer whose every byte is written before it is
// read: pages never touched cost nothing, and the others are cleared once, by the system.
image_buffer allocate_image_unfilled(std::size_t bytes);

// Whether the `count` bytes from `bytes` are all zero (a row of see-through pixels, no difference found),
// eight at a time, stopping at the first that is not: most calls are on a few dozen bytes, in loops.
inline bool bytes_all_zero(const std::uint8_t* bytes, std::int64_t count) {
    std::int64_t i = 0;
    for (; i + 8 <= count; i += 8) {
        std::uint64_t word;
        std::memcpy(&word, bytes + i, 8);
        if (word != 0) return false;
    }
    for (; i < count; ++i) {
        if (bytes[i] != 0) return false;
    }
    return true;
}

// The arguments of the indexed BMP and PNG writers for the game palette: red, green and blue at offsets
// 0, 1 and 2 of each entry, components times 4 (6-bit to 8-bit).
inline constexpr std::int32_t game_palette_red = 0;
inline constexpr std::int32_t game_palette_green = 1;
inline constexpr std::int32_t game_palette_blue = 2;
inline constexpr std::uint32_t game_palette_scale = 4;

// Results of the named-file BMP writers.
inline constexpr int bmp_ok = 0;
inline constexpr int bmp_cannot_create = 1;  // "Can't open file" printed
inline constexpr int bmp_write_failed = 2;   // "Can't write file" printed

// Bytes before the rows of an 8-bit BMP (headers and colour table) and of a 24-bit one.
inline constexpr std::int32_t bmp_head_bytes_idx = 1078;
inline constexpr std::int32_t bmp_head_bytes_24b = 54;
// Bytes of one stored BMP row of `width` pixels of `bytes_per_pixel` bytes: padded to a multiple of four.
std::int64_t bmp_stored_row_bytes(std::int32_t width, std::int32_t bytes_per_pixel);
// Fills the bmp_head_bytes_idx bytes before an 8-bit BMP's rows: headers and the colour table made from
// the palette; returns nothing.
void put_bmp_head_idx(std::uint8_t* head, std::int32_t width, std::int32_t height,
                      const std::uint8_t* palette, std::int32_t red_offset, std::int32_t green_offset,
                      std::int32_t blue_offset, std::uint32_t multiplier);
// Fills the bmp_head_bytes_24b bytes before a 24-bit BMP's rows; returns nothing.
void put_bmp_head_24b(std::uint8_t* head, std::int32_t width, std::int32_t height);

// A named BMP file whose bytes the caller writes itself, through the descriptor, in file order: it is
// opened and finished by the output rule, as the named-file writers below open and finish theirs.
struct bmp_output {
    output_file out;
};
// Creates the file: bmp_ok, or bmp_cannot_create with "\nCan't open file %s.\n" printed.
[[nodiscard]] int open_bmp_output(const char* path, bmp_output* out);
// The descriptor to write the file's bytes to; -1 when the output is not open.
int bmp_output_fd(const bmp_output& out);
// Closes the file once the caller's writes gave `written` (io_ok or io_failed): bmp_ok, or
// bmp_write_failed with "\nCan't write file %s.\n" printed after a failed write or close.
[[nodiscard]] int finish_bmp_output(const char* path, bmp_output* out, int written);

// Writes an 8-bit BMP with a colour table made from the palette: io_ok, or io_failed when the stream failed.
[[nodiscard]] int write_bmp_fp_idx(std::FILE* fp, std::int32_t width, std::int32_t height,
                                   const std::uint8_t* palette, const std::uint8_t* pixels,
                                   std::int32_t red_offset, std::int32_t green_offset,
                                   std::int32_t blue_offset, std::uint32_t multiplier);
// Writes the named file as above by the output rule (output_file.h): one of the bmp_ results, its
// message printed. After a failure the old file is as it was and no temporary file is left.
[[nodiscard]] int write_bmp_fn_idx(const char* path, std::int32_t width, std::int32_t height,
                                   const std::uint8_t* palette, const std::uint8_t* pixels,
                                   std::int32_t red_offset, std::int32_t green_offset,
                                   std::int32_t blue_offset, std::uint32_t multiplier);
// Writes a 24-bit BMP of blue-green-red pixels: io_ok, or io_failed when the stream failed.
[[nodiscard]] int write_bmp_fp_24b(std::FILE* fp, std::int32_t width, std::int32_t height,
                                   const std::uint8_t* pixels);
// Writes the named 24-bit BMP as above by the output rule: one of the bmp_ results, its message printed.
[[nodiscard]] int write_bmp_fn_24b(const char* path, std::int32_t width, std::int32_t height,
                                   const std::uint8_t* pixels);
