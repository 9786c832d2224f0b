// Process-wide settings of the layer and its counters (see simt/testing.hpp).
#pragma once

#include <atomic>
#include <cstdint>

#include "simt/testing.hpp"

namespace simt::detail {

struct Controls {
    std::atomic<int> multiprocessors;
    std::atomic<int> order;
    std::atomic<std::uint64_t> seed;
    std::atomic<int> workers;
    std::atomic<bool> strict;
    std::atomic<bool> host_schedules;
};
Controls& controls();

struct CounterSet {
    std::atomic<std::int64_t> launches{0};
    std::atomic<std::int64_t> fiber_blocks{0};
    std::atomic<std::int64_t> captures{0};
    std::atomic<std::int64_t> graph_launches{0};
    std::atomic<std::int64_t> live_allocations{0};
    std::atomic<std::int64_t> pooled_bytes{0};
};
CounterSet& counter_set();

// True when an injected fault is due for this call of `kind`; the error to
// report is stored in *error.
bool take_fault(testing::Call kind, cudaError_t* error);

}  // namespace simt::detail
