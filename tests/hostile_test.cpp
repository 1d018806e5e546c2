// Hostile inputs against the built extractor: each with its exact console text and exit code.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <thread>

#include "console_texts.h"
#include "scratch.h"
#include "tileset.h"

namespace {

using fixtures::bytes;

using fixtures::banner;
using fixtures::map_done;
using fixtures::success;
using fixtures::tiles_done;
// Rows append the loader's own code and a newline, such as "2\n"; the process exit code stays 9
// whichever loader code is printed.
const std::string map_error = tiles_done + "Loading map data...\nError: Map data loading returned fail code ";

// Each case runs with the thread count the extractor picks itself and with several forced ones.
const std::string thread_counts[] = {"", "1", "2", "3", "16"};
// Gives a piece of shell text that is passed as the limits of a run. An empty count unsets the
// variable, so a value set in the tester's own environment cannot change the case.
std::string with_threads(const std::string& threads) {
    return threads.empty() ? "unset DORVILEK_THREADS" : "export DORVILEK_THREADS=" + threads;
}

// googletest builds a new fixture object for each test, so a test starts from its own folder
// holding one good tile file, palette and map, and swaps in one bad piece at a time.
class Hostile : public testing::Test {
protected:
    fixtures::scratch_dir dir;

    void SetUp() override {
        std::vector<fixtures::picture> tiles(4, fixtures::iso_block(3, 4, 5, 16));
        ASSERT_TRUE(dir.write("t.dat", fixtures::make_tile_block_file(tiles)));
        ASSERT_TRUE(dir.write("t.pal", fixtures::make_test_palette()));
        // The round brackets matter: bytes(9, 1) is nine cells of value 1 for the 3 x 3 x 1 map,
        // while braces would make two bytes, 9 and 1.
        ASSERT_TRUE(dir.write("m.map", fixtures::make_map_file(3, 3, 1, bytes(9, 1))));
    }

    // The program runs inside the scratch folder, so arguments are plain names and pic_map.bmp
    // lands beside the inputs. Limits are shell text, which is why settings can be joined with &&.
    fixtures::run_result run(const std::vector<std::string>& args, const std::string& limits = "",
                             const std::string& prefix = "") const {
        return fixtures::run_program(dir.path(), DORVILEK_EXE, args, limits, prefix);
    }
};

TEST_F(Hostile, FilesOfEveryWrongShape) {
    // The 40 spare bytes put data after the header, so these maps are refused for the sizes they
    // claim and not for ending at the header.
    const auto header = [](std::int32_t w, std::int32_t h, std::int32_t d) {
        return fixtures::make_map_file_raw(w, h, d, {}, bytes(40, 0));
    };
    // The layout is a 12-byte header, a table of 9 entries of 4 bytes up to byte 48, then the
    // columns. Cutting at 7 therefore ends in the header, at 30 in the table, and one byte before
    // the end in a column.
    const bytes good_map = fixtures::make_map_file(3, 3, 2, bytes(18, 1));
    ASSERT_TRUE(dir.write("neg.map", header(-5, 3, 1)));
    ASSERT_TRUE(dir.write("negdepth.map", header(3, 3, INT32_MIN)));
    ASSERT_TRUE(dir.write("huge.map", header(INT32_MAX, INT32_MAX, INT32_MAX)));
    // 46341 x 46341 is 2147488281, which is 4633 above 2^31, while 46340 squared still fits a
    // signed 32-bit number. Each side alone looks plausible; only the product gives the map away.
    ASSERT_TRUE(dir.write("overflow.map", header(46341, 46341, 1)));  // the product passes 2^31
    ASSERT_TRUE(dir.write("cuthead.map", bytes(good_map.begin(), good_map.begin() + 7)));
    ASSERT_TRUE(dir.write("cuttable.map", bytes(good_map.begin(), good_map.begin() + 30)));
    ASSERT_TRUE(dir.write("cutcolumn.map", bytes(good_map.begin(), good_map.end() - 1)));
    // Entries count from the end of the 12-byte header. INT32_MAX - 11 plus 12 is the first sum
    // past INT32_MAX, and -12 plus 12 is 0, the start of the file. Such entries are expected to be
    // tolerated, not refused.
    ASSERT_TRUE(dir.write("limits.map", fixtures::make_map_file_raw(
                                            2, 2, 1, {INT32_MAX, INT32_MIN, INT32_MAX - 11, -12}, {7})));
    ASSERT_TRUE(dir.write("empty", {}));
    // One byte under the smallest accepted length, so the test follows the constant if it changes.
    ASSERT_TRUE(dir.write("short.dat", bytes(tile_file_min_length - 1, 0)));
    std::filesystem::create_directory(dir.file("folder"));
    // The length is 2147483658, past a signed 32-bit size; a loader that narrowed it would see a
    // negative number.
    ASSERT_TRUE(dir.sparse("big.dat", (std::int64_t{1} << 31) + 10));
    struct row {
        std::vector<std::string> args;
        std::string out;
        int exit_code;
    };
    // Arguments go map, tiles, palette, but tiles and palette load before the map. Rows with a bad
    // map therefore begin with the finished tile stage, and rows with a bad tile file or palette
    // stop before it.
    const row rows[] = {
        {{"neg.map", "t.dat", "t.pal"}, map_error + "2\n", 9},
        {{"negdepth.map", "t.dat", "t.pal"}, map_error + "2\n", 9},
        {{"huge.map", "t.dat", "t.pal"}, map_error + "2\n", 9},
        {{"overflow.map", "t.dat", "t.pal"}, map_error + "2\n", 9},
        {{"cuthead.map", "t.dat", "t.pal"}, map_error + "2\n", 9},
        {{"cuttable.map", "t.dat", "t.pal"}, map_error + "4\n", 9},
        {{"cutcolumn.map", "t.dat", "t.pal"}, success, 0},
        {{"limits.map", "t.dat", "t.pal"}, success, 0},
        {{"folder", "t.dat", "t.pal"},
         tiles_done + "Loading map data...\nError: Cannot open map file: folder\n",
         1},
        {{"empty", "t.dat", "t.pal"}, map_error + "2\n", 9},
        {{"m.map", "folder", "t.pal"}, "Loading map titles ...\nError: Cannot open DAT file: folder\n", 2},
        {{"m.map", "empty", "t.pal"},
         "Loading map titles ...\nError: DAT file content in not right: empty\n",
         6},
        {{"m.map", "short.dat", "t.pal"},
         "Loading map titles ...\nError: DAT file content in not right: short.dat\n",
         6},
        {{"m.map", "big.dat", "t.pal"},
         "Loading map titles ...\nError: DAT file content in not right: big.dat\n",
         6},
        {{"m.map", "t.dat", "folder"}, "Loading map titles ...\nError: Cannot open PAL file: folder\n", 3},
        {{"m.map", "t.dat", "empty"},
         "Loading map titles ...\nError: PAL file content in not right: empty\n",
         7},
    };
    // 5 thread settings times 16 rows make 80 runs. The expected text has no thread count in it,
    // so output that depends on the number of threads fails here.
    for (const std::string& threads : thread_counts) {
        for (const auto& r : rows) {
            SCOPED_TRACE(fixtures::joined(r.args) + ", threads: " + threads);
            // A picture left by an earlier successful row would spoil the existence check below.
            // Removing a name that does not exist is no error.
            std::filesystem::remove(dir.file("pic_map.bmp"));
            const auto result = run(r.args, with_threads(threads));
            EXPECT_EQ(result.out, banner + r.out);
            EXPECT_EQ(result.exit_code, r.exit_code);
            EXPECT_EQ(result.err, "");
            // The picture must exist exactly when the exit code is 0, so a refused input may not
            // leave even a partial one.
            EXPECT_EQ(std::filesystem::exists(dir.file("pic_map.bmp")), r.exit_code == 0);
        }
    }
}

TEST_F(Hostile, OutputThatCannotBeWritten) {
    // Both failures come after the picture stage has been reported, so they share this text and
    // differ only in the last line.
    const std::string writing = tiles_done + map_done + fixtures::image_done + fixtures::writing;
    // Large enough that the bands are still being drawn when the first write fails.
    ASSERT_TRUE(dir.write("big.map", fixtures::make_map_file(200, 200, 2, bytes(200 * 200 * 2, 1))));
    for (const std::string& threads : thread_counts) {
        SCOPED_TRACE("threads: " + threads);
        // A folder under the output's name makes opening it fail, even for root. It has to go
        // before the symlink below can take the same name.
        std::filesystem::create_directory(dir.file("pic_map.bmp"));
        auto result = run({"m.map", "t.dat", "t.pal"}, with_threads(threads));
        EXPECT_EQ(result.out, banner + writing + "\nCan't open file pic_map.bmp.\n");
        EXPECT_EQ(result.exit_code, 8);
        std::filesystem::remove(dir.file("pic_map.bmp"));
        // /dev/full can be opened, but writes to it fail with "no space left", which leads to the
        // write message instead of the open message.
        std::filesystem::create_symlink("/dev/full", dir.file("pic_map.bmp"));
        for (const char* map : {"m.map", "big.map"}) {
            result = run({map, "t.dat", "t.pal"}, with_threads(threads));
            EXPECT_EQ(result.out, banner + writing + "\nCan't write file pic_map.bmp.\n") << map;
            EXPECT_EQ(result.exit_code, 8) << map;
        }
        // This removes the link itself, not the device it points to, and frees the name for the
        // folder of the next round.
        std::filesystem::remove(dir.file("pic_map.bmp"));
    }
}

TEST_F(Hostile, ReadOnlyCurrentDirectory) {
    // Root may write into a read-only folder, so the check runs as the unprivileged user "nobody".
    std::string prefix;
    if (!fixtures::unprivileged_prefix(&prefix)) GTEST_SKIP() << "needs setpriv to drop root";
    namespace fs = std::filesystem;
    // The other user must be able to enter the scratch folder, or the run would fail before it
    // reached the read-only folder inside.
    fs::permissions(dir.path(), fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                    fs::perms::others_read | fs::perms::others_exec);
    const std::string ro = dir.file("ro");
    fs::create_directory(ro);
    // The copies have to be made before the next step takes away the right to write into the
    // folder.
    for (const char* f : {"m.map", "t.dat", "t.pal"}) fs::copy_file(dir.file(f), ro + "/" + f);
    fs::permissions(ro, fs::perms::owner_read | fs::perms::owner_exec | fs::perms::group_read |
                            fs::perms::group_exec | fs::perms::others_read | fs::perms::others_exec);
    // Tries the same write as the same user. If it succeeds, the permissions do not bind that user
    // and the expected failure could not happen.
    const auto probe =
        fixtures::run_program(ro, "/bin/sh", {"-c", "touch probe && echo writable"}, "", prefix);
    if (probe.out == "writable\n") GTEST_SKIP() << "this user can write into a read-only folder";
    const auto result = fixtures::run_program(ro, DORVILEK_EXE, {"m.map", "t.dat", "t.pal"}, "", prefix);
    // A started extractor prints at least its banner, so empty output is taken as a failed start,
    // and the test is skipped instead of failed.
    if (fixtures::did_not_start(result) || result.out.empty())
        GTEST_SKIP() << "cannot run the program as another user: " << result.err;
    EXPECT_EQ(result.out, banner + tiles_done + map_done + fixtures::image_done + fixtures::writing +
                              "\nCan't open file pic_map.bmp.\n");
    EXPECT_EQ(result.exit_code, 8);
}

TEST_F(Hostile, OutOfMemoryUnderALimitedAddressSpace) {
    if (DORVILEK_SANITIZED || fixtures::wrapped())
        GTEST_SKIP() << "sanitizers and valgrind need more address space";
    // The picture is drawn and written band by band, so one of 22016 x 14976 pixels (330 MB, from
    // 400 x 400 cells) is made in far less memory than it takes.
    ASSERT_TRUE(dir.write("big.map", fixtures::make_map_file(400, 400, 1, bytes(400 * 400, 1))));
    // ulimit -v counts units of 1024 bytes, so the limit is about 205 MB, well under the size of
    // the finished picture.
    auto result = run({"big.map", "t.dat", "t.pal"}, "ulimit -v 200000");
    EXPECT_EQ(result.out, banner + success);
    EXPECT_EQ(result.exit_code, 0);
    // One byte per pixel after the first 1078 bytes: 329711616 + 1078 = 329712694. The exact size
    // shows that no band is missing or written twice.
    EXPECT_EQ(std::filesystem::file_size(dir.file("pic_map.bmp")), 1078u + 22016u * 14976u);
    // The runs below check that no picture exists, so this one must be gone.
    std::filesystem::remove(dir.file("pic_map.bmp"));
    // 2000000 x 1 cells give rows of 110 MB: not even one row fits in 60 MB.
    ASSERT_TRUE(dir.write("wide.map", fixtures::make_map_file(2000000, 1, 1, bytes(2000000, 1))));
    for (const char* threads : {"1", "2"}) {
        result = run({"wide.map", "t.dat", "t.pal"},
                     std::string("ulimit -v 60000 && export DORVILEK_THREADS=") + threads);
        // The text ends in the drawing stage, before any word of writing, which fits the check
        // that no output file was created.
        EXPECT_EQ(result.out, banner + tiles_done + map_done +
                                  "Generating map image...\nError: cannot allocate memory for image.\n")
            << threads;
        EXPECT_EQ(result.exit_code, 5) << threads;
        EXPECT_FALSE(std::filesystem::exists(dir.file("pic_map.bmp"))) << threads;
    }
    // A 300 MB tile block file needs as much memory as it holds.
    ASSERT_TRUE(dir.sparse("big.dat", std::int64_t{300} << 20));
    result = run({"m.map", "big.dat", "t.pal"}, "ulimit -v 200000");
    // The -5 in the text is the sprite loader's code; the process itself exits with 4.
    EXPECT_EQ(result.out,
              banner + "Loading map titles ...\nError: Map sprites loading returned fail code -5\n");
    EXPECT_EQ(result.exit_code, 4);
}

// The output rule, met through each program's own output: pic_map.bmp, the unpacker's OUTFILE, the
// viewer's -o.
struct output_program {
    const char* name;
    const char* exe;
    const char* output;  // the name the program writes
    // Relative names, so the same list works in whichever folder the program is started.
    std::vector<std::string> args;
    int write_failure;          // the exit code of a write that failed
    std::string write_message;  // what the program says then, on standard output or error
    std::string open_message;   // and when the output cannot be opened at all
};

class HostileOutputs : public Hostile {
protected:
    // Far above the 4096 bytes that the file size test allows, so the unpacker's output is sure to
    // hit that limit.
    const bytes unpacked = bytes(100000, 'u');
    std::vector<output_program> programs;

    void SetUp() override {
        // The override replaces the base version, so it must be called for the map, tiles and
        // palette to exist.
        Hostile::SetUp();
        ASSERT_TRUE(dir.write("in.rnc", fixtures::rnc_pack_literals(unpacked)));
        // The unpacker and viewer append the system's reason. For writing it is fixed, "File too
        // large", because only the file size test reads it; the open messages stop before the
        // reason, as it varies, and are searched for as part of the output.
        programs = {
            {"extractor",
             DORVILEK_EXE,
             "pic_map.bmp",
             {"m.map", "t.dat", "t.pal"},
             8,
             "\nCan't write file pic_map.bmp.\n",
             "\nCan't open file pic_map.bmp.\n"},
            {"unpacker",
             DORVILEK_UNPACK_EXE,
             "out.bmp",
             {"in.rnc", "out.bmp"},
             11,
             "dorvilek-unpack: out.bmp: cannot write the file: File too large\n",
             "dorvilek-unpack: out.bmp: cannot create the file: "},
            {"viewer",
             DORVILEK_VIEW_EXE,
             "out.bmp",
             {"-o", "out.bmp", "m.map", "t.dat", "t.pal"},
             6,
             "dorvilek-view: out.bmp: cannot write the file: File too large\n",
             "dorvilek-view: out.bmp: cannot create the file: "},
        };
    }

    fixtures::run_result run_one(const output_program& p, const std::string& folder,
                                 const std::string& limits = "", const std::string& prefix = "") const {
        return fixtures::run_program(folder, p.exe, p.args, limits, prefix);
    }

    // What the program writes into a plain new file.
    bytes plain_output(const output_program& p) const {
        // The folder is named after the program, so each reference run is apart from the others.
        // Call this once per program in a test: copy_file throws when the target already exists.
        const std::string ref = dir.file(std::string("ref-") + p.name);
        std::filesystem::create_directory(ref);
        for (const char* f : {"m.map", "t.dat", "t.pal", "in.rnc"})
            std::filesystem::copy_file(dir.file(f), ref + "/" + f);
        // EXPECT is needed here, since the ASSERT macros return without a value and cannot be used
        // in a function that returns bytes.
        EXPECT_EQ(run_one(p, ref).exit_code, 0);
        return fixtures::read_file(ref + "/" + p.output);
    }
};

TEST_F(HostileOutputs, SymlinksDevicesAndFifosAreWrittenThroughNotReplaced) {
    namespace fs = std::filesystem;
    for (const auto& p : programs) {
        SCOPED_TRACE(p.name);
        const bytes want = plain_output(p);
        // An empty reference would let later comparisons pass for a program that wrote nothing.
        ASSERT_FALSE(want.empty());
        const std::string out = dir.file(p.output);
        fs::create_directory(dir.file("sub"));

        // A symlink: its target is replaced, the link stays.
        ASSERT_TRUE(dir.write("sub/target", {1, 2, 3}));
        fs::create_symlink("sub/target", out);
        EXPECT_EQ(run_one(p, dir.path()).exit_code, 0);
        EXPECT_TRUE(fs::is_symlink(out));
        EXPECT_EQ(dir.read("sub/target"), want);
        fs::remove(out);

        // A dangling symlink creates its target.
        fs::create_symlink("sub/new", out);
        EXPECT_EQ(run_one(p, dir.path()).exit_code, 0);
        EXPECT_TRUE(fs::is_symlink(out));
        EXPECT_EQ(dir.read("sub/new"), want);
        fs::remove(out);

        // A symlink loop cannot be opened, and nothing is written.
        fs::create_symlink(p.output, out);
        auto result = run_one(p, dir.path());
        // Failing to open shares its exit code with failing to write: 8, 11 and 6 for the three
        // programs. Only the message tells them apart.
        EXPECT_EQ(result.exit_code, p.exe == std::string(DORVILEK_EXE) ? 8 : p.write_failure);
        EXPECT_NE((result.out + result.err).find(p.open_message), std::string::npos)
            << result.out << result.err;
        fs::remove(out);

        // A FIFO is written straight into, and stays a FIFO.
        ASSERT_EQ(mkfifo(out.c_str(), 0600), 0);
        bytes got;
        // Opening a FIFO for writing waits for a reader, so the reading must run beside the
        // program. The join comes before the comparison, because until then the thread may still
        // be filling the result.
        std::thread reader([&] { got = fixtures::read_file(out); });
        result = run_one(p, dir.path());
        reader.join();
        EXPECT_EQ(result.exit_code, 0) << result.err;
        EXPECT_EQ(got, want);
        EXPECT_TRUE(fs::is_fifo(out));
        fs::remove(out);

        // A device node is written into and stays the device (a copy of /dev/null, made as root).
        if (mknod(out.c_str(), S_IFCHR | 0666, makedev(1, 3)) == 0) {
            // The device swallows what it is given, so only the exit code and the kind of file can
            // be checked.
            EXPECT_EQ(run_one(p, dir.path()).exit_code, 0);
            EXPECT_TRUE(fs::is_character_file(out));
            fs::remove(out);
        } else {
            std::printf("(device node skipped for the %s: mknod needs root)\n", p.name);
        }
        EXPECT_TRUE(fixtures::temporary_files_in(dir.path()).empty());
        // The next program uses the same names under this folder, and the dangling link must find
        // its target missing again.
        fs::remove_all(dir.file("sub"));
    }
}

TEST_F(HostileOutputs, AFileSizeLimitKeepsTheOldOutputAndLeavesNoDebris) {
    for (const auto& p : programs) {
        SCOPED_TRACE(p.name);
        const bytes old = {'o', 'l', 'd'};
        ASSERT_TRUE(dir.write(p.output, old));
        // ulimit -f counts blocks of 512 bytes in sh; every output here is larger.
        const auto result = run_one(p, dir.path(), "ulimit -f 8");
        EXPECT_EQ(result.exit_code, p.write_failure) << result.out << result.err;
        EXPECT_NE((result.out + result.err).find(p.write_message), std::string::npos)
            << result.out << result.err;
        if (p.exe == std::string(DORVILEK_EXE)) {
            // The search starts at the writing stage, so a "Done." printed by an earlier stage
            // does not count.
            EXPECT_EQ(result.out.find("Done.\n", result.out.find(fixtures::writing)), std::string::npos);
        }
        EXPECT_EQ(dir.read(p.output), old);
        EXPECT_TRUE(fixtures::temporary_files_in(dir.path()).empty());
    }
}

TEST_F(HostileOutputs, AReadOnlyFolderHoldingAWritableOutputStillWorks) {
    std::string prefix;
    if (!fixtures::unprivileged_prefix(&prefix)) GTEST_SKIP() << "needs setpriv to drop root";
    namespace fs = std::filesystem;
    const auto open_perms = fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                            fs::perms::others_read | fs::perms::others_exec;
    fs::permissions(dir.path(), open_perms);
    for (const auto& p : programs) {
        SCOPED_TRACE(p.name);
        const bytes want = plain_output(p);
        const std::string ro = dir.file(std::string("ro-") + p.name);
        fs::create_directory(ro);
        for (const char* f : {"m.map", "t.dat", "t.pal", "in.rnc"}) fs::copy_file(dir.file(f), ro + "/" + f);
        ASSERT_TRUE(fixtures::write_file(ro + "/" + p.output, {'o', 'l', 'd'}));
        // All rights without the three execute bits is 0666 whatever the umask was, so the other
        // user may write this file although the folder is closed to new ones.
        fs::permissions(
            ro + "/" + p.output,
            fs::perms::all & ~(fs::perms::owner_exec | fs::perms::group_exec | fs::perms::others_exec));
        fs::permissions(ro, fs::perms::owner_read | fs::perms::owner_exec | fs::perms::group_read |
                                fs::perms::group_exec | fs::perms::others_read | fs::perms::others_exec);
        const auto probe =
            fixtures::run_program(ro, "/bin/sh", {"-c", "touch probe && echo writable"}, "", prefix);
        if (probe.out == "writable\n") GTEST_SKIP() << "this user can write into a read-only folder";
        // No temporary file can be created beside the output here, so success requires writing
        // into the existing file itself.
        const auto result = run_one(p, ro, "", prefix);
        if (fixtures::did_not_start(result))
            GTEST_SKIP() << "cannot run the program as another user: " << result.err;
        EXPECT_EQ(result.exit_code, 0) << result.out << result.err;
        EXPECT_EQ(fixtures::read_file(ro + "/" + p.output), want);
    }
}

// Starts the program in the folder with its output to /dev/null, and gives its process id.
pid_t start_program(const std::string& folder, const std::vector<std::string>& args) {
    std::vector<char*> argv;
    // The pointers refer to the caller's strings, which outlive the call; the cast is there
    // because execv takes pointers to non-const characters.
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    // Text still buffered at the fork would exist in both processes and could be printed twice.
    std::fflush(nullptr);
    // A failed fork gives -1, which is passed on for the caller to check. The function does not
    // wait, so the caller has to collect the process with waitpid.
    const pid_t pid = fork();
    if (pid == 0) {
        // _exit leaves the child without running the exit handlers or flushing the buffers copied
        // from the test process.
        if (chdir(folder.c_str()) != 0) _exit(126);
        if (!std::freopen("/dev/null", "rb", stdin) || !std::freopen("/dev/null", "wb", stdout) ||
            !std::freopen("/dev/null", "wb", stderr))
            _exit(126);
        // execv does not search PATH, and the folder has already changed, so a relative program
        // path would be looked up from the new folder. It returns only on failure.
        execv(argv[0], argv.data());
        _exit(127);
    }
    return pid;
}

TEST_F(HostileOutputs, ASignalMidWriteLeavesTheOldOutputAndNoDebris) {
    if (fixtures::wrapped()) GTEST_SKIP() << "the program runs without its wrapper here";
    // 240 x 240 cells: a picture of 13209 x 8985 pixels, 119 MB, long enough to be caught mid-write.
    ASSERT_TRUE(dir.write("big.map", fixtures::make_map_file(240, 240, 1, bytes(240 * 240, 1))));
    const bytes old = {'o', 'l', 'd'};
    struct row {
        const char* what;
        std::vector<std::string> args;
        const char* output;
        int sig;
    };
    const row rows[] = {
        {"extractor, SIGTERM", {DORVILEK_EXE, "big.map", "t.dat", "t.pal"}, "pic_map.bmp", SIGTERM},
        {"extractor, SIGINT", {DORVILEK_EXE, "big.map", "t.dat", "t.pal"}, "pic_map.bmp", SIGINT},
        {"viewer, SIGHUP",
         {DORVILEK_VIEW_EXE, "-o", "out.png", "big.map", "t.dat", "t.pal"},
         "out.png",
         SIGHUP},
        {"viewer, SIGTERM",
         {DORVILEK_VIEW_EXE, "-o", "out.bmp", "big.map", "t.dat", "t.pal"},
         "out.bmp",
         SIGTERM},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.what);
        // Written anew for each row, since a run that was not caught in time replaces the output,
        // and rows share names.
        ASSERT_TRUE(dir.write(r.output, old));
        const pid_t pid = start_program(dir.path(), r.args);
        ASSERT_GT(pid, 0);
        // Wait until the temporary file holds bytes, then stop the program.
        bool caught = false;
        // Up to 200000 looks with pauses of 100 microseconds, so at least 20 seconds pass before a
        // run counts as not caught.
        for (int i = 0; i < 200000 && !caught; ++i) {
            for (const auto& temp : fixtures::temporary_files_in(dir.path())) {
                std::error_code ignored;
                // The file may vanish between the listing and this call, so the form that does not
                // throw is used. On failure it returns the largest number, which is above 0, hence
                // the second test.
                if (std::filesystem::file_size(temp, ignored) > 0 && !ignored) caught = true;
            }
            if (!caught) usleep(100);
        }
        if (caught) kill(pid, r.sig);
        int status = 0;
        // The folder is examined only after the process has ended, when nothing can change its
        // files any more.
        ASSERT_EQ(waitpid(pid, &status, 0), pid);
        // A program that finished first proves nothing about signals, so the row is reported and
        // passed over instead of failed.
        if (!caught) {
            std::printf("(%s: the write ended before it could be caught)\n", r.what);
            continue;
        }
        // The process must die of the signal itself. One that cleans up in a handler and then
        // exits with an ordinary code would fail here.
        EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == r.sig) << status;
        EXPECT_EQ(dir.read(r.output), old);
        EXPECT_TRUE(fixtures::temporary_files_in(dir.path()).empty());
    }
}

}  // namespace
