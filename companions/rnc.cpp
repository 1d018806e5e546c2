#include "rnc.h"

#include <array>
#include <cstring>
#include <new>

#include "common.h"
#include "fileio.h"

namespace {

// CRC-16/ARC tables for eight bytes at a time: table k gives the effect of a byte followed by k zeros.
using crc_tables = std::array<std::array<std::uint16_t, 256>, 8>;
constexpr crc_tables make_crc_tables() {
    crc_tables t{};
    for (std::uint32_t i = 0; i < 256; ++i) {
        std::uint32_t v = i;
        for (int k = 0; k < 8; ++k) v = (v & 1) ? (v >> 1) ^ 0xA001u : v >> 1;
        t[0][i] = static_cast<std::uint16_t>(v);
    }
    for (std::size_t k = 1; k < 8; ++k) {
        for (std::size_t i = 0; i < 256; ++i) {
            t[k][i] = static_cast<std::uint16_t>((t[k - 1][i] >> 8) ^ t[0][t[k - 1][i] & 0xFF]);
        }
    }
    return t;
}
constexpr crc_tables crc_table = make_crc_tables();

// The packed stream: bit units and raw bytes drawn from one run of bytes.
struct stream {
    const std::uint8_t* data;
    std::size_t pos;
    std::size_t end;
    std::uint32_t bits = 0;
    int count = 0;
    bool short_word_used = false;
    int error = rnc_ok;

    std::uint8_t raw_byte() {
        if (pos >= end) {
            error = rnc_corrupt;
            return 0;
        }
        return data[pos++];
    }
};

// Method 1: 16-bit little-endian units, bits from the least significant. The last word may lack its
// second byte, which then reads as 0, once, at the very end.
bool load_word_m1(stream& s) {
    if (s.pos + 2 <= s.end) {
        s.bits |= (s.data[s.pos] | std::uint32_t{s.data[s.pos + 1]} << 8) << s.count;
        s.pos += 2;
    } else if (s.pos + 1 == s.end && !s.short_word_used) {
        s.bits |= std::uint32_t{s.data[s.pos]} << s.count;
        s.pos += 1;
        s.short_word_used = true;
    } else {
        s.error = rnc_corrupt;
        return false;
    }
    s.count += 16;
    return true;
}

// n bits (at most 16), the first read the least significant. A word is loaded only when the bits
// in hand run out, so raw bytes keep their place right after the last word loaded.
inline std::uint32_t bits_m1(stream& s, int n) {
    if (s.count < n && !load_word_m1(s)) [[unlikely]]
        return 0;
    const std::uint32_t value = s.bits & ((1u << n) - 1);
    s.bits >>= n;
    s.count -= n;
    return value;
}

// The bits in hand followed by those of the next word, without loading it.
std::uint32_t peek_m1(const stream& s) {
    std::uint32_t next = 0;
    if (s.pos + 2 <= s.end)
        next = s.data[s.pos] | std::uint32_t{s.data[s.pos + 1]} << 8;
    else if (s.pos + 1 == s.end)
        next = s.data[s.pos];
    return s.bits | next << s.count;
}

// Method 2: byte units, bits from the most significant.
inline int bit_m2(stream& s) {
    if (s.count == 0) [[unlikely]] {
        if (s.pos >= s.end) {
            s.error = rnc_corrupt;
            return 0;
        }
        s.bits = s.data[s.pos++];
        s.count = 8;
    }
    --s.count;
    return static_cast<int>((s.bits >> s.count) & 1);
}

std::uint32_t bits_m2(stream& s, int n) {
    std::uint32_t value = 0;
    for (int i = 0; i < n; ++i) value = value << 1 | static_cast<std::uint32_t>(bit_m2(s));
    return value;
}

// A canonical Huffman table of at most 16 symbols with code lengths up to 15. Codes of up to
// fast_bits bits are found with one look-up of the next bits; longer ones bit by bit.
constexpr int fast_bits = 9;

struct huffman {
    int first_code[16] = {};   // first code of each length
    int count[16] = {};        // number of codes of each length
    int first_index[16] = {};  // where each length's symbols start in `symbols`
    std::uint8_t symbols[16] = {};
    int total = 0;
    // By the next fast_bits bits, least significant first: symbol + 1 and code length; 0 when the code is
    // longer or unused.
    std::uint8_t fast_symbol[1 << fast_bits] = {};
    std::uint8_t fast_length[1 << fast_bits] = {};
};

int read_table(stream& s, huffman& table) {
    table = huffman{};
    const auto n = static_cast<int>(bits_m1(s, 5));
    if (n > 16) return rnc_corrupt;
    int lengths[16] = {};
    for (int i = 0; i < n; ++i) lengths[i] = static_cast<int>(bits_m1(s, 4));
    if (s.error != rnc_ok) return s.error;
    int code = 0, index = 0;
    for (int len = 1; len < 16; ++len) {
        table.first_code[len] = code;
        table.first_index[len] = index;
        for (int sym = 0; sym < n; ++sym) {
            if (lengths[sym] != len) continue;
            table.symbols[index++] = static_cast<std::uint8_t>(sym);
            ++table.count[len];
            if (len <= fast_bits) {
                // The stream holds the code's first bit lowest: reverse it for the look-up.
                int reversed = 0;
                for (int b = 0; b < len; ++b) reversed |= ((code >> b) & 1) << (len - 1 - b);
                for (int at = reversed; at < (1 << fast_bits); at += 1 << len) {
                    table.fast_symbol[at] = static_cast<std::uint8_t>(sym + 1);
                    table.fast_length[at] = static_cast<std::uint8_t>(len);
                }
            }
            ++code;
        }
        if (code > (1 << len)) return rnc_corrupt;  // over-subscribed
        code <<= 1;
    }
    table.total = index;
    return rnc_ok;
}

inline int decode_symbol(stream& s, const huffman& table) {
    const std::uint32_t ahead = peek_m1(s) & ((1u << fast_bits) - 1);
    if (const int len = table.fast_length[ahead]; len != 0) {
        bits_m1(s, len);
        return s.error != rnc_ok ? -1 : table.fast_symbol[ahead] - 1;
    }
    int code = 0;
    for (int len = 1; len < 16; ++len) {
        code = code << 1 | static_cast<int>(bits_m1(s, 1));
        if (s.error != rnc_ok) return -1;
        const int offset = code - table.first_code[len];
        if (offset >= 0 && offset < table.count[len]) return table.symbols[table.first_index[len] + offset];
    }
    s.error = rnc_corrupt;  // a bit pattern that matches no code
    return -1;
}

// A value from a table: symbols 0 and 1 stand for themselves, symbol k for 2^(k-1) plus k-1 more bits.
inline std::uint32_t read_value(stream& s, const huffman& table) {
    if (table.total == 0) {
        s.error = rnc_corrupt;
        return 0;
    }
    const int symbol = decode_symbol(s, table);
    if (symbol < 0) return 0;
    if (symbol < 2) return static_cast<std::uint32_t>(symbol);
    return (1u << (symbol - 1)) | bits_m1(s, symbol - 1);
}

struct output {
    std::uint8_t* data;
    std::uint32_t pos;
    std::uint32_t size;
};

std::uint16_t rotate_right(std::uint16_t key) { return static_cast<std::uint16_t>(key >> 1 | key << 15); }

int copy_literals(stream& s, output& out, std::uint32_t n, std::uint16_t key) {
    if (n > out.size - out.pos) return rnc_corrupt;
    if (n > s.end - s.pos) return rnc_corrupt;
    if (key == 0) {
        std::memcpy(out.data + out.pos, s.data + s.pos, n);
    } else {
        for (std::uint32_t i = 0; i < n; ++i)
            out.data[out.pos + i] = s.data[s.pos + i] ^ static_cast<std::uint8_t>(key);
    }
    out.pos += n;
    s.pos += n;
    return rnc_ok;
}

// Copies a match from `distance` bytes back. The source may overlap what is being written: from a
// distance of eight on, eight-byte chunks never read a byte before it is written; closer, byte by byte.
inline int copy_match(output& out, std::uint32_t distance, std::uint32_t length) {
    if (distance == 0 || distance > out.pos || length > out.size - out.pos) return rnc_corrupt;
    std::uint8_t* dst = out.data + out.pos;
    const std::uint8_t* src = dst - distance;
    if (distance >= 8) {
        // Eight bytes at a time: each chunk reads only bytes written before it. The last chunk may
        // write up to seven bytes past the match, into the buffer's slack or what comes next.
        for (std::uint32_t i = 0; i < length; i += 8) std::memcpy(dst + i, src + i, 8);
    } else {
        for (std::uint32_t i = 0; i < length; ++i) dst[i] = src[i];
    }
    out.pos += length;
    return rnc_ok;
}

int unpack_method1(stream& s, output& out, std::uint16_t key, bool keyed) {
    bits_m1(s, 2);  // lock and key flags, already judged
    while (out.pos < out.size) {
        huffman literal_table, distance_table, length_table;
        for (huffman* table : {&literal_table, &distance_table, &length_table}) {
            if (const int status = read_table(s, *table); status != rnc_ok) return status;
        }
        const std::uint32_t runs = bits_m1(s, 16);
        if (s.error != rnc_ok) return s.error;
        if (runs == 0) return rnc_corrupt;
        for (std::uint32_t step = 0; step < runs; ++step) {
            const std::uint32_t literals = read_value(s, literal_table);
            if (s.error != rnc_ok) return s.error;
            if (literals > 0) {
                // Raw bytes follow the last word loaded; the bit buffer keeps its unused bits.
                if (const int status = copy_literals(s, out, literals, keyed ? key : 0); status != rnc_ok)
                    return status;
                if (keyed) key = rotate_right(key);
            }
            if (step + 1 == runs) break;
            const std::uint32_t distance = read_value(s, distance_table) + 1;
            const std::uint32_t length = read_value(s, length_table) + 2;
            if (s.error != rnc_ok) return s.error;
            if (const int status = copy_match(out, distance, length); status != rnc_ok) return status;
        }
    }
    return out.pos == out.size ? rnc_ok : rnc_corrupt;
}

inline std::uint32_t distance_m2(stream& s) {
    std::uint32_t high = 0;
    if (bit_m2(s) != 0) {
        const std::uint32_t a = static_cast<std::uint32_t>(bit_m2(s));
        if (bit_m2(s) != 0) {
            high = 4 + 2 * a + static_cast<std::uint32_t>(bit_m2(s));
            if (bit_m2(s) == 0) high = 2 * high + static_cast<std::uint32_t>(bit_m2(s));
        } else {
            high = a == 1 ? 1 : 2 + static_cast<std::uint32_t>(bit_m2(s));
        }
    }
    return high * 256 + s.raw_byte() + 1;
}

int unpack_method2(stream& s, output& out, std::uint16_t key, bool keyed) {
    bits_m2(s, 2);  // lock and key flags, already judged
    for (;;) {
        if (s.error != rnc_ok) return s.error;
        if (bit_m2(s) == 0) {
            if (const int status = copy_literals(s, out, 1, keyed ? key : 0); status != rnc_ok) return status;
            if (keyed) key = rotate_right(key);
            continue;
        }
        std::uint32_t length = 0, distance = 0;
        if (bit_m2(s) == 0) {  // 10: length code
            const std::uint32_t a = static_cast<std::uint32_t>(bit_m2(s));
            length = bit_m2(s) == 0 ? 4 + a : 6 + 2 * a + static_cast<std::uint32_t>(bit_m2(s));
            if (length == 9) {
                const std::uint32_t count = (bits_m2(s, 4) + 3) * 4;
                if (s.error != rnc_ok) return s.error;
                if (const int status = copy_literals(s, out, count, keyed ? key : 0); status != rnc_ok)
                    return status;
                if (keyed) key = rotate_right(key);
                continue;
            }
            distance = distance_m2(s);
        } else if (bit_m2(s) == 0) {  // 110: two bytes, short distance
            length = 2;
            distance = static_cast<std::uint32_t>(s.raw_byte()) + 1;
        } else if (bit_m2(s) == 0) {  // 1110: three bytes
            length = 3;
            distance = distance_m2(s);
        } else {  // 1111: a long match, or the end of a chunk
            const std::uint8_t c = s.raw_byte();
            if (s.error != rnc_ok) return s.error;
            if (c == 0) {
                const int more = bit_m2(s);
                if (s.error != rnc_ok) return s.error;
                if (more == 0) return out.pos == out.size ? rnc_ok : rnc_corrupt;
                continue;
            }
            length = std::uint32_t{c} + 8;
            distance = distance_m2(s);
        }
        if (s.error != rnc_ok) return s.error;
        if (const int status = copy_match(out, distance, length); status != rnc_ok) return status;
    }
}

}  // namespace

std::uint16_t rnc_crc16(const std::uint8_t* data, std::size_t length) {
    if (data == nullptr) return 0;
    std::uint32_t crc = 0;
    std::size_t i = 0;
    for (; i + 8 <= length; i += 8) {
        const std::uint8_t* p = data + i;
        crc ^= p[0] | std::uint32_t{p[1]} << 8;
        crc = crc_table[7][crc & 0xFF] ^ crc_table[6][crc >> 8] ^ crc_table[5][p[2]] ^ crc_table[4][p[3]] ^
              crc_table[3][p[4]] ^ crc_table[2][p[5]] ^ crc_table[1][p[6]] ^ crc_table[0][p[7]];
    }
    for (; i < length; ++i) {
        crc ^= data[i];
        crc = (crc >> 8) ^ crc_table[0][crc & 0xFF];
    }
    return static_cast<std::uint16_t>(crc);
}

int rnc_read_header(const std::uint8_t* data, std::size_t length, rnc_header* header) {
    if (header == nullptr || data == nullptr) return rnc_not_rnc;
    for (std::size_t i = 0; i < 3; ++i) {
        if (i >= length || data[i] != rnc_signature[i]) return rnc_not_rnc;
    }
    if (length < rnc_header_size) return rnc_truncated;
    header->method = data[3];
    header->unpacked_size = static_cast<std::uint32_t>(read_int32_be_buf(data + 4));
    header->packed_size = static_cast<std::uint32_t>(read_int32_be_buf(data + 8));
    header->unpacked_crc = static_cast<std::uint16_t>(read_int16_be_buf(data + 12));
    header->packed_crc = static_cast<std::uint16_t>(read_int16_be_buf(data + 14));
    header->leeway = data[16];
    header->chunks = data[17];
    return rnc_ok;
}

int rnc_unpack(const std::uint8_t* data, std::size_t length, rnc_result* result, std::int32_t key) {
    if (result == nullptr || (data == nullptr && length > 0)) return rnc_not_rnc;
    result->data.reset();
    result->size = 0;
    rnc_header& header = result->header;
    if (const int status = rnc_read_header(data, length, &header); status != rnc_ok) return status;
    if (header.method != 1 && header.method != 2) return rnc_not_rnc;
    if (header.unpacked_size > rnc_max_unpacked) return rnc_too_large;
    if (length - rnc_header_size < header.packed_size) return rnc_truncated;
    const std::uint8_t* packed = data + rnc_header_size;
    if (rnc_crc16(packed, header.packed_size) != header.packed_crc) return rnc_packed_crc_wrong;
    if (header.packed_size == 0) {
        if (header.unpacked_size != 0) return rnc_corrupt;
    } else {
        const std::uint8_t key_flag = header.method == 1 ? 0x02 : 0x40;
        if ((packed[0] & key_flag) != 0 && key < 0) return rnc_key_needed;
    }
    const bool keyed = header.packed_size > 0 && (packed[0] & (header.method == 1 ? 0x02 : 0x40)) != 0;

    // Eight bytes of slack for the match copy.
    std::unique_ptr<std::uint8_t[]> buffer(new (std::nothrow)
                                               std::uint8_t[header.unpacked_size + std::size_t{8}]);
    if (!buffer) return rnc_no_memory;
    output out{buffer.get(), 0, header.unpacked_size};
    stream s{packed, 0, header.packed_size};
    const auto key16 = static_cast<std::uint16_t>(key < 0 ? 0 : key);
    int status = rnc_ok;
    if (header.packed_size > 0) {
        status =
            header.method == 1 ? unpack_method1(s, out, key16, keyed) : unpack_method2(s, out, key16, keyed);
    } else if (header.unpacked_size != 0) {
        status = rnc_corrupt;
    }
    if (status != rnc_ok) return status;
    if (rnc_crc16(buffer.get(), out.size) != header.unpacked_crc) return rnc_unpacked_crc_wrong;
    result->data = std::move(buffer);
    result->size = out.size;
    return rnc_ok;
}

const char* rnc_status_text(int status) {
    switch (status) {
        case rnc_ok:
            return "unpacked";
        case rnc_not_rnc:
            return "not an RNC-compressed file of method 1 or 2";
        case rnc_truncated:
            return "the file is cut short";
        case rnc_packed_crc_wrong:
            return "the packed data's checksum is wrong";
        case rnc_unpacked_crc_wrong:
            return "the unpacked data's checksum is wrong";
        case rnc_key_needed:
            return "protected, key needed";
        case rnc_corrupt:
            return "the packed data is corrupt";
        case rnc_too_large:
            return "the unpacked size is larger than the limit of 256 MiB";
        case rnc_no_memory:
            return "not enough memory";
        default:
            return "unknown status";
    }
}
