// PNG output through libpng: indexed pictures as palette PNGs, RGB pictures as 8-bit RGB PNGs.
#pragma once

#include <cstdint>
#include <cstdio>

// Writes a W x H indexed image as a palette PNG; each colour is the 6-bit palette component times the
// multiplier, saturated at 255, as the BMP writer makes its colour table. 0, or 1 when writing failed.
[[nodiscard]] int write_png_fp_idx(std::FILE* fp, std::int32_t width, std::int32_t height,
                                   const std::uint8_t* palette, const std::uint8_t* pixels,
                                   std::uint32_t multiplier);
// Writes a W x H image of blue-green-red pixels as an RGB PNG: 0, or 1 when writing failed.
[[nodiscard]] int write_png_fp_rgb(std::FILE* fp, std::int32_t width, std::int32_t height,
                                   const std::uint8_t* pixels);
