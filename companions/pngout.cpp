#include "pngout.h"

#include <libdeflate.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <new>

#include "common.h"

namespace {

constexpr std::uint8_t signature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
// Deflate's window: a piece primed with this much of the bytes before it finds every match one stream
// would have found.
constexpr std::int64_t window_size = 32 * 1024;
// zlib takes at most this many bytes at a time.
constexpr std::int64_t zlib_step = std::int64_t{1} << 30;
// The longest chunk this writer makes.
constexpr std::int64_t chunk_most = std::int64_t{1} << 30;

}  // namespace

// One piece of the rows: its filtered bytes after the window it is primed with, and what deflate made of
// them. The writer's thread fills it and hands it to the pool; the worker that compresses it touches
// nothing else, and the writer reads its results only after wait_batch has returned.
struct png_piece {
    z_stream stream{};
    bool stream_ready = false;
    const png_writer* owner = nullptr;
    std::unique_ptr<std::uint8_t[]> input;  // window_size of priming, then the rows
    std::int64_t primed = 0;                // bytes of priming in front
    std::int64_t bytes = 0;                 // bytes of rows after it
    std::int64_t rows = 0;
    std::unique_ptr<std::uint8_t[]> output;
    std::int64_t output_capacity = 0;
    std::int64_t output_bytes = 0;
    std::uint32_t adler = 1;  // of the rows' bytes
    std::int64_t number = 0;
    bool last = false;
    bool busy = false;  // handed out and not yet written
    bool queued = false;
    int status = io_ok;
    const char* message = "";
    work_batch batch;

    ~png_piece() {
        if (stream_ready) deflateEnd(&stream);
    }
};

void png_piece_deleter::operator()(png_piece* pieces) const noexcept { delete[] pieces; }

namespace {

std::int64_t colour_bits(const png_layout& layout) {
    switch (layout.colour) {
        case png_colour::palette:
            return layout.bit_depth;
        case png_colour::rgb:
            return 24;
        case png_colour::rgba:
            return 32;
    }
    return 8;
}

std::int64_t filtered_row(const png_writer& w) { return w.packed_row + 1; }

std::int64_t input_capacity(const png_writer& w) { return window_size + w.rows_a_piece * filtered_row(w); }

// Room for a piece's deflated bytes: zlib's bound for the worst case, and a little for the flush marker.
std::int64_t output_room(std::int64_t bytes) {
    return bytes + bytes / 4096 + bytes / 16384 + bytes / 33554432 + 64;
}

void fail(png_writer* w, int status, const char* message) {
    if (w->status != io_ok) return;
    w->status = status;
    std::strncpy(w->why.message, message, sizeof w->why.message - 1);
    w->why.message[sizeof w->why.message - 1] = '\0';
}

// Grows the piece's output to at least `room` bytes, keeping what it holds: whether it could.
bool grow_output(png_piece* piece, std::int64_t room) {
    std::unique_ptr<std::uint8_t[]> bigger(new (std::nothrow) std::uint8_t[static_cast<std::size_t>(room)]);
    if (!bigger) return false;
    if (piece->output_bytes > 0)
        std::memcpy(bigger.get(), piece->output.get(), static_cast<std::size_t>(piece->output_bytes));
    piece->output = std::move(bigger);
    piece->output_capacity = room;
    return true;
}

// Each thread's compressors for pictures of one piece, one a level, kept from one picture to the next (a
// tile set or a pyramid writes thousands of them, palette and RGBA tiles at two levels in turn).
struct whole_compressors {
    libdeflate_compressor* at_level[10] = {};
    ~whole_compressors() {
        for (libdeflate_compressor* c : at_level) libdeflate_free_compressor(c);
    }
};

libdeflate_compressor* compressor_at(std::int32_t level) {
    thread_local whole_compressors kept;
    const std::int32_t at = std::clamp(level, 0, 9);  // begin_png clamps it already
    libdeflate_compressor*& c = kept.at_level[at];
    if (c == nullptr) c = libdeflate_alloc_compressor(at);
    return c;
}

// A picture of one piece is deflated in one call with libdeflate: about half zlib's time for the same
// bytes at the same level. A picture of more pieces goes through zlib, whose pieces can be primed with
// the bytes before them.
void compress_whole(png_piece* piece) {
    libdeflate_compressor* compressor = compressor_at(piece->owner->layout.level);
    if (compressor == nullptr) {
        piece->status = png_no_memory;
        piece->message = "not enough memory";
        return;
    }
    const std::uint8_t* data = piece->input.get() + piece->primed;
    const auto size = static_cast<std::size_t>(piece->bytes);
    piece->adler = libdeflate_adler32(1, data, size);
    const auto bound = static_cast<std::int64_t>(libdeflate_deflate_compress_bound(compressor, size));
    if (piece->output_capacity < bound && !grow_output(piece, bound)) {
        piece->status = png_no_memory;
        piece->message = "not enough memory";
        return;
    }
    piece->output_bytes = static_cast<std::int64_t>(libdeflate_deflate_compress(
        compressor, data, size, piece->output.get(), static_cast<std::size_t>(piece->output_capacity)));
    if (piece->output_bytes == 0) {
        piece->status = io_failed;
        piece->message = "the compressor failed";
    }
}

// Deflates one piece: its rows after the priming, ended by a sync flush, or by the stream's end for the
// last piece. Runs on a worker; its result is the piece's status.
void compress_piece(void* context, std::int64_t) {
    auto* piece = static_cast<png_piece*>(context);
    piece->status = io_ok;
    piece->output_bytes = 0;
    if (piece->owner->sharing.failing_piece == piece->number) {
        piece->status = io_failed;
        piece->message = "the compressor failed";
        return;
    }
    if (!piece->stream_ready) {
        compress_whole(piece);
        return;
    }
    z_stream& z = piece->stream;
    const std::uint8_t* data = piece->input.get() + piece->primed;
    if (deflateReset(&z) != Z_OK ||
        (piece->primed > 0 &&
         deflateSetDictionary(&z, piece->input.get(), static_cast<uInt>(piece->primed)) != Z_OK)) {
        piece->status = io_failed;
        piece->message = "the compressor failed";
        return;
    }
    // libdeflate's checksum is the same number as zlib's, in a fraction of its time.
    piece->adler = libdeflate_adler32(1, data, static_cast<std::size_t>(piece->bytes));
    std::int64_t left = piece->bytes;
    const int end = piece->last ? Z_FINISH : Z_SYNC_FLUSH;
    for (;;) {
        const std::int64_t step = std::min(left, zlib_step);
        z.next_in = const_cast<Bytef*>(data);
        z.avail_in = static_cast<uInt>(step);
        const int flush = step == left ? end : Z_NO_FLUSH;
        int result = Z_OK;
        for (;;) {
            if (piece->output_bytes == piece->output_capacity &&
                !grow_output(piece, 2 * piece->output_capacity + 64)) {
                piece->status = png_no_memory;
                piece->message = "not enough memory";
                return;
            }
            const std::int64_t room = std::min(piece->output_capacity - piece->output_bytes, zlib_step);
            z.next_out = piece->output.get() + piece->output_bytes;
            z.avail_out = static_cast<uInt>(room);
            result = deflate(&z, flush);
            piece->output_bytes += room - static_cast<std::int64_t>(z.avail_out);
            if (result == Z_STREAM_ERROR) {
                piece->status = io_failed;
                piece->message = "the compressor failed";
                return;
            }
            if (z.avail_in > 0 || z.avail_out == 0) continue;
            if (flush == Z_FINISH && result != Z_STREAM_END) continue;
            break;
        }
        data += step;
        left -= step;
        if (left == 0) return;
    }
}

bool put_bytes(png_writer* w, const void* bytes, std::int64_t count) {
    if (count == 0 || w->status != io_ok) return w->status == io_ok;
    errno = 0;
    if (std::fwrite(bytes, 1, static_cast<std::size_t>(count), w->fp) == static_cast<std::size_t>(count))
        return true;
    fail(w, io_failed, std::strerror(errno != 0 ? errno : EIO));
    return false;
}

// One chunk whose data is the concatenation of the parts.
struct chunk_part {
    const std::uint8_t* bytes;
    std::int64_t count;
};
bool put_chunk(png_writer* w, const char* type, const chunk_part* parts, int part_count) {
    std::int64_t length = 0;
    for (int i = 0; i < part_count; ++i) length += parts[i].count;
    std::uint8_t head[8];
    write_int32_be_buf(head, static_cast<std::int32_t>(length));
    std::memcpy(head + 4, type, 4);
    uLong crc = crc32(0, head + 4, 4);
    for (int i = 0; i < part_count; ++i)
        crc = crc32_z(crc, parts[i].bytes, static_cast<std::size_t>(parts[i].count));
    std::uint8_t tail[4];
    write_int32_be_buf(tail, static_cast<std::int32_t>(crc));
    if (!put_bytes(w, head, 8)) return false;
    for (int i = 0; i < part_count; ++i) {
        if (!put_bytes(w, parts[i].bytes, parts[i].count)) return false;
    }
    return put_bytes(w, tail, 4);
}

bool put_header(png_writer* w) {
    const png_layout& l = w->layout;
    std::uint8_t ihdr[13];
    write_int32_be_buf(ihdr, l.width);
    write_int32_be_buf(ihdr + 4, l.height);
    ihdr[8] = static_cast<std::uint8_t>(l.bit_depth);
    ihdr[9] = l.colour == png_colour::palette ? 3 : l.colour == png_colour::rgb ? 2 : 6;
    ihdr[10] = ihdr[11] = ihdr[12] = 0;
    const chunk_part head{ihdr, 13};
    if (!put_bytes(w, signature, 8) || !put_chunk(w, "IHDR", &head, 1)) return false;
    if (l.colour != png_colour::palette) return true;
    const chunk_part plte{l.colours, 3 * std::int64_t{l.colour_count}};
    if (!put_chunk(w, "PLTE", &plte, 1)) return false;
    if (l.alpha == nullptr || l.alpha_count == 0) return true;
    const chunk_part trns{l.alpha, l.alpha_count};
    return put_chunk(w, "tRNS", &trns, 1);
}

// The two bytes before deflate's data: a 32 KiB window, the level's class, and the check bits.
void zlib_head(std::int32_t level, std::uint8_t* head) {
    const int level_class = level <= 1 ? 0 : level <= 5 ? 1 : level == 6 ? 2 : 3;
    head[0] = 0x78;
    head[1] = static_cast<std::uint8_t>(level_class << 6);
    head[1] = static_cast<std::uint8_t>(head[1] + (31 - (head[0] * 256 + head[1]) % 31));
}

// Waits for the piece and writes what it made as an IDAT chunk, the zlib head before the first and the
// checksum after the last.
void collect(png_writer* w, png_piece* piece) {
    if (!piece->busy) return;
    // The workers take the pieces oldest first, so the one wanted now is likely being compressed: compress
    // the later ones no worker has taken meanwhile, rather than wait idle.
    for (std::int32_t later = 1; piece->queued && later < w->sharing.slots; ++later) {
        png_piece* next = w->pieces.get() + (piece->number + later) % w->sharing.slots;
        if (next->busy && next->queued && next->number > piece->number &&
            !help_while_waiting(w->sharing.pool, &piece->batch, &next->batch))
            break;
    }
    if (piece->queued && wait_batch(w->sharing.pool, &piece->batch) != work_ok && piece->status == io_ok) {
        piece->status = io_failed;
        piece->message = "the compressor failed";
    }
    piece->busy = piece->queued = false;
    ++w->written_pieces;
    if (piece->status != io_ok) {
        fail(w, piece->status, piece->message);
        return;
    }
    if (w->status != io_ok) return;
    w->adler = static_cast<std::uint32_t>(adler32_combine64(w->adler, piece->adler, piece->bytes));
    std::uint8_t head[2];
    zlib_head(w->layout.level, head);
    std::uint8_t check[4];
    write_int32_be_buf(check, static_cast<std::int32_t>(w->adler));
    std::int64_t at = 0;
    bool first = piece->number == 0;
    do {
        const std::int64_t count = std::min(piece->output_bytes - at, chunk_most);
        const bool final_chunk = at + count == piece->output_bytes;
        chunk_part parts[3];
        int n = 0;
        if (first) parts[n++] = {head, 2};
        parts[n++] = {piece->output.get() + at, count};
        if (final_chunk && piece->last) parts[n++] = {check, 4};
        if (!put_chunk(w, "IDAT", parts, n)) return;
        first = false;
        at += count;
    } while (at < piece->output_bytes);
}

// Hands the filled piece to the pool (or compresses it here) and keeps its last window of bytes for
// the next piece.
void dispatch(png_writer* w, png_piece* piece) {
    piece->last = w->rows_done == w->layout.height;
    // The last piece primes none after it (a picture of one piece, every tile, is only that).
    if (!piece->last) {
        const std::int64_t total = piece->primed + piece->bytes;
        w->window_bytes = std::min(total, window_size);
        std::memcpy(w->window.get(), piece->input.get() + total - w->window_bytes,
                    static_cast<std::size_t>(w->window_bytes));
    }
    ++w->piece_count;
    piece->busy = true;
    piece->queued = false;
    piece->batch = work_batch{};
    piece->batch.run = compress_piece;
    piece->batch.context = piece;
    piece->batch.count = 1;
    if (w->sharing.pool != nullptr && !w->sharing.pool->threads.empty() &&
        submit_batch(w->sharing.pool, &piece->batch, false) == work_ok) {
        piece->queued = true;
    } else {
        compress_piece(piece, 0);
    }
    ++w->next_piece;
}

// The piece the next row goes into, primed with the window when it starts: null after a failure.
png_piece* current_piece(png_writer* w) {
    png_piece* piece = w->pieces.get() + w->next_piece % w->sharing.slots;
    if (piece->busy) collect(w, piece);
    if (w->status != io_ok) return nullptr;
    if (piece->number != w->next_piece) {
        piece->number = w->next_piece;
        piece->rows = piece->bytes = 0;
        piece->primed = w->window_bytes;
        std::memcpy(piece->input.get(), w->window.get(), static_cast<std::size_t>(w->window_bytes));
    }
    return piece;
}

// Stores one row as PNG has it: indexes packed from the high bits, red before blue.
void pack_row(const png_layout& l, const std::uint8_t* from, std::int64_t packed, std::uint8_t* to) {
    if (l.colour == png_colour::palette && l.bit_depth < 8) {
        // Indexes gathered into a byte from its high bits; the last byte's spare bits stay zero.
        const unsigned bits = static_cast<unsigned>(l.bit_depth);
        const unsigned mask = (1u << bits) - 1;
        unsigned byte = 0, filled = 0;
        std::int64_t at = 0;
        for (std::int64_t x = 0; x < l.width; ++x) {
            byte = (byte << bits) | (from[x] & mask);
            filled += bits;
            if (filled == 8) {
                to[at++] = static_cast<std::uint8_t>(byte);
                byte = filled = 0;
            }
        }
        if (filled > 0) to[at] = static_cast<std::uint8_t>(byte << (8 - filled));
        return;
    }
    if (l.colour == png_colour::rgb && l.bgr) {
        for (std::int64_t x = 0; x < l.width; ++x) {
            to[3 * x] = from[3 * x + 2];
            to[3 * x + 1] = from[3 * x + 1];
            to[3 * x + 2] = from[3 * x];
        }
        return;
    }
    std::memcpy(to, from, static_cast<std::size_t>(packed));
}

int paeth(int a, int b, int c) {
    const int p = a + b - c;
    const int pa = p > a ? p - a : a - p;
    const int pb = p > b ? p - b : b - p;
    const int pc = p > c ? p - c : c - p;
    if (pa <= pb && pa <= pc) return a;
    return pb <= pc ? b : c;
}

// Filters the packed row (the one above in `above`, zeros for the first) into out[0] (the filter's
// number) and out[1..].
void apply_filter(png_filter filter, const std::uint8_t* row, const std::uint8_t* above, std::int64_t n,
                  std::int64_t bpp, std::uint8_t* out) {
    // The first pixel has no left neighbour (taken as zeros): its bytes are done apart, so that the loops
    // over the rest need no test per byte.
    std::uint8_t* d = out + 1;
    const std::int64_t first = std::min(bpp, n);
    switch (filter) {
        case png_filter::sub:
            out[0] = 1;
            std::memcpy(d, row, static_cast<std::size_t>(first));
            for (std::int64_t i = first; i < n; ++i) d[i] = static_cast<std::uint8_t>(row[i] - row[i - bpp]);
            return;
        case png_filter::up:
            out[0] = 2;
            for (std::int64_t i = 0; i < n; ++i) d[i] = static_cast<std::uint8_t>(row[i] - above[i]);
            return;
        case png_filter::average:
            out[0] = 3;
            for (std::int64_t i = 0; i < first; ++i) d[i] = static_cast<std::uint8_t>(row[i] - above[i] / 2);
            for (std::int64_t i = first; i < n; ++i)
                d[i] = static_cast<std::uint8_t>(row[i] - (row[i - bpp] + above[i]) / 2);
            return;
        case png_filter::paeth:
            out[0] = 4;
            // With no left neighbour Paeth's predictor is the byte above.
            for (std::int64_t i = 0; i < first; ++i) d[i] = static_cast<std::uint8_t>(row[i] - above[i]);
            for (std::int64_t i = first; i < n; ++i)
                d[i] = static_cast<std::uint8_t>(row[i] - paeth(row[i - bpp], above[i], above[i - bpp]));
            return;
        default:
            out[0] = 0;
            std::memcpy(d, row, static_cast<std::size_t>(n));
            return;
    }
}

std::uint64_t signed_sum(const std::uint8_t* bytes, std::int64_t n) {
    std::uint64_t sum = 0;
    for (std::int64_t i = 0; i < n; ++i) sum += bytes[i] < 128 ? bytes[i] : 256 - bytes[i];
    return sum;
}

png_filter chosen_filter(const png_layout& l) {
    if (l.filter != png_filter::standard) return l.filter;
    return l.colour == png_colour::palette ? png_filter::none : png_filter::adaptive;
}

void filter_row(png_writer* w, const std::uint8_t* source, std::uint8_t* out) {
    const std::int64_t n = w->packed_row;
    std::uint8_t* row = w->rows.get() + (w->rows_done % 2) * n;
    const std::uint8_t* above = w->rows.get() + ((w->rows_done + 1) % 2) * n;
    const png_filter filter = chosen_filter(w->layout);
    if (filter == png_filter::none) {
        out[0] = 0;
        pack_row(w->layout, source, n, out + 1);
        return;
    }
    pack_row(w->layout, source, n, row);
    if (filter != png_filter::adaptive) {
        apply_filter(filter, row, above, n, w->pixel_bytes, out);
        return;
    }
    // The adaptive choice: none, sub, up, average and Paeth, the one whose bytes are smallest as signed
    // (the first of them on a tie). A row of zeros (see-through pixels) sums to 0 as it is: none.
    if (bytes_all_zero(row, n)) {
        out[0] = 0;
        std::memset(out + 1, 0, static_cast<std::size_t>(n));
        return;
    }
    const png_filter order[5] = {png_filter::none, png_filter::sub, png_filter::up, png_filter::average,
                                 png_filter::paeth};
    std::uint64_t best = UINT64_MAX;
    int best_index = 0;
    for (int f = 0; f < 5; ++f) {
        std::uint8_t* candidate = w->trial.get() + f * (n + 1);
        apply_filter(order[f], row, above, n, w->pixel_bytes, candidate);
        const std::uint64_t sum = signed_sum(candidate + 1, n);
        if (sum < best) best = sum, best_index = f;
        if (best == 0) break;  // no later filter can do better
    }
    std::memcpy(out, w->trial.get() + best_index * (n + 1), static_cast<std::size_t>(n + 1));
}

bool layout_fits(const png_layout& l) {
    if (l.width <= 0 || l.height <= 0) return false;
    if (l.colour != png_colour::palette) return l.bit_depth == 8;
    const int depth = l.bit_depth;
    if (depth != 1 && depth != 2 && depth != 4 && depth != 8) return false;
    if (l.colours == nullptr || l.colour_count < 1 || l.colour_count > (1 << depth) || l.colour_count > 256)
        return false;
    return l.alpha == nullptr || (l.alpha_count >= 0 && l.alpha_count <= l.colour_count);
}

}  // namespace

std::uint64_t png_piece_memory(const png_layout& layout, std::int64_t piece_rows) {
    const std::int64_t width =
        std::max<std::int64_t>(layout.width, 0);  // no row of a picture PNG cannot hold
    const std::int64_t row = (width * colour_bits(layout) + 7) / 8 + 1;
    const std::int64_t rows = piece_rows > 0 ? piece_rows : std::max<std::int64_t>(1, png_piece_bytes / row);
    const std::int64_t input = window_size + rows * row;
    // zlib's state at the default memory level: the window twice, the hash tables and the pending buffer.
    constexpr std::uint64_t deflate_state = 268 * 1024;
    return static_cast<std::uint64_t>(input + output_room(input)) + deflate_state;
}

int begin_png(std::FILE* fp, const png_layout& layout, const png_pieces& sharing, png_writer* writer) {
    if (writer == nullptr) return io_failed;
    discard_png(writer);
    if (fp == nullptr || !layout_fits(layout)) return io_failed;
    png_writer& w = *writer;
    w.fp = fp;
    w.layout = layout;
    w.sharing = sharing;
    w.sharing.slots = std::max(1, sharing.slots);
    w.layout.level = std::clamp(layout.level, 0, 9);
    w.packed_row = (std::int64_t{layout.width} * colour_bits(layout) + 7) / 8;
    w.pixel_bytes = static_cast<std::int32_t>(std::max<std::int64_t>(1, colour_bits(layout) / 8));
    w.rows_a_piece = sharing.piece_rows > 0 ? sharing.piece_rows
                                            : std::max<std::int64_t>(1, png_piece_bytes / filtered_row(w));
    w.rows_a_piece = std::min<std::int64_t>(w.rows_a_piece, layout.height);
    const auto n = static_cast<std::size_t>(w.packed_row);
    const png_filter filter = chosen_filter(w.layout);
    w.rows.reset(new (std::nothrow) std::uint8_t[filter == png_filter::none ? 0 : 2 * n]());
    w.trial.reset(new (std::nothrow) std::uint8_t[filter == png_filter::adaptive ? 5 * (n + 1) : 0]);
    w.window.reset(new (std::nothrow) std::uint8_t[window_size]);
    w.pieces.reset(new (std::nothrow) png_piece[static_cast<std::size_t>(w.sharing.slots)]);
    if (!w.rows || !w.trial || !w.window || !w.pieces) {
        fail(&w, png_no_memory, "not enough memory");
        return png_no_memory;
    }
    const int strategy = filter == png_filter::none ? Z_DEFAULT_STRATEGY : Z_FILTERED;
    // One piece holds the whole picture: it needs no zlib stream (see compress_whole).
    const bool whole = w.rows_a_piece == layout.height;
    // The pieces are asked for, not owed: when memory runs out after the first, the writer goes on with
    // those it has, as one piece at a time is enough.
    for (std::int32_t s = 0; s < w.sharing.slots; ++s) {
        png_piece& piece = w.pieces.get()[s];
        piece.owner = writer;
        piece.number = -1;
        piece.input.reset(new (std::nothrow) std::uint8_t[static_cast<std::size_t>(input_capacity(w))]);
        int made = Z_MEM_ERROR;
        if (piece.input && grow_output(&piece, output_room(input_capacity(w))))
            made = whole ? Z_OK : deflateInit2(&piece.stream, w.layout.level, Z_DEFLATED, -15, 8, strategy);
        if (made == Z_OK) {
            piece.stream_ready = !whole;
            continue;
        }
        if (made == Z_MEM_ERROR && s > 0) {
            w.sharing.slots = s;
            break;
        }
        fail(&w, made == Z_MEM_ERROR ? png_no_memory : io_failed,
             made == Z_MEM_ERROR ? "not enough memory" : "the compressor failed");
        return w.status;
    }
    w.started = true;
    if (!put_header(&w)) return w.status;
    return io_ok;
}

int write_png_rows(png_writer* writer, const std::uint8_t* first, std::int64_t stride, std::int64_t count) {
    if (writer == nullptr || !writer->started || (first == nullptr && count > 0)) return io_failed;
    png_writer& w = *writer;
    if (w.status != io_ok) return w.status;
    if (count < 0 || count > w.layout.height - w.rows_done) {
        fail(&w, io_failed, "more rows than the picture has");
        return w.status;
    }
    for (std::int64_t i = 0; i < count; ++i) {
        png_piece* piece = current_piece(&w);
        if (piece == nullptr) return w.status;
        filter_row(&w, first + i * stride, piece->input.get() + piece->primed + piece->bytes);
        piece->bytes += filtered_row(w);
        ++piece->rows;
        ++w.rows_done;
        if (piece->rows == w.rows_a_piece || w.rows_done == w.layout.height) dispatch(&w, piece);
    }
    return w.status;
}

int finish_png(png_writer* writer) {
    if (writer == nullptr || !writer->started) return io_failed;
    png_writer& w = *writer;
    if (w.status == io_ok && w.rows_done != w.layout.height) fail(&w, io_failed, "the picture lacks rows");
    while (w.status == io_ok && w.written_pieces < w.piece_count)
        collect(&w, w.pieces.get() + w.written_pieces % w.sharing.slots);
    if (w.status == io_ok) put_chunk(&w, "IEND", nullptr, 0);
    errno = 0;
    if (w.status == io_ok && std::fflush(w.fp) != 0)
        fail(&w, io_failed, std::strerror(errno != 0 ? errno : EIO));
    if (w.status == io_ok && std::ferror(w.fp) != 0) fail(&w, io_failed, std::strerror(EIO));
    const int status = w.status;
    const png_failure why = w.why;
    discard_png(&w);
    w.status = status;
    w.why = why;
    return status;
}

void discard_png(png_writer* writer) {
    if (writer == nullptr) return;
    png_writer& w = *writer;
    if (w.pieces) {
        for (std::int32_t s = 0; s < w.sharing.slots; ++s) {
            png_piece& piece = w.pieces.get()[s];
            if (piece.queued) (void)wait_batch(w.sharing.pool, &piece.batch);
        }
    }
    w = png_writer{};
}

const char* png_failure_message(const png_writer& writer) { return writer.why.message; }

int write_png_picture(std::FILE* fp, const png_layout& layout, const std::uint8_t* pixels,
                      std::int64_t stride, png_failure* why) {
    if (pixels == nullptr) return io_failed;
    png_writer writer;
    int result = begin_png(fp, layout, png_pieces{}, &writer);
    if (result == io_ok) result = write_png_rows(&writer, pixels, stride, layout.height);
    if (result == io_ok) result = finish_png(&writer);
    if (result != io_ok && why != nullptr && writer.why.message[0] != '\0') *why = writer.why;
    discard_png(&writer);
    return result;
}

void scale_palette(const std::uint8_t* palette, std::uint32_t multiplier, std::uint8_t* colours) {
    if (palette == nullptr || colours == nullptr) return;
    for (int i = 0; i < 768; ++i) {
        colours[i] =
            static_cast<std::uint8_t>(std::min<std::uint64_t>(std::uint64_t{palette[i]} * multiplier, 255));
    }
}

int write_png_fp_palette(std::FILE* fp, std::int32_t width, std::int32_t height, const std::uint8_t* colours,
                         const std::uint8_t* alpha, const std::uint8_t* pixels, png_failure* why) {
    if (colours == nullptr) return io_failed;
    png_layout layout;
    layout.width = width;
    layout.height = height;
    layout.colours = colours;
    layout.colour_count = 256;
    layout.alpha = alpha;
    layout.alpha_count = alpha != nullptr ? 256 : 0;
    return write_png_picture(fp, layout, pixels, width, why);
}

int write_png_fp_idx(std::FILE* fp, std::int32_t width, std::int32_t height, const std::uint8_t* palette,
                     const std::uint8_t* pixels, std::uint32_t multiplier, png_failure* why) {
    if (palette == nullptr) return io_failed;
    std::uint8_t colours[768];
    scale_palette(palette, multiplier, colours);
    return write_png_fp_palette(fp, width, height, colours, nullptr, pixels, why);
}

int write_png_fp_rgb(std::FILE* fp, std::int32_t width, std::int32_t height, const std::uint8_t* pixels,
                     png_failure* why) {
    if (width > INT32_MAX / 3) return io_failed;
    png_layout layout;
    layout.width = width;
    layout.height = height;
    layout.colour = png_colour::rgb;
    layout.bgr = true;
    return write_png_picture(fp, layout, pixels, 3 * std::int64_t{width}, why);
}
