// PNG files for the tests, read and written with libpng's plain interface, independently of the
// tool's own PNG modules: what a file holds chunk by chunk, and files of any colour type and depth.
#pragma once

#include <cstdint>
#include <string>

#include "fixtures.h"

namespace fixtures {

struct decoded_png {
    std::int32_t width = 0, height = 0, colour_type = -1, bit_depth = 0, interlace = -1;
    bytes pixels;   // rows top first, as stored (indexes, or red-green-blue), without any transformation
    bytes palette;  // red, green, blue per entry
    bytes alpha;    // the tRNS entries of a palette picture
};

// Decodes PNG bytes as they stand; a width of 0 when they are not a PNG libpng can read.
decoded_png decode_png(const bytes& file);
// The same for a named file.
decoded_png read_png(const std::string& path);

// A picture file (PNG of any colour type and depth, or WebP) decoded to red, green, blue and alpha
// pixels, rows top first: what a browser shows. A width of 0 when it is neither.
struct rgba_picture {
    std::int32_t width = 0, height = 0;
    bytes pixels;
};
rgba_picture decode_rgba(const bytes& file);
rgba_picture read_rgba(const std::string& path);

// What to write: rows as libpng takes them for the colour type and depth (big-endian 16-bit samples,
// pixels below 8 bits packed from the high bits), and PLTE and tRNS entries when not empty.
struct png_layout {
    std::int32_t width = 0, height = 0, colour_type = 0, bit_depth = 8;
    bool interlaced = false;
    bytes rows;
    bytes palette;          // red, green, blue per entry
    bytes alpha;            // tRNS of a palette picture
    std::int32_t key = -1;  // tRNS of a grey or RGB picture: the sample value that is transparent
};
// Encodes the picture as PNG bytes; empty when libpng refuses it.
bytes encode_png(const png_layout& layout);

}  // namespace fixtures
