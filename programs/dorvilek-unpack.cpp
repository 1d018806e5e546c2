// dorvilek-unpack: unpacks one RNC-compressed file. The program parses its command line, runs (read,
// unpack, write) and reports.
#include <cstdio>
#include <string>

#include "command_line.h"
#include "input_file.h"
#include "output_file.h"
#include "rnc.h"

namespace {

// Exit codes, one per failure.
constexpr int unpack_exit_ok = 0;
constexpr int unpack_exit_usage = 1;
constexpr int unpack_exit_cannot_read = 2;
constexpr int unpack_exit_not_rnc = 3;
constexpr int unpack_exit_truncated = 4;
constexpr int unpack_exit_packed_crc = 5;
constexpr int unpack_exit_unpacked_crc = 6;
constexpr int unpack_exit_key_needed = 7;
constexpr int unpack_exit_corrupt = 8;
// Two paths end in this code: an input over max_input, caught while reading, and the status
// rnc_too_large from the unpacking.
constexpr int unpack_exit_too_large = 9;
constexpr int unpack_exit_no_memory = 10;
constexpr int unpack_exit_cannot_write = 11;
constexpr int unpack_exit_same_file = 12;

// RNC input larger than this is refused before it is read.
constexpr std::uint64_t max_input = std::uint64_t{1} << 30;

const char* const program = "dorvilek-unpack";

const char* const usage_text =
    "Usage: dorvilek-unpack [--key KEY] INFILE OUTFILE\n"
    "Unpacks the RNC-compressed INFILE (methods 1 and 2) into OUTFILE.\n"
    "An INFILE of - is standard input, an OUTFILE of - standard output (the report then goes to\n"
    "standard error). -- ends the options.\n"
    "  --key KEY   the 16-bit key of a protected file, in decimal or as 0x...\n"
    "  --help      prints this text\n"
    "  --version   prints the version\n";

// Turns the status of a failed unpacking into this program's exit code. Any status without a case
// of its own, rnc_no_memory among them, comes out as unpack_exit_no_memory, and so would a
// success, so call it only after a failure.
int exit_for(int status) {
    switch (status) {
        case rnc_not_rnc:
            return unpack_exit_not_rnc;
        case rnc_truncated:
            return unpack_exit_truncated;
        case rnc_packed_crc_wrong:
            return unpack_exit_packed_crc;
        case rnc_unpacked_crc_wrong:
            return unpack_exit_unpacked_crc;
        case rnc_key_needed:
            return unpack_exit_key_needed;
        case rnc_corrupt:
            return unpack_exit_corrupt;
        case rnc_too_large:
            return unpack_exit_too_large;
        default:
            return unpack_exit_no_memory;
    }
}

// ---------------------------------------------------------------------------------------------------
// Parse: the command line into a command.

struct unpack_command {
    // Lies outside the 0 to 0xFFFF that --key takes, so a given key of 0 stays distinct from no
    // key.
    std::int32_t key = -1;  // none
    std::string in_path;
    std::string out_path;
};

// Fills the command from the arguments: one of the command_ results, with the reason in `error`.
int parse_command(int argc, char** argv, unpack_command* command, std::string* error) {
    // Help and version are looked for before the loop, so they are answered even when the operands
    // are missing or another option is wrong. With both given, help wins.
    if (asks_for(argc, argv, "--help", "-h")) return command_help;
    if (asks_for(argc, argv, "--version")) return command_version;
    const char* const operands = "INFILE OUTFILE";
    std::string files[2];
    int file_count = 0;
    command_line line = start_command_line(argc, argv);
    command_argument arg;
    while (next_argument(&line, &arg)) {
        if (arg.option && arg.text == "--key") {
            // The value has to be fetched here before arg.value is read below.
            if (!option_value(&line, &arg)) {
                *error = "--key needs a value";
                return command_wrong;
            }
            if (!parse_key_value(arg.value, &command->key)) {
                *error = "the key must be a number from 0 to 0xFFFF: " + arg.value;
                return command_wrong;
            }
        } else if (arg.option) {
            *error = "unknown option " + arg.text;
            return command_wrong;
        } else if (file_count == 2) {
            *error = operand_count_error(3, operands, arg.text);
            return command_wrong;
        } else {
            // A third operand was refused by the branch above, so file_count is 0 or 1 here and
            // the index stays inside files.
            files[file_count++] = arg.text;
        }
    }
    // Only too few operands get this far, 0 or 1 of them.
    if (file_count != 2) {
        *error = operand_count_error(file_count, operands);
        return command_wrong;
    }
    command->in_path = files[0];
    command->out_path = files[1];
    return command_run;
}

// ---------------------------------------------------------------------------------------------------
// Run: read, unpack, write. Nothing is printed until the report.

using outcome = program_outcome;
constexpr auto failure = program_failure;

outcome run(const unpack_command& command) {
    const char* in_path = command.in_path.c_str();
    const char* out_path = command.out_path.c_str();
    input_file in;
    const input_request request{input_packed, max_input, true, command.key};
    const int read_status = read_input(in_path, request, &in);
    // Running out of memory has two forms. When in.rnc_status is rnc_no_memory as well, the
    // unpacking ran out: that case passes this test and is reported further down with the RNC
    // text, though exit_for gives it the same exit code, 10.
    if (read_status == input_cannot_read || read_status == input_too_large ||
        (read_status == input_no_memory && in.rnc_status != rnc_no_memory)) {
        const int code = read_status == input_cannot_read ? unpack_exit_cannot_read
                         : read_status == input_too_large ? unpack_exit_too_large
                                                          : unpack_exit_no_memory;
        return failure(code, in_path, input_failure_text(read_status, in, "file", max_input));
    }
    // Comes before the output is opened, and before an RNC failure is reported: naming one file as
    // both INFILE and OUTFILE gives exit code 12 even when that file is not RNC.
    if (output_is_input(in, out_path))
        return failure(unpack_exit_same_file, out_path, output_same_as_input_text);
    if (read_status != input_ok)
        return failure(exit_for(in.rnc_status), in_path, rnc_status_text(in.rnc_status));

    output_file out;
    if (const int opened = open_output_argument(out_path, &out); opened != output_ok)
        return failure(unpack_exit_cannot_write, out_path, output_failure_text(opened, out.error));
    // The report must not land among the data when the output is this process's standard output.
    const bool to_stdout = output_is_standard_output(out);
    // The commit runs only after a complete write, and success is reported only after both. Either
    // failure gives the same exit code and wording, with the cause from out.error.
    if (write_output_file(&out, in.data, in.size) != output_ok || commit_output_file(&out) != output_ok)
        return failure(unpack_exit_cannot_write, out_path,
                       output_failure_text(output_write_failed, out.error));
    // A fresh outcome counts as success, so only the report is filled in, for example "a.rnc: RNC
    // method 2, 100 bytes packed, unpacked to a.bin: 250 bytes".
    outcome done;
    (to_stdout ? done.notice : done.output) =
        std::string(in_path) + ": RNC method " + std::to_string(in.packed.method) + ", " +
        std::to_string(in.packed.packed_size) + " bytes packed, unpacked to " + out_path + ": " +
        std::to_string(in.size) + " bytes\n";
    return done;
}

// The values go by position: success, usage, failed write, no memory. All four are plain ints, so
// swapping two would still compile.
const program_codes codes{program, unpack_exit_ok, unpack_exit_usage, unpack_exit_cannot_write,
                          unpack_exit_no_memory};

int run_program(int argc, char** argv) {
    unpack_command command;
    std::string error;
    const int parsed = parse_command(argc, argv, &command, &error);
    // The paths in command are set only when the result is command_run, so run must not be reached
    // with any other.
    if (parsed != command_run) return answer_command(codes, parsed, error, usage_text);
    return report_outcome(codes, run(command));
}

}  // namespace

int main(int argc, char** argv) { return run_guarded(codes, run_program, argc, argv); }
