// Picture files: the formats the companions write, and one streaming writer for them. A program names a
// format (by --format, --tiles or the output's ending) and finds it in the table; the writer takes the
// rows as they are drawn, in the order the format stores them (BMP bottom row first, PNG top row first),
// and writes them through an open output of the output rule (output_file.h), so the picture is never
// held whole. BMP rows go out in the extractor's aligned blocks, with its headers, so a BMP of the same
// pixels has the extractor's bytes; PNG rows go to the one PNG writer (pngout.h), which deflates them on
// the pool's threads. Tiles (small pictures written whole) are stored in the smallest form that holds
// their pixels exactly: a palette of only the colours they use at the fewest bits, RGBA only when more
// than 256 colours meet, or lossless WebP when asked.
// Null arguments: a null output, writer or pixels gives picture_failed before anything is written (a
// null record 1 from the picture output's callbacks); discarding a null record does nothing.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>

#include "band_stream.h"
#include "output_file.h"
#include "pngout.h"
#include "work_pool.h"

enum class picture_kind : std::uint8_t { bmp, png, webp };

// One format as the programs know it.
struct picture_format_entry {
    picture_kind kind;
    const char* name;    // as --format and --tiles take it
    const char* suffix;  // the ending of its files' names, with the dot
    bool pictures;       // the viewer writes whole pictures in it
    bool tiles;          // the web map writes its tiles in it
};
inline constexpr picture_format_entry picture_formats[] = {
    {picture_kind::png, "png", ".png", true, true},
    {picture_kind::bmp, "bmp", ".bmp", true, false},
    {picture_kind::webp, "webp", ".webp", false, true},
};

// The entry of the format, by kind.
const picture_format_entry& picture_format_of(picture_kind kind);
// The entry whose name is `name` exactly, or null.
const picture_format_entry* find_picture_format(std::string_view name);
// The entry whose suffix ends `path`, ignoring case, or null.
const picture_format_entry* picture_format_of_path(std::string_view path);
// Whether the format stores its top row first (else its bottom row).
bool picture_rows_top_first(picture_kind kind);

// Results of the picture writers.
inline constexpr int picture_ok = 0;
inline constexpr int picture_failed = 1;     // a write failed, or the format cannot hold the picture
inline constexpr int picture_no_memory = 2;  // memory ran out

// A picture to write row by row: one palette index a pixel (the palette's 6-bit components times
// `multiplier`, saturated at 255) or three bytes blue, green, red.
struct picture_shape {
    picture_kind kind = picture_kind::png;
    std::int32_t width = 0, height = 0;
    std::int32_t channels = 1;  // 1 or 3
    const std::uint8_t* palette = nullptr;
    std::uint32_t multiplier = 4;
};

// A picture being written. `error` is the system's errno of a failed write, `why` the cause in words.
struct picture_writer {
    picture_kind kind = picture_kind::png;
    output_file* out = nullptr;
    std::int64_t row_bytes = 0;  // BMP: the pixels of a row
    std::int64_t padding = 0;    // BMP: zeros after each row
    std::int64_t rows_left = 0;
    aligned_writer aligned;
    png_writer png;
    int error = 0;
    png_failure why;
};

// Writes the header and gets ready for the rows; PNG rows are compressed as `sharing` says: picture_ok,
// picture_no_memory or picture_failed.
[[nodiscard]] int begin_picture_file(output_file* out, const picture_shape& shape, const png_pieces& sharing,
                                     picture_writer* writer);
// Writes `count` rows in the format's order, row i at first + i * stride: a picture_ result.
[[nodiscard]] int write_picture_file_rows(picture_writer* writer, const std::uint8_t* first,
                                          std::int64_t stride, std::int64_t count);
// Ends the picture after its last row (the output stays open for its commit): a picture_ result.
[[nodiscard]] int finish_picture_file(picture_writer* writer);
// Drops the picture being written after a failure; the output is the caller's to discard.
void discard_picture_file(picture_writer* writer);
// The cause of the writer's failure in words (the system's reason, else the compressor's).
const char* picture_failure_text(const picture_writer& writer);

// The kind a picture is written in: the format named (--format), else the one the path ends in, else PNG.
picture_kind picture_kind_for(const picture_format_entry* format, std::string_view path);

// A picture written as it is drawn into the output a command line names (a file, or "-" for standard
// output), by the output rule. The output is opened when the first rows are ready, so that a picture
// refused before that leaves no file behind; a PNG's rows are deflated on the record's pool. Its two
// callbacks take the rows as a band sink hands them over (0 when taken, 1 on a failure). The record
// stays where it was made: the pool's workers hold its address; going, it stops them and drops an
// unfinished picture (its output is then discarded).
struct picture_output {
    std::string path;  // the name as given
    picture_kind kind = picture_kind::png;
    const std::uint8_t* palette = nullptr;  // indexed pictures: 6-bit components times `multiplier`
    std::uint32_t multiplier = 4;
    work_pool pool;
    png_pieces sharing;
    output_file out;
    bool opened = false;
    int open_error = 0;             // errno when the output could not be opened
    int write_status = picture_ok;  // the writer's last result
    picture_writer writer;
    std::int32_t width = 0, height = 0, channels = 0;
    picture_output() = default;
    picture_output(const picture_output&) = delete;
    picture_output& operator=(const picture_output&) = delete;
    ~picture_output();
};
// For a PNG, starts the pool's workers (`threads` of the thread policy, the caller one of them: none for
// 1) and lets the writer hold one piece a thread and one more, at most `most_pieces` (at least one);
// gives nothing.
void share_picture_output(picture_output* picture, std::int32_t threads, std::int32_t most_pieces);
// The callbacks: open the output and write the header; write rows in the format's order.
int begin_picture_output(void* picture, std::int32_t width, std::int32_t height, std::int32_t channels);
int write_picture_output_rows(void* picture, const std::uint8_t* first, std::int64_t stride,
                              std::int64_t count);
// Ends the picture after its last row and waits for its pieces; the output stays open for the caller
// to commit or close: a picture_ result.
[[nodiscard]] int finish_picture_output(picture_output* picture);
// Drops the picture and discards its output after a failure; gives nothing.
void discard_picture_output(picture_output* picture);
// Why writing failed: the system's reason, else the writer's, else EIO's text.
std::string picture_output_cause(const picture_output& picture);

// A tile's pixels: palette indexes with 256 colours of 8-bit red, green, blue (index `transparent`, when
// 0 or more, see-through), or four bytes red, green, blue, alpha.
struct tile_picture {
    std::int32_t width = 0, height = 0;
    const std::uint8_t* pixels = nullptr;
    std::int64_t stride = 0;
    bool indexed = true;
    const std::uint8_t* colours = nullptr;  // indexed: 768 bytes
    std::int32_t transparent = -1;
};

// Counts the changes to how a tile's pixels become bytes (levels, filters, strategies): a folder of tiles
// written under another count has the same pixels in other bytes, so it is not taken as it is.
inline constexpr std::int32_t tile_encoding_revision = 3;

// Writes the tile whole as a PNG or a lossless WebP file in its smallest exact form: a picture_ result,
// the cause in `why` when there is one.
[[nodiscard]] int write_tile_picture(std::FILE* fp, picture_kind kind, const tile_picture& tile,
                                     png_failure* why = nullptr);
// Reads a tile file's bytes back as `width` x `height` pixels of red, green, blue, alpha, packed (a PNG of
// any colour type, or a WebP): picture_ok; picture_failed for a file of another size or format or a
// damaged one; picture_no_memory.
[[nodiscard]] int read_tile_picture(const std::uint8_t* data, std::size_t size, picture_kind kind,
                                    std::int32_t width, std::int32_t height, std::uint8_t* rgba);
