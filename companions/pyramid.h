// Tile pyramids: a picture handed over band by band becomes 256 x 256 tiles of every zoom (PNG or
// lossless WebP, as picture_file stores tiles), each zoom the one above it halved, encoded on a pool of
// threads. Only a strip of 256 rows of each zoom is held,
// so memory grows with the picture's width, never with its height.
#pragma once

#include <atomic>
#include <cstdint>
#include <limits>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "common.h"
#include "picture_file.h"
#include "work_pool.h"

inline constexpr std::int32_t pyramid_tile = 256;

enum class pyramid_pixels {
    indexed,  // one palette index a pixel at the top zoom
    rgba,     // red, green, blue, alpha at every zoom
};

struct pyramid_config {
    std::int32_t width;  // the picture at 1:1
    std::int32_t height;
    pyramid_pixels pixels;
    const std::uint8_t* palette;  // indexed: 768 bytes of 6-bit components, written times 4, saturated
    std::int32_t transparent;     // indexed: the index of see-through pixels, or -1 when there is none
    std::string folder;           // tiles go to folder/{z}/{x}/{y}.png (or .webp); the folder must exist
    picture_kind tile_kind = picture_kind::png;  // png or webp
    // The zooms above it are made, to make those below, but not written.
    std::int32_t max_zoom = std::numeric_limits<std::int32_t>::max();
};

// Results of the pyramid operations.
inline constexpr int pyramid_ok = 0;
inline constexpr int pyramid_bad_config = 1;  // a size of 0 or less, a picture too large, no palette
inline constexpr int pyramid_no_memory = 2;
inline constexpr int pyramid_write_failed = 3;  // a tile or its folder could not be written
inline constexpr int pyramid_aborted = 4;
inline constexpr int pyramid_draw_failed = 5;  // the caller's drawing failed (draw_pyramid_band)

// One zoom of the pyramid: its picture's size and its tiles' strips.
struct pyramid_level {
    std::int32_t width;
    std::int32_t height;
    std::int32_t columns;  // tiles across
    std::int32_t rows;     // tiles down
    std::int32_t pixel_bytes;
    image_buffer strips[2];    // 256 rows each: one is filled while the other's tiles are encoded
    std::int32_t strip_count;  // 2, or 0 for a zoom skipped over, being neither written nor halved from
    std::int32_t current;      // the strip being filled
    std::int32_t tile_row;     // the row of tiles it holds
    std::int32_t filled;       // rows filled so far
    struct encode_job {
        struct pyramid* owner;
        std::int32_t zoom;
        const std::uint8_t* strip;
        std::int32_t tile_row;
        std::int32_t strip_rows;
    } jobs[2];
    work_batch encode[2];                     // the tiles of each strip, encoding
    std::unique_ptr<std::uint8_t[]> written;  // columns * rows flags: 1 where a tile file was written
};

struct pyramid {
    pyramid_config config;
    work_pool* pool;
    std::int32_t top;                         // the zoom at 1:1
    std::unique_ptr<pyramid_level[]> levels;  // by zoom, 0 to top
    std::uint8_t colours[768];                // the palette as written
    std::uint8_t rgba_of_index[256][4];       // each index as a pixel of the zooms below
    std::int32_t next_row;                    // the first row of the next band
    std::atomic<std::int64_t> tiles_done;     // tile places handled, written or found empty
    std::atomic<std::int64_t> tiles_written;  // tile files written
    std::atomic<bool> aborted;
    std::mutex error_lock;
    int status;              // the first failure, under error_lock
    std::string error_path;  // where it happened
    int error_number;        // errno then
};

// Where the next band of the 1:1 picture goes: rows y_begin to y_end - 1, row y at rows + (y - y_begin) *
// stride, one palette index or four bytes a pixel. The rows hold what was drawn before, or nothing yet:
// write every pixel of them (clear them first).
struct pyramid_band {
    std::uint8_t* rows;
    std::int64_t stride;
    std::int32_t y_begin;
    std::int32_t y_end;
};

// Null arguments: a null builder, band or handle gives pyramid_bad_config; aborting or releasing a null
// builder does nothing.

// The zoom at which a W x H picture is 1:1: the least Z with max(W, H) <= 256 * 2^Z (0 for one tile).
std::int32_t pyramid_top_zoom(std::int32_t width, std::int32_t height);
// A size at `steps` zooms below 1:1: the size halved that many times, rounding up.
std::int32_t pyramid_scaled_size(std::int32_t size, std::int32_t steps);
// The number of tile places of every zoom together.
std::int64_t pyramid_tile_places(std::int32_t width, std::int32_t height);
// The bytes of picture the builder holds for the configuration at once.
std::uint64_t pyramid_memory(const pyramid_config& config);

// Frees a builder after release_pyramid.
struct pyramid_deleter {
    void operator()(pyramid* p) const noexcept;
};
using pyramid_handle = std::unique_ptr<pyramid, pyramid_deleter>;

// Prepares the builder; tiles will be encoded on the pool: one of the pyramid_ results.
[[nodiscard]] int create_pyramid(const pyramid_config& config, work_pool* pool, pyramid_handle* out);
// Gives where the next band goes, after the tiles last encoded from there are done: pyramid_ok, or the
// first failure (then nothing more is to be drawn).
[[nodiscard]] int next_pyramid_band(pyramid* p, pyramid_band* band);
// Hands the band over: its tiles are queued and the zooms below are made from it: a pyramid_ result.
[[nodiscard]] int commit_pyramid_band(pyramid* p);
// Draws the next band itself, in pieces of rows shared out among the pool's threads, each piece halved
// into the zoom below on the thread that drew it while its rows are at hand: next_pyramid_band, the
// drawing and commit_pyramid_band in one. draw(context, y_begin, y_end, rows, stride) fills rows
// [y_begin, y_end) as a band's rows are filled (every pixel), and gives 0, or a failure of the caller's own,
// which stops the band: *draw_status is then that failure and the result pyramid_draw_failed. `piece_rows` is
// 8 or more; a count that is not a multiple of 8 draws whole bands on one thread.
struct pyramid_drawer {
    int (*draw)(void* context, std::int32_t y_begin, std::int32_t y_end, std::uint8_t* rows,
                std::int64_t stride);
    void* context;
    std::int32_t piece_rows;
};
[[nodiscard]] int draw_pyramid_band(pyramid* p, const pyramid_drawer& drawer, int* draw_status);
// Waits for every tile queued; after the last band, the pyramid is complete: the first failure, or
// pyramid_ok.
[[nodiscard]] int finish_pyramid(pyramid* p);
// Stops the work: tiles not yet encoded are skipped and finish_pyramid gives pyramid_aborted.
void abort_pyramid(pyramid* p);
// Aborts and waits for the tiles being encoded; the record may then be freed. Gives nothing.
void release_pyramid(pyramid* p);

// The parts below let a run make single tiles of a pyramid by the builder's own rules, without its
// bands: a re-run that makes only the tiles whose inputs changed.

// A tile's file under the pyramid's folder: "{z}/{x}/{y}" and the tile format's suffix.
std::string pyramid_tile_name(const pyramid_config& config, std::int32_t zoom, std::int32_t column,
                              std::int32_t row);
// The same name added to the end of `name` (a run that names every tile place reuses one string).
void append_pyramid_tile_name(const pyramid_config& config, std::int32_t zoom, std::int32_t column,
                              std::int32_t row, std::string* name);
// The same for tiles of the given format, without the rest of a configuration.
void append_pyramid_tile_name(picture_kind tile_kind, std::int32_t zoom, std::int32_t column,
                              std::int32_t row, std::string* name);
// Writes tile (column, row) of a zoom from its pixels as the builder does (nothing when they are all
// see-through), the tile's region at `at`, rows `stride` bytes apart, `rows` of them, in the zoom's
// pixel kind (the top zoom of an indexed pyramid: indexes; else red, green, blue, alpha); the tile's
// written flag is set. A pyramid_ result; failures are recorded as the builder records them.
[[nodiscard]] int write_pyramid_tile(pyramid* p, std::int32_t zoom, std::int32_t column, std::int32_t row,
                                     const std::uint8_t* at, std::int64_t stride, std::int32_t rows);
// The builder's halving, `steps` times over, on the pool: `source_rows` rows of `from_width` pixels (1 byte
// a pixel: indexes, 4: red, green, blue, alpha), packed, become pyramid_scaled_size(source_rows, steps)
// rows of `target_width` RGBA pixels, packed, as making each zoom between from the one above would make
// them. pyramid_ok, pyramid_no_memory, or pyramid_bad_config.
[[nodiscard]] int shrink_pyramid_rows(const pyramid* p, std::int32_t from_pixel_bytes,
                                      std::int32_t from_width, const std::uint8_t* source,
                                      std::int32_t source_rows, std::int32_t steps, std::uint8_t* target,
                                      std::int32_t target_width);
