#include "webmap.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <deque>
#include <string>
#include <vector>

#include "output_file.h"
#include "pyramid.h"
#include "web_assets.h"
#include "web_page.h"
#include "web_update.h"
#include "webmap_data.h"
#include "work_pool.h"

namespace {

// A column folder's looking-through, left for the pool: its place inside the folder and what it found.
struct scan_job {
    std::string relative;
    web_map_report found;
    int status = web_ok;
};

// Looks through the earlier web map in `root` before it is replaced, the entries of each folder in name
// order: web_ok when every one is a file or folder of ours that can be removed; else web_folder_foreign
// with the first that is not ours, or web_folder_stuck with the first folder that cannot be emptied.
// `depth` is how many folders down `relative` is; with `deferred`, the folders three down (a layer's
// zooms' columns, which hold nearly every file) are listed there, in the order they are met, instead of
// looked through.
int scan_earlier_map(const std::string& root, const std::string& relative, dev_t device,
                     web_map_report* report, std::int32_t depth = 0,
                     std::vector<scan_job>* deferred = nullptr) {
    const std::string here = relative.empty() ? root : root + "/" + relative;
    const auto stuck = [&](int error) {
        report->error_path = relative.empty() ? root : root + "/" + relative;
        report->error_number = error;
        return web_folder_stuck;
    };
    // Removing an entry takes writing and searching its folder.
    if (faccessat(AT_FDCWD, here.c_str(), W_OK | X_OK, AT_EACCESS) != 0) return stuck(errno);
    DIR* raw = opendir(here.c_str());
    if (raw == nullptr) return stuck(errno);
    // The folder's entries with what the folder says they are: a regular file needs no look-up of its
    // own (a tile pyramid holds thousands), a folder does, for the file system it is on.
    std::vector<std::pair<std::string, bool>> entries;
    while (const dirent* entry = readdir(raw)) {
        const std::string name = entry->d_name;
        if (name != "." && name != "..") entries.emplace_back(name, entry->d_type == DT_REG);
    }
    closedir(raw);
    std::sort(entries.begin(), entries.end());
    for (const auto& [name, regular] : entries) {
        const std::string inside = relative.empty() ? name : relative + "/" + name;
        struct stat st {};
        if (regular)
            st.st_mode = S_IFREG;
        else if (lstat((root + "/" + inside).c_str(), &st) != 0)
            return stuck(errno);
        const bool folder = S_ISDIR(st.st_mode);
        if ((!folder && !S_ISREG(st.st_mode)) || !web_map_owns(inside, folder)) {
            report->error_path = root + "/" + inside;
            return web_folder_foreign;
        }
        if (!folder) continue;
        if (st.st_dev != device) {  // a file system mounted there
            report->error_path = root + "/" + inside;
            report->error_number = EBUSY;
            return web_folder_stuck;
        }
        if (deferred != nullptr && depth + 1 >= 3) {
            deferred->push_back({inside, {}, web_ok});
            continue;
        }
        if (const int status = scan_earlier_map(root, inside, device, report, depth + 1, deferred);
            status != web_ok)
            return status;
    }
    return web_ok;
}

// What DIR is now: absent, an earlier web map (replaced only with force, and only when it holds nothing
// but files of ours), or something not ours.
int check_target(const std::string& folder, bool force, bool* exists, dev_t* device, web_map_report* report) {
    struct stat st {};
    *exists = false;
    if (lstat(folder.c_str(), &st) != 0) {
        if (errno == ENOENT) return web_ok;
        // A name too long, a folder on the way that cannot be searched: nothing can be written there.
        report->error_path = folder;
        report->error_number = errno;
        return web_write_failed;
    }
    if (S_ISLNK(st.st_mode)) return web_folder_link;
    if (!S_ISDIR(st.st_mode)) return web_folder_taken;
    struct stat marker {};
    const std::string marker_path = folder + "/" + web_marker_name;
    if (lstat(marker_path.c_str(), &marker) != 0 || !S_ISREG(marker.st_mode)) return web_folder_taken;
    *exists = true;
    if (!force) return web_folder_kept;
    // Its files are looked through on the pool (earlier_scan), before anything is drawn.
    *device = st.st_dev;
    return web_ok;
}

// The earlier web map looked through on the pool while the run starts: its folders down to the zooms by
// one thread, their column folders side by side. What is met first in name order is what stops the run.
struct earlier_scan {
    std::string folder;
    dev_t device;
    work_pool* pool;
    web_map_report found;  // the entry it stopped at
    int status;
    std::vector<scan_job> columns;  // met before the folders above them stopped it, if they did
};

void scan_one_column(void* context, std::int64_t index) {
    auto* scan = static_cast<earlier_scan*>(context);
    scan_job& job = scan->columns[static_cast<std::size_t>(index)];
    try {
        job.status = scan_earlier_map(scan->folder, job.relative, scan->device, &job.found);
    } catch (...) {
        job.status = web_no_memory;
    }
}

void scan_earlier(void* context, std::int64_t) {
    auto* scan = static_cast<earlier_scan*>(context);
    int above = web_ok;
    web_map_report found;
    try {
        above = scan_earlier_map(scan->folder, "", scan->device, &found, 0, &scan->columns);
    } catch (...) {
        scan->status = web_no_memory;
        return;
    }
    work_batch batch{scan_one_column, scan, static_cast<std::int64_t>(scan->columns.size())};
    if (!scan->columns.empty() && run_batch(scan->pool, &batch) != work_ok) {
        scan->status = web_no_memory;
        return;
    }
    for (const scan_job& job : scan->columns) {
        if (job.status != web_ok) {
            scan->found = job.found;
            scan->status = job.status;
            return;
        }
    }
    scan->found = found;
    scan->status = above;
}

// Layers built from the earlier folder that may be writing their tiles at once.
constexpr std::size_t unfinished_layers_limit = 4;

// Counts what the summary counts, the tiles written, beside how far through the tile places the run is.
struct progress_line {
    bool shown;
    std::int64_t total;  // tile places of every layer
    std::chrono::steady_clock::time_point start = std::chrono::steady_clock::now();
    std::chrono::steady_clock::time_point last = start;

    void update(std::int64_t done, std::int64_t written, bool final) {
        if (!shown) return;
        const auto now = std::chrono::steady_clock::now();
        if (!final && now - last < std::chrono::milliseconds(100)) return;
        last = now;
        const double elapsed = std::chrono::duration<double>(now - start).count();
        std::fprintf(stderr, "\rdorvilek-view: %lld tiles written, %lld of %lld tile places, %.1f s",
                     static_cast<long long>(written), static_cast<long long>(done),
                     static_cast<long long>(total), elapsed);
        if (final) std::fprintf(stderr, "\n");
        std::fflush(stderr);
    }
};

// Writes one file of the folder being built, by the output rule, or takes it unchanged from the earlier
// folder: web_ok, or web_write_failed with the file named as it will be inside DIR.
int write_folder_file(web_update_state* update, const output_folder& folder, const std::string& relative,
                      const void* data, std::size_t size, web_map_report* report) {
    return write_web_file(update, folder, relative, data, size, report);
}

int write_folder_text(web_update_state* update, const output_folder& folder, const std::string& relative,
                      const std::string& text, web_map_report* report) {
    return write_folder_file(update, folder, relative, text.data(), text.size(), report);
}

// The page and Leaflet, as built into the program; the page also loads the request's own scripts.
int write_page_assets(web_update_state* update, const output_folder& folder, const web_map_request& request,
                      web_map_report* report) {
    for (std::size_t i = 0; i < web_asset_count(); ++i) {
        const web_asset& asset = web_assets()[i];
        const std::string relative = asset.path;
        const std::size_t slash = relative.find_last_of('/');
        if (slash != std::string::npos) {
            if (const int error = make_output_subfolder(folder, relative.substr(0, slash)); error != 0) {
                report->error_path = folder.path + "/" + relative.substr(0, slash);
                report->error_number = error;
                return web_write_failed;
            }
        }
        if (relative == "index.html" && !request.page_scripts.empty()) {
            std::string page(reinterpret_cast<const char*>(asset.data), asset.size);
            std::string tags;
            for (const std::string& script : request.page_scripts)
                tags += "<script src=\"" + script + "\"></script>\n";
            const std::size_t end = page.rfind("</body>");
            page.insert(end == std::string::npos ? page.size() : end, tags);
            if (const int status = write_folder_text(update, folder, relative, page, report);
                status != web_ok)
                return status;
            continue;
        }
        if (const int status = write_folder_file(update, folder, relative, asset.data, asset.size, report);
            status != web_ok)
            return status;
    }
    for (const web_extra_file& file : request.extra_files) {
        if (const int status = write_folder_text(update, folder, file.name, file.text, report);
            status != web_ok)
            return status;
    }
    return web_ok;
}

int draw_layer_piece(void* context, std::int32_t y_begin, std::int32_t y_end, std::uint8_t* rows,
                     std::int64_t stride) {
    return draw_web_layer_rows(static_cast<web_layer_drawing*>(context), y_begin, y_end, rows, stride);
}

// A layer whose bands are drawn, its last tiles perhaps still being encoded while the next layer is
// drawn.
struct drawn_layer {
    const web_layer* layer = nullptr;
    std::string tiles_folder;
    const web_layer_hashes* hashes = nullptr;  // made on the pool; ready before the layer is recorded
    pyramid_handle p;                          // null when the layer was built from the earlier folder
    web_layer_pending_handle pending;          // then: until its last tiles are written
    std::string* bitmaps = nullptr;
};

// The pyramid of one layer, its tiles in `tiles_folder`.
pyramid_config layer_pyramid(const web_picture& picture, const map_tiles_rawlist& tiles,
                             const web_layer& layer, picture_kind tiles_kind,
                             const std::string& tiles_folder) {
    return {picture.width,
            picture.height,
            picture.view == view_kind::preview ? pyramid_pixels::rgba : pyramid_pixels::indexed,
            tiles.palette.get(),
            picture.transparent,
            tiles_folder,
            tiles_kind,
            layer.max_zoom};
}

// The hashes of every layer's files, made on the pool: each level's first, side by side, then each
// layer's from its levels'. Before the layers are drawn when an earlier folder gives the unchanged files,
// else meanwhile.
struct layer_hashing {
    const web_picture* picture;
    const web_map_request* request;
    const map_data* map;
    const map_tiles_rawlist* tiles;
    const std::vector<web_layer>* layers;
    std::size_t new_layers;  // the layers after these show the earlier version
    std::vector<web_layer_hashes>* hashes;
    std::vector<int>* statuses;
    std::vector<web_hash> tile_hashes, old_tile_hashes;  // of the tile sets, made once for every layer
    // By level, of the map and of the earlier version's: those of no layer are left empty.
    std::vector<std::vector<web_hash>> level_hashes, old_level_hashes;
    std::vector<std::pair<bool, std::int32_t>>
        level_tasks;                  // the levels hashed: whether the earlier version's
    std::vector<int> level_statuses;  // as level_tasks
};

// The levels that a written layer shows, each once: of the map, then of the earlier version.
void list_levels_to_hash(layer_hashing* h) {
    h->level_hashes.resize(static_cast<std::size_t>(std::max(h->map->depth, 0)));
    if (h->new_layers < h->layers->size())
        h->old_level_hashes.resize(static_cast<std::size_t>(std::max(h->request->old_map->depth, 0)));
    for (const bool old : {false, true}) {
        const auto& levels = old ? h->old_level_hashes : h->level_hashes;
        for (std::size_t k = 0; k < levels.size(); ++k) {
            for (std::size_t i = old ? h->new_layers : 0; i < (old ? h->layers->size() : h->new_layers);
                 ++i) {
                const web_layer& layer = (*h->layers)[i];
                if (layer.max_zoom >= 0 && layer.levels.first <= static_cast<std::int64_t>(k) &&
                    static_cast<std::int64_t>(k) <= layer.levels.last) {
                    h->level_tasks.push_back({old, static_cast<std::int32_t>(k)});
                    break;
                }
            }
        }
    }
    h->level_statuses.assign(h->level_tasks.size(), web_ok);
}

void hash_one_level(void* context, std::int64_t index) {
    auto* h = static_cast<layer_hashing*>(context);
    const auto [old, level] = h->level_tasks[static_cast<std::size_t>(index)];
    h->level_statuses[static_cast<std::size_t>(index)] = hash_web_level(
        *h->picture, old ? *h->request->old_map : *h->map, old ? *h->request->old_tiles : *h->tiles,
        old ? h->old_tile_hashes : h->tile_hashes, level,
        &(old ? h->old_level_hashes : h->level_hashes)[static_cast<std::size_t>(level)]);
}

void hash_one_layer(void* context, std::int64_t index) {
    const auto* h = static_cast<const layer_hashing*>(context);
    const auto i = static_cast<std::size_t>(index);
    const web_layer& layer = (*h->layers)[i];
    if (layer.max_zoom < 0) return;  // nothing of it is written
    const bool old = i >= h->new_layers;
    const map_tiles_rawlist& tiles = old ? *h->request->old_tiles : *h->tiles;
    (*h->statuses)[i] =
        hash_web_layer(*h->picture, layer, layer_pyramid(*h->picture, tiles, layer, h->request->tiles, ""),
                       old ? h->old_level_hashes : h->level_hashes, &(*h->hashes)[i]);
}

// The sprites' script, made on the pool while the layers are drawn.
struct sprites_making {
    const map_tiles_rawlist* tiles;
    std::string text;
    int status;
};

void make_sprites(void* context, std::int64_t) {
    auto* s = static_cast<sprites_making*>(context);
    s->status = web_sprites_script(*s->tiles, &s->text);
}

// A pyramid's result as the web map's.
int pyramid_result(int status, const output_folder& folder, const drawn_layer& drawn,
                   web_map_report* report) {
    switch (status) {
        case pyramid_ok:
            return web_ok;
        case pyramid_write_failed:
            report->error_path =
                output_folder_shown_name(folder, drawn.p ? drawn.p->error_path : drawn.tiles_folder);
            report->error_number = drawn.p ? drawn.p->error_number : EIO;
            return web_write_failed;
        case pyramid_no_memory:
            return web_no_memory;
        case pyramid_aborted:
            return web_interrupted;
        default:
            return web_too_large;
    }
}

// Draws one layer band by band into its pyramid; from the earlier folder where it has a record, only
// the tiles whose inputs changed (that layer is then complete).
int draw_layer(const web_picture& picture, const map_data& map, const map_tiles_rawlist& tiles,
               const web_layer& layer, picture_kind tiles_kind, const web_layer_hashes* hashes,
               const output_folder& folder, work_pool* pool, progress_line* progress,
               std::int64_t done_before, web_update_state* update, std::string* bitmaps,
               web_map_report* report, drawn_layer* drawn) {
    drawn->layer = &layer;
    drawn->bitmaps = bitmaps;
    if (const int error = make_output_subfolder(folder, layer.folder); error != 0) {
        report->error_path = folder.path + "/" + layer.folder;
        report->error_number = error;
        return web_write_failed;
    }
    drawn->tiles_folder = folder.temp + "/" + layer.folder;
    const pyramid_config config = layer_pyramid(picture, tiles, layer, tiles_kind, drawn->tiles_folder);
    drawn->hashes = hashes;
    if (update->reuse) {
        const std::int64_t before = report->tiles_written;
        const int updated = update_web_layer(update, picture, map, tiles, layer, config, *hashes, folder,
                                             pool, bitmaps, report, &drawn->pending);
        if (updated != web_update_whole) return updated;
        // The earlier folder cannot give this layer: it is built whole.
        report->tiles_written = before;
        if (const int error = remove_output_subfolder(folder, layer.folder); error != 0) {
            report->error_path = folder.path + "/" + layer.folder;
            report->error_number = error;
            return web_write_failed;
        }
        if (const int error = make_output_subfolder(folder, layer.folder); error != 0) {
            report->error_path = folder.path + "/" + layer.folder;
            report->error_number = error;
            return web_write_failed;
        }
    }
    pyramid_handle& p = drawn->p;
    int status = create_pyramid(config, pool, &p);
    web_layer_drawing drawing;
    if (const int planned = plan_web_layer_drawing(picture, map, tiles, layer.levels, &drawing);
        planned != web_ok)
        return planned;
    const pyramid_drawer drawer{draw_layer_piece, &drawing, web_layer_piece_rows(drawing)};
    while (status == pyramid_ok && p->next_row < picture.height) {
        if (output_stop_signal() != 0) {
            abort_pyramid(p.get());
            return web_interrupted;
        }
        int drawn_status = web_ok;
        status = draw_pyramid_band(p.get(), drawer, &drawn_status);
        if (status == pyramid_draw_failed) {
            abort_pyramid(p.get());
            return drawn_status;
        }
        progress->update(done_before + p->tiles_done.load(), report->tiles_written + p->tiles_written.load(),
                         false);
    }
    return pyramid_result(status, folder, *drawn, report);
}

// Waits for a drawn layer's last tiles and records it.
int finish_layer(drawn_layer* drawn, const output_folder& folder, web_update_state* update,
                 web_map_report* report) {
    if (drawn->pending) return finish_web_layer_update(&drawn->pending, folder, report);
    pyramid* p = drawn->p.get();
    if (p == nullptr) return web_ok;
    const int status = finish_pyramid(p);
    if (output_stop_signal() != 0) return web_interrupted;
    report->tiles_written += p->tiles_written.load();
    update->tiles_made += p->tiles_written.load();
    if (status == pyramid_ok) {
        *drawn->bitmaps = tile_bitmaps(*p);
        record_web_layer(update, *drawn->layer, *drawn->hashes, *p);
    }
    const int result = pyramid_result(status, folder, *drawn, report);
    drawn->p.reset();
    return result;
}

int write_web_map_in(const web_map_request& request, const web_picture& picture, const map_data& map,
                     const map_tiles_rawlist& tiles, web_map_report* report) {
    output_folder folder;
    bool replace = false;
    dev_t device = 0;
    std::string target = request.folder;
    while (target.size() > 1 && target.back() == '/') target.pop_back();
    if (const int status = check_target(target, request.force || request.update, &replace, &device, report);
        status != web_ok)
        return status;
    web_update_state update;
    if (open_output_folder(request.folder.c_str(), replace, &folder) != output_ok) {
        report->error_path = folder.error_path;
        report->error_number = folder.error;
        return web_write_failed;
    }
    std::vector<web_layer> layers = web_layers(picture);
    // The old version's layer is written as the others are, drawn from its own map; the page's data
    // names only the new version's layers.
    const std::size_t new_layers = layers.size();
    const bool old_layer = request.old_map != nullptr && request.old_tiles != nullptr &&
                           request.old_map->width == map.width && request.old_map->height == map.height;
    if (old_layer)
        layers.push_back({"old version", web_old_layer_folder, layers[0].levels, layers[0].max_zoom});
    report->zoom = pyramid_top_zoom(picture.width, picture.height);

    work_pool pool;
    start_work_pool(&pool, request.threads > 0 ? request.threads - 1 : default_worker_count());
    const work_pool_stop stop{&pool};
    earlier_scan scan{target, device, &pool, {}, web_ok, {}};
    side_work scan_work{&pool, {scan_earlier, &scan, replace ? 1 : 0}};
    if (!scan_work.start()) return web_no_memory;
    // The layers' hashes are made on the pool while the earlier record is read and the page's files are
    // written here. A fresh run needs them only for the record, so its layers are drawn meanwhile too; a
    // run that takes unchanged files from an earlier folder waits for them before its first layer. The
    // sprites' sheet is made on the pool too, and written after the layers.
    std::vector<web_layer_hashes> hashes(layers.size());
    std::vector<int> hash_statuses(layers.size(), web_ok);
    layer_hashing hashing{&picture,       &request, &map, &tiles, &layers, new_layers, &hashes,
                          &hash_statuses, {},       {},   {},     {},      {},         {}};
    if (web_tile_set_hashes(tiles, &pool, &hashing.tile_hashes) != web_ok ||
        (request.old_tiles != nullptr &&
         web_tile_set_hashes(*request.old_tiles, &pool, &hashing.old_tile_hashes) != web_ok))
        return web_no_memory;
    list_levels_to_hash(&hashing);
    sprites_making sprites{&tiles, {}, web_ok};
    side_work hash_work{&pool,
                        {hash_one_level, &hashing, static_cast<std::int64_t>(hashing.level_tasks.size())}};
    side_work sprite_work{&pool, {make_sprites, &sprites, 1}};
    if (!hash_work.start() || !sprite_work.start()) return web_no_memory;
    if (request.update && replace) load_web_record(folder.path, &pool, &update);
    // The layers' hashes are made from their levels' the first time they are needed.
    bool layers_hashed = false;
    int hashed = web_ok;
    const auto hashes_made = [&]() {
        if (layers_hashed) return hashed;
        layers_hashed = true;
        hashed = web_no_memory;
        if (!hash_work.wait()) return hashed;
        for (const int status : hashing.level_statuses) {
            if (status != web_ok) return hashed = status;
        }
        work_batch batch{hash_one_layer, &hashing, static_cast<std::int64_t>(layers.size())};
        if (!layers.empty() && run_batch(&pool, &batch) != work_ok) return hashed;
        hashing.level_hashes = {};
        hashing.old_level_hashes = {};
        hashed = web_ok;
        for (const int status : hash_statuses) {
            if (status != web_ok) return hashed = status;
        }
        return hashed;
    };
    if (const int status = write_page_assets(&update, folder, request, report); status != web_ok)
        return status;
    if (const int status = write_folder_text(
            &update, folder, web_map_data_name,
            map_data_script(request, picture, map, tiles, report->zoom,
                            {layers.begin(), layers.begin() + static_cast<std::ptrdiff_t>(new_layers)}),
            report);
        status != web_ok) {
        return status;
    }

    std::int64_t places = 0;
    for (const web_layer& layer : layers)
        places += web_layer_places(picture.width, picture.height, layer.max_zoom);
    progress_line progress{request.progress, places};
    // Nothing is drawn into a folder that replaces one that is not ours.
    if (!scan_work.wait()) return web_no_memory;
    if (scan.status != web_ok) {
        report->error_path = scan.found.error_path;
        report->error_number = scan.found.error_number;
        return scan.status;
    }
    std::vector<std::string> bitmaps(layers.size());
    if (update.reuse) {
        if (const int status = hashes_made(); status != web_ok) return status;
    }
    std::int64_t done = 0;
    // Each layer is finished (its last tiles encoded, its record made) only after later ones are drawn, so
    // that the pool encodes those tiles meanwhile: a layer drawn whole once the next one is drawn; one
    // built from the earlier folder holds only the tiles it is writing, so a few of those wait.
    std::deque<drawn_layer> unfinished;
    const auto must_finish = [&]() {
        std::int64_t tiles_held = 0;
        for (std::size_t k = 0; k < unfinished.size(); ++k) {
            if (unfinished[k].p && k + 1 < unfinished.size()) return true;
            tiles_held += web_layer_pending_tiles(unfinished[k].pending);
        }
        return unfinished.size() > unfinished_layers_limit || tiles_held > web_queued_tiles_limit;
    };
    for (std::size_t i = 0; i <= layers.size(); ++i) {
        drawn_layer drawn;
        int status = web_ok;
        if (i < layers.size() && layers[i].max_zoom < 0) {
            bitmaps[i] = "[]";  // a small picture: the page draws every zoom of this view
        } else if (i < layers.size()) {
            const bool old = i >= new_layers;
            status = draw_layer(picture, old ? *request.old_map : map, old ? *request.old_tiles : tiles,
                                layers[i], request.tiles, &hashes[i], folder, &pool, &progress, done, &update,
                                &bitmaps[i], report, &drawn);
            done += web_layer_places(picture.width, picture.height, layers[i].max_zoom);
        }
        if (status == web_ok && drawn.layer != nullptr) unfinished.push_back(std::move(drawn));
        if (status == web_ok && i == layers.size()) status = hashes_made();
        while (status == web_ok && !unfinished.empty() && (i == layers.size() || must_finish())) {
            if (unfinished.front().p) status = hashes_made();
            if (status == web_ok) status = finish_layer(&unfinished.front(), folder, &update, report);
            unfinished.pop_front();
        }
        if (status != web_ok) {
            if (status == web_interrupted) report->signal = output_stop_signal();
            if (request.progress) std::fprintf(stderr, "\n");
            return status;
        }
    }
    progress.update(progress.total, report->tiles_written, true);
    if (!sprite_work.wait()) return web_no_memory;
    if (sprites.status != web_ok) return sprites.status;
    if (const int status = write_folder_text(&update, folder, web_sprites_name, sprites.text, report);
        status != web_ok)
        return status;
    if (const int status = write_folder_text(&update, folder, web_tiles_data_name,
                                             tiles_script(layers, bitmaps, request.tiles), report);
        status != web_ok)
        return status;
    if (const int status = write_folder_text(&update, folder, web_marker_name,
                                             marker_text(request, picture, report->zoom), report);
        status != web_ok) {
        return status;
    }
    // The record holds every other file's hash, so it comes last.
    if (const int status = write_web_record(&update, &pool, folder, report); status != web_ok) return status;
    report->tiles_made = update.tiles_made;
    if (output_stop_signal() != 0) {
        report->signal = output_stop_signal();
        return web_interrupted;
    }
    // The earlier folder, swapped out, is removed on the pool.
    folder.remove_earlier = remove_web_folder;
    folder.remove_context = &pool;
    const int placed = commit_output_folder(&folder);
    if (placed == output_ok) return web_ok;
    report->error_number = folder.error;
    if (placed == output_earlier_left) {
        report->error_path = folder.left_behind;
        return web_earlier_left;
    }
    report->error_path = folder.error_path;
    return web_write_failed;
}

}  // namespace

int write_web_map(const web_map_request& request, const web_picture& picture, const map_data& map,
                  const map_tiles_rawlist& tiles, web_map_report* report) {
    if (report == nullptr) return web_no_memory;
    try {
        return write_web_map_in(request, picture, map, tiles, report);
    } catch (...) {
        return web_no_memory;
    }
}

bool web_folder_failure(int status, const web_map_report& report, const std::string& dir,
                        std::string* subject, std::string* text) {
    if (subject == nullptr || text == nullptr) return false;
    *subject = dir;
    switch (status) {
        case web_folder_link:
            *text = "is a symbolic link; name the folder itself";
            return true;
        case web_folder_taken:
            *text = "exists and is not a web map of ours (no dorvilek-web.json)";
            return true;
        case web_folder_kept:
            *text = "holds an earlier web map; --force replaces it";
            return true;
        case web_folder_foreign:
            *text = "not replaced: " + report.error_path +
                    " is not a file of a web map (--force replaces only a web map's own files)";
            return true;
        case web_folder_stuck:
            *text = "the earlier web map cannot be removed: " + report.error_path + ": " +
                    std::strerror(report.error_number);
            return true;
        case web_earlier_left:
            *text = "the web map is written, but the earlier one could not be removed (" +
                    std::string(std::strerror(report.error_number)) + "); what is left of it is in " +
                    report.error_path;
            return true;
        case web_interrupted:
            *text = "interrupted; nothing was written";
            return true;
        case web_ok:
        case web_empty:
        case web_too_large:
        case web_no_memory:
        case web_no_spare_index:
            return false;
        default:  // a write failed
            if (!report.error_path.empty()) *subject = report.error_path;
            *text = std::string("cannot write: ") +
                    std::strerror(report.error_number != 0 ? report.error_number : EIO);
            return true;
    }
}
