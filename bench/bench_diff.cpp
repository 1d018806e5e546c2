// Benchmark of the map comparison: two 512 x 512 x 8 maps that differ in 100 cells, compared by
// `dorvilek-diff` (the summary and the CSV list; the cropped picture), against the extractor drawing one
// of them, every program on the same six CPUs with six threads.
//
//   dorvilek-bench-diff [--runs N] [DIR]    works in DIR (default dorvilek-bench-work), prints figures
#include <sched.h>
#include <sys/resource.h>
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

#include "fixtures.h"

namespace {

using fixtures::bytes;
using clock_type = std::chrono::steady_clock;

constexpr std::int32_t side = 512, depth = 8;
constexpr int threads = 6;

double seconds_since(clock_type::time_point start) {
    return std::chrono::duration<double>(clock_type::now() - start).count();
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    // An even count takes the upper of the two middle values, and 11 runs give index 5, the sixth
    // smallest. The vector comes in by value, so sorting leaves the caller's run order alone.
    return v.empty() ? 0 : v[v.size() / 2];
}

// A full ground level and sparse upper levels, as the extractor's benchmark draws.
bytes bench_cells() {
    bytes cells(static_cast<std::size_t>(side) * side * depth, 0);
    // The fixed seed makes the cells the same in every run, so figures from separate runs compare
    // like with like.
    std::uint32_t seed = 12345;
    const auto next = [&seed](std::uint32_t bound) {
        seed = seed * 1664525u + 1013904223u;
        // The low bits of a generator modulo 2^32 repeat with short periods, so the lowest eight
        // are dropped before the remainder is taken.
        return (seed >> 8) % bound;
    };
    for (std::size_t c = 0; c < static_cast<std::size_t>(side) * side; ++c)
        for (std::int32_t k = 0; k < depth; ++k) {
            // Code 0 marks an empty level. The integer division 30 / k thins the levels upwards:
            // 30 % of cells are filled at level 1, 15 % at level 2, 10 % at level 3 and 4 % at
            // level 7.
            std::uint8_t code = 0;
            if (k == 0)
                code = static_cast<std::uint8_t>(1 + next(200));
            else if (next(100) < static_cast<std::uint32_t>(30 / k))
                code = static_cast<std::uint8_t>(1 + next(253));
            cells[c * depth + k] = code;
        }
    return cells;
}

// The new version: 100 cells of a 10 x 10 block changed, each at one to three levels, as an edit of one
// place does.
bytes changed_cells(bytes cells) {
    for (std::int32_t y = 300; y < 310; ++y)
        for (std::int32_t x = 200; x < 210; ++x) {
            // A cell's levels lie next to each other, ground first, so x = 200, y = 300 is cell
            // 153800 and its column starts at byte 1230400.
            std::uint8_t* column = &cells[static_cast<std::size_t>(depth) * (y * side + x)];
            // Ground codes run from 1 to 200, so this moves each to the next one and 200 back to
            // 1; the result always differs and is never 0.
            column[0] = static_cast<std::uint8_t>(column[0] % 200 + 1);
            // The second change falls on level 1, 2 or 3 by the cell's diagonal: x = 200, y = 300
            // gives 500 % 3 = 2, so level 3. Choosing 8 where a 7 already stands guarantees a
            // difference.
            column[1 + (x + y) % 3] = static_cast<std::uint8_t>(column[1 + (x + y) % 3] == 7 ? 8 : 7);
        }
    return cells;
}

struct run_figures {
    double seconds = 0;
    long peak_kib = 0;
};

// The launcher: a freshly started small process that runs one program in DIR and prints its exit
// status, seconds and peak RSS, so that the peak its child inherits at fork is the launcher's few pages.
int launch(int argc, char** argv) {
    if (chdir(argv[2]) != 0) return 120;
    // Buffered output would otherwise be copied into the child by fork and could be written twice.
    std::fflush(stdout);
    const auto start = clock_type::now();
    const pid_t child = fork();
    if (child == 0) {
        // The launcher's stdout is the pipe that `run_program` parses, so the program's own output
        // must not reach it. Its stderr stays visible.
        if (std::freopen("/dev/null", "w", stdout) == nullptr) _exit(121);
        execv(argv[3], argv + 3);
        // Reached only when execv fails. The code arrives in `run_program` as the child's exit
        // status, where it matches no expected one.
        _exit(122);
    }
    int status = 0;
    struct rusage usage {};
    // wait4 reports the usage of this one child, with ru_maxrss in KiB on Linux.
    if (child < 0 || wait4(child, &status, 0, &usage) != child) return 123;
    (void)argc;
    // The status is printed in its raw wait form, so an exit code of 1 appears as 256 and the
    // reader must decode it. The time covers fork, exec and the whole run, but not the start of
    // the shell or of the launcher.
    std::printf("%d %.9f %ld\n", status, seconds_since(start), usage.ru_maxrss);
    return 0;
}

run_figures run_program(const std::string& self, const std::string& dir, const std::vector<std::string>& args,
                        int expected_exit, const std::string& output) {
    // With the old file gone, the existence check below proves that this run wrote its output.
    if (!output.empty()) std::filesystem::remove(dir + "/" + output);
    std::string command = self + " --launch " + dir;
    for (const std::string& a : args) command += " " + a;
    std::FILE* pipe = popen(command.c_str(), "r");
    int status = -1;
    run_figures f;
    const bool read =
        pipe != nullptr && std::fscanf(pipe, "%d %lf %ld", &status, &f.seconds, &f.peak_kib) == 3;
    if (pipe != nullptr) pclose(pipe);
    // A launcher that fails prints no figures, so `read` is false. The expected exit code is
    // compared exactly, because the diff runs on differing maps are expected to end with 1, not 0.
    if (!read || !WIFEXITED(status) || WEXITSTATUS(status) != expected_exit ||
        (!output.empty() && !std::filesystem::exists(dir + "/" + output))) {
        std::fprintf(stderr, "dorvilek-bench-diff: %s failed (status %d)\n", command.c_str(), status);
        // One failed run ends the whole benchmark, so no median is taken over partial data.
        std::exit(7);
    }
    return f;
}

// `args` starts with the program's path, and an empty `output` means that no file is checked.
// `seconds` gains one entry per round, while `peak_kib` keeps the highest peak of all rounds.
struct contender {
    const char* label;
    std::vector<std::string> args;
    int exit_code;
    const char* output;
    std::vector<double> seconds = {};
    long peak_kib = 0;
};

}  // namespace

int main(int argc, char** argv) {
    // This must come before the option parsing, which would reject --launch as an unknown option.
    if (argc >= 4 && std::strcmp(argv[1], "--launch") == 0) return launch(argc, argv);
    const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
    int runs = 11;
    std::string dir = "dorvilek-bench-work";
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--runs" && i + 1 < argc) {
            // Text that is not a number becomes 0 and is raised to 3. A final --runs without a
            // value falls through to the usage message.
            runs = std::max(3, std::atoi(argv[++i]));
        } else if (!arg.empty() && arg[0] == '-') {
            std::fprintf(stderr, "usage: dorvilek-bench-diff [--runs N] [DIR]\n");
            return 1;
        } else {
            dir = arg;
        }
    }
    dir = std::filesystem::absolute(dir).string();
    std::filesystem::create_directories(dir);
    const bytes old_cells = bench_cells();
    if (!fixtures::write_file(dir + "/d.dat", fixtures::make_tile_block_file(fixtures::benchmark_tiles())) ||
        !fixtures::write_file(dir + "/d.pal", fixtures::make_test_palette()) ||
        !fixtures::write_file(dir + "/old.map", fixtures::make_map_file(side, side, depth, old_cells)) ||
        !fixtures::write_file(dir + "/new.map",
                              fixtures::make_map_file(side, side, depth, changed_cells(old_cells)))) {
        std::fprintf(stderr, "dorvilek-bench-diff: cannot write into %s\n", dir.c_str());
        return 1;
    }
    // Pinned: the first six CPUs this process may use, for it and every program it starts.
    cpu_set_t allowed, pinned;
    CPU_ZERO(&pinned);
    int taken = 0;
    if (sched_getaffinity(0, sizeof allowed, &allowed) == 0)
        for (int cpu = 0; cpu < CPU_SETSIZE && taken < threads; ++cpu)
            if (CPU_ISSET(cpu, &allowed)) CPU_SET(cpu, &pinned), ++taken;
    // Failing to pin is only reported, and the runs go on. Child processes inherit the CPU mask
    // through fork and exec.
    if (taken < threads || sched_setaffinity(0, sizeof pinned, &pinned) != 0)
        std::printf("(could not pin six CPUs: %d available)\n", taken);
    // The shell, the launcher and the measured program inherit this variable in turn.
    setenv("DORVILEK_THREADS", std::to_string(threads).c_str(), 1);

    const std::string diff = DORVILEK_DIFF_EXE, extractor = DORVILEK_EXE;
    // The extractor must stay first, since entry 0 is the base of the ratio column. /bin/true
    // shows the cost of merely starting a process.
    std::vector<contender> contenders = {
        {"extractor, new.map", {extractor, "new.map", "d.dat", "d.pal"}, 0, "pic_map.bmp"},
        {"diff: summary + CSV list",
         {diff, "--list", "changes.csv", "old.map", "new.map", "d.dat", "d.pal"},
         1,
         "changes.csv"},
        {"diff: summary + JSON list",
         {diff, "--list", "changes.json", "old.map", "new.map", "d.dat", "d.pal"},
         1,
         "changes.json"},
        {"diff: cropped PNG",
         {diff, "-q", "--crop", "-o", "crop.png", "old.map", "new.map", "d.dat", "d.pal"},
         1,
         "crop.png"},
        {"diff: cropped BMP",
         {diff, "-q", "--crop", "-o", "crop.bmp", "old.map", "new.map", "d.dat", "d.pal"},
         1,
         "crop.bmp"},
        {"diff: whole BMP",
         {diff, "-q", "-o", "whole.bmp", "old.map", "new.map", "d.dat", "d.pal"},
         1,
         "whole.bmp"},
        {"diff: same map", {diff, "old.map", "old.map", "d.dat", "d.pal"}, 0, ""},
        {"/bin/true", {"/bin/true"}, 0, ""},
    };
    std::printf(
        "dorvilek-diff benchmark: %d x %d x %d, 100 cells changed, %d threads on %d CPUs, median of %d, "
        "files in %s\n\n",
        side, side, depth, threads, taken, runs, dir.c_str());
    // Rounds interleave the contenders, so a slow spell of the machine is spread over them instead
    // of hitting one.
    for (int r = 0; r < runs; ++r)
        for (std::size_t k = 0; k < contenders.size(); ++k) {
            // A different contender goes first in each round.
            contender& c = contenders[(k + static_cast<std::size_t>(r)) % contenders.size()];
            const run_figures f = run_program(self, dir, c.args, c.exit_code, c.output);
            c.seconds.push_back(f.seconds);
            c.peak_kib = std::max(c.peak_kib, f.peak_kib);
        }
    const double extractor_seconds = median(contenders[0].seconds);
    // Each map's cells: 512 * 512 * 8 bytes.
    const double cells_mib = 2.0 * side * side * depth / 1048576.0;
    std::printf("%-28s %9s %16s %9s %22s\n", "run", "ms", "x extractor", "peak MiB",
                "peak less both maps' cells");
    for (const contender& c : contenders) {
        const double ms = 1e3 * median(c.seconds), peak = c.peak_kib / 1024.0;
        std::printf("%-28s %9.2f %16.2f %9.1f", c.label, ms, median(c.seconds) / extractor_seconds, peak);
        // The label's prefix selects the rows with the last column. Each map has 2 MiB of cells,
        // so 4 MiB are taken off the peak.
        if (std::strncmp(c.label, "diff", 4) == 0)
            std::printf(" %22.1f\n", peak - cells_mib);
        else
            std::printf("\n");
    }
    // The targets are printed for the reader to compare; they do not affect the exit status.
    std::printf(
        "\ntargets: summary + list <= 0.50 x the extractor, cropped picture <= 1.00 x, peak less the cells "
        "< 32 MiB\n");
    for (const char* f : {"pic_map.bmp", "changes.csv", "changes.json", "crop.png", "crop.bmp", "whole.bmp"})
        std::filesystem::remove(dir + "/" + f);
    return 0;
}
