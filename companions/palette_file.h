// Palette files for paint programs, so that an edited tile sheet keeps to the game's colours: GIMP's
// .gpl, Adobe's .act and JASC's PAL (which Aseprite and Paint Shop Pro read). Each holds the game
// palette's colours times 4, as the sheet and the BMP show them, each named by its index: the 16 tile
// colours, or all 256.
// Null arguments: a null palette or target gives palette_file_no_input.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

enum class palette_format { gimp, act, jasc };

// Results of write_palette_file.
inline constexpr int palette_file_ok = 0;
inline constexpr int palette_file_no_memory = 1;
inline constexpr int palette_file_no_input = 2;

// The format a file name asks for: true for .gpl (GIMP) and .act (Adobe), in any case; false for any
// other name (a .pal is also the game palette's own name, so JASC is only ever asked for by name).
bool palette_format_from_name(const std::string& path, palette_format* format);
// The format by its name on the command line ("gpl", "gimp", "act", "jasc"): true when it is one.
bool palette_format_from_word(const std::string& word, palette_format* format);
// The file for the first `count` colours (1 to 256) of the 768-byte, 6-bit palette, under the title
// `name` where the format has one: palette_file_ok, palette_file_no_memory or palette_file_no_input.
[[nodiscard]] int write_palette_file(const std::uint8_t* palette, std::int32_t count, palette_format format,
                                     const std::string& name, std::vector<std::uint8_t>* file);
