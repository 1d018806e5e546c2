// The web map's page and data: the texts of the files beside the tiles, made from the picture and the
// map. The page itself (index.html, its script and style) and Leaflet are fixed files built into the
// program (web_assets.h); what changes from map to map is carried in script files that the page loads
// with plain script elements, since a page opened from disk may not fetch. Each function gives one
// file's text; webmap writes them.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "web_picture.h"
#include "webmap.h"

struct pyramid;

// The marker file that says a folder is a web map of ours.
inline constexpr const char* web_marker_name = "dorvilek-web.json";
// The record of what each file of the folder is made of, for re-runs that make only what changed.
inline constexpr const char* web_hashes_name = "dorvilek-web-hashes.txt";
// The script that holds the map's data, and the one that holds which tiles were written.
inline constexpr const char* web_map_data_name = "map-data.js";
inline constexpr const char* web_tiles_data_name = "tiles.js";

// The script that holds the tile set for the page's own drawing, legend and picking (webmap_data).
inline constexpr const char* web_sprites_name = "sprites.js";
// The diff web map's data (mapdiff's diff_web_script) and its script, one of the built-in files.
inline constexpr const char* web_diff_data_name = "diff-data.js";
inline constexpr const char* web_diff_script_name = "dorvilek-diff.js";
// The tile folder of the old version's layer in a diff web map.
inline constexpr const char* web_old_layer_folder = "old";

// One pyramid of the web map, a choice of the page's level control.
struct web_layer {
    std::string name;    // in the page's level control: "all levels", "levels 0 to 3", "level 5 alone"
    std::string folder;  // under the web map's folder: "tiles", "levels-0-3", "level-5"
    level_range levels;
    std::int32_t max_zoom;  // the highest zoom written; the page draws the zooms above it itself
};

// The layers of a picture's web map: all its levels, written at every zoom; for an iso view of more than
// one level also the cutaways (the lowest level up to each level) and each level alone, written at the
// low zooms only, where the page would have too many tiles to draw.
std::vector<web_layer> web_layers(const web_picture& picture);
// The tile places of zooms 0 to max_zoom of a W x H picture's pyramid.
std::int64_t web_layer_places(std::int32_t width, std::int32_t height, std::int32_t max_zoom);
// A JSON string of the text; also safe inside a script element.
std::string json_string(const std::string& text);
// The bytes in base64, added at the end of `out`, or as a string of their own.
void append_base64(const std::uint8_t* data, std::size_t size, std::string* out);
std::string base64(const std::uint8_t* data, std::size_t size);
// The written tiles of every zoom of a pyramid, as the page's bitmaps: a JSON array of base64 strings.
std::string tile_bitmaps(const pyramid& p);
// The text of map-data.js: the picture, the projection, the layers and the map's columns.
std::string map_data_script(const web_map_request& request, const web_picture& picture, const map_data& map,
                            const map_tiles_rawlist& tiles, std::int32_t zoom,
                            const std::vector<web_layer>& layers);
// The text of tiles.js: each layer's bitmaps (as tile_bitmaps gives them), in the order of the layers,
// and the ending of each layer's tile files (the format's suffix).
std::string tiles_script(const std::vector<web_layer>& layers, const std::vector<std::string>& bitmaps,
                         picture_kind kind);
// The text of the marker file: the program, its version, the inputs, the picture and the tiles' format.
std::string marker_text(const web_map_request& request, const web_picture& picture, std::int32_t zoom);
// Whether `relative` (a path inside a web map's folder, '/'-separated) names a file (or, with `folder`, a
// folder) that a web map of ours holds: the page's files and Leaflet's, the data scripts, the marker, the
// record of hashes, and the tile folders with their {z}/{x}/{y}.png tiles. Only a folder of such files is
// ever replaced.
bool web_map_owns(const std::string& relative, bool folder);
