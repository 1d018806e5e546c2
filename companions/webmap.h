// The web map: a folder that a browser opens from disk, holding a tile pyramid of one view of the map,
// a page of ours on top of Leaflet, and the map's data for the page's cell inspector.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "picture_file.h"
#include "web_picture.h"

// A file of the folder beyond the web map's own: its name (one that web_map_owns counts) and its text.
struct web_extra_file {
    std::string name;
    std::string text;
};

// What to write and where.
struct web_map_request {
    std::string folder;                      // DIR
    bool force = false;                      // replace an earlier web map in DIR
    bool update = false;                     // replace it, making again only what changed
    bool progress = false;                   // a progress line on standard error
    std::int32_t threads = 0;                // encoding threads, the caller one of them; 0: band_thread_count
    picture_kind tiles = picture_kind::png;  // the tiles' format: png or webp
    std::string map_name, dat_name, pal_name;  // the inputs, for the marker and the page's title
    std::vector<web_extra_file> extra_files;   // written beside the page's data
    std::vector<std::string> page_scripts;     // scripts the page loads after its own, in this order
    // Another version of the map, of the same width and height, drawn in the picture's frame into the
    // layer web_old_layer_folder (all levels, the zooms of the first layer); its bitmaps go to tiles.js.
    const map_data* old_map = nullptr;
    const map_tiles_rawlist* old_tiles = nullptr;
};
struct web_map_report {
    std::int32_t zoom = 0;           // the 1:1 zoom
    std::int64_t tiles_written = 0;  // over every layer
    std::int64_t tiles_made = 0;     // of those, the ones this run encoded (not taken from DIR)
    std::string error_path;          // where a write failed
    int error_number = 0;            // errno then
    int signal = 0;                  // the signal that interrupted the run
};
// What went wrong with the folder of a web map, in the words every program uses: for web_folder_link,
// web_folder_taken, web_folder_kept, web_folder_foreign, web_folder_stuck, web_earlier_left,
// web_interrupted and a failed write (any other result but web_ok), `subject` (DIR, or the file a write
// failed on) and the text that follows it; false for web_ok and the results that say something of the
// picture (web_empty, web_too_large, web_no_memory, web_no_spare_index), which each program words itself.
bool web_folder_failure(int status, const web_map_report& report, const std::string& dir,
                        std::string* subject, std::string* text);
// Writes the web map of the picture into a temporary folder beside DIR and renames it to DIR: a web_ result.
[[nodiscard]] int write_web_map(const web_map_request& request, const web_picture& picture,
                                const map_data& map, const map_tiles_rawlist& tiles, web_map_report* report);
