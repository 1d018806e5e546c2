// PNG output: the palette PNG's colours are the palette's components times the multiplier, saturated.
#include "pngout.h"

#include <gtest/gtest.h>
#include <png.h>

#include <algorithm>

#include "png_files.h"

namespace {

using fixtures::bytes;

TEST(PngOutput, PaletteColoursAreScaledAndSaturated) {
    const bytes palette = fixtures::make_test_palette();
    const bytes pixels = {0, 1, 2, 255};
    struct row {
        const char* what;
        std::uint32_t multiplier;
    };
    const row rows[] = {
        {"as stored", 1},
        {"as the BMP has them", 4},
        {"a multiplier whose products leave 32 bits", 1u << 30},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.what);
        const file_handle fp(std::tmpfile());
        ASSERT_EQ(write_png_fp_idx(fp.get(), 2, 2, palette.data(), pixels.data(), r.multiplier), io_ok);
        const fixtures::decoded_png png = fixtures::decode_png(fixtures::written_so_far(fp.get()));
        EXPECT_EQ(png.colour_type, PNG_COLOR_TYPE_PALETTE);
        EXPECT_EQ(png.pixels, pixels);
        ASSERT_EQ(png.palette.size(), 768u);
        for (int i = 0; i < 768; ++i) {
            const std::uint64_t want = std::min<std::uint64_t>(std::uint64_t{palette[i]} * r.multiplier, 255);
            ASSERT_EQ(png.palette[i], want) << i;
        }
        EXPECT_TRUE(png.alpha.empty()) << "no tRNS chunk";
    }
}

}  // namespace
