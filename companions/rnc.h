// Unpacking RNC-compressed data (PRO-PACK methods 1 and 2) held in memory.
// Null arguments: null data or a null header or result record gives rnc_not_rnc; null data has the
// CRC of no bytes, 0.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

// Results of rnc_unpack.
inline constexpr int rnc_ok = 0;
inline constexpr int rnc_not_rnc = 1;    // no RNC signature, or a method other than 1 and 2
inline constexpr int rnc_truncated = 2;  // the header or the packed data is cut short
inline constexpr int rnc_packed_crc_wrong = 3;
inline constexpr int rnc_unpacked_crc_wrong = 4;
inline constexpr int rnc_key_needed = 5;  // the literals are encrypted and no key was given
inline constexpr int rnc_corrupt = 6;     // the stream does not decode to the stated size
inline constexpr int rnc_too_large = 7;   // the stated size is above rnc_max_unpacked
inline constexpr int rnc_no_memory = 8;

inline constexpr std::size_t rnc_header_size = 18;
// The largest unpacked size accepted, checked before anything is allocated.
inline constexpr std::uint32_t rnc_max_unpacked = 256u << 20;

struct rnc_header {
    std::uint8_t method;
    std::uint32_t unpacked_size;
    std::uint32_t packed_size;
    std::uint16_t unpacked_crc;
    std::uint16_t packed_crc;
    std::uint8_t leeway;
    std::uint8_t chunks;
};

// What an unpack produced: the output buffer owns unpacked_size bytes on success.
struct rnc_result {
    rnc_header header;
    std::unique_ptr<std::uint8_t[]> data;
    std::uint32_t size;
};

// Reads the 18-byte header: rnc_ok, rnc_not_rnc or rnc_truncated.
[[nodiscard]] int rnc_read_header(const std::uint8_t* data, std::size_t length, rnc_header* header);
// Unpacks the RNC stream at the start of the data; bytes after the stream are ignored. A key of -1
// means none; 0..65535 decrypts a protected file. Gives one of the rnc_ results; only rnc_ok leaves
// output in the result.
[[nodiscard]] int rnc_unpack(const std::uint8_t* data, std::size_t length, rnc_result* result,
                             std::int32_t key = -1);
// CRC-16/ARC of the bytes, as RNC files store it.
std::uint16_t rnc_crc16(const std::uint8_t* data, std::size_t length);
// A short text for each result, for messages; "unknown status" for a value that is none of them.
const char* rnc_status_text(int status);
