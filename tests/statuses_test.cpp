// Every named result of every module against the value it stands for, and what null arguments give.
#include <gtest/gtest.h>

#include "common.h"
#include "dorvilek.h"
#include "fileio.h"
#include "input_file.h"
#include "mapgrid.h"
#include "output_file.h"
#include "pngin.h"
#include "pngout.h"
#include "rnc.h"
#include "tile_encoder.h"
#include "tileset.h"
#include "tilesheet.h"
#include "views.h"

namespace {

// The values are part of the interface: the extractor's exit codes and the tile set and map results are
// what the tool has always given, and the others are what callers compare against.
TEST(Statuses, EveryNameHasItsValue) {
    struct row {
        const char* what;
        long long name;
        long long value;
    };
// #name turns the constant into text before it is evaluated, which a function could not do, so
// each row knows what it is called. NAMED(io_failed, 1) becomes row { "io_failed", io_failed, 1 }.
#define NAMED(name, value) \
    row { #name, name, value }
    const row rows[] = {
        NAMED(io_ok, 0),
        NAMED(io_failed, 1),
        NAMED(length_unknown, -1),
        NAMED(whole_read_ok, 0),
        NAMED(whole_read_failed, 1),
        NAMED(whole_read_too_large, 2),
        NAMED(whole_read_no_memory, 3),
        NAMED(palette_ok, 0),
        NAMED(palette_cannot_open, 1),
        NAMED(palette_too_short, 2),
        NAMED(rnc_signature_absent, 0),
        NAMED(bmp_ok, 0),
        NAMED(bmp_cannot_create, 1),
        NAMED(bmp_write_failed, 2),
        NAMED(game_palette_red, 0),
        NAMED(game_palette_green, 1),
        NAMED(game_palette_blue, 2),
        NAMED(game_palette_scale, 4),
        NAMED(tiles_ok, 0),
        NAMED(tiles_cannot_open_dat, -1),
        NAMED(tiles_bad_dat, -2),
        NAMED(tiles_cannot_open_pal, -3),
        NAMED(tiles_bad_pal, -4),
        NAMED(tiles_no_memory, -5),
        NAMED(map_ok, 0),
        NAMED(map_cannot_open, 1),
        NAMED(map_bad_header, 2),
        NAMED(map_compressed, 3),
        NAMED(map_truncated, 4),
        NAMED(map_no_memory, 5),
        NAMED(draw_ok, 0),
        NAMED(draw_no_such_tile, 1),
        NAMED(exit_ok, 0),
        NAMED(exit_usage_or_map_open, 1),
        NAMED(exit_dat_open, 2),
        NAMED(exit_pal_open_or_rnc, 3),
        NAMED(exit_tiles_other, 4),
        NAMED(exit_no_memory, 5),
        NAMED(exit_dat_content, 6),
        NAMED(exit_pal_content, 7),
        NAMED(exit_write_failed, 8),
        NAMED(exit_map_other, 9),
        NAMED(rnc_ok, 0),
        NAMED(rnc_not_rnc, 1),
        NAMED(rnc_truncated, 2),
        NAMED(rnc_packed_crc_wrong, 3),
        NAMED(rnc_unpacked_crc_wrong, 4),
        NAMED(rnc_key_needed, 5),
        NAMED(rnc_corrupt, 6),
        NAMED(rnc_too_large, 7),
        NAMED(rnc_no_memory, 8),
        NAMED(view_ok, 0),
        NAMED(view_too_large, 1),
        NAMED(view_no_memory, 2),
        NAMED(view_empty, 3),
        NAMED(input_ok, 0),
        NAMED(input_cannot_read, 1),
        NAMED(input_too_large, 2),
        NAMED(input_no_memory, 3),
        NAMED(input_unpack_failed, 4),
        NAMED(encode_ok, 0),
        NAMED(encode_no_memory, 1),
        NAMED(encode_no_input, 2),
        NAMED(png_read_ok, 0),
        NAMED(png_read_broken, 1),
        NAMED(png_read_wrong_size, 2),
        NAMED(png_read_no_memory, 3),
        NAMED(png_read_no_input, 4),
        NAMED(tilesheet_ok, 0),
        NAMED(tilesheet_broken_png, 1),
        NAMED(tilesheet_wrong_size, 2),
        NAMED(tilesheet_stray_colour, 3),
        NAMED(tilesheet_no_memory, 4),
        NAMED(tilesheet_write_failed, 5),
        NAMED(tilesheet_short_file, 6),
        NAMED(tilesheet_no_input, 7),
    };
#undef NAMED
    for (const auto& r : rows) {
        // The trace adds the constant's name to a failure, which would otherwise show the same
        // r.name and r.value for each row. EXPECT_EQ lets the loop go on, so one run lists every
        // mismatch.
        SCOPED_TRACE(r.what);
        EXPECT_EQ(r.name, r.value);
    }
}

// Many calls pass one null among otherwise usable arguments, so the result can be put down to that
// null. Calls that return nothing are checked only by coming back without a crash. The locals are
// reused further down, so a change to palette, pixels, fp, tiles or file reaches later sections
// too.
TEST(Statuses, NullArgumentsGiveTheirDocumentedResults) {
    // fileio: a null stream is at its end and takes nothing; a null buffer reads as zeros.
    EXPECT_EQ(read_int32_le_file(nullptr), -16843009);
    // The expected numbers are what bytes of -1, the end-of-file value, add up to when weighted:
    // -1 + -1 * 256 = -257. Four bytes give -1 * (1 + 256 + 65536 + 16777216) = -16843009. With
    // all bytes alike, both byte orders give the same number.
    EXPECT_EQ(read_int16_le_file(nullptr), -257);
    EXPECT_EQ(read_int32_be_file(nullptr), -16843009);
    EXPECT_EQ(read_int16_be_file(nullptr), -257);
    EXPECT_EQ(write_int16_le_file(nullptr, 1), -1);
    EXPECT_EQ(write_int32_le_file(nullptr, 1), -1);
    write_int16_le_buf(nullptr, 1);
    write_int32_le_buf(nullptr, 1);
    write_int16_be_buf(nullptr, 1);
    write_int32_be_buf(nullptr, 1);
    EXPECT_EQ(read_int32_le_buf(nullptr), 0);
    EXPECT_EQ(read_int16_le_buf(nullptr), 0);
    EXPECT_EQ(read_int32_be_buf(nullptr), 0);
    EXPECT_EQ(read_int16_be_buf(nullptr), 0);
    EXPECT_EQ(read_int8_buf(nullptr), 0);
    EXPECT_EQ(nth_bit_fourbytes(nullptr, 3), 0);
    EXPECT_EQ(file_length(nullptr), length_unknown);
    EXPECT_EQ(file_length_opened64(nullptr), length_unknown);
    EXPECT_EQ(close_file_checked(nullptr), io_failed);
    std::unique_ptr<std::uint8_t[]> data;
    std::size_t size = 0;
    EXPECT_EQ(read_whole_file(nullptr, 100, &data, &size), whole_read_failed);
    // An open temporary stream, so that the refusals below come from the null data or size and not
    // from the stream. Later writers borrow it through fp.get().
    const file_handle fp(std::tmpfile());
    EXPECT_EQ(read_whole_stream(fp.get(), 100, nullptr, &size), whole_read_failed);
    EXPECT_EQ(read_whole_stream(fp.get(), 100, &data, nullptr), whole_read_failed);

    // common
    std::uint8_t palette[768] = {};
    // /dev/zero never runs out, so the null buffer is what makes this call fail, and it shares the
    // result of a file that cannot be opened.
    EXPECT_EQ(read_palette_rgb(nullptr, "/dev/zero", 256), palette_cannot_open);
    EXPECT_EQ(read_palette_rgb(palette, nullptr, 256), palette_cannot_open);
    EXPECT_EQ(rnc_compressed_buf(nullptr), rnc_signature_absent);
    EXPECT_EQ(rnc_compressed_file(nullptr), rnc_signature_absent);
    const std::uint8_t pixels[4] = {};
    EXPECT_EQ(write_bmp_fp_idx(nullptr, 2, 2, palette, pixels, game_palette_red, game_palette_green,
                               game_palette_blue, game_palette_scale),
              io_failed);
    EXPECT_EQ(write_bmp_fp_idx(fp.get(), 2, 2, nullptr, pixels, game_palette_red, game_palette_green,
                               game_palette_blue, game_palette_scale),
              io_failed);
    EXPECT_EQ(write_bmp_fp_24b(fp.get(), 2, 2, nullptr), io_failed);
    testing::internal::CaptureStdout();
    EXPECT_EQ(write_bmp_fn_idx(nullptr, 2, 2, palette, pixels, game_palette_red, game_palette_green,
                               game_palette_blue, game_palette_scale),
              bmp_cannot_create);
    EXPECT_EQ(write_bmp_fn_24b(nullptr, 2, 2, pixels), bmp_cannot_create);
    // Nothing to write: the writer says so, and no file is made.
    EXPECT_EQ(write_bmp_fn_idx("/nonexistent-dir/x.bmp", 2, 2, nullptr, pixels, game_palette_red,
                               game_palette_green, game_palette_blue, game_palette_scale),
              bmp_write_failed);
    EXPECT_EQ(write_bmp_fn_24b("/nonexistent-dir/x.bmp", 2, 2, nullptr), bmp_write_failed);
    // Two messages for four calls: those with a null name are expected to print nothing. Those
    // with a path do name it, even though the missing data gives bmp_write_failed and not
    // bmp_cannot_create.
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "\nCan't write file /nonexistent-dir/x.bmp.\n\nCan't write file /nonexistent-dir/x.bmp.\n");

    // tileset
    std::uint8_t plane[32 * 16];
    EXPECT_EQ(get_sprite_subtile(nullptr, plane, pixels, 320, 32, 16), 0);
    EXPECT_EQ(get_sprite_subtile(plane, nullptr, pixels, 320, 32, 16), 0);
    fill_sprite_subtile(nullptr, nullptr, 32, 16, 0);
    EXPECT_EQ(get_sprite_tile(plane, plane, 0, 32, 16, 1, 1, 1, nullptr, 400, pixels), 0);
    EXPECT_EQ(create_map_tiles_rawlist(nullptr, "a", "b"), tiles_no_memory);
    map_tiles_rawlist tiles{};
    // Both names are null and the result names the dat file, so that one is reported before the
    // palette.
    EXPECT_EQ(create_map_tiles_rawlist(&tiles, nullptr, nullptr), tiles_cannot_open_dat);
    // 165888 is the least size the loader accepts, so the length is in order and the null pointer
    // alone makes the data bad.
    EXPECT_EQ(create_map_tiles_rawlist_buf(&tiles, nullptr, 165888, palette), tiles_bad_dat);
    free_map_tiles_rawlist(nullptr);

    // mapgrid and the renderers
    map_data map{};
    EXPECT_EQ(create_map_data(nullptr, "m"), map_cannot_open);
    EXPECT_EQ(create_map_data(&map, nullptr), map_cannot_open);
    EXPECT_EQ(create_map_data_buf(&map, nullptr, 12), map_cannot_open);
    free_map_data(nullptr);
    // One cell holding 7 gives the renderers a cell to visit, so that an empty map is not the
    // reason they leave the null buffer alone.
    const map_data one = {1, 1, 1, std::unique_ptr<std::uint8_t[]>(new std::uint8_t[1]{7})};
    draw_simple_map_on_buffer_idx(nullptr, one, 4, 4, 2, 2, 4);
    EXPECT_EQ(draw_simpletile_on_buffer_idx(nullptr, 4, 4, 0, 0, 1, 0x3FF, 2, 4), draw_ok);
    draw_tiled_map_on_buffer_idx(nullptr, one, tiles, 4, 4, 2, 2);
    draw_tiled_map_on_buffer_rgb(nullptr, one, tiles, 4, 4, 2, 2, 1);
    testing::internal::CaptureStdout();
    char name[] = "dorvilek";
    // Program name, three null file names and the closing null that argv[argc] has by the C
    // convention. An argc of 4 is a full command line, so the null names themselves have to be
    // caught.
    char* argv[] = {name, nullptr, nullptr, nullptr, nullptr};
    EXPECT_EQ(run_extractor(4, argv), exit_usage_or_map_open);
    EXPECT_EQ(run_extractor(4, nullptr), exit_usage_or_map_open);
    // The text is dropped, since only the exit code matters here, but the capture has to end or
    // stdout stays redirected and a later capture fails.
    testing::internal::GetCapturedStdout();

    // companions
    rnc_header header{};
    rnc_result result;
    // 18 is the length of a full header, so the null pointer is what fails, not a short input.
    EXPECT_EQ(rnc_read_header(nullptr, 18, &header), rnc_not_rnc);
    EXPECT_EQ(rnc_read_header(pixels, 4, nullptr), rnc_not_rnc);
    EXPECT_EQ(rnc_unpack(nullptr, 18, &result), rnc_not_rnc);
    EXPECT_EQ(rnc_unpack(pixels, 4, nullptr), rnc_not_rnc);
    EXPECT_EQ(rnc_crc16(nullptr, 10), 0);
    output_file out;
    EXPECT_EQ(open_output_file(nullptr, &out), output_cannot_open);
    EXPECT_EQ(open_output_file("x", nullptr), output_cannot_open);
    EXPECT_EQ(commit_output_file(nullptr), output_write_failed);
    EXPECT_EQ(write_output_file(nullptr, pixels, 1), output_write_failed);
    EXPECT_EQ(output_stream(nullptr), nullptr);
    discard_output_file(nullptr);
    EXPECT_EQ(write_png_fp_idx(nullptr, 2, 2, palette, pixels, 4), io_failed);
    EXPECT_EQ(write_png_fp_idx(fp.get(), 2, 2, nullptr, pixels, 4), io_failed);
    EXPECT_EQ(write_png_fp_rgb(fp.get(), 2, 2, nullptr), io_failed);
    EXPECT_EQ(write_png_fp_palette(fp.get(), 2, 2, nullptr, nullptr, pixels), io_failed);
    scale_palette(nullptr, 4, palette);
    scale_palette(palette, 4, nullptr);
    input_file unpacked;
    EXPECT_EQ(read_input(nullptr, input_request{}, &unpacked), input_cannot_read);
    EXPECT_EQ(read_input("/dev/null", input_request{}, nullptr), input_cannot_read);
    png_input png;
    // The two nulls are told apart: no bytes is a broken PNG, no place for the picture is
    // png_read_no_input.
    EXPECT_EQ(read_png_buf(nullptr, 100, 2, 2, &png), png_read_broken);
    EXPECT_EQ(read_png_buf(pixels, 4, 2, 2, nullptr), png_read_no_input);

    // tile encoding and sheets
    std::uint8_t row[planar_row_bytes];
    encode_planar_row(nullptr, 32, row);
    // row is not initialised, so 0xFF has to come from the call: eight set mask bits for the first
    // eight pixels.
    EXPECT_EQ(row[0], 0xFF) << "no pixels: transparent";
    encode_planar_row(pixels, 4, nullptr);
    encode_planar_subtile(nullptr, 32, 1, 32, row);
    encode_planar_subtile(pixels, 4, 1, 4, nullptr);
    std::vector<std::uint8_t> file;
    const std::uint8_t* no_tiles[256] = {};
    EXPECT_EQ(encode_tile_block_file(nullptr, 64, &file, nullptr), encode_no_input);
    EXPECT_EQ(encode_tile_block_file(no_tiles, 64, nullptr, nullptr), encode_no_input);
    // The last argument may be null, as the result is still encode_ok. ASSERT_EQ stops the test on
    // failure, since file is compared next and read again at the end.
    ASSERT_EQ(encode_tile_block_file(no_tiles, 64, &file, nullptr), encode_ok);
    EXPECT_EQ(file, std::vector<std::uint8_t>(165888, 0)) << "null tiles: empty ones";
    draw_tile_sheet(tiles, nullptr);
    // Filled with 0 so that the 255 expected below shows each pixel was written, even for a set
    // without tiles. 1024 x 768 is 16 by 16 tiles of 64 x 48.
    std::vector<std::uint8_t> sheet(1024 * 768, 0);
    draw_tile_sheet(map_tiles_rawlist{}, sheet.data());
    EXPECT_EQ(sheet, std::vector<std::uint8_t>(1024 * 768, 255));
    EXPECT_EQ(write_tile_sheet_png(nullptr, sheet.data(), palette), tilesheet_write_failed);
    EXPECT_EQ(write_tile_sheet_png(fp.get(), nullptr, palette), tilesheet_write_failed);
    EXPECT_EQ(write_tile_sheet_png(fp.get(), sheet.data(), nullptr), tilesheet_write_failed);
    draw_tile_sheet_labels(nullptr, 1, sheet.data());
    draw_tile_sheet_labels(sheet.data(), 1, nullptr);
    // Arguments at either extreme, 0 and 2^30, are expected to give 0 and not a negative or
    // wrapped size.
    EXPECT_EQ(labels_width(0), 0);
    EXPECT_EQ(labels_height(1 << 30), 0);
    EXPECT_EQ(write_labels_png(fp.get(), nullptr, 1, palette), tilesheet_write_failed);
    // All pointers are good in this call, so it is the 9 that gets it refused.
    EXPECT_EQ(write_labels_png(fp.get(), sheet.data(), 9, palette), tilesheet_write_failed);
    sheet_refusal why;
    EXPECT_EQ(read_tile_sheet(nullptr, 0, palette, sheet.data(), &why), tilesheet_broken_png);
    // Four zero bytes are no PNG either, yet the result is tilesheet_no_input: a missing palette,
    // target or report takes precedence over bad bytes.
    EXPECT_EQ(read_tile_sheet(pixels, 4, nullptr, sheet.data(), &why), tilesheet_no_input);
    EXPECT_EQ(read_tile_sheet(pixels, 4, palette, nullptr, &why), tilesheet_no_input);
    EXPECT_EQ(read_tile_sheet(pixels, 4, palette, sheet.data(), nullptr), tilesheet_no_input);
    EXPECT_EQ(encode_tile_sheet(nullptr, &file, nullptr), tilesheet_no_input);
    EXPECT_EQ(encode_tile_sheet(sheet.data(), nullptr, nullptr), tilesheet_no_input);
    tile_block_report report;
    EXPECT_EQ(describe_tile_block_file(nullptr, 165888, &report), tilesheet_short_file);
    // file still holds the 165888 bytes encoded above, so the null report is the only thing
    // missing. The null block before it counts as a short file in spite of the length given.
    EXPECT_EQ(describe_tile_block_file(file.data(), 165888, nullptr), tilesheet_no_input);
}

}  // namespace
