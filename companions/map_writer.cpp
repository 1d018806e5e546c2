/*
 * Encodes a map as a map file and prints it as text. The encoder lays down the header and a zeroed
 * offset table, then walks the cells in order, appends each column it has not met yet and points
 * the cell's table entry at it. A hash table finds the earlier copy of a column. Both functions
 * write straight into the caller's target, so its content counts for something only with
 * map_write_ok.
 */
#include "map_writer.h"

#include <cstring>
#include <limits>
#include <memory>
#include <new>

#include "fileio.h"

namespace {

constexpr std::int64_t header_bytes = 12;

// FNV-1a over one column.
std::uint64_t column_hash(const std::uint8_t* column, std::int64_t depth) {
    // The hash just picks the slot where the search starts; whether two columns are equal is
    // decided by comparing their bytes, so a collision costs time and not correctness.
    std::uint64_t h = 14695981039346656037ull;
    for (std::int64_t k = 0; k < depth; ++k) h = (h ^ column[k]) * 1099511628211ull;
    return h;
}

}  // namespace

int encode_map_file(const map_data& map, std::vector<std::uint8_t>* file, map_file_counts* counts) {
    if (file == nullptr) return map_write_no_input;
    // Comes before the sizes are multiplied, so that the products below rest on dimensions that
    // the loader accepts.
    if (!map_size_fits(map.width, map.height, map.depth)) return map_write_too_large;
    const std::int64_t cell_count = std::int64_t{map.width} * map.height;
    const std::int64_t depth = map.depth;
    if (cell_count * depth > 0 && !map.cells) return map_write_no_input;
    const std::int64_t table_bytes = 4 * cell_count;
    try {
        // Columns are appended behind the table. For 2 x 3 cells the table takes 24 bytes, the
        // first column lands at byte 36 and its entry is 24.
        file->assign(static_cast<std::size_t>(header_bytes + table_bytes), 0);
        write_int32_le_buf(file->data(), map.width);
        write_int32_le_buf(file->data() + 4, map.height);
        write_int32_le_buf(file->data() + 8, map.depth);
        // Open addressing over the cells whose column was stored first: slot = cell + 1, 0 is free.
        std::size_t capacity = 16;
        while (capacity < static_cast<std::size_t>(2 * cell_count)) capacity *= 2;
        // The capacity is a power of two, so that a mask can wrap the index, and at least twice
        // the cell count, so that the search below meets a free slot. 100 cells give 256 slots.
        std::unique_ptr<std::uint32_t[]> slots(new (std::nothrow) std::uint32_t[capacity]());
        // Left uninitialised, since an offset is read only once its slot is taken.
        std::unique_ptr<std::int32_t[]> offsets(new (std::nothrow) std::int32_t[capacity]);
        if (!slots || !offsets) return map_write_no_memory;
        map_file_counts seen{0, 0};
        const std::uint8_t* cells = map.cells.get();
        for (std::int64_t c = 0; c < cell_count; ++c) {
            const std::uint8_t* column = cells + c * depth;
            std::size_t at = static_cast<std::size_t>(column_hash(column, depth)) & (capacity - 1);
            while (slots[at] != 0 && std::memcmp(cells + (std::int64_t{slots[at]} - 1) * depth, column,
                                                 static_cast<std::size_t>(depth)) != 0)
                at = (at + 1) & (capacity - 1);
            if (slots[at] == 0) {
                // Entries count from the start of the table, and the loader adds the header to them.
                const std::int64_t offset = static_cast<std::int64_t>(file->size()) - header_bytes;
                // The limit is on the sum, because that is the position the loader computes.
                if (offset + header_bytes > std::numeric_limits<std::int32_t>::max())
                    return map_write_too_large;
                slots[at] = static_cast<std::uint32_t>(c + 1);
                offsets[at] = static_cast<std::int32_t>(offset);
                file->insert(file->end(), column, column + depth);
                ++seen.stored;
            } else {
                ++seen.shared;
            }
            // The address is taken afresh for each entry, since the insert above can move the
            // file's bytes.
            write_int32_le_buf(file->data() + header_bytes + 4 * c, offsets[at]);
        }
        // The padding comes last and no entry points at it, so neither the offsets nor the counts
        // change.
        const std::int64_t needed = map_file_min_length(map.width, map.height, map.depth);
        if (static_cast<std::int64_t>(file->size()) < needed)
            file->resize(static_cast<std::size_t>(needed), 0);
        if (counts != nullptr) *counts = seen;
    } catch (const std::bad_alloc&) {
        return map_write_no_memory;
    } catch (const std::length_error&) {
        return map_write_no_memory;
    }
    return map_write_ok;
}

int map_text(const map_data& map, std::string* text) {
    if (text == nullptr) return map_write_no_input;
    const std::int64_t cell_count = std::int64_t{map.width} * map.height;
    if (map.width < 0 || map.height < 0 || map.depth < 0) return map_write_no_input;
    if (cell_count * map.depth > 0 && !map.cells) return map_write_no_input;
    try {
        text->clear();
        char line[96];
        std::snprintf(line, sizeof line, "map of %d x %d cells, %d levels\n", static_cast<int>(map.width),
                      static_cast<int>(map.height), static_cast<int>(map.depth));
        *text += line;
        // Room for 4 characters a code and 8 for each row start and level line. It is an estimate
        // that saves regrowing; longer numbers just make the string grow.
        text->reserve(text->size() + static_cast<std::size_t>(cell_count * map.depth * 4 +
                                                              (map.height + 1) * map.depth * 8));
        for (std::int32_t k = 0; k < map.depth; ++k) {
            std::snprintf(line, sizeof line, "level %d\n", static_cast<int>(k));
            *text += line;
            for (std::int32_t y = 0; y < map.height; ++y) {
                std::snprintf(line, sizeof line, "%d:", static_cast<int>(y));
                *text += line;
                // Points at level k of the row's first cell; steps of one depth stay on that
                // level. With width 10 and depth 4, level 1 of row 2 starts at byte 81 and its
                // cell x = 3 is byte 93.
                const std::uint8_t* row = map.cells.get() + std::int64_t{y} * map.width * map.depth + k;
                for (std::int32_t x = 0; x < map.width; ++x) {
                    std::snprintf(line, sizeof line, "%4d",
                                  static_cast<int>(row[std::int64_t{x} * map.depth]));
                    *text += line;
                }
                *text += '\n';
            }
        }
    } catch (const std::bad_alloc&) {
        return map_write_no_memory;
    } catch (const std::length_error&) {
        return map_write_no_memory;
    }
    return map_write_ok;
}
