/*
 * Decodes and encodes PNG bytes in memory through libpng, and decodes WebP through libwebp's
 * one-call decoder. Each public decoder wraps its input in a reader, a cursor that read_bytes
 * moves forward as libpng asks for data, while the encoder collects libpng's output through
 * write_bytes. libpng reports an error by jumping back to the setjmp in the helper that called it,
 * which skips destructors, so the vectors being filled belong to the public functions and the
 * helpers see them only through pointers. A helper's false makes its caller drop the half-filled
 * result and return an empty one.
 */
#include "png_files.h"

#include <png.h>
#include <webp/decode.h>

#include <csetjmp>
#include <cstring>

namespace fixtures {

namespace {

// The file is borrowed, so it must outlive the decoding. The cursor never passes the end of the
// file, which read_bytes relies on.
struct reader {
    const bytes* file;
    std::size_t at;
};

// libpng expects exactly n bytes or an error. Since at is never above the size, the subtraction
// cannot wrap, and png_error does not return, so the copy runs only when all n bytes are there.
void read_bytes(png_structp png, png_bytep to, png_size_t n) {
    auto* r = static_cast<reader*>(png_get_io_ptr(png));
    if (n > r->file->size() - r->at) png_error(png, "cut short");
    std::memcpy(to, r->file->data() + r->at, n);
    r->at += n;
}

void write_bytes(png_structp png, png_bytep from, png_size_t n) {
    static_cast<bytes*>(png_get_io_ptr(png))
        ->insert(static_cast<bytes*>(png_get_io_ptr(png))->end(), from, from + n);
}

// Passing null instead would make libpng fall back on its own flush, which takes the io pointer
// for a FILE, while here it is a vector.
void flush_nothing(png_structp) {}

// Replaces libpng's default of printing warnings to stderr. The error handler stays the default
// one, which ends in the longjmp the helpers wait for.
void no_warnings(png_structp, png_const_charp) {}

// Plain locals only: libpng leaves these functions by longjmp on a failure.
bool decode_into(reader* r, decoded_png* out) {
    png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, no_warnings);
    png_infop info = png_create_info_struct(png);
    if (setjmp(png_jmpbuf(png))) {
        png_destroy_read_struct(&png, &info, nullptr);
        return false;
    }
    // Up to PNG's own limit of a side, not libpng's default of a million pixels.
    png_set_user_limits(png, 0x7fffffff, 0x7fffffff);
    png_set_read_fn(png, r, read_bytes);
    // Reads the whole file in one call and keeps the rows inside the png and info structs.
    // Everything taken from them below has to be copied out before they are destroyed.
    png_read_png(png, info, PNG_TRANSFORM_IDENTITY, nullptr);
    out->width = static_cast<std::int32_t>(png_get_image_width(png, info));
    out->height = static_cast<std::int32_t>(png_get_image_height(png, info));
    out->colour_type = png_get_color_type(png, info);
    out->bit_depth = png_get_bit_depth(png, info);
    out->interlace = png_get_interlace_type(png, info);
    // Rows stay packed as in the file: 10 pixels of 4 bits take 5 bytes, so pixels may hold fewer
    // bytes than there are pixels.
    const std::size_t row_bytes = png_get_rowbytes(png, info);
    png_bytepp rows = png_get_rows(png, info);
    for (std::int32_t y = 0; y < out->height; ++y)
        out->pixels.insert(out->pixels.end(), rows[y], rows[y] + row_bytes);
    png_colorp palette = nullptr;
    int entries = 0;
    if (png_get_PLTE(png, info, &palette, &entries) != 0) {
        for (int i = 0; i < entries; ++i) {
            out->palette.insert(out->palette.end(), {palette[i].red, palette[i].green, palette[i].blue});
        }
    }
    // The tRNS of a grey or RGB picture is a single colour and not a table, so the pointer stays
    // null and out->alpha stays empty. A palette's table may be shorter than the palette; entries
    // beyond it count as opaque.
    png_bytep alpha = nullptr;
    int alpha_entries = 0;
    if (png_get_tRNS(png, info, &alpha, &alpha_entries, nullptr) != 0 && alpha != nullptr)
        out->alpha.assign(alpha, alpha + alpha_entries);
    png_destroy_read_struct(&png, &info, nullptr);
    return true;
}

bool decode_rgba_into(reader* r, rgba_picture* out) {
    png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, no_warnings);
    png_infop info = png_create_info_struct(png);
    if (setjmp(png_jmpbuf(png))) {
        png_destroy_read_struct(&png, &info, nullptr);
        return false;
    }
    png_set_user_limits(png, 0x7fffffff, 0x7fffffff);
    png_set_read_fn(png, r, read_bytes);
    png_read_info(png, info);
    // Together these four steps bring every colour type to 8-bit RGBA: palettes, small grey
    // samples and tRNS are expanded, 16-bit samples cut to 8, grey tripled, and an opaque alpha
    // added where there is none.
    png_set_expand(png);
    png_set_strip_16(png);
    png_set_gray_to_rgb(png);
    png_set_add_alpha(png, 0xff, PNG_FILLER_AFTER);
    png_read_update_info(png, info);
    out->width = static_cast<std::int32_t>(png_get_image_width(png, info));
    out->height = static_cast<std::int32_t>(png_get_image_height(png, info));
    const std::size_t row_bytes = png_get_rowbytes(png, info);
    // The sizes used here are the ones after the transformations, hence the png_read_update_info
    // before. A width of 10 must give 40 bytes; anything else goes to the setjmp above and returns
    // false.
    if (row_bytes != 4 * static_cast<std::size_t>(out->width)) png_error(png, "not RGBA after expanding");
    out->pixels.assign(row_bytes * static_cast<std::size_t>(out->height), 0);
    const int passes = png_set_interlace_handling(png);
    for (int pass = 0; pass < passes; ++pass) {
        for (std::int32_t y = 0; y < out->height; ++y)
            png_read_row(png, out->pixels.data() + row_bytes * static_cast<std::size_t>(y), nullptr);
    }
    // Reads on to the end of the file, so a PNG cut off after its pixels fails as well.
    png_read_end(png, nullptr);
    png_destroy_read_struct(&png, &info, nullptr);
    return true;
}

bool encode_into(const png_layout& l, bytes* out) {
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, no_warnings);
    png_infop info = png_create_info_struct(png);
    if (setjmp(png_jmpbuf(png))) {
        png_destroy_write_struct(&png, &info);
        return false;
    }
    png_set_write_fn(png, out, write_bytes, flush_nothing);
    // Indexes past the palette are allowed: readers must cope with them.
    png_set_check_for_invalid_index(png, 0);
    png_set_IHDR(png, info, static_cast<png_uint_32>(l.width), static_cast<png_uint_32>(l.height),
                 l.bit_depth, l.colour_type, l.interlaced ? PNG_INTERLACE_ADAM7 : PNG_INTERLACE_NONE,
                 PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
    // The copy stops at 256, the size of the array, but png_set_PLTE gets the full count, so an
    // overlong palette is left for libpng to judge. Six bytes make 2 entries; bytes that do not
    // fill an entry are ignored.
    png_color colours[256];
    const int entries = static_cast<int>(l.palette.size() / 3);
    for (int i = 0; i < entries && i < 256; ++i)
        colours[i] = {l.palette[3 * i], l.palette[3 * i + 1], l.palette[3 * i + 2]};
    if (entries > 0) png_set_PLTE(png, info, colours, entries);
    if (!l.alpha.empty()) png_set_tRNS(png, info, l.alpha.data(), static_cast<int>(l.alpha.size()), nullptr);
    // Zero is a valid key, so a negative value stands for none. All the channels are set because
    // libpng looks at gray for a grey picture and at the other three for an RGB one.
    if (l.key >= 0) {
        png_color_16 key{};
        key.red = key.green = key.blue = key.gray = static_cast<png_uint_16>(l.key);
        png_set_tRNS(png, info, nullptr, 0, &key);
    }
    png_write_info(png, info);
    // The row length is derived from the data and not from width and depth, so rows must hold
    // exactly height rows of equal length.
    const std::size_t row_bytes = l.rows.size() / static_cast<std::size_t>(l.height);
    const int passes = png_set_interlace_handling(png);
    // An Adam7 picture takes 7 passes, others 1. Each pass is handed all the full rows, and libpng
    // picks the pixels that belong to it.
    for (int pass = 0; pass < passes; ++pass) {
        for (std::int32_t y = 0; y < l.height; ++y) png_write_row(png, l.rows.data() + row_bytes * y);
    }
    png_write_end(png, nullptr);
    png_destroy_write_struct(&png, &info);
    return true;
}

}  // namespace

decoded_png decode_png(const bytes& file) {
    decoded_png out;
    reader r{&file, 0};
    if (!decode_into(&r, &out)) return decoded_png{};
    return out;
}

decoded_png read_png(const std::string& path) { return decode_png(read_file(path)); }

rgba_picture decode_rgba(const bytes& file) {
    rgba_picture out;
    int width = 0, height = 0;
    // WebP is tried first; bytes without a WebP header fall through to the PNG decoder.
    if (WebPGetInfo(file.data(), file.size(), &width, &height) != 0) {
        std::uint8_t* pixels = WebPDecodeRGBA(file.data(), file.size(), &width, &height);
        if (pixels == nullptr) return {};
        out.width = width;
        out.height = height;
        out.pixels.assign(pixels,
                          pixels + 4 * static_cast<std::size_t>(width) * static_cast<std::size_t>(height));
        // The buffer was allocated by libwebp and must go back through its own free function,
        // after the copy.
        WebPFree(pixels);
        return out;
    }
    reader r{&file, 0};
    if (!decode_rgba_into(&r, &out)) return rgba_picture{};
    return out;
}

rgba_picture read_rgba(const std::string& path) { return decode_rgba(read_file(path)); }

bytes encode_png(const png_layout& layout) {
    bytes out;
    // The height is checked before the call because encode_into divides by it.
    if (layout.height <= 0 || !encode_into(layout, &out)) return {};
    return out;
}

}  // namespace fixtures
