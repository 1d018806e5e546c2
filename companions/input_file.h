// The one rule by which every companion program reads its inputs. An input is named by its argument: a
// file of any kind (regular, FIFO, device) or "-" for standard input; nothing is ever sought, so pipes
// and FIFOs read as files do. Each input is read only as far as its format needs, never to its end
// unless the format has no other bound: a palette its 768 bytes, a map its header, its offset table and
// up to the farthest column an entry points at, an RNC-compressed file its header and the packed size
// that the header gives, a PNG picture its signature and, when it has one, to its end, anything else (a
// tile block file) to its end. More than the limit the caller gives, of what the format needs, is refused
// as too large; a regular file is measured first, so that it is refused before it is read. When the
// input starts with the RNC signature and the caller asks for it, the input is unpacked in memory (with
// the key of a protected file) and the unpacked bytes stand in for it. Memory stays within the bytes read
// plus a few pages (the packed bytes are dropped once unpacked), whatever the input claims: the buffer grows
// as bytes come, in place where the system can move pages rather than copy them. The input's identity (device
// and inode) is kept so that a program can refuse an output that would replace it. One text per failure
// (input_failure_text) names the kind of file and the cause, for every program alike. Null arguments: a null
// argument gives input_cannot_read (EINVAL); a null record input_cannot_read.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "rnc.h"

// Results of the input operations.
inline constexpr int input_ok = 0;
inline constexpr int input_cannot_read = 1;    // `error` holds the system's errno
inline constexpr int input_too_large = 2;      // what the format needs is longer than the limit
inline constexpr int input_no_memory = 3;      // reading or unpacking (`rnc_status` is rnc_no_memory)
inline constexpr int input_unpack_failed = 4;  // `rnc_status` says why

// How far an input is read, by what it holds.
inline constexpr int input_whole = 0;    // to its end: a tile block file
inline constexpr int input_palette = 1;  // the 768 bytes of a palette
inline constexpr int input_map = 2;      // the header, the offset table and the columns of a map
inline constexpr int input_packed = 3;   // an RNC-compressed file, always unpacked: refused when it is none
inline constexpr int input_png = 4;      // a PNG picture: its 8-byte signature, and to its end after one

// What the caller asks of one input.
struct input_request {
    int kind = input_whole;
    std::uint64_t max_bytes = std::uint64_t{1} << 30;
    bool unpack = false;    // unpack the input in memory when it carries the RNC signature
    std::int32_t key = -1;  // the key of a protected RNC file; -1 for none
};

// Bytes read, in memory of their own that grows without copying; released with the record.
struct input_bytes {
    std::uint8_t* base = nullptr;
    std::size_t capacity = 0;  // bytes mapped at `base`
    input_bytes() = default;
    input_bytes(const input_bytes&) = delete;
    input_bytes& operator=(const input_bytes&) = delete;
    // Moved, the pages stay where they are, so that an input_file's `data` still points into them.
    input_bytes(input_bytes&& other) noexcept;
    input_bytes& operator=(input_bytes&& other) noexcept;
    ~input_bytes();
};

// One input as read, or unpacked.
struct input_file {
    const std::uint8_t* data = nullptr;  // `size` bytes, owned by the record; null for an empty input
    std::size_t size = 0;
    int error = 0;            // errno of a failure
    bool was_packed = false;  // the input carried the RNC signature and was unpacked
    int rnc_status = rnc_ok;  // the unpacker's result
    rnc_header packed{};      // the header of a packed input
    bool regular = false;     // a regular file, whose `device` and `inode` name it
    dev_t device = 0;
    ino_t inode = 0;
    input_bytes read;                          // the bytes read
    std::unique_ptr<std::uint8_t[]> unpacked;  // the unpacked bytes
};

// Reads the named input ("-" for standard input) as the request says: one of the input_ results. Only
// input_ok leaves data in the record.
[[nodiscard]] int read_input(const char* argument, const input_request& request, input_file* in);
// The same from an open descriptor, from its current position.
[[nodiscard]] int read_input_descriptor(int fd, const input_request& request, input_file* in);
// The message for a failed read, without the file's name: `what` names the kind of file ("palette
// file"), `max_bytes` is the limit that was asked for. "cannot read the palette file: No such file or
// directory", "the map file is larger than 1 GiB", "not enough memory to read the map file", "not enough
// memory to unpack the map file", "cannot unpack the map file: the file is cut short".
std::string input_failure_text(int status, const input_file& in, const char* what, std::uint64_t max_bytes);
// Whether the output argument ("-" for standard output) names the regular file the input was read
// from: compared by device and inode, so that two names of one file match and a name that cannot be
// looked up matches nothing.
bool output_is_input(const input_file& in, const char* output_argument);
// A named input's identity ("-": standard input) without reading it, for output_is_input before any
// input is read: `regular`, `device` and `inode` set when it is a regular file.
input_file input_identity(const char* argument);
