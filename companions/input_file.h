// Input files of the companion programs, read whole into memory: a named file, or standard input for
// "-" (read to its end, so a pipe works), with the system's reason for every failure and the file's
// identity, so that a program can refuse to replace its own input.
// Null arguments: a null path or record gives input_cannot_read (EINVAL).
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <memory>

// Results of the input operations.
inline constexpr int input_ok = 0;
inline constexpr int input_cannot_read = 1;  // `error` holds the system's errno
inline constexpr int input_too_large = 2;    // longer than the caller's limit; nothing is kept
inline constexpr int input_no_memory = 3;

// One input, read whole.
struct input_file {
    std::unique_ptr<std::uint8_t[]> data;  // `size` bytes; null for an empty input
    std::size_t size = 0;
    int error = 0;         // errno of a failure
    bool regular = false;  // a regular file, whose `device` and `inode` name it
    dev_t device = 0;
    ino_t inode = 0;
};

// Reads the whole file, or standard input for "-", up to max_bytes: one of the input_ results.
[[nodiscard]] int read_input_argument(const char* argument, std::uint64_t max_bytes, input_file* in);
// Reads the open descriptor from its current position to its end: one of the input_ results.
[[nodiscard]] int read_input_descriptor(int fd, std::uint64_t max_bytes, input_file* in);
// Whether the output argument ("-" for standard output) names the regular file the input was read
// from: compared by device and inode, so that two names of one file match and a name that cannot be
// looked up matches nothing.
bool output_is_input(const input_file& in, const char* output_argument);
// A named input's identity ("-": standard input) without reading it, for output_is_input before any
// input is read: `regular`, `device` and `inode` set when it is a regular file.
input_file input_identity(const char* argument);
