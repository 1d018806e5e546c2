// Hostile inputs against every companion program (the viewer, the tiles program, the unpacker, the diff,
// the map program), for each input it takes: a FIFO and a pipe on standard input read as the file does; a
// device that never ends costs no more than its format needs; a PNG whose text chunk claims 2 GiB costs no
// more than its picture.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <map>

#include "scratch.h"

namespace {

using fixtures::bytes;

// One command line of a companion program, with the positions of its inputs among the arguments and
// the file it writes (empty for none).
struct command_line {
    const char* name;
    const char* exe;
    std::vector<std::string> args;
    std::vector<std::size_t> inputs;
    std::string output;
    std::string standard_input = "-";  // how the program names standard input in its texts
};

class HostileInputs : public testing::Test {
protected:
    fixtures::scratch_dir dir;
    std::vector<command_line> commands;

    void SetUp() override {
        std::vector<fixtures::picture> tiles(4, fixtures::iso_block(3, 4, 5, 16));
        const bytes map = fixtures::make_map_file(3, 3, 2, bytes(18, 1));
        ASSERT_TRUE(dir.write("t.dat", fixtures::make_tile_block_file(tiles)));
        ASSERT_TRUE(dir.write("t.pal", fixtures::make_test_palette()));
        ASSERT_TRUE(dir.write("m.map", map));
        ASSERT_TRUE(dir.write("n.map", fixtures::make_map_file(3, 3, 2, bytes(18, 2))));
        ASSERT_TRUE(dir.write("m.rnc", fixtures::rnc_pack_literals(map)));
        ASSERT_TRUE(dir.write("in.rnc", fixtures::rnc_pack_literals(bytes(70000, 'u'))));
        const auto made = run(DORVILEK_TILES_EXE, {"export", "t.dat", "t.pal", "sheet.png"});
        ASSERT_EQ(made.exit_code, 0) << made.err;
        const auto tiled = run(DORVILEK_MAP_EXE, {"export", "m.map", "t.dat", "t.pal", "tiled.tmx"});
        ASSERT_EQ(tiled.exit_code, 0) << tiled.err;
        commands = {
            {"viewer",
             DORVILEK_VIEW_EXE,
             {"--format", "bmp", "-o", "o.bmp", "m.map", "t.dat", "t.pal"},
             {4, 5, 6},
             "o.bmp"},
            {"viewer, a packed map",
             DORVILEK_VIEW_EXE,
             {"--format", "bmp", "-o", "o.bmp", "m.rnc", "t.dat", "t.pal"},
             {4},
             "o.bmp"},
            {"tiles export", DORVILEK_TILES_EXE, {"export", "t.dat", "t.pal", "o.png"}, {1, 2}, "o.png"},
            {"tiles import",
             DORVILEK_TILES_EXE,
             {"import", "--palette", "t.pal", "sheet.png", "o.dat"},
             {2, 3},
             "o.dat"},
            {"tiles info", DORVILEK_TILES_EXE, {"info", "t.dat"}, {1}, ""},
            {"unpacker", DORVILEK_UNPACK_EXE, {"in.rnc", "o.bin"}, {0}, "o.bin"},
            {"diff",
             DORVILEK_DIFF_EXE,
             {"--list", "o.csv", "m.map", "n.map", "t.dat", "t.pal"},
             {2, 3, 4, 5},
             "o.csv",
             "standard input"},
            {"map export",
             DORVILEK_MAP_EXE,
             {"export", "--force", "m.map", "t.dat", "t.pal", "e.tmx"},
             {2, 3, 4},
             "e.tmx"},
            {"map import", DORVILEK_MAP_EXE, {"import", "tiled.tmx", "o.map"}, {1}, "o.map"},
        };
    }

    fixtures::run_result run(const char* exe, const std::vector<std::string>& args,
                             const std::string& limits = "", const std::string& input = "/dev/null") const {
        return fixtures::run_program(dir.path(), exe, args, limits, "", input);
    }
};

std::string replaced(std::string text, const std::string& from, const std::string& to) {
    for (std::size_t at = 0; (at = text.find(from, at)) != std::string::npos; at += to.size())
        text.replace(at, from.size(), to);
    return text;
}

// Each input in turn comes through a FIFO of its own name, then as "-" from a pipe on standard input:
// the same output, texts and exit code as from the file.
TEST_F(HostileInputs, FifosAndPipesReadAsTheFileDoes) {
    namespace fs = std::filesystem;
    for (const auto& c : commands) {
        const auto reference = run(c.exe, c.args);
        // The diff says with 1 that the maps differ.
        const int exit_code = c.exe == std::string(DORVILEK_DIFF_EXE) ? 1 : 0;
        ASSERT_EQ(reference.exit_code, exit_code) << c.name << ": " << reference.err;
        const bytes written = c.output.empty() ? bytes{} : dir.read(c.output);
        for (const std::size_t i : c.inputs) {
            const std::string input = c.args[i];
            fs::rename(dir.file(input), dir.file("source"));
            ASSERT_EQ(mkfifo(dir.file(input).c_str(), 0600), 0);
            // The writer gives up after a while, so that a reader that never comes leaves nothing behind.
            const std::string feed = "(timeout 60 sh -c 'cat source > " + input + "' &)";
            for (const bool as_standard_input : {false, true}) {
                SCOPED_TRACE(std::string(c.name) + ", " + input +
                             (as_standard_input ? " as -" : " as a FIFO"));
                if (!c.output.empty()) fs::remove(dir.file(c.output));
                std::vector<std::string> args = c.args;
                if (as_standard_input) args[i] = "-";
                const auto result = run(c.exe, args, feed, as_standard_input ? input : "/dev/null");
                const std::string name = as_standard_input ? c.standard_input : input;
                EXPECT_EQ(result.exit_code, exit_code) << result.err;
                EXPECT_EQ(result.out, replaced(reference.out, input, name));
                EXPECT_EQ(result.err, replaced(reference.err, input, name));
                if (!c.output.empty()) {
                    // An output may name its inputs (a Tiled map keeps the map file's name).
                    const std::string expected =
                        replaced(std::string(written.begin(), written.end()), input, name);
                    EXPECT_EQ(dir.read(c.output), bytes(expected.begin(), expected.end()));
                }
            }
            fs::remove(dir.file(input));
            fs::rename(dir.file("source"), dir.file(input));
        }
    }
}

// /dev/zero (and /dev/urandom where a header is read) as each input: the format's own bound stops the
// read, and only a tile block file or a Tiled map, which have none, is read to the limit of 1 GiB. Under a
// memory limit where one can be set, each costs what it reads and a little more: 100 MB, or 1.3 GB for the
// tile block file's 1 GiB.
TEST_F(HostileInputs, EndlessDevicesCostWhatTheirFormatNeeds) {
    const bool limited = !DORVILEK_SANITIZED && !fixtures::wrapped();
    struct row {
        std::size_t command;  // in `commands`
        std::size_t input;    // the position of the argument replaced by the device
        const char* device;
        int exit_code;
        std::string err;  // empty: whatever the program says when it succeeds
        bool whole_gib;   // reads 1 GiB before it refuses
    };
    const std::string too_large = ": the tile block file is larger than 1 GiB\n";
    const row rows[] = {
        {0, 4, "/dev/zero", 0, "", false},  // a map of 0 x 0 cells: a BMP of no pixels
        {0, 4, "/dev/urandom", 3,
         "dorvilek-view: /dev/urandom: not a map file: its header gives negative sizes or sizes too large\n",
         false},
        {0, 5, "/dev/zero", 2, "dorvilek-view: /dev/zero" + too_large, true},
        {0, 6, "/dev/zero", 0, "", false},  // a palette of black
        {2, 1, "/dev/zero", 2, "dorvilek-tiles: /dev/zero" + too_large, true},
        {2, 2, "/dev/zero", 0, "", false},
        {3, 2, "/dev/zero", 5, "", false},  // no colour of the sheet is black
        {3, 3, "/dev/zero", 4,
         "dorvilek-tiles: /dev/zero: not a PNG file, or a damaged one: no PNG signature\n", false},
        {4, 1, "/dev/zero", 2, "dorvilek-tiles: /dev/zero" + too_large, true},
        {5, 0, "/dev/zero", 3, "dorvilek-unpack: /dev/zero: not an RNC-compressed file of method 1 or 2\n",
         false},
        {5, 0, "/dev/urandom", 3,
         "dorvilek-unpack: /dev/urandom: not an RNC-compressed file of method 1 or 2\n", false},
        {6, 2, "/dev/zero", 1, "", false},  // a map of no cells against one of 3 x 3
        {6, 3, "/dev/urandom", 4,
         "dorvilek-diff: /dev/urandom: not a map file: its header gives negative sizes or sizes too large\n",
         false},
        {6, 4, "/dev/zero", 5, "dorvilek-diff: /dev/zero" + too_large, true},
        {6, 5, "/dev/zero", 1, "", false},
        {7, 2, "/dev/zero", 2,
         "dorvilek-map: /dev/zero: the map has no cells or no levels; Tiled cannot show it\n", false},
        {7, 3, "/dev/zero", 3, "dorvilek-map: /dev/zero" + too_large, true},
        {7, 4, "/dev/zero", 0, "", false},
        {8, 1, "/dev/zero", 4, "dorvilek-map: /dev/zero: the Tiled map is larger than 1 GiB\n", true},
    };
    for (const auto& r : rows) {
        const command_line& c = commands[r.command];
        std::vector<std::string> args = c.args;
        args[r.input] = r.device;
        SCOPED_TRACE(fixtures::joined(args));
        // Reading 1 GiB under valgrind takes long and shows nothing new.
        if (r.whole_gib && fixtures::wrapped()) continue;
        const std::string limit = !limited ? "" : r.whole_gib ? "ulimit -v 1300000" : "ulimit -v 100000";
        const auto result = run(c.exe, args, limit);
        EXPECT_EQ(result.exit_code, r.exit_code) << result.err;
        if (!r.err.empty()) {
            EXPECT_EQ(result.err, r.err);
        }
        if (r.command == 3 && r.exit_code == 5) {
            EXPECT_NE(result.err.find(" which is none of the game palette's"), std::string::npos);
        }
    }
}

// From too little memory to load a program at all (the loader's 127) up to enough for its work, every
// command ends in its program's out-of-memory code with the message, or in its answer: never in an abort,
// and never with a half-written file left.
TEST_F(HostileInputs, RunningOutOfMemoryAnywhereEndsWithTheProgramsCode) {
    if (DORVILEK_SANITIZED || fixtures::wrapped())
        GTEST_SKIP() << "sanitizers and valgrind need more address space";
    const std::map<std::string, int> out_of_memory_code = {{DORVILEK_VIEW_EXE, 5},
                                                           {DORVILEK_TILES_EXE, 7},
                                                           {DORVILEK_UNPACK_EXE, 10},
                                                           {DORVILEK_DIFF_EXE, 8},
                                                           {DORVILEK_MAP_EXE, 7}};
    for (const auto& c : commands) {
        SCOPED_TRACE(c.name);
        const int answer = c.exe == std::string(DORVILEK_DIFF_EXE) ? 1 : 0;
        bool out_of_memory = false, done = false, loaded = false, first_loaded_did_it = false;
        for (int kib = 4000; kib <= 100000 && !done; kib += 1000) {
            SCOPED_TRACE(kib);
            if (!c.output.empty()) std::filesystem::remove(dir.file(c.output));
            const auto result = run(c.exe, c.args, "ulimit -v " + std::to_string(kib));
            if (result.exit_code == 127) continue;
            if (!loaded) first_loaded_did_it = result.exit_code == answer;
            loaded = true;
            if (result.exit_code == out_of_memory_code.at(c.exe)) {
                out_of_memory = true;
                EXPECT_NE(result.err.find(": not enough memory"), std::string::npos) << result.err;
            } else {
                EXPECT_EQ(result.exit_code, answer) << result.err;
                done = result.exit_code == answer;
            }
            EXPECT_TRUE(fixtures::temporary_files_in(dir.path()).empty());
        }
        // A command that needs little may do its work in the least memory its program loads in.
        EXPECT_TRUE(out_of_memory || first_loaded_did_it);
        EXPECT_TRUE(done);
    }
}

// A text chunk right after the header that claims 2^31 - 1 bytes, in a file cut short inside it (or
// long, but still short of what it claims): refused as cut short in far less memory than it claims.
TEST_F(HostileInputs, AnOversizedTextChunkCostsNoMoreThanThePicture) {
    const bytes sheet = dir.read("sheet.png");
    ASSERT_TRUE(dir.write("short.png", fixtures::png_with_oversized_text(sheet, 100)));
    ASSERT_TRUE(dir.write("long.png", fixtures::png_with_oversized_text(sheet, 5000000)));
    const bool limited = !DORVILEK_SANITIZED && !fixtures::wrapped();
    for (const char* png : {"short.png", "long.png"}) {
        SCOPED_TRACE(png);
        const auto result = run(DORVILEK_TILES_EXE, {"import", "--palette", "t.pal", png, "o.dat"},
                                limited ? "ulimit -v 100000" : "");
        EXPECT_EQ(result.exit_code, 4);
        EXPECT_EQ(result.err, "dorvilek-tiles: " + std::string(png) +
                                  ": not a PNG file, or a damaged one: the file is cut short\n");
        EXPECT_FALSE(std::filesystem::exists(dir.file("o.dat")));
    }
}

}  // namespace
