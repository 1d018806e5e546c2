/*
 * Turns the map's tile bitmaps into the text of one script that a page can load as data. A first
 * pass over the tiles finds the largest bitmap, which fixes the cell of a common sheet. A second
 * pass paints each drawable tile into its cell and packs its opaque pixels into a bit mask. The
 * sheet is then encoded as PNG in memory and embedded in the script as base64.
 */
#include "webmap_data.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <new>

#include "picture_file.h"
#include "web_page.h"
#include "web_picture.h"

namespace {

// The tiles' alpha runs opposite to the usual scale: 0 to 127 is drawn, 128 and above is left out.
bool opaque(std::uint8_t alpha) { return alpha <= 127; }

// A stream into memory, freed on every path.
struct memory_stream {
    // Declared before fp, so these initializers have run by the time open_memstream receives the
    // addresses.
    char* data = nullptr;
    std::size_t size = 0;
    std::FILE* fp = nullptr;
    memory_stream() : fp(open_memstream(&data, &size)) {}
    ~memory_stream() {
        // The stream must be closed before the buffer is freed, since closing still flushes into
        // it and updates data.
        if (fp != nullptr) std::fclose(fp);
        std::free(data);
    }
    memory_stream(const memory_stream&) = delete;
    memory_stream& operator=(const memory_stream&) = delete;
    // Call it once, with the stream open: data and size are final only after it. fp is cleared
    // even on failure, because fclose must not run twice.
    bool close() {
        const bool closed = std::fclose(fp) == 0;
        fp = nullptr;
        return closed;
    }
};

}  // namespace

// Failures of all kinds return web_no_memory and leave *script as it was, since it is assigned
// last.
int web_sprites_script(const map_tiles_rawlist& tiles, std::string* script) {
    if (script == nullptr) return web_no_memory;
    try {
        // Codes are bytes: only the first 256 tiles can be drawn.
        const std::int32_t count = tiles.items ? std::clamp(tiles.count, 0, tile_count) : 0;
        std::int64_t cell_w = 0, cell_h = 0;
        for (std::int32_t t = 0; t < count; ++t) {
            const map_tile& tile = tiles.items[t];
            // A tile skipped here doesn't widen the cell, but still gets a [0,0] entry below, so
            // that positions in sizes match tile numbers.
            if (tile.width <= 0 || tile.height <= 0 || !tile.pixels || !tile.alpha) continue;
            cell_w = std::max<std::int64_t>(cell_w, tile.width);
            cell_h = std::max<std::int64_t>(cell_h, tile.height);
        }
        const std::int64_t rows = (count + web_sheet_columns - 1) / web_sheet_columns;
        const std::int64_t sheet_w = cell_w * web_sheet_columns, sheet_h = cell_h * rows;
        std::string sizes, masks_text, sheet_text = "null";
        std::vector<std::uint8_t> masks;
        std::vector<std::uint8_t> sheet;
        const bool drawn = sheet_w > 0 && sheet_h > 0 && tiles.palette;
        if (drawn) {
            // Keeps the sheet's byte count within 32 bits; dividing tests the product without
            // computing it.
            if (sheet_w > INT32_MAX / 4 || sheet_h > INT32_MAX / (4 * sheet_w)) return web_no_memory;
            sheet.assign(static_cast<std::size_t>(sheet_w * sheet_h * 4), 0);
        }
        for (std::int32_t t = 0; t < count; ++t) {
            const map_tile& tile = tiles.items[t];
            const bool has = tile.width > 0 && tile.height > 0 && tile.pixels && tile.alpha && drawn;
            const std::int64_t w = has ? tile.width : 0, h = has ? tile.height : 0;
            sizes += (t == 0 ? "[" : ",[") + std::to_string(w) + "," + std::to_string(h) + "]";
            const std::size_t mask_at = masks.size();
            // Each mask starts on a new byte: a 3 by 3 tile has 9 bits and takes 2 bytes. No
            // offsets are stored, so a reader must add up the lengths from sizes.
            masks.resize(mask_at + static_cast<std::size_t>((w * h + 7) / 8), 0);
            const std::int64_t x0 = (t % web_sheet_columns) * cell_w, y0 = (t / web_sheet_columns) * cell_h;
            for (std::int64_t r = 0; r < h; ++r) {
                for (std::int64_t c = 0; c < w; ++c) {
                    const std::int64_t p = r * w + c;
                    if (!opaque(tile.alpha[p])) continue;
                    // Lowest bit first: pixel 10 sets bit 2 of byte 1.
                    masks[mask_at + static_cast<std::size_t>(p / 8)] |=
                        static_cast<std::uint8_t>(1u << (p % 8));
                    const std::uint8_t index = tile.pixels[p];
                    std::uint8_t* out = &sheet[static_cast<std::size_t>(((y0 + r) * sheet_w + x0 + c) * 4)];
                    // A palette value of 63 becomes 252; the cap keeps 64 and above from wrapping
                    // in the byte.
                    for (int k = 0; k < 3; ++k)
                        out[k] = static_cast<std::uint8_t>(std::min(tiles.palette[3 * index + k] * 4, 255));
                    out[3] = 255;
                }
            }
        }
        if (drawn) {
            memory_stream png;
            if (png.fp == nullptr) return web_no_memory;
            const tile_picture sheet_picture{static_cast<std::int32_t>(sheet_w),
                                             static_cast<std::int32_t>(sheet_h),
                                             sheet.data(),
                                             sheet_w * 4,
                                             false,
                                             nullptr,
                                             -1};
            // The close must come before png.data and png.size are read.
            if (write_tile_picture(png.fp, picture_kind::png, sheet_picture) != picture_ok || !png.close())
                return web_no_memory;
            sheet_text = "\"data:image/png;base64," +
                         base64(reinterpret_cast<const std::uint8_t*>(png.data), png.size) + "\"";
        }
        *script = "window.dorvilekSprites = {\n  \"count\": " + std::to_string(std::max(tiles.count, 0)) +
                  ", \"columns\": " + std::to_string(web_sheet_columns) +
                  ", \"cellWidth\": " + std::to_string(cell_w) +
                  ", \"cellHeight\": " + std::to_string(cell_h) + ",\n  \"sizes\": [" + sizes +
                  "],\n  \"masks\": \"" + base64(masks.data(), masks.size()) +
                  "\",\n  \"sheet\": " + sheet_text + "\n};\n";
        return web_ok;
    } catch (...) {
        return web_no_memory;
    }
}
