// PNG output: the one PNG writer every picture, sheet and tile goes through. The writer takes rows top
// first and writes the chunks itself (IHDR, PLTE, tRNS, IDAT, IEND), so that the picture never needs to
// be held whole. Its rows are filtered as they come and cut into pieces of about a mebibyte; each piece
// is deflated on its own, on a worker of the pool when there is one, primed with the last 32 KiB of the
// piece before it, and ended with a sync flush (the last with the stream's end). Joined in order, with
// their Adler-32 checksums combined, the pieces make one zlib stream within a fraction of a percent of
// what one deflate over all the rows makes. The pieces' size is fixed, not the machine's: the same
// pixels give the same bytes with any number of threads. A picture of one piece (a tile, a small
// picture) needs no priming and is deflated in one call with libdeflate, in about half zlib's time for
// the same bytes. A failure in any piece fails the whole write. Null arguments: a null stream, palette or
// pixels gives io_failed before anything is written; a null failure record is allowed (the cause is then not
// kept).
#pragma once

#include <cstdint>
#include <cstdio>
#include <memory>

#include "fileio.h"
#include "work_pool.h"

// The writers' result when memory ran out; any other failure is io_failed.
inline constexpr int png_no_memory = 2;

// Why a PNG could not be written: the system's reason or the compressor's, when there was one.
struct png_failure {
    char message[160] = {};
};

// The zlib level pictures and sheets use (zlib's default).
inline constexpr std::int32_t png_default_level = 6;

enum class png_colour : std::uint8_t {
    palette,  // one index a byte in the rows, stored at `bit_depth` bits
    rgb,      // red, green, blue (or blue, green, red with `bgr`)
    rgba,     // red, green, blue, alpha
};

enum class png_filter : std::uint8_t {
    standard,  // none for palette pictures, the adaptive choice for the others
    none,
    sub,
    up,
    average,
    paeth,
    adaptive,  // per row, the filter whose bytes sum least as signed values
};

// What the PNG holds and how it is compressed.
struct png_layout {
    std::int32_t width = 0, height = 0;
    png_colour colour = png_colour::palette;
    std::int32_t bit_depth = 8;             // palette: 1, 2, 4 or 8; other colours: 8
    bool bgr = false;                       // rgb: the rows come blue, green, red
    const std::uint8_t* colours = nullptr;  // palette: red, green, blue per entry
    std::int32_t colour_count = 0;          // palette: 1 to 256 (at most 2^bit_depth)
    const std::uint8_t* alpha = nullptr;    // palette: a tRNS chunk of `alpha_count` entries, when given
    std::int32_t alpha_count = 0;
    std::int32_t level = png_default_level;  // zlib's 0 to 9
    png_filter filter = png_filter::standard;
};

// How the writer shares its compression out.
struct png_pieces {
    work_pool* pool = nullptr;        // null: every piece is compressed on the caller's thread
    std::int32_t slots = 1;           // pieces held at once, 1 or more (each png_piece_memory bytes)
    std::int64_t piece_rows = 0;      // rows a piece; 0 for about png_piece_bytes of filtered rows
    std::int64_t failing_piece = -1;  // for the tests: that piece fails as a compressor would
};

// Filtered bytes in a piece when `piece_rows` is 0 (a longer row is a piece of its own).
inline constexpr std::int64_t png_piece_bytes = std::int64_t{1} << 20;

struct png_piece;
struct png_piece_deleter {
    void operator()(png_piece* pieces) const noexcept;
};

// A PNG being written. Its results are io_ok, png_no_memory or io_failed; `why` keeps the cause.
struct png_writer {
    std::FILE* fp = nullptr;
    png_layout layout;
    png_pieces sharing;
    std::int64_t packed_row = 0;            // bytes of one row as stored, before its filter byte
    std::int64_t rows_a_piece = 0;          // rows per piece
    std::int32_t pixel_bytes = 1;           // bytes of a pixel, at least 1, for the filters
    std::unique_ptr<std::uint8_t[]> rows;   // this row and the one above, packed: 2 * packed_row
    std::unique_ptr<std::uint8_t[]> trial;  // the adaptive filter's candidates: 5 * (packed_row + 1)
    std::unique_ptr<png_piece, png_piece_deleter> pieces;  // `slots` of them, used in turn
    std::unique_ptr<std::uint8_t[]> window;  // the last 32 KiB of filtered bytes given to a piece
    std::int64_t window_bytes = 0;
    std::int64_t next_piece = 0;   // the number of the piece being filled
    std::int64_t piece_count = 0;  // pieces handed out
    std::int64_t written_pieces = 0;
    std::int64_t rows_done = 0;
    std::uint32_t adler = 1;  // of the rows of the pieces written
    bool started = false;     // the header was written
    int status = 0;           // the first failure, io_ok while none
    png_failure why;
};

// Bytes one piece of the layout holds at once (its rows, its output and its compressor's state).
std::uint64_t png_piece_memory(const png_layout& layout, std::int64_t piece_rows = 0);
// Writes the header: io_ok, png_no_memory, or io_failed (also for a layout PNG cannot hold: no pixels,
// a side over 2^31 - 1, a palette of no colours); after a failure nothing more may be written.
[[nodiscard]] int begin_png(std::FILE* fp, const png_layout& layout, const png_pieces& sharing,
                            png_writer* writer);
// Writes `count` rows, row i at first + i * stride: io_ok, png_no_memory or io_failed.
[[nodiscard]] int write_png_rows(png_writer* writer, const std::uint8_t* first, std::int64_t stride,
                                 std::int64_t count);
// Ends the PNG after its last row, waits for every piece and releases the writer: io_ok, png_no_memory
// or io_failed.
[[nodiscard]] int finish_png(png_writer* writer);
// Waits for the pieces being compressed and releases the writer without ending the PNG (after a failure).
void discard_png(png_writer* writer);
// The writer's failure message, empty when it has none.
const char* png_failure_message(const png_writer& writer);

// Writes a whole W x H picture with the layout, on the caller's thread: io_ok, png_no_memory or io_failed.
[[nodiscard]] int write_png_picture(std::FILE* fp, const png_layout& layout, const std::uint8_t* pixels,
                                    std::int64_t stride, png_failure* why = nullptr);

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
