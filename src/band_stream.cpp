#include "band_stream.h"

#include <linux/futex.h>
#include <sched.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <bit>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <new>
#include <utility>

#include "fileio.h"

namespace {

// A band of about this size stays in the drawing core's cache until the writer takes it.
constexpr std::int64_t band_bytes_target = std::int64_t{256} << 10;
// One thread draws its whole ring at once; beside the writer, each thread draws a band at a time. Every
// band's edge cuts the tiles it crosses (the game's are 48 rows), and each piece costs a walk over the
// band's cells and a clipped copy, so a band of a wide picture there gets at least this many rows, up to
// the larger size: a tenth less drawing time. The bands of narrower pictures have more rows already, and
// wider ones gained them nothing.
constexpr std::int64_t band_rows_beside = 32;
constexpr std::int64_t band_bytes_beside_most = std::int64_t{512} << 10;
// The writer hands on consecutive drawn bands together, up to this many bytes a call.
constexpr std::int64_t gather_bytes_target = std::int64_t{1} << 20;
// A band leaves in pieces only when each of its rows has at least this many bytes of margin: below that,
// the pieces cost the writes more than clearing and copying the margin costs.
constexpr std::int64_t piece_margin_least = 1024;
// The most buffers a batch of pieces may take; a ring that would need more hands its bands on whole.
constexpr std::int64_t pieces_most = 8192;
// Rows longer than this leave whole: the block of zeros is a row long, and is cleared when it is made.
constexpr std::int64_t pieces_row_most = std::int64_t{1} << 20;
// Buffers beyond one per drawing thread: what the writer holds while it writes.
constexpr std::int32_t spare_slots = 4;
constexpr std::int32_t single_thread_slots = 4;

std::int32_t slots_for(std::int32_t threads) {
    return threads <= 1 ? single_thread_slots : threads - 1 + spare_slots;
}
std::int32_t fewest_slots(std::int32_t threads) { return threads <= 1 ? 1 : 2; }

// A CPU set sized for the machine (CPU_ALLOC), freed with it.
struct cpu_set_free {
    void operator()(cpu_set_t* set) const noexcept { CPU_FREE(set); }
};
struct cpu_mask {
    std::unique_ptr<cpu_set_t, cpu_set_free> set;
    std::size_t size = 0;  // bytes
    int cpus = 0;          // what it was allocated for
};

// The CPUs the calling thread may run on: false when they cannot be read. The set may be larger than
// the fixed cpu_set_t on very large machines.
bool read_own_cpus(cpu_mask* mask) {
    for (int cpus = CPU_SETSIZE; cpus <= (1 << 16); cpus *= 2) {
        std::unique_ptr<cpu_set_t, cpu_set_free> set(CPU_ALLOC(cpus));
        if (!set) return false;
        const std::size_t size = CPU_ALLOC_SIZE(cpus);
        if (sched_getaffinity(0, size, set.get()) == 0) {
            *mask = {std::move(set), size, cpus};
            return true;
        }
        if (errno != EINVAL) return false;
    }
    return false;
}

std::int32_t cpus_available() {
    cpu_mask mask;
    if (!read_own_cpus(&mask)) return 1;
    return std::max(CPU_COUNT_S(mask.size, mask.set.get()), 1);
}

// What a new thread is given: its function, and the CPUs it may use once it runs (none: the ones it
// started with).
struct thread_start {
    void (*run)(void* context);
    void* context;
    cpu_mask cpus;
};

void* thread_main(void* argument) noexcept {
    const std::unique_ptr<thread_start> start(static_cast<thread_start*>(argument));
    if (start->cpus.set) sched_setaffinity(0, start->cpus.size, start->cpus.set.get());
    start->run(start->context);
    return nullptr;
}

// Sets the attributes to start a thread on the caller's CPUs but the one it is on, and fills `cpus`
// with all of them: false (nothing set, `cpus` empty) when there is no other CPU or the CPUs cannot be
// read.
bool start_elsewhere(pthread_attr_t* attributes, cpu_mask* cpus) {
    const int here = sched_getcpu();
    if (here < 0 || !read_own_cpus(cpus) || !CPU_ISSET_S(here, cpus->size, cpus->set.get())) {
        *cpus = {};
        return false;
    }
    const std::unique_ptr<cpu_set_t, cpu_set_free> others(CPU_ALLOC(cpus->cpus));
    bool placed = others != nullptr;
    if (placed) {
        std::memcpy(others.get(), cpus->set.get(), cpus->size);
        CPU_CLR_S(here, cpus->size, others.get());
        placed = CPU_COUNT_S(cpus->size, others.get()) > 0 &&
                 pthread_attr_setaffinity_np(attributes, cpus->size, others.get()) == 0;
    }
    if (!placed) *cpus = {};
    return placed;
}

// A 32-bit word that threads sleep on until it moves: the kernel's futex, with no spinning before it
// (the standard library's atomic wait calls sched_yield again and again first, which cost the drawing
// threads more CPU time than the drawing), and a wake is a system call only when a thread sleeps.
// Whoever moves the word does so sequentially consistently and then looks at `sleepers`; a sleeper
// counts itself in, then looks at the word: one of the two sees the other, and the kernel looks at the
// word once more before it puts the thread to sleep.
struct sleep_word {
    std::atomic<std::uint32_t> value{0};
    std::atomic<std::int32_t> sleepers{0};

    static_assert(sizeof(std::atomic<std::uint32_t>) == sizeof(std::uint32_t) &&
                      std::atomic<std::uint32_t>::is_always_lock_free,
                  "the kernel sleeps on the atomic's own 32 bits");
    std::uint32_t* address() { return reinterpret_cast<std::uint32_t*>(&value); }

    // Returns once the word no longer holds `seen`, or `unless` is set (or spuriously: the caller looks
    // again). Whoever sets `unless` wakes the word's sleepers after it, as for a move of the word.
    void wait(std::uint32_t seen, const std::atomic<bool>* unless = nullptr) {
        sleepers.fetch_add(1);
        if (value.load() == seen && (unless == nullptr || !unless->load()))
            syscall(SYS_futex, address(), FUTEX_WAIT_PRIVATE, seen, nullptr, nullptr, 0);
        sleepers.fetch_sub(1, std::memory_order_relaxed);
    }
    void wake(int threads) {
        if (sleepers.load() > 0)
            syscall(SYS_futex, address(), FUTEX_WAKE_PRIVATE, threads, nullptr, nullptr, 0);
    }
    void wake_one() { wake(1); }
    void wake_all() { wake(std::numeric_limits<int>::max()); }
    // The same as wait, asleep under one of 32 marks, so that wake_marked can choose whom it wakes (a
    // plain wake wakes any sleeper, marked or not).
    void wait_marked(std::uint32_t seen, std::int32_t mark) {
        sleepers.fetch_add(1);
        if (value.load() == seen)
            syscall(SYS_futex, address(), FUTEX_WAIT_BITSET_PRIVATE, seen, nullptr, nullptr, mark_bit(mark));
        sleepers.fetch_sub(1, std::memory_order_relaxed);
    }
    // Wakes one thread asleep under the mark, if one is.
    void wake_marked(std::int32_t mark) {
        syscall(SYS_futex, address(), FUTEX_WAKE_BITSET_PRIVATE, 1, nullptr, nullptr, mark_bit(mark));
    }
    static std::uint32_t mark_bit(std::int32_t mark) { return std::uint32_t{1} << (mark & 31); }
};

// Rows [begin, end) of band `index` in the order the rows leave.
struct band_span {
    std::int64_t begin, end;
};
band_span band_at(const band_ring& ring, band_order order, std::int64_t index) {
    if (order == band_order::top_down) {
        const std::int64_t begin = index * ring.band_rows;
        return {begin, std::min(ring.height, begin + ring.band_rows)};
    }
    const std::int64_t end = ring.height - index * ring.band_rows;
    return {std::max<std::int64_t>(0, end - ring.band_rows), end};
}

std::int64_t band_count(const band_ring& ring) {
    if (ring.band_rows <= 0 || ring.row_bytes <= 0) return 0;
    return (ring.height + ring.band_rows - 1) / ring.band_rows;
}

std::uint8_t* slot_memory(const band_ring& ring, std::int64_t index) {
    return ring.memory.get() + (index % ring.slots) * ring.band_rows * ring.row_bytes;
}

// The bytes of each row that rows `rows` are cleared and handed on in: all of them, unless the picture
// leaves in pieces and the source's reach leaves a wide enough margin.
band_columns columns_to_draw(const band_ring& ring, const band_source& source, band_span rows) {
    const band_columns whole{0, ring.row_bytes};
    if (!ring.pieces || source.reach == nullptr) return whole;
    band_columns reach = source.reach(source.context, rows.begin, rows.end);
    reach.begin = std::clamp<std::int64_t>(reach.begin, 0, ring.row_bytes);
    reach.end = std::clamp<std::int64_t>(reach.end, reach.begin, ring.row_bytes);
    return ring.row_bytes - (reach.end - reach.begin) >= piece_margin_least ? reach : whole;
}

// Clears bands [first, first + count) and draws them into their buffers, which follow each other in
// memory (no wrap around the ring): their rows run on from one buffer into the next in the order they
// leave, so they are drawn as one band, each cell visited once for all of them.
void draw_bands_at(const band_ring& ring, band_order order, const band_source& source, std::int64_t first,
                   std::int64_t count) {
    std::uint8_t* memory = slot_memory(ring, first);
    const band_span head = band_at(ring, order, first), tail = band_at(ring, order, first + count - 1);
    const band_span rows{std::min(head.begin, tail.begin), std::max(head.end, tail.end)};
    const std::int64_t bytes = (rows.end - rows.begin) * ring.row_bytes;
    const band_columns columns = columns_to_draw(ring, source, rows);
    if (columns.end - columns.begin == ring.row_bytes) {
        std::memset(memory, 0, static_cast<std::size_t>(bytes));
    } else {
        for (std::uint8_t* row = memory; row < memory + bytes; row += ring.row_bytes)
            std::memset(row + columns.begin, 0, static_cast<std::size_t>(columns.end - columns.begin));
    }
    if (ring.drawn_columns) {
        for (std::int64_t b = first; b < first + count; ++b) ring.drawn_columns[b % ring.slots] = columns;
    }
    if (order == band_order::top_down)
        source.draw(source.context, memory, ring.row_bytes, rows.begin, rows.end);
    else
        source.draw(source.context, memory + bytes - ring.row_bytes, -ring.row_bytes, rows.begin, rows.end);
}

iovec band_bytes(const band_ring& ring, band_order order, std::int64_t index) {
    const band_span rows = band_at(ring, order, index);
    return {slot_memory(ring, index), static_cast<std::size_t>((rows.end - rows.begin) * ring.row_bytes)};
}

// The buffers that hand band `index` on, put at `out`: the band in one, or when it was drawn in part of
// each row, each row's drawn bytes with the margins between them from the block of zeros (the margin
// after one row and the one before the next are one buffer). Returns how many: at most 2 * rows + 1.
std::int32_t put_band(const band_ring& ring, band_order order, std::int64_t index, iovec* out) {
    const iovec whole = band_bytes(ring, order, index);
    const band_columns columns =
        ring.drawn_columns ? ring.drawn_columns[index % ring.slots] : band_columns{0, ring.row_bytes};
    if (columns.end - columns.begin == ring.row_bytes) {
        out[0] = whole;
        return 1;
    }
    const auto row_bytes = static_cast<std::size_t>(ring.row_bytes);
    const auto begin = static_cast<std::size_t>(columns.begin);
    const auto drawn = static_cast<std::size_t>(columns.end - columns.begin);
    std::uint8_t* const zeros = ring.zeros.get();
    auto* const rows = static_cast<std::uint8_t*>(whole.iov_base);
    const std::size_t count = whole.iov_len / row_bytes;
    std::int32_t n = 0;
    if (drawn == 0) {
        for (std::size_t r = 0; r < count; ++r) out[n++] = {zeros, row_bytes};
        return n;
    }
    if (begin > 0) out[n++] = {zeros, begin};
    for (std::size_t r = 0; r < count; ++r) {
        out[n++] = {rows + r * row_bytes + begin, drawn};
        const std::size_t after = row_bytes - begin - drawn + (r + 1 < count ? begin : 0);
        if (after > 0) out[n++] = {zeros, after};
    }
    return n;
}

// Where a batch of bands is put for the sink: the room for pieces while the picture leaves in pieces, one
// buffer for each slot otherwise.
iovec* batch_buffers(const band_ring& ring) { return ring.pieces ? ring.pieces.get() : ring.batch.get(); }

// One thread: draw as many bands as there are buffers, hand them on together, and again.
int stream_alone(band_ring& ring, band_order order, const band_source& source, const band_sink& sink) {
    const std::int64_t count = band_count(ring);
    iovec* const batch = batch_buffers(ring);
    for (std::int64_t first = 0; first < count;) {
        const std::int64_t last = std::min(count, first + ring.slots);
        draw_bands_at(ring, order, source, first, last - first);  // the whole ring, its buffers in order
        std::int32_t n = 0;
        for (std::int64_t b = first; b < last; ++b) n += put_band(ring, order, b, batch + n);
        if (sink.take(sink.context, batch, n) != 0) return band_sink_failed;
        first = last;
    }
    return band_ok;
}

// The handoff between the drawing threads and the writer, both ways free of locks:
// - a drawn band: each buffer holds a sequence number, n + 1 once band n is drawn in it. The drawing
//   thread publishes it with release after the band's last byte, the writer reads it with acquire.
// - free buffers: `released` counts the bands written out, so bands below released + slots have their
//   buffers free. The writer stores it with release once the sink is done with the bands' bytes; a
//   drawing thread reads it with acquire before it claims a band.
// A drawing thread with no free buffer sleeps until `progress` moves, which the writer moves once per
// batch of bands written, waking one sleeper; a thread that claims a band while a few more buffers are
// free (free_to_wake_next) wakes the next. So the writer wakes a thread about once a batch, not once a band,
// and a thread that is never short of buffers is never woken. The sleeper woken is the first by number
// (`idle` has a bit for each): when the writes set the pace, a few threads do most of the drawing and keep
// the tiles and the map in their caches, while the rest sleep. Woken in turn instead, every thread filled its
// caches again and again, which cost six threads 6 to 8 % more CPU time. The writer sleeps on the buffer
// whose band it waits for, and only the thread that publishes that band wakes it. (A mutex and condition
// variable made the extractor 1.6 to 2.3 times slower on many threads.) `stopped` (only ever set) ends every
// wait when the sink fails.
struct ring_sync {
    std::unique_ptr<sleep_word[]> drawn;
    std::atomic<std::int64_t> released{0};
    sleep_word progress;
    std::atomic<std::uint64_t> idle{0};  // bit t: drawing thread t sleeps on progress
    std::atomic<bool> stopped{false};

    explicit ring_sync(std::int32_t slots)
        : drawn(new (std::nothrow) sleep_word[static_cast<std::size_t>(slots)]) {}
    bool ready() const { return drawn != nullptr; }

    static std::uint32_t drawn_mark(std::int64_t band) { return static_cast<std::uint32_t>(band) + 1; }
    bool holds_drawn(std::int32_t slot, std::int64_t band) const {
        return drawn[slot].value.load(std::memory_order_acquire) == drawn_mark(band);
    }
    // Waits until the slot holds the band, drawn: false when stopped first.
    bool wait_drawn(std::int32_t slot, std::int64_t band) {
        for (;;) {
            const std::uint32_t now = drawn[slot].value.load(std::memory_order_acquire);
            if (now == drawn_mark(band)) return true;
            if (stopped.load(std::memory_order_acquire)) return false;
            drawn[slot].wait(now, &stopped);
        }
    }
    void publish_drawn(std::int32_t slot, std::int64_t band) {
        drawn[slot].value.store(drawn_mark(band));
        drawn[slot].wake_all();  // a system call only when the writer sleeps on this buffer
    }
    // Sleeps until progress moves from `seen`, as drawing thread `self`. Whoever moves progress and
    // then looks at `idle` either finds the thread's bit or was seen to move it first.
    void wait_for_progress(std::uint32_t seen, std::int32_t self) {
        if (self < 0 || self >= 64) return progress.wait(seen);  // beyond the bits: woken by any wake
        const std::uint64_t bit = std::uint64_t{1} << self;
        idle.fetch_or(bit);
        progress.wait_marked(seen, self);
        idle.fetch_and(~bit);
    }
    // Wakes the first drawing thread asleep on progress. Should it be waking already, the wake finds
    // nobody under its mark, and the thread looks at progress again anyway.
    void wake_first_idle() {
        const std::uint64_t asleep = idle.load();
        if (asleep != 0) progress.wake_marked(std::countr_zero(asleep));
    }
    void release(std::int64_t bands) {
        released.store(bands, std::memory_order_release);
        progress.value.fetch_add(1);
        wake_first_idle();
    }
    void stop(std::int32_t slots) {
        stopped.store(true);
        progress.value.fetch_add(1);
        progress.wake_all();
        for (std::int32_t s = 0; s < slots; ++s) drawn[s].wake_all();
    }
};

struct shared_work {
    band_ring* ring;
    band_order order;
    band_source source;
    ring_sync* sync;
    std::int64_t count;
    std::atomic<std::int64_t> next{0};     // the next band to hand out
    std::atomic<std::int32_t> drawers{0};  // the drawing threads so far, each numbered in turn
};

std::int32_t slot_of(const band_ring& ring, std::int64_t band) {
    return static_cast<std::int32_t>(band % ring.slots);
}

constexpr std::int64_t no_band = -1;

// A thread that claims a band wakes the next sleeper only while at least this many more buffers are
// free: with fewer, the threads awake fill them soon enough, and waking one more cost CPU time (3 to 9 %
// on six threads) for no time saved.
constexpr std::int64_t free_to_wake_next = 3;

// Claims the next band whose buffer is free: the band, or no_band when none is (`sleep` false), every
// band is taken or the ring stopped. A drawing thread (`self` its number) sleeps while none is free.
std::int64_t claim_band(shared_work& work, bool sleep, std::int32_t self = 0) {
    ring_sync& sync = *work.sync;
    for (;;) {
        const std::uint32_t seen = sync.progress.value.load(std::memory_order_acquire);
        if (sync.stopped.load(std::memory_order_acquire)) return no_band;
        std::int64_t band = work.next.load(std::memory_order_relaxed);
        if (band >= work.count) return no_band;
        const std::int64_t free_below = sync.released.load(std::memory_order_acquire) + work.ring->slots;
        if (band >= free_below) {
            if (!sleep) return no_band;
            sync.wait_for_progress(seen, self);
            continue;
        }
        if (!work.next.compare_exchange_weak(band, band + 1, std::memory_order_relaxed)) continue;
        if (sleep && band + free_to_wake_next < free_below && band + 1 < work.count) sync.wake_first_idle();
        return band;
    }
}

void draw_claimed(shared_work& work, std::int64_t band) {
    draw_bands_at(*work.ring, work.order, work.source, band, 1);
    work.sync->publish_drawn(slot_of(*work.ring, band), band);
}

void draw_bands(shared_work* work) noexcept {
    try {
        const std::int32_t self = work->drawers.fetch_add(1, std::memory_order_relaxed);
        for (std::int64_t band; (band = claim_band(*work, true, self)) != no_band;) draw_claimed(*work, band);
        // Every band is taken: a thread still asleep has nothing left to wait for.
        work->sync->progress.value.fetch_add(1);
        work->sync->progress.wake_all();
    } catch (...) {
        // Drawing does not throw; should it ever, the writer must not wait for a band that never comes.
        work->sync->stop(work->ring->slots);
    }
}

}  // namespace

// A batch of calls run(context, index) handed to the crew: indexes are claimed one by one, and the
// caller waits until every one is done.
struct crew_batch {
    void (*run)(void* context, std::int64_t index);
    void* context;
    std::int64_t count;
    std::atomic<std::int64_t> next{0};
    std::atomic<std::int64_t> done{0};
    sleep_word finished{};  // 1 once every index is done
};

// The drawing threads after the first live in a fixed array: starting them allocates nothing else that
// could fail. Each sleeps until it is called: to help with a batch, to draw the bands (its last call),
// or to go.
struct band_crew_state {
    sleep_word calls;                         // moves once for every call
    std::atomic<crew_batch*> batch{nullptr};  // the batch being run, if any
    sleep_word inside;                        // the number of threads that may be looking at the batch
    std::atomic<shared_work*> work{nullptr};  // the bands, once handed over
    std::atomic<bool> let_go{false};
    bool used = false;  // the caller's: the bands were handed over
    worker_thread first;
    worker_thread pool[band_threads_max_override];
    std::int32_t more = 0;     // the threads for the first thread to start
    std::int32_t started = 0;  // written by the first thread only; read once it has been joined
};

namespace {

void run_batch_part(crew_batch& batch) {
    for (std::int64_t index; (index = batch.next.fetch_add(1, std::memory_order_relaxed)) < batch.count;) {
        try {
            batch.run(batch.context, index);
        } catch (...) {
            // The jobs do not throw; should one ever, it counts as done so that nobody waits forever.
        }
        if (batch.done.fetch_add(1, std::memory_order_acq_rel) + 1 == batch.count) {
            batch.finished.value.store(1);
            batch.finished.wake_all();
        }
    }
}

// A thread joins the batch only while it is posted: `inside` (sequentially consistent, as is the
// batch's pointer) tells the caller when no thread can still touch it, after it took the pointer back.
void help_with_batch(band_crew_state* state) {
    state->inside.value.fetch_add(1);
    if (crew_batch* batch = state->batch.load()) run_batch_part(*batch);
    if (state->inside.value.fetch_sub(1) == 1) state->inside.wake_all();
}

void crew_member(void* context) noexcept {
    auto* state = static_cast<band_crew_state*>(context);
    std::uint32_t seen = 0;
    for (;;) {
        while (state->calls.value.load(std::memory_order_acquire) == seen) state->calls.wait(seen);
        seen = state->calls.value.load(std::memory_order_acquire);
        if (shared_work* work = state->work.load(std::memory_order_acquire)) {
            draw_bands(work);
            return;
        }
        if (state->let_go.load(std::memory_order_acquire)) return;
        help_with_batch(state);
    }
}

// The first thread starts the others, so that the caller is free at once; then it waits like them. A
// thread that cannot start leaves its work to the others.
void start_crew(void* context) noexcept {
    auto* state = static_cast<band_crew_state*>(context);
    while (state->started < state->more &&
           start_worker_thread(&state->pool[state->started], crew_member, state))
        ++state->started;
    crew_member(state);
}

void call_crew(band_crew_state* state) {
    state->calls.value.fetch_add(1);
    state->calls.wake_all();
}

void hand_over(band_crew_state* state, shared_work* work) {
    state->used = true;
    state->work.store(work, std::memory_order_release);
    call_crew(state);
}

// Lets the crew go when the bands were never handed over, then joins it: the first thread before the
// ones it started, after which their number is settled.
void join_crew(band_crew_state* state) {
    if (!state->used) {
        state->let_go.store(true, std::memory_order_release);
        call_crew(state);
    }
    join_worker_thread(&state->first);
    for (std::int32_t t = 0; t < state->started; ++t) join_worker_thread(&state->pool[t]);
}

// Beside this many drawing threads or fewer, the caller draws ahead whenever it would wait: drawing is
// what keeps the writes waiting. Beside more, its own time is the scarce one, and it draws only a band it
// needs that no thread has taken yet (at the start, before the threads are up).
constexpr std::int32_t few_drawing_threads = 2;

// The caller's part beside the drawing threads: hand the bands on in order, as they are drawn, drawing
// one itself instead of waiting when the rule above says so.
int hand_on(shared_work& work, const band_sink& sink) {
    band_ring& ring = *work.ring;
    ring_sync& sync = *work.sync;
    iovec* const batch = batch_buffers(ring);
    const bool draw_ahead = ring.threads - 1 <= few_drawing_threads;
    for (std::int64_t first = 0; first < work.count;) {
        while (!sync.holds_drawn(slot_of(ring, first), first)) {
            const bool untaken = work.next.load(std::memory_order_relaxed) <= first;
            const std::int64_t band = draw_ahead || untaken ? claim_band(work, false) : no_band;
            if (band != no_band) {
                draw_claimed(work, band);
                continue;
            }
            if (!sync.wait_drawn(slot_of(ring, first), first)) return band_sink_failed;
        }
        std::int64_t last = first + 1;
        std::int32_t n = put_band(ring, work.order, first, batch);
        auto bytes = static_cast<std::int64_t>(band_bytes(ring, work.order, first).iov_len);
        while (last < work.count && last - first < ring.slots && bytes < gather_bytes_target &&
               sync.holds_drawn(slot_of(ring, last), last)) {
            n += put_band(ring, work.order, last, batch + n);
            bytes += static_cast<std::int64_t>(band_bytes(ring, work.order, last).iov_len);
            ++last;
        }
        if (sink.take(sink.context, batch, n) != 0) {
            sync.stop(ring.slots);
            return band_sink_failed;
        }
        sync.release(last);
        first = last;
    }
    return band_ok;
}

int aligned_take(void* context, const iovec* bands, std::int32_t count) {
    return write_aligned(static_cast<aligned_writer*>(context), bands, count);
}

// Appends the buffers' bytes, taken as one run, from byte `from` of it to its end, to the held bytes.
void hold(aligned_writer& writer, const iovec* buffers, std::int32_t count, std::size_t from) {
    for (std::int32_t b = 0; b < count; ++b) {
        const std::size_t length = buffers[b].iov_len;
        if (from >= length) {
            from -= length;
            continue;
        }
        std::memcpy(writer.held.get() + writer.held_bytes,
                    static_cast<const std::uint8_t*>(buffers[b].iov_base) + from, length - from);
        writer.held_bytes += length - from;
        from = 0;
    }
}

}  // namespace

std::int32_t parse_thread_count(const char* text) {
    if (text == nullptr || *text == '\0') return 0;
    std::int32_t value = 0;
    for (const char* c = text; *c != '\0'; ++c) {
        if (*c < '0' || *c > '9') return 0;
        value = value * 10 + (*c - '0');
        if (value > band_threads_max_override) return 0;
    }
    return value;
}

bool start_worker_thread(worker_thread* thread, void (*run)(void* context), void* context) {
    if (thread == nullptr || run == nullptr || thread->running) return false;
    std::unique_ptr<thread_start> start(new (std::nothrow) thread_start{run, context, {}});
    pthread_attr_t attributes;
    if (!start || pthread_attr_init(&attributes) != 0) return false;
    const bool placed = start_elsewhere(&attributes, &start->cpus);
    int made = pthread_create(&thread->id, &attributes, thread_main, start.get());
    pthread_attr_destroy(&attributes);
    if (made != 0 && placed) {
        // A CPU set refused at the start still leaves a thread to be had where the scheduler puts it.
        start->cpus = {};
        made = pthread_create(&thread->id, nullptr, thread_main, start.get());
    }
    if (made != 0) return false;
    start.release();  // the thread's own now
    thread->running = true;
    return true;
}

void join_worker_thread(worker_thread* thread) {
    if (thread == nullptr || !thread->running) return;
    pthread_join(thread->id, nullptr);
    thread->running = false;
}

std::int32_t band_thread_count() {
    const std::int32_t asked = parse_thread_count(std::getenv("DORVILEK_THREADS"));
    if (asked > 0) return asked;
    return std::min(cpus_available(), band_threads_max_default);
}

std::int64_t smallest_band_ring_bytes(std::int64_t row_bytes, std::int32_t threads) {
    return std::max<std::int64_t>(row_bytes, 0) * fewest_slots(threads);
}

namespace {

// Rows per band and buffers for a ring: slots 0 when not even the smallest ring fits in max_bytes.
struct ring_shape {
    std::int64_t rows;
    std::int32_t slots;
};
ring_shape shape_ring(std::int64_t row_bytes, std::int64_t height, std::int32_t threads,
                      std::int64_t max_bytes) {
    if (smallest_band_ring_bytes(row_bytes, threads) > max_bytes) return {0, 0};
    std::int64_t rows = std::clamp<std::int64_t>(band_bytes_target / row_bytes, 1, height);
    std::int32_t slots = slots_for(threads);
    if (threads > 1) {
        rows = std::max(rows, std::min({band_rows_beside, band_bytes_beside_most / row_bytes, height}));
        // Enough bands for every drawing thread to have a few.
        rows = std::min(rows, std::max<std::int64_t>(1, height / (4 * std::int64_t{threads - 1})));
    }
    slots = static_cast<std::int32_t>(std::min<std::int64_t>(slots, (height + rows - 1) / rows));
    slots = std::max(slots, fewest_slots(threads));
    const auto fits = [&] { return rows * row_bytes <= max_bytes / slots; };
    while (!fits() && rows > 1) rows = std::max<std::int64_t>(1, max_bytes / slots / row_bytes);
    while (!fits() && slots > fewest_slots(threads)) --slots;
    return {rows, slots};
}

}  // namespace

std::int64_t band_ring_bytes(std::int64_t row_bytes, std::int64_t height, std::int32_t threads,
                             std::int64_t max_bytes) {
    threads = std::clamp(threads, 1, band_threads_max_override);
    if (row_bytes <= 0 || height <= 0) return 0;
    if (height > std::numeric_limits<std::int32_t>::max()) return -1;
    const ring_shape shape = shape_ring(row_bytes, height, threads, max_bytes);
    return shape.slots == 0 ? -1 : shape.rows * row_bytes * shape.slots;
}

int create_band_ring(band_ring* ring, std::int64_t row_bytes, std::int64_t height, std::int32_t threads,
                     std::int64_t max_bytes) {
    threads = std::clamp(threads, 1, band_threads_max_override);
    *ring = band_ring{};
    ring->row_bytes = std::max<std::int64_t>(row_bytes, 0);
    ring->height = std::max<std::int64_t>(height, 0);
    ring->threads = threads;
    if (ring->row_bytes == 0 || ring->height == 0) return band_ok;  // no rows to draw: no buffers
    // A drawn band's mark is its number + 1 in a 32-bit sequence number (ring_sync::drawn_mark): a
    // picture of at most 2^31 - 1 rows keeps every band's mark distinct and above the empty mark, 0.
    if (ring->height > std::numeric_limits<std::int32_t>::max()) return band_no_memory;
    const ring_shape shape = shape_ring(ring->row_bytes, ring->height, threads, max_bytes);
    if (shape.slots == 0) return band_no_memory;
    std::int64_t rows = shape.rows;
    std::int32_t slots = shape.slots;
    // When memory is short, smaller bands, then fewer buffers.
    for (;;) {
        const std::int64_t bytes = rows * ring->row_bytes;
        if (bytes <= std::numeric_limits<std::int64_t>::max() / slots &&
            static_cast<std::uint64_t>(bytes) * slots <= std::numeric_limits<std::size_t>::max()) {
            // Every band is cleared before it is drawn. A ring of several megabytes (six threads' on a
            // wide picture) sits on huge pages, which spares the drawing threads a thousand first
            // touches of ordinary pages, each of them a fault.
            ring->memory = allocate_image_unfilled(static_cast<std::size_t>(bytes * slots));
            if (ring->memory) break;
        }
        if (rows > 1)
            rows /= 2;
        else if (slots > fewest_slots(threads))
            slots = fewest_slots(threads);
        else
            return band_no_memory;
    }
    ring->batch.reset(new (std::nothrow) iovec[static_cast<std::size_t>(slots)]);
    if (!ring->batch) {
        ring->memory.reset();
        return band_no_memory;
    }
    ring->band_rows = rows;
    ring->slots = slots;
    return band_ok;
}

void band_crew_stopper::operator()(band_crew_state* state) const noexcept {
    join_crew(state);
    delete state;
}

void start_band_crew(band_crew* crew, std::int32_t threads) {
    if (crew == nullptr) return;
    crew->state.reset();
    threads = std::clamp(threads, 1, band_threads_max_override);
    if (threads <= 1) return;
    std::unique_ptr<band_crew_state, band_crew_stopper> state(new (std::nothrow) band_crew_state);
    if (!state) return;
    state->more = threads - 2;
    if (!start_worker_thread(&state->first, start_crew, state.get())) return;  // not even one: no crew
    crew->state = std::move(state);
}

void run_on_crew(band_crew* crew, std::int64_t count, void (*run)(void* context, std::int64_t index),
                 void* context) {
    if (run == nullptr || count <= 0) return;
    band_crew_state* state = crew != nullptr ? crew->state.get() : nullptr;
    if (state == nullptr || state->used) {
        for (std::int64_t index = 0; index < count; ++index) run(context, index);
        return;
    }
    crew_batch batch{run, context, count};
    state->batch.store(&batch);
    call_crew(state);
    run_batch_part(batch);
    while (batch.finished.value.load(std::memory_order_acquire) == 0) batch.finished.wait(0);
    state->batch.store(nullptr);
    for (std::uint32_t inside; (inside = state->inside.value.load()) != 0;) state->inside.wait(inside);
}

namespace {

// The buffers a batch of the ring's bands may take as pieces: at most 2 * rows + 1 for each band.
std::int64_t pieces_room(const band_ring& ring) {
    return std::int64_t{ring.slots} * (2 * ring.band_rows + 1);
}

}  // namespace

std::int32_t band_pieces_most(const band_ring& ring) {
    return static_cast<std::int32_t>(std::clamp<std::int64_t>(pieces_room(ring), 1, pieces_most));
}

namespace {

// Readies the ring to hand its bands on in pieces when the sink takes them and the source tells its
// reach; with rows too short for a margin or too long for the block of zeros, or memory short, its
// bands leave whole.
void prepare_pieces(band_ring& ring, const band_source& source, const band_sink& sink) {
    ring.drawn_columns.reset();
    ring.zeros.reset();
    ring.pieces.reset();
    const std::int64_t room = pieces_room(ring);
    if (!sink.takes_pieces || source.reach == nullptr || ring.row_bytes <= piece_margin_least ||
        ring.row_bytes > pieces_row_most || room > pieces_most)
        return;
    std::unique_ptr<band_columns[]> columns(new (std::nothrow)
                                                band_columns[static_cast<std::size_t>(ring.slots)]);
    std::unique_ptr<std::uint8_t[]> zeros(new (std::nothrow)
                                              std::uint8_t[static_cast<std::size_t>(ring.row_bytes)]());
    std::unique_ptr<iovec[]> pieces(new (std::nothrow) iovec[static_cast<std::size_t>(room)]);
    if (!columns || !zeros || !pieces) return;
    ring.drawn_columns = std::move(columns);
    ring.zeros = std::move(zeros);
    ring.pieces = std::move(pieces);
}

}  // namespace

int stream_bands(band_ring* ring, band_order order, band_source source, band_sink sink, band_crew* crew) {
    std::unique_ptr<band_crew_state, band_crew_stopper> drawers;
    if (crew != nullptr) drawers = std::move(crew->state);
    if (ring == nullptr || band_count(*ring) == 0) return band_ok;
    prepare_pieces(*ring, source, sink);
    if (ring->threads <= 1 || ring->slots < 2) return stream_alone(*ring, order, source, sink);
    ring_sync sync(ring->slots);
    if (!sync.ready()) return stream_alone(*ring, order, source, sink);
    shared_work work{ring, order, source, &sync, band_count(*ring)};
    if (!drawers) {
        band_crew own;
        start_band_crew(&own, ring->threads);
        drawers = std::move(own.state);
    }
    if (!drawers) return stream_alone(*ring, order, source, sink);
    // However this returns, the drawing threads are joined before the state they draw from is gone.
    struct join_first {
        std::unique_ptr<band_crew_state, band_crew_stopper>& drawers;
        ~join_first() { drawers.reset(); }
    } joined{drawers};
    hand_over(drawers.get(), &work);
    return hand_on(work, sink);
}

int write_all_fd(int fd, const iovec* buffers, std::int32_t count) {
    // A window of the buffers at a time; a short write leaves the rest of its last buffer for the next call.
    constexpr std::int32_t window = 1024;  // IOV_MAX
    iovec pending[window];
    std::int32_t taken = 0, held = 0;
    for (;;) {
        while (held < window && taken < count) pending[held++] = buffers[taken++];
        if (held == 0) return io_ok;
        const ssize_t wrote = writev(fd, pending, held);
        if (wrote < 0 && errno == EINTR) continue;
        if (wrote <= 0) return io_failed;
        auto done = static_cast<std::size_t>(wrote);
        std::int32_t gone = 0;
        while (gone < held && done >= pending[gone].iov_len) done -= pending[gone++].iov_len;
        if (gone < held) {
            pending[gone].iov_base = static_cast<std::uint8_t*>(pending[gone].iov_base) + done;
            pending[gone].iov_len -= done;
        }
        std::copy(pending + gone, pending + held, pending);
        held -= gone;
    }
}

int create_aligned_writer(aligned_writer* writer, int fd, std::int32_t most) {
    if (writer == nullptr) return band_no_memory;
    *writer = aligned_writer{};
    writer->fd = fd;
    writer->most = std::max(most, 1);
    writer->held.reset(new (std::nothrow) std::uint8_t[aligned_write_bytes]);
    writer->pieces.reset(new (std::nothrow) iovec[static_cast<std::size_t>(writer->most) + 1]);
    if (!writer->held || !writer->pieces) {
        *writer = aligned_writer{};
        return band_no_memory;
    }
    return band_ok;
}

int write_aligned(aligned_writer* writer, const iovec* buffers, std::int32_t count) {
    if (writer == nullptr || !writer->held || !writer->pieces) return io_failed;
    for (; count > writer->most; buffers += writer->most, count -= writer->most) {
        if (write_aligned(writer, buffers, writer->most) != io_ok) return io_failed;
    }
    std::size_t total = writer->held_bytes;
    for (std::int32_t b = 0; b < count; ++b) total += buffers[b].iov_len;
    const std::size_t whole = total / aligned_write_bytes * aligned_write_bytes;
    if (whole == 0) {
        hold(*writer, buffers, count, 0);
        return io_ok;
    }
    // The held bytes, then the buffers up to the last boundary; whatever is past it is held.
    std::int32_t n = 0;
    if (writer->held_bytes > 0) writer->pieces[n++] = {writer->held.get(), writer->held_bytes};
    std::size_t left = whole - writer->held_bytes;
    for (std::int32_t b = 0; b < count && left > 0; ++b) {
        const std::size_t take = std::min(left, buffers[b].iov_len);
        writer->pieces[n++] = {buffers[b].iov_base, take};
        left -= take;
    }
    if (write_all_fd(writer->fd, writer->pieces.get(), n) != io_ok) return io_failed;
    const std::size_t written_of_buffers = whole - writer->held_bytes;
    writer->held_bytes = 0;
    hold(*writer, buffers, count, written_of_buffers);
    return io_ok;
}

int flush_aligned(aligned_writer* writer) {
    if (writer == nullptr || !writer->held) return io_failed;
    const iovec rest{writer->held.get(), writer->held_bytes};
    const int result = writer->held_bytes > 0 ? write_all_fd(writer->fd, &rest, 1) : io_ok;
    writer->held_bytes = 0;
    return result;
}

band_sink aligned_band_sink(aligned_writer* writer) { return {aligned_take, writer, true}; }
