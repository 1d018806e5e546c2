/*
 * Walks a program's arguments, converts option values and turns the result of a run into printed
 * text and an exit code. A caller starts a command_line, pulls arguments with next_argument and
 * calls option_value right after an option that needs a value, because both advance the same
 * index. The value parsers write through their out pointer only once the whole text has been
 * accepted. run_guarded wraps a program's body: it installs the terminate handler first, then
 * turns allocation failures into a message and an exit code. The handler's program name and code
 * are the only mutable state kept at file scope.
 */
#include "command_line.h"

#include <unistd.h>

#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <new>
#include <stdexcept>

#include "output_file.h"

#ifndef DORVILEK_VERSION
#define DORVILEK_VERSION "unknown"
#endif

command_line start_command_line(int argc, char** argv, int first) {
    command_line line;
    line.argc = argc;
    line.argv = argv;
    line.next = first;
    return line;
}

bool next_argument(command_line* line, command_argument* arg) {
    *arg = command_argument{};
    while (line->next < line->argc) {
        const char* text = line->argv[line->next++];
        if (!line->options_ended && std::strcmp(text, "--") == 0) {
            // Only the first `--` is consumed; with the flag set, a second one is handed out as an
            // operand.
            line->options_ended = true;
            continue;
        }
        arg->text = text;
        arg->option = !line->options_ended && text[0] == '-' && text[1] != '\0';
        // Only long options carry `=VALUE`; `-o=x` stays one unknown option.
        const std::size_t equals = arg->text.find('=');
        // rfind with position 0 tests the prefix only. `--key=5` becomes text `--key` and value
        // `5`; `--key=` gives an empty value that still counts as given.
        if (arg->option && arg->text.rfind("--", 0) == 0 && equals != std::string::npos) {
            arg->value = arg->text.substr(equals + 1);
            arg->text.resize(equals);
            arg->has_value = true;
        }
        return true;
    }
    return false;
}

bool option_value(command_line* line, command_argument* arg) {
    if (arg->has_value) return true;
    if (line->next >= line->argc) return false;
    // Advancing the index keeps next_argument from handing the value out again. A `--` taken here
    // is a plain value and does not end the options.
    arg->value = line->argv[line->next++];
    arg->has_value = true;
    return true;
}

// Compares whole arguments without the walker, so `--help=x` does not match and no walker state
// changes.
bool asks_for(int argc, char** argv, const char* long_name, const char* short_name) {
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--") == 0) return false;
        if (std::strcmp(argv[i], long_name) == 0) return true;
        if (short_name != nullptr && std::strcmp(argv[i], short_name) == 0) return true;
    }
    return false;
}

std::string operand_count_error(int given, const char* names, const std::string& extra) {
    // The names are words separated by single spaces; the first one not given is the missing one.
    const std::string all = names;
    const std::string expected = all.find(' ') == std::string::npos ? "" : " (expected " + all + ")";
    std::size_t start = 0;
    int index = 0;
    // With given = 2 and "MAPFILE DATFILE PALFILE", start moves 0, 8, 16 and the word at index 2,
    // PALFILE, is reported. When given is at least the number of names, the loop runs out and the
    // operand is an extra one.
    while (start < all.size()) {
        std::size_t end = all.find(' ', start);
        if (end == std::string::npos) end = all.size();
        if (index == given) return "missing operand " + all.substr(start, end - start) + expected;
        start = end + 1;
        ++index;
    }
    return "extra operand '" + extra + "'" + expected;
}

int usage_error(const char* program, const std::string& what, int usage_code) {
    std::fprintf(stderr, "%s: %s\nTry '%s --help'.\n", program, what.c_str(), program);
    return usage_code;
}

bool print_answer(const char* program, const std::string& text) {
    const int error = write_answer(stdout, text);
    if (error == 0) return true;
    std::fprintf(stderr, "%s: %s\n", program, answer_failure_text(error).c_str());
    return false;
}

std::string version_text(const char* program) { return std::string(program) + " " + DORVILEK_VERSION + "\n"; }

bool parse_count_value(const std::string& text, std::int64_t min, std::int64_t max, std::int32_t* out) {
    if (text.empty()) return false;
    std::int64_t v = 0;
    for (const char ch : text) {
        if (ch < '0' || ch > '9') return false;
        v = v * 10 + (ch - '0');
        // Checking after each digit stops a long number early: with max at most INT32_MAX, v stays
        // far below the 64-bit limit and the final cast loses nothing.
        if (v > max) return false;
    }
    if (v < min) return false;
    *out = static_cast<std::int32_t>(v);
    return true;
}

// A single "5" gives 5 to 5. "2:" and ":7" fail because parse_count_value refuses empty text, and
// "1:2:3" fails on the second colon.
bool parse_levels_value(const std::string& text, level_range* out) {
    const std::size_t colon = text.find(':');
    std::int32_t first = 0, last = 0;
    if (colon == std::string::npos) {
        if (!parse_count_value(text, 0, INT32_MAX, &first)) return false;
        last = first;
    } else if (!parse_count_value(text.substr(0, colon), 0, INT32_MAX, &first) ||
               !parse_count_value(text.substr(colon + 1), 0, INT32_MAX, &last)) {
        return false;
    }
    if (first > last) return false;
    *out = {first, last};
    return true;
}

bool parse_key_value(const std::string& text, std::int32_t* key) {
    char* end = nullptr;
    errno = 0;
    const unsigned long v = std::strtoul(text.c_str(), &end, 0);
    // strtoul reports overflow only through errno, hence the reset above. It also accepts a minus
    // sign and wraps the result, and leaves *end at '\0' for empty text, so both need their own
    // test.
    if (errno != 0 || text.empty() || *end != '\0' || v > 0xFFFF || text[0] == '-') return false;
    *key = static_cast<std::int32_t>(v);
    return true;
}

namespace {
// A terminate handler takes no arguments, so these carry them. Only the pointer is stored: the
// name must stay valid until the process ends.
const char* terminating_program = "";
int terminating_code = 1;

[[noreturn]] void end_as_out_of_memory() {
    // Only what needs no memory: the message is written straight to the descriptor.
    const char tail[] = ": not enough memory\n";
    ssize_t ignored = write(STDERR_FILENO, terminating_program, std::strlen(terminating_program));
    ignored = write(STDERR_FILENO, tail, sizeof tail - 1);
    (void)ignored;
    // Ends at once, without running exit handlers or flushing stdio buffers.
    _exit(terminating_code);
}
}  // namespace

void end_as_out_of_memory_on_terminate(const char* program, int code) {
    terminating_program = program != nullptr ? program : "";
    terminating_code = code;
    std::set_terminate(end_as_out_of_memory);
}

program_outcome program_failure(int exit_code, const std::string& subject, const std::string& what) {
    program_outcome o;
    o.exit_code = exit_code;
    o.error = subject + ": " + what;
    return o;
}

int report_outcome(const program_codes& codes, const program_outcome& outcome) {
    const bool written = print_answer(codes.program, outcome.output);
    if (!outcome.notice.empty()) std::fputs(outcome.notice.c_str(), stderr);
    if (!outcome.error.empty()) std::fprintf(stderr, "%s: %s\n", codes.program, outcome.error.c_str());
    if (outcome.signal != 0) {
        // Death by a signal's default action does not flush stdio, so all streams are flushed
        // first. SIG_DFL then removes any handler that would catch the raised signal.
        std::fflush(nullptr);
        std::signal(outcome.signal, SIG_DFL);
        std::raise(outcome.signal);
    }
    // With last_success = 1, a failed write turns exit code 0 or 1 into codes.write, while 2 stays
    // 2 so that the original failure is not hidden.
    const bool success = outcome.exit_code >= 0 && outcome.exit_code <= codes.last_success;
    return !written && success ? codes.write : outcome.exit_code;
}

int answer_command(const program_codes& codes, int parsed, const std::string& error, const char* usage_text) {
    switch (parsed) {
        case command_help:
            return print_answer(codes.program, usage_text) ? 0 : codes.write;
        case command_version:
            return print_answer(codes.program, version_text(codes.program)) ? 0 : codes.write;
        default:
            return usage_error(codes.program, error, codes.usage);
    }
}

int run_guarded(const program_codes& codes, int (*body)(int argc, char** argv), int argc, char** argv) {
    end_as_out_of_memory_on_terminate(codes.program, codes.no_memory);
    // Started with so little memory that the runtime could not set aside its reserve for raising a
    // failure, the first exception would end in std::terminate: a first allocation larger than that
    // reserve tells, before anything is done.
    void* reserve_probe = std::malloc(std::size_t{256} << 10);
    if (reserve_probe != nullptr) {
        std::free(reserve_probe);
        try {
            // Both caught exceptions fall through to the message below, which a failed probe also
            // reaches; length_error covers a string or list asked to grow past its maximum size.
            return body(argc, argv);
        } catch (const std::bad_alloc&) {
        } catch (const std::length_error&) {
        }
    }
    std::fprintf(stderr, "%s: not enough memory\n", codes.program);
    return codes.no_memory;
}
