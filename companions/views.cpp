/*
 * Turns a loaded map into pixels in one of three views, either as a whole picture in memory
 * (render_view) or as rows handed to a sink (stream_view). Both paths work out the size first,
 * then optionally trim, then deliver. Trimming draws the view over two differing backgrounds and
 * keeps the box around the pixels that agree. Iso and preview stream through a ring of bands drawn
 * from one plan, while the schematic is rendered whole and passed on from memory. view_memory
 * repeats the sizing choices of stream_view, so the two must change together.
 */
#include "views.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <memory>
#include <new>

#include "mapgrid.h"

const char* view_name(view_kind view) {
    switch (view) {
        case view_kind::iso:
            return "iso";
        case view_kind::schematic:
            return "schematic";
        default:
            return "preview";
    }
}

// Settles the size without drawing. Both sides become -1 when either is out of range, so callers
// can test for a negative side before they narrow to 32 bits or allocate.
view_size picture_size(const view_settings& settings, const map_data& map, const map_tiles_rawlist& tiles) {
    const auto checked = [](std::int64_t w, std::int64_t h, std::int32_t channels) {
        constexpr std::int64_t side_max = std::numeric_limits<std::int32_t>::max();
        if (w < 0 || h < 0 || w > side_max || h > side_max) return view_size{-1, -1, channels};
        return view_size{w, h, channels};
    };
    const std::int64_t full_w = get_tiled_map_full_dimension_w(map, tiles);
    const std::int64_t full_h = get_tiled_map_full_dimension_h(map, tiles);
    switch (settings.view) {
        case view_kind::iso:
            return checked(full_w, full_h, 1);
        case view_kind::schematic:
            // Widened to 64 bits before multiplying, so the range check sees the true product: a
            // cell of 100000 on a map 30000 wide gives 3000000000, which is over 2^31 - 1 and
            // comes back as -1 instead of wrapping.
            return checked(std::int64_t{settings.cell} * map.width, std::int64_t{settings.cell} * map.height,
                           1);
        default:
            // Tested before dividing, because integer division would hide a negative size: -1 / 4
            // is 0, which would pass as an empty picture. It also keeps a zero scale out of the
            // divisions below, which drop the remainder: 1003 pixels at scale 4 give 250.
            if (full_w < 0 || full_h < 0 || settings.scale <= 0) return {-1, -1, 3};
            return checked(full_w / settings.scale, full_h / settings.scale, 3);
    }
}

// The factors are cast to unsigned because the largest picture, about 1.38e19 bytes with both
// sides at 2^31 - 1 and 3 channels, fits an unsigned 64-bit integer but not a signed one.
std::uint64_t picture_bytes(const view_size& size) {
    if (size.width < 0 || size.height < 0 || size.channels < 0) return UINT64_MAX;
    // Sides below 2^31 and at most 3 channels: the product stays below 2^64.
    return static_cast<std::uint64_t>(size.width) * static_cast<std::uint64_t>(size.height) *
           static_cast<std::uint64_t>(size.channels);
}

// The size must be the one picture_size gives for the same map, tiles and settings: it fits 32
// bits, and the offsets below are derived from it. The schematic takes the cell size but no level
// range.
void draw_view(std::uint8_t* image, const view_size& size, const map_data& map,
               const map_tiles_rawlist& tiles, const view_settings& settings) {
    if (image == nullptr || size.width < 0 || size.height < 0) return;
    const auto w = static_cast<std::int32_t>(size.width);
    const auto h = static_cast<std::int32_t>(size.height);
    switch (settings.view) {
        case view_kind::iso:
            draw_tiled_map_levels_idx(image, map, tiles, w, h, w / 2, h / 2, settings.levels);
            break;
        case view_kind::schematic:
            draw_simple_map_on_buffer_idx(image, map, w, h, w / 2, h / 2, settings.cell);
            break;
        case view_kind::preview: {
            // Offsets in unshrunk pixels, as for the full picture.
            const std::int32_t full_w = get_tiled_map_full_dimension_w(map, tiles);
            const std::int32_t full_h = get_tiled_map_full_dimension_h(map, tiles);
            // The offsets come from the full size, not from w and h: a map 8000 pixels wide at
            // scale 4 gives w = 2000 but an x offset of 4000.
            draw_tiled_map_levels_rgb(image, map, tiles, w, h, full_w / 2, full_h / 2, settings.scale,
                                      settings.levels);
            break;
        }
    }
}

namespace {

// The background's bytes of one pixel.
void background_pixel(const map_tiles_rawlist& tiles, const view_settings& settings, std::uint8_t* pixel) {
    if (settings.view != view_kind::preview) {
        pixel[0] = 0;
        return;
    }
    const std::uint8_t* palette = tiles.palette.get();
    // Blue, green, red: the order of the RGB image.
    for (int c = 0; c < 3; ++c) {
        // The palette holds red, green, blue, so index 2 - c reverses the order, and entry 0 is
        // its first three bytes. The wider type leaves room for the scaled value to pass 255
        // before it is clamped.
        const std::uint32_t component = palette != nullptr ? palette[2 - c] : 0;
        pixel[c] = static_cast<std::uint8_t>(std::min<std::uint32_t>(component * game_palette_scale, 255));
    }
}

// Counts pixels, not bytes. With one channel only the first byte of the pixel is read, otherwise
// all three.
void fill_pixels(std::uint8_t* image, const view_size& size, const std::uint8_t* pixel) {
    const std::uint64_t count =
        static_cast<std::uint64_t>(size.width) * static_cast<std::uint64_t>(size.height);
    if (size.channels == 1) {
        std::memset(image, pixel[0], static_cast<std::size_t>(count));
        return;
    }
    for (std::uint64_t i = 0; i < count; ++i) std::memcpy(image + i * 3, pixel, 3);
}

}  // namespace

void fill_view_background(std::uint8_t* image, const view_size& size, const map_tiles_rawlist& tiles,
                          const view_settings& settings) {
    if (image == nullptr || picture_bytes(size) == UINT64_MAX) return;
    std::uint8_t pixel[3];
    background_pixel(tiles, settings, pixel);
    fill_pixels(image, size, pixel);
}

// The image must have been drawn with the same map, tiles and settings, since the method relies on
// the second drawing repeating the first exactly. The second buffer is as large as the picture,
// which is why view_memory doubles the schematic's bytes when trimming.
int find_drawn_bounds(const std::uint8_t* image, const view_size& size, const map_data& map,
                      const map_tiles_rawlist& tiles, const view_settings& settings, view_bounds* bounds) {
    if (image == nullptr || bounds == nullptr) return view_no_memory;
    const std::uint64_t bytes = picture_bytes(size);
    if (bytes == UINT64_MAX) return view_too_large;
    const image_buffer other = allocate_image(static_cast<std::size_t>(bytes));
    if (!other) return view_no_memory;
    // Every byte of the other background differs from the view's own.
    std::uint8_t pixel[3];
    background_pixel(tiles, settings, pixel);
    for (std::uint8_t& b : pixel) b = static_cast<std::uint8_t>(~b);
    fill_pixels(other.get(), size, pixel);
    draw_view(other.get(), size, map, tiles, settings);
    // Starts inside out, so a picture with nothing drawn keeps x0 >= x1 and reads as empty. The
    // first drawn pixel sets all four sides: one at column 5, row 3 gives x 5 to 6 and y 3 to 4.
    view_bounds found{size.width, size.height, 0, 0};
    const std::int64_t c = size.channels;
    for (std::int64_t y = 0; y < size.height; ++y) {
        for (std::int64_t x = 0; x < size.width; ++x) {
            const std::int64_t at = (y * size.width + x) * c;
            // Compares whole pixels: in a 3-channel picture, agreement in one or two components
            // does not count as drawn.
            if (std::memcmp(image + at, other.get() + at, static_cast<std::size_t>(c)) != 0) continue;
            found.x0 = std::min(found.x0, x), found.x1 = std::max(found.x1, x + 1);
            found.y0 = std::min(found.y0, y), found.y1 = std::max(found.y1, y + 1);
        }
    }
    *bounds = found;
    return found.x0 >= found.x1 || found.y0 >= found.y1 ? view_empty : view_ok;
}

void crop_image(std::uint8_t* image, const view_size& size, const view_bounds& bounds) {
    if (image == nullptr || bounds.x0 >= bounds.x1 || bounds.y0 >= bounds.y1) return;
    // y1 needs no test: cutting rows off the bottom moves none of the others.
    if (bounds.x0 == 0 && bounds.y0 == 0 && bounds.x1 == size.width) return;  // rows already in place
    const std::int64_t c = size.channels, row = (bounds.x1 - bounds.x0) * c;
    for (std::int64_t y = bounds.y0; y < bounds.y1; ++y) {
        // Source and target may overlap, hence memmove. Going from the top down, no row is
        // overwritten before it has moved, as a target never ends past the start of the next
        // source. With width 10, one channel, columns 2 to 6 and rows 1 to 3, offset 12 moves to 0
        // and then 22 to 4.
        std::memmove(image + (y - bounds.y0) * row, image + (y * size.width + bounds.x0) * c,
                     static_cast<std::size_t>(row));
    }
}

// The picture is assigned only after the last step that can fail, so an error leaves it as it was.
// After trimming, the buffer keeps its first allocation and only its leading width * height *
// channels bytes belong to the picture.
int render_view(const map_data& map, const map_tiles_rawlist& tiles, const view_settings& settings,
                view_picture* picture) {
    if (picture == nullptr) return view_no_memory;
    const view_size size = picture_size(settings, map, tiles);
    const std::uint64_t bytes = picture_bytes(size);
    if (bytes == UINT64_MAX || bytes > std::numeric_limits<std::size_t>::max() - 1) return view_too_large;
    image_buffer image = allocate_image(static_cast<std::size_t>(bytes));
    if (!image) return view_no_memory;
    // Must come before drawing, which would otherwise be painted over. The indexed views get no
    // fill here: their background is index 0, and they rely on allocate_image for it.
    if (settings.view == view_kind::preview) fill_view_background(image.get(), size, tiles, settings);
    draw_view(image.get(), size, map, tiles, settings);
    view_bounds bounds{0, 0, size.width, size.height};
    if (settings.trim) {
        const int found = find_drawn_bounds(image.get(), size, map, tiles, settings, &bounds);
        if (found != view_ok) return found;
    } else if (size.width == 0 || size.height == 0) {
        return view_empty;
    }
    crop_image(image.get(), size, bounds);
    picture->width = static_cast<std::int32_t>(bounds.x1 - bounds.x0);
    picture->height = static_cast<std::int32_t>(bounds.y1 - bounds.y0);
    picture->channels = size.channels;
    picture->pixels = std::move(image);
    return view_ok;
}

namespace {

constexpr std::int64_t int64_max = std::numeric_limits<std::int64_t>::max();
// The trimming pass draws bands of about this size.
constexpr std::int64_t trim_band_target = std::int64_t{256} << 10;

// Caps the limit at the largest signed value, so that an unsigned "no limit" such as UINT64_MAX
// does not turn negative in the signed arithmetic of the band code.
std::int64_t bound_of(std::uint64_t max_bytes) {
    return static_cast<std::int64_t>(std::min<std::uint64_t>(max_bytes, int64_max));
}

std::int64_t row_bytes_of(const view_size& size) { return size.width * size.channels; }

// Rows per band of the trimming pass, which holds two bands; 0 when not even one row of each fits.
std::int64_t trim_band_rows(std::int64_t row_bytes, std::int64_t height, std::int64_t max_bytes) {
    // An empty picture needs no memory, so it must not be reported as not fitting; this also keeps
    // zero out of the divisions below.
    if (row_bytes <= 0 || height <= 0) return 1;
    if (row_bytes > max_bytes / 2) return 0;
    const std::int64_t rows = std::clamp<std::int64_t>(trim_band_target / row_bytes, 1, height);
    // At least 1, since a row is known to fit in half the limit. Rows of 4000 bytes give 262144 /
    // 4000 = 65 rows, but under a limit of 400000 bytes only 200000 / 4000 = 50.
    return std::min(rows, max_bytes / 2 / row_bytes);
}

// The band buffers for rows of `row_bytes`: on the threads asked for when they fit, else on one.
int create_view_ring(band_ring* ring, std::int64_t row_bytes, std::int64_t height, std::int64_t max_bytes) {
    // A retry on one thread only makes sense if more were tried first. view_memory falls back in
    // the same way, so its answer matches what is created here.
    const std::int32_t threads = band_thread_count();
    if (create_band_ring(ring, row_bytes, height, threads, max_bytes) == band_ok) return band_ok;
    return threads > 1 ? create_band_ring(ring, row_bytes, height, 1, max_bytes) : band_no_memory;
}

// Called for the streaming views only, so whatever is not iso is the preview. The offsets must
// equal those in draw_view, or the bands would differ from the whole picture.
map_band_plan plan_view(const map_data& map, const map_tiles_rawlist& tiles, const view_settings& settings,
                        const view_size& size) {
    const auto w = static_cast<std::int32_t>(size.width);
    const auto h = static_cast<std::int32_t>(size.height);
    if (settings.view == view_kind::iso)
        return plan_map_bands_idx(map, tiles, w, h, w / 2, h / 2, settings.levels);
    // Offsets in unshrunk pixels, as for the full picture.
    const std::int32_t full_w = get_tiled_map_full_dimension_w(map, tiles);
    const std::int32_t full_h = get_tiled_map_full_dimension_h(map, tiles);
    return plan_map_bands_rgb(map, tiles, w, h, full_w / 2, full_h / 2, settings.scale, settings.levels);
}

// Rows [y_begin, y_end) of the view's band, in the picture's rows moved down by `y_offset`.
// The preview's bands are filled with its background first (`background` set); the trimming pass
// draws over its own backgrounds instead.
struct view_band_source {
    const map_band_plan* plan;
    std::int64_t y_offset;
    const std::uint8_t* background;  // one pixel of 3 bytes, or null
};

void draw_view_band(const void* context, std::uint8_t* band, std::int64_t stride, std::int64_t y_begin,
                    std::int64_t y_end) {
    const auto& source = *static_cast<const view_band_source*>(context);
    if (source.background != nullptr) {
        // The stride is negative when the band's rows are stored bottom first.
        const std::int64_t row_bytes = stride < 0 ? -stride : stride;
        for (std::int64_t y = 0; y < y_end - y_begin; ++y) {
            // The band pointer addresses row y_begin in either direction, so with a negative
            // stride later rows lie at lower addresses.
            std::uint8_t* row = band + y * stride;
            for (std::int64_t x = 0; x + 3 <= row_bytes; x += 3) std::memcpy(row + x, source.background, 3);
        }
    }
    // The plan itself tells the pixel format: scale 0 marks an indexed plan. The offset maps
    // trimmed rows to picture rows: with y_offset 40, rows 0 to 10 of the band are rows 40 to 50
    // of the picture.
    if (source.plan->scale == 0)
        draw_planned_band_idx(*source.plan, band, stride, y_begin + source.y_offset, y_end + source.y_offset);
    else
        draw_planned_band_rgb(*source.plan, band, stride, y_begin + source.y_offset, y_end + source.y_offset);
}

// The drawn part of a streamed view, band by band: each band drawn over zeros and over 0xFF, and the
// pixels that come out the same in both were drawn, as find_drawn_bounds finds them.
int find_band_bounds(const map_band_plan& plan, const view_size& size, std::int64_t max_bytes,
                     view_bounds* bounds) {
    const std::int64_t row = row_bytes_of(size);
    const std::int64_t rows = trim_band_rows(row, size.height, max_bytes);
    if (rows == 0) return view_no_memory;
    const auto band_bytes = static_cast<std::size_t>(rows * row);
    const std::unique_ptr<std::uint8_t[]> over_zeros(new (std::nothrow) std::uint8_t[band_bytes]);
    const std::unique_ptr<std::uint8_t[]> over_ones(new (std::nothrow) std::uint8_t[band_bytes]);
    if (!over_zeros || !over_ones) return view_no_memory;
    view_bounds found{size.width, size.height, 0, 0};
    const std::int64_t c = size.channels;
    const view_band_source source{&plan, 0, nullptr};
    for (std::int64_t y0 = 0; y0 < size.height; y0 += rows) {
        const std::int64_t n = std::min(rows, size.height - y0);
        // Both buffers are reused, so each band needs fresh backgrounds, or pixels left from the
        // band before would be compared. The last band may be shorter: 100 rows in bands of 65 are
        // drawn as 65 and 35.
        std::memset(over_zeros.get(), 0, static_cast<std::size_t>(n * row));
        std::memset(over_ones.get(), 0xFF, static_cast<std::size_t>(n * row));
        draw_view_band(&source, over_zeros.get(), row, y0, y0 + n);
        draw_view_band(&source, over_ones.get(), row, y0, y0 + n);
        for (std::int64_t y = 0; y < n; ++y) {
            const std::uint8_t* a = over_zeros.get() + y * row;
            const std::uint8_t* b = over_ones.get() + y * row;
            for (std::int64_t x = 0; x < size.width; ++x) {
                if (std::memcmp(a + x * c, b + x * c, static_cast<std::size_t>(c)) != 0) continue;
                found.x0 = std::min(found.x0, x), found.x1 = std::max(found.x1, x + 1);
                // y counts within the band, so y0 is added to get the picture's row.
                found.y0 = std::min(found.y0, y0 + y), found.y1 = std::max(found.y1, y0 + y + 1);
            }
        }
    }
    *bounds = found;
    return found.x0 >= found.x1 || found.y0 >= found.y1 ? view_empty : view_ok;
}

// Hands the bands of the ring to the view's sink, cut to the columns of the bounds.
struct view_band_sink {
    view_sink sink;
    std::int64_t row_bytes;  // of the band buffers: the whole picture's width
    std::int64_t x_offset;   // bytes before the first column kept
};

// Cuts columns without copying: x_offset skips those on the left, and the full-width stride steps
// over those on the right, which the sink leaves out because it was told the trimmed width. The
// stride stays positive for either order, as the band already stores its rows in the order asked.
int take_view_bands(void* context, const iovec* bands, std::int32_t count) {
    const auto& target = *static_cast<const view_band_sink*>(context);
    for (std::int32_t b = 0; b < count; ++b) {
        const auto* first = static_cast<const std::uint8_t*>(bands[b].iov_base) + target.x_offset;
        const auto rows = static_cast<std::int64_t>(bands[b].iov_len) / target.row_bytes;
        if (target.sink.rows(target.sink.context, first, target.row_bytes, rows) != 0) return 1;
    }
    return 0;
}

// The schematic is drawn whole and handed on from memory.
int stream_whole_view(const map_data& map, const map_tiles_rawlist& tiles, const view_settings& settings,
                      band_order order, const view_sink& sink) {
    // The caller's byte limit does not reach this path; view_memory is where a schematic is
    // measured against it.
    view_picture picture;
    const int rendered = render_view(map, tiles, settings, &picture);
    if (rendered != view_ok) return rendered;
    const std::int64_t row = std::int64_t{picture.width} * picture.channels;
    if (sink.begin(sink.context, picture.width, picture.height, picture.channels) != 0)
        return view_sink_failed;
    const std::uint8_t* top = picture.pixels.get();
    const bool top_down = order == band_order::top_down;
    // For bottom-up order the rows stay where they are and are walked backwards: with 600 rows of
    // 800 bytes, first is at offset 479200 and the stride is -800.
    const std::uint8_t* first = top_down ? top : top + (picture.height - 1) * row;
    if (sink.rows(sink.context, first, top_down ? row : -row, picture.height) != 0) return view_sink_failed;
    return view_ok;
}

}  // namespace

bool view_streams(view_kind view) { return view != view_kind::schematic; }

std::uint64_t view_memory(const view_settings& settings, const view_size& size, std::uint64_t max_bytes) {
    if (size.width < 0 || size.height < 0) return UINT64_MAX;
    if (!view_streams(settings.view)) {
        const std::uint64_t bytes = picture_bytes(size);
        // Keeps the doubling below from wrapping, and also catches the UINT64_MAX that
        // picture_bytes gives for a bad size.
        if (bytes > UINT64_MAX / 2) return UINT64_MAX;
        const std::uint64_t held = bytes * (settings.trim ? 2 : 1);
        return held <= max_bytes ? held : UINT64_MAX;
    }
    const std::int64_t max = bound_of(max_bytes);
    const std::int64_t row = row_bytes_of(size);
    // Uses the full height, as the trimmed one is not known before drawing.
    std::int64_t ring = band_ring_bytes(row, size.height, band_thread_count(), max);
    if (ring < 0) ring = band_ring_bytes(row, size.height, 1, max);
    if (ring < 0) return UINT64_MAX;
    if (!settings.trim) return static_cast<std::uint64_t>(ring);
    const std::int64_t rows = trim_band_rows(row, size.height, max);
    if (rows == 0) return UINT64_MAX;
    // The larger of the two, not their sum: the trimming buffers are released when
    // find_band_bounds returns, before the ring is created.
    return static_cast<std::uint64_t>(std::max(ring, 2 * rows * row));
}

// Everything that can fail for size, memory or emptiness comes before begin, so the sink sees
// nothing of a view that cannot be started. Once begin has been called, the only error is
// view_sink_failed.
int stream_view(const map_data& map, const map_tiles_rawlist& tiles, const view_settings& settings,
                std::uint64_t max_bytes, band_order order, view_sink sink) {
    if (sink.begin == nullptr || sink.rows == nullptr) return view_sink_failed;
    if (!view_streams(settings.view)) return stream_whole_view(map, tiles, settings, order, sink);
    const view_size size = picture_size(settings, map, tiles);
    if (size.width < 0 || size.height < 0) return view_too_large;
    const std::int64_t max = bound_of(max_bytes);
    // One plan for the untrimmed picture serves both the trimming pass and the final drawing, so
    // both place the map alike.
    const map_band_plan plan = plan_view(map, tiles, settings, size);
    view_bounds bounds{0, 0, size.width, size.height};
    if (settings.trim) {
        const int found = find_band_bounds(plan, size, max, &bounds);
        if (found != view_ok) return found;
    } else if (size.width == 0 || size.height == 0) {
        return view_empty;
    }
    const std::int64_t row = row_bytes_of(size);
    band_ring ring{};
    // Rows keep the full width even when columns are trimmed, because bands are drawn whole and
    // cut only on the way to the sink; only the height shrinks.
    if (create_view_ring(&ring, row, bounds.y1 - bounds.y0, max) != band_ok) return view_no_memory;
    const auto width = static_cast<std::int32_t>(bounds.x1 - bounds.x0);
    const auto height = static_cast<std::int32_t>(bounds.y1 - bounds.y0);
    if (sink.begin(sink.context, width, height, size.channels) != 0) return view_sink_failed;
    std::uint8_t background[3];
    background_pixel(tiles, settings, background);
    // Ring rows count from the top of the trimmed part, so bounds.y0 leads back to the picture's
    // rows. The source, target and background live on this stack frame and are passed by pointer,
    // so they must outlast stream_bands.
    const view_band_source source{&plan, bounds.y0,
                                  settings.view == view_kind::preview ? background : nullptr};
    view_band_sink target{sink, row, bounds.x0 * size.channels};
    if (stream_bands(&ring, order, {draw_view_band, &source}, {take_view_bands, &target}) != band_ok)
        return view_sink_failed;
    return view_ok;
}
