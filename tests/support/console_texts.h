// The extractor's console texts that the end-to-end tests expect, byte for byte.
#pragma once

#include <string>

namespace fixtures {

inline const std::string banner =
    "\nQuorvane Engine 2D Maps With Sprites Extractor for Tiranox"
    "\n(probably do not work with other Quorvane games)"
    "\n-------------------------------\n";
inline const std::string usage =
    "Not enought parameters.\nUsage:\n  dorvilek <mapfile> <datfile> <palfile>\nOutput: pic_map.bmp\n";
inline const std::string tiles_done = "Loading map titles ...Done.\n";
inline const std::string map_done = "Loading map data...Done.\n";
inline const std::string image_done = "Generating map image...Done.\n";
inline const std::string writing = "Writing image to pic_map.bmp...";
// Everything after the banner of a run that wrote its picture.
inline const std::string success = tiles_done + map_done + image_done + writing + "Done.\n";

}  // namespace fixtures
