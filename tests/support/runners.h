// Runners of indexed jobs for the loaders' tests: one that runs them backwards on the caller's thread,
// so that a job relying on the order shows, and one on a crew of drawing threads.
#pragma once

#include <array>
#include <cstdint>

#include "band_stream.h"
#include "fileio.h"

namespace fixtures {

inline index_runner backwards_runner() {
    return {[](void*, std::int64_t count, void (*job)(void*, std::int64_t), void* context) {
                for (std::int64_t index = count - 1; index >= 0; --index) job(context, index);
            },
            nullptr};
}

inline index_runner crew_runner(band_crew* crew) {
    return {[](void* self, std::int64_t count, void (*job)(void*, std::int64_t), void* context) {
                run_on_crew(static_cast<band_crew*>(self), count, job, context);
            },
            crew};
}

struct named_runner {
    const char* name;  // for SCOPED_TRACE
    index_runner runner;
};

// Both runners, the backwards one first, the crew's second.
inline std::array<named_runner, 2> test_runners(band_crew* crew) {
    return {{{"backwards", backwards_runner()}, {"on a crew of threads", crew_runner(crew)}}};
}

}  // namespace fixtures
