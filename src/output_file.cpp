#include "output_file.h"

#include <fcntl.h>
#include <limits.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <initializer_list>
#include <memory>
#include <new>
#include <system_error>
#include <utility>

namespace {

// As the kernel counts them before it gives ELOOP.
constexpr int max_symlink_hops = 40;
// The filesystem type of /proc, whose symlinks (/proc/self/fd/N) name open files, not paths.
constexpr long proc_filesystem = 0x9fa0;

// The table of temporary files that the signal handler removes. A slot is claimed while its name is
// being made and the file created, and armed once the file exists; the handler removes armed slots'
// files. A signal that finds a slot claimed cannot know whether its file exists yet, so it is left
// pending for the thread making the file, which ends the run by it once the file is armed (or failed).
constexpr int slot_free = 0;
constexpr int slot_claimed = 1;
constexpr int slot_armed = 2;
constexpr int temp_slot_count = 64;

struct temp_slot {
    std::atomic<int> state;
    char path[PATH_MAX];
};
static_assert(std::atomic<int>::is_always_lock_free, "the signal handler needs lock-free slots");
// Zero in the program image: set up at run time, each slot would touch a page of its own at start-up.
constinit temp_slot temp_slots[temp_slot_count]{};

int claim_slot() {
    for (int i = 0; i < temp_slot_count; ++i) {
        int expected = slot_free;
        if (temp_slots[i].state.compare_exchange_strong(expected, slot_claimed)) return i;
    }
    return -1;
}

void release_slot(int slot) {
    if (slot >= 0) temp_slots[slot].state.store(slot_free);
}

// Folders being built: a signal cannot remove a folder whose files other threads are writing, so
// while one is open the handler notes the signal and the run stops at its next check, removes the
// folder and ends by the signal itself (output_stop_signal).
std::atomic<int> folders_open{0};
std::atomic<int> stop_signal{0};
std::atomic<int> pending_signal{0};

// Removes the armed slots' files: whether a slot was still claimed.
bool remove_armed_files() {
    bool claimed = false;
    for (temp_slot& slot : temp_slots) {
        const int state = slot.state.load();
        if (state == slot_armed) unlink(slot.path);
        claimed = claimed || state == slot_claimed;
    }
    return claimed;
}

// Async-signal-safe: unlink, atomics, signal and raise only.
extern "C" void remove_temp_files_and_reraise(int sig) {
    // The interrupted code may be about to read errno.
    const int saved_errno = errno;
    if (remove_armed_files()) {
        pending_signal.store(sig);
        // A slot armed between the two looks was seen by neither its maker nor the first look.
        if (remove_armed_files()) {
            errno = saved_errno;
            return;
        }
    }
    if (folders_open.load() > 0) {
        int none = 0;
        stop_signal.compare_exchange_strong(none, sig);
        errno = saved_errno;
        return;
    }
    signal(sig, SIG_DFL);
    raise(sig);  // delivered with the default action as soon as the handler returns
}

// After its slot is armed or given up: the signal that came meanwhile, if any, takes its course now.
void take_pending_signal() {
    if (const int sig = pending_signal.exchange(0); sig != 0) remove_temp_files_and_reraise(sig);
}

// The one signal set-up of the process, made when its first output is opened: SIGINT, SIGTERM and
// SIGHUP clean up, SIGXFSZ fails the write instead of killing the run.
void prepare_process() {
    static const bool prepared = [] {
        struct sigaction ignore {};
        ignore.sa_handler = SIG_IGN;
        sigaction(SIGXFSZ, &ignore, nullptr);
        struct sigaction cleanup {};
        cleanup.sa_handler = remove_temp_files_and_reraise;
        sigemptyset(&cleanup.sa_mask);
        for (const int sig : {SIGINT, SIGTERM, SIGHUP}) sigaddset(&cleanup.sa_mask, sig);
        for (const int sig : {SIGINT, SIGTERM, SIGHUP}) {
            struct sigaction old {};
            // A signal the parent ignores (nohup, a script's background job) stays ignored; a handler
            // of the program's own stays.
            if (sigaction(sig, nullptr, &old) != 0 || (old.sa_flags & SA_SIGINFO) != 0 ||
                old.sa_handler != SIG_DFL) {
                continue;
            }
            sigaction(sig, &cleanup, nullptr);
        }
        return true;
    }();
    (void)prepared;
}

// umask() cannot be read without being set, which would race with threads creating files, so the
// mask is taken once when the program starts, from /proc where it can be read without a change.
mode_t read_startup_umask() {
    if (std::FILE* fp = std::fopen("/proc/self/status", "re")) {
        char line[256];
        unsigned mask = 0;
        bool found = false;
        while (!found && std::fgets(line, sizeof line, fp) != nullptr)
            found = std::sscanf(line, "Umask: %o", &mask) == 1;
        std::fclose(fp);
        if (found) return static_cast<mode_t>(mask & 0777);
    }
    const mode_t mask = umask(0);
    umask(mask);
    return mask;
}

const mode_t startup_umask = read_startup_umask();

int fail_open(output_file* out, int error) {
    out->error = error;
    errno = error;
    return output_cannot_open;
}

void note_failure(output_file* out, int error) {
    if (out->error == 0) out->error = error != 0 ? error : EIO;
}

std::string folder_of(const std::string& path) {
    const std::size_t slash = path.rfind('/');
    return slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
}

// The name of a temporary file or folder beside `target`: its name with `tag` (".tmp-XXXXXX", the X's for
// mkstemp) appended, the target's own name shortened as far as needed to keep within NAME_MAX.
std::string temporary_name_beside(const std::string& target, const char* tag) {
    const std::string folder = folder_of(target);
    std::string name = target.substr(folder.size());
    const std::size_t tag_size = std::strlen(tag);
    if (name.size() + tag_size > NAME_MAX) name.resize(NAME_MAX - tag_size);
    return folder + name + tag;
}

// Where a name leads once its symlinks are followed.
struct resolved_name {
    std::string name;      // the final name: not a symlink, or a symlink of /proc
    bool exists = false;   // `info` holds the final name's own status
    bool in_proc = false;  // a symlink of /proc: only the kernel can follow it
    struct stat info {};
};

// Follows the name's symlinks one by one, so that the final target is known even when it does not
// exist yet (a dangling symlink creates its target): 0, or the errno that stops it.
int resolve_name(const std::string& path, resolved_name* out) {
    std::string name = path;
    for (int hop = 0; hop <= max_symlink_hops; ++hop) {
        struct stat info {};
        if (lstat(name.c_str(), &info) != 0) {
            if (errno != ENOENT) return errno;
            out->name = name;
            return 0;
        }
        if (!S_ISLNK(info.st_mode)) {
            out->name = name;
            out->exists = true;
            out->info = info;
            return 0;
        }
        const std::string folder = folder_of(name);
        struct statfs fs {};
        if (statfs(folder.empty() ? "." : folder.c_str(), &fs) == 0 && fs.f_type == proc_filesystem) {
            out->name = name;
            out->in_proc = true;
            return 0;
        }
        char link[PATH_MAX];
        const ssize_t length = readlink(name.c_str(), link, sizeof link);
        if (length < 0) return errno;
        if (static_cast<std::size_t>(length) >= sizeof link) return ENAMETOOLONG;
        const std::string to(link, static_cast<std::size_t>(length));
        name = to[0] == '/' ? to : folder + to;
    }
    return ELOOP;
}

// The descriptor N when the name is /proc/self/fd/N of this process, else -1.
int own_descriptor(const std::string& name) {
    const std::size_t slash = name.rfind('/');
    const std::string number = name.substr(slash + 1);
    if (slash == std::string::npos || number.empty() || number.size() > 9 ||
        number.find_first_not_of("0123456789") != std::string::npos) {
        return -1;
    }
    struct stat folder {
    }, own{};
    if (stat(name.substr(0, slash).c_str(), &folder) != 0 || stat("/proc/self/fd", &own) != 0 ||
        folder.st_dev != own.st_dev || folder.st_ino != own.st_ino) {
        return -1;
    }
    return std::atoi(number.c_str());
}

// A writable duplicate of one of the process's descriptors, written at its own position (an
// OUTFILE of /dev/stdout appends where the shell said >>).
int duplicate_for_writing(int fd, output_file* out) {
    const int flags = fcntl(fd, F_GETFL);
    if (flags < 0) return fail_open(out, errno);
    if ((flags & O_ACCMODE) == O_RDONLY) return fail_open(out, EBADF);
    const int copy = fcntl(fd, F_DUPFD_CLOEXEC, 3);
    if (copy < 0) return fail_open(out, errno);
    out->fd = fd_owner(copy);
    out->route = output_route::straight;
    return output_ok;
}

int connect_socket(const std::string& name) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (name.size() >= sizeof address.sun_path) {
        errno = ENAMETOOLONG;
        return -1;
    }
    std::memcpy(address.sun_path, name.c_str(), name.size() + 1);
    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    if (connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        const int error = errno;
        close(fd);
        errno = error;
        return -1;
    }
    return fd;
}

// Devices, FIFOs and sockets are written into as they are: no temporary file, no rename.
int open_straight(const std::string& name, bool socket, output_file* out) {
    const int fd = socket ? connect_socket(name) : open(name.c_str(), O_WRONLY | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) return fail_open(out, errno);
    out->fd = fd_owner(fd);
    out->route = output_route::straight;
    return output_ok;
}

// The target itself, as a plain create-or-truncate opens it.
int open_in_place(const std::string& name, bool exists, output_file* out) {
    const int flags = O_WRONLY | O_CREAT | O_TRUNC | O_NOCTTY | O_CLOEXEC;
    const int fd = open(name.c_str(), exists ? flags & ~O_CREAT : flags, 0666);
    if (fd < 0) return fail_open(out, errno);
    out->fd = fd_owner(fd);
    out->route = output_route::in_place;
    out->created = !exists;
    return output_ok;
}

// Makes the temporary file beside the target: 0, or the errno of the failure.
int make_temp_beside(const std::string& target, output_file* out) {
    std::string name = temporary_name_beside(target, ".tmp-XXXXXX");
    if (name.size() >= PATH_MAX) return ENAMETOOLONG;
    // Without a free slot the file is still made, only a signal would leave it behind.
    const int slot = claim_slot();
    char* buffer = slot >= 0 ? temp_slots[slot].path : name.data();
    if (slot >= 0) std::memcpy(buffer, name.c_str(), name.size() + 1);
    const int fd = mkostemp(buffer, O_CLOEXEC);
    if (fd < 0) {
        const int error = errno;
        release_slot(slot);
        take_pending_signal();
        return error;
    }
    if (slot >= 0) {
        name = buffer;
        temp_slots[slot].state.store(slot_armed);
        take_pending_signal();
    }
    out->temp.path = name;
    out->temp.slot = slot;
    out->fd = fd_owner(fd);
    return 0;
}

// Errors of making the temporary file after which the target is written in place instead: the folder
// cannot take a new file, or the name would be too long.
bool write_in_place_instead(int error) {
    return error == EACCES || error == EPERM || error == EROFS || error == ENAMETOOLONG;
}

// A sticky folder (/tmp) lets only the owner replace a file, even one that others may write.
bool sticky_folder_forbids_rename(const std::string& target, const struct stat& file) {
    const uid_t me = geteuid();
    if (me == 0 || file.st_uid == me) return false;
    const std::string folder = folder_of(target);
    struct stat info {};
    if (stat(folder.empty() ? "." : folder.c_str(), &info) != 0) return true;
    return (info.st_mode & S_ISVTX) != 0 && info.st_uid != me;
}

int open_regular(const std::string& name, output_file* out) {
    // Opened first without truncation: a file this user may not write fails here, before anything
    // else happens, as a plain create would; a file of other links is written through this descriptor.
    fd_owner existing(open(name.c_str(), O_WRONLY | O_NOCTTY | O_CLOEXEC | O_NONBLOCK));
    struct stat info {};
    if (existing.get() < 0 || fstat(existing.get(), &info) != 0) return fail_open(out, errno);
    fcntl(existing.get(), F_SETFL, fcntl(existing.get(), F_GETFL) & ~O_NONBLOCK);
    if (!S_ISREG(info.st_mode)) {  // replaced by a device or FIFO since it was looked at
        out->fd = std::move(existing);
        out->route = output_route::straight;
        return output_ok;
    }
    const auto in_place = [&]() {
        if (ftruncate(existing.get(), 0) != 0) return fail_open(out, errno);
        out->fd = std::move(existing);
        out->route = output_route::in_place;
        return output_ok;
    };
    if (info.st_nlink > 1 || sticky_folder_forbids_rename(name, info)) return in_place();
    const int error = make_temp_beside(name, out);
    if (error != 0) return write_in_place_instead(error) ? in_place() : fail_open(out, error);
    // The replacement keeps the old file's owner and group where this user may set them, then its
    // mode (a change of owner would clear set-id bits set before it).
    const int fd = out->fd.get();
    if (fchown(fd, info.st_uid, info.st_gid) != 0 && fchown(fd, static_cast<uid_t>(-1), info.st_gid) != 0) {
        // Kept by whoever writes it: the same as a file this user creates.
    }
    fchmod(fd, info.st_mode & 07777);
    out->route = output_route::replace;
    return output_ok;
}

// The route for a name that /proc resolves: a descriptor of this process is written at its own
// position; anything else the kernel reaches is written in place or straight.
int open_through_proc(const std::string& name, output_file* out) {
    const int own = own_descriptor(name);
    if (own >= 0) return duplicate_for_writing(own, out);
    struct stat info {};
    if (stat(name.c_str(), &info) != 0) {
        if (errno == ENOENT) return open_in_place(name, false, out);
        return fail_open(out, errno);
    }
    if (S_ISDIR(info.st_mode)) return fail_open(out, EISDIR);
    if (S_ISREG(info.st_mode)) return open_in_place(name, true, out);
    return open_straight(name, S_ISSOCK(info.st_mode), out);
}

// The cookie stream's write: every byte through write_output_file; 0 tells stdio it failed.
ssize_t stream_write(void* cookie, const char* data, std::size_t size) {
    auto* out = static_cast<output_file*>(cookie);
    const bool written = write_output_file(out, data, size) == output_ok;
    return written || out->stream_defers_failures ? static_cast<ssize_t>(size) : 0;
}

// The descriptor belongs to the output, not to the stream.
int stream_close(void*) { return 0; }

}  // namespace

fd_owner& fd_owner::operator=(fd_owner&& other) noexcept {
    if (this != &other) {
        if (fd >= 0) close(fd);
        fd = other.fd;
        other.fd = -1;
    }
    return *this;
}

fd_owner::~fd_owner() {
    if (fd >= 0) close(fd);
}

temp_file_owner::temp_file_owner(temp_file_owner&& other) noexcept
    : path(std::move(other.path)), slot(other.slot) {
    other.path.clear();
    other.slot = -1;
}

temp_file_owner& temp_file_owner::operator=(temp_file_owner&& other) noexcept {
    if (this != &other) {
        if (!path.empty()) unlink(path.c_str());
        release_slot(slot);
        path = std::move(other.path);
        slot = other.slot;
        other.path.clear();
        other.slot = -1;
    }
    return *this;
}

temp_file_owner::~temp_file_owner() {
    if (!path.empty()) unlink(path.c_str());
    release_slot(slot);
}

bool output_replaces_file(const char* argument) {
    if (argument == nullptr || std::strcmp(argument, "-") == 0) return false;
    struct stat target {
    }, standard{};
    if (stat(argument, &target) != 0 || !S_ISREG(target.st_mode)) return false;
    return fstat(STDOUT_FILENO, &standard) != 0 || standard.st_dev != target.st_dev ||
           standard.st_ino != target.st_ino;
}

bool output_is_standard_output(const output_file& out) {
    struct stat mine {
    }, standard{};
    if (out.fd.get() < 0 || fstat(out.fd.get(), &mine) != 0 || fstat(STDOUT_FILENO, &standard) != 0)
        return false;
    // A replacement is a new file and never the standard output itself.
    return out.route != output_route::replace && mine.st_dev == standard.st_dev &&
           mine.st_ino == standard.st_ino;
}

mode_t new_file_mode() { return 0666 & ~startup_umask; }

mode_t new_folder_mode() { return 0777 & ~startup_umask; }

int open_output_file(const char* path, output_file* out) {
    if (out == nullptr) return output_cannot_open;
    discard_output_file(out);
    out->error = 0;
    prepare_process();
    if (path == nullptr) return fail_open(out, EINVAL);
    if (*path == '\0') return fail_open(out, ENOENT);
    out->path = path;
    resolved_name where;
    if (const int error = resolve_name(out->path, &where); error != 0) return fail_open(out, error);
    out->target = where.name;
    if (where.in_proc) return open_through_proc(where.name, out);
    if (!where.exists) {
        const int error = make_temp_beside(where.name, out);
        if (error != 0) return open_in_place(where.name, false, out);
        fchmod(out->fd.get(), new_file_mode());
        out->route = output_route::replace;
        return output_ok;
    }
    if (S_ISDIR(where.info.st_mode)) return fail_open(out, EISDIR);
    if (S_ISREG(where.info.st_mode)) return open_regular(where.name, out);
    return open_straight(where.name, S_ISSOCK(where.info.st_mode), out);
}

int open_output_stdout(output_file* out) {
    if (out == nullptr) return output_cannot_open;
    discard_output_file(out);
    out->error = 0;
    prepare_process();
    // One character each: g++ 12 at -O3 sees a false overlap in assigning a literal here.
    out->path.assign(1, '-');
    out->target.assign(1, '-');
    return duplicate_for_writing(STDOUT_FILENO, out);
}

int open_output_argument(const char* argument, output_file* out) {
    if (argument != nullptr && std::strcmp(argument, "-") == 0) return open_output_stdout(out);
    return open_output_file(argument, out);
}

int write_output_file(output_file* out, const void* data, std::size_t size) {
    if (out == nullptr) return output_write_failed;
    if (out->fd.get() < 0) note_failure(out, EBADF);
    if (out->error != 0) return output_write_failed;
    const auto* next = static_cast<const char*>(data);
    while (size > 0) {
        const ssize_t written = write(out->fd.get(), next, std::min<std::size_t>(size, SSIZE_MAX));
        if (written < 0 && errno == EINTR) continue;
        if (written <= 0) {
            note_failure(out, written < 0 ? errno : EIO);
            return output_write_failed;
        }
        next += written;
        size -= static_cast<std::size_t>(written);
    }
    return output_ok;
}

int write_output_vector(output_file* out, const iovec* parts, int count) {
    if (out == nullptr) return output_write_failed;
    if (out->fd.get() < 0) note_failure(out, EBADF);
    if (out->error != 0) return output_write_failed;
    constexpr int batch_parts = 64;
    constexpr std::size_t batch_limit = std::size_t{1} << 30;  // far below SSIZE_MAX
    int index = 0;
    std::size_t offset = 0;  // bytes of parts[index] already written
    while (true) {
        iovec batch[batch_parts];
        int used = 0;
        std::size_t total = 0;
        for (int i = index; i < count && used < batch_parts && total < batch_limit; ++i) {
            const std::size_t skip = i == index ? offset : 0;
            const std::size_t length = std::min(parts[i].iov_len - skip, batch_limit - total);
            if (length == 0) continue;
            batch[used++] = {static_cast<char*>(parts[i].iov_base) + skip, length};
            total += length;
        }
        if (used == 0) return output_ok;
        ssize_t written = writev(out->fd.get(), batch, used);
        if (written < 0 && errno == EINTR) continue;
        if (written <= 0) {
            note_failure(out, written < 0 ? errno : EIO);
            return output_write_failed;
        }
        auto left = static_cast<std::size_t>(written);
        while (left > 0) {
            const std::size_t rest = parts[index].iov_len - offset;
            if (left < rest) {
                offset += left;
                left = 0;
            } else {
                left -= rest;
                ++index;
                offset = 0;
            }
        }
    }
}

std::FILE* output_stream(output_file* out) {
    if (out == nullptr || out->fd.get() < 0) return nullptr;
    if (out->stream) return out->stream.get();
    const cookie_io_functions_t io{nullptr, stream_write, nullptr, stream_close};
    out->stream.reset(fopencookie(out, "wb", io));
    if (out->stream) std::setvbuf(out->stream.get(), nullptr, _IOFBF, std::size_t{64} << 10);
    return out->stream.get();
}

namespace {

// Flushes the stream and closes the descriptor, noting the first failure.
void flush_and_close(output_file* out) {
    if (out->stream) {
        std::FILE* stream = out->stream.release();
        const bool flushed = std::fflush(stream) == 0 && std::ferror(stream) == 0;
        if (!flushed) note_failure(out, errno);
        std::fclose(stream);
    }
    if (out->error == 0 && out->fd.get() >= 0) {
        const int fd = std::exchange(out->fd.fd, -1);
        // After a close interrupted by a signal the descriptor is gone on Linux; the data is not lost.
        if (close(fd) != 0 && errno != EINTR) note_failure(out, errno);
    }
}

int fail_and_discard(output_file* out) {
    const int error = out->error;
    discard_output_file(out);
    out->error = error;
    errno = error;
    return output_write_failed;
}

}  // namespace

int close_output_file(output_file* out) {
    if (out == nullptr) return output_write_failed;
    if (out->route == output_route::none) note_failure(out, EBADF);
    flush_and_close(out);
    return out->error != 0 ? fail_and_discard(out) : output_ok;
}

int commit_output_file(output_file* out) {
    if (out == nullptr) return output_write_failed;
    if (out->route == output_route::none) note_failure(out, EBADF);
    flush_and_close(out);
    if (out->error == 0 && out->route == output_route::replace &&
        rename(out->temp.path.c_str(), out->target.c_str()) != 0) {
        note_failure(out, errno);
    }
    if (out->error != 0) return fail_and_discard(out);
    // Renamed: the name no longer belongs to the temporary file.
    release_slot(out->temp.slot);
    out->temp.slot = -1;
    out->temp.path.clear();
    out->route = output_route::none;
    out->created = false;
    return output_ok;
}

void discard_output_file(output_file* out) {
    if (out == nullptr) return;
    if (out->stream) std::fclose(out->stream.release());
    out->fd = fd_owner();
    // A file this output created in place is its own debris.
    if (out->created && out->route == output_route::in_place) unlink(out->target.c_str());
    out->created = false;
    out->temp = temp_file_owner();
    out->route = output_route::none;
}

pending_output_file::~pending_output_file() {
    if (open) discard_output_file(&file);
}

int open_pending_output(const std::string& path, pending_output_file* out) {
    if (out == nullptr) return output_cannot_open;
    out->path = path;
    out->open = false;
    const int opened = open_output_argument(path.c_str(), &out->file);
    out->open = opened == output_ok;
    return opened;
}

int write_pending_output(pending_output_file* out, const void* data, std::size_t size) {
    if (out == nullptr) return output_write_failed;
    if (write_output_file(&out->file, data, size) != output_ok) return fail_pending_output(out);
    return output_ok;
}

int fail_pending_output(pending_output_file* out) {
    if (out == nullptr) return output_write_failed;
    note_failure(&out->file, out->file.error);
    discard_output_file(&out->file);
    out->open = false;
    errno = out->file.error;
    return output_write_failed;
}

int finish_pending_output(pending_output_file* out) {
    if (out == nullptr) return output_write_failed;
    if (!out->open) return output_ok;
    if (close_output_file(&out->file) != output_ok) {
        // close_output_file has discarded it.
        out->open = false;
        return output_write_failed;
    }
    return output_ok;
}

int commit_pending_output(pending_output_file* out) {
    if (out == nullptr) return output_write_failed;
    // Committed or failed, it is no longer this record's to discard.
    out->open = false;
    return commit_output_file(&out->file);
}

int write_whole_pending_output(const std::string& path, const void* data, std::size_t size,
                               pending_output_file* out, bool* to_standard_output) {
    if (out == nullptr) return output_write_failed;
    if (const int status = open_pending_output(path, out); status != output_ok) return status;
    if (const int status = write_pending_output(out, data, size); status != output_ok) return status;
    if (to_standard_output != nullptr) *to_standard_output = output_is_standard_output(out->file);
    return commit_pending_output(out);
}

std::string output_failure_text(int status, int error) {
    const char* what = status == output_cannot_open ? "cannot create the file: " : "cannot write the file: ";
    return what + std::string(std::strerror(error != 0 ? error : EIO));
}

namespace {

int fail_folder(output_folder* out, const std::string& where, int error) {
    if (out->error == 0) {
        out->error = error != 0 ? error : EIO;
        out->error_path = where;
    }
    errno = out->error;
    return output_write_failed;
}

std::string without_trailing_slashes(std::string path) {
    while (path.size() > 1 && path.back() == '/') path.pop_back();
    return path;
}

// Removes a folder and everything in it: 0, or the errno of the first thing that could not be removed.
int remove_tree(const std::string& path) {
    std::error_code failed;
    std::filesystem::remove_all(path, failed);
    return failed ? (failed.value() != 0 ? failed.value() : EIO) : 0;
}

}  // namespace

output_folder::~output_folder() { discard_output_folder(this); }

int open_output_folder(const char* path, bool replace, output_folder* out) {
    if (out == nullptr) return output_cannot_open;
    discard_output_folder(out);
    out->error = 0;
    out->error_path.clear();
    prepare_process();
    if (path == nullptr || *path == '\0') {
        out->error = path == nullptr ? EINVAL : ENOENT;
        errno = out->error;
        return output_cannot_open;
    }
    out->path = without_trailing_slashes(path);
    out->replace = replace;
    std::string temp = temporary_name_beside(out->path, ".tmp-XXXXXX");
    // Counted before the folder exists, so that no signal finds it unaccounted for.
    folders_open.fetch_add(1);
    if (mkdtemp(temp.data()) == nullptr) {
        folders_open.fetch_sub(1);
        out->error = errno;
        out->error_path = out->path;  // the name the user gave, never the temporary one
        errno = out->error;
        return output_cannot_open;
    }
    out->temp = temp;
    // mkdtemp makes the folder private; give it the permissions a new folder would have.
    chmod(out->temp.c_str(), new_folder_mode());
    return output_ok;
}

int make_output_subfolder(const output_folder& folder, const std::string& relative) {
    if (folder.temp.empty()) return EBADF;
    std::error_code failed;
    std::filesystem::create_directories(folder.temp + "/" + relative, failed);
    return failed ? (failed.value() != 0 ? failed.value() : EIO) : 0;
}

int remove_output_subfolder(const output_folder& folder, const std::string& relative) {
    if (folder.temp.empty() || relative.empty()) return EBADF;
    return remove_tree(folder.temp + "/" + relative);
}

namespace {

// The copy of link_output_in_folder: 0, or the errno.
int copy_into_folder(const output_folder& folder, const std::string& relative, const std::string& from) {
    const fd_owner in(open(from.c_str(), O_RDONLY | O_NOCTTY | O_CLOEXEC));
    if (in.get() < 0) return errno;
    struct stat st {};
    if (fstat(in.get(), &st) != 0) return errno;
    if (!S_ISREG(st.st_mode)) return EINVAL;
    output_file out;
    if (open_output_in_folder(folder, relative, &out) != output_ok) return out.error;
    static constexpr std::size_t chunk = 64 * 1024;
    std::unique_ptr<std::uint8_t[]> buffer(new (std::nothrow) std::uint8_t[chunk]);
    if (!buffer) return ENOMEM;
    for (;;) {
        const ssize_t got = read(in.get(), buffer.get(), chunk);
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) return errno;
        if (got == 0) break;
        if (write_output_file(&out, buffer.get(), static_cast<std::size_t>(got)) != output_ok)
            return out.error;
    }
    const timespec times[2] = {st.st_atim, st.st_mtim};
    if (futimens(out.fd.get(), times) != 0) return errno;
    if (commit_output_file(&out) != output_ok) return out.error != 0 ? out.error : EIO;
    return 0;
}

}  // namespace

int link_output_in_folder(const output_folder& folder, const std::string& relative, const std::string& from) {
    if (folder.temp.empty()) return EBADF;
    if (link(from.c_str(), (folder.temp + "/" + relative).c_str()) == 0) return 0;
    const int error = errno;
    // Another file system, one without hard links, or a file with as many links as it may have.
    if (error != EXDEV && error != EPERM && error != EMLINK && error != ENOTSUP && error != EOPNOTSUPP)
        return error;
    return copy_into_folder(folder, relative, from);
}

int open_output_new_file(const char* path, output_file* out) {
    if (out == nullptr) return output_cannot_open;
    discard_output_file(out);
    out->error = 0;
    prepare_process();
    if (path == nullptr) return fail_open(out, EINVAL);
    out->path = path;
    out->target = path;
    const int fd = open(path, O_WRONLY | O_CREAT | O_EXCL | O_NOCTTY | O_CLOEXEC, 0666);
    if (fd < 0) return fail_open(out, errno);
    out->fd = fd_owner(fd);
    out->route = output_route::in_place;
    out->created = true;
    return output_ok;
}

int open_output_in_folder(const output_folder& folder, const std::string& relative, output_file* out) {
    if (out == nullptr) return output_cannot_open;
    if (folder.temp.empty()) return fail_open(out, EBADF);
    const int opened = open_output_new_file((folder.temp + "/" + relative).c_str(), out);
    // Messages name the file as it will be, inside the folder the user named.
    out->path = folder.path + "/" + relative;
    return opened;
}

std::string output_folder_shown_name(const output_folder& folder, const std::string& path) {
    if (folder.temp.empty() || path.compare(0, folder.temp.size(), folder.temp) != 0) return path;
    if (path.size() > folder.temp.size() && path[folder.temp.size()] != '/') return path;
    return folder.path + path.substr(folder.temp.size());
}

int output_stop_signal() { return stop_signal.load(); }

int commit_output_folder(output_folder* out) {
    if (out == nullptr) return output_write_failed;
    if (out->temp.empty()) return fail_folder(out, out->path, EBADF);
    if (out->error != 0) return output_write_failed;
    if (stop_signal.load() != 0) return fail_folder(out, out->path, EINTR);
    if (!out->replace) {
        // Never onto a folder made meanwhile: a plain rename would replace an empty one.
        int renamed = renameat2(AT_FDCWD, out->temp.c_str(), AT_FDCWD, out->path.c_str(), RENAME_NOREPLACE);
        if (renamed != 0 && (errno == EINVAL || errno == ENOSYS))
            renamed = rename(out->temp.c_str(), out->path.c_str());  // a file system without the flag
        if (renamed != 0) return fail_folder(out, out->path, errno);
        out->temp.clear();
        folders_open.fetch_sub(1);
        return output_ok;
    }
    // The earlier folder is swapped out in one step where the file system can, else moved aside.
    if (renameat2(AT_FDCWD, out->temp.c_str(), AT_FDCWD, out->path.c_str(), RENAME_EXCHANGE) == 0) {
        // The temporary name now holds the earlier folder.
        const std::string earlier = out->temp;
        out->temp.clear();
        folders_open.fetch_sub(1);
        if (const int error = out->remove_earlier != nullptr
                                  ? out->remove_earlier(out->remove_context, earlier)
                                  : remove_tree(earlier);
            error != 0) {
            out->left_behind = earlier;
            fail_folder(out, out->path, error);
            return output_earlier_left;
        }
        return output_ok;
    }
    std::string aside = temporary_name_beside(out->path, ".old-XXXXXX");
    if (mkdtemp(aside.data()) == nullptr) return fail_folder(out, out->path, errno);
    // Renaming a folder onto an empty one replaces it.
    if (rename(out->path.c_str(), aside.c_str()) != 0) {
        const int error = errno;
        rmdir(aside.c_str());
        return fail_folder(out, out->path, error);
    }
    if (rename(out->temp.c_str(), out->path.c_str()) != 0) {
        const int error = errno;
        (void)rename(aside.c_str(), out->path.c_str());
        return fail_folder(out, out->path, error);
    }
    out->temp.clear();
    folders_open.fetch_sub(1);
    if (const int error = out->remove_earlier != nullptr ? out->remove_earlier(out->remove_context, aside)
                                                         : remove_tree(aside);
        error != 0) {
        out->left_behind = aside;
        fail_folder(out, out->path, error);
        return output_earlier_left;
    }
    return output_ok;
}

void discard_output_folder(output_folder* out) {
    if (out == nullptr || out->temp.empty()) return;
    (void)remove_tree(out->temp);
    out->temp.clear();
    folders_open.fetch_sub(1);
}

int write_answer(std::FILE* stream, const std::string& text) {
    if (stream == nullptr) return EBADF;
    errno = 0;
    const bool written = text.empty() || std::fwrite(text.data(), 1, text.size(), stream) == text.size();
    if (std::fflush(stream) == 0 && written && std::ferror(stream) == 0) return 0;
    const int error = errno != 0 ? errno : EIO;
    std::clearerr(stream);
    return error;
}

std::string answer_failure_text(int error) {
    return std::string("standard output: cannot write: ") + std::strerror(error);
}
