#include "pngin.h"

#include <png.h>

#include <csetjmp>
#include <cstdio>
#include <cstring>
#include <new>

namespace {

struct memory_source {
    const std::uint8_t* data;
    std::size_t size;
    std::size_t at;
};

void read_from_memory(png_structp png, png_bytep to, png_size_t length) {
    auto* source = static_cast<memory_source*>(png_get_io_ptr(png));
    if (length > source->size - source->at) png_error(png, "the file is cut short");
    std::memcpy(to, source->data + source->at, length);
    source->at += length;
}

[[noreturn]] void on_error(png_structp png, png_const_charp message) {
    auto* out = static_cast<png_input*>(png_get_error_ptr(png));
    std::snprintf(out->message, sizeof out->message, "%s", message);
    png_longjmp(png, 1);
}

// Warnings (unknown chunks, odd colour profiles) change nothing that is read.
void on_warning(png_structp, png_const_charp) {}

void read_palette(png_structp png, png_infop info, png_input* out) {
    for (int i = 0; i < 256; ++i) {
        std::uint8_t* entry = out->palette + 4 * i;
        entry[0] = entry[1] = entry[2] = 0;
        entry[3] = 255;
    }
    png_colorp colours = nullptr;
    int count = 0;
    if (png_get_PLTE(png, info, &colours, &count) != 0) {
        out->palette_entries = count < 256 ? count : 256;
        for (int i = 0; i < out->palette_entries; ++i) {
            out->palette[4 * i] = colours[i].red;
            out->palette[4 * i + 1] = colours[i].green;
            out->palette[4 * i + 2] = colours[i].blue;
        }
    }
    png_bytep alpha = nullptr;
    int alpha_count = 0;
    if (png_get_tRNS(png, info, &alpha, &alpha_count, nullptr) != 0 && alpha != nullptr) {
        for (int i = 0; i < alpha_count && i < 256; ++i) out->palette[4 * i + 3] = alpha[i];
    }
}

// libpng leaves this function by longjmp on a damaged file, so it keeps only plain locals; what it
// allocates is owned by `out` or destroyed with the read struct.
int decode(memory_source* source, std::int32_t width, std::int32_t height, png_input* out) {
    png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, out, on_error, on_warning);
    if (png == nullptr) return png_read_no_memory;
    png_infop info = png_create_info_struct(png);
    if (info == nullptr) {
        png_destroy_read_struct(&png, nullptr, nullptr);
        return png_read_no_memory;
    }
    if (setjmp(png_jmpbuf(png))) {
        png_destroy_read_struct(&png, &info, nullptr);
        out->pixels.reset();
        return png_read_broken;
    }
    // The size is judged here, not by libpng's own limit; ancillary chunks stay small.
    png_set_user_limits(png, 0x7fffffff, 0x7fffffff);
    png_set_chunk_cache_max(png, 1000);
    png_set_chunk_malloc_max(png, 8u << 20);
    // Every chunk but the header, the palette, its transparency and the pixels is skipped unread: none
    // changes a pixel that is read here, and libpng would take the memory that a text chunk claims
    // (up to 2 GiB) without the malloc limit above, before finding that the file is cut short.
    png_set_keep_unknown_chunks(png, PNG_HANDLE_CHUNK_NEVER, nullptr, -1);
    png_set_read_fn(png, source, read_from_memory);
    png_read_info(png, info);
    out->width = static_cast<std::int32_t>(png_get_image_width(png, info));
    out->height = static_cast<std::int32_t>(png_get_image_height(png, info));
    if (out->width != width || out->height != height) {
        png_destroy_read_struct(&png, &info, nullptr);
        return png_read_wrong_size;
    }
    out->indexed = png_get_color_type(png, info) == PNG_COLOR_TYPE_PALETTE &&
                   png_get_bit_depth(png, info) == 8 &&
                   png_get_interlace_type(png, info) == PNG_INTERLACE_NONE;
    if (out->indexed) {
        read_palette(png, info, out);
    } else {
        png_set_expand(png);  // palette to RGB, grey below 8 bits to 8 bits, tRNS to alpha
        png_set_scale_16(png);
        png_set_gray_to_rgb(png);
        png_set_add_alpha(png, 0xff, PNG_FILLER_AFTER);
    }
    const int passes = png_set_interlace_handling(png);
    png_read_update_info(png, info);
    const std::size_t row_bytes = static_cast<std::size_t>(width) * (out->indexed ? 1 : 4);
    if (png_get_rowbytes(png, info) != row_bytes) png_error(png, "unexpected pixel layout");
    out->pixels.reset(new (std::nothrow) std::uint8_t[row_bytes * static_cast<std::size_t>(height)]);
    if (!out->pixels) {
        png_destroy_read_struct(&png, &info, nullptr);
        return png_read_no_memory;
    }
    // Each pass of an interlaced picture is combined into the rows of the passes before it.
    for (int pass = 0; pass < passes; ++pass) {
        for (std::int32_t y = 0; y < height; ++y) {
            png_read_row(png, out->pixels.get() + row_bytes * static_cast<std::size_t>(y), nullptr);
        }
    }
    png_read_end(png, nullptr);
    png_destroy_read_struct(&png, &info, nullptr);
    return png_read_ok;
}

}  // namespace

int read_png_buf(const std::uint8_t* data, std::size_t size, std::int32_t width, std::int32_t height,
                 png_input* out) {
    if (out == nullptr) return png_read_no_input;
    out->pixels.reset();
    out->message[0] = '\0';
    if (width <= 0 || height <= 0) return png_read_wrong_size;
    if (data == nullptr || size < 8 || png_sig_cmp(data, 0, 8) != 0) {
        std::snprintf(out->message, sizeof out->message, "no PNG signature");
        return png_read_broken;
    }
    memory_source source{data, size, 0};
    return decode(&source, width, height, out);
}
