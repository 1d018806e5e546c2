// dorvilek-tiles: the tile set as an editable tile sheet and back. The program parses its command line,
// runs the one command it names (export, import, info) and reports; the sheets themselves come from the
// tilesheet module.
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "common.h"
#include "fileio.h"
#include "output_file.h"
#include "rnc.h"
#include "tilesheet.h"

#ifndef DORVILEK_VERSION
#define DORVILEK_VERSION "unknown"
#endif

namespace {

// Exit codes, one per kind of failure.
constexpr int exit_ok = 0;
constexpr int exit_usage = 1;
constexpr int exit_dat = 2;
constexpr int exit_pal = 3;
constexpr int exit_sheet_unreadable = 4;
constexpr int exit_sheet_refused = 5;
constexpr int exit_write = 6;
constexpr int exit_no_memory = 7;

// Inputs larger than this are refused before they are read.
constexpr std::uint64_t max_input = std::uint64_t{1} << 30;

const char* const usage_text =
    "Usage: dorvilek-tiles export [--labels [--scale N]] DATFILE PALFILE SHEET.png\n"
    "       dorvilek-tiles import --palette PALFILE SHEET.png OUTFILE\n"
    "       dorvilek-tiles info DATFILE\n"
    "Turns a tile block file into a tile sheet that a paint program can edit, and back.\n"
    "\n"
    "  export        writes the 256 tiles as a 1024 x 768 palette PNG, 16 tiles a row, each 64 x 48\n"
    "  --labels      also writes SHEET-labels.png: the sheet with a grid and each tile's code\n"
    "  --scale N     enlarges the labels picture N times (1 to 8, default 1)\n"
    "  import        builds a tile block file from a sheet in the first 16 colours of PALFILE\n"
    "  info          lists each tile's empty, stored and shared subtiles and what else the file holds\n"
    "  --help        print this text\n"
    "  --version     print the version\n"
    "\n"
    "RNC-compressed DATFILE and PALFILE are unpacked on the way in.\n";

// ---------------------------------------------------------------------------------------------------
// Parse: the command line into a command.

enum class command_kind { export_sheet, import_sheet, info };

struct tiles_command {
    command_kind kind = command_kind::info;
    bool labels = false;
    std::int32_t scale = 1;
    std::string dat_path, pal_path, sheet_path, out_path;
};

// What the command line asks for.
constexpr int parse_run = 0;
constexpr int parse_help = 1;
constexpr int parse_version = 2;
constexpr int parse_wrong = 3;  // the message says why

int wrong(std::string* error, const std::string& why) {
    *error = why;
    return parse_wrong;
}

int parse_command(int argc, char** argv, tiles_command* command, std::string* error) {
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--help") == 0 || std::strcmp(argv[i], "-h") == 0) return parse_help;
        if (std::strcmp(argv[i], "--version") == 0) return parse_version;
    }
    if (argc < 2) return wrong(error, "name a command: export, import or info");
    const std::string name = argv[1];
    if (name == "export") {
        command->kind = command_kind::export_sheet;
    } else if (name == "import") {
        command->kind = command_kind::import_sheet;
    } else if (name == "info") {
        command->kind = command_kind::info;
    } else {
        return wrong(error, "unknown command: " + name);
    }
    bool scale_given = false;
    std::vector<std::string> files;
    for (int i = 2; i < argc; ++i) {
        const std::string arg = argv[i];
        const bool exporting = command->kind == command_kind::export_sheet;
        if (arg == "--labels" && exporting) {
            command->labels = true;
        } else if (arg == "--scale" && exporting) {
            const std::string n = i + 1 < argc ? argv[++i] : "";
            if (n.size() != 1 || n[0] < '1' || n[0] - '0' > max_labels_scale)
                return wrong(error, "--scale takes a whole number from 1 to 8");
            command->scale = n[0] - '0';
            scale_given = true;
        } else if (arg == "--palette" && command->kind == command_kind::import_sheet) {
            if (i + 1 >= argc) return wrong(error, "--palette takes the palette file");
            command->pal_path = argv[++i];
        } else if (arg.size() > 1 && arg[0] == '-') {
            return wrong(error, "unknown option for " + name + ": " + arg);
        } else {
            files.push_back(arg);
        }
    }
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
    }
    return parse_run;
}

// SHEET.png gives SHEET-labels.png; a name without .png gets the suffix added.
std::string labels_path(const std::string& sheet) {
    std::string stem = sheet;
    if (stem.size() > 4) {
        std::string tail = stem.substr(stem.size() - 4);
        for (char& ch : tail) ch = static_cast<char>(ch >= 'A' && ch <= 'Z' ? ch - 'A' + 'a' : ch);
        if (tail == ".png") stem.resize(stem.size() - 4);
    }
    return stem + "-labels.png";
}

// ---------------------------------------------------------------------------------------------------
// Report: every message names the file and the cause, on standard error.

int fail(int code, const std::string& path, const char* format, ...) __attribute__((format(printf, 3, 4)));

int fail(int code, const std::string& path, const char* format, ...) {
    std::fprintf(stderr, "dorvilek-tiles: %s: ", path.c_str());
    va_list args;
    va_start(args, format);
    std::vfprintf(stderr, format, args);
    va_end(args);
    std::fprintf(stderr, "\n");
    return code;
}

// ---------------------------------------------------------------------------------------------------
// Run.

// Reads an input whole, unpacking it when it is RNC-compressed; a failure is reported with `code`.
int read_input(const std::string& path, int code, unpacked_file* file) {
    switch (read_file_unpacked(path.c_str(), max_input, file)) {
        case whole_read_ok:
            return exit_ok;
        case whole_read_failed:
            return fail(code, path, "cannot read the file: %s", std::strerror(errno));
        case whole_read_too_large:
            return fail(code, path, "the file is larger than 1 GiB");
        case whole_read_no_memory:
            return fail(exit_no_memory, path, "not enough memory");
        default:
            if (file->rnc_status == rnc_no_memory) return fail(exit_no_memory, path, "not enough memory");
            return fail(code, path, "cannot unpack: %s", rnc_status_text(file->rnc_status));
    }
}

int read_palette(const std::string& path, unpacked_file* file) {
    if (const int code = read_input(path, exit_pal, file); code != exit_ok) return code;
    if (file->size < static_cast<std::size_t>(palette_bytes))
        return fail(exit_pal, path, "not a palette file: fewer than 768 bytes");
    return exit_ok;
}

// One picture on its way to a file; it replaces the file only when commit_all succeeds for it.
struct pending_output {
    std::string path;
    output_file file;
};

int open_pending(pending_output* out) {
    if (open_output_file(out->path.c_str(), &out->file) != 0)
        return fail(exit_write, out->path, "cannot create the file: %s", std::strerror(errno));
    return exit_ok;
}

int written(pending_output* out, bool ok) {
    if (ok) return exit_ok;
    discard_output_file(&out->file);
    return fail(exit_write, out->path, "cannot write the file");
}

int commit(pending_output* out) {
    if (commit_output_file(&out->file) != 0) return fail(exit_write, out->path, "cannot write the file");
    return exit_ok;
}

int run_export(const tiles_command& command) {
    unpacked_file dat, pal;
    if (const int code = read_input(command.dat_path, exit_dat, &dat); code != exit_ok) return code;
    if (const int code = read_palette(command.pal_path, &pal); code != exit_ok) return code;
    map_tiles_rawlist tiles{};
    switch (create_map_tiles_rawlist_buf(&tiles, dat.data.get(), static_cast<std::int64_t>(dat.size),
                                         pal.data.get())) {
        case tiles_ok:
            break;
        case tiles_bad_dat:
            return fail(exit_dat, command.dat_path, "not a tile block file: shorter than 165888 bytes");
        default:
            return fail(exit_no_memory, command.dat_path, "not enough memory for the tile set");
    }
    const image_buffer sheet = allocate_image(static_cast<std::size_t>(sheet_width) * sheet_height);
    image_buffer labels;
    if (command.labels) {
        labels = allocate_image(static_cast<std::size_t>(labels_width(command.scale)) *
                                static_cast<std::size_t>(labels_height(command.scale)));
    }
    if (!sheet || (command.labels && !labels))
        return fail(exit_no_memory, command.sheet_path, "not enough memory for the sheet");
    draw_tile_sheet(tiles, sheet.get());
    free_map_tiles_rawlist(&tiles);

    pending_output sheet_out{command.sheet_path, {}}, labels_out{labels_path(command.sheet_path), {}};
    if (const int code = open_pending(&sheet_out); code != exit_ok) return code;
    if (const int code = written(&sheet_out, write_tile_sheet_png(sheet_out.file.fp.get(), sheet.get(),
                                                                  pal.data.get()) == tilesheet_ok);
        code != exit_ok)
        return code;
    if (command.labels) {
        draw_tile_sheet_labels(sheet.get(), command.scale, labels.get());
        if (const int code = open_pending(&labels_out); code != exit_ok) {
            discard_output_file(&sheet_out.file);
            return code;
        }
        const bool ok = write_labels_png(labels_out.file.fp.get(), labels.get(), command.scale,
                                         pal.data.get()) == tilesheet_ok;
        if (const int code = written(&labels_out, ok); code != exit_ok) {
            discard_output_file(&sheet_out.file);
            return code;
        }
    }
    // Both pictures are complete before either replaces a file.
    if (const int code = commit(&sheet_out); code != exit_ok) {
        if (command.labels) discard_output_file(&labels_out.file);
        return code;
    }
    std::printf("%s: 256 tiles written to %s, %d x %d pixels\n", command.dat_path.c_str(),
                command.sheet_path.c_str(), sheet_width, sheet_height);
    if (command.labels) {
        if (const int code = commit(&labels_out); code != exit_ok) return code;
        std::printf("%s: labelled sheet written to %s, %d x %d pixels\n", command.dat_path.c_str(),
                    labels_out.path.c_str(), labels_width(command.scale), labels_height(command.scale));
    }
    return exit_ok;
}

int report_refusal(const std::string& path, int status, const sheet_refusal& why) {
    switch (status) {
        case tilesheet_broken_png:
            return fail(exit_sheet_unreadable, path, "not a PNG file, or a damaged one: %s", why.message);
        case tilesheet_wrong_size:
            return fail(exit_sheet_refused, path,
                        "the sheet is %d x %d pixels; it must be %d x %d (16 x 16 tiles of 64 x 48)",
                        why.width, why.height, sheet_width, sheet_height);
        case tilesheet_stray_colour:
            return fail(exit_sheet_refused, path,
                        "pixel (%d, %d) in tile %d has the colour #%02X%02X%02X with alpha %d, which is not "
                        "one of the game palette's first 16 colours (%lld pixels are such)",
                        why.x, why.y, why.tile, why.colour[0], why.colour[1], why.colour[2], why.colour[3],
                        static_cast<long long>(why.stray_pixels));
        default:
            return fail(exit_no_memory, path, "not enough memory for the sheet");
    }
}

int run_import(const tiles_command& command) {
    unpacked_file pal;
    if (const int code = read_palette(command.pal_path, &pal); code != exit_ok) return code;
    std::unique_ptr<std::uint8_t[]> png;
    std::size_t png_size = 0;
    switch (read_whole_file(command.sheet_path.c_str(), max_input, &png, &png_size)) {
        case whole_read_ok:
            break;
        case whole_read_failed:
            return fail(exit_sheet_unreadable, command.sheet_path, "cannot read the file: %s",
                        std::strerror(errno));
        case whole_read_too_large:
            return fail(exit_sheet_unreadable, command.sheet_path, "the file is larger than 1 GiB");
        default:
            return fail(exit_no_memory, command.sheet_path, "not enough memory");
    }
    const image_buffer sheet = allocate_image(static_cast<std::size_t>(sheet_width) * sheet_height);
    if (!sheet) return fail(exit_no_memory, command.sheet_path, "not enough memory for the sheet");
    sheet_refusal why;
    if (const int status = read_tile_sheet(png.get(), png_size, pal.data.get(), sheet.get(), &why);
        status != tilesheet_ok)
        return report_refusal(command.sheet_path, status, why);
    std::vector<std::uint8_t> file;
    tile_block_counts counts{};
    if (encode_tile_sheet(sheet.get(), &file, &counts) != tilesheet_ok)
        return fail(exit_no_memory, command.out_path, "not enough memory for the tile block file");

    pending_output out{command.out_path, {}};
    if (const int code = open_pending(&out); code != exit_ok) return code;
    if (const int code =
            written(&out, std::fwrite(file.data(), 1, file.size(), out.file.fp.get()) == file.size());
        code != exit_ok)
        return code;
    if (const int code = commit(&out); code != exit_ok) return code;
    std::printf("%s: %s written, %zu bytes: %d subtiles stored, %d shared, %d empty\n",
                command.sheet_path.c_str(), command.out_path.c_str(), file.size(), counts.stored,
                counts.shared, counts.empty);
    return exit_ok;
}

int run_info(const tiles_command& command) {
    unpacked_file dat;
    if (const int code = read_input(command.dat_path, exit_dat, &dat); code != exit_ok) return code;
    tile_block_report report;
    switch (describe_tile_block_file(dat.data.get(), static_cast<std::int64_t>(dat.size), &report)) {
        case tilesheet_ok:
            break;
        case tilesheet_short_file:
            return fail(exit_dat, command.dat_path,
                        "not a tile block file: shorter than its offset table of 6144 bytes");
        default:
            return fail(exit_no_memory, command.dat_path, "not enough memory");
    }
    for (std::int32_t t = 0; t < tile_count; ++t) {
        const tile_subtiles& tile = report.tiles[t];
        std::printf("tile %3d: %d empty, %d stored, %d shared\n", t, tile.empty, tile.stored, tile.shared);
    }
    std::printf("%s: %lld bytes%s; subtiles: %d empty, %d stored, %d shared\n", command.dat_path.c_str(),
                static_cast<long long>(report.size), dat.was_packed ? " unpacked" : "", report.total.empty,
                report.total.stored, report.total.shared);
    if (report.size < tile_file_min_length)
        std::printf("shorter than 165888 bytes: the tile set refuses the file\n");
    std::printf("bytes no entry covers: %lld\n", static_cast<long long>(report.uncovered));
    std::printf("entries into the table or negative (read as empty), other than 0: %d\n", report.into_table);
    std::printf("entries past the end of the file: %d (%d of them cut by it)\n", report.past_end,
                report.cut_by_end);
    std::printf("entries overlapping another subtile: %d\n", report.overlapping);
    return exit_ok;
}

}  // namespace

int main(int argc, char** argv) {
    tiles_command command;
    std::string error;
    switch (parse_command(argc, argv, &command, &error)) {
        case parse_help:
            std::printf("%s", usage_text);
            return exit_ok;
        case parse_version:
            std::printf("dorvilek-tiles %s\n", DORVILEK_VERSION);
            return exit_ok;
        case parse_wrong:
            std::fprintf(stderr, "dorvilek-tiles: %s\n%s", error.c_str(), usage_text);
            return exit_usage;
        default:
            break;
    }
    switch (command.kind) {
        case command_kind::export_sheet:
            return run_export(command);
        case command_kind::import_sheet:
            return run_import(command);
        default:
            return run_info(command);
    }
}
