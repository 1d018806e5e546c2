// Draws a map's isometric view, the extractor's picture, into a PNG band by band, so that the picture
// never has to fit in memory whole: only one band of rows is held at a time.
//
//   draw_iso_png MAPFILE DATFILE PALFILE OUT.png [ROWS]
//
//   MAPFILE   the map: its size and each cell's column of tile codes
//   DATFILE   the tile block file: the 256 tiles the codes name
//   PALFILE   the 256-colour palette, components 0 to 63
//   OUT.png   the picture, a palette PNG (replaced if it exists)
//   ROWS      the rows of one band (default 64): fewer hold less memory, more make fewer passes
//
// The pixels are those of `dorvilek-view MAPFILE DATFILE PALFILE -o OUT.png`.
#include <dorvilek/common.h>
#include <dorvilek/dorvilek.h>
#include <dorvilek/pngout.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

int main(int argc, char** argv) {
    if (argc != 5 && argc != 6) {
        std::fprintf(stderr, "usage: draw_iso_png MAPFILE DATFILE PALFILE OUT.png [ROWS]\n");
        return 1;
    }
    char* rows_end = nullptr;
    const long band_rows = argc == 6 ? std::strtol(argv[5], &rows_end, 10) : 64;
    if (band_rows < 1 || band_rows > 1 << 20 || (rows_end != nullptr && *rows_end != '\0')) {
        std::fprintf(stderr, "draw_iso_png: ROWS must be from 1 to 1048576\n");
        return 1;
    }

    // The tile set (the tiles decoded, with the palette) and the map's cells. Every loader gives 0 on
    // success, or a code that says what was wrong (see tileset.h and mapgrid.h).
    map_tiles_rawlist tiles{};
    if (create_map_tiles_rawlist(&tiles, argv[2], argv[3]) != tiles_ok) {
        std::fprintf(stderr, "draw_iso_png: cannot load the tiles of %s and %s\n", argv[2], argv[3]);
        return 2;
    }
    map_data map{};
    if (create_map_data(&map, argv[1]) != map_ok) {
        std::fprintf(stderr, "draw_iso_png: cannot load the map %s\n", argv[1]);
        return 2;
    }

    // The picture that holds the whole map, as the extractor sizes it (-1: too large for 32 bits).
    const std::int32_t width = get_tiled_map_full_dimension_w(map, tiles);
    const std::int32_t height = get_tiled_map_full_dimension_h(map, tiles);
    if (width <= 0 || height <= 0) {  // a PNG cannot have a side of 0 pixels
        std::fprintf(stderr, "draw_iso_png: the picture would be %d x %d pixels\n", width, height);
        free_map_data(&map);
        return 3;
    }

    // The plan is worked out once for all bands. The offsets (width / 2, height / 2) are where the
    // map's centre falls in the picture: the extractor puts it in the middle, and so do we. The level
    // range says which height levels are drawn: all of them here (level 0 is the ground).
    const map_band_plan plan =
        plan_map_bands_idx(map, tiles, width, height, width / 2, height / 2, level_range{0, INT32_MAX});

    std::FILE* out = std::fopen(argv[4], "wb");
    if (out == nullptr) {
        std::fprintf(stderr, "draw_iso_png: cannot create %s\n", argv[4]);
        free_map_data(&map);
        return 4;
    }
    // The PNG's palette is the game palette with each 6-bit component times game_palette_scale (4), as
    // the extractor's BMP has it. The header goes out now; the rows follow band by band. png_pieces{}
    // compresses on this thread; a work_pool in it (work_pool.h) would spread the compression over cores.
    std::uint8_t colours[768];
    scale_palette(tiles.palette.get(), game_palette_scale, colours);
    png_layout layout;
    layout.width = width;
    layout.height = height;
    layout.colours = colours;
    layout.colour_count = 256;
    png_writer png;
    int status = begin_png(out, layout, png_pieces{}, &png);

    // One band of palette indexes, `width` bytes a row. Index 0 is the background: each band is cleared
    // to it before its rows are drawn, since the drawing only sets the pixels that tiles cover.
    std::vector<std::uint8_t> band(static_cast<std::size_t>(width) * static_cast<std::size_t>(band_rows));
    for (std::int64_t top = 0; status == io_ok && top < height; top += band_rows) {
        const std::int64_t rows = std::min<std::int64_t>(band_rows, height - top);
        std::memset(band.data(), 0, band.size());
        // Draws picture rows [top, top + rows) into the band, row `top` first, `width` bytes apart.
        draw_planned_band_idx(plan, band.data(), width, top, top + rows);
        status = write_png_rows(&png, band.data(), width, rows);
    }
    if (status == io_ok) {
        status = finish_png(&png);
    } else {
        discard_png(&png);
    }
    free_map_data(&map);
    if (std::fclose(out) != 0 || status != io_ok) {
        std::fprintf(stderr, "draw_iso_png: cannot write %s\n", argv[4]);
        return 4;
    }
    std::printf("%s: %d x %d pixels, in bands of %ld rows\n", argv[4], width, height, band_rows);
    return 0;
}
