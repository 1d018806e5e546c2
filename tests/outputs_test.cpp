// Every program and mode that writes, met as a user meets it: a signal mid-run (ignored under nohup, or
// ending the run), a full disk, an output that is one of the inputs, answers to a full device, long folder
// names and the web folder's --force rules.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "scratch.h"

namespace {

namespace fs = std::filesystem;
using fixtures::bytes;

// One program and mode that writes `output` (a file, or the web map's folder) into the folder "out",
// its inputs one folder up.
struct writer {
    const char* what;
    const char* program;
    std::vector<std::string> args;
    std::string output;
    bool folder;
    int write_error;                       // its exit code when a write fails
    std::string message;                   // a part of what it says then
    std::vector<std::string> beside = {};  // the other files the command writes
    // The outputs' names.
    std::vector<std::string> outputs() const {
        std::vector<std::string> all = {output};
        all.insert(all.end(), beside.begin(), beside.end());
        return all;
    }
};

const std::vector<writer>& writers() {
    static const std::vector<writer> all = {
        {"the extractor",
         DORVILEK_EXE,
         {"../m.map", "../t.dat", "../t.pal"},
         "pic_map.bmp",
         false,
         8,
         "Can't write file pic_map.bmp."},
        {"the viewer's PNG",
         DORVILEK_VIEW_EXE,
         {"-o", "v.png", "../m.map", "../t.dat", "../t.pal"},
         "v.png",
         false,
         6,
         "v.png: cannot write the file: No space left on device"},
        {"the viewer's BMP",
         DORVILEK_VIEW_EXE,
         {"-o", "v.bmp", "../m.map", "../t.dat", "../t.pal"},
         "v.bmp",
         false,
         6,
         "v.bmp: cannot write the file: No space left on device"},
        {"the web map",
         DORVILEK_VIEW_EXE,
         {"--web", "web", "--force", "../m.map", "../t.dat", "../t.pal"},
         "web",
         true,
         6,
         "cannot write: No space left on device"},
        {"the diff's web map",
         DORVILEK_DIFF_EXE,
         {"--web", "dw", "--force", "../m.map", "../m.map", "../t.dat", "../t.pal"},
         "dw",
         true,
         9,
         "cannot write: No space left on device"},
        {"the tile sheet with its labels",
         DORVILEK_TILES_EXE,
         {"export", "--force", "--labels", "../t.dat", "../t.pal", "s.png"},
         "s.png",
         false,
         6,
         "cannot write the file: No space left on device",
         {"s-labels.png"}},
        {"the tile block file of a sheet",
         DORVILEK_TILES_EXE,
         {"import", "--palette", "../t.pal", "../sheet.png", "n.dat"},
         "n.dat",
         false,
         6,
         "n.dat: cannot write the file: No space left on device"},
        {"the Tiled map with its sheet",
         DORVILEK_MAP_EXE,
         {"export", "--force", "--embed", "../m.map", "../t.dat", "../t.pal", "t.tmx"},
         "t.tmx",
         false,
         6,
         "cannot write the file: No space left on device",
         {"t.png"}},
        {"the diff's picture and list",
         DORVILEK_DIFF_EXE,
         {"-o", "d.png", "--list", "d.csv", "../m.map", "../m.map", "../t.dat", "../t.pal"},
         "d.png",
         false,
         9,
         "cannot write the file: No space left on device",
         {"d.csv"}},
        {"the Tiled map with its tileset and sheet",
         DORVILEK_MAP_EXE,
         {"export", "--force", "../m.map", "../t.dat", "../t.pal", "e.tmx"},
         "e.tmx",
         false,
         6,
         "cannot write the file: No space left on device",
         {"e.png", "e.tsx"}},
        {"the map file of a Tiled map",
         DORVILEK_MAP_EXE,
         {"import", "../tiled.tmx", "i.map"},
         "i.map",
         false,
         6,
         "i.map: cannot write the file: No space left on device"},
        {"the unpacked file",
         DORVILEK_UNPACK_EXE,
         {"../p.rnc", "u.bin"},
         "u.bin",
         false,
         11,
         "u.bin: cannot write the file: No space left on device"},
    };
    return all;
}

std::string quoted(const std::string& s) {
    std::string q = "'";
    for (const char ch : s) q += ch == '\'' ? std::string("'\\''") : std::string(1, ch);
    return q + "'";
}

std::string command_line(const writer& w) {
    std::string line = quoted(w.program);
    for (const std::string& arg : w.args) {
        line += ' ';
        line += quoted(arg);  // appended apart: g++ 12 at -O2 warns falsely on " " + a temporary
    }
    return line;
}

// Every file under `path` (or the file itself) by its name relative to `path`, with its bytes.
std::map<std::string, bytes> snapshot(const fs::path& path) {
    std::map<std::string, bytes> files;
    std::error_code ec;
    if (fs::is_regular_file(path, ec)) {
        files[""] = fixtures::read_file(path.string());
        return files;
    }
    for (const auto& entry : fs::recursive_directory_iterator(path, ec)) {
        if (entry.is_regular_file(ec))
            files[fs::relative(entry.path(), path).string()] = fixtures::read_file(entry.path().string());
    }
    return files;
}

// The snapshots of the writer's outputs in the folder, each under its own name.
std::map<std::string, bytes> snapshot(const fs::path& folder, const writer& w) {
    std::map<std::string, bytes> files;
    for (const std::string& name : w.outputs()) {
        for (auto& [relative, data] : snapshot(folder / name)) files[name + "/" + relative] = std::move(data);
    }
    return files;
}

// The names in the folder, other than those given.
std::vector<std::string> others_in(const fs::path& folder, const std::vector<std::string>& expected) {
    std::vector<std::string> names;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(folder, ec)) {
        const std::string name = entry.path().filename().string();
        if (std::find(expected.begin(), expected.end(), name) == expected.end()) names.push_back(name);
    }
    std::sort(names.begin(), names.end());
    return names;
}

class Outputs : public testing::Test {
protected:
    fixtures::scratch_dir dir;

    void SetUp() override {
        std::vector<fixtures::picture> tiles(4, fixtures::iso_block(3, 4, 5, 16));
        ASSERT_TRUE(dir.write("t.dat", fixtures::make_tile_block_file(tiles)));
        ASSERT_TRUE(dir.write("t.pal", fixtures::make_test_palette()));
        bytes cells(6 * 6 * 2, 1);
        for (std::size_t c = 0; c < cells.size(); c += 3) cells[c] = 2;
        ASSERT_TRUE(dir.write("m.map", fixtures::make_map_file(6, 6, 2, cells)));
        bytes data(200000);
        for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<std::uint8_t>(i * 7 / 5);
        ASSERT_TRUE(dir.write("p.rnc", fixtures::rnc_pack_literals(data)));
        const fixtures::run_result sheet =
            fixtures::run_program(dir.path(), DORVILEK_TILES_EXE, {"export", "t.dat", "t.pal", "sheet.png"});
        ASSERT_EQ(sheet.exit_code, 0) << sheet.err;
        const fixtures::run_result tiled = fixtures::run_program(
            dir.path(), DORVILEK_MAP_EXE, {"export", "m.map", "t.dat", "t.pal", "tiled.tmx"});
        ASSERT_EQ(tiled.exit_code, 0) << tiled.err;
        fs::create_directory(dir.file("out"));
    }

    fs::path out(const std::string& name = "") const { return fs::path(dir.file("out")) / name; }

    // What the writer leaves after a clean run into an empty "out".
    std::map<std::string, bytes> good_output(const writer& w) {
        fs::remove_all(out());
        fs::create_directory(out());
        const fixtures::run_result r = fixtures::run_program(out().string(), w.program, w.args);
        EXPECT_EQ(r.exit_code, 0) << r.err;
        return snapshot(out(), w);
    }

    // An earlier output that the run must not spoil: a file of other bytes, or an earlier web map whose
    // marker was changed.
    void make_earlier(const writer& w) {
        fs::remove_all(out());
        fs::create_directory(out());
        if (!w.folder) {
            for (const std::string& name : w.outputs())
                ASSERT_TRUE(fixtures::write_file(out(name).string(), {'o', 'l', 'd', '\n'}));
            return;
        }
        ASSERT_EQ(fixtures::run_program(out().string(), w.program, w.args).exit_code, 0);
        ASSERT_TRUE(fixtures::write_file((out(w.output) / "dorvilek-web.json").string(), {'{', '}'}));
    }
};

// Runs the writer in "out" with its writes slowed down (strace delays every write system call), sends
// `sig` to it once its temporary file or folder exists, and gives the wait status; with `nohup` the
// signal is ignored from the start, as nohup leaves SIGHUP.
int run_signalled(const writer& w, const fs::path& folder, int sig, bool nohup) {
    std::fflush(nullptr);
    const pid_t child = fork();
    if (child == 0) {
        signal(sig, nohup ? SIG_IGN : SIG_DFL);
        // LeakSanitizer cannot work under a tracer; the other checks still do.
        const char* asan = std::getenv("ASAN_OPTIONS");
        setenv("ASAN_OPTIONS", (std::string(asan != nullptr ? asan : "") + ":detect_leaks=0").c_str(), 1);
        if (chdir(folder.c_str()) != 0) _exit(126);
        if (std::freopen("/dev/null", "w", stdout) == nullptr ||
            std::freopen("/dev/null", "w", stderr) == nullptr)
            _exit(126);
        // Every kind of write is slowed, so that each output's temporary file stays for a while.
        std::vector<const char*> argv = {"strace",
                                         "-f",
                                         "-qq",
                                         "-o",
                                         "/dev/null",
                                         "-e",
                                         "trace=write,writev,pwrite64,pwritev",
                                         "-e",
                                         "inject=write,writev,pwrite64,pwritev:delay_enter=20000",
                                         w.program};
        for (const std::string& arg : w.args) argv.push_back(arg.c_str());
        argv.push_back(nullptr);
        execvp("strace", const_cast<char* const*>(argv.data()));
        _exit(127);
    }
    if (child < 0) return -1;
    // The traced program is strace's child.
    const auto program_pid = [child]() -> pid_t {
        std::ifstream children("/proc/" + std::to_string(child) + "/task/" + std::to_string(child) +
                               "/children");
        pid_t pid = 0;
        return children >> pid ? pid : 0;
    };
    const std::string temporary = w.output + ".tmp-";
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    bool sent = false;
    int status = 0;
    while (!sent && std::chrono::steady_clock::now() < deadline) {
        if (waitpid(child, &status, WNOHANG) == child) return -2;  // over before it was caught
        std::error_code ec;
        for (const auto& entry : fs::directory_iterator(folder, ec)) {
            if (entry.path().filename().string().rfind(temporary, 0) == 0 && program_pid() > 0) {
                sent = kill(program_pid(), sig) == 0;
                break;
            }
        }
        if (!sent) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    if (waitpid(child, &status, 0) != child) return -1;
    return sent ? status : -2;
}

// Under nohup a SIGHUP mid-run changes nothing: the run goes on to a good output and exit 0. A SIGTERM
// mid-run ends it by that signal, leaving the earlier output as it was and no temporary file or folder.
TEST_F(Outputs, SignalsMidRunKeepTheRunGoingOrLeaveTheEarlierOutput) {
    if (fixtures::wrapped()) GTEST_SKIP() << "the programs run under a wrapper: too slow with traced writes";
    if (std::system("command -v strace >/dev/null 2>&1") != 0)
        GTEST_SKIP() << "strace is not installed: the runs cannot be slowed to be caught mid-run";
    for (const writer& w : writers()) {
        SCOPED_TRACE(w.what);
        const std::map<std::string, bytes> good = good_output(w);
        ASSERT_FALSE(good.empty());
        for (const bool nohup : {true, false}) {
            SCOPED_TRACE(nohup ? "SIGHUP under nohup" : "SIGTERM");
            make_earlier(w);
            const std::map<std::string, bytes> earlier = snapshot(out(), w);
            const int status = run_signalled(w, out(), nohup ? SIGHUP : SIGTERM, nohup);
            ASSERT_NE(status, -2) << "the run ended before its temporary output was seen";
            if (nohup) {
                EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
                EXPECT_TRUE(snapshot(out(), w) == good) << "the output is not the good run's";
            } else {
                EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM) << status;
                EXPECT_TRUE(snapshot(out(), w) == earlier) << "the earlier output changed";
            }
            EXPECT_EQ(others_in(out(), w.outputs()), std::vector<std::string>{});
        }
    }
}

// A full disk (a small tmpfs in a mount namespace of the test's own) fails the run with its write
// error's code and the real cause, and leaves the earlier output as it was and no debris.
TEST_F(Outputs, AFullDiskLeavesTheEarlierOutputAndNoDebris) {
    if (fixtures::wrapped()) GTEST_SKIP() << "the programs run under a wrapper";
    if (geteuid() != 0 || std::system("unshare -m true >/dev/null 2>&1") != 0)
        GTEST_SKIP() << "no mount namespace can be made here (needs root and unshare -m) for a small tmpfs";
    for (const writer& w : writers()) {
        SCOPED_TRACE(w.what);
        make_earlier(w);
        fs::remove_all(dir.file("saved"));
        fs::remove_all(dir.file("after"));
        fs::copy(out(), dir.file("saved"), fs::copy_options::recursive);
        // In the namespace: the earlier output moves onto a tmpfs, filler takes the rest of it, the run
        // fails, and what is left is copied out before the namespace (and its tmpfs) goes.
        const std::string script =
            "mount -t tmpfs -o size=4m tmpfs out || exit 99; cp -a saved/. out/ && cd out && "
            "{ dd if=/dev/zero of=filler bs=4096 >/dev/null 2>&1; true; } && " +
            command_line(w) + "; code=$?; mkdir ../after && cp -a . ../after/; exit $code";
        const fixtures::run_result r =
            fixtures::run_program(dir.path(), "/bin/sh", {"-c", script}, "", "unshare -m");
        if (r.exit_code == 99) GTEST_SKIP() << "no tmpfs can be mounted here: " << r.err;
        EXPECT_EQ(r.exit_code, w.write_error) << r.out << r.err;
        EXPECT_NE((r.out + r.err).find(w.message), std::string::npos) << r.out << r.err;
        EXPECT_EQ((r.out + r.err).find("libpng"), std::string::npos) << r.err;
        EXPECT_TRUE(snapshot(dir.file("after"), w) == snapshot(out(), w)) << "the earlier output changed";
        std::vector<std::string> expected = w.outputs();
        expected.push_back("filler");
        EXPECT_EQ(others_in(dir.file("after"), expected), std::vector<std::string>{});
    }
}

// An output that is one of the inputs (by its name, a hard link or a symbolic link) is refused before
// anything is written, and the input keeps its bytes.
TEST_F(Outputs, AnOutputThatIsAnInputIsRefused) {
    struct row {
        const char* program;
        std::vector<std::string> args;  // OUT stands for the output's name
        std::string input;              // the input that OUT names
        int exit_code;
    };
    const std::vector<row> rows = {
        {DORVILEK_VIEW_EXE, {"--format", "png", "-o", "OUT", "m.map", "t.dat", "t.pal"}, "m.map", 6},
        {DORVILEK_VIEW_EXE, {"--format", "bmp", "-o", "OUT", "m.map", "t.dat", "t.pal"}, "t.dat", 6},
        {DORVILEK_VIEW_EXE, {"--format", "png", "-o", "OUT", "m.map", "t.dat", "t.pal"}, "t.pal", 6},
        {DORVILEK_TILES_EXE, {"export", "t.dat", "t.pal", "OUT"}, "t.dat", 6},
        {DORVILEK_TILES_EXE, {"export", "t.dat", "t.pal", "OUT"}, "t.pal", 6},
        {DORVILEK_TILES_EXE, {"import", "--palette", "t.pal", "sheet.png", "OUT"}, "sheet.png", 6},
        {DORVILEK_TILES_EXE, {"import", "--palette", "t.pal", "sheet.png", "OUT"}, "t.pal", 6},
        {DORVILEK_UNPACK_EXE, {"p.rnc", "OUT"}, "p.rnc", 12},
        {DORVILEK_MAP_EXE, {"import", "tiled.tmx", "OUT"}, "tiled.tmx", 6},
        // The Tiled map's name decides its format: here the map file's name is one.
        {DORVILEK_MAP_EXE, {"export", "--force", "m.tmx", "t.dat", "t.pal", "OUT"}, "m.tmx", 6},
        {DORVILEK_DIFF_EXE,
         {"--format", "png", "-o", "OUT", "m.map", "m.map", "t.dat", "t.pal"},
         "t.dat",
         10},
        // A list's name ends in .csv: here so does the new map's.
        {DORVILEK_DIFF_EXE, {"--list", "OUT", "m.map", "new.csv", "t.dat", "t.pal"}, "new.csv", 10},
    };
    fs::copy_file(dir.file("m.map"), dir.file("new.csv"));
    fs::copy_file(dir.file("m.map"), dir.file("m.tmx"));
    for (const row& r : rows) {
        for (const std::string how : {"its name", "a hard link", "a symbolic link"}) {
            std::string output = r.input;
            if (how == "a hard link") {
                output = "hard." + r.input;
                fs::create_hard_link(dir.file(r.input), dir.file(output));
            } else if (how == "a symbolic link") {
                output = "link." + r.input;
                fs::create_symlink(r.input, dir.file(output));
            }
            std::vector<std::string> args = r.args;
            std::replace(args.begin(), args.end(), std::string("OUT"), output);
            SCOPED_TRACE(fixtures::joined(args) + " (" + how + ")");
            const bytes before = dir.read(r.input);
            const fixtures::run_result result = fixtures::run_program(dir.path(), r.program, args);
            EXPECT_EQ(result.exit_code, r.exit_code) << result.err;
            EXPECT_NE(result.err.find(output + ": the output would replace the input; name another OUTFILE"),
                      std::string::npos)
                << result.err;
            EXPECT_EQ(dir.read(r.input), before);
            EXPECT_EQ(fixtures::temporary_files_in(dir.path()), std::vector<std::string>{});
            if (output != r.input) fs::remove(dir.file(output));
        }
    }
    // The labelled copy beside the sheet is an output too.
    fs::copy_file(dir.file("t.pal"), dir.file("s-labels.png"));
    const fixtures::run_result labels = fixtures::run_program(
        dir.path(), DORVILEK_TILES_EXE, {"export", "--labels", "t.dat", "s-labels.png", "s.png"});
    EXPECT_EQ(labels.exit_code, 6) << labels.err;
    EXPECT_NE(labels.err.find("s-labels.png: the output would replace the input"), std::string::npos)
        << labels.err;
    EXPECT_FALSE(fs::exists(dir.file("s.png")));
}

// A text answer that cannot be written (standard output is /dev/full) fails the run with the program's
// write-failure code and says why; so does the report of an output written well.
TEST_F(Outputs, AnswersToAFullDeviceFail) {
    if (!fs::exists("/dev/full")) GTEST_SKIP() << "no /dev/full here";
    struct row {
        const char* program;
        std::vector<std::string> args;
        int exit_code;
    };
    const std::vector<row> rows = {
        {DORVILEK_VIEW_EXE, {"--info", "m.map", "t.dat", "t.pal"}, 6},
        {DORVILEK_VIEW_EXE, {"--help"}, 6},
        {DORVILEK_VIEW_EXE, {"--version"}, 6},
        {DORVILEK_VIEW_EXE, {"-o", "v.png", "m.map", "t.dat", "t.pal"}, 6},
        {DORVILEK_TILES_EXE, {"info", "t.dat"}, 6},
        {DORVILEK_TILES_EXE, {"--help"}, 6},
        {DORVILEK_TILES_EXE, {"--version"}, 6},
        {DORVILEK_TILES_EXE, {"export", "t.dat", "t.pal", "s.png"}, 6},
        {DORVILEK_MAP_EXE, {"dump", "m.map"}, 6},
        {DORVILEK_MAP_EXE, {"--help"}, 6},
        {DORVILEK_MAP_EXE, {"import", "tiled.tmx", "i.map"}, 6},
        {DORVILEK_UNPACK_EXE, {"--help"}, 11},
        {DORVILEK_UNPACK_EXE, {"p.rnc", "u.bin"}, 11},
        {DORVILEK_MAP_EXE, {"--help"}, 6},
        {DORVILEK_MAP_EXE, {"--version"}, 6},
        {DORVILEK_MAP_EXE, {"dump", "m.map"}, 6},
        {DORVILEK_DIFF_EXE, {"--help"}, 9},
        {DORVILEK_DIFF_EXE, {"--version"}, 9},
        {DORVILEK_DIFF_EXE, {"m.map", "m.map", "t.dat", "t.pal"}, 9},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(fixtures::joined(r.args));
        // Standard output is redirected last, just before the program (or its wrapper) starts.
        const fixtures::run_result result =
            fixtures::run_program(dir.path(), r.program, r.args, "", "sh -c 'exec \"$0\" \"$@\" >/dev/full'");
        EXPECT_EQ(result.exit_code, r.exit_code) << result.err;
        EXPECT_NE(result.err.find(": standard output: cannot write: No space left on device"),
                  std::string::npos)
            << result.err;
    }
}

// The report goes to standard error whenever the output is standard output, by "-" or by another name.
TEST_F(Outputs, ReportsStayOutOfAPictureOnStandardOutput) {
    for (const std::string name : {"-", "/dev/stdout"}) {
        SCOPED_TRACE(name);
        const fixtures::run_result result =
            fixtures::run_program(dir.path(), DORVILEK_TILES_EXE, {"export", "t.dat", "t.pal", name});
        ASSERT_EQ(result.exit_code, 0) << result.err;
        EXPECT_EQ(bytes(result.out.begin(), result.out.end()), dir.read("sheet.png"));
        EXPECT_NE(result.err.find(name + ": 256 tiles of t.dat"), std::string::npos) << result.err;
        EXPECT_FALSE(fs::exists(dir.file("-")));
    }
    const fixtures::run_result imported = fixtures::run_program(
        dir.path(), DORVILEK_TILES_EXE, {"import", "--palette", "t.pal", "sheet.png", "-"});
    ASSERT_EQ(imported.exit_code, 0) << imported.err;
    EXPECT_EQ(imported.out.size(), 165888U);
    EXPECT_NE(imported.err.find("-: tile block file of sheet.png"), std::string::npos) << imported.err;
    // Standard output by any name has no folder for the labelled copy.
    for (const std::string name : {"-", "/dev/stdout"}) {
        SCOPED_TRACE(name);
        const fixtures::run_result labels = fixtures::run_program(
            dir.path(), DORVILEK_TILES_EXE, {"export", "--force", "--labels", "t.dat", "t.pal", name});
        EXPECT_EQ(labels.exit_code, 1);
        EXPECT_NE(labels.err.find("--labels writes SHEET-labels.png beside the sheet"), std::string::npos)
            << labels.err;
        EXPECT_EQ(labels.out, "");
        EXPECT_FALSE(fs::exists(name[0] == '/' ? name + "-labels.png" : dir.file(name + "-labels.png")));
    }
}

// A folder name of 250 characters is written and replaced: the temporary names beside it are shortened
// to fit, and messages name the folder as given.
TEST_F(Outputs, ALongWebFolderNameIsWrittenAndReplaced) {
    const std::string name(250, 'd');
    for (const bool force : {false, true}) {
        SCOPED_TRACE(force ? "replaced with --force" : "written");
        std::vector<std::string> args = {"--web", name, "m.map", "t.dat", "t.pal"};
        if (force) args.push_back("--force");
        const fixtures::run_result result = fixtures::run_program(dir.path(), DORVILEK_VIEW_EXE, args);
        EXPECT_EQ(result.exit_code, 0) << result.err;
        EXPECT_EQ(result.out.rfind(name + ": iso web map", 0), 0U) << result.out;
        EXPECT_TRUE(fs::exists(fs::path(dir.file(name)) / "dorvilek-web.json"));
        EXPECT_EQ(others_in(dir.path(), {name, "m.map", "t.dat", "t.pal", "p.rnc", "sheet.png", "tiled.tmx",
                                         "tiled.tsx", "tiled.png", "out"}),
                  std::vector<std::string>{});
    }
    const fixtures::run_result kept =
        fixtures::run_program(dir.path(), DORVILEK_VIEW_EXE, {"--web", name, "m.map", "t.dat", "t.pal"});
    EXPECT_EQ(kept.exit_code, 8);
    EXPECT_EQ(kept.err, "dorvilek-view: " + name + ": holds an earlier web map; --force replaces it\n");
    // A name longer than a folder may have is the user's to shorten: the message names it, as given.
    const std::string too_long(256, 'd');
    const fixtures::run_result refused =
        fixtures::run_program(dir.path(), DORVILEK_VIEW_EXE, {"--web", too_long, "m.map", "t.dat", "t.pal"});
    EXPECT_EQ(refused.exit_code, 6);
    EXPECT_EQ(refused.err, "dorvilek-view: " + too_long + ": cannot write: File name too long\n");
}

// --force when the earlier map cannot go: a file system mounted inside it is found before anything is
// written; a file that cannot be removed (immutable) leaves its remains beside the new map, which the run
// names, ending with an error.
TEST_F(Outputs, AnEarlierWebMapThatCannotBeRemovedIsNamed) {
    if (fixtures::wrapped()) GTEST_SKIP() << "the programs run under a wrapper";
    ASSERT_EQ(
        fixtures::run_program(dir.path(), DORVILEK_VIEW_EXE, {"--web", "web", "m.map", "t.dat", "t.pal"})
            .exit_code,
        0);
    const std::string run_again = quoted(DORVILEK_VIEW_EXE) + " --web web --force m.map t.dat t.pal";
    if (geteuid() == 0 && std::system("unshare -m true >/dev/null 2>&1") == 0) {
        const fixtures::run_result mounted = fixtures::run_program(
            dir.path(), "/bin/sh", {"-c", "mount -t tmpfs tmpfs web/tiles || exit 99; " + run_again}, "",
            "unshare -m");
        if (mounted.exit_code != 99) {
            EXPECT_EQ(mounted.exit_code, 8) << mounted.err;
            EXPECT_EQ(
                mounted.err,
                "dorvilek-view: web: the earlier web map cannot be removed: web/tiles: Device or resource "
                "busy\n");
        }
    }
    const std::string marker = dir.file("web/dorvilek-web.json");
    if (geteuid() != 0 || std::system(("chattr +i " + quoted(marker) + " 2>/dev/null").c_str()) != 0)
        GTEST_SKIP()
            << "no file can be made immutable here (needs root, chattr and a file system that has it)";
    const fixtures::run_result left = fixtures::run_program(
        dir.path(), DORVILEK_VIEW_EXE, {"--web", "web", "--force", "m.map", "t.dat", "t.pal"});
    // Found by its name: the earlier map's remains.
    std::vector<std::string> remains =
        others_in(dir.path(), {"web", "m.map", "t.dat", "t.pal", "p.rnc", "sheet.png", "tiled.tmx",
                               "tiled.tsx", "tiled.png", "out"});
    for (const std::string& name : remains)
        (void)std::system(("chattr -R -i " + quoted(dir.file(name)) + " 2>/dev/null").c_str());
    (void)std::system(("chattr -i " + quoted(marker) + " 2>/dev/null").c_str());
    EXPECT_EQ(left.exit_code, 6) << left.err;
    ASSERT_EQ(remains.size(), 1U);
    EXPECT_EQ(left.err,
              "dorvilek-view: web: the web map is written, but the earlier one could not be removed "
              "(Operation not permitted); what is left of it is in " +
                  remains[0] + "\n");
    EXPECT_TRUE(fs::exists(dir.file(remains[0] + "/dorvilek-web.json")));
    EXPECT_TRUE(fs::exists(dir.file("web/tiles")));
}

}  // namespace
