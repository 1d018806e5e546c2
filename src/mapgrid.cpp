#include "mapgrid.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <new>

#include "common.h"
#include "fileio.h"

namespace {

constexpr std::int64_t header_bytes = 12;
constexpr std::int64_t int32_max = std::numeric_limits<std::int32_t>::max();
constexpr std::int64_t max_cells_without_data = std::int64_t{16} << 20;
constexpr std::int64_t cells_per_file_byte = 64;
// Files up to this size are read whole, once; larger ones are read column by column.
constexpr std::int64_t whole_read_limit = std::int64_t{256} << 20;

// Where the map file's bytes come from: an image in memory, or an open stream.
struct map_source {
    const std::uint8_t* data;
    std::FILE* fp;
    std::int64_t length;
};

// Copies the bytes [pos, pos + n) of the source that lie inside it to dst + (their position - pos);
// the others are left as they are. A position outside 0..2^31-1 reads nothing.
void read_span(const map_source& src, std::int64_t pos, std::int64_t n, std::uint8_t* dst) {
    if (pos < 0 || pos > int32_max || pos >= src.length || n <= 0) return;
    const std::int64_t count = std::min(n, src.length - pos);
    if (src.data != nullptr) {
        std::memcpy(dst, src.data + pos, static_cast<std::size_t>(count));
    } else if (fseeko(src.fp, pos, SEEK_SET) == 0) {
        const std::size_t got = std::fread(dst, 1, static_cast<std::size_t>(count), src.fp);
        std::clearerr(src.fp);
        std::memset(dst + got, 0, static_cast<std::size_t>(count) - got);
    }
}

// The copy of every cell's column from the file into the cell array, in pieces that can run at once:
// each piece clears its stretch of the array, then copies its cells' columns into it.
struct column_copy {
    const map_source* src;
    const std::uint8_t* table;
    std::uint8_t* cells;
    std::int64_t cell_count;
    std::int64_t depth;
};

// The cell array is copied in this many pieces; maps of fewer cells than parallel_cells_min on the
// caller's thread alone, where threads would cost more than they save.
constexpr std::int64_t column_pieces = 64;
constexpr std::int64_t parallel_cells_min = 16384;

void copy_columns(void* context, std::int64_t piece) {
    const column_copy& job = *static_cast<const column_copy*>(context);
    const map_source& src = *job.src;
    const std::int64_t begin = job.cell_count * piece / column_pieces;
    const std::int64_t end = job.cell_count * (piece + 1) / column_pieces;
    std::memset(job.cells + begin * job.depth, 0, static_cast<std::size_t>((end - begin) * job.depth));
    for (std::int64_t c = begin; c < end; ++c) {
        const std::int64_t position = std::int64_t{read_int32_le_buf(job.table + 4 * c)} + header_bytes;
        std::uint8_t* column = job.cells + c * job.depth;
        if (src.data != nullptr && position >= header_bytes && position <= int32_max &&
            position <= src.length - job.depth)
            std::memcpy(column, src.data + position, static_cast<std::size_t>(job.depth));  // the usual case
        else
            read_span(src, position, job.depth, column);
    }
}

int load_map(map_data* map, const map_source& src, index_runner runner) {
    // A header byte past the end reads as the end-of-file value, 0xFF in every bit of its place.
    std::uint8_t head[header_bytes];
    std::memset(head, 0xFF, sizeof head);
    read_span(src, 0, header_bytes, head);
    const std::int32_t width = read_int32_le_buf(head);
    const std::int32_t height = read_int32_le_buf(head + 4);
    const std::int32_t depth = read_int32_le_buf(head + 8);

    if (!map_size_fits(width, height, depth)) return map_bad_header;
    const std::int64_t cell_count = std::int64_t{width} * height;
    const std::int64_t table_bytes = 4 * cell_count;
    if (src.length < header_bytes + table_bytes) return map_truncated;
    if (cell_count > 0 && depth > src.length - header_bytes) return map_truncated;
    if (src.length < map_file_min_length(width, height, depth)) return map_bad_header;

    const auto cells_size = static_cast<std::size_t>(cell_count * depth);
    std::unique_ptr<std::uint8_t[]> cells(new (std::nothrow) std::uint8_t[cells_size]);
    if (!cells) return map_no_memory;
    // The offset table is read in place from an image in memory; from a stream it is read first.
    const std::uint8_t* table = src.data != nullptr ? src.data + header_bytes : nullptr;
    std::unique_ptr<std::uint8_t[]> table_copy;
    if (table == nullptr) {
        table_copy.reset(new (std::nothrow) std::uint8_t[static_cast<std::size_t>(table_bytes)]);
        if (!table_copy) return map_no_memory;
        read_span(src, header_bytes, table_bytes, table_copy.get());
        table = table_copy.get();
    }
    column_copy job{&src, table, cells.get(), cell_count, depth};
    if (src.data != nullptr && runner.run_all != nullptr && cell_count >= parallel_cells_min) {
        // The threads share the first touches of the cells' pages as well.
        run_indexes(runner, column_pieces, copy_columns, &job);
    } else {
        prefault_memory(cells.get(), cells_size);
        for (std::int64_t piece = 0; piece < column_pieces; ++piece) copy_columns(&job, piece);
    }

    map->width = width;
    map->height = height;
    map->depth = depth;
    map->cells = std::move(cells);
    return map_ok;
}

}  // namespace

bool map_size_fits(std::int64_t width, std::int64_t height, std::int64_t depth) {
    if (width < 0 || height < 0 || depth < 0 || width > int32_max || height > int32_max || depth > int32_max)
        return false;
    // Width and height are below 2^31 each, so their product fits; test it before multiplying further.
    const std::int64_t cell_count = width * height;
    return cell_count <= int32_max / 4 && cell_count * depth <= int32_max;
}

std::int64_t map_file_min_length(std::int64_t width, std::int64_t height, std::int64_t depth) {
    const std::int64_t cell_count = width * height;
    // The table, and one column, which may overlap the table.
    std::int64_t length = header_bytes + std::max(4 * cell_count, cell_count > 0 ? depth : 0);
    // A small file may not ask for a huge cell array: above 16 MiB the array may be at most 64 times
    // the file (columns shared 64 times over), which every real map stays far below.
    if (cell_count * depth > max_cells_without_data)
        length = std::max(length, (cell_count * depth + cells_per_file_byte - 1) / cells_per_file_byte);
    return length;
}

int create_map_data_buf(map_data* map, const std::uint8_t* data, std::int64_t length) {
    if (map == nullptr || (data == nullptr && length > 0)) return map_cannot_open;
    if (length >= 4 && rnc_compressed_buf(data) != rnc_signature_absent) return map_compressed;
    return load_map(map, map_source{data, nullptr, std::max<std::int64_t>(length, 0)},
                    index_runner{nullptr, nullptr});
}

std::int64_t map_file_extent(const std::uint8_t* data, std::int64_t length) {
    if (data == nullptr || length < header_bytes) return header_bytes;
    const std::int32_t width = read_int32_le_buf(data);
    const std::int32_t height = read_int32_le_buf(data + 4);
    const std::int32_t depth = read_int32_le_buf(data + 8);
    if (width < 0 || height < 0 || depth < 0) return header_bytes;
    const std::int64_t cell_count = std::int64_t{width} * height;
    if (cell_count > int32_max / 4 || cell_count * depth > int32_max) return header_bytes;
    const std::int64_t table_end = header_bytes + 4 * cell_count;
    if (length < table_end || cell_count == 0) return table_end;
    // The length checks of load_map, then every column.
    std::int64_t extent = std::max(table_end, header_bytes + depth);
    if (cell_count * depth > max_cells_without_data)
        extent = std::max(extent, (cell_count * depth + cells_per_file_byte - 1) / cells_per_file_byte);
    for (std::int64_t c = 0; c < cell_count; ++c) {
        const std::int64_t entry = read_int32_le_buf(data + header_bytes + 4 * c);
        if (entry >= 0 && entry + header_bytes <= int32_max)
            extent = std::max(extent, entry + header_bytes + depth);
    }
    return extent;
}

int create_map_data(map_data* map, const char* path) {
    return create_map_data_with(map, path, index_runner{nullptr, nullptr});
}

int create_map_data_with(map_data* map, const char* path, index_runner runner) {
    if (map == nullptr) return map_cannot_open;
    const file_handle fp = open_file_read(path);
    if (!fp) return map_cannot_open;
    if (rnc_compressed_file(fp.get()) != rnc_signature_absent) return map_compressed;
    // One read of the whole file instead of a seek and a read per cell; very large files are read
    // column by column instead.
    std::unique_ptr<std::uint8_t[]> image;
    std::size_t length = 0;
    switch (read_whole_stream(fp.get(), whole_read_limit, &image, &length)) {
        case whole_read_ok:
            return load_map(map, map_source{image.get(), nullptr, static_cast<std::int64_t>(length)}, runner);
        case whole_read_too_large:
            return load_map(map, map_source{nullptr, fp.get(), file_length_opened64(fp.get())}, runner);
        case whole_read_no_memory:
            return map_no_memory;
        default:
            return map_cannot_open;
    }
}

void free_map_data(map_data* map) {
    if (map != nullptr) map->cells.reset();
}

namespace {

constexpr std::uint8_t crossed_over_first = 100;
constexpr std::int32_t crossed_over_table[19] = {
    0x0C0, 0x030, 0x060, 0x0A0, 0x090, 0x050,        // 100..105: straight lines and bends
    0,     0,     0,     0,     0,     0,     0, 0,  // 106..113
    0x080, 0x020, 0x040, 0x010,                      // 114..117: line ends
    0x00B,                                           // 118: open at the top
};

constexpr std::uint8_t wire_fence_first = 130;
constexpr std::int32_t wire_fence_table[26] = {
    0x1, 0x4, 0x8, 0x2, 0x5, 0x6, 0x9, 0xA, 0x3, 0xC,  // 130..139
    0,   0x2, 0x1, 0x1, 0x8, 0,   0x4, 0x4, 0x2, 0,    // 140..149
    0x1, 0x1, 0x8, 0,   0x4, 0x4,                      // 150..155
};

template <std::size_t N>
int lookup(const std::int32_t (&table)[N], std::uint8_t first, std::uint8_t code) {
    if (code < first || code - first >= static_cast<int>(N)) return 0;
    return table[code - first];
}

}  // namespace

int tile_is_crossed(std::uint8_t code) {
    switch (code) {
        case 34:
            return line_mid_down;
        case 124:
            return line_diagonal_down | line_diagonal_up;
        case 140:
            return line_mid_right;
        case 240:
        case 242:
            return line_mid_up;
        case 241:
        case 243:
            return line_mid_left;
        default:
            return 0;
    }
}

int tile_is_crossed_over(std::uint8_t code) { return lookup(crossed_over_table, crossed_over_first, code); }

int tile_is_wire_fence(std::uint8_t code) { return lookup(wire_fence_table, wire_fence_first, code); }

std::uint8_t tile_fence_color_idx(std::uint8_t code) {
    switch (code) {
        case 34:
        case 140:
        case 240:
        case 241:
        case 242:
        case 243:
            return 7;
        case 118:
            return 107;
        default:
            break;
    }
    if ((code >= 100 && code <= 105) || (code >= 114 && code <= 117)) return 225;
    return 16;
}

namespace {

struct simple_cell {
    std::uint8_t fill;
    int flags;
    std::uint8_t line_color;
};

// Walks a cell's column from the top level down through see-through codes (0..4, 124 and codes
// with lines), collecting their lines; the code it stops on fills the square.
simple_cell walk_column(const std::uint8_t* column, std::int32_t depth) {
    simple_cell cell{0, 0, 0};
    std::int32_t k = depth - 1;
    std::uint8_t code = 0;
    for (;;) {
        code = column[k];
        const int f = tile_is_wire_fence(code) | tile_is_crossed(code);
        if (f != 0) {
            cell.flags |= f;
            cell.line_color = tile_fence_color_idx(code);
        }
        if (k == 0 || !(code == 124 || code <= 4 || f != 0)) break;
        --k;
    }
    const int g = tile_is_crossed_over(code);
    if (g != 0) {
        cell.flags |= g;
        cell.line_color = tile_fence_color_idx(code);
    }
    cell.fill = code;
    return cell;
}

struct square {
    std::uint8_t* image;
    std::int64_t width, height, x, y;
};

// The steps k of [0, n) for which start + step * k lies in [0, limit), step being -1, 0 or 1.
struct step_range {
    std::int64_t begin, end;
};
step_range steps_inside(std::int64_t start, std::int64_t step, std::int64_t limit, std::int64_t n) {
    if (step == 0) return start >= 0 && start < limit ? step_range{0, n} : step_range{0, 0};
    if (step > 0) return {std::max<std::int64_t>(0, -start), std::min(n, limit - start)};
    return {std::max<std::int64_t>(0, start - limit + 1), std::min(n, start + 1)};
}

// Whether step k of the 0x200 diagonal of side s falls into its centre gap: k + 0.5 - s / 2 within
// -0.6..0.6, which in halves is 2k + 1 - s within -1..1.
bool in_diagonal_gap(std::int64_t k, std::int64_t s) {
    const std::int64_t twice = 2 * k + 1 - s;
    return twice >= -1 && twice <= 1;
}

// One line of a square: the pixels (x + col + col_step * k, y + row + row_step * k) for k in [0, n),
// leaving out the diagonal's centre gap when asked. Only the steps that land inside the image are
// visited, so a huge square costs no more than the part of it that shows.
void draw_line(const square& sq, std::int64_t col, std::int64_t col_step, std::int64_t row,
               std::int64_t row_step, std::int64_t n, std::uint8_t color, bool with_gap = false) {
    const step_range across = steps_inside(sq.x + col, col_step, sq.width, n);
    const step_range down = steps_inside(sq.y + row, row_step, sq.height, n);
    const std::int64_t begin = std::max(across.begin, down.begin), end = std::min(across.end, down.end);
    for (std::int64_t k = begin; k < end; ++k) {
        if (with_gap && in_diagonal_gap(k, n)) continue;
        sq.image[(sq.y + row + row_step * k) * sq.width + sq.x + col + col_step * k] = color;
    }
}

// One cell's square: the fill, then the lines of the flags, clipped to the image.
void draw_square(std::uint8_t* image, std::int32_t width, std::int32_t height, std::int32_t x, std::int32_t y,
                 std::uint8_t fill, int flags, std::uint8_t line_color, std::int32_t side) {
    if (side <= 0 || image == nullptr || width <= 0 || height <= 0) return;
    const square sq{image, width, height, x, y};
    const std::int64_t s = side;
    const std::int64_t h = s / 2;
    const std::int64_t c = s - h;
    // The fill, clipped to the image as a rectangle.
    const std::int64_t x_begin = std::max<std::int64_t>(x, 0), x_end = std::min<std::int64_t>(x + s, width);
    const std::int64_t y_begin = std::max<std::int64_t>(y, 0), y_end = std::min<std::int64_t>(y + s, height);
    for (std::int64_t row = y_begin; row < y_end && x_begin < x_end; ++row) {
        std::memset(image + row * width + x_begin, fill, static_cast<std::size_t>(x_end - x_begin));
    }
    // The lines, all in one colour, so their order does not matter.
    if (flags & line_left) draw_line(sq, 0, 0, 0, 1, s, line_color);
    if (flags & line_right) draw_line(sq, s - 1, 0, 0, 1, s, line_color);
    if (flags & line_top) draw_line(sq, 0, 1, 0, 0, s, line_color);
    if (flags & line_bottom) draw_line(sq, 0, 1, s - 1, 0, s, line_color);
    if (flags & line_diagonal_down) draw_line(sq, 0, 1, 0, 1, s, line_color);
    if ((flags & line_diagonal_up) && s > 2) draw_line(sq, s - 1, -1, 0, 1, s, line_color, true);
    if (flags & line_mid_left) draw_line(sq, 0, 1, c - 1, 0, h, line_color);
    if (flags & line_mid_right) draw_line(sq, c, 1, h, 0, h, line_color);
    if (flags & line_mid_up) draw_line(sq, h, 0, 0, 1, h, line_color);
    if (flags & line_mid_down) draw_line(sq, c - 1, 0, c, 1, h, line_color);
}

}  // namespace

int draw_simpletile_on_buffer_idx(std::uint8_t* image, std::int32_t width, std::int32_t height,
                                  std::int32_t x, std::int32_t y, std::uint8_t fill, int flags,
                                  std::uint8_t line_color, std::int32_t side) {
    draw_square(image, width, height, x, y, fill, flags, line_color, side);
    return draw_ok;
}

void draw_simple_map_on_buffer_idx(std::uint8_t* image, const map_data& map, std::int32_t width,
                                   std::int32_t height, std::int32_t cx, std::int32_t cy, std::int32_t side) {
    if (image == nullptr || map.depth <= 0 || map.width <= 0 || map.height <= 0 || side <= 0 || !map.cells)
        return;
    // Each /2 truncates by itself. Every term is taken in 64 bits: a centre near the 32-bit limits, or a
    // map wider than the image, puts the origin outside the 32-bit range.
    const std::int64_t x0 = std::int64_t{cx} - width / 2 - (std::int64_t{side} * map.width - width) / 2;
    const std::int64_t y0 = std::int64_t{cy} - height / 2 - (std::int64_t{side} * map.height - height) / 2;
    for (std::int32_t i = 0; i < map.width; ++i) {
        const std::int64_t x = x0 + std::int64_t{side} * i;
        if (x >= width) break;
        if (x + side <= 0) continue;
        for (std::int32_t j = 0; j < map.height; ++j) {
            const std::int64_t y = y0 + std::int64_t{side} * j;
            if (y >= height) break;
            if (y + side <= 0) continue;
            const std::uint8_t* column =
                map.cells.get() + std::int64_t{map.depth} * (std::int64_t{j} * map.width + i);
            const simple_cell cell = walk_column(column, map.depth);
            draw_square(image, width, height, static_cast<std::int32_t>(x), static_cast<std::int32_t>(y),
                        cell.fill, cell.flags, cell.line_color, side);
        }
    }
}

void draw_simple_map_on_buffer_rgb(std::uint8_t* /*image*/, const map_data& /*map*/, std::int32_t /*width*/,
                                   std::int32_t /*height*/, std::int32_t /*cx*/, std::int32_t /*cy*/,
                                   std::int32_t /*side*/) {}
