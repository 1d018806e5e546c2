// Writes a one-pixel palette PNG with the installed companions: write_png OUT.png
#include <dorvilek/pngout.h>

#include <cstdio>

int main(int argc, char** argv) {
    if (argc != 2) return 1;
    const std::uint8_t palette[768] = {63, 0, 0};
    const std::uint8_t pixel = 0;
    std::FILE* fp = std::fopen(argv[1], "wb");
    if (fp == nullptr) return 1;
    const int status = write_png_fp_idx(fp, 1, 1, palette, &pixel, 4);
    return std::fclose(fp) != 0 || status != 0;
}
