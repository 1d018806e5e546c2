// Fuzzes the map file loader on the file's bytes.
#include <cstdint>

#include "mapgrid.h"

// Touches every cell, so that a short array shows under the sanitizers.
static unsigned sum_cells(const map_data& map) {
    const std::int64_t n = std::int64_t{map.width} * map.height * map.depth;
    unsigned sum = 0;
    for (std::int64_t i = 0; i < n; ++i) sum += map.cells[i];
    return sum;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    map_data map{};
    const int status = create_map_data_buf(&map, data, static_cast<std::int64_t>(size));
    if (status == map_ok && sum_cells(map) == 0xFFFFFFFFu) __builtin_trap();
    free_map_data(&map);
    return 0;
}
