#include "dorvilek.h"

#include <algorithm>
#include <bit>
#include <cstdio>
#include <cstring>
#include <limits>
#include <memory>
#include <new>
#include <utility>

#include "band_stream.h"
#include "common.h"

namespace {

constexpr std::int64_t int32_max = std::numeric_limits<std::int32_t>::max();
constexpr std::int64_t int32_min = std::numeric_limits<std::int32_t>::min();

// The projection's constants: cells are shifted map_projection_shift half tile widths to the left, and
// the whole map takes 43/50 of mw tile widths by 39/50 of mh tile heights.
constexpr std::int64_t width_ratio = 43;
constexpr std::int64_t height_ratio = 39;
constexpr std::int64_t ratio_base = 50;

// cells * ratio * tile / 50, truncated toward zero. Cells and tile sizes are 32-bit, so the product
// can pass 63 bits; it is taken in 128 bits and the quotient always fits in 64.
std::int64_t full_extent(std::int64_t cells, std::int64_t ratio, std::int64_t tile) {
    __extension__ using wide = __int128;
    return static_cast<std::int64_t>(wide{cells} * ratio * tile / ratio_base);
}

// Renderer arithmetic is carried in 64 bits: wherever 32-bit arithmetic would not overflow the
// results are the same, and where it would, nothing is undefined.
std::int64_t full_width(const map_data& map, const map_tiles_rawlist& tiles) {
    return full_extent(map.width, width_ratio, get_tiled_map_cell_size(tiles).width);
}
std::int64_t full_height(const map_data& map, const map_tiles_rawlist& tiles) {
    return full_extent(map.height, height_ratio, get_tiled_map_cell_size(tiles).height);
}

std::int32_t fit_or_minus_one(std::int64_t v) {
    return (v > int32_max || v < int32_min) ? -1 : static_cast<std::int32_t>(v);
}

const map_tile* tile_at(const map_tiles_rawlist& tiles, std::int64_t index) {
    if (index < 0 || index >= tiles.count || !tiles.items) return nullptr;
    return &tiles.items[index];
}

bool opaque(std::uint8_t alpha) { return static_cast<std::int8_t>(alpha) >= 0; }

// The rows of a picture that one drawing may write: picture row y lives at
// origin + (y - origin_y) * stride, and only rows [y_begin, y_end), inside the picture, are written.
struct band_rows {
    std::uint8_t* origin;
    std::int64_t origin_y;
    std::int64_t stride;
    std::int64_t width;  // of the picture, in pixels
    std::int64_t height;
    std::int64_t y_begin, y_end;

    std::uint8_t* row(std::int64_t y) const { return origin + (y - origin_y) * stride; }
};

// The band [y_begin, y_end) of a W x H picture, cut to the picture.
band_rows clip_band(std::uint8_t* band, std::int64_t stride, std::int64_t width, std::int64_t height,
                    std::int64_t y_begin, std::int64_t y_end) {
    return {
        band, y_begin, stride, width, height, std::max<std::int64_t>(y_begin, 0), std::min(y_end, height)};
}

constexpr std::uint64_t all_top_bits = 0x8080808080808080ull;

// A bit for each of eight alpha bytes, the first byte's the lowest: set where that pixel is opaque.
unsigned opaque_bits(const std::uint8_t* alpha) {
    std::uint64_t a;
    std::memcpy(&a, alpha, 8);
    if constexpr (std::endian::native == std::endian::big) a = __builtin_bswap64(a);
    // Byte m's top bit becomes bit 56 + m of one product: every other bit of it lands lower, and none twice.
    return static_cast<unsigned>((((~a & all_top_bits) >> 7) * 0x0102040810204080ull) >> 56);
}

// The opaque extent of one row of alpha bytes, solid when every pixel of it is opaque; a row with no
// opaque pixel is [width, width).
tile_row_span opaque_span(const std::uint8_t* alpha, std::int64_t width) {
    std::int64_t begin = width, end = width, opaque_count = 0;
    const auto take = [&](std::int64_t first, std::int64_t last_end, int count) {
        if (begin == width) begin = first;
        end = last_end;
        opaque_count += count;
    };
    std::int64_t c = 0;
    for (; c + 8 <= width; c += 8) {
        const unsigned bits = opaque_bits(alpha + c);
        if (bits != 0)
            take(c + std::countr_zero(bits), c + 8 - std::countl_zero(static_cast<std::uint8_t>(bits)),
                 std::popcount(bits));
    }
    for (; c < width; ++c)
        if (opaque(alpha[c])) take(c, c + 1, 1);
    return {static_cast<std::int32_t>(begin), static_cast<std::int32_t>(end),
            begin < end && opaque_count == end - begin};
}

// Copies a row segment. The game's tiles are 64 pixels wide, so most segments are short, and fixed-size
// copies of 16 bytes (the last one overlapping the one before) beat a call to memcpy for them.
void copy_row(std::uint8_t* dst, const std::uint8_t* src, std::int64_t count) {
    constexpr std::int64_t chunk = 16;
    if (count < chunk || count > 4 * chunk) {
        std::memcpy(dst, src, static_cast<std::size_t>(count));
        return;
    }
    for (std::int64_t c = 0; c + chunk < count; c += chunk) std::memcpy(dst + c, src + c, chunk);
    std::memcpy(dst + count - chunk, src + count - chunk, chunk);
}

// Copies the opaque pixels of one tile row segment; transparent pixels keep what is below.
void blit_row(std::uint8_t* dst, const std::uint8_t* pixels, const std::uint8_t* alpha, std::int64_t count,
              bool solid) {
    if (solid) {
        copy_row(dst, pixels, count);
        return;
    }
    // Eight pixels at a time: each alpha byte's top bit becomes a whole byte of mask.
    std::int64_t c = 0;
    for (; c + 8 <= count; c += 8) {
        std::uint64_t a, p, d;
        std::memcpy(&a, alpha + c, 8);
        std::memcpy(&p, pixels + c, 8);
        std::memcpy(&d, dst + c, 8);
        const std::uint64_t keep = ((a & all_top_bits) >> 7) * 0xFF;
        d = (p & ~keep) | (d & keep);
        std::memcpy(dst + c, &d, 8);
    }
    for (; c < count; ++c) dst[c] = opaque(alpha[c]) ? pixels[c] : dst[c];
}

// The tile drawn next, at the same x and `shift` rows higher up its own rows: a row of this tile whose
// drawn pixels it covers with a solid row is overwritten at once, so it is not drawn at all. In a stack
// of opaque blocks that leaves each block below the top its bottom rows only.
struct tile_cover {
    const tile_row_span* spans;  // null: nothing covers
    std::int64_t height;
    std::int64_t shift;
};

bool covered(const tile_cover& cover, std::int64_t row, std::int64_t begin, std::int64_t end) {
    if (cover.spans == nullptr) return false;
    const std::int64_t above = row + cover.shift;
    if (above < 0 || above >= cover.height) return false;
    const tile_row_span& span = cover.spans[above];
    return span.solid && span.begin <= begin && span.end >= end;
}

// Visits the rows of a tile at (x, y) that fall in the band, each as visit(r, begin, end, solid): its
// columns [begin, end) clipped to the band and, with spans, to the row's opaque extent (solid when
// every pixel of that extent is opaque); a row left with no columns is passed over.
template <typename Visit>
void for_each_clipped_row(const band_rows& target, const map_tile& tile, const tile_row_span* spans,
                          std::int64_t x, std::int64_t y, const Visit& visit) {
    const std::int64_t r_begin = std::max<std::int64_t>(0, target.y_begin - y);
    const std::int64_t r_end = std::min<std::int64_t>(tile.height, target.y_end - y);
    const std::int64_t clip_begin = std::max<std::int64_t>(0, -x);
    const std::int64_t clip_end = std::min<std::int64_t>(tile.width, target.width - x);
    for (std::int64_t r = r_begin; r < r_end; ++r) {
        std::int64_t begin = clip_begin, end = clip_end;
        bool solid = false;
        if (spans != nullptr) {
            begin = std::max<std::int64_t>(begin, spans[r].begin);
            end = std::min<std::int64_t>(end, spans[r].end);
            solid = spans[r].solid;
        }
        if (begin < end) visit(r, begin, end, solid);
    }
}

// Draws a tile clipped to the band, row by row; with spans, only each row's opaque extent is visited.
void blit_tile(const band_rows& target, const map_tile& tile, const tile_row_span* spans, std::int64_t x,
               std::int64_t y, const tile_cover& cover = {nullptr, 0, 0}) {
    if (tile.width <= 0 || tile.height <= 0 || !tile.pixels || !tile.alpha) return;
    for_each_clipped_row(target, tile, spans, x, y,
                         [&](std::int64_t r, std::int64_t begin, std::int64_t end, bool solid) {
                             if (covered(cover, r, begin, end)) return;
                             const std::int64_t src = r * tile.width + begin;
                             blit_row(target.row(y + r) + x + begin, tile.pixels.get() + src,
                                      tile.alpha.get() + src, end - begin, solid);
                         });
}

// Whether a tile has rows whose spans can be found: one without them is never drawn.
bool has_rows(const map_tile& tile) { return tile.width > 0 && tile.height > 0 && tile.alpha; }

// Finds a tile's row spans, into `rows` (one per row of the tile), and its extent.
void index_tile(const map_tile& tile, tile_row_span* rows, tile_extent* extent) {
    *extent = {rows, int32_max, -1, int32_max, -1, true};
    if (!has_rows(tile)) {
        extent->spans = nullptr;
        return;
    }
    for (std::int64_t r = 0; r < tile.height; ++r) {
        const tile_row_span span = opaque_span(tile.alpha.get() + r * tile.width, tile.width);
        rows[r] = span;
        if (span.begin < span.end) {
            extent->empty = false;
            extent->first_row = std::min(extent->first_row, r);
            extent->last_row = std::max(extent->last_row, r);
            extent->first_col = std::min<std::int64_t>(extent->first_col, span.begin);
            extent->last_col = std::max<std::int64_t>(extent->last_col, span.end - 1);
        }
    }
}

// Whether an index found ahead serves these tiles: every one of them indexed, at the index's height.
bool index_serves(const tile_set_index& index, const map_tiles_rawlist& tiles) {
    if (!index.spans || !index.extents || !index.indexed || index.count != tiles.count) return false;
    for (std::int32_t t = 0; t < tiles.count; ++t) {
        if (index.indexed[t] == 0) return false;
        if (has_rows(tiles.items[t]) && tiles.items[t].height != index.rows_per_tile) return false;
    }
    return true;
}

// Fills the plan's spans and extents from the tiles' alpha planes, or takes over `ready` when it serves
// these tiles; leaves both null when memory is short.
void index_tiles(map_band_plan* plan, const map_tiles_rawlist& tiles, tile_set_index* ready) {
    if (tiles.count <= 0 || !tiles.items) return;
    if (ready != nullptr && index_serves(*ready, tiles)) {
        plan->spans = std::move(ready->spans);
        plan->extents = std::move(ready->extents);
        *ready = tile_set_index{};
        return;
    }
    const auto count = static_cast<std::size_t>(tiles.count);
    std::int64_t total_rows = 0;
    for (std::size_t t = 0; t < count; ++t) total_rows += std::max(tiles.items[t].height, 0);
    std::unique_ptr<tile_extent[]> extents(new (std::nothrow) tile_extent[count]);
    std::unique_ptr<tile_row_span[]> spans(
        new (std::nothrow) tile_row_span[static_cast<std::size_t>(std::max<std::int64_t>(total_rows, 1))]);
    if (!extents || !spans) return;
    tile_row_span* next = spans.get();
    for (std::size_t t = 0; t < count; ++t) {
        index_tile(tiles.items[t], next, &extents[t]);
        if (extents[t].spans != nullptr) next += tiles.items[t].height;
    }
    plan->spans = std::move(spans);
    plan->extents = std::move(extents);
}

bool outside(const tile_extent& extent, const band_rows& target, std::int64_t x, std::int64_t y) {
    return extent.empty || x + extent.last_col < 0 || x + extent.first_col >= target.width ||
           y + extent.last_row < target.y_begin || y + extent.first_row >= target.y_end;
}

level_range clamp_levels(const map_data& map, level_range levels) {
    return {std::max(levels.first, 0), std::min(levels.last, map.depth - 1)};
}

std::int64_t cell_x(const map_projection& place, std::int64_t i, std::int64_t j) {
    return (i * place.tile_w) / 2 + place.base_x - ((map_projection_shift + j) * place.tile_w) / 2;
}
// Rows depend on i + j only.
std::int64_t cell_y(const map_projection& place, std::int64_t sum) {
    return (sum * place.tile_h) / 3 + place.base_y;
}

std::int64_t floor_div(std::int64_t a, std::int64_t b) {  // b > 0
    return a / b - (a % b != 0 && a < 0 ? 1 : 0);
}
std::int64_t ceil_div(std::int64_t a, std::int64_t b) {  // b > 0
    return a / b + (a % b != 0 && a > 0 ? 1 : 0);
}

struct index_range {
    std::int64_t first, last;  // inclusive; empty when first > last
};

// The levels k of a cell at row sy whose tile top, sy - k * level, lies in [top_lo, top_hi].
index_range levels_meeting(const map_band_plan& plan, std::int64_t sy, std::int64_t top_lo,
                           std::int64_t top_hi) {
    const std::int64_t level = plan.place.level;
    index_range k{plan.levels.first, plan.levels.last};
    if (level > 0) {
        k.first = std::max(k.first, ceil_div(sy - top_hi, level));
        k.last = std::min(k.last, floor_div(sy - top_lo, level));
    } else if (level < 0) {
        k.first = std::max(k.first, ceil_div(top_lo - sy, -level));
        k.last = std::min(k.last, floor_div(top_hi - sy, -level));
    } else if (sy < top_lo || sy > top_hi) {
        k.last = k.first - 1;
    }
    return k;
}

// The cell sums i + j whose tiles can meet tops [top_lo, top_hi] at some drawn level. Cell rows grow
// with i + j when tile heights are not negative, so two binary searches find them; otherwise every
// sum is a candidate.
index_range sums_meeting(const map_band_plan& plan, std::int64_t top_lo, std::int64_t top_hi) {
    const std::int64_t sums = std::int64_t{plan.map->width} + plan.map->height - 1;
    if (plan.place.tile_h < 0) return {0, sums - 1};
    // Levels lift tiles: a level-k tile's top is k * level above its cell's row.
    const std::int64_t lowest = top_lo + plan.levels.first * plan.place.level;
    const std::int64_t highest = top_hi + std::int64_t{plan.levels.last} * plan.place.level;
    // First sum whose row is at least `lowest`, last whose row is at most `highest`.
    std::int64_t lo = 0, hi = sums;
    while (lo < hi) {
        const std::int64_t mid = lo + (hi - lo) / 2;
        if (cell_y(plan.place, mid) < lowest)
            lo = mid + 1;
        else
            hi = mid;
    }
    const std::int64_t first = lo;
    lo = first, hi = sums;
    while (lo < hi) {
        const std::int64_t mid = lo + (hi - lo) / 2;
        if (cell_y(plan.place, mid) <= highest)
            lo = mid + 1;
        else
            hi = mid;
    }
    return {first, lo - 1};
}

constexpr std::int32_t no_tile_above = -1;

// Whether a tile's drawn rows meet rows [from, to] of it, without a branch that the codes of a band's
// cells would keep mispredicting.
bool rows_meet(code_rows rows, std::int64_t from, std::int64_t to) {
    return ((rows.last - from) | (to - rows.first)) >= 0;
}

// Calls draw(code, x, y, above) for every level of every cell whose tile can meet the band's rows, in
// the drawing order of the whole picture: map column by map column, row by row, levels upward. `above`
// is the code of the level drawn right after this one, one level up in the same cell, or no_tile_above;
// the cell (i, j) comes last.
template <typename Draw>
void for_each_level_in_band(const map_band_plan& plan, const band_rows& target, Draw draw) {
    if (!plan.draws || target.y_begin >= target.y_end || plan.reach_begin >= plan.reach_end) return;
    // A tile whose top is at t draws rows [t + reach_begin, t + reach_end) at most.
    const std::int64_t top_lo = target.y_begin - plan.reach_end + 1;
    const std::int64_t top_hi = target.y_end - 1 - plan.reach_begin;
    const index_range sums = sums_meeting(plan, top_lo, top_hi);
    if (sums.first > sums.last) return;
    const map_data& map = *plan.map;
    const std::int64_t i_first = std::max<std::int64_t>(0, sums.first - (map.height - 1));
    const std::int64_t i_last = std::min<std::int64_t>(map.width - 1, sums.last);
    // A cell's row and the levels of it that meet the band depend on i + j only. A band meets few
    // sums, so they are worked out once each into a table, which saves two divisions for every cell;
    // the rare band that meets more is worked out cell by cell.
    struct sum_levels {
        std::int64_t sy;
        index_range k;
    };
    constexpr std::int64_t table_sums = 256;
    sum_levels table[table_sums];
    const bool tabled = sums.last - sums.first < table_sums;
    const auto levels_of_sum = [&](std::int64_t sum) {
        const std::int64_t sy = cell_y(plan.place, sum);
        return sum_levels{sy, levels_meeting(plan, sy, top_lo, top_hi)};
    };
    const code_rows* rows = plan.rows_of_code.get();
    const std::int64_t last_row = target.y_end - 1;
    if (tabled) {
        for (std::int64_t sum = sums.first; sum <= sums.last; ++sum)
            table[sum - sums.first] = levels_of_sum(sum);
    }
    for (std::int64_t i = i_first; i <= i_last; ++i) {
        const std::int64_t j_first = std::max<std::int64_t>(0, sums.first - i);
        const std::int64_t j_last = std::min<std::int64_t>(map.height - 1, sums.last - i);
        for (std::int64_t j = j_first; j <= j_last; ++j) {
            const sum_levels here = tabled ? table[i + j - sums.first] : levels_of_sum(i + j);
            const index_range k = here.k;
            if (k.first > k.last) continue;
            const std::int64_t sy = here.sy;
            const std::int64_t sx = cell_x(plan.place, i, j);
            const std::uint8_t* column = map.cells.get() + map.depth * (j * map.width + i);
            for (std::int64_t level = k.first; level <= k.last; ++level) {
                const std::uint8_t code = column[level];
                const std::int64_t top = sy - level * plan.place.level;
                if (rows != nullptr && !rows_meet(rows[code], target.y_begin - top, last_row - top)) continue;
                draw(code, sx, top, level < k.last ? std::int32_t{column[level + 1]} : no_tile_above, i, j);
            }
        }
    }
}

// Blends one shrunk pixel: the average of the run's opaque palette colours times 4, weighted by the
// alpha byte of the run's first pixel.
void blend_run(std::uint8_t* target, const map_tile& tile, const std::uint8_t* palette, std::int64_t row,
               std::int64_t first_col, std::int64_t s) {
    std::int64_t sum[3] = {0, 0, 0};  // red, green, blue
    std::int64_t n = 0;
    const std::int64_t base = row * tile.width;
    for (std::int64_t col = first_col + s - 1; col >= first_col; --col) {
        if (tile.alpha[base + col] > 127) continue;
        const std::uint8_t* entry = palette + 3 * std::int64_t{tile.pixels[base + col]};
        sum[0] += entry[0];
        sum[1] += entry[1];
        sum[2] += entry[2];
        ++n;
    }
    if (n == 0) return;
    const std::int64_t f = tile.alpha[base + first_col];
    for (int byte = 0; byte < 3; ++byte) {
        const std::int64_t average = (4 * sum[2 - byte]) / n;
        target[byte] = static_cast<std::uint8_t>((average * (255 - f) + target[byte] * f) / 255);
    }
}

void blit_tile_rgb(const band_rows& target, const map_tile& tile, const std::uint8_t* palette, std::int64_t x,
                   std::int64_t y, std::int64_t s) {
    if (!tile.pixels || !tile.alpha) return;
    const std::int64_t sw = tile.width / s;
    const std::int64_t sh = tile.height / s;
    if (sw <= 0 || sh <= 0) return;
    // Strict lower bounds: picture column 0 and row 0 are never written.
    const std::int64_t c_begin = std::max<std::int64_t>(0, 1 - x), c_end = std::min(sw, target.width - x);
    const std::int64_t r_begin = std::max<std::int64_t>({0, 1 - y, target.y_begin - y});
    const std::int64_t r_end = std::min(sh, target.y_end - y);
    for (std::int64_t c = c_begin; c < c_end; ++c) {
        for (std::int64_t r = r_begin; r < r_end; ++r) {
            blend_run(target.row(y + r) + 3 * (x + c), tile, palette, s * r, s * c, s);
        }
    }
}

bool map_draws(const map_data& map, std::int32_t width, std::int32_t height) {
    return width > 0 && height > 0 && map.width > 0 && map.height > 0 && map.depth > 0 && map.cells;
}

}  // namespace

map_point map_cell_place(const map_projection& place, std::int64_t i, std::int64_t j, std::int64_t k) {
    return {cell_x(place, i, j), cell_y(place, i + j) - k * place.level};
}

map_cell_size get_tiled_map_cell_size(const map_tiles_rawlist& tiles) {
    if (tiles.count >= 1 && tiles.items) return {tiles.items[0].width, tiles.items[0].height};
    return {tile_width, tile_height};
}

std::int32_t get_tiled_map_full_dimension_w(const map_data& map, const map_tiles_rawlist& tiles) {
    return fit_or_minus_one(full_width(map, tiles));
}

std::int32_t get_tiled_map_full_dimension_h(const map_data& map, const map_tiles_rawlist& tiles) {
    return fit_or_minus_one(full_height(map, tiles));
}

int draw_tile_on_buffer_idx(std::uint8_t* image, const map_tiles_rawlist& tiles, std::int32_t width,
                            std::int32_t height, std::int32_t x, std::int32_t y, std::int32_t index) {
    const map_tile* tile = tile_at(tiles, index);
    if (tile == nullptr) return draw_no_such_tile;
    if (image != nullptr) blit_tile(clip_band(image, width, width, height, 0, height), *tile, nullptr, x, y);
    return draw_ok;
}

bool create_tile_set_index(tile_set_index* index, std::int32_t count, std::int32_t rows_per_tile) {
    if (index == nullptr) return false;
    *index = tile_set_index{};
    if (count <= 0 || rows_per_tile <= 0 || std::int64_t{count} * rows_per_tile > int32_max) return false;
    const auto tiles = static_cast<std::size_t>(count);
    index->spans.reset(new (std::nothrow) tile_row_span[tiles * static_cast<std::size_t>(rows_per_tile)]);
    index->extents.reset(new (std::nothrow) tile_extent[tiles]);
    index->indexed.reset(new (std::nothrow) std::uint8_t[tiles]());
    if (!index->spans || !index->extents || !index->indexed) {
        *index = tile_set_index{};
        return false;
    }
    index->count = count;
    index->rows_per_tile = rows_per_tile;
    return true;
}

void index_tile_of_set(tile_set_index* index, const map_tile& tile, std::int32_t t) {
    if (index == nullptr || !index->indexed || t < 0 || t >= index->count) return;
    if (has_rows(tile) && tile.height != index->rows_per_tile) return;  // left out: a plan finds them
    index_tile(tile, index->spans.get() + std::int64_t{t} * index->rows_per_tile, &index->extents[t]);
    index->indexed[t] = 1;
}

namespace {

void index_decoded_tile(void* index, const map_tile& tile, std::int32_t t) {
    index_tile_of_set(static_cast<tile_set_index*>(index), tile, t);
}

}  // namespace

tile_decoded_hook index_tiles_as_decoded(tile_set_index* index) { return {index_decoded_tile, index}; }

map_band_plan plan_map_bands_idx(const map_data& map, const map_tiles_rawlist& tiles, std::int32_t width,
                                 std::int32_t height, std::int32_t x0, std::int32_t y0, level_range levels,
                                 tile_set_index* ready) {
    map_band_plan plan{};
    plan.map = &map;
    plan.tiles = &tiles;
    plan.width = width;
    plan.height = height;
    plan.draws = map_draws(map, width, height);
    if (!plan.draws) return plan;
    const map_cell_size ref = get_tiled_map_cell_size(tiles);
    const std::int64_t level = ref.height / 3;
    plan.place = {ref.width, ref.height, (width - full_width(map, tiles)) / 2 + x0,
                  std::int64_t{height} / 2 + y0 - full_height(map, tiles) + level, level};
    plan.levels = clamp_levels(map, levels);
    index_tiles(&plan, tiles, ready);
    if (plan.extents) {
        plan.rows_of_code.reset(new (std::nothrow) code_rows[tile_count]);
        if (plan.rows_of_code) std::fill_n(plan.rows_of_code.get(), tile_count, code_rows{int32_max, -1});
    }
    // Codes are bytes: only the first 256 tiles can be drawn.
    plan.reach_begin = plan.cols_begin = int32_max;
    plan.reach_end = plan.cols_end = 0;
    const std::int32_t drawable = std::min(tiles.count, tile_count);
    for (std::int32_t t = 0; t < drawable; ++t) {
        const map_tile& tile = tiles.items[t];
        if (tile.width <= 0 || tile.height <= 0) continue;
        if (plan.extents && plan.extents[t].empty) continue;
        const std::int64_t first = plan.extents ? plan.extents[t].first_row : 0;
        const std::int64_t end = plan.extents ? plan.extents[t].last_row + 1 : tile.height;
        plan.reach_begin = std::min(plan.reach_begin, first);
        plan.reach_end = std::max(plan.reach_end, end);
        plan.cols_begin = std::min(plan.cols_begin, plan.extents ? plan.extents[t].first_col : 0);
        plan.cols_end = std::max(plan.cols_end, plan.extents ? plan.extents[t].last_col + 1 : tile.width);
        if (plan.rows_of_code)
            plan.rows_of_code[t] = {static_cast<std::int32_t>(first), static_cast<std::int32_t>(end - 1)};
    }
    return plan;
}

void draw_planned_band_idx(const map_band_plan& plan, std::uint8_t* band, std::int64_t stride,
                           std::int64_t y_begin, std::int64_t y_end) {
    if (band == nullptr || plan.scale != 0) return;
    const band_rows target = clip_band(band, stride, plan.width, plan.height, y_begin, y_end);
    const map_tiles_rawlist& tiles = *plan.tiles;
    for_each_level_in_band(plan, target,
                           [&](std::uint8_t code, std::int64_t x, std::int64_t y, std::int32_t above,
                               std::int64_t, std::int64_t) {
                               const map_tile* tile = tile_at(tiles, code);
                               if (tile == nullptr || tile->width <= 0) return;
                               if (!plan.extents) return blit_tile(target, *tile, nullptr, x, y);
                               const tile_extent& extent = plan.extents[code];
                               if (outside(extent, target, x, y)) return;
                               tile_cover cover{nullptr, 0, 0};
                               if (const map_tile* next = tile_at(tiles, above);
                                   next != nullptr && plan.extents[above].spans != nullptr)
                                   cover = {plan.extents[above].spans, next->height, plan.place.level};
                               blit_tile(target, *tile, extent.spans, x, y, cover);
                           });
}

band_columns planned_band_columns_idx(const map_band_plan& plan, std::int64_t y_begin, std::int64_t y_end) {
    if (plan.scale != 0) return {0, plan.width * 3};
    if (!plan.draws || y_begin >= y_end || plan.reach_begin >= plan.reach_end ||
        plan.cols_begin >= plan.cols_end)
        return {0, 0};
    // A cell's column grows with i and falls with j, so along each sum i + j the leftmost cell is the
    // one of least i and the rightmost the one of most; not so when tiles are placed leftwards.
    if (plan.place.tile_w < 0) return {0, plan.width};
    const index_range sums = sums_meeting(plan, y_begin - plan.reach_end + 1, y_end - 1 - plan.reach_begin);
    const map_data& map = *plan.map;
    std::int64_t left = std::numeric_limits<std::int64_t>::max(),
                 right = std::numeric_limits<std::int64_t>::min();
    for (std::int64_t sum = sums.first; sum <= sums.last; ++sum) {
        const std::int64_t i_first = std::max<std::int64_t>(0, sum - (map.height - 1));
        const std::int64_t i_last = std::min<std::int64_t>(map.width - 1, sum);
        if (i_first > i_last) continue;
        left = std::min(left, cell_x(plan.place, i_first, sum - i_first));
        right = std::max(right, cell_x(plan.place, i_last, sum - i_last));
    }
    if (left > right) return {0, 0};
    const std::int64_t begin = std::clamp<std::int64_t>(left + plan.cols_begin, 0, plan.width);
    return {begin, std::clamp<std::int64_t>(right + plan.cols_end, begin, plan.width)};
}

void draw_tiled_map_band_idx(std::uint8_t* band, std::int64_t stride, const map_data& map,
                             const map_tiles_rawlist& tiles, std::int32_t width, std::int32_t height,
                             std::int32_t x0, std::int32_t y0, level_range levels, std::int32_t y_begin,
                             std::int32_t y_end) {
    if (band == nullptr || y_begin >= y_end) return;
    const map_band_plan plan = plan_map_bands_idx(map, tiles, width, height, x0, y0, levels);
    draw_planned_band_idx(plan, band, stride, y_begin, y_end);
}

void draw_tiled_map_levels_idx(std::uint8_t* image, const map_data& map, const map_tiles_rawlist& tiles,
                               std::int32_t width, std::int32_t height, std::int32_t x0, std::int32_t y0,
                               level_range levels) {
    draw_tiled_map_band_idx(image, width, map, tiles, width, height, x0, y0, levels, 0, height);
}

void draw_tiled_map_on_buffer_idx(std::uint8_t* image, const map_data& map, const map_tiles_rawlist& tiles,
                                  std::int32_t width, std::int32_t height, std::int32_t x0, std::int32_t y0) {
    draw_tiled_map_levels_idx(image, map, tiles, width, height, x0, y0, {0, map.depth - 1});
}

int draw_tile_on_buffer_rgb(std::uint8_t* image, const map_tiles_rawlist& tiles, std::int32_t width,
                            std::int32_t height, std::int32_t x, std::int32_t y, std::int32_t index,
                            std::int32_t scale) {
    const map_tile* tile = tile_at(tiles, index);
    if (tile == nullptr) return draw_no_such_tile;
    if (scale <= 0 || image == nullptr || !tiles.palette) return draw_ok;
    blit_tile_rgb(clip_band(image, 3 * std::int64_t{width}, width, height, 0, height), *tile,
                  tiles.palette.get(), x, y, scale);
    return draw_ok;
}

map_band_plan plan_map_bands_rgb(const map_data& map, const map_tiles_rawlist& tiles, std::int32_t width,
                                 std::int32_t height, std::int32_t x0, std::int32_t y0, std::int32_t scale,
                                 level_range levels) {
    map_band_plan plan{};
    plan.map = &map;
    plan.tiles = &tiles;
    plan.width = width;
    plan.height = height;
    plan.scale = std::max(scale, 1);
    plan.draws =
        scale > 0 && tiles.count >= 1 && tiles.items && tiles.palette && map_draws(map, width, height);
    if (!plan.draws) return plan;
    const std::int64_t s = scale;
    const map_cell_size ref = get_tiled_map_cell_size(tiles);
    const std::int64_t shrunk_w = ref.width / s, shrunk_h = ref.height / s;
    const std::int64_t level = shrunk_h / 3;
    plan.place = {shrunk_w, shrunk_h, (width - full_width(map, tiles) / s) / 2 + x0 / s,
                  std::int64_t{height} / 2 + y0 / s - full_height(map, tiles) / s + level, level};
    plan.levels = clamp_levels(map, levels);
    plan.reach_begin = 0;
    plan.reach_end = 0;
    const std::int32_t drawable = std::min(tiles.count, tile_count);
    for (std::int32_t t = 0; t < drawable; ++t) {
        const map_tile& tile = tiles.items[t];
        if (tile.width / s > 0) plan.reach_end = std::max<std::int64_t>(plan.reach_end, tile.height / s);
    }
    return plan;
}

void draw_planned_band_rgb(const map_band_plan& plan, std::uint8_t* band, std::int64_t stride,
                           std::int64_t y_begin, std::int64_t y_end) {
    if (band == nullptr || plan.scale == 0) return;
    const band_rows target = clip_band(band, stride, plan.width, plan.height, y_begin, y_end);
    const map_tiles_rawlist& tiles = *plan.tiles;
    for_each_level_in_band(
        plan, target,
        [&](std::uint8_t code, std::int64_t x, std::int64_t y, std::int32_t, std::int64_t, std::int64_t) {
            const map_tile* tile = tile_at(tiles, code);
            if (tile != nullptr) blit_tile_rgb(target, *tile, tiles.palette.get(), x, y, plan.scale);
        });
}

void draw_tiled_map_band_rgb(std::uint8_t* band, std::int64_t stride, const map_data& map,
                             const map_tiles_rawlist& tiles, std::int32_t width, std::int32_t height,
                             std::int32_t x0, std::int32_t y0, std::int32_t scale, level_range levels,
                             std::int32_t y_begin, std::int32_t y_end) {
    if (band == nullptr || y_begin >= y_end) return;
    const map_band_plan plan = plan_map_bands_rgb(map, tiles, width, height, x0, y0, scale, levels);
    draw_planned_band_rgb(plan, band, stride, y_begin, y_end);
}

void draw_tiled_map_levels_rgb(std::uint8_t* image, const map_data& map, const map_tiles_rawlist& tiles,
                               std::int32_t width, std::int32_t height, std::int32_t x0, std::int32_t y0,
                               std::int32_t scale, level_range levels) {
    draw_tiled_map_band_rgb(image, 3 * std::int64_t{width}, map, tiles, width, height, x0, y0, scale, levels,
                            0, height);
}

void draw_tiled_map_on_buffer_rgb(std::uint8_t* image, const map_data& map, const map_tiles_rawlist& tiles,
                                  std::int32_t width, std::int32_t height, std::int32_t x0, std::int32_t y0,
                                  std::int32_t scale) {
    draw_tiled_map_levels_rgb(image, map, tiles, width, height, x0, y0, scale, {0, map.depth - 1});
}

// ---------------------------------------------------------------------------------------------------
// Which cell each pixel shows, and where a cell's ground lies: for pictures that point at cells (the
// map comparison's highlight and outlines), with the projection and the drawing order above.

namespace {

// Writes `mark` over the opaque pixels of a tile clipped to the band, row by row as blit_tile does.
void blit_tile_mark(const band_rows& target, const map_tile& tile, const tile_row_span* spans, std::int64_t x,
                    std::int64_t y, std::uint8_t mark) {
    if (tile.width <= 0 || tile.height <= 0 || !tile.alpha) return;
    for_each_clipped_row(target, tile, spans, x, y,
                         [&](std::int64_t r, std::int64_t begin, std::int64_t end, bool solid) {
                             std::uint8_t* dst = target.row(y + r) + x;
                             if (solid) {
                                 std::memset(dst + begin, mark, static_cast<std::size_t>(end - begin));
                                 return;
                             }
                             const std::uint8_t* alpha = tile.alpha.get() + r * tile.width;
                             for (std::int64_t c = begin; c < end; ++c)
                                 if (opaque(alpha[c])) dst[c] = mark;
                         });
}

}  // namespace

void draw_planned_band_marks(const map_band_plan& plan, const std::uint8_t* cell_marks, std::uint8_t* band,
                             std::int64_t stride, std::int64_t y_begin, std::int64_t y_end) {
    if (band == nullptr || cell_marks == nullptr || plan.scale != 0) return;
    const band_rows target = clip_band(band, stride, plan.width, plan.height, y_begin, y_end);
    const map_tiles_rawlist& tiles = *plan.tiles;
    const std::int64_t map_width = plan.map->width;
    for_each_level_in_band(
        plan, target,
        [&](std::uint8_t code, std::int64_t x, std::int64_t y, std::int32_t, std::int64_t i, std::int64_t j) {
            const map_tile* tile = tile_at(tiles, code);
            if (tile == nullptr || tile->width <= 0) return;
            const std::uint8_t mark = cell_marks[j * map_width + i];
            if (!plan.extents) return blit_tile_mark(target, *tile, nullptr, x, y, mark);
            const tile_extent& extent = plan.extents[code];
            if (outside(extent, target, x, y)) return;
            blit_tile_mark(target, *tile, extent.spans, x, y, mark);
        });
}

cell_footprint plan_cell_footprint(const map_band_plan& plan, std::int64_t i, std::int64_t j,
                                   std::int64_t level) {
    const map_projection& place = plan.place;
    const std::int64_t half_width = place.tile_w / 2, half_height = place.tile_h / 3;
    return {cell_x(place, i, j) + half_width,
            cell_y(place, i + j) - level * place.level + place.tile_h - half_height, half_width, half_height};
}

// ===================================================================================================
// The extractor's run: banner, argument check, tile set, map, picture, BMP, in one straight pass. It
// reports on standard output and gives the exit code; the renderers above know nothing of it.
// ===================================================================================================

namespace {

constexpr const char* output_name = "pic_map.bmp";

void draw_band_of_plan(const void* plan, std::uint8_t* band, std::int64_t stride, std::int64_t y_begin,
                       std::int64_t y_end) {
    draw_planned_band_idx(*static_cast<const map_band_plan*>(plan), band, stride, y_begin, y_end);
}

band_columns reach_of_plan(const void* plan, std::int64_t y_begin, std::int64_t y_end) {
    return planned_band_columns_idx(*static_cast<const map_band_plan*>(plan), y_begin, y_end);
}

void run_with_crew(void* crew, std::int64_t count, void (*job)(void* context, std::int64_t index),
                   void* context) {
    run_on_crew(static_cast<band_crew*>(crew), count, job, context);
}

void print_banner() {
    std::printf("\nQuorvane Engine 2D Maps With Sprites Extractor for Tiranox");
    std::printf("\n(probably do not work with other Quorvane games)");
    std::printf("\n-------------------------------\n");
}

void print_usage() {
    std::printf("Not enought parameters.\n");
    std::printf("Usage:\n");
    std::printf("  %s <mapfile> <datfile> <palfile>\n", "dorvilek");
    std::printf("Output: pic_map.bmp\n");
}

int report_tiles_failure(int status, const char* dat, const char* pal) {
    switch (status) {
        case tiles_cannot_open_dat:
            std::printf("\nError: Cannot open DAT file: %s\n", dat);
            return exit_dat_open;
        case tiles_bad_dat:
            std::printf("\nError: DAT file content in not right: %s\n", dat);
            return exit_dat_content;
        case tiles_cannot_open_pal:
            std::printf("\nError: Cannot open PAL file: %s\n", pal);
            return exit_pal_open_or_rnc;
        case tiles_bad_pal:
            std::printf("\nError: PAL file content in not right: %s\n", pal);
            return exit_pal_content;
        default:
            std::printf("\nError: Map sprites loading returned fail code %d\n", status);
            return exit_tiles_other;
    }
}

int report_map_failure(int status, const char* path) {
    switch (status) {
        case map_cannot_open:
            std::printf("\nError: Cannot open map file: %s\n", path);
            return exit_usage_or_map_open;
        case map_compressed:
            std::printf("\nError: Map file is compressed with RNC, please decompress it\n");
            return exit_pal_open_or_rnc;
        default:
            std::printf("\nError: Map data loading returned fail code %d\n", status);
            return exit_map_other;
    }
}

int extract(int argc, char** argv) {
    print_banner();
    if (argc < 4 || argv == nullptr || !argv[1] || !argv[2] || !argv[3]) {
        print_usage();
        return exit_usage_or_map_open;
    }
    const char* map_path = argv[1];
    const char* dat_path = argv[2];
    const char* pal_path = argv[3];
    // The drawing threads start now, so that starting them overlaps the loading.
    const std::int32_t threads = band_thread_count();
    band_crew crew;
    start_band_crew(&crew, threads);

    std::printf("Loading map titles ...");
    map_tiles_rawlist tiles{};
    const index_runner on_crew{run_with_crew, &crew};
    // Each tile's spans are found by the thread that decoded it, while the tile is in its cache; without
    // the memory for that, the index stays empty, takes nothing, and the plan finds them.
    tile_set_index spans_found{};
    create_tile_set_index(&spans_found, tile_count, tile_height);
    const int tiles_status = create_map_tiles_rawlist_with(&tiles, dat_path, pal_path, on_crew,
                                                           index_tiles_as_decoded(&spans_found));
    if (tiles_status != tiles_ok) return report_tiles_failure(tiles_status, dat_path, pal_path);
    std::printf("Done.\n");

    std::printf("Loading map data...");
    map_data map{};
    const int map_status = create_map_data_with(&map, map_path, on_crew);
    if (map_status != map_ok) return report_map_failure(map_status, map_path);
    std::printf("Done.\n");

    std::printf("Generating map image...");
    const std::int64_t width = get_tiled_map_full_dimension_w(map, tiles);
    const std::int64_t height = get_tiled_map_full_dimension_h(map, tiles);
    // The picture is refused, never shrunk, when a side or its size leaves 32 bits. One of zero pixels
    // is valid and becomes a BMP with no rows.
    if (width < 0 || height < 0 || width * height > int32_max) {
        std::printf("\nError: cannot allocate memory for image.\n");
        return exit_no_memory;
    }
    const auto w = static_cast<std::int32_t>(width);
    const auto h = static_cast<std::int32_t>(height);
    // The picture never exists whole: bands of it are drawn into a ring of buffers and written as they
    // are done, bottom row first as the BMP stores them.
    band_ring ring{};
    aligned_writer writer{};
    if (create_band_ring(&ring, bmp_stored_row_bytes(w, 1), h, threads,
                         std::numeric_limits<std::int64_t>::max()) != band_ok ||
        create_aligned_writer(&writer, -1, band_pieces_most(ring)) != band_ok) {
        std::printf("\nError: cannot allocate memory for image.\n");
        return exit_no_memory;
    }
    const map_band_plan plan =
        plan_map_bands_idx(map, tiles, w, h, w / 2, h / 2, {0, map.depth - 1}, &spans_found);
    std::printf("Done.\n");

    std::printf("Writing image to %s...", output_name);
    bmp_output file{};
    if (open_bmp_output(output_name, &file) != bmp_ok) return exit_write_failed;
    std::uint8_t head[bmp_head_bytes_idx];
    put_bmp_head_idx(head, w, h, tiles.palette.get(), game_palette_red, game_palette_green, game_palette_blue,
                     game_palette_scale);
    writer.fd = bmp_output_fd(file);
    const iovec head_bytes{head, sizeof head};
    int written = write_aligned(&writer, &head_bytes, 1);
    if (written == io_ok &&
        stream_bands(&ring, band_order::bottom_up, {draw_band_of_plan, &plan, reach_of_plan},
                     aligned_band_sink(&writer), &crew) != band_ok)
        written = io_failed;
    if (written == io_ok) written = flush_aligned(&writer);
    ring = band_ring{};
    if (finish_bmp_output(output_name, &file, written) != bmp_ok) {
        free_map_tiles_rawlist(&tiles);
        free_map_data(&map);
        return exit_write_failed;
    }
    std::printf("Done.\n");
    free_map_tiles_rawlist(&tiles);
    free_map_data(&map);
    return exit_ok;
}

}  // namespace

int run_extractor(int argc, char** argv) {
    const int code = extract(argc, argv);
    std::fflush(stdout);
    return code;
}
