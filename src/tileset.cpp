#include "tileset.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>
#include <limits>
#include <new>

#include "common.h"
#include "fileio.h"

namespace {

// Where a row's groups lie: mask, then planes of weight 1, 2, 4 and 8, four bytes each.
constexpr std::int32_t mask_group = 0;
constexpr std::int32_t plane_group[4] = {4, 8, 12, 16};

std::int64_t row_stride(std::int32_t width) { return std::int64_t{width / 8} * 5 + (width % 8 != 0 ? 5 : 0); }

// Bytes a row of this width reads from its start. For widths of 25 and more this is within the
// stride; narrower rows reach into the next row's bytes, and that much must be available.
std::int64_t row_footprint(std::int32_t width) {
    return std::max<std::int64_t>(row_stride(width), 17 + (width - 1) / 8);
}

void fill_rows(std::uint8_t* pixels, std::uint8_t* alpha, std::int64_t stride, std::int32_t width,
               std::int32_t height, std::int32_t first_row) {
    if (width <= 0 || pixels == nullptr || alpha == nullptr) return;
    for (std::int32_t r = std::max(first_row, 0); r < height; ++r) {
        std::memset(pixels + r * stride, 255, static_cast<std::size_t>(width));
        std::memset(alpha + r * stride, 255, static_cast<std::size_t>(width));
    }
}

// Byte x of entry b is bit 7 - x of b: eight pixels of one group spread into eight bytes.
constexpr std::array<std::uint64_t, 256> make_spread_table() {
    std::array<std::uint64_t, 256> table{};
    for (int b = 0; b < 256; ++b) {
        std::uint64_t spread = 0;
        for (int x = 0; x < 8; ++x) spread |= std::uint64_t{(b >> (7 - x)) & 1u} << (8 * x);
        table[b] = spread;
    }
    return table;
}
constexpr std::array<std::uint64_t, 256> spread_table = make_spread_table();

// One row, eight pixels at a time; for widths that are a multiple of 8 up to 32.
void decode_row_bytewise(std::uint8_t* pixels, std::uint8_t* alpha, const std::uint8_t* row,
                         std::int32_t width) {
    for (std::int32_t g = 0; g < width / 8; ++g) {
        const std::uint64_t mask = spread_table[row[mask_group + g]] * 0xFF;
        const std::uint64_t value =
            spread_table[row[plane_group[0] + g]] | spread_table[row[plane_group[1] + g]] << 1 |
            spread_table[row[plane_group[2] + g]] << 2 | spread_table[row[plane_group[3] + g]] << 3;
        const std::uint64_t out = value | mask;
        std::memcpy(pixels + 8 * g, &out, 8);
        std::memcpy(alpha + 8 * g, &mask, 8);
    }
}

// One row, a pixel at a time, for any width.
void decode_row_bitwise(std::uint8_t* pixels, std::uint8_t* alpha, const std::uint8_t* row,
                        std::int32_t width) {
    for (std::int32_t x = 0; x < width; ++x) {
        if (nth_bit_fourbytes(row + mask_group, static_cast<std::int16_t>(31 - std::min(x, 32))) != 0) {
            pixels[x] = 255;
            alpha[x] = 255;
            continue;
        }
        const auto bit = static_cast<std::int16_t>(7 - x % 8);
        int value = 0;
        for (int k = 0; k < 4; ++k) value |= nth_bit(row[plane_group[k] + x / 8], bit) << k;
        pixels[x] = static_cast<std::uint8_t>(value);
        alpha[x] = 0;
    }
}

void decode_row(std::uint8_t* pixels, std::uint8_t* alpha, const std::uint8_t* row, std::int32_t width) {
    if constexpr (std::endian::native == std::endian::little) {
        if (width % 8 == 0 && width <= 32) return decode_row_bytewise(pixels, alpha, row, width);
    }
    decode_row_bitwise(pixels, alpha, row, width);
}

// The decoder with a row stride of its own for the planes, so that a subtile can be decoded straight
// into its place in a tile.
std::int32_t decode_subtile(std::uint8_t* pixels, std::uint8_t* alpha, std::int64_t plane_stride,
                            const std::uint8_t* data, std::int32_t available, std::int32_t width,
                            std::int32_t height) {
    if (height <= 0 || width <= 0 || pixels == nullptr || alpha == nullptr) return 0;
    const std::int64_t stride = row_stride(width);
    const std::int64_t need = row_footprint(width);
    if (need > available) {
        fill_rows(pixels, alpha, plane_stride, width, height, 0);
        return 0;
    }
    for (std::int32_t r = 0;; ++r) {
        if (data != nullptr)
            decode_row(pixels + r * plane_stride, alpha + r * plane_stride, data + r * stride, width);
        if (r + 1 == height) return static_cast<std::int32_t>(height * stride);
        if ((r + 1) * stride + need > available) {
            fill_rows(pixels, alpha, plane_stride, width, height, r + 1);
            return static_cast<std::int32_t>((r + 1) * stride);
        }
    }
}

}  // namespace

std::int32_t get_sprite_subtile(std::uint8_t* pixels, std::uint8_t* alpha, const std::uint8_t* data,
                                std::int32_t available, std::int32_t width, std::int32_t height) {
    return decode_subtile(pixels, alpha, width, data, available, width, height);
}

void fill_sprite_subtile(std::uint8_t* pixels, std::uint8_t* alpha, std::int32_t width, std::int32_t height,
                         std::int32_t first_row) {
    fill_rows(pixels, alpha, width, width, height, first_row);
}

std::int32_t get_sprite_tile(std::uint8_t* pixels, std::uint8_t* alpha, std::int32_t tile,
                             std::int32_t sub_width, std::int32_t sub_height, std::int32_t tiles,
                             std::int32_t columns, std::int32_t rows, const std::int32_t* offsets,
                             std::int32_t length, const std::uint8_t* data) {
    if (tile < 0 || tile >= tiles || columns <= 0 || rows <= 0 || sub_width <= 0 || sub_height <= 0 ||
        pixels == nullptr || alpha == nullptr || offsets == nullptr) {
        return 0;
    }
    const std::int64_t per_tile = std::int64_t{columns} * rows;
    const std::int64_t empty_threshold = std::int64_t{tiles} * per_tile * 4;
    const std::int64_t tile_stride = std::int64_t{columns} * sub_width;
    std::int64_t sum = 0;
    for (std::int64_t s = 0; s < per_tile; ++s) {
        const std::int32_t offset = offsets[per_tile * tile + s];
        std::uint8_t* sub_pixels = pixels + sub_height * (s % rows) * tile_stride + sub_width * (s / rows);
        std::uint8_t* sub_alpha = alpha + (sub_pixels - pixels);
        if (offset < empty_threshold || offset >= length) {
            // Empty, or starting at or past the end of the data: nothing to decode.
            fill_rows(sub_pixels, sub_alpha, tile_stride, sub_width, sub_height, 0);
            continue;
        }
        const std::uint8_t* from =
            data == nullptr ? nullptr : data + offset;  // absent data: rows counted only
        sum +=
            decode_subtile(sub_pixels, sub_alpha, tile_stride, from, length - offset, sub_width, sub_height);
    }
    return static_cast<std::int32_t>(std::min<std::int64_t>(sum, std::numeric_limits<std::int32_t>::max()));
}

namespace {

bool acceptable_length(const std::uint8_t* image, std::int64_t length) {
    return image != nullptr && length >= tile_file_min_length &&
           length <= std::numeric_limits<std::int32_t>::max();
}

void read_offset_table(const std::uint8_t* image, std::int32_t* offsets) {
    for (std::int32_t k = 0; k < tile_table_entries; ++k) offsets[k] = read_int32_le_buf(image + 4 * k);
}

constexpr std::size_t plane_size = std::size_t{tile_width} * tile_height;

// Allocates the planes of one tile of the file's size.
int allocate_tile(map_tile* tile) {
    tile->pixels.reset(new (std::nothrow) std::uint8_t[plane_size]);
    tile->alpha.reset(new (std::nothrow) std::uint8_t[plane_size]);
    if (!tile->pixels || !tile->alpha) {
        tile->pixels.reset();
        tile->alpha.reset();
        return tiles_no_memory;
    }
    tile->width = tile_width;
    tile->height = tile_height;
    return tiles_ok;
}

// Assembles one allocated tile from the file image, whose offset table has been read.
void assemble_tile(map_tile* tile, std::int32_t index, const std::int32_t* offsets, std::int32_t length,
                   const std::uint8_t* image) {
    get_sprite_tile(tile->pixels.get(), tile->alpha.get(), index, subtile_width, subtile_height, tile_count,
                    subtile_columns, subtile_rows, offsets, length, image);
}

// One tile's decoding into its place in the set's block of planes.
struct tile_decoding {
    map_tiles_rawlist* set;
    const std::int32_t* offsets;
    std::int32_t length;
    const std::uint8_t* image;
    tile_decoded_hook decoded;
};

void decode_tile(void* context, std::int64_t index) {
    const auto& job = *static_cast<const tile_decoding*>(context);
    const auto t = static_cast<std::int32_t>(index);
    map_tile& tile = job.set->items[t];
    std::uint8_t* const planes = job.set->planes.get() + 2 * plane_size * static_cast<std::size_t>(t);
    tile.pixels = tile_plane(planes, tile_plane_deleter(false));
    tile.alpha = tile_plane(planes + plane_size, tile_plane_deleter(false));
    tile.width = tile_width;
    tile.height = tile_height;
    assemble_tile(&tile, t, job.offsets, job.length, job.image);
    if (job.decoded.run != nullptr) job.decoded.run(job.decoded.context, tile, t);
}

// Steps after the palette: the offset table and the 256 tiles, from a file image of at least the
// minimum length, decoded with the runner.
int build_tiles(map_tiles_rawlist* set, const std::uint8_t* image, std::int32_t length, index_runner runner,
                tile_decoded_hook decoded) {
    const std::unique_ptr<std::int32_t[]> offsets(new (std::nothrow) std::int32_t[tile_table_entries]);
    if (!offsets) return tiles_no_memory;
    read_offset_table(image, offsets.get());
    set->count = tile_count;
    set->items.reset(new (std::nothrow) map_tile[tile_count]);
    // All planes in one block. Decoded on one thread, its pages are mapped in at once first: one first
    // touch at a time costs more than decoding into them on some machines. On several, the threads
    // share the first touches.
    constexpr std::size_t block_size = 2 * plane_size * tile_count;
    set->planes.reset(new (std::nothrow) std::uint8_t[block_size]);
    if (!set->items || !set->planes) {
        set->items.reset();
        set->planes.reset();
        return tiles_no_memory;
    }
    if (runner.run_all == nullptr) prefault_memory(set->planes.get(), block_size);
    tile_decoding job{set, offsets.get(), length, image, decoded};
    run_indexes(runner, tile_count, decode_tile, &job);
    return tiles_ok;
}

}  // namespace

int create_map_tiles_rawlist(map_tiles_rawlist* set, const char* dat_path, const char* pal_path) {
    return create_map_tiles_rawlist_with(set, dat_path, pal_path, index_runner{nullptr, nullptr});
}

int create_map_tiles_rawlist_with(map_tiles_rawlist* set, const char* dat_path, const char* pal_path,
                                  index_runner runner, tile_decoded_hook decoded) {
    if (set == nullptr) return tiles_no_memory;
    file_handle dat = open_file_read(dat_path);
    if (!dat) return tiles_cannot_open_dat;
    // A file too long for a 32-bit length is refused below, after the palette, without reading it.
    std::unique_ptr<std::uint8_t[]> image;
    std::size_t length = 0;
    const int read = read_whole_stream(dat.get(), std::numeric_limits<std::int32_t>::max(), &image, &length);
    if (read == whole_read_failed) return tiles_cannot_open_dat;
    if (read == whole_read_no_memory) return tiles_no_memory;
    const bool too_long = read == whole_read_too_large;
    dat.reset();

    set->palette.reset(new (std::nothrow) std::uint8_t[palette_bytes]);
    if (!set->palette) return tiles_no_memory;
    const int palette_status = read_palette_rgb(set->palette.get(), pal_path, palette_bytes / 3);
    if (palette_status == palette_cannot_open) return tiles_cannot_open_pal;
    if (palette_status != palette_ok) return tiles_bad_pal;
    if (too_long || length < static_cast<std::size_t>(tile_file_min_length)) return tiles_bad_dat;

    return build_tiles(set, image.get(), static_cast<std::int32_t>(length), runner, decoded);
}

int create_map_tiles_rawlist_buf(map_tiles_rawlist* set, const std::uint8_t* dat, std::int64_t length,
                                 const std::uint8_t* palette) {
    if (set == nullptr || palette == nullptr) return tiles_no_memory;
    set->palette.reset(new (std::nothrow) std::uint8_t[palette_bytes]);
    if (!set->palette) return tiles_no_memory;
    std::memcpy(set->palette.get(), palette, palette_bytes);
    if (!acceptable_length(dat, length)) return tiles_bad_dat;
    return build_tiles(set, dat, static_cast<std::int32_t>(length), index_runner{nullptr, nullptr}, {});
}

int create_map_tile_buf(map_tile* tile, std::int32_t index, const std::uint8_t* dat, std::int64_t length) {
    if (tile == nullptr) return tiles_no_memory;
    if (!acceptable_length(dat, length) || index < 0 || index >= tile_count) return tiles_bad_dat;
    // Only the tile's own entries of the table are read, by the assembler as well.
    constexpr std::int32_t per_tile = subtile_columns * subtile_rows;
    std::int32_t offsets[tile_table_entries];
    for (std::int32_t k = index * per_tile; k < (index + 1) * per_tile; ++k)
        offsets[k] = read_int32_le_buf(dat + 4 * k);
    if (allocate_tile(tile) != tiles_ok) return tiles_no_memory;
    assemble_tile(tile, index, offsets, static_cast<std::int32_t>(length), dat);
    return tiles_ok;
}

void free_map_tiles_rawlist(map_tiles_rawlist* set) {
    if (set == nullptr) return;
    set->count = 0;
    set->palette.reset();
    set->items.reset();
    set->planes.reset();
}
