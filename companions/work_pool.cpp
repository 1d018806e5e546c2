/*
 * Hands out the indexes of queued batches one at a time under a single mutex, which is released
 * only while an index runs. Workers take from the front of the queue, while a waiting thread takes
 * from its own batch wherever that stands. A batch leaves the queue as its last index is handed
 * out, not when it finishes, so its owner may destroy it once the wait returns. Completion is
 * counted separately, and the last index to finish wakes the waiters.
 */
#include "work_pool.h"

#include <algorithm>

#include "band_stream.h"

namespace {

// Runs one index outside the lock; a throwing call marks the batch failed and counts as done.
void run_index(work_pool* pool, work_batch* batch, std::int64_t index, std::unique_lock<std::mutex>* held) {
    held->unlock();
    bool threw = false;
    try {
        batch->run(batch->context, index);
    } catch (...) {
        threw = true;
    }
    held->lock();
    batch->failed = batch->failed || threw;
    // Once this count is complete and the lock is released, the owner may destroy the batch, so
    // nothing may touch it afterwards. All waiters are woken because threads waiting for different
    // batches share `finished`.
    if (++batch->done == batch->count) pool->finished.notify_all();
}

// Takes the next index of the batch at the queue's front; false when the queue is empty.
bool take_index(work_pool* pool, work_batch** batch, std::int64_t* index) {
    while (!pool->queue.empty()) {
        work_batch* front = pool->queue.front();
        if (front->next < front->count) {
            *batch = front;
            *index = front->next++;
            // With a count of 3, taking index 2 makes `next` 3 and drops the batch here, though
            // its calls may still be running.
            if (front->next == front->count) pool->queue.pop_front();
            return true;
        }
        pool->queue.pop_front();
    }
    return false;
}

void worker_main(void* context) noexcept {
    auto* pool = static_cast<work_pool*>(context);
    std::unique_lock<std::mutex> held(pool->lock);
    for (;;) {
        work_batch* batch = nullptr;
        std::int64_t index = 0;
        if (take_index(pool, &batch, &index)) {
            run_index(pool, batch, index, &held);
            continue;
        }
        // Tested only once the queue is empty, so stopping never abandons queued indexes.
        if (pool->stopping) return;
        pool->wake.wait(held);
    }
}

}  // namespace

std::int32_t default_worker_count() { return std::max(band_thread_count() - 1, 0); }

std::int32_t start_work_pool(work_pool* pool, std::int32_t threads) {
    if (pool == nullptr) return 0;
    try {
        // Reserving first means push_back cannot throw after a thread has started, which would
        // lose the handle needed to join it.
        pool->threads.reserve(pool->threads.size() + static_cast<std::size_t>(std::max(threads, 0)));
    } catch (...) {
        return 0;  // no room to keep a thread: the waiting caller does the work
    }
    for (std::int32_t t = 0; t < threads; ++t) {
        worker_thread thread;
        if (!start_worker_thread(&thread, worker_main, pool))
            break;  // the ones running, and the caller, do it
        pool->threads.push_back(thread);
    }
    return static_cast<std::int32_t>(pool->threads.size());
}

void stop_work_pool(work_pool* pool) {
    if (pool == nullptr) return;
    {
        const std::lock_guard<std::mutex> held(pool->lock);
        // Set under the lock, so a worker cannot miss it between testing `stopping` and going to
        // sleep.
        pool->stopping = true;
    }
    pool->wake.notify_all();
    for (worker_thread& t : pool->threads) join_worker_thread(&t);
    pool->threads.clear();
}

int submit_batch(work_pool* pool, work_batch* batch, bool urgent) {
    if (pool == nullptr || batch == nullptr) return work_failed;
    {
        const std::lock_guard<std::mutex> held(pool->lock);
        batch->next = batch->done = 0;
        batch->failed = false;
        if (batch->count <= 0) return work_ok;
        try {
            if (urgent)
                pool->queue.push_front(batch);
            else
                pool->queue.push_back(batch);
        } catch (...) {
            // A later wait_batch then finds nothing to run in a batch reported as not queued.
            batch->count = 0;
            return work_failed;
        }
    }
    pool->wake.notify_all();
    return work_ok;
}

namespace {

// Runs the batch's next index on the calling thread, which holds the lock; false when every index is taken.
bool run_next_index(work_pool* pool, work_batch* batch, std::unique_lock<std::mutex>* held) {
    if (batch->next >= batch->count) return false;
    const std::int64_t index = batch->next++;
    if (batch->next == batch->count) {
        // An urgent batch may have been queued in front, so this one is searched for rather than
        // assumed first.
        const auto at = std::find(pool->queue.begin(), pool->queue.end(), batch);
        if (at != pool->queue.end()) pool->queue.erase(at);
    }
    run_index(pool, batch, index, held);
    return true;
}

}  // namespace

int wait_batch(work_pool* pool, work_batch* batch) {
    if (pool == nullptr || batch == nullptr) return work_failed;
    std::unique_lock<std::mutex> held(pool->lock);
    while (batch->done < batch->count) {
        // With 5 indexes handed out and 4 done, this sleeps until the fifth ends; the loop tests
        // again because another batch may have sent the signal.
        if (!run_next_index(pool, batch, &held)) pool->finished.wait(held);
    }
    return batch->failed ? work_failed : work_ok;
}

bool help_while_waiting(work_pool* pool, const work_batch* awaited, work_batch* other) {
    if (pool == nullptr || awaited == nullptr || other == nullptr) return false;
    std::unique_lock<std::mutex> held(pool->lock);
    if (awaited->done >= awaited->count) return false;
    (void)run_next_index(pool, other, &held);
    // True even when `other` had no index left, so it does not prove that work was done.
    return true;
}

int run_batch(work_pool* pool, work_batch* batch) {
    if (submit_batch(pool, batch, true) != work_ok) return work_failed;
    return wait_batch(pool, batch);
}

int run_batch_or_here(work_pool* pool, work_batch* batch) {
    if (batch == nullptr) return work_failed;
    if (batch->count <= 0) return work_ok;
    if (pool != nullptr) return run_batch(pool, batch);
    try {
        // A throw here skips the remaining indexes, whereas on the pool they still run.
        for (std::int64_t index = 0; index < batch->count; ++index) batch->run(batch->context, index);
    } catch (...) {
        return work_failed;
    }
    return work_ok;
}
