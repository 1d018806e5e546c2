// Band streaming: thread counts, ring sizes under a memory bound, the order bands leave in, a sink that
// refuses, and any number of threads giving the bytes of one.
#include "band_stream.h"

#include <gtest/gtest.h>
#include <sched.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "fileio.h"
#include "fixtures.h"

namespace {

using fixtures::bytes;

TEST(BandStream, ThreadCountOverridesFromOneToSixtyFourOnly) {
    struct row {
        const char* text;
        std::int32_t count;
    };
    const row rows[] = {
        {"1", 1},  {"2", 2},  {"16", 16}, {"64", 64}, {"007", 7},
        {"0", 0},  {"65", 0}, {"-1", 0},  {"+2", 0},  {" 2", 0},
        {"2 ", 0}, {"2x", 0}, {"", 0},    {"x", 0},   {"99999999999999999999", 0},
    };
    for (const auto& r : rows) EXPECT_EQ(parse_thread_count(r.text), r.count) << "'" << r.text << "'";
    EXPECT_EQ(parse_thread_count(nullptr), 0);
    const std::int32_t picked = band_thread_count();
    EXPECT_GE(picked, 1);
    EXPECT_LE(picked, band_threads_max_override);
}

TEST(BandStream, RingsFitTheBoundOrAreRefused) {
    struct row {
        std::int64_t row_bytes, height;
        std::int32_t threads;
        std::int64_t max_bytes;
        bool fits;
    };
    const row rows[] = {
        {1000, 5000, 1, std::int64_t{1} << 40, true},
        {1000, 5000, 8, std::int64_t{1} << 40, true},
        {1000, 5000, 1, 1000, true},   // one band of one row
        {1000, 5000, 1, 999, false},   // not even one row
        {1000, 5000, 4, 2000, true},   // two buffers of one row beside the threads
        {1000, 5000, 4, 1999, false},  // a second buffer does not fit
        {28180 * 4, 19169, 16, std::int64_t{1} << 40, true},
        {7, 1, 64, 100, true},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(std::to_string(r.row_bytes) + " x " + std::to_string(r.height) + ", " +
                     std::to_string(r.threads) + " threads, at most " + std::to_string(r.max_bytes));
        band_ring ring{};
        const int created = create_band_ring(&ring, r.row_bytes, r.height, r.threads, r.max_bytes);
        const std::int64_t predicted = band_ring_bytes(r.row_bytes, r.height, r.threads, r.max_bytes);
        if (!r.fits) {
            EXPECT_EQ(created, band_no_memory);
            EXPECT_EQ(predicted, -1);
            continue;
        }
        ASSERT_EQ(created, band_ok);
        const std::int64_t held = ring.band_rows * ring.row_bytes * ring.slots;
        EXPECT_EQ(held, predicted);
        EXPECT_LE(held, r.max_bytes);
        EXPECT_GE(ring.band_rows, 1);
        EXPECT_LE(ring.band_rows, r.height);
        EXPECT_LE(held, std::int64_t{16} << 20);  // a few MiB whatever the picture's height
    }
    // A picture of no rows or no bytes needs no buffers.
    band_ring empty{};
    EXPECT_EQ(create_band_ring(&empty, 0, 100, 4, 0), band_ok);
    EXPECT_EQ(stream_bands(&empty, band_order::top_down, {nullptr, nullptr}, {nullptr, nullptr}), band_ok);
}

// A picture whose pixel (x, y) is a byte made of both, so that any row out of place shows.
void draw_pattern(const void* context, std::uint8_t* band, std::int64_t stride, std::int64_t y_begin,
                  std::int64_t y_end) {
    const auto width = *static_cast<const std::int64_t*>(context);
    for (std::int64_t y = y_begin; y < y_end; ++y) {
        std::uint8_t* row = band + (y - y_begin) * stride;
        for (std::int64_t x = 0; x < width; ++x) row[x] = static_cast<std::uint8_t>(x * 7 + y * 13 + 1);
    }
}

// Collects what it is handed; refuses from the call numbered `refuse_at` on (0: never).
struct collector {
    bytes data;
    int calls = 0;
    int refuse_at = 0;
};

int collect(void* context, const iovec* bands, std::int32_t count) {
    auto& c = *static_cast<collector*>(context);
    if (++c.calls == c.refuse_at) return 1;
    for (std::int32_t b = 0; b < count; ++b) {
        const auto* p = static_cast<const std::uint8_t*>(bands[b].iov_base);
        c.data.insert(c.data.end(), p, p + bands[b].iov_len);
    }
    return 0;
}

TEST(BandStream, EveryThreadCountHandsOnTheRowsInFileOrder) {
    const std::int64_t width = 61, stored = 64, height = 457;
    bytes top_down;
    for (std::int64_t y = 0; y < height; ++y) {
        for (std::int64_t x = 0; x < stored; ++x)
            top_down.push_back(x < width ? static_cast<std::uint8_t>(x * 7 + y * 13 + 1) : 0);  // padding 0
    }
    bytes bottom_up;
    for (std::int64_t y = height - 1; y >= 0; --y)
        bottom_up.insert(bottom_up.end(), top_down.begin() + y * stored, top_down.begin() + (y + 1) * stored);
    for (const std::int32_t threads : {1, 2, 3, 5, 16, 64}) {
        for (const std::int64_t max_bytes : {stored, 3 * stored, 40 * stored, std::int64_t{1} << 30}) {
            for (const band_order order : {band_order::top_down, band_order::bottom_up}) {
                SCOPED_TRACE(std::to_string(threads) + " threads, at most " + std::to_string(max_bytes) +
                             (order == band_order::top_down ? ", top down" : ", bottom up"));
                band_ring ring{};
                if (create_band_ring(&ring, stored, height, threads, max_bytes) != band_ok) {
                    EXPECT_GT(threads, 1);  // one thread needs only one row
                    EXPECT_LT(max_bytes, 2 * stored);
                    continue;
                }
                // Bands are cleared before they are drawn: stale bytes from the last picture never show.
                std::memset(ring.memory.get(), 0xEE,
                            static_cast<std::size_t>(ring.band_rows * stored * ring.slots));
                collector c;
                ASSERT_EQ(stream_bands(&ring, order, {draw_pattern, &width}, {collect, &c}), band_ok);
                EXPECT_TRUE(c.data == (order == band_order::top_down ? top_down : bottom_up));
            }
        }
    }
}

// A picture drawn only between columns that move with the row, as a map's diamond does: wide margins
// at the top and the bottom, none in the middle rows, rows with nothing drawn at the ends.
struct diamond {
    std::int64_t width, height;
};
band_columns diamond_row(const diamond& d, std::int64_t y) {
    const std::int64_t half = std::min(y, d.height - 1 - y) * 4 - 40;  // negative: nothing drawn
    const std::int64_t middle = d.width / 2;
    if (half <= 0) return {middle, middle};
    return {std::max<std::int64_t>(0, middle - half), std::min(d.width, middle + half)};
}
band_columns diamond_reach(const void* context, std::int64_t y_begin, std::int64_t y_end) {
    const auto& d = *static_cast<const diamond*>(context);
    band_columns reach{d.width, 0};
    for (std::int64_t y = y_begin; y < y_end; ++y) {
        const band_columns row = diamond_row(d, y);
        if (row.begin == row.end) continue;
        reach = {std::min(reach.begin, row.begin), std::max(reach.end, row.end)};
    }
    return reach.begin < reach.end ? reach : band_columns{0, 0};
}
void draw_diamond(const void* context, std::uint8_t* band, std::int64_t stride, std::int64_t y_begin,
                  std::int64_t y_end) {
    const auto& d = *static_cast<const diamond*>(context);
    for (std::int64_t y = y_begin; y < y_end; ++y) {
        const band_columns row = diamond_row(d, y);
        for (std::int64_t x = row.begin; x < row.end; ++x)
            band[(y - y_begin) * stride + x] = static_cast<std::uint8_t>(x * 7 + y * 13 + 1);
    }
}

TEST(BandStream, MarginsBeyondTheSourcesReachLeaveAsZerosFromEveryThreadCount) {
    const diamond d{3001, 601};
    const std::int64_t stored = 3004;
    bytes top_down(static_cast<std::size_t>(stored * d.height), 0);
    for (std::int64_t y = 0; y < d.height; ++y) {
        const band_columns row = diamond_row(d, y);
        for (std::int64_t x = row.begin; x < row.end; ++x)
            top_down[static_cast<std::size_t>(y * stored + x)] =
                static_cast<std::uint8_t>(x * 7 + y * 13 + 1);
    }
    bytes bottom_up;
    for (std::int64_t y = d.height - 1; y >= 0; --y)
        bottom_up.insert(bottom_up.end(), top_down.begin() + y * stored, top_down.begin() + (y + 1) * stored);
    for (const bool pieces : {false, true}) {
        for (const std::int32_t threads : {1, 2, 5, 16}) {
            for (const std::int64_t max_bytes : {2 * stored, 30 * stored, std::int64_t{1} << 30}) {
                for (const band_order order : {band_order::top_down, band_order::bottom_up}) {
                    SCOPED_TRACE(std::string(pieces ? "pieces, " : "whole bands, ") +
                                 std::to_string(threads) + " threads, at most " + std::to_string(max_bytes) +
                                 (order == band_order::top_down ? ", top down" : ", bottom up"));
                    band_ring ring{};
                    ASSERT_EQ(create_band_ring(&ring, stored, d.height, threads, max_bytes), band_ok);
                    // Stale bytes in the margins, which a sink of pieces must never be handed.
                    std::memset(ring.memory.get(), 0xEE,
                                static_cast<std::size_t>(ring.band_rows * stored * ring.slots));
                    collector c;
                    band_sink sink{collect, &c, pieces};
                    ASSERT_EQ(stream_bands(&ring, order, {draw_diamond, &d, diamond_reach}, sink), band_ok);
                    EXPECT_TRUE(c.data == (order == band_order::top_down ? top_down : bottom_up));
                    // A writer made for the ring passes a batch of pieces on in one go.
                    EXPECT_GE(band_pieces_most(ring), ring.slots * (2 * ring.band_rows + 1));
                }
            }
        }
    }
}

TEST(BandStream, ASinkThatRefusesStopsEveryThread) {
    const std::int64_t width = 64, height = 3000;
    for (const std::int32_t threads : {1, 2, 4, 16}) {
        for (const int refuse_at : {1, 2, 5}) {
            SCOPED_TRACE(std::to_string(threads) + " threads, refused at call " + std::to_string(refuse_at));
            band_ring ring{};
            ASSERT_EQ(create_band_ring(&ring, width, height, threads, 4 * width), band_ok);
            collector c;
            c.refuse_at = refuse_at;
            EXPECT_EQ(stream_bands(&ring, band_order::bottom_up, {draw_pattern, &width}, {collect, &c}),
                      band_sink_failed);
            EXPECT_EQ(c.calls, refuse_at);  // nothing is handed on after the refusal
        }
    }
}

TEST(BandStream, WritesReachTheDescriptorWholeAndFailuresAreReported) {
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    // More buffers than one writev takes, of several sizes, some empty.
    std::vector<bytes> parts;
    std::vector<iovec> vec;
    bytes expected;
    for (int i = 0; i < 150; ++i) {
        parts.emplace_back(static_cast<std::size_t>(i % 7 == 0 ? 0 : i * 3), static_cast<std::uint8_t>(i));
        expected.insert(expected.end(), parts.back().begin(), parts.back().end());
    }
    for (auto& p : parts) vec.push_back({p.data(), p.size()});
    ASSERT_LT(expected.size(), 60000u);  // fits in the pipe without a reader
    EXPECT_EQ(write_all_fd(fds[1], vec.data(), static_cast<std::int32_t>(vec.size())), io_ok);
    close(fds[1]);
    bytes got(expected.size() + 1);
    std::size_t have = 0;
    for (ssize_t n; (n = read(fds[0], got.data() + have, got.size() - have)) > 0;)
        have += static_cast<std::size_t>(n);
    close(fds[0]);
    got.resize(have);
    EXPECT_TRUE(got == expected);
    // A closed descriptor, and a device that is always full.
    EXPECT_EQ(write_all_fd(fds[1], vec.data(), static_cast<std::int32_t>(vec.size())), io_failed);
    const file_handle full(std::fopen("/dev/full", "wb"));
    ASSERT_TRUE(full);
    EXPECT_EQ(write_all_fd(fileno(full.get()), vec.data(), static_cast<std::int32_t>(vec.size())), io_failed);
}

TEST(BandStream, ACrewRunsEveryIndexOnceThenDrawsTheBands) {
    const std::int64_t width = 64, height = 500;
    bytes expected;
    for (std::int64_t y = height - 1; y >= 0; --y)
        for (std::int64_t x = 0; x < width; ++x)
            expected.push_back(static_cast<std::uint8_t>(x * 7 + y * 13 + 1));
    for (const std::int32_t threads : {1, 2, 5, 16}) {
        SCOPED_TRACE(std::to_string(threads) + " threads");
        band_crew crew;
        start_band_crew(&crew, threads);
        EXPECT_EQ(static_cast<bool>(crew.state), threads > 1);
        // Batches one after another, of several sizes, each index run exactly once.
        for (const std::int64_t count : {0, 1, 3, 1000, 17}) {
            std::vector<std::atomic<int>> runs(static_cast<std::size_t>(count));
            run_on_crew(
                &crew, count,
                [](void* context, std::int64_t index) {
                    (*static_cast<std::vector<std::atomic<int>>*>(
                        context))[static_cast<std::size_t>(index)]++;
                },
                &runs);
            for (std::int64_t i = 0; i < count; ++i)
                ASSERT_EQ(runs[static_cast<std::size_t>(i)].load(), 1) << i;
        }
        band_ring ring{};
        ASSERT_EQ(create_band_ring(&ring, width, height, threads, std::int64_t{1} << 30), band_ok);
        collector c;
        auto draw_width = width;
        ASSERT_EQ(
            stream_bands(&ring, band_order::bottom_up, {draw_pattern, &draw_width}, {collect, &c}, &crew),
            band_ok);
        EXPECT_FALSE(crew.state);  // used up
        EXPECT_TRUE(c.data == expected);
        // A used crew runs later batches on the caller's thread.
        int ran = 0;
        run_on_crew(
            &crew, 2, [](void* context, std::int64_t) { ++*static_cast<int*>(context); }, &ran);
        EXPECT_EQ(ran, 2);
    }
    // A crew that is never used lets its threads go when it goes out of scope.
    band_crew idle;
    start_band_crew(&idle, 8);
}

// The CPUs the calling thread may run on.
std::vector<int> own_cpus() {
    cpu_set_t set;
    CPU_ZERO(&set);
    std::vector<int> cpus;
    if (sched_getaffinity(0, sizeof set, &set) != 0) return cpus;
    for (int c = 0; c < CPU_SETSIZE; ++c)
        if (CPU_ISSET(c, &set)) cpus.push_back(c);
    return cpus;
}

// A thread started away from its caller's CPU may still run on every CPU of the caller's once it runs,
// whether the caller may use many CPUs or one only.
TEST(BandStream, AStartedThreadRunsOnceWhereverItsCallerMay) {
    struct seen {
        int runs = 0;
        std::vector<int> cpus;
    };
    const auto run = [](void* context) {
        auto& s = *static_cast<seen*>(context);
        ++s.runs;
        s.cpus = own_cpus();
    };
    const std::vector<int> all = own_cpus();
    ASSERT_FALSE(all.empty());
    seen wide;
    worker_thread thread;
    ASSERT_TRUE(start_worker_thread(&thread, run, &wide));
    EXPECT_FALSE(start_worker_thread(&thread, run, &wide));  // a running record is not started again
    join_worker_thread(&thread);
    join_worker_thread(&thread);  // once joined, nothing more to do
    EXPECT_EQ(wide.runs, 1);
    EXPECT_EQ(wide.cpus, all);

    // Pinned to one CPU, the caller starts a thread there, since there is nowhere else.
    seen narrow;
    std::thread([&] {
        cpu_set_t one;
        CPU_ZERO(&one);
        CPU_SET(all.back(), &one);
        ASSERT_EQ(sched_setaffinity(0, sizeof one, &one), 0);
        worker_thread pinned;
        ASSERT_TRUE(start_worker_thread(&pinned, run, &narrow));
        join_worker_thread(&pinned);
    }).join();
    EXPECT_EQ(narrow.runs, 1);
    EXPECT_EQ(narrow.cpus, std::vector<int>{all.back()});
    EXPECT_FALSE(start_worker_thread(nullptr, run, &wide));
    EXPECT_FALSE(start_worker_thread(&thread, nullptr, &wide));
}

TEST(BandStream, AlignedWritesEndOnBoundariesAndLoseNothing) {
    // Runs of writes of buffers of these sizes, the first write as small as the BMP's head, some buffers
    // empty, some larger than a boundary's span, and more buffers in one call than the writer's room.
    constexpr std::size_t span = aligned_write_bytes;
    const std::vector<std::vector<std::size_t>> runs = {
        {1078},
        {1078, span - 1078, 5},
        {1078, 7000, 7000, 0, 3 * span + 17, 1, span},
        {span},
        {0, 0},
        {100, 200, 300, 400, 500, 600, 700, 800, 900, 1000, span, 2 * span - 1},
    };
    for (std::size_t r = 0; r < runs.size(); ++r) {
        SCOPED_TRACE("run " + std::to_string(r));
        file_handle fp(std::tmpfile());
        ASSERT_TRUE(fp);
        const int fd = fileno(fp.get());
        aligned_writer writer;
        ASSERT_EQ(create_aligned_writer(&writer, fd, 3), band_ok);
        bytes expected;
        std::vector<bytes> parts;
        for (std::size_t i = 0; i < runs[r].size(); ++i)
            parts.emplace_back(runs[r][i], static_cast<std::uint8_t>(r * 16 + i + 1));
        // The head alone, then the rest in one call.
        for (std::size_t i = 0; i < parts.size(); ++i)
            expected.insert(expected.end(), parts[i].begin(), parts[i].end());
        std::vector<iovec> vec;
        for (auto& p : parts) vec.push_back({p.data(), p.size()});
        ASSERT_EQ(write_aligned(&writer, vec.data(), 1), io_ok);
        EXPECT_EQ(lseek(fd, 0, SEEK_CUR) % static_cast<off_t>(span), 0);
        ASSERT_EQ(write_aligned(&writer, vec.data() + 1, static_cast<std::int32_t>(vec.size() - 1)), io_ok);
        EXPECT_EQ(lseek(fd, 0, SEEK_CUR) % static_cast<off_t>(span), 0);
        EXPECT_LT(writer.held_bytes, span);
        ASSERT_EQ(flush_aligned(&writer), io_ok);
        bytes got(expected.size() + 1);
        const ssize_t n = pread(fd, got.data(), got.size(), 0);
        ASSERT_GE(n, 0);
        got.resize(static_cast<std::size_t>(n));
        EXPECT_TRUE(got == expected) << got.size() << " bytes, " << expected.size() << " expected";
    }
    // A device that is always full fails the first write that reaches it, or the flush.
    const file_handle full(std::fopen("/dev/full", "wb"));
    ASSERT_TRUE(full);
    aligned_writer writer;
    ASSERT_EQ(create_aligned_writer(&writer, fileno(full.get()), 4), band_ok);
    bytes big(2 * span + 3, 1);
    const iovec small{big.data(), 10}, large{big.data(), big.size()};
    EXPECT_EQ(write_aligned(&writer, &small, 1), io_ok);  // held, not yet written
    EXPECT_EQ(flush_aligned(&writer), io_failed);
    EXPECT_EQ(write_aligned(&writer, &large, 1), io_failed);
    EXPECT_EQ(write_aligned(nullptr, &small, 1), io_failed);
    EXPECT_EQ(flush_aligned(nullptr), io_failed);
}

}  // namespace
