// What a newcomer meets first: every program answers --help, --version, a wrong option and a missing
// operand as its neighbours on the system do, takes `--` as the end of the options, shows progress on a
// terminal, and the demo maker makes its folder.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "scratch.h"

namespace {

using fixtures::bytes;

struct program_case {
    const char* name;
    const char* path;
    int usage_code;
    std::vector<std::string> missing_operand;  // a command line with an operand missing
    std::string missing_line;                  // the first line it answers
    std::vector<std::string> dash_x;           // a run on a file named -x, after `--`
    std::string dash_x_line;                   // the first line of its answer on standard output
};

std::string first_line(const std::string& text) { return text.substr(0, text.find('\n')); }

std::string second_line(const std::string& text) {
    const std::size_t end = text.find('\n');
    if (end == std::string::npos) return "";
    return first_line(text.substr(end + 1));
}

class Newcomer : public testing::Test {
protected:
    fixtures::scratch_dir dir;
    void SetUp() override {
        const auto demo = fixtures::run_program(dir.path(), DORVILEK_DEMO_EXE, {"."});
        ASSERT_EQ(demo.exit_code, 0) << demo.err;
    }
};

TEST_F(Newcomer, EveryProgramAnswersHelpVersionAndWrongLinesAlike) {
    // Files named -x: the map, the tile block file, and a packed copy of the map.
    namespace fs = std::filesystem;
    fs::copy_file(dir.file("town.map"), dir.file("-x"));
    ASSERT_TRUE(dir.write("-x.rnc", fixtures::rnc_pack_literals(dir.read("town.map"))));
    const program_case programs[] = {
        {"dorvilek-view",
         DORVILEK_VIEW_EXE,
         1,
         {"town.map", "town.dat"},
         "dorvilek-view: missing operand PALFILE (expected MAPFILE DATFILE PALFILE)",
         {"--info", "--", "-x", "town.dat", "town.pal"},
         "map: 100 x 100 cells, 5 levels"},
        {"dorvilek-tiles",
         DORVILEK_TILES_EXE,
         1,
         {"export", "town.dat", "town.pal"},
         "dorvilek-tiles: export takes DATFILE PALFILE SHEET.png",
         {"export", "town.dat", "town.pal", "--", "-x.png"},
         "-x.png: 256 tiles of town.dat, 1024 x 768 pixels"},
        {"dorvilek-unpack",
         DORVILEK_UNPACK_EXE,
         1,
         {"--", "-x.rnc"},
         "dorvilek-unpack: missing operand OUTFILE (expected INFILE OUTFILE)",
         {"--", "-x.rnc", "-x.out"},
         "-x.rnc: RNC method 2, "},
        {"dorvilek-diff",
         DORVILEK_DIFF_EXE,
         2,
         {"town.map", "town.map", "town.dat"},
         "dorvilek-diff: missing operand PALFILE (expected OLD.map NEW.map DATFILE PALFILE)",
         {"--", "-x", "town.map", "town.dat", "town.pal"},
         "old: -x: 100 x 100 cells, 5 levels"},
        {"dorvilek-demo",
         DORVILEK_DEMO_EXE,
         1,
         {},
         "dorvilek-demo: missing operand DIR",
         {"--", "-x.dir"},
         "Demo town written to -x.dir: town.map (100 x 100 cells, 5 levels), town.dat, town.pal"},
    };
    for (const auto& p : programs) {
        SCOPED_TRACE(p.name);
        const std::string name = p.name;
        const std::string try_help = "Try '" + name + " --help'.";
        const auto run = [&](const std::vector<std::string>& args) {
            return fixtures::run_program(dir.path(), p.path, args);
        };

        for (const char* help : {"--help", "-h"}) {
            const auto result = run({help});
            EXPECT_EQ(result.exit_code, 0) << help;
            EXPECT_EQ(first_line(result.out).rfind("Usage: " + name + " ", 0), 0u) << result.out;
            EXPECT_NE(result.out.find("--version"), std::string::npos) << "the help names --version";
            EXPECT_EQ(result.err, "");
        }
        // Help wins over a line that is wrong otherwise, as the system's programs have it.
        const auto help_late = run({"--bogus", "--help"});
        EXPECT_EQ(help_late.exit_code, 0);
        EXPECT_EQ(first_line(help_late.out).rfind("Usage: ", 0), 0u);

        const auto version = run({"--version"});
        EXPECT_EQ(version.exit_code, 0);
        EXPECT_EQ(version.out, name + " 1.0.0\n");
        EXPECT_EQ(version.err, "");

        const auto unknown = run({"--bogus"});
        EXPECT_EQ(unknown.exit_code, p.usage_code);
        EXPECT_EQ(first_line(unknown.err).rfind(name + ": unknown option --bogus", 0), 0u) << unknown.err;
        EXPECT_EQ(second_line(unknown.err), try_help);
        EXPECT_EQ(unknown.err.size(), first_line(unknown.err).size() + try_help.size() + 2) << "two lines";
        EXPECT_EQ(unknown.out, "");

        const auto missing = run(p.missing_operand);
        EXPECT_EQ(missing.exit_code, p.usage_code);
        EXPECT_EQ(missing.err, p.missing_line + "\n" + try_help + "\n");
        EXPECT_EQ(missing.out, "");

        // After `--`, `-x` is a file, and `--help` too.
        const auto dashed = run(p.dash_x);
        EXPECT_EQ(dashed.exit_code, 0) << dashed.err;
        EXPECT_EQ(first_line(dashed.out).rfind(p.dash_x_line, 0), 0u) << dashed.out << dashed.err;
        std::vector<std::string> help_as_file = p.dash_x;
        help_as_file.back() = "--help";
        const auto not_help = run(help_as_file);
        EXPECT_EQ(first_line(not_help.out).rfind("Usage: ", 0), std::string::npos) << "--help after --";
    }
    EXPECT_TRUE(fs::exists(dir.file("-x.dir/town.map")));
    EXPECT_EQ(dir.read("-x.out"), dir.read("town.map"));
}

TEST_F(Newcomer, AnswersThatCannotBeWrittenAreFailures) {
    if (!std::filesystem::exists("/dev/full")) GTEST_SKIP() << "no /dev/full here";
    for (const char* program :
         {DORVILEK_VIEW_EXE, DORVILEK_TILES_EXE, DORVILEK_UNPACK_EXE, DORVILEK_DIFF_EXE, DORVILEK_DEMO_EXE}) {
        SCOPED_TRACE(program);
        for (const char* option : {"--help", "--version"}) {
            const auto result = fixtures::run_program(
                dir.path(), "/bin/sh", {"-c", std::string("\"$0\" ") + option + " >/dev/full", program});
            EXPECT_NE(result.exit_code, 0) << option;
            EXPECT_NE(result.err.find("standard output: cannot write: No space left on device"),
                      std::string::npos)
                << result.err;
        }
    }
}

TEST_F(Newcomer, TheDemoMakerMakesItsFolderAndSaysWhyWhenItCannot) {
    const auto made = fixtures::run_program(dir.path(), DORVILEK_DEMO_EXE, {"new/deeper"});
    EXPECT_EQ(made.exit_code, 0) << made.err;
    for (const char* file : {"town.map", "town.dat", "town.pal"}) {
        EXPECT_EQ(dir.read(std::string("new/deeper/") + file), dir.read(file)) << file;
    }
    ASSERT_TRUE(dir.write("plain", {'x'}));
    const auto refused = fixtures::run_program(dir.path(), DORVILEK_DEMO_EXE, {"plain/sub"});
    EXPECT_EQ(refused.exit_code, 2);
    EXPECT_EQ(first_line(refused.err).rfind("dorvilek-demo: plain/sub: cannot make the folder: ", 0), 0u)
        << refused.err;
    EXPECT_EQ(dir.read("plain"), bytes{'x'});
}

// `script` gives the program a terminal; the map arrives through a pipe after a while, so the run lasts
// more than a second whatever the machine's speed.
TEST_F(Newcomer, LongRunsShowProgressOnATerminalOnly) {
    if (std::system("command -v script >/dev/null 2>&1") != 0)
        GTEST_SKIP() << "needs script (util-linux) to give the program a terminal";
    const std::string slow_map = "(sleep 1.5; cat town.map) | ";
    const std::string view = std::string("'") + DORVILEK_VIEW_EXE + "' - town.dat town.pal -o slow.png";
    const auto on_terminal =
        fixtures::run_program(dir.path(), "script", {"-qec", slow_map + view, "/dev/null"});
    ASSERT_EQ(on_terminal.exit_code, 0) << on_terminal.out;
    EXPECT_NE(on_terminal.out.find("\rdorvilek-view: reading -, 1."), std::string::npos) << on_terminal.out;
    EXPECT_NE(on_terminal.out.find("\rdorvilek-view: slow.png: rows 3744 of 3744, "), std::string::npos);
    EXPECT_NE(on_terminal.out.find("slow.png: iso view, 5504 x 3744 pixels"), std::string::npos);

    // Standard error not a terminal, even with standard output on one: not a byte of it.
    const auto logged =
        fixtures::run_program(dir.path(), "script", {"-qec", slow_map + view + " 2>log.txt", "/dev/null"});
    EXPECT_EQ(logged.exit_code, 0);
    EXPECT_EQ(logged.out.find('\r'), logged.out.rfind('\r')) << "only the terminal's own line end";
    EXPECT_EQ(dir.read("log.txt"), bytes{});
}

}  // namespace
