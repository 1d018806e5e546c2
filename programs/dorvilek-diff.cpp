// dorvilek-diff: what changed between two versions of a map. The program parses its command line, runs
// (load both versions, compare, write the list and the picture) and reports the summary;
// the comparison and its pictures come from the mapdiff module.
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "command_line.h"
#include "common.h"
#include "fileio.h"
#include "game_inputs.h"
#include "input_file.h"
#include "mapdiff.h"
#include "output_file.h"
#include "picture_file.h"
#include "rnc.h"
#include "web_page.h"
#include "web_picture.h"
#include "webmap.h"
#include "work_pool.h"

namespace {

// Exit codes, as diff and cmp have them: 0 the same, 1 different, 2 and up trouble, one per cause.
constexpr int diff_exit_same = 0;
constexpr int diff_exit_different = 1;
constexpr int diff_exit_usage = 2;
constexpr int diff_exit_map_unreadable = 3;
// load_exit gives this instead of diff_exit_map_unreadable when the fault is the map's size or its
// contents and not the reading of it.
constexpr int diff_exit_not_a_map = 4;
constexpr int diff_exit_tiles = 5;
constexpr int diff_exit_palette = 6;
constexpr int diff_exit_unpack = 7;
// Also the code for a picture or web map whose size would be too large, not only for a failed
// allocation.
constexpr int diff_exit_no_memory = 8;
// A new version that draws nothing ends with this code under --web too, since no web map comes out
// of it.
constexpr int diff_exit_write = 9;
constexpr int diff_exit_same_file = 10;

// Input files larger than this are refused before they are read.
constexpr std::uint64_t max_input_file = std::uint64_t{1} << 30;

const char* const program_name = "dorvilek-diff";

// The exit status lines repeat the diff_exit_ constants and the option lines repeat what
// parse_command accepts, so a change to either has to be made here too.
const char* const usage_text =
    "Usage: dorvilek-diff [options] OLD.map NEW.map DATFILE PALFILE\n"
    "Says what changed between two versions of a map: a summary on standard output, and on request\n"
    "the list of changed cells and a picture that shows them. Either map may be - (standard input).\n"
    "\n"
    "  --new-dat FILE    the new version's tile block file (default DATFILE)\n"
    "  --new-pal FILE    the new version's palette file (default PALFILE)\n"
    "  --list FILE       every changed level of every changed cell, .csv or .json\n"
    "  -o FILE           the picture, .png or .bmp: the new version, changes in full colour and\n"
    "                    outlined, the rest dimmed; - writes standard output (with --format)\n"
    "  --format png|bmp  the picture's format, whatever the name\n"
    "  --web DIR         write a web map of the new version into the new folder DIR: layers for the\n"
    "                    old and the new version and the changes, the changes to step through, the summary\n"
    "  --force           with --web: replace the web map an earlier run wrote into DIR\n"
    "  --crop            cut the picture to the changed cells and two cells around them\n"
    "  --side-by-side    the old version left, the new one right, cut alike\n"
    "  --view iso|schematic  which picture (default iso)\n"
    "  --cell N          schematic: cell size in pixels (default 8)\n"
    "  --levels A:B      iso: draw only height levels A to B (A alone: one level)\n"
    "  --key KEY         the 16-bit key of protected RNC files, in decimal or as 0x...\n"
    "  --quiet           print no summary\n"
    "  --help            print this text\n"
    "  --version         print the version\n"
    "\n"
    "Exit status: 0 the maps are the same, 1 they differ, 2 a usage error, 3 a map cannot be read,\n"
    "4 a map file is not a map, 5 a tile block file cannot be used, 6 a palette file cannot be used,\n"
    "7 an RNC-packed file cannot be unpacked, 8 not enough memory, 9 an output cannot be written,\n"
    "10 an output would replace an input.\n";

// ---------------------------------------------------------------------------------------------------
// Parse: the command line into a command.

struct diff_command {
    // parse_command fills new_dat and new_pal from the old names when no option set them, so run
    // can tell whether there is a second tile set by comparing the names alone.
    std::string old_map, new_map, old_dat, old_pal, new_dat, new_pal;
    // An empty list, output or web means the option was not given. That is why parse_command
    // refuses empty values for them.
    std::string list;
    std::string output;
    std::string web;  // --web DIR
    bool force = false;
    const picture_format_entry* format = nullptr;  // --format, else by the name
    diff_picture_settings picture;
    // Kept apart from picture.levels, so that the checks after the argument loop can tell a range
    // the user typed from the default one.
    bool levels_given = false;
    bool quiet = false;
    // A key lies between 0 and 0xFFFF, so -1 cannot be mistaken for one and stands for no key
    // given.
    std::int32_t key = -1;
};

// Changes the letters A to Z only and does not depend on the locale: 'Q' (81) becomes 81 - 65 + 97
// = 113, 'q'. The bytes of other characters in a file name pass unchanged.
std::string lower(std::string s) {
    for (char& ch : s) ch = static_cast<char>(ch >= 'A' && ch <= 'Z' ? ch - 'A' + 'a' : ch);
    return s;
}

// The length is compared first because the subtraction is unsigned and would wrap for a name
// shorter than the tail. For "changes.csv" and ".csv" it is 11 - 4 = 7, and the comparison starts
// at the dot.
bool ends_with(const std::string& s, const std::string& tail) {
    return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

// Fills the command from the arguments: one of the command_ results, with the reason in `error` for
// command_wrong.
int parse_command(int argc, char** argv, diff_command* command, std::string* error) {
    // Help and version are looked for before anything is parsed, so missing operands or a wrong
    // option elsewhere on the line do not hide them.
    if (asks_for(argc, argv, "--help", "-h")) return command_help;
    if (asks_for(argc, argv, "--version")) return command_version;
    std::vector<std::string> positional;
    command_line line = start_command_line(argc, argv);
    command_argument argument;
    while (next_argument(&line, &argument)) {
        // Both names are references into `argument`. option_value fills that same object, so
        // `value` shows the option's value once take_value() has succeeded; a copy made here would
        // still hold what was there before.
        const std::string& arg = argument.text;
        const std::string& value = argument.value;
        // Fetches the value of the current option. On failure the error text is already set, so
        // the caller only has to return command_wrong.
        const auto take_value = [&]() -> bool {
            if (option_value(&line, &argument)) return true;
            *error = arg + " needs a value";
            return false;
        };
        if (!argument.option) {
            positional.push_back(arg);
        } else if (arg == "--quiet" || arg == "-q") {
            command->quiet = true;
        } else if (arg == "--force") {
            command->force = true;
        } else if (arg == "--web") {
            if (!take_value()) return command_wrong;
            // An empty name would read as "no web map wanted" further on and the option would be
            // dropped without a word, so it is an error here.
            if (value.empty()) {
                *error = "--web needs a folder name";
                return command_wrong;
            }
            command->web = value;
        } else if (arg == "--crop") {
            command->picture.crop = true;
        } else if (arg == "--side-by-side") {
            command->picture.side_by_side = true;
        } else if (arg == "--new-dat" || arg == "--new-pal" || arg == "--list" || arg == "-o" ||
                   arg == "--output") {
            if (!take_value()) return command_wrong;
            // Later code takes an empty name for an option that was not given: an empty --new-dat
            // would fall back to DATFILE and an empty -o would draw nothing. Refusing it here
            // keeps that meaning unambiguous.
            if (value.empty()) {
                *error = arg + " needs a file name";
                return command_wrong;
            }
            // A repeated option overwrites the earlier value, so the last one on the line counts.
            if (arg == "--new-dat") command->new_dat = value;
            if (arg == "--new-pal") command->new_pal = value;
            if (arg == "--list") command->list = value;
            if (arg == "-o" || arg == "--output") command->output = value;
        } else if (arg == "--format") {
            if (!take_value()) return command_wrong;
            command->format = find_picture_format(value);
            // A known format is not enough: its entry must also be marked as one for pictures.
            if (command->format == nullptr || !command->format->pictures) {
                *error = "--format takes png or bmp, not '" + value + "'";
                return command_wrong;
            }
        } else if (arg == "--view") {
            if (!take_value()) return command_wrong;
            if (value == "iso") {
                command->picture.view = view_kind::iso;
            } else if (value == "schematic") {
                command->picture.view = view_kind::schematic;
            } else {
                *error = "--view takes iso or schematic, not '" + value + "'";
                return command_wrong;
            }
        } else if (arg == "--cell") {
            if (!take_value()) return command_wrong;
            if (!parse_count_value(value, 1, 4096, &command->picture.cell)) {
                *error = "--cell takes a size from 1 to 4096 pixels, not '" + value + "'";
                return command_wrong;
            }
        } else if (arg == "--levels") {
            if (!take_value()) return command_wrong;
            if (!parse_levels_value(value, &command->picture.levels)) {
                *error = "--levels takes A:B with 0 <= A <= B, or one level A, not '" + value + "'";
                return command_wrong;
            }
            command->levels_given = true;
        } else if (arg == "--key") {
            if (!take_value()) return command_wrong;
            // The key stays a plain number here; load_input passes it along with each file it
            // reads.
            if (!parse_key_value(value, &command->key)) {
                *error = "--key takes a number from 0 to 0xFFFF, not '" + value + "'";
                return command_wrong;
            }
        } else {
            *error = "unknown option " + arg;
            return command_wrong;
        }
    }
    // The count must be exactly four. With too many operands the fifth, positional[4], is handed
    // over so that the message can name the first surplus one.
    if (positional.size() != 4) {
        *error = operand_count_error(static_cast<int>(positional.size()), "OLD.map NEW.map DATFILE PALFILE",
                                     positional.size() > 4 ? positional[4] : "");
        return command_wrong;
    }
    command->old_map = positional[0];
    command->new_map = positional[1];
    command->old_dat = positional[2];
    command->old_pal = positional[3];
    // The defaults are filled in after the loop because the operands may come after the options.
    // With --new-pal n.pal alone, the new version uses DATFILE together with n.pal.
    if (command->new_dat.empty()) command->new_dat = command->old_dat;
    if (command->new_pal.empty()) command->new_pal = command->old_pal;
    // Standard input can be read once; a new tile set reads both of its files.
    std::vector<const std::string*> reads = {&command->old_map, &command->new_map, &command->old_dat,
                                             &command->old_pal};
    // The same test as new_tile_set in run, and the two must stay in step: the new pair is counted
    // here exactly when run will load it.
    if (command->new_dat != command->old_dat || command->new_pal != command->old_pal)
        reads.insert(reads.end(), {&command->new_dat, &command->new_pal});
    // Counts reads, not names. With DATFILE as - and --new-pal n.pal, new_dat is also -, so the
    // list holds - twice, the count is 2 and the line is refused; without --new-pal the same
    // DATFILE counts once.
    int from_stdin = 0;
    for (const std::string* p : reads) from_stdin += *p == "-" ? 1 : 0;
    if (from_stdin > 1) {
        *error = "only one input can be - (standard input)";
        return command_wrong;
    }
    // The ending is checked on a lower-case copy, so Changes.CSV is accepted. write_list relies on
    // this check: what does not end in .json it writes as CSV.
    const std::string list = lower(command->list);
    if (!list.empty() && !ends_with(list, ".csv") && !ends_with(list, ".json")) {
        *error = "--list: the list's name must end in .csv or .json: " + command->list;
        return command_wrong;
    }
    const std::string out = lower(command->output);
    // With --format the name is free. Without it the name has to tell the format, which standard
    // output cannot do.
    if (!out.empty() && command->format == nullptr) {
        if (out == "-") {
            *error = "-o -: standard output needs --format png or --format bmp";
            return command_wrong;
        }
        const picture_format_entry* named = picture_format_of_path(command->output);
        if (named == nullptr || !named->pictures) {
            *error =
                "-o: the picture's name must end in .png or .bmp, or --format must say: " + command->output;
            return command_wrong;
        }
    }
    // --view and --cell are left out of this check because write_web uses them as well, so they
    // have an effect without -o.
    if (out.empty() && (command->picture.crop || command->picture.side_by_side || command->levels_given)) {
        *error = "--crop, --side-by-side and --levels apply to the picture (-o FILE)";
        return command_wrong;
    }
    // Tested after the loop, since --view may follow --levels on the command line.
    if (command->levels_given && command->picture.view == view_kind::schematic) {
        *error = "--levels applies to the iso view";
        return command_wrong;
    }
    if (command->force && command->web.empty()) {
        *error = "--force applies to --web";
        return command_wrong;
    }
    // The names are compared as text. With --format png a picture may have any name, x.csv
    // included, so it can meet the list's name here.
    if (!command->list.empty() && command->list == command->output) {
        *error = "the list and the picture cannot both be " + command->list;
        return command_wrong;
    }
    return command_run;
}

// ---------------------------------------------------------------------------------------------------
// Run: load, compare, write. Each step gives an outcome; nothing is printed until the report.

using outcome = program_outcome;
constexpr auto failure = program_failure;

// Goes by the error text and not by the exit code, because 1 is a regular result here: the maps
// differ. Every failure therefore needs a text that is not empty, or the run would go on past it.
bool failed(const outcome& o) { return !o.error.empty(); }

// For messages and the summary only; the file functions are given the path as typed.
std::string shown(const std::string& path) { return path == "-" ? "standard input" : path; }

// One input read by the input rule: as far as its kind needs, unpacked in memory when it carries the
// RNC signature.
struct loaded_input {
    input_file file;
    // data and size repeat what `file` holds, so they can be used only as long as `file` keeps its
    // bytes.
    const std::uint8_t* data = nullptr;
    std::size_t size = 0;
};

// The exit code of a file that could not be loaded: `exit_code` is the file's own.
int load_exit(game_input_fault fault, int exit_code) {
    // Only a map has two codes of its own. A file that was read but is too large or not valid
    // turns 3 into 4, while a palette with the same fault keeps its 6. Memory and unpacking faults
    // override the file's code whatever its kind.
    switch (fault) {
        case game_input_fault::no_memory:
            return diff_exit_no_memory;
        case game_input_fault::unpack_failed:
            return diff_exit_unpack;
        case game_input_fault::too_large:
        case game_input_fault::not_valid:
            return exit_code == diff_exit_map_unreadable ? diff_exit_not_a_map : exit_code;
        default:
            return exit_code;
    }
}

outcome load_failure(const game_input_result& result, const std::string& path, int exit_code) {
    return failure(load_exit(result.fault, exit_code), shown(path), result.what);
}

outcome load_input(const std::string& path, int kind, const char* what, int exit_code, std::int32_t key,
                   loaded_input* in) {
    // The braces hold, in order, the kind, the size limit, whether to unpack, and the key (-1 for
    // none).
    const game_input_result read = read_game_input(path, {kind, max_input_file, true, key}, what, &in->file);
    if (read.failed()) return load_failure(read, path, exit_code);
    in->data = in->file.data;
    in->size = in->file.size;
    return {};
}

// The files a run reads, kept for the check that no output replaces one of them.
struct read_files {
    std::vector<input_file> identities;  // data released, identity kept
};

// Copies only what identifies the file, so the list of read files does not hold on to their
// contents. Device and inode name a file under any spelling of its path: a.map and ./a.map give
// the same pair.
void keep_identity(loaded_input* in, read_files* files) {
    input_file identity;
    identity.regular = in->file.regular;
    identity.device = in->file.device;
    identity.inode = in->file.inode;
    files->identities.push_back(std::move(identity));
}

outcome load_tiles(const std::string& dat_path, const std::string& pal_path, std::int32_t key,
                   map_tiles_rawlist* tiles, read_files* files) {
    loaded_input dat, pal;
    if (outcome o = load_input(dat_path, input_whole, "tile block file", diff_exit_tiles, key, &dat);
        failed(o))
        return o;
    if (outcome o = load_input(pal_path, input_palette, "palette file", diff_exit_palette, key, &pal);
        failed(o))
        return o;
    // Recorded before the contents are checked, and for both files, because check_outputs compares
    // each output with every entry of this list.
    keep_identity(&dat, files);
    keep_identity(&pal, files);
    // The palette is checked on its own before the tiles are built, so that a bad palette is
    // reported under its own name and code. What fails in build_game_tiles is then put down to the
    // tile block file.
    if (const game_input_result r = check_game_palette(pal.file); r.failed())
        return load_failure(r, pal_path, diff_exit_palette);
    if (const game_input_result r = build_game_tiles(dat.file, pal.file, tiles); r.failed())
        return load_failure(r, dat_path, diff_exit_tiles);
    return {};
}

outcome load_map(const std::string& path, std::int32_t key, map_data* map, loaded_input* in,
                 read_files* files) {
    // `in` belongs to the caller and keeps the bytes after the map is built, because run still
    // compares the bytes of both maps.
    if (outcome o = load_input(path, input_map, "map file", diff_exit_map_unreadable, key, in); failed(o))
        return o;
    keep_identity(in, files);
    // The code for an unreadable map is passed on purpose: load_exit turns it into
    // diff_exit_not_a_map when the bytes are no valid map.
    if (const game_input_result r = build_game_map(in->file, map); r.failed())
        return load_failure(r, path, diff_exit_map_unreadable);
    return {};
}

// Refuses an output that is one of the inputs, before anything is written.
outcome check_outputs(const diff_command& command, const read_files& files) {
    // Looks at the list and the picture only, and skips the one that was not asked for. It needs
    // the identities of all inputs, so it has to run after the last of them is loaded.
    for (const std::string* out : {&command.list, &command.output}) {
        if (out->empty()) continue;
        for (const input_file& in : files.identities)
            if (output_is_input(in, out->c_str()))
                return failure(diff_exit_same_file, *out, output_same_as_input_text);
    }
    return {};
}

std::string write_error(const output_file& out) {
    // When no system error was recorded, EIO stands in, because strerror(0) would describe a
    // success in the middle of a failure message.
    return std::string("cannot write the file: ") + std::strerror(out.error != 0 ? out.error : EIO);
}

// Writes and closes the list; its commit waits until the picture is written too.
outcome write_list(const diff_command& command, const map_diff& diff, const diff_names& names,
                   bool* to_stdout, output_file* list_out) {
    output_file& out = *list_out;
    if (open_output_argument(command.list.c_str(), &out) != output_ok)
        return failure(diff_exit_write, command.list,
                       std::string("cannot create the file: ") + std::strerror(out.error));
    *to_stdout = output_is_standard_output(out);
    std::FILE* fp = output_stream(&out);
    // A missing stream is treated as lack of memory without calling a writer. Otherwise the name
    // chooses the format; parse_command has let through only .csv and .json.
    const int written = fp == nullptr                             ? diff_no_memory
                        : ends_with(lower(command.list), ".json") ? write_diff_json(fp, diff, names)
                                                                  : write_diff_csv(fp, diff);
    if (written == diff_no_memory) {
        discard_output_file(&out);
        return failure(diff_exit_no_memory, command.list, "not enough memory to write the list");
    }
    if (written != diff_ok) {
        // The message is made before the discard because it reads the error kept in `out`.
        outcome o = failure(diff_exit_write, command.list, write_error(out));
        discard_output_file(&out);
        return o;
    }
    // Buffered bytes may reach the disk only at the close, so a full disk can show here after
    // every write seemed to succeed.
    if (close_output_file(&out) != output_ok) return failure(diff_exit_write, command.list, write_error(out));
    return {};
}

// The failure of a picture whose writing went wrong: out of memory in the writer, else the system's
// reason when a write failed, else what the writer said.
outcome write_failure(const diff_command& command, const picture_output& picture) {
    if (picture.write_status == picture_no_memory)
        return failure(diff_exit_no_memory, command.output, "not enough memory to write the picture");
    return failure(diff_exit_write, command.output,
                   "cannot write the file: " + picture_output_cause(picture));
}

// The diff picture is RGB: any other start is refused as the sink's failure.
int begin_diff_picture(void* picture, std::int32_t width, std::int32_t height, std::int32_t channels) {
    // Tested before the output is begun, so nothing is opened for a picture that does not have
    // three channels.
    if (channels != 3) return 1;
    return begin_picture_output(picture, width, height, channels);
}

// Draws the picture and writes it as it is drawn, by the output rule, and closes it, handing its output
// on for the commit; `to_stdout` tells whether it went into standard output. A PNG is deflated on a pool
// of the thread policy's threads beside the drawing.
outcome write_picture(const diff_command& command, const map_diff& diff, const diff_version& old_version,
                      const diff_version& new_version, bool* to_stdout, output_file* picture_out) {
    picture_output picture;
    picture.path = command.output;
    picture.kind = picture_kind_for(command.format, command.output);
    share_picture_output(&picture, band_thread_count(), INT32_MAX);
    // Rows go to the file as they are drawn, so the drawing has to follow the row order of the
    // format. The kind picks it: top first, or bottom first as in an ordinary BMP.
    const band_order order =
        picture_rows_top_first(picture.kind) ? band_order::top_down : band_order::bottom_up;
    // `picture` is the context that both callbacks get back, so it must stay in place until the
    // call returns.
    int streamed = stream_diff_picture(diff, old_version, new_version, command.picture, order,
                                       {begin_diff_picture, write_picture_output_rows, &picture});
    // The output is finished only after a complete drawing. A failure to finish becomes
    // diff_sink_failed, so the block below words it like any other write failure.
    if (streamed == diff_ok && finish_picture_output(&picture) != picture_ok) streamed = diff_sink_failed;
    // An output that was never opened has no stream to ask, and the caller's flag keeps its value.
    if (picture.opened) *to_stdout = output_is_standard_output(picture.out);
    // The order of the cases matters. Failures of the drawing itself come first; what remains is
    // the output's, and open_error gives the reason only if it was never opened. The text is taken
    // from `picture` before the discard.
    if (streamed != diff_ok) {
        outcome o;
        if (streamed == diff_no_memory)
            o = failure(diff_exit_no_memory, command.output, "not enough memory for the picture");
        else if (streamed == diff_too_large)
            o = failure(diff_exit_no_memory, command.output,
                        "the picture would be larger than 2^31 pixels a side");
        else if (!picture.opened)
            o = failure(diff_exit_write, command.output,
                        std::string("cannot create the file: ") + std::strerror(picture.open_error));
        else
            o = write_failure(command, picture);
        discard_picture_output(&picture);
        return o;
    }
    // Only the writer is let go. picture.out lives on: it is closed next and then moved to run,
    // which commits it.
    discard_picture_file(&picture.writer);
    if (close_output_file(&picture.out) != output_ok)
        return failure(diff_exit_write, command.output, write_error(picture.out));
    *picture_out = std::move(picture.out);
    return {};
}

// The web map of the new version, with the changes and the summary as the diff page's data.
outcome write_web(const diff_command& command, const map_diff& diff, const diff_names& names,
                  const diff_version& old_version, const map_data& new_map,
                  const map_tiles_rawlist& new_tiles, std::string* line) {
    const map_data& old_map = *old_version.map;
    const std::string& dir = command.web;
    web_picture picture{};
    const view_kind view = command.picture.view;
    // All levels are planned, from 0 to the largest number, so --levels has no effect on the web
    // map; view and cell size come from the picture options.
    int status = plan_web_picture(view, new_map, new_tiles, level_range{0, INT32_MAX}, 1,
                                  command.picture.cell, &picture);
    // Declared outside the block because the switch reads it after a failure; if the planning
    // fails it keeps its initial state.
    web_map_report report;
    // Both steps share `status`, so one switch words the failure of either, and nothing is written
    // for a picture that could not be planned.
    if (status == web_ok) {
        web_map_request request;
        request.folder = dir;
        request.force = command.force;
        request.map_name = names.new_name;
        request.dat_name = command.new_dat;
        request.pal_name = command.new_pal;
        request.extra_files.push_back({web_diff_data_name, diff_web_script(diff, old_map, names)});
        // The data is named before the page's script, so that it comes first when the scripts are
        // taken in this order.
        request.page_scripts = {web_diff_data_name, web_diff_script_name};
        // Pointers to the maps and tiles in run, not copies; they have to outlive write_web_map.
        request.old_map = old_version.map;
        request.old_tiles = old_version.tiles;
        status = write_web_map(request, picture, new_map, new_tiles, &report);
    }
    switch (status) {
        // The line is not printed here. It goes back to run, which adds it to the summary once the
        // other outputs are in place.
        case web_ok:
            *line = dir + ": web map of the new version, " + std::to_string(picture.width) + " x " +
                    std::to_string(picture.height) + " pixels, " + std::to_string(diff.rows.size()) +
                    " changes listed\n";
            return {};
        case web_empty:
            return failure(diff_exit_write, dir, "the new version draws nothing; no web map was written");
        case web_too_large:
            return failure(diff_exit_no_memory, dir, "the web map's picture would be too large");
        case web_no_memory:
            return failure(diff_exit_no_memory, dir, "not enough memory for the web map");
        case web_no_spare_index:
            return failure(diff_exit_tiles, command.new_dat,
                           "the tiles use every palette index; none is left for see-through pixels");
        default: {
            // Every other result is the folder's, worded by the web map.
            std::string subject, text;
            (void)web_folder_failure(status, report, dir, &subject, &text);
            outcome o =
                failure(status == web_interrupted ? 128 + report.signal : diff_exit_write, subject, text);
            // An interrupted run ends with 128 plus the signal, as shells report it: SIGINT, 2,
            // gives 130. The signal is also kept by itself in the outcome.
            if (status == web_interrupted) o.signal = report.signal;
            return o;
        }
    }
}

// Loads the tiles and both maps, checks the outputs against them, compares, writes each output
// under way, and only then commits. The first failure ends the run, so an input problem is
// reported before any output is opened.
outcome run(const diff_command& command) {
    read_files files;
    map_tiles_rawlist old_tiles{}, new_tiles{};
    if (outcome o = load_tiles(command.old_dat, command.old_pal, command.key, &old_tiles, &files); failed(o))
        return o;
    const bool new_tile_set = command.new_dat != command.old_dat || command.new_pal != command.old_pal;
    if (new_tile_set) {
        if (outcome o = load_tiles(command.new_dat, command.new_pal, command.key, &new_tiles, &files);
            failed(o))
            return o;
    }
    // Without a second tile set both versions draw from the same tiles, and nothing is read twice.
    // This is a reference, so both sets stay in this scope until the outputs are written.
    const map_tiles_rawlist& new_set = new_tile_set ? new_tiles : old_tiles;
    map_data old_map{}, new_map{};
    diff_names names{shown(command.old_map), shown(command.new_map), false};
    {
        // Both files' bytes are held only as long as it takes to compare them.
        loaded_input old_in, new_in;
        if (outcome o = load_map(command.old_map, command.key, &old_map, &old_in, &files); failed(o))
            return o;
        if (outcome o = load_map(command.new_map, command.key, &new_map, &new_in, &files); failed(o))
            return o;
        // The sizes come first, so memcmp cannot run past the shorter buffer, and an empty pair
        // skips the call because its pointers may be null. Since RNC files are unpacked on
        // loading, a packed map and its unpacked copy count as the same bytes.
        names.same_bytes = old_in.size == new_in.size &&
                           (old_in.size == 0 || std::memcmp(old_in.data, new_in.data, old_in.size) == 0);
    }
    if (outcome o = check_outputs(command, files); failed(o)) return o;
    map_diff diff;
    // Any result other than diff_ok is reported as lack of memory.
    if (compare_maps(old_map, old_tiles, new_map, new_set, &diff) != diff_ok)
        return failure(diff_exit_no_memory, shown(command.new_map), "not enough memory to compare the maps");
    // True once a list or picture has gone to standard output. The summary must then go elsewhere,
    // or it would be mixed into that data.
    bool data_on_stdout = false;
    // Both outputs are written and closed before either replaces a file.
    output_file list_out, picture_out;
    if (!command.list.empty()) {
        if (outcome o = write_list(command, diff, names, &data_on_stdout, &list_out); failed(o)) return o;
    }
    if (!command.output.empty()) {
        bool to_stdout = false;
        if (outcome o = write_picture(command, diff, {&old_map, &old_tiles}, {&new_map, &new_set}, &to_stdout,
                                      &picture_out);
            failed(o))
            return o;
        // The picture has its own flag, joined by "or", so a picture written to a file cannot
        // clear what the list has set.
        data_on_stdout = data_on_stdout || to_stdout;
    }
    std::string web_line;
    // Comes before the commits: if the web map fails, the list and the picture have not replaced
    // anything yet.
    if (!command.web.empty()) {
        if (outcome o = write_web(command, diff, names, {&old_map, &old_tiles}, new_map, new_set, &web_line);
            failed(o))
            return o;
    }
    // The list is committed first. If the picture's commit then fails, the new list is already in
    // place and the run still ends with the write code.
    if (!command.list.empty() && commit_output_file(&list_out) != output_ok)
        return failure(diff_exit_write, command.list, write_error(list_out));
    if (!command.output.empty() && commit_output_file(&picture_out) != output_ok)
        return failure(diff_exit_write, command.output, write_error(picture_out));
    outcome done;
    // The code follows from the comparison of the maps, not from names.same_bytes.
    done.exit_code = maps_are_same(diff) ? diff_exit_same : diff_exit_different;
    // With --quiet both texts stay empty, which drops the web map's line as well; the exit code
    // still tells the result.
    if (!command.quiet)
        (data_on_stdout ? done.notice : done.output) = diff_summary_text(diff, names) + web_line;
    return done;
}

const program_codes codes{program_name, diff_exit_different, diff_exit_usage, diff_exit_write,
                          diff_exit_no_memory};

int run_program(int argc, char** argv) {
    diff_command command;
    std::string error;
    const int parsed = parse_command(argc, argv, &command, &error);
    // Help, version and usage errors are answered here, before any file is opened.
    if (parsed != command_run) return answer_command(codes, parsed, error, usage_text);
    return report_outcome(codes, run(command));
}

}  // namespace

// run_program is handed over and not called, so that parsing runs under run_guarded too.
int main(int argc, char** argv) { return run_guarded(codes, run_program, argc, argv); }
