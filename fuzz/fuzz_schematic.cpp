// Fuzzes the schematic view with extreme centres, cell sizes and image sizes: the first 17 bytes choose
// the map's shape, the image's size, the centre and the cell size (any 32-bit values), the rest are the
// cells. Every image pixel that a cell's square covers, by the origin worked out here in 64 bits, must be
// drawn, and every other pixel left alone; the same for one square drawn by itself.
#include <cstdint>
#include <cstring>
#include <vector>

#include "fileio.h"
#include "mapgrid.h"

namespace {

// Never a fill (cells avoid it) nor a line colour (7, 16, 107, 225): marks pixels nothing drew.
constexpr std::uint8_t untouched = 0xEE;

std::int64_t floor_div(std::int64_t a, std::int64_t b) { return a / b - (a % b != 0 && (a < 0) != (b < 0)); }

// Whether the square of `side` at `origin + side * index` (index 0..count-1) covers position p.
bool covered(std::int64_t p, std::int64_t origin, std::int64_t side, std::int64_t count) {
    const std::int64_t index = floor_div(p - origin, side);
    return index >= 0 && index < count;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 17) return 0;
    const std::int32_t map_w = 1 + data[0] % 70, map_h = 1 + data[1] % 70, depth = 1 + data[2] % 3;
    const std::int32_t w = 1 + data[3] % 48, h = 1 + data[4] % 48;
    const std::int32_t cx = read_int32_le_buf(data + 5);
    const std::int32_t cy = read_int32_le_buf(data + 9);
    const std::int32_t side = read_int32_le_buf(data + 13);
    const std::size_t cell_count = static_cast<std::size_t>(map_w) * map_h * depth;
    std::vector<std::uint8_t> cells(cell_count, 0);
    for (std::size_t i = 0; i < cell_count && 17 + i < size; ++i)
        cells[i] = data[17 + i] == untouched ? untouched - 1 : data[17 + i];
    map_data map{map_w, map_h, depth, std::unique_ptr<std::uint8_t[]>(new std::uint8_t[cell_count])};
    std::memcpy(map.cells.get(), cells.data(), cell_count);

    std::vector<std::uint8_t> image(static_cast<std::size_t>(w) * h, untouched);
    draw_simple_map_on_buffer_idx(image.data(), map, w, h, cx, cy, side);
    const std::int64_t s = side;
    const std::int64_t x0 = std::int64_t{cx} - w / 2 - (s * map_w - w) / 2;
    const std::int64_t y0 = std::int64_t{cy} - h / 2 - (s * map_h - h) / 2;
    for (std::int32_t y = 0; y < h; ++y) {
        for (std::int32_t x = 0; x < w; ++x) {
            const bool drawn = s > 0 && covered(x, x0, s, map_w) && covered(y, y0, s, map_h);
            if ((image[static_cast<std::size_t>(y) * w + x] != untouched) != drawn) __builtin_trap();
        }
    }

    // One square by itself, at a corner taken from the centre, with the flags of the first cell bytes.
    std::vector<std::uint8_t> alone(static_cast<std::size_t>(w) * h, untouched);
    const int flags = (cells[0] | cells[cell_count - 1] << 8) & 0x3FF;
    if (draw_simpletile_on_buffer_idx(alone.data(), w, h, cx, cy, 1, flags, 2, side) != draw_ok)
        __builtin_trap();
    for (std::int32_t y = 0; y < h; ++y) {
        for (std::int32_t x = 0; x < w; ++x) {
            const bool inside = s > 0 && covered(x, cx, s, 1) && covered(y, cy, s, 1);
            if ((alone[static_cast<std::size_t>(y) * w + x] != untouched) != inside) __builtin_trap();
        }
    }
    return 0;
}
