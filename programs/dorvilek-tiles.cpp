// dorvilek-tiles: the tile set as an editable tile sheet and back. The program parses its command line,
// runs the one command it names (export, import, info, palette) and reports; the sheets themselves come from
// the tilesheet module.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <initializer_list>
#include <string>
#include <vector>

#include "command_line.h"
#include "common.h"
#include "fileio.h"
#include "game_inputs.h"
#include "input_file.h"
#include "output_file.h"
#include "palette_file.h"
#include "picture_file.h"
#include "progress_line.h"
#include "rnc.h"
#include "tilesheet.h"

namespace {

// Handed to the progress line and to `codes`. The usage text, the import warning and the stray
// colour message spell the name out themselves, so a rename has to touch those too.
const char* const program = "dorvilek-tiles";

// The run's progress line (on a terminal, once the run has taken a second).
progress_line run_progress;

// Exit codes, one per kind of failure.
constexpr int tiles_exit_ok = 0;
// Besides a command line that does not parse, run_export and run_import give this for combinations
// that only the paths reveal, such as --labels with the sheet on standard output.
constexpr int tiles_exit_usage = 1;
constexpr int tiles_exit_dat = 2;               // the tile block file: unreadable, packed badly, or too short
constexpr int tiles_exit_pal = 3;               // the palette file: unreadable, packed badly, or too short
constexpr int tiles_exit_sheet_unreadable = 4;  // the sheet: unreadable, not a PNG, or a damaged one
constexpr int tiles_exit_sheet_refused = 5;     // the sheet: a wrong size, or a colour not in the palette
// Also the code for an output refused before it is opened: one that is an input as well, or an
// existing sheet without --force.
constexpr int tiles_exit_write = 6;             // an output cannot be created or written
// Takes precedence over the code of the file being handled: read_input and picture_outcome both
// pick it whenever memory was the cause.
constexpr int tiles_exit_no_memory = 7;

// Inputs larger than this are refused before they are read.
constexpr std::uint64_t max_input = std::uint64_t{1} << 30;

// The sizes, the scale range and the tile counts here are plain text, not built from the tilesheet
// constants, so a change to those constants has to be repeated here by hand.
const char* const usage_text =
    "Usage: dorvilek-tiles export [--force] [--labels [--scale N]] DATFILE PALFILE SHEET.png\n"
    "       dorvilek-tiles import [--snap] --palette PALFILE SHEET.png OUTFILE\n"
    "       dorvilek-tiles info DATFILE\n"
    "       dorvilek-tiles palette [--all] [--format gpl|act|jasc] PALFILE OUTFILE\n"
    "Turns a tile block file into a tile sheet that a paint program can edit, and back.\n"
    "\n"
    "  export        writes the 256 tiles as a 1024 x 768 palette PNG, 16 tiles a row, each 64 x 48\n"
    "  --labels      also writes SHEET-labels.png: the sheet with a grid and each tile's code\n"
    "  --scale N     enlarges the labels picture N times (1 to 8, default 1)\n"
    "  --force       replace an existing sheet and labels picture\n"
    "  import        builds a tile block file from a sheet in the first 16 colours of PALFILE\n"
    "  --snap        take each other colour as the nearest of the 16, and mark those pixels in\n"
    "                SHEET-strays.png\n"
    "  info          lists each tile's empty, stored and shared subtiles and what else the file holds\n"
    "  palette       writes the 16 tile colours for paint programs: GIMP (.gpl), Adobe (.act), or\n"
    "                JASC-PAL with --format jasc\n"
    "  --all         all 256 colours instead of the 16\n"
    "  --help        print this text\n"
    "  --version     print the version\n"
    "  --            ends the options (for a file whose name starts with -)\n"
    "\n"
    "RNC-compressed DATFILE and PALFILE are unpacked on the way in.\n";

// ---------------------------------------------------------------------------------------------------
// Parse: the command line into a command.

enum class command_kind { export_sheet, import_sheet, info, palette };

// Filled by parse_command and only read afterwards. Which paths are set depends on `kind`: export
// has dat, pal and sheet; import has pal, sheet and out; info has dat; palette has pal and out.
// The others stay empty.
struct tiles_command {
    command_kind kind = command_kind::info;
    bool labels = false;
    bool force = false;
    bool snap = false;
    bool all_colours = false;
    // Tells an explicit --format from the default in `format`; without it the output's name
    // decides.
    bool format_given = false;
    palette_format format = palette_format::gimp;
    // Factor for the labels picture only; the sheet itself is written at one size.
    std::int32_t scale = 1;
    std::string dat_path, pal_path, sheet_path, out_path;
};

// What the command line asks for.
int wrong(std::string* error, const std::string& why) {
    *error = why;
    // The fixed result lets parse_command set the message and leave in a single return statement.
    return command_wrong;
}

// Gives command_help, command_version, command_wrong or command_run. Only after command_run may
// `command` be used: the fields are filled as the arguments come, so a wrong line leaves it half
// set. `error` is set only with command_wrong.
int parse_command(int argc, char** argv, tiles_command* command, std::string* error) {
    // Help and version are looked for before anything is parsed, so they need neither a command
    // name nor the files a command would insist on.
    if (asks_for(argc, argv, "--help", "-h")) return command_help;
    if (asks_for(argc, argv, "--version")) return command_version;
    command_line line = start_command_line(argc, argv);
    command_argument arg;
    if (!next_argument(&line, &arg)) return wrong(error, "name a command: export, import, info or palette");
    // The command word has to come first because the loop below accepts or refuses each option
    // according to it.
    if (arg.option) return wrong(error, "unknown option " + arg.text + "; name a command first");
    const std::string name = arg.text;
    if (name == "export") {
        command->kind = command_kind::export_sheet;
    } else if (name == "import") {
        command->kind = command_kind::import_sheet;
    } else if (name == "info") {
        command->kind = command_kind::info;
    } else if (name == "palette") {
        command->kind = command_kind::palette;
    } else {
        return wrong(error, "unknown command: " + name);
    }
    // Kept apart from the value, since --scale 1 leaves command->scale at its default and must
    // still be refused without --labels.
    bool scale_given = false;
    std::vector<std::string> files;
    const bool exporting = command->kind == command_kind::export_sheet;
    // Files and options may come in any order. Files are only collected here and counted after the
    // loop, when all of them are known. Each option's branch also tests the command, so a valid
    // option under the wrong command falls to the last branch and is reported as unknown for that
    // command.
    while (next_argument(&line, &arg)) {
        if (!arg.option) {
            files.push_back(arg.text);
        } else if (arg.text == "--labels" && exporting && !arg.has_value) {
            // The has_value test in the plain flags sends a flag that was given a value to the
            // last branch too, instead of quietly dropping the value.
            command->labels = true;
        } else if (arg.text == "--force" && exporting && !arg.has_value) {
            command->force = true;
        } else if (arg.text == "--snap" && command->kind == command_kind::import_sheet && !arg.has_value) {
            command->snap = true;
        } else if (arg.text == "--all" && command->kind == command_kind::palette && !arg.has_value) {
            command->all_colours = true;
        } else if (arg.text == "--format" && command->kind == command_kind::palette) {
            // A missing value becomes an empty word and goes through the same check as a misspelt
            // one, so both get the same message.
            const std::string word = option_value(&line, &arg) ? arg.value : "";
            if (!palette_format_from_word(word, &command->format))
                return wrong(error, "--format takes gpl, act or jasc");
            command->format_given = true;
        } else if (arg.text == "--scale" && exporting) {
            const std::string n = option_value(&line, &arg) ? arg.value : "";
            // Exactly one digit is taken: "3" gives '3' - '0' = 3, while "0", "03", "10" and a
            // missing value are refused. A max_labels_scale above 9 would need real number parsing
            // here, and the message states the limit as text.
            if (n.size() != 1 || n[0] < '1' || n[0] - '0' > max_labels_scale)
                return wrong(error, "--scale takes a whole number from 1 to 8");
            command->scale = n[0] - '0';
            scale_given = true;
        } else if (arg.text == "--palette" && command->kind == command_kind::import_sheet) {
            if (!option_value(&line, &arg)) return wrong(error, "--palette takes the palette file");
            // When --palette is repeated the last one counts. An empty value gets through here and
            // is caught by the pal_path check after the loop.
            command->pal_path = arg.value;
        } else {
            return wrong(error, "unknown option for " + name + ": " + arg.text);
        }
    }
    // Checks what can only be judged once the whole line is read: the number of files and the
    // options that need each other. Then the files get their roles by position.
    switch (command->kind) {
        case command_kind::export_sheet:
            if (files.size() != 3) return wrong(error, "export takes DATFILE PALFILE SHEET.png");
            if (scale_given && !command->labels)
                return wrong(error, "--scale enlarges the labels: add --labels");
            command->dat_path = files[0], command->pal_path = files[1], command->sheet_path = files[2];
            break;
        case command_kind::import_sheet:
            if (command->pal_path.empty()) return wrong(error, "import needs --palette PALFILE");
            if (files.size() != 2) return wrong(error, "import takes SHEET.png OUTFILE");
            command->sheet_path = files[0], command->out_path = files[1];
            break;
        case command_kind::info:
            if (files.size() != 1) return wrong(error, "info takes DATFILE");
            command->dat_path = files[0];
            break;
        case command_kind::palette:
            if (files.size() != 2) return wrong(error, "palette takes PALFILE OUTFILE");
            command->pal_path = files[0], command->out_path = files[1];
            // With --format given the name is not looked at, so any OUTFILE name will do. Without
            // it the suffix must settle the format, and palette_format_from_name stores it in the
            // same field.
            if (!command->format_given && !palette_format_from_name(command->out_path, &command->format))
                return wrong(error,
                             "name the palette file .gpl (GIMP) or .act (Adobe), or give --format "
                             "gpl, act or jasc (JASC-PAL, whose usual .pal is also the game palette's)");
            break;
    }
    return command_run;
}

// SHEET.png gives SHEET + `suffix` + .png; a name without .png gets the suffix added.
std::string beside_path(const std::string& sheet, const char* suffix) {
    // For example, "tiles.png" with "-labels" becomes "tiles-labels.png", and plain "tiles" gives
    // the same name.
    const std::string png = picture_format_of(picture_kind::png).suffix;
    std::string stem = sheet;
    // The length test keeps a name that consists of the suffix alone whole, so the stem is not cut
    // down to nothing.
    if (stem.size() > png.size() && picture_format_of_path(stem) == &picture_format_of(picture_kind::png))
        stem.resize(stem.size() - png.size());
    return stem + suffix + png;
}

// The one place that forms this name, so the checks in run_export look at the same path that is
// later opened.
std::string labels_path(const std::string& sheet) { return beside_path(sheet, "-labels"); }

// ---------------------------------------------------------------------------------------------------
// Run: read, convert, write. Each step gives an outcome; nothing is printed until the report.

// What a run ends with: the exit code, and the text for standard output or the error (without the
// program's name) for standard error.
using outcome = program_outcome;
// Builds an outcome from an exit code, the path concerned and the cause.
constexpr auto failure = program_failure;

// Judged by the exit code alone. The usual pattern below is an `if` that declares an outcome,
// tests it here and returns it unchanged, so the first failure ends the run with its own code and
// text.
bool failed(const outcome& o) { return o.exit_code != tiles_exit_ok; }

// Takes 64 bits so that one function serves the pixel counts, byte values and file sizes in the
// messages; an unsigned size is cast by the caller.
std::string number(std::int64_t v) { return std::to_string(v); }

// Reads an input by the input rule (as far as its kind needs; the game's files unpacked when they are
// RNC-compressed, a sheet as it is); a failure gives `exit_code`. `what` names the kind of file in
// messages.
outcome read_input(const std::string& path, int kind, bool unpack, const char* what, int exit_code,
                   input_file* file) {
    const game_input_result read = read_game_input(path, {kind, max_input, unpack, -1}, what, file);
    if (!read.failed()) return {};
    // Lack of memory says nothing about the file, so it keeps its own code; other faults take the
    // code the caller chose for this input.
    return failure(read.fault == game_input_fault::no_memory ? tiles_exit_no_memory : exit_code, path,
                   read.what);
}

// A successful result means the file was read and also passed check_game_palette. Callers depend
// on that: they hand on pal.data without a length, so the functions that use the colours have no
// means of noticing a short file.
outcome read_palette(const std::string& path, input_file* file) {
    if (outcome o = read_input(path, input_palette, true, "palette file", tiles_exit_pal, file); failed(o))
        return o;
    if (const game_input_result r = check_game_palette(*file); r.failed())
        return failure(tiles_exit_pal, path, r.what);
    return {};
}

// What an output operation ends with: nothing when it succeeded, else the file and the cause.
outcome output_outcome(const pending_output_file& out, int status) {
    // `out` is a reference on purpose. Callers write output_outcome(x, open_pending_output(...,
    // &x)), and the path and error are read here, after that inner call has filled them in.
    if (status == output_ok) return {};
    return failure(tiles_exit_write, out.path, output_failure_text(status, out.file.error));
}

// A picture that could not be written through the output's stream (`status`, a tilesheet_ result): the
// output is discarded and the cause told.
outcome picture_outcome(pending_output_file* out, int status) {
    // Discards first, then words the cause, because the status of the discard is what describes a
    // failed write. Memory is the exception: it is known from `status` and does not concern the
    // output file.
    const int discarded = fail_pending_output(out);
    if (status == tilesheet_no_memory)
        return failure(tiles_exit_no_memory, out->path, "not enough memory to write the picture");
    return output_outcome(*out, discarded);
}

// Refuses an output that is one of the inputs (the same regular file, by any name), before anything
// is read or written.
outcome refuse_same_file(const std::string& output, std::initializer_list<const std::string*> inputs) {
    // Each input is compared by identity, not by spelling, so another path to the same file is
    // caught. The first match ends the check.
    for (const std::string* input : inputs) {
        if (output_is_input(input_identity(input->c_str()), output.c_str()))
            return failure(tiles_exit_write, output, output_same_as_input_text);
    }
    return {};
}

// An existing file that a run would replace: refused unless --force says so. Devices, FIFOs and the like
// are written into, never replaced, and need no leave.
outcome refuse_existing(const std::string& path) {
    // Only run_export asks this. Import and palette have no --force and replace an existing
    // OUTFILE without a question.
    if (output_replaces_file(path.c_str())) return failure(tiles_exit_write, path, output_exists_text);
    return {};
}

// Keeps a fixed order: refusals that need only the names, then the inputs, then the drawing in
// memory, and the outputs last. A bad input or a lack of memory for the pictures is therefore
// reported before any output is opened.
outcome run_export(const tiles_command& command) {
    // With "-" the labels would be named after standard output: beside_path would give
    // "--labels.png".
    if (command.labels && command.sheet_path == "-")
        return failure(tiles_exit_usage, command.sheet_path,
                       "--labels writes SHEET-labels.png beside the sheet: name the sheet's file");
    for (const std::string& out :
         {command.sheet_path, command.labels ? labels_path(command.sheet_path) : std::string()}) {
        // Without --labels the second entry of the list is an empty path, a placeholder for a
        // picture that is not written; the empty() test ignores whatever the check says about it.
        if (outcome o = refuse_same_file(out, {&command.dat_path, &command.pal_path});
            !out.empty() && failed(o))
            return o;
    }
    input_file dat, pal;
    if (outcome o = read_input(command.dat_path, input_whole, true, "tile block file", tiles_exit_dat, &dat);
        failed(o))
        return o;
    if (outcome o = read_palette(command.pal_path, &pal); failed(o)) return o;
    // Once created, the set has to be freed by hand on each way out. The refusal of an existing
    // file and the failed allocation below do so, and the normal path does it right after drawing;
    // a new return in between needs its own call.
    map_tiles_rawlist tiles{};
    switch (create_map_tiles_rawlist_buf(&tiles, dat.data, static_cast<std::int64_t>(dat.size), pal.data)) {
        case tiles_ok:
            break;
        case tiles_bad_dat:
            return failure(tiles_exit_dat, command.dat_path,
                           "not a tile block file: shorter than 165888 bytes");
        // Takes in every status without a case of its own, so a new kind of failure would be
        // reported as lack of memory until it gets one.
        default:
            return failure(tiles_exit_no_memory, command.dat_path, "not enough memory for the tile set");
    }
    // An edited sheet is not lost to a second export: the inputs are told first, then what is in the way.
    if (!command.force) {
        outcome in_way = refuse_existing(command.sheet_path);
        // The labels picture is asked about only when the sheet's own path is free, so the message
        // names one file at a time.
        if (!failed(in_way) && command.labels) in_way = refuse_existing(labels_path(command.sheet_path));
        if (failed(in_way)) {
            free_map_tiles_rawlist(&tiles);
            return in_way;
        }
    }
    // 1024 x 768 gives 786432 elements. The cast comes before the multiplication so that the
    // product is formed in std::size_t; the labels size below, which grows with the scale, is
    // handled the same way.
    const image_buffer sheet = allocate_image(static_cast<std::size_t>(sheet_width) * sheet_height);
    image_buffer labels;
    if (command.labels) {
        labels = allocate_image(static_cast<std::size_t>(labels_width(command.scale)) *
                                static_cast<std::size_t>(labels_height(command.scale)));
    }
    // A null `labels` is a failure only when the picture was asked for.
    if (!sheet || (command.labels && !labels)) {
        free_map_tiles_rawlist(&tiles);
        return failure(tiles_exit_no_memory, command.sheet_path, "not enough memory for the sheet");
    }
    draw_tile_sheet(tiles, sheet.get());
    // The sheet now holds all that is needed from the tiles, so the returns from here on have
    // nothing to free by hand.
    free_map_tiles_rawlist(&tiles);

    pending_output_file sheet_out, labels_out;
    if (outcome o = output_outcome(sheet_out, open_pending_output(command.sheet_path, &sheet_out)); failed(o))
        return o;
    // Standard output by another name (/dev/stdout) has no folder for the labels either.
    if (command.labels && output_is_standard_output(sheet_out.file))
        return failure(tiles_exit_usage, command.sheet_path,
                       "--labels writes SHEET-labels.png beside the sheet: name the sheet's file");
    // The picture goes through the pending output's stream, so a failure has to pass through
    // picture_outcome, which also discards what was written so far.
    if (const int written = write_tile_sheet_png(output_stream(&sheet_out.file), sheet.get(), pal.data);
        written != tilesheet_ok)
        return picture_outcome(&sheet_out, written);
    if (command.labels) {
        // The labels are drawn from the finished sheet and not from the tiles, which are already
        // freed.
        draw_tile_sheet_labels(sheet.get(), command.scale, labels.get());
        if (outcome o =
                output_outcome(labels_out, open_pending_output(labels_path(command.sheet_path), &labels_out));
            failed(o))
            return o;
        if (const int written =
                write_labels_png(output_stream(&labels_out.file), labels.get(), command.scale, pal.data);
            written != tilesheet_ok)
            return picture_outcome(&labels_out, written);
    }
    // Asked while the output is open: the report must not land among the picture's bytes.
    const bool to_stdout = output_is_standard_output(sheet_out.file);
    // Both pictures are written and closed before either replaces a file.
    if (outcome o = output_outcome(sheet_out, finish_pending_output(&sheet_out)); failed(o)) return o;
    // Finishing the labels before the sheet is committed means that a full disk, for instance,
    // shows up here while an existing sheet is still in place.
    if (command.labels) {
        if (outcome o = output_outcome(labels_out, finish_pending_output(&labels_out)); failed(o)) return o;
    }
    if (outcome o = output_outcome(sheet_out, commit_pending_output(&sheet_out)); failed(o)) return o;
    // Put together before the labels are committed because a failure there still has to report the
    // sheet.
    std::string text = sheet_out.path + ": 256 tiles of " + command.dat_path + ", " + number(sheet_width) +
                       " x " + number(sheet_height) + " pixels\n";
    if (command.labels) {
        // By now the sheet is in place. A failure here therefore carries the sheet's line as well
        // as the error, so the user learns that one of the two files was written.
        if (outcome o = output_outcome(labels_out, commit_pending_output(&labels_out)); failed(o))
            return {o.exit_code, text, o.error};
        text += labels_out.path + ": labelled sheet, " + number(labels_width(command.scale)) + " x " +
                number(labels_height(command.scale)) + " pixels\n";
    }
    // With the sheet on standard output the report moves to the outcome's fourth field, and the
    // field for standard output stays empty.
    if (to_stdout) return {tiles_exit_ok, "", "", text};
    return {tiles_exit_ok, text, ""};
}

// Turns a failed reading of the sheet into a message. Which fields of `why` are used depends on
// `status`: the message text for a broken PNG, width and height for a wrong size, and the colour,
// count and tile fields for the two colour cases.
outcome refusal(const std::string& path, int status, const sheet_refusal& why) {
    switch (status) {
        case tilesheet_broken_png:
            return failure(tiles_exit_sheet_unreadable, path,
                           std::string("not a PNG file, or a damaged one: ") + why.message);
        case tilesheet_wrong_size:
            return failure(tiles_exit_sheet_refused, path,
                           "the sheet is " + number(why.width) + " x " + number(why.height) +
                               " pixels; it must be 1024 x 768 (16 x 16 tiles of 64 x 48)");
        case tilesheet_stray_colour: {
            char colour[32];
            std::snprintf(colour, sizeof colour, "#%02X%02X%02X", why.colour[0], why.colour[1],
                          why.colour[2]);
            std::string text = "pixel (" + number(why.x) + ", " + number(why.y) + ") of tile " +
                               number(why.tile) + " has the colour " + colour + " (alpha " +
                               number(why.colour[3]) +
                               "), which is none of the game palette's first 16 colours";
            // The pixel named is a single example; the total is added only when there is more than
            // that one.
            if (why.stray_pixels > 1) text += " (" + number(why.stray_pixels) + " such pixels)";
            text +=
                "; paint them in those colours (dorvilek-tiles palette writes them for the paint program), "
                "or import with --snap to take the nearest of them";
            return failure(tiles_exit_sheet_refused, path, text);
        }
        // Here why.tile is used as the number of a tile colour, not of a tile, and
        // why.stray_pixels counts the pixels of the doubtful colour.
        case tilesheet_ambiguous_transparency: {
            char colour[32];
            std::snprintf(colour, sizeof colour, "#%02X%02X%02X", why.colour[0], why.colour[1],
                          why.colour[2]);
            return failure(tiles_exit_sheet_refused, path,
                           "the sheet has no transparent pixel, and its " + number(why.stray_pixels) +
                               " pixels of " + colour +
                               ", the colour export writes for transparency, could be transparent or tile "
                               "colour " +
                               number(why.tile) +
                               ", which is the same colour; save the sheet with its transparency (alpha or "
                               "a transparent palette entry)");
        }
        default:
            return failure(tiles_exit_no_memory, path, "not enough memory for the sheet");
    }
}

// Three bytes as two hex digits each: 255, 0, 128 gives "#FF0080". That is seven characters and
// the terminator, well inside the buffer.
std::string colour_text(const std::uint8_t* rgb) {
    char colour[16];
    std::snprintf(colour, sizeof colour, "#%02X%02X%02X", rgb[0], rgb[1], rgb[2]);
    return colour;
}

// Reads the palette and the sheet, converts in memory and writes one or two files. Notes and
// warnings are collected on the way and appear only when the run gets to its end; an early return
// gives its own error without them.
outcome run_import(const tiles_command& command) {
    if (command.snap && command.sheet_path == "-")
        return failure(tiles_exit_usage, command.sheet_path,
                       "--snap writes SHEET-strays.png beside the sheet: name the sheet's file");
    // One of the two outputs would be lost under the other's rename.
    if (command.snap) {
        const std::string strays = beside_path(command.sheet_path, "-strays");
        // Comparing the names finds the clash when neither file exists yet. Comparing identities
        // finds it when two different paths lead to one existing file.
        if (strays == command.out_path ||
            output_is_input(input_identity(strays.c_str()), command.out_path.c_str()))
            return failure(tiles_exit_usage, command.out_path,
                           "--snap writes the strays picture under this name: name another OUTFILE");
    }
    // Both outputs are checked against both inputs; without --snap the second entry is empty and
    // its result is ignored, as in run_export.
    for (const std::string& out :
         {command.out_path, command.snap ? beside_path(command.sheet_path, "-strays") : std::string()}) {
        if (outcome o = refuse_same_file(out, {&command.pal_path, &command.sheet_path});
            !out.empty() && failed(o))
            return o;
    }
    input_file pal, png;
    if (outcome o = read_palette(command.pal_path, &pal); failed(o)) return o;
    if (outcome o =
            read_input(command.sheet_path, input_png, false, "tile sheet", tiles_exit_sheet_unreadable, &png);
        failed(o))
        return o;
    const image_buffer sheet = allocate_image(static_cast<std::size_t>(sheet_width) * sheet_height);
    if (!sheet) return failure(tiles_exit_no_memory, command.sheet_path, "not enough memory for the sheet");
    // Stays null without --snap and is passed on like that; it is used again only when pixels were
    // snapped.
    image_buffer strays;
    if (command.snap) {
        strays = allocate_image(static_cast<std::size_t>(sheet_width) * sheet_height);
        if (!strays)
            return failure(tiles_exit_no_memory, command.sheet_path, "not enough memory for the sheet");
    }
    sheet_refusal why;
    sheet_reading reading;
    reading.snap = command.snap;
    // The colours are matched against the palette during this call, so `sheet` may be used only
    // after tilesheet_ok; any other status leaves its explanation in `why`.
    if (const int status = read_tile_sheet_forgiving(png.data, png.size, pal.data, sheet.get(), &why,
                                                     &reading, strays.get());
        status != tilesheet_ok)
        return refusal(command.sheet_path, status, why);
    // What was forgiven, reported before anything is written.
    std::string notes, warnings;
    if (reading.transparent_colour_pixels > 0)
        notes += command.sheet_path + ": " + number(reading.transparent_colour_pixels) +
                 " opaque pixels of " + colour_text(reading.transparent_colour) +
                 ", the colour export writes for transparency, taken as transparent\n";
    // Unlike the notes, these go to standard error. By the stated limit, alpha 127 becomes
    // transparent and alpha 128 opaque.
    if (reading.semi_transparent > 0)
        warnings += "dorvilek-tiles: warning: " + command.sheet_path + ": " +
                    number(reading.semi_transparent) + " semi-transparent pixels, the first at (" +
                    number(reading.semi_x) + ", " + number(reading.semi_y) +
                    "): taken as opaque from alpha 128 up, transparent below\n";
    // Declared outside the block because the picture is written here but finished and committed
    // further down, around the tile block file.
    pending_output_file strays_out;
    // The count decides, not the option: when --snap finds nothing to snap, no strays picture is
    // written, and one from an earlier run stays as it was.
    if (reading.snapped > 0) {
        for (std::int32_t t = 0; t < tile_count; ++t) {
            if (reading.snapped_per_tile[t] > 0)
                notes +=
                    "tile " + number(t) + ": " + number(reading.snapped_per_tile[t]) + " pixels snapped\n";
        }
        if (outcome o = output_outcome(
                strays_out, open_pending_output(beside_path(command.sheet_path, "-strays"), &strays_out));
            failed(o))
            return o;
        if (const int written =
                write_strays_png(output_stream(&strays_out.file), sheet.get(), strays.get(), pal.data);
            written != tilesheet_ok)
            return picture_outcome(&strays_out, written);
    }
    // The whole file is built in memory first, so running out of memory while encoding is reported
    // before OUTFILE is opened.
    std::vector<std::uint8_t> file;
    tile_block_counts counts{};
    if (encode_tile_sheet(sheet.get(), &file, &counts) != tilesheet_ok)
        return failure(tiles_exit_no_memory, command.out_path, "not enough memory for the tile block file");

    pending_output_file out;
    if (outcome o = output_outcome(out, open_pending_output(command.out_path, &out)); failed(o)) return o;
    if (outcome o = output_outcome(out, write_pending_output(&out, file.data(), file.size())); failed(o))
        return o;
    const bool to_stdout = output_is_standard_output(out.file);
    // The strays picture is closed before either file replaces one.
    if (reading.snapped > 0) {
        // Done before the first commit, so a strays picture that cannot be completed stops the run
        // while an existing OUTFILE is still untouched.
        if (outcome o = output_outcome(strays_out, finish_pending_output(&strays_out)); failed(o)) return o;
    }
    if (outcome o = output_outcome(out, commit_pending_output(&out)); failed(o)) return o;
    if (reading.snapped > 0) {
        // The note about this picture is added only after its commit, so the report does not
        // mention a file that is not in place.
        if (outcome o = output_outcome(strays_out, commit_pending_output(&strays_out)); failed(o)) return o;
        notes += strays_out.path + ": the sheet with the " + number(reading.snapped) +
                 " snapped pixels in magenta\n";
    }
    // Written directly, after the commits, so warnings come out only for an import that went
    // through.
    std::fputs(warnings.c_str(), stderr);
    // The notes come first and the summary of the tile block file last.
    const std::string text = notes + out.path + ": tile block file of " + command.sheet_path + ", " +
                             number(static_cast<std::int64_t>(file.size())) +
                             " bytes: " + number(counts.stored) + " subtiles stored, " +
                             number(counts.shared) + " shared, " + number(counts.empty) + " empty\n";
    // The report must not land among the file's bytes.
    if (to_stdout) return {tiles_exit_ok, "", "", text};
    return {tiles_exit_ok, text, ""};
}

// Needs no palette and writes no file. It asks less of the file than export does: the offset table
// must be complete, but what the entries point to may be missing, and that is counted in the
// report.
outcome run_info(const tiles_command& command) {
    input_file dat;
    if (outcome o = read_input(command.dat_path, input_whole, true, "tile block file", tiles_exit_dat, &dat);
        failed(o))
        return o;
    tile_block_report report;
    switch (describe_tile_block_file(dat.data, static_cast<std::int64_t>(dat.size), &report)) {
        case tilesheet_ok:
            break;
        case tilesheet_short_file:
            return failure(tiles_exit_dat, command.dat_path,
                           "not a tile block file: shorter than its offset table of 6144 bytes");
        default:
            return failure(tiles_exit_no_memory, command.dat_path, "not enough memory");
    }
    std::string text;
    // Large enough for the format below even with four 32-bit numbers of 11 characters each: that
    // makes 76 characters and the terminator.
    char line[96];
    for (std::int32_t t = 0; t < tile_count; ++t) {
        const tile_subtiles& tile = report.tiles[t];
        // The width of 3 lines up the colons for tiles 0 to 255; the casts match the arguments to
        // %d.
        std::snprintf(line, sizeof line, "tile %3d: %d empty, %d stored, %d shared\n", static_cast<int>(t),
                      static_cast<int>(tile.empty), static_cast<int>(tile.stored),
                      static_cast<int>(tile.shared));
        text += line;
    }
    // For a packed file the size is the length after unpacking, which is the length the offsets
    // refer to; the added word says so.
    text += command.dat_path + ": " + number(report.size) + " bytes" + (dat.was_packed ? " unpacked" : "") +
            "; subtiles: " + number(report.total.empty) + " empty, " + number(report.total.stored) +
            " stored, " + number(report.total.shared) + " shared\n";
    // A file of 6144 to 165887 bytes gets a full report and exit code 0 here although export
    // refuses it, so the text has to say so.
    if (report.size < tile_file_min_length)
        text += "shorter than 165888 bytes: the tile set refuses the file\n";
    text += "bytes no entry covers: " + number(report.uncovered) + "\n";
    text += "entries into the table or negative (read as empty), other than 0: " + number(report.into_table) +
            "\n";
    // The number in brackets is a part of the first number, not an addition to it.
    text += "entries past the end of the file: " + number(report.past_end) + " (" +
            number(report.cut_by_end) + " of them cut by it)\n";
    text += "entries overlapping another subtile: " + number(report.overlapping) + "\n";
    return {tiles_exit_ok, text, ""};
}

outcome run_palette(const tiles_command& command) {
    if (outcome o = refuse_same_file(command.out_path, {&command.pal_path}); failed(o)) return o;
    input_file pal;
    if (outcome o = read_palette(command.pal_path, &pal); failed(o)) return o;
    const std::int32_t count = command.all_colours ? 256 : 16;
    // The palette file is given the bare name of its source: "data/game.pal" becomes "game.pal",
    // and a path without a slash is kept whole.
    std::string name = command.pal_path;
    if (const std::size_t slash = name.find_last_of('/'); slash != std::string::npos)
        name.erase(0, slash + 1);
    std::vector<std::uint8_t> file;
    // Formatted in memory before the output is opened; a result other than palette_file_ok is
    // reported as lack of memory.
    if (write_palette_file(pal.data, count, command.format, name, &file) != palette_file_ok)
        return failure(tiles_exit_no_memory, command.out_path, "not enough memory");
    pending_output_file out;
    bool to_stdout = false;
    // With a single output there is no second file to wait for, so one call stands for the
    // separate open, write and commit of run_import. It also tells through `to_stdout` where the
    // bytes went, which has to be known for the report.
    if (outcome o = output_outcome(
            out, write_whole_pending_output(command.out_path, file.data(), file.size(), &out, &to_stdout));
        failed(o))
        return o;
    const char* kind = command.format == palette_format::gimp  ? "GIMP palette"
                       : command.format == palette_format::act ? "Adobe colour table"
                                                               : "JASC palette";
    const std::string text =
        out.path + ": " + kind + " of " + number(count) + " colours of " + command.pal_path + "\n";
    // The report must not land among the file's bytes.
    if (to_stdout) return {tiles_exit_ok, "", "", text};
    return {tiles_exit_ok, text, ""};
}

// Sets the progress text and passes the outcome on. The palette command sets none, and `default`
// stands for info.
outcome run(const tiles_command& command) {
    switch (command.kind) {
        case command_kind::palette:
            return run_palette(command);
        case command_kind::export_sheet:
            progress_step(&run_progress, "exporting " + command.dat_path + " to " + command.sheet_path);
            return run_export(command);
        case command_kind::import_sheet:
            progress_step(&run_progress, "importing " + command.sheet_path + " to " + command.out_path);
            return run_import(command);
        default:
            progress_step(&run_progress, "reading " + command.dat_path);
            return run_info(command);
    }
}

// The order matters: name, then the codes for success, usage, write failure and lack of memory.
// The shared functions for answering, reporting and guarding get their exit codes from here, so
// the values must agree with the constants at the top.
const program_codes codes{program, tiles_exit_ok, tiles_exit_usage, tiles_exit_write, tiles_exit_no_memory};

int run_program(int argc, char** argv) {
    tiles_command command;
    std::string error;
    const int parsed = parse_command(argc, argv, &command, &error);
    // Help, version and a wrong command line are answered here, before the progress line is
    // started and before any file is touched.
    if (parsed != command_run) return answer_command(codes, parsed, error, usage_text);
    start_progress(&run_progress, program);
    const outcome o = run(command);
    // Has to come before the report, so that the progress line is off the terminal when the result
    // is printed.
    stop_progress(&run_progress);
    return report_outcome(codes, o);
}

}  // namespace

// run_program is handed over instead of called, so that parsing, running and reporting all take
// place inside run_guarded.
int main(int argc, char** argv) { return run_guarded(codes, run_program, argc, argv); }
