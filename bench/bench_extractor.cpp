// Benchmark: whole runs of the built extractor on maps made here, against the floor of writing a new
// file of the BMP's size; and the RNC unpacker's speed.
//
//   dorvilek-bench [--runs N] [--baseline EXE] [DIR]
//
// DIR (default: dorvilek-bench-work in the current folder) holds the inputs, the pictures and the floor's
// file. --baseline EXE runs another build of the extractor beside this one, for comparison.
#include <sched.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "band_stream.h"
#include "common.h"
#include "fixtures.h"
#include "rnc.h"

namespace {

using fixtures::bytes;
using clock_type = std::chrono::steady_clock;

double seconds_since(clock_type::time_point start) {
    return std::chrono::duration<double>(clock_type::now() - start).count();
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[v.size() / 2];
}

struct map_case {
    const char* name;
    const char* file;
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

// The BMP's size for a map of 64 x 48 tiles.
std::int64_t bmp_size(const map_case& m) {
    const std::int64_t w = (std::int64_t{m.width} * 43 * 64) / 50,
                       h = (std::int64_t{m.height} * 39 * 48) / 50;
    return bmp_head_bytes_idx + h * bmp_stored_row_bytes(static_cast<std::int32_t>(w), 1);
}

// The floor: a new file of that size (the old one deleted first) written with 1 MiB writes from a
// buffer that is already in memory.
double write_floor(const std::string& path, std::int64_t size, const bytes& block) {
    std::remove(path.c_str());
    const auto start = clock_type::now();
    // The stream is only the file's holder; the bytes go out with write() calls of their own.
    std::FILE* fp = std::fopen(path.c_str(), "wb");
    if (fp == nullptr) std::exit(5);
    const int fd = fileno(fp);
    for (std::int64_t left = size; left > 0;) {
        const auto n =
            static_cast<std::size_t>(std::min<std::int64_t>(left, static_cast<std::int64_t>(block.size())));
        if (write(fd, block.data(), n) != static_cast<ssize_t>(n)) std::exit(5);
        left -= static_cast<std::int64_t>(n);
    }
    if (std::fclose(fp) != 0) std::exit(5);
    return seconds_since(start);
}

struct run_figures {
    double seconds;
    double cpu_seconds;  // user and system time of the process, all its threads
    long peak_kib;
};

// The launcher: runs one program (its path and arguments in `command`) in DIR and prints its exit status,
// seconds, CPU seconds and peak RSS. It is a freshly started small process, so the peak that its child
// inherits at fork is its own few pages, not the benchmark's buffers.
int launch(const char* dir, int threads, char** command) {
    if (chdir(dir) != 0) return 120;
    if (threads > 0)
        setenv("DORVILEK_THREADS", std::to_string(threads).c_str(), 1);
    else
        unsetenv("DORVILEK_THREADS");
    std::fflush(stdout);
    const auto start = clock_type::now();
    const pid_t child = fork();
    if (child == 0) {
        if (std::freopen("/dev/null", "w", stdout) == nullptr) _exit(121);
        execv(command[0], command);
        _exit(122);
    }
    int status = 0;
    struct rusage usage {};
    if (child < 0 || wait4(child, &status, 0, &usage) != child) return 123;
    const double cpu = static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
                       static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
    std::printf("%d %.9f %.6f %ld\n", status, seconds_since(start), cpu, usage.ru_maxrss);
    return 0;
}

// One whole run of a program (`args`: its path and arguments) in DIR, its output deleted first, which must
// exist afterwards (of `expected_size` bytes unless that is negative); `threads` 0 leaves DORVILEK_THREADS
// unset.
run_figures run_process(const std::string& self, const std::string& dir, const std::string& args, int threads,
                        const char* output, std::int64_t expected_size) {
    const std::string picture = dir + "/" + output;
    std::remove(picture.c_str());
    const std::string command = self + " --launch " + dir + " " + std::to_string(threads) + " " + args;
    std::FILE* pipe = popen(command.c_str(), "r");
    int status = -1;
    run_figures f{};
    const bool read = pipe != nullptr && std::fscanf(pipe, "%d %lf %lf %ld", &status, &f.seconds,
                                                     &f.cpu_seconds, &f.peak_kib) == 4;
    if (pipe != nullptr) pclose(pipe);
    struct stat st {};
    if (!read || !WIFEXITED(status) || WEXITSTATUS(status) != 0 || stat(picture.c_str(), &st) != 0 ||
        (expected_size >= 0 && st.st_size != expected_size)) {
        std::fprintf(stderr, "dorvilek-bench: %s failed (status %d)\n", args.c_str(), status);
        std::exit(7);
    }
    return f;
}

// One whole run of an extractor (or the viewer) on a map and the benchmark's tiles and palette.
run_figures run_extractor_process(const std::string& self, const std::string& exe, const std::string& dir,
                                  const char* map_file, int threads, std::int64_t expected_size,
                                  const char* output = "pic_map.bmp") {
    return run_process(self, dir, exe + " " + map_file + " b.dat b.pal", threads, output, expected_size);
}

// One whole run of the floor process: a new file of `size` bytes.
run_figures run_floor_process(const std::string& self, const std::string& dir, std::int64_t size) {
    return run_process(self, dir, std::string(DORVILEK_FLOOR_EXE) + " floor.bin " + std::to_string(size), 0,
                       "floor.bin", size);
}

// The two floors come first: the file written inside this process, and by a process of its own.
enum class contender_kind { floor, floor_process, extractor };

struct contender {
    std::string label;
    contender_kind kind;
    std::string exe;
    int threads;
    std::vector<double> seconds;
    std::vector<double> cpu_seconds = {};
    long peak_kib = 0;
};

struct pillow_figures {
    double seconds = -1;
    long long bytes = 0;
};

// Pillow's PNG of the picture in `path`: the median time of saving it at zlib level 6 into memory, and
// the bytes. The system's Python is asked first (Debian's python3-pil is installed for it).
pillow_figures pillow_png(const std::string& path, int runs) {
    const std::string script =
        "import io, sys, time\n"
        "from PIL import Image\n"
        "Image.MAX_IMAGE_PIXELS = None\n"
        "im = Image.open(sys.argv[1]); im.load()\n"
        "times = []\n"
        "for _ in range(int(sys.argv[2])):\n"
        "    out = io.BytesIO(); start = time.perf_counter()\n"
        "    im.save(out, 'PNG', compress_level=6)\n"
        "    times.append(time.perf_counter() - start)\n"
        "times.sort(); print(times[len(times) // 2], len(out.getvalue()))\n";
    const std::string script_path = path + ".py";
    if (!fixtures::write_file(script_path, bytes(script.begin(), script.end()))) return {};
    pillow_figures f;
    for (const char* python : {"/usr/bin/python3", "python3"}) {
        const std::string command = std::string(python) + " " + script_path + " " + path + " " +
                                    std::to_string(runs) + " 2>/dev/null";
        std::FILE* pipe = popen(command.c_str(), "r");
        if (pipe == nullptr) continue;
        const bool read = std::fscanf(pipe, "%lf %lld", &f.seconds, &f.bytes) == 2;
        pclose(pipe);
        if (read) break;
        f = {};
    }
    std::remove(script_path.c_str());
    return f;
}

double load_average() {
    double load = 0;
    if (std::FILE* fp = std::fopen("/proc/loadavg", "r")) {
        if (std::fscanf(fp, "%lf", &load) != 1) load = -1;
        std::fclose(fp);
    }
    return load;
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
    if (argc >= 5 && std::strcmp(argv[1], "--launch") == 0)
        return launch(argv[2], std::atoi(argv[3]), argv + 4);
    const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
    int runs = 11;
    std::string baseline, dir = "dorvilek-bench-work";
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--runs" && i + 1 < argc) {
            runs = std::max(7, std::atoi(argv[++i]));
        } else if (arg == "--baseline" && i + 1 < argc) {
            baseline = std::filesystem::absolute(argv[++i]).string();
        } else if (!arg.empty() && arg[0] == '-') {
            std::fprintf(stderr, "usage: dorvilek-bench [--runs N] [--baseline EXE] [DIR]\n");
            return 1;
        } else {
            dir = arg;
        }
    }
    std::filesystem::create_directories(dir);
    if (!fixtures::write_file(dir + "/b.dat", fixtures::make_tile_block_file(fixtures::benchmark_tiles())) ||
        !fixtures::write_file(dir + "/b.pal", fixtures::make_test_palette())) {
        std::fprintf(stderr, "dorvilek-bench: cannot write into %s\n", dir.c_str());
        return 1;
    }
    const map_case cases[] = {
        {"128 x 96 x 8", "m1.map", 128, 96, 8, false},
        {"128 x 128 x 12", "m2.map", 128, 128, 12, false},
        {"256 x 256 x 8", "m3.map", 256, 256, 8, false},
        {"512 x 512 x 8", "m4.map", 512, 512, 8, false},
        {"worst 128 x 128 x 12", "m5.map", 128, 128, 12, true},
    };
    for (const auto& m : cases) {
        if (!fixtures::write_file(dir + "/" + m.file,
                                  fixtures::make_map_file(m.width, m.height, m.depth, bench_cells(m))))
            return 1;
    }
    const std::int32_t all = band_thread_count();
    cpu_set_t cpus;
    const int cpu_count = sched_getaffinity(0, sizeof cpus, &cpus) == 0 ? CPU_COUNT(&cpus) : -1;
    std::printf("dorvilek benchmark: %d CPUs for this process, the extractor's default is %d threads%s\n",
                cpu_count, all, std::getenv("DORVILEK_THREADS") ? " (DORVILEK_THREADS is set)" : "");
    std::printf("whole runs of %s, interleaved with the floor, median of %d, files in %s\n", DORVILEK_EXE,
                runs, dir.c_str());
    std::printf(
        "floor: a new file of the BMP's size (deleted before each run), 1 MiB write() calls from a "
        "buffer in memory\n");
    // What the launcher's child holds before the extractor starts: /bin/true's peak is that floor.
    {
        const std::string command = self + " --launch . 0 /bin/true";
        std::FILE* pipe = popen(command.c_str(), "r");
        int status = 0;
        double seconds = 0, cpu = 0;
        long peak = 0;
        if (pipe != nullptr && std::fscanf(pipe, "%d %lf %lf %ld", &status, &seconds, &cpu, &peak) == 4)
            std::printf("peak RSS of /bin/true started the same way: %.1f MiB\n", peak / 1024.0);
        if (pipe != nullptr) pclose(pipe);
    }
    std::printf("load average before: %.2f\n\n", load_average());
    std::printf("%-22s %9s %-16s %9s %7s %7s %9s %8s %9s\n", "map", "BMP MiB", "run", "ms", "ratio",
                "process", "peak MiB", "CPU ms", "CPU ratio");

    const bytes block(std::size_t{1} << 20, 0x5A);
    for (const auto& m : cases) {
        const std::int64_t size = bmp_size(m);
        std::vector<contender> contenders = {{"floor", contender_kind::floor, "", 0, {}},
                                             {"floor process", contender_kind::floor_process, "", 0, {}}};
        for (const int t : {1, 2, 4, 6})
            contenders.push_back({std::to_string(t) + " thread" + (t > 1 ? "s" : ""),
                                  contender_kind::extractor,
                                  DORVILEK_EXE,
                                  t,
                                  {}});
        contenders.push_back(
            {"all (" + std::to_string(all) + ")", contender_kind::extractor, DORVILEK_EXE, 0, {}});
        if (!baseline.empty()) contenders.push_back({"baseline", contender_kind::extractor, baseline, 0, {}});
        for (int r = 0; r < runs; ++r) {
            // A different contender goes first in each round, so that none always follows the same one.
            for (std::size_t k = 0; k < contenders.size(); ++k) {
                contender& c = contenders[(k + static_cast<std::size_t>(r)) % contenders.size()];
                if (c.kind == contender_kind::floor) {
                    c.seconds.push_back(write_floor(dir + "/floor.bin", size, block));
                    continue;
                }
                const run_figures f = c.kind == contender_kind::floor_process
                                          ? run_floor_process(self, dir, size)
                                          : run_extractor_process(self, c.exe, dir, m.file, c.threads, size);
                c.seconds.push_back(f.seconds);
                c.cpu_seconds.push_back(f.cpu_seconds);
                c.peak_kib = std::max(c.peak_kib, f.peak_kib);
            }
        }
        const double floor = median(contenders[0].seconds), floor_process = median(contenders[1].seconds);
        // CPU time against that of one thread: what the threads cost beside what they save.
        const double one_thread_cpu = median(contenders[2].cpu_seconds);
        for (const auto& c : contenders) {
            std::printf("%-22s %9.1f %-16s %9.2f", &c == &contenders[0] ? m.name : "", size / 1048576.0,
                        c.label.c_str(), 1e3 * median(c.seconds));
            if (c.kind == contender_kind::floor)
                std::printf("\n");
            else if (c.kind == contender_kind::floor_process)
                std::printf(" %7.2f %7s %9.1f %8.2f\n", median(c.seconds) / floor, "", c.peak_kib / 1024.0,
                            1e3 * median(c.cpu_seconds));
            else
                std::printf(" %7.2f %7.2f %9.1f %8.2f %9.2f\n", median(c.seconds) / floor,
                            median(c.seconds) / floor_process, c.peak_kib / 1024.0,
                            1e3 * median(c.cpu_seconds), median(c.cpu_seconds) / one_thread_cpu);
        }
    }
    // The viewer's iso PNG of the 256 x 256 x 8 map, drawn and written band by band, against Pillow
    // saving the same pixels at zlib level 6 on one thread (its time is the save alone, the picture
    // already decoded in memory).
    std::printf("\nviewer, iso PNG of 256 x 256 x 8 (map.png), median of %d:\n", runs);
    std::vector<int> thread_counts = {1};
    if (all > 2) thread_counts.push_back(2);
    if (all > 1) thread_counts.push_back(all);
    std::vector<double> viewer_times;
    for (const int t : thread_counts) {
        std::vector<double> seconds;
        long peak = 0;
        for (int r = 0; r < runs; ++r) {
            const run_figures f =
                run_extractor_process(self, DORVILEK_VIEW_EXE, dir, "m3.map", t, -1, "map.png");
            seconds.push_back(f.seconds);
            peak = std::max(peak, f.peak_kib);
        }
        viewer_times.push_back(median(seconds));
        std::printf("  %-22s %9.2f ms %9.1f MiB peak\n",
                    (std::to_string(t) + " thread" + (t > 1 ? "s" : "")).c_str(), 1e3 * median(seconds),
                    peak / 1024.0);
    }
    const pillow_figures pillow = pillow_png(dir + "/map.png", runs);
    struct stat ours {};
    stat((dir + "/map.png").c_str(), &ours);
    if (pillow.seconds > 0) {
        std::printf("  %-22s %9.2f ms, %lld bytes against our %lld (%.4f)\n", "Pillow, level 6, 1 thread",
                    1e3 * pillow.seconds, pillow.bytes, static_cast<long long>(ours.st_size),
                    static_cast<double>(ours.st_size) / static_cast<double>(pillow.bytes));
        for (std::size_t i = 0; i < thread_counts.size(); ++i)
            std::printf("  %d thread%s / Pillow: %.2f\n", thread_counts[i], thread_counts[i] > 1 ? "s" : "",
                        viewer_times[i] / pillow.seconds);
    } else {
        std::printf("  Pillow is not installed (Debian: python3-pil): no comparison\n");
    }
    std::filesystem::remove(dir + "/map.png");
    std::printf("\nload average after: %.2f\n", load_average());
    bench_unpack();
    std::filesystem::remove(dir + "/floor.bin");
    std::filesystem::remove(dir + "/pic_map.bmp");
    return 0;
}
