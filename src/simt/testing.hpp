// Controls that exist only in the host build, for tests: the answers the
// layer gives about the device, the order in which blocks run, injected
// failures of runtime calls, and counters of what the runtime did.
#pragma once

#include <cstdint>

#include "simt/runtime.hpp"

// Defined when the address sanitizer instruments this build: GCC says so with
// __SANITIZE_ADDRESS__, clang only through __has_feature.
#if defined(__SANITIZE_ADDRESS__)
#define SIMT_ADDRESS_SANITIZER 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define SIMT_ADDRESS_SANITIZER 1
#endif
#endif

namespace simt::testing {

// Kinds of runtime call that a fault can be injected into.
enum class Call : int {
    alloc,         // cudaMalloc, cudaMallocAsync, cudaHostAlloc, cudaMallocHost
    copy,          // cudaMemcpy, cudaMemcpyAsync
    memset,        // cudaMemset, cudaMemsetAsync
    launch,        // kernel launches (reported through cudaGetLastError)
    sync,          // cudaStreamSynchronize, cudaDeviceSynchronize, cudaEventSynchronize
    capture,       // cudaStreamBeginCapture, cudaStreamEndCapture
    instantiate,   // cudaGraphInstantiate
    graph_launch,  // cudaGraphLaunch
    stream,        // cudaStreamCreate*, cudaEventCreate*, cudaEventRecord, cudaStreamWaitEvent
    device,        // cudaGetDevice, cudaDeviceGetAttribute
    count_
};

// The nth call of `kind` from now (1 = the next one) fails with `error`
// (which must not be cudaSuccess); nth <= 0 withdraws the pending fault.
// Each kind holds at most one pending fault.
void inject_fault(Call kind, long nth, cudaError_t error);
void clear_faults();

// Number of multiprocessors that cudaDeviceGetAttribute reports (default:
// simt::default_multiprocessor_count()).
void set_multiprocessor_count(int count);
int multiprocessor_count();

enum class BlockOrder : int {
    parallel,  // blocks spread over the worker pool (default)
    serial,    // one worker, blocks in launch order
    shuffled,  // one worker, blocks in a pseudo-random order fixed by the seed
};
void set_block_order(BlockOrder order, std::uint64_t seed = 0);
BlockOrder block_order();

// Number of worker threads a launch may use (default:
// simt::default_worker_count()).
void set_worker_count(int count);
int worker_count();

// In strict mode mismatched warp operations (different kind or width among
// the lanes that meet) are reported as errors instead of being resolved.
void set_strict(bool strict);
bool strict();

// Whether launchers that have a host schedule run it (default) or the CUDA
// kernel under warp emulation; both give the same bits (simt::host_schedules).
void set_host_schedules(bool on);

struct Counters {
    std::int64_t launches;          // kernels run (not recorded)
    std::int64_t fiber_blocks;      // blocks that needed fibers
    std::int64_t captures;          // captures ended with a graph
    std::int64_t graph_launches;    // executable graphs launched
    std::int64_t live_allocations;  // device and pinned allocations not yet freed
    std::int64_t pooled_bytes;      // released device memory kept for cudaMallocAsync
};
Counters counters();
void reset_counters();

// Restores every control above to its default and clears the calling
// thread's last error, so that one test's failures do not leak into the next.
void reset();

}  // namespace simt::testing
