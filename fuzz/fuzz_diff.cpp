// Fuzzes the map comparison: the first 8 bytes choose the two maps' shapes (up to 16 x 16 x 4 each) and
// the picture's settings, the rest are the old map's cells, then the new map's (missing bytes are 0).
// The changes must be exactly the levels whose codes differ, sorted by y, x and level, the same in the
// other direction with the sides swapped; the picture must hand on as many rows as it announced.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "fixtures.h"
#include "mapdiff.h"

namespace {

// Tiles of several heights, 0 and 5 transparent (empty codes), the rest of the codes have no tile.
const map_tiles_rawlist& fuzz_tiles() {
    static const map_tiles_rawlist tiles = [] {
        std::vector<fixtures::picture> pictures;
        for (int t = 0; t < 8; ++t)
            pictures.push_back(fixtures::iso_block(static_cast<std::uint8_t>(t),
                                                   static_cast<std::uint8_t>(t + 4),
                                                   static_cast<std::uint8_t>(t + 8), 4 * t));
        pictures[0] = pictures[5] = fixtures::filled_picture(64, 48, fixtures::transparent);
        return fixtures::make_tile_set(pictures, fixtures::make_test_palette());
    }();
    return tiles;
}

map_data take_map(std::int32_t w, std::int32_t h, std::int32_t d, const std::uint8_t** data,
                  std::size_t* left) {
    const auto n = static_cast<std::size_t>(w) * static_cast<std::size_t>(h) * static_cast<std::size_t>(d);
    fixtures::bytes cells(n, 0);
    const std::size_t taken = std::min(n, *left);
    // Few codes, so that equal codes meet often.
    for (std::size_t i = 0; i < taken; ++i) cells[i] = static_cast<std::uint8_t>((*data)[i] % 10);
    *data += taken, *left -= taken;
    return fixtures::make_map(w, h, d, cells);
}

std::int32_t code(const map_data& m, std::int32_t x, std::int32_t y, std::int32_t k) {
    if (x >= m.width || y >= m.height || k >= m.depth) return diff_absent;
    return m.cells[static_cast<std::size_t>(m.depth) * (static_cast<std::size_t>(y) * m.width + x) + k];
}

struct counting_sink {
    std::int64_t height = -1, rows = 0;
};

}  // namespace

// The picture's bands on this thread alone: a crew of threads started for every input would be most of
// the run.
extern "C" int LLVMFuzzerInitialize(int*, char***) {
    setenv("DORVILEK_THREADS", "1", 1);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 8) return 0;
    const map_tiles_rawlist& tiles = fuzz_tiles();
    const std::uint8_t* rest = data + 8;
    std::size_t left = size - 8;
    const map_data a = take_map(data[0] % 17, data[1] % 17, data[2] % 5, &rest, &left);
    const map_data b = take_map(data[3] % 17, data[4] % 17, data[5] % 5, &rest, &left);

    map_diff forward, backward;
    if (compare_maps(a, tiles, b, tiles, &forward) != diff_ok) __builtin_trap();
    if (compare_maps(b, tiles, a, tiles, &backward) != diff_ok) __builtin_trap();
    std::size_t expected = 0;
    for (std::int32_t y = 0; y < std::max(a.height, b.height); ++y)
        for (std::int32_t x = 0; x < std::max(a.width, b.width); ++x)
            for (std::int32_t k = 0; k < std::max(a.depth, b.depth); ++k) {
                const std::int32_t o = code(a, x, y, k), n = code(b, x, y, k);
                if (o == n) continue;
                if (expected >= forward.rows.size()) __builtin_trap();
                const diff_row& r = forward.rows[expected];
                const diff_row& s = backward.rows[expected];
                if (r.x != x || r.y != y || r.level != k || r.old_code != o || r.new_code != n)
                    __builtin_trap();
                if (s.x != x || s.y != y || s.level != k || s.old_code != n || s.new_code != o)
                    __builtin_trap();
                ++expected;
            }
    if (forward.rows.size() != expected || backward.rows.size() != expected) __builtin_trap();
    // The same map: no code changed, and the same sizes (two maps of no cells may still differ in size).
    const bool same_sizes = a.width == b.width && a.height == b.height && a.depth == b.depth;
    if (maps_are_same(forward) != (expected == 0 && same_sizes)) __builtin_trap();
    for (std::size_t k = 0; k < forward.levels.size(); ++k)
        if (forward.levels[k].added != backward.levels[k].removed ||
            forward.levels[k].replaced != backward.levels[k].replaced)
            __builtin_trap();

    diff_picture_settings settings;
    settings.view = data[6] & 1 ? view_kind::schematic : view_kind::iso;
    settings.cell = 1 + data[6] / 64;
    settings.crop = (data[7] & 1) != 0;
    settings.side_by_side = (data[7] & 2) != 0;
    if (data[7] & 4) settings.levels = {data[7] >> 6, 3};
    settings.max_bytes = data[7] & 8 ? 4096 : 65536;  // bands of a few rows: most of a picture is held
    counting_sink sink;
    const view_sink to_sink = {[](void* context, std::int32_t, std::int32_t height, std::int32_t channels) {
                                   static_cast<counting_sink*>(context)->height = height;
                                   return channels == 3 ? 0 : 1;
                               },
                               [](void* context, const std::uint8_t*, std::int64_t, std::int64_t count) {
                                   static_cast<counting_sink*>(context)->rows += count;
                                   return 0;
                               },
                               &sink};
    const int drawn =
        stream_diff_picture(forward, {&a, &tiles}, {&b, &tiles}, settings,
                            data[6] & 2 ? band_order::top_down : band_order::bottom_up, to_sink);
    if (drawn == diff_ok && sink.rows != sink.height) __builtin_trap();
    if (drawn != diff_ok && drawn != diff_no_memory) __builtin_trap();
    return 0;
}
