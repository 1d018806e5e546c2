// Fuzzes the reading of an earlier web map's record: the input is the record file. Every input is read
// whole or not at all (the folder is then made whole), and what is read holds only views of the record's
// bytes, runs within the places read, and places of numbers that are not negative.
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "web_page.h"
#include "web_update.h"

namespace {

bool inside(std::string_view part, std::string_view text) {
    return part.data() >= text.data() && part.data() + part.size() <= text.data() + text.size();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const std::string folder = [] {
        std::string name = "/tmp/dorvilek-fuzz-web-record-XXXXXX";
        if (mkdtemp(name.data()) == nullptr) std::abort();
        return name;
    }();
    static const std::string record = folder + "/" + web_hashes_name;
    std::FILE* out = std::fopen(record.c_str(), "wb");
    if (out == nullptr) std::abort();
    if (size > 0 && std::fwrite(data, 1, size, out) != size) std::abort();
    std::fclose(out);

    web_update_state state;
    load_web_record(folder, nullptr, &state);
    if (!state.reuse) {
        if (!state.before.empty() || !state.earlier_tiles.empty() || !state.earlier_runs.empty())
            __builtin_trap();
        return 0;
    }
    const std::string_view text(reinterpret_cast<const char*>(state.old_record.data), state.old_record.size);
    if (text.size() != size) __builtin_trap();
    std::size_t places = 0;
    for (const web_earlier_run& run : state.earlier_runs) {
        if (run.begin >= run.end || run.end > state.earlier_tiles.size() || run.begin != places)
            __builtin_trap();
        if (!inside(run.folder, text) || !inside(run.suffix, text) || run.folder.empty() ||
            run.suffix.empty() || run.suffix[0] != '.' || run.folder.find('/') != std::string_view::npos)
            __builtin_trap();
        places = run.end;
    }
    if (places != state.earlier_tiles.size()) __builtin_trap();
    for (const web_earlier_tile& t : state.earlier_tiles) {
        if (t.z < 0 || t.x < 0 || t.y < 0) __builtin_trap();
    }
    for (const auto& [name, entry] : state.before) {
        if (!inside(name, text)) __builtin_trap();
    }
    return 0;
}
