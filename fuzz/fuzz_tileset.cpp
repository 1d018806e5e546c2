// Fuzzes the tile block file: the input is the file's start (offset table and subtiles); shorter
// inputs are padded with zeros to the minimum length so that every input reaches the decoder, except
// when the first byte is odd, which keeps the length as it is.
#include <cstdint>
#include <cstring>
#include <vector>

#include "fixtures.h"
#include "tileset.h"

namespace {

// Every byte of the tiles checked was written: opaque pixels 0..15 with alpha 0, or 255 in both planes.
// Each input checks a sixteenth of the tiles, chosen by its size, to keep the runs fast.
bool tiles_well_formed(const map_tiles_rawlist& set, std::size_t size) {
    for (std::int32_t t = static_cast<std::int32_t>(size % 16); t < set.count; t += 16) {
        for (std::int32_t i = 0; i < tile_width * tile_height; ++i) {
            const std::uint8_t p = set.items[t].pixels[i], a = set.items[t].alpha[i];
            if (!((a == 0 && p < 16) || (a == 255 && p == 255))) return false;
        }
    }
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const fixtures::bytes palette = fixtures::make_test_palette();
    std::vector<std::uint8_t> image(data, data + size);
    if (size == 0 || (data[0] & 1) == 0) {
        if (image.size() < static_cast<std::size_t>(tile_file_min_length))
            image.resize(tile_file_min_length, 0);
    }
    map_tiles_rawlist set{};
    const int status = create_map_tiles_rawlist_buf(&set, image.data(),
                                                    static_cast<std::int64_t>(image.size()), palette.data());
    if (status == tiles_ok && !tiles_well_formed(set, size)) __builtin_trap();
    free_map_tiles_rawlist(&set);
    return 0;
}
