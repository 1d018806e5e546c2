// The benchmark's whole-process floor: a process that writes a new file of SIZE bytes and ends.
//
//   dorvilek-bench-floor FILE SIZE
//
// It does what any program that writes such a file must: start, have its bytes in memory (1 MiB, filled
// once), create the file, write it with 1 MiB write() calls, close it and end. It links only the C
// library, as the extractor does, so that both pay the same to start.
#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>

namespace {

constexpr std::size_t block_bytes = std::size_t{1} << 20;
std::uint8_t block[block_bytes];

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3) return 2;
    char* end = nullptr;
    const long long size = std::strtoll(argv[2], &end, 10);
    if (end == argv[2] || *end != '\0' || size < 0) return 2;
    std::memset(block, 0x5A, sizeof block);
    const int fd = open(argv[1], O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) return 3;
    for (long long left = size; left > 0;) {
        const std::size_t n =
            left < static_cast<long long>(block_bytes) ? static_cast<std::size_t>(left) : block_bytes;
        if (write(fd, block, n) != static_cast<ssize_t>(n)) return 4;
        left -= static_cast<long long>(n);
    }
    return close(fd) == 0 ? 0 : 5;
}
