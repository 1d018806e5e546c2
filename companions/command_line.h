// How every companion program reads its command line and answers, so that they all behave like their
// neighbours on the system: `--help` and `--version` print to standard output and end with 0; a usage
// error prints one line that names what was wrong and one line "Try 'PROGRAM --help'." to standard error
// and ends with the program's usage code (1, or 2 for a program that answers like diff); `--` ends the
// options, so that an operand may start with '-'; `-` alone is an operand (standard input or output); a
// long option takes its value as `--name VALUE` or `--name=VALUE`, a short one as `-o VALUE`. Options and
// operands may come in any order. The walker below hands the arguments out one by one; the program
// decides what each option means.
#pragma once

#include <cstdint>
#include <string>

#include "dorvilek.h"

// What a program's parse_command gives: run, or answer as the three below say.
inline constexpr int command_run = 0;
inline constexpr int command_help = 1;
inline constexpr int command_version = 2;
inline constexpr int command_wrong = 3;  // the error says why

// A program's name and the exit codes of its answers.
struct program_codes {
    const char* program;
    int last_success;  // codes 0 to this are successes (diff's "same" and "different" are two)
    int usage;         // a wrong command line
    int write;         // an answer that cannot be written
    int no_memory;
};

// What a run ends with. Nothing is printed while it works: the outcome is printed once it is over.
struct program_outcome {
    int exit_code = 0;
    std::string output = {};  // for standard output
    std::string error = {};   // for standard error, after "PROGRAM: "
    std::string notice = {};  // for standard error, when standard output holds data
    int signal = 0;           // a signal stopped the run: raised again once everything is printed
};

// A failure about one file or picture: "SUBJECT: WHAT", and its exit code.
program_outcome program_failure(int exit_code, const std::string& subject, const std::string& what);

// Prints the outcome: the output on standard output, then the notice and the error on standard error,
// and raises the signal that stopped the run, so that the parent sees it as it would have without the
// clean-up. Gives the outcome's exit code, or the write code when a success's output could not be written.
int report_outcome(const program_codes& codes, const program_outcome& outcome);

// Answers --help (the usage text), --version and a wrong command line (`error`) as every program does,
// for a parse result other than command_run: the exit code.
int answer_command(const program_codes& codes, int parsed, const std::string& error, const char* usage_text);

// Runs the program's body and gives its exit code; memory that runs out anywhere in it (in any string or
// list, or so early that even raising the failure cannot be done) ends the run with "PROGRAM: not enough
// memory" and the program's code for it, never with an abort.
int run_guarded(const program_codes& codes, int (*body)(int argc, char** argv), int argc, char** argv);

// The arguments still to read.
struct command_line {
    int argc = 0;
    char** argv = nullptr;
    int next = 1;                // the index of the next argument
    bool options_ended = false;  // `--` was read: everything after it is an operand
};

// One argument as the walker hands it out.
struct command_argument {
    bool option = false;     // an option (starts with '-', is not `-`, came before `--`)
    std::string text;        // the operand, or the option's name without any `=VALUE`
    bool has_value = false;  // the option came as `--name=VALUE`
    std::string value;       // that value, or the one option_value took
};

// A walker over argv[first] to argv[argc - 1].
command_line start_command_line(int argc, char** argv, int first = 1);

// Fills `arg` with the next argument (a `--` is consumed, not handed out): false when none is left.
bool next_argument(command_line* line, command_argument* arg);

// Gives the option its value, from `--name=VALUE` or else the next argument (even one that starts with
// '-'): false when there is none.
bool option_value(command_line* line, command_argument* arg);

// Whether the option `long_name` (or `short_name`) stands before any `--`: for `--help` and `--version`,
// which programs answer wherever they stand, even on a line that is wrong otherwise.
bool asks_for(int argc, char** argv, const char* long_name, const char* short_name = nullptr);

// The error when `given` operands came for those named in `names` (as "MAPFILE DATFILE PALFILE"):
// "missing operand PALFILE (expected MAPFILE DATFILE PALFILE)", or with too many "extra operand 'TEXT'
// (...)", `extra` being the first operand too many.
std::string operand_count_error(int given, const char* names, const std::string& extra = "");

// Prints "PROGRAM: WHAT" and "Try 'PROGRAM --help'." on standard error: returns `usage_code`.
int usage_error(const char* program, const std::string& what, int usage_code);

// Prints an answer (the help, the version, any text the user asked for) on standard output and flushes
// it (write_answer, the output rule's): true when it was written whole; else "PROGRAM: standard output:
// cannot write: CAUSE" on standard error.
bool print_answer(const char* program, const std::string& text);

// The version line, "PROGRAM VERSION".
std::string version_text(const char* program);

// Option values, each read whole (anything more or less is refused with false, `out` unchanged).
// A decimal number from `min` to `max`.
bool parse_count_value(const std::string& text, std::int64_t min, std::int64_t max, std::int32_t* out);
// Levels "A" or "A:B" with A <= B, as --levels takes them.
bool parse_levels_value(const std::string& text, level_range* out);
// The key of a protected RNC file, 0 to 0xFFFF, decimal or 0x-prefixed hex, as --key takes it.
bool parse_key_value(const std::string& text, std::int32_t* key);

// Ends the process with "PROGRAM: not enough memory" and `code` when the runtime gives up (std::terminate):
// with memory so short that even raising the failure cannot be done, the run ends as any other lack of
// memory does rather than in an abort. Installed first thing in main.
void end_as_out_of_memory_on_terminate(const char* program, int code);
