/*
 * Small file helpers and a BMP encoder. The stream writers build the header block in a local
 * array, send the rows through a shared routine that stores the last pixel row first, and read the
 * stream's error flag at the end. The named-file writers wrap these in an output file that is
 * committed only after a successful write and discarded otherwise. A caller producing its own rows
 * can instead build the head here and bracket its writes with open_bmp_output and
 * finish_bmp_output. Image memory comes from either the ordinary heap or huge-page-aligned blocks,
 * and both are released by the same deleter.
 */
#include "common.h"

#include <sys/mman.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>

#include "fileio.h"
#include "output_file.h"

int read_palette_rgb(std::uint8_t* palette, const char* path, std::int32_t count) {
    if (palette == nullptr) return palette_cannot_open;
    const file_handle fp = open_file_read(path);
    if (!fp) return palette_cannot_open;
    // Tested after the open, so an unreadable path is reported even when no entries are wanted.
    if (count <= 0) return palette_ok;
    // Widened before multiplying, so a large count cannot overflow 32 bits: 256 entries ask for
    // 768 bytes.
    const auto wanted = static_cast<std::size_t>(count) * 3;
    const std::size_t got = std::fread(palette, 1, wanted, fp.get());
    return got == wanted ? palette_ok : palette_too_short;
}

// Needs four readable bytes once the signature matches; a mismatch stops the reading at the first
// differing byte.
int rnc_compressed_buf(const std::uint8_t* data) {
    if (data == nullptr) return rnc_signature_absent;
    for (int i = 0; i < 3; ++i) {
        if (data[i] != rnc_signature[i]) return rnc_signature_absent;
    }
    // A method byte of 0 would look the same as rnc_signature_absent, so it is reported as 255.
    return data[3] == 0 ? 255 : data[3];
}

int rnc_compressed_file(std::FILE* fp) {
    if (fp == nullptr) return rnc_signature_absent;
    const long start = std::ftell(fp);
    std::uint8_t head[4] = {};
    std::size_t got = 0;
    if (std::fseek(fp, 0, SEEK_SET) == 0) got = std::fread(head, 1, sizeof head, fp);
    // A file shorter than four bytes leaves the end-of-file flag set; clearing it lets the caller
    // go on as if nothing had been read.
    std::clearerr(fp);
    // A negative start means ftell failed, so there is no position to go back to.
    if (start >= 0) std::fseek(fp, start, SEEK_SET);
    if (got < sizeof head) return rnc_signature_absent;
    return rnc_compressed_buf(head);
}

namespace {

constexpr std::size_t huge_page = std::size_t{2} << 20;
// A tail that fills this much of a huge page gets one as well: the few bytes it leaves unused cost less
// than faulting in the tail's hundreds of ordinary pages one by one.
constexpr std::size_t huge_page_tail_least = huge_page - huge_page / 8;

// A large image's memory, aligned to huge pages and asking for them.
image_buffer allocate_on_huge_pages(std::size_t bytes) {
    // Only whole huge pages are advised at first. For 5 MiB that is 4 MiB, and the 1 MiB tail
    // stays ordinary; for 3.9 MiB the 1.9 MiB tail passes the 1.75 MiB threshold, so advised grows
    // from 2 to 4 MiB.
    std::size_t advised = bytes / huge_page * huge_page;
    if (bytes - advised >= huge_page_tail_least && advised <= SIZE_MAX - huge_page) advised += huge_page;
    void* memory = nullptr;
    // The larger of the two sizes is allocated, because a rounded-up advised range must still lie
    // inside this block. Memory from posix_memalign is released with free, as free_deleter does.
    if (posix_memalign(&memory, huge_page, std::max(bytes, advised)) != 0) return nullptr;
    image_buffer buffer(static_cast<std::uint8_t*>(memory));
#ifdef MADV_HUGEPAGE
    // Any other tail keeps ordinary pages.
    madvise(buffer.get(), advised, MADV_HUGEPAGE);
#endif
    return buffer;
}

}  // namespace

image_buffer allocate_image(std::size_t bytes) {
    // The extra byte makes a request for 0 bytes a real allocation, so null means that memory ran
    // out. It cannot overflow, since bytes is below huge_page here.
    if (bytes < huge_page) return image_buffer(static_cast<std::uint8_t*>(std::calloc(bytes + 1, 1)));
    image_buffer buffer = allocate_on_huge_pages(bytes);
    // posix_memalign leaves the contents unspecified, so they are cleared here, after the
    // huge-page advice, which has to come before the pages are first touched.
    if (buffer) std::memset(buffer.get(), 0, bytes);
    return buffer;
}

image_buffer allocate_image_unfilled(std::size_t bytes) {
    if (bytes < huge_page) return image_buffer(static_cast<std::uint8_t*>(std::malloc(bytes + 1)));
    return allocate_on_huge_pages(bytes);
}

std::uint32_t rnd(std::uint32_t bound) {
    if (bound == 0) return 0;
    // Draws from the shared std::rand sequence; a bound of 0 returns earlier and uses up no value.
    return static_cast<std::uint32_t>(std::rand()) % bound;
}

namespace {

constexpr std::int32_t file_header_size = 14;
constexpr std::int32_t info_header_size = 40;

// Sizes are taken in 64 bits; the header fields keep the low 32 bits, as a 32-bit writer would.
std::int64_t magnitude(std::int32_t v) { return v < 0 ? -static_cast<std::int64_t>(v) : v; }

void put_headers(std::uint8_t* out, std::int32_t width, std::int32_t height, std::int32_t bits,
                 std::int64_t data_offset, std::int64_t stored_row_bytes) {
    const std::int64_t file_size = data_offset + magnitude(height) * stored_row_bytes;
    // Fields not set below stay 0, among them the compression field, where 0 means uncompressed.
    std::memset(out, 0, file_header_size + info_header_size);
    out[0] = 'B';
    out[1] = 'M';
    write_int32_le_buf(out + 2, static_cast<std::int32_t>(static_cast<std::uint32_t>(file_size)));
    write_int32_le_buf(out + 10, static_cast<std::int32_t>(data_offset));
    write_int32_le_buf(out + 14, info_header_size);
    write_int32_le_buf(out + 18, width);
    write_int32_le_buf(out + 22, height);
    write_int16_le_buf(out + 26, 1);
    write_int16_le_buf(out + 28, bits);
}

// Writes the rows bottom-up, each padded to a multiple of four bytes, through a staging buffer so
// that a large image costs few writes.
void put_rows(std::FILE* fp, const std::uint8_t* pixels, std::int64_t rows, std::int64_t row_bytes) {
    // The outer remainder turns 4 into 0 for rows already aligned: 5 bytes get 3 of padding, 8 get
    // none.
    const std::int64_t padding = (4 - row_bytes % 4) % 4;
    const std::int64_t stored = row_bytes + padding;
    // A stored size of 0 must leave here, as it is a divisor below.
    if (rows <= 0 || stored == 0) return;
    // Rows of 1000 stored bytes go 262 to a write, so 600 rows take writes of 262, 262 and 76
    // rows.
    constexpr std::int64_t staging_target = std::int64_t{256} << 10;
    // A small picture stages only its own rows.
    const std::int64_t rows_per_write = std::min(rows, std::max<std::int64_t>(1, staging_target / stored));
    // Zero-filled, so that the padding of every staged row is already in place.
    const std::unique_ptr<std::uint8_t[]> staging(
        rows_per_write > 1 ? new (std::nothrow)
                                 std::uint8_t[static_cast<std::size_t>(rows_per_write * stored)]()
                           : nullptr);
    // False both when one row fills a write and when the allocation failed; either way rows go out
    // singly with the same bytes.
    const bool staged = staging != nullptr;
    const std::uint8_t zeros[4] = {};
    std::int64_t filled = 0;
    for (std::int64_t r = rows - 1; r >= 0; --r) {
        const std::uint8_t* row = pixels + r * row_bytes;
        if (!staged) {
            // Write results are not examined in this function; the callers learn of a failure from
            // ferror.
            std::fwrite(row, 1, static_cast<std::size_t>(row_bytes), fp);
            std::fwrite(zeros, 1, static_cast<std::size_t>(padding), fp);
            continue;
        }
        // Copies row_bytes only, so the zero padding survives when the buffer is reused.
        std::memcpy(staging.get() + filled * stored, row, static_cast<std::size_t>(row_bytes));
        // The test for row 0 sends the last, partly filled batch.
        if (++filled == rows_per_write || r == 0) {
            std::fwrite(staging.get(), 1, static_cast<std::size_t>(filled * stored), fp);
            filled = 0;
        }
    }
}

// Writes the named file by the output rule with one of the stream writers. A null path names no file
// and is refused without a word; with nothing to write (`writable` false) no file is made.
template <typename Write>
int write_named(const char* path, bool writable, Write write) {
    if (path == nullptr) return bmp_cannot_create;
    // Decided before opening, so unusable arguments never touch the output.
    if (!writable) {
        std::printf("\nCan't write file %s.\n", path);
        return bmp_write_failed;
    }
    output_file out;
    if (open_output_file(path, &out) != output_ok) {
        std::printf("\nCan't open file %s.\n", path);
        return bmp_cannot_create;
    }
    std::FILE* fp = output_stream(&out);
    // The order matters: commit is reached only when the stream exists and the writer succeeded,
    // and a failure at any of the three steps leads to the discard.
    if (fp == nullptr || write(fp) != io_ok || commit_output_file(&out) != output_ok) {
        discard_output_file(&out);
        std::printf("\nCan't write file %s.\n", path);
        return bmp_write_failed;
    }
    return bmp_ok;
}

// Whether a picture of this size needs pixels at all.
bool has_pixels(std::int32_t width, std::int32_t height) { return width != 0 && height != 0; }

// A component of a palette entry times the multiplier, saturated at 255; an offset outside the
// three-byte entry gives 0.
std::uint8_t scaled_component(const std::uint8_t* palette, std::int32_t entry, std::int32_t offset,
                              std::uint32_t multiplier) {
    if (offset < 0 || offset > 2) return 0;
    // With a multiplier of 4, a component of 63 becomes 252, while 64 gives 256 and is held at
    // 255.
    const std::uint32_t product = palette[3 * entry + offset] * multiplier;
    return static_cast<std::uint8_t>(std::min<std::uint32_t>(product, 255));
}

}  // namespace

// Must round as put_rows does, since the file size in the header is computed from it: 5 pixels of
// 3 bytes make 15, stored as 16.
std::int64_t bmp_stored_row_bytes(std::int32_t width, std::int32_t bytes_per_pixel) {
    const std::int64_t row_bytes = magnitude(width) * bytes_per_pixel;
    return row_bytes + (4 - row_bytes % 4) % 4;
}

void put_bmp_head_idx(std::uint8_t* head, std::int32_t width, std::int32_t height,
                      const std::uint8_t* palette, std::int32_t red_offset, std::int32_t green_offset,
                      std::int32_t blue_offset, std::uint32_t multiplier) {
    put_headers(head, width, height, 8, bmp_head_bytes_idx, bmp_stored_row_bytes(width, 1));
    std::uint8_t* table = head + file_header_size + info_header_size;
    for (std::int32_t i = 0; i < 256; ++i) {
        // Table entries are stored blue, green, red, then a zero byte, whatever order the palette
        // uses. The 256 entries of 4 bytes after 54 header bytes make up the 1078 of
        // bmp_head_bytes_idx.
        table[4 * i + 0] = scaled_component(palette, i, blue_offset, multiplier);
        table[4 * i + 1] = scaled_component(palette, i, green_offset, multiplier);
        table[4 * i + 2] = scaled_component(palette, i, red_offset, multiplier);
        table[4 * i + 3] = 0;
    }
}

void put_bmp_head_24b(std::uint8_t* head, std::int32_t width, std::int32_t height) {
    put_headers(head, width, height, 24, bmp_head_bytes_24b, bmp_stored_row_bytes(width, 3));
}

int write_bmp_fp_idx(std::FILE* fp, std::int32_t width, std::int32_t height, const std::uint8_t* palette,
                     const std::uint8_t* pixels, std::int32_t red_offset, std::int32_t green_offset,
                     std::int32_t blue_offset, std::uint32_t multiplier) {
    if (fp == nullptr || palette == nullptr || (pixels == nullptr && has_pixels(width, height)))
        return io_failed;
    std::uint8_t head[bmp_head_bytes_idx];
    put_bmp_head_idx(head, width, height, palette, red_offset, green_offset, blue_offset, multiplier);
    std::fwrite(head, 1, sizeof head, fp);
    put_rows(fp, pixels, magnitude(height), magnitude(width));
    // The error flag is sticky, so one check covers the head and all rows; an error already set on
    // the stream before the call also gives io_failed.
    return std::ferror(fp) != 0 ? io_failed : io_ok;
}

int write_bmp_fp_24b(std::FILE* fp, std::int32_t width, std::int32_t height, const std::uint8_t* pixels) {
    if (fp == nullptr || (pixels == nullptr && has_pixels(width, height))) return io_failed;
    std::uint8_t head[bmp_head_bytes_24b];
    put_bmp_head_24b(head, width, height);
    std::fwrite(head, 1, sizeof head, fp);
    put_rows(fp, pixels, magnitude(height), 3 * magnitude(width));
    return std::ferror(fp) != 0 ? io_failed : io_ok;
}

int write_bmp_fn_idx(const char* path, std::int32_t width, std::int32_t height, const std::uint8_t* palette,
                     const std::uint8_t* pixels, std::int32_t red_offset, std::int32_t green_offset,
                     std::int32_t blue_offset, std::uint32_t multiplier) {
    // Mirrors the argument check in write_bmp_fp_idx, so that a picture it would refuse is caught
    // before a file is opened.
    const bool writable = palette != nullptr && (pixels != nullptr || !has_pixels(width, height));
    return write_named(path, writable, [&](std::FILE* fp) {
        return write_bmp_fp_idx(fp, width, height, palette, pixels, red_offset, green_offset, blue_offset,
                                multiplier);
    });
}

int write_bmp_fn_24b(const char* path, std::int32_t width, std::int32_t height, const std::uint8_t* pixels) {
    const bool writable = pixels != nullptr || !has_pixels(width, height);
    return write_named(path, writable,
                       [&](std::FILE* fp) { return write_bmp_fp_24b(fp, width, height, pixels); });
}

int open_bmp_output(const char* path, bmp_output* out) {
    if (out == nullptr || path == nullptr) return bmp_cannot_create;
    if (open_output_file(path, &out->out) == output_ok) return bmp_ok;
    std::printf("\nCan't open file %s.\n", path);
    return bmp_cannot_create;
}

int bmp_output_fd(const bmp_output& out) { return out.out.fd.get(); }

int finish_bmp_output(const char* path, bmp_output* out, int written) {
    if (out == nullptr || path == nullptr) return bmp_write_failed;
    // A failed write by the caller skips the commit and goes straight to the discard. The path
    // serves only the message here.
    if (written == io_ok && commit_output_file(&out->out) == output_ok) return bmp_ok;
    discard_output_file(&out->out);
    std::printf("\nCan't write file %s.\n", path);
    return bmp_write_failed;
}
