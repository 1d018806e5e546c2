// What a newcomer meets first: every program answers --help, --version, a wrong option and a missing
// operand as its neighbours on the system do, takes `--` as the end of the options, shows progress on a
// terminal, and the demo maker makes its folder.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "console_texts.h"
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
        {"dorvilek-map",
         DORVILEK_MAP_EXE,
         1,
         {"export", "town.map", "town.dat", "town.pal"},
         "dorvilek-map: missing operand OUT.tmx (expected MAPFILE DATFILE PALFILE OUT.tmx)",
         {"dump", "--", "-x"},
         "map of 100 x 100 cells, 5 levels"},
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
        {"dorvilek-map",
         DORVILEK_MAP_EXE,
         1,
         {"dump"},
         "dorvilek-map: missing operand MAPFILE",
         {"dump", "--", "-x"},
         "map of 100 x 100 cells, 5 levels"},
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

    // The extractor keeps its own answers: a line of fewer than three arguments is its usage, exit 1.
    for (const char* arg : {"--help", "--version", "--bogus", "--"}) {
        SCOPED_TRACE(arg);
        const auto result = fixtures::run_program(dir.path(), DORVILEK_EXE, {arg});
        EXPECT_EQ(result.exit_code, 1);
        EXPECT_EQ(result.out, fixtures::banner + fixtures::usage);
    }
}

TEST_F(Newcomer, AnswersThatCannotBeWrittenAreFailures) {
    if (!std::filesystem::exists("/dev/full")) GTEST_SKIP() << "no /dev/full here";
    for (const char* program : {DORVILEK_VIEW_EXE, DORVILEK_TILES_EXE, DORVILEK_UNPACK_EXE, DORVILEK_DIFF_EXE,
                                DORVILEK_MAP_EXE, DORVILEK_DEMO_EXE}) {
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

// Runs the shell line on a terminal of its own (`script`), with the tests' wrapper (valgrind) before
// `program` inside the line rather than around `script`: what it printed on the terminal comes back as
// standard output.
fixtures::run_result run_on_terminal(const fixtures::scratch_dir& dir, const std::string& before,
                                     const char* program, const std::string& after) {
    const char* wrapper = std::getenv("DORVILEK_TEST_WRAPPER");
    const std::string line =
        before + (wrapper != nullptr ? std::string(wrapper) + " " : "") + "'" + program + "' " + after + "\n";
    fixtures::write_file(dir.file(".terminal.sh"), bytes(line.begin(), line.end()));
    const std::string command =
        "cd '" + dir.path() + "' && script -qec 'sh .terminal.sh' /dev/null >.terminal.out";
    const int status = std::system(command.c_str());
    fixtures::run_result result;
    if (status != -1 && WIFEXITED(status)) result.exit_code = WEXITSTATUS(status);
    const bytes out = dir.read(".terminal.out");
    result.out.assign(out.begin(), out.end());
    return result;
}

// `script` gives the program a terminal; the map arrives through a pipe after a while, so the run lasts
// more than a second whatever the machine's speed.
TEST_F(Newcomer, LongRunsShowProgressOnATerminalOnly) {
    if (std::system("command -v script >/dev/null 2>&1") != 0)
        GTEST_SKIP() << "needs script (util-linux) to give the program a terminal";
    // Under valgrind the program takes a while to start: the input comes later still.
    const std::string delay = fixtures::wrapped() ? "6" : "1.5";
    const std::string slow_map = "(sleep " + delay + "; cat town.map) | ";
    const std::string view = "- town.dat town.pal -o slow.png";
    const auto on_terminal = run_on_terminal(dir, slow_map, DORVILEK_VIEW_EXE, view);
    ASSERT_EQ(on_terminal.exit_code, 0) << on_terminal.out;
    EXPECT_NE(on_terminal.out.find("\rdorvilek-view: reading -, 1."), std::string::npos) << on_terminal.out;
    EXPECT_NE(on_terminal.out.find("\rdorvilek-view: slow.png: rows 3744 of 3744, "), std::string::npos);
    EXPECT_NE(on_terminal.out.find("slow.png: iso view, 5504 x 3744 pixels"), std::string::npos);

    // Standard error not a terminal, even with standard output on one: not a byte of it.
    const auto logged = run_on_terminal(dir, slow_map, DORVILEK_VIEW_EXE, view + " 2>log.txt");
    EXPECT_EQ(logged.exit_code, 0);
    EXPECT_EQ(logged.out.find('\r'), logged.out.rfind('\r')) << "only the terminal's own line end";
    EXPECT_EQ(dir.read("log.txt"), bytes{});

    // The tiles program, its tile block file from a FIFO that is fed late (whether the tile block file
    // is then taken from a FIFO is not the point here: the wait shows).
    ASSERT_EQ(mkfifo(dir.file("late.dat").c_str(), 0600), 0);
    const auto info = run_on_terminal(dir, "(sleep " + delay + "; cat town.dat >late.dat) & ",
                                      DORVILEK_TILES_EXE, "info late.dat");
    EXPECT_NE(info.out.find("\rdorvilek-tiles: reading late.dat, 1."), std::string::npos) << info.out;
}

// A map of no rows or no columns: the BMPs are pictures of no pixels (W x 0, 0 x H) from the extractor
// and the viewer alike, the PNG and the web map are refused with exit 7, saying so.
TEST_F(Newcomer, MapsOfNoRowsOrColumnsGiveEmptyBmpsAndNoPng) {
    const auto read_u32 = [](const bytes& file, std::size_t at) {
        std::uint32_t v = 0;
        std::memcpy(&v, file.data() + at, 4);
        return v;
    };
    const struct {
        const char* name;
        std::int32_t width, height;
        std::uint32_t iso_width, iso_height;  // pixels
    } maps[] = {{"rows0.map", 10, 0, 550, 0}, {"cols0.map", 0, 10, 0, 374}};
    for (const auto& m : maps) {
        SCOPED_TRACE(m.name);
        ASSERT_TRUE(dir.write(m.name, fixtures::make_map_file(m.width, m.height, 2, {})));
        const auto extracted =
            fixtures::run_program(dir.path(), DORVILEK_EXE, {m.name, "town.dat", "town.pal"});
        ASSERT_EQ(extracted.exit_code, 0) << extracted.out;
        const bytes pic_map = dir.read("pic_map.bmp");
        ASSERT_EQ(pic_map.size(), 54u + 1024u) << "a head and a colour table, no rows";
        EXPECT_EQ(read_u32(pic_map, 18), m.iso_width);
        EXPECT_EQ(read_u32(pic_map, 22), m.iso_height);

        const auto view = [&](std::vector<std::string> args) {
            for (const char* input : {m.name, "town.dat", "town.pal"}) args.push_back(input);
            return fixtures::run_program(dir.path(), DORVILEK_VIEW_EXE, args);
        };
        const auto iso = view({"-o", "iso.bmp"});
        EXPECT_EQ(iso.exit_code, 0) << iso.err;
        EXPECT_EQ(dir.read("iso.bmp"), pic_map) << "the viewer's iso BMP is the extractor's";
        const struct {
            const char* view;
            std::size_t bytes;  // head and colour table
        } others[] = {{"schematic", 54 + 1024}, {"preview", 54}};
        for (const auto& o : others) {
            SCOPED_TRACE(o.view);
            const auto result = view({"--view", o.view, "-o", "other.bmp"});
            EXPECT_EQ(result.exit_code, 0) << result.err;
            const bytes file = dir.read("other.bmp");
            ASSERT_EQ(file.size(), o.bytes);
            EXPECT_EQ(read_u32(file, 18) == 0 || read_u32(file, 22) == 0, true);
        }
        for (const std::vector<std::string>& refused : std::vector<std::vector<std::string>>{
                 {"-o", "iso.png"}, {"--view", "schematic", "-o", "s.png"}, {"--web", "web"}}) {
            SCOPED_TRACE(fixtures::joined(refused));
            const auto result = view(refused);
            EXPECT_EQ(result.exit_code, 7);
            EXPECT_NE(result.err.find("picture is empty; nothing written"), std::string::npos) << result.err;
        }
        EXPECT_FALSE(std::filesystem::exists(dir.file("iso.png")));
        EXPECT_FALSE(std::filesystem::exists(dir.file("web")));
    }
}

// Bash completion, as bash-completion loads it: the words offered for a command line whose last word
// is being typed (an empty last word: a new one).
class Completion : public Newcomer {
protected:
    static constexpr const char* loader = "/usr/share/bash-completion/bash_completion";

    std::vector<std::string> offered(const std::vector<std::string>& words) {
        std::string script = std::string("source ") + loader + "\nsource '" + DORVILEK_COMPLETION + "'\n";
        script += "COMP_WORDS=(";
        for (const auto& w : words) script += "'" + w + "' ";
        script += ")\nCOMP_CWORD=" + std::to_string(words.size() - 1) + "\n";
        script += "COMP_LINE=\"${COMP_WORDS[*]}\"\nCOMP_POINT=${#COMP_LINE}\n";
        script += "f=$(complete -p '" + words[0] + "' | sed 's/.*-F \\([^ ]*\\).*/\\1/')\n";
        script += "\"$f\" '" + words[0] + "' \"${COMP_WORDS[COMP_CWORD]}\" \"${COMP_WORDS[COMP_CWORD-1]}\"\n";
        script += "printf '%s\\n' \"${COMPREPLY[@]}\"\n";
        const std::string script_file = dir.file(".complete.sh");
        fixtures::write_file(script_file, bytes(script.begin(), script.end()));
        const auto result = fixtures::run_program(dir.path(), "/bin/bash", {script_file});
        std::vector<std::string> found;
        std::istringstream lines(result.out + result.err);
        for (std::string line; std::getline(lines, line);)
            if (!line.empty()) found.push_back(line);
        return found;
    }
};

TEST_F(Completion, EveryOptionOfTheHelpIsOfferedAndValuesAndFilesWhereTheyBelong) {
    if (!std::filesystem::exists(loader)) GTEST_SKIP() << "needs Debian's bash-completion";
    if (fixtures::wrapped()) GTEST_SKIP() << "completion runs in bash, not in the programs";
    const struct {
        const char* name;
        const char* path;
        std::vector<std::string> commands;  // its subcommands, whose options follow them
    } programs[] = {
        {"dorvilek-view", DORVILEK_VIEW_EXE, {}},
        {"dorvilek-unpack", DORVILEK_UNPACK_EXE, {}},
        {"dorvilek-tiles", DORVILEK_TILES_EXE, {"export", "import", "info", "palette"}},
        {"dorvilek-demo", DORVILEK_DEMO_EXE, {}},
        {"dorvilek-diff", DORVILEK_DIFF_EXE, {}},
        {"dorvilek-map", DORVILEK_MAP_EXE, {"export", "import", "dump"}},
    };
    const std::regex option_in_help(R"((^|[\s\[(])(--[a-z][a-z-]*|-[a-z])\b)");
    for (const auto& p : programs) {
        SCOPED_TRACE(p.name);
        const auto help = fixtures::run_program(dir.path(), p.path, {"--help"});
        std::set<std::string> in_help;
        for (auto it = std::sregex_iterator(help.out.begin(), help.out.end(), option_in_help);
             it != std::sregex_iterator(); ++it)
            in_help.insert((*it)[2]);
        ASSERT_FALSE(in_help.empty()) << help.out;
        std::set<std::string> offered_options;
        for (const auto& w : offered({p.name, "-"})) offered_options.insert(w);
        for (const auto& command : p.commands)
            for (const auto& w : offered({p.name, command, "-"})) offered_options.insert(w);
        // Every subcommand is offered as the first word.
        if (!p.commands.empty()) {
            EXPECT_EQ(offered({p.name, ""}), p.commands);
        }
        for (const auto& option : in_help) EXPECT_EQ(offered_options.count(option), 1u) << option;
    }

    ASSERT_TRUE(dir.write("picture.png", {'x'}));
    const struct {
        std::vector<std::string> line;
        std::vector<std::string> expected;
    } cases[] = {
        {{"dorvilek-view", "--view", ""}, {"iso", "schematic", "preview"}},
        {{"dorvilek-view", "--format", ""}, {"png", "bmp"}},
        {{"dorvilek-view", "--tiles", ""}, {"png", "webp"}},
        {{"dorvilek-view", "-o", "pic"}, {"picture.png"}},
        {{"dorvilek-view", "--", "-"}, {}},  // after --, files only: none starts with -
        {{"dorvilek-view", "town.m"}, {"town.map"}},
        {{"dorvilek-tiles", "export", "--sc"}, {"--scale"}},
        {{"dorvilek-unpack", "--k"}, {"--key"}},
        {{"dorvilek", "town.p"}, {"town.pal"}},
        {{"dorvilek-diff", "--side"}, {"--side-by-side"}},
        {{"dorvilek-map", "export", "--e"}, {"--embed"}},
        {{"dorvilek-tiles", "palette", "--format", ""}, {"gpl", "act", "jasc"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(fixtures::joined(c.line));
        EXPECT_EQ(offered(c.line), c.expected);
    }
}

}  // namespace
