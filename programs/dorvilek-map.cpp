// dorvilek-map: the map for the Tiled map editor and back, and as text. The program parses its command
// line, runs the one command it names (export, import, dump) and reports; the formats come from the
// tiled_map, map_writer and tilesheet modules.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <initializer_list>
#include <string>
#include <vector>

#include "command_line.h"
#include "common.h"
#include "game_inputs.h"
#include "input_file.h"
#include "map_writer.h"
#include "mapgrid.h"
#include "output_file.h"
#include "rnc.h"
#include "tiled_map.h"
#include "tileset.h"
#include "tilesheet.h"

namespace {

const char* const program = "dorvilek-map";

// Exit codes, one per kind of failure.
constexpr int map_exit_ok = 0;
// These numbers are this program's own: 1 is a usage error here but means "different" in
// dorvilek-diff, so a script cannot treat both programs alike.
constexpr int map_exit_usage = 1;
constexpr int map_exit_map = 2;      // the map file: unreadable, packed badly, or no map file
constexpr int map_exit_tiles = 3;    // the tile block or palette file: unreadable, packed badly, too short
constexpr int map_exit_tiled = 4;    // the Tiled map or its tileset: unreadable, or no map of Tiled's
constexpr int map_exit_refused = 5;  // a Tiled map the game cannot hold
constexpr int map_exit_write = 6;    // an output cannot be written, exists, or would replace an input
constexpr int map_exit_no_memory = 7;

// Inputs larger than this are refused before they are read.
constexpr std::uint64_t max_input = std::uint64_t{1} << 30;

// The options listed here have to match what parse_command accepts for each command.
const char* const usage_text =
    "Usage: dorvilek-map export [--force] [--embed] MAPFILE DATFILE PALFILE OUT.tmx|OUT.tmj\n"
    "       dorvilek-map import IN.tmx|IN.tmj OUT.map\n"
    "       dorvilek-map dump MAPFILE\n"
    "Turns a map into a map of the Tiled map editor and back, or into text.\n"
    "\n"
    "  export        writes the map as a Tiled map (TMX, or TMJ by the name), one tile layer per\n"
    "                level, with its tileset OUT.tsx and tile sheet OUT.png beside it\n"
    "  --embed       keeps the tileset in the map instead of OUT.tsx\n"
    "  --force       replace an existing map, tileset and sheet\n"
    "  import        builds a map file from a Tiled map (TMX or TMJ, any layer data encoding)\n"
    "  dump          prints the map's size and each level's rows of codes (for git diff)\n"
    "  --help        print this text\n"
    "  --version     print the version\n"
    "  --            ends the options (for a file whose name starts with -)\n"
    "\n"
    "RNC-compressed MAPFILE, DATFILE and PALFILE are unpacked on the way in.\n";

// ---------------------------------------------------------------------------------------------------
// Parse: the command line into a command.

enum class command_kind { export_map, import_map, dump };

struct map_command {
    command_kind kind = command_kind::dump;
    bool force = false;
    bool embed = false;
    // Set from the ending of the output name; no option controls it.
    bool json = false;
    // Which paths are filled depends on the command: export sets all but out_path, import sets
    // tiled_path and out_path, dump sets map_path alone. The others stay empty.
    std::string map_path, dat_path, pal_path, tiled_path, out_path;
};

// Stores the reason and returns command_wrong, so that a check in parse_command can set the error
// and leave in one statement.
int wrong(std::string* error, const std::string& why) {
    *error = why;
    return command_wrong;
}

std::string lower(std::string text) {
    for (char& ch : text) ch = static_cast<char>(ch >= 'A' && ch <= 'Z' ? ch - 'A' + 'a' : ch);
    return text;
}

// Only the path is lowered, so `suffix` must be given in lower case. The path must be longer than
// the suffix: "Town.TMX" has 8 characters, its last 4 become ".tmx" and match, while a file called
// just ".tmx" does not.
bool has_suffix(const std::string& path, const char* suffix) {
    const std::size_t n = std::strlen(suffix);
    return path.size() > n && lower(path.substr(path.size() - n)) == suffix;
}

int parse_command(int argc, char** argv, map_command* command, std::string* error) {
    // Looked for over the whole line first, so help works without a command and after a wrong one.
    if (asks_for(argc, argv, "--help", "-h")) return command_help;
    if (asks_for(argc, argv, "--version")) return command_version;
    command_line line = start_command_line(argc, argv);
    command_argument arg;
    if (!next_argument(&line, &arg)) return wrong(error, "name a command: export, import or dump");
    // Apart from help and version, options belong to a command, so none can be judged before the
    // command is known.
    if (arg.option) return wrong(error, "unknown option " + arg.text + "; name a command first");
    // A copy, because the loop below reuses `arg` and the name is still needed for its error
    // message.
    const std::string name = arg.text;
    if (name == "export") {
        command->kind = command_kind::export_map;
    } else if (name == "import") {
        command->kind = command_kind::import_map;
    } else if (name == "dump") {
        command->kind = command_kind::dump;
    } else {
        return wrong(error, "unknown command: " + name);
    }
    std::vector<std::string> files;
    const bool exporting = command->kind == command_kind::export_map;
    // Options and files may be mixed; only the order of the files counts. The two flags are taken
    // for export alone and only without a value, so --force=yes ends as an unknown option.
    while (next_argument(&line, &arg)) {
        if (!arg.option) {
            files.push_back(arg.text);
        } else if (arg.text == "--force" && exporting && !arg.has_value) {
            command->force = true;
        } else if (arg.text == "--embed" && exporting && !arg.has_value) {
            command->embed = true;
        } else {
            return wrong(error, "unknown option for " + name + ": " + arg.text);
        }
    }
    const int given = static_cast<int>(files.size());
    switch (command->kind) {
        case command_kind::export_map:
            // given > 4 guards files[4], the first surplus file, which exists only when too many
            // were named.
            if (given != 4)
                return wrong(error, operand_count_error(given, "MAPFILE DATFILE PALFILE OUT.tmx",
                                                        given > 4 ? files[4] : ""));
            command->map_path = files[0], command->dat_path = files[1], command->pal_path = files[2];
            command->tiled_path = files[3];
            // .json is taken as TMJ too. After this check the path is sure to end in a known
            // extension, which beside depends on.
            if (has_suffix(command->tiled_path, ".tmj") || has_suffix(command->tiled_path, ".json"))
                command->json = true;
            else if (!has_suffix(command->tiled_path, ".tmx"))
                return wrong(error, "name the Tiled map .tmx (XML) or .tmj (JSON): " + command->tiled_path);
            break;
        case command_kind::import_map:
            if (given != 2)
                return wrong(error, operand_count_error(given, "IN.tmx OUT.map", given > 2 ? files[2] : ""));
            command->tiled_path = files[0], command->out_path = files[1];
            break;
        case command_kind::dump:
            if (given != 1)
                return wrong(error, operand_count_error(given, "MAPFILE", given > 1 ? files[1] : ""));
            command->map_path = files[0];
            break;
    }
    return command_run;
}

// The name without its folder.
std::string base_name(const std::string& path) {
    // For "maps/town.map" the last slash is at 4 and the result is "town.map"; a path that ends in
    // a slash gives an empty name.
    const std::size_t slash = path.find_last_of('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// The folder of a path, with its slash; empty for a name in the current folder.
std::string folder_of(const std::string& path) {
    // The slash is kept so that a file name can be added directly: "maps/town.tmx" gives "maps/",
    // and "town.tmx" gives nothing.
    const std::size_t slash = path.find_last_of('/');
    return slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
}

// OUT.tmx gives OUT + `extension`.
std::string beside(const std::string& tiled_path, const char* extension) {
    // Relies on parse_command having checked the extension, so the last dot is the extension's.
    // "maps/town.tmj" with ".png" gives "maps/town.png"; with a name such as "out.d/town" the dot
    // of the folder would be cut instead.
    const std::size_t dot = tiled_path.find_last_of('.');
    return tiled_path.substr(0, dot) + extension;
}

// ---------------------------------------------------------------------------------------------------
// Run: read, convert, write. Each step gives an outcome; nothing is printed until the report.

using outcome = program_outcome;
constexpr auto failure = program_failure;

// Zero is the only success code in this program, so the exit code is enough to tell a failure.
bool failed(const outcome& o) { return o.exit_code != map_exit_ok; }

std::string number(std::int64_t v) { return std::to_string(v); }

outcome load_failure(const game_input_result& result, const std::string& path, int exit_code) {
    // Lack of memory has its own code whatever the file was; for every other fault the caller's
    // code names the kind of file.
    return failure(result.fault == game_input_fault::no_memory ? map_exit_no_memory : exit_code, path,
                   result.what);
}

// Reads an input by the input rule: as far as its kind needs, the game's files unpacked when they are
// RNC-compressed, a Tiled map as it is. `what` names the kind of file in messages; a failure gives
// `exit_code`.
outcome load_input(const std::string& path, int kind, bool unpack, const char* what, int exit_code,
                   input_file* in) {
    // The -1 stands in the key's place and means none, as this program has no option for a key.
    const game_input_result read = read_game_input(path, {kind, max_input, unpack, -1}, what, in);
    return read.failed() ? load_failure(read, path, exit_code) : outcome{};
}

outcome load_map(const std::string& path, input_file* in, map_data* map) {
    // `in` is the caller's and stays filled after the map is built, because run_export later
    // compares the outputs with it.
    if (outcome o = load_input(path, input_map, true, "map file", map_exit_map, in); failed(o)) return o;
    if (const game_input_result r = build_game_map(*in, map); r.failed())
        return load_failure(r, path, map_exit_map);
    return {};
}

// A loaded map, released when it goes.
struct map_owner {
    map_data map{};
    // Has to be written out: declaring the copy constructor, even as deleted, takes away the
    // implicit default one.
    map_owner() = default;
    // Two owners of one map would release the same memory twice, so copying is ruled out.
    map_owner(const map_owner&) = delete;
    map_owner& operator=(const map_owner&) = delete;
    // Runs on every return, also on those before a map was loaded, when `map` is still in its
    // zeroed first state.
    ~map_owner() { free_map_data(&map); }
};

// What an output operation ends with: nothing when it succeeded, else the file and the cause.
outcome output_outcome(const pending_output_file& out, int status) {
    if (status == output_ok) return {};
    return failure(map_exit_write, out.path, output_failure_text(status, out.file.error));
}

// A picture that could not be written through the output's stream (`status`, a tilesheet_ result): the
// output is discarded and the cause told.
outcome picture_outcome(pending_output_file* out, int status) {
    // The discard comes first because its result is the status that output_outcome turns into a
    // message; the path is still read from `out` afterwards.
    const int discarded = fail_pending_output(out);
    if (status == tilesheet_no_memory)
        return failure(map_exit_no_memory, out->path, "not enough memory to write the picture");
    return output_outcome(*out, discarded);
}

// An output that would replace one of the inputs is refused, whatever --force says.
outcome refuse_input(const std::string& out_path, std::initializer_list<const input_file*> inputs) {
    // The inputs are compared as files already read, so the call belongs after their loading.
    for (const input_file* in : inputs) {
        if (output_is_input(*in, out_path.c_str()))
            return failure(map_exit_write, out_path, output_same_as_input_text);
    }
    return {};
}

// An existing regular file that a run would replace: refused unless --force says so.
outcome refuse_existing(const std::string& path) {
    if (output_replaces_file(path.c_str())) return failure(map_exit_write, path, output_exists_text);
    return {};
}

outcome run_export(const map_command& command) {
    input_file map_in, dat, pal;
    map_owner map;
    if (outcome o = load_map(command.map_path, &map_in, &map.map); failed(o)) return o;
    if (outcome o = load_input(command.dat_path, input_whole, true, "tile block file", map_exit_tiles, &dat);
        failed(o))
        return o;
    if (outcome o = load_input(command.pal_path, input_palette, true, "palette file", map_exit_tiles, &pal);
        failed(o))
        return o;
    // Checked apart from the tiles so that the message names the palette file; a later failure of
    // build_game_tiles names the tile block file.
    if (const game_input_result r = check_game_palette(pal); r.failed())
        return load_failure(r, command.pal_path, map_exit_tiles);
    // A single zero among the three sizes leaves no cell to write, so the export stops before it
    // looks at any output.
    if (map.map.width == 0 || map.map.height == 0 || map.map.depth == 0)
        return failure(map_exit_map, command.map_path,
                       "the map has no cells or no levels; Tiled cannot show it");

    const std::string tileset_path = beside(command.tiled_path, ".tsx");
    const std::string sheet_path = beside(command.tiled_path, ".png");
    // The tileset counts as an output only without --embed, so with it an existing OUT.tsx is
    // neither checked nor replaced.
    std::vector<std::string> outputs = {command.tiled_path, sheet_path};
    if (!command.embed) outputs.push_back(tileset_path);
    // All names are checked before the first file is opened, so a refusal over the last one leaves
    // the others untouched. The check against the inputs stands outside the --force test and
    // applies with it too.
    for (const std::string& path : outputs) {
        if (outcome o = refuse_input(path, {&map_in, &dat, &pal}); failed(o)) return o;
        if (!command.force) {
            if (outcome o = refuse_existing(path); failed(o)) return o;
        }
    }

    map_tiles_rawlist tiles{};
    if (const game_input_result r = build_game_tiles(dat, pal, &tiles); r.failed())
        return load_failure(r, command.dat_path, map_exit_tiles);
    // One entry for each pixel; the colours come in only when the sheet is written, from pal.data.
    // The cast makes the product a size_t.
    const image_buffer sheet = allocate_image(static_cast<std::size_t>(sheet_width) * sheet_height);
    if (!sheet) {
        // The tiles have no owner like map_owner, so this early return has to release them itself.
        free_map_tiles_rawlist(&tiles);
        return failure(map_exit_no_memory, sheet_path, "not enough memory for the sheet");
    }
    draw_tile_sheet(tiles, sheet.get());
    // The sheet now holds all that is needed from the tiles, so they go before the texts are
    // built, and the returns below need not care for them.
    free_map_tiles_rawlist(&tiles);

    tiled_export settings;
    settings.json = command.json;
    // The settings take names without folders, because the sheet and the tileset lie beside the
    // map. The three files can then be moved together.
    settings.map_name = base_name(command.map_path);
    settings.tileset_name = base_name(command.dat_path);
    settings.tileset_file = command.embed ? "" : base_name(tileset_path);
    settings.sheet_file = base_name(sheet_path);
    std::string map_text, tileset_text;
    // Both texts are made in memory before any output is opened. With --embed the second call is
    // skipped and the tileset text stays empty.
    if (write_tiled_map(map.map, settings, &map_text) != tiled_ok ||
        (!command.embed && write_tiled_tileset(settings, &tileset_text) != tiled_ok))
        return failure(map_exit_no_memory, command.tiled_path, "not enough memory for the Tiled map");

    // Every file is complete before any replaces what was there.
    pending_output_file map_out, tileset_out, sheet_out;
    if (outcome o = output_outcome(sheet_out, open_pending_output(sheet_path, &sheet_out)); failed(o))
        return o;
    // A failure here goes to picture_outcome, because the sheet is written through the raw stream
    // and its status is a tilesheet_ value, not an output_ one.
    if (const int written = write_tile_sheet_png(output_stream(&sheet_out.file), sheet.get(), pal.data);
        written != tilesheet_ok)
        return picture_outcome(&sheet_out, written);
    if (!command.embed) {
        if (outcome o = output_outcome(tileset_out, open_pending_output(tileset_path, &tileset_out));
            failed(o))
            return o;
        if (outcome o = output_outcome(
                tileset_out, write_pending_output(&tileset_out, tileset_text.data(), tileset_text.size()));
            failed(o))
            return o;
    }
    if (outcome o = output_outcome(map_out, open_pending_output(command.tiled_path, &map_out)); failed(o))
        return o;
    if (outcome o = output_outcome(map_out, write_pending_output(&map_out, map_text.data(), map_text.size()));
        failed(o))
        return o;
    // All of them written and closed before the first is renamed.
    for (pending_output_file* out : {&sheet_out, &tileset_out, &map_out}) {
        // With --embed, tileset_out was never opened but is still passed here, so the export
        // counts on finish_pending_output giving output_ok for such an output.
        if (outcome o = output_outcome(*out, finish_pending_output(out)); failed(o)) return o;
    }
    // The map is committed last because it refers to the other two. If a commit fails on the way,
    // no new map is left pointing at a sheet or tileset that did not arrive.
    if (outcome o = output_outcome(sheet_out, commit_pending_output(&sheet_out)); failed(o)) return o;
    std::string text = sheet_path + ": tile sheet of " + command.dat_path + ", " + number(sheet_width) +
                       " x " + number(sheet_height) + " pixels\n";
    if (!command.embed) {
        // From here on a failure also returns the text so far, so the report names the files that
        // are already in place next to the error.
        if (outcome o = output_outcome(tileset_out, commit_pending_output(&tileset_out)); failed(o))
            return {o.exit_code, text, o.error};
        text += tileset_path + ": tileset of 256 tiles in " + settings.sheet_file + "\n";
    }
    if (outcome o = output_outcome(map_out, commit_pending_output(&map_out)); failed(o))
        return {o.exit_code, text, o.error};
    text += command.tiled_path + ": " + (command.json ? "TMJ" : "TMX") + " map of " + command.map_path +
            ", " + number(map.map.width) + " x " + number(map.map.height) + " cells, " +
            number(map.map.depth) + " levels\n";
    return {map_exit_ok, text, ""};
}

// Reads a tileset that the map names, relative to the map's folder. The files read are kept, so
// that the map file written cannot replace one of them.
struct tileset_context {
    // Ends with a slash or is empty, as folder_of makes it, so a tileset name can be added
    // directly.
    std::string folder;
    std::vector<input_file> read;
};

// The callback that read_tiled_map uses for tilesets outside the map. It returns 0 with the
// contents in `bytes`, or 1 with the reason in `error`; `context` must point to the
// tileset_context of run_import.
int read_tileset(void* context, const std::string& name, std::string* bytes, std::string* error) {
    auto* c = static_cast<tileset_context*>(context);
    // An absolute name is used as it is. Any other is taken from the map's folder: "town.tsx"
    // named in maps/town.tmx is read from "maps/town.tsx".
    const std::string path = !name.empty() && name[0] == '/' ? name : c->folder + name;
    input_file in;
    // 16 shifted left by 20 is 16777216 bytes, 16 MiB, far below the limit for the map itself.
    const std::uint64_t max_tileset = std::uint64_t{16} << 20;
    const int status = read_input(path.c_str(), {input_whole, max_tileset, false, -1}, &in);
    if (status == input_ok) {
        // Copied, because `in` ends with this function while the caller goes on using the
        // contents.
        bytes->assign(reinterpret_cast<const char*>(in.data), in.size);
        // Only the identity is kept, taken from the path again, so the contents are not held a
        // second time until the end of the import.
        c->read.push_back(input_identity(path.c_str()));
        return 0;
    }
    *error = input_failure_text(status, in, "tileset", max_tileset);
    return 1;
}

outcome run_import(const map_command& command) {
    // Needs nothing but the two names, so it is settled before the map is read.
    if (output_is_input(input_identity(command.tiled_path.c_str()), command.out_path.c_str()))
        return failure(map_exit_write, command.out_path, output_same_as_input_text);
    input_file in;
    if (outcome o = load_input(command.tiled_path, input_whole, false, "Tiled map", map_exit_tiled, &in);
        failed(o))
        return o;
    // A map from standard input has no folder, so its tilesets are looked up from the current one.
    tileset_context context{command.tiled_path == "-" ? std::string() : folder_of(command.tiled_path), {}};
    tiled_import result;
    const int status =
        read_tiled_map(in.data, in.size, tiled_limits_for(in.size), {read_tileset, &context}, &result);
    map_owner map;
    // Taken over before the status is looked at, so that map_owner releases whatever the result
    // holds on the failing returns as well.
    map.map = std::move(result.map);
    switch (status) {
        case tiled_ok:
            break;
        case tiled_refused:
            return failure(map_exit_refused, command.tiled_path, result.why);
        case tiled_no_tileset:
            return failure(map_exit_tiled, command.tiled_path, result.why);
        case tiled_no_memory:
            return failure(map_exit_no_memory, command.tiled_path, "not enough memory for the map");
        default:
            return failure(map_exit_tiled, command.tiled_path, result.why);
    }
    // The whole map file is built in memory first, so a map that cannot be encoded never touches
    // the output.
    std::vector<std::uint8_t> file;
    map_file_counts counts{};
    switch (encode_map_file(map.map, &file, &counts)) {
        case map_write_ok:
            break;
        // The fault lies with the Tiled map, so its path and the "refused" code are reported,
        // while lack of memory is put down to the output.
        case map_write_too_large:
            return failure(map_exit_refused, command.tiled_path, "the map is too large for a map file");
        default:
            return failure(map_exit_no_memory, command.out_path, "not enough memory for the map file");
    }
    // This cannot be checked earlier: which tilesets are read is known only after the map has
    // named them. It still comes before the output is opened.
    for (const input_file& tileset : context.read)
        if (output_is_input(tileset, command.out_path.c_str()))
            return failure(map_exit_write, command.out_path, output_same_as_input_text);
    pending_output_file out;
    // Set by the write below; it decides whether the report is the normal output or a notice.
    bool to_stdout = false;
    if (outcome o = output_outcome(
            out, write_whole_pending_output(command.out_path, file.data(), file.size(), &out, &to_stdout));
        failed(o))
        return o;
    std::string text;
    // The notes of the import come ahead of the closing line, each with the name of the Tiled map
    // in front.
    for (const std::string& note : result.notes) text += command.tiled_path + ": " + note + "\n";
    text += out.path + ": map of " + number(map.map.width) + " x " + number(map.map.height) + " cells, " +
            number(map.map.depth) + " levels from " + result.format + " (" + result.encoding + "), " +
            number(static_cast<std::int64_t>(file.size())) + " bytes: " + number(counts.stored) +
            " columns stored, " + number(counts.shared) + " shared\n";
    // The report must not land among the map file's bytes.
    if (to_stdout) return {map_exit_ok, "", "", text};
    return {map_exit_ok, text, ""};
}

outcome run_dump(const map_command& command) {
    input_file in;
    map_owner map;
    if (outcome o = load_map(command.map_path, &in, &map.map); failed(o)) return o;
    std::string text;
    // The text is completed before anything is printed, so a failure leaves no half dump on
    // standard output.
    if (map_text(map.map, &text) != map_write_ok)
        return failure(map_exit_no_memory, command.map_path, "not enough memory for the text");
    return {map_exit_ok, text, ""};
}

outcome run(const map_command& command) {
    switch (command.kind) {
        case command_kind::export_map:
            return run_export(command);
        case command_kind::import_map:
            return run_import(command);
        // Dump is the default branch, so every value of `kind` returns an outcome; a new command
        // needs its own case above or it would run as a dump.
        default:
            return run_dump(command);
    }
}

const program_codes codes{program, map_exit_ok, map_exit_usage, map_exit_write, map_exit_no_memory};

int run_program(int argc, char** argv) {
    map_command command;
    std::string error;
    const int parsed = parse_command(argc, argv, &command, &error);
    // Only command_run goes on to the files; help, version and usage errors are answered here.
    if (parsed != command_run) return answer_command(codes, parsed, error, usage_text);
    return report_outcome(codes, run(command));
}

}  // namespace

// Parsing and running both happen inside run_guarded, with the same codes that the normal report
// uses.
int main(int argc, char** argv) { return run_guarded(codes, run_program, argc, argv); }
