// The output rule: what each kind of target gets, what a failure or a signal leaves, modes and owners.
#include "output_file.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>

#include "scratch.h"

namespace {

namespace fs = std::filesystem;
using fixtures::bytes;

// The two contents differ in length, 3 bytes against 9, as well as in text, so one comparison
// tells an untouched file from a written one, and shows a mix of the two as well.
const bytes old_bytes = {'o', 'l', 'd'};
const bytes new_bytes = {'n', 'e', 'w', ' ', 'b', 'y', 't', 'e', 's'};

// Uses lstat, so a symlink is described itself rather than its target. A path that cannot be
// examined comes back with inode 0, which the route test takes to mean that nothing was there
// before.
struct stat status_of(const std::string& path) {
    struct stat info {};
    if (lstat(path.c_str(), &info) != 0) info.st_ino = 0;
    return info;
}

// Stops at a failed write without trying the commit, so out->error still holds the cause of that
// write for the caller's message. The output is not discarded here; that stays with its owner.
int write_new_bytes_and_commit(output_file* out) {
    if (write_output_file(out, new_bytes.data(), new_bytes.size()) != output_ok) return output_write_failed;
    return commit_output_file(out);
}

// One kind of target with what opening and committing it must give. Rows that fail to open carry
// the expected errno, route none and an empty receiver; rows that succeed carry error 0.
struct route_row {
    const char* what;
    std::function<void(const fixtures::scratch_dir&)> setup;
    std::string name;  // what is opened, in the scratch folder unless absolute
    int status;        // of open_output_file
    int error;         // its errno when it fails
    output_route route;
    // Differs from name when the bytes land elsewhere, as behind a symlink or at a second hard
    // link. Empty means there is nothing to read back, as with a device or a failed open.
    std::string receiver;  // the file that holds the new bytes after the commit
    bool same_inode;       // the receiver is the old file, written in place
};

// Walks the table with a fresh scratch folder per row: build the target, record its state, open,
// check the route, then write, commit and look at what the receiver holds. Failing rows end after
// the open, once the errno and the absence of temporary files are checked.
TEST(OutputFile, EachKindOfTargetGetsItsRoute) {
    // Gives back a setup step rather than running one. It keeps only the pointer to the name,
    // which is enough for the string literals passed here. The ASSERT inside leaves just the setup
    // lambda when it fails, not the whole test.
    const auto old_file = [](const char* name) {
        return [name](const fixtures::scratch_dir& d) { ASSERT_TRUE(d.write(name, old_bytes)); };
    };
    // The target text is stored in the link as given, so a relative one is resolved from the
    // folder that holds the link, not from the scratch folder.
    const auto link = [](const char* from, const char* to) {
        return [from, to](const fixtures::scratch_dir& d) { fs::create_symlink(to, d.file(from)); };
    };
    const route_row rows[] = {
        {"an absent file is created", [](const fixtures::scratch_dir&) {}, "out", output_ok, 0,
         output_route::replace, "out", false},
        {"a regular file is replaced", old_file("out"), "out", output_ok, 0, output_route::replace, "out",
         false},
        {"a symlink's target is replaced, the link stays",
         [&](const fixtures::scratch_dir& d) {
             // The helpers return closures, so a setup of several steps calls each one with the
             // folder at once.
             old_file("real")(d);
             link("link", "real")(d);
         },
         "link", output_ok, 0, output_route::replace, "real", false},
        {"a chain of relative symlinks through a folder",
         [&](const fixtures::scratch_dir& d) {
             fs::create_directory(d.file("sub"));
             old_file("sub/real")(d);
             // Following outer gives sub/inner, and its target "real" counts from sub, so the
             // bytes must reach sub/real. Resolving it from the scratch folder would create a
             // stray "real" there instead.
             link("sub/inner", "real")(d);
             link("outer", "sub/inner")(d);
         },
         "outer", output_ok, 0, output_route::replace, "sub/real", false},
        {"a dangling symlink creates its target", link("dangling", "made"), "dangling", output_ok, 0,
         output_route::replace, "made", false},
        {"a file of two hard links is written in place",
         [&](const fixtures::scratch_dir& d) {
             old_file("one")(d);
             // Opened as "one" but read back as "two": putting a new file under the first name
             // would split the pair and leave the old bytes under the second.
             fs::create_hard_link(d.file("one"), d.file("two"));
         },
         "one", output_ok, 0, output_route::in_place, "two", true},
        {"a character device is written straight", [](const fixtures::scratch_dir&) {}, "/dev/null",
         output_ok, 0, output_route::straight, "", false},
        {"a symlink to a device", link("null", "/dev/null"), "null", output_ok, 0, output_route::straight, "",
         false},
        {"a directory fails", [](const fixtures::scratch_dir& d) { fs::create_directory(d.file("d")); }, "d",
         output_cannot_open, EISDIR, output_route::none, "", false},
        {"a symlink to a directory fails",
         [&](const fixtures::scratch_dir& d) {
             fs::create_directory(d.file("d"));
             link("ld", "d")(d);
         },
         "ld", output_cannot_open, EISDIR, output_route::none, "", false},
        {"a symlink loop fails",
         [&](const fixtures::scratch_dir& d) {
             // Creating a symlink does not need its target to exist, so the two can point at each
             // other and resolving either never ends.
             link("x", "y")(d);
             link("y", "x")(d);
         },
         "x", output_cannot_open, ELOOP, output_route::none, "", false},
        {"a missing folder fails", [](const fixtures::scratch_dir&) {}, "no/out", output_cannot_open, ENOENT,
         output_route::none, "", false},
        {"a file used as a folder fails", old_file("f"), "f/out", output_cannot_open, ENOTDIR,
         output_route::none, "", false},
        {"an empty name fails", [](const fixtures::scratch_dir&) {}, "", output_cannot_open, ENOENT,
         output_route::none, "", false},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        fixtures::scratch_dir dir;
        row.setup(dir);
        // An empty name is passed on unchanged, since prefixing the folder would turn it into a
        // valid path to the folder itself. Absolute names such as /dev/null are kept too.
        const std::string name = row.name.empty() || row.name[0] == '/' ? row.name : dir.file(row.name);
        const std::string receiver = row.receiver.empty() ? "" : dir.file(row.receiver);
        // Has to be taken after the setup and before the open, while a receiver that exists is
        // still the old file. For an absent or empty receiver the inode is 0.
        const struct stat before = status_of(receiver);
        const struct stat link_before = status_of(name);
        output_file out;
        ASSERT_EQ(open_output_file(name.c_str(), &out), row.status);
        EXPECT_EQ(out.route, row.route);
        // A failed open must have cleaned up after itself: nothing is written or discarded here
        // before the folder is searched for temporary files.
        if (row.status != output_ok) {
            EXPECT_EQ(out.error, row.error) << std::strerror(out.error);
            EXPECT_TRUE(fixtures::temporary_files_in(dir.path()).empty());
            continue;
        }
        ASSERT_EQ(write_new_bytes_and_commit(&out), output_ok) << std::strerror(out.error);
        EXPECT_TRUE(fixtures::temporary_files_in(dir.path()).empty());
        if (receiver.empty()) continue;
        EXPECT_EQ(fixtures::read_file(receiver), new_bytes);
        // The inode tells the two routes apart where the bytes cannot: writing in place keeps it,
        // while a replacement is a different file. The test for 0 makes a receiver that did not
        // exist before count as not the same.
        EXPECT_EQ(before.st_ino != 0 && status_of(receiver).st_ino == before.st_ino, row.same_inode);
        // The name that was opened must still be a symlink if it was one, and must not have become
        // one otherwise.
        EXPECT_EQ(fs::is_symlink(name), S_ISLNK(link_before.st_mode));
    }
}

TEST(OutputFile, NewFilesGetTheUmaskAndReplacedFilesKeepTheirMode) {
    // The umask can only be read by setting another, so it is set to 0 and put back at once. It
    // belongs to the whole process, and files made in between would get wider modes.
    const mode_t mask = umask(0);
    umask(mask);
    // With a umask of 022 this is 0666 & ~022 = 0644.
    EXPECT_EQ(new_file_mode(), 0666 & ~mask);
    fixtures::scratch_dir dir;
    output_file out;
    ASSERT_EQ(open_output_file(dir.file("new").c_str(), &out), output_ok);
    ASSERT_EQ(write_new_bytes_and_commit(&out), output_ok);
    // The mask 07777 drops the file type bits from st_mode and keeps the permissions with the
    // set-id and sticky bits.
    EXPECT_EQ(status_of(dir.file("new")).st_mode & 07777, 0666 & ~mask);

    ASSERT_TRUE(dir.write("kept", old_bytes));
    // The execute bits make this mode one that 0666 less any umask cannot give, so finding it
    // afterwards shows that it was taken from the old file. chmod, unlike creating a file, is not
    // subject to the umask.
    ASSERT_EQ(chmod(dir.file("kept").c_str(), 0751), 0);
    ASSERT_EQ(open_output_file(dir.file("kept").c_str(), &out), output_ok);
    ASSERT_EQ(write_new_bytes_and_commit(&out), output_ok);
    EXPECT_EQ(status_of(dir.file("kept")).st_mode & 07777, 0751u);
}

TEST(OutputFile, AReplacedFileKeepsItsOwnerAndGroupWhereThatMayBeSet) {
    if (geteuid() != 0) GTEST_SKIP() << "only root may give a file to another user";
    fixtures::scratch_dir dir;
    ASSERT_TRUE(dir.write("owned", old_bytes));
    ASSERT_EQ(chown(dir.file("owned").c_str(), 65534, 65534), 0);
    const ino_t before = status_of(dir.file("owned")).st_ino;
    output_file out;
    ASSERT_EQ(open_output_file(dir.file("owned").c_str(), &out), output_ok);
    ASSERT_EQ(out.route, output_route::replace);
    ASSERT_EQ(write_new_bytes_and_commit(&out), output_ok);
    const struct stat after = status_of(dir.file("owned"));
    // A changed inode proves that the owner and group were given to a new file. Had the old one
    // been written in place, they would have stayed without any work and the next two checks would
    // show nothing.
    EXPECT_NE(after.st_ino, before);
    EXPECT_EQ(after.st_uid, 65534u);
    EXPECT_EQ(after.st_gid, 65534u);
}

TEST(OutputFile, AFailedOrDiscardedOutputLeavesTheOldFileAndNoDebris) {
    fixtures::scratch_dir dir;
    ASSERT_TRUE(dir.write("out", old_bytes));
    output_file out;
    ASSERT_EQ(open_output_file(dir.file("out").c_str(), &out), output_ok);
    ASSERT_EQ(write_output_file(&out, new_bytes.data(), new_bytes.size()), output_ok);
    // The bytes are already written at this point, and they sit in one temporary file in the
    // target's own folder. Seeing it here gives the later check for an empty list its meaning.
    EXPECT_EQ(fixtures::temporary_files_in(dir.path()).size(), 1u);
    discard_output_file(&out);
    EXPECT_EQ(dir.read("out"), old_bytes);
    EXPECT_TRUE(fixtures::temporary_files_in(dir.path()).empty());

    // An output that goes out of scope unfinished is discarded too.
    {
        output_file dropped;
        // Nothing discards or commits this output by hand, so the checks after the block rest on
        // what its destructor does.
        ASSERT_EQ(open_output_file(dir.file("out").c_str(), &dropped), output_ok);
        ASSERT_EQ(write_output_file(&dropped, new_bytes.data(), new_bytes.size()), output_ok);
    }
    EXPECT_EQ(dir.read("out"), old_bytes);
    EXPECT_TRUE(fixtures::temporary_files_in(dir.path()).empty());

    // A file-size limit is a write failure (EFBIG), not a signal that kills the program; the new
    // file that could not be written completely is not left either.
    const int status = fixtures::wait_status_of_child([&] {
        // Set in a child because the limit holds for the whole process, and a lowered hard limit
        // cannot be raised again without privilege. The exit codes 10 to 13 tell which step went
        // wrong.
        const rlimit limit{4096, 4096};
        if (setrlimit(RLIMIT_FSIZE, &limit) != 0) return 10;
        output_file big;
        // 100000 bytes against a limit of 4096: the start of the output fits and the rest does
        // not, so this is a failure partway through, not one at the first byte.
        const bytes lots(100000, 7);
        // Runs the failure over an existing target and over a new one. The same output object
        // serves both rounds, so it must be ready for another open after a failed commit.
        for (const char* name : {"out", "fresh"}) {
            if (open_output_file(dir.file(name).c_str(), &big) != output_ok) return 11;
            const int wrote = write_output_file(&big, lots.data(), lots.size());
            if (wrote != output_write_failed || big.error != EFBIG) return 12;
            // The commit must refuse the incomplete output and still report the errno of the write
            // that failed.
            if (commit_output_file(&big) != output_write_failed || big.error != EFBIG) return 13;
        }
        return 0;
    });
    // Going over the limit raises SIGXFSZ, which ends a process by default. A child killed that
    // way would not count as exited and would fail here.
    ASSERT_TRUE(WIFEXITED(status)) << status;
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_EQ(dir.read("out"), old_bytes);
    EXPECT_FALSE(fs::exists(dir.file("fresh")));
    EXPECT_TRUE(fixtures::temporary_files_in(dir.path()).empty());
}

TEST(OutputFile, ASignalRemovesTheTemporaryFileAndStillEndsTheProcess) {
    for (const int sig : {SIGINT, SIGTERM, SIGHUP}) {
        SCOPED_TRACE(strsignal(sig));
        fixtures::scratch_dir dir;
        ASSERT_TRUE(dir.write("out", old_bytes));
        // A signal this process ignored from its start stays ignored, as nohup leaves SIGHUP: the library
        // keeps it so, and there is nothing to clean up after.
        struct sigaction now {};
        // Passing no new action makes sigaction only report the current one. The child inherits an
        // ignored signal, so raise would return there and the run would not end as expected.
        if (sigaction(sig, nullptr, &now) == 0 && now.sa_handler == SIG_IGN) continue;
        const int status = fixtures::wait_status_of_child([&] {
            output_file out;
            if (open_output_file(dir.file("out").c_str(), &out) != output_ok) return 1;
            if (write_output_file(&out, new_bytes.data(), new_bytes.size()) != output_ok) return 2;
            // Makes sure there is a file to clean up before the signal is raised; otherwise the
            // empty folder found afterwards would prove nothing.
            if (fixtures::temporary_files_in(dir.path()).size() != 1) return 3;
            raise(sig);
            // Reached only if the signal was swallowed. The parent then sees a normal exit with 4
            // instead of a death by signal.
            return 4;
        });
        // The process must die of the signal itself, not merely exit after the cleanup, so that
        // whoever waits for it can tell it was interrupted.
        ASSERT_TRUE(WIFSIGNALED(status)) << status;
        EXPECT_EQ(WTERMSIG(status), sig);
        EXPECT_EQ(dir.read("out"), old_bytes);
        EXPECT_TRUE(fixtures::temporary_files_in(dir.path()).empty());
    }
}

TEST(OutputFile, AReadOnlyFolderHoldingAWritableFileIsWrittenInPlace) {
    fixtures::scratch_dir dir;
    const std::string folder = dir.file("ro");
    fs::create_directory(folder);
    ASSERT_TRUE(dir.write("ro/out", old_bytes));
    // Opens the scratch folder to other users, since the child may give up root and still has to
    // reach the file by its path.
    ASSERT_EQ(chmod(dir.path().c_str(), 0755), 0);
    ASSERT_EQ(chmod(dir.file("ro/out").c_str(), 0666), 0);
    // Done last, because an unprivileged user can no longer create ro/out once the folder has lost
    // its write permission.
    ASSERT_EQ(chmod(folder.c_str(), 0555), 0);
    const ino_t before = status_of(dir.file("ro/out")).st_ino;
    // Root may create files in any folder, so the check runs as the unprivileged user "nobody".
    const int status = fixtures::wait_status_of_child([&] {
        // The group goes first: after setuid the process no longer has the privilege to change it.
        // This happens only in the child, so the test process keeps its own user.
        if (geteuid() == 0 && (setgid(65534) != 0 || setuid(65534) != 0)) return 20;
        // Code 21 is set apart from the failures: the parent turns it into a skip, as the folder's
        // mode does not hold this user back.
        if (access(folder.c_str(), W_OK) == 0) return 21;
        output_file out;
        if (open_output_file(dir.file("ro/out").c_str(), &out) != output_ok) return 22;
        if (out.route != output_route::in_place) return 23;
        if (write_new_bytes_and_commit(&out) != output_ok) return 24;
        // A new file cannot be made there at all.
        output_file fresh;
        if (open_output_file(dir.file("ro/fresh").c_str(), &fresh) != output_cannot_open) return 25;
        return fresh.error == EACCES ? 0 : 26;
    });
    ASSERT_TRUE(WIFEXITED(status));
    if (WEXITSTATUS(status) == 21) GTEST_SKIP() << "this user can write into a read-only folder";
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_EQ(dir.read("ro/out"), new_bytes);
    // The same inode as before confirms that the existing file took the new bytes, beyond what the
    // route alone claims.
    EXPECT_EQ(status_of(dir.file("ro/out")).st_ino, before);
}

TEST(OutputFile, FifosSocketsAndOwnDescriptorsAreWrittenStraight) {
    fixtures::scratch_dir dir;
    // A FIFO with a reader: the bytes come out of it, the FIFO stays.
    ASSERT_EQ(mkfifo(dir.file("fifo").c_str(), 0600), 0);
    // The reading end has to be open before the output: opening a FIFO for writing either blocks
    // or fails while nobody reads. O_NONBLOCK lets this open return although there is no writer
    // yet.
    const fd_owner reader(open(dir.file("fifo").c_str(), O_RDONLY | O_NONBLOCK));
    ASSERT_GE(reader.get(), 0);
    output_file out;
    ASSERT_EQ(open_output_file(dir.file("fifo").c_str(), &out), output_ok);
    EXPECT_EQ(out.route, output_route::straight);
    ASSERT_EQ(write_new_bytes_and_commit(&out), output_ok);
    char got[64] = {};
    // The 9 bytes fit in the pipe's buffer, so the commit finishes without anyone reading, and a
    // single read fetches them afterwards.
    EXPECT_EQ(read(reader.get(), got, sizeof got), static_cast<ssize_t>(new_bytes.size()));
    EXPECT_EQ(bytes(got, got + new_bytes.size()), new_bytes);
    EXPECT_TRUE(S_ISFIFO(status_of(dir.file("fifo")).st_mode));

    // A listening socket: the output connects to it.
    const fd_owner listener(socket(AF_UNIX, SOCK_STREAM, 0));
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const std::string socket_path = dir.file("sock");
    // sun_path is a fixed array that must also hold the terminating zero, hence strictly less. The
    // copy below takes size + 1 bytes for the same reason.
    ASSERT_LT(socket_path.size(), sizeof address.sun_path);
    std::memcpy(address.sun_path, socket_path.c_str(), socket_path.size() + 1);
    ASSERT_EQ(bind(listener.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
    // Listening before the output is opened lets its connection be queued even if the server
    // thread has not reached accept yet.
    ASSERT_EQ(listen(listener.get(), 1), 0);
    std::string received;
    std::thread server([&] {
        const fd_owner peer(accept(listener.get(), nullptr, nullptr));
        char buffer[64];
        // Reads until the stream ends, which happens only when the output side closes its
        // connection. A commit that left it open would keep this loop, and the join after it,
        // waiting.
        for (ssize_t n; (n = read(peer.get(), buffer, sizeof buffer)) > 0;) received.append(buffer, n);
    });
    ASSERT_EQ(open_output_file(socket_path.c_str(), &out), output_ok);
    EXPECT_EQ(out.route, output_route::straight);
    EXPECT_EQ(write_new_bytes_and_commit(&out), output_ok);
    // The received bytes belong to the server thread until it has ended, so they may be compared
    // only after the join.
    server.join();
    EXPECT_EQ(received, std::string(new_bytes.begin(), new_bytes.end()));
    EXPECT_TRUE(S_ISSOCK(status_of(socket_path).st_mode));

    // /proc/self/fd/N and /dev/fd/N write through the process's own descriptor, at its position:
    // a file the shell opened for appending is appended to.
    ASSERT_TRUE(dir.write("log", old_bytes));
    const fd_owner log(open(dir.file("log").c_str(), O_WRONLY | O_APPEND));
    ASSERT_GE(log.get(), 0);
    // Both names lead to the same open descriptor. The second round works only if the first commit
    // left the caller's descriptor open and usable.
    for (const std::string folder : {"/proc/self/fd/", "/dev/fd/"}) {
        SCOPED_TRACE(folder);
        ASSERT_EQ(open_output_file((folder + std::to_string(log.get())).c_str(), &out), output_ok);
        EXPECT_EQ(out.route, output_route::straight);
        EXPECT_EQ(write_new_bytes_and_commit(&out), output_ok);
    }
    // The old 3 bytes followed by 9 for each of the two rounds, 21 in total. Truncating, replacing
    // or writing from the start would each give something else.
    bytes both = old_bytes;
    for (int i = 0; i < 2; ++i) both.insert(both.end(), new_bytes.begin(), new_bytes.end());
    EXPECT_EQ(dir.read("log"), both);
    EXPECT_TRUE(fixtures::temporary_files_in(dir.path()).empty());

    // "-" is standard output.
    ASSERT_EQ(open_output_argument("-", &out), output_ok);
    EXPECT_EQ(out.route, output_route::straight);
    // Only the route is of interest, so the output is dropped without the test having written a
    // byte to its own standard output.
    discard_output_file(&out);
}

TEST(OutputFile, VectorsAndStreamsReachTheFileAndReportWhatFailed) {
    fixtures::scratch_dir dir;
    // Many parts, empty ones among them, more than one writev takes at once.
    std::vector<bytes> parts;
    bytes whole;
    // Each seventh part, from 0 on, is empty; the others have i * 31 % 1000 bytes, so part 1 has
    // 31 and part 33 has 23. Each is filled with the low byte of its index, which makes a lost,
    // repeated or misplaced part show in the comparison.
    for (int i = 0; i < 300; ++i) {
        parts.emplace_back(static_cast<std::size_t>(i % 7 == 0 ? 0 : i * 31 % 1000),
                           static_cast<std::uint8_t>(i));
        whole.insert(whole.end(), parts.back().begin(), parts.back().end());
    }
    std::vector<iovec> vector;
    // The entries point into the buffers of parts, which therefore must stay alive and unchanged
    // until the last use of this vector, against the full device below.
    for (auto& p : parts) vector.push_back({p.data(), p.size()});
    output_file out;
    ASSERT_EQ(open_output_file(dir.file("v").c_str(), &out), output_ok);
    ASSERT_EQ(write_output_vector(&out, vector.data(), static_cast<int>(vector.size())), output_ok);
    // A count of 0 succeeds and must add nothing, which the comparison after the commit confirms.
    ASSERT_EQ(write_output_vector(&out, vector.data(), 0), output_ok);
    ASSERT_EQ(commit_output_file(&out), output_ok);
    EXPECT_EQ(dir.read("v"), whole);

    ASSERT_EQ(open_output_file(dir.file("s").c_str(), &out), output_ok);
    std::FILE* stream = output_stream(&out);
    ASSERT_NE(stream, nullptr);
    // Asking again returns the same stream. Two streams with separate buffers over one output
    // could put bytes out of order.
    EXPECT_EQ(output_stream(&out), stream);
    std::fprintf(stream, "%s %d", "line", 42);
    // The test never flushes the stream itself, so the text reaches the file only if the commit
    // does.
    ASSERT_EQ(commit_output_file(&out), output_ok);
    // The inner parentheses keep the commas of the initializer list from being read as separate
    // macro arguments.
    EXPECT_EQ(dir.read("s"), (bytes{'l', 'i', 'n', 'e', ' ', '4', '2'}));

    // A full device: the failure and its cause come back at the latest from the commit.
    ASSERT_EQ(open_output_file("/dev/full", &out), output_ok);
    stream = output_stream(&out);
    ASSERT_NE(stream, nullptr);
    std::fputs("lost", stream);
    EXPECT_EQ(commit_output_file(&out), output_write_failed);
    EXPECT_EQ(out.error, ENOSPC);
    ASSERT_EQ(open_output_file("/dev/full", &out), output_ok);
    // Here the bytes go out without a stream, so the full device is already reported by the write,
    // not left for the commit.
    EXPECT_EQ(write_output_vector(&out, vector.data(), static_cast<int>(vector.size())), output_write_failed);
    EXPECT_EQ(out.error, ENOSPC);
    // Once failed, an output takes no more bytes and cannot be committed.
    EXPECT_EQ(write_output_file(&out, "x", 1), output_write_failed);
    EXPECT_EQ(commit_output_file(&out), output_write_failed);
    // Nothing open: every operation fails without harm.
    output_file closed;
    EXPECT_EQ(write_output_file(&closed, "x", 1), output_write_failed);
    EXPECT_EQ(output_stream(&closed), nullptr);
    EXPECT_EQ(commit_output_file(&closed), output_write_failed);
    EXPECT_EQ(open_output_file(nullptr, &closed), output_cannot_open);
    EXPECT_EQ(open_output_file("x", nullptr), output_cannot_open);
    discard_output_file(nullptr);
}

}  // namespace

namespace {

// Two outputs closed before either is committed: neither target changes until its own commit, a close
// that fails discards that output, and the other can still be dropped with nothing left.
TEST(OutputFile, ClosedOutputsWaitForTheirCommit) {
    fixtures::scratch_dir dir;
    ASSERT_TRUE(dir.write("first", old_bytes));
    ASSERT_TRUE(dir.write("second", old_bytes));
    output_file first, second;
    ASSERT_EQ(open_output_file(dir.file("first").c_str(), &first), output_ok);
    ASSERT_EQ(open_output_file(dir.file("second").c_str(), &second), output_ok);
    ASSERT_EQ(write_output_file(&first, new_bytes.data(), new_bytes.size()), output_ok);
    ASSERT_EQ(write_output_file(&second, new_bytes.data(), new_bytes.size()), output_ok);
    // Closing brings out late write errors while the target is still untouched. A program with
    // several outputs can thus learn that each was written well before it replaces the first.
    EXPECT_EQ(close_output_file(&first), output_ok);
    EXPECT_EQ(close_output_file(&second), output_ok);
    EXPECT_EQ(dir.read("first"), old_bytes);
    EXPECT_EQ(dir.read("second"), old_bytes);
    EXPECT_EQ(commit_output_file(&first), output_ok);
    EXPECT_EQ(dir.read("first"), new_bytes);
    EXPECT_EQ(dir.read("second"), old_bytes);
    // A closed output still owns its temporary file, so it has to be discarded or committed like
    // an open one.
    discard_output_file(&second);
    EXPECT_EQ(dir.read("second"), old_bytes);
    EXPECT_TRUE(fixtures::temporary_files_in(dir.path()).empty());

    // A failure that waited for the close (a full device) is the close's, and the output is gone.
    if (fs::exists("/dev/full")) {
        output_file full;
        ASSERT_EQ(open_output_file("/dev/full", &full), output_ok);
        std::FILE* stream = output_stream(&full);
        ASSERT_NE(stream, nullptr);
        EXPECT_EQ(std::fputs("lost", stream) >= 0, true);  // buffered
        EXPECT_EQ(close_output_file(&full), output_write_failed);
        EXPECT_EQ(full.error, ENOSPC);
        // After a failed close the output counts as not open, so there is nothing left for the
        // caller to discard.
        EXPECT_EQ(full.route, output_route::none);
    }
    EXPECT_EQ(close_output_file(nullptr), output_write_failed);
}

// A program's pending outputs: nothing reaches a target before its commit, one that goes uncommitted
// leaves the old file and no debris, and a failure keeps its errno for the message.
TEST(OutputFile, PendingOutputsReplaceOnlyWhenCommitted) {
    fixtures::scratch_dir dir;
    ASSERT_TRUE(dir.write("kept", old_bytes));
    {
        // Three fates side by side: an existing target left uncommitted, a new one left
        // uncommitted, and a new one that is committed. The inner block exists so that their
        // destructors run before the checks after it.
        pending_output_file kept, fresh, done;
        ASSERT_EQ(open_pending_output(dir.file("kept"), &kept), output_ok);
        ASSERT_EQ(open_pending_output(dir.file("fresh"), &fresh), output_ok);
        ASSERT_EQ(open_pending_output(dir.file("done"), &done), output_ok);
        EXPECT_TRUE(kept.open);
        for (pending_output_file* out : {&kept, &fresh, &done}) {
            ASSERT_EQ(write_pending_output(out, new_bytes.data(), new_bytes.size()), output_ok);
            ASSERT_EQ(finish_pending_output(out), output_ok);
        }
        EXPECT_EQ(dir.read("kept"), old_bytes);
        EXPECT_FALSE(fs::exists(dir.file("done")));
        EXPECT_EQ(commit_pending_output(&done), output_ok);
        EXPECT_FALSE(done.open);
        EXPECT_EQ(dir.read("done"), new_bytes);
        // The other two go here, finished but not committed.
    }
    EXPECT_EQ(dir.read("kept"), old_bytes);
    EXPECT_FALSE(fs::exists(dir.file("fresh")));
    EXPECT_TRUE(fixtures::temporary_files_in(dir.path()).empty());

    // Opening fails with the cause and leaves nothing to discard; finishing what is not open is no
    // failure, committing it is.
    pending_output_file missing;
    EXPECT_EQ(open_pending_output(dir.file("no-folder/out"), &missing), output_cannot_open);
    EXPECT_FALSE(missing.open);
    // The path is kept even when the open fails, so a message can still name the file.
    EXPECT_EQ(missing.path, dir.file("no-folder/out"));
    EXPECT_EQ(output_failure_text(output_cannot_open, missing.file.error),
              "cannot create the file: No such file or directory");
    EXPECT_EQ(finish_pending_output(&missing), output_ok);
    EXPECT_EQ(commit_pending_output(&missing), output_write_failed);
    // Committing what is not open would give EBADF, as the output never opened below shows, but an
    // error recorded earlier is not overwritten.
    EXPECT_EQ(missing.file.error, ENOENT);  // the first failure is the one kept
    pending_output_file never_opened;
    EXPECT_EQ(commit_pending_output(&never_opened), output_write_failed);
    EXPECT_EQ(never_opened.file.error, EBADF);

    // A write that fails keeps the system's errno; a failure an encoder found without one is EIO.
    if (fs::exists("/dev/full")) {
        pending_output_file full;
        ASSERT_EQ(open_pending_output("/dev/full", &full), output_ok);
        EXPECT_EQ(write_pending_output(&full, new_bytes.data(), new_bytes.size()), output_write_failed);
        // A failed write closes the pending output at once, without a call to discard it.
        EXPECT_FALSE(full.open);
        EXPECT_EQ(full.file.error, ENOSPC);
        EXPECT_EQ(output_failure_text(output_write_failed, full.file.error),
                  "cannot write the file: No space left on device");
    }
    pending_output_file encoded;
    ASSERT_EQ(open_pending_output(dir.file("encoded"), &encoded), output_ok);
    // Returns the write failure status itself, so a caller can pass it straight on. It also drops
    // the output, as the checks for the file and for temporary files below show.
    EXPECT_EQ(fail_pending_output(&encoded), output_write_failed);
    EXPECT_FALSE(encoded.open);
    EXPECT_EQ(encoded.file.error, EIO);
    // An errno of 0 is worded as an input/output error too, so the message never gives a success
    // text as the cause of a failure.
    EXPECT_EQ(output_failure_text(output_write_failed, 0), "cannot write the file: Input/output error");
    EXPECT_FALSE(fs::exists(dir.file("encoded")));
    EXPECT_TRUE(fixtures::temporary_files_in(dir.path()).empty());
    EXPECT_EQ(open_pending_output("x", nullptr), output_cannot_open);
    EXPECT_EQ(commit_pending_output(nullptr), output_write_failed);
}

// Answers: written and flushed, or the failure's errno for the message.
TEST(OutputFile, AnAnswerThatCannotBeWrittenGivesItsCause) {
    if (!fs::exists("/dev/full")) GTEST_SKIP() << "no /dev/full here";
    std::FILE* full = std::fopen("/dev/full", "w");
    ASSERT_NE(full, nullptr);
    // Ten bytes would normally just sit in the stream's buffer. Getting ENOSPC back here shows
    // that the answer is flushed before the result is given.
    EXPECT_EQ(write_answer(full, "an answer\n"), ENOSPC);
    EXPECT_EQ(write_answer(full, ""), 0);  // the failure was cleared; nothing more is lost
    std::fclose(full);
    EXPECT_EQ(answer_failure_text(ENOSPC), "standard output: cannot write: No space left on device");
    // Without a stream there is no system error to report, so the result is EBADF, not 0, and a
    // caller that only tests for 0 still sees a failure.
    EXPECT_EQ(write_answer(nullptr, "x"), EBADF);
}

}  // namespace
