/*
 * Builds each output under a temporary name made from the target's path, then either renames it
 * over the target or removes it. Opening comes first, and one commit or discard ends it.
 */
#include "output_file.h"

#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <utility>

int open_output_file(const char* path, output_file* out) {
    if (path == nullptr || out == nullptr || *path == '\0') return io_failed;
    out->path = path;
    // Being in the target's directory keeps the later rename within one file system; mkstemp
    // overwrites the six X's in place.
    out->temp_path = out->path + ".tmp-XXXXXX";
    const int fd = mkstemp(out->temp_path.data());
    if (fd < 0) return io_failed;
    // mkstemp makes the file private; give it the permissions a newly created file would have.
    const mode_t mask = umask(0);
    umask(mask);
    // A mask of 022 gives 0644.
    fchmod(fd, 0666 & ~mask);
    out->fp.reset(fdopen(fd, "wb"));
    if (!out->fp) {
        close(fd);
        std::remove(out->temp_path.c_str());
        return io_failed;
    }
    return io_ok;
}

int commit_output_file(output_file* out) {
    if (out == nullptr || !out->fp) return io_failed;
    // Closing comes before the rename because buffered bytes may fail to be written only then.
    const int closed = close_file_checked(std::move(out->fp));
    if (closed != io_ok || std::rename(out->temp_path.c_str(), out->path.c_str()) != 0) {
        std::remove(out->temp_path.c_str());
        return io_failed;
    }
    return io_ok;
}

void discard_output_file(output_file* out) {
    if (out == nullptr || out->temp_path.empty()) return;
    out->fp.reset();
    std::remove(out->temp_path.c_str());
}
