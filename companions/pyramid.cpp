#include "pyramid.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <new>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "fileio.h"
#include "output_file.h"
#include "picture_file.h"

namespace {

constexpr std::int64_t tile = pyramid_tile;
constexpr std::int64_t tile_pixels = tile * tile;
// Columns of the zoom below made by one task: enough to outweigh handing it out.
constexpr std::int64_t shrink_columns = 512;
// Zooms that are made only for the ones below them are not kept: a strip is halved up to this many times
// at once (see deep_shrink_columns_of).
constexpr std::int32_t most_steps_at_once = 3;

// The zoom a strip of `zoom` is halved into: the next below, or, above the highest zoom written, up to
// most_steps_at_once below.
std::int32_t halved_into(std::int32_t zoom, std::int32_t max_zoom) {
    const std::int32_t highest_written = std::max(max_zoom, 0);
    return zoom - (zoom > highest_written ? std::min(zoom - highest_written, most_steps_at_once) : 1);
}

// Whether the strips of `zoom` are filled, from the top zoom down, or the zoom is skipped over.
bool zoom_kept(std::int32_t top, std::int32_t zoom, std::int32_t max_zoom) {
    std::int32_t z = top;
    while (z > zoom) z = halved_into(z, max_zoom);
    return z == zoom;
}

void record_failure(pyramid* p, int status, const std::string& path, int error_number) {
    const std::lock_guard<std::mutex> held(p->error_lock);
    if (p->status != pyramid_ok) return;
    p->status = status;
    p->error_path = path;
    p->error_number = error_number;
}

int current_status(pyramid* p) {
    const std::lock_guard<std::mutex> held(p->error_lock);
    return p->status;
}

// Whether the pixels of a tile's region are all see-through (nothing drawn there).
bool region_empty(const pyramid* p, const pyramid_level& level, const std::uint8_t* at, std::int64_t stride,
                  std::int64_t width, std::int64_t height) {
    if (level.pixel_bytes == 1) {
        const std::int32_t clear = p->config.transparent;
        if (clear < 0) return false;
        for (std::int64_t y = 0; y < height; ++y) {
            const std::uint8_t* row = at + y * stride;
            for (std::int64_t x = 0; x < width; ++x) {
                if (row[x] != clear) return false;
            }
        }
        return true;
    }
    for (std::int64_t y = 0; y < height; ++y) {
        const std::uint8_t* row = at + y * stride;
        for (std::int64_t x = 0; x < width; ++x) {
            if (row[4 * x + 3] != 0) return false;
        }
    }
    return true;
}

// Writes one tile file, a new file of the folder being built, by the output rule: 0, or the errno of the
// failure (EIO when there is none). libpng's own message for a failed write is not wanted: the stream
// leaves the failure for the commit, which gives its cause.
int write_tile_file(const pyramid* p, std::int64_t pixel_bytes, const std::string& path,
                    const std::uint8_t* pixels, std::int64_t stride) {
    output_file out;
    if (open_output_new_file(path.c_str(), &out) != output_ok) return out.error != 0 ? out.error : EIO;
    out.stream_defers_failures = true;
    std::FILE* fp = output_stream(&out);
    if (fp == nullptr) {
        discard_output_file(&out);  // the new file is removed with it
        return ENOMEM;
    }
    tile_picture picture;
    picture.width = picture.height = static_cast<std::int32_t>(tile);
    picture.pixels = pixels;
    picture.stride = stride;
    picture.indexed = pixel_bytes == 1;
    picture.colours = p->colours;
    picture.transparent = p->config.transparent;
    if (write_tile_picture(fp, p->config.tile_kind, picture) != 0) {
        const int error = out.error != 0 ? out.error : EIO;
        discard_output_file(&out);
        return error;
    }
    return commit_output_file(&out) == output_ok ? 0 : out.error;
}

void encode_tile(void* context, std::int64_t column) {
    const auto* job = static_cast<const pyramid_level::encode_job*>(context);
    pyramid* p = job->owner;
    const pyramid_level& level = p->levels[job->zoom];
    if (job->zoom > p->config.max_zoom) return;
    p->tiles_done.fetch_add(1, std::memory_order_relaxed);
    if (p->aborted.load(std::memory_order_relaxed)) return;
    const std::int64_t stride = std::int64_t{level.width} * level.pixel_bytes;
    (void)write_pyramid_tile(p, job->zoom, static_cast<std::int32_t>(column), job->tile_row,
                             job->strip + column * tile * level.pixel_bytes, stride, job->strip_rows);
}

// One zoom's strip made from the strip above: each pixel the 2 x 2 average of alpha-weighted colours.
struct shrink_job {
    const pyramid* owner;
    const pyramid_level* from;
    const std::uint8_t* source;  // the strip above
    std::int32_t source_rows;
    std::uint8_t* target;  // the row of the strip below where the result starts
    std::int32_t target_width;
};

void fetch_pixel(const pyramid* p, std::int32_t pixel_bytes, const std::uint8_t* row, std::int64_t x,
                 const std::uint8_t** pixel) {
    if (pixel_bytes == 1)
        *pixel = p->rgba_of_index[row[x]];
    else
        *pixel = row + 4 * x;
}

// The alpha-weighted average of four pixels (see-through ones count as 0, 0, 0, 0).
void average_four(const std::uint8_t* const q[4], std::uint8_t* o) {
    const std::uint32_t alphas = std::uint32_t{q[0][3]} + q[1][3] + q[2][3] + q[3][3];
    if (alphas == 4 * 255) {
        // All opaque: (sum * 255 + 510) / 1020 is (sum + 2) / 4.
        for (int c = 0; c < 3; ++c)
            o[c] = static_cast<std::uint8_t>((std::uint32_t{q[0][c]} + q[1][c] + q[2][c] + q[3][c] + 2) / 4);
        o[3] = 255;
    } else if (alphas == 0) {
        std::memset(o, 0, 4);
    } else {
        for (int c = 0; c < 3; ++c) {
            const std::uint32_t weighted =
                std::uint32_t{q[0][c]} * q[0][3] + std::uint32_t{q[1][c]} * q[1][3] +
                std::uint32_t{q[2][c]} * q[2][3] + std::uint32_t{q[3][c]} * q[3][3];
            o[c] = static_cast<std::uint8_t>((weighted + alphas / 2) / alphas);
        }
        o[3] = static_cast<std::uint8_t>((alphas + 2) / 4);
    }
}

// Four equal pixels average to that pixel, whatever its alpha (a see-through one to 0, 0, 0, 0): most of
// a map's picture is such blocks (the empty corners, the floors' flat colours), so they skip the sums.
void copy_or_clear(const std::uint8_t* pixel, std::uint8_t* o) {
    if (pixel[3] == 0)
        std::memset(o, 0, 4);
    else
        std::memcpy(o, pixel, 4);
}

#if defined(__SSE2__)
// Two pixels of the row below from two source rows of four pixels each (16 bytes a row): the all-opaque
// blocks (most of a map) and the all-see-through ones four channels at once, 0 when a block is neither
// (it is then done one pixel at a time). Opaque: (sum + 2) / 4 for every channel, as average_four gives.
bool shrink_two_pixels(__m128i top, __m128i bottom, std::uint8_t* o) {
    const __m128i alpha = _mm_set1_epi32(static_cast<int>(0xff000000u));
    const __m128i both = _mm_and_si128(top, bottom);
    if (_mm_movemask_epi8(_mm_cmpeq_epi32(_mm_and_si128(both, alpha), alpha)) == 0xffff) {
        const __m128i zero = _mm_setzero_si128();
        const __m128i low = _mm_add_epi16(_mm_unpacklo_epi8(top, zero), _mm_unpacklo_epi8(bottom, zero));
        const __m128i high = _mm_add_epi16(_mm_unpackhi_epi8(top, zero), _mm_unpackhi_epi8(bottom, zero));
        // Each half holds two source columns of one pixel below: add the columns.
        const __m128i first = _mm_add_epi16(low, _mm_srli_si128(low, 8));
        const __m128i second = _mm_add_epi16(high, _mm_srli_si128(high, 8));
        __m128i sums = _mm_unpacklo_epi64(first, second);
        sums = _mm_srli_epi16(_mm_add_epi16(sums, _mm_set1_epi16(2)), 2);
        _mm_storel_epi64(reinterpret_cast<__m128i*>(o), _mm_packus_epi16(sums, sums));
        return true;
    }
    if (_mm_movemask_epi8(_mm_cmpeq_epi32(_mm_and_si128(_mm_or_si128(top, bottom), alpha),
                                          _mm_setzero_si128())) == 0xffff) {
        std::memset(o, 0, 8);
        return true;
    }
    return false;
}
#endif

// One pixel below from its four source pixels, in the rows at `upper` and `lower`.
template <bool indexed>
void shrink_one_pixel(const pyramid* p, const std::uint8_t* upper, const std::uint8_t* lower, std::int64_t x,
                      std::uint8_t* o) {
    const std::uint8_t* q[4];
    if constexpr (indexed) {
        const std::uint8_t a = upper[2 * x], b = upper[2 * x + 1], c = lower[2 * x], d = lower[2 * x + 1];
        if (a == b && a == c && a == d) {
            copy_or_clear(p->rgba_of_index[a], o);
            return;
        }
        q[0] = p->rgba_of_index[a];
        q[1] = p->rgba_of_index[b];
        q[2] = p->rgba_of_index[c];
        q[3] = p->rgba_of_index[d];
    } else {
        q[0] = upper + 8 * x;
        q[1] = q[0] + 4;
        q[2] = lower + 8 * x;
        q[3] = q[2] + 4;
        std::uint64_t top, bottom;
        std::memcpy(&top, q[0], 8);
        std::memcpy(&bottom, q[2], 8);
        if (top == bottom && static_cast<std::uint32_t>(top) == static_cast<std::uint32_t>(top >> 32)) {
            copy_or_clear(q[0], o);
            return;
        }
    }
    average_four(q, o);
}

// Columns x_begin to x_end of one row below, each with both source columns and both source rows there.
template <bool indexed>
void shrink_inner_row(const pyramid* p, const std::uint8_t* upper, const std::uint8_t* lower,
                      std::int64_t x_begin, std::int64_t x_end, std::uint8_t* out) {
    std::int64_t x = x_begin;
#if defined(__SSE2__)
    for (; x + 2 <= x_end; x += 2) {
        __m128i top, bottom;
        if constexpr (indexed) {
            const std::uint8_t* u = upper + 2 * x;
            const std::uint8_t* l = lower + 2 * x;
            const auto& colour = p->rgba_of_index;
            std::uint32_t t[4], b[4];
            for (int i = 0; i < 4; ++i) {
                std::memcpy(&t[i], colour[u[i]], 4);
                std::memcpy(&b[i], colour[l[i]], 4);
            }
            top = _mm_loadu_si128(reinterpret_cast<const __m128i*>(t));
            bottom = _mm_loadu_si128(reinterpret_cast<const __m128i*>(b));
        } else {
            top = _mm_loadu_si128(reinterpret_cast<const __m128i*>(upper + 8 * x));
            bottom = _mm_loadu_si128(reinterpret_cast<const __m128i*>(lower + 8 * x));
        }
        if (shrink_two_pixels(top, bottom, out + 4 * x)) continue;
        shrink_one_pixel<indexed>(p, upper, lower, x, out + 4 * x);
        shrink_one_pixel<indexed>(p, upper, lower, x + 1, out + 4 * (x + 1));
    }
#endif
    for (; x < x_end; ++x) shrink_one_pixel<indexed>(p, upper, lower, x, out + 4 * x);
}

// Halves one pair of rows of `width` pixels (`lower` null where the row below is missing) into the
// pixels x_begin to x_end - 1 of the row at `out`; a missing pixel counts as see-through.
void halve_row(const pyramid* p, std::int32_t pixel_bytes, const std::uint8_t* upper,
               const std::uint8_t* lower, std::int64_t width, std::int64_t x_begin, std::int64_t x_end,
               std::uint8_t* out) {
    static constexpr std::uint8_t clear[4] = {0, 0, 0, 0};
    // Where both source rows and columns are there, the fast loop; the edges below.
    std::int64_t x = x_begin;
    if (lower != nullptr) {
        const std::int64_t inner_end = std::clamp<std::int64_t>(width / 2, x_begin, x_end);
        if (pixel_bytes == 1)
            shrink_inner_row<true>(p, upper, lower, x_begin, inner_end, out);
        else
            shrink_inner_row<false>(p, upper, lower, x_begin, inner_end, out);
        x = inner_end;
    }
    for (; x < x_end; ++x) {
        const std::uint8_t* q[4] = {clear, clear, clear, clear};
        const bool right = 2 * x + 1 < width;
        fetch_pixel(p, pixel_bytes, upper, 2 * x, &q[0]);
        if (right) fetch_pixel(p, pixel_bytes, upper, 2 * x + 1, &q[1]);
        if (lower != nullptr) {
            fetch_pixel(p, pixel_bytes, lower, 2 * x, &q[2]);
            if (right) fetch_pixel(p, pixel_bytes, lower, 2 * x + 1, &q[3]);
        }
        average_four(q, out + 4 * x);
    }
}

// Halves `rows` rows of `width` pixels, `source_stride` bytes apart, into (rows + 1) / 2 rows of pixels
// x_begin to x_end - 1, `target_stride` bytes apart.
void halve_rows(const pyramid* p, std::int32_t pixel_bytes, const std::uint8_t* source,
                std::int64_t source_stride, std::int64_t width, std::int64_t rows, std::int64_t x_begin,
                std::int64_t x_end, std::uint8_t* target, std::int64_t target_stride) {
    for (std::int64_t y = 0; y < (rows + 1) / 2; ++y) {
        const std::uint8_t* upper = source + 2 * y * source_stride;
        const std::uint8_t* lower = 2 * y + 1 < rows ? upper + source_stride : nullptr;
        halve_row(p, pixel_bytes, upper, lower, width, x_begin, x_end, target + y * target_stride);
    }
}

void shrink_columns_of(void* context, std::int64_t chunk) {
    const auto* job = static_cast<const shrink_job*>(context);
    const pyramid_level& from = *job->from;
    const std::int64_t x_begin = chunk * shrink_columns;
    const std::int64_t x_end = std::min<std::int64_t>(x_begin + shrink_columns, job->target_width);
    halve_rows(job->owner, from.pixel_bytes, job->source, std::int64_t{from.width} * from.pixel_bytes,
               from.width, job->source_rows, x_begin, x_end, job->target,
               std::int64_t{job->target_width} * 4);
}

// A strip halved `steps` times at once: each pixel of the result from a block of 2^steps x 2^steps, the
// halvings between in a small scratch area. The result is that of halving one zoom at a time (a missing
// pixel and a see-through one both count as 0, 0, 0, 0 at every step), without writing and reading back
// the zooms between.
// Columns of the result made by one task.
constexpr std::int64_t deep_shrink_columns = 128;

struct deep_shrink_job {
    const pyramid* owner;
    const pyramid_level* from;
    const std::uint8_t* source;  // the strip `steps` zooms above
    std::int32_t source_rows;
    std::uint8_t* target;  // the row of the strip below where the result starts
    std::int32_t target_width;
    std::int32_t steps;  // 2 to most_steps_at_once
};

// Columns x_begin to x_end - 1 of the result's row y, halved step by step through the scratch area.
void deep_shrink_span(const deep_shrink_job& job, std::int64_t y, std::int64_t x_begin, std::int64_t x_end) {
    const pyramid_level& from = *job.from;
    const std::int32_t steps = job.steps;
    // The zoom one step below holds 2^(steps - 1) rows of 2^(steps - 1) times the columns, the next a
    // quarter of that.
    constexpr std::int64_t first_bytes = 4 * deep_shrink_columns << (2 * (most_steps_at_once - 1));
    std::uint8_t scratch_first[first_bytes];
    std::uint8_t scratch_second[first_bytes / 4];
    std::uint8_t* scratch[2] = {scratch_first, scratch_second};
    const std::int64_t source_stride = std::int64_t{from.width} * from.pixel_bytes;
    const std::int64_t target_stride = std::int64_t{job.target_width} * 4;
    const std::int64_t block = std::int64_t{1} << steps;
    const std::int64_t first_column = x_begin << steps;
    const std::uint8_t* from_rows = job.source + y * block * source_stride + first_column * from.pixel_bytes;
    std::int64_t from_stride = source_stride;
    std::int32_t pixel_bytes = from.pixel_bytes;
    std::int64_t width = std::min<std::int64_t>(from.width - first_column, (x_end - x_begin) << steps);
    std::int64_t rows = std::min<std::int64_t>(block, job.source_rows - y * block);
    for (std::int32_t step = 1; step <= steps; ++step) {
        const bool last = step == steps;
        const std::int64_t columns = last ? x_end - x_begin : (width + 1) / 2;
        std::uint8_t* to = last ? job.target + y * target_stride + 4 * x_begin : scratch[(step - 1) % 2];
        const std::int64_t to_stride = last ? target_stride : 4 * columns;
        halve_rows(job.owner, pixel_bytes, from_rows, from_stride, width, rows, 0, columns, to, to_stride);
        from_rows = to;
        from_stride = to_stride;
        pixel_bytes = 4;
        width = columns;
        rows = (rows + 1) / 2;
    }
}

// Where the rows below the first of a block differ from it, as the bytes' OR of their differences: for
// `bytes` bytes from `first`, over `block` rows `stride` apart. A loop the compiler vectorises.
void differences_from_first_row(const std::uint8_t* first, std::int64_t stride, std::int64_t block,
                                std::int64_t bytes, std::uint8_t* differences) {
    std::memset(differences, 0, static_cast<std::size_t>(bytes));
    for (std::int64_t r = 1; r < block; ++r) {
        const std::uint8_t* row = first + r * stride;
        for (std::int64_t i = 0; i < bytes; ++i)
            differences[i] |= static_cast<std::uint8_t>(row[i] ^ first[i]);
    }
}

// Whether `bytes` (8 or more, a multiple of 8) repeat the first pixel of `pixel_bytes` bytes throughout.
bool repeats_first_pixel(const std::uint8_t* at, std::int64_t bytes, std::int32_t pixel_bytes) {
    std::uint64_t pattern;
    if (pixel_bytes == 1) {
        pattern = std::uint64_t{*at} * 0x0101010101010101u;
    } else {
        std::uint32_t word;
        std::memcpy(&word, at, 4);
        pattern = std::uint64_t{word} << 32 | word;
    }
    for (std::int64_t b = 0; b < bytes; b += 8) {
        std::uint64_t word;
        std::memcpy(&word, at + b, 8);
        if (word != pattern) return false;
    }
    return true;
}

void deep_shrink_columns_of(void* context, std::int64_t chunk) {
    const auto* job = static_cast<const deep_shrink_job*>(context);
    const pyramid_level& from = *job->from;
    const std::int32_t steps = job->steps;
    const std::int64_t source_stride = std::int64_t{from.width} * from.pixel_bytes;
    const std::int64_t target_stride = std::int64_t{job->target_width} * 4;
    const std::int64_t x_begin = chunk * deep_shrink_columns;
    const std::int64_t x_end = std::min<std::int64_t>(x_begin + deep_shrink_columns, job->target_width);
    const std::int64_t block = std::int64_t{1} << steps;
    const std::int64_t block_bytes = from.pixel_bytes * block;  // 4 to 32
    const std::int64_t target_rows = (job->source_rows + block - 1) / block;
    // Blocks of one pixel throughout (the see-through corners, flat floors) give that pixel, as every
    // step would: only the spans between them are halved step by step. A block of four bytes a row (an
    // indexed picture halved twice) is too narrow to be worth the test.
    const std::int64_t whole_columns =
        block_bytes < 8 ? x_begin : std::max(x_begin, std::min<std::int64_t>(x_end, from.width >> steps));
    std::uint8_t differences[deep_shrink_columns << (most_steps_at_once + 2)];
    for (std::int64_t y = 0; y < target_rows; ++y) {
        if ((y + 1) * block > job->source_rows || whole_columns == x_begin) {
            deep_shrink_span(*job, y, x_begin, x_end);
            continue;
        }
        const std::uint8_t* first = job->source + y * block * source_stride + x_begin * block_bytes;
        differences_from_first_row(first, source_stride, block, (whole_columns - x_begin) * block_bytes,
                                   differences);
        std::uint8_t* out = job->target + y * target_stride;
        std::int64_t span_begin = x_begin;
        for (std::int64_t x = x_begin; x < whole_columns; ++x) {
            const std::int64_t offset = (x - x_begin) * block_bytes;
            if (!bytes_all_zero(differences + offset, block_bytes) ||
                !repeats_first_pixel(first + offset, block_bytes, from.pixel_bytes))
                continue;
            if (span_begin < x) deep_shrink_span(*job, y, span_begin, x);
            copy_or_clear(from.pixel_bytes == 1 ? job->owner->rgba_of_index[first[offset]] : first + offset,
                          out + 4 * x);
            span_begin = x + 1;
        }
        if (span_begin < x_end) deep_shrink_span(*job, y, span_begin, x_end);
    }
}

int wait_strip(pyramid* p, pyramid_level& level, std::int32_t strip) {
    if (wait_batch(p->pool, &level.encode[strip]) != work_ok)
        record_failure(p, pyramid_no_memory, "", ENOMEM);
    return current_status(p);
}

// The filled strip of a zoom is complete: its tiles are queued and the zoom below takes its half.
int flush_strip(pyramid* p, std::int32_t zoom, bool halved = false) {
    pyramid_level& level = p->levels[zoom];
    const std::int32_t strip = level.current;
    const bool last = level.tile_row == level.rows - 1;
    level.jobs[strip] = {p, zoom, level.strips[strip].get(), level.tile_row, level.filled};
    level.encode[strip] = {encode_tile, &level.jobs[strip], level.columns};
    if (submit_batch(p->pool, &level.encode[strip], false) != work_ok) {
        record_failure(p, pyramid_no_memory, "", ENOMEM);
        return pyramid_no_memory;
    }
    if (zoom > 0) {
        const std::int32_t steps = zoom - halved_into(zoom, p->config.max_zoom);
        pyramid_level& below = p->levels[zoom - steps];
        // A strip drawn in pieces was halved piece by piece (draw_pyramid_band).
        if (!halved) {
            if (below.filled == 0 && wait_strip(p, below, below.current) != pyramid_ok)
                return current_status(p);
            std::uint8_t* target =
                below.strips[below.current].get() + std::int64_t{below.filled} * below.width * 4;
            shrink_job job{p, &level, level.strips[strip].get(), level.filled, target, below.width};
            deep_shrink_job deep_job{p,           &level, level.strips[strip].get(), level.filled, target,
                                     below.width, steps};
            work_batch shrink{shrink_columns_of, &job, (below.width + shrink_columns - 1) / shrink_columns};
            if (steps > 1)
                shrink = {deep_shrink_columns_of, &deep_job,
                          (below.width + deep_shrink_columns - 1) / deep_shrink_columns};
            if (run_batch(p->pool, &shrink) != work_ok) {
                record_failure(p, pyramid_no_memory, "", ENOMEM);
                return pyramid_no_memory;
            }
        }
        const std::int32_t block = 1 << steps;
        below.filled += (level.filled + block - 1) / block;
        if (below.filled == tile || last) {
            if (const int status = flush_strip(p, zoom - steps); status != pyramid_ok) return status;
        }
    }
    level.tile_row += 1;
    level.filled = 0;
    level.current = (level.current + 1) % level.strip_count;
    return current_status(p);
}

}  // namespace

std::int32_t pyramid_top_zoom(std::int32_t width, std::int32_t height) {
    const std::int64_t side = std::max(width, height);
    std::int32_t zoom = 0;
    while ((tile << zoom) < side) ++zoom;
    return zoom;
}

std::int32_t pyramid_scaled_size(std::int32_t size, std::int32_t steps) {
    std::int64_t s = size;
    for (std::int32_t i = 0; i < steps; ++i) s = (s + 1) / 2;
    return static_cast<std::int32_t>(s);
}

std::int64_t pyramid_tile_places(std::int32_t width, std::int32_t height) {
    if (width <= 0 || height <= 0) return 0;
    const std::int32_t top = pyramid_top_zoom(width, height);
    std::int64_t places = 0;
    for (std::int32_t z = top; z >= 0; --z) {
        const std::int64_t w = pyramid_scaled_size(width, top - z), h = pyramid_scaled_size(height, top - z);
        places += ((w + tile - 1) / tile) * ((h + tile - 1) / tile);
    }
    return places;
}

std::uint64_t pyramid_memory(const pyramid_config& config) {
    if (config.width <= 0 || config.height <= 0) return 0;
    const std::int32_t top = pyramid_top_zoom(config.width, config.height);
    const std::uint64_t top_bytes = config.pixels == pyramid_pixels::indexed ? 1 : 4;
    std::uint64_t bytes = 2 * top_bytes * static_cast<std::uint64_t>(config.width) * tile;
    for (std::int32_t z = halved_into(top, config.max_zoom); z >= 0; z = halved_into(z, config.max_zoom))
        bytes += 2 * 4 * static_cast<std::uint64_t>(pyramid_scaled_size(config.width, top - z)) * tile;
    return bytes;
}

int write_pyramid_tile(pyramid* p, std::int32_t zoom, std::int32_t column, std::int32_t row,
                       const std::uint8_t* at, std::int64_t stride, std::int32_t rows) {
    if (p == nullptr || at == nullptr || zoom < 0 || zoom > p->top) return pyramid_bad_config;
    pyramid_level& level = p->levels[zoom];
    if (column < 0 || column >= level.columns || row < 0 || row >= level.rows) return pyramid_bad_config;
    // The zooms above the highest written are made only for those below.
    if (zoom > p->config.max_zoom) return pyramid_ok;
    const std::int64_t bytes = level.pixel_bytes;
    const std::int64_t width = std::min<std::int64_t>(tile, level.width - std::int64_t{column} * tile);
    const std::int64_t height = rows;
    if (region_empty(p, level, at, stride, width, height)) return pyramid_ok;

    // Edge tiles are padded to the full size with see-through pixels. A picture that fills its rectangle
    // may use every index, leaving none for the padding: its edge tiles are then written as RGBA.
    const bool pad = width < tile || height < tile;
    const bool as_rgba = bytes == 1 && pad && p->config.transparent < 0;
    const std::int64_t out_bytes = as_rgba ? 4 : bytes;
    std::unique_ptr<std::uint8_t[]> padded;
    const std::uint8_t* pixels = at;
    std::int64_t pixels_stride = stride;
    if (pad) {
        padded.reset(new (std::nothrow) std::uint8_t[static_cast<std::size_t>(tile_pixels * out_bytes)]);
        if (!padded) {
            record_failure(p, pyramid_no_memory, "", ENOMEM);
            return pyramid_no_memory;
        }
        const std::uint8_t clear = out_bytes == 1 ? static_cast<std::uint8_t>(p->config.transparent) : 0;
        std::memset(padded.get(), clear, static_cast<std::size_t>(tile_pixels * out_bytes));
        for (std::int64_t y = 0; y < height; ++y) {
            std::uint8_t* to = padded.get() + y * tile * out_bytes;
            const std::uint8_t* from = at + y * stride;
            if (!as_rgba) {
                std::memcpy(to, from, static_cast<std::size_t>(width * bytes));
                continue;
            }
            for (std::int64_t x = 0; x < width; ++x) std::memcpy(to + 4 * x, p->rgba_of_index[from[x]], 4);
        }
        pixels = padded.get();
        pixels_stride = tile * out_bytes;
    }

    const std::string column_folder =
        p->config.folder + "/" + std::to_string(zoom) + "/" + std::to_string(column);
    if (mkdir(column_folder.c_str(), 0777) != 0 && errno != EEXIST) {
        record_failure(p, pyramid_write_failed, column_folder, errno);
        return pyramid_write_failed;
    }
    const std::string path = p->config.folder + "/" + pyramid_tile_name(p->config, zoom, column, row);
    const int error_number = write_tile_file(p, out_bytes, path, pixels, pixels_stride);
    if (error_number != 0) {
        record_failure(p, pyramid_write_failed, path, error_number);
        return pyramid_write_failed;
    }
    level.written[static_cast<std::size_t>(row) * static_cast<std::size_t>(level.columns) +
                  static_cast<std::size_t>(column)] = 1;
    p->tiles_written.fetch_add(1, std::memory_order_relaxed);
    return pyramid_ok;
}

void append_pyramid_tile_name(picture_kind tile_kind, std::int32_t zoom, std::int32_t column,
                              std::int32_t row, std::string* name) {
    char numbers[40];
    char* at = numbers;
    for (const std::int32_t n : {zoom, column, row}) {
        if (at != numbers) *at++ = '/';
        at = std::to_chars(at, numbers + sizeof numbers, n).ptr;
    }
    name->append(numbers, at);
    name->append(picture_format_of(tile_kind).suffix);
}

void append_pyramid_tile_name(const pyramid_config& config, std::int32_t zoom, std::int32_t column,
                              std::int32_t row, std::string* name) {
    append_pyramid_tile_name(config.tile_kind, zoom, column, row, name);
}

std::string pyramid_tile_name(const pyramid_config& config, std::int32_t zoom, std::int32_t column,
                              std::int32_t row) {
    std::string name;
    append_pyramid_tile_name(config, zoom, column, row, &name);
    return name;
}

namespace {

// Packed rows halved `steps` times at once (1 to most_steps_at_once), a few result rows a task.
struct shrink_in_pieces {
    const pyramid* owner;
    pyramid_level from;  // the source's width and pixel kind
    const std::uint8_t* source;
    std::int32_t source_rows;
    std::int32_t steps;
    std::uint8_t* target;
    std::int32_t target_width;
    std::int64_t piece_rows;  // of the result
};

void shrink_piece(void* context, std::int64_t piece) {
    const auto* s = static_cast<const shrink_in_pieces*>(context);
    const std::int64_t first = piece * s->piece_rows << s->steps;
    const auto rows =
        static_cast<std::int32_t>(std::min<std::int64_t>(s->piece_rows << s->steps, s->source_rows - first));
    const std::uint8_t* source = s->source + first * s->from.width * s->from.pixel_bytes;
    std::uint8_t* target = s->target + piece * s->piece_rows * s->target_width * 4;
    if (s->steps == 1) {
        shrink_job job{s->owner, &s->from, source, rows, target, s->target_width};
        for (std::int64_t chunk = 0; chunk * shrink_columns < s->target_width; ++chunk)
            shrink_columns_of(&job, chunk);
        return;
    }
    deep_shrink_job job{s->owner, &s->from, source, rows, target, s->target_width, s->steps};
    for (std::int64_t chunk = 0; chunk * deep_shrink_columns < s->target_width; ++chunk)
        deep_shrink_columns_of(&job, chunk);
}

}  // namespace

int shrink_pyramid_rows(const pyramid* p, std::int32_t from_pixel_bytes, std::int32_t from_width,
                        const std::uint8_t* source, std::int32_t source_rows, std::int32_t steps,
                        std::uint8_t* target, std::int32_t target_width) {
    if (p == nullptr || source == nullptr || target == nullptr || steps < 1 || steps > 30 ||
        from_width <= 0 || source_rows <= 0 || target_width <= 0 ||
        (from_pixel_bytes != 1 && from_pixel_bytes != 4))
        return pyramid_bad_config;
    try {
        // Every way of grouping the steps gives the same pixels; the builder's is the most at once first.
        const std::int32_t now = std::min(steps, most_steps_at_once);
        std::unique_ptr<std::uint8_t[]> between;
        std::uint8_t* into = target;
        std::int32_t into_width = target_width;
        const std::int32_t into_rows = pyramid_scaled_size(source_rows, now);
        if (now < steps) {
            into_width = pyramid_scaled_size(from_width, now);
            between.reset(
                new (std::nothrow)
                    std::uint8_t[static_cast<std::size_t>(std::int64_t{into_width} * into_rows * 4)]);
            if (!between) return pyramid_no_memory;
            into = between.get();
        }
        shrink_in_pieces pieces{p, {}, source, source_rows, now, into, into_width, 0};
        pieces.from.width = from_width;
        pieces.from.pixel_bytes = from_pixel_bytes;
        // About sixteen tasks, each of whole rows of the result.
        pieces.piece_rows = std::max<std::int64_t>(1, (into_rows + 15) / 16);
        work_batch batch{shrink_piece, &pieces, (into_rows + pieces.piece_rows - 1) / pieces.piece_rows};
        if (run_batch(p->pool, &batch) != work_ok) return pyramid_no_memory;
        if (now == steps) return pyramid_ok;
        return shrink_pyramid_rows(p, 4, into_width, into, into_rows, steps - now, target, target_width);
    } catch (...) {
        return pyramid_no_memory;
    }
}

int create_pyramid(const pyramid_config& config, work_pool* pool, pyramid_handle* out) {
    if (out == nullptr) return pyramid_bad_config;
    if (config.width <= 0 || config.height <= 0 || pool == nullptr || config.transparent > 255 ||
        (config.pixels == pyramid_pixels::indexed && config.palette == nullptr)) {
        return pyramid_bad_config;
    }
    // Four bytes a pixel across the top zoom must stay addressable.
    if (config.width > INT32_MAX / 4) return pyramid_bad_config;
    try {
        pyramid_handle p(new (std::nothrow) pyramid{});
        if (!p) return pyramid_no_memory;
        p->config = config;
        p->pool = pool;
        p->top = pyramid_top_zoom(config.width, config.height);
        p->status = pyramid_ok;
        p->levels.reset(new (std::nothrow) pyramid_level[static_cast<std::size_t>(p->top) + 1]());
        if (!p->levels) return pyramid_no_memory;
        for (int i = 0; i < 768; ++i)
            p->colours[i] = static_cast<std::uint8_t>(
                std::min<std::uint32_t>(config.palette ? config.palette[i] * 4u : 0, 255));
        for (int i = 0; i < 256; ++i) {
            const bool clear = i == config.transparent;
            for (int c = 0; c < 3; ++c) p->rgba_of_index[i][c] = clear ? 0 : p->colours[3 * i + c];
            p->rgba_of_index[i][3] = clear ? 0 : 255;
        }
        for (std::int32_t z = 0; z <= p->top; ++z) {
            pyramid_level& level = p->levels[z];
            level.width = pyramid_scaled_size(config.width, p->top - z);
            level.height = pyramid_scaled_size(config.height, p->top - z);
            level.columns = static_cast<std::int32_t>((level.width + tile - 1) / tile);
            level.rows = static_cast<std::int32_t>((level.height + tile - 1) / tile);
            level.pixel_bytes = z == p->top && config.pixels == pyramid_pixels::indexed ? 1 : 4;
            // Two strips of each zoom kept, so that one is filled while the other's tiles are encoded; none
            // of the zooms skipped over. Each row of a strip is drawn or halved into before it is read, so
            // the strips are not cleared: a run that draws little (an update) touches few of their pages.
            level.strip_count = zoom_kept(p->top, z, config.max_zoom) ? 2 : 0;
            const auto strip_bytes =
                static_cast<std::size_t>(std::int64_t{level.width} * level.pixel_bytes * tile);
            for (std::int32_t s = 0; s < level.strip_count; ++s) {
                level.strips[s] = allocate_image_unfilled(strip_bytes);
                if (!level.strips[s]) return pyramid_no_memory;
            }
            const auto places =
                static_cast<std::size_t>(level.columns) * static_cast<std::size_t>(level.rows);
            level.written.reset(new (std::nothrow) std::uint8_t[places]());
            if (!level.written) return pyramid_no_memory;
            const std::string folder = config.folder + "/" + std::to_string(z);
            if (z <= config.max_zoom && mkdir(folder.c_str(), 0777) != 0 && errno != EEXIST) {
                p->error_path = folder;
                p->error_number = errno;
                *out = std::move(p);
                return pyramid_write_failed;
            }
        }
        *out = std::move(p);
        return pyramid_ok;
    } catch (...) {
        return pyramid_no_memory;
    }
}

int next_pyramid_band(pyramid* p, pyramid_band* band) {
    if (p == nullptr || band == nullptr) return pyramid_bad_config;
    pyramid_level& level = p->levels[p->top];
    if (p->next_row >= level.height) return pyramid_bad_config;
    if (const int status = wait_strip(p, level, level.current); status != pyramid_ok) return status;
    if (p->aborted.load()) return pyramid_aborted;
    band->rows = level.strips[level.current].get();
    band->stride = std::int64_t{level.width} * level.pixel_bytes;
    band->y_begin = p->next_row;
    band->y_end =
        static_cast<std::int32_t>(std::min<std::int64_t>(std::int64_t{p->next_row} + tile, level.height));
    return pyramid_ok;
}

int commit_pyramid_band(pyramid* p) {
    if (p == nullptr) return pyramid_bad_config;
    pyramid_level& level = p->levels[p->top];
    if (p->next_row >= level.height) return pyramid_bad_config;
    const auto rows = static_cast<std::int32_t>(std::min<std::int64_t>(tile, level.height - p->next_row));
    p->next_row += rows;
    level.filled = rows;
    try {
        return flush_strip(p, p->top);
    } catch (...) {
        record_failure(p, pyramid_no_memory, "", ENOMEM);
        return pyramid_no_memory;
    }
}

namespace {

// The smallest piece a band is drawn in: eight rows, so that up to three halvings at once stay within it.
constexpr std::int32_t least_piece_rows = 8;
constexpr std::int32_t most_pieces = tile / least_piece_rows;

struct band_pieces {
    pyramid* owner;
    const pyramid_drawer* drawer;
    pyramid_band band;
    const pyramid_level* top;
    std::uint8_t* below;  // the row of the zoom below where this band's halving goes; null: not halved here
    std::int32_t below_width;
    std::int32_t steps;
    int status[most_pieces];
};

void draw_band_piece(void* context, std::int64_t piece) {
    auto* b = static_cast<band_pieces*>(context);
    const std::int32_t piece_rows = b->drawer->piece_rows;
    const std::int32_t from = b->band.y_begin + static_cast<std::int32_t>(piece) * piece_rows;
    const std::int32_t to = std::min(from + piece_rows, b->band.y_end);
    std::uint8_t* rows = b->band.rows + std::int64_t{from - b->band.y_begin} * b->band.stride;
    b->status[piece] = b->drawer->draw(b->drawer->context, from, to, rows, b->band.stride);
    if (b->status[piece] != 0 || b->below == nullptr) return;
    const std::int64_t below_stride = std::int64_t{b->below_width} * 4;
    std::uint8_t* target = b->below + ((from - b->band.y_begin) >> b->steps) * below_stride;
    if (b->steps == 1) {
        halve_rows(b->owner, b->top->pixel_bytes, rows, b->band.stride, b->top->width, to - from, 0,
                   b->below_width, target, below_stride);
        return;
    }
    deep_shrink_job job{b->owner, b->top, rows, to - from, target, b->below_width, b->steps};
    for (std::int64_t chunk = 0; chunk * deep_shrink_columns < b->below_width; ++chunk)
        deep_shrink_columns_of(&job, chunk);
}

}  // namespace

int draw_pyramid_band(pyramid* p, const pyramid_drawer& drawer, int* draw_status) {
    if (p == nullptr || drawer.draw == nullptr || draw_status == nullptr) return pyramid_bad_config;
    *draw_status = 0;
    // Pieces of a multiple of eight rows; any other count draws the band whole, on one thread.
    pyramid_drawer pieces_of = drawer;
    const bool shared = drawer.piece_rows >= least_piece_rows && drawer.piece_rows % least_piece_rows == 0;
    if (!shared) pieces_of.piece_rows = tile;
    band_pieces pieces{p, &pieces_of, {}, &p->levels[p->top], nullptr, 0, 0, {}};
    if (const int status = next_pyramid_band(p, &pieces.band); status != pyramid_ok) return status;
    const std::int32_t rows = pieces.band.y_end - pieces.band.y_begin;
    const std::int64_t count = (rows + pieces_of.piece_rows - 1) / pieces_of.piece_rows;
    if (shared && p->top > 0) {
        // The zoom below is halved into piece by piece, once its strip's earlier tiles are encoded.
        const std::int32_t into = halved_into(p->top, p->config.max_zoom);
        pyramid_level& below = p->levels[into];
        if (below.filled == 0 && wait_strip(p, below, below.current) != pyramid_ok) return current_status(p);
        pieces.below = below.strips[below.current].get() + std::int64_t{below.filled} * below.width * 4;
        pieces.below_width = below.width;
        pieces.steps = p->top - into;
    }
    work_batch batch{draw_band_piece, &pieces, count};
    if (run_batch(p->pool, &batch) != work_ok) {
        record_failure(p, pyramid_no_memory, "", ENOMEM);
        return pyramid_no_memory;
    }
    for (std::int64_t i = 0; i < count; ++i) {
        if (pieces.status[i] != 0) {
            *draw_status = pieces.status[i];
            return pyramid_draw_failed;
        }
    }
    p->next_row += rows;
    p->levels[p->top].filled = rows;
    try {
        return flush_strip(p, p->top, pieces.below != nullptr);
    } catch (...) {
        record_failure(p, pyramid_no_memory, "", ENOMEM);
        return pyramid_no_memory;
    }
}

int finish_pyramid(pyramid* p) {
    if (p == nullptr) return pyramid_bad_config;
    for (std::int32_t z = 0; z <= p->top; ++z) {
        for (std::int32_t s = 0; s < p->levels[z].strip_count; ++s) (void)wait_strip(p, p->levels[z], s);
    }
    if (p->aborted.load()) return pyramid_aborted;
    const int status = current_status(p);
    if (status != pyramid_ok) return status;
    return p->next_row == p->levels[p->top].height ? pyramid_ok : pyramid_bad_config;
}

void abort_pyramid(pyramid* p) {
    if (p != nullptr) p->aborted.store(true);
}

void release_pyramid(pyramid* p) {
    if (p == nullptr || !p->levels) return;
    abort_pyramid(p);
    (void)finish_pyramid(p);
}

void pyramid_deleter::operator()(pyramid* p) const noexcept {
    release_pyramid(p);
    delete p;
}
