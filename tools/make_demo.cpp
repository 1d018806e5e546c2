// Makes the demo town: a map file, a tile block file and a palette file of this project's own making,
// so that the extractor can be seen working without the game's files.
//
//   dorvilek-demo DIR    writes DIR/town.map, DIR/town.dat and DIR/town.pal, making DIR when missing
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <new>
#include <string>
#include <system_error>
#include <vector>

#include "command_line.h"
#include "fixtures.h"

namespace {

using fixtures::bytes;
using fixtures::picture;

// The sixteen colours the tiles use (components 0..63).
constexpr std::uint8_t outline = 0;
constexpr std::uint8_t grass = 1;
constexpr std::uint8_t grass_dark = 2;
constexpr std::uint8_t road = 3;
constexpr std::uint8_t road_dark = 4;
constexpr std::uint8_t wall = 5;
constexpr std::uint8_t wall_shade = 6;
constexpr std::uint8_t roof = 7;
constexpr std::uint8_t roof_dark = 8;
constexpr std::uint8_t water = 9;
constexpr std::uint8_t water_light = 10;
constexpr std::uint8_t leaves = 11;
constexpr std::uint8_t leaves_dark = 12;
constexpr std::uint8_t wood = 13;
constexpr std::uint8_t window = 14;
constexpr std::uint8_t paint = 15;

bytes town_palette() {
    const std::vector<std::uint8_t> rgb = {
        10, 10, 14,  // outline
        22, 44, 16,  // grass
        16, 34, 12,  // grass, darker
        38, 38, 40,  // road
        28, 28, 31,  // road, darker
        56, 50, 40,  // wall
        42, 36, 28,  // wall in shade
        52, 18, 12,  // roof
        36, 11, 8,   // roof in shade
        10, 24, 48,  // water
        24, 40, 58,  // water, light
        12, 38, 14,  // leaves
        6,  24, 9,   // leaves, darker
        30, 18, 8,   // wood
        60, 54, 22,  // window
        62, 62, 60,  // road paint
    };
    bytes pal = fixtures::make_palette(rgb);
    // The schematic view fills each cell with its code as a palette index: give the town's codes the
    // colour of their tiles, and the road line colour 225 the road paint.
    const auto copy = [&](std::uint8_t to, std::uint8_t from) {
        for (int c = 0; c < 3; ++c) pal[3 * to + c] = pal[3 * from + c];
    };
    copy(40, grass);
    copy(41, grass_dark);
    copy(42, road);
    copy(43, water);
    copy(44, road_dark);
    copy(45, wall);
    copy(46, wall);
    copy(47, roof);
    copy(48, wall_shade);
    copy(49, leaves_dark);
    copy(50, leaves);
    copy(100, road);
    copy(101, road);
    copy(225, paint);
    return pal;
}

// Tile codes of the town.
// Codes 100 and 101 carry a middle line in the schematic view, which suits roads along each axis.
constexpr std::uint8_t empty = 0;
constexpr std::uint8_t grass_tile = 40;
constexpr std::uint8_t grass_alt = 41;
constexpr std::uint8_t road_x = 101;
constexpr std::uint8_t road_y = 100;
constexpr std::uint8_t road_cross = 42;
constexpr std::uint8_t water_tile = 43;
constexpr std::uint8_t plaza = 44;
constexpr std::uint8_t wall_tile = 45;
constexpr std::uint8_t wall_windows = 46;
constexpr std::uint8_t roof_tile = 47;
constexpr std::uint8_t roof_alt = 48;
constexpr std::uint8_t tree = 49;
constexpr std::uint8_t bush = 50;

// Column distance from the diamond's centre line and its half height at that column.
std::int32_t centre_distance(std::int32_t x) { return x < 32 ? 31 - x : x - 32; }

// A one-level block: top diamond on rows 0..31, left and right faces below it.
picture block(std::uint8_t top, std::uint8_t left, std::uint8_t right) {
    picture pic = fixtures::iso_block(top, left, right, 16);
    // A dark outline on every pixel that borders transparency, and along the front edge.
    picture out = pic;
    for (std::int32_t y = 0; y < 48; ++y) {
        for (std::int32_t x = 0; x < 64; ++x) {
            if (pic.at(x, y) == fixtures::transparent) continue;
            const bool edge =
                x == 0 || x == 63 || y == 0 || y == 47 || pic.at(x - 1, y) == fixtures::transparent ||
                pic.at(x + 1, y) == fixtures::transparent || pic.at(x, y - 1) == fixtures::transparent ||
                pic.at(x, y + 1) == fixtures::transparent;
            if (edge) out.set(x, y, outline);
        }
    }
    return out;
}

picture ground(std::uint8_t top, std::uint8_t speckle) {
    picture pic = block(top, wood, wall_shade);
    for (std::int32_t y = 2; y < 30; ++y) {
        for (std::int32_t x = 2; x < 62; ++x) {
            if (pic.at(x, y) == top && (x * 7 + y * 13) % 23 == 0) pic.set(x, y, speckle);
        }
    }
    return pic;
}

// A road block with a dashed centre line along the map's x axis (or y axis).
picture road_block(bool along_x, bool along_y) {
    picture pic = block(road, wood, wall_shade);
    for (std::int32_t t = 0; t < 32; ++t) {
        if ((t / 4) % 2 != 0) continue;
        if (along_x) pic.set(16 + t, 8 + t / 2, paint);  // top-left edge middle to bottom-right edge middle
        if (along_y) pic.set(47 - t, 8 + t / 2, paint);  // top-right edge middle to bottom-left edge middle
    }
    return pic;
}

picture water_block() {
    picture pic = block(water, wall_shade, wood);
    for (std::int32_t y = 4; y < 28; y += 6) {
        for (std::int32_t x = 20; x < 44; ++x) {
            if (pic.at(x, y) == water && (x + y) % 9 < 4) pic.set(x, y, water_light);
        }
    }
    return pic;
}

picture wall_block(bool windows) {
    picture pic = block(wall, wall, wall_shade);
    if (!windows) return pic;
    // Two windows on each face, following the faces' slope.
    for (const std::int32_t x0 : {6, 20, 38, 52}) {
        for (std::int32_t dx = 0; dx < 5; ++dx) {
            const std::int32_t x = x0 + dx;
            const std::int32_t face_top = 32 - centre_distance(x) / 2;
            for (std::int32_t y = face_top + 4; y < face_top + 11; ++y) pic.set(x, y, window);
        }
    }
    return pic;
}

// A pyramid roof sitting on the block below: its base is the lower diamond, its apex above the centre.
picture roof_block(std::uint8_t light, std::uint8_t shade) {
    picture pic = fixtures::filled_picture(64, 48, fixtures::transparent);
    for (std::int32_t x = 0; x < 64; ++x) {
        const std::int32_t d = centre_distance(x);
        const std::int32_t slope_top =
            6 + (d * 26) / 31;                        // from the apex at row 6 down to row 32 at the corners
        const std::int32_t base_bottom = 47 - d / 2;  // the front edges of the base diamond
        for (std::int32_t y = slope_top; y <= base_bottom; ++y) {
            const bool edge = y == slope_top || y == base_bottom || x == 0 || x == 63 || x == 31 || x == 32;
            const std::uint8_t face = x < 32 ? light : shade;
            pic.set(x, y, edge ? outline : face);
        }
    }
    return pic;
}

// A round crown of leaves on a short trunk, standing on the cell below.
picture tree_sprite(std::int32_t radius) {
    picture pic = fixtures::filled_picture(64, 48, fixtures::transparent);
    const std::int32_t cx = 32, cy = 30 - radius;
    for (std::int32_t y = cy + radius - 2; y < 40; ++y) {
        for (std::int32_t x = 30; x < 34; ++x) pic.set(x, y, x < 32 ? wood : outline);
    }
    for (std::int32_t y = 0; y < 48; ++y) {
        for (std::int32_t x = 0; x < 64; ++x) {
            const std::int32_t dx = x - cx, dy = (y - cy) * 5 / 4;
            const std::int32_t d2 = dx * dx + dy * dy;
            if (d2 > radius * radius) continue;
            const bool rim = d2 > (radius - 1) * (radius - 1);
            const bool lit = dx + dy < -radius / 3;
            pic.set(x, y, rim ? outline : (lit ? leaves : leaves_dark));
        }
    }
    return pic;
}

std::vector<picture> town_tiles() {
    std::vector<picture> tiles(256, fixtures::filled_picture(64, 48, fixtures::transparent));
    tiles[grass_tile] = ground(grass, grass_dark);
    tiles[grass_alt] = ground(grass_dark, grass);
    tiles[road_x] = road_block(true, false);
    tiles[road_y] = road_block(false, true);
    tiles[road_cross] = road_block(false, false);
    tiles[water_tile] = water_block();
    tiles[plaza] = ground(road_dark, road);
    tiles[wall_tile] = wall_block(false);
    tiles[wall_windows] = wall_block(true);
    tiles[roof_tile] = roof_block(roof, roof_dark);
    tiles[roof_alt] = roof_block(wall_shade, wood);
    tiles[tree] = tree_sprite(12);
    tiles[bush] = tree_sprite(7);
    return tiles;
}

// A small deterministic generator, so that every run makes the same town.
struct lcg {
    std::uint32_t state;
    std::uint32_t next(std::uint32_t bound) {
        state = state * 1664525u + 1013904223u;
        return (state >> 8) % bound;
    }
};

constexpr std::int32_t town_size = 100;
constexpr std::int32_t town_depth = 5;
constexpr std::int32_t block_size = 10;  // a road every ten cells

bytes town_cells() {
    bytes cells(static_cast<std::size_t>(town_size * town_size * town_depth), empty);
    const auto at = [&](std::int32_t x, std::int32_t y, std::int32_t k) -> std::uint8_t& {
        return cells[static_cast<std::size_t>(town_depth * (y * town_size + x) + k)];
    };
    lcg random{20261222u};
    for (std::int32_t y = 0; y < town_size; ++y) {
        for (std::int32_t x = 0; x < town_size; ++x) {
            const bool road_row = y % block_size == 5, road_col = x % block_size == 5;
            std::uint8_t base = random.next(3) == 0 ? grass_alt : grass_tile;
            if (road_row && road_col)
                base = road_cross;
            else if (road_row)
                base = road_x;
            else if (road_col)
                base = road_y;
            // A pond and a paved square.
            const std::int32_t px = x - 70, py = y - 28;
            if (px * px + 2 * py * py < 40 && !road_row && !road_col) base = water_tile;
            if (x >= 46 && x <= 54 && y >= 46 && y <= 54 && !road_row && !road_col) base = plaza;
            at(x, y, 0) = base;
        }
    }
    // Houses inside the blocks: walls one to three levels high under a roof.
    for (std::int32_t by = 0; by < town_size / block_size; ++by) {
        for (std::int32_t bx = 0; bx < town_size / block_size; ++bx) {
            const std::int32_t ox = bx * block_size + 6, oy = by * block_size + 6;  // inside the roads
            for (int house = 0; house < 3; ++house) {
                const std::int32_t w = 1 + static_cast<std::int32_t>(random.next(3));
                const std::int32_t d = 1 + static_cast<std::int32_t>(random.next(3));
                const std::int32_t x0 =
                    ox + static_cast<std::int32_t>(random.next(static_cast<std::uint32_t>(9 - w)));
                const std::int32_t y0 =
                    oy + static_cast<std::int32_t>(random.next(static_cast<std::uint32_t>(9 - d)));
                const std::int32_t levels = 1 + static_cast<std::int32_t>(random.next(3));
                const std::uint8_t top = random.next(4) == 0 ? roof_alt : roof_tile;
                for (std::int32_t y = y0; y < y0 + d && y < town_size; ++y) {
                    for (std::int32_t x = x0; x < x0 + w && x < town_size; ++x) {
                        const std::uint8_t ground_code = at(x, y, 0);
                        if (ground_code != grass_tile && ground_code != grass_alt) continue;
                        if (at(x, y, 1) != empty) continue;
                        for (std::int32_t k = 1; k <= levels; ++k)
                            at(x, y, k) = (k + x + y) % 2 ? wall_windows : wall_tile;
                        at(x, y, levels + 1) = top;
                    }
                }
            }
        }
    }
    // Trees and bushes on the free grass.
    for (std::int32_t y = 0; y < town_size; ++y) {
        for (std::int32_t x = 0; x < town_size; ++x) {
            const std::uint8_t g = at(x, y, 0);
            if ((g != grass_tile && g != grass_alt) || at(x, y, 1) != empty) continue;
            const std::uint32_t roll = random.next(10);
            if (roll == 0)
                at(x, y, 1) = tree;
            else if (roll == 1)
                at(x, y, 1) = bush;
        }
    }
    return cells;
}

const char* const program = "dorvilek-demo";

const char* const usage_text =
    "Usage: dorvilek-demo DIR\n"
    "Writes the demo town into DIR, made when it is missing: town.map (100 x 100 cells, 5 levels),\n"
    "town.dat (its tiles) and town.pal (its palette), ready for dorvilek and its companions.\n"
    "  --help      prints this text\n"
    "  --version   prints the version\n"
    "  --          ends the options (for a folder whose name starts with -)\n";

constexpr int demo_exit_ok = 0;
constexpr int demo_exit_usage = 1;
constexpr int demo_exit_write = 2;

int run(int argc, char** argv) {
    if (asks_for(argc, argv, "--help", "-h"))
        return print_answer(program, usage_text) ? demo_exit_ok : demo_exit_write;
    if (asks_for(argc, argv, "--version"))
        return print_answer(program, version_text(program)) ? demo_exit_ok : demo_exit_write;
    std::string dir;
    int operands = 0;
    command_line line = start_command_line(argc, argv);
    command_argument arg;
    while (next_argument(&line, &arg)) {
        if (arg.option) return usage_error(program, "unknown option " + arg.text, demo_exit_usage);
        if (++operands == 2)
            return usage_error(program, operand_count_error(2, "DIR", arg.text), demo_exit_usage);
        dir = arg.text;
    }
    if (operands == 0) return usage_error(program, operand_count_error(0, "DIR"), demo_exit_usage);
    std::error_code error;
    std::filesystem::create_directories(dir, error);
    if (error) {
        std::fprintf(stderr, "%s: %s: cannot make the folder: %s\n", program, dir.c_str(),
                     error.message().c_str());
        return demo_exit_write;
    }
    const bool ok =
        fixtures::write_file(dir + "/town.dat", fixtures::make_tile_block_file(town_tiles())) &&
        fixtures::write_file(dir + "/town.pal", town_palette()) &&
        fixtures::write_file(dir + "/town.map",
                             fixtures::make_map_file(town_size, town_size, town_depth, town_cells()));
    if (!ok) {
        std::fprintf(stderr, "%s: %s: cannot write the demo files: %s\n", program, dir.c_str(),
                     std::strerror(errno != 0 ? errno : EIO));
        return demo_exit_write;
    }
    const std::string report = "Demo town written to " + dir + ": town.map (" + std::to_string(town_size) +
                               " x " + std::to_string(town_size) + " cells, " + std::to_string(town_depth) +
                               " levels), town.dat, town.pal\n";
    return print_answer(program, report) ? demo_exit_ok : demo_exit_write;
}

}  // namespace

int main(int argc, char** argv) {
    try {
        return run(argc, argv);
    } catch (const std::bad_alloc&) {
        std::fprintf(stderr, "%s: not enough memory\n", program);
        return demo_exit_write;
    }
}
