// Inputs read whole: files, pipes, limits, the system's reasons, and the identity behind the same-file
// check.
#include "input_file.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <thread>

#include "scratch.h"

namespace {

using fixtures::bytes;

bytes as_bytes(const input_file& in) { return bytes(in.data.get(), in.data.get() + in.size); }

TEST(InputFile, FilesAreReadWholeOrSayWhyNot) {
    fixtures::scratch_dir dir;
    const bytes content(70000, 7);
    ASSERT_TRUE(dir.write("f", content));
    ASSERT_TRUE(dir.write("empty", {}));
    std::filesystem::create_directory(dir.file("d"));
    struct row {
        const char* what;
        std::string path;
        std::uint64_t limit;
        int status;
        int error;
        std::size_t size;
    };
    const row rows[] = {
        {"a file", dir.file("f"), 1 << 20, input_ok, 0, content.size()},
        {"a file at the limit", dir.file("f"), content.size(), input_ok, 0, content.size()},
        {"a file above the limit", dir.file("f"), content.size() - 1, input_too_large, EFBIG, 0},
        {"an empty file", dir.file("empty"), 1 << 20, input_ok, 0, 0},
        {"a directory", dir.file("d"), 1 << 20, input_cannot_read, EISDIR, 0},
        {"no such file", dir.file("none"), 1 << 20, input_cannot_read, ENOENT, 0},
        {"a name too long", std::string(5000, 'x'), 1 << 20, input_cannot_read, ENAMETOOLONG, 0},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.what);
        input_file in;
        EXPECT_EQ(read_input_argument(r.path.c_str(), r.limit, &in), r.status);
        EXPECT_EQ(in.error, r.error);
        EXPECT_EQ(in.size, r.size);
        if (r.status == input_ok && r.size > 0) {
            EXPECT_EQ(as_bytes(in), content);
        }
        if (r.size == 0) {
            EXPECT_EQ(in.data, nullptr);
        }
    }
    input_file in;
    EXPECT_EQ(read_input_argument(nullptr, 1, &in), input_cannot_read);
    EXPECT_EQ(in.error, EINVAL);
    EXPECT_EQ(read_input_argument("x", 1, nullptr), input_cannot_read);
}

TEST(InputFile, APipeIsReadToItsEnd) {
    for (const std::uint64_t limit : {std::uint64_t{1} << 20, std::uint64_t{200000}, std::uint64_t{199999}}) {
        SCOPED_TRACE(limit);
        int ends[2];
        ASSERT_EQ(pipe(ends), 0);
        bytes sent(200000);
        for (std::size_t i = 0; i < sent.size(); ++i) sent[i] = static_cast<std::uint8_t>(i * 31);
        std::thread writer([&] {
            std::size_t done = 0;
            while (done < sent.size()) {
                const ssize_t n =
                    write(ends[1], sent.data() + done, std::min<std::size_t>(4096, sent.size() - done));
                if (n <= 0) break;
                done += static_cast<std::size_t>(n);
            }
            close(ends[1]);
        });
        input_file in;
        const int status = read_input_descriptor(ends[0], limit, &in);
        close(ends[0]);
        writer.join();
        if (limit >= sent.size()) {
            EXPECT_EQ(status, input_ok);
            EXPECT_EQ(as_bytes(in), sent);
        } else {
            EXPECT_EQ(status, input_too_large);
            EXPECT_EQ(in.data, nullptr);
        }
        EXPECT_FALSE(in.regular);
    }
}

TEST(InputFile, TheOutputIsTheInputByIdentityNotByName) {
    namespace fs = std::filesystem;
    fixtures::scratch_dir dir;
    ASSERT_TRUE(dir.write("in", {1, 2, 3}));
    ASSERT_TRUE(dir.write("other", {1, 2, 3}));
    fs::create_symlink("in", dir.file("link"));
    fs::create_hard_link(dir.file("in"), dir.file("hard"));
    input_file in;
    ASSERT_EQ(read_input_argument(dir.file("in").c_str(), 100, &in), input_ok);
    EXPECT_TRUE(in.regular);
    struct row {
        std::string output;
        bool same;
    };
    for (const auto& r : {row{dir.file("in"), true}, row{dir.file("link"), true}, row{dir.file("hard"), true},
                          row{dir.path() + "/./in", true}, row{dir.file("other"), false},
                          row{dir.file("missing"), false}, row{"", false}}) {
        EXPECT_EQ(output_is_input(in, r.output.c_str()), r.same) << r.output;
    }
    EXPECT_FALSE(output_is_input(in, nullptr));
    // Nothing names an input that is no regular file, such as a pipe or /dev/null.
    input_file device;
    ASSERT_EQ(read_input_argument("/dev/null", 100, &device), input_ok);
    EXPECT_FALSE(output_is_input(device, "/dev/null"));
}

}  // namespace
