#include "tilesheet.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <new>

#include "fileio.h"
#include "pngin.h"
#include "pngout.h"

namespace {

constexpr std::int32_t sheet_rows = tile_count / sheet_columns;
constexpr std::int32_t subtiles_per_tile = subtile_columns * subtile_rows;

// The labels picture's own colours, in palette entries that no tile pixel uses.
constexpr std::uint8_t label_ink = 252;
constexpr std::uint8_t label_box = 253;
constexpr std::uint8_t grid_line = 254;
// The strays picture's mark, likewise.
constexpr std::uint8_t stray_mark = 254;

// Digits 0..9 in 5 x 7 pixels, one row of 5 bits (leftmost pixel in bit 4) per byte.
constexpr std::uint8_t digit_font[10][7] = {
    {0x0E, 0x11, 0x13, 0x15, 0x19, 0x11, 0x0E}, {0x04, 0x0C, 0x04, 0x04, 0x04, 0x04, 0x0E},
    {0x0E, 0x11, 0x01, 0x02, 0x04, 0x08, 0x1F}, {0x1F, 0x02, 0x04, 0x02, 0x01, 0x11, 0x0E},
    {0x02, 0x06, 0x0A, 0x12, 0x1F, 0x02, 0x02}, {0x1F, 0x10, 0x1E, 0x01, 0x01, 0x11, 0x0E},
    {0x06, 0x08, 0x10, 0x1E, 0x11, 0x11, 0x0E}, {0x1F, 0x01, 0x02, 0x04, 0x08, 0x08, 0x08},
    {0x0E, 0x11, 0x11, 0x0E, 0x11, 0x11, 0x0E}, {0x0E, 0x11, 0x11, 0x0F, 0x01, 0x02, 0x0C},
};
constexpr std::int32_t glyph_width = 5;
constexpr std::int32_t glyph_height = 7;
// A code sits in a box with one pixel of margin around the digits and between them.
constexpr std::int32_t box_height = glyph_height + 2;

// Cells in the labels picture, before scaling, are one pixel further apart than in the sheet.
constexpr std::int32_t cell_pitch_x = tile_width + 1;
constexpr std::int32_t cell_pitch_y = tile_height + 1;
constexpr std::int32_t plain_labels_width = sheet_columns * cell_pitch_x - 1;
constexpr std::int32_t plain_labels_height = sheet_rows * cell_pitch_y - 1;

// The sheet's palette: the game's colours times 4, and only entry 255 transparent.
void sheet_colours(const std::uint8_t* palette, std::uint8_t* colours, std::uint8_t* alpha) {
    scale_palette(palette, 4, colours);
    std::fill(alpha, alpha + 256, 255);
    alpha[sheet_transparent] = 0;
}

// The pixel of a tile's code label at (x, y) inside its cell: label_ink, label_box, or 0 outside the box.
std::uint8_t label_pixel(std::int32_t code, std::int32_t x, std::int32_t y) {
    const std::int32_t digits = code >= 100 ? 3 : code >= 10 ? 2 : 1;
    if (y >= box_height || x >= 1 + digits * (glyph_width + 1)) return 0;
    const std::int32_t gx = (x - 1) % (glyph_width + 1), gy = y - 1;
    if (x < 1 || gx >= glyph_width || gy < 0 || gy >= glyph_height) return label_box;
    std::int32_t digit = code;
    for (std::int32_t k = (x - 1) / (glyph_width + 1) + 1; k < digits; ++k) digit /= 10;
    const std::uint8_t row = digit_font[digit % 10][gy];
    return (row >> (glyph_width - 1 - gx)) & 1 ? label_ink : label_box;
}

// The labels picture before scaling, at (x, y).
std::uint8_t plain_labels_pixel(const std::uint8_t* sheet, std::int32_t x, std::int32_t y) {
    const std::int32_t cx = x % cell_pitch_x, cy = y % cell_pitch_y;
    if (cx == tile_width || cy == tile_height) return grid_line;
    const std::int32_t column = x / cell_pitch_x, row = y / cell_pitch_y;
    const std::uint8_t label = label_pixel(row * sheet_columns + column, cx, cy);
    if (label != 0) return label;
    return sheet[static_cast<std::ptrdiff_t>(row * tile_height + cy) * sheet_width + column * tile_width +
                 cx];
}

// A colour's red, green and blue as one number, so that a pixel is matched by integer comparisons.
std::uint32_t colour_key(const std::uint8_t* rgb) {
    return std::uint32_t{rgb[0]} | std::uint32_t{rgb[1]} << 8 | std::uint32_t{rgb[2]} << 16;
}

// The lowest of the first 16 colours (as colour_key gives them) that equals the pixel, or -1.
int match_colour(const std::uint32_t* keys, const std::uint8_t* rgb) {
    const std::uint32_t key = colour_key(rgb);
    for (int i = 0; i < 16; ++i) {
        if (keys[i] == key) return i;
    }
    return -1;
}

}  // namespace

void draw_tile_sheet(const map_tiles_rawlist& tiles, std::uint8_t* sheet) {
    if (sheet == nullptr) return;
    std::memset(sheet, sheet_transparent, static_cast<std::size_t>(sheet_width) * sheet_height);
    for (std::int32_t t = 0; tiles.items != nullptr && t < tile_count && t < tiles.count; ++t) {
        const map_tile& tile = tiles.items[t];
        if (tile.pixels == nullptr || tile.alpha == nullptr) continue;
        const std::int32_t w = std::min(tile.width, tile_width), h = std::min(tile.height, tile_height);
        std::uint8_t* cell = sheet +
                             static_cast<std::ptrdiff_t>((t / sheet_columns) * tile_height) * sheet_width +
                             (t % sheet_columns) * tile_width;
        for (std::int32_t y = 0; y < h; ++y) {
            for (std::int32_t x = 0; x < w; ++x) {
                const std::ptrdiff_t i = static_cast<std::ptrdiff_t>(y) * tile.width + x;
                cell[static_cast<std::ptrdiff_t>(y) * sheet_width + x] =
                    tile.alpha[i] >= 128 ? sheet_transparent : tile.pixels[i];
            }
        }
    }
}

namespace {

// The PNG writer's result as the sheet's.
int sheet_png_result(int status) {
    return status == io_ok           ? tilesheet_ok
           : status == png_no_memory ? tilesheet_no_memory
                                     : tilesheet_write_failed;
}

}  // namespace

int write_tile_sheet_png(std::FILE* fp, const std::uint8_t* sheet, const std::uint8_t* palette) {
    if (palette == nullptr) return tilesheet_write_failed;
    std::uint8_t colours[768], alpha[256];
    sheet_colours(palette, colours, alpha);
    return sheet_png_result(write_png_fp_palette(fp, sheet_width, sheet_height, colours, alpha, sheet));
}

std::int32_t labels_width(std::int32_t scale) {
    return scale >= 1 && scale <= max_labels_scale ? plain_labels_width * scale : 0;
}
std::int32_t labels_height(std::int32_t scale) {
    return scale >= 1 && scale <= max_labels_scale ? plain_labels_height * scale : 0;
}

void draw_tile_sheet_labels(const std::uint8_t* sheet, std::int32_t scale, std::uint8_t* labels) {
    if (sheet == nullptr || labels == nullptr || scale < 1 || scale > max_labels_scale) return;
    const std::ptrdiff_t width = labels_width(scale);
    for (std::int32_t y = 0; y < plain_labels_height; ++y) {
        std::uint8_t* row = labels + y * scale * width;
        for (std::int32_t x = 0; x < plain_labels_width; ++x) {
            std::memset(row + x * scale, plain_labels_pixel(sheet, x, y), static_cast<std::size_t>(scale));
        }
        for (std::int32_t k = 1; k < scale; ++k)
            std::memcpy(row + k * width, row, static_cast<std::size_t>(width));
    }
}

int write_labels_png(std::FILE* fp, const std::uint8_t* labels, std::int32_t scale,
                     const std::uint8_t* palette) {
    if (palette == nullptr || scale < 1 || scale > max_labels_scale) return tilesheet_write_failed;
    std::uint8_t colours[768], alpha[256];
    sheet_colours(palette, colours, alpha);
    const auto set = [&](std::uint8_t entry, std::uint8_t r, std::uint8_t g, std::uint8_t b) {
        colours[3 * entry] = r, colours[3 * entry + 1] = g, colours[3 * entry + 2] = b;
    };
    set(label_ink, 255, 255, 255);
    set(label_box, 0, 0, 0);
    set(grid_line, 128, 128, 128);
    return sheet_png_result(
        write_png_fp_palette(fp, labels_width(scale), labels_height(scale), colours, alpha, labels));
}

int read_tile_sheet(const std::uint8_t* png, std::size_t size, const std::uint8_t* palette,
                    std::uint8_t* sheet, sheet_refusal* why) {
    sheet_reading reading;
    return read_tile_sheet_forgiving(png, size, palette, sheet, why, &reading, nullptr);
}

int read_tile_sheet_forgiving(const std::uint8_t* png, std::size_t size, const std::uint8_t* palette,
                              std::uint8_t* sheet, sheet_refusal* why, sheet_reading* reading,
                              std::uint8_t* strays) {
    if (palette == nullptr || sheet == nullptr || why == nullptr || reading == nullptr)
        return tilesheet_no_input;
    png_input in;
    switch (read_png_buf(png, size, sheet_width, sheet_height, &in)) {
        case png_read_ok:
            break;
        case png_read_broken:
            std::snprintf(why->message, sizeof why->message, "%s", in.message);
            return tilesheet_broken_png;
        case png_read_wrong_size:
            why->width = in.width;
            why->height = in.height;
            return tilesheet_wrong_size;
        default:
            return tilesheet_no_memory;
    }
    std::uint8_t colours[768];
    scale_palette(palette, 4, colours);
    // A sheet as export writes it, or edited without touching its palette, is read by index, so that
    // two equal colours among the sixteen stay apart.
    bool by_index = in.indexed && in.palette_entries >= 16;
    for (int i = 0; by_index && i < 16; ++i)
        by_index = std::memcmp(in.palette + 4 * i, colours + 3 * i, 3) == 0;
    std::uint32_t keys[16];
    for (int i = 0; i < 16; ++i) keys[i] = colour_key(colours + 3 * i);
    const std::int32_t pixels = sheet_width * sheet_height;
    const auto rgba_of = [&](std::int32_t p) {
        return in.indexed ? in.palette + 4 * in.pixels[p] : in.pixels.get() + 4 * p;
    };
    // The colour export writes under transparent pixels; where it is also a tile colour, only a sheet
    // that has transparency of its own tells the two apart.
    const std::uint8_t* clear = colours + 3 * sheet_transparent;
    const std::uint32_t clear_key = colour_key(clear);
    std::memcpy(reading->transparent_colour, clear, 3);
    const int clear_match = match_colour(keys, clear);
    bool any_transparent = false;
    for (std::int32_t p = 0; p < pixels && !any_transparent; ++p) any_transparent = rgba_of(p)[3] < 128;
    // The value of a pixel: its index, transparent, or one of the codes below. A palette picture's 256
    // entries are judged once each; a picture of colours pixel by pixel.
    constexpr int stray = -1;            // a colour that is none of the sixteen
    constexpr int clear_as_clear = -2;   // the transparent colour, opaque: transparent
    constexpr int clear_ambiguous = -3;  // the transparent colour, also a tile colour, no transparency
    const auto value_of = [&](std::uint8_t index, const std::uint8_t* rgba) {
        if (rgba[3] < 128) return int{sheet_transparent};
        if (by_index && index < 16) return int{index};
        if (colour_key(rgba) == clear_key) {
            // By index, entry 255 is what export wrote for transparency; by colour, so is the colour
            // when it is no tile colour; a tile colour when the sheet keeps transparency of its own.
            if (by_index || clear_match < 0) return clear_as_clear;
            return any_transparent ? clear_match : clear_ambiguous;
        }
        const int match = match_colour(keys, rgba);
        return match >= 0 ? match : stray;
    };
    int entry_values[256];
    if (in.indexed) {
        for (int i = 0; i < 256; ++i)
            entry_values[i] = value_of(static_cast<std::uint8_t>(i), in.palette + 4 * i);
    }
    reading->transparent_colour_pixels = reading->semi_transparent = reading->snapped = 0;
    std::fill(reading->snapped_per_tile, reading->snapped_per_tile + tile_count, 0);
    if (strays != nullptr) std::memset(strays, 0, static_cast<std::size_t>(pixels));
    why->stray_pixels = 0;
    std::int64_t ambiguous = 0;
    for (std::int32_t p = 0; p < pixels; ++p) {
        const std::uint8_t index = in.indexed ? in.pixels[p] : 0;
        const std::uint8_t* rgba = in.indexed ? in.palette + 4 * index : in.pixels.get() + 4 * p;
        int value = in.indexed ? entry_values[index] : value_of(0, rgba);
        if (rgba[3] > 0 && rgba[3] < 255 && reading->semi_transparent++ == 0) {
            reading->semi_x = p % sheet_width;
            reading->semi_y = p / sheet_width;
        }
        if (value == clear_as_clear) {
            value = sheet_transparent;
            ++reading->transparent_colour_pixels;
        } else if (value == clear_ambiguous) {
            ++ambiguous;
            continue;
        } else if (value == stray && reading->snap) {
            // The nearest of the 16 by squared distance; the lower index wins a tie.
            std::int32_t best = 0, best_distance = INT32_MAX;
            for (std::int32_t i = 0; i < 16; ++i) {
                std::int32_t d = 0;
                for (int c = 0; c < 3; ++c) {
                    const std::int32_t diff = std::int32_t{rgba[c]} - colours[3 * i + c];
                    d += diff * diff;
                }
                if (d < best_distance) best = i, best_distance = d;
            }
            value = best;
            ++reading->snapped;
            ++reading->snapped_per_tile[(p / sheet_width / tile_height) * sheet_columns +
                                        (p % sheet_width) / tile_width];
            if (strays != nullptr) strays[p] = 1;
        }
        if (value >= 0) {
            sheet[p] = static_cast<std::uint8_t>(value);
            continue;
        }
        if (why->stray_pixels++ == 0) {
            why->x = p % sheet_width;
            why->y = p / sheet_width;
            why->tile = (why->y / tile_height) * sheet_columns + why->x / tile_width;
            std::memcpy(why->colour, rgba, 4);
        }
    }
    if (ambiguous > 0) {
        why->stray_pixels = ambiguous;
        std::memcpy(why->colour, clear, 3);
        why->colour[3] = 255;
        why->tile = clear_match;
        return tilesheet_ambiguous_transparency;
    }
    return why->stray_pixels == 0 ? tilesheet_ok : tilesheet_stray_colour;
}

int write_strays_png(std::FILE* fp, const std::uint8_t* sheet, const std::uint8_t* strays,
                     const std::uint8_t* palette) {
    if (palette == nullptr || sheet == nullptr || strays == nullptr) return tilesheet_write_failed;
    std::uint8_t colours[768], alpha[256];
    sheet_colours(palette, colours, alpha);
    colours[3 * stray_mark] = 255, colours[3 * stray_mark + 1] = 0, colours[3 * stray_mark + 2] = 255;
    const std::size_t pixels = static_cast<std::size_t>(sheet_width) * sheet_height;
    std::unique_ptr<std::uint8_t[]> marked(new (std::nothrow) std::uint8_t[pixels]);
    if (!marked) return tilesheet_no_memory;
    for (std::size_t p = 0; p < pixels; ++p) marked[p] = strays[p] != 0 ? stray_mark : sheet[p];
    return sheet_png_result(
        write_png_fp_palette(fp, sheet_width, sheet_height, colours, alpha, marked.get()));
}

int encode_tile_sheet(const std::uint8_t* sheet, std::vector<std::uint8_t>* file, tile_block_counts* counts) {
    if (sheet == nullptr || file == nullptr) return tilesheet_no_input;
    const std::uint8_t* tiles[tile_count];
    for (std::int32_t t = 0; t < tile_count; ++t) {
        tiles[t] = sheet + static_cast<std::ptrdiff_t>((t / sheet_columns) * tile_height) * sheet_width +
                   (t % sheet_columns) * tile_width;
    }
    return encode_tile_block_file(tiles, sheet_width, file, counts) == encode_ok ? tilesheet_ok
                                                                                 : tilesheet_no_memory;
}

int describe_tile_block_file(const std::uint8_t* data, std::int64_t size, tile_block_report* report) {
    if (report == nullptr) return tilesheet_no_input;
    if (data == nullptr || size < tile_table_bytes) return tilesheet_short_file;
    *report = tile_block_report{};
    report->size = size;
    try {
        std::vector<std::int32_t> entries(tile_table_entries);
        for (std::int32_t k = 0; k < tile_table_entries; ++k) entries[k] = read_int32_le_buf(data + 4 * k);
        // Offsets that hold a subtile, sorted, each once.
        std::vector<std::int64_t> starts;
        for (const std::int32_t e : entries) {
            if (e >= tile_table_bytes) starts.push_back(e);
        }
        std::sort(starts.begin(), starts.end());
        starts.erase(std::unique(starts.begin(), starts.end()), starts.end());
        std::vector<bool> seen(starts.size(), false), overlaps(starts.size(), false);
        // A subtile's bytes, cut at the end of the file; those that start past it hold none.
        const auto end_of = [size](std::int64_t start) {
            return std::min(start + planar_subtile_bytes, size);
        };
        std::int64_t covered = 0, covered_to = tile_table_bytes;
        for (std::size_t i = 0; i < starts.size(); ++i) {
            if (starts[i] >= size) break;
            // Sorted starts: a subtile overlaps another exactly when it overlaps a neighbour.
            if (i + 1 < starts.size() && starts[i + 1] < end_of(starts[i]))
                overlaps[i] = overlaps[i + 1] = true;
            covered += std::max<std::int64_t>(0, end_of(starts[i]) - std::max(starts[i], covered_to));
            covered_to = std::max(covered_to, end_of(starts[i]));
        }
        report->uncovered = size - tile_table_bytes - covered;
        for (std::int32_t k = 0; k < tile_table_entries; ++k) {
            const std::int32_t e = entries[k];
            tile_subtiles& tile = report->tiles[k / subtiles_per_tile];
            if (e < tile_table_bytes) {
                ++tile.empty;
                if (e != 0) ++report->into_table;
                continue;
            }
            const auto i =
                static_cast<std::size_t>(std::lower_bound(starts.begin(), starts.end(), e) - starts.begin());
            if (seen[i]) {
                ++tile.shared;
            } else {
                seen[i] = true;
                ++tile.stored;
            }
            if (std::int64_t{e} + planar_subtile_bytes > size) {
                ++report->past_end;
                if (e < size) ++report->cut_by_end;
            }
            if (overlaps[i]) ++report->overlapping;
        }
    } catch (const std::bad_alloc&) {
        return tilesheet_no_memory;
    }
    for (const tile_subtiles& tile : report->tiles) {
        report->total.empty += tile.empty;
        report->total.stored += tile.stored;
        report->total.shared += tile.shared;
    }
    return tilesheet_ok;
}
