// Byte order, bit tests and file lengths: the small helpers every file format of the tool stands on.
// Null arguments: a null stream reads as the end of a file (every byte -1) and writes nothing (-1), a null
// buffer reads as zeros and takes no bytes, a null path cannot be opened.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <memory>

// glibc's <fcntl.h> declares a struct file_handle (for name_to_handle_at) whose name the stream holder
// below takes; included here under another name, later includes of it change nothing.
#define file_handle glibc_file_handle
#include <fcntl.h>
#undef file_handle

// Closes a C stream when the owner goes out of scope.
struct file_closer {
    void operator()(std::FILE* fp) const noexcept;
};
using file_handle = std::unique_ptr<std::FILE, file_closer>;

// Results of the operations that either work or do not: closing a written stream, the BMP and PNG stream
// writers and the output-file functions.
inline constexpr int io_ok = 0;
inline constexpr int io_failed = 1;

// Opens a regular file for binary reading; null when it cannot be opened or is a directory.
file_handle open_file_read(const char* path);
// Closes the stream and reports whether every write reached the file: io_ok, or io_failed when any
// write or the close failed (also for a null stream).
[[nodiscard]] int close_file_checked(file_handle fp);

// Asks the system to map in the pages of [bytes, bytes + count) now, in one call: on some machines the
// first touch of each fresh page costs several times more than this. Only a hint: on systems without
// it, or for memory it cannot map in, it does nothing.
void prefault_memory(void* bytes, std::size_t count);

// Work split by index, for loaders that can use threads their caller has: run_all calls
// job(context, index) for every index from 0 to count - 1, in any order and perhaps on several threads
// at once, and returns when all have run. A null run_all stands for the caller's thread alone.
struct index_runner {
    void (*run_all)(void* self, std::int64_t count, void (*job)(void* context, std::int64_t index),
                    void* context);
    void* self;
};
// Runs the jobs with the runner, or one after another when it has no run_all.
void run_indexes(const index_runner& runner, std::int64_t count,
                 void (*job)(void* context, std::int64_t index), void* context);

// Little-endian stream writers: the result is that of the last single-character write (the byte, or -1).
int write_int16_le_file(std::FILE* fp, std::int32_t value);
int write_int32_le_file(std::FILE* fp, std::int32_t value);
// Buffer writers; the 16-bit ones keep the low 16 bits of the value.
void write_int16_le_buf(std::uint8_t* buf, std::int32_t value);
void write_int32_le_buf(std::uint8_t* buf, std::int32_t value);
void write_int16_be_buf(std::uint8_t* buf, std::int32_t value);
void write_int32_be_buf(std::uint8_t* buf, std::int32_t value);

// Stream readers: a byte past the end counts as -1 with its weight (-16843009 and -257 at the end).
std::int32_t read_int32_le_file(std::FILE* fp);
std::int32_t read_int16_le_file(std::FILE* fp);
std::int32_t read_int32_be_file(std::FILE* fp);
std::int32_t read_int16_be_file(std::FILE* fp);
// Buffer readers; the 16-bit ones give 0..65535.
std::int32_t read_int32_le_buf(const std::uint8_t* buf);
std::int32_t read_int16_le_buf(const std::uint8_t* buf);
std::int32_t read_int32_be_buf(const std::uint8_t* buf);
std::int32_t read_int16_be_buf(const std::uint8_t* buf);
// The byte at the address, unsigned.
std::uint8_t read_int8_buf(const std::uint8_t* buf);

// Bit n (0 least significant) of a byte; 0 for n outside 0..7.
std::int16_t nth_bit(std::uint8_t byte, std::int16_t n);
// Bit n of the big-endian 32-bit word at the address; 0 for n outside 0..31. Reads only that bit's byte.
std::int16_t nth_bit_fourbytes(const std::uint8_t* buf, std::int16_t n);

// The length of a file that cannot be opened or measured.
inline constexpr std::int32_t length_unknown = -1;

// Length of the named file in bytes; length_unknown when it cannot be opened or measured, or is longer
// than 2^31 - 1.
std::int32_t file_length(const char* path);
// Length of the file behind an open stream, position kept; length_unknown as above.
std::int32_t file_length_opened(std::FILE* fp);
// The same without the 32-bit limit: length_unknown only when the length cannot be taken.
std::int64_t file_length_opened64(std::FILE* fp);

// Results of the whole-file readers.
inline constexpr int whole_read_ok = 0;
inline constexpr int whole_read_failed = 1;     // cannot be opened, measured or read in full
inline constexpr int whole_read_too_large = 2;  // longer than the limit; nothing was read
inline constexpr int whole_read_no_memory = 3;

// Reads the whole file behind the stream, from its start, with one read, if it holds at most
// max_bytes: one of the whole_read_ results; the buffer and size are set only on success (a null
// stream, buffer or size gives whole_read_failed).
[[nodiscard]] int read_whole_stream(std::FILE* fp, std::uint64_t max_bytes,
                                    std::unique_ptr<std::uint8_t[]>* data, std::size_t* size);
// The same for a named file.
[[nodiscard]] int read_whole_file(const char* path, std::uint64_t max_bytes,
                                  std::unique_ptr<std::uint8_t[]>* data, std::size_t* size);
