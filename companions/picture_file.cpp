#include "picture_file.h"

#include <webp/decode.h>
#include <webp/encode.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>

#include "common.h"
#include "pngin.h"

namespace {

// BMP rows handed to the aligned writer at a time, each as its pixels and its padding.
constexpr std::int32_t bmp_rows_a_call = 64;

// The deflate level and filters of tiles, measured once on the web map benchmark's 256 x 256 x 8 map,
// where a tile is one piece and so deflated by libdeflate: palette tiles unfiltered at level 5, RGBA
// tiles with the adaptive filter at level 2. On the palette tiles level 6 took 1.35 times level 5's time
// for 4 % fewer bytes, level 4 0.6 to 0.7 times for 5 % more (but no less in the whole run); the
// adaptive filter made them 2 % larger. On the RGBA tiles (535, mostly the level views' below 1:1)
// level 2 took 0.65 times level 4's time for 2 % more bytes, level 1 0.55 times for 3.5 % more, level 6
// 1.4 times for 2.5 % fewer; the whole web map took 0.91 times the CPU time it took with level 4.
constexpr std::int32_t palette_tile_level = 5;
constexpr std::int32_t rgba_tile_level = 2;

void keep_cause(png_failure* why, const char* text) {
    if (why == nullptr) return;
    std::strncpy(why->message, text, sizeof why->message - 1);
    why->message[sizeof why->message - 1] = '\0';
}

int picture_result(int png_status) {
    if (png_status == io_ok) return picture_ok;
    return png_status == png_no_memory ? picture_no_memory : picture_failed;
}

// The fewest bits a palette index needs for `count` colours.
std::int32_t palette_depth(std::int32_t count) {
    if (count <= 2) return 1;
    if (count <= 4) return 2;
    if (count <= 16) return 4;
    return 8;
}

// An RGBA colour as one number, red in the high byte, and a small open-addressed set of them that gives
// each colour its palette index once the set is complete.
std::uint32_t colour_key(const std::uint8_t* p) {
    return std::uint32_t{p[0]} << 24 | std::uint32_t{p[1]} << 16 | std::uint32_t{p[2]} << 8 | p[3];
}
struct colour_set {
    static constexpr std::uint32_t slots = 1024;  // four times the most a palette holds
    std::array<std::uint32_t, slots> keys{};
    std::array<std::int16_t, slots> index{};  // -1 for an empty slot, else the entry's number
    std::array<std::uint32_t, 256> entries{};
    std::int32_t count = 0;

    colour_set() { index.fill(-1); }
    std::uint32_t slot_of(std::uint32_t key) const {
        std::uint32_t s = (key * 2654435761u) >> 22;
        while (index[s] >= 0 && keys[s] != key) s = (s + 1) % slots;
        return s;
    }
    // Adds the colour: false when it is a 257th.
    bool add(std::uint32_t key) {
        const std::uint32_t s = slot_of(key);
        if (index[s] >= 0) return true;
        if (count == 256) return false;
        keys[s] = key;
        index[s] = static_cast<std::int16_t>(count);
        entries[static_cast<std::size_t>(count++)] = key;
        return true;
    }
};

// A palette tile in the layout's terms: its remapped rows and its colours.
struct palette_tile {
    std::unique_ptr<std::uint8_t[]> rows;
    std::uint8_t colours[768] = {};
    std::uint8_t alpha[256] = {};
    std::int32_t colour_count = 0;
    std::int32_t alpha_count = 0;
};

// The tile's indexes renumbered to only those it uses, the see-through one first so that its tRNS
// chunk is one entry: false when memory ran out.
bool reduce_indexed(const tile_picture& tile, palette_tile* out) {
    bool used[256] = {};
    for (std::int32_t y = 0; y < tile.height; ++y) {
        const std::uint8_t* row = tile.pixels + y * tile.stride;
        for (std::int32_t x = 0; x < tile.width; ++x) used[row[x]] = true;
    }
    std::uint8_t renumber[256] = {};
    std::int32_t n = 0;
    auto take = [&](std::int32_t i) {
        renumber[i] = static_cast<std::uint8_t>(n);
        std::memcpy(out->colours + 3 * n, tile.colours + 3 * i, 3);
        ++n;
    };
    if (tile.transparent >= 0 && used[tile.transparent]) {
        // See-through pixels are (0, 0, 0, 0) in every tile, as in the zooms below 1:1.
        take(tile.transparent);
        std::memset(out->colours, 0, 3);
        out->alpha[0] = 0;
        out->alpha_count = 1;
    }
    for (std::int32_t i = 0; i < 256; ++i) {
        if (used[i] && i != tile.transparent) take(i);
    }
    out->colour_count = n;
    const auto pixels = static_cast<std::size_t>(tile.width) * static_cast<std::size_t>(tile.height);
    out->rows.reset(new (std::nothrow) std::uint8_t[pixels]);
    if (!out->rows) return false;
    for (std::int32_t y = 0; y < tile.height; ++y) {
        const std::uint8_t* row = tile.pixels + y * tile.stride;
        std::uint8_t* to = out->rows.get() + std::int64_t{y} * tile.width;
        for (std::int32_t x = 0; x < tile.width; ++x) to[x] = renumber[row[x]];
    }
    return true;
}

// The RGBA tile as a palette when at most 256 colours meet in it, the see-through entries first so
// that its tRNS chunk is as short as it can be: 1 when it became one, 0 when it has more colours, -1
// when memory ran out.
int reduce_rgba(const tile_picture& tile, palette_tile* out) {
    auto set = std::make_unique<colour_set>();
    // Runs of one colour are the rule: a pixel like the one before it costs no look-up.
    for (std::int32_t y = 0; y < tile.height; ++y) {
        const std::uint8_t* row = tile.pixels + y * tile.stride;
        std::uint32_t last = colour_key(row);
        if (!set->add(last)) return 0;
        for (std::int32_t x = 1; x < tile.width; ++x) {
            const std::uint32_t key = colour_key(row + 4 * x);
            if (key == last) continue;
            last = key;
            if (!set->add(key)) return 0;
        }
    }
    // Entries by (opaque last, colour), so the same pixels give the same palette.
    std::array<std::uint32_t, 256> order{};
    std::copy(set->entries.begin(), set->entries.begin() + set->count, order.begin());
    std::sort(order.begin(), order.begin() + set->count, [](std::uint32_t a, std::uint32_t b) {
        const bool a_opaque = (a & 0xff) == 0xff, b_opaque = (b & 0xff) == 0xff;
        return a_opaque != b_opaque ? b_opaque : a < b;
    });
    out->colour_count = set->count;
    out->alpha_count = 0;
    for (std::int32_t i = 0; i < set->count; ++i) {
        const std::uint32_t key = order[static_cast<std::size_t>(i)];
        set->index[set->slot_of(key)] = static_cast<std::int16_t>(i);
        out->colours[3 * i] = static_cast<std::uint8_t>(key >> 24);
        out->colours[3 * i + 1] = static_cast<std::uint8_t>(key >> 16);
        out->colours[3 * i + 2] = static_cast<std::uint8_t>(key >> 8);
        out->alpha[i] = static_cast<std::uint8_t>(key);
        if ((key & 0xff) != 0xff) out->alpha_count = i + 1;
    }
    const auto pixels = static_cast<std::size_t>(tile.width) * static_cast<std::size_t>(tile.height);
    out->rows.reset(new (std::nothrow) std::uint8_t[pixels]);
    if (!out->rows) return -1;
    for (std::int32_t y = 0; y < tile.height; ++y) {
        const std::uint8_t* row = tile.pixels + y * tile.stride;
        std::uint8_t* to = out->rows.get() + std::int64_t{y} * tile.width;
        std::uint32_t last = colour_key(row);
        auto index = static_cast<std::uint8_t>(set->index[set->slot_of(last)]);
        for (std::int32_t x = 0; x < tile.width; ++x) {
            const std::uint32_t key = colour_key(row + 4 * x);
            if (key != last) {
                last = key;
                index = static_cast<std::uint8_t>(set->index[set->slot_of(key)]);
            }
            to[x] = index;
        }
    }
    return 1;
}

int write_palette_tile(std::FILE* fp, const tile_picture& tile, const palette_tile& reduced,
                       png_failure* why) {
    png_layout layout;
    layout.width = tile.width;
    layout.height = tile.height;
    layout.colour = png_colour::palette;
    layout.bit_depth = palette_depth(reduced.colour_count);
    layout.colours = reduced.colours;
    layout.colour_count = reduced.colour_count;
    layout.alpha = reduced.alpha_count > 0 ? reduced.alpha : nullptr;
    layout.alpha_count = reduced.alpha_count;
    layout.level = palette_tile_level;
    layout.filter = png_filter::none;
    return picture_result(write_png_picture(fp, layout, reduced.rows.get(), tile.width, why));
}

int write_png_tile(std::FILE* fp, const tile_picture& tile, png_failure* why) {
    palette_tile reduced;
    if (tile.indexed) {
        if (!reduce_indexed(tile, &reduced)) return picture_no_memory;
        return write_palette_tile(fp, tile, reduced, why);
    }
    const int fits = reduce_rgba(tile, &reduced);
    if (fits < 0) return picture_no_memory;
    if (fits > 0) return write_palette_tile(fp, tile, reduced, why);
    png_layout layout;
    layout.width = tile.width;
    layout.height = tile.height;
    layout.colour = png_colour::rgba;
    layout.level = rgba_tile_level;
    layout.filter = png_filter::adaptive;
    return picture_result(write_png_picture(fp, layout, tile.pixels, tile.stride, why));
}

// Lossless WebP keeps every pixel as given, also the colour under a see-through pixel (`exact`). Its
// effort, measured once on the web map benchmark's map: method 1 made the tiles 0.69 x the PNG tiles'
// bytes in twice their time; method 0 was as fast as PNG but only 0.9 x, method 4 slower than 1 and
// larger.
int write_webp_tile(std::FILE* fp, const tile_picture& tile, png_failure* why) {
    const auto pixels = static_cast<std::size_t>(tile.width) * static_cast<std::size_t>(tile.height);
    std::unique_ptr<std::uint8_t[]> rgba;
    const std::uint8_t* source = tile.pixels;
    std::int64_t stride = tile.stride;
    if (tile.indexed) {
        rgba.reset(new (std::nothrow) std::uint8_t[4 * pixels]);
        if (!rgba) return picture_no_memory;
        for (std::int32_t y = 0; y < tile.height; ++y) {
            const std::uint8_t* row = tile.pixels + y * tile.stride;
            std::uint8_t* to = rgba.get() + 4 * std::int64_t{y} * tile.width;
            for (std::int32_t x = 0; x < tile.width; ++x) {
                const bool clear = row[x] == tile.transparent;
                if (clear)
                    std::memset(to + 4 * x, 0, 4);
                else
                    std::memcpy(to + 4 * x, tile.colours + 3 * row[x], 3), to[4 * x + 3] = 255;
            }
        }
        source = rgba.get();
        stride = 4 * std::int64_t{tile.width};
    }
    WebPConfig config;
    WebPPicture picture;
    if (WebPConfigInit(&config) == 0 || WebPPictureInit(&picture) == 0) {
        keep_cause(why, "the WebP encoder failed");
        return picture_failed;
    }
    config.lossless = 1;
    config.exact = 1;
    config.quality = 75;
    config.method = 1;
    picture.use_argb = 1;
    picture.width = tile.width;
    picture.height = tile.height;
    WebPMemoryWriter memory;
    WebPMemoryWriterInit(&memory);
    picture.writer = WebPMemoryWrite;
    picture.custom_ptr = &memory;
    int result = picture_ok;
    if (WebPPictureImportRGBA(&picture, source, static_cast<int>(stride)) == 0) {
        result = picture_no_memory;
    } else if (WebPEncode(&config, &picture) == 0) {
        result = picture.error_code == VP8_ENC_ERROR_OUT_OF_MEMORY ? picture_no_memory : picture_failed;
        keep_cause(why, "the WebP encoder failed");
    } else {
        errno = 0;
        if (std::fwrite(memory.mem, 1, memory.size, fp) != memory.size) {
            result = picture_failed;
            keep_cause(why, std::strerror(errno != 0 ? errno : EIO));
        }
    }
    WebPPictureFree(&picture);
    WebPMemoryWriterClear(&memory);
    return result;
}

bool ends_with_ignoring_case(std::string_view text, std::string_view end) {
    if (text.size() < end.size()) return false;
    const std::string_view tail = text.substr(text.size() - end.size());
    for (std::size_t i = 0; i < end.size(); ++i) {
        if (std::tolower(static_cast<unsigned char>(tail[i])) !=
            std::tolower(static_cast<unsigned char>(end[i])))
            return false;
    }
    return true;
}

}  // namespace

const picture_format_entry& picture_format_of(picture_kind kind) {
    for (const picture_format_entry& entry : picture_formats) {
        if (entry.kind == kind) return entry;
    }
    return picture_formats[0];
}

const picture_format_entry* find_picture_format(std::string_view name) {
    for (const picture_format_entry& entry : picture_formats) {
        if (name == entry.name) return &entry;
    }
    return nullptr;
}

const picture_format_entry* picture_format_of_path(std::string_view path) {
    for (const picture_format_entry& entry : picture_formats) {
        if (ends_with_ignoring_case(path, entry.suffix)) return &entry;
    }
    return nullptr;
}

bool picture_rows_top_first(picture_kind kind) { return kind != picture_kind::bmp; }

int begin_picture_file(output_file* out, const picture_shape& shape, const png_pieces& sharing,
                       picture_writer* writer) {
    if (writer == nullptr) return picture_failed;
    discard_picture_file(writer);
    if (out == nullptr || (shape.channels != 1 && shape.channels != 3) ||
        (shape.channels == 1 && shape.palette == nullptr))
        return picture_failed;
    picture_writer& w = *writer;
    w.kind = shape.kind;
    w.out = out;
    w.rows_left = shape.height;
    if (shape.kind == picture_kind::png) {
        std::FILE* fp = output_stream(out);
        if (fp == nullptr) return picture_failed;
        std::uint8_t colours[768];
        scale_palette(shape.palette, shape.multiplier, colours);
        png_layout layout;
        layout.width = shape.width;
        layout.height = shape.height;
        if (shape.channels == 1) {
            layout.colours = colours;
            layout.colour_count = 256;
        } else {
            layout.colour = png_colour::rgb;
            layout.bgr = true;
        }
        return picture_result(begin_png(fp, layout, sharing, &w.png));
    }
    if (shape.kind != picture_kind::bmp || shape.width < 0 || shape.height < 0) return picture_failed;
    if (create_aligned_writer(&w.aligned, out->fd.get(), 2 * bmp_rows_a_call) != band_ok)
        return picture_no_memory;
    std::uint8_t head[bmp_head_bytes_idx];
    if (shape.channels == 1)
        put_bmp_head_idx(head, shape.width, shape.height, shape.palette, game_palette_red, game_palette_green,
                         game_palette_blue, shape.multiplier);
    else
        put_bmp_head_24b(head, shape.width, shape.height);
    w.row_bytes = std::int64_t{shape.width} * shape.channels;
    w.padding = bmp_stored_row_bytes(shape.width, shape.channels) - w.row_bytes;
    const iovec head_bytes{
        head, shape.channels == 1 ? std::size_t{bmp_head_bytes_idx} : std::size_t{bmp_head_bytes_24b}};
    errno = 0;
    if (write_aligned(&w.aligned, &head_bytes, 1) != io_ok) {
        w.error = errno != 0 ? errno : EIO;
        return picture_failed;
    }
    return picture_ok;
}

int write_picture_file_rows(picture_writer* writer, const std::uint8_t* first, std::int64_t stride,
                            std::int64_t count) {
    if (writer == nullptr || (first == nullptr && count > 0)) return picture_failed;
    picture_writer& w = *writer;
    if (w.kind == picture_kind::png) return picture_result(write_png_rows(&w.png, first, stride, count));
    if (!w.aligned.held || count < 0 || count > w.rows_left) return picture_failed;
    static constexpr std::uint8_t zeros[4] = {};
    iovec parts[2 * bmp_rows_a_call];
    for (std::int64_t done = 0; done < count;) {
        const std::int64_t rows = std::min<std::int64_t>(bmp_rows_a_call, count - done);
        std::int32_t n = 0;
        for (std::int64_t i = 0; i < rows; ++i) {
            parts[n++] = {const_cast<std::uint8_t*>(first + (done + i) * stride),
                          static_cast<std::size_t>(w.row_bytes)};
            if (w.padding > 0)
                parts[n++] = {const_cast<std::uint8_t*>(zeros), static_cast<std::size_t>(w.padding)};
        }
        errno = 0;
        if (write_aligned(&w.aligned, parts, n) != io_ok) {
            w.error = errno != 0 ? errno : EIO;
            return picture_failed;
        }
        done += rows;
    }
    w.rows_left -= count;
    return picture_ok;
}

int finish_picture_file(picture_writer* writer) {
    if (writer == nullptr) return picture_failed;
    picture_writer& w = *writer;
    if (w.kind == picture_kind::png) {
        const int status = finish_png(&w.png);
        if (status != io_ok) w.why = w.png.why;
        return picture_result(status);
    }
    if (!w.aligned.held || w.rows_left != 0) return picture_failed;
    errno = 0;
    if (flush_aligned(&w.aligned) != io_ok) {
        w.error = errno != 0 ? errno : EIO;
        return picture_failed;
    }
    w.aligned = aligned_writer{};
    return picture_ok;
}

void discard_picture_file(picture_writer* writer) {
    if (writer == nullptr) return;
    discard_png(&writer->png);
    *writer = picture_writer{};
}

const char* picture_failure_text(const picture_writer& writer) {
    if (writer.error != 0) return std::strerror(writer.error);
    if (writer.why.message[0] != '\0') return writer.why.message;
    return png_failure_message(writer.png);
}

picture_kind picture_kind_for(const picture_format_entry* format, std::string_view path) {
    if (format != nullptr) return format->kind;
    const picture_format_entry* named = picture_format_of_path(path);
    return named != nullptr ? named->kind : picture_kind::png;
}

picture_output::~picture_output() {
    discard_picture_file(&writer);
    stop_work_pool(&pool);
}

void share_picture_output(picture_output* picture, std::int32_t threads, std::int32_t most_pieces) {
    if (picture == nullptr || picture->kind != picture_kind::png) return;
    // The caller is one of the threads: it compresses a piece itself when it waits for one no worker
    // has taken.
    const std::int32_t started = threads > 1 ? start_work_pool(&picture->pool, threads - 1) : 0;
    picture->sharing.pool = &picture->pool;
    picture->sharing.slots = std::clamp(started + 2, 1, std::max(most_pieces, 1));
}

int begin_picture_output(void* context, std::int32_t width, std::int32_t height, std::int32_t channels) {
    if (context == nullptr) return 1;
    auto& p = *static_cast<picture_output*>(context);
    if (open_output_argument(p.path.c_str(), &p.out) != output_ok) {
        p.open_error = p.out.error;
        return 1;
    }
    p.opened = true;
    p.width = width, p.height = height, p.channels = channels;
    picture_shape shape;
    shape.kind = p.kind;
    shape.width = width;
    shape.height = height;
    shape.channels = channels;
    shape.palette = p.palette;
    shape.multiplier = p.multiplier;
    p.write_status = begin_picture_file(&p.out, shape, p.sharing, &p.writer);
    return p.write_status == picture_ok ? 0 : 1;
}

int write_picture_output_rows(void* context, const std::uint8_t* first, std::int64_t stride,
                              std::int64_t count) {
    if (context == nullptr) return 1;
    auto& p = *static_cast<picture_output*>(context);
    p.write_status = write_picture_file_rows(&p.writer, first, stride, count);
    return p.write_status == picture_ok ? 0 : 1;
}

int finish_picture_output(picture_output* picture) {
    if (picture == nullptr || !picture->opened) return picture_failed;
    picture->write_status = finish_picture_file(&picture->writer);
    return picture->write_status;
}

void discard_picture_output(picture_output* picture) {
    if (picture == nullptr) return;
    discard_picture_file(&picture->writer);
    if (picture->opened) discard_output_file(&picture->out);
}

std::string picture_output_cause(const picture_output& picture) {
    std::string cause =
        picture.out.error != 0 ? std::strerror(picture.out.error) : picture_failure_text(picture.writer);
    return cause.empty() ? std::strerror(EIO) : cause;
}

int write_tile_picture(std::FILE* fp, picture_kind kind, const tile_picture& tile, png_failure* why) {
    if (fp == nullptr || tile.pixels == nullptr || tile.width <= 0 || tile.height <= 0 ||
        (tile.indexed && tile.colours == nullptr) || tile.transparent > 255)
        return picture_failed;
    if (kind == picture_kind::webp) return write_webp_tile(fp, tile, why);
    if (kind != picture_kind::png) return picture_failed;
    return write_png_tile(fp, tile, why);
}

int read_tile_picture(const std::uint8_t* data, std::size_t size, picture_kind kind, std::int32_t width,
                      std::int32_t height, std::uint8_t* rgba) {
    if (data == nullptr || rgba == nullptr || width <= 0 || height <= 0) return picture_failed;
    const std::size_t pixels = static_cast<std::size_t>(width) * static_cast<std::size_t>(height);
    if (kind == picture_kind::webp) {
        int w = 0, h = 0;
        if (WebPGetInfo(data, size, &w, &h) == 0 || w != width || h != height) return picture_failed;
        return WebPDecodeRGBAInto(data, size, rgba, pixels * 4, width * 4) != nullptr ? picture_ok
                                                                                      : picture_failed;
    }
    if (kind != picture_kind::png) return picture_failed;
    png_input png;
    const int read = read_png_buf(data, size, width, height, &png);
    if (read == png_read_no_memory) return picture_no_memory;
    if (read != png_read_ok) return picture_failed;
    if (!png.indexed) {
        std::memcpy(rgba, png.pixels.get(), pixels * 4);
        return picture_ok;
    }
    for (std::size_t p = 0; p < pixels; ++p) std::memcpy(rgba + 4 * p, png.palette + 4 * png.pixels[p], 4);
    return picture_ok;
}
