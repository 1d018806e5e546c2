/*
 * Turns 8-bit pixels into the planar tile block file. A tile is cut into subtiles; one that is not
 * fully transparent is encoded row by row, appended to the output and looked up by its encoded
 * bytes, so equal ones are stored once. The table at the start of the output then gets the offset
 * of that data, or 0 for a transparent subtile. The lookup keys are views into the output buffer
 * itself, so that buffer must not reallocate while subtiles are added.
 */
#include "tile_encoder.h"

#include <algorithm>
#include <cstring>
#include <new>
#include <string_view>
#include <unordered_map>

#include "fileio.h"
#include "tileset.h"

void encode_planar_row(const std::uint8_t* pixels, std::int32_t count, std::uint8_t* row) {
    if (row == nullptr) return;
    if (pixels == nullptr) count = 0;
    std::memset(row, 0, planar_row_bytes);
    for (std::int32_t x = 0; x < subtile_width; ++x) {
        // Pixel 0 is the highest bit of its byte. Pixel 10 with value 5 uses bit 0x20: it is set
        // in byte 5 (weight 1) and byte 13 (weight 4), while the mask bit in byte 1 stays 0.
        const auto bit = static_cast<std::uint8_t>(0x80u >> (x % 8));
        // The count is tested first, so with null pixels, where it is 0, no pixel is read.
        if (x >= count || pixels[x] == 255) {
            row[x / 8] |= bit;
            continue;
        }
        for (int k = 0; k < 4; ++k) {
            if ((pixels[x] >> k) & 1) row[4 + 4 * k + x / 8] |= bit;
        }
    }
}

void encode_planar_subtile(const std::uint8_t* pixels, std::int32_t width, std::int32_t height,
                           std::int32_t stride, std::uint8_t* out) {
    if (out == nullptr) return;
    for (std::int32_t y = 0; y < height; ++y) {
        encode_planar_row(pixels == nullptr ? nullptr : pixels + static_cast<std::ptrdiff_t>(y) * stride,
                          std::min(width, subtile_width),
                          out + static_cast<std::ptrdiff_t>(y) * planar_row_bytes);
    }
}

namespace {

bool all_transparent(const std::uint8_t* pixels, std::int32_t stride) {
    for (std::int32_t y = 0; y < subtile_height; ++y) {
        const std::uint8_t* row = pixels + static_cast<std::ptrdiff_t>(y) * stride;
        if (std::any_of(row, row + subtile_width, [](std::uint8_t v) { return v != 255; })) return false;
    }
    return true;
}

}  // namespace

int encode_tile_block_file(const std::uint8_t* const* tiles, std::int32_t stride,
                           std::vector<std::uint8_t>* file, tile_block_counts* counts) {
    if (tiles == nullptr || file == nullptr) return encode_no_input;
    tile_block_counts tally{0, 0, 0};
    try {
        constexpr std::int32_t subtiles = subtile_columns * subtile_rows;
        std::vector<std::uint8_t> out;
        // Room for every subtile stored once: the views into `out` below stay valid.
        out.reserve(tile_table_bytes +
                    static_cast<std::size_t>(tile_count) * subtiles * planar_subtile_bytes);
        out.assign(tile_table_bytes, 0);
        std::unordered_map<std::string_view, std::int32_t> stored;
        std::uint8_t encoded[planar_subtile_bytes];
        for (std::int32_t t = 0; t < tile_count; ++t) {
            for (std::int32_t s = 0; s < subtiles; ++s) {
                // Subtiles run down one column before the next starts: with 2 columns of 3 rows,
                // subtile 4 has its corner at x 32, y 16.
                const std::uint8_t* corner =
                    tiles[t] == nullptr
                        ? nullptr
                        : tiles[t] +
                              static_cast<std::ptrdiff_t>(subtile_height * (s % subtile_rows)) * stride +
                              subtile_width * (s / subtile_rows);
                std::int32_t entry = 0;
                if (tiles[t] == nullptr || all_transparent(corner, stride)) {
                    ++tally.empty;
                } else {
                    encode_planar_subtile(corner, subtile_width, subtile_height, stride, encoded);
                    const auto at = static_cast<std::int32_t>(out.size());
                    out.insert(out.end(), encoded, encoded + planar_subtile_bytes);
                    const std::string_view key(reinterpret_cast<const char*>(out.data() + at),
                                               planar_subtile_bytes);
                    // The key has to point at bytes in the output, so they are appended before the
                    // lookup. When equal data is already stored, the map keeps its old key and the
                    // new copy is cut off again, which leaves no key pointing at removed bytes.
                    const auto [it, inserted] = stored.try_emplace(key, at);
                    if (inserted) {
                        ++tally.stored;
                    } else {
                        out.resize(static_cast<std::size_t>(at));
                        ++tally.shared;
                    }
                    entry = it->second;
                }
                write_int32_le_buf(out.data() + 4 * (subtiles * t + s), entry);
            }
        }
        // The tile set refuses shorter files; nothing points into the padding.
        if (out.size() < static_cast<std::size_t>(tile_file_min_length)) out.resize(tile_file_min_length, 0);
        *file = std::move(out);
    } catch (const std::bad_alloc&) {
        // The file and the counts are still as the caller left them: both are assigned only once
        // the whole layout is built.
        return encode_no_memory;
    }
    if (counts != nullptr) *counts = tally;
    return encode_ok;
}
