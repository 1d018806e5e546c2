#include "web_update.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <deque>
#include <filesystem>
#include <memory>
#include <mutex>
#include <new>

#include "input_file.h"
#include "picture_file.h"

#ifndef DORVILEK_VERSION
#define DORVILEK_VERSION "unknown"
#endif

namespace {

constexpr std::int64_t tile = pyramid_tile;

// Reading one of our files whole, as the input rule reads any file.
input_request whole_file(std::uint64_t limit) {
    input_request request;
    request.kind = input_whole;
    request.max_bytes = limit;
    return request;
}
constexpr const char* record_header = "dorvilek-web-hashes 1\n";
// Larger records or tiles are not ours: the folder is then made whole.
constexpr std::uint64_t record_limit = std::uint64_t{1} << 30;
constexpr std::uint64_t tile_file_limit = std::uint64_t{64} << 20;

std::uint64_t rotate_left(std::uint64_t v, int n) { return (v << n) | (v >> (64 - n)); }

// The final mix of a 64-bit hash, so that every input bit reaches every output bit.
std::uint64_t avalanche(std::uint64_t h) {
    h ^= h >> 33;
    h *= 0xc2b2ae3d27d4eb4full;
    h ^= h >> 29;
    h *= 0x165667b19e3779f9ull;
    h ^= h >> 32;
    return h;
}

}  // namespace

// Half a: a multiply-xorshift mix of each word into the state; half b: xxHash64's round. The two use
// different constants and operations, so a collision of both is as unlikely as one of 128 bits.
void web_hasher::add(std::uint64_t to_a, std::uint64_t to_b) {
    a = (a ^ to_a) * 0xff51afd7ed558ccdull;
    a ^= a >> 31;
    a = rotate_left(a, 27) * 0x9e3779b97f4a7c15ull;
    b = rotate_left(b + to_b * 0xc2b2ae3d27d4eb4full, 31) * 0x9e3779b185ebca87ull;
    ++words;
}

void web_hasher::add_bytes(const void* data, std::size_t size) {
    const auto* bytes = static_cast<const std::uint8_t*>(data);
    std::size_t i = 0;
    for (; i + 8 <= size; i += 8) {
        std::uint64_t w = 0;
        for (int k = 7; k >= 0; --k) w = (w << 8) | bytes[i + static_cast<std::size_t>(k)];
        add(w);
    }
    std::uint64_t tail = 0;
    for (std::size_t k = size; k > i; --k) tail = (tail << 8) | bytes[k - 1];
    add(tail, tail);
    add(static_cast<std::uint64_t>(size));
}

web_hash web_hasher::value() const { return {avalanche(a ^ words), avalanche(b + words)}; }

namespace {

// The hash as 32 lowercase hex digits at the end of `text`.
void append_hex(const web_hash& h, std::string* text) {
    static constexpr char digits[] = "0123456789abcdef";
    char buf[32];
    for (int i = 0; i < 16; ++i) {
        buf[i] = digits[(h.a >> (60 - 4 * i)) & 0xf];
        buf[16 + i] = digits[(h.b >> (60 - 4 * i)) & 0xf];
    }
    text->append(buf, sizeof buf);
}

// Each byte's value as a lower-case hex digit, or 16 for any other byte.
constexpr std::array<std::uint8_t, 256> hex_values = [] {
    std::array<std::uint8_t, 256> values{};
    for (std::size_t c = 0; c < values.size(); ++c) values[c] = 16;
    for (std::uint8_t d = 0; d < 10; ++d) values['0' + d] = d;
    for (std::uint8_t d = 0; d < 6; ++d) values['a' + d] = static_cast<std::uint8_t>(10 + d);
    return values;
}();

bool parse_hex64(const char* text, std::uint64_t* out) {
    std::uint64_t v = 0;
    std::uint8_t wrong = 0;  // bit 4 set by any byte that is no digit
    for (int i = 0; i < 16; ++i) {
        const std::uint8_t d = hex_values[static_cast<unsigned char>(text[i])];
        wrong |= d;
        v = (v << 4) | (d & 0xf);
    }
    if ((wrong & 16) != 0) return false;
    *out = v;
    return true;
}

// The earlier record's bytes as read.
std::string_view record_text(const web_update_state& state) {
    return {reinterpret_cast<const char*>(state.old_record.data), state.old_record.size};
}

// A number of a tile place's name at the start of `text`, in canonical decimal ("0", or no leading zero)
// of at most nine digits: its length, or 0 when there is none.
std::size_t parse_place_number(std::string_view text, std::int32_t* out) {
    // A tenth digit is looked at only to refuse the number: ten digits may not fit.
    std::size_t length = 0;
    std::int64_t v = 0;
    while (length < text.size() && length < 10 && text[length] >= '0' && text[length] <= '9')
        v = v * 10 + (text[length++] - '0');
    if (length == 0 || length > 9 || (length > 1 && text[0] == '0')) return 0;
    *out = static_cast<std::int32_t>(v);
    return length;
}

// Whether `name` is a tile place's, "{folder}/{z}/{x}/{y}{suffix}": a folder without '/', a suffix from
// '.' on without '/'.
bool parse_tile_name(std::string_view name, std::string_view* folder, std::string_view* suffix,
                     web_earlier_tile* place) {
    const std::size_t slash = name.find('/');
    if (slash == 0 || slash == std::string_view::npos) return false;
    std::int32_t* numbers[3] = {&place->z, &place->x, &place->y};
    std::size_t at = slash + 1;
    for (int i = 0; i < 3; ++i) {
        const std::size_t length = parse_place_number(name.substr(at), numbers[i]);
        if (length == 0) return false;
        at += length;
        const char next = at < name.size() ? name[at] : '\0';
        if (i < 2 && next != '/') return false;
        at += i < 2 ? 1 : 0;
    }
    if (at >= name.size() || name[at] != '.' || name.find('/', at) != std::string_view::npos) return false;
    *folder = name.substr(0, slash);
    *suffix = name.substr(at);
    return true;
}

// A piece of the record's lines, parsed on its own: its tile places in runs, its other entries in order.
struct record_piece {
    std::string_view text;
    std::vector<web_earlier_tile> tiles;
    std::vector<web_earlier_run> runs;  // of `tiles`
    std::vector<std::pair<std::string_view, web_record_entry>> others;
    bool read = false;  // every line was one of the record's
};

// The record's lines: 32 hex digits, a space, "f" (a file) or "e" (a tile place without one), a space,
// the name inside the folder, a line end. The names are views of the record's bytes.
bool parse_record_lines(record_piece* piece) {
    const std::string_view text = piece->text;
    piece->tiles.reserve(static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n')));
    std::size_t at = 0;
    while (at < text.size()) {
        const std::size_t end = text.find('\n', at);
        if (end == std::string::npos || end - at < 36) return false;
        const char* line = text.data() + at;
        web_record_entry entry;
        if (!parse_hex64(line, &entry.hash.a) || !parse_hex64(line + 16, &entry.hash.b) || line[32] != ' ' ||
            (line[33] != 'f' && line[33] != 'e') || line[34] != ' ') {
            return false;
        }
        entry.file = line[33] == 'f';
        const std::string_view name = text.substr(at + 35, end - at - 35);
        std::string_view folder, suffix;
        web_earlier_tile place{};
        if (parse_tile_name(name, &folder, &suffix, &place)) {
            place.entry = entry;
            auto& runs = piece->runs;
            if (runs.empty() || runs.back().folder != folder || runs.back().suffix != suffix)
                runs.push_back({folder, suffix, piece->tiles.size(), piece->tiles.size()});
            piece->tiles.push_back(place);
            runs.back().end = piece->tiles.size();
        } else {
            piece->others.emplace_back(name, entry);
        }
        at = end + 1;
    }
    return true;
}

void parse_one_piece(void* context, std::int64_t index) {
    auto* piece = static_cast<record_piece*>(context) + index;
    piece->read = parse_record_lines(piece);
}

// Pieces of the record parsed side by side on the pool, a piece for each this many bytes, at most 16.
constexpr std::size_t record_piece_bytes = 4096;

// The record: its header, then its lines, parsed in pieces on the pool and joined in order into the
// state's runs of tile places and its other entries by name (a name listed twice keeps its last entry).
bool parse_record(std::string_view text, work_pool* pool, web_update_state* state) {
    const std::size_t header = std::strlen(record_header);
    if (text.compare(0, header, record_header) != 0) return false;
    text.remove_prefix(header);
    const std::size_t count = std::clamp<std::size_t>(text.size() / record_piece_bytes, 1, 16);
    std::vector<record_piece> pieces(count);
    for (std::size_t k = 0, at = 0; k < count; ++k) {
        // Each piece ends after a line end, the last at the end of the record.
        std::size_t end = k + 1 == count ? text.size() : std::max(at, text.size() * (k + 1) / count);
        if (k + 1 < count) {
            end = text.find('\n', end);
            end = end == std::string_view::npos ? text.size() : end + 1;
        }
        pieces[k].text = text.substr(at, end - at);
        at = end;
    }
    work_batch batch{parse_one_piece, pieces.data(), static_cast<std::int64_t>(count)};
    if (run_batch_or_here(pool, &batch) != work_ok) return false;
    std::size_t places = 0;
    for (const record_piece& piece : pieces) {
        if (!piece.read) return false;
        places += piece.tiles.size();
    }
    state->earlier_tiles.reserve(places);
    for (record_piece& piece : pieces) {
        const std::size_t offset = state->earlier_tiles.size();
        state->earlier_tiles.insert(state->earlier_tiles.end(), piece.tiles.begin(), piece.tiles.end());
        for (const web_earlier_run& run : piece.runs) {
            auto& runs = state->earlier_runs;
            if (!runs.empty() && runs.back().end == offset + run.begin && runs.back().folder == run.folder &&
                runs.back().suffix == run.suffix) {
                runs.back().end = offset + run.end;  // a run that goes on across the pieces' border
            } else {
                runs.push_back({run.folder, run.suffix, offset + run.begin, offset + run.end});
            }
        }
        for (const auto& [name, entry] : piece.others) state->before[name] = entry;
    }
    return true;
}

// The earlier record's entry of each tile place of a layer, laid out as its hashes: null where it has
// none (of a place recorded twice, the last).
std::vector<std::vector<const web_record_entry*>> earlier_places(const web_update_state& state,
                                                                 const web_layer& layer,
                                                                 const pyramid_config& config,
                                                                 const web_layer_hashes& hashes) {
    std::vector<std::vector<const web_record_entry*>> out(hashes.tiles.size());
    for (std::size_t z = 0; z < out.size(); ++z) out[z].assign(hashes.tiles[z].size(), nullptr);
    const std::string_view suffix = picture_format_of(config.tile_kind).suffix;
    for (const web_earlier_run& run : state.earlier_runs) {
        if (run.folder != layer.folder || run.suffix != suffix) continue;
        for (std::size_t i = run.begin; i < run.end; ++i) {
            const web_earlier_tile& t = state.earlier_tiles[i];
            if (t.z < 0 || static_cast<std::size_t>(t.z) >= out.size() || t.x >= hashes.columns[t.z] ||
                t.y >= hashes.rows[t.z])
                continue;
            out[t.z][static_cast<std::size_t>(t.y) * hashes.columns[t.z] + static_cast<std::size_t>(t.x)] =
                &t.entry;
        }
    }
    return out;
}

// 0 to count - 1 in the order of their names in decimal ("0", "1", "10", "11", "2"): the record's order,
// as each number is followed there by a byte that sorts before every digit.
std::vector<std::int32_t> in_name_order(std::int32_t count) {
    std::vector<std::int32_t> out;
    if (count <= 0) return out;
    out.reserve(static_cast<std::size_t>(count));
    out.push_back(0);
    std::int64_t n = 1;
    for (std::int32_t i = 1; i < count; ++i) {
        out.push_back(static_cast<std::int32_t>(n));
        if (n * 10 < count) {
            n *= 10;
            continue;
        }
        while (n % 10 == 9 || n + 1 >= count) n /= 10;
        ++n;
    }
    return out;
}

// A layer's lines of the record, sorted by name.
void append_layer_lines(const web_layer_record& layer, std::string* text) {
    for (const std::int32_t z : in_name_order(static_cast<std::int32_t>(layer.files.size()))) {
        const std::int32_t columns = layer.hashes.columns[z];
        const std::vector<std::int32_t> ys = in_name_order(layer.hashes.rows[z]);
        for (const std::int32_t x : in_name_order(columns)) {
            for (const std::int32_t y : ys) {
                const std::size_t n = static_cast<std::size_t>(y) * columns + static_cast<std::size_t>(x);
                append_hex(layer.hashes.tiles[z][n], text);
                *text += layer.files[z][n] != 0 ? " f " : " e ";
                *text += layer.folder;
                *text += '/';
                append_pyramid_tile_name(layer.tile_kind, z, x, y, text);
                *text += '\n';
            }
        }
    }
}

// Takes file `relative` of the earlier folder into the one being built: 0, or the errno.
int take_earlier(const web_update_state& state, const output_folder& folder, const std::string& relative) {
    return link_output_in_folder(folder, relative, state.earlier + "/" + relative);
}

int write_new_file(const output_folder& folder, const std::string& relative, const void* data,
                   std::size_t size, web_map_report* report) {
    output_file out;
    if (open_output_in_folder(folder, relative, &out) == output_ok &&
        write_output_file(&out, data, size) == output_ok && commit_output_file(&out) == output_ok) {
        return web_ok;
    }
    report->error_path = out.path;
    report->error_number = out.error != 0 ? out.error : EIO;
    return web_write_failed;
}

}  // namespace

void load_web_record(const std::string& folder, work_pool* pool, web_update_state* state) {
    state->reuse = false;
    state->earlier = folder;
    state->before.clear();
    state->earlier_tiles.clear();
    state->earlier_runs.clear();
    state->old_record = input_file{};
    if (read_input((folder + "/" + web_hashes_name).c_str(), whole_file(record_limit), &state->old_record) !=
        input_ok)
        return;
    try {
        state->reuse = parse_record(record_text(*state), pool, state);
    } catch (...) {
        state->reuse = false;
    }
    if (!state->reuse) {
        state->before.clear();
        state->earlier_tiles.clear();
        state->earlier_runs.clear();
    }
}

int write_web_file(web_update_state* state, const output_folder& folder, const std::string& relative,
                   const void* data, std::size_t size, web_map_report* report) {
    web_hasher h;
    h.add_bytes(data, size);
    const web_record_entry entry{h.value(), true};
    state->after.emplace_back(relative, entry);
    if (state->reuse) {
        const auto earlier = state->before.find(relative);
        if (earlier != state->before.end() && earlier->second.file && earlier->second.hash == entry.hash &&
            take_earlier(*state, folder, relative) == 0) {
            ++state->files_taken;
            return web_ok;
        }
    }
    return write_new_file(folder, relative, data, size, report);
}

namespace {

struct layer_lines {
    const web_layer_record* layer;
    std::string text;
};

void format_layer_lines(void* context, std::int64_t index) {
    layer_lines& lines = static_cast<layer_lines*>(context)[index];
    append_layer_lines(*lines.layer, &lines.text);
}

}  // namespace

int write_web_record(web_update_state* state, work_pool* pool, const output_folder& folder,
                     web_map_report* report) {
    try {
        // By name; of a name made twice, the last entry. The entries stay where they are: their places are
        // sorted. Each layer's lines come together, where its folder's name sorts.
        const auto& after = state->after;
        std::vector<std::uint32_t> order(after.size());
        for (std::size_t i = 0; i < order.size(); ++i) order[i] = static_cast<std::uint32_t>(i);
        std::stable_sort(order.begin(), order.end(),
                         [&](std::uint32_t a, std::uint32_t b) { return after[a].first < after[b].first; });
        // Each layer's lines are made side by side on the pool.
        std::vector<layer_lines> layers;
        for (const web_layer_record& layer : state->layers_after) layers.push_back({&layer, {}});
        std::sort(layers.begin(), layers.end(), [](const layer_lines& a, const layer_lines& b) {
            return a.layer->folder < b.layer->folder;
        });
        work_batch batch{format_layer_lines, layers.data(), static_cast<std::int64_t>(layers.size())};
        if (run_batch_or_here(pool, &batch) != work_ok) return web_no_memory;
        std::size_t size = std::strlen(record_header) + after.size() * 64;
        for (const layer_lines& lines : layers) size += lines.text.size();
        std::string text = record_header;
        text.reserve(size);
        std::size_t next_layer = 0;
        const auto layers_before = [&](std::string_view name) {
            while (next_layer < layers.size() && (layers[next_layer].layer->folder + "/").compare(name) < 0)
                text += layers[next_layer++].text;
        };
        for (std::size_t k = 0; k < order.size(); ++k) {
            if (k + 1 < order.size() && after[order[k]].first == after[order[k + 1]].first) continue;
            const auto& [name, entry] = after[order[k]];
            layers_before(name);
            append_hex(entry.hash, &text);
            text += entry.file ? " f " : " e ";
            text += name;
            text += '\n';
        }
        while (next_layer < layers.size()) text += layers[next_layer++].text;
        if (state->reuse && text == record_text(*state) &&
            take_earlier(*state, folder, web_hashes_name) == 0) {
            ++state->files_taken;
            return web_ok;
        }
        return write_new_file(folder, web_hashes_name, text.data(), text.size(), report);
    } catch (...) {
        return web_no_memory;
    }
}

namespace {

// What places and encodes every tile of a layer: a change here makes the whole layer again.
web_hash layer_options(const web_picture& picture, const web_layer& layer, const pyramid_config& config) {
    web_hasher h;
    const std::string program = "dorvilek-view " DORVILEK_VERSION " ";
    h.add_bytes(program.data(), program.size());
    h.add(static_cast<std::uint64_t>(tile_encoding_revision));
    h.add_bytes(layer.folder.data(), layer.folder.size());
    // The zooms written: a tile above them has no file to take or read back.
    h.add(static_cast<std::uint64_t>(static_cast<std::int64_t>(config.max_zoom)));
    h.add(static_cast<std::uint64_t>(picture.view));
    for (const std::int64_t v :
         {std::int64_t{picture.width}, std::int64_t{picture.height}, std::int64_t{picture.transparent},
          std::int64_t{picture.scale}, std::int64_t{picture.cell}, picture.base_x, picture.base_y,
          std::int64_t{picture.tile_w}, std::int64_t{picture.tile_h}, std::int64_t{config.transparent}}) {
        h.add(static_cast<std::uint64_t>(v));
    }
    h.add(static_cast<std::uint64_t>(config.pixels));
    h.add(static_cast<std::uint64_t>(config.tile_kind));
    // The schematic's squares are drawn in the palette entries their codes name; the other views' pixels
    // come from the tiles, whose hashes hold the entries they use (a tile holds only the colours it uses).
    if (picture.view == view_kind::schematic && config.palette != nullptr) h.add_bytes(config.palette, 768);
    return h.value();
}

}  // namespace

namespace {

web_hash tile_hash(const map_tiles_rawlist& tiles, std::size_t t) {
    const map_tile& tile_of = tiles.items[t];
    web_hasher h;
    h.add(static_cast<std::uint64_t>(tile_of.width), static_cast<std::uint64_t>(tile_of.height));
    if (tile_of.width > 0 && tile_of.height > 0 && tile_of.pixels && tile_of.alpha) {
        const auto n = static_cast<std::size_t>(std::int64_t{tile_of.width} * tile_of.height);
        h.add_bytes(tile_of.pixels.get(), n);
        h.add_bytes(tile_of.alpha.get(), n);
        bool used[256] = {};
        for (std::size_t p = 0; p < n; ++p) {
            if (tile_of.alpha[p] != 255) used[tile_of.pixels[p]] = true;
        }
        for (int i = 0; i < 256; ++i) {
            if (used[i] && tiles.palette)
                h.add((std::uint64_t{1} << 32) | (std::uint64_t(i) << 24) |
                      (std::uint64_t{tiles.palette[3 * i]} << 16) |
                      (std::uint64_t{tiles.palette[3 * i + 1]} << 8) | tiles.palette[3 * i + 2]);
        }
    }
    return h.value();
}

struct tile_set_hashing {
    const map_tiles_rawlist* tiles;
    std::vector<web_hash>* hashes;
    std::size_t pieces;
};

void hash_tile_piece(void* context, std::int64_t index) {
    const auto* h = static_cast<const tile_set_hashing*>(context);
    const std::size_t count = h->hashes->size(), k = static_cast<std::size_t>(index);
    for (std::size_t t = count * k / h->pieces; t < count * (k + 1) / h->pieces; ++t)
        (*h->hashes)[t] = tile_hash(*h->tiles, t);
}

}  // namespace

int web_tile_set_hashes(const map_tiles_rawlist& tiles, work_pool* pool, std::vector<web_hash>* hashes) {
    if (hashes == nullptr) return web_no_memory;
    try {
        hashes->assign(static_cast<std::size_t>(std::max(tiles.count, 0)), web_hash{});
    } catch (...) {
        return web_no_memory;
    }
    // In pieces side by side on the pool, each of a few tiles.
    tile_set_hashing h{&tiles, hashes, std::clamp<std::size_t>(hashes->size() / 8, 1, 32)};
    work_batch batch{hash_tile_piece, &h, static_cast<std::int64_t>(h.pieces)};
    if (run_batch_or_here(pool, &batch) != work_ok) return web_no_memory;
    return web_ok;
}

namespace {

// The cells of a level reaching each tile of the zoom at 1:1, folded in as they are visited.
struct top_hashing {
    const std::vector<web_hash>* codes;
    std::int64_t width, height, columns, rows;
    std::vector<web_hasher>* tiles;
};

void fold_reach(void* context, const web_cell_reach& r) {
    const auto* t = static_cast<const top_hashing*>(context);
    const std::int64_t x0 = std::max<std::int64_t>(r.x0, 0), x1 = std::min<std::int64_t>(r.x1, t->width - 1);
    const std::int64_t y0 = std::max<std::int64_t>(r.y0, 0), y1 = std::min<std::int64_t>(r.y1, t->height - 1);
    if (x0 > x1 || y0 > y1) return;
    const std::uint64_t place = (static_cast<std::uint64_t>(static_cast<std::uint32_t>(r.i)) << 32) ^
                                (static_cast<std::uint64_t>(static_cast<std::uint32_t>(r.j)) << 8) ^
                                (static_cast<std::uint64_t>(static_cast<std::uint32_t>(r.level)) << 56);
    const std::uint64_t word = place ^ r.code;
    const web_hash code = r.code < t->codes->size() ? (*t->codes)[r.code] : web_hash{};
    for (std::int64_t ty = y0 / tile; ty <= y1 / tile; ++ty) {
        for (std::int64_t tx = x0 / tile; tx <= x1 / tile; ++tx) {
            web_hasher& h = (*t->tiles)[static_cast<std::size_t>(ty * t->columns + tx)];
            h.add(word, static_cast<std::uint64_t>(r.j) ^ (std::uint64_t(r.i) << 24) ^
                            (std::uint64_t(r.code) << 48) ^ (std::uint64_t(r.level) << 56));
            h.add(code);
        }
    }
}

}  // namespace

int hash_web_level(const web_picture& picture, const map_data& map, const map_tiles_rawlist& tiles,
                   const std::vector<web_hash>& tile_hashes, std::int32_t level,
                   std::vector<web_hash>* top_tiles) {
    if (top_tiles == nullptr) return web_no_memory;
    try {
        top_tiles->clear();
        if (picture.width <= 0 || picture.height <= 0) return web_empty;
        const std::int64_t columns = (std::int64_t{picture.width} + tile - 1) / tile;
        const std::int64_t rows = (std::int64_t{picture.height} + tile - 1) / tile;
        // The schematic's squares depend on their codes only.
        const std::vector<web_hash> none;
        const std::vector<web_hash>& codes = picture.view == view_kind::schematic ? none : tile_hashes;
        std::vector<web_hasher> folded(static_cast<std::size_t>(columns * rows));
        top_hashing context{&codes, picture.width, picture.height, columns, rows, &folded};
        if (const int status =
                visit_web_cell_reaches(picture, map, tiles, {level, level}, fold_reach, &context);
            status != web_ok)
            return status;
        top_tiles->resize(folded.size());
        for (std::size_t n = 0; n < folded.size(); ++n) (*top_tiles)[n] = folded[n].value();
        return web_ok;
    } catch (...) {
        return web_no_memory;
    }
}

int hash_web_layer(const web_picture& picture, const web_layer& layer, const pyramid_config& config,
                   const std::vector<std::vector<web_hash>>& level_hashes, web_layer_hashes* hashes) {
    if (hashes == nullptr) return web_no_memory;
    try {
        *hashes = {};
        if (picture.width <= 0 || picture.height <= 0) return web_empty;
        const web_hash options = layer_options(picture, layer, config);
        const std::int32_t top = pyramid_top_zoom(picture.width, picture.height);
        hashes->top = top;
        hashes->columns.resize(static_cast<std::size_t>(top) + 1);
        hashes->rows.resize(static_cast<std::size_t>(top) + 1);
        hashes->tiles.resize(static_cast<std::size_t>(top) + 1);
        for (std::int32_t z = 0; z <= top; ++z) {
            const std::int64_t w = pyramid_scaled_size(picture.width, top - z);
            const std::int64_t h = pyramid_scaled_size(picture.height, top - z);
            hashes->columns[z] = static_cast<std::int32_t>((w + tile - 1) / tile);
            hashes->rows[z] = static_cast<std::int32_t>((h + tile - 1) / tile);
        }
        const std::size_t top_places =
            static_cast<std::size_t>(hashes->columns[top]) * static_cast<std::size_t>(hashes->rows[top]);
        const std::int64_t first = std::max<std::int64_t>(layer.levels.first, 0);
        const std::int64_t last =
            std::min<std::int64_t>(layer.levels.last, static_cast<std::int64_t>(level_hashes.size()) - 1);
        for (std::int64_t k = first; k <= last; ++k) {
            if (level_hashes[static_cast<std::size_t>(k)].size() != top_places) return web_no_memory;
        }
        for (std::int32_t z = top; z >= 0; --z) {
            const std::int32_t columns = hashes->columns[z], rows = hashes->rows[z];
            std::vector<web_hash>& out = hashes->tiles[z];
            out.resize(static_cast<std::size_t>(columns) * static_cast<std::size_t>(rows));
            for (std::int32_t y = 0; y < rows; ++y) {
                for (std::int32_t x = 0; x < columns; ++x) {
                    web_hasher h;
                    h.add(options);
                    h.add((std::uint64_t(static_cast<std::uint32_t>(z)) << 48) ^
                          (std::uint64_t(static_cast<std::uint32_t>(x)) << 24) ^
                          static_cast<std::uint32_t>(y));
                    const std::size_t n = static_cast<std::size_t>(y) * columns + static_cast<std::size_t>(x);
                    if (z == top) {
                        // The layer's levels, lowest first.
                        web_hasher cells;
                        for (std::int64_t k = first; k <= last; ++k)
                            cells.add(level_hashes[static_cast<std::size_t>(k)][n]);
                        h.add(cells.value());
                    } else {
                        const std::vector<web_hash>& above = hashes->tiles[z + 1];
                        const std::int32_t above_columns = hashes->columns[z + 1],
                                           above_rows = hashes->rows[z + 1];
                        for (std::int32_t dy = 0; dy < 2; ++dy) {
                            for (std::int32_t dx = 0; dx < 2; ++dx) {
                                const std::int32_t cx = 2 * x + dx, cy = 2 * y + dy;
                                if (cx < above_columns && cy < above_rows)
                                    h.add(above[static_cast<std::size_t>(cy) * above_columns +
                                                static_cast<std::size_t>(cx)]);
                                else
                                    h.add(0);
                            }
                        }
                    }
                    out[n] = h.value();
                }
            }
        }
        return web_ok;
    } catch (...) {
        return web_no_memory;
    }
}

namespace {

// A tile place's name inside the folder.
std::string tile_entry_name(const web_layer& layer, const pyramid_config& config, std::int32_t z,
                            std::int32_t x, std::int32_t y) {
    std::string name = layer.folder + "/";
    append_pyramid_tile_name(config, z, x, y, &name);
    return name;
}

}  // namespace

void record_web_layer(web_update_state* state, const web_layer& layer, const web_layer_hashes& hashes,
                      const pyramid& p) {
    web_layer_record record{layer.folder, p.config.tile_kind, hashes, {}};
    for (std::int32_t z = 0; z <= hashes.top && z <= p.top; ++z) {
        const std::uint8_t* written = p.levels[z].written.get();
        record.files.emplace_back(written, written + hashes.tiles[z].size());
    }
    // A layer made again replaces what was recorded of it.
    for (web_layer_record& earlier : state->layers_after) {
        if (earlier.folder == layer.folder) {
            earlier = std::move(record);
            return;
        }
    }
    state->layers_after.push_back(std::move(record));
}

namespace {

// A tile made by this run and kept until the tiles below have been halved from it and it is written:
// its region of the zoom, packed, in the zoom's pixel kind.
struct made_tile {
    std::int32_t width = 0, height = 0, pixel_bytes = 4;
    std::shared_ptr<std::uint8_t[]> pixels;
};

std::uint64_t tile_key(std::int32_t z, std::int32_t x, std::int32_t y) {
    return (std::uint64_t(static_cast<std::uint32_t>(z)) << 56) ^
           (std::uint64_t(static_cast<std::uint32_t>(x)) << 28) ^ static_cast<std::uint32_t>(y);
}

// The tiles of one row handed to the pool to be encoded and written while the run goes on.
struct row_writes {
    pyramid* p;
    std::int32_t z, y;
    std::vector<std::int32_t> columns;
    std::vector<made_tile> tiles;
    work_batch batch;
};

void write_one_tile(void* context, std::int64_t index) {
    auto* w = static_cast<row_writes*>(context);
    const auto i = static_cast<std::size_t>(index);
    const made_tile& t = w->tiles[i];
    (void)write_pyramid_tile(w->p, w->z, w->columns[i], w->y, t.pixels.get(),
                             std::int64_t{t.width} * t.pixel_bytes, t.height);
}

// Earlier tiles read back, for the tiles below that are made again: the decoding of one row's.
struct tile_reads {
    const web_update_state* state;
    const web_layer* layer;
    const pyramid_config* config;
    std::vector<std::array<std::int32_t, 3>> places;    // zoom, column, row
    std::vector<input_file> files;                      // their bytes, read by load_tile_files
    std::vector<std::unique_ptr<std::uint8_t[]>> rgba;  // 256 x 256 each; null: unreadable
};

// Reads the files of the places on this thread (the input rule's buffers are then made and grown by one
// thread only), for decoding on the pool: false when one cannot be read.
bool load_tile_files(tile_reads* r) {
    r->files.clear();
    r->files.resize(r->places.size());
    r->rgba.clear();
    r->rgba.resize(r->places.size());
    for (std::size_t i = 0; i < r->places.size(); ++i) {
        const auto [z, x, y] = r->places[i];
        const std::string path = r->state->earlier + "/" + tile_entry_name(*r->layer, *r->config, z, x, y);
        if (read_input(path.c_str(), whole_file(tile_file_limit), &r->files[i]) != input_ok) return false;
    }
    return true;
}

void read_one_tile(void* context, std::int64_t index) {
    auto* r = static_cast<tile_reads*>(context);
    const auto i = static_cast<std::size_t>(index);
    const input_file& in = r->files[i];
    std::unique_ptr<std::uint8_t[]> out(new (std::nothrow)
                                            std::uint8_t[static_cast<std::size_t>(tile * tile * 4)]);
    const auto side = static_cast<std::int32_t>(tile);
    if (!out ||
        read_tile_picture(in.data, in.size, r->config->tile_kind, side, side, out.get()) != picture_ok)
        return;
    // See-through pixels weigh nothing in the halving, whatever their colour.
    for (std::size_t p = 0; p < static_cast<std::size_t>(tile * tile); ++p) {
        if (out[4 * p + 3] == 0) std::memset(out.get() + 4 * p, 0, 4);
    }
    r->rgba[i] = std::move(out);
}

struct layer_update {
    web_update_state* state;
    const web_picture* picture;
    const map_data* map;
    const map_tiles_rawlist* tiles;
    const web_layer* layer;
    const web_layer_hashes* hashes;
    pyramid* p;
    work_pool* pool;
    std::vector<std::vector<std::uint8_t>> changed;  // by zoom, row-major: 1 where the tile is made again
    std::unordered_map<std::uint64_t, made_tile> made;
    tile_reads early;  // earlier tiles read before the making starts
    std::unordered_map<std::uint64_t, std::size_t> early_index;
    std::deque<row_writes> writing;  // queued on the pool
    std::int64_t tiles_queued = 0;   // in `writing`
    web_layer_drawing drawing;       // planned at the first row drawn again
    bool drawing_planned = false;
    std::unique_ptr<std::uint8_t[]> source;  // 2 x 2 tiles, RGBA: what a tile below is halved from
};

// Earlier tiles read ahead at most (each holds 256 KiB).
constexpr std::size_t early_reads_limit = 256;

int wait_writes(layer_update* u) {
    bool failed = false;
    for (row_writes& w : u->writing) failed |= wait_batch(u->pool, &w.batch) != work_ok;
    u->writing.clear();
    u->tiles_queued = 0;
    if (failed) return web_no_memory;
    const std::lock_guard<std::mutex> held(u->p->error_lock);
    if (u->p->status == pyramid_ok) return web_ok;
    return u->p->status == pyramid_no_memory ? web_no_memory : web_write_failed;
}

// Queues a row's made tiles for writing; they stay in `made` for the tiles below where there are any.
int queue_writes(layer_update* u, row_writes&& writes) {
    if (writes.columns.empty()) return web_ok;
    u->tiles_queued += static_cast<std::int64_t>(writes.columns.size());
    u->writing.push_back(std::move(writes));
    row_writes& queued = u->writing.back();
    queued.batch = {write_one_tile, &queued, static_cast<std::int64_t>(queued.columns.size())};
    if (submit_batch(u->pool, &queued.batch, false) != work_ok) {
        queued.batch.count = 0;
        return web_no_memory;
    }
    return u->tiles_queued > web_queued_tiles_limit ? wait_writes(u) : web_ok;
}

bool row_changed(const layer_update& u, std::int32_t z, std::int32_t y) {
    const std::int32_t columns = u.hashes->columns[z];
    const std::uint8_t* row = u.changed[z].data() + static_cast<std::size_t>(y) * columns;
    return std::find(row, row + columns, 1) != row + columns;
}

bool is_changed(const layer_update& u, std::int32_t z, std::int32_t x, std::int32_t y) {
    return u.changed[z][static_cast<std::size_t>(y) * u.hashes->columns[z] + static_cast<std::size_t>(x)] !=
           0;
}

// The first and the last column of the changed tiles of row `y` of zoom `z`.
std::pair<std::int32_t, std::int32_t> changed_columns(const layer_update& u, std::int32_t z, std::int32_t y) {
    std::int32_t first = u.hashes->columns[z], last = -1;
    for (std::int32_t x = 0; x < u.hashes->columns[z]; ++x) {
        if (is_changed(u, z, x, y)) first = std::min(first, x), last = x;
    }
    return {first, last};
}

// Plans the drawing of the picture's columns [x_begin, x_end) (the isometric view; the others draw whole
// rows), once for as long as the columns stay the same.
int plan_columns(layer_update* u, std::int32_t x_begin, std::int32_t x_end) {
    if (u->drawing_planned && u->drawing.x_begin == x_begin && u->drawing.x_end == x_end) return web_ok;
    u->drawing_planned = false;
    if (const int planned = plan_web_layer_window(*u->picture, *u->map, *u->tiles, u->layer->levels, x_begin,
                                                  x_end, &u->drawing);
        planned != web_ok)
        return planned;
    u->drawing_planned = true;
    return web_ok;
}

// Takes the changed tiles of row `y` of zoom `z` from the rows at `at` (`stride` bytes apart, the first
// pixel that of column `x_at` of the zoom), to be written and, but for zoom 0, kept for the zoom below.
int take_changed_tiles(layer_update* u, std::int32_t z, std::int32_t y, const std::uint8_t* at,
                       std::int64_t stride, std::int64_t x_at) {
    const pyramid_level& level = u->p->levels[z];
    const auto rows =
        static_cast<std::int32_t>(std::min<std::int64_t>(tile, level.height - std::int64_t{y} * tile));
    row_writes writes{u->p, z, y, {}, {}, {}};
    for (std::int32_t x = 0; x < u->hashes->columns[z]; ++x) {
        if (!is_changed(*u, z, x, y)) continue;
        made_tile t;
        t.width =
            static_cast<std::int32_t>(std::min<std::int64_t>(tile, level.width - std::int64_t{x} * tile));
        t.height = rows;
        t.pixel_bytes = level.pixel_bytes;
        const std::size_t row_bytes =
            static_cast<std::size_t>(t.width) * static_cast<std::size_t>(t.pixel_bytes);
        t.pixels.reset(new (std::nothrow) std::uint8_t[row_bytes * static_cast<std::size_t>(rows)]);
        if (!t.pixels) return web_no_memory;
        const std::uint8_t* from = at + (std::int64_t{x} * tile - x_at) * level.pixel_bytes;
        for (std::int32_t r = 0; r < rows; ++r)
            std::memcpy(t.pixels.get() + r * row_bytes, from + r * stride, row_bytes);
        if (z > 0) u->made[tile_key(z, x, y)] = t;
        writes.columns.push_back(x);
        writes.tiles.push_back(std::move(t));
    }
    return queue_writes(u, std::move(writes));
}

// Whether the changed tiles of zoom `z` are made straight from the picture: the zoom at 1:1, or, as a
// fresh run makes them, one whose zooms above have no files (each of their tiles below a changed one is
// made again too) and are few enough that a band of the picture's rows gives whole rows of zoom `z`.
bool made_from_picture(const layer_update& u, std::int32_t z) {
    const pyramid& p = *u.p;
    return z == p.top ||
           (z >= std::max(p.config.max_zoom, 0) && (tile >> (p.top - z)) > 0 && p.levels[z].strip_count > 0);
}

// The changed tiles of row `y` of zoom `z` (see made_from_picture): the picture's rows under them, from
// the first changed tile of the row to the last, drawn a band at a time in the top zoom's strip and, below
// 1:1, shrunk to zoom `z` at once in its strip.
int make_row_from_picture(layer_update* u, std::int32_t z, std::int32_t y) {
    pyramid* p = u->p;
    const pyramid_level& top = p->levels[p->top];
    const std::int32_t steps = p->top - z;
    const auto [first, last] = changed_columns(*u, z, y);
    if (const int planned = plan_columns(
            u, static_cast<std::int32_t>(first * tile << steps),
            static_cast<std::int32_t>(std::min<std::int64_t>((last + 1) * tile << steps, top.width)));
        planned != web_ok)
        return planned;
    // The drawn columns, packed: a window, or the whole width for the views that draw whole rows.
    const std::int32_t width = u->drawing.x_end - u->drawing.x_begin;
    const std::int32_t shrunk_width = pyramid_scaled_size(width, steps);
    std::uint8_t* band = top.strips[0].get();
    std::uint8_t* shrunk = steps > 0 ? p->levels[z].strips[0].get() : band;
    const std::int64_t y_begin = std::int64_t{y} * tile << steps;
    const std::int64_t y_end = std::min<std::int64_t>(y_begin + (tile << steps), top.height);
    // As many rows at once as the strip holds at the window's width, whole tiles of them: a narrow window
    // is drawn and shrunk in one go, all the pool at it.
    const std::int64_t strip_rows = std::int64_t{top.width} * tile / std::max(width, 1);
    const std::int64_t pass = std::max<std::int64_t>(tile, strip_rows / tile * tile);
    for (std::int64_t from = y_begin; from < y_end; from += pass) {
        if (output_stop_signal() != 0) return web_interrupted;
        const auto to = static_cast<std::int32_t>(std::min<std::int64_t>(from + pass, y_end));
        const int drawn = draw_web_layer_rows_shared(&u->drawing, u->pool, static_cast<std::int32_t>(from),
                                                     to, band, std::int64_t{width} * top.pixel_bytes);
        if (drawn != web_ok) return drawn;
        if (steps > 0 &&
            shrink_pyramid_rows(p, top.pixel_bytes, width, band, static_cast<std::int32_t>(to - from), steps,
                                shrunk + ((from - y_begin) >> steps) * shrunk_width * 4,
                                shrunk_width) != pyramid_ok)
            return web_no_memory;
    }
    return take_changed_tiles(u, z, y, shrunk, std::int64_t{shrunk_width} * p->levels[z].pixel_bytes,
                              u->drawing.x_begin >> steps);
}

// Makes the changed tiles of row `y` of zoom `z`, after those of the rows above that it is halved from.
int make_row(layer_update* u, std::int32_t z, std::int32_t y) {
    if (!row_changed(*u, z, y)) return web_ok;
    if (output_stop_signal() != 0) return web_interrupted;
    if (made_from_picture(*u, z)) return make_row_from_picture(u, z, y);
    pyramid* p = u->p;
    const std::int32_t above_rows = u->hashes->rows[z + 1], above_columns = u->hashes->columns[z + 1];
    for (std::int32_t dy = 0; dy < 2; ++dy) {
        if (2 * y + dy >= above_rows) continue;
        if (const int status = make_row(u, z + 1, 2 * y + dy); status != web_ok) return status;
    }
    const pyramid_level& level = p->levels[z];
    const pyramid_level& above = p->levels[z + 1];
    const std::int32_t columns = u->hashes->columns[z];
    const auto rows =
        static_cast<std::int32_t>(std::min<std::int64_t>(tile, level.height - std::int64_t{y} * tile));
    const auto from_rows = static_cast<std::int32_t>(
        std::min<std::int64_t>(2 * tile, above.height - 2 * tile * std::int64_t{y}));
    // The earlier tiles above the changed ones that kept their hash, read back on the pool.
    tile_reads reads{u->state, u->layer, &u->p->config, {}, {}, {}};
    std::unordered_map<std::uint64_t, std::size_t> read_index;
    for (std::int32_t x = 0; x < columns; ++x) {
        if (!is_changed(*u, z, x, y)) continue;
        for (std::int32_t dy = 0; dy < 2; ++dy) {
            for (std::int32_t dx = 0; dx < 2; ++dx) {
                const std::int32_t cx = 2 * x + dx, cy = 2 * y + dy;
                if (cx >= above_columns || cy >= above_rows || is_changed(*u, z + 1, cx, cy)) continue;
                if (!above.written[static_cast<std::size_t>(cy) * above_columns +
                                   static_cast<std::size_t>(cx)] ||
                    u->early_index.count(tile_key(z + 1, cx, cy)) != 0)
                    continue;
                read_index[tile_key(z + 1, cx, cy)] = reads.places.size();
                reads.places.push_back({z + 1, cx, cy});
            }
        }
    }
    if (!load_tile_files(&reads)) return web_update_whole;
    work_batch read_batch{read_one_tile, &reads, static_cast<std::int64_t>(reads.places.size())};
    if (!reads.places.empty() && run_batch(u->pool, &read_batch) != work_ok) return web_no_memory;
    for (const auto& r : reads.rgba) {
        if (!r) return web_update_whole;
    }
    // One area for every row of the layer: its pages are met once.
    if (!u->source)
        u->source.reset(new (std::nothrow) std::uint8_t[static_cast<std::size_t>(4 * tile * tile * 4)]);
    if (!u->source) return web_no_memory;
    std::uint8_t* const source = u->source.get();
    row_writes writes{p, z, y, {}, {}, {}};
    for (std::int32_t x = 0; x < columns; ++x) {
        if (!is_changed(*u, z, x, y)) continue;
        const auto from_width = static_cast<std::int32_t>(
            std::min<std::int64_t>(2 * tile, above.width - 2 * tile * std::int64_t{x}));
        const std::size_t source_stride = static_cast<std::size_t>(from_width) * 4;
        for (std::int32_t dy = 0; dy < 2; ++dy) {
            for (std::int32_t dx = 0; dx < 2; ++dx) {
                const std::int32_t cx = 2 * x + dx, cy = 2 * y + dy;
                if (cx >= above_columns || cy >= above_rows) continue;
                const auto w = static_cast<std::size_t>(std::min<std::int64_t>(tile, from_width - tile * dx));
                const auto h = static_cast<std::int32_t>(std::min<std::int64_t>(tile, from_rows - tile * dy));
                std::uint8_t* to = source + static_cast<std::size_t>(tile * dy) * source_stride +
                                   static_cast<std::size_t>(tile * dx * 4);
                if (is_changed(*u, z + 1, cx, cy)) {
                    const auto found = u->made.find(tile_key(z + 1, cx, cy));
                    if (found == u->made.end()) return web_update_whole;
                    const made_tile& t = found->second;
                    for (std::int32_t r = 0; r < h; ++r) {
                        std::uint8_t* line = to + static_cast<std::size_t>(r) * source_stride;
                        const std::uint8_t* from =
                            t.pixels.get() +
                            static_cast<std::size_t>(r) * w * static_cast<std::size_t>(t.pixel_bytes);
                        if (t.pixel_bytes == 4) {
                            std::memcpy(line, from, w * 4);
                        } else {
                            for (std::size_t c = 0; c < w; ++c)
                                std::memcpy(line + 4 * c, p->rgba_of_index[from[c]], 4);
                        }
                    }
                    continue;
                }
                const std::uint8_t* earlier = nullptr;
                if (const auto read = read_index.find(tile_key(z + 1, cx, cy)); read != read_index.end())
                    earlier = reads.rgba[read->second].get();
                else if (const auto early = u->early_index.find(tile_key(z + 1, cx, cy));
                         early != u->early_index.end())
                    earlier = u->early.rgba[early->second].get();
                for (std::int32_t r = 0; r < h; ++r) {
                    std::uint8_t* line = to + static_cast<std::size_t>(r) * source_stride;
                    if (earlier == nullptr)
                        std::memset(line, 0, w * 4);
                    else
                        std::memcpy(line, earlier + static_cast<std::size_t>(r) * tile * 4, w * 4);
                }
            }
        }
        made_tile t;
        t.width =
            static_cast<std::int32_t>(std::min<std::int64_t>(tile, level.width - std::int64_t{x} * tile));
        t.height = rows;
        t.pixels.reset(new (std::nothrow) std::uint8_t[static_cast<std::size_t>(t.width) * rows * 4]);
        if (!t.pixels) return web_no_memory;
        if (shrink_pyramid_rows(p, 4, from_width, source, from_rows, 1, t.pixels.get(), t.width) !=
            pyramid_ok)
            return web_no_memory;
        if (z > 0) u->made[tile_key(z, x, y)] = t;
        writes.columns.push_back(x);
        writes.tiles.push_back(std::move(t));
    }
    // The rows above have given all they are needed for.
    for (std::int32_t dy = 0; dy < 2; ++dy) {
        for (std::int32_t cx = 0; cx < above_columns; ++cx) u->made.erase(tile_key(z + 1, cx, 2 * y + dy));
    }
    return queue_writes(u, std::move(writes));
}

}  // namespace

namespace {

// Taking the unchanged tiles of each column folder of a layer from the earlier folder.
struct column_links {
    web_update_state* state;
    const output_folder* folder;
    const web_layer* layer;
    const layer_update* u;
    std::vector<std::pair<std::int32_t, std::int32_t>> columns;  // zoom, column
    std::mutex lock;
    int error;               // the first failure's errno, under the lock
    std::string error_name;  // where, inside the folder
    std::atomic<std::int64_t> taken{0};
};

void take_column(void* context, std::int64_t index) {
    auto* links = static_cast<column_links*>(context);
    const auto [z, x] = links->columns[static_cast<std::size_t>(index)];
    const layer_update& u = *links->u;
    const std::int32_t columns = u.hashes->columns[z], rows = u.hashes->rows[z];
    bool folder_made = false;
    for (std::int32_t y = 0; y < rows; ++y) {
        const std::size_t n = static_cast<std::size_t>(y) * columns + static_cast<std::size_t>(x);
        if (u.changed[z][n] || !u.p->levels[z].written[n]) continue;
        if (output_stop_signal() != 0) return;
        std::string failed_name;
        int error = 0;
        if (!folder_made) {
            const std::string column =
                std::string(links->layer->folder) + "/" + std::to_string(z) + "/" + std::to_string(x);
            error = make_output_subfolder(*links->folder, column);
            if (error != 0) failed_name = column;
            folder_made = true;
        }
        if (error == 0) {
            const std::string name = tile_entry_name(*links->layer, u.p->config, z, x, y);
            error = take_earlier(*links->state, *links->folder, name);
            if (error != 0) failed_name = name;
        }
        if (error != 0) {
            const std::lock_guard<std::mutex> held(links->lock);
            if (links->error == 0) links->error = error, links->error_name = failed_name;
            return;
        }
        links->taken.fetch_add(1, std::memory_order_relaxed);
    }
}

// The pyramid's first failed write, named as the file will be inside the folder.
void report_write_failure(const output_folder& folder, const pyramid& p, web_map_report* report) {
    report->error_path = output_folder_shown_name(folder, p.error_path);
    report->error_number = p.error_number;
}

}  // namespace

struct web_layer_pending {
    std::unique_ptr<layer_update> u;
    pyramid_handle p;
    std::string* bitmaps;
};

int update_web_layer(web_update_state* state, const web_picture& picture, const map_data& map,
                     const map_tiles_rawlist& tiles, const web_layer& layer, const pyramid_config& config,
                     const web_layer_hashes& hashes, const output_folder& folder, work_pool* pool,
                     std::string* bitmaps, web_map_report* report, web_layer_pending_handle* pending) {
    if (state == nullptr || bitmaps == nullptr || report == nullptr || pending == nullptr)
        return web_no_memory;
    try {
        pyramid_handle p;
        const int created = create_pyramid(config, pool, &p);
        if (created == pyramid_no_memory) return web_no_memory;
        if (created == pyramid_write_failed) {
            report_write_failure(folder, *p, report);
            return web_write_failed;
        }
        if (created != pyramid_ok || p->top != hashes.top) return web_too_large;
        std::unique_ptr<layer_update> owned(new (std::nothrow)
                                                layer_update{state,
                                                             &picture,
                                                             &map,
                                                             &tiles,
                                                             &layer,
                                                             &hashes,
                                                             p.get(),
                                                             pool,
                                                             {},
                                                             {},
                                                             {state, &layer, &config, {}, {}, {}},
                                                             {},
                                                             {},
                                                             0,
                                                             {},
                                                             false,
                                                             {}});
        if (!owned) return web_no_memory;
        layer_update& u = *owned;
        // Whatever happens, no write is left running on the pixels, but for those handed on.
        struct writes_wait {
            layer_update* u;
            ~writes_wait() {
                if (u != nullptr) (void)wait_writes(u);
            }
        } wait_at_end{&u};
        const std::int32_t top = hashes.top;
        u.changed.resize(static_cast<std::size_t>(top) + 1);
        const auto before = earlier_places(*state, layer, config, hashes);
        // Which tiles keep their hash; a changed tile changes every tile below it.
        for (std::int32_t z = top; z >= 0; --z) {
            const std::int32_t columns = hashes.columns[z];
            u.changed[z].assign(hashes.tiles[z].size(), 0);
            for (std::size_t n = 0; n < hashes.tiles[z].size(); ++n) {
                const auto x = static_cast<std::int32_t>(n % static_cast<std::size_t>(columns));
                const auto y = static_cast<std::int32_t>(n / static_cast<std::size_t>(columns));
                const web_record_entry* earlier = before[z][n];
                if (earlier == nullptr || !(earlier->hash == hashes.tiles[z][n])) {
                    u.changed[z][n] = 1;
                } else {
                    p->levels[z].written[n] = earlier->file ? 1 : 0;
                }
                if (z < top && u.changed[z][n] == 0) {
                    for (std::int32_t dy = 0; dy < 2; ++dy) {
                        for (std::int32_t dx = 0; dx < 2; ++dx) {
                            const std::int32_t cx = 2 * x + dx, cy = 2 * y + dy;
                            if (cx < hashes.columns[z + 1] && cy < hashes.rows[z + 1] &&
                                u.changed[z + 1][static_cast<std::size_t>(cy) * hashes.columns[z + 1] +
                                                 static_cast<std::size_t>(cx)])
                                u.changed[z][n] = 1;
                        }
                    }
                }
                if (u.changed[z][n]) p->levels[z].written[n] = 0;
            }
        }
        // A layer whose every tile changed (an earlier version's, or its options changed) keeps nothing of
        // the earlier folder: it is drawn whole, as a fresh run draws it.
        if (std::all_of(u.changed.begin(), u.changed.end(), [](const std::vector<std::uint8_t>& zoom) {
                return std::all_of(zoom.begin(), zoom.end(), [](std::uint8_t c) { return c != 0; });
            }))
            return web_update_whole;
        // Calls visit(cx, cy, m) for each of the four tiles of zoom z + 1 that a changed tile of zoom z
        // is halved from, m being its place in the zoom's lists.
        const auto for_each_source_of_changed = [&](std::int32_t z, const auto& visit) {
            for (std::size_t n = 0; n < hashes.tiles[z].size(); ++n) {
                if (!u.changed[z][n]) continue;
                const auto x = static_cast<std::int32_t>(n % static_cast<std::size_t>(hashes.columns[z]));
                const auto y = static_cast<std::int32_t>(n / static_cast<std::size_t>(hashes.columns[z]));
                for (std::int32_t c = 0; c < 4; ++c) {
                    const std::int32_t cx = 2 * x + c % 2, cy = 2 * y + c / 2;
                    if (cx >= hashes.columns[z + 1] || cy >= hashes.rows[z + 1]) continue;
                    visit(
                        cx, cy,
                        static_cast<std::size_t>(cy) * hashes.columns[z + 1] + static_cast<std::size_t>(cx));
                }
            }
        };
        // The zooms above the highest written have no files: below a changed tile there, every tile is
        // made again too, from the picture.
        for (std::int32_t z = std::max(config.max_zoom, 0); z < top; ++z) {
            for_each_source_of_changed(z, [&](std::int32_t, std::int32_t, std::size_t m) {
                u.changed[z + 1][m] = 1;
                p->levels[z + 1].written[m] = 0;
            });
        }
        // The earlier tiles that changed tiles below are halved from, read meanwhile on the pool when
        // they are few (each is held until the end).
        for (std::int32_t z = 0; z < top; ++z) {
            for_each_source_of_changed(z, [&](std::int32_t cx, std::int32_t cy, std::size_t m) {
                if (u.changed[z + 1][m] || !p->levels[z + 1].written[m]) return;
                u.early_index[tile_key(z + 1, cx, cy)] = u.early.places.size();
                u.early.places.push_back({z + 1, cx, cy});
            });
        }
        if (u.early.places.size() > early_reads_limit) {
            u.early.places.clear();
            u.early_index.clear();
        }
        if (!load_tile_files(&u.early)) return web_update_whole;
        side_work early_reads{pool,
                              {read_one_tile, &u.early, static_cast<std::int64_t>(u.early.places.size())}};
        // Ahead of the earlier layer's last tiles, still being written: the rows wait for these.
        if (!early_reads.start(true)) return web_no_memory;
        // The unchanged tiles, taken from the earlier folder a column folder at a time on the pool. Making
        // a folder holds its parent, so the columns are handed out a zoom at a time in turn.
        column_links links{state, &folder, &layer, &u, {}, {}, 0, {}};
        for (std::int32_t x = 0, taken = 1; taken != 0; ++x) {
            taken = 0;
            for (std::int32_t z = top; z >= 0; --z) {
                if (x < hashes.columns[z]) links.columns.push_back({z, x}), ++taken;
            }
        }
        // They are taken while the changed tiles are made, the making's drawing ahead of them on the pool.
        side_work link_work{pool, {take_column, &links, static_cast<std::int64_t>(links.columns.size())}};
        if (!link_work.start()) return web_no_memory;
        if (!early_reads.wait()) return web_no_memory;
        const bool early_read =
            std::all_of(u.early.rgba.begin(), u.early.rgba.end(),
                        [](const std::unique_ptr<std::uint8_t[]>& r) { return r != nullptr; });
        const int made = early_read ? make_row(&u, 0, 0) : web_update_whole;
        const int written = made != web_ok ? wait_writes(&u) : web_ok;
        if (!link_work.wait()) return web_no_memory;
        if (output_stop_signal() != 0) return web_interrupted;
        if (links.error == ENOENT) return web_update_whole;
        if (links.error != 0) {
            report->error_path = folder.path + "/" + links.error_name;
            report->error_number = links.error;
            return web_write_failed;
        }
        state->files_taken += links.taken.load();
        if (made != web_ok) {
            if (made == web_write_failed || written == web_write_failed)
                report_write_failure(folder, *p, report);
            return made;
        }
        // What was only needed to make the tiles goes now, the pyramid's strips too; their writes go on
        // while the next layers are made.
        u.made.clear();
        u.early = tile_reads{};
        u.source.reset();
        for (std::int32_t z = 0; z <= p->top; ++z) {
            for (auto& strip : p->levels[z].strips) strip.reset();
        }
        pending->reset(new web_layer_pending{std::move(owned), std::move(p), bitmaps});
        wait_at_end.u = nullptr;
        return web_ok;
    } catch (...) {
        return web_no_memory;
    }
}

void web_layer_pending_deleter::operator()(web_layer_pending* pending) const noexcept {
    if (pending == nullptr) return;
    (void)wait_writes(pending->u.get());
    delete pending;
}

std::int64_t web_layer_pending_tiles(const web_layer_pending_handle& pending) {
    return pending ? pending->u->tiles_queued : 0;
}

int finish_web_layer_update(web_layer_pending_handle* pending, const output_folder& folder,
                            web_map_report* report) {
    if (pending == nullptr || !*pending || report == nullptr) return web_ok;
    layer_update& u = *(*pending)->u;
    const pyramid& p = *(*pending)->p;
    int status = wait_writes(&u);
    if (status == web_write_failed) report_write_failure(folder, p, report);
    try {
        if (status == web_ok) {
            u.state->tiles_made += p.tiles_written.load();
            for (std::int32_t z = 0; z <= p.top; ++z) {
                const pyramid_level& level = p.levels[z];
                const std::size_t places =
                    static_cast<std::size_t>(level.columns) * static_cast<std::size_t>(level.rows);
                report->tiles_written += std::count(level.written.get(), level.written.get() + places, 1);
            }
            *(*pending)->bitmaps = tile_bitmaps(p);
            record_web_layer(u.state, *u.layer, *u.hashes, p);
        }
    } catch (...) {
        status = web_no_memory;
    }
    pending->reset();
    return status;
}

namespace {

struct folder_removal {
    std::vector<std::string> folders;
    std::mutex lock;
    int error = 0;  // the first failure, under the lock
};

// Removes the files of a folder by their names in it (what the folder holds says which are
// files, so no file is looked up first), then whatever else it holds and the folder: 0, or the errno.
int remove_folder_and_files(const std::string& path) {
    const int fd = open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd >= 0) {
        DIR* listing = fdopendir(fd);
        if (listing == nullptr) {
            close(fd);
        } else {
            while (const dirent* entry = readdir(listing)) {
                if (entry->d_type == DT_REG) (void)unlinkat(fd, entry->d_name, 0);
            }
            closedir(listing);
        }
    }
    if (rmdir(path.c_str()) == 0) return 0;
    std::error_code failed;
    std::filesystem::remove_all(path, failed);
    return failed ? (failed.value() != 0 ? failed.value() : EIO) : 0;
}

// The folders inside `path` down to levels->size() below it, not through links, each folder's
// together: (*levels)[d] holds those d + 1 levels down.
void list_inner_folders(const std::string& path, std::size_t depth,
                        std::vector<std::vector<std::vector<std::string>>>* levels) {
    if (depth >= levels->size()) return;
    std::vector<std::string> inner;
    std::error_code failed;
    for (const auto& entry : std::filesystem::directory_iterator(path, failed)) {
        if (entry.is_directory(failed) && !entry.is_symlink(failed)) inner.push_back(entry.path().string());
    }
    for (const std::string& folder : inner) list_inner_folders(folder, depth + 1, levels);
    if (!inner.empty()) (*levels)[depth].push_back(std::move(inner));
}

void remove_one_folder(void* context, std::int64_t index) {
    auto* removal = static_cast<folder_removal*>(context);
    const int error = remove_folder_and_files(removal->folders[static_cast<std::size_t>(index)]);
    if (error == 0) return;
    const std::lock_guard<std::mutex> held(removal->lock);
    if (removal->error == 0) removal->error = error;
}

}  // namespace

int remove_web_folder(void* pool, const std::string& path) {
    try {
        // The folders three levels down (the layers, their zooms and the zooms' columns, which hold
        // nearly every file), the deepest first. Removing a folder holds its parent while the file
        // system frees its blocks, which can wait for the disk; so each level is handed to the pool a
        // folder of each parent in turn, and the threads work under different parents.
        std::vector<std::vector<std::vector<std::string>>> levels(3);  // by depth, then by parent
        list_inner_folders(path, 0, &levels);
        folder_removal removal;
        for (std::size_t depth = levels.size(); depth-- > 0;) {
            removal.folders.clear();
            for (std::size_t k = 0, taken = 1; taken != 0; ++k) {
                taken = 0;
                for (std::vector<std::string>& siblings : levels[depth]) {
                    if (k < siblings.size()) removal.folders.push_back(std::move(siblings[k])), ++taken;
                }
            }
            work_batch batch{remove_one_folder, &removal, static_cast<std::int64_t>(removal.folders.size())};
            if (!removal.folders.empty() && run_batch(static_cast<work_pool*>(pool), &batch) != work_ok)
                return ENOMEM;
        }
        std::error_code failed;
        std::filesystem::remove_all(path, failed);
        if (failed) return failed.value() != 0 ? failed.value() : EIO;
        return removal.error;
    } catch (...) {
        return ENOMEM;
    }
}
