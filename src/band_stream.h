// A picture drawn band by band on worker threads and handed on in file order from a ring of reused
// band buffers, so that it never exists whole and memory stays flat whatever its height.
#pragma once

#include <pthread.h>
#include <sys/uio.h>

#include <cstdint>
#include <memory>

#include "common.h"

// Bytes [begin, end) of every stored row of some band.
struct band_columns {
    std::int64_t begin, end;
};

// Draws rows [y_begin, y_end) of the picture into a band (row y at band + (y - y_begin) * stride).
// `reach`, when given, tells which bytes of those rows the drawing may write: the bands of a sink that
// takes pieces are then cleared and handed on there only.
struct band_source {
    void (*draw)(const void* context, std::uint8_t* band, std::int64_t stride, std::int64_t y_begin,
                 std::int64_t y_end);
    const void* context;
    band_columns (*reach)(const void* context, std::int64_t y_begin, std::int64_t y_end) = nullptr;
};

// Takes the next bands in file order, each `iov_len` bytes of whole stored rows: 0, or nonzero to stop.
// A sink that `takes_pieces` is handed the bytes in any number of buffers that together are whole rows:
// where the source's reach leaves a wide margin, each row's drawn bytes, with the margins between them
// read from one block of zeros. A picture's margins are then neither cleared nor copied from the core
// that drew them, which is most of what drawing on many cores costs beyond drawing on one.
struct band_sink {
    int (*take)(void* context, const iovec* bands, std::int32_t count);
    void* context;
    bool takes_pieces = false;
};

// The order in which the rows leave: top row first (PNG), or bottom row first (BMP).
enum class band_order { top_down, bottom_up };

// The band buffers of one picture and the threads that fill them.
struct band_ring {
    std::int64_t row_bytes;  // one stored row, padding included
    std::int64_t height;     // rows of the picture
    std::int64_t band_rows;  // rows per band; the band that leaves last may have fewer
    std::int32_t slots;      // band buffers
    std::int32_t threads;    // 1: the caller alone; n: n - 1 drawing threads beside the caller, which
                             // hands the bands on (and draws too when the bands would keep it waiting)
    image_buffer memory;     // slots * band_rows * row_bytes
    std::unique_ptr<iovec[]> batch;  // one per slot: the bands handed on together
    // While a picture leaves in pieces: the bytes drawn in each slot's band, row_bytes of zeros, and
    // room for a batch of pieces (slots * (2 * band_rows + 1) buffers).
    std::unique_ptr<band_columns[]> drawn_columns;
    std::unique_ptr<std::uint8_t[]> zeros;
    std::unique_ptr<iovec[]> pieces;
};

// Results of the ring's operations.
inline constexpr int band_ok = 0;
inline constexpr int band_no_memory = 1;
inline constexpr int band_sink_failed = 2;

inline constexpr std::int32_t band_threads_max_default = 16;
inline constexpr std::int32_t band_threads_max_override = 64;

// The threads to draw with: DORVILEK_THREADS when it holds a number from 1 to 64, else the CPUs the
// process may run on, at most 16 (1 when they cannot be counted). Any other value is ignored.
std::int32_t band_thread_count();
// Parses a thread count override: the number when `text` is a decimal from 1 to 64, else 0.
std::int32_t parse_thread_count(const char* text);
// Rows per band and buffers for a picture of `height` rows of `row_bytes` on `threads` threads, holding
// at most `max_bytes` at once when that allows a band of one row, and allocates them: band_ok, or
// band_no_memory when not even the smallest ring fits.
[[nodiscard]] int create_band_ring(band_ring* ring, std::int64_t row_bytes, std::int64_t height,
                                   std::int32_t threads, std::int64_t max_bytes);
// The bytes of the buffers that create_band_ring would allocate for these arguments (0 for a picture of
// no rows), or -1 when not even the smallest ring fits in max_bytes.
std::int64_t band_ring_bytes(std::int64_t row_bytes, std::int64_t height, std::int32_t threads,
                             std::int64_t max_bytes);
// The smallest ring for these threads: the bytes of its buffers when bands are one row high.
std::int64_t smallest_band_ring_bytes(std::int64_t row_bytes, std::int32_t threads);
// A thread of ours, started by start_worker_thread and joined once by join_worker_thread.
struct worker_thread {
    pthread_t id{};
    bool running = false;
};
// Starts a thread that runs run(context). It begins on another CPU than the caller's when the caller may
// run on another: left to the scheduler, a thread started by a busy caller can wait one to three
// milliseconds for the caller's CPU. Once running, it may run wherever the caller may. False when no
// thread could be started (the record stays not running).
[[nodiscard]] bool start_worker_thread(worker_thread* thread, void (*run)(void* context), void* context);
// Waits for a running thread to end; does nothing for one not running.
void join_worker_thread(worker_thread* thread);
// Drawing threads started before their picture is known, so that starting them overlaps what comes
// first (loading the map, say); they sleep until called. A crew may run batches of jobs first
// (run_on_crew), then serves one stream_bands call; going out of scope unused, it wakes its threads and
// joins them.
struct band_crew_state;
struct band_crew_stopper {
    void operator()(band_crew_state* state) const noexcept;
};
struct band_crew {
    std::unique_ptr<band_crew_state, band_crew_stopper> state;  // null: no threads
};
// Starts the drawing threads beside the caller for a ring made for `threads` threads (threads - 1 of
// them, started in the background). With one thread, or when not even one can start, the crew stays
// empty.
void start_band_crew(band_crew* crew, std::int32_t threads);
// Runs run(context, index) for every index from 0 to count - 1, in any order, on the crew's threads and
// the caller's, and returns once all have run. Without a crew, or once its bands were handed over, the
// caller runs them all. `run` must not throw.
void run_on_crew(band_crew* crew, std::int64_t count, void (*run)(void* context, std::int64_t index),
                 void* context);
// Draws every band of the picture (each band cleared to zero first, padding included) and hands them
// to the sink in the order asked, a few at a time: band_ok, or band_sink_failed once the sink refused.
// The drawing threads are the crew's when one is given (it is used up), else started here. When
// drawing threads cannot be started, those that did (or the caller alone) do the work.
[[nodiscard]] int stream_bands(band_ring* ring, band_order order, band_source source, band_sink sink,
                               band_crew* crew = nullptr);
// The most buffers that a sink taking pieces is handed at once from this ring: room enough for a writer
// that passes them on.
std::int32_t band_pieces_most(const band_ring& ring);
// Writes every byte of the buffers to the descriptor, in order, with as few writev calls as it takes
// (never pwrite: the descriptor may be a pipe or a device): io_ok, or io_failed when a write failed
// (the results of fileio.h).
[[nodiscard]] int write_all_fd(int fd, const iovec* buffers, std::int32_t count);
// Writes to a descriptor in pieces that end on multiples of aligned_write_bytes from where it began,
// holding back the bytes past the last such boundary (a copy) until more come or it is flushed: a new
// file takes aligned writes about a tenth faster than writes that begin and end inside its pages.
inline constexpr std::size_t aligned_write_bytes = std::size_t{64} << 10;
struct aligned_writer {
    int fd = -1;
    std::unique_ptr<std::uint8_t[]> held;  // aligned_write_bytes
    std::size_t held_bytes = 0;
    std::unique_ptr<iovec[]> pieces;  // the held bytes and up to `most` buffers, for one writev
    std::int32_t most = 0;
};
// Allocates the writer's room for writes of up to `most` buffers at a time (more are taken a part at a
// time): band_ok, or band_no_memory.
[[nodiscard]] int create_aligned_writer(aligned_writer* writer, int fd, std::int32_t most);
// Writes the buffers after whatever was held: io_ok, or io_failed when a write failed.
[[nodiscard]] int write_aligned(aligned_writer* writer, const iovec* buffers, std::int32_t count);
// Writes what is held: io_ok, or io_failed.
[[nodiscard]] int flush_aligned(aligned_writer* writer);
// A sink that writes the bands through the writer; it takes pieces.
band_sink aligned_band_sink(aligned_writer* writer);
