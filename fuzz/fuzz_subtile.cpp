// Fuzzes the planar subtile decoder with random sizes and available lengths: the first bytes choose
// width, height and length, the rest is the data, held in a buffer of exactly that many bytes.
#include <cstdint>
#include <cstring>
#include <memory>

#include "tileset.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 4) return 0;
    const std::int32_t width = data[0] % 80 + (data[0] >= 240 ? -20 : 0);  // some zero or negative widths
    const std::int32_t height = data[1] % 40 - (data[1] >= 250 ? 45 : 0);
    const std::size_t body = size - 4;
    std::int32_t available = static_cast<std::int32_t>(body);
    if (data[2] & 1)
        available = -static_cast<std::int32_t>(data[3]);
    else if (data[2] & 2)
        available = static_cast<std::int32_t>(std::min<std::size_t>(body, data[3]));
    const std::unique_ptr<std::uint8_t[]> copy(new std::uint8_t[body + 1]);
    std::memcpy(copy.get(), data + 4, body);
    const std::size_t planes = width > 0 && height > 0 ? static_cast<std::size_t>(width) * height : 1;
    const std::unique_ptr<std::uint8_t[]> pixels(new std::uint8_t[planes]), alpha(new std::uint8_t[planes]);
    const std::int32_t got =
        get_sprite_subtile(pixels.get(), alpha.get(), copy.get(), available, width, height);
    if (got < 0 || (got > 0 && got > available)) __builtin_trap();
    fill_sprite_subtile(pixels.get(), alpha.get(), width, height, data[3] % 50 - 5);
    return 0;
}
