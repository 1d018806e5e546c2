// A fixed pool of worker threads running batches of work handed out by index.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <vector>

#include "band_stream.h"

// A batch of `count` calls run(context, index), for index 0 to count - 1, in any order and on any thread.
// The caller owns the batch and keeps it alive until wait_batch has returned.
struct work_batch {
    void (*run)(void* context, std::int64_t index) = nullptr;
    void* context = nullptr;
    std::int64_t count = 0;
    std::int64_t next = 0;  // the next index to hand out; guarded by the pool's lock
    std::int64_t done = 0;  // indexes finished; guarded by the pool's lock
    bool failed = false;    // a call threw; guarded by the pool's lock
};

struct work_pool {
    std::vector<worker_thread> threads;
    std::mutex lock;
    std::condition_variable wake;      // work was queued, or the pool stops
    std::condition_variable finished;  // a batch finished
    std::deque<work_batch*> queue;     // batches with indexes left to hand out, urgent ones first
    bool stopping = false;
};

// Results of the batch operations.
inline constexpr int work_ok = 0;
inline constexpr int work_failed = 1;  // the batch could not be queued, or a call threw

// Null arguments: a null pool starts no thread and stops nothing; a null pool or batch gives work_failed.

// The workers to start beside the calling thread, which runs indexes too (wait_batch): one less than the
// process's one thread count, band_thread_count (DORVILEK_THREADS from 1 to 64, else the CPUs the process
// may run on, at most 16), so that a count of 1 runs everything on the caller.
std::int32_t default_worker_count();
// Starts up to `threads` workers; gives how many started (0 leaves all work to wait_batch's caller).
std::int32_t start_work_pool(work_pool* pool, std::int32_t threads);
// Lets the workers finish the batches already queued, then joins them; gives nothing.
void stop_work_pool(work_pool* pool);
// Stops the pool when it goes out of scope, on every way out, so that no worker outlives what its batches
// use (declare it after those).
struct work_pool_stop {
    work_pool* pool;
    ~work_pool_stop() { stop_work_pool(pool); }
};
// Queues the batch (at the front when urgent) and returns at once: work_ok, or work_failed when it cannot be
// queued.
[[nodiscard]] int submit_batch(work_pool* pool, work_batch* batch, bool urgent);
// Waits until every index of the batch has run, running its indexes on this thread meanwhile: work_ok, or
// work_failed when a call threw.
[[nodiscard]] int wait_batch(work_pool* pool, work_batch* batch);
// For a caller about to wait for `awaited`: runs one index of `other` that no thread has taken yet, unless
// `awaited` has finished. False once `awaited` has finished (or for a null argument), else true.
bool help_while_waiting(work_pool* pool, const work_batch* awaited, work_batch* other);
// Queues the batch in front of all others and waits for it: as wait_batch, or work_failed when it cannot
// be queued.
[[nodiscard]] int run_batch(work_pool* pool, work_batch* batch);
// As run_batch, or with a null pool every index on this thread in turn (a batch of no indexes at once):
// work_ok, or work_failed when a call threw or the batch could not be queued.
[[nodiscard]] int run_batch_or_here(work_pool* pool, work_batch* batch);
// A batch run on the pool beside the caller's own work: queued by start, waited for once, and always
// before it goes (declare it after the records its calls fill), so that no call outlives them. A batch of
// no indexes is run whole at once.
struct side_work {
    work_pool* pool;
    work_batch batch;
    bool running = false;
    bool ran = false;  // every index was run, none threw
    // Queues the batch (at the front when urgent): false when it cannot be queued.
    bool start(bool urgent = false) {
        if (batch.count <= 0) return ran = true;
        running = submit_batch(pool, &batch, urgent) == work_ok;
        return running;
    }
    // Waits for the batch the first time, running its indexes meanwhile: whether it was run whole.
    bool wait() {
        if (running) {
            running = false;
            ran = wait_batch(pool, &batch) == work_ok;
        }
        return ran;
    }
    ~side_work() { (void)wait(); }
};
