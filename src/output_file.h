// The one rule by which every program writes its output files, so that a failed or interrupted run
// never destroys what was there and never leaves debris:
//   - an absent or regular file is written as a temporary file beside it, renamed over it only when
//     every byte was written and the file closed; a symlink is followed to its final target, which is
//     replaced that way while the link stays;
//   - a character or block device, a FIFO or a socket is written straight into, with no temporary file;
//   - where no temporary file can be made beside the target (a read-only folder holding a writable
//     file), or the target has more than one hard link, the file is written in place, as a plain
//     create-or-truncate would;
//   - a directory or a symlink loop fails before anything is written.
// A folder (the web map) is published by the same rule: built as a temporary folder beside its target,
// its files created new inside it, renamed into place when complete; replacing an earlier folder swaps
// the two and removes the earlier one; a failed run removes the temporary folder.
// Temporary names are the target's name with ".tmp-XXXXXX", the name shortened to fit NAME_MAX.
// One signal set-up serves the whole process: temporary files are removed on SIGINT, SIGTERM and
// SIGHUP before the signal takes its default course, while a folder is being built the signal is
// noted (output_stop_signal) and the run removes the folder before it ends by the signal; a signal that
// the parent left ignored (nohup) stays ignored. SIGXFSZ is ignored, so that a file-size limit is an
// ordinary write failure (EFBIG).
// Null arguments: a null record gives output_cannot_open (opening) or output_write_failed (writing,
// committing), a null path output_cannot_open with EINVAL; discarding a null record does nothing.
#pragma once

#include <sys/types.h>
#include <sys/uio.h>

#include <cstddef>
#include <cstdio>
#include <string>

#include "fileio.h"

// Results of the output operations; on a failure the output's `error` holds the system's errno.
inline constexpr int output_ok = 0;
inline constexpr int output_cannot_open = 1;   // nothing was written, the target is as it was
inline constexpr int output_write_failed = 2;  // a write, the close or the rename failed
inline constexpr int output_earlier_left = 3;  // the folder is in place; the earlier one is left behind

// How an open output reaches its target.
enum class output_route {
    none,      // not open
    replace,   // a temporary file renamed over the target at commit
    in_place,  // the target itself, created or emptied when it was opened
    straight,  // a device, FIFO, socket or standard output, written sequentially
};

// Owns a file descriptor and closes it when it goes.
struct fd_owner {
    int fd = -1;
    fd_owner() = default;
    explicit fd_owner(int owned) : fd(owned) {}
    fd_owner(fd_owner&& other) noexcept : fd(other.fd) { other.fd = -1; }
    fd_owner& operator=(fd_owner&& other) noexcept;
    fd_owner(const fd_owner&) = delete;
    fd_owner& operator=(const fd_owner&) = delete;
    ~fd_owner();
    int get() const { return fd; }
};

// A temporary file that is removed unless it was renamed: its name also stands in the fixed table
// that the signal handler reads, for as long as the file exists.
struct temp_file_owner {
    std::string path;
    int slot = -1;
    temp_file_owner() = default;
    temp_file_owner(temp_file_owner&& other) noexcept;
    temp_file_owner& operator=(temp_file_owner&& other) noexcept;
    temp_file_owner(const temp_file_owner&) = delete;
    temp_file_owner& operator=(const temp_file_owner&) = delete;
    ~temp_file_owner();
};

// An output being written. Write through `fd` (write_output_file, write_output_vector) or through the
// stream of output_stream, not both. An output that goes without commit_output_file is discarded.
struct output_file {
    std::string path;    // the name as given
    std::string target;  // the file that receives the bytes at the end (a symlink's final target)
    output_route route = output_route::none;
    int error = 0;         // errno of the first failure
    bool created = false;  // written in place into a file that did not exist before
    temp_file_owner temp;  // set when the route is replace; destroyed after the descriptor
    fd_owner fd;           // open for writing: on the temporary file, the target or the device
    file_handle stream;    // made by output_stream on top of fd
    // The stream's writes seem to succeed after a failure, which waits in `error` for the commit: for
    // encoders (libpng's defaults) that would print a message of their own for a failed write.
    bool stream_defers_failures = false;
};

// Opens the output by the rule above: output_ok, or output_cannot_open with `error` set (the target
// is then untouched). Also sets up the signal handling, once per process.
[[nodiscard]] int open_output_file(const char* path, output_file* out);
// Standard output as an output written straight: output_ok, or output_cannot_open.
[[nodiscard]] int open_output_stdout(output_file* out);
// A program's OUTFILE argument: "-" is standard output, anything else a file opened as above.
[[nodiscard]] int open_output_argument(const char* argument, output_file* out);
// Writes every byte, retrying after signals and short writes: output_ok or output_write_failed.
[[nodiscard]] int write_output_file(output_file* out, const void* data, std::size_t size);
// Writes the buffers in order with as few system calls as they allow: output_ok or output_write_failed.
[[nodiscard]] int write_output_vector(output_file* out, const iovec* parts, int count);
// A stdio stream whose writes go to the output (failures land in `error`); null when none can be made.
// It stays the output's: commit_output_file or discard_output_file closes it.
std::FILE* output_stream(output_file* out);
// Flushes and closes the output and, for the replace route, renames the temporary file over the
// target: output_ok, or output_write_failed after any failed write, flush, close or rename, in which
// case the temporary file is gone and the target as it was.
[[nodiscard]] int commit_output_file(output_file* out);
// Flushes and closes the output without renaming it yet, so that a command writing several files can
// finish them all before any replaces its target: output_ok, or output_write_failed (the output is then
// discarded). commit_output_file renames it after.
[[nodiscard]] int close_output_file(output_file* out);
// Closes the output and removes its temporary file; the target keeps what it held (a target written
// in place or straight keeps what was written so far).
void discard_output_file(output_file* out);
// Whether the output is written into the file or device that this process's standard output is: a
// program then reports on standard error, never among its data.
bool output_is_standard_output(const output_file& out);
// Whether writing the argument would replace an existing regular file (one that is not this process's
// standard output), the case in which a program that keeps earlier work asks for --force first.
bool output_replaces_file(const char* argument);
// What a program says when it keeps an existing file that --force would replace.
inline constexpr const char* output_exists_text = "the file exists; add --force to replace it";
// The permissions a new file gets: 0666 less the umask the process had when it started.
mode_t new_file_mode();
// The permissions a new folder gets: 0777 less that umask.
mode_t new_folder_mode();

// A file named on a program's command line, written by the rule above and, where a run writes
// several, finished with the others before any is committed: it replaces its target only when
// committed, and one that goes uncommitted (a failure on the way, an early return) is discarded. Each
// operation gives output_ok, or output_cannot_open (opening) or output_write_failed with the file's
// `error` holding the errno, never 0; an output that failed is discarded at once, and a program only
// turns the status into its own outcome, with output_failure_text for the message.
struct pending_output_file {
    std::string path;   // the argument as given, for messages
    output_file file;   // write through output_stream(&file) where an encoder needs a stream
    bool open = false;  // opened and neither committed nor discarded yet
    pending_output_file() = default;
    pending_output_file(const pending_output_file&) = delete;
    pending_output_file& operator=(const pending_output_file&) = delete;
    ~pending_output_file();
};

// Opens the argument as open_output_argument does ("-" is standard output).
[[nodiscard]] int open_pending_output(const std::string& path, pending_output_file* out);
// Writes every byte, as write_output_file does.
[[nodiscard]] int write_pending_output(pending_output_file* out, const void* data, std::size_t size);
// A write that failed outside these operations (an encoder writing through the stream): discards the
// output and gives output_write_failed, the errno EIO where the stream noted none.
[[nodiscard]] int fail_pending_output(pending_output_file* out);
// Flushes and closes an open output, leaving its rename for the commit; one not open is left alone.
[[nodiscard]] int finish_pending_output(pending_output_file* out);
// Commits the output, as commit_output_file does (an output that is not open fails with EBADF).
[[nodiscard]] int commit_pending_output(pending_output_file* out);
// The whole of an output in one go: opened, `size` bytes written and committed; the first failure's
// status, or output_ok. *to_standard_output (when not null) tells whether it went to standard output,
// where a program's report must not follow it.
[[nodiscard]] int write_whole_pending_output(const std::string& path, const void* data, std::size_t size,
                                             pending_output_file* out, bool* to_standard_output);
// The message for an output that failed, without the file's name: "cannot create the file: CAUSE"
// after output_cannot_open, else "cannot write the file: CAUSE"; CAUSE is the errno's text, EIO's
// where there is none.
std::string output_failure_text(int status, int error);

// Creates a new file (never one that exists) and writes it in place; discarding it removes it. For the
// files of a folder that is published whole: output_ok, or output_cannot_open with `error` set.
[[nodiscard]] int open_output_new_file(const char* path, output_file* out);

// A folder being built beside its target, published whole by commit_output_folder.
struct output_folder {
    std::string path;         // the name as given, without trailing slashes
    std::string temp;         // the folder being built; empty when none
    bool replace = false;     // an earlier folder at `path` is replaced at commit
    int error = 0;            // errno of the first failure
    std::string error_path;   // where it happened, by the name the user gave
    std::string left_behind;  // output_earlier_left: where the earlier folder's remains are
    // Removes the earlier folder once swapped out, when set (a caller that can remove it on many
    // threads): 0, or the errno. Unset, the folder is removed here.
    int (*remove_earlier)(void* context, const std::string& path) = nullptr;
    void* remove_context = nullptr;
    output_folder() = default;
    output_folder(const output_folder&) = delete;
    output_folder& operator=(const output_folder&) = delete;
    ~output_folder();
};

// Makes the temporary folder beside `path`, with a new folder's permissions: output_ok, or
// output_cannot_open with `error` set and `error_path` the folder that could not take it. Whether `path`
// may be replaced is the caller's to check first. Also sets up the signal handling.
[[nodiscard]] int open_output_folder(const char* path, bool replace, output_folder* out);
// Makes folder `relative` (and those above it) inside the folder being built: 0, or the errno.
[[nodiscard]] int make_output_subfolder(const output_folder& folder, const std::string& relative);
// Opens file `relative` of the folder being built as a new file; the output's `path` is its name inside
// the folder the user named: as open_output_new_file.
[[nodiscard]] int open_output_in_folder(const output_folder& folder, const std::string& relative,
                                        output_file* out);
// Removes folder `relative` and everything in it from the folder being built: 0, or the errno.
[[nodiscard]] int remove_output_subfolder(const output_folder& folder, const std::string& relative);
// Gives file `relative` of the folder being built the bytes of the existing file `from`: a hard link to
// it, or where the file systems allow none, a new file with its bytes and modification time. 0, or
// the errno (ENOENT: `from` is not there).
[[nodiscard]] int link_output_in_folder(const output_folder& folder, const std::string& relative,
                                        const std::string& from);
// A path inside the folder being built, by the name the user gave (the path itself when it is not).
std::string output_folder_shown_name(const output_folder& folder, const std::string& path);
// The signal (SIGINT, SIGTERM, SIGHUP) that arrived while a folder was being built, or 0: the run should
// discard its folder and end by that signal.
int output_stop_signal();
// Renames the folder into place, swapping out and removing the earlier one when replacing: output_ok;
// output_write_failed with `error` and `error_path` (the temporary folder stays for discarding, the
// target is as it was); or output_earlier_left when the new folder is in place but the earlier one
// could not be wholly removed (`left_behind` names it).
[[nodiscard]] int commit_output_folder(output_folder* out);
// Removes the temporary folder and everything in it; the target is as it was.
void discard_output_folder(output_folder* out);

// What every companion program says when an output is one of its inputs.
inline constexpr const char* output_same_as_input_text =
    "the output would replace the input; name another OUTFILE";
// Writes a program's text answer (a report, --help, --version, --info) to the stream and flushes it: 0,
// or the errno of the failure, so that an answer lost to a full device fails the run.
int write_answer(std::FILE* stream, const std::string& text);
// The message for an answer that could not be written: "standard output: cannot write: CAUSE".
std::string answer_failure_text(int error);
