// The input rule: files, pipes and devices, each kind read only as far as its format needs, RNC-packed
// inputs unpacked, limits, the system's reasons, the messages, and the identity behind the same-file
// check.
#include "input_file.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <thread>

#include "fileio.h"  // also <fcntl.h> (open), without its struct file_handle
#include "scratch.h"

namespace {

using fixtures::bytes;

bytes as_bytes(const input_file& in) { return bytes(in.data, in.data + in.size); }

input_request whole_up_to(std::uint64_t limit) { return input_request{input_whole, limit, false, -1}; }

// Writes the bytes into a pipe from another thread while the caller reads its other end.
struct pipe_feed {
    int ends[2] = {-1, -1};
    std::thread writer;
    explicit pipe_feed(const bytes& sent) {
        if (pipe(ends) != 0) return;
        writer = std::thread([this, &sent] {
            std::size_t done = 0;
            while (done < sent.size()) {
                const ssize_t n =
                    write(ends[1], sent.data() + done, std::min<std::size_t>(4096, sent.size() - done));
                if (n <= 0) break;
                done += static_cast<std::size_t>(n);
            }
            close(ends[1]);
        });
    }
    ~pipe_feed() {
        close(ends[0]);  // a writer still writing ends with EPIPE
        if (writer.joinable()) writer.join();
    }
};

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
        {"an endless device", "/dev/zero", 100000, input_too_large, EFBIG, 0},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.what);
        input_file in;
        EXPECT_EQ(read_input(r.path.c_str(), whole_up_to(r.limit), &in), r.status);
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
    EXPECT_EQ(read_input(nullptr, whole_up_to(1), &in), input_cannot_read);
    EXPECT_EQ(in.error, EINVAL);
    EXPECT_EQ(read_input("x", whole_up_to(1), nullptr), input_cannot_read);
}

TEST(InputFile, APipeIsReadToItsEndInMemoryOfItsSize) {
    bytes sent(3000000);
    for (std::size_t i = 0; i < sent.size(); ++i) sent[i] = static_cast<std::uint8_t>(i * 31);
    for (const std::uint64_t limit :
         {std::uint64_t{1} << 30, std::uint64_t{sent.size()}, std::uint64_t{sent.size() - 1}}) {
        SCOPED_TRACE(limit);
        pipe_feed feed(sent);
        ASSERT_GE(feed.ends[0], 0);
        input_file in;
        const int status = read_input_descriptor(feed.ends[0], whole_up_to(limit), &in);
        if (limit >= sent.size()) {
            EXPECT_EQ(status, input_ok);
            EXPECT_EQ(as_bytes(in), sent);
            // Grown as the bytes came, without a second copy, and given back down to the last page.
            EXPECT_LE(in.read.capacity, sent.size() + 4096);
        } else {
            EXPECT_EQ(status, input_too_large);
            EXPECT_EQ(in.data, nullptr);
            EXPECT_EQ(in.read.base, nullptr);
        }
        EXPECT_FALSE(in.regular);
    }
}

// Each kind stops where its format ends: the descriptor of a regular file shows how far it was read,
// and a pipe keeps the rest for another reader.
TEST(InputFile, EachKindIsReadOnlyAsFarAsItsFormatNeeds) {
    fixtures::scratch_dir dir;
    const bytes tail(5000, 0xEE);
    const auto with_tail = [&tail](bytes file) {
        file.insert(file.end(), tail.begin(), tail.end());
        return file;
    };
    const bytes palette = fixtures::make_test_palette();
    // Two cells, their columns after the table, the second one farthest: 12 + 8 + 3 + 3 bytes.
    const bytes map = fixtures::make_map_file_raw(2, 1, 3, {8, 11}, {1, 2, 3, 4, 5, 6});
    // A column that lies far beyond the table, and one that no entry points to.
    bytes far_map = fixtures::make_map_file_raw(1, 1, 2, {100}, bytes(102, 9));
    const bytes bad_header_map = fixtures::make_map_file_raw(-1, 1, 1, {}, {});
    const bytes original(3000, 0x42);
    const bytes packed = fixtures::rnc_pack_literals(original);
    struct row {
        const char* what;
        int kind;
        bytes file;
        std::size_t read;    // bytes read of the file
        std::size_t result;  // bytes in the record
    };
    const row rows[] = {
        {"a palette", input_palette, with_tail(palette), 768, 768},
        {"a short palette", input_palette, bytes(10, 1), 10, 10},
        {"a map", input_map, with_tail(map), map.size(), map.size()},
        {"a map with a far column", input_map, with_tail(far_map), 12 + 100 + 2, 12 + 100 + 2},
        {"a map with a bad header", input_map, with_tail(bad_header_map), 12, 12},
        {"a map shorter than its header", input_map, bytes(7, 0), 7, 7},
        {"a packed map", input_map, with_tail(packed), packed.size(), original.size()},
        {"a packed palette", input_palette, with_tail(packed), packed.size(), original.size()},
        {"an RNC file", input_packed, with_tail(packed), packed.size(), original.size()},
        {"a tile block file", input_whole, with_tail(palette), palette.size() + tail.size(),
         palette.size() + tail.size()},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.what);
        ASSERT_TRUE(dir.write("in", r.file));
        const int fd = open(dir.file("in").c_str(), O_RDONLY);
        ASSERT_GE(fd, 0);
        input_file in;
        EXPECT_EQ(read_input_descriptor(fd, input_request{r.kind, 1 << 20, true, -1}, &in), input_ok);
        EXPECT_EQ(lseek(fd, 0, SEEK_CUR), static_cast<off_t>(r.read));
        close(fd);
        EXPECT_EQ(in.size, r.result);
        EXPECT_EQ(in.was_packed, r.file == with_tail(packed));
        if (in.was_packed) {
            EXPECT_EQ(as_bytes(in), original);
            EXPECT_EQ(in.read.base, nullptr);  // the packed bytes are given back
        } else {
            EXPECT_EQ(as_bytes(in), bytes(r.file.begin(), r.file.begin() + static_cast<long>(r.result)));
        }
    }
    // A pipe: the palette's 768 bytes are taken, the rest stays in the pipe.
    const bytes sent = with_tail(palette);
    pipe_feed feed(sent);
    input_file in;
    ASSERT_EQ(read_input_descriptor(feed.ends[0], input_request{input_palette, 1 << 20, true, -1}, &in),
              input_ok);
    EXPECT_EQ(as_bytes(in), palette);
    bytes rest(tail.size() + 1);
    std::size_t got = 0;
    for (ssize_t n; (n = read(feed.ends[0], rest.data() + got, rest.size() - got)) > 0;)
        got += static_cast<std::size_t>(n);
    EXPECT_EQ(bytes(rest.begin(), rest.begin() + static_cast<long>(got)), tail);
}

// What a device that never ends, or a header that claims more than there is, costs: no more than what
// the format needs, however much the input offers or claims.
TEST(InputFile, EndlessOrBoastfulInputsCostWhatTheirFormatNeeds) {
    fixtures::scratch_dir dir;
    const bytes packed = fixtures::rnc_pack_literals(bytes(100, 5));
    bytes boastful = packed;  // the header claims a packed size of almost 4 GiB
    boastful[8] = boastful[9] = boastful[10] = 0xFF;
    bytes damaged = packed;
    damaged[12] ^= 1;  // the unpacked data's checksum
    ASSERT_TRUE(dir.write("boastful", boastful));
    ASSERT_TRUE(dir.write("damaged", damaged));
    boastful.resize(boastful.size() + 2000);
    ASSERT_TRUE(dir.write("boastful-long", boastful));
    ASSERT_TRUE(dir.write("plain", bytes(100, 5)));
    struct row {
        const char* what;
        std::string path;
        int kind;
        std::uint64_t limit;
        int status;
        int rnc_status;
        std::size_t size;
    };
    const std::uint64_t gib = std::uint64_t{1} << 30;
    const row rows[] = {
        {"/dev/zero as a palette", "/dev/zero", input_palette, gib, input_ok, rnc_ok, 768},
        {"/dev/zero as a map (no cells)", "/dev/zero", input_map, gib, input_ok, rnc_ok, 12},
        {"/dev/zero as an RNC file", "/dev/zero", input_packed, gib, input_unpack_failed, rnc_not_rnc, 0},
        {"/dev/urandom as an RNC file", "/dev/urandom", input_packed, gib, input_unpack_failed, rnc_not_rnc,
         0},
        {"/dev/zero as a picture", "/dev/zero", input_png, gib, input_ok, rnc_ok, 8},
        {"/dev/null as a map", "/dev/null", input_map, gib, input_ok, rnc_ok, 0},
        {"a packed size past the end", dir.file("boastful"), input_packed, gib, input_unpack_failed,
         rnc_truncated, 0},
        {"a packed size past the limit", dir.file("boastful-long"), input_packed, 1000, input_too_large,
         rnc_ok, 0},
        {"a damaged packed file", dir.file("damaged"), input_map, gib, input_unpack_failed,
         rnc_unpacked_crc_wrong, 0},
        {"a plain file where an RNC file must be", dir.file("plain"), input_packed, gib, input_unpack_failed,
         rnc_not_rnc, 0},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.what);
        input_file in;
        EXPECT_EQ(read_input(r.path.c_str(), input_request{r.kind, r.limit, true, -1}, &in), r.status);
        EXPECT_EQ(in.rnc_status, r.rnc_status);
        EXPECT_EQ(in.size, r.size);
        EXPECT_LE(in.read.capacity, 4096u);
    }
}

TEST(InputFile, OneTextForEachFailure) {
    input_file in;
    in.error = ENOENT;
    EXPECT_EQ(input_failure_text(input_cannot_read, in, "palette file", 1 << 30),
              "cannot read the palette file: No such file or directory");
    EXPECT_EQ(input_failure_text(input_too_large, in, "map file", std::uint64_t{1} << 30),
              "the map file is larger than 1 GiB");
    EXPECT_EQ(input_failure_text(input_too_large, in, "file", 1000), "the file is larger than 1000 bytes");
    EXPECT_EQ(input_failure_text(input_no_memory, in, "map file", 1 << 30),
              "not enough memory to read the map file");
    in.rnc_status = rnc_no_memory;
    EXPECT_EQ(input_failure_text(input_no_memory, in, "map file", 1 << 30),
              "not enough memory to unpack the map file");
    in.rnc_status = rnc_truncated;
    EXPECT_EQ(input_failure_text(input_unpack_failed, in, "tile block file", 1 << 30),
              "cannot unpack the tile block file: the file is cut short");
}

TEST(InputFile, TheOutputIsTheInputByIdentityNotByName) {
    namespace fs = std::filesystem;
    fixtures::scratch_dir dir;
    ASSERT_TRUE(dir.write("in", {1, 2, 3}));
    ASSERT_TRUE(dir.write("other", {1, 2, 3}));
    fs::create_symlink("in", dir.file("link"));
    fs::create_hard_link(dir.file("in"), dir.file("hard"));
    input_file in;
    ASSERT_EQ(read_input(dir.file("in").c_str(), whole_up_to(100), &in), input_ok);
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
    ASSERT_EQ(read_input("/dev/null", whole_up_to(100), &device), input_ok);
    EXPECT_FALSE(output_is_input(device, "/dev/null"));
}

}  // namespace
