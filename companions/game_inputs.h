// The game's three files as the companion programs load them: read by the input rule, then checked and
// built, with one text for each failure, so that every program says the same about the same file.
// Programs choose their own exit codes by the kind of failure.
#pragma once

#include <string>

#include "input_file.h"
#include "mapgrid.h"
#include "tileset.h"

// Why a file could not be loaded.
enum class game_input_fault {
    none,
    unreadable,     // cannot be opened or read
    too_large,      // what its format needs is longer than the limit asked for
    no_memory,      // reading, unpacking or building it
    unpack_failed,  // it carries the RNC signature but does not unpack
    not_valid,      // read whole, but not a file of its kind
};

// What loading one file ended with: the fault, and its cause for "FILE: WHAT", without the file's name.
struct game_input_result {
    game_input_fault fault = game_input_fault::none;
    std::string what;
    bool failed() const { return fault != game_input_fault::none; }
};

// Reads one input ("-": standard input) as the request says; `what` names its kind ("map file").
game_input_result read_game_input(const std::string& path, const input_request& request, const char* what,
                                  input_file* in);
// The palette as read: not_valid when it holds fewer than its 768 bytes.
game_input_result check_game_palette(const input_file& pal);
// Builds the map from its file as read.
game_input_result build_game_map(const input_file& in, map_data* map);
// Builds the tile set from the tile block file as read and a palette that check_game_palette passed.
game_input_result build_game_tiles(const input_file& dat, const input_file& pal, map_tiles_rawlist* tiles);
