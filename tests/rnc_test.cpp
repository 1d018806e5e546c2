// Unpacking RNC methods 1 and 2: the sample files, and damaged streams.
#include "rnc.h"

#include <gtest/gtest.h>

#include <string>

#include "fileio.h"
#include "fixtures.h"
#include "samples.h"
#include "scratch.h"

namespace {

using fixtures::bytes;
using fixtures::load_rnc_sample;

// Hands the whole buffer to rnc_unpack, bytes after the stream included. The default key of -1
// means that no key is given: a keyed file then ends in rnc_key_needed. Tests reuse one result
// object over several calls, so each call has to leave it describing that call alone.
int unpack(const bytes& file, rnc_result& result, std::int32_t key = -1) {
    return rnc_unpack(file.data(), file.size(), &result, key);
}

// 0xBB3D is the well-known check value of CRC-16/ARC for these nine digits, so a change of
// polynomial, bit order or start value shows up here. The empty case must give 0 without touching
// the null pointer.
TEST(RncCrc, CheckValue) {
    const std::string check = "123456789";
    EXPECT_EQ(rnc_crc16(reinterpret_cast<const std::uint8_t*>(check.data()), check.size()), 0xBB3D);
    EXPECT_EQ(rnc_crc16(nullptr, 0), 0);
}

TEST(RncSamples, UnpackToTheirOriginals) {
    bytes original;
    ASSERT_TRUE(load_rnc_sample("alice29.raw", original));
    // The comparisons below read up to 152089 bytes of the original with no bounds check of their
    // own, so its length has to be settled first. The 1003-byte sample is compared with the start
    // of the same text.
    ASSERT_EQ(original.size(), 152089u);
    struct row {
        const char* file;
        std::size_t size;
        std::uint8_t method;
    };
    for (const row r : {row{"alice29.rnc1", 152089, 1}, row{"alice29.rnc2", 152089, 2},
                        row{"alice_1003_shortword.rnc1", 1003, 1}}) {
        SCOPED_TRACE(r.file);
        bytes file;
        ASSERT_TRUE(load_rnc_sample(r.file, file));
        rnc_result result;
        ASSERT_EQ(unpack(file, result), rnc_ok);
        EXPECT_EQ(result.header.method, r.method);
        // Asserted rather than expected, because the comparison on the next line reads r.size
        // bytes from the result.
        ASSERT_EQ(result.size, r.size);
        EXPECT_TRUE(std::equal(result.data.get(), result.data.get() + r.size, original.begin()));
    }
}

TEST(RncSamples, KeyedFilesNeedTheirKey) {
    bytes original;
    ASSERT_TRUE(load_rnc_sample("alice29.raw", original));
    for (const char* name : {"alice_3000_key1234.rnc1", "alice_3000_key1234.rnc2"}) {
        bytes file;
        ASSERT_TRUE(load_rnc_sample(name, file));
        rnc_result result;
        EXPECT_EQ(unpack(file, result), rnc_key_needed) << name;
        EXPECT_EQ(result.data, nullptr);
        ASSERT_EQ(unpack(file, result, 0x1234), rnc_ok) << name;
        ASSERT_EQ(result.size, 3000u);
        EXPECT_TRUE(std::equal(result.data.get(), result.data.get() + 3000, original.begin())) << name;
        // The packed CRC covers the bytes as stored, so it still matches under a wrong key.
        // Decoding runs to its end with the wrong literals, and only the CRC of the output gives
        // the mistake away.
        EXPECT_EQ(unpack(file, result, 0x1235), rnc_unpacked_crc_wrong) << name;
    }
}

// Rewrites the packed CRC after a change to the stream, so that the decoder itself meets the damage.
bytes with_packed_crc(bytes file) {
    // The header takes 18 bytes, with the packed size big-endian at offset 8, the packed CRC at 14
    // and the stream from 18 on. The size field must be intact and the stream must lie wholly
    // within the file, or the CRC reads past the buffer. The file comes by value, so the caller's
    // copy keeps its old CRC.
    const std::uint32_t packed = static_cast<std::uint32_t>(read_int32_be_buf(&file[8]));
    write_int16_be_buf(&file[14], rnc_crc16(&file[18], packed));
    return file;
}

TEST(RncDamage, EachFaultHasItsStatus) {
    bytes m1, m2;
    ASSERT_TRUE(load_rnc_sample("alice_1003_shortword.rnc1", m1));
    ASSERT_TRUE(load_rnc_sample("alice29.rnc2", m2));
    // Takes the file by value, so m1 and m2 stay whole for the rows that follow. The offset must
    // lie inside the file.
    const auto changed = [](bytes f, std::size_t at, std::uint8_t v) {
        f[at] = v;
        return f;
    };
    const auto cut = [](const bytes& f, std::size_t n) {
        return bytes(f.begin(), f.begin() + static_cast<std::ptrdiff_t>(n));
    };
    bytes extra = m2;
    extra.insert(extra.end(), {1, 2, 3, 4, 5});
    bytes big = m1;
    // One byte over the limit, so a check written with the wrong comparison would let it through.
    // The sizes sit in the header, outside the packed CRC, which is why this and the other size
    // changes need no new CRC.
    write_int32_be_buf(&big[4], static_cast<std::int32_t>(rnc_max_unpacked + 1));
    bytes past = m1;
    write_int32_be_buf(&past[8], 100000);
    bytes no_chunks = m2;
    // Byte 17 is the header's chunk count. The row expects success, so the decoder must not stop
    // or fail because of it.
    no_chunks[17] = 0;
    bytes smaller = m1;
    // The stream yields 1003 bytes, three more than now stated; the next case states 152090 where
    // the stream yields 152089. Output that runs over and output that falls short both count as
    // corrupt.
    write_int32_be_buf(&smaller[4], 1000);
    bytes larger = m2;
    write_int32_be_buf(&larger[4], 152090);
    struct row {
        const char* what;
        bytes file;
        int expected;
    };
    // The key flag is the second bit of the stream in both methods. Method 1 reads from the least
    // significant bit, so its mask is 0x02; method 2 reads from the most significant, so its mask
    // is 0x40. These two rows need a new packed CRC, or they would end in rnc_packed_crc_wrong
    // like the row with flipped bits.
    const row rows[] = {
        {"empty", {}, rnc_not_rnc},
        {"other signature", changed(m1, 0, 'X'), rnc_not_rnc},
        {"header cut short", cut(m1, 17), rnc_truncated},
        {"signature alone", cut(m1, 3), rnc_truncated},
        {"unknown method", changed(m1, 3, 3), rnc_not_rnc},
        {"archive method", changed(m1, 3, 0x41), rnc_not_rnc},
        {"packed size past the end", past, rnc_truncated},
        {"stream cut short", cut(m2, m2.size() - 1), rnc_truncated},
        {"stated size above the limit", big, rnc_too_large},
        {"packed crc wrong", changed(m1, 14, static_cast<std::uint8_t>(m1[14] ^ 1)), rnc_packed_crc_wrong},
        {"unpacked crc wrong", changed(m1, 12, static_cast<std::uint8_t>(m1[12] ^ 0x80)),
         rnc_unpacked_crc_wrong},
        {"bits flipped in the stream", changed(m1, 100, static_cast<std::uint8_t>(m1[100] ^ 0x10)),
         rnc_packed_crc_wrong},
        {"chunk count 0 is still valid", no_chunks, rnc_ok},
        {"bytes after the stream ignored", extra, rnc_ok},
        {"stated size smaller than the stream", smaller, rnc_corrupt},
        {"stated size larger than the stream", larger, rnc_corrupt},
        {"key flag set, method 1", with_packed_crc(changed(m1, 18, static_cast<std::uint8_t>(m1[18] | 0x02))),
         rnc_key_needed},
        {"key flag set, method 2", with_packed_crc(changed(m2, 18, static_cast<std::uint8_t>(m2[18] | 0x40))),
         rnc_key_needed},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.what);
        rnc_result result;
        EXPECT_EQ(unpack(r.file, result), r.expected);
        // Data is handed out exactly when the status is rnc_ok, so a caller never gets partial
        // output from a failed unpack.
        EXPECT_EQ(result.data != nullptr, r.expected == rnc_ok);
        EXPECT_NE(std::string(rnc_status_text(r.expected)), "unknown status");
    }
}

TEST(RncDamage, FlippedBitsWithAFixedCrcNeverCrashOrPassAsSuccess) {
    // With the packed CRC rewritten, a flipped bit reaches the decoder: it must end in a clean status,
    // and a success must still match the unpacked CRC.
    for (const char* name : {"alice_1003_shortword.rnc1", "alice29.rnc2"}) {
        bytes file;
        ASSERT_TRUE(load_rnc_sample(name, file));
        const std::size_t limit = std::min<std::size_t>(file.size(), 700);
        // Starts at the first stream byte, leaving the header and thus the packed size that
        // with_packed_crc relies on. Steps of 3 with bit at % 8 go through all eight bit
        // positions: bytes 18, 21, 24 and 27 flip bits 2, 5, 0 and 3. The limit of 700 keeps it to
        // at most 228 unpackings a file.
        for (std::size_t at = 18; at < limit; at += 3) {
            bytes damaged = file;
            damaged[at] ^= static_cast<std::uint8_t>(1u << (at % 8));
            rnc_result result;
            const int status = unpack(with_packed_crc(damaged), result);
            // The header is untouched and the packed CRC is right, so the statuses for a bad
            // signature, size, length or packed CRC would be errors here.
            EXPECT_TRUE(status == rnc_ok || status == rnc_corrupt || status == rnc_unpacked_crc_wrong ||
                        status == rnc_key_needed)
                << name << " byte " << at << " status " << status;
            if (status == rnc_ok) {
                EXPECT_EQ(rnc_crc16(result.data.get(), result.size), result.header.unpacked_crc);
            }
        }
    }
}

// Hand-made method-2 streams: literals, a match and the end marker.
bytes method2_file(const bytes& packed, const bytes& unpacked) {
    // Sizes and both CRCs are filled in from the arguments, so the header agrees with them and
    // only the stream's contents decide the outcome. The last byte is the chunk count, 1.
    bytes file = {'R', 'N', 'C', 2, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
    write_int32_be_buf(&file[4], static_cast<std::int32_t>(unpacked.size()));
    write_int32_be_buf(&file[8], static_cast<std::int32_t>(packed.size()));
    write_int16_be_buf(&file[12], rnc_crc16(unpacked.data(), unpacked.size()));
    write_int16_be_buf(&file[14], rnc_crc16(packed.data(), packed.size()));
    file.insert(file.end(), packed.begin(), packed.end());
    return file;
}

TEST(RncDamage, MatchesMayNotReachBeforeTheStart) {
    // Byte 0 holds the bits 00 (flags), 0 (one literal: raw byte 'A'), 110 (a two-byte match whose
    // distance byte 0 follows) and the first two bits of 1111; byte 3 holds the other two, then the
    // chunk's end (raw byte c = 0 at byte 4) is followed by the bit 0: the end of the stream.
    const bytes good = {0x1B, 'A', 0x00, 0xC0, 0x00};
    rnc_result result;
    // The match has distance 1 and length 2, so it overlaps its own output: the third 'A' is
    // copied from the second, which the same match has just written. A copy that took both bytes
    // at once would read one not yet written.
    ASSERT_EQ(unpack(method2_file(good, {'A', 'A', 'A'}), result), rnc_ok);
    EXPECT_EQ(bytes(result.data.get(), result.data.get() + 3), (bytes{'A', 'A', 'A'}));
    // A distance of 2 with one byte written reaches before the start.
    const bytes before = {0x1B, 'A', 0x01, 0xC0, 0x00};
    EXPECT_EQ(unpack(method2_file(before, {'A', 'A', 'A'}), result), rnc_corrupt);
    // No end marker before the data runs out.
    const bytes endless = {0x1B, 'A', 0x00};
    EXPECT_EQ(unpack(method2_file(endless, {'A', 'A', 'A'}), result), rnc_corrupt);
    // An empty file of method 2 with no stream at all.
    EXPECT_EQ(unpack(method2_file({}, {}), result), rnc_ok);
    // The same result object held three bytes after the first call, so the size has to be set even
    // when there is no output.
    EXPECT_EQ(result.size, 0u);
}

// Method-1 streams bit by bit: fields least significant bit first into 16-bit little-endian words.
struct method1_bits {
    bytes out;
    // Bits filled in the last word. Starting at 16 makes the first bit add a word, and words are
    // added only when a bit needs one, so no empty word trails the stream.
    int used = 16;
    void field(std::uint32_t value, int n) {
        for (int i = 0; i < n; ++i) {
            if (used == 16) {
                out.insert(out.end(), {0, 0});
                used = 0;
            }
            // The word is found from the end of out: with used = 9 the bit goes into its second
            // byte under mask 0x02. Once a raw byte has been appended to out, no more fields may
            // be added while the word is part full.
            if ((value >> i) & 1)
                out[out.size() - 2 + used / 8] |= static_cast<std::uint8_t>(1u << (used % 8));
            ++used;
        }
    }
};

bytes method1_file(const bytes& packed, std::uint32_t unpacked_size) {
    // The unpacked CRC at offset 12 stays 0. Rows that must fail stop before it matters; a caller
    // expecting success has to write it.
    bytes file = {'R', 'N', 'C', 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
    write_int32_be_buf(&file[4], static_cast<std::int32_t>(unpacked_size));
    write_int32_be_buf(&file[8], static_cast<std::int32_t>(packed.size()));
    write_int16_be_buf(&file[14], rnc_crc16(packed.data(), packed.size()));
    file.insert(file.end(), packed.begin(), packed.end());
    return file;
}

TEST(RncDamage, BrokenMethodOneTables) {
    struct row {
        const char* what;
        std::vector<std::pair<std::uint32_t, int>> fields;  // value, bit count
        int expected;
    };
    // Literal table of one symbol of length 1 (code 0), empty distance and length tables, one run.
    const std::vector<std::pair<std::uint32_t, int>> one_symbol = {{0, 2}, {1, 5}, {1, 4},
                                                                   {0, 5}, {0, 5}, {1, 16}};
    auto with = [&](std::vector<std::pair<std::uint32_t, int>> tail) {
        auto f = one_symbol;
        f.insert(f.end(), tail.begin(), tail.end());
        return f;
    };
    // One_symbol has only code 0, so a bit of 1 matches nothing, and a bit of 0 gives symbol 0, a
    // run of no literals, while the header states one byte. The over-subscribed table asks for
    // three codes of length 1 where only 0 and 1 exist.
    const row rows[] = {
        {"a table of 17 entries", {{0, 2}, {17, 5}}, rnc_corrupt},
        {"a code that matches nothing", with({{1, 1}}), rnc_corrupt},
        {"a chunk with no literal run", {{0, 2}, {1, 5}, {1, 4}, {0, 5}, {0, 5}, {0, 16}}, rnc_corrupt},
        {"an over-subscribed table", {{0, 2}, {3, 5}, {1, 4}, {1, 4}, {1, 4}}, rnc_corrupt},
        {"a run of zero literals and no output", with({{0, 1}}), rnc_corrupt},
    };
    for (const auto& r : rows) {
        method1_bits bits;
        for (const auto& [value, n] : r.fields) bits.field(value, n);
        rnc_result result;
        EXPECT_EQ(unpack(method1_file(bits.out, 1), result), r.expected) << r.what;
    }
    // The same table decoding symbol 1 as a run of one literal byte, which follows the word: success.
    method1_bits good;
    for (const auto& [value, n] : std::vector<std::pair<std::uint32_t, int>>{
             {0, 2}, {2, 5}, {1, 4}, {1, 4}, {0, 5}, {0, 5}, {1, 16}, {1, 1}}) {
        good.field(value, n);
    }
    // The fields take 42 bits, so three words or 6 bytes, with 10 bits used in the last. The
    // literal is a raw byte after that word, not part of the bit stream.
    good.out.push_back('Z');
    bytes file = method1_file(good.out, 1);
    const std::uint8_t z = 'Z';
    write_int16_be_buf(&file[12], rnc_crc16(&z, 1));
    rnc_result result;
    ASSERT_EQ(unpack(file, result), rnc_ok);
    EXPECT_EQ(result.data[0], 'Z');
}

}  // namespace
