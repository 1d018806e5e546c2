// Writes seed corpora for the fuzz targets, made with the fixture writers.
//   fuzz_seeds DIR    writes DIR/<target>/seed-N
#include <zlib.h>
#include <zstd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <string>

#include "common.h"
#include "fileio.h"
#include "fixtures.h"
#include "pngout.h"
#include "tiled_map.h"
#include "tilesheet.h"
#include "web_page.h"

namespace {

using fixtures::bytes;

void put(const std::string& dir, const std::string& target, int n, const bytes& data) {
    std::filesystem::create_directories(dir + "/" + target);
    fixtures::write_file(dir + "/" + target + "/seed-" + std::to_string(n), data);
}

// A tile block file without its zero padding: the fuzz target pads it again.
bytes compact_tiles() {
    std::vector<fixtures::picture> tiles;
    for (int t = 0; t < 8; ++t) {
        tiles.push_back(fixtures::iso_block(static_cast<std::uint8_t>(t), static_cast<std::uint8_t>(t + 4),
                                            static_cast<std::uint8_t>(t + 8), 4 * t));
    }
    bytes file = fixtures::make_tile_block_file(tiles);
    while (file.size() > std::size_t{tile_table_bytes} && file.back() == 0) file.pop_back();
    return file;
}

bytes small_map(std::int32_t w, std::int32_t h, std::int32_t d) {
    bytes cells(static_cast<std::size_t>(w * h * d));
    for (std::size_t i = 0; i < cells.size(); ++i) cells[i] = static_cast<std::uint8_t>(i * 7 % 9);
    return fixtures::make_map_file(w, h, d, cells);
}

// The layer's gids compressed as Tiled does: "zlib", "gzip", "zstd", or "" for none.
bytes compressed(const bytes& raw, const std::string& how) {
    if (how == "zstd") {
        bytes out(ZSTD_compressBound(raw.size()));
        const std::size_t n = ZSTD_compress(out.data(), out.size(), raw.data(), raw.size(), 3);
        out.resize(ZSTD_isError(n) ? 0 : n);
        return out;
    }
    if (how.empty()) return raw;
    z_stream zs{};
    if (deflateInit2(&zs, 9, Z_DEFLATED, how == "gzip" ? 31 : 15, 8, Z_DEFAULT_STRATEGY) != Z_OK) return {};
    bytes out(deflateBound(&zs, raw.size()) + 32);
    zs.next_in = const_cast<Bytef*>(raw.data());
    zs.avail_in = static_cast<uInt>(raw.size());
    zs.next_out = out.data();
    zs.avail_out = static_cast<uInt>(out.size());
    const int status = deflate(&zs, Z_FINISH);
    out.resize(status == Z_STREAM_END ? zs.total_out : 0);
    deflateEnd(&zs);
    return out;
}

bytes text_bytes(const std::string& text) { return bytes(text.begin(), text.end()); }

// Tiled maps of a small map: as export writes them (TMX, TMJ, tileset beside or embedded), and a TMX
// and a TMJ for each base64 encoding.
void put_tiled_maps(const std::string& dir) {
    const bytes cells = {0, 1, 2, 3, 4, 5, 255, 7, 8, 9, 10, 0};
    const map_data map = fixtures::make_map(3, 2, 2, cells);
    int n = 0;
    for (const bool json : {false, true}) {
        for (const bool embedded : {false, true}) {
            tiled_export settings;
            settings.json = json;
            settings.map_name = "m.map";
            settings.tileset_name = "m.dat";
            settings.tileset_file = embedded ? "" : "m.tsx";
            settings.sheet_file = "m.png";
            std::string text;
            if (write_tiled_map(map, settings, &text) == tiled_ok)
                put(dir, "map_import", n++, text_bytes(text));
        }
    }
    for (const char* how : {"", "zlib", "gzip", "zstd"}) {
        std::string layers_tmx, layers_tmj;
        for (int k = 0; k < 2; ++k) {
            bytes raw;
            for (int c = 0; c < 6; ++c) {
                const std::uint32_t gid = cells[static_cast<std::size_t>(2 * c + k)] + 1u;
                for (int s = 0; s < 32; s += 8) raw.push_back(static_cast<std::uint8_t>(gid >> s));
            }
            const bytes packed = compressed(raw, how);
            const std::string data = base64(packed.data(), packed.size());
            const std::string compression = *how ? std::string(" compression=\"") + how + "\"" : "";
            layers_tmx += "<layer name=\"level " + std::to_string(k) +
                          "\" width=\"3\" height=\"2\"><data encoding=\"base64\"" + compression + ">" + data +
                          "</data></layer>";
            layers_tmj += std::string(k > 0 ? "," : "") + "{\"type\":\"tilelayer\",\"name\":\"level " +
                          std::to_string(k) + "\",\"width\":3,\"height\":2,\"encoding\":\"base64\"," +
                          (*how ? std::string("\"compression\":\"") + how + "\"," : "") + "\"data\":\"" +
                          data + "\"}";
        }
        put(dir, "map_import", n++,
            text_bytes("<map orientation=\"isometric\" width=\"3\" height=\"2\"><tileset firstgid=\"1\" "
                       "tilecount=\"256\"/>" +
                       layers_tmx + "</map>"));
        put(dir, "map_import", n++,
            text_bytes("{\"type\":\"map\",\"width\":3,\"height\":2,\"tilesets\":[{\"firstgid\":1,"
                       "\"tilecount\":256}],\"layers\":[" +
                       layers_tmj + "]}"));
    }
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: fuzz_seeds DIR\n");
        return 1;
    }
    const std::string dir = argv[1];
    const bytes tiles = compact_tiles();
    // One tile: its number, the flag byte, its six offsets, then the bytes after the offset table.
    for (int t = 0; t < 3; ++t) {
        bytes seed = {static_cast<std::uint8_t>(t * 3), static_cast<std::uint8_t>(t == 2 ? 1 : 0)};
        seed.resize(2 + 24);
        for (int k = 0; k < 6; ++k) {
            write_int32_le_buf(&seed[2 + 4 * k], read_int32_le_buf(&tiles[4 * (6 * t * 3 + k)]));
        }
        seed.insert(seed.end(), tiles.begin() + tile_table_bytes, tiles.end());
        put(dir, "tileset", t, seed);
    }

    put(dir, "map", 0, small_map(3, 2, 2));
    put(dir, "map", 1, small_map(12, 10, 3));
    put(dir, "map", 2, fixtures::make_map_file_raw(2, 1, 3, {11, 8}, {4, 5, 6, 1, 2, 3}));
    put(dir, "map", 3, fixtures::make_map_file_raw(1, 1, 3, {7}, {1, 2, 3, 4, 5}));

    bytes row = fixtures::encode_subtile(fixtures::picture_from_rows({"0123456789abcdef.0123456789abcde"}));
    bytes sub = {32, 16, 0, 0};
    for (int r = 0; r < 16; ++r) sub.insert(sub.end(), row.begin(), row.end());
    put(dir, "subtile", 0, sub);
    sub[0] = 25, sub[2] = 2, sub[3] = 100;
    put(dir, "subtile", 1, sub);

    for (int n = 0; n < 2; ++n) {
        const bytes map = n == 0 ? small_map(20, 16, 3) : small_map(6, 9, 1);
        bytes run(4);
        write_int32_le_buf(run.data(), static_cast<std::int32_t>(map.size()));
        run.insert(run.end(), map.begin(), map.end());
        run.insert(run.end(), tiles.begin(), tiles.end());
        put(dir, "whole_run", n, run);
        // The small run: tile count, picture size, scale, cell, map length, flags; the map; the offsets of
        // tiles 0 and 1; the subtiles after the table.
        bytes small = {7,
                       255,
                       200,
                       2,
                       4,
                       static_cast<std::uint8_t>(map.size() & 0xFF),
                       static_cast<std::uint8_t>(map.size() >> 8),
                       static_cast<std::uint8_t>(n == 0 ? 12 : 7)};
        small.insert(small.end(), map.begin(), map.end());
        small.insert(small.end(), tiles.begin(), tiles.begin() + 48);
        small.insert(small.end(), tiles.begin() + tile_table_bytes,
                     tiles.begin() + static_cast<std::ptrdiff_t>(
                                         std::min<std::size_t>(tiles.size(), tile_table_bytes + 12 * 320)));
        put(dir, "run", n, small);
    }

    // The schematic: map shape, image size, centre, cell size, then cells 160, 161, ... The first two are
    // origins below -2^31 on either axis; the third a plain centred map with lines.
    const auto schematic = [](std::int32_t map_w, std::int32_t map_h, std::int32_t w, std::int32_t h,
                              std::int32_t cx, std::int32_t cy, std::int32_t side, std::uint8_t first) {
        bytes seed = {static_cast<std::uint8_t>(map_w - 1), static_cast<std::uint8_t>(map_h - 1), 0,
                      static_cast<std::uint8_t>(w - 1), static_cast<std::uint8_t>(h - 1)};
        seed.resize(17);
        write_int32_le_buf(&seed[5], cx);
        write_int32_le_buf(&seed[9], cy);
        write_int32_le_buf(&seed[13], side);
        for (std::int32_t c = 0; c < map_w * map_h; ++c) seed.push_back(static_cast<std::uint8_t>(first + c));
        return seed;
    };
    put(dir, "schematic", 0, schematic(66, 1, 2, 1, INT32_MIN, 0, 67108864, 160));
    put(dir, "schematic", 1, schematic(1, 66, 1, 2, 0, INT32_MIN, 67108864, 160));
    put(dir, "schematic", 2, schematic(7, 5, 40, 30, 20, 15, 5, 100));
    // Two maps of different shapes, and a map against itself with one code changed, cropped side by side.
    {
        bytes two = {12, 9, 3, 14, 8, 4, 0, 0};
        for (int i = 0; i < 12 * 9 * 3 + 14 * 8 * 4; ++i)
            two.push_back(static_cast<std::uint8_t>(i * 7 % 10));
        put(dir, "diff", 0, two);
        bytes one = {10, 10, 2, 10, 10, 2, 2, 3};
        for (int side = 0; side < 2; ++side)
            for (int i = 0; i < 10 * 10 * 2; ++i)
                one.push_back(static_cast<std::uint8_t>(side == 1 && i == 111 ? 4 : i % 3 + 1));
        put(dir, "diff", 1, one);
    }

    // A web map's record: page files, tile places of two layers with and without a file, and one of each
    // kind of name that only looks like a place's.
    {
        const std::string hash = "0123456789abcdef0123456789abcdef";
        std::string record = "dorvilek-web-hashes 1\n";
        for (const char* line : {" f index.html", " f level-0/0/0/0.png", " e level-0/1/0/1.png",
                                 " f level-0/1/1/0.png", " f tiles.js", " f tiles/0/0/0.webp",
                                 " f tiles/1/0/01.webp", " e tiles/1/1/1", " f leaflet/a/b.png"})
            record += hash + line + "\n";
        put(dir, "web_record", 0, bytes(record.begin(), record.end()));
        const std::string broken = record.substr(0, record.size() / 2);
        put(dir, "web_record", 1, bytes(broken.begin(), broken.end()));
    }

    int n = 0;
    for (const char* name :
         {"alice_1003_shortword.rnc1", "alice_3000_key1234.rnc1", "alice_3000_key1234.rnc2"}) {
        const std::string path = fixtures::rnc_sample_path(name);
        const bytes file = fixtures::read_file(path);
        if (file.empty()) {
            std::fprintf(stderr, "fuzz_seeds: the sample %s is missing or empty\n", path.c_str());
            return 1;
        }
        put(dir, "rnc", n++, file);
    }
    put(dir, "rnc", n++, fixtures::rnc_pack_literals(small_map(4, 4, 2)));
    put(dir, "rnc", n++, fixtures::rnc_pack_literals({}));

    // Tile sheets: the export of the compact tile set, and a picture of another size.
    bytes padded = tiles;
    padded.resize(tile_file_min_length, 0);
    const bytes palette = fixtures::make_test_palette();
    map_tiles_rawlist set{};
    if (create_map_tiles_rawlist_buf(&set, padded.data(), tile_file_min_length, palette.data()) == tiles_ok) {
        bytes sheet(static_cast<std::size_t>(sheet_width) * sheet_height);
        draw_tile_sheet(set, sheet.data());
        free_map_tiles_rawlist(&set);
        const file_handle fp(std::tmpfile());
        if (write_tile_sheet_png(fp.get(), sheet.data(), palette.data()) == tilesheet_ok) {
            const bytes png = fixtures::written_so_far(fp.get());
            put(dir, "import", 0, png);
            // A text chunk that claims 2 GiB: the reader must not take the memory it claims.
            put(dir, "import", 2, fixtures::png_with_oversized_text(png, 100));
        }
        const file_handle small(std::tmpfile());
        if (write_png_fp_idx(small.get(), 4, 3, palette.data(), sheet.data(), game_palette_scale) == io_ok)
            put(dir, "import", 1, fixtures::written_so_far(small.get()));
    }
    put_tiled_maps(dir);
    return 0;
}
