#include "input_file.h"

#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "common.h"
#include "fileio.h"  // also <fcntl.h> (open), without its struct file_handle
#include "mapgrid.h"

input_bytes::input_bytes(input_bytes&& other) noexcept : base(other.base), capacity(other.capacity) {
    other.base = nullptr;
    other.capacity = 0;
}

input_bytes& input_bytes::operator=(input_bytes&& other) noexcept {
    if (this != &other) {
        if (base != nullptr) munmap(base, capacity);
        base = other.base;
        capacity = other.capacity;
        other.base = nullptr;
        other.capacity = 0;
    }
    return *this;
}

input_bytes::~input_bytes() {
    if (base != nullptr) munmap(base, capacity);
}

namespace {

constexpr std::uint64_t palette_length = 768;
constexpr std::uint64_t to_the_end = UINT64_MAX;
// A stream of unknown length grows by a quarter of what it holds, and by at least this much.
constexpr std::uint64_t growth_min = 64 << 10;

std::size_t round_to_pages(std::size_t n) {
    static const long page = sysconf(_SC_PAGESIZE);
    const std::size_t p = page > 0 ? static_cast<std::size_t>(page) : 4096;
    return (n + p - 1) / p * p;
}

// Gives the buffer room for at least `capacity` bytes; the system moves the pages of a larger buffer
// instead of copying them. False without memory.
bool reserve(input_bytes* bytes, std::size_t capacity) {
    capacity = round_to_pages(capacity);
    if (capacity <= bytes->capacity) return true;
    void* at = bytes->base == nullptr
                   ? mmap(nullptr, capacity, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0)
                   : mremap(bytes->base, bytes->capacity, capacity, MREMAP_MAYMOVE);
    if (at == MAP_FAILED) return false;
    bytes->base = static_cast<std::uint8_t*>(at);
    bytes->capacity = capacity;
    return true;
}

// Gives back the pages past the first `size` bytes; the bytes stay where they are.
void trim(input_bytes* bytes, std::size_t size) {
    const std::size_t keep = round_to_pages(size);
    if (bytes->base == nullptr || keep >= bytes->capacity) return;
    if (keep == 0) {
        munmap(bytes->base, bytes->capacity);
        bytes->base = nullptr;
    } else if (mremap(bytes->base, bytes->capacity, keep, 0) == MAP_FAILED) {
        return;
    }
    bytes->capacity = keep;
}

// One input being read: where from, what is known of its length, and the bytes so far.
struct reader {
    int fd;
    bool regular;
    std::uint64_t stated;  // a regular file's length when it was opened
    std::uint64_t limit;
    input_bytes* bytes;
    std::size_t size;
    bool ended;
    int error;
};

// Reads until `target` bytes are held or the input ends: input_ok, input_cannot_read or
// input_no_memory. A regular file gets room for the rest of its stated length at once.
int fill(reader* r, std::uint64_t target) {
    while (!r->ended && r->size < target) {
        if (r->size == r->bytes->capacity) {
            std::uint64_t next = r->regular && r->stated >= r->size
                                     ? r->stated + 1
                                     : r->size + std::max<std::uint64_t>(r->size / 4, growth_min);
            next = std::min(next, target);
            if (next > SIZE_MAX / 2 || !reserve(r->bytes, static_cast<std::size_t>(next))) {
                r->error = ENOMEM;
                return input_no_memory;
            }
        }
        const auto room =
            static_cast<std::size_t>(std::min<std::uint64_t>(r->bytes->capacity - r->size, target - r->size));
        const ssize_t got = read(r->fd, r->bytes->base + r->size, room);
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) {
            r->error = errno;
            return input_cannot_read;
        }
        if (got == 0)
            r->ended = true;
        else
            r->size += static_cast<std::size_t>(got);
    }
    return input_ok;
}

// Reads until `want` bytes are held or the input ends, refusing an input that has more than the limit
// where the format wants more; a regular file that is longer is refused unread.
int fill_within(reader* r, std::uint64_t want) {
    if (want <= r->limit) return fill(r, want);
    if (r->regular && r->stated > r->limit) {
        r->error = EFBIG;
        return input_too_large;
    }
    if (const int status = fill(r, r->limit + 1); status != input_ok) return status;
    if (r->size > r->limit) {
        r->error = EFBIG;
        return input_too_large;
    }
    return input_ok;
}

// Reads an input that is no RNC file, as far as its kind needs.
int read_plain(reader* r, int kind) {
    switch (kind) {
        case input_palette:
            return fill_within(r, palette_length);
        case input_map:
            // Each step's bytes tell how far the next one reads: the header the table, the table the
            // columns.
            for (std::uint64_t want = 0;;) {
                const std::int64_t need = map_file_extent(r->bytes->base, static_cast<std::int64_t>(r->size));
                if (static_cast<std::uint64_t>(need) <= want) return input_ok;
                want = static_cast<std::uint64_t>(need);
                if (const int status = fill_within(r, want); status != input_ok) return status;
                if (r->size < want) return input_ok;  // the loader says what is missing
            }
        case input_png: {
            static const std::uint8_t png_signature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
            if (const int status = fill_within(r, sizeof png_signature); status != input_ok) return status;
            if (r->size < sizeof png_signature ||
                std::memcmp(r->bytes->base, png_signature, sizeof png_signature) != 0)
                return input_ok;  // no picture: the decoder says so
            return fill_within(r, to_the_end);
        }
        default:
            return fill_within(r, to_the_end);
    }
}

// Reads an RNC file as far as its header's packed size; a header that the unpacker refuses is all
// that is read of it.
int read_packed(reader* r) {
    if (const int status = fill_within(r, rnc_header_size); status != input_ok) return status;
    rnc_header header{};
    if (rnc_read_header(r->bytes->base, r->size, &header) != rnc_ok) return input_ok;
    if ((header.method != 1 && header.method != 2) || header.unpacked_size > rnc_max_unpacked)
        return input_ok;
    return fill_within(r, rnc_header_size + std::uint64_t{header.packed_size});
}

int fail(input_file* in, int status, int error) {
    in->data = nullptr;
    in->size = 0;
    in->unpacked.reset();
    trim(&in->read, 0);
    in->error = error;
    errno = error;
    return status;
}

// Unpacks the bytes read; the packed bytes are given back once the unpacked ones stand in for them.
int unpack(input_file* in, std::size_t size, std::int32_t key) {
    in->was_packed = true;
    rnc_result result{};
    in->rnc_status = rnc_unpack(in->read.base, size, &result, key);
    in->packed = result.header;
    if (in->rnc_status == rnc_no_memory) return fail(in, input_no_memory, ENOMEM);
    if (in->rnc_status != rnc_ok) return fail(in, input_unpack_failed, 0);
    trim(&in->read, 0);
    in->unpacked = std::move(result.data);
    in->size = result.size;
    in->data = in->size > 0 ? in->unpacked.get() : nullptr;
    return input_ok;
}

std::string limit_text(std::uint64_t bytes) {
    static const char* const units[] = {"GiB", "MiB", "KiB"};
    for (int i = 0; i < 3; ++i) {
        const std::uint64_t unit = std::uint64_t{1} << (10 * (3 - i));
        if (bytes >= unit && bytes % unit == 0) return std::to_string(bytes / unit) + " " + units[i];
    }
    return std::to_string(bytes) + " bytes";
}

}  // namespace

int read_input_descriptor(int fd, const input_request& request, input_file* in) {
    if (in == nullptr) return input_cannot_read;
    in->error = 0;
    in->regular = false;
    in->was_packed = false;
    in->rnc_status = rnc_ok;
    in->packed = rnc_header{};
    in->data = nullptr;
    in->size = 0;
    in->unpacked.reset();
    trim(&in->read, 0);
    struct stat info {};
    if (fstat(fd, &info) != 0) return fail(in, input_cannot_read, errno);
    if (S_ISDIR(info.st_mode)) return fail(in, input_cannot_read, EISDIR);
    if (S_ISREG(info.st_mode)) {
        in->regular = true;
        in->device = info.st_dev;
        in->inode = info.st_ino;
    }
    const std::uint64_t stated =
        in->regular && info.st_size > 0 ? static_cast<std::uint64_t>(info.st_size) : 0;
    reader r{fd,        in->regular, stated, std::min<std::uint64_t>(request.max_bytes, SIZE_MAX / 4),
             &in->read, 0,           false,  0};
    // The first four bytes say whether the input is packed.
    int status = fill_within(&r, 4);
    const bool signature = r.size >= 4 && rnc_compressed_buf(r.bytes->base) != rnc_signature_absent;
    const bool packed = request.kind == input_packed || (request.unpack && signature);
    if (status == input_ok) status = packed ? read_packed(&r) : read_plain(&r, request.kind);
    if (status != input_ok) return fail(in, status, r.error);
    if (packed) return unpack(in, r.size, request.key);
    trim(&in->read, r.size);
    in->size = r.size;
    in->data = r.size > 0 ? in->read.base : nullptr;
    return input_ok;
}

int read_input(const char* argument, const input_request& request, input_file* in) {
    if (in == nullptr) return input_cannot_read;
    if (argument == nullptr) return fail(in, input_cannot_read, EINVAL);
    if (std::strcmp(argument, "-") == 0) return read_input_descriptor(STDIN_FILENO, request, in);
    const int fd = open(argument, O_RDONLY | O_CLOEXEC | O_NOCTTY);
    if (fd < 0) return fail(in, input_cannot_read, errno);
    const int status = read_input_descriptor(fd, request, in);
    close(fd);
    return status;
}

std::string input_failure_text(int status, const input_file& in, const char* what, std::uint64_t max_bytes) {
    const std::string kind = what != nullptr ? what : "file";
    switch (status) {
        case input_ok:
            return "";
        case input_too_large:
            return "the " + kind + " is larger than " + limit_text(max_bytes);
        case input_no_memory:
            return (in.rnc_status == rnc_no_memory ? "not enough memory to unpack the "
                                                   : "not enough memory to read the ") +
                   kind;
        case input_unpack_failed:
            return "cannot unpack the " + kind + ": " + rnc_status_text(in.rnc_status);
        default:
            return "cannot read the " + kind + ": " + std::strerror(in.error);
    }
}

bool output_is_input(const input_file& in, const char* output_argument) {
    if (!in.regular || output_argument == nullptr) return false;
    struct stat info {};
    const int found =
        std::strcmp(output_argument, "-") == 0 ? fstat(STDOUT_FILENO, &info) : stat(output_argument, &info);
    return found == 0 && info.st_dev == in.device && info.st_ino == in.inode;
}

input_file input_identity(const char* argument) {
    input_file in;
    struct stat info {};
    if (argument == nullptr) return in;
    const int found = std::strcmp(argument, "-") == 0 ? fstat(STDIN_FILENO, &info) : stat(argument, &info);
    if (found == 0 && S_ISREG(info.st_mode)) {
        in.regular = true;
        in.device = info.st_dev;
        in.inode = info.st_ino;
    }
    return in;
}
