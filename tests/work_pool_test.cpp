// The one thread policy and the worker pool: the count that band drawing and tile encoding both take,
// and the pool's start, stop, failing calls, batches larger than the pool and a pool of no workers.
#include "work_pool.h"

#include <gtest/gtest.h>
#include <sched.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "band_stream.h"
#include "scratch.h"

namespace {

// Sets DORVILEK_THREADS (or unsets it, for null) for the scope, then puts back what was there.
class threads_variable {
public:
    explicit threads_variable(const char* value) {
        if (const char* now = std::getenv("DORVILEK_THREADS")) saved_ = now;
        if (value == nullptr)
            unsetenv("DORVILEK_THREADS");
        else
            setenv("DORVILEK_THREADS", value, 1);
    }
    ~threads_variable() {
        if (saved_)
            setenv("DORVILEK_THREADS", saved_->c_str(), 1);
        else
            unsetenv("DORVILEK_THREADS");
    }
    threads_variable(const threads_variable&) = delete;
    threads_variable& operator=(const threads_variable&) = delete;

private:
    std::optional<std::string> saved_;
};

std::int32_t affinity_cpus() {
    cpu_set_t set;
    CPU_ZERO(&set);
    return sched_getaffinity(0, sizeof set, &set) == 0 ? CPU_COUNT(&set) : 1;
}

TEST(ThreadPolicy, BandDrawingAndTileEncodingTakeOneCount) {
    const std::int32_t picked = std::min(affinity_cpus(), band_threads_max_default);
    struct row {
        const char* value;  // null: unset
        std::int32_t count;
    };
    const row rows[] = {
        {nullptr, picked}, {"1", 1},       {"64", 64},      {"0", picked},
        {"-1", picked},    {"65", picked}, {"abc", picked}, {"", picked},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.value == nullptr ? std::string("unset")
                                        : "DORVILEK_THREADS='" + std::string(r.value) + "'");
        const threads_variable set(r.value);
        EXPECT_EQ(band_thread_count(), r.count);
        // The pool's caller is one of the threads.
        EXPECT_EQ(default_worker_count() + 1, r.count);
    }
}

// With DORVILEK_THREADS=1 the web map runs on the main thread alone; with 3 it starts workers, which
// shows that the count seen is the one that decides.
TEST(ThreadPolicy, TheWebMapOnOneThreadStartsNoOther) {
    if (fixtures::wrapped()) GTEST_SKIP() << "the program runs under a wrapper that may start threads";
    if (std::system("command -v strace >/dev/null 2>&1") != 0) GTEST_SKIP() << "strace is not installed";
    fixtures::scratch_dir dir;
    std::vector<fixtures::picture> tiles(4, fixtures::iso_block(3, 4, 5, 16));
    ASSERT_TRUE(dir.write("t.dat", fixtures::make_tile_block_file(tiles)));
    ASSERT_TRUE(dir.write("t.pal", fixtures::make_test_palette()));
    ASSERT_TRUE(dir.write("m.map", fixtures::make_map_file(40, 40, 2, fixtures::bytes(40 * 40 * 2, 1))));
    for (const std::string threads : {"1", "3"}) {
        SCOPED_TRACE("DORVILEK_THREADS=" + threads);
        const std::string web = "web" + threads, trace = "trace" + threads;
        const fixtures::run_result result = fixtures::run_program(
            dir.path(), DORVILEK_VIEW_EXE, {"--web", web, "m.map", "t.dat", "t.pal"},
            // LeakSanitizer cannot work under a tracer.
            "export DORVILEK_THREADS=" + threads + " ASAN_OPTIONS=\"$ASAN_OPTIONS:detect_leaks=0\"",
            "strace -f -qq -o " + trace + " -e trace=clone,clone3,vfork,fork");
        ASSERT_EQ(result.exit_code, 0) << result.err;
        const std::string calls(reinterpret_cast<const char*>(dir.read(trace).data()),
                                dir.read(trace).size());
        std::size_t started = 0;
        for (std::size_t at = 0; (at = calls.find("clone", at)) != std::string::npos; at += 5) ++started;
        if (threads == "1")
            EXPECT_EQ(started, 0U) << calls;
        else
            EXPECT_GT(started, 0U) << calls;
    }
}

// Records which indexes ran, and on which threads.
struct tally {
    std::mutex lock;
    std::vector<int> runs;
    std::set<std::thread::id> threads;
    std::int64_t fail_at = -1;  // this index throws
};

void count_index(void* context, std::int64_t index) {
    auto* t = static_cast<tally*>(context);
    {
        const std::lock_guard<std::mutex> held(t->lock);
        ++t->runs[static_cast<std::size_t>(index)];
        t->threads.insert(std::this_thread::get_id());
    }
    if (index == t->fail_at) throw std::runtime_error("this call fails");
}

TEST(WorkPool, EveryIndexRunsOnceWhateverThePoolsSize) {
    struct row {
        std::int32_t workers;
        std::int64_t count;
        std::int64_t fail_at;
    };
    const row rows[] = {
        {0, 100, -1},   // no worker: the caller runs everything
        {1, 1, -1},     // one call
        {3, 1000, -1},  // more calls than threads
        {3, 0, -1},     // an empty batch
        {4, 200, 17},   // a failing call fails the batch; the others still run
        {0, 10, 0},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(std::to_string(r.workers) + " workers, " + std::to_string(r.count) + " calls" +
                     (r.fail_at >= 0 ? ", call " + std::to_string(r.fail_at) + " fails" : ""));
        work_pool pool;
        ASSERT_EQ(start_work_pool(&pool, r.workers), r.workers);
        tally t;
        t.runs.assign(static_cast<std::size_t>(r.count), 0);
        t.fail_at = r.fail_at;
        work_batch batch{count_index, &t, r.count};
        EXPECT_EQ(run_batch(&pool, &batch), r.fail_at >= 0 ? work_failed : work_ok);
        EXPECT_EQ(std::count(t.runs.begin(), t.runs.end(), 1), r.count);
        if (r.workers == 0 && r.count > 0) {
            EXPECT_EQ(t.threads, std::set<std::thread::id>{std::this_thread::get_id()});
        }
        // The pool runs another batch after a failed one.
        tally again;
        again.runs.assign(5, 0);
        work_batch next{count_index, &again, 5};
        EXPECT_EQ(run_batch(&pool, &next), work_ok);
        EXPECT_EQ(std::count(again.runs.begin(), again.runs.end(), 1), 5);
        stop_work_pool(&pool);
        EXPECT_TRUE(pool.threads.empty());
        stop_work_pool(&pool);  // a second stop does nothing
    }
}

// Batches queued before the pool stops are finished by its workers; then the pool is empty.
TEST(WorkPool, StoppingFinishesWhatWasQueued) {
    work_pool pool;
    ASSERT_EQ(start_work_pool(&pool, 2), 2);
    tally first, second;
    first.runs.assign(300, 0);
    second.runs.assign(300, 0);
    work_batch a{count_index, &first, 300}, b{count_index, &second, 300};
    ASSERT_EQ(submit_batch(&pool, &a, false), work_ok);
    ASSERT_EQ(submit_batch(&pool, &b, true), work_ok);
    stop_work_pool(&pool);
    EXPECT_EQ(std::count(first.runs.begin(), first.runs.end(), 1), 300);
    EXPECT_EQ(std::count(second.runs.begin(), second.runs.end(), 1), 300);
    EXPECT_EQ(wait_batch(&pool, &a), work_ok);
    EXPECT_TRUE(pool.threads.empty());
    EXPECT_EQ(start_work_pool(nullptr, 3), 0);
    EXPECT_EQ(submit_batch(nullptr, &a, false), work_failed);
    EXPECT_EQ(wait_batch(&pool, nullptr), work_failed);
}

// Without a pool every index runs once on the caller; a call that throws fails the batch.
TEST(WorkPool, ABatchWithoutAPoolRunsOnTheCaller) {
    tally t;
    t.runs.assign(5, 0);
    work_batch all{count_index, &t, 5};
    EXPECT_EQ(run_batch_or_here(nullptr, &all), work_ok);
    EXPECT_EQ(std::count(t.runs.begin(), t.runs.end(), 1), 5);
    EXPECT_EQ(t.threads, std::set<std::thread::id>{std::this_thread::get_id()});
    t.fail_at = 2;
    work_batch failing{count_index, &t, 5};
    EXPECT_EQ(run_batch_or_here(nullptr, &failing), work_failed);
    work_batch none{count_index, &t, 0};
    EXPECT_EQ(run_batch_or_here(nullptr, &none), work_ok);
    EXPECT_EQ(run_batch_or_here(nullptr, nullptr), work_failed);
}

TEST(WorkPool, AWaitingCallerRunsOtherWorkOnlyWhileItsOwnIsUnfinished) {
    work_pool pool;  // no workers, so nothing runs unless this thread runs it
    tally awaited_tally, other_tally;
    awaited_tally.runs.assign(2, 0);
    other_tally.runs.assign(2, 0);
    work_batch awaited{count_index, &awaited_tally, 2}, other{count_index, &other_tally, 2};
    ASSERT_EQ(submit_batch(&pool, &awaited, false), work_ok);
    ASSERT_EQ(submit_batch(&pool, &other, false), work_ok);
    // One index a call, then nothing left to take: still true, as the awaited batch has not finished.
    EXPECT_TRUE(help_while_waiting(&pool, &awaited, &other));
    EXPECT_EQ(std::count(other_tally.runs.begin(), other_tally.runs.end(), 1), 1);
    EXPECT_TRUE(help_while_waiting(&pool, &awaited, &other));
    EXPECT_TRUE(help_while_waiting(&pool, &awaited, &other));
    EXPECT_EQ(std::count(other_tally.runs.begin(), other_tally.runs.end(), 1), 2);
    EXPECT_EQ(std::count(awaited_tally.runs.begin(), awaited_tally.runs.end(), 0), 2);
    EXPECT_EQ(wait_batch(&pool, &other), work_ok);
    EXPECT_EQ(wait_batch(&pool, &awaited), work_ok);

    // Once the awaited batch is done, the other's indexes are left to the pool.
    work_batch later{count_index, &other_tally, 2};
    other_tally.runs.assign(2, 0);
    ASSERT_EQ(submit_batch(&pool, &later, false), work_ok);
    EXPECT_FALSE(help_while_waiting(&pool, &awaited, &later));
    EXPECT_EQ(std::count(other_tally.runs.begin(), other_tally.runs.end(), 0), 2);
    EXPECT_EQ(wait_batch(&pool, &later), work_ok);
    EXPECT_FALSE(help_while_waiting(nullptr, &awaited, &later));
}

}  // namespace
