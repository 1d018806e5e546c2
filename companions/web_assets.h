// The files of the web map's page, built into the program: the page, script and style of ours, and
// Leaflet's script, style, images and licence, taken from the system's Leaflet package when building.
#pragma once

#include <cstddef>

struct web_asset {
    const char* path;  // relative to the web map's folder
    const unsigned char* data;
    std::size_t size;
};

// The assets, web_asset_count() of them.
const web_asset* web_assets();
// How many assets there are.
std::size_t web_asset_count();
