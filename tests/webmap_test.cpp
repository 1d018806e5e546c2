// dorvilek-view --web run as a user runs it: the tiles of every zoom against the picture drawn whole
// with the renderers, the tile bitmaps against the files written, the page's files, the folder rules
// and the errors.
#include "webmap.h"

#include <gtest/gtest.h>
#include <png.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <regex>
#include <thread>

#include "common.h"
#include "dorvilek.h"
#include "fileio.h"
#include "png_files.h"
#include "pyramid.h"
#include "reference.h"
#include "scratch.h"
#include "views.h"
#include "web_page.h"
#include "webmap_data.h"

namespace {

using fixtures::bytes;
namespace fs = std::filesystem;

// Edge of a square tile in pixels. Tile counts, tile offsets and the size expected of each tile
// file all come from this number.
constexpr std::int32_t side = 256;
// The checks rely on this value never being drawn: a canvas is filled with it first, and what
// still holds it afterwards counts as untouched. The fixture's tiles use indexes 0 to 15, well
// clear of it.
constexpr std::uint8_t outside = 254;  // an index no test tile uses: "nothing drawn here"

// A picture of red, green, blue, alpha pixels.
struct rgba_image {
    // Rows follow one another without padding, four bytes a pixel. Clear pixels are kept as four
    // zero bytes, since most comparisons here look at all four bytes and not at alpha alone. The
    // accessors do no range check, so callers test x and y against the size first.
    std::int32_t width = 0, height = 0;
    bytes pixels;
    std::uint8_t* at(std::int64_t x, std::int64_t y) {
        // The coordinates are 64-bit, so the product with the width is worked out in 64 bits
        // before it becomes an index.
        return &pixels[static_cast<std::size_t>(4 * (y * width + x))];
    }
    const std::uint8_t* at(std::int64_t x, std::int64_t y) const {
        return &pixels[static_cast<std::size_t>(4 * (y * width + x))];
    }
};

// Zero bytes everywhere, which means see-through. Code that fills such a picture may therefore
// skip the pixels that are not drawn.
rgba_image blank(std::int32_t width, std::int32_t height) {
    return {width, height, bytes(static_cast<std::size_t>(width) * static_cast<std::size_t>(height) * 4, 0)};
}

// Undoes base64 without the code under test, so the encoder cannot hide its own mistake. Each
// digit adds six bits, and a byte leaves as soon as eight are held. "Zg==" gives 25 and 32,
// together 1632 in twelve bits; 1632 >> 4 is 102, the letter f, and the four bits left over are
// dropped.
bytes from_base64(const std::string& text) {
    const std::string digits = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    bytes out;
    // Only the low `count` bits are still waiting. Older bits drift up and fall off the unsigned
    // value, so nothing has to be masked.
    std::uint32_t bits = 0;
    int count = 0;
    for (const char ch : text) {
        const std::size_t v = digits.find(ch);
        if (v == std::string::npos) continue;  // '=' padding
        bits = (bits << 6) | static_cast<std::uint32_t>(v);
        count += 6;
        if (count >= 8) {
            count -= 8;
            // The count has already been lowered, so the shift leaves the oldest eight waiting
            // bits at the bottom, and the cast cuts away those handed out before.
            out.push_back(static_cast<std::uint8_t>(bits >> count));
        }
    }
    return out;
}

// tiles.js: for each layer's folder, a bitmap of written tiles per zoom.
std::map<std::string, std::vector<bytes>> tile_bitmaps(const std::string& script) {
    std::map<std::string, std::vector<bytes>> out;
    // A quoted name followed by a bracketed list. A list of something other than quoted strings
    // may match too, but it makes no key in the result, because a key is only created when an
    // entry is stored.
    const std::regex layer("\"([\\w-]+)\": \\[([^\\]]*)\\]");
    // The digits may be absent, so an empty string still counts as an entry. Dropping it would
    // shift the later bitmaps to the wrong zoom.
    const std::regex entry("\"([A-Za-z0-9+/=]*)\"");
    for (std::sregex_iterator l(script.begin(), script.end(), layer), end; l != end; ++l) {
        // A copy with a name of its own, because the inner iterator keeps pointing into the text
        // it searches and a temporary would be gone.
        const std::string list = (*l)[2];
        for (std::sregex_iterator e(list.begin(), list.end(), entry); e != end; ++e)
            out[(*l)[1]].push_back(from_base64((*e)[1]));
    }
    // The place in each vector is the zoom, with zoom 0 first; expect_layer indexes it that way.
    return out;
}

// The rule below 1:1: each pixel the alpha-weighted 2 x 2 average; pixels beyond the picture are clear.
rgba_image halve(const rgba_image& from) {
    // Sizes round up so that an odd last column or row keeps a pixel: 155 x 92 becomes 78 x 46.
    rgba_image to = blank((from.width + 1) / 2, (from.height + 1) / 2);
    for (std::int64_t y = 0; y < to.height; ++y) {
        for (std::int64_t x = 0; x < to.width; ++x) {
            // The largest colour sum is 4 * 255 * 255 = 260100, so 32 bits are ample.
            std::uint32_t alphas = 0, colours[3] = {0, 0, 0};
            for (std::int64_t dy = 0; dy < 2; ++dy) {
                for (std::int64_t dx = 0; dx < 2; ++dx) {
                    // A pixel beyond the edge adds nothing to the sums, yet the alpha below is
                    // still divided by four. With a single opaque source pixel the result keeps
                    // that pixel's colour and gets alpha (255 + 2) / 4 = 64.
                    if (2 * x + dx >= from.width || 2 * y + dy >= from.height) continue;
                    const std::uint8_t* p = from.at(2 * x + dx, 2 * y + dy);
                    alphas += p[3];
                    for (int c = 0; c < 3; ++c) colours[c] += std::uint32_t{p[c]} * p[3];
                }
            }
            std::uint8_t* o = to.at(x, y);
            // Dividing by the sum of alphas rather than by four keeps see-through neighbours from
            // darkening the colour. Half the divisor is added to round to nearest. When all four
            // are clear there is nothing to divide by, and the colour is zero.
            for (int c = 0; c < 3; ++c)
                o[c] = alphas == 0 ? 0 : static_cast<std::uint8_t>((colours[c] + alphas / 2) / alphas);
            // Adding two before dividing by four rounds to nearest: two opaque pixels of four give
            // 512 / 4 = 128.
            o[3] = static_cast<std::uint8_t>((alphas + 2) / 4);
        }
    }
    return to;
}

// Reads the file as raw bytes, so the searches run over its exact content with no line ending
// changed.
std::string text_of(const std::string& path) {
    const bytes b = fixtures::read_file(path);
    return std::string(b.begin(), b.end());
}

// Bits count from the lowest of each byte: number 10 is bit 2 of byte 1. A number past the end
// reads as not set, so a bitmap that is too short shows up as a missing tile instead of a read out
// of bounds.
bool bit(const bytes& bitmap, std::size_t n) {
    return n / 8 < bitmap.size() && ((bitmap[n / 8] >> (n % 8)) & 1);
}

// Palette components run to 63 and are widened by four, so 63 becomes 252. The product is an int,
// so a component of 64 or more is capped at 255 and does not wrap round.
std::uint8_t scaled(std::uint8_t component) {
    return static_cast<std::uint8_t>(std::min(component * 4, 255));
}

// Holds one small map twice: as files in a scratch folder, which the program is run on, and loaded
// in this process, from which the expected pictures are drawn. The helpers draw a view whole by
// another route, halve it zoom by zoom and compare the result with the tile files and with the
// bitmaps in tiles.js.
class ViewerWebMap : public testing::Test {
protected:
    // Declared first and so destroyed last: the folder outlives the other members.
    fixtures::scratch_dir dir;
    // The same bytes are written to t.pal, so colours worked out from this copy are those the
    // program should give.
    bytes palette = fixtures::make_test_palette();
    map_tiles_rawlist tiles{};
    map_data map{};

    // A fatal failure in here keeps the test body from running, so the tests may take the files,
    // `tiles` and `map` as present.
    void SetUp() override {
        std::vector<fixtures::picture> pictures;
        for (int t = 0; t < 12; ++t) {
            // The main colour runs from 1 to 12 over the twelve tiles. The companions wrap at 16,
            // as with 6 + 9 = 15 and 11 + 5 = 0, so no index above 15 is used; the iso case counts
            // on 16 being free.
            const auto c = static_cast<std::uint8_t>(1 + t % 15);
            pictures.push_back(t % 3 == 0 ? fixtures::iso_floor(c, static_cast<std::uint8_t>((c + 3) % 16))
                                          : fixtures::iso_block(c, static_cast<std::uint8_t>((c + 5) % 16),
                                                                static_cast<std::uint8_t>((c + 9) % 16), 16));
        }
        // A thin post off the tile's centre: the picture's edges then fall at odd places.
        fixtures::picture post = fixtures::filled_picture(64, 48, fixtures::transparent);
        // Three columns by 27 rows in a tile of 64 x 48. This is the thirteenth picture, so its
        // code is 12.
        for (int y = 3; y < 30; ++y) {
            for (int x = 41; x < 44; ++x) post.set(x, y, 7);
        }
        pictures.push_back(post);
        ASSERT_TRUE(dir.write("t.dat", fixtures::make_tile_block_file(pictures)));
        ASSERT_TRUE(dir.write("t.pal", palette));
        // 13 x 7 cells of 4 levels; codes 200 and up name no tile and draw nothing.
        const std::int32_t mw = 13, mh = 7, md = 4;
        // The levels of one cell lie together, lowest first: level k of cell c is at c * md + k.
        // The helpers further down index map.cells the same way.
        bytes cells(static_cast<std::size_t>(mw * mh * md), 0);
        // The seed is fixed because other parts of the test depend on the very map it gives, such
        // as the 620 x 368 pixels expected in the program's output.
        fixtures::seeded_numbers next{7};
        for (std::int32_t c = 0; c < mw * mh; ++c) {
            std::uint8_t* column = &cells[static_cast<std::size_t>(c * md)];
            // Codes that are multiples of three are the flat floor tiles, so the ground level is
            // floor or, now and then, a hole.
            column[0] = static_cast<std::uint8_t>(next(5) == 0 ? 200 : 3 * next(4));
            // The upper levels are mostly filled, with gaps between. Codes 1 to 12 bring in
            // blocks, floors and the post.
            for (std::int32_t k = 1; k < md; ++k)
                column[k] = static_cast<std::uint8_t>(next(3) == 0 ? 1 + next(12) : 200);
        }
        // The last cell of the first row holds only the post, at its top level.
        std::fill_n(&cells[static_cast<std::size_t>((mw - 1) * md)], md, 200);
        // The byte at 12 * 4 + 3 = 51. With the cell's other levels empty, nothing but the thin
        // post is drawn from this corner of the map.
        cells[static_cast<std::size_t>((mw - 1) * md + md - 1)] = 12;
        ASSERT_TRUE(dir.write("m.map", fixtures::make_map_file(mw, mh, md, cells)));
        // Loaded from the files just written, not built in memory, so the program and the expected
        // pictures start from the same bytes.
        ASSERT_EQ(create_map_tiles_rawlist(&tiles, dir.file("t.dat").c_str(), dir.file("t.pal").c_str()),
                  tiles_ok);
        ASSERT_EQ(create_map_data(&map, dir.file("m.map").c_str()), map_ok);
    }

    // Appends the three inputs after the options. The program runs in the scratch folder, so
    // relative names such as "web" lead to what dir.file("web") checks afterwards. The arguments
    // are taken by value, and the caller's list stays as it was. `limits` is shell text that runs
    // ahead of the program.
    fixtures::run_result run(std::vector<std::string> args, const std::string& limits = "") const {
        for (const char* f : {"m.map", "t.dat", "t.pal"}) args.emplace_back(f);
        return fixtures::run_program(dir.path(), DORVILEK_VIEW_EXE, args, limits);
    }

    // Turns palette indexes into colours. `clear` is the one index left see-through; passing -1
    // makes every pixel opaque, since no unsigned byte compares equal to it.
    rgba_image from_indexes(const std::uint8_t* indexes, std::int32_t width, std::int32_t height,
                            std::int32_t clear) const {
        rgba_image out = blank(width, height);
        for (std::int64_t p = 0; p < std::int64_t{width} * height; ++p) {
            const std::uint8_t i = indexes[p];
            if (i == clear) continue;
            // A palette entry is three bytes in the order red, green, blue, the same order as in
            // the picture.
            for (int c = 0; c < 3; ++c)
                out.pixels[static_cast<std::size_t>(4 * p + c)] = scaled(palette[3 * i + c]);
            out.pixels[static_cast<std::size_t>(4 * p + 3)] = 255;
        }
        return out;
    }

    // The iso picture drawn whole by the plain renderer into a canvas with a margin all round: the
    // drawn pixels must fill exactly the planned rectangle, which is then cut out.
    rgba_image iso_whole(const web_picture& picture, level_range levels) const {
        // The margin catches pixels drawn outside the planned rectangle. Without it they would
        // fall off the canvas unseen, and a plan that is too small would pass.
        const std::int32_t m = 64, w = picture.width + 2 * m, h = picture.height + 2 * m;
        // The plain renderer draws every level: give it a map of the range's levels only.
        const std::int32_t depth = levels.last - levels.first + 1;
        bytes cells;
        // The range must lie inside the map, because these levels are read directly. Callers
        // therefore pass the levels of the finished plan or those listed in the page's data, not
        // an open end such as INT32_MAX. Levels 1 to 3 of this map keep the last three of each
        // cell's four bytes.
        for (std::int32_t c = 0; c < map.width * map.height; ++c) {
            for (std::int32_t k = levels.first; k <= levels.last; ++k)
                cells.push_back(map.cells[static_cast<std::size_t>(c * map.depth + k)]);
        }
        const map_data part = fixtures::make_map(map.width, map.height, depth, cells);
        // The renderer puts level 0 of cell (0, 0) at BY + L; the picture has it at base_y, a level
        // lifted by the range's first level.
        const std::int32_t level = tiles.items[0].height / 3;
        const std::int64_t bx = picture.base_x + m, by = picture.base_y - level - levels.first * level + m;
        const std::int32_t fw = get_tiled_map_full_dimension_w(part, tiles);
        const std::int32_t fh = get_tiled_map_full_dimension_h(part, tiles);
        // The renderer takes offsets from its own centred placement, not a position. The two lines
        // solve for them: the wanted bx is (w - fw) / 2 + x0, and the wanted by is h / 2 - fh +
        // y0.
        const auto x0 = static_cast<std::int32_t>(bx - (w - fw) / 2);
        const auto y0 = static_cast<std::int32_t>(by - h / 2 + fh);
        bytes canvas(static_cast<std::size_t>(w) * static_cast<std::size_t>(h), outside);
        reference::draw_map_idx(canvas.data(), part, tiles, w, h, x0, y0);
        // Only the full range has to reach all four edges of the frame. A cutaway or a single
        // level sits in the same frame and may leave room.
        expect_drawn_box(canvas.data(), w, h, m, picture,
                         levels.first == picture.levels.first && levels.last == picture.levels.last);
        bytes cut;
        for (std::int32_t y = 0; y < picture.height; ++y) {
            // Start of the picture's row y: skip the margin's rows above and then the m pixels to
            // its left.
            const auto row = canvas.begin() + static_cast<std::ptrdiff_t>(y + m) * w + m;
            cut.insert(cut.end(), row, row + picture.width);
        }
        return from_indexes(cut.data(), picture.width, picture.height, outside);
    }

    // The preview drawn whole with the blending renderer over two backgrounds, likewise.
    rgba_image preview_whole(const web_picture& picture) const {
        // A smaller margin than for the iso view, as the preview is drawn scaled down; it serves
        // the same purpose.
        const std::int32_t m = 16, w = picture.width + 2 * m, h = picture.height + 2 * m;
        const std::int32_t s = picture.scale;
        // The map's size and the level height are divided by the scale first, so the placement
        // below is reckoned in pixels of the small picture.
        const std::int32_t sfw = get_tiled_map_full_dimension_w(map, tiles) / s;
        const std::int32_t sfh = get_tiled_map_full_dimension_h(map, tiles) / s;
        const std::int32_t sl = (tiles.items[0].height / s) / 3;
        const std::int64_t bx = picture.base_x + m, by = picture.base_y + m;
        // The offsets are solved in scaled pixels and then multiplied by the scale, since the
        // renderer takes them in unscaled ones.
        const auto x0 = static_cast<std::int32_t>(s * (bx - (w - sfw) / 2));
        const auto y0 = static_cast<std::int32_t>(s * (by - h / 2 + sfh - sl));
        const auto bytes_needed = static_cast<std::size_t>(w) * static_cast<std::size_t>(h) * 3;
        // The renderer blends onto what is there and reports no coverage. Drawing once over black
        // and once over white brings it out: a pixel equal in both is covered, and one that
        // differs still lets the background through. An untouched pixel is 0 in one and 255 in the
        // other.
        bytes dark(bytes_needed, 0), light(bytes_needed, 255);
        // Both calls must get the same placement and levels, or pixels would differ for reasons
        // other than the background.
        draw_tiled_map_levels_rgb(dark.data(), map, tiles, w, h, x0, y0, s, picture.levels);
        draw_tiled_map_levels_rgb(light.data(), map, tiles, w, h, x0, y0, s, picture.levels);
        // Marks coverage with the same `outside` value the iso canvas uses, so that one box check
        // serves both views.
        bytes drawn(static_cast<std::size_t>(w) * static_cast<std::size_t>(h), 0);
        for (std::size_t p = 0; p < drawn.size(); ++p)
            drawn[p] = std::equal(&dark[3 * p], &dark[3 * p + 3], &light[3 * p]) ? 1 : outside;
        expect_drawn_box(drawn.data(), w, h, m, picture, true);
        rgba_image out = blank(picture.width, picture.height);
        for (std::int32_t y = 0; y < picture.height; ++y) {
            for (std::int32_t x = 0; x < picture.width; ++x) {
                const std::size_t p = static_cast<std::size_t>(y + m) * w + static_cast<std::size_t>(x + m);
                if (drawn[p] == outside) continue;
                std::uint8_t* o = out.at(x, y);
                // The renderer's bytes come as blue, green, red and are turned round here. Either
                // canvas would do, because both hold the same colour wherever the pixel is
                // covered.
                o[0] = dark[3 * p + 2], o[1] = dark[3 * p + 1], o[2] = dark[3 * p], o[3] = 255;
            }
        }
        return out;
    }

    // What was drawn spans exactly the picture, placed at (m, m); a layer of fewer levels may draw less.
    static void expect_drawn_box(const std::uint8_t* canvas, std::int32_t w, std::int32_t h, std::int32_t m,
                                 const web_picture& picture, bool whole_range) {
        // The box starts inside out. If nothing was drawn it stays that way: the limits for a part
        // of the levels then still hold, while a whole range fails on its edges.
        std::int32_t x0 = w, y0 = h, x1 = -1, y1 = -1;
        for (std::int32_t y = 0; y < h; ++y) {
            for (std::int32_t x = 0; x < w; ++x) {
                if (canvas[static_cast<std::size_t>(y) * w + x] == outside) continue;
                x0 = std::min(x0, x), x1 = std::max(x1, x), y0 = std::min(y0, y), y1 = std::max(y1, y);
            }
        }
        // These four hold for any choice of levels: nothing may lie in the margin. The right and
        // lower limits are the first column and row past the picture.
        ASSERT_GE(x0, m);
        ASSERT_GE(y0, m);
        ASSERT_LT(x1, m + picture.width);
        ASSERT_LT(y1, m + picture.height);
        // A layer with fewer levels is placed in the frame of the full picture, so empty rows or
        // columns at its edges are expected.
        if (!whole_range) return;
        EXPECT_EQ(x0, m) << "the picture has an empty column on the left";
        EXPECT_EQ(y0, m) << "the picture has an empty row on top";
        EXPECT_EQ(x1, m + picture.width - 1) << "the picture has an empty column on the right";
        EXPECT_EQ(y1, m + picture.height - 1) << "the picture has an empty row at the bottom";
    }

    // The 1:1 tiles of a layer put together, checked for format, palette and padding on the way.
    std::string suffix = ".png";  // of the tile files

    // `suffix` must already name the format of the run being checked. A tile without a file leaves
    // its area clear, so a tile that should have been written turns up as differing pixels in
    // expect_layer.
    rgba_image assemble_top(const std::string& layer, const web_picture& picture, std::int32_t top) const {
        rgba_image out = blank(picture.width, picture.height);
        // Rounded up to cover the last partial tile: 620 x 368 pixels take 3 columns and 2 rows.
        const std::int32_t columns = (picture.width + side - 1) / side,
                           rows = (picture.height + side - 1) / side;
        for (std::int32_t ty = 0; ty < rows; ++ty) {
            for (std::int32_t tx = 0; tx < columns; ++tx) {
                const std::string path = dir.file("web/" + layer + "/" + std::to_string(top) + "/" +
                                                  std::to_string(tx) + "/" + std::to_string(ty) + suffix);
                // Absence is no error at this point, as empty tiles are not written. Whether this
                // one should exist is decided in expect_zoom.
                if (!fs::exists(path)) continue;
                SCOPED_TRACE(path);
                const fixtures::rgba_picture tile = fixtures::read_rgba(path);
                EXPECT_NE(tile.width, 0) << "not a picture libpng or libwebp can read";
                EXPECT_EQ(tile.width, side);
                EXPECT_EQ(tile.height, side);
                // The function returns a value, so a fatal assertion cannot be used. Skipping the
                // tile keeps the loops below from indexing pixels it does not have.
                if (tile.width != side || tile.height != side) continue;
                const rgba_image pixels{side, side, tile.pixels};
                for (std::int32_t y = 0; y < side; ++y) {
                    for (std::int32_t x = 0; x < side; ++x) {
                        const std::int64_t px = std::int64_t{tx} * side + x, py = std::int64_t{ty} * side + y;
                        // Everything inside the picture is copied, clear pixels included; the
                        // caller compares all four bytes.
                        if (px < picture.width && py < picture.height) {
                            std::copy_n(pixels.at(x, y), 4, out.at(px, py));
                        } else {
                            // Only alpha is looked at for padding in a 1:1 tile. The first bad
                            // pixel ends the whole assembly, so one wrong tile does not bring
                            // thousands of messages.
                            if (pixels.at(x, y)[3] != 0) {
                                ADD_FAILURE() << "padding at " << x << ", " << y << " is not see-through";
                                return out;
                            }
                        }
                    }
                }
            }
        }
        return out;
    }

    // Every zoom's tiles against the image of that zoom; tile files and the bitmap agree.
    void expect_zoom(const std::string& layer, const rgba_image& level, std::int32_t zoom,
                     const bytes& bitmap, bool top) const {
        // The tile grid of this zoom, from the expected picture's size. It also sets the row
        // length used to number the bits.
        const std::int32_t columns = (level.width + side - 1) / side, rows = (level.height + side - 1) / side;
        for (std::int32_t ty = 0; ty < rows; ++ty) {
            for (std::int32_t tx = 0; tx < columns; ++tx) {
                const std::string path = dir.file("web/" + layer + "/" + std::to_string(zoom) + "/" +
                                                  std::to_string(tx) + "/" + std::to_string(ty) + suffix);
                SCOPED_TRACE(path);
                // Whether the expected picture has any pixel that is not fully clear inside this
                // tile. Both loops stop at the first one found.
                bool any = false;
                for (std::int32_t y = ty * side; y < std::min((ty + 1) * side, level.height) && !any; ++y) {
                    for (std::int32_t x = tx * side; x < std::min((tx + 1) * side, level.width) && !any; ++x)
                        any = level.at(x, y)[3] != 0;
                }
                const bool written = fs::exists(path);
                // Checked in both directions: a missing tile would leave a hole on the page, and a
                // file for an empty place would be one too many.
                EXPECT_EQ(written, any) << "a tile is written where something is drawn, and only there";
                // Tiles are numbered row by row. In a grid 3 wide, tile x 1, y 1 is bit 4, that is
                // mask 16 of the first byte.
                EXPECT_EQ(bit(bitmap, static_cast<std::size_t>(ty) * static_cast<std::size_t>(columns) +
                                          static_cast<std::size_t>(tx)),
                          written)
                    << "the bitmap lists the tile files";
                // With `top` set the pixels were already compared by way of assemble_top, so only
                // the file's presence and its bit are checked for that zoom.
                if (!written || top) continue;
                const fixtures::rgba_picture tile = fixtures::read_rgba(path);
                ASSERT_NE(tile.width, 0) << "not a picture libpng or libwebp can read";
                ASSERT_EQ(tile.width, side);
                ASSERT_EQ(tile.height, side);
                const rgba_image got{side, side, tile.pixels};
                int wrong = 0;
                for (std::int32_t y = 0; y < side; ++y) {
                    for (std::int32_t x = 0; x < side; ++x) {
                        const std::int64_t px = std::int64_t{tx} * side + x, py = std::int64_t{ty} * side + y;
                        // Places past the picture in an edge tile are expected as four zero bytes,
                        // so colour left behind a clear pixel fails too.
                        const std::uint8_t clear[4] = {0, 0, 0, 0};
                        const std::uint8_t* want =
                            px < level.width && py < level.height ? level.at(px, py) : clear;
                        // The count goes up only on a mismatch. The first three are spelled out,
                        // and the rest show in the total alone.
                        if (!std::equal(want, want + 4, got.at(x, y)) && ++wrong <= 3) {
                            ADD_FAILURE() << "pixel " << x << ", " << y << ": " << int{got.at(x, y)[0]} << " "
                                          << int{got.at(x, y)[1]} << " " << int{got.at(x, y)[2]} << " "
                                          << int{got.at(x, y)[3]} << ", expected " << int{want[0]} << " "
                                          << int{want[1]} << " " << int{want[2]} << " " << int{want[3]};
                        }
                    }
                }
                EXPECT_EQ(wrong, 0);
            }
        }
    }

    // Checks a layer whose 1:1 picture is `whole`, zoom by zoom; the zooms above max_zoom are not written.
    void expect_layer(const std::string& layer, const web_picture& picture, const rgba_image& whole,
                      const std::vector<bytes>& bitmaps, std::int32_t max_zoom = INT32_MAX) const {
        SCOPED_TRACE(layer);
        const std::int32_t top = pyramid_top_zoom(picture.width, picture.height);
        // A negative limit stands for a layer the program writes nothing for, so neither its
        // folder nor an entry in tiles.js may exist.
        if (max_zoom < 0) {
            EXPECT_TRUE(bitmaps.empty()) << "nothing is written of a view the page draws at every zoom";
            EXPECT_FALSE(fs::exists(dir.file("web/" + layer)));
            return;
        }
        // There is one bitmap for each zoom from 0 to the top, including zooms that were not
        // written. The check is fatal because the loops below index by zoom.
        ASSERT_EQ(bitmaps.size(), static_cast<std::size_t>(top) + 1);
        rgba_image level = whole;
        // Layers limited to the lower zooms have no 1:1 tiles to put together. The expected
        // picture is still halved all the way from the top: with 620 x 368 and a limit of 0 it
        // passes 310 x 184 unseen and is first compared at 155 x 92.
        if (max_zoom < top) {
            for (std::int32_t z = top; z >= 0; --z) {
                SCOPED_TRACE("zoom " + std::to_string(z));
                // The last argument is false even for the highest written zoom, because no
                // assembly has compared its pixels.
                if (z <= max_zoom) {
                    expect_zoom(layer, level, z, bitmaps[static_cast<std::size_t>(z)], false);
                } else {
                    EXPECT_FALSE(fs::exists(dir.file("web/" + layer + "/" + std::to_string(z))));
                    // An unwritten zoom keeps its bitmap at full length with each byte zero, so
                    // the page finds the list but no tile in it.
                    EXPECT_EQ(std::count(bitmaps[static_cast<std::size_t>(z)].begin(),
                                         bitmaps[static_cast<std::size_t>(z)].end(), 0),
                              static_cast<std::ptrdiff_t>(bitmaps[static_cast<std::size_t>(z)].size()));
                }
                // Done for skipped zooms as well. Each zoom is defined by the one above it, so
                // leaving out a step would put the sizes and colours out.
                level = halve(level);
            }
            return;
        }
        // At 1:1 the tiles are joined before comparing, so a wrong pixel is reported by its place
        // in the picture and not in some tile.
        const rgba_image assembled = assemble_top(layer, picture, top);
        int wrong = 0;
        for (std::int64_t p = 0; p < std::int64_t{whole.width} * whole.height; ++p) {
            const auto at = static_cast<std::size_t>(4 * p);
            if (!std::equal(&whole.pixels[at], &whole.pixels[at] + 4, &assembled.pixels[at]) && ++wrong <= 3)
                ADD_FAILURE() << "1:1 pixel " << p % whole.width << ", " << p / whole.width << " differs";
        }
        EXPECT_EQ(wrong, 0) << "the 1:1 tiles put together are the picture drawn whole";
        for (std::int32_t z = top; z >= 0; --z) {
            SCOPED_TRACE("zoom " + std::to_string(z));
            // Ties the library's size rule to the halving done here: both must round up at each
            // step.
            EXPECT_EQ(level.width, pyramid_scaled_size(picture.width, top - z));
            expect_zoom(layer, level, z, bitmaps[static_cast<std::size_t>(z)], z == top);
            level = halve(level);
        }
    }
};

// Each row runs the program, plans the same picture in this process, and compares the tiles of
// every zoom with a picture drawn by a different route: the reference renderer for iso, the
// blending renderer for the preview and the ordinary view for the schematic.
TEST_F(ViewerWebMap, TilesOfEveryZoomAreThePictureDrawnWholeAndHalved) {
    struct row {
        const char* what;
        std::vector<std::string> args;
        view_kind view;
        // A last level of INT32_MAX means up to the top of the map; the plan gives back the range
        // really used.
        level_range levels;
        // Passed to the plan, so they have to agree with what `args` asks of the program.
        // Otherwise the two would describe different pictures.
        std::int32_t cell, scale;
    };
    const row rows[] = {
        {"iso, every level", {}, view_kind::iso, {0, INT32_MAX}, 8, 4},
        {"iso, every level, WebP tiles", {"--tiles", "webp"}, view_kind::iso, {0, INT32_MAX}, 8, 4},
        {"iso, levels 1 to 3", {"--levels", "1:3"}, view_kind::iso, {1, 3}, 8, 4},
        {"schematic, cells of 37",
         {"--view", "schematic", "--cell", "37"},
         view_kind::schematic,
         {0, INT32_MAX},
         37,
         4},
        {"schematic, cells of 256: the edges are tile edges",
         {"--view", "schematic", "--cell", "256"},
         view_kind::schematic,
         {0, INT32_MAX},
         256,
         4},
        {"preview, scale 3", {"--view", "preview", "--scale", "3"}, view_kind::preview, {0, INT32_MAX}, 8, 3},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.what);
        std::error_code ignored;
        // Without --force the program refuses a folder that holds an earlier map, so each row has
        // to start without one.
        fs::remove_all(dir.file("web"), ignored);
        std::vector<std::string> args = {"--web", "web"};
        args.insert(args.end(), r.args.begin(), r.args.end());
        const fixtures::run_result result = run(args);
        ASSERT_EQ(result.exit_code, 0) << result.err;
        const bool webp = std::find(args.begin(), args.end(), "webp") != args.end();
        // Set before any helper builds a path, since they all look for files with this ending.
        suffix = webp ? ".webp" : ".png";
        const std::string script = text_of(dir.file("web/tiles.js"));
        EXPECT_NE(script.find("\"tiles\": \"" + suffix + "\""), std::string::npos)
            << "the page learns the tiles' suffix";
        EXPECT_NE(text_of(dir.file("web/dorvilek-web.json"))
                      .find(webp ? "\"tiles\": \"webp\"" : "\"tiles\": \"png\""),
                  std::string::npos);
        web_picture picture{};
        // The plan gives the size, the placement and the levels after limiting them to the map.
        // The expected pictures below are built from these, not from the program's output.
        ASSERT_EQ(plan_web_picture(r.view, map, tiles, r.levels, r.scale, r.cell, &picture), web_ok);
        const std::map<std::string, std::vector<bytes>> bitmaps = tile_bitmaps(script);
        ASSERT_EQ(bitmaps.count("tiles"), 1u);
        switch (r.view) {
            case view_kind::iso: {
                EXPECT_EQ(picture.transparent, 16) << "the first index no tile pixel uses";
                // Odd sizes are where rounding up matters. The full picture of 620 x 368 halves to
                // 310 x 184 and then 155 x 92, so 155 provides the case; a fixture with even sizes
                // throughout would leave it untested.
                bool odd = false;
                for (std::int32_t w = picture.width, h = picture.height; w > 1 || h > 1;
                     w = (w + 1) / 2, h = (h + 1) / 2)
                    odd = odd || w % 2 == 1 || h % 2 == 1;
                EXPECT_TRUE(odd) << "the fixture gives odd sizes at some zoom";
                expect_layer("tiles", picture, iso_whole(picture, picture.levels), bitmaps.at("tiles"));
                // Every choice of the level control: the cutaways from the first level up, then each
                // level alone, all in the every-level picture's frame, written at the zooms named.
                const std::string data = text_of(dir.file("web/map-data.js"));
                // The groups are the name on the page, the folder, the first and last level, and
                // the highest zoom written. The last may be negative, for a view without tiles.
                const std::regex entry(
                    "\\{\"name\": \"([^\"]*)\", \"folder\": \"([^\"]*)\", \"levels\": \\[(\\d+), (\\d+)\\], "
                    "\"maxZoom\": (-?\\d+)\\}");
                std::vector<std::string> names;
                for (auto m = std::sregex_iterator(data.begin(), data.end(), entry);
                     m != std::sregex_iterator(); ++m) {
                    const std::smatch& layer = *m;
                    names.push_back(layer[1]);
                    // The layer with every level was compared just above.
                    if (layer[2] == "tiles") continue;
                    const level_range levels{std::stoi(layer[3]), std::stoi(layer[4])};
                    // The frame stays that of the full picture whatever the levels, so the page
                    // can change layers without moving the map. A folder absent from tiles.js is
                    // passed as an empty list, which expect_layer accepts only with a negative
                    // limit.
                    expect_layer(layer[2], picture, iso_whole(picture, levels),
                                 bitmaps.count(layer[2]) ? bitmaps.at(layer[2]) : std::vector<bytes>{},
                                 std::stoi(layer[5]));
                }
                // Cutaways start at the lowest level and stop short of the two ends: levels 0 to 0
                // would be the same as level 0 alone, and 0 to 3 the same as all levels.
                const std::vector<std::string> every = {"all levels",    "levels 0 to 1", "levels 0 to 2",
                                                        "level 0 alone", "level 1 alone", "level 2 alone",
                                                        "level 3 alone"};
                // With levels 1 to 3 the same pattern leaves a single cutaway, 1 to 2, followed by
                // the three single levels.
                const std::vector<std::string> some = {"all levels", "levels 1 to 2", "level 1 alone",
                                                       "level 2 alone", "level 3 alone"};
                // The order is compared too, since it is the order of the choices in the page's
                // data.
                EXPECT_EQ(names, picture.levels.first == 0 ? every : some);
                break;
            }
            case view_kind::schematic: {
                // The ordinary schematic picture is the model here. Its pixels are turned into
                // colours with a clear index of -1, because a schematic has no see-through places.
                view_settings settings;
                settings.view = view_kind::schematic;
                settings.cell = r.cell;
                view_picture usual;
                ASSERT_EQ(render_view(map, tiles, settings, &usual), view_ok);
                ASSERT_EQ(usual.width, picture.width);
                ASSERT_EQ(usual.height, picture.height);
                EXPECT_EQ(bitmaps.size(), 1u) << "one layer only";
                expect_layer("tiles", picture,
                             from_indexes(usual.pixels.get(), usual.width, usual.height, -1),
                             bitmaps.at("tiles"));
                break;
            }
            case view_kind::preview:
                EXPECT_EQ(bitmaps.size(), 1u) << "one layer only";
                expect_layer("tiles", picture, preview_whole(picture), bitmaps.at("tiles"));
                break;
        }
    }
}

// sprites.js: every tile in its cell of the sheet, opaque pixels in its palette colour, and its mask.
TEST(WebSprites, SheetAndMasksHoldEveryTileAsDrawn) {
    // Seventeen tiles, so the sheet has two rows: sizes of their own, a tall one, an empty one, one that
    // is see-through everywhere.
    std::vector<fixtures::picture> pictures;
    // Widths go from 3 to 6 and heights from 2 to 4, at different paces, so a mix-up of the two or
    // a wrong cell size shows.
    for (int t = 0; t < 17; ++t) {
        fixtures::picture pic = fixtures::filled_picture(3 + t % 4, 2 + t % 3, fixtures::transparent);
        for (std::int32_t y = 0; y < pic.height; ++y) {
            for (std::int32_t x = 0; x < pic.width; ++x) {
                // About a third of the pixels stay see-through, in diagonals that shift with the
                // tile number, so no two neighbouring tiles share a mask by accident of position.
                if ((x + y + t) % 3 != 0) pic.set(x, y, static_cast<std::uint8_t>((t + x + 2 * y) % 16));
            }
        }
        pictures.push_back(pic);
    }
    // The 11 rows of this tile set the height of every cell in the sheet.
    pictures[5] = fixtures::filled_picture(4, 11, 9);
    // An empty picture takes up a cell and an entry in the sizes, but no bytes in the masks.
    pictures[7] = {};
    pictures[8] = fixtures::filled_picture(3, 3, fixtures::transparent);
    const bytes palette = fixtures::make_test_palette();
    const map_tiles_rawlist tiles = fixtures::make_tile_set(pictures, palette);
    std::string script;
    ASSERT_EQ(web_sprites_script(tiles, &script), web_ok);
    std::smatch m;
    ASSERT_TRUE(std::regex_search(
        script, m,
        std::regex("\"count\": (\\d+), \"columns\": 16, \"cellWidth\": (\\d+), \"cellHeight\": (\\d+)")));
    EXPECT_EQ(m[1], "17");
    EXPECT_EQ(m[2], "6") << "the widest tile";
    EXPECT_EQ(m[3], "11") << "the tallest tile";
    ASSERT_TRUE(std::regex_search(script, m, std::regex("\"masks\": \"([A-Za-z0-9+/=]*)\"")));
    // Decoded at once, because the next search overwrites the match.
    const bytes masks = from_base64(m[1]);
    ASSERT_TRUE(
        std::regex_search(script, m, std::regex("\"sheet\": \"data:image/png;base64,([A-Za-z0-9+/=]*)\"")));
    const fixtures::rgba_picture sheet = fixtures::decode_rgba(from_base64(m[1]));
    // Sixteen cells of 6 pixels make 96 across; the seventeenth tile opens a second row, giving 2
    // * 11 = 22 down.
    ASSERT_EQ(sheet.width, 6 * 16);
    ASSERT_EQ(sheet.height, 11 * 2);
    std::string sizes;
    // Offset in bytes of the current tile's mask. Nothing in the script stores it, so it has to
    // follow from the sizes alone.
    std::size_t mask_at = 0;
    for (std::int32_t t = 0; t < 17; ++t) {
        SCOPED_TRACE("tile " + std::to_string(t));
        const fixtures::picture& pic = pictures[static_cast<std::size_t>(t)];
        sizes += (t == 0 ? "[" : ",[") + std::to_string(pic.width) + "," + std::to_string(pic.height) + "]";
        for (std::int32_t y = 0; y < pic.height; ++y) {
            for (std::int32_t x = 0; x < pic.width; ++x) {
                // Mask bits run row by row with no padding between rows, whatever the width.
                const std::size_t n = static_cast<std::size_t>(y * pic.width + x);
                const bool opaque = pic.at(x, y) != fixtures::transparent;
                ASSERT_EQ(bit(masks, mask_at * 8 + n), opaque) << x << ", " << y;
                // Tile t stands in column t % 16 and row t / 16, at the upper left of its cell.
                // Tile 16 therefore begins at x 0, y 11.
                const std::uint8_t* got = &sheet.pixels[static_cast<std::size_t>(
                    4 * ((t / 16 * 11 + y) * sheet.width + t % 16 * 6 + x))];
                const std::uint8_t i = pic.at(x, y);
                const bytes want = opaque ? bytes{scaled(palette[3 * i]), scaled(palette[3 * i + 1]),
                                                  scaled(palette[3 * i + 2]), 255}
                                          : bytes{0, 0, 0, 0};
                if (opaque)
                    ASSERT_EQ(bytes(got, got + 4), want) << x << ", " << y;
                else
                    ASSERT_EQ(got[3], 0) << x << ", " << y;
            }
        }
        // Rounded up to whole bytes: the 3 x 2 tile takes 6 bits and so 1 byte, the 4 x 11 tile
        // takes 44 bits and so 6 bytes, and the empty tile takes none.
        mask_at += static_cast<std::size_t>((pic.width * pic.height + 7) / 8);
    }
    // Equality also shows that nothing follows the last mask.
    EXPECT_EQ(masks.size(), mask_at) << "each tile's mask starts on a byte";
    EXPECT_NE(script.find("\"sizes\": [" + sizes + "]"), std::string::npos);

    // No tiles at all: a script without a sheet.
    ASSERT_EQ(web_sprites_script(map_tiles_rawlist{}, &script), web_ok);
    EXPECT_NE(script.find("\"count\": 0,"), std::string::npos);
    EXPECT_NE(script.find("\"sheet\": null"), std::string::npos);
    // A null place for the result is answered with an error status, not written through.
    EXPECT_EQ(web_sprites_script(tiles, nullptr), web_no_memory);
}

// Entries beside DIR that a run leaves behind: temporary or set-aside folders.
std::vector<std::string> debris(const std::string& folder) {
    std::vector<std::string> out;
    for (const auto& entry : fs::directory_iterator(folder)) {
        const std::string name = entry.path().filename().string();
        // The markers may stand anywhere in the name. Only the folder's own entries are looked at,
        // as a run puts such folders beside DIR and not inside it.
        if (name.find(".tmp-") != std::string::npos || name.find(".old-") != std::string::npos)
            out.push_back(name);
    }
    return out;
}

// Counts through all subfolders by extension alone, so the caller must keep out folders with PNG
// files that are not tiles.
std::int64_t png_files(const std::string& folder) {
    std::int64_t n = 0;
    for (const auto& entry : fs::recursive_directory_iterator(folder))
        n += entry.path().extension() == ".png";
    return n;
}

TEST_F(ViewerWebMap, FolderHoldsThePageLeafletTheDataAndOurMarker) {
    const fixtures::run_result result = run({"--web", "web"});
    ASSERT_EQ(result.exit_code, 0) << result.err;
    std::int64_t written = 0;
    // Leaflet's folder has PNG images of its own, which would spoil the count. Every other folder
    // in a web map holds tiles.
    for (const auto& entry : fs::directory_iterator(dir.file("web")))
        if (entry.is_directory() && entry.path().filename() != "leaflet") written += png_files(entry.path());
    // Compared as a whole line. The tile count comes from the files on disk, so it covers the
    // level views as well as the main layer.
    EXPECT_EQ(result.out, "web: iso web map, 620 x 368 pixels, zooms 0 to 2, " + std::to_string(written) +
                              " tiles written\n");
    EXPECT_EQ(result.err, "") << "no progress line when standard error is not a terminal";
    // Being there is not enough: a copy cut short to nothing would fail on the size.
    for (const char* file : {"index.html", "dorvilek-web.js", "dorvilek-web.css", "leaflet/leaflet.min.js",
                             "leaflet/leaflet.css", "leaflet/LICENSE", "leaflet/images/layers.png",
                             "leaflet/images/marker-icon.png"}) {
        SCOPED_TRACE(file);
        EXPECT_GT(fs::file_size(dir.file(std::string("web/") + file)), 0u);
    }
    const std::string page = text_of(dir.file("web/index.html"));
    for (const char* script : {"leaflet/leaflet.min.js", "map-data.js", "tiles.js", "dorvilek-web.js"})
        EXPECT_NE(page.find(std::string("<script src=\"") + script + "\"></script>"), std::string::npos)
            << script;
    const std::string marker = text_of(dir.file("web/dorvilek-web.json"));
    for (const char* field :
         {"\"version\": \"", "\"map\": \"m.map\"", "\"dat\": \"t.dat\"", "\"pal\": \"t.pal\""})
        EXPECT_NE(marker.find(field), std::string::npos) << field;
    // The page's data: every cell's column, as the map holds it, and the ground's placement.
    const std::string data = text_of(dir.file("web/map-data.js"));
    const std::smatch::size_type none = 0;
    std::smatch columns;
    ASSERT_TRUE(std::regex_search(data, columns, std::regex("\"columns\": \"([A-Za-z0-9+/=]*)\"")));
    EXPECT_GT(columns.size(), none);
    // The map's 13 * 7 * 4 = 364 bytes go into the page unchanged, cell after cell with the levels
    // of a cell together.
    EXPECT_EQ(from_base64(columns[1]), bytes(map.cells.get(), map.cells.get() + 13 * 7 * 4));
    web_picture picture{};
    // The iso picture depends on neither scale nor cell size, so both are simply 1 here.
    ASSERT_EQ(plan_web_picture(view_kind::iso, map, tiles, {0, INT32_MAX}, 1, 1, &picture), web_ok);
    EXPECT_NE(data.find("\"baseX\": " + std::to_string(picture.base_x) +
                        ", \"baseY\": " + std::to_string(picture.base_y)),
              std::string::npos);
    // The background is palette entry 0, scaled as the BMP scales it.
    char background[8];
    // Seven characters and the closing zero fill the eight bytes exactly. The components are
    // single bytes, so each takes two hex digits and no more.
    std::snprintf(background, sizeof background, "#%02x%02x%02x", scaled(palette[0]), scaled(palette[1]),
                  scaled(palette[2]));
    EXPECT_NE(data.find(std::string("\"background\": \"") + background + "\""), std::string::npos);
}

// Each row starts with an empty place, prepares it, runs the program and checks the exit code, a
// part of the message, whether the extra file is still there and that no temporary folder is left.
// In these rows 1 is for wrong options, 5 for the memory limit, 6 for a failed write, 7 for an
// empty picture and 8 for a folder that may not be replaced.
TEST_F(ViewerWebMap, FolderRulesAndRefusals) {
    const auto make_earlier = [this] { ASSERT_EQ(run({"--web", "web"}).exit_code, 0); };
    // An earlier map holding a file of the user's, which --force must not delete.
    const auto make_earlier_with = [this](const std::string& name) {
        ASSERT_EQ(run({"--web", "web"}).exit_code, 0);
        ASSERT_TRUE(dir.write("web/" + name, {'x'}));
    };
    struct row {
        const char* what;
        // Runs after the cleaning and before the program, so it may take web, link and missing as
        // absent.
        std::function<void()> setup;
        std::vector<std::string> args;
        int exit_code;
        std::string error;           // a part of the message
        std::string extra_survives;  // "yes": web/extra.txt is still there; "no": gone; "": no matter
        std::string limits = "";     // run in the program's shell first
    };
    const row rows[] = {
        {"an earlier web map is kept without --force",
         [&] { make_earlier_with("extra.txt"); },
         {"--web", "web"},
         8,
         "web: holds an earlier web map; --force replaces it",
         "yes"},
        {"--force replaces an earlier web map", make_earlier, {"--web", "web", "--force"}, 0, "", "no"},
        {"--force replaces an earlier web map of WebP tiles with PNG tiles",
         [this] {
             // The earlier map's tile files have another ending than those the new run writes, and
             // must still be recognised and removed.
             ASSERT_EQ(run({"--web", "web", "--tiles", "webp"}).exit_code, 0);
         },
         {"--web", "web", "--force"},
         0,
         "",
         "no"},
        {"--force names a tile of no tile format in a tile folder",
         [&] { make_earlier_with("tiles/0/0/0.gif"); },
         {"--web", "web", "--force"},
         8,
         "web/tiles/0/0/0.gif is not a file of a web map",
         ""},
        {"--force replaces it also when DIR ends in a slash",
         make_earlier,
         {"--web", "web/", "--force"},
         0,
         "",
         "no"},
        {"--force replaces a folder holding only a marker, whatever it says",
         [this] {
             // An empty JSON object is enough: the folder counts as a web map because the marker
             // file is there, whatever it says.
             fs::create_directory(dir.file("web"));
             ASSERT_TRUE(dir.write("web/dorvilek-web.json", {'{', '}'}));
         },
         {"--web", "web", "--force"},
         0,
         "",
         "no"},
        {"--force keeps an earlier map that holds a file of the user's",
         [&] { make_earlier_with("extra.txt"); },
         {"--web", "web", "--force"},
         8,
         "web: not replaced: web/extra.txt is not a file of a web map",
         "yes"},
        {"--force keeps a marker beside a file of the user's",
         [this] {
             fs::create_directory(dir.file("web"));
             ASSERT_TRUE(dir.write("web/dorvilek-web.json", {'{', '}'}));
             ASSERT_TRUE(dir.write("web/extra.txt", {'x'}));
         },
         {"--web", "web", "--force"},
         8,
         "web: not replaced: web/extra.txt is not a file of a web map",
         "yes"},
        {"--force names the first of two files in the way by name, the deeper one first",
         [&] {
             // Two foreign files at different depths. "tiles" sorts before "zz.txt", so the
             // message must name the one inside the tile folder however the system lists the
             // entries.
             make_earlier_with("tiles/0/0/0.gif");
             ASSERT_TRUE(dir.write("web/zz.txt", {'x'}));
         },
         {"--web", "web", "--force"},
         8,
         "web: not replaced: web/tiles/0/0/0.gif is not a file of a web map",
         ""},
        {"--force names the first file in the way, deep in a tile folder",
         [&] { make_earlier_with("tiles/0/notes.txt"); },
         {"--web", "web", "--force"},
         8,
         "web: not replaced: web/tiles/0/notes.txt is not a file of a web map",
         ""},
        {"--force replaces an earlier map with level views, in PNG and WebP tiles",
         [this] {
             // Adds folders named as a cutaway and as a single level to a real map, one with a PNG
             // and one with a WebP tile. Their content is a single byte, as ownership goes by path
             // and not by what a file holds.
             ASSERT_EQ(run({"--web", "web"}).exit_code, 0);
             fs::create_directories(dir.file("web/levels-0-2/1/0"));
             fs::create_directories(dir.file("web/level-3/0/0"));
             ASSERT_TRUE(dir.write("web/levels-0-2/1/0/0.png", {'x'}));
             ASSERT_TRUE(dir.write("web/level-3/0/0/0.webp", {'x'}));
         },
         {"--web", "web", "--force"},
         0,
         "",
         "no"},
        {"--force keeps a folder named almost like a level view",
         [this] {
             // The last part of the name is no number, so the folder as a whole is foreign, and
             // the message names it and not the tile inside.
             ASSERT_EQ(run({"--web", "web"}).exit_code, 0);
             fs::create_directories(dir.file("web/levels-0-x/0/0"));
             ASSERT_TRUE(dir.write("web/levels-0-x/0/0/0.png", {'x'}));
         },
         {"--web", "web", "--force"},
         8,
         "web: not replaced: web/levels-0-x is not a file of a web map",
         ""},
        {"--force keeps a map with a symbolic link in it",
         [&] {
             // The link takes the place of the extra file. Its target is resolved from inside web,
             // so "../t.pal" leads to the palette; the file exists, and the survival check, which
             // follows links, still finds it.
             make_earlier_with("extra.txt");
             fs::remove(dir.file("web/extra.txt"));
             fs::create_symlink("../t.pal", dir.file("web/extra.txt"));
         },
         {"--web", "web", "--force"},
         8,
         "web: not replaced: web/extra.txt is not a file of a web map",
         "yes"},
        {"a folder that is not ours is never replaced",
         [this] {
             // A folder without a marker. --force applies to web maps only, so this one is refused
             // whatever else it holds.
             fs::create_directory(dir.file("web"));
             ASSERT_TRUE(dir.write("web/extra.txt", {'x'}));
         },
         {"--web", "web", "--force"},
         8,
         "web: exists and is not a web map of ours",
         "yes"},
        {"a file in DIR's place",
         [this] { ASSERT_TRUE(dir.write("web", {'x'})); },
         {"--web", "web", "--force"},
         8,
         "web: exists and is not a web map of ours",
         ""},
        {"a symbolic link to a web map",
         [&] {
             // The map behind the link is real and has its marker, so the refusal comes from the
             // link itself. Survival is checked in web, the folder the link leads to.
             make_earlier_with("extra.txt");
             fs::create_directory_symlink("web", dir.file("link"));
         },
         {"--web", "link", "--force"},
         8,
         "link: is a symbolic link",
         "yes"},
        {"a folder that cannot be made",
         [] {},
         {"--web", "missing/web"},
         6,
         "missing/web: cannot write: No such file or directory",
         ""},
        {"a file-size limit fails a write, and the run cleans up",
         [] {},
         {"--web", "web"},
         6,
         "cannot write: File too large",
         "",
         "ulimit -f 64"},
        {"-o with --web", [] {}, {"--web", "web", "-o", "x.png"}, 1, "-o does not apply", ""},
        {"--trim with --web", [] {}, {"--web", "web", "--trim"}, 1, "--trim does not apply", ""},
        {"--force without --web", [] {}, {"--force"}, 1, "--force applies to --web", ""},
        {"--tiles without --web", [] {}, {"--tiles", "webp"}, 1, "--tiles applies to --web", ""},
        {"--tiles of a format tiles do not come in",
         [] {},
         {"--web", "web", "--tiles", "bmp"},
         1,
         "--tiles takes png or webp, not 'bmp'",
         ""},
        {"--web without a name", [] {}, {"--web="}, 1, "--web needs a folder name", ""},
        {"more memory than allowed",
         [] {},
         {"--web", "web", "--max-memory", "1K"},
         5,
         "more than --max-memory",
         ""},
        {"nothing drawn in the levels chosen",
         [] {},
         {"--web", "web", "--levels", "7"},
         7,
         "the iso picture is empty; nothing written",
         ""},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.what);
        std::error_code ignored;
        // Removing "link" takes away the link and not its target. A name that does not exist is no
        // error here, so the first row needs no special case.
        for (const char* name : {"web", "link", "missing"}) fs::remove_all(dir.file(name), ignored);
        r.setup();
        const fixtures::run_result result = run(r.args, r.limits);
        EXPECT_EQ(result.exit_code, r.exit_code) << result.err;
        // A row without an expected message must be silent on standard error. For the others a
        // part of the text will do, along with the program's name in front.
        if (r.error.empty()) {
            EXPECT_EQ(result.err, "");
        } else {
            EXPECT_NE(result.err.find("dorvilek-view: "), std::string::npos) << result.err;
            EXPECT_NE(result.err.find(r.error), std::string::npos) << result.err;
        }
        if (r.extra_survives == "yes") {
            EXPECT_TRUE(fs::exists(dir.file("web/extra.txt")));
        }
        if (r.extra_survives == "no") {
            EXPECT_FALSE(fs::exists(dir.file("web/extra.txt")));
        }
        if (r.exit_code == 0) {
            EXPECT_TRUE(fs::exists(dir.file("web/dorvilek-web.json")));
        }
        // Checked after successes and refusals alike: a run may leave neither its half-made folder
        // nor the earlier one it set aside.
        EXPECT_EQ(debris(dir.path()), std::vector<std::string>{});
    }
}

// A run stopped by a signal once tiles are being written leaves neither DIR nor its temporary folder,
// and ends by that signal.
TEST_F(ViewerWebMap, SignalLeavesNothingBehind) {
    // The map has to be large enough for the run to be still writing tiles when the signal comes.
    // The small fixture could be finished before the first look.
    const std::int32_t n = 256, depth = 4;
    bytes cells(static_cast<std::size_t>(n * n * depth), 200);
    // Steps from cell to cell and sets the ground level only, cycling through the floor codes 0,
    // 3, 6 and 9. The upper levels keep 200 and draw nothing.
    for (std::size_t c = 0; c < cells.size(); c += depth)
        cells[c] = static_cast<std::uint8_t>(3 * (c / depth % 4));
    ASSERT_TRUE(dir.write("big.map", fixtures::make_map_file(n, n, depth, cells)));
    for (const int sig : {SIGTERM, SIGINT, SIGHUP}) {
        SCOPED_TRACE(sig);
        std::error_code ignored;
        fs::remove_all(dir.file("web"), ignored);
        // Started by hand and not through the fixture's runner, because the test needs the process
        // number while the program is still running.
        const pid_t pid = fork();
        if (pid == 0) {
            signal(sig, SIG_DFL);  // an ignored signal would stay ignored across exec, as under nohup
            // The child leaves by _exit on each failure, so it never returns into the test and
            // does not flush output buffers copied from the parent. Ending with 126 or 127 is not
            // ending by a signal, so the check below would notice.
            if (chdir(dir.path().c_str()) != 0) _exit(126);
            std::FILE* quiet = std::freopen("/dev/null", "w", stdout);
            quiet = std::freopen("/dev/null", "w", stderr);
            (void)quiet;
            execl(DORVILEK_VIEW_EXE, DORVILEK_VIEW_EXE, "--web", "web", "big.map", "t.dat", "t.pal",
                  static_cast<char*>(nullptr));
            _exit(127);
        }
        // Fatal on purpose: after a failed fork the number is -1, and kill with -1 signals every
        // process the user may signal.
        ASSERT_GT(pid, 0);
        // Wait until the temporary folder holds the 1:1 zoom's folder, which the first band fills.
        bool busy = false;
        // Bounds the wait, so a program that hangs or ends early fails the test instead of
        // blocking it.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (!busy && std::chrono::steady_clock::now() < deadline) {
            for (const auto& entry : fs::directory_iterator(dir.path())) {
                std::error_code ec;
                // A search from the back that may only match at position 0 is a test for the
                // beginning of the name. The lookup takes an error code, since the folder can
                // vanish between listing and looking. Zoom 6 is the top for a picture 16384 pixels
                // wide: 64 tiles of 256.
                if (entry.path().filename().string().rfind("web.tmp-", 0) == 0 &&
                    fs::exists(entry.path() / "tiles" / "6", ec))
                    busy = true;
            }
            if (!busy) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        // Sent even when the wait ran out, so that no program stays behind. A child that has
        // already ended keeps its number until waitpid collects it, so the signal cannot reach a
        // stranger.
        kill(pid, sig);
        int status = 0;
        ASSERT_EQ(waitpid(pid, &status, 0), pid);
        // The status says nothing about cleaning up if no tile had been started, so the checks
        // below are skipped for this signal.
        if (!busy) {
            ADD_FAILURE() << "the run ended before it wrote a tile";
            continue;
        }
        // The program must clean up and then still die by the signal. An ordinary exit, even with
        // an error code, would not tell its caller that it was interrupted.
        EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == sig) << status;
        EXPECT_FALSE(fs::exists(dir.file("web")));
        EXPECT_EQ(debris(dir.path()), std::vector<std::string>{});
    }
}

// A schematic whose cells hold every code uses every palette index: no index is left to pad its edge
// tiles, which are padded with see-through pixels of their own palette all the same, and the picture
// stays the same.
TEST_F(ViewerWebMap, SchematicOfEveryIndexPadsItsEdgeTilesWithSeeThroughPixels) {
    // A map of 16 x 16 cells and one level, in which each of the 256 codes stands exactly once.
    bytes cells(256);
    for (int c = 0; c < 256; ++c) cells[static_cast<std::size_t>(c)] = static_cast<std::uint8_t>(c);
    ASSERT_TRUE(dir.write("all.map", fixtures::make_map_file(16, 16, 1, cells)));
    // Replaces the fixture's map, so that the plan and the expected picture describe the file just
    // written. The tiles stay as they are.
    map = fixtures::make_map(16, 16, 1, cells);
    // Started directly, because the fixture's own runner would add m.map to the arguments.
    const fixtures::run_result result = fixtures::run_program(
        dir.path(), DORVILEK_VIEW_EXE,
        {"--web", "web", "--view", "schematic", "--cell", "17", "all.map", "t.dat", "t.pal"});
    ASSERT_EQ(result.exit_code, 0) << result.err;
    web_picture picture{};
    ASSERT_EQ(plan_web_picture(view_kind::schematic, map, tiles, {0, INT32_MAX}, 4, 17, &picture), web_ok);
    // The schematic case that leaves no index free; the iso pictures of this fixture have 16 to
    // spare.
    EXPECT_EQ(picture.transparent, -1) << "every index is used";
    view_settings settings;
    settings.view = view_kind::schematic;
    settings.cell = 17;
    view_picture usual;
    ASSERT_EQ(render_view(map, tiles, settings, &usual), view_ok);
    // Fifteen cells of 17 pixels make 255, so this tile just reaches the sixteenth column and row.
    // It shows every code and still has to fit a palette.
    EXPECT_EQ(fixtures::read_png(dir.file("web/tiles/1/0/0.png")).colour_type, PNG_COLOR_TYPE_PALETTE);
    // The picture is 16 * 17 = 272 pixels a side. This tile holds its last 16 x 16 pixels, all
    // within one cell, and the rest is padding.
    const fixtures::decoded_png edge = fixtures::read_png(dir.file("web/tiles/1/1/1.png"));
    EXPECT_EQ(edge.colour_type, PNG_COLOR_TYPE_PALETTE) << "few colours meet in the edge tile";
    // In a palette PNG the alpha list may be shorter than the palette, and entries past its end
    // are opaque. A single zero therefore makes the first entry clear and leaves the others solid.
    EXPECT_EQ(edge.alpha, bytes{0}) << "one see-through entry, the first";
    expect_layer("tiles", picture, from_indexes(usual.pixels.get(), usual.width, usual.height, -1),
                 tile_bitmaps(text_of(dir.file("web/tiles.js"))).at("tiles"));
}

// The top zoom is the smallest Z at which both sides fit in 256 * 2^Z pixels, and each zoom below
// it halves the size, rounding up.
TEST(Pyramid, TopZoomAndZoomSizes) {
    struct row {
        const char* what;
        std::int32_t width, height, top;
        std::int64_t places;  // tile places of every zoom together
    };
    // The sums are written out zoom by zoom, the top first. The 513 pixels of the odd row take 3
    // tiles, 257 take 2 and 129 take 1.
    const row rows[] = {
        {"one pixel", 1, 1, 0, 1},
        {"exactly one tile", 256, 256, 0, 1},
        {"one pixel more across", 257, 1, 1, 2 + 1},
        {"one pixel more down", 1, 257, 1, 2 + 1},
        {"two tiles exactly", 512, 100, 1, 2 + 1},
        {"odd sides", 513, 3, 2, 3 + 2 + 1},
        {"the 256 x 256 x 8 benchmark map", 16384, 8256, 6,
         64 * 33 + 32 * 17 + 16 * 9 + 8 * 5 + 4 * 3 + 2 * 2 + 1},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.what);
        EXPECT_EQ(pyramid_top_zoom(r.width, r.height), r.top);
        EXPECT_EQ(pyramid_tile_places(r.width, r.height), r.places);
        // Halving rounds up, and the top zoom's sides fit 256 * 2^Z.
        EXPECT_EQ(pyramid_scaled_size(r.width, 1), (r.width + 1) / 2);
        EXPECT_LE(std::max(r.width, r.height), std::int64_t{side} << r.top);
        // One zoom fewer would not hold the longer side. Together with the check above this fixes
        // the top zoom exactly; at 0 there is no smaller zoom to try.
        if (r.top > 0) {
            EXPECT_GT(std::max(r.width, r.height), std::int64_t{side} << (r.top - 1));
        }
    }
    EXPECT_EQ(pyramid_scaled_size(5, 2), 2);  // 5, 3, 2
    // A picture without area has no tile places, not the single one that rounding might suggest.
    EXPECT_EQ(pyramid_tile_places(0, 10), 0);
}

// The zooms that are only made for the ones below are skipped over, several halvings at once, and bands
// drawn in pieces on the pool are halved piece by piece: the tiles written are those of a pyramid that is
// handed whole bands and writes every zoom, for odd sides, a last strip of a few rows, see-through pixels
// beside opaque ones and runs of one index.
TEST(Pyramid, SkippedZoomsAndBandsDrawnInPiecesGiveTheSameTiles) {
    struct row {
        const char* what;
        // Zooms above this one are not written in the skipping ways. The top zoom for 1901 pixels
        // is 3, so a limit of 0 passes over three zooms and a limit of 1 over two.
        std::int32_t width, height, max_zoom;
    };
    const row rows[] = {
        {"three zooms skipped at once", 1901, 1037, 0},    {"two zooms skipped", 1901, 1037, 1},
        {"four zooms: three, then one", 3001, 259, 0},     {"one row", 2049, 1, 0},
        {"six zooms: three at once, twice", 8193, 200, 0},
    };
    struct way {
        const char* what;
        bool skipping;
        std::int32_t piece_rows;  // 0: whole bands handed over by next and commit
    };
    // The first entry sets the standard for the others and so must stay first: it writes each zoom
    // and gets whole bands, the plainest path through the pyramid.
    const way ways[] = {
        {"every zoom written, whole bands", false, 0},
        {"zooms skipped, whole bands", true, 0},
        {"zooms skipped, pieces of 8 rows", true, 8},
        {"every zoom written, pieces of 24 rows", false, 24},
        {"zooms skipped, pieces of 12 rows (drawn whole)", true, 12},
    };
    // Components stay below 64, the range of the palette files, and neighbouring entries differ,
    // so a wrong index shows as a wrong colour.
    std::uint8_t palette[768];
    for (int i = 0; i < 768; ++i) palette[i] = static_cast<std::uint8_t>((i * 37 + i / 3) % 64);
    work_pool pool;
    start_work_pool(&pool, 3);
    // Declared after the pool and so destroyed before it, on an early return from a failed
    // assertion too.
    const work_pool_stop stopping{&pool};
    // Index 0 is see-through; a checker of runs of one index beside noise, and areas of one index wide
    // enough to stay one pixel for three zooms below the top.
    struct drawn_picture {
        std::int32_t width;
        static std::uint8_t at(std::int64_t x, std::int64_t y) {
            // Reached only by the rows wider than 2048 pixels. The border at y 63 is odd, so it
            // cuts through a 2 x 2 block and mixes clear with opaque there.
            if (x >= 2048 && x < 2560 && y < 192) return y < 63 ? 0 : 3;
            if ((x / 40 + y / 24) % 3 == 0) return 0;
            // Runs of one index, 16 pixels square, where shrinking may take a short cut; the noise
            // in the other squares allows none.
            if ((x / 16 + y / 16) % 2 == 0) return static_cast<std::uint8_t>(1 + (x / 16) % 200);
            return static_cast<std::uint8_t>((x * 7919 + y * 104729 + x * y) % 256);
        }
        // Draws rows y_begin up to but not including y_end, the first of them at `rows`. Each
        // pixel depends on its place alone, so pieces may be drawn in any order and by any worker
        // with the same result.
        static int draw(void* context, std::int32_t y_begin, std::int32_t y_end, std::uint8_t* rows,
                        std::int64_t stride) {
            const auto* picture = static_cast<const drawn_picture*>(context);
            for (std::int32_t y = y_begin; y < y_end; ++y)
                for (std::int32_t x = 0; x < picture->width; ++x) rows[(y - y_begin) * stride + x] = at(x, y);
            return 0;
        }
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.what);
        fixtures::scratch_dir dir;
        drawn_picture picture{r.width};
        std::map<std::string, bytes> first;
        for (const way& w : ways) {
            SCOPED_TRACE(w.what);
            // The position in the list of ways names the folder, so each way writes to a place of
            // its own.
            const std::string folder = dir.file(std::to_string(&w - ways));
            fs::create_directories(folder);
            pyramid_config config{r.width, r.height, pyramid_pixels::indexed, palette, 0, folder};
            // When this is not set, the configuration's own value stands and the zooms are written
            // up to the top.
            if (w.skipping) config.max_zoom = r.max_zoom;
            pyramid_handle p;
            ASSERT_EQ(create_pyramid(config, &pool, &p), pyramid_ok);
            while (p->next_row < r.height) {
                // In this mode the pyramid calls the drawing itself, in pieces, and finishes the
                // band within the same call; next and commit are not used.
                if (w.piece_rows > 0) {
                    // Starts at a value the drawing never returns, so a zero afterwards shows that
                    // the call really stored a status.
                    int drawn = -1;
                    ASSERT_EQ(
                        draw_pyramid_band(p.get(), {drawn_picture::draw, &picture, w.piece_rows}, &drawn),
                        pyramid_ok);
                    EXPECT_EQ(drawn, 0);
                    continue;
                }
                // A band is lent out by next, filled by the caller and taken back by commit, in
                // that order. The commit moves next_row on and so ends the loop.
                pyramid_band band{};
                ASSERT_EQ(next_pyramid_band(p.get(), &band), pyramid_ok);
                ASSERT_EQ(drawn_picture::draw(&picture, band.y_begin, band.y_end, band.rows, band.stride), 0);
                ASSERT_EQ(commit_pyramid_band(p.get()), pyramid_ok);
            }
            // Must come before the files are read, as the last rows of the lower zooms may not be
            // written until then.
            ASSERT_EQ(finish_pyramid(p.get()), pyramid_ok);
            std::map<std::string, bytes> tiles;
            for (const auto& entry : fs::recursive_directory_iterator(folder)) {
                if (!entry.is_regular_file()) continue;
                const std::string name = fs::relative(entry.path(), folder).string();
                // The relative name begins with the zoom. Higher zooms are left out, since the
                // standard wrote them while the skipping ways need not.
                if (std::stoi(name.substr(0, name.find('/'))) <= r.max_zoom)
                    tiles[name] = fixtures::read_file(entry.path().string());
            }
            // Only the first way finds the standard empty. It fills it and has nothing to be
            // compared with.
            if (first.empty()) {
                first = tiles;
                EXPECT_FALSE(first.empty());
                continue;
            }
            EXPECT_EQ(tiles.size(), first.size());
            for (const auto& [name, data] : first) {
                ASSERT_EQ(tiles.count(name), 1u) << name;
                // Whole files are compared, so the encoding must agree too and not just the
                // pixels. The plain truth check keeps a failure from printing every byte.
                EXPECT_TRUE(tiles.at(name) == data) << name << " differs";
            }
        }
    }
}

// Shrinking several zooms at once, on the pool, gives the pixels of halving one zoom at a time, by the
// rule above: indexes and RGBA, odd sides, one row or column, runs of one pixel beside noise, and more
// steps than are taken at once.
TEST(Pyramid, ShrinkingSeveralZoomsAtOnceGivesTheStepByStepPixels) {
    struct row {
        const char* what;
        // The number of bytes a pixel tells the two source kinds apart, 1 for indexes and 4 for
        // RGBA. `steps` is the number of halvings asked for in one call.
        std::int32_t pixel_bytes, width, height, steps;
    };
    const row rows[] = {
        {"indexes, one step", 1, 601, 77, 1},
        {"indexes, three at once", 1, 1901, 203, 3},
        {"indexes, five: three, then two", 1, 701, 300, 5},
        {"RGBA, two", 4, 333, 129, 2},
        {"RGBA, four", 4, 517, 64, 4},
        {"one row", 1, 2049, 1, 3},
        {"one column", 4, 1, 95, 3},
    };
    std::uint8_t palette[768];
    for (int i = 0; i < 768; ++i) palette[i] = static_cast<std::uint8_t>((i * 37 + i / 3) % 64);
    work_pool pool;
    start_work_pool(&pool, 3);
    const work_pool_stop stopping{&pool};
    fixtures::scratch_dir dir;
    // This pyramid gets no picture. It only lends its pool and its table of index colours, so its
    // own 64 x 64 size has no bearing on the rows shrunk below.
    pyramid_config config{64, 64, pyramid_pixels::indexed, palette, 0, dir.path()};
    pyramid_handle p;
    ASSERT_EQ(create_pyramid(config, &pool, &p), pyramid_ok);
    fixtures::seeded_numbers next{5};
    for (const row& r : rows) {
        SCOPED_TRACE(r.what);
        bytes source(static_cast<std::size_t>(r.width) * r.height * r.pixel_bytes);
        rgba_image want = blank(r.width, r.height);
        for (std::int32_t y = 0; y < r.height; ++y) {
            for (std::int32_t x = 0; x < r.width; ++x) {
                std::uint8_t* at = &source[static_cast<std::size_t>((y * r.width + x) * r.pixel_bytes)];
                // Squares of 24 x 16 pixels, alternately a run of one pixel value and noise.
                const bool run = (x / 24 + y / 16) % 2 == 0;
                if (r.pixel_bytes == 1) {
                    // Index 0 is see-through.
                    at[0] =
                        run ? static_cast<std::uint8_t>((x / 24) % 3) : static_cast<std::uint8_t>(next(256));
                    // The expected picture starts from the pyramid's own colour table, so this
                    // test is about the averaging and not about the colours.
                    std::memcpy(want.at(x, y), p->rgba_of_index[at[0]], 4);
                } else {
                    for (int c = 0; c < 4; ++c)
                        at[c] = run ? static_cast<std::uint8_t>(c == 3 ? 255 * (x / 24 % 2) : 90 + c)
                                    : static_cast<std::uint8_t>(next(256));
                    // Clear pixels carry no colour, here as in the rest of the file. Random colour
                    // bytes behind an alpha of zero would be a form of input that halving never
                    // produces.
                    if (at[3] == 0) std::memset(at, 0, 4);
                    std::memcpy(want.at(x, y), at, 4);
                }
            }
        }
        // The slow route: one zoom at a time with the rule written out above. An odd size is
        // rounded up at every step, as in 77 to 39.
        for (std::int32_t s = 0; s < r.steps; ++s) want = halve(want);
        // Filled with a pattern so that bytes the call leaves unwritten are likely to show as
        // differences.
        bytes got(static_cast<std::size_t>(want.width) * want.height * 4, 0xee);
        // The result is RGBA for both kinds of source, and its row length is given in pixels.
        ASSERT_EQ(shrink_pyramid_rows(p.get(), r.pixel_bytes, r.width, source.data(), r.height, r.steps,
                                      got.data(), want.width),
                  pyramid_ok);
        EXPECT_EQ(pyramid_scaled_size(r.height, r.steps), want.height);
        EXPECT_TRUE(got == want.pixels);
    }
    bytes out(64);
    const std::uint8_t one = 1;
    // Zero steps would be no shrinking at all and are refused, and so is a pixel size that is
    // neither 1 nor 4.
    EXPECT_EQ(shrink_pyramid_rows(p.get(), 1, 1, &one, 1, 0, out.data(), 1), pyramid_bad_config);
    EXPECT_EQ(shrink_pyramid_rows(p.get(), 2, 1, &one, 1, 1, out.data(), 1), pyramid_bad_config);
}

// A drawing that fails stops the band: its own status comes back, and the pyramid is left to be aborted.
TEST(Pyramid, ADrawingThatFailsStopsTheBand) {
    std::uint8_t palette[768] = {};
    work_pool pool;
    start_work_pool(&pool, 2);
    const work_pool_stop stopping{&pool};
    fixtures::scratch_dir dir;
    pyramid_handle p;
    ASSERT_EQ(create_pyramid({600, 300, pyramid_pixels::indexed, palette, 0, dir.path()}, &pool, &p),
              pyramid_ok);
    // It captures nothing, so it can be passed as a plain function pointer. With pieces of 8 rows
    // the first two succeed and those from row 16 on fail with status 7.
    auto failing = [](void*, std::int32_t y_begin, std::int32_t y_end, std::uint8_t* rows,
                      std::int64_t stride) {
        if (y_begin >= 16) return 7;
        std::memset(rows, 0, static_cast<std::size_t>(stride * (y_end - y_begin)));
        return 0;
    };
    int drawn = 0;
    EXPECT_EQ(draw_pyramid_band(p.get(), {failing, nullptr, 8}, &drawn), pyramid_draw_failed);
    // The drawing's own status comes back through the last argument, while the call itself reports
    // only that a drawing failed.
    EXPECT_EQ(drawn, 7);
    abort_pyramid(p.get());
    // After an abort, finishing does not report success, so a caller that misses the earlier error
    // still learns that the tiles are incomplete.
    EXPECT_EQ(finish_pyramid(p.get()), pyramid_aborted);
    EXPECT_EQ(draw_pyramid_band(nullptr, {failing, nullptr, 8}, &drawn), pyramid_bad_config);
}

// A window of columns (what an update draws again) has each pixel as the whole picture has it, and
// writes nothing beside it.
TEST_F(ViewerWebMap, AWindowOfColumnsIsDrawnAsTheWholePictureHasIt) {
    web_picture picture{};
    ASSERT_EQ(plan_web_picture(view_kind::iso, map, tiles, {0, INT32_MAX}, 1, 1, &picture), web_ok);
    const std::int32_t w = picture.width, h = picture.height;
    // The last window below runs from 17 to w - 23 and has a column in it only if the picture is
    // wider than 40.
    ASSERT_GT(w, 40);
    for (const level_range levels : {level_range{0, INT32_MAX}, level_range{1, 2}}) {
        SCOPED_TRACE("levels " + std::to_string(levels.first) + " to " + std::to_string(levels.last));
        web_layer_drawing whole;
        ASSERT_EQ(plan_web_layer_drawing(picture, map, tiles, levels, &whole), web_ok);
        // The whole picture drawn once by the same code serves as the model for every window.
        bytes all(static_cast<std::size_t>(w) * static_cast<std::size_t>(h));
        ASSERT_EQ(draw_web_layer_rows(&whole, 0, h, all.data(), w), web_ok);
        // Full width, a single column at either edge and ranges that start and stop inside tiles.
        // With 620 pixels the middle ones are 1 to 206, 206 to 414 and 17 to 597.
        const std::pair<std::int32_t, std::int32_t> windows[] = {
            {0, w}, {0, 1}, {w - 1, w}, {1, w / 3}, {w / 3, 2 * w / 3 + 1}, {17, w - 23}};
        for (const auto& [x_begin, x_end] : windows) {
            SCOPED_TRACE("columns " + std::to_string(x_begin) + " to " + std::to_string(x_end));
            web_layer_drawing window;
            ASSERT_EQ(plan_web_layer_window(picture, map, tiles, levels, x_begin, x_end, &window), web_ok);
            // The fill value shows any write beside the window, as those places must still hold it
            // afterwards.
            bytes rows(all.size(), 0xab);
            // The pointer is to the window's first pixel in row 3, not to the start of the buffer,
            // while the stride stays that of the full picture. Starting at row 3 also covers a
            // first row other than zero.
            ASSERT_EQ(draw_web_layer_rows(&window, 3, h, rows.data() + 3 * std::int64_t{w} + x_begin, w),
                      web_ok);
            int wrong = 0;
            for (std::int32_t y = 0; y < h; ++y) {
                for (std::int32_t x = 0; x < w; ++x) {
                    const std::size_t at = static_cast<std::size_t>(y) * w + static_cast<std::size_t>(x);
                    const bool inside = y >= 3 && x >= x_begin && x < x_end;
                    wrong += rows[at] != (inside ? all[at] : 0xab);
                }
            }
            EXPECT_EQ(wrong, 0);
        }
    }
}

// Names from the command line reach the page's scripts and the marker as JSON strings that cannot end
// the string, nor open or close an element of the page.
TEST_F(ViewerWebMap, InputNamesAreQuotedInThePagesData) {
    // The name has all five characters that need care in a JSON string inside a page: both angle
    // brackets, the ampersand, the quote and the backslash.
    const std::string odd = "a<b>&\"\\c.map";
    ASSERT_TRUE(dir.write(odd, fixtures::read_file(dir.file("m.map"))));
    // Run without the fixture's helper, which would add the usual map name.
    const fixtures::run_result result =
        fixtures::run_program(dir.path(), DORVILEK_VIEW_EXE, {"--web", "web", odd, "t.dat", "t.pal"});
    ASSERT_EQ(result.exit_code, 0) << result.err;
    for (const char* file : {"web/map-data.js", "web/dorvilek-web.json"}) {
        SCOPED_TRACE(file);
        const std::string text = text_of(dir.file(file));
        EXPECT_EQ(text.find("<b>"), std::string::npos);
        EXPECT_NE(text.find("\"a\\u003cb\\u003e\\u0026\\\"\\\\c.map\""), std::string::npos) << text;
    }
}

// Every length of the last group: none, one and two bytes padded; and added after text already there.
TEST(WebPageText, Base64OfEachTailLength) {
    // The last row gives its length of 3 outright, because the text contains a zero byte. Its bits
    // are 63, 63, 56 and 0, which gives "//4A" and so covers the digit for 63 and bytes above 127.
    const std::pair<std::string, std::string> rows[] = {{"", ""},
                                                        {"f", "Zg=="},
                                                        {"fo", "Zm8="},
                                                        {"foo", "Zm9v"},
                                                        {"foob", "Zm9vYg=="},
                                                        {"fooba", "Zm9vYmE="},
                                                        {"foobar", "Zm9vYmFy"},
                                                        {std::string("\xff\xfe\0", 3), "//4A"}};
    for (const auto& [bytes, text] : rows) {
        SCOPED_TRACE(text);
        const auto* data = reinterpret_cast<const std::uint8_t*>(bytes.data());
        EXPECT_EQ(base64(data, bytes.size()), text);
        // Appending must keep what is already there, since the scripts are built up in one string.
        std::string after = "x:";
        append_base64(data, bytes.size(), &after);
        EXPECT_EQ(after, "x:" + text);
    }
}

}  // namespace

namespace {

// What a web map of ours holds, and so what --force may remove: only the page's files, Leaflet's, the
// data scripts, the marker and the tile folders with their {z}/{x}/{y}.png tiles.
TEST(WebMapOwns, OnlyTheFilesAWebMapWrites) {
    struct row {
        // Relative to the web map's folder, with forward slashes and none at the front.
        const char* path;
        bool folder;
        bool ours;
    };
    // Several paths stand in both halves, because the kind counts as much as the name: index.html
    // is ours as a file but not as a folder, and tiles the other way round. "older" shows that a
    // first part must match completely, not merely begin like "old", and each part below a tile
    // folder must be a number.
    const row rows[] = {
        {"index.html", false, true},
        {"dorvilek-web.json", false, true},
        {"map-data.js", false, true},
        {"tiles.js", false, true},
        {"leaflet/leaflet.min.js", false, true},
        {"leaflet", true, true},
        {"leaflet/images", true, true},
        {"tiles", true, true},
        {"ground/3", true, true},
        {"tiles/5/12", true, true},
        {"tiles/5/12/7.png", false, true},
        {"ground/0/0/0.png", false, true},
        {"diff-data.js", false, true},
        {"dorvilek-diff.js", false, true},
        {"old/3/1/2.png", false, true},
        {"old/3", true, true},
        {"older", true, false},
        {"notes.txt", false, false},
        {"index.html", true, false},
        {"tiles", false, false},
        {"tiles/x", true, false},
        {"tiles/5/12/7.png", true, false},
        {"tiles/5/12/7.jpg", false, false},
        {"tiles/5/12/.png", false, false},
        {"tiles/5/12/7/8.png", false, false},
        {"tiles/5/a/7.png", false, false},
        {"other/5/12/7.png", false, false},
        {"leaflet/extra.js", false, false},
        {"leaflet/mine", true, false},
        {"", true, false},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(std::string(r.path) + (r.folder ? " (folder)" : ""));
        EXPECT_EQ(web_map_owns(r.path, r.folder), r.ours);
    }
}

}  // namespace
