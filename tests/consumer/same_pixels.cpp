// Compares two PNGs by what they show, with the installed companions' reader: same_pixels A.png B.png
// exits 0 when both have the same size, the same pixels and (for palette pictures) the same colours,
// however each was compressed.
#include <dorvilek/pngin.h>

#include <cstdio>
#include <cstring>
#include <vector>

namespace {

bool read_file(const char* path, std::vector<std::uint8_t>* data) {
    std::FILE* fp = std::fopen(path, "rb");
    if (fp == nullptr) return false;
    std::uint8_t chunk[65536];
    std::size_t got = 0;
    while ((got = std::fread(chunk, 1, sizeof chunk, fp)) > 0) data->insert(data->end(), chunk, chunk + got);
    const bool ok = std::ferror(fp) == 0;
    std::fclose(fp);
    return ok;
}

// Decodes at the size the header gives: a first call asks for 1 x 1 and learns the size from the refusal.
bool decode(const char* path, png_input* picture) {
    std::vector<std::uint8_t> data;
    if (!read_file(path, &data)) return false;
    if (read_png_buf(data.data(), data.size(), 1, 1, picture) == png_read_ok) return true;
    return read_png_buf(data.data(), data.size(), picture->width, picture->height, picture) == png_read_ok;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3) return 2;
    png_input a, b;
    if (!decode(argv[1], &a) || !decode(argv[2], &b)) {
        std::fprintf(stderr, "same_pixels: cannot decode %s or %s\n", argv[1], argv[2]);
        return 2;
    }
    if (a.width != b.width || a.height != b.height || a.indexed != b.indexed) {
        std::fprintf(stderr, "same_pixels: %d x %d against %d x %d\n", a.width, a.height, b.width, b.height);
        return 1;
    }
    const std::size_t bytes =
        static_cast<std::size_t>(a.width) * static_cast<std::size_t>(a.height) * (a.indexed ? 1u : 4u);
    if (std::memcmp(a.pixels.get(), b.pixels.get(), bytes) != 0 ||
        (a.indexed && std::memcmp(a.palette, b.palette, sizeof a.palette) != 0)) {
        std::fprintf(stderr, "same_pixels: %s and %s differ\n", argv[1], argv[2]);
        return 1;
    }
    return 0;
}
