// Fuzzes the tile set's assembly on one tile, chosen by the input, of a tile block file image whose
// offset table the input describes. Input: the tile number, a flag byte, the tile's six offsets
// (little-endian, from the file's start, in the loader's order), then the bytes that follow the offset
// table. The image is padded with zeros to the minimum length, unless bit 0 of the flag byte is set,
// which keeps the image as short as the input makes it (the loader's length check then refuses it).
#include <cstdint>
#include <cstring>
#include <vector>

#include "fileio.h"
#include "tileset.h"

namespace {

constexpr std::size_t table_bytes = tile_table_bytes;
constexpr std::size_t head_bytes = 2 + 4 * subtile_columns * subtile_rows;

// Every byte of the tile was written: opaque pixels 0..15 with alpha 0, or 255 in both planes.
bool tile_well_formed(const map_tile& tile) {
    for (std::int32_t i = 0; i < tile_width * tile_height; ++i) {
        const std::uint8_t p = tile.pixels[i], a = tile.alpha[i];
        if (!((a == 0 && p < 16) || (a == 255 && p == 255))) return false;
    }
    return tile.width == tile_width && tile.height == tile_height;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < head_bytes) return 0;
    // One zeroed image reused across runs; each run clears what it wrote.
    static std::vector<std::uint8_t> image(tile_file_min_length, 0);
    const std::int32_t index = data[0];
    const bool keep_length = (data[1] & 1) != 0;
    const std::uint8_t* rest = data + head_bytes;
    const std::size_t rest_size = size - head_bytes;
    const std::size_t length =
        std::max(table_bytes + rest_size, keep_length ? std::size_t{0} : std::size_t(tile_file_min_length));
    if (image.size() < length) image.resize(length, 0);
    std::uint8_t* entries = image.data() + 4 * subtile_columns * subtile_rows * index;
    std::memcpy(entries, data + 2, head_bytes - 2);
    std::memcpy(image.data() + table_bytes, rest, rest_size);

    map_tile tile{};
    const int status = create_map_tile_buf(&tile, index, image.data(), static_cast<std::int64_t>(length));
    if (status == tiles_ok && !tile_well_formed(tile)) __builtin_trap();
    if (status != tiles_ok && status != tiles_bad_dat) __builtin_trap();
    if (status == tiles_bad_dat && !(keep_length && length < std::size_t(tile_file_min_length)))
        __builtin_trap();

    std::memset(entries, 0, head_bytes - 2);
    std::memset(image.data() + table_bytes, 0, rest_size);
    return 0;
}
