// Benchmark of the web map: `dorvilek-view --web` on a 256 x 256 x 8 map against cutting the same
// picture, as a PNG, into a tile pyramid with `vips dzsave` (when vips is installed), and the peak
// memory of a 512 x 512 x 8 map, which is twice as wide, and of two schematics of one width, one 32 times
// as tall as the other.
//
//   dorvilek-bench-webmap VIEWER [DIR]    VIEWER: the dorvilek-view program; works in DIR (default
//                                         dorvilek-bench-work), prints figures
#include <sched.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "fileio.h"
#include "fixtures.h"
#include "picture_file.h"
#include "webmap.h"

namespace {

using fixtures::bytes;
using clock_type = std::chrono::steady_clock;

constexpr int runs = 5;

// Blocks of a few heights in sixteen colours, a floor, and a fully transparent tile 0.
std::vector<fixtures::picture> town_tiles() {
    std::vector<fixtures::picture> tiles;
    for (int t = 0; t < 256; ++t) {
        const auto c = static_cast<std::uint8_t>(t % 16);
        tiles.push_back(t % 5 == 0 ? fixtures::iso_floor(c, static_cast<std::uint8_t>((c + 1) % 16))
                                   : fixtures::iso_block(c, static_cast<std::uint8_t>((c + 5) % 16),
                                                         static_cast<std::uint8_t>((c + 9) % 16), 16));
    }
    tiles[0] = fixtures::filled_picture(64, 48, fixtures::transparent);
    return tiles;
}

// A ground level everywhere and stacks of one to six blocks on a third of the cells.
bytes town_cells(std::int32_t side, std::int32_t depth) {
    bytes cells(static_cast<std::size_t>(side) * side * depth, 0);
    fixtures::seeded_numbers next{2026};
    for (std::size_t cell = 0; cell < static_cast<std::size_t>(side) * side; ++cell) {
        std::uint8_t* column = &cells[cell * depth];
        column[0] = static_cast<std::uint8_t>(5 * (1 + next(50)));
        if (next(3) != 0) continue;
        const std::uint32_t height = 1 + next(static_cast<std::uint32_t>(depth - 2));
        for (std::uint32_t k = 1; k <= height; ++k) column[k] = static_cast<std::uint8_t>(1 + next(254));
    }
    return cells;
}

// One level of ground codes on a width x height map.
bytes town_cells_rect(std::int32_t width, std::int32_t height) {
    bytes cells(static_cast<std::size_t>(width) * static_cast<std::size_t>(height));
    for (std::size_t c = 0; c < cells.size(); ++c) cells[c] = static_cast<std::uint8_t>(5 * (1 + c * 7 % 50));
    return cells;
}

struct child_run {
    double started = 0;  // the wall clock's time, in seconds, when the child was started
    double seconds = -1;
    double peak_mib = 0;
    double cpu_seconds = 0;  // user and system
    int status = -1;
};

// Runs the command in a child, its output thrown away; the time and the child's peak resident memory.
child_run run_child(const std::vector<std::string>& args, const std::string& dir) {
    // Whatever stdout holds would otherwise be written again by the child.
    std::fflush(stdout);
    timespec wall{};
    clock_gettime(CLOCK_REALTIME, &wall);
    const auto start = clock_type::now();
    const pid_t pid = fork();
    if (pid == 0) {
        if (chdir(dir.c_str()) != 0) _exit(126);
        std::FILE* null_out = std::freopen("/dev/null", "w", stdout);
        std::FILE* null_err = std::freopen("/dev/null", "w", stderr);
        (void)null_out, (void)null_err;
        std::vector<char*> argv;
        for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        execvp(argv[0], argv.data());
        _exit(127);
    }
    child_run result;
    result.started = static_cast<double>(wall.tv_sec) + static_cast<double>(wall.tv_nsec) / 1e9;
    if (pid < 0) return result;
    int status = 0;
    struct rusage usage {};
    if (wait4(pid, &status, 0, &usage) != pid) return result;
    result.seconds = std::chrono::duration<double>(clock_type::now() - start).count();
    result.peak_mib = static_cast<double>(usage.ru_maxrss) / 1024.0;
    result.cpu_seconds = static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
                         static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
    result.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return result;
}

// The CPUs this process may run on, as the web map's pool counts them.
int usable_cpus() {
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof set, &set) != 0) return static_cast<int>(sysconf(_SC_NPROCESSORS_ONLN));
    return CPU_COUNT(&set);
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[v.size() / 2];
}

bool write_inputs(const std::string& dir, const std::string& name, std::int32_t side, std::int32_t depth) {
    return fixtures::write_file(dir + "/" + name + ".map",
                                fixtures::make_map_file(side, side, depth, town_cells(side, depth)));
}

// The picture the web map shows at 1:1, all levels, as one palette PNG with its see-through index.
bool write_full_picture(const std::string& dir, const std::string& name, std::int32_t* width,
                        std::int32_t* height) {
    map_tiles_rawlist tiles{};
    map_data map{};
    const std::string map_path = dir + "/" + name + ".map";
    if (create_map_tiles_rawlist(&tiles, (dir + "/town.dat").c_str(), (dir + "/town.pal").c_str()) != 0 ||
        create_map_data(&map, map_path.c_str()) != 0) {
        return false;
    }
    web_picture picture{};
    if (plan_web_picture(view_kind::iso, map, tiles, {0, INT32_MAX}, 1, 1, &picture) != web_ok) return false;
    const std::size_t bytes =
        static_cast<std::size_t>(picture.width) * static_cast<std::size_t>(picture.height);
    std::vector<std::uint8_t> pixels(bytes);
    if (draw_web_rows(picture, map, tiles, picture.levels, 0, picture.height, pixels.data(), picture.width,
                      nullptr) != web_ok) {
        return false;
    }
    std::uint8_t colours[768];
    for (int i = 0; i < 768; ++i) colours[i] = static_cast<std::uint8_t>(std::min(tiles.palette[i] * 4, 255));
    std::FILE* fp = std::fopen((dir + "/" + name + ".png").c_str(), "wb");
    if (fp == nullptr) return false;
    file_handle owned(fp);
    tile_picture whole;
    whole.width = picture.width;
    whole.height = picture.height;
    whole.pixels = pixels.data();
    whole.stride = picture.width;
    whole.colours = colours;
    whole.transparent = picture.transparent;
    if (write_tile_picture(fp, picture_kind::png, whole) != picture_ok) return false;
    *width = picture.width;
    *height = picture.height;
    return close_file_checked(std::move(owned)) == 0;
}

// The system's load average over the last minute, or -1.
double load_average() {
    double load[1] = {-1};
    return getloadavg(load, 1) == 1 ? load[0] : -1;
}

bool have_vips() { return run_child({"vips", "--version"}, ".").status == 0; }

void remove_outputs(const std::string& dir) {
    std::error_code ignored;
    for (const char* out : {"/web", "/webp", "/vips"}) std::filesystem::remove_all(dir + out, ignored);
}

std::uint64_t folder_bytes(const std::string& path, std::int64_t* files) {
    std::uint64_t total = 0;
    *files = 0;
    std::error_code ec;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(path, ec)) {
        const auto ending = entry.path().extension();
        if (entry.is_regular_file(ec) && (ending == ".png" || ending == ".webp")) {
            total += entry.file_size(ec);
            ++*files;
        }
    }
    return total;
}

// The wall clock's time, in seconds, when the newest tile file under the folder was last written: when
// that pyramid was complete, as a run writes the level views one after another.
double newest_tile_time(const std::string& path) {
    double newest = 0;
    std::error_code ec;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(path, ec)) {
        const auto ending = entry.path().extension();
        struct stat st {};
        if ((ending == ".png" || ending == ".webp") && stat(entry.path().c_str(), &st) == 0)
            newest = std::max(newest, static_cast<double>(st.st_mtim.tv_sec) +
                                          static_cast<double>(st.st_mtim.tv_nsec) / 1e9);
    }
    return newest;
}

// The tile files of a web map by name, with their inodes: a file whose inode changed was written again.
std::map<std::string, ino_t> tile_inodes(const std::string& folder) {
    std::map<std::string, ino_t> out;
    std::error_code ec;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(folder, ec)) {
        struct stat st {};
        const std::string name = std::filesystem::relative(entry.path(), folder, ec).string();
        if (name.rfind("leaflet/", 0) != 0 && entry.path().extension() == ".png" &&
            stat(entry.path().c_str(), &st) == 0)
            out[name] = st.st_ino;
    }
    return out;
}

// Re-runs: a web map made, one cell edited, then --update against a fresh run of the edited map, in
// turns; the tiles written again counted by inode.
bool bench_update(const std::string& viewer, const std::string& dir) {
    bytes cells = town_cells(256, 8);
    const std::string map = dir + "/edit.map";
    const std::vector<std::string> fresh = {viewer, "--web", "fresh", "edit.map", "town.dat", "town.pal"};
    const std::vector<std::string> update = {viewer,     "--web",    "web",     "--update",
                                             "edit.map", "town.dat", "town.pal"};
    std::error_code ignored;
    std::filesystem::remove_all(dir + "/web", ignored);
    if (!fixtures::write_file(map, fixtures::make_map_file(256, 256, 8, cells)) ||
        run_child({viewer, "--web", "web", "edit.map", "town.dat", "town.pal"}, dir).status != 0) {
        return false;
    }
    const double load_before = load_average();
    std::vector<double> fresh_times, update_times, fresh_cpu, update_cpu, shares;
    std::size_t tiles = 0, rewritten = 0;
    for (int r = 0; r < runs; ++r) {
        // A block on top of a column near the middle, a different one each round.
        const std::size_t column = (static_cast<std::size_t>(128 + r) * 256 + 100 + 3 * r) * 8;
        cells[column + 6] = static_cast<std::uint8_t>(cells[column + 6] == 7 ? 8 : 7);
        if (!fixtures::write_file(map, fixtures::make_map_file(256, 256, 8, cells))) return false;
        const std::map<std::string, ino_t> before = tile_inodes(dir + "/web");
        const child_run updated = run_child(update, dir);
        std::filesystem::remove_all(dir + "/fresh", ignored);
        const child_run made = run_child(fresh, dir);
        if (updated.status != 0 || made.status != 0) return false;
        update_times.push_back(updated.seconds), fresh_times.push_back(made.seconds);
        update_cpu.push_back(updated.cpu_seconds), fresh_cpu.push_back(made.cpu_seconds);
        const std::map<std::string, ino_t> after = tile_inodes(dir + "/web");
        tiles = after.size(), rewritten = 0;
        for (const auto& [name, inode] : after) {
            const auto old = before.find(name);
            rewritten += old == before.end() || old->second != inode;
        }
        shares.push_back(100.0 * static_cast<double>(rewritten) /
                         static_cast<double>(std::max<std::size_t>(tiles, 1)));
    }
    std::printf(
        "256 x 256 x 8, iso, one cell edited: --update %.3f s against a fresh web map %.3f s (%.2f), "
        "tiles written again %zu of %zu (%.2f %%, median %.2f %%)\n",
        median(update_times), median(fresh_times), median(update_times) / median(fresh_times), rewritten,
        tiles, shares.back(), median(shares));
    std::printf(
        "  CPU time (user and system): --update %.3f s, fresh %.3f s (%.2f); load average before the update "
        "runs %.2f, after %.2f\n",
        median(update_cpu), median(fresh_cpu), median(update_cpu) / median(fresh_cpu), load_before,
        load_average());
    // The floor of an update that keeps every file: a folder of hard links to each file of the web map
    // made beside it, and the earlier one removed, by the system's own tools on one thread.
    std::vector<double> link_times, removal_times;
    for (int r = 0; r < runs; ++r) {
        std::filesystem::remove_all(dir + "/links", ignored);
        const child_run linked = run_child({"cp", "-al", "web", "links"}, dir);
        const child_run removed = run_child({"rm", "-rf", "links"}, dir);
        if (linked.status != 0 || removed.status != 0) return false;
        link_times.push_back(linked.seconds), removal_times.push_back(removed.seconds);
    }
    std::printf(
        "  the folder's files linked into a new folder and the old one removed, alone (cp -al, then rm -rf): "
        "%.3f s + %.3f s = %.2f of the fresh web map\n",
        median(link_times), median(removal_times),
        (median(link_times) + median(removal_times)) / median(fresh_times));
    // Of that floor, the folders alone: the same tree of folders without a file, removed.
    std::vector<double> folder_times;
    std::size_t folders = 0;
    for (int r = 0; r < runs; ++r) {
        std::filesystem::remove_all(dir + "/folders", ignored);
        folders = 0;
        for (const auto& entry : std::filesystem::recursive_directory_iterator(dir + "/web", ignored)) {
            if (!entry.is_directory(ignored)) continue;
            std::filesystem::create_directories(
                dir + "/folders/" + std::filesystem::relative(entry.path(), dir + "/web", ignored).string(),
                ignored);
            ++folders;
        }
        const child_run removed = run_child({"rm", "-rf", "folders"}, dir);
        if (removed.status != 0) return false;
        folder_times.push_back(removed.seconds);
    }
    std::printf(
        "  of the removal, the folders alone (rm -rf of its %zu folders without their files): %.3f s = %.2f "
        "of "
        "the fresh web map\n",
        folders + 1, median(folder_times), median(folder_times) / median(fresh_times));
    std::filesystem::remove_all(dir + "/web", ignored);
    std::filesystem::remove_all(dir + "/fresh", ignored);
    return true;
}

// The bytes of every file under the path, the page's own and the data scripts too.
std::uint64_t every_file_bytes(const std::string& path) {
    std::uint64_t total = 0;
    std::error_code ec;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(path, ec))
        if (entry.is_regular_file(ec)) total += entry.file_size(ec);
    return total;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: dorvilek-bench-webmap VIEWER [DIR]\n");
        return 1;
    }
    const std::string viewer = std::filesystem::absolute(argv[1]).string();
    const std::string dir = std::filesystem::absolute(argc > 2 ? argv[2] : "dorvilek-bench-work").string();
    std::error_code made;
    std::filesystem::create_directories(dir, made);
    if (!fixtures::write_file(dir + "/town.dat", fixtures::make_tile_block_file(town_tiles())) ||
        !fixtures::write_file(dir + "/town.pal", fixtures::make_test_palette()) ||
        !write_inputs(dir, "map256", 256, 8) || !write_inputs(dir, "map512", 512, 8)) {
        std::fprintf(stderr, "dorvilek-bench-webmap: cannot write the inputs into %s\n", dir.c_str());
        return 1;
    }
    std::int32_t width = 0, height = 0;
    if (!write_full_picture(dir, "map256", &width, &height)) {
        std::fprintf(stderr, "dorvilek-bench-webmap: cannot make the full picture\n");
        return 1;
    }
    const bool vips = have_vips();
    std::printf("web map benchmark: %d cores, median of %d runs, files in %s\n", usable_cpus(), runs,
                dir.c_str());
    std::printf("256 x 256 x 8, iso: full picture %d x %d pixels\n", width, height);
    std::printf("load average before: %.2f\n", load_average());

    // Each contender's runs and each of its pyramids' tiles and bytes; they take turns in every round.
    struct pyramid_figures {
        std::string name;    // what the pyramid shows
        std::string folder;  // where its tiles are
        std::int64_t files = 0;
        std::uint64_t bytes = 0;
        std::vector<double> done_after = {};  // seconds from the start to its newest tile
    };
    struct contender {
        const char* tool;  // for a failure's message
        const char* name;
        std::vector<std::string> args;
        std::vector<pyramid_figures> pyramids;
        std::vector<double> times, peaks;
    };
    contender ours{"dorvilek-view",
                   "dorvilek-view --web",
                   {viewer, "--web", "web", "map256.map", "town.dat", "town.pal"},
                   {{"all levels", dir + "/web/tiles"}},
                   {},
                   {}};
    contender webp{"dorvilek-view",
                   "dorvilek-view --web --tiles webp",
                   {viewer, "--web", "webp", "--tiles", "webp", "map256.map", "town.dat", "town.pal"},
                   {{"all levels", dir + "/webp/tiles"}},
                   {},
                   {}};
    contender theirs{"vips",
                     "vips dzsave --layout google",
                     {"vips", "dzsave", "map256.png", "vips", "--layout", "google", "--suffix", ".png",
                      "--tile-size", "256", "--overlap", "0"},
                     {{"all levels", dir + "/vips"}},
                     {},
                     {}};
    std::vector<contender*> contenders = {&ours, &webp};
    if (vips) contenders.push_back(&theirs);
    for (int r = 0; r < runs; ++r) {
        remove_outputs(dir);
        for (std::size_t k = 0; k < contenders.size(); ++k) {
            // A different contender goes first in each round.
            contender* c = contenders[(k + static_cast<std::size_t>(r)) % contenders.size()];
            const child_run run = run_child(c->args, dir);
            if (run.status != 0) {
                std::fprintf(stderr, "dorvilek-bench-webmap: %s failed (%d)\n", c->tool, run.status);
                return 1;
            }
            c->times.push_back(run.seconds), c->peaks.push_back(run.peak_mib);
            for (pyramid_figures& p : c->pyramids) {
                p.bytes = folder_bytes(p.folder, &p.files);
                p.done_after.push_back(newest_tile_time(p.folder) - run.started);
            }
        }
    }
    const double vips_time = vips ? median(theirs.times) : 0;
    const double vips_bytes = vips ? static_cast<double>(theirs.pyramids[0].bytes) : 0;
    std::printf("%-34s %8s %6s %10s %-11s %7s %9s %6s\n", "", "time s", "/vips", "peak MiB", "pyramid",
                "tiles", "tiles MB", "/vips");
    for (const contender* c : contenders) {
        for (std::size_t i = 0; i < c->pyramids.size(); ++i) {
            const pyramid_figures& p = c->pyramids[i];
            if (i == 0) {
                std::printf("%-34s %8.3f ", c->name, median(c->times));
                if (vips)
                    std::printf("%6.2f ", median(c->times) / vips_time);
                else
                    std::printf("%6s ", "-");
                std::printf("%10.1f ", median(c->peaks));
            } else {
                std::printf("%-34s %8s %6s %10s ", "", "", "", "");
            }
            std::printf("%-11s %7lld %9.2f ", p.name.c_str(), static_cast<long long>(p.files),
                        static_cast<double>(p.bytes) / 1e6);
            if (vips)
                std::printf("%6.2f\n", static_cast<double>(p.bytes) / vips_bytes);
            else
                std::printf("%6s\n", "-");
        }
    }
    if (!vips) std::printf("vips is not installed (Debian: libvips-tools): no comparison\n");
    // The whole folder beside its every-level pyramid: the other level views are written at the low zooms.
    for (const contender* c : {&ours, &webp}) {
        std::int64_t views = 0;
        std::error_code listed;
        const std::string folder = std::filesystem::path(c->pyramids[0].folder).parent_path().string();
        for (const auto& entry : std::filesystem::directory_iterator(folder, listed)) {
            const std::string name = entry.path().filename().string();
            views += entry.is_directory() && (name == "tiles" || name.rfind("level", 0) == 0);
        }
        std::printf("%s: the whole folder %.2f MB, %lld level views; the every-level pyramid alone %.2f MB\n",
                    c->name, static_cast<double>(every_file_bytes(folder)) / 1e6,
                    static_cast<long long>(views), static_cast<double>(c->pyramids[0].bytes) / 1e6);
        // It is written first: its last tile's time tells how long that one pyramid took.
        const double done = median(c->pyramids[0].done_after);
        std::printf("%s: the every-level pyramid complete after %.3f s", c->name, done);
        if (vips) std::printf(" (%.2f x vips's one pyramid)", done / vips_time);
        std::printf(", from its newest tile's time\n");
    }
    std::printf("load average after: %.2f\n", load_average());

    if (!bench_update(viewer, dir)) {
        std::fprintf(stderr, "dorvilek-bench-webmap: the update runs failed\n");
        return 1;
    }
    // The same in memory (tmpfs), where a removed folder's block is freed without waiting for the disk: a
    // file system that discards freed blocks at once (mounted with "discard") waits for each.
    std::error_code ignored;
    if (const std::string memory = "/dev/shm/dorvilek-bench-webmap-" + std::to_string(getpid());
        std::filesystem::is_directory("/dev/shm") && std::filesystem::create_directory(memory, ignored)) {
        for (const char* name : {"town.dat", "town.pal"})
            std::filesystem::copy_file(dir + "/" + name, memory + "/" + name, ignored);
        std::printf("in memory (%s):\n", memory.c_str());
        const bool ran = bench_update(viewer, memory);
        std::filesystem::remove_all(memory, ignored);
        if (!ran) {
            std::fprintf(stderr, "dorvilek-bench-webmap: the update runs in memory failed\n");
            return 1;
        }
    }

    remove_outputs(dir);
    const child_run wide = run_child({viewer, "--web", "web", "map512.map", "town.dat", "town.pal"}, dir);
    std::printf("512 x 512 x 8, iso: %.3f s, peak %.1f MiB (exit %d)\n", wide.seconds, wide.peak_mib,
                wide.status);
    remove_outputs(dir);
    // The iso picture grows both ways with the map; the schematic shows height alone: the same width, a
    // picture 32 times as tall.
    for (const std::int32_t rows : {64, 2048}) {
        const std::string name = "tall" + std::to_string(rows);
        if (!fixtures::write_file(dir + "/" + name + ".map",
                                  fixtures::make_map_file(64, rows, 1, town_cells_rect(64, rows)))) {
            std::fprintf(stderr, "dorvilek-bench-webmap: cannot write %s.map\n", name.c_str());
            return 1;
        }
        const child_run tall = run_child(
            {viewer, "--web", "web", "--view", "schematic", name + ".map", "town.dat", "town.pal"}, dir);
        std::printf("64 x %d x 1, schematic (512 x %d pixels): %.3f s, peak %.1f MiB (exit %d)\n", rows,
                    8 * rows, tall.seconds, tall.peak_mib, tall.status);
        remove_outputs(dir);
    }
    return 0;
}
