// The pictures the viewer makes of a loaded map: the isometric view, the schematic plan from above and
// the shrunk, blended preview; their sizes before anything is drawn, drawing them, and trimming a
// picture to what was drawn. Nothing here prints or writes files.
#pragma once

#include <cstdint>

#include "band_stream.h"
#include "common.h"
#include "dorvilek.h"

enum class view_kind { iso, schematic, preview };

// How a view is drawn.
struct view_settings {
    view_kind view = view_kind::iso;
    std::int32_t cell = 8;             // schematic: cell size in pixels, 1 or more
    std::int32_t scale = 4;            // preview: divisor, 1 or more
    level_range levels{0, INT32_MAX};  // iso and preview: the levels drawn
    bool trim = false;                 // crop the picture to what was drawn
};

// The size of a view's picture before trimming; a side beyond 2^31 - 1 pixels comes back as -1.
struct view_size {
    std::int64_t width;
    std::int64_t height;
    std::int32_t channels;  // 1: palette indexes; 3: blue, green, red
};

// A drawn picture, rows top first, width * channels bytes a row.
struct view_picture {
    std::int32_t width = 0;
    std::int32_t height = 0;
    std::int32_t channels = 1;
    image_buffer pixels;
};

// The drawn part of a picture: columns [x0, x1) and rows [y0, y1); empty when x0 >= x1 or y0 >= y1.
struct view_bounds {
    std::int64_t x0, y0, x1, y1;
};

// Results of the operations below.
inline constexpr int view_ok = 0;
inline constexpr int view_too_large = 1;  // a side of the picture leaves 32 bits
inline constexpr int view_no_memory = 2;
inline constexpr int view_empty = 3;        // trimming found nothing drawn
inline constexpr int view_sink_failed = 4;  // the sink of a streamed view refused

// Null arguments: a null image draws nothing, a null picture or bounds record gives view_no_memory.

// The view's name as the command line spells it: "iso", "schematic" or "preview".
const char* view_name(view_kind view);
// The picture's size before trimming, from the map's size, tile 0's size and the settings.
view_size picture_size(const view_settings& settings, const map_data& map, const map_tiles_rawlist& tiles);
// The bytes the picture takes (width * height * channels); UINT64_MAX for a size that is too large.
std::uint64_t picture_bytes(const view_size& size);
// Draws the view into the image of that size (cleared by the caller); nothing else is written.
void draw_view(std::uint8_t* image, const view_size& size, const map_data& map,
               const map_tiles_rawlist& tiles, const view_settings& settings);
// Fills the image with the view's background: palette entry 0, as index 0 in the indexed views and as
// its colour times 4 (saturated at 255) in the preview, as the BMP's colour table shows it; black when
// the tile set has no palette.
void fill_view_background(std::uint8_t* image, const view_size& size, const map_tiles_rawlist& tiles,
                          const view_settings& settings);
// Finds the pixels the view draws, by drawing it a second time over another background into memory
// of its own: the pixels that come out the same in both were drawn. view_ok, view_empty (bounds
// empty) or view_no_memory; `image` holds the first drawing over the view's background.
[[nodiscard]] int find_drawn_bounds(const std::uint8_t* image, const view_size& size, const map_data& map,
                                    const map_tiles_rawlist& tiles, const view_settings& settings,
                                    view_bounds* bounds);
// Moves the rows of the bounds to the start of the image, which becomes a picture of the bounds' size.
void crop_image(std::uint8_t* image, const view_size& size, const view_bounds& bounds);
// Draws the chosen view into a new picture, trimmed when the settings ask: one of the view_ results;
// only view_ok fills the picture.
[[nodiscard]] int render_view(const map_data& map, const map_tiles_rawlist& tiles,
                              const view_settings& settings, view_picture* picture);

// Receives a streamed view: `begin` once with the picture's size after trimming, then every row of it in
// the order asked, `width * channels` bytes each, row i of a call at first + i * stride. Each gives 0, or
// nonzero to stop.
struct view_sink {
    int (*begin)(void* context, std::int32_t width, std::int32_t height, std::int32_t channels);
    int (*rows)(void* context, const std::uint8_t* first, std::int64_t stride, std::int64_t count);
    void* context;
};

// Whether the view is drawn band by band (iso, preview) rather than whole (schematic).
bool view_streams(view_kind view);
// The most bytes stream_view holds at once for the view under max_bytes: a streamed view's band buffers
// (its trimming pass holds two bands), the schematic's whole picture (twice with trimming); UINT64_MAX
// when not even one band of rows, or the whole schematic, fits.
std::uint64_t view_memory(const view_settings& settings, const view_size& size, std::uint64_t max_bytes);
// Hands the chosen view to the sink, trimmed when the settings ask, rows in the order asked; the iso and
// preview views are drawn band by band with at most max_bytes held at once, on the threads of
// band_thread_count. One of the view_ results; the pixels are those of render_view.
[[nodiscard]] int stream_view(const map_data& map, const map_tiles_rawlist& tiles,
                              const view_settings& settings, std::uint64_t max_bytes, band_order order,
                              view_sink sink);
