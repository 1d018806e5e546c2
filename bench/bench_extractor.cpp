// Benchmark: the extractor's whole job (tile set, map, drawing, BMP) on maps it makes itself, against
// the floor of writing a file of the BMP's size; and the RNC unpacker's speed.
//
//   dorvilek-bench [DIR]    works in DIR (default: a new folder under the current one), prints figures
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "common.h"
#include "dorvilek.h"
#include "fixtures.h"
#include "rnc.h"

namespace {

using fixtures::bytes;
using clock_type = std::chrono::steady_clock;

constexpr int runs = 5;

double seconds_since(clock_type::time_point start) {
    return std::chrono::duration<double>(clock_type::now() - start).count();
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

struct map_case {
    const char* name;
    std::int32_t width, height, depth;
    bool worst;  // every level of every cell an opaque tile
};

bytes bench_cells(const map_case& m) {
    bytes cells(static_cast<std::size_t>(m.width) * m.height * m.depth, 0);
    std::uint32_t seed = 12345;
    const auto next = [&seed](std::uint32_t bound) {
        seed = seed * 1664525u + 1013904223u;
        return (seed >> 8) % bound;
    };
    for (std::size_t c = 0; c < static_cast<std::size_t>(m.width) * m.height; ++c) {
        for (std::int32_t k = 0; k < m.depth; ++k) {
            std::uint8_t code = 0;
            if (m.worst)
                code = 255;
            else if (k == 0)
                code = static_cast<std::uint8_t>(1 + next(200));  // full ground
            else if (next(100) < static_cast<std::uint32_t>(30 / k))
                code = static_cast<std::uint8_t>(1 + next(253));  // sparse
            cells[c * m.depth + k] = code;
        }
    }
    return cells;
}

struct figures {
    double tiles, map, draw, write, total, floor;
    long peak_kib;
    std::int64_t image_bytes;
};

// One run of the extractor's job through the library, timed phase by phase.
figures run_job(const std::string& dir) {
    figures f{};
    auto start = clock_type::now();
    const auto t0 = start;
    map_tiles_rawlist tiles{};
    if (create_map_tiles_rawlist(&tiles, (dir + "/b.dat").c_str(), (dir + "/b.pal").c_str()) != tiles_ok)
        std::exit(2);
    f.tiles = seconds_since(start);
    start = clock_type::now();
    map_data map{};
    if (create_map_data(&map, (dir + "/b.map").c_str()) != map_ok) std::exit(3);
    f.map = seconds_since(start);
    start = clock_type::now();
    const std::int32_t w = get_tiled_map_full_dimension_w(map, tiles);
    const std::int32_t h = get_tiled_map_full_dimension_h(map, tiles);
    const std::size_t size = static_cast<std::size_t>(w) * static_cast<std::size_t>(h);
    image_buffer image = allocate_image(size);
    draw_tiled_map_on_buffer_idx(image.get(), map, tiles, w, h, w / 2, h / 2);
    f.draw = seconds_since(start);
    start = clock_type::now();
    const std::string out = dir + "/pic_map.bmp";
    if (write_bmp_fn_idx(out.c_str(), w, h, tiles.palette.get(), image.get(), game_palette_red,
                         game_palette_green, game_palette_blue, game_palette_scale) != bmp_ok)
        std::exit(4);
    f.write = seconds_since(start);
    image.reset();
    free_map_tiles_rawlist(&tiles);
    free_map_data(&map);
    f.total = seconds_since(t0);
    f.image_bytes = static_cast<std::int64_t>(size);
    return f;
}

// The floor: a file of the BMP's size written with large writes into the same folder.
double write_floor(const std::string& dir, std::int64_t bytes_to_write) {
    const std::vector<std::uint8_t> block(std::size_t{4} << 20, 0x5A);
    const auto start = clock_type::now();
    std::FILE* fp = std::fopen((dir + "/floor.bin").c_str(), "wb");
    if (fp == nullptr) std::exit(5);
    for (std::int64_t left = bytes_to_write; left > 0;) {
        const std::size_t n =
            static_cast<std::size_t>(std::min<std::int64_t>(left, static_cast<std::int64_t>(block.size())));
        std::fwrite(block.data(), 1, n, fp);
        left -= static_cast<std::int64_t>(n);
    }
    std::fclose(fp);
    return seconds_since(start);
}

// Runs a case in a child process, so that its peak memory is its own.
figures measure(const std::string& dir, const map_case& m) {
    if (!fixtures::write_file(dir + "/b.map",
                              fixtures::make_map_file(m.width, m.height, m.depth, bench_cells(m))))
        std::exit(6);
    int pipe_fds[2];
    if (pipe(pipe_fds) != 0) std::exit(7);
    const pid_t child = fork();
    if (child == 0) {
        close(pipe_fds[0]);
        std::vector<double> t[6];
        figures last{};
        for (int r = 0; r < runs; ++r) {
            last = run_job(dir);
            t[0].push_back(last.tiles), t[1].push_back(last.map), t[2].push_back(last.draw);
            t[3].push_back(last.write), t[4].push_back(last.total);
            t[5].push_back(write_floor(dir, 1078 + last.image_bytes));
        }
        figures result{
            median(t[0]),    median(t[1]), median(t[2]), median(t[3]), median(t[4]), median(t[5]), 0,
            last.image_bytes};
        if (write(pipe_fds[1], &result, sizeof result) != static_cast<ssize_t>(sizeof result)) _exit(1);
        _exit(0);
    }
    close(pipe_fds[1]);
    figures result{};
    if (read(pipe_fds[0], &result, sizeof result) != static_cast<ssize_t>(sizeof result)) std::exit(8);
    close(pipe_fds[0]);
    int status = 0;
    struct rusage usage {};
    wait4(child, &status, 0, &usage);
    result.peak_kib = usage.ru_maxrss;
    return result;
}

void bench_unpack() {
    std::printf("\nRNC unpacking (alice29, median of 20 runs):\n");
    for (const char* name : {"alice29.rnc1", "alice29.rnc2"}) {
        const std::string path = fixtures::rnc_sample_path(name);
        const bytes file = fixtures::read_file(path);
        if (file.empty()) {
            std::fprintf(stderr, "dorvilek-bench: the sample %s is missing or empty\n", path.c_str());
            std::exit(10);
        }
        std::vector<double> times;
        std::uint32_t size = 0;
        for (int r = 0; r < 20; ++r) {
            rnc_result result;
            const auto start = clock_type::now();
            if (rnc_unpack(file.data(), file.size(), &result) != rnc_ok) std::exit(9);
            times.push_back(seconds_since(start));
            size = result.size;
        }
        std::printf("  %s: %u bytes in %.3f ms, %.0f MB/s of output\n", name, size, 1e3 * median(times),
                    size / median(times) / 1e6);
    }
}

}  // namespace

int main(int argc, char** argv) {
    const std::string dir = argc > 1 ? argv[1] : "dorvilek-bench-work";
    std::filesystem::create_directories(dir);
    if (!fixtures::write_file(dir + "/b.dat", fixtures::make_tile_block_file(fixtures::benchmark_tiles())) ||
        !fixtures::write_file(dir + "/b.pal", fixtures::make_test_palette())) {
        std::fprintf(stderr, "dorvilek-bench: cannot write into %s\n", dir.c_str());
        return 1;
    }
    const map_case cases[] = {
        {"128 x 96 x 8", 128, 96, 8, false},
        {"128 x 128 x 12", 128, 128, 12, false},
        {"256 x 256 x 8", 256, 256, 8, false},
        {"worst 128 x 128 x 12", 128, 128, 12, true},
    };
    std::printf("dorvilek benchmark: %ld cores, median of %d runs, times in ms, files in %s\n",
                sysconf(_SC_NPROCESSORS_ONLN), runs, dir.c_str());
    // What a process of this program holds before it loads anything, for reading the peaks below.
    const pid_t idle = fork();
    if (idle == 0) _exit(0);
    int idle_status = 0;
    struct rusage idle_usage {};
    wait4(idle, &idle_status, 0, &idle_usage);
    std::printf("an idle child of this process peaks at %.1f MiB\n", idle_usage.ru_maxrss / 1024.0);
    std::printf("%-22s %9s %7s %6s %7s %7s %8s %8s %7s %10s %10s\n", "map", "image MB", "tiles", "map",
                "draw", "write", "total", "floor", "ratio", "peak MiB", "img+8 MiB");
    for (const auto& m : cases) {
        const figures f = measure(dir, m);
        std::printf("%-22s %9.1f %7.2f %6.2f %7.2f %7.2f %8.2f %8.2f %7.2f %10.1f %10.1f\n", m.name,
                    f.image_bytes / 1e6, 1e3 * f.tiles, 1e3 * f.map, 1e3 * f.draw, 1e3 * f.write,
                    1e3 * f.total, 1e3 * f.floor, f.total / f.floor, f.peak_kib / 1024.0,
                    f.image_bytes / 1048576.0 + 8);
    }
    bench_unpack();
    std::filesystem::remove(dir + "/floor.bin");
    std::filesystem::remove(dir + "/pic_map.bmp");
    return 0;
}
