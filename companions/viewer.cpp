/*
 * Turns a map, a tile block file and a palette into one PNG or BMP picture, driven by command-line
 * arguments. run_viewer parses the arguments, loads the tiles and then the map, and works out the
 * picture's size before allocating any pixels, so a picture over the memory limit is refused
 * early. With --info it stops after printing sizes. Otherwise render_view draws into memory and
 * crops on request, and only then is the output file opened, so an empty or failed rendering
 * writes nothing. Failures travel up as view_exit_ codes, and the first one ends the run.
 */
#include "viewer.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <limits>
#include <new>
#include <vector>

#include "common.h"
#include "output_file.h"
#include "pngout.h"
#include "rnc.h"

#ifndef DORVILEK_VERSION
// Stands in when the build does not define the macro, so that --version still prints something.
#define DORVILEK_VERSION "unknown"
#endif

namespace {

// 1 GiB, the limit load_map hands to read_whole_file. Its error message spells the figure out, so
// the two have to change together.
constexpr std::size_t max_map_file = std::size_t{1} << 30;

// Ends in a newline, so run_viewer adds none after it. The option names and defaults are typed out
// by hand here and have to follow any change to parse_view_options or to the initial values of
// view_options.
const char* const usage_text =
    "Usage: dorvilek-view [options] MAPFILE DATFILE PALFILE\n"
    "Writes one picture of the map: the isometric view, a top-down plan or a small preview.\n"
    "\n"
    "  --view iso|schematic|preview   which picture (default iso)\n"
    "  --cell N          schematic: cell size in pixels (default 8)\n"
    "  --scale S         preview: shrink by S (default 4)\n"
    "  --levels A:B      iso and preview: draw only height levels A to B (A alone: one level)\n"
    "  --trim            crop the picture to what was drawn\n"
    "  --info            print the map's size and each view's picture size, render nothing\n"
    "  -o FILE           the picture, .png (default map.png) or .bmp\n"
    "  --max-memory N    refuse pictures that need more than N bytes (K, M, G suffixes; default 4G)\n"
    "  --help            print this text\n"
    "  --version         print the version\n"
    "\n"
    "RNC-compressed map files are unpacked on the way in.\n";

// Accepts plain decimal digits only: a sign, a space or an empty string is refused, while leading
// zeros are fine. `out` is written only on success. `max` must fit in 32 bits, because the result
// is narrowed to that.
bool parse_int(const std::string& text, std::int64_t min, std::int64_t max, std::int32_t* out) {
    if (text.empty()) return false;
    std::int64_t v = 0;
    for (const char ch : text) {
        if (ch < '0' || ch > '9') return false;
        v = v * 10 + (ch - '0');
        // Tested after every digit, not once at the end, so that a long run of digits is refused
        // before v can overflow its 64 bits.
        if (v > max) return false;
    }
    if (v < min) return false;
    *out = static_cast<std::int32_t>(v);
    return true;
}

// Reads digits and at most one suffix letter in either case, counting in powers of 1024: "4G"
// gives 4 << 30 = 4294967296. `out` is left alone on failure.
bool parse_bytes(const std::string& text, std::uint64_t* out) {
    if (text.empty()) return false;
    std::uint64_t v = 0;
    std::size_t i = 0;
    for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
        // Checked before multiplying, since unsigned overflow would wrap silently. Any v that
        // passes has room for ten times itself plus the largest digit, 9.
        if (v > (UINT64_MAX - 9) / 10) return false;
        v = v * 10 + static_cast<std::uint64_t>(text[i] - '0');
    }
    if (i == 0) return false;
    int shift = 0;
    if (i < text.size()) {
        // The suffix must be the last character, so "4GB" and "4 G" are refused.
        if (i + 1 != text.size()) return false;
        switch (text[i]) {
            case 'K':
            case 'k':
                shift = 10;
                break;
            case 'M':
            case 'm':
                shift = 20;
                break;
            case 'G':
            case 'g':
                shift = 30;
                break;
            default:
                return false;
        }
    }
    // Makes sure the shift pushes no set bits off the top; with G, the largest number accepted is
    // 2^34 - 1.
    if (v > (UINT64_MAX >> shift)) return false;
    *out = v << shift;
    return true;
}

// "2:5" gives levels 2 to 5 and "3" gives 3 to 3. Both sides of a colon are required, because
// parse_int refuses an empty string, and "1:2:3" fails because the second part, "2:3", still holds
// a colon.
bool parse_levels(const std::string& text, level_range* out) {
    const std::size_t colon = text.find(':');
    std::int32_t first = 0, last = 0;
    if (colon == std::string::npos) {
        if (!parse_int(text, 0, INT32_MAX, &first)) return false;
        last = first;
    } else if (!parse_int(text.substr(0, colon), 0, INT32_MAX, &first) ||
               !parse_int(text.substr(colon + 1), 0, INT32_MAX, &last)) {
        return false;
    }
    if (first > last) return false;
    *out = {first, last};
    return true;
}

// Changes only the letters A to Z, whatever the locale, which is enough for comparing file name
// endings.
std::string lower(std::string s) {
    for (char& ch : s) ch = static_cast<char>(ch >= 'A' && ch <= 'Z' ? ch - 'A' + 'a' : ch);
    return s;
}

// The length test has to come first: without it the subtraction would wrap for a string shorter
// than the tail.
bool ends_with(const std::string& s, const std::string& tail) {
    return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

const char* view_name(view_kind v) {
    switch (v) {
        case view_kind::iso:
            return "iso";
        case view_kind::schematic:
            return "schematic";
        default:
            return "preview";
    }
}

}  // namespace

// Fills the options from left to right, a later value replacing an earlier one, and checks
// combinations once all arguments are known. On a usage error `error` holds the reason, and the
// options may be partly filled in, so they should not be used.
int parse_view_options(int argc, char** argv, view_options* options, std::string* error, bool* help,
                       bool* version) {
    *help = *version = false;
    std::vector<std::string> positional;
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        std::string value;
        bool has_value = false;
        // Splits "--levels=1:3" at the first '=' so that the comparisons below see the bare name;
        // further '=' signs stay in the value. Only long options are split, so "-o=map.png" ends
        // up as an unknown option.
        if (arg.rfind("--", 0) == 0 && arg.find('=') != std::string::npos) {
            value = arg.substr(arg.find('=') + 1);
            arg.resize(arg.find('='));
            has_value = true;
        }
        // Works on the loop's own variables by reference: when the value is a separate argument,
        // it moves `i` on so that the loop does not read it again. The next argument is taken
        // whatever it looks like, even if it starts with a dash.
        const auto take_value = [&]() -> bool {
            if (has_value) return true;
            if (i + 1 >= argc) {
                *error = arg + " needs a value";
                return false;
            }
            value = argv[++i];
            return true;
        };
        // Returns at once, so later arguments and missing file names are not complained about; a
        // mistake before it is still an error.
        if (arg == "--help" || arg == "-h") {
            *help = true;
            return view_exit_ok;
        }
        if (arg == "--version") {
            *version = true;
            return view_exit_ok;
        }
        if (arg == "--trim") {
            options->trim = true;
        } else if (arg == "--info") {
            options->info = true;
        } else if (arg == "--view") {
            if (!take_value()) return view_exit_usage;
            if (value == "iso")
                options->view = view_kind::iso;
            else if (value == "schematic")
                options->view = view_kind::schematic;
            else if (value == "preview")
                options->view = view_kind::preview;
            else {
                *error = "--view takes iso, schematic or preview, not '" + value + "'";
                return view_exit_usage;
            }
        } else if (arg == "--cell") {
            if (!take_value()) return view_exit_usage;
            if (!parse_int(value, 1, 4096, &options->cell)) {
                *error = "--cell takes a size from 1 to 4096 pixels, not '" + value + "'";
                return view_exit_usage;
            }
        } else if (arg == "--scale") {
            if (!take_value()) return view_exit_usage;
            if (!parse_int(value, 1, 1024, &options->scale)) {
                *error = "--scale takes a divisor from 1 to 1024, not '" + value + "'";
                return view_exit_usage;
            }
        } else if (arg == "--levels") {
            if (!take_value()) return view_exit_usage;
            if (!parse_levels(value, &options->levels)) {
                *error = "--levels takes A:B with 0 <= A <= B, or one level A, not '" + value + "'";
                return view_exit_usage;
            }
            // Remembered separately so that the check after the loop can tell a given range from
            // the default one.
            options->levels_given = true;
        } else if (arg == "-o" || arg == "--output") {
            if (!take_value()) return view_exit_usage;
            options->output = value;
        } else if (arg == "--max-memory") {
            if (!take_value()) return view_exit_usage;
            if (!parse_bytes(value, &options->max_memory)) {
                *error =
                    "--max-memory takes a number of bytes with an optional K, M or G, not '" + value + "'";
                return view_exit_usage;
            }
        } else if (arg.size() > 1 && arg[0] == '-') {
            *error = "unknown option " + arg;
            return view_exit_usage;
        } else {
            positional.push_back(arg);
        }
    }
    if (positional.size() != 3) {
        *error = "expected MAPFILE DATFILE PALFILE";
        return view_exit_usage;
    }
    options->map_path = positional[0];
    options->dat_path = positional[1];
    options->pal_path = positional[2];
    const std::string out = lower(options->output);
    // Not required with --info, which writes no picture. write_picture relies on this check: it
    // takes any name that does not end in .png as a BMP.
    if (!options->info && !ends_with(out, ".png") && !ends_with(out, ".bmp")) {
        *error = "-o: the picture's name must end in .png or .bmp: " + options->output;
        return view_exit_usage;
    }
    // Done after the loop because --view may come after --levels on the command line.
    if (options->levels_given && options->view == view_kind::schematic) {
        *error = "--levels applies to the iso and preview views";
        return view_exit_usage;
    }
    return view_exit_ok;
}

// Gives the size before any trimming. The level range plays no part in it, so a picture of a few
// levels is as large as one of the whole map unless it is cropped. A width of -1 means that the
// picture is too large.
view_size picture_size(view_kind view, const map_data& map, const map_tiles_rawlist& tiles,
                       const view_options& options) {
    // Brings every unusable size down to the single form -1 x -1, so callers need only test the
    // width. What passes fits in 32 bits, which draw_view and render_view count on when they
    // narrow it.
    const auto checked = [](std::int64_t w, std::int64_t h, std::int32_t channels) {
        if (w < 0 || h < 0 || w > INT32_MAX || h > INT32_MAX) return view_size{-1, -1, channels};
        return view_size{w, h, channels};
    };
    const std::int64_t full_w = get_tiled_map_full_dimension_w(map, tiles);
    const std::int64_t full_h = get_tiled_map_full_dimension_h(map, tiles);
    switch (view) {
        case view_kind::iso:
            return checked(full_w, full_h, 1);
        case view_kind::schematic:
            // Widened before multiplying: a cell of 4096 pixels on a map 524288 cells wide already
            // makes 2^31, one more than 32 bits can hold.
            return checked(std::int64_t{options.cell} * map.width, std::int64_t{options.cell} * map.height,
                           1);
        default:
            // Has to be tested before dividing, since division rounds towards zero: -1 / 4 is 0,
            // which would pass for a valid size. For good sizes the remainder is dropped, so 1027
            // pixels at scale 4 become 256.
            if (full_w < 0 || full_h < 0) return {-1, -1, 3};
            return checked(full_w / options.scale, full_h / options.scale, 3);
    }
}

namespace {

// Needs a size that picture_size accepted and a buffer of size.bytes() bytes. The iso and
// schematic views fill in one palette index per pixel, the preview three colour bytes. render_view
// may call it twice with the same arguments, and trimming depends on both calls drawing the same
// pixels.
void draw_view(std::uint8_t* image, const view_size& size, const map_data& map,
               const map_tiles_rawlist& tiles, const view_options& options) {
    const auto w = static_cast<std::int32_t>(size.width);
    const auto h = static_cast<std::int32_t>(size.height);
    switch (options.view) {
        case view_kind::iso:
            draw_tiled_map_levels_idx(image, map, tiles, w, h, w / 2, h / 2, options.levels);
            break;
        case view_kind::schematic:
            draw_simple_map_on_buffer_idx(image, map, w, h, w / 2, h / 2, options.cell);
            break;
        case view_kind::preview: {
            // Offsets in unshrunk pixels, as for the full picture.
            const std::int32_t full_w = get_tiled_map_full_dimension_w(map, tiles);
            const std::int32_t full_h = get_tiled_map_full_dimension_h(map, tiles);
            draw_tiled_map_levels_rgb(image, map, tiles, w, h, full_w / 2, full_h / 2, options.scale,
                                      options.levels);
            break;
        }
    }
}

}  // namespace

// Draws the view and, with trim, crops it to the box around the drawn pixels. `picture` is filled
// in only on success. Trimming holds two full-size buffers at once, which run_viewer allows for in
// its memory check.
int render_view(const map_data& map, const map_tiles_rawlist& tiles, const view_options& options,
                view_picture* picture) {
    const view_size size = picture_size(options.view, map, tiles, options);
    if (size.width < 0) return view_exit_too_large;
    image_buffer image = allocate_image(static_cast<std::size_t>(size.bytes()));
    if (!image) return view_exit_too_large;
    draw_view(image.get(), size, map, tiles, options);
    // The box to keep, with x1 and y1 one past the last column and row. Without trim it is the
    // whole picture.
    std::int64_t x0 = 0, y0 = 0, x1 = size.width, y1 = size.height;
    if (options.trim) {
        // A second drawing over another background: the pixels that come out the same in both were drawn.
        const image_buffer other = allocate_image(static_cast<std::size_t>(size.bytes()));
        if (!other) return view_exit_too_large;
        // A pixel the drawing never touches stays 0xFF here, so it counts as background as long as
        // the first buffer started out with a different value.
        std::memset(other.get(), 0xFF, static_cast<std::size_t>(size.bytes()));
        draw_view(other.get(), size, map, tiles, options);
        // Starts as an inside-out box that any drawn pixel will replace. With a single drawn pixel
        // at (5, 7) it becomes 5 to 6 by 7 to 8; with none it stays inside out and is reported as
        // empty below.
        x0 = size.width, y0 = size.height, x1 = 0, y1 = 0;
        const std::int64_t c = size.channels;
        for (std::int64_t y = 0; y < size.height; ++y) {
            for (std::int64_t x = 0; x < size.width; ++x) {
                const std::int64_t at = (y * size.width + x) * c;
                // Compares all channels of the pixel together, so in the preview one differing
                // byte is enough to make it background.
                if (std::memcmp(image.get() + at, other.get() + at, static_cast<std::size_t>(c)) != 0)
                    continue;
                x0 = std::min(x0, x), x1 = std::max(x1, x + 1);
                y0 = std::min(y0, y), y1 = std::max(y1, y + 1);
            }
        }
    }
    // Also catches a map with no width or height, which gives an empty box even without trim.
    if (x0 >= x1 || y0 >= y1) return view_exit_empty;
    // Crops in place by packing the kept rows at the front of the buffer. Going from the top down
    // matters, because a row's new place never reaches past its old one and so never covers a row
    // still to be moved. A row can overlap itself, hence memmove: cropping one column from the
    // left of a 10-pixel index row copies bytes 1 to 9 onto 0 to 8.
    if (x0 != 0 || y0 != 0 || x1 != size.width || y1 != size.height) {
        const std::int64_t c = size.channels, row = (x1 - x0) * c;
        for (std::int64_t y = y0; y < y1; ++y) {
            std::memmove(image.get() + (y - y0) * row, image.get() + (y * size.width + x0) * c,
                         static_cast<std::size_t>(row));
        }
    }
    picture->width = static_cast<std::int32_t>(x1 - x0);
    picture->height = static_cast<std::int32_t>(y1 - y0);
    picture->channels = size.channels;
    // The buffer keeps its uncropped size; only the first width x height x channels bytes belong
    // to the picture.
    picture->pixels = std::move(image);
    return view_exit_ok;
}

namespace {

// Prints one line to stderr and gives the code back, so that callers can report and return in one
// statement. The format may hold one or two %s and nothing else; with one, the second string is
// ignored.
int fail(int code, const char* format, const std::string& a, const std::string& b = "") {
    std::fprintf(stderr, "dorvilek-view: ");
    std::fprintf(stderr, format, a.c_str(), b.c_str());
    std::fprintf(stderr, "\n");
    return code;
}

// Turns the loader's status into an exit code and a message naming the file at fault. Any status
// not listed is reported as lack of memory.
int load_tiles(const view_options& options, map_tiles_rawlist* tiles) {
    const int status = create_map_tiles_rawlist(tiles, options.dat_path.c_str(), options.pal_path.c_str());
    switch (status) {
        case tiles_ok:
            return view_exit_ok;
        case tiles_cannot_open_dat:
            return fail(view_exit_tiles, "%s: cannot open the tile block file", options.dat_path);
        case tiles_bad_dat:
            return fail(view_exit_tiles,
                        "%s: not a tile block file: shorter than 165888 bytes or longer than 2 GiB",
                        options.dat_path);
        case tiles_cannot_open_pal:
            return fail(view_exit_tiles, "%s: cannot open the palette file", options.pal_path);
        case tiles_bad_pal:
            return fail(view_exit_tiles, "%s: not a palette file: fewer than 768 bytes", options.pal_path);
        default:
            return fail(view_exit_too_large, "%s: not enough memory for the tile set", options.dat_path);
    }
}

// Reads the whole file, unpacks it if it is compressed and parses the result. Both byte buffers
// are local and are freed on return.
int load_map(const view_options& options, map_data* map) {
    const char* path = options.map_path.c_str();
    std::unique_ptr<std::uint8_t[]> file;
    std::size_t size = 0;
    const int read_status = read_whole_file(path, max_map_file, &file, &size);
    if (read_status == whole_read_failed) {
        return fail(view_exit_map, "%s: cannot open the map file: %s", path, std::strerror(errno));
    }
    if (read_status == whole_read_too_large)
        return fail(view_exit_map, "%s: not a map file: larger than 1 GiB", path);
    if (read_status == whole_read_no_memory)
        return fail(view_exit_too_large, "%s: not enough memory for the map", path);
    const std::uint8_t* data = file.get();
    // Declared outside the block below because `data` may point into it until the map has been
    // parsed.
    rnc_result unpacked;
    // rnc_compressed_buf is given no length, so a file too short for the 4 bytes is kept away from
    // it and goes straight to the map parser, which judges it by its size. Only one layer of
    // compression is removed.
    if (size >= 4 && rnc_compressed_buf(data) != 0) {
        const int status = rnc_unpack(data, size, &unpacked);
        if (status != rnc_ok)
            return fail(view_exit_unpack, "%s: cannot unpack: %s", path, rnc_status_text(status));
        data = unpacked.data.get();
        size = unpacked.size;
    }
    switch (create_map_data_buf(map, data, static_cast<std::int64_t>(size))) {
        case map_ok:
            return view_exit_ok;
        case map_bad_header:
            return fail(view_exit_map,
                        "%s: not a map file: its header gives negative sizes or sizes too large", path);
        case map_truncated:
            return fail(view_exit_map, "%s: not a map file: too short for its offset table", path);
        case map_compressed:
            return fail(view_exit_map, "%s: not a map file: compressed twice", path);
        default:
            return fail(view_exit_too_large, "%s: not enough memory for the map", path);
    }
}

// Lists all three views whatever --view says, using the given cell size and scale. The bytes are
// those of one untrimmed picture; rendering with --trim needs twice as much.
void print_info(const view_options& options, const map_data& map, const map_tiles_rawlist& tiles) {
    std::printf("map: %d x %d cells, %d levels\n", map.width, map.height, map.depth);
    for (const view_kind v : {view_kind::iso, view_kind::schematic, view_kind::preview}) {
        const view_size size = picture_size(v, map, tiles, options);
        std::printf("%s: ", view_name(v));
        if (size.width < 0) {
            std::printf("too large");
        } else {
            std::printf("%lld x %lld pixels, %llu bytes", static_cast<long long>(size.width),
                        static_cast<long long>(size.height), static_cast<unsigned long long>(size.bytes()));
        }
        if (v == view_kind::schematic) std::printf(" (cells of %d pixels)", options.cell);
        if (v == view_kind::preview) std::printf(" (scale %d)", options.scale);
        std::printf("\n");
    }
}

// Writes through an output_file that is either committed or discarded, so success is reported only
// after the commit has worked too.
int write_picture(const view_options& options, const view_picture& picture, const std::uint8_t* palette) {
    output_file out;
    if (open_output_file(options.output.c_str(), &out) != 0) {
        return fail(view_exit_write, "%s: cannot create the file: %s", options.output, std::strerror(errno));
    }
    const bool png = ends_with(lower(options.output), ".png");
    const std::uint8_t* pixels = picture.pixels.get();
    int written = 0;
    // One channel means palette indexes, so the writer needs the palette as well; the preview's
    // pixels already hold their colours.
    if (picture.channels == 1) {
        written =
            png ? write_png_fp_idx(out.fp.get(), picture.width, picture.height, palette, pixels, 4)
                : write_bmp_fp_idx(out.fp.get(), picture.width, picture.height, palette, pixels, 0, 1, 2, 4);
    } else {
        written = png ? write_png_fp_rgb(out.fp.get(), picture.width, picture.height, pixels)
                      : write_bmp_fp_24b(out.fp.get(), picture.width, picture.height, pixels);
    }
    if (written != 0) {
        discard_output_file(&out);
        return fail(view_exit_write, "%s: cannot write the file", options.output);
    }
    if (commit_output_file(&out) != 0)
        return fail(view_exit_write, "%s: cannot write the file", options.output);
    return view_exit_ok;
}

}  // namespace

// Returns the process's exit code. Help and version are answered before any file is opened, so
// they work without the three file names.
int run_viewer(int argc, char** argv) {
    view_options options;
    std::string error;
    bool help = false, version = false;
    if (parse_view_options(argc, argv, &options, &error, &help, &version) != view_exit_ok) {
        std::fprintf(stderr, "dorvilek-view: %s\n%s", error.c_str(), usage_text);
        return view_exit_usage;
    }
    if (help) {
        std::printf("%s", usage_text);
        return view_exit_ok;
    }
    if (version) {
        std::printf("dorvilek-view %s\n", DORVILEK_VERSION);
        return view_exit_ok;
    }
    map_tiles_rawlist tiles{};
    if (const int code = load_tiles(options, &tiles); code != view_exit_ok) return code;
    map_data map{};
    if (const int code = load_map(options, &map); code != view_exit_ok) return code;
    if (options.info) {
        print_info(options, map, tiles);
        return view_exit_ok;
    }
    const view_size size = picture_size(options.view, map, tiles, options);
    // Trimming draws twice, so it needs double: an 800 x 600 preview takes 1440000 bytes, or
    // 2880000 with --trim. A count of UINT64_MAX is kept as it is, because doubling it would wrap
    // round to a smaller number.
    const std::uint64_t need =
        size.bytes() == UINT64_MAX ? UINT64_MAX : size.bytes() * (options.trim ? 2 : 1);
    // The limit covers the pixel buffers only, not the map and tiles already loaded. A need equal
    // to the limit is allowed.
    if (size.width < 0 || need > options.max_memory) {
        if (size.width < 0) {
            return fail(view_exit_too_large, "%s: the %s picture would be larger than 2^31 pixels a side",
                        options.map_path, view_name(options.view));
        }
        std::fprintf(stderr,
                     "dorvilek-view: %s: the %s picture of %lld x %lld pixels needs %llu bytes, more than "
                     "--max-memory allows (%llu)\n",
                     options.map_path.c_str(), view_name(options.view), static_cast<long long>(size.width),
                     static_cast<long long>(size.height), static_cast<unsigned long long>(need),
                     static_cast<unsigned long long>(options.max_memory));
        return view_exit_too_large;
    }
    view_picture picture;
    const int rendered = render_view(map, tiles, options, &picture);
    // Kept apart from the other failures so that an empty picture, such as a level range with
    // nothing in it under --trim, is not reported as lack of memory.
    if (rendered == view_exit_empty) {
        return fail(view_exit_empty, "%s: the %s picture is empty; nothing written", options.map_path,
                    view_name(options.view));
    }
    if (rendered != view_exit_ok) {
        return fail(view_exit_too_large, "%s: not enough memory for the %s picture", options.map_path,
                    view_name(options.view));
    }
    if (const int code = write_picture(options, picture, tiles.palette.get()); code != view_exit_ok)
        return code;
    // Prints the size actually written, which after trimming can be smaller than the one --info
    // gives.
    std::printf("%s: %s view, %d x %d pixels\n", options.output.c_str(), view_name(options.view),
                picture.width, picture.height);
    return view_exit_ok;
}
