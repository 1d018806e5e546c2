// PNG output through libpng: indexed pictures as palette PNGs, RGB pictures as 8-bit RGB PNGs, up to
// PNG's own limit of 2^31 - 1 pixels a side.
// Null arguments: a null stream, palette or pixels gives io_failed before anything is written; a null
// failure record is allowed (the cause is then not kept).
#pragma once

#include <png.h>

#include <cstdint>
#include <cstdio>

#include "fileio.h"

// The writers' result when libpng ran out of memory; any other failure is io_failed.
inline constexpr int png_no_memory = 2;

// Why a PNG could not be written: libpng's own message, when it gave one.
struct png_failure {
    char message[160] = {};
};

// Writes a W x H indexed image as a palette PNG; each colour is the 6-bit palette component times the
// multiplier, saturated at 255, as the BMP writer makes its colour table: io_ok, png_no_memory, or
// io_failed when writing failed (also for a picture of no pixels, which PNG cannot hold).
[[nodiscard]] int write_png_fp_idx(std::FILE* fp, std::int32_t width, std::int32_t height,
                                   const std::uint8_t* palette, const std::uint8_t* pixels,
                                   std::uint32_t multiplier, png_failure* why = nullptr);
// Writes a W x H indexed image as a palette PNG of 256 colours given as 8-bit red, green, blue, with a
// tRNS chunk of 256 entries when `alpha` (256 bytes) is given: io_ok, png_no_memory or io_failed as
// above (also for null colours).
[[nodiscard]] int write_png_fp_palette(std::FILE* fp, std::int32_t width, std::int32_t height,
                                       const std::uint8_t* colours, const std::uint8_t* alpha,
                                       const std::uint8_t* pixels, png_failure* why = nullptr);
// Fills the 768 bytes of `colours` with the palette's 6-bit components times the multiplier, saturated at
// 255, as the BMP writer makes its colour table; gives nothing, and
// does nothing when either is null.
void scale_palette(const std::uint8_t* palette, std::uint32_t multiplier, std::uint8_t* colours);
// Writes a W x H image of blue-green-red pixels as an RGB PNG: io_ok, png_no_memory or io_failed as
// above.
[[nodiscard]] int write_png_fp_rgb(std::FILE* fp, std::int32_t width, std::int32_t height,
                                   const std::uint8_t* pixels, png_failure* why = nullptr);

// Tiles: many small pictures, so these favour speed over size. Both read rows `stride` bytes apart.
// Writes a W x H palette PNG; `colours` holds 256 entries of 8-bit red, green, blue, and index
// `transparent` (none when negative) gets alpha 0 in a tRNS chunk: io_ok, or io_failed when writing failed.
[[nodiscard]] int write_png_tile_idx(std::FILE* fp, std::int32_t width, std::int32_t height,
                                     const std::uint8_t* colours, std::int32_t transparent,
                                     const std::uint8_t* pixels, std::int64_t stride);
// Writes a W x H image of red-green-blue-alpha pixels as an RGBA PNG: io_ok, or io_failed when writing
// failed.
[[nodiscard]] int write_png_tile_rgba(std::FILE* fp, std::int32_t width, std::int32_t height,
                                      const std::uint8_t* pixels, std::int64_t stride);

// A PNG being written row by row, top row first, so that the picture never needs to be held whole.
// Its results are those of write_png_fp_idx: io_ok, png_no_memory or io_failed; `why` keeps libpng's
// message. The writer stays where it was begun: libpng's callbacks hold its address.
struct png_row_writer {
    png_structp png = nullptr;
    png_infop info = nullptr;
    std::FILE* fp = nullptr;
    std::int32_t row_bytes = 0;
    bool out_of_memory = false;
    png_failure why;
};
// Writes the header of a W x H palette PNG, the colours made as write_png_fp_idx makes them: io_ok,
// png_no_memory or io_failed (nothing more may be written).
[[nodiscard]] int begin_png_idx(std::FILE* fp, std::int32_t width, std::int32_t height,
                                const std::uint8_t* palette, std::uint32_t multiplier,
                                png_row_writer* writer);
// Writes the header of a W x H RGB PNG whose rows come as blue, green, red: io_ok or io_failed.
[[nodiscard]] int begin_png_rgb(std::FILE* fp, std::int32_t width, std::int32_t height,
                                png_row_writer* writer);
// Writes `count` rows, row i at first + i * stride: io_ok or io_failed.
[[nodiscard]] int write_png_rows(png_row_writer* writer, const std::uint8_t* first, std::int64_t stride,
                                 std::int64_t count);
// Ends the PNG after its last row and releases the writer: io_ok or io_failed.
[[nodiscard]] int finish_png(png_row_writer* writer);
// Releases the writer without ending the PNG (after a failure).
void discard_png(png_row_writer* writer);
