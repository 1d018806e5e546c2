#include "views.h"

#include <algorithm>
#include <cstring>
#include <limits>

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
            return checked(std::int64_t{settings.cell} * map.width, std::int64_t{settings.cell} * map.height,
                           1);
        default:
            if (full_w < 0 || full_h < 0 || settings.scale <= 0) return {-1, -1, 3};
            return checked(full_w / settings.scale, full_h / settings.scale, 3);
    }
}

std::uint64_t picture_bytes(const view_size& size) {
    if (size.width < 0 || size.height < 0 || size.channels < 0) return UINT64_MAX;
    // Sides below 2^31 and at most 3 channels: the product stays below 2^64.
    return static_cast<std::uint64_t>(size.width) * static_cast<std::uint64_t>(size.height) *
           static_cast<std::uint64_t>(size.channels);
}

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
        const std::uint32_t component = palette != nullptr ? palette[2 - c] : 0;
        pixel[c] = static_cast<std::uint8_t>(std::min<std::uint32_t>(component * game_palette_scale, 255));
    }
}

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
    view_bounds found{size.width, size.height, 0, 0};
    const std::int64_t c = size.channels;
    for (std::int64_t y = 0; y < size.height; ++y) {
        for (std::int64_t x = 0; x < size.width; ++x) {
            const std::int64_t at = (y * size.width + x) * c;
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
    if (bounds.x0 == 0 && bounds.y0 == 0 && bounds.x1 == size.width) return;  // rows already in place
    const std::int64_t c = size.channels, row = (bounds.x1 - bounds.x0) * c;
    for (std::int64_t y = bounds.y0; y < bounds.y1; ++y) {
        std::memmove(image + (y - bounds.y0) * row, image + (y * size.width + bounds.x0) * c,
                     static_cast<std::size_t>(row));
    }
}

int render_view(const map_data& map, const map_tiles_rawlist& tiles, const view_settings& settings,
                view_picture* picture) {
    if (picture == nullptr) return view_no_memory;
    const view_size size = picture_size(settings, map, tiles);
    const std::uint64_t bytes = picture_bytes(size);
    if (bytes == UINT64_MAX || bytes > std::numeric_limits<std::size_t>::max() - 1) return view_too_large;
    image_buffer image = allocate_image(static_cast<std::size_t>(bytes));
    if (!image) return view_no_memory;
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
