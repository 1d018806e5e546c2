// dorvilek-view: one picture of a map, as PNG or BMP: the isometric view, the schematic plan or a preview;
// or a zoomable web map of one of them. The program parses its command line, runs (load, render, write)
// and reports; the pictures come from the views module, the web map from the webmap module.
#include <malloc.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "command_line.h"
#include "common.h"
#include "fileio.h"
#include "game_inputs.h"
#include "input_file.h"
#include "output_file.h"
#include "picture_file.h"
#include "progress_line.h"
#include "rnc.h"
#include "views.h"
#include "webmap.h"

namespace {

// Exit codes of the viewer.
constexpr int view_exit_ok = 0;
constexpr int view_exit_usage = 1;
constexpr int view_exit_tiles = 2;
constexpr int view_exit_map = 3;
constexpr int view_exit_unpack = 4;
constexpr int view_exit_too_large = 5;
constexpr int view_exit_write = 6;
constexpr int view_exit_empty = 7;
constexpr int view_exit_web_folder = 8;  // --web: DIR is taken, a link, or an earlier web map kept

// Input files larger than this are refused before they are read.
constexpr std::uint64_t max_input_file = std::uint64_t{1} << 30;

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
    "  -o FILE           the picture, .png (default map.png) or .bmp; - writes standard output\n"
    "  --format png|bmp  the picture's format, whatever the name (needed for -o -)\n"
    "  --key KEY         the 16-bit key of protected RNC files, in decimal or as 0x...\n"
    "  --web DIR         write a zoomable web map into the new folder DIR instead (not with -o, --trim)\n"
    "  --force           with --web: replace the web map an earlier run wrote into DIR\n"
    "  --update          with --web: replace it, making again only the files whose inputs changed\n"
    "  --tiles png|webp  with --web: the tiles' format, PNG (default) or lossless WebP\n"
    "  --max-memory N    hold at most N bytes of picture at once (K, M, G suffixes; default 4G)\n"
    "  --help            print this text\n"
    "  --version         print the version\n"
    "  --                ends the options (for a file whose name starts with -)\n"
    "\n"
    "RNC-compressed map, tile block and palette files are unpacked on the way in.\n"
    "An existing -o FILE that is a device, FIFO or socket is written straight; any other file is\n"
    "replaced only once the whole picture is written (a symlink's target is replaced, the link stays).\n";

// The run's progress line (on a terminal, once the run has taken a second).
progress_line run_progress;

// ---------------------------------------------------------------------------------------------------
// Parse: the command line into a command.

struct view_command {
    view_settings settings;
    bool levels_given = false;
    bool info = false;
    std::string output = "map.png";
    bool output_given = false;
    std::string web;                               // --web DIR: a web map folder instead of a picture
    bool force = false;                            // --force: replace an earlier web map in DIR
    bool update = false;                           // --update: replace it, making again only what changed
    const picture_format_entry* format = nullptr;  // --format; null: by the name's ending
    const picture_format_entry* tiles = nullptr;   // --tiles; null: PNG tiles
    std::int32_t key = -1;                         // none
    std::uint64_t max_memory = std::uint64_t{4} << 30;
    std::string map_path, dat_path, pal_path;
};

bool parse_bytes(const std::string& text, std::uint64_t* out) {
    if (text.empty()) return false;
    std::uint64_t v = 0;
    std::size_t i = 0;
    for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
        if (v > (UINT64_MAX - 9) / 10) return false;
        v = v * 10 + static_cast<std::uint64_t>(text[i] - '0');
    }
    if (i == 0) return false;
    int shift = 0;
    if (i < text.size()) {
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
    if (v > (UINT64_MAX >> shift)) return false;
    *out = v << shift;
    return true;
}

// Fills the command from the arguments: one of the command_ results, with the reason in `error` for
// command_wrong.
int parse_command(int argc, char** argv, view_command* command, std::string* error) {
    if (asks_for(argc, argv, "--help", "-h")) return command_help;
    if (asks_for(argc, argv, "--version")) return command_version;
    std::vector<std::string> positional;
    view_settings& settings = command->settings;
    command_line line = start_command_line(argc, argv);
    command_argument argument;
    while (next_argument(&line, &argument)) {
        const std::string& arg = argument.text;
        const std::string& value = argument.value;
        const auto take_value = [&]() -> bool {
            if (option_value(&line, &argument)) return true;
            *error = arg + " needs a value";
            return false;
        };
        if (!argument.option) {
            positional.push_back(arg);
        } else if (arg == "--trim") {
            settings.trim = true;
        } else if (arg == "--info") {
            command->info = true;
        } else if (arg == "--view") {
            if (!take_value()) return command_wrong;
            if (value == "iso")
                settings.view = view_kind::iso;
            else if (value == "schematic")
                settings.view = view_kind::schematic;
            else if (value == "preview")
                settings.view = view_kind::preview;
            else {
                *error = "--view takes iso, schematic or preview, not '" + value + "'";
                return command_wrong;
            }
        } else if (arg == "--cell") {
            if (!take_value()) return command_wrong;
            if (!parse_count_value(value, 1, 4096, &settings.cell)) {
                *error = "--cell takes a size from 1 to 4096 pixels, not '" + value + "'";
                return command_wrong;
            }
        } else if (arg == "--scale") {
            if (!take_value()) return command_wrong;
            if (!parse_count_value(value, 1, 1024, &settings.scale)) {
                *error = "--scale takes a divisor from 1 to 1024, not '" + value + "'";
                return command_wrong;
            }
        } else if (arg == "--levels") {
            if (!take_value()) return command_wrong;
            if (!parse_levels_value(value, &settings.levels)) {
                *error = "--levels takes A:B with 0 <= A <= B, or one level A, not '" + value + "'";
                return command_wrong;
            }
            command->levels_given = true;
        } else if (arg == "-o" || arg == "--output") {
            if (!take_value()) return command_wrong;
            command->output = value;
            command->output_given = true;
        } else if (arg == "--web") {
            if (!take_value()) return command_wrong;
            if (value.empty()) {
                *error = "--web needs a folder name";
                return command_wrong;
            }
            command->web = value;
        } else if (arg == "--force") {
            command->force = true;
        } else if (arg == "--update") {
            command->update = true;
        } else if (arg == "--format") {
            if (!take_value()) return command_wrong;
            command->format = find_picture_format(value);
            if (command->format == nullptr || !command->format->pictures) {
                *error = "--format takes png or bmp, not '" + value + "'";
                return command_wrong;
            }
        } else if (arg == "--tiles") {
            if (!take_value()) return command_wrong;
            const picture_format_entry* format = find_picture_format(value);
            if (format == nullptr || !format->tiles) {
                *error = "--tiles takes png or webp, not '" + value + "'";
                return command_wrong;
            }
            command->tiles = format;
        } else if (arg == "--key") {
            if (!take_value()) return command_wrong;
            if (!parse_key_value(value, &command->key)) {
                *error = "--key takes a number from 0 to 0xFFFF, not '" + value + "'";
                return command_wrong;
            }
        } else if (arg == "--max-memory") {
            if (!take_value()) return command_wrong;
            if (!parse_bytes(value, &command->max_memory)) {
                *error =
                    "--max-memory takes a number of bytes with an optional K, M or G, not '" + value + "'";
                return command_wrong;
            }
        } else {
            *error = "unknown option " + arg;
            return command_wrong;
        }
    }
    if (positional.size() != 3) {
        *error = operand_count_error(static_cast<int>(positional.size()), "MAPFILE DATFILE PALFILE",
                                     positional.size() > 3 ? positional[3] : "");
        return command_wrong;
    }
    command->map_path = positional[0];
    command->dat_path = positional[1];
    command->pal_path = positional[2];
    if (!command->web.empty() && (command->output_given || settings.trim)) {
        *error = settings.trim ? "--web makes a folder of tiles; --trim does not apply"
                               : "--web makes a folder of tiles; -o does not apply";
        return command_wrong;
    }
    // --info writes no picture: an output named beside it would be silently left unwritten.
    if (command->info && (command->output_given || !command->web.empty())) {
        *error = command->output_given ? "--info renders nothing; -o does not apply"
                                       : "--info renders nothing; --web does not apply";
        return command_wrong;
    }
    if (command->force && command->web.empty()) {
        *error = "--force applies to --web";
        return command_wrong;
    }
    if (command->update && command->web.empty()) {
        *error = "--update applies to --web";
        return command_wrong;
    }
    if (command->tiles != nullptr && command->web.empty()) {
        *error = "--tiles applies to --web";
        return command_wrong;
    }
    const picture_format_entry* named = picture_format_of_path(command->output);
    if (command->format == nullptr && !command->info && command->web.empty()) {
        if (command->output == "-") {
            *error = "-o -: standard output needs --format png or --format bmp";
            return command_wrong;
        }
        if (named == nullptr || !named->pictures) {
            *error =
                "-o: the picture's name must end in .png or .bmp, or --format must say: " + command->output;
            return command_wrong;
        }
    }
    if (command->levels_given && settings.view == view_kind::schematic) {
        *error = "--levels applies to the iso and preview views";
        return command_wrong;
    }
    return command_run;
}

// ---------------------------------------------------------------------------------------------------
// Run: load, render, write. Each step gives an outcome; nothing is printed until the report.

using outcome = program_outcome;
constexpr auto failure = program_failure;

bool failed(const outcome& o) { return o.exit_code != view_exit_ok; }

// The two refusals of a picture that every output gives alike.
outcome empty_picture(const view_command& command, const char* view) {
    return failure(view_exit_empty, command.map_path,
                   std::string("the ") + view + " picture is empty; nothing written");
}
outcome too_large_picture(const view_command& command, const char* view) {
    return failure(view_exit_too_large, command.map_path,
                   std::string("the ") + view + " picture would be larger than 2^31 pixels a side");
}

// The exit code of a file that could not be loaded: `exit_code` is the file's own.
int load_exit(game_input_fault fault, int exit_code) {
    switch (fault) {
        case game_input_fault::no_memory:
            return view_exit_too_large;
        case game_input_fault::unpack_failed:
            return view_exit_unpack;
        default:
            return exit_code;
    }
}

outcome load_failure(const game_input_result& result, const std::string& path, int exit_code) {
    return failure(load_exit(result.fault, exit_code), path, result.what);
}

// One input read by the input rule (as far as its kind needs, unpacked when it carries the RNC
// signature). `what` names the kind of file in messages; `exit_code` is the code of a file that cannot
// be read.
outcome load_input(const std::string& path, int kind, const char* what, int exit_code, std::int32_t key,
                   input_file* in) {
    progress_step(&run_progress, "reading " + path);
    const game_input_result read = read_game_input(path, {kind, max_input_file, true, key}, what, in);
    return read.failed() ? load_failure(read, path, exit_code) : outcome{};
}

outcome load_tiles(const view_command& command, map_tiles_rawlist* tiles) {
    input_file dat, pal;
    if (outcome o =
            load_input(command.dat_path, input_whole, "tile block file", view_exit_tiles, command.key, &dat);
        failed(o))
        return o;
    if (outcome o =
            load_input(command.pal_path, input_palette, "palette file", view_exit_tiles, command.key, &pal);
        failed(o))
        return o;
    if (const game_input_result r = check_game_palette(pal); r.failed())
        return load_failure(r, command.pal_path, view_exit_tiles);
    if (const game_input_result r = build_game_tiles(dat, pal, tiles); r.failed())
        return load_failure(r, command.dat_path, view_exit_tiles);
    return {};
}

outcome load_map(const view_command& command, map_data* map) {
    input_file in;
    if (outcome o = load_input(command.map_path, input_map, "map file", view_exit_map, command.key, &in);
        failed(o))
        return o;
    if (const game_input_result r = build_game_map(in, map); r.failed())
        return load_failure(r, command.map_path, view_exit_map);
    return {};
}

// The map's size and the size of each view's picture, as --info prints them.
std::string info_text(const view_command& command, const map_data& map, const map_tiles_rawlist& tiles) {
    std::string text = "map: " + std::to_string(map.width) + " x " + std::to_string(map.height) + " cells, " +
                       std::to_string(map.depth) + " levels\n";
    for (const view_kind v : {view_kind::iso, view_kind::schematic, view_kind::preview}) {
        view_settings settings = command.settings;
        settings.view = v;
        const view_size size = picture_size(settings, map, tiles);
        text += std::string(view_name(v)) + ": ";
        if (size.width < 0) {
            text += "too large";
        } else {
            text += std::to_string(size.width) + " x " + std::to_string(size.height) + " pixels, " +
                    std::to_string(picture_bytes(size)) + " bytes, ";
            const std::uint64_t held = view_memory(settings, size, command.max_memory);
            text += held == UINT64_MAX ? "more than --max-memory at once"
                                       : std::to_string(held) + " held at once";
        }
        if (v == view_kind::schematic) text += " (cells of " + std::to_string(settings.cell) + " pixels)";
        if (v == view_kind::preview) text += " (scale " + std::to_string(settings.scale) + ")";
        text += "\n";
    }
    return text;
}

// Refuses a picture whose size leaves 32 bits, or that cannot be drawn within --max-memory, before
// allocating anything for it.
outcome check_memory(const view_command& command, const map_data& map, const map_tiles_rawlist& tiles) {
    const view_size size = picture_size(command.settings, map, tiles);
    const char* view = view_name(command.settings.view);
    if (size.width < 0) return too_large_picture(command, view);
    if (view_memory(command.settings, size, command.max_memory) != UINT64_MAX) return {};
    const std::string picture = std::string("the ") + view + " picture of " + std::to_string(size.width) +
                                " x " + std::to_string(size.height) + " pixels needs ";
    const std::string allowed =
        ", more than --max-memory allows (" + std::to_string(command.max_memory) + ")";
    // Trimming holds two pictures, or two bands.
    const std::uint64_t copies = command.settings.trim ? 2 : 1;
    if (!view_streams(command.settings.view))
        return failure(view_exit_too_large, command.map_path,
                       picture + std::to_string(picture_bytes(size) * copies) + " bytes" + allowed);
    const std::uint64_t band =
        static_cast<std::uint64_t>(size.width) * static_cast<std::uint64_t>(size.channels) * copies;
    return failure(view_exit_too_large, command.map_path,
                   picture + std::to_string(band) + " bytes for one band of rows" + allowed);
}

// The picture's output, and the progress line that follows its rows.
struct picture_target {
    const view_command* command = nullptr;
    picture_output picture;
};

int begin_picture(void* context, std::int32_t width, std::int32_t height, std::int32_t channels) {
    auto& t = *static_cast<picture_target*>(context);
    if (begin_picture_output(&t.picture, width, height, channels) != 0) return 1;
    progress_step(&run_progress, t.command->output + ": rows", height);
    return 0;
}

int write_picture_rows(void* context, const std::uint8_t* first, std::int64_t stride, std::int64_t count) {
    auto& t = *static_cast<picture_target*>(context);
    progress_advance(&run_progress, count);
    return write_picture_output_rows(&t.picture, first, stride, count);
}

// The BMP of a picture with a side of 0 pixels: its head, and H rows of no bytes when it is 0 wide.
int write_empty_bmp(picture_target* target, const view_size& size) {
    static constexpr std::uint8_t no_pixel = 0;
    const auto height = static_cast<std::int32_t>(size.height);
    if (begin_picture(target, static_cast<std::int32_t>(size.width), height, size.channels) != 0)
        return view_sink_failed;
    return write_picture_rows(target, &no_pixel, 0, height) == 0 ? view_ok : view_sink_failed;
}

// The failure of a picture whose writing went wrong: out of memory in the writer, else the system's
// reason when a write failed, else what the writer said.
outcome write_failure(const view_command& command, const picture_output& picture) {
    if (picture.write_status == picture_no_memory)
        return failure(view_exit_too_large, command.output,
                       std::string("not enough memory to write the ") +
                           (picture.kind == picture_kind::png ? "PNG" : "BMP") + " picture");
    return failure(view_exit_write, command.output,
                   "cannot write the file: " + picture_output_cause(picture));
}

// The PNG's pieces held at once: as many as --max-memory leaves room for beside the bands.
std::int32_t png_pieces_in_memory(const view_command& command, const view_size& size) {
    png_layout layout;
    layout.width = size.width;
    layout.height = size.height;
    layout.colour = size.channels == 1 ? png_colour::palette : png_colour::rgb;
    const std::uint64_t piece = png_piece_memory(layout);
    const std::uint64_t held = view_memory(command.settings, size, command.max_memory);
    const std::uint64_t room = held < command.max_memory ? command.max_memory - held : 0;
    return static_cast<std::int32_t>(std::min<std::uint64_t>(piece > 0 ? room / piece : 1, INT32_MAX));
}

// Draws the picture and writes it as it is drawn, band by band for the iso and preview views, by the
// output rule; `to_stdout` tells whether it went into standard output. A PNG is deflated on a pool of
// the thread policy's threads beside the drawing.
outcome render_and_write(const view_command& command, const map_data& map, const map_tiles_rawlist& tiles,
                         std::int32_t* width, std::int32_t* height, bool* to_stdout) {
    const char* view = view_name(command.settings.view);
    picture_target target;
    target.command = &command;
    picture_output& picture = target.picture;
    picture.path = command.output;
    picture.kind = picture_kind_for(command.format, command.output);
    picture.palette = tiles.palette.get();
    picture.multiplier = game_palette_scale;
    const view_size size = picture_size(command.settings, map, tiles);
    share_picture_output(&picture, band_thread_count(), png_pieces_in_memory(command, size));
    const band_order order =
        picture_rows_top_first(picture.kind) ? band_order::top_down : band_order::bottom_up;
    // A map of no rows or no columns: a BMP of no pixels is a valid file, W x 0 as the extractor
    // writes it; a PNG cannot be (the writer refuses it as empty).
    const bool empty_bmp = picture.kind == picture_kind::bmp && !command.settings.trim && size.width >= 0 &&
                           size.height >= 0 && (size.width == 0 || size.height == 0);
    int streamed = empty_bmp ? write_empty_bmp(&target, size)
                             : stream_view(map, tiles, command.settings, command.max_memory, order,
                                           {begin_picture, write_picture_rows, &target});
    if (streamed == view_ok && finish_picture_output(&picture) != picture_ok) streamed = view_sink_failed;
    outcome failed_write;
    if (streamed != view_ok && picture.opened) failed_write = write_failure(command, picture);
    if (streamed != view_ok) discard_picture_output(&picture);
    switch (streamed) {
        case view_ok:
            break;
        case view_empty:
            return empty_picture(command, view);
        case view_too_large:
            return too_large_picture(command, view);
        case view_no_memory:
            return failure(view_exit_too_large, command.map_path,
                           std::string("not enough memory for the ") + view + " picture");
        default:
            if (!picture.opened)
                return failure(view_exit_write, command.output,
                               output_failure_text(output_cannot_open, picture.open_error));
            return failed_write;
    }
    *to_stdout = output_is_standard_output(picture.out);
    if (commit_output_file(&picture.out) != output_ok)
        return failure(view_exit_write, command.output,
                       output_failure_text(output_write_failed, picture.out.error));
    *width = picture.width;
    *height = picture.height;
    return {};
}

std::string base_name(const std::string& path) {
    const std::size_t slash = path.find_last_of('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// The web map: planned, checked against --max-memory, then written band by band.
outcome write_web(const view_command& command, const map_data& map, const map_tiles_rawlist& tiles) {
    const view_settings& settings = command.settings;
    const char* view = view_name(settings.view);
    const std::string& dir = command.web;
    web_picture picture{};
    int status =
        plan_web_picture(settings.view, map, tiles, settings.levels, settings.scale, settings.cell, &picture);
    if (status == web_ok && web_map_memory(picture) > command.max_memory) {
        return failure(view_exit_too_large, command.map_path,
                       std::string("the web map of the ") + view + " picture of " +
                           std::to_string(picture.width) + " x " + std::to_string(picture.height) +
                           " pixels needs " + std::to_string(web_map_memory(picture)) +
                           " bytes, more than --max-memory allows (" + std::to_string(command.max_memory) +
                           ")");
    }
    web_map_report report;
    if (status == web_ok) {
        web_map_request request;
        request.folder = dir;
        request.force = command.force;
        request.update = command.update;
        request.tiles = command.tiles != nullptr ? command.tiles->kind : picture_kind::png;
        request.progress = isatty(STDERR_FILENO) != 0;
        request.map_name = base_name(command.map_path);
        request.dat_name = base_name(command.dat_path);
        request.pal_name = base_name(command.pal_path);
        // Each level view's pyramid takes and gives back strips of megabytes in turn; with the allocator's
        // own threshold, which rises after the first is given back, the later ones pile up in the heap
        // (twelve views of a 256 x 256 x 8 map held 155 MiB, against 42 MiB this way).
        mallopt(M_MMAP_THRESHOLD, 2 * 1024 * 1024);
        status = write_web_map(request, picture, map, tiles, &report);
    }
    switch (status) {
        case web_ok: {
            // An update says how many of the tiles it made and how many it kept from the earlier map.
            const std::string tiles =
                !command.update ? std::to_string(report.tiles_written) + " tiles written"
                                : std::to_string(report.tiles_written) +
                                      " tiles: " + std::to_string(report.tiles_made) + " made again, " +
                                      std::to_string(report.tiles_written - report.tiles_made) + " kept";
            return {view_exit_ok,
                    dir + ": " + view + " web map, " + std::to_string(picture.width) + " x " +
                        std::to_string(picture.height) + " pixels, zooms 0 to " +
                        std::to_string(report.zoom) + ", " + tiles + "\n",
                    "", ""};
        }
        case web_empty:
            return empty_picture(command, view);
        case web_too_large:
            return too_large_picture(command, view);
        case web_no_memory:
            return failure(view_exit_too_large, command.map_path,
                           std::string("not enough memory for the ") + view + " web map");
        case web_no_spare_index:
            return failure(view_exit_tiles, command.dat_path,
                           "the tiles use every palette index; none is left for see-through pixels");
        default: {
            // Every other result is the folder's, worded by the web map.
            std::string subject, text;
            (void)web_folder_failure(status, report, dir, &subject, &text);
            const bool in_the_way = status == web_folder_link || status == web_folder_taken ||
                                    status == web_folder_kept || status == web_folder_foreign ||
                                    status == web_folder_stuck;
            outcome o = failure(status == web_interrupted ? 128 + report.signal
                                : in_the_way              ? view_exit_web_folder
                                                          : view_exit_write,
                                subject, text);
            if (status == web_interrupted) o.signal = report.signal;
            return o;
        }
    }
}

outcome run(const view_command& command) {
    map_tiles_rawlist tiles{};
    if (outcome o = load_tiles(command, &tiles); failed(o)) return o;
    map_data map{};
    if (outcome o = load_map(command, &map); failed(o)) return o;
    if (command.info) return {view_exit_ok, info_text(command, map, tiles), "", ""};
    if (!command.web.empty()) {
        stop_progress(&run_progress);  // the web map draws its own
        return write_web(command, map, tiles);
    }
    // An output that is one of the inputs is refused before anything is written.
    for (const std::string* input : {&command.map_path, &command.dat_path, &command.pal_path}) {
        if (output_is_input(input_identity(input->c_str()), command.output.c_str()))
            return failure(view_exit_write, command.output, output_same_as_input_text);
    }
    if (outcome o = check_memory(command, map, tiles); failed(o)) return o;
    progress_step(&run_progress, std::string("drawing the ") + view_name(command.settings.view) + " view");
    std::int32_t width = 0, height = 0;
    bool to_stdout = false;
    if (outcome o = render_and_write(command, map, tiles, &width, &height, &to_stdout); failed(o)) return o;
    outcome done;
    // The report must not land among the picture's bytes.
    (to_stdout ? done.notice : done.output) = command.output + ": " + view_name(command.settings.view) +
                                              " view, " + std::to_string(width) + " x " +
                                              std::to_string(height) + " pixels\n";
    return done;
}

const program_codes codes{"dorvilek-view", view_exit_ok, view_exit_usage, view_exit_write,
                          view_exit_too_large};

int run_program(int argc, char** argv) {
    view_command command;
    std::string error;
    const int parsed = parse_command(argc, argv, &command, &error);
    if (parsed != command_run) return answer_command(codes, parsed, error, usage_text);
    start_progress(&run_progress, codes.program);
    const outcome o = run(command);
    stop_progress(&run_progress);
    return report_outcome(codes, o);
}

}  // namespace

int main(int argc, char** argv) { return run_guarded(codes, run_program, argc, argv); }
