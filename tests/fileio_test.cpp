// Byte order, bit tests and file lengths.
#include "fileio.h"

#include <gtest/gtest.h>

#include <cstdio>

#include "scratch.h"

namespace {

using fixtures::bytes;

// A stream over the given bytes in a temporary file.
file_handle stream_of(const bytes& data) {
    file_handle fp(std::tmpfile());
    std::fwrite(data.data(), 1, data.size(), fp.get());
    // The C standard asks for a repositioning between writing and reading the same stream; this
    // also puts the reader at the first byte.
    std::rewind(fp.get());
    return fp;
}

TEST(BufferReaders, CombineBytesInBothOrders) {
    struct row {
        const char* what;
        bytes in;
        // The 16-bit results are held in 32 bits because those readers do not extend the sign: FF
        // FF is 65535 and not -1. They look at the first two bytes of `in` alone.
        std::int32_t le32, be32, le16, be16;
    };
    const row rows[] = {
        {"four different bytes", {0x01, 0x02, 0x03, 0x04}, 0x04030201, 0x01020304, 0x0201, 0x0102},
        {"every bit set", {0xFF, 0xFF, 0xFF, 0xFF}, -1, -1, 65535, 65535},
        {"high bit in the last byte", {0x00, 0x00, 0x00, 0x80}, INT32_MIN, 0x80, 0, 0},
        {"high bit in the first byte", {0x80, 0x00, 0x00, 0x00}, 0x80, INT32_MIN, 0x80, 32768},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.what);
        EXPECT_EQ(read_int32_le_buf(r.in.data()), r.le32);
        EXPECT_EQ(read_int32_be_buf(r.in.data()), r.be32);
        EXPECT_EQ(read_int16_le_buf(r.in.data()), r.le16);
        EXPECT_EQ(read_int16_be_buf(r.in.data()), r.be16);
    }
    const std::uint8_t high = 0xF0;
    // A single byte is unsigned as well: 240, not -16.
    EXPECT_EQ(read_int8_buf(&high), 0xF0);
}

TEST(BufferWriters, StoreBytesInBothOrders) {
    // In hexadecimal this is 04030201, so every byte tells its own place.
    const std::int32_t v = 1 + 2 * 256 + 3 * 65536 + 4 * 16777216;
    std::uint8_t b[4] = {};
    write_int32_le_buf(b, v);
    EXPECT_EQ(bytes(b, b + 4), (bytes{1, 2, 3, 4}));
    write_int32_be_buf(b, v);
    EXPECT_EQ(bytes(b, b + 4), (bytes{4, 3, 2, 1}));
    // Only the low 16 bits are stored; the 3 and the 4 are dropped, and just two bytes of b are
    // compared.
    write_int16_le_buf(b, v);
    EXPECT_EQ(bytes(b, b + 2), (bytes{1, 2}));
    write_int16_be_buf(b, v);
    EXPECT_EQ(bytes(b, b + 2), (bytes{2, 1}));
    write_int32_le_buf(b, INT32_MIN);
    EXPECT_EQ(bytes(b, b + 4), (bytes{0, 0, 0, 0x80}));
}

TEST(StreamReaders, ReadBothOrdersAndEndOfFileValues) {
    const file_handle fp = stream_of({0x04, 0x03, 0x02, 0x01, 0xFF, 0xFF, 0x01, 0x80});
    EXPECT_EQ(read_int32_be_file(fp.get()), 0x04030201);
    // A read moves the stream on by exactly the size of its value.
    EXPECT_EQ(std::ftell(fp.get()), 4);
    EXPECT_EQ(read_int16_le_file(fp.get()), 65535);
    EXPECT_EQ(read_int16_be_file(fp.get()), 0x0180);
    // Nothing left: every missing byte counts as -1 with its weight.
    EXPECT_EQ(read_int32_le_file(fp.get()), -16843009);
    // -1 - 256 is -257, and with four missing bytes -1 - 256 - 65536 - 16777216 is -16843009. Both
    // byte orders give the same sum, since all the bytes are equal. -257 lies outside the 0 to
    // 65535 that two real bytes give.
    EXPECT_EQ(read_int16_le_file(fp.get()), -257);
    EXPECT_EQ(read_int32_be_file(fp.get()), -16843009);
    EXPECT_EQ(read_int16_be_file(fp.get()), -257);

    // One byte short of a whole value.
    const file_handle three = stream_of({0x01, 0x02, 0x03});
    // The missing byte is the highest one in this order, so it takes away 2^24.
    EXPECT_EQ(read_int32_le_file(three.get()), 0x030201 - 16777216);
}

TEST(StreamWriters, WriteLowBytesFirstAndReturnLastStatus) {
    file_handle fp(std::tmpfile());
    // The return value is that of the last byte written: here 2, the high byte of the low 16 bits,
    // and 0xFF for the -2 below.
    EXPECT_EQ(write_int16_le_file(fp.get(), 1 + 2 * 256 + 3 * 65536), 2);
    EXPECT_EQ(write_int32_le_file(fp.get(), -2), 0xFF);
    std::rewind(fp.get());
    std::uint8_t got[6] = {};
    ASSERT_EQ(std::fread(got, 1, 6, fp.get()), 6u);
    EXPECT_EQ(bytes(got, got + 6), (bytes{1, 2, 0xFE, 0xFF, 0xFF, 0xFF}));

    // A stream opened for reading only: every write fails, and the last one's -1 comes back.
    fixtures::scratch_dir dir;
    ASSERT_TRUE(dir.write("r", {0}));
    // The file has to exist, since "rb" does not create one.
    const file_handle ro(std::fopen(dir.file("r").c_str(), "rb"));
    EXPECT_EQ(write_int16_le_file(ro.get(), 7), -1);
    EXPECT_EQ(write_int32_le_file(ro.get(), 7), -1);
}

TEST(BitTests, NumberBitsFromTheLeastSignificant) {
    struct row {
        std::int16_t n;
        std::int16_t expected;
    };
    // Numbers outside 0 to 7 give 0, negative ones included; 32767 and -32768 are the ends of the
    // argument's type.
    for (const row r :
         {row{7, 1}, row{6, 0}, row{0, 0}, row{8, 0}, row{-1, 0}, row{32767, 0}, row{-32768, 0}}) {
        EXPECT_EQ(nth_bit(0x80, r.n), r.expected) << r.n;
    }
    EXPECT_EQ(nth_bit(0x01, 0), 1);

    // The four bytes count as one big-endian number: bits 0 to 7 are in the last byte and 24 to 31
    // in the first. So bit 0 comes from the 0x01, and bits 24 and 31 from the 0x81.
    const std::uint8_t word[4] = {0x81, 0x00, 0x00, 0x01};
    for (const row r : {row{0, 1}, row{24, 1}, row{31, 1}, row{1, 0}, row{8, 0}, row{30, 0}, row{32, 0},
                        row{-1, 0}, row{-32768, 0}}) {
        EXPECT_EQ(nth_bit_fourbytes(word, r.n), r.expected) << r.n;
    }
    const std::uint8_t second[4] = {0x00, 0x00, 0x01, 0x00};  // bit 8 is bit 0 of the byte at offset 2
    EXPECT_EQ(nth_bit_fourbytes(second, 8), 1);
}

TEST(FileLength, MeasuresNamedAndOpenFiles) {
    fixtures::scratch_dir dir;
    ASSERT_TRUE(dir.write("empty", {}));
    ASSERT_TRUE(dir.write("ten", bytes(10, 7)));
    // An empty file has the length 0, which is not the same answer as length_unknown.
    EXPECT_EQ(file_length(dir.file("empty").c_str()), 0);
    EXPECT_EQ(file_length(dir.file("ten").c_str()), 10);
    EXPECT_EQ(file_length(dir.file("missing").c_str()), length_unknown);
    EXPECT_EQ(file_length(dir.path().c_str()), length_unknown);  // a directory cannot be measured as a file
    EXPECT_EQ(file_length_opened(nullptr), length_unknown);

    const file_handle fp = open_file_read(dir.file("ten").c_str());
    ASSERT_TRUE(fp);
    // Measuring must leave the stream where it was, so the test starts from a position that is
    // neither the start nor the end.
    std::fseek(fp.get(), 3, SEEK_SET);
    EXPECT_EQ(file_length_opened(fp.get()), 10);
    EXPECT_EQ(std::ftell(fp.get()), 3);
}

TEST(FileLength, RefusesLengthsBeyondThirtyTwoBits) {
    fixtures::scratch_dir dir;
    const std::string path = dir.file("sparse");
    // 2147483649 bytes, two more than a signed 32-bit length can hold; being sparse, the file
    // takes up hardly any disk space.
    ASSERT_TRUE(fixtures::write_sparse_file(path, (std::int64_t{1} << 31) + 1));
    EXPECT_EQ(file_length(path.c_str()), length_unknown);
    const file_handle fp = open_file_read(path.c_str());
    // The 64-bit variant gives the true length of the same file, so it is the size that the 32-bit
    // one refuses and not the file.
    EXPECT_EQ(file_length_opened64(fp.get()), (std::int64_t{1} << 31) + 1);
}

}  // namespace
