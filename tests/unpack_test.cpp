// dorvilek-unpack run as a user runs it.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

#include "fileio.h"
#include "rnc.h"
#include "samples.h"
#include "scratch.h"

namespace {

using fixtures::bytes;
using fixtures::load_rnc_sample;

// googletest builds a new fixture object for each test, so every test here starts with its own
// scratch folder. run starts the unpacker with that folder as its first argument, which is why the
// tests can name files relatively, just as dir.write and dir.read do.
class Unpack : public testing::Test {
protected:
    fixtures::scratch_dir dir;
    fixtures::run_result run(const std::vector<std::string>& args) const {
        return fixtures::run_program(dir.path(), DORVILEK_UNPACK_EXE, args);
    }
};

TEST_F(Unpack, UnpacksBothMethodsAndSaysWhatItDid) {
    bytes original, keyed;
    ASSERT_TRUE(load_rnc_sample("alice29.raw", original));
    ASSERT_TRUE(load_rnc_sample("alice_3000_key1234.rnc1", keyed));
    // Both rounds write to the same out.txt, so the second one also shows that an existing output
    // file is replaced on success.
    for (const std::string name : {"alice29.rnc1", "alice29.rnc2"}) {
        bytes file;
        ASSERT_TRUE(load_rnc_sample(name, file));
        ASSERT_TRUE(dir.write(name, file));
        const auto result = run({name, "out.txt"});
        EXPECT_EQ(result.exit_code, 0) << result.err;
        // The method is read off the sample's name: the last character of alice29.rnc2 gives "2".
        const std::string method = name.substr(name.size() - 1);
        // An RNC file opens with an 18-byte header, so what is left of the file's size is the
        // packed data that the report counts.
        const std::string packed = std::to_string(file.size() - 18);
        EXPECT_EQ(result.out, name + ": RNC method " + method + ", " + packed +
                                  " bytes packed, unpacked to out.txt: 152089 bytes\n");
        EXPECT_EQ(dir.read("out.txt"), original);
    }
    ASSERT_TRUE(dir.write("k.rnc", keyed));
    EXPECT_EQ(run({"--key", "0x1234", "k.rnc", "k.txt"}).exit_code, 0);
    // The keyed sample holds only the first 3000 bytes of the text, hence the comparison with a
    // prefix and not with the whole original.
    EXPECT_EQ(dir.read("k.txt"), bytes(original.begin(), original.begin() + 3000));
}

// Each damaged file differs from a good one in a single respect, so a row can reach only the check
// it is meant for. The files are written once and shared by the rows, which works because a failed
// run must change nothing.
TEST_F(Unpack, EveryFailureHasItsMessageAndCodeAndLeavesNoOutput) {
    bytes m1, keyed;
    ASSERT_TRUE(load_rnc_sample("alice_1003_shortword.rnc1", m1));
    ASSERT_TRUE(load_rnc_sample("alice_3000_key1234.rnc2", keyed));
    bytes bad_crc = m1;
    // Byte 12 belongs to the header's checksum of the unpacked data. The packed data stays intact
    // and passes its own check, so the error appears only after unpacking, with code 6.
    bad_crc[12] ^= 1;
    bytes bad_stream = m1;
    // Byte 200 lies past the 18-byte header, inside the packed data, so the checksum of the packed
    // data no longer matches: code 5.
    bad_stream[200] ^= 4;
    bytes corrupt = m1;
    // The big-endian unpacked size at byte 4 is changed, but the packed data and its checksum are
    // not. The checksum therefore still matches, and the disagreement comes out while unpacking:
    // code 8 and not 5.
    write_int32_be_buf(&corrupt[4], 1002);
    bytes big = m1;
    // One byte above the limit is the smallest size that must be refused. The value still fits the
    // signed 32-bit field: 256 MiB + 1 is 268435457.
    write_int32_be_buf(&big[4], static_cast<std::int32_t>(rnc_max_unpacked + 1));
    ASSERT_TRUE(dir.write("plain.map", {1, 2, 3, 4, 5}));
    // 100 bytes keep the whole header but only 82 bytes of packed data, so the file is recognised
    // as RNC and then found too short.
    ASSERT_TRUE(dir.write("cut.rnc", bytes(m1.begin(), m1.begin() + 100)));
    ASSERT_TRUE(dir.write("crc.rnc", bad_crc));
    ASSERT_TRUE(dir.write("stream.rnc", bad_stream));
    ASSERT_TRUE(dir.write("corrupt.rnc", corrupt));
    ASSERT_TRUE(dir.write("big.rnc", big));
    ASSERT_TRUE(dir.write("key.rnc", keyed));
    ASSERT_TRUE(dir.write("good.rnc", m1));
    std::filesystem::create_directory(dir.file("adir"));
    struct row {
        std::vector<std::string> args;
        std::string err;
        int exit_code;
    };
    // The messages are compared whole, including the final newline, so a change of wording in the
    // program has to be made here too. The last rows name the input as its own output, once with
    // the same spelling and once as ./good.rnc.
    const row rows[] = {
        {{"missing.rnc", "out"},
         "dorvilek-unpack: missing.rnc: cannot read the file: No such file or directory\n",
         2},
        {{"adir", "out"}, "dorvilek-unpack: adir: cannot read the file: Is a directory\n", 2},
        {{"plain.map", "out"},
         "dorvilek-unpack: plain.map: not an RNC-compressed file of method 1 or 2\n",
         3},
        {{"cut.rnc", "out"}, "dorvilek-unpack: cut.rnc: the file is cut short\n", 4},
        {{"stream.rnc", "out"}, "dorvilek-unpack: stream.rnc: the packed data's checksum is wrong\n", 5},
        {{"crc.rnc", "out"}, "dorvilek-unpack: crc.rnc: the unpacked data's checksum is wrong\n", 6},
        {{"key.rnc", "out"}, "dorvilek-unpack: key.rnc: protected, key needed\n", 7},
        {{"corrupt.rnc", "out"}, "dorvilek-unpack: corrupt.rnc: the packed data is corrupt\n", 8},
        {{"big.rnc", "out"},
         "dorvilek-unpack: big.rnc: the unpacked size is larger than the limit of 256 MiB\n",
         9},
        {{"good.rnc", "no/such/dir/out"},
         "dorvilek-unpack: no/such/dir/out: cannot create the file: No such file or directory\n",
         11},
        {{"good.rnc", "good.rnc"},
         "dorvilek-unpack: good.rnc: the output would replace the input; name another OUTFILE\n",
         12},
        {{"good.rnc", "./good.rnc"},
         "dorvilek-unpack: ./good.rnc: the output would replace the input; name another OUTFILE\n",
         12},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(fixtures::joined(r.args));
        const auto result = run(r.args);
        EXPECT_EQ(result.err, r.err);
        EXPECT_EQ(result.out, "");
        EXPECT_EQ(result.exit_code, r.exit_code);
        // The folder is shared, so an "out" left by one row would make the later rows fail as
        // well; the first failing trace is the one to look at.
        EXPECT_FALSE(std::filesystem::exists(dir.file("out")));
    }
    // good.rnc was named as its own output above, so it must still hold its old bytes.
    EXPECT_EQ(dir.read("good.rnc"), m1);
    // No temporary file is left behind either.
    for (const auto& entry : std::filesystem::directory_iterator(dir.path())) {
        EXPECT_EQ(entry.path().filename().string().find(".tmp-"), std::string::npos) << entry.path();
    }
}

TEST_F(Unpack, AFailedRunKeepsAnOldOutputFile) {
    bytes keyed;
    ASSERT_TRUE(load_rnc_sample("alice_3000_key1234.rnc1", keyed));
    ASSERT_TRUE(dir.write("out", {9, 9, 9}));
    ASSERT_TRUE(dir.write("key.rnc", keyed));
    EXPECT_EQ(run({"key.rnc", "out"}).exit_code, 7);
    // The parentheses keep the commas inside the braces from being taken as separators of the
    // macro's arguments.
    EXPECT_EQ(dir.read("out"), (bytes{9, 9, 9}));
}

TEST_F(Unpack, DashIsStandardInputAndStandardOutput) {
    bytes original, packed_file;
    ASSERT_TRUE(load_rnc_sample("alice29.raw", original));
    ASSERT_TRUE(load_rnc_sample("alice29.rnc1", packed_file));
    ASSERT_TRUE(dir.write("a.rnc", packed_file));
    const std::string packed = std::to_string(packed_file.size() - 18);
    // A pipe cannot be measured or sought: standard input is read to its end.
    auto result = fixtures::run_program(dir.path(), "/bin/sh",
                                        {"-c", "cat a.rnc | \"$0\" - out.txt", DORVILEK_UNPACK_EXE});
    // The shell returns the exit code of the last command in the pipe, which is the unpacker and
    // not cat. The program's path is passed as $0, so the quoted "$0" stays one word even if the
    // path has spaces.
    EXPECT_EQ(result.exit_code, 0) << result.err;
    EXPECT_EQ(result.out,
              "-: RNC method 1, " + packed + " bytes packed, unpacked to out.txt: 152089 bytes\n");
    EXPECT_EQ(dir.read("out.txt"), original);
    // The data alone goes to standard output; the report goes to standard error.
    result = fixtures::run_program(dir.path(), DORVILEK_UNPACK_EXE, {"-", "-"}, "", "", "a.rnc");
    EXPECT_EQ(result.exit_code, 0) << result.err;
    // Comparing the whole stream means that a report line mixed into the data would fail here.
    EXPECT_EQ(result.out, std::string(original.begin(), original.end()));
    EXPECT_EQ(result.err, "-: RNC method 1, " + packed + " bytes packed, unpacked to -: 152089 bytes\n");
    // So does it when OUTFILE names the standard output by another name.
    result = run({"a.rnc", "/dev/stdout"});
    EXPECT_EQ(result.exit_code, 0) << result.err;
    EXPECT_EQ(result.out, std::string(original.begin(), original.end()));
    EXPECT_NE(result.err.find("unpacked to /dev/stdout: 152089 bytes"), std::string::npos) << result.err;
    EXPECT_TRUE(fixtures::temporary_files_in(dir.path()).empty());
}

TEST_F(Unpack, TheSameFileIsKnownByItsIdentityAndUnreadableInputsSayWhy) {
    namespace fs = std::filesystem;
    bytes m1;
    ASSERT_TRUE(load_rnc_sample("alice_1003_shortword.rnc1", m1));
    ASSERT_TRUE(dir.write("good.rnc", m1));
    // A symbolic link's target is resolved from the folder that holds the link, so a bare name is
    // enough. The hard link below needs full paths, because the test process itself does not run
    // in the scratch folder.
    fs::create_symlink("good.rnc", dir.file("link.rnc"));
    fs::create_hard_link(dir.file("good.rnc"), dir.file("hard.rnc"));
    fs::create_directory(dir.file("sub"));
    // Each turn of the loop below adds 602 characters. With a PATH_MAX of 4096 it stops after
    // seven turns, at 4214, so the system refuses the path as too long.
    const std::string long_name = std::string(300, 'n') + "/" + std::string(300, 'n');
    std::string too_long;
    while (too_long.size() <= PATH_MAX) too_long += long_name + "/";
    const std::string same = ": the output would replace the input; name another OUTFILE\n";
    struct row {
        std::vector<std::string> args;
        std::string err;
        int exit_code;
    };
    // The first four rows reach one file through different names and must be refused with code 12.
    // The last two cannot be opened at all, so the read error must win, even where both operands
    // are the same missing name.
    const row rows[] = {
        {{"good.rnc", "link.rnc"}, "dorvilek-unpack: link.rnc" + same, 12},
        {{"link.rnc", "good.rnc"}, "dorvilek-unpack: good.rnc" + same, 12},
        {{"good.rnc", "hard.rnc"}, "dorvilek-unpack: hard.rnc" + same, 12},
        {{"good.rnc", "sub/../good.rnc"}, "dorvilek-unpack: sub/../good.rnc" + same, 12},
        {{too_long + "a", too_long + "b"},
         "dorvilek-unpack: " + too_long + "a: cannot read the file: File name too long\n",
         2},
        {{"missing.rnc", "missing.rnc"},
         "dorvilek-unpack: missing.rnc: cannot read the file: No such file or directory\n",
         2},
    };
    for (const auto& r : rows) {
        // Only the first 40 characters go into the trace, since one of the names is thousands of
        // characters long.
        SCOPED_TRACE(r.args[1].substr(0, 40));
        const auto result = run(r.args);
        EXPECT_EQ(result.err, r.err);
        EXPECT_EQ(result.exit_code, r.exit_code);
    }
    EXPECT_EQ(dir.read("good.rnc"), m1);
    // The link must still be a link: writing through a temporary file and renaming it over the
    // name would have put a regular file here.
    EXPECT_TRUE(fs::is_symlink(dir.file("link.rnc")));

    // Another user, in a folder that user cannot enter: the system's reason, not a same-file refusal.
    std::string prefix;
    // The skip ends only the rest of this test; the rows above have already been checked.
    if (geteuid() != 0 || !fixtures::unprivileged_prefix(&prefix))
        GTEST_SKIP() << "needs root and setpriv to run as another user";
    fs::create_directory(dir.file("closed"));
    ASSERT_TRUE(dir.write("closed/in.rnc", m1));
    // permissions replaces the whole mode by default, so other users lose access to closed. The
    // next call lets them pass through the scratch folder without listing it; otherwise the
    // failure would come from the wrong folder.
    fs::permissions(dir.file("closed"), fs::perms::owner_all);
    fs::permissions(dir.path(), fs::perms::owner_all | fs::perms::others_exec);
    const auto result =
        fixtures::run_program(dir.path(), DORVILEK_UNPACK_EXE, {"closed/in.rnc", "closed/out"}, "", prefix);
    // A launcher that could not switch users also fails, so this has to be ruled out before the
    // result is taken as the program's own.
    if (fixtures::did_not_start(result))
        GTEST_SKIP() << "cannot run the program as another user: " << result.err;
    EXPECT_EQ(result.err, "dorvilek-unpack: closed/in.rnc: cannot read the file: Permission denied\n");
    EXPECT_EQ(result.exit_code, 2);
}

TEST_F(Unpack, UsageAndHelp) {
    const std::string usage =
        "Usage: dorvilek-unpack [--key KEY] INFILE OUTFILE\n"
        "Unpacks the RNC-compressed INFILE (methods 1 and 2) into OUTFILE.\n"
        "An INFILE of - is standard input, an OUTFILE of - standard output (the report then goes to\n"
        "standard error). -- ends the options.\n"
        "  --key KEY   the 16-bit key of a protected file, in decimal or as 0x...\n"
        "  --help      prints this text\n"
        "  --version   prints the version\n";
    const auto help = run({"--help"});
    EXPECT_EQ(help.out, usage);
    EXPECT_EQ(help.exit_code, 0);
    const std::string try_help = "Try 'dorvilek-unpack --help'.\n";
    // None of the operands named here exists in the folder, yet the code is 1 and not 2: the
    // command line is judged before a file is read. The --key row also shows that options are
    // recognised after operands, and 70000 is above the largest key, 65535.
    const struct {
        std::vector<std::string> args;
        std::string err;
    } rows[] = {
        {{}, "dorvilek-unpack: missing operand INFILE (expected INFILE OUTFILE)\n"},
        {{"one"}, "dorvilek-unpack: missing operand OUTFILE (expected INFILE OUTFILE)\n"},
        {{"a", "b", "c"}, "dorvilek-unpack: extra operand 'c' (expected INFILE OUTFILE)\n"},
        {{"--bogus", "a", "b"}, "dorvilek-unpack: unknown option --bogus\n"},
        {{"a", "b", "--key"}, "dorvilek-unpack: --key needs a value\n"},
        {{"--key", "70000", "a", "b"}, "dorvilek-unpack: the key must be a number from 0 to 0xFFFF: 70000\n"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(fixtures::joined(row.args));
        const auto result = run(row.args);
        // The hint follows each of these errors, so it is added here and not repeated in the rows.
        EXPECT_EQ(result.err, row.err + try_help);
        EXPECT_EQ(result.out, "");
        EXPECT_EQ(result.exit_code, 1);
    }
}

}  // namespace
