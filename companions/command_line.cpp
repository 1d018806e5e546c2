#include "command_line.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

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
            line->options_ended = true;
            continue;
        }
        arg->text = text;
        arg->option = !line->options_ended && text[0] == '-' && text[1] != '\0';
        // Only long options carry `=VALUE`; `-o=x` stays one unknown option.
        const std::size_t equals = arg->text.find('=');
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
    arg->value = line->argv[line->next++];
    arg->has_value = true;
    return true;
}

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
