/*
 * Turns the status codes of the input reader and of the map and tile builders into one
 * game_input_result, whose default value means success. A caller reads a file first and hands the
 * record on: a palette to its check, a map or tile block file to its builder. build_game_tiles
 * passes on the palette's bytes without their count, so check_game_palette must have passed for
 * that same record before.
 */
#include "game_inputs.h"

#include <cstdint>

namespace {

game_input_result fault(game_input_fault kind, std::string what) { return {kind, std::move(what)}; }

std::string bytes_text(std::size_t size) { return std::to_string(size) + " bytes"; }

}  // namespace

game_input_result read_game_input(const std::string& path, const input_request& request, const char* what,
                                  input_file* in) {
    const int status = read_input(path.c_str(), request, in);
    if (status == input_ok) return {};
    // The cause is taken from the record as the failed read left it (its errno and unpacker
    // status), so the text has to be made before the record is used again.
    const std::string text = input_failure_text(status, *in, what, request.max_bytes);
    switch (status) {
        case input_too_large:
            return fault(game_input_fault::too_large, text);
        case input_no_memory:
            return fault(game_input_fault::no_memory, text);
        case input_unpack_failed:
            return fault(game_input_fault::unpack_failed, text);
        default:
            return fault(game_input_fault::unreadable, text);
    }
}

game_input_result check_game_palette(const input_file& pal) {
    // A longer file passes. One of 767 bytes is refused with both counts in the text.
    if (pal.size >= static_cast<std::size_t>(palette_bytes)) return {};
    return fault(game_input_fault::not_valid, "not a palette file: " + bytes_text(pal.size) +
                                                  ", fewer than " + std::to_string(palette_bytes));
}

game_input_result build_game_map(const input_file& in, map_data* map) {
    constexpr std::size_t header_bytes = 12;
    // An empty input has a null data pointer and stops here, before the loader gets it.
    if (in.size < header_bytes)
        return fault(game_input_fault::not_valid,
                     "not a map file: " + bytes_text(in.size) + ", shorter than its 12-byte header");
    switch (create_map_data_buf(map, in.data, static_cast<std::int64_t>(in.size))) {
        case map_ok:
            return {};
        case map_bad_header:
            return fault(game_input_fault::not_valid,
                         "not a map file: its header gives negative sizes or sizes too large");
        case map_truncated:
            return fault(game_input_fault::not_valid,
                         "not a map file: too short for its offset table or columns");
        case map_compressed:
            return fault(game_input_fault::not_valid, "not a map file: compressed twice");
        // Every status without a case of its own is reported as a lack of memory, so a new loader
        // status needs its own case.
        default:
            return fault(game_input_fault::no_memory, "not enough memory for the map");
    }
}

game_input_result build_game_tiles(const input_file& dat, const input_file& pal, map_tiles_rawlist* tiles) {
    switch (create_map_tiles_rawlist_buf(tiles, dat.data, static_cast<std::int64_t>(dat.size), pal.data)) {
        case tiles_ok:
            return {};
        case tiles_bad_dat:
            return fault(game_input_fault::not_valid, "not a tile block file: " + bytes_text(dat.size) +
                                                          ", fewer than " +
                                                          std::to_string(tile_file_min_length));
        default:
            return fault(game_input_fault::no_memory, "not enough memory for the tile set");
    }
}
