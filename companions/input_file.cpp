#include "input_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <new>

namespace {

int fail(input_file* in, int status, int error) {
    in->data.reset();
    in->size = 0;
    in->error = error;
    errno = error;
    return status;
}

// Moves the bytes into a buffer of the new capacity; false when there is no memory for it.
bool grow(std::unique_ptr<std::uint8_t[]>* buffer, std::size_t used, std::size_t capacity) {
    std::unique_ptr<std::uint8_t[]> bigger(new (std::nothrow) std::uint8_t[capacity]);
    if (!bigger) return false;
    if (used > 0) std::memcpy(bigger.get(), buffer->get(), used);
    *buffer = std::move(bigger);
    return true;
}

}  // namespace

int read_input_descriptor(int fd, std::uint64_t max_bytes, input_file* in) {
    if (in == nullptr) return input_cannot_read;
    in->error = 0;
    in->regular = false;
    struct stat info {};
    if (fstat(fd, &info) != 0) return fail(in, input_cannot_read, errno);
    if (S_ISDIR(info.st_mode)) return fail(in, input_cannot_read, EISDIR);
    if (S_ISREG(info.st_mode)) {
        in->regular = true;
        in->device = info.st_dev;
        in->inode = info.st_ino;
    }
    // A regular file is read in one piece of its size (plus one byte that sees the end); anything
    // else grows as it comes.
    const std::uint64_t limit = std::min<std::uint64_t>(max_bytes, SIZE_MAX - 1);
    std::size_t capacity = 1 << 16;
    if (in->regular && info.st_size > 0) {
        const auto stated = static_cast<std::uint64_t>(info.st_size);
        if (stated > limit) return fail(in, input_too_large, EFBIG);
        capacity = static_cast<std::size_t>(stated) + 1;
    }
    std::unique_ptr<std::uint8_t[]> buffer(new (std::nothrow) std::uint8_t[capacity]);
    if (!buffer) return fail(in, input_no_memory, ENOMEM);
    std::size_t used = 0;
    while (true) {
        if (used == capacity) {
            if (used > limit) return fail(in, input_too_large, EFBIG);
            const std::size_t next =
                static_cast<std::size_t>(std::min<std::uint64_t>(std::uint64_t{capacity} * 2, limit + 1));
            if (!grow(&buffer, used, next)) return fail(in, input_no_memory, ENOMEM);
            capacity = next;
        }
        const ssize_t got = read(fd, buffer.get() + used, capacity - used);
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) return fail(in, input_cannot_read, errno);
        if (got == 0) break;
        used += static_cast<std::size_t>(got);
    }
    if (used > limit) return fail(in, input_too_large, EFBIG);
    if (used > 0)
        in->data = std::move(buffer);
    else
        in->data.reset();
    in->size = used;
    return input_ok;
}

int read_input_argument(const char* argument, std::uint64_t max_bytes, input_file* in) {
    if (in == nullptr) return input_cannot_read;
    if (argument == nullptr) return fail(in, input_cannot_read, EINVAL);
    if (std::strcmp(argument, "-") == 0) return read_input_descriptor(STDIN_FILENO, max_bytes, in);
    const int fd = open(argument, O_RDONLY | O_CLOEXEC | O_NOCTTY);
    if (fd < 0) return fail(in, input_cannot_read, errno);
    const int status = read_input_descriptor(fd, max_bytes, in);
    close(fd);
    return status;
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
