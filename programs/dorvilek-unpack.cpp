// dorvilek-unpack: unpacks one RNC-compressed file.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>

#include "output_file.h"
#include "rnc.h"

namespace {

// Exit codes, one per failure.
constexpr int exit_ok = 0;
constexpr int exit_usage = 1;
constexpr int exit_cannot_read = 2;
constexpr int exit_not_rnc = 3;
constexpr int exit_truncated = 4;
constexpr int exit_packed_crc = 5;
constexpr int exit_unpacked_crc = 6;
constexpr int exit_key_needed = 7;
constexpr int exit_corrupt = 8;
constexpr int exit_too_large = 9;
constexpr int exit_no_memory = 10;
constexpr int exit_cannot_write = 11;
constexpr int exit_same_file = 12;

// RNC input larger than this is refused before it is read.
constexpr std::size_t max_input = std::size_t{1} << 30;

void print_usage(std::FILE* to) {
    std::fprintf(to,
                 "Usage: dorvilek-unpack [--key KEY] INFILE OUTFILE\n"
                 "Unpacks the RNC-compressed INFILE (methods 1 and 2) into OUTFILE.\n"
                 "  --key KEY   the 16-bit key of a protected file, in decimal or as 0x...\n"
                 "  --help      prints this text\n");
}

int exit_for(int status) {
    switch (status) {
        case rnc_not_rnc:
            return exit_not_rnc;
        case rnc_truncated:
            return exit_truncated;
        case rnc_packed_crc_wrong:
            return exit_packed_crc;
        case rnc_unpacked_crc_wrong:
            return exit_unpacked_crc;
        case rnc_key_needed:
            return exit_key_needed;
        case rnc_corrupt:
            return exit_corrupt;
        case rnc_too_large:
            return exit_too_large;
        default:
            return exit_no_memory;
    }
}

bool same_file(const char* a, const char* b) {
    std::error_code ignored;
    if (std::filesystem::equivalent(a, b, ignored)) return true;
    return std::filesystem::weakly_canonical(a, ignored) == std::filesystem::weakly_canonical(b, ignored);
}

bool parse_key(const char* text, std::int32_t* key) {
    char* end = nullptr;
    errno = 0;
    const unsigned long v = std::strtoul(text, &end, 0);
    if (errno != 0 || end == text || *end != '\0' || v > 0xFFFF || text[0] == '-') return false;
    *key = static_cast<std::int32_t>(v);
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    std::int32_t key = -1;
    const char* files[2] = {nullptr, nullptr};
    int file_count = 0;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--help" || arg == "-h") {
            print_usage(stdout);
            return exit_ok;
        }
        if (arg == "--key" && i + 1 < argc) {
            if (!parse_key(argv[++i], &key)) {
                std::fprintf(stderr, "dorvilek-unpack: the key must be a number from 0 to 0xFFFF: %s\n",
                             argv[i]);
                return exit_usage;
            }
            continue;
        }
        if ((arg.size() > 1 && arg[0] == '-') || file_count == 2) {
            print_usage(stderr);
            return exit_usage;
        }
        files[file_count++] = argv[i];
    }
    if (file_count != 2) {
        print_usage(stderr);
        return exit_usage;
    }
    const char* in_path = files[0];
    const char* out_path = files[1];
    if (same_file(in_path, out_path)) {
        std::fprintf(stderr,
                     "dorvilek-unpack: %s: the output would replace the input; name another OUTFILE\n",
                     out_path);
        return exit_same_file;
    }

    std::unique_ptr<std::uint8_t[]> packed;
    std::size_t packed_size = 0;
    const int read_status = read_whole_file(in_path, max_input, &packed, &packed_size);
    if (read_status == whole_read_failed) {
        std::fprintf(stderr, "dorvilek-unpack: %s: cannot read the file: %s\n", in_path,
                     std::strerror(errno));
        return exit_cannot_read;
    }
    if (read_status == whole_read_too_large) {
        std::fprintf(stderr, "dorvilek-unpack: %s: the file is larger than 1 GiB\n", in_path);
        return exit_too_large;
    }
    if (read_status == whole_read_no_memory) {
        std::fprintf(stderr, "dorvilek-unpack: %s: %s\n", in_path, rnc_status_text(rnc_no_memory));
        return exit_no_memory;
    }

    rnc_result result;
    const int status = rnc_unpack(packed.get(), packed_size, &result, key);
    if (status != rnc_ok) {
        std::fprintf(stderr, "dorvilek-unpack: %s: %s\n", in_path, rnc_status_text(status));
        return exit_for(status);
    }

    output_file out;
    if (open_output_file(out_path, &out) != 0) {
        std::fprintf(stderr, "dorvilek-unpack: %s: cannot create the file: %s\n", out_path,
                     std::strerror(errno));
        return exit_cannot_write;
    }
    if (result.size > 0) std::fwrite(result.data.get(), 1, result.size, out.fp.get());
    if (commit_output_file(&out) != 0) {
        std::fprintf(stderr, "dorvilek-unpack: %s: cannot write the file\n", out_path);
        return exit_cannot_write;
    }
    std::printf("%s: RNC method %d, %u bytes packed, unpacked to %s: %u bytes\n", in_path,
                result.header.method, static_cast<unsigned>(result.header.packed_size), out_path,
                static_cast<unsigned>(result.size));
    return exit_ok;
}
