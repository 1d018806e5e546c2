#include "pngout.h"

#include <png.h>

#include <algorithm>
#include <csetjmp>
#include <cstdlib>
#include <cstring>

namespace {

// PNG's own limit of a side; libpng's default user limit is a million pixels.
constexpr png_uint_32 png_max_side = 0x7fffffff;

extern "C" void on_png_warning(png_structp, png_const_charp) {}

extern "C" void on_png_free(png_structp, png_voidp memory) { std::free(memory); }

// libpng's entries for 256 colours given as 8-bit red, green, blue.
void to_png_colours(const std::uint8_t* colours, png_color* entries) {
    for (int i = 0; i < 256; ++i) entries[i] = {colours[3 * i], colours[3 * i + 1], colours[3 * i + 2]};
}

// The row writer: the header, then the rows as they come. Plain locals only.

// The row writer's callbacks: libpng's error and memory pointers are the writer itself.
extern "C" void on_row_error(png_structp png, png_const_charp message) {
    auto* writer = static_cast<png_row_writer*>(png_get_error_ptr(png));
    if (writer != nullptr && message != nullptr) {
        std::strncpy(writer->why.message, message, sizeof writer->why.message - 1);
        writer->why.message[sizeof writer->why.message - 1] = '\0';
    }
    png_longjmp(png, 1);
}

extern "C" png_voidp on_row_malloc(png_structp png, png_alloc_size_t size) {
    void* memory = std::malloc(size);
    if (memory == nullptr) {
        if (auto* writer = static_cast<png_row_writer*>(png_get_mem_ptr(png))) writer->out_of_memory = true;
    }
    return memory;
}

int row_failure(const png_row_writer* writer) { return writer->out_of_memory ? png_no_memory : io_failed; }

// With `alpha`, a tRNS chunk of 256 entries follows the palette.
int begin_png(std::FILE* fp, std::int32_t width, std::int32_t height, int colour_type,
              const png_color* palette, const png_byte* alpha, std::int32_t row_bytes, bool bgr,
              png_row_writer* writer) {
    if (writer == nullptr) return io_failed;
    *writer = png_row_writer{};
    if (fp == nullptr || width <= 0 || height <= 0) return io_failed;
    png_structp png = png_create_write_struct_2(PNG_LIBPNG_VER_STRING, writer, on_row_error, on_png_warning,
                                                writer, on_row_malloc, on_png_free);
    if (png == nullptr) return png_no_memory;  // the only reason libpng gives none
    png_infop info = png_create_info_struct(png);
    if (info == nullptr || setjmp(png_jmpbuf(png))) {
        png_destroy_write_struct(&png, &info);
        return row_failure(writer);
    }
    png_set_user_limits(png, png_max_side, png_max_side);
    png_init_io(png, fp);
    png_set_IHDR(png, info, static_cast<png_uint_32>(width), static_cast<png_uint_32>(height), 8, colour_type,
                 PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
    if (palette != nullptr) png_set_PLTE(png, info, palette, 256);
    if (alpha != nullptr) png_set_tRNS(png, info, alpha, 256, nullptr);
    png_write_info(png, info);
    if (bgr) png_set_bgr(png);
    writer->png = png;
    writer->info = info;
    writer->fp = fp;
    writer->row_bytes = row_bytes;
    return io_ok;
}

// Ends the PNG: whether libpng wrote its end without an error.
bool end_png(png_structp png) {
    if (setjmp(png_jmpbuf(png))) return false;
    png_write_end(png, nullptr);
    return true;
}

// A whole picture at once: the row writer, given every row. libpng's message reaches `why` when writing
// failed and it gave one.
int write_whole_png(std::FILE* fp, std::int32_t width, std::int32_t height, int colour_type,
                    const png_color* palette, const png_byte* alpha, const std::uint8_t* pixels,
                    std::int32_t row_bytes, bool bgr, png_failure* why) {
    if (pixels == nullptr) return io_failed;
    png_row_writer writer;
    int result = begin_png(fp, width, height, colour_type, palette, alpha, row_bytes, bgr, &writer);
    if (result == io_ok) result = write_png_rows(&writer, pixels, row_bytes, height);
    if (result == io_ok) result = finish_png(&writer);
    if (result != io_ok && why != nullptr && writer.why.message[0] != '\0') *why = writer.why;
    discard_png(&writer);
    return result;
}

}  // namespace

void scale_palette(const std::uint8_t* palette, std::uint32_t multiplier, std::uint8_t* colours) {
    if (palette == nullptr || colours == nullptr) return;
    for (int i = 0; i < 768; ++i) {
        colours[i] =
            static_cast<std::uint8_t>(std::min<std::uint64_t>(std::uint64_t{palette[i]} * multiplier, 255));
    }
}

int write_png_fp_palette(std::FILE* fp, std::int32_t width, std::int32_t height, const std::uint8_t* colours,
                         const std::uint8_t* alpha, const std::uint8_t* pixels, png_failure* why) {
    if (colours == nullptr) return io_failed;
    png_color entries[256];
    to_png_colours(colours, entries);
    return write_whole_png(fp, width, height, PNG_COLOR_TYPE_PALETTE, entries, alpha, pixels, width, false,
                           why);
}

int write_png_fp_idx(std::FILE* fp, std::int32_t width, std::int32_t height, const std::uint8_t* palette,
                     const std::uint8_t* pixels, std::uint32_t multiplier, png_failure* why) {
    if (palette == nullptr) return io_failed;
    std::uint8_t colours[768];
    scale_palette(palette, multiplier, colours);
    return write_png_fp_palette(fp, width, height, colours, nullptr, pixels, why);
}

int write_png_fp_rgb(std::FILE* fp, std::int32_t width, std::int32_t height, const std::uint8_t* pixels,
                     png_failure* why) {
    if (width > INT32_MAX / 3) return io_failed;
    return write_whole_png(fp, width, height, PNG_COLOR_TYPE_RGB, nullptr, nullptr, pixels, 3 * width, true,
                           why);
}

namespace {

// libpng reports errors by longjmp, so the functions that call it keep only plain locals: no destructor
// may be skipped by the jump. Deflate at level 1 keeps a tile's encoding several times
// faster than the default for files about a fifth larger.
int write_tile(std::FILE* fp, std::int32_t width, std::int32_t height, int colour_type,
               const png_color* palette, const png_byte* trns, int trns_count, const std::uint8_t* pixels,
               std::int64_t stride) {
    if (fp == nullptr || pixels == nullptr || width <= 0 || height <= 0) return io_failed;
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    if (png == nullptr) return io_failed;
    png_infop info = png_create_info_struct(png);
    if (info == nullptr || setjmp(png_jmpbuf(png))) {
        png_destroy_write_struct(&png, &info);
        return io_failed;
    }
    png_init_io(png, fp);
    png_set_compression_level(png, 1);
    png_set_filter(png, PNG_FILTER_TYPE_BASE,
                   colour_type == PNG_COLOR_TYPE_PALETTE ? PNG_FILTER_NONE : PNG_FILTER_SUB);
    png_set_IHDR(png, info, static_cast<png_uint_32>(width), static_cast<png_uint_32>(height), 8, colour_type,
                 PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
    if (palette != nullptr) png_set_PLTE(png, info, palette, 256);
    if (trns != nullptr) png_set_tRNS(png, info, trns, trns_count, nullptr);
    png_write_info(png, info);
    for (std::int32_t y = 0; y < height; ++y) png_write_row(png, pixels + y * stride);
    png_write_end(png, nullptr);
    png_destroy_write_struct(&png, &info);
    return std::ferror(fp) != 0 ? io_failed : io_ok;
}

}  // namespace

int write_png_tile_idx(std::FILE* fp, std::int32_t width, std::int32_t height, const std::uint8_t* colours,
                       std::int32_t transparent, const std::uint8_t* pixels, std::int64_t stride) {
    if (colours == nullptr || transparent > 255 || stride < width) return io_failed;
    png_color entries[256];
    to_png_colours(colours, entries);
    // The tRNS chunk lists alphas up to the transparent index; the entries after it stay opaque.
    png_byte alphas[256];
    std::fill(alphas, alphas + 256, png_byte{255});
    if (transparent >= 0) alphas[transparent] = 0;
    return write_tile(fp, width, height, PNG_COLOR_TYPE_PALETTE, entries, transparent >= 0 ? alphas : nullptr,
                      transparent + 1, pixels, stride);
}

int write_png_tile_rgba(std::FILE* fp, std::int32_t width, std::int32_t height, const std::uint8_t* pixels,
                        std::int64_t stride) {
    if (width > INT32_MAX / 4 || stride < 4 * std::int64_t{width}) return io_failed;
    return write_tile(fp, width, height, PNG_COLOR_TYPE_RGB_ALPHA, nullptr, nullptr, 0, pixels, stride);
}

int begin_png_idx(std::FILE* fp, std::int32_t width, std::int32_t height, const std::uint8_t* palette,
                  std::uint32_t multiplier, png_row_writer* writer) {
    if (palette == nullptr) {
        if (writer != nullptr) *writer = png_row_writer{};
        return io_failed;
    }
    std::uint8_t colours[768];
    scale_palette(palette, multiplier, colours);
    png_color entries[256];
    to_png_colours(colours, entries);
    return begin_png(fp, width, height, PNG_COLOR_TYPE_PALETTE, entries, nullptr, width, false, writer);
}

int begin_png_rgb(std::FILE* fp, std::int32_t width, std::int32_t height, png_row_writer* writer) {
    if (width > INT32_MAX / 3) {
        if (writer != nullptr) *writer = png_row_writer{};
        return io_failed;
    }
    return begin_png(fp, width, height, PNG_COLOR_TYPE_RGB, nullptr, nullptr, 3 * width, true, writer);
}

int write_png_rows(png_row_writer* writer, const std::uint8_t* first, std::int64_t stride,
                   std::int64_t count) {
    if (writer == nullptr || writer->png == nullptr || (first == nullptr && count > 0)) return io_failed;
    png_structp png = writer->png;
    if (setjmp(png_jmpbuf(png))) return row_failure(writer);
    for (std::int64_t i = 0; i < count; ++i) png_write_row(png, first + i * stride);
    return io_ok;
}

int finish_png(png_row_writer* writer) {
    if (writer == nullptr || writer->png == nullptr) return io_failed;
    const bool ended = end_png(writer->png);
    const bool stream_ok = std::ferror(writer->fp) == 0;
    const int failure = row_failure(writer);
    png_destroy_write_struct(&writer->png, &writer->info);
    return ended && stream_ok ? io_ok : failure;
}

void discard_png(png_row_writer* writer) {
    if (writer == nullptr || writer->png == nullptr) return;
    png_destroy_write_struct(&writer->png, &writer->info);
    *writer = png_row_writer{};
}
