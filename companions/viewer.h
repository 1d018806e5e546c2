// dorvilek-view: the library's views of a map written as one PNG or BMP picture.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "common.h"
#include "dorvilek.h"

enum class view_kind { iso, schematic, preview };

struct view_options {
    view_kind view = view_kind::iso;
    std::int32_t cell = 8;   // schematic cell size in pixels
    std::int32_t scale = 4;  // preview divisor
    level_range levels{0, INT32_MAX};
    bool levels_given = false;
    bool trim = false;
    bool info = false;
    std::string output = "map.png";
    std::uint64_t max_memory = std::uint64_t{4} << 30;
    std::string map_path, dat_path, pal_path;
};

// Exit codes of the viewer.
inline constexpr int view_exit_ok = 0;
inline constexpr int view_exit_usage = 1;
inline constexpr int view_exit_tiles = 2;
inline constexpr int view_exit_map = 3;
inline constexpr int view_exit_unpack = 4;
inline constexpr int view_exit_too_large = 5;
inline constexpr int view_exit_write = 6;
inline constexpr int view_exit_empty = 7;

// A rendered picture: one byte per pixel (palette indexes) or three (blue, green, red).
struct view_picture {
    std::int32_t width = 0;
    std::int32_t height = 0;
    std::int32_t channels = 1;
    image_buffer pixels;
};

// The size in pixels of a view's picture before trimming; a size beyond 32 bits comes back as -1.
struct view_size {
    std::int64_t width;
    std::int64_t height;
    std::int32_t channels;
    std::uint64_t bytes() const {
        return width < 0 || height < 0 ? UINT64_MAX : static_cast<std::uint64_t>(width * height * channels);
    }
};
view_size picture_size(view_kind view, const map_data& map, const map_tiles_rawlist& tiles,
                       const view_options& options);

// Parses the command line into options: 0, or view_exit_usage with the message in `error`
// (an empty message with `help` or `version` set means that text was asked for).
int parse_view_options(int argc, char** argv, view_options* options, std::string* error, bool* help,
                       bool* version);
// Renders the chosen view into the picture (trimmed when asked): 0, or view_exit_empty.
int render_view(const map_data& map, const map_tiles_rawlist& tiles, const view_options& options,
                view_picture* picture);
// The whole program: parses, loads, renders, writes; messages on standard error; gives the exit code.
int run_viewer(int argc, char** argv);
