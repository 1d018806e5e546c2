// Draws a map's schematic, the plan from above with one square per cell, into memory, then writes it as
// a PNG. The schematic needs the map and the palette only: no tiles are drawn.
//
//   draw_schematic MAPFILE PALFILE CELL OUT.png
//
//   MAPFILE   the map
//   PALFILE   the 256-colour palette, components 0 to 63 (each cell's square takes the colour of the
//             palette entry of its top tile's code)
//   CELL      the side of one cell's square in pixels, 1 to 64 (the viewer's --cell; it uses 8)
//   OUT.png   the picture, a palette PNG of CELL x the map's width by CELL x its height
//
// The pixels are those of `dorvilek-view --view schematic --cell CELL MAPFILE DATFILE PALFILE -o OUT.png`.
#include <dorvilek/common.h>
#include <dorvilek/mapgrid.h>
#include <dorvilek/pngout.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <vector>

int main(int argc, char** argv) {
    if (argc != 5) {
        std::fprintf(stderr, "usage: draw_schematic MAPFILE PALFILE CELL OUT.png\n");
        return 1;
    }
    char* cell_end = nullptr;
    const long cell = std::strtol(argv[3], &cell_end, 10);
    if (cell < 1 || cell > 64 || *cell_end != '\0') {
        std::fprintf(stderr, "draw_schematic: CELL must be from 1 to 64\n");
        return 1;
    }

    // The palette file is 768 bytes: red, green and blue of each of the 256 entries.
    std::uint8_t palette[768];
    std::FILE* pal = std::fopen(argv[2], "rb");
    const bool palette_read = pal != nullptr && std::fread(palette, 1, sizeof palette, pal) == sizeof palette;
    if (pal != nullptr) std::fclose(pal);
    if (!palette_read) {
        std::fprintf(stderr, "draw_schematic: cannot read 768 bytes of palette from %s\n", argv[2]);
        return 2;
    }
    map_data map{};
    if (create_map_data(&map, argv[1]) != map_ok) {
        std::fprintf(stderr, "draw_schematic: cannot load the map %s\n", argv[1]);
        return 2;
    }

    // The whole picture in memory: one palette index a pixel, cleared to index 0, the background.
    const std::int64_t width = cell * map.width, height = cell * map.height;
    if (width <= 0 || height <= 0 || width > 1 << 15 || height > 1 << 15) {
        std::fprintf(stderr, "draw_schematic: a picture of %lld x %lld pixels is not drawn here\n",
                     static_cast<long long>(width), static_cast<long long>(height));
        free_map_data(&map);
        return 3;
    }
    std::vector<std::uint8_t> picture(static_cast<std::size_t>(width * height), 0);
    // (width / 2, height / 2) is where the map's centre goes: the middle of the picture, so that every
    // cell falls inside it.
    const auto w = static_cast<std::int32_t>(width), h = static_cast<std::int32_t>(height);
    draw_simple_map_on_buffer_idx(picture.data(), map, w, h, w / 2, h / 2, static_cast<std::int32_t>(cell));
    free_map_data(&map);

    // Written whole; the palette's components times game_palette_scale (4) as the viewer writes them.
    std::FILE* out = std::fopen(argv[4], "wb");
    if (out == nullptr) {
        std::fprintf(stderr, "draw_schematic: cannot create %s\n", argv[4]);
        return 4;
    }
    const int status = write_png_fp_idx(out, w, h, palette, picture.data(), game_palette_scale);
    if (std::fclose(out) != 0 || status != io_ok) {
        std::fprintf(stderr, "draw_schematic: cannot write %s\n", argv[4]);
        return 4;
    }
    std::printf("%s: %d x %d pixels\n", argv[4], w, h);
    return 0;
}
