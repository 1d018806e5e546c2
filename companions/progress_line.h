// The progress line of a long run: on a terminal, a run that has gone on for a second shows one line on
// standard error, "PROGRAM: WHAT DONE of TOTAL, T s" (or "PROGRAM: WHAT, T s"), redrawn in place a few times
// a second until the run ends, when it is finished with a newline; a run that ends sooner shows nothing, and
// nothing at all is shown when standard error is not a terminal (a log, a pipe, the tests). A thread of its
// own draws it, so that a step that takes long in one call (reading a slow pipe, compressing) is seen as well
// as one that counts rows; the program only says which step it is in and how far it has come.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>

struct progress_line {
    std::mutex lock;
    std::condition_variable wake;  // the run ended
    std::thread painter;
    const char* program = "";
    std::chrono::steady_clock::time_point start;
    bool stopping = false;             // guarded by lock
    bool shown = false;                // guarded by lock: the line is on the screen
    std::string what;                  // guarded by lock: the step
    std::int64_t done = 0, total = 0;  // guarded by lock: the step's count, when it has one
    std::size_t width = 0;             // guarded by lock: the length of the line last drawn

    progress_line() = default;
    progress_line(const progress_line&) = delete;
    progress_line& operator=(const progress_line&) = delete;
    ~progress_line();
};

// Starts the line's clock, and its painter when standard error is a terminal: true when it will show.
bool start_progress(progress_line* line, const char* program);

// The step the run is in now, with the count of its units: "map.png: rows" of a picture's height, or
// "reading town.map" with `total` 0, a step without a count.
void progress_step(progress_line* line, const std::string& what, std::int64_t total = 0);

// `count` more units of the step are done.
void progress_advance(progress_line* line, std::int64_t count);

// Ends the line: its last state and a newline when it was shown; nothing else is drawn after.
void stop_progress(progress_line* line);
