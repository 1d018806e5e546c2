/*
 * Builds the tests' input in memory and reads their output back. Pictures, drawn as text rows or
 * computed as shapes, are cut into subtiles, encoded as bit planes and placed behind an offset
 * table; maps go the same way from cells to columns behind a table. The _raw builders lay out
 * whatever they are given, while their counterparts work out shared offsets first and then call
 * them. make_tile_set and make_map skip the file formats and fill the loaded structures directly.
 * The functions keep no state between calls.
 */
#include "fixtures.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <map>

#include "fileio.h"
#include "rnc.h"

namespace fixtures {

// The longest row sets the width and shorter rows are padded with transparent: {"1", "ab"} gives 2
// x 2 pixels 1, transparent, 10, 11. Characters other than 0-9 and a-f, capitals included, are
// transparent too.
picture picture_from_rows(const std::vector<std::string>& rows) {
    picture pic;
    pic.height = static_cast<std::int32_t>(rows.size());
    for (const auto& row : rows) pic.width = std::max(pic.width, static_cast<std::int32_t>(row.size()));
    pic.pixels.assign(static_cast<std::size_t>(pic.width) * pic.height, transparent);
    for (std::int32_t y = 0; y < pic.height; ++y) {
        for (std::size_t x = 0; x < rows[y].size(); ++x) {
            const char ch = rows[y][x];
            std::uint8_t v = transparent;
            if (ch >= '0' && ch <= '9') v = static_cast<std::uint8_t>(ch - '0');
            if (ch >= 'a' && ch <= 'f') v = static_cast<std::uint8_t>(ch - 'a' + 10);
            pic.set(static_cast<std::int32_t>(x), y, v);
        }
    }
    return pic;
}

std::vector<std::string> rows_from_picture(const picture& pic) {
    std::vector<std::string> rows;
    for (std::int32_t y = 0; y < pic.height; ++y) {
        std::string row;
        for (std::int32_t x = 0; x < pic.width; ++x) {
            const std::uint8_t v = pic.at(x, y);
            // Opaque values from 16 up have no digit and show as '?', which picture_from_rows
            // would read back as transparent.
            row += v == transparent ? '.' : v < 10 ? static_cast<char>('0' + v) : v < 16 ? static_cast<char>('a' + v - 10) : '?';
        }
        rows.push_back(row);
    }
    return rows;
}

picture filled_picture(std::int32_t width, std::int32_t height, std::uint8_t value) {
    picture pic;
    pic.width = width;
    pic.height = height;
    pic.pixels.assign(static_cast<std::size_t>(width) * height, value);
    return pic;
}

// A row is 20 bytes: a 4-byte mask with 1 for transparent, then four 4-byte planes, lowest bit
// first. Pixel 9 with value 5 has bit 0x40 of byte 1 in its group, so it sets row[5] and row[13].
// Only the low four bits of a value are kept.
bytes encode_planar_row(const std::uint8_t* pixels, std::int32_t count) {
    bytes row(20, 0);
    for (std::int32_t x = 0; x < 32; ++x) {
        const auto bit = static_cast<std::uint8_t>(0x80u >> (x % 8));
        // The count is tested first, so pixels past the end are never read and become transparent.
        const bool see_through = x >= count || pixels[x] == transparent;
        if (see_through) {
            row[x / 8] |= bit;
            continue;
        }
        for (int k = 0; k < 4; ++k) {
            if ((pixels[x] >> k) & 1) row[4 + 4 * k + x / 8] |= bit;
        }
    }
    return row;
}

bytes encode_subtile(const picture& pic) {
    bytes out;
    for (std::int32_t y = 0; y < pic.height; ++y) {
        // The start moves on by the full width although at most 32 columns are encoded, so a wider
        // picture is cropped and not sheared.
        const bytes row = encode_planar_row(pic.pixels.data() + y * pic.width, std::min(pic.width, 32));
        out.insert(out.end(), row.begin(), row.end());
    }
    return out;
}

// The table has 1536 four-byte offsets, six for each of 256 tiles, hence 6144 bytes. Surplus
// offsets are ignored and absent ones stay 0. Offsets are written as given, even if they point
// outside the data.
bytes make_tile_block_file_raw(const std::vector<std::int32_t>& offsets, const bytes& data) {
    bytes file(6144, 0);
    for (std::size_t k = 0; k < offsets.size() && k < 1536; ++k) write_int32_le_buf(file.data() + 4 * k, offsets[k]);
    file.insert(file.end(), data.begin(), data.end());
    // The loader wants at least 165888 bytes; the rest is never pointed at.
    if (file.size() < 165888) file.resize(165888, 0);
    return file;
}

bytes make_tile_block_file(const std::vector<picture>& tiles) {
    std::vector<std::int32_t> offsets(1536, 0);
    bytes data;
    std::map<bytes, std::int32_t> stored;
    for (std::size_t t = 0; t < tiles.size() && t < 256; ++t) {
        const picture& tile = tiles[t];
        for (std::int32_t s = 0; s < 6; ++s) {
            picture sub = filled_picture(32, 16, transparent);
            bool any = false;
            for (std::int32_t y = 0; y < 16; ++y) {
                for (std::int32_t x = 0; x < 32; ++x) {
                    // Subtiles run down the left column, then the right: s = 4 starts at x = 32, y
                    // = 16. Smaller tiles are padded with transparent and larger ones cropped to
                    // 64 x 48.
                    const std::int32_t tx = 32 * (s / 3) + x, ty = 16 * (s % 3) + y;
                    if (tx < tile.width && ty < tile.height) sub.set(x, y, tile.at(tx, ty));
                    any = any || sub.at(x, y) != transparent;
                }
            }
            // A wholly transparent subtile takes no data and keeps offset 0.
            if (!any) continue;
            const bytes encoded = encode_subtile(sub);
            // Identical subtiles share one copy. Offsets count from the start of the file, so with
            // 320 bytes each the first is 6144 and the second distinct one 6464.
            auto [it, inserted] = stored.try_emplace(encoded, static_cast<std::int32_t>(6144 + data.size()));
            if (inserted) data.insert(data.end(), encoded.begin(), encoded.end());
            offsets[6 * t + s] = it->second;
        }
    }
    return make_tile_block_file_raw(offsets, data);
}

bytes make_palette(const std::vector<std::uint8_t>& rgb) {
    bytes pal(768, 0);
    std::copy_n(rgb.begin(), std::min<std::size_t>(rgb.size(), 768), pal.begin());
    return pal;
}

// Components stay within 0 to 63 and follow different steps, so swapped channels show up. Entry 70
// is 6, 42, 19, the same as entry 6, since the pattern repeats every 64 entries.
bytes make_test_palette() {
    bytes pal(768);
    for (int i = 0; i < 256; ++i) {
        pal[3 * i + 0] = static_cast<std::uint8_t>(i % 64);
        pal[3 * i + 1] = static_cast<std::uint8_t>((i * 7) % 64);
        pal[3 * i + 2] = static_cast<std::uint8_t>((i * 13 + 5) % 64);
    }
    return pal;
}

bytes make_map_file_raw(std::int32_t width, std::int32_t height, std::int32_t depth,
                        const std::vector<std::int32_t>& entries, const bytes& tail) {
    bytes file(12 + 4 * entries.size(), 0);
    write_int32_le_buf(file.data(), width);
    write_int32_le_buf(file.data() + 4, height);
    write_int32_le_buf(file.data() + 8, depth);
    for (std::size_t k = 0; k < entries.size(); ++k) write_int32_le_buf(file.data() + 12 + 4 * k, entries[k]);
    file.insert(file.end(), tail.begin(), tail.end());
    return file;
}

// cells must hold width * height * depth bytes, one whole column after another, as the copying
// below does not check.
bytes make_map_file(std::int32_t width, std::int32_t height, std::int32_t depth, const bytes& cells) {
    const std::size_t count = static_cast<std::size_t>(width) * height;
    std::vector<std::int32_t> entries(count);
    bytes tail;
    std::map<bytes, std::int32_t> stored;
    // Unlike tile offsets, these count from the start of the table, after the 12-byte header. With
    // 2 x 1 cells and depth 3 the first column is at 8, file position 20, and the next distinct
    // one at 11.
    const auto table_bytes = static_cast<std::int32_t>(4 * count);
    for (std::size_t c = 0; c < count; ++c) {
        const bytes column(cells.begin() + static_cast<std::ptrdiff_t>(c * depth),
                           cells.begin() + static_cast<std::ptrdiff_t>((c + 1) * depth));
        auto [it, inserted] = stored.try_emplace(column, static_cast<std::int32_t>(table_bytes + tail.size()));
        if (inserted) tail.insert(tail.end(), column.begin(), column.end());
        entries[c] = it->second;
    }
    return make_map_file_raw(width, height, depth, entries, tail);
}

map_tiles_rawlist make_tile_set(const std::vector<picture>& tiles, const bytes& palette) {
    map_tiles_rawlist set{};
    set.count = static_cast<std::int32_t>(tiles.size());
    set.items = std::make_unique<map_tile[]>(tiles.size());
    for (std::size_t t = 0; t < tiles.size(); ++t) {
        const picture& pic = tiles[t];
        map_tile& tile = set.items[t];
        tile.width = pic.width;
        tile.height = pic.height;
        const std::size_t n = pic.pixels.size();
        tile.pixels = std::make_unique<std::uint8_t[]>(n);
        tile.alpha = std::make_unique<std::uint8_t[]>(n);
        for (std::size_t i = 0; i < n; ++i) {
            tile.pixels[i] = pic.pixels[i];
            // Here 255 marks a see-through pixel and 0 an opaque one.
            tile.alpha[i] = pic.pixels[i] == transparent ? 255 : 0;
        }
    }
    set.palette = std::make_unique<std::uint8_t[]>(768);
    std::copy_n(palette.begin(), std::min<std::size_t>(palette.size(), 768), set.palette.get());
    return set;
}

map_data make_map(std::int32_t width, std::int32_t height, std::int32_t depth, const bytes& cells) {
    map_data map{width, height, depth, std::make_unique<std::uint8_t[]>(cells.size() + 1)};
    std::copy(cells.begin(), cells.end(), map.cells.get());
    return map;
}

namespace {

// Bits go into byte units, most significant first; raw bytes that come while a unit is open follow it.
struct rnc2_writer {
    bytes out;
    // An index and not a pointer, because push_back may move the buffer while the unit is still
    // being filled.
    std::size_t unit = 0;
    int bits_left = 0;
    void bit(int b) {
        if (bits_left == 0) {
            unit = out.size();
            out.push_back(0);
            bits_left = 8;
        }
        --bits_left;
        if (b) out[unit] = static_cast<std::uint8_t>(out[unit] | (1u << bits_left));
    }
    void raw(std::uint8_t v) { out.push_back(v); }
};

}  // namespace

// Stores each byte as a 0 bit and the raw byte, so nothing gets smaller. For the single byte 0x41
// the bits are 00, 0, 1111, 0, which fill one unit: the stream is 1E 41 00 and the file 21 bytes.
bytes rnc_pack_literals(const bytes& data) {
    rnc2_writer w;
    w.bit(0);  // not locked
    w.bit(0);  // no key
    for (const std::uint8_t v : data) {
        w.bit(0);
        w.raw(v);
    }
    for (int i = 0; i < 4; ++i) w.bit(1);  // 1111 with c = 0: end of chunk
    w.raw(0);
    w.bit(0);  // and of the stream
    bytes file(18, 0);
    file[0] = 'R', file[1] = 'N', file[2] = 'C', file[3] = 2;
    write_int32_be_buf(&file[4], static_cast<std::int32_t>(data.size()));
    write_int32_be_buf(&file[8], static_cast<std::int32_t>(w.out.size()));
    write_int16_be_buf(&file[12], rnc_crc16(data.data(), data.size()));
    write_int16_be_buf(&file[14], rnc_crc16(w.out.data(), w.out.size()));
    file[17] = 1;
    file.insert(file.end(), w.out.begin(), w.out.end());
    return file;
}

bool write_file(const std::string& path, const bytes& data) {
    std::FILE* fp = std::fopen(path.c_str(), "wb");
    if (fp == nullptr) return false;
    const bool ok = data.empty() || std::fwrite(data.data(), 1, data.size(), fp) == data.size();
    // fclose comes first in the test so that the file is closed even after a failed write, and
    // errors on the final flush count too.
    return std::fclose(fp) == 0 && ok;
}

// Takes the stream's position as the length, so call it right after writing. The rewind is also
// what allows reading after writing; a full read leaves the position where it was.
bytes written_so_far(std::FILE* fp) {
    const long end = std::ftell(fp);
    if (end <= 0) return {};
    bytes data(static_cast<std::size_t>(end));
    std::rewind(fp);
    if (std::fread(data.data(), 1, data.size(), fp) != data.size()) return {};
    return data;
}

bytes read_file(const std::string& path) {
    bytes data;
    std::FILE* fp = std::fopen(path.c_str(), "rb");
    if (fp == nullptr) return data;
    std::uint8_t chunk[65536];
    std::size_t got = 0;
    while ((got = std::fread(chunk, 1, sizeof chunk, fp)) > 0) data.insert(data.end(), chunk, chunk + got);
    std::fclose(fp);
    return data;
}

picture iso_block(std::uint8_t top, std::uint8_t left, std::uint8_t right, std::int32_t side_height) {
    // The top diamond spans 64 x 32 and sits at the top of the tile; the sides hang below it.
    picture pic = filled_picture(64, 48, transparent);
    for (std::int32_t y = 0; y < 48; ++y) {
        for (std::int32_t x = 0; x < 64; ++x) {
            // At x = 0, dx is 31 and top_half 0, so the diamond covers rows 15 and 16; at x = 31
            // it covers rows 0 to 31. Sides of 16 then end on row 47, the last one.
            const std::int32_t dx = x < 32 ? 31 - x : x - 32;  // 0 at the centre columns
            const std::int32_t top_half = 16 - 1 - dx / 2;     // diamond rows either side of y = 15.5
            const bool in_top = y >= 15 - top_half && y <= 16 + top_half;
            const bool below_top = y > 16 + top_half && y <= 16 + top_half + side_height;
            if (in_top) pic.set(x, y, top);
            else if (below_top) pic.set(x, y, x < 32 ? left : right);
        }
    }
    return pic;
}

picture iso_floor(std::uint8_t fill, std::uint8_t edge) {
    picture pic = iso_block(fill, fill, fill, 16);
    // The floor is a diamond one level thick drawn at the bottom of the tile: shift the block down.
    picture floor = filled_picture(64, 48, transparent);
    for (std::int32_t y = 0; y < 32; ++y) {
        for (std::int32_t x = 0; x < 64; ++x) {
            const std::uint8_t v = pic.at(x, y);
            if (v == transparent) continue;
            // The tests for columns 0 and 63 come first and keep x - 1 and x + 1 inside the
            // picture. Only left and right neighbours count: in row 0 columns 30 to 33 are filled,
            // so 30 and 33 get edge.
            const bool border = x == 0 || x == 63 || pic.at(x - 1, y) == transparent || pic.at(x + 1, y) == transparent;
            floor.set(x, y + 16, border ? edge : fill);
        }
    }
    return floor;
}

}  // namespace fixtures
