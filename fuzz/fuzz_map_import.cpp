// Fuzzes the import of Tiled's maps: the input is TMX or TMJ text, with layer data in any encoding. The
// map may claim at most 2^20 cells, so that a small input cannot ask for a huge map, and no layer is
// decompressed past its cells. Every input is refused with a reason or read into a map whose map file
// the loader reads back as the same cells.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>

#include "map_writer.h"
#include "tiled_map.h"

namespace {

// Any tileset the map names is this one, or missing when its name starts with "missing".
int read_tileset(void*, const std::string& name, std::string* bytes, std::string* error) {
    if (name.rfind("missing", 0) == 0) {
        *error = "no such file";
        return 1;
    }
    *bytes = "<tileset name=\"t\" tilewidth=\"64\" tileheight=\"48\" tilecount=\"256\" columns=\"16\"/>";
    return 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    tiled_limits limits = tiled_limits_for(size);
    limits.max_cells = std::min<std::int64_t>(limits.max_cells, std::int64_t{1} << 20);
    tiled_import result;
    const int status = read_tiled_map(data, size, limits, {read_tileset, nullptr}, &result);
    if (status == tiled_no_memory) return 0;
    if (status != tiled_ok) {
        if (result.why.empty() || result.map.cells) __builtin_trap();
        return 0;
    }
    const map_data& map = result.map;
    const std::int64_t cells = std::int64_t{map.width} * map.height * map.depth;
    if (map.depth < 1 || cells > limits.max_cells) __builtin_trap();
    std::vector<std::uint8_t> file;
    if (encode_map_file(map, &file, nullptr) != map_write_ok) __builtin_trap();
    map_data back{};
    if (create_map_data_buf(&back, file.data(), static_cast<std::int64_t>(file.size())) != map_ok)
        __builtin_trap();
    if (back.width != map.width || back.height != map.height || back.depth != map.depth ||
        (cells > 0 && std::memcmp(back.cells.get(), map.cells.get(), static_cast<std::size_t>(cells)) != 0))
        __builtin_trap();
    free_map_data(&back);
    return 0;
}
