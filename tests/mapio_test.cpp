// dorvilek-map run as a user runs it: export to Tiled's formats and import back, every layer encoding
// Tiled writes, the refusals, Tiled's own re-saves and pictures, and the map as text.
#include <gtest/gtest.h>
#include <png.h>
#include <zlib.h>
#include <zstd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <random>

#include "fileio.h"
#include "png_files.h"
#include "scratch.h"
#include "web_page.h"

namespace {

using fixtures::bytes;

// Each test runs the built programs inside its own scratch folder, so file names in arguments and
// messages are relative to it. The exit codes tested are 2 for a map file that cannot be used, 3
// for a tile block or palette file, 4 for damaged Tiled data, 5 for a Tiled map the game cannot
// hold and 6 for an output that would replace something.
class MapIo : public testing::Test {
protected:
    fixtures::scratch_dir dir;

    fixtures::run_result run(const std::vector<std::string>& args) const {
        return fixtures::run_program(dir.path(), DORVILEK_MAP_EXE, args);
    }
    // For runs that must succeed: exit code 0 and nothing on the error stream, so reports and
    // notes have to arrive on the output stream, which is returned. Returning a value rules out
    // ASSERT, so after a failed run the test goes on with what was printed.
    std::string ok(const std::vector<std::string>& args) const {
        const auto result = run(args);
        EXPECT_EQ(result.exit_code, 0) << fixtures::joined(args) << ": " << result.err;
        EXPECT_EQ(result.err, "");
        return result.out;
    }
    std::string dump(const std::string& map) const { return ok({"dump", map}); }
    // Provides town.map, town.dat and town.pal, which the export tests take as input, so it has to
    // run before the first export. A failed ASSERT here returns from this helper only.
    void make_demo() const {
        const auto demo = fixtures::run_program(dir.path(), DORVILEK_DEMO_EXE, {"."});
        ASSERT_EQ(demo.exit_code, 0) << demo.err;
    }
    void write_text(const std::string& name, const std::string& text) const {
        ASSERT_TRUE(dir.write(name, bytes(text.begin(), text.end())));
    }
};

// A map over every tile code, with empty cells and columns shared and not.
bytes every_code_map(std::int32_t width, std::int32_t height, std::int32_t depth, unsigned seed) {
    // A fixed seed gives the same map on each run, as the C++ standard lays down the sequence of
    // std::mt19937.
    std::mt19937 random(seed);
    bytes cells(static_cast<std::size_t>(width) * height * depth);
    // Cells 0 to 255 take their own index as code, so a map needs at least 256 cells to hold every
    // code; 24 x 17 x 3 has 1224. Past those about a third are 0, so at depth 3 about one column
    // in 27 is wholly empty, and such columns can be shared.
    for (std::size_t i = 0; i < cells.size(); ++i)
        cells[i] = static_cast<std::uint8_t>(i < 256 ? i : (random() % 3 == 0 ? 0 : random() % 256));
    return fixtures::make_map_file(width, height, depth, cells);
}

bool tool_present(const char* name) {
    // The shell's own lookup ends with 0 when the name can be run; what it prints is dropped.
    const std::string command = std::string("command -v ") + name + " >/dev/null 2>&1";
    return std::system(command.c_str()) == 0;
}

TEST_F(MapIo, ExportThenImportGivesTheSameMapFile) {
    make_demo();
    ASSERT_TRUE(dir.write("every.map", every_code_map(24, 17, 3, 5)));
    ASSERT_TRUE(dir.write("one.map", fixtures::make_map_file(1, 1, 1, {9})));
    // The packed copy holds the same map as every.map, so the export has to unpack it first, and
    // its result is compared with every.map.
    ASSERT_TRUE(dir.write("packed.map", fixtures::rnc_pack_literals(dir.read("every.map"))));
    struct row {
        const char* map;
        const char* original;  // the unpacked map file
        const char* out;
        bool embed;
    };
    const row rows[] = {
        {"town.map", "town.map", "town.tmx", false},    {"town.map", "town.map", "town-e.tmj", true},
        {"every.map", "every.map", "every.tmj", false}, {"every.map", "every.map", "every-e.tmx", true},
        {"one.map", "one.map", "one.tmx", false},       {"packed.map", "every.map", "packed.tmx", false},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.out);
        std::vector<std::string> args = {"export", r.map, "town.dat", "town.pal", r.out};
        // The option stands between the command word and the files, hence index 1.
        if (r.embed) args.insert(args.begin() + 1, "--embed");
        // The output names all end in a dot and three letters, so cutting four characters leaves
        // the stem: town-e.tmj gives town-e, which names the .tsx, .png and .map beside it.
        const std::string out = r.out, stem = out.substr(0, out.size() - 4);
        const std::string report = ok(args);
        EXPECT_NE(report.find(out + ": " + (out.back() == 'j' ? "TMJ" : "TMX") + " map of " + r.map),
                  std::string::npos)
            << report;
        // An embedded tileset lives in the map itself, so no .tsx may appear. The rows must keep
        // different stems, or a .tsx left by an earlier row would upset this check.
        EXPECT_EQ(std::filesystem::exists(dir.file(stem + ".tsx")), !r.embed);
        // 1024 pixels are 16 tiles of 64 side by side, the shape tmx_map also gives its tileset.
        EXPECT_EQ(fixtures::read_png(dir.file(stem + ".png")).width, 1024);
        const bytes written = dir.read(out);
        const std::string text(written.begin(), written.end());
        EXPECT_NE(text.find(std::string(r.map)), std::string::npos) << "the map file's name as a property";
        ok({"import", out, stem + ".map"});
        // Written as the game's files are: identical columns once, the same bytes as the fixture writer.
        EXPECT_EQ(dir.read(stem + ".map"), dir.read(r.original));
        EXPECT_EQ(dump(stem + ".map"), dump(r.original));
    }
}

TEST_F(MapIo, DumpShowsTheSizeAndEachLevelsRows) {
    ASSERT_TRUE(
        dir.write("m.map", fixtures::make_map_file(3, 2, 2, {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 255, 0})));
    // The cells were given column by column, two levels each, so level 0 takes the first of each
    // pair: 1, 3, 5 in the upper row. Codes are padded to three characters and each row opens with
    // its y.
    EXPECT_EQ(dump("m.map"),
              "map of 3 x 2 cells, 2 levels\n"
              "level 0\n"
              "0:   1   3   5\n"
              "1:   7   9 255\n"
              "level 1\n"
              "0:   2   4   6\n"
              "1:   8  10   0\n");
    const auto bad = run({"dump", "missing.map"});
    EXPECT_EQ(bad.exit_code, 2);
    // rfind from position 0 can match only at the very start, so this tests the prefix and leaves
    // the reason after it open.
    EXPECT_EQ(bad.err.rfind("dorvilek-map: missing.map: cannot read the map file: ", 0), 0u) << bad.err;
}

// The game's files that are not what they should be are named with the same causes as in the viewer.
TEST_F(MapIo, ExportNamesTheGameFileThatIsNotOfItsKind) {
    make_demo();
    ASSERT_TRUE(dir.write("short.dat", bytes(10, 0)));
    ASSERT_TRUE(dir.write("short.pal", bytes(10, 0)));
    ASSERT_TRUE(dir.write("empty.map", {}));
    // One of the three inputs is bad in each case and the other two are good, so the message and
    // the exit code can come only from that one.
    const struct {
        std::vector<std::string> args;
        std::string err;
        int exit_code;
    } cases[] = {
        {{"export", "town.map", "short.dat", "town.pal", "t.tmx"},
         "dorvilek-map: short.dat: not a tile block file: 10 bytes, fewer than 165888\n",
         3},
        {{"export", "town.map", "town.dat", "short.pal", "t.tmx"},
         "dorvilek-map: short.pal: not a palette file: 10 bytes, fewer than 768\n",
         3},
        {{"export", "empty.map", "town.dat", "town.pal", "t.tmx"},
         "dorvilek-map: empty.map: not a map file: 0 bytes, shorter than its 12-byte header\n",
         2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(fixtures::joined(c.args));
        const auto result = run(c.args);
        EXPECT_EQ(result.exit_code, c.exit_code);
        EXPECT_EQ(result.err, c.err);
        EXPECT_FALSE(std::filesystem::exists(dir.file("t.tmx")));
    }
}

TEST_F(MapIo, ExportReplacesNothingWithoutForceAndNeverAnInput) {
    make_demo();
    ok({"export", "town.map", "town.dat", "town.pal", "t.tmx"});
    const bytes edited = {'e', 'd', 'i', 't'};
    for (const char* name : {"t.tmx", "t.tsx", "t.png"}) {
        SCOPED_TRACE(name);
        // All three outputs are cleared and one is put back, so the refusal has to come from that
        // file alone and name it. The tileset and the sheet are guarded in the same way as the
        // map.
        for (const char* other : {"t.tmx", "t.tsx", "t.png"}) std::filesystem::remove(dir.file(other));
        ASSERT_TRUE(dir.write(name, edited));
        const auto r = run({"export", "town.map", "town.dat", "town.pal", "t.tmx"});
        EXPECT_EQ(r.exit_code, 6);
        EXPECT_EQ(r.err,
                  std::string("dorvilek-map: ") + name + ": the file exists; add --force to replace it\n");
        EXPECT_EQ(dir.read(name), edited);
        ok({"export", "--force", "town.map", "town.dat", "town.pal", "t.tmx"});
        EXPECT_NE(dir.read(name), edited);
    }
    // The sheet beside a map named like the palette would be the palette itself.
    ASSERT_TRUE(dir.write("town.png", dir.read("town.pal")));
    // Export derives the sheet's name from OUTFILE: pal.tmx gives pal.png, which after this rename
    // is the palette passed as input. Even --force does not lift that refusal.
    std::filesystem::rename(dir.file("town.pal"), dir.file("pal.png"));
    const auto same = run({"export", "--force", "town.map", "town.dat", "pal.png", "pal.tmx"});
    EXPECT_EQ(same.exit_code, 6);
    EXPECT_EQ(same.err, "dorvilek-map: pal.png: the output would replace the input; name another OUTFILE\n");
    ok({"export", "town.map", "town.dat", "pal.png", "fresh.tmx"});
    const auto in_place = run({"import", "fresh.tmx", "fresh.tmx"});
    EXPECT_EQ(in_place.exit_code, 6);
    EXPECT_EQ(in_place.err,
              "dorvilek-map: fresh.tmx: the output would replace the input; name another OUTFILE\n");
    // The tileset the map names is an input of the import too, also by a symlink's name.
    const bytes tileset = dir.read("fresh.tsx");
    // A relative link target is looked up from the link's own folder, so tileset.link leads to
    // fresh.tsx. To refuse it, the import has to compare the files behind the names and not the
    // names.
    std::filesystem::create_symlink("fresh.tsx", dir.file("tileset.link"));
    for (const char* name : {"fresh.tsx", "tileset.link"}) {
        SCOPED_TRACE(name);
        const auto over_tileset = run({"import", "fresh.tmx", name});
        EXPECT_EQ(over_tileset.exit_code, 6);
        EXPECT_EQ(over_tileset.err, std::string("dorvilek-map: ") + name +
                                        ": the output would replace the input; name another OUTFILE\n");
        EXPECT_EQ(dir.read("fresh.tsx"), tileset);
    }
}

// ---------------------------------------------------------------------------------------------------
// Layer data as Tiled writes it, made here.

bytes deflated(const bytes& data, bool gzip) {
    z_stream zs{};
    // Window bits of 15 give a zlib stream; zlib takes 16 more, hence 31, as the request for a
    // gzip header and trailer instead.
    EXPECT_EQ(deflateInit2(&zs, 9, Z_DEFLATED, gzip ? 31 : 15, 8, Z_DEFAULT_STRATEGY), Z_OK);
    // deflateBound needs the initialised stream, hence its place after deflateInit2. It gives the
    // worst case, so the single deflate call with Z_FINISH has room to end with Z_STREAM_END.
    bytes out(deflateBound(&zs, data.size()) + 32);
    zs.next_in = const_cast<Bytef*>(data.data());
    zs.avail_in = static_cast<uInt>(data.size());
    zs.next_out = out.data();
    zs.avail_out = static_cast<uInt>(out.size());
    EXPECT_EQ(deflate(&zs, Z_FINISH), Z_STREAM_END);
    out.resize(zs.total_out);
    deflateEnd(&zs);
    return out;
}

bytes zstd_packed(const bytes& data) {
    bytes out(ZSTD_compressBound(data.size()));
    // The result is either the packed size or an error code in the same type, so ZSTD_isError has
    // to look at it before it serves as a size.
    const std::size_t n = ZSTD_compress(out.data(), out.size(), data.data(), data.size(), 3);
    EXPECT_FALSE(ZSTD_isError(n));
    out.resize(n);
    return out;
}

// Tiled's binary layers hold each gid as four bytes, lowest first: 300 is 0x12C and becomes 2C 01
// 00 00. Shifting makes the result independent of the machine's byte order.
bytes gid_bytes(const std::vector<std::uint32_t>& gids) {
    bytes b;
    for (const std::uint32_t g : gids)
        for (int s = 0; s < 32; s += 8) b.push_back(static_cast<std::uint8_t>(g >> s));
    return b;
}

// Layer data in one of Tiled's encodings: "csv", "xml", "base64", "zlib", "gzip", "zstd".
struct encoded {
    // An empty encoding or compression means that the attribute or member is left out. The text is
    // ready to stand as the data, with JSON's brackets or quotes already around it.
    std::string encoding, compression, text;
};

// csv and xml write the gids as text; the other ways go through gid_bytes, a packer where one is
// named, and base64. xml has no JSON form, so callers must not ask for it with json set.
encoded encode_layer(const std::string& how, const std::vector<std::uint32_t>& gids, bool json) {
    if (how == "csv" || how == "xml") {
        std::string text;
        for (std::size_t i = 0; i < gids.size(); ++i) {
            if (how == "xml") {
                // An empty cell is a tile element without a gid, which the import has to count as
                // gid 0.
                text += gids[i] == 0 ? "<tile/>" : "<tile gid=\"" + std::to_string(gids[i]) + "\"/>";
            } else {
                text += (i > 0 ? "," : "") + std::to_string(gids[i]);
            }
        }
        // A JSON array of numbers needs no encoding member, so csv is named in the XML form only.
        return {how == "csv" && !json ? "csv" : "", "", json ? "[" + text + "]" : text};
    }
    const bytes raw = gid_bytes(gids);
    const bytes packed = how == "zlib"   ? deflated(raw, false)
                         : how == "gzip" ? deflated(raw, true)
                         : how == "zstd" ? zstd_packed(raw)
                                         : raw;
    const std::string text = base64(packed.data(), packed.size());
    return {"base64", how == "base64" ? "" : how, json ? "\"" + text + "\"" : text};
}

struct layer_spec {
    std::string name;
    // Row by row, one gid per cell. The count is not tied to width x height, which lets a test
    // write a layer with too little data.
    std::vector<std::uint32_t> gids;
    // The defaults match the size that tmx_map and tmj_map write for the map itself, so any other
    // size makes a layer that disagrees with its map.
    std::int32_t width = 3, height = 2;
    std::string extra;  // more attributes (TMX) or members (TMJ)
};

// map_extra goes inside the map tag and needs a leading space; more holds whole elements, set
// between the tileset and the layers. The tileset has 256 tiles, so the valid gids run from
// firstgid to firstgid + 255.
std::string tmx_map(const std::vector<layer_spec>& layers, const std::string& how, std::int32_t firstgid = 1,
                    const std::string& map_extra = "", const std::string& more = "") {
    std::string text =
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<map version=\"1.8\" orientation=\"isometric\" "
        "width=\"3\" height=\"2\" tilewidth=\"64\" tileheight=\"32\"" +
        map_extra + ">\n <tileset firstgid=\"" + std::to_string(firstgid) +
        "\" name=\"t\" tilewidth=\"64\" tileheight=\"48\" tilecount=\"256\" columns=\"16\"/>\n" + more;
    for (const layer_spec& l : layers) {
        const encoded e = encode_layer(how, l.gids, false);
        text += " <layer name=\"" + l.name + "\" width=\"" + std::to_string(l.width) + "\" height=\"" +
                std::to_string(l.height) + "\"" + l.extra + ">\n  <data";
        if (!e.encoding.empty()) text += " encoding=\"" + e.encoding + "\"";
        if (!e.compression.empty()) text += " compression=\"" + e.compression + "\"";
        text += ">" + e.text + "</data>\n </layer>\n";
    }
    return text + "</map>\n";
}

// The JSON counterpart of tmx_map. Names and extra go in unescaped, so they must already be valid
// JSON, and extra has to bring its own leading comma.
std::string tmj_map(const std::vector<layer_spec>& layers, const std::string& how,
                    std::int32_t firstgid = 1) {
    std::string text =
        "{\"type\":\"map\",\"orientation\":\"isometric\",\"width\":3,\"height\":2,\"infinite\":false,"
        "\"tilesets\":[{\"firstgid\":" +
        std::to_string(firstgid) + ",\"tilecount\":256,\"name\":\"t\"}],\"layers\":[";
    for (std::size_t i = 0; i < layers.size(); ++i) {
        const layer_spec& l = layers[i];
        const encoded e = encode_layer(how, l.gids, true);
        text += std::string(i > 0 ? "," : "") + "{\"type\":\"tilelayer\",\"name\":\"" + l.name +
                "\",\"width\":" + std::to_string(l.width) + ",\"height\":" + std::to_string(l.height) +
                ",\"data\":" + e.text + l.extra;
        if (!e.encoding.empty()) text += ",\"encoding\":\"" + e.encoding + "\"";
        if (!e.compression.empty()) text += ",\"compression\":\"" + e.compression + "\"";
        text += "}";
    }
    return text + "]}\n";
}

const char* const small_dump =
    "map of 3 x 2 cells, 2 levels\n"
    "level 0\n"
    "0:   0   1   2\n"
    "1:   3 254 255\n"
    "level 1\n"
    "0:   5   0   0\n"
    "1:   0   0   7\n";

// The two levels of small_dump as gids of a tileset at `firstgid`; gid 0 is an erased cell.
std::vector<layer_spec> small_layers(std::uint32_t firstgid) {
    // With firstgid 300, code 255 becomes gid 555 and the import has to take the 300 off again.
    // Gid 0 is not shifted: the plain zeros of level 1 and the g(0) of level 0 are different gids,
    // and both read back as code 0.
    const auto g = [firstgid](std::uint32_t code) { return code + firstgid; };
    return {{"level 1", {g(5), 0, 0, 0, 0, g(7)}, 3, 2, ""},
            {"level 0", {g(0), g(1), g(2), g(3), g(254), g(255)}, 3, 2, ""}};
}

TEST_F(MapIo, EveryLayerEncodingImportsTheSameCells) {
    int case_number = 0;
    for (const char* how : {"csv", "xml", "base64", "zlib", "gzip", "zstd"}) {
        for (const bool json : {false, true}) {
            if (json && std::string(how) == "xml") continue;
            // At 300 the gids no longer fit one byte, and taking 1 off a gid no longer gives the
            // tile code.
            for (const std::int32_t firstgid : {1, 300}) {
                const std::string name = std::string(how) + (json ? ".tmj" : ".tmx");
                SCOPED_TRACE(name + " firstgid " + std::to_string(firstgid));
                // Each of the 22 cases gets an input name of its own, so none can read the file of
                // another.
                const std::string in = "in" + std::to_string(++case_number) + (json ? ".tmj" : ".tmx");
                const auto layers = small_layers(static_cast<std::uint32_t>(firstgid));
                write_text(in, json ? tmj_map(layers, how, firstgid) : tmx_map(layers, how, firstgid));
                // Import replaces an existing out.map without --force, unlike export.
                const std::string report = ok({"import", in, "out.map"});
                EXPECT_NE(report.find(std::string(json ? "TMJ" : "TMX")), std::string::npos) << report;
                EXPECT_EQ(dump("out.map"), small_dump);
            }
        }
    }
}

TEST_F(MapIo, LayersAreLevelsByNameOrElseInOrder) {
    // Named "level K": taken by name, whatever the order (small_layers lists level 1 first).
    write_text("named.tmx", tmx_map(small_layers(1), "csv"));
    ok({"import", "named.tmx", "named.map"});
    EXPECT_EQ(dump("named.map"), small_dump);
    // Any other name: in order, the first layer is level 0.
    auto layers = small_layers(1);
    // After the swap the cells of level 0 come first. The second layer keeps the name "level 1",
    // which agrees with its place.
    std::swap(layers[0], layers[1]);
    layers[0].name = "ground";
    write_text("ordered.tmx", tmx_map(layers, "csv"));
    ok({"import", "ordered.tmx", "ordered.map"});
    EXPECT_EQ(dump("ordered.map"), small_dump);
}

TEST_F(MapIo, OffsetsObjectAndImageLayersAreIgnoredWithANote) {
    auto layers = small_layers(1);
    layers[0].extra = " offsetx=\"5\" offsety=\"-16\"";  // level 1 at its lift, moved sideways
    const std::string more =
        " <objectgroup id=\"9\" name=\"notes\"/>\n <imagelayer id=\"10\" name=\"sky\"/>\n";
    write_text("in.tmx", tmx_map(layers, "csv", 1, "", more));
    const std::string report = ok({"import", "in.tmx", "out.map"});
    // Of the offset (5, -16) the -16 is just the lift of one level and only the 5 is out of place,
    // but the note quotes both numbers. It has to be in the normal report, since ok() demands an
    // empty error stream.
    EXPECT_NE(
        report.find("in.tmx: layer \"level 1\": its offset (5, -16) is ignored: the game lifts each level "
                    "by 16 pixels itself\n"),
        std::string::npos)
        << report;
    EXPECT_NE(report.find("in.tmx: object layer \"notes\" ignored: only tile layers are levels\n"),
              std::string::npos);
    EXPECT_NE(report.find("in.tmx: image layer \"sky\" ignored: only tile layers are levels\n"),
              std::string::npos);
    EXPECT_EQ(report.find("\"level 0\": its offset"), std::string::npos) << "level 0 sits where it belongs";
    EXPECT_EQ(dump("out.map"), small_dump);
}

TEST_F(MapIo, RefusalsNameTheLayerTheCellAndTheReason) {
    const auto with_gid = [](std::uint32_t gid) {
        auto layers = small_layers(1);
        // Index 4 in a layer 3 cells wide is row 1, column 1: 1 x 3 + 1. The layer is layers[1]
        // because small_layers lists level 1 first.
        layers[1].gids[4] = gid;  // level 0, cell (1, 1)
        return tmx_map(layers, "csv");
    };
    auto narrow = small_layers(1);
    // The gids are cut to 2 x 2 along with the width, so the layer is whole in itself and only its
    // disagreement with the map can be refused.
    narrow[0].width = 2;
    narrow[0].gids.resize(4);
    struct row {
        const char* name;
        std::string text;
        int exit_code;
        std::string err;  // after "dorvilek-map: in.tmx: "
    };
    // The top bits of a gid are Tiled's flip flags: 31 horizontal, 30 vertical, 29 diagonal, so
    // 0x60000003 is gid 3 with the last two. 70000 x 70000 is 4.9 x 10^9, past 2^31. 8192 x 8192
    // is 67108864, which the loader's bounds admit but the import's limit of 16777216 does not.
    // That message quotes the file's length, so editing the text changes the expected number. Both
    // large maps hold a single gid, so their size has to be judged before their data is counted.
    const row rows[] = {
        {"flipped", with_gid(0x80000003u), 5,
         "layer \"level 0\", cell (1, 1): the tile is flipped horizontally (gid 2147483651); the game cannot "
         "draw flipped or rotated tiles"},
        {"rotated", with_gid(0x60000003u), 5,
         "layer \"level 0\", cell (1, 1): the tile is flipped vertically and flipped diagonally (gid "
         "1610612739); the game cannot draw flipped or rotated tiles"},
        {"outside", with_gid(258), 5,
         "layer \"level 0\", cell (1, 1): gid 258 is outside the tileset (gids 1 to 256)"},
        {"second tileset",
         tmx_map(small_layers(1), "csv", 1, "",
                 " <tileset firstgid=\"257\" name=\"more\" tilecount=\"4\"/>\n"),
         5,
         "the map has 2 tilesets, the second at firstgid 257: the game draws its one tile set; remove the "
         "other tilesets"},
        {"infinite", tmx_map(small_layers(1), "csv", 1, " infinite=\"1\""), 5,
         "the map is infinite (its layers are stored in chunks): the game's maps have a fixed size; in "
         "Tiled, "
         "untick Infinite in the map's properties and save again"},
        {"sizes", tmx_map(narrow, "csv"), 5,
         "layer \"level 1\" is 2 x 2 cells, the map 3 x 2: every level must have the map's size"},
        {"too large",
         "<map width=\"70000\" height=\"70000\"><tileset firstgid=\"1\"/><layer name=\"a\" width=\"70000\" "
         "height=\"70000\"><data encoding=\"csv\">1</data></layer></map>",
         5,
         "the map of 70000 x 70000 cells and 1 levels is beyond what the map loader takes (4 x width x "
         "height "
         "and width x height x levels must stay below 2^31)"},
        {"large for its file",
         "<map width=\"8192\" height=\"8192\"><tileset firstgid=\"1\"/><layer name=\"a\" width=\"8192\" "
         "height=\"8192\"><data encoding=\"csv\">1</data></layer></map>",
         5,
         "the map of 8192 x 8192 cells and 1 levels is beyond this import's limit of 16777216 cells for a "
         "file of "
         "141 bytes (16 Mi cells, and beyond that 4096 cells per byte of the file)"},
        {"short data", tmx_map({{"level 0", {1, 2, 3}, 3, 2, ""}}, "csv"), 4,
         "layer \"level 0\": its data holds 3 gids for 6 cells"},
        {"no map", "<tileset/>", 4, "not a TMX map: no <map> element"},
        {"not XML", "<map", 4, "not a TMX map: "},
        {"not JSON", "{\"layers\":", 4, "not a TMJ map: the JSON is damaged"},
        {"empty", "", 4, "not a Tiled map: the file is empty"},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        // The file is called in.tmx in each row, yet the broken JSON is reported as a TMJ map: the
        // content decides the format, not the name.
        write_text("in.tmx", r.text);
        // A refused import must leave an existing output byte for byte as it was, and no temporary
        // file beside it.
        ASSERT_TRUE(dir.write("out.map", {'o', 'l', 'd'}));
        const auto result = run({"import", "in.tmx", "out.map"});
        EXPECT_EQ(result.exit_code, r.exit_code);
        const std::string expected = "dorvilek-map: in.tmx: " + r.err;
        // The cause that follows the prefix is left open for this row, so only the start is
        // compared.
        if (std::string(r.name) == "not XML")
            EXPECT_EQ(result.err.rfind(expected, 0), 0u) << result.err;
        else
            EXPECT_EQ(result.err, expected + "\n");
        EXPECT_EQ(dir.read("out.map"), bytes({'o', 'l', 'd'}));
        EXPECT_TRUE(fixtures::temporary_files_in(dir.path()).empty());
    }
}

TEST_F(MapIo, LargeMapGoesRoundTrip) {
    if (fixtures::wrapped())
        GTEST_SKIP() << "a 512 x 512 x 8 map is slow under valgrind; the small maps cover it";
    // 2097152 cells in 262144 columns. The result goes to back.map, so big.map stays untouched as
    // the reference.
    ASSERT_TRUE(dir.write("big.map", every_code_map(512, 512, 8, 11)));
    make_demo();
    ok({"export", "big.map", "town.dat", "town.pal", "big.tmx"});
    ok({"import", "big.tmx", "back.map"});
    EXPECT_EQ(dir.read("back.map"), dir.read("big.map"));
}

// ---------------------------------------------------------------------------------------------------
// Tiled itself.

// Runs a command in the folder without a display; true when it ends with 0.
bool run_offscreen(const std::string& folder, const std::string& command) {
    // If cd fails, && skips the command and the result is false. The folder stands in single
    // quotes and so must not contain one itself. Qt's offscreen platform draws without a display.
    const std::string line = "cd '" + folder + "' && QT_QPA_PLATFORM=offscreen XDG_RUNTIME_DIR='" + folder +
                             "' " + command + " >/dev/null 2>&1";
    return std::system(line.c_str()) == 0;
}

TEST_F(MapIo, TiledResavesImportTheSameCells) {
    if (!tool_present("tiled")) GTEST_SKIP() << "Tiled is not installed (Debian's package tiled)";
    make_demo();
    ASSERT_TRUE(dir.write("every.map", every_code_map(24, 17, 3, 5)));
    for (const char* map : {"town", "every"}) {
        SCOPED_TRACE(map);
        const std::string m = map;
        ok({"export", m + ".map", "town.dat", "town.pal", m + ".tmx"});
        ok({"export", "--embed", m + ".map", "town.dat", "town.pal", m + "-e.tmj"});
        // Two sources, each saved in two formats, give four re-saves per map.
        for (const std::string& source : {m + ".tmx", m + "-e.tmj"}) {
            for (const char* format : {"tmx", "json"}) {
                SCOPED_TRACE(source + " as " + format);
                // The format is added to the full source name, as in town.tmx-tiled.json, so no
                // re-save lands on an exported file.
                const std::string resaved = source + "-tiled." + format;
                ASSERT_TRUE(run_offscreen(
                    dir.path(), "tiled --export-map " + std::string(format) + " " + source + " " + resaved));
                ok({"import", resaved, m + "-back.map"});
                // Whole files are compared and not just cells, so the sharing of equal columns has
                // to come out the same too.
                EXPECT_EQ(dir.read(m + "-back.map"), dir.read(m + ".map"));
            }
        }
    }
}

TEST_F(MapIo, TmxRasterizerDrawsEachLevelAsTheViewerDoes) {
    if (!tool_present("tmxrasterizer"))
        GTEST_SKIP() << "tmxrasterizer is not installed (Debian's package tiled)";
    if (fixtures::wrapped()) GTEST_SKIP() << "the search for the pictures' offset is slow under valgrind";
    make_demo();
    // A map of the town's own tiles, most of which draw something.
    std::vector<std::uint8_t> codes;
    const std::string town = dump("town.map");
    // Starting at "level 0" skips the size line, whose numbers are no tile codes. Row labels are
    // dropped by their colon, runs of spaces give empty words, 0 is left out and a code already
    // found is not added again.
    for (std::size_t at = town.find("level 0"); at < town.size();) {
        const std::size_t next = town.find_first_of(" \n", at);
        const std::string word = town.substr(at, next - at);
        if (!word.empty() && word.back() != ':' &&
            word.find_first_not_of("0123456789") == std::string::npos && word != "0" &&
            std::find(codes.begin(), codes.end(), std::stoi(word)) == codes.end())
            codes.push_back(static_cast<std::uint8_t>(std::stoi(word)));
        // When no separator is left, npos itself ends the loop, being larger than any size; npos +
        // 1 would wrap to 0 and start over.
        at = next == std::string::npos ? next : next + 1;
    }
    // This also keeps the remainder by codes.size() below from dividing by zero.
    ASSERT_GT(codes.size(), 5u);
    std::mt19937 random(9);
    bytes cells(12 * 10 * 3);
    for (auto& cell : cells) cell = codes[random() % codes.size()];
    ASSERT_TRUE(dir.write("every.map", fixtures::make_map_file(12, 10, 3, cells)));
    ok({"export", "every.map", "town.dat", "town.pal", "every.tmx"});
    for (std::int32_t k = 0; k < 3; ++k) {
        SCOPED_TRACE("level " + std::to_string(k));
        const std::string level = std::to_string(k);
        // The layer's name contains a space, hence the inner quotes.
        ASSERT_TRUE(run_offscreen(
            dir.path(), "tmxrasterizer --show-layer 'level " + level + "' every.tmx t" + level + ".png"));
        const auto view = fixtures::run_program(
            dir.path(), DORVILEK_VIEW_EXE,
            {"--levels", level, "-o", "v" + level + ".png", "every.map", "town.dat", "town.pal"});
        ASSERT_EQ(view.exit_code, 0) << view.err;
        const fixtures::rgba_picture tiled = fixtures::read_rgba(dir.file("t" + level + ".png"));
        const fixtures::rgba_picture viewer = fixtures::read_rgba(dir.file("v" + level + ".png"));
        ASSERT_GT(tiled.width, 0);
        ASSERT_GT(viewer.width, 0);
        // The viewer's background is the palette's first colour; Tiled's picture has its own origin.
        const bytes pal = dir.read("town.pal");
        // Components are scaled by 4, so 63 becomes 252 and not 255. The values have to equal the
        // viewer's pixels exactly, as memcmp allows no tolerance.
        const std::uint8_t background[3] = {static_cast<std::uint8_t>(pal[0] * 4),
                                            static_cast<std::uint8_t>(pal[1] * 4),
                                            static_cast<std::uint8_t>(pal[2] * 4)};
        // Points at the four RGBA bytes of a pixel. Neither this nor tiled_px checks its range, so
        // the loops have to keep x and y inside the picture.
        const auto viewer_rgb = [&](std::int64_t x, std::int64_t y) {
            return viewer.pixels.data() + 4 * static_cast<std::size_t>(y * viewer.width + x);
        };
        const auto tiled_px = [&](std::int64_t x, std::int64_t y) {
            return tiled.pixels.data() + 4 * static_cast<std::size_t>(y * tiled.width + x);
        };
        // Tiled's picture has its own origin: the offset is found by placing the viewer's first drawn
        // pixel on each Tiled pixel of its colour, kept where a sample of the viewer's drawn pixels all
        // fall on Tiled's opaque pixels of their colours.
        std::vector<std::pair<std::int64_t, std::int64_t>> samples;
        // Counts drawn pixels only, since && stops at a background pixel before the increment.
        // Drawn pixels 0, 17, 34 and so on are kept, so samples[0] is the first drawn pixel in row
        // order.
        std::int64_t drawn_seen = 0;
        for (std::int64_t y = 0; y < viewer.height; ++y)
            for (std::int64_t x = 0; x < viewer.width; ++x)
                if (std::memcmp(viewer_rgb(x, y), background, 3) != 0 && drawn_seen++ % 17 == 0)
                    samples.emplace_back(x, y);
        // A placement counts only with 100 samples compared, so with fewer than that the search
        // could not succeed.
        ASSERT_GT(samples.size(), 100u) << "the viewer draws next to nothing";
        // best_compared stays 0 until a placement is accepted, and both loops stop on it, so the
        // first one that fits is taken.
        std::int64_t best_dx = 0, best_dy = 0, best_compared = 0;
        for (std::int64_t ty = 0; ty < tiled.height && best_compared == 0; ++ty) {
            for (std::int64_t tx = 0; tx < tiled.width && best_compared == 0; ++tx) {
                // The offset carries a viewer position to a Tiled position. With samples[0] laid
                // on (tx, ty), a pixel of another colour ends the attempt at the first comparison.
                const std::int64_t dx = tx - samples[0].first, dy = ty - samples[0].second;
                std::int64_t compared = 0;
                bool agree = true;
                for (const auto& [x, y] : samples) {
                    // A sample outside Tiled's picture is passed over without counting for or
                    // against the placement, as the two pictures need not cover the same area.
                    if (x + dx < 0 || y + dy < 0 || x + dx >= tiled.width || y + dy >= tiled.height) continue;
                    const std::uint8_t* t = tiled_px(x + dx, y + dy);
                    agree = t[3] == 255 && std::memcmp(t, viewer_rgb(x, y), 3) == 0;
                    if (!agree) break;
                    ++compared;
                }
                // With nearly all samples outside the picture, agree could still be true; the
                // floor of 100 keeps such a placement from being accepted.
                if (agree && compared >= 100) best_dx = dx, best_dy = dy, best_compared = compared;
            }
        }
        ASSERT_GT(best_compared, 0) << "no placement of the viewer's picture on Tiled's agrees";
        // Every pixel where both draw: Tiled's opaque pixels are the viewer's, its transparent ones the
        // viewer's background.
        std::int64_t drawn = 0, differing = 0;
        for (std::int64_t y = 0; y < viewer.height; ++y) {
            for (std::int64_t x = 0; x < viewer.width; ++x) {
                const std::int64_t tx = x + best_dx, ty = y + best_dy;
                // Only the overlap is compared, which also keeps tiled_px within its picture.
                if (tx < 0 || ty < 0 || tx >= tiled.width || ty >= tiled.height) continue;
                const std::uint8_t* t = tiled_px(tx, ty);
                const std::uint8_t* v = viewer_rgb(x, y);
                // Any alpha other than 255 counts as not drawn, so there the viewer must show its
                // plain background.
                const bool same =
                    t[3] == 255 ? std::memcmp(t, v, 3) == 0 : std::memcmp(v, background, 3) == 0;
                drawn += t[3] == 255;
                differing += !same;
            }
        }
        // An overlap with hardly any opaque pixels could agree without showing that a tile was
        // drawn alike.
        EXPECT_GT(drawn, 1000);
        EXPECT_EQ(differing, 0) << "at offset (" << best_dx << ", " << best_dy << ")";
    }
}

}  // namespace
