// Draws a map as the extractor does, with the installed library: draw_map MAP DAT PAL OUT.bmp
#include <dorvilek/common.h>
#include <dorvilek/dorvilek.h>

#include <vector>

int main(int argc, char** argv) {
    map_tiles_rawlist tiles{};
    map_data map{};
    if (argc != 5 || create_map_tiles_rawlist(&tiles, argv[2], argv[3]) != 0 ||
        create_map_data(&map, argv[1]) != 0)
        return 1;
    const std::int32_t w = get_tiled_map_full_dimension_w(map, tiles),
                       h = get_tiled_map_full_dimension_h(map, tiles);
    if (w < 0 || h < 0) return 1;
    std::vector<std::uint8_t> image(static_cast<std::size_t>(w) * static_cast<std::size_t>(h));
    draw_tiled_map_on_buffer_idx(image.data(), map, tiles, w, h, w / 2, h / 2);
    return write_bmp_fn_idx(argv[4], w, h, tiles.palette.get(), image.data(), 0, 1, 2, 4);
}
