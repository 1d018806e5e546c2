// Output files that are written completely or not at all: the bytes go to a temporary file beside
// the target, which replaces the target only after every write and the close succeeded.
// Null arguments: a null or empty path, or a null record, gives io_failed; discarding a null record does
// nothing.
#pragma once

#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>

#include "fileio.h"

struct output_file {
    std::string path;       // the target
    std::string temp_path;  // the temporary file beside it
    file_handle fp;         // open on the temporary file
};

// Creates the temporary file for the target: io_ok, or io_failed when it cannot be created (errno says
// why).
[[nodiscard]] int open_output_file(const char* path, output_file* out);
// Closes the temporary file and renames it to the target: io_ok, or io_failed when a write, the close or
// the rename failed, in which case the temporary file is removed and the target left as it was.
[[nodiscard]] int commit_output_file(output_file* out);
// Removes the temporary file without touching the target.
void discard_output_file(output_file* out);
