// Scratch directories and running the built programs in them, for tests that meet the tool as a user does.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "fixtures.h"

namespace fixtures {

// A file of `size` bytes (1 or more) that takes next to no disk: a hole, then one zero byte. False when
// it cannot be made.
bool write_sparse_file(const std::string& path, std::int64_t size);

// A fresh directory under the system's temporary folder, removed with everything in it at the end.
class scratch_dir {
public:
    scratch_dir();
    ~scratch_dir();
    scratch_dir(const scratch_dir&) = delete;
    scratch_dir& operator=(const scratch_dir&) = delete;

    const std::string& path() const { return path_; }
    std::string file(const std::string& name) const { return path_ + "/" + name; }
    bool write(const std::string& name, const bytes& data) const { return write_file(file(name), data); }
    bytes read(const std::string& name) const { return read_file(file(name)); }
    bool sparse(const std::string& name, std::int64_t size) const {
        return write_sparse_file(file(name), size);
    }

private:
    std::string path_;
};

struct run_result {
    int exit_code = -1;
    std::string out;  // standard output, byte for byte
    std::string err;  // standard error
};

// Runs a program with its arguments in the directory and collects what it printed. When the variable
// DORVILEK_TEST_WRAPPER is set (for instance to a valgrind command line), the program runs under it.
// `limits` runs in the program's shell first (ulimit); `prefix` goes before the wrapper (setpriv);
// standard input comes from the file `input`, relative to the directory.
run_result run_program(const std::string& dir, const std::string& program,
                       const std::vector<std::string>& args, const std::string& limits = "",
                       const std::string& prefix = "", const std::string& input = "/dev/null");
// Whether the programs run under a wrapper such as valgrind.
bool wrapped();
// The run_program prefix that runs a program as the unprivileged user "nobody", for checks that root
// would pass anyway: empty when the tests do not run as root. False when root cannot drop its rights
// here (no setpriv).
bool unprivileged_prefix(std::string* prefix);
// A path by which every user may run the program: the program itself when it and its folders are open to
// others, else a copy in a folder of the tests' own that is (the build may sit where another user cannot
// reach it, as a clone inside a folder of mode 0700). run_program runs such a copy whenever it has a
// prefix. The program itself when no copy can be made.
std::string reachable_program(const std::string& program);
// Whether a run never started: the shell could not run the program (126, 127: out of the user's reach,
// also the wrapper's files) or the shell itself failed.
bool did_not_start(const run_result& result);

// The arguments joined by spaces, to name a row of a table of command lines.
std::string joined(const std::vector<std::string>& args);
// The temporary files of outputs (NAME.tmp-XXXXXX) anywhere under the folder: debris a run must not leave.
std::vector<std::string> temporary_files_in(const std::string& folder);
// Runs the body in a forked child process and gives its wait status; the body's result is the exit code.
int wait_status_of_child(const std::function<int()>& body);

}  // namespace fixtures
