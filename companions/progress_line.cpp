/*
 * Keeps one status line on stderr up to date from a background thread while the work goes on. The
 * working code changes the step and its count under the lock, and the painter reads them under the
 * same lock at each redraw. Stopping wakes the painter, joins it and then draws the closing line.
 */
#include "progress_line.h"

#include <unistd.h>

#include <cstdio>
#include <system_error>

namespace {

constexpr auto first_show = std::chrono::seconds(1);
constexpr auto redraw_every = std::chrono::milliseconds(200);

// Draws the line over the one before; the caller holds the lock.
void draw(progress_line* line, bool last) {
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - line->start).count();
    char tail[96];
    // A step whose total is zero or less shows only the elapsed time.
    if (line->total > 0)
        std::snprintf(tail, sizeof tail, " %lld of %lld, %.1f s", static_cast<long long>(line->done),
                      static_cast<long long>(line->total), seconds);
    else
        std::snprintf(tail, sizeof tail, ", %.1f s", seconds);
    std::string text = std::string(line->program) + ": " + line->what + tail;
    const std::size_t width = text.size();
    // Spaces over what is left of a longer line before.
    if (width < line->width) text.append(line->width - width, ' ');
    // The length without padding is kept: after 50 characters, a line of 40 gets 10 spaces, and
    // the next is measured against 40.
    line->width = width;
    std::fprintf(stderr, "\r%s%s", text.c_str(), last ? "\n" : "");
    std::fflush(stderr);
    line->shown = true;
}

void paint(progress_line* line) {
    std::unique_lock<std::mutex> held(line->lock);
    // The wait releases the lock, so steps can be recorded meanwhile; a run stopped within the
    // first second draws nothing.
    if (line->wake.wait_until(held, line->start + first_show, [line] { return line->stopping; })) return;
    while (!line->stopping) {
        draw(line, false);
        line->wake.wait_for(held, redraw_every, [line] { return line->stopping; });
    }
}

}  // namespace

progress_line::~progress_line() { stop_progress(this); }

bool start_progress(progress_line* line, const char* program) {
    line->program = program;
    line->start = std::chrono::steady_clock::now();
    if (isatty(STDERR_FILENO) == 0) return false;
    try {
        line->painter = std::thread(paint, line);
    } catch (const std::system_error&) {
        return false;  // no thread: the run goes on without its line
    }
    return true;
}

void progress_step(progress_line* line, const std::string& what, std::int64_t total) {
    const std::lock_guard<std::mutex> held(line->lock);
    line->what = what;
    line->done = 0;
    line->total = total;
}

void progress_advance(progress_line* line, std::int64_t count) {
    const std::lock_guard<std::mutex> held(line->lock);
    line->done += count;
}

void stop_progress(progress_line* line) {
    // Without a painter, or on a second call such as the destructor's, there is nothing to join.
    if (!line->painter.joinable()) return;
    {
        const std::lock_guard<std::mutex> held(line->lock);
        // Set under the lock, so the painter cannot miss it between testing the flag and going to
        // sleep.
        line->stopping = true;
    }
    line->wake.notify_all();
    line->painter.join();
    if (line->shown) draw(line, true);
}
