/*
 * Gives tests temporary folders, sparse files and child processes. run_program builds one shell
 * command from quoted pieces, runs it with its output sent to files in the given folder, then
 * reads those files back and deletes them. A prefix, such as the one unprivileged_prefix supplies
 * for root, makes it run the program from a place other users can reach, copied there by
 * reachable_program when needed. Folders are removed by the destructors of the objects that made
 * them, and errors during that removal are mostly ignored.
 */
#include "scratch.h"

#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>

namespace fixtures {

bool write_sparse_file(const std::string& path, std::int64_t size) {
    if (size < 1) return false;
    std::FILE* fp = std::fopen(path.c_str(), "wb");
    if (fp == nullptr) return false;
    // Seeking to the last byte and writing one zero sets the length: for 4096 the seek goes to
    // 4095. fputc returns the byte it wrote, so 0 means success.
    const bool written = fseeko(fp, static_cast<off_t>(size - 1), SEEK_SET) == 0 && std::fputc(0, fp) == 0;
    // fclose stands first so that the file is closed whatever happened before, and because
    // buffered data may only fail to be written at that point.
    return std::fclose(fp) == 0 && written;
}

scratch_dir::scratch_dir() {
    // mkdtemp replaces the X's in place, so templ holds the real name afterwards. On failure path_
    // stays empty, and the destructor then leaves everything alone.
    std::string templ = (std::filesystem::temp_directory_path() / "dorvilek-test-XXXXXX").string();
    if (mkdtemp(templ.data()) != nullptr) path_ = templ;
}

scratch_dir::~scratch_dir() {
    if (path_.empty()) return;
    std::error_code ignored;
    // Folders that a test made read-only must be writable again before their contents can go.
    for (const auto& entry : std::filesystem::recursive_directory_iterator(path_, ignored)) {
        // The body runs before the iterator steps down into this folder, so the added rights are
        // there in time for its contents to be listed.
        if (entry.is_directory(ignored)) {
            std::filesystem::permissions(entry.path(), std::filesystem::perms::owner_all,
                                         std::filesystem::perm_options::add, ignored);
        }
    }
    std::filesystem::permissions(path_, std::filesystem::perms::owner_all, std::filesystem::perm_options::add,
                                 ignored);
    std::filesystem::remove_all(path_, ignored);
}

namespace {

// Inside single quotes the shell takes everything literally except the quote itself, so that one
// closes the string, adds an escaped quote and opens it again: it's becomes 'it'\''s'.
std::string quoted(const std::string& s) {
    std::string q = "'";
    for (const char ch : s) {
        if (ch == '\'')
            q += "'\\''";
        else
            q += ch;
    }
    return q + "'";
}

// A file that cannot be opened gives an empty string, the same as an empty file.
std::string slurp(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// Whether every user may run the file: it and every folder above it open to others.
bool reachable_by_all(const std::filesystem::path& file) {
    namespace fs = std::filesystem;
    std::error_code error;
    // Made absolute so that the walk up through the parents gets to the root. For /home/u/tool it
    // looks at the file, /home/u, /home and /.
    fs::path at = fs::absolute(file, error);
    if (error) return false;
    if ((fs::status(at, error).permissions() & fs::perms::others_exec) == fs::perms::none) return false;
    for (at = at.parent_path(); !at.empty(); at = at.parent_path()) {
        if ((fs::status(at, error).permissions() & fs::perms::others_exec) == fs::perms::none) return false;
        // The parent of the root is the root itself, so without this the loop would not end.
        if (at == at.root_path()) break;
    }
    return true;
}

// The folder of the copies: under the temporary folder, open to all, removed when the tests end.
class copies_folder {
public:
    const std::string& path() {
        if (path_.empty()) {
            std::string templ =
                (std::filesystem::temp_directory_path() / "dorvilek-programs-XXXXXX").string();
            // mkdtemp makes a folder that only its owner may enter, hence the chmod. If either
            // call fails, path_ stays empty and the next call tries again.
            if (mkdtemp(templ.data()) != nullptr && chmod(templ.c_str(), 0755) == 0) path_ = templ;
        }
        return path_;
    }
    ~copies_folder() {
        std::error_code ignored;
        if (!path_.empty()) std::filesystem::remove_all(path_, ignored);
    }

private:
    std::string path_;
};

}  // namespace

std::string reachable_program(const std::string& program) {
    if (reachable_by_all(program)) return program;
    // Both are static, so the folder lasts until the process exits and later calls reuse its
    // copies. The lock keeps two threads from creating the folder or writing the same copy at
    // once. Whenever a step fails, the original path is returned.
    static copies_folder copies;
    static std::mutex lock;
    const std::lock_guard<std::mutex> hold(lock);
    if (copies.path().empty()) return program;
    const std::string copy = copies.path() + "/" + std::filesystem::path(program).filename().string();
    std::error_code error;
    if (!std::filesystem::exists(copy, error)) {
        // Written beside and renamed, so that a copy is never seen half made.
        const std::string part = copy + ".part";
        std::filesystem::copy_file(program, part, std::filesystem::copy_options::overwrite_existing, error);
        if (error || chmod(part.c_str(), 0755) != 0 || std::rename(part.c_str(), copy.c_str()) != 0)
            return program;
    }
    return copy;
}

// A shell exits with 126 for a command it found but could not run and with 127 for one it did not
// find. A program that returns these codes itself looks the same.
bool did_not_start(const run_result& result) {
    return result.exit_code == -1 || result.exit_code == 126 || result.exit_code == 127;
}

std::string joined(const std::vector<std::string>& args) {
    std::string line;
    for (const auto& arg : args) line += (line.empty() ? "" : " ") + arg;
    return line;
}

// True with an empty prefix means the process is not root already. False means it is root and
// setpriv is not installed, so the rights cannot be dropped.
bool unprivileged_prefix(std::string* prefix) {
    prefix->clear();
    if (geteuid() != 0) return true;
    if (std::system("command -v setpriv >/dev/null 2>&1") != 0) return false;
    *prefix = "setpriv --reuid=65534 --regid=65534 --clear-groups";
    return true;
}

bool wrapped() {
    const char* wrapper = std::getenv("DORVILEK_TEST_WRAPPER");
    return wrapper != nullptr && *wrapper != '\0';
}

// Only the last part of each path is matched, so files inside a folder with such a name are not
// listed for that reason alone. A folder that cannot be opened gives an empty list.
std::vector<std::string> temporary_files_in(const std::string& folder) {
    std::vector<std::string> found;
    std::error_code ignored;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(folder, ignored)) {
        const std::string name = entry.path().filename().string();
        if (name.find(".tmp-") != std::string::npos) found.push_back(entry.path().string());
    }
    return found;
}

int wait_status_of_child(const std::function<int()>& body) {
    // Text still buffered would be copied into the child and could come out twice.
    std::fflush(nullptr);
    const pid_t pid = fork();
    // _exit skips exit handlers and static destructors, among them the one that would delete the
    // program copies the parent still uses.
    if (pid == 0) _exit(body());
    int status = 0;
    if (pid < 0 || waitpid(pid, &status, 0) != pid) return -1;
    // This is the raw status, to be taken apart with WIFEXITED and its relatives; -1 means that
    // fork or waitpid failed.
    return status;
}

run_result run_program(const std::string& dir, const std::string& program,
                       const std::vector<std::string>& args, const std::string& limits,
                       const std::string& prefix, const std::string& input) {
    static int serial = 0;
    // The number keeps the output files of successive runs apart. The shell opens them after its
    // cd, but slurp opens them from the caller's folder, so dir is expected to be an absolute
    // path.
    const std::string stem = dir + "/.run" + std::to_string(++serial);
    std::string command = "cd " + quoted(dir) + " && ";
    // The limits, prefix and wrapper go in unquoted because the shell has to split them into
    // words. The && chain keeps the program from starting when the cd or a limit fails.
    if (!limits.empty()) command += limits + " && ";
    if (!prefix.empty()) command += prefix + " ";
    if (wrapped()) command += std::string(std::getenv("DORVILEK_TEST_WRAPPER")) + " ";
    // Another user may not reach the build: it runs a copy.
    command += quoted(prefix.empty() ? program : reachable_program(program));
    // Appended piece by piece: g++ 12 at -O3 sees a false overlap in `literal + std::string&&`.
    for (const auto& arg : args) command.append(" ").append(quoted(arg));
    command.append(" >").append(quoted(stem + ".out"));
    command.append(" 2>").append(quoted(stem + ".err")).append(" <").append(quoted(input));
    // A subshell, so that limits set with ulimit apply to the program alone.
    const std::string subshell = std::string("(").append(command).append(")");
    const int status = std::system(subshell.c_str());
    run_result result;
    // When system fails or the shell itself is ended by a signal, exit_code keeps its initial
    // value.
    if (status != -1 && WIFEXITED(status)) result.exit_code = WEXITSTATUS(status);
    result.out = slurp(stem + ".out");
    result.err = slurp(stem + ".err");
    std::remove((stem + ".out").c_str());
    std::remove((stem + ".err").c_str());
    return result;
}

}  // namespace fixtures
