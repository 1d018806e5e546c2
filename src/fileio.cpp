/*
 * Converts 16- and 32-bit integers to and from either byte order, on streams and in buffers, and
 * measures and loads files. The stream conversions go byte by byte through next_byte and put_byte,
 * so a null stream is handled in those two places. Loading a file chains opening, measuring,
 * allocating, prefaulting and a single read, and hands out the buffer only once that read is
 * complete. Nothing is remembered between calls except what the stream itself holds: its position
 * and its error flag.
 */
#include "fileio.h"

#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <limits>
#include <new>
#include <utility>

void file_closer::operator()(std::FILE* fp) const noexcept {
    if (fp != nullptr) std::fclose(fp);
}

file_handle open_file_read(const char* path) {
    if (path == nullptr) return nullptr;
    file_handle fp(std::fopen(path, "rb"));
    if (!fp) return nullptr;
    // fopen happily opens a directory for reading; every read then fails, so refuse it here.
    struct stat info {};
    // Only directories are refused: if fstat itself fails, the stream is still returned. A pipe
    // also passes here, but then fails in file_length_opened64 because it cannot seek.
    if (fstat(fileno(fp.get()), &info) == 0 && S_ISDIR(info.st_mode)) {
        errno = EISDIR;
        return nullptr;
    }
    return fp;
}

int close_file_checked(file_handle fp) {
    if (!fp) return io_failed;
    // Must be read before fclose, which ends the stream. The flag also remembers earlier failed
    // writes whose results the caller ignored.
    const bool stream_failed = std::ferror(fp.get()) != 0;
    // fclose flushes the remaining buffered bytes, so a full disk may show up only here. release()
    // gives up ownership first, or file_closer would close the stream a second time.
    const bool close_failed = std::fclose(fp.release()) != 0;
    return (stream_failed || close_failed) ? io_failed : io_ok;
}

namespace {

// One single-character read; a null stream is at its end.
int next_byte(std::FILE* fp) { return fp == nullptr ? EOF : std::fgetc(fp); }

// One single-character write; a null stream takes nothing.
int put_byte(std::FILE* fp, std::uint32_t byte) {
    // The mask lets callers pass a shifted value with higher bits still set: 0x1234 writes 0x34.
    return fp == nullptr ? EOF : std::fputc(static_cast<int>(byte & 0xFFu), fp);
}

// Bytes are combined as unsigned 32-bit values so that the -1 of a failed read wraps like the
// 32-bit sum it stands for, without signed overflow.
std::uint32_t next_byte_weighted(std::FILE* fp, int shift) {
    return static_cast<std::uint32_t>(next_byte(fp)) << shift;
}

}  // namespace

// A failure of the first byte does not show in the result, but it sets the stream's error flag,
// which close_file_checked tests.
int write_int16_le_file(std::FILE* fp, std::int32_t value) {
    const auto v = static_cast<std::uint32_t>(value);
    put_byte(fp, v);
    return put_byte(fp, v >> 8);
}

int write_int32_le_file(std::FILE* fp, std::int32_t value) {
    const auto v = static_cast<std::uint32_t>(value);
    put_byte(fp, v);
    put_byte(fp, v >> 8);
    put_byte(fp, v >> 16);
    return put_byte(fp, v >> 24);
}

void write_int16_le_buf(std::uint8_t* buf, std::int32_t value) {
    if (buf == nullptr) return;
    const auto v = static_cast<std::uint32_t>(value);
    buf[0] = static_cast<std::uint8_t>(v);
    buf[1] = static_cast<std::uint8_t>(v >> 8);
}

void write_int32_le_buf(std::uint8_t* buf, std::int32_t value) {
    if (buf == nullptr) return;
    const auto v = static_cast<std::uint32_t>(value);
    buf[0] = static_cast<std::uint8_t>(v);
    buf[1] = static_cast<std::uint8_t>(v >> 8);
    buf[2] = static_cast<std::uint8_t>(v >> 16);
    buf[3] = static_cast<std::uint8_t>(v >> 24);
}

void write_int16_be_buf(std::uint8_t* buf, std::int32_t value) {
    if (buf == nullptr) return;
    const auto v = static_cast<std::uint32_t>(value);
    buf[0] = static_cast<std::uint8_t>(v >> 8);
    buf[1] = static_cast<std::uint8_t>(v);
}

void write_int32_be_buf(std::uint8_t* buf, std::int32_t value) {
    if (buf == nullptr) return;
    const auto v = static_cast<std::uint32_t>(value);
    buf[0] = static_cast<std::uint8_t>(v >> 24);
    buf[1] = static_cast<std::uint8_t>(v >> 16);
    buf[2] = static_cast<std::uint8_t>(v >> 8);
    buf[3] = static_cast<std::uint8_t>(v);
}

// Separate statements fix the order of the reads; within one expression the calls could run in any
// order. A file holding just the byte 1 gives 1 - 256 - 65536 - 16777216 = -16843007.
std::int32_t read_int32_le_file(std::FILE* fp) {
    std::uint32_t sum = next_byte_weighted(fp, 0);
    sum += next_byte_weighted(fp, 8);
    sum += next_byte_weighted(fp, 16);
    sum += next_byte_weighted(fp, 24);
    return static_cast<std::int32_t>(sum);
}

std::int32_t read_int16_le_file(std::FILE* fp) {
    const int b0 = next_byte(fp);
    const int b1 = next_byte(fp);
    // Multiplied rather than shifted because b1 may be -1: byte 0x34 followed by the end gives 52
    // - 256 = -204.
    return b0 + b1 * 256;
}

std::int32_t read_int32_be_file(std::FILE* fp) {
    std::uint32_t sum = next_byte_weighted(fp, 24);
    sum += next_byte_weighted(fp, 16);
    sum += next_byte_weighted(fp, 8);
    sum += next_byte_weighted(fp, 0);
    return static_cast<std::int32_t>(sum);
}

std::int32_t read_int16_be_file(std::FILE* fp) {
    const int b0 = next_byte(fp);
    const int b1 = next_byte(fp);
    return b0 * 256 + b1;
}

std::int32_t read_int32_le_buf(const std::uint8_t* buf) {
    if (buf == nullptr) return 0;
    // Each byte is widened to unsigned before shifting, since a byte of 0x80 or more moved up by
    // 24 would not fit a signed int. FE FF FF FF gives -2.
    return static_cast<std::int32_t>(std::uint32_t{buf[0]} | std::uint32_t{buf[1]} << 8 |
                                     std::uint32_t{buf[2]} << 16 | std::uint32_t{buf[3]} << 24);
}

std::int32_t read_int16_le_buf(const std::uint8_t* buf) { return buf == nullptr ? 0 : buf[0] | buf[1] << 8; }

std::int32_t read_int32_be_buf(const std::uint8_t* buf) {
    if (buf == nullptr) return 0;
    return static_cast<std::int32_t>(std::uint32_t{buf[0]} << 24 | std::uint32_t{buf[1]} << 16 |
                                     std::uint32_t{buf[2]} << 8 | std::uint32_t{buf[3]});
}

std::int32_t read_int16_be_buf(const std::uint8_t* buf) { return buf == nullptr ? 0 : buf[0] << 8 | buf[1]; }

std::uint8_t read_int8_buf(const std::uint8_t* buf) { return buf == nullptr ? 0 : buf[0]; }

std::int16_t nth_bit(std::uint8_t byte, std::int16_t n) {
    if (n < 0 || n > 7) return 0;
    return static_cast<std::int16_t>((byte >> n) & 1);
}

std::int16_t nth_bit_fourbytes(const std::uint8_t* buf, std::int16_t n) {
    if (n < 0 || n > 31 || buf == nullptr) return 0;
    // The last byte holds the lowest bits: n = 10 tests bit 2 of buf[2], and n = 31 tests bit 7 of
    // buf[0].
    return nth_bit(buf[3 - n / 8], static_cast<std::int16_t>(n % 8));
}

std::int64_t file_length_opened64(std::FILE* fp) {
    if (fp == nullptr) return length_unknown;
    const off_t start = ftello(fp);
    if (start < 0 || fseeko(fp, 0, SEEK_END) != 0) return length_unknown;
    // A failure here needs no test of its own, as ftello's -1 equals length_unknown.
    const off_t length = ftello(fp);
    if (fseeko(fp, start, SEEK_SET) != 0) return length_unknown;
    return length;
}

std::int32_t file_length_opened(std::FILE* fp) {
    const std::int64_t length = file_length_opened64(fp);
    if (length < 0 || length > std::numeric_limits<std::int32_t>::max()) return length_unknown;
    return static_cast<std::int32_t>(length);
}

std::int32_t file_length(const char* path) {
    const file_handle fp = open_file_read(path);
    if (!fp) return length_unknown;
    return file_length_opened(fp.get());
}

void prefault_memory(void* bytes, std::size_t count) {
#ifdef MADV_POPULATE_WRITE
    const long page = sysconf(_SC_PAGESIZE);
    if (bytes == nullptr || page <= 0) return;
    // Whole pages inside the range only: the pages at its ends may belong to other blocks as well.
    const auto unit = static_cast<std::uintptr_t>(page);
    const auto start = reinterpret_cast<std::uintptr_t>(bytes);
    // Keeps start + count below from wrapping around.
    if (count > std::numeric_limits<std::uintptr_t>::max() - start) return;
    // Start rounds up and end rounds down. With 4096-byte pages, 10000 bytes at address 5000 give
    // 8192 to 12288, one page.
    const std::uintptr_t first = (start + unit - 1) / unit * unit;
    const std::uintptr_t last = (start + count) / unit * unit;
    // A range holding no whole page can leave last below first, and the unsigned difference would
    // then be huge.
    if (last > first) madvise(reinterpret_cast<void*>(first), last - first, MADV_POPULATE_WRITE);
#else
    (void)bytes;
    (void)count;
#endif
}

void run_indexes(const index_runner& runner, std::int64_t count,
                 void (*job)(void* context, std::int64_t index), void* context) {
    if (job == nullptr) return;
    if (runner.run_all != nullptr) {
        // The context may live on the caller's stack, as in load_map, so run_all must not return
        // while a job is still running.
        runner.run_all(runner.self, count, job, context);
        return;
    }
    for (std::int64_t index = 0; index < count; ++index) job(context, index);
}

int read_whole_stream(std::FILE* fp, std::uint64_t max_bytes, std::unique_ptr<std::uint8_t[]>* data,
                      std::size_t* size) {
    if (data == nullptr || size == nullptr) return whole_read_failed;
    const std::int64_t length = file_length_opened64(fp);
    if (length < 0) return whole_read_failed;
    if (static_cast<std::uint64_t>(length) > max_bytes) return whole_read_too_large;
    const auto n = static_cast<std::size_t>(length);
    // The array is left uninitialised, as the read overwrites all of it. An empty file gets a
    // zero-length, non-null buffer and succeeds.
    std::unique_ptr<std::uint8_t[]> buffer(new (std::nothrow) std::uint8_t[n]);
    if (!buffer) return whole_read_no_memory;
    prefault_memory(buffer.get(), n);
    // Measuring put the position back where the caller had it, so the rewind is needed. A file
    // that shrank since then reads short and fails, leaving the outputs untouched.
    if (fseeko(fp, 0, SEEK_SET) != 0 || std::fread(buffer.get(), 1, n, fp) != n) return whole_read_failed;
    *data = std::move(buffer);
    *size = n;
    return whole_read_ok;
}

int read_whole_file(const char* path, std::uint64_t max_bytes, std::unique_ptr<std::uint8_t[]>* data,
                    std::size_t* size) {
    const file_handle fp = open_file_read(path);
    if (!fp) return whole_read_failed;
    return read_whole_stream(fp.get(), max_bytes, data, size);
}
