/*
 * Chooses a palette format from a file name or a word, and builds the palette file's bytes in
 * memory for the caller to store. Both choosers ignore ASCII case and leave the format untouched
 * when they return false. The writer checks its input, scales the colours once, then lays them out
 * as text or binary.
 */
#include "palette_file.h"

#include <cstdio>
#include <new>

#include "pngout.h"

namespace {

std::string lower(std::string text) {
    for (char& ch : text) ch = static_cast<char>(ch >= 'A' && ch <= 'Z' ? ch - 'A' + 'a' : ch);
    return text;
}

bool ends_with(const std::string& text, const std::string& tail) {
    // The strict comparison wants something before the suffix: "a.gpl" matches, a bare ".gpl" does
    // not.
    return text.size() > tail.size() && text.compare(text.size() - tail.size(), tail.size(), tail) == 0;
}

void append(std::vector<std::uint8_t>* file, const std::string& text) {
    file->insert(file->end(), text.begin(), text.end());
}

}  // namespace

bool palette_format_from_name(const std::string& path, palette_format* format) {
    const std::string name = lower(path);
    if (ends_with(name, ".gpl")) {
        *format = palette_format::gimp;
        return true;
    }
    if (ends_with(name, ".act")) {
        *format = palette_format::act;
        return true;
    }
    return false;
}

bool palette_format_from_word(const std::string& word, palette_format* format) {
    const std::string w = lower(word);
    if (w == "gpl" || w == "gimp")
        *format = palette_format::gimp;
    else if (w == "act" || w == "adobe")
        *format = palette_format::act;
    else if (w == "jasc" || w == "pal")
        *format = palette_format::jasc;
    else
        return false;
    return true;
}

int write_palette_file(const std::uint8_t* palette, std::int32_t count, palette_format format,
                       const std::string& name, std::vector<std::uint8_t>* file) {
    // Refused input leaves the caller's vector as it was; running out of memory later may leave it
    // cleared or partly filled.
    if (palette == nullptr || file == nullptr || count < 1 || count > 256) return palette_file_no_input;
    std::uint8_t colours[768];
    // The largest 6-bit component, 63, becomes 252, so the products fit a byte.
    scale_palette(palette, 4, colours);
    try {
        file->clear();
        // The longest text put here is the JASC header at 21 characters; the title, of any length,
        // bypasses this buffer.
        char line[64];
        switch (format) {
            case palette_format::gimp:
                append(file, "GIMP Palette\nName: " + name + "\nColumns: 16\n#\n");
                for (std::int32_t i = 0; i < count; ++i) {
                    std::snprintf(line, sizeof line, "%3d %3d %3d\t%d\n", colours[3 * i], colours[3 * i + 1],
                                  colours[3 * i + 2], static_cast<int>(i));
                    append(file, line);
                }
                break;
            case palette_format::act:
                // 256 entries of red, green, blue, then the number of colours used and no transparent one.
                file->assign(colours, colours + 3 * count);
                // With 16 colours, 48 bytes are real and 720 are zero filler, so the trailer
                // starts at byte 768 whatever the count.
                file->resize(768, 0);
                // The count is stored high byte first: 256 gives 1, 0 and 16 gives 0, 16. The file
                // is then 772 bytes.
                file->insert(file->end(), {static_cast<std::uint8_t>(count >> 8),
                                           static_cast<std::uint8_t>(count & 0xFF), 0xFF, 0xFF});
                break;
            case palette_format::jasc:
                std::snprintf(line, sizeof line, "JASC-PAL\r\n0100\r\n%d\r\n", static_cast<int>(count));
                append(file, line);
                for (std::int32_t i = 0; i < count; ++i) {
                    std::snprintf(line, sizeof line, "%d %d %d\r\n", colours[3 * i], colours[3 * i + 1],
                                  colours[3 * i + 2]);
                    append(file, line);
                }
                break;
        }
    } catch (const std::bad_alloc&) {
        return palette_file_no_memory;
    }
    return palette_file_ok;
}
