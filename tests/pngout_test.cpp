// PNG output: the palette PNG's colours are the palette's components times the multiplier, saturated;
// what a failed write reports, and running out of memory inside libpng.
#include "pngout.h"

#include <gtest/gtest.h>
#include <png.h>
#include <sys/resource.h>
#include <sys/wait.h>

#include <algorithm>
#include <cstdio>
#include <fstream>

#include "fixtures.h"
#include "png_files.h"
#include "scratch.h"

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

// The process's mapped address space in bytes, from /proc.
long long mapped_bytes() {
    std::ifstream statm("/proc/self/statm");
    long long pages = 0;
    statm >> pages;
    return pages * 4096;
}

TEST(PngOut, AFailedWriteKeepsLibpngsMessage) {
    const bytes palette = fixtures::make_test_palette();
    const bytes pixels(64 * 64, 3);
    file_handle full(std::fopen("/dev/full", "wb"));
    ASSERT_TRUE(full);
    std::setvbuf(full.get(), nullptr, _IONBF, 0);  // every write reaches the device and fails there
    png_failure why;
    EXPECT_EQ(write_png_fp_idx(full.get(), 64, 64, palette.data(), pixels.data(), 4, &why), io_failed);
    EXPECT_STRNE(why.message, "");
    // Without a record the failure is the same, only its cause is not kept.
    file_handle again(std::fopen("/dev/full", "wb"));
    std::setvbuf(again.get(), nullptr, _IONBF, 0);
    EXPECT_EQ(write_png_fp_rgb(again.get(), 8, 8, bytes(8 * 8 * 3, 1).data()), io_failed);
}

TEST(PngOut, RunningOutOfMemoryInsideLibpngIsItsOwnResult) {
    if (DORVILEK_SANITIZED || fixtures::wrapped())
        GTEST_SKIP() << "sanitizers and valgrind need more address space";
    const bytes palette = fixtures::make_test_palette();
    const bytes pixels(64 * 64, 3);
    // In a child whose address space can grow by no more than a few pages: zlib's state for the
    // compression does not fit.
    const int status = fixtures::wait_status_of_child([&] {
        file_handle sink(std::fopen("/dev/null", "wb"));
        png_failure why;
        const rlim_t limit = static_cast<rlim_t>(mapped_bytes() + (16 << 10));
        const rlimit as{limit, limit};
        if (setrlimit(RLIMIT_AS, &as) != 0) return 10;
        const int result = write_png_fp_idx(sink.get(), 64, 64, palette.data(), pixels.data(), 4, &why);
        return result == png_no_memory ? 0 : 20 + result;
    });
    ASSERT_TRUE(WIFEXITED(status)) << status;
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace
