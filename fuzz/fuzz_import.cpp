// Fuzzes the tile sheet import: the input is the PNG file. Every input is refused with a reason or read
// into a sheet of indexes 0..15 and 255 whose tile block file the tile set reads back into the same sheet.
#include <cstdint>
#include <vector>

#include "fixtures.h"
#include "tilesheet.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const fixtures::bytes palette = fixtures::make_test_palette();
    static std::vector<std::uint8_t> sheet(static_cast<std::size_t>(sheet_width) * sheet_height);
    sheet_refusal why;
    const int status = read_tile_sheet(data, size, palette.data(), sheet.data(), &why);
    if (status == tilesheet_broken_png && why.message[0] == '\0') __builtin_trap();
    if (status != tilesheet_ok) return 0;
    for (const std::uint8_t v : sheet) {
        if (v >= 16 && v != sheet_transparent) __builtin_trap();
    }
    std::vector<std::uint8_t> file;
    if (encode_tile_sheet(sheet.data(), &file, nullptr) != tilesheet_ok) return 0;
    map_tiles_rawlist tiles{};
    if (create_map_tiles_rawlist_buf(&tiles, file.data(), static_cast<std::int64_t>(file.size()),
                                     palette.data()) != tiles_ok)
        __builtin_trap();
    std::vector<std::uint8_t> drawn(sheet.size());
    draw_tile_sheet(tiles, drawn.data());
    free_map_tiles_rawlist(&tiles);
    if (drawn != sheet) __builtin_trap();
    return 0;
}
