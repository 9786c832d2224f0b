// The one platform header every .cu file includes.
//
// In the CUDA build it is the CUDA runtime, the half-precision header and,
// under nvcc, CUB; in the host build it is the simt layer, which provides the same names
// and semantics on the CPU. Besides the CUDA names, both builds provide:
//
//   simt::launch(kernel, grid, block, shared_bytes, stream, args...)
//   SIMT_LAUNCH_SCHEDULED(kernel, host_kernel, shape, host_shape, stream, args...)
//   SIMT_DYNAMIC_SHARED(type, name)   the kernel's dynamic shared memory
//   simt::exclusive_sum(temp, temp_bytes, in, out, n, stream)
//   simt::ceil_div(a, b), simt::grid_for(threads, block)
//   simt::PerThread, simt::per_thread_shape and SIMT_LAUNCH_ITEMS for
//   one-item-per-thread kernels, simt::thread_item and
//   simt::global_thread_index for those that compute their index themselves
//   SIMT_HOST_SCHEDULE, which marks code a host schedule runs (empty in CUDA)
//
// The host build adds simt::host_schedules(), simt::shuffle_down_tree,
// simt::xor_butterfly, simt::PerHostBlock and simt::host_block_shape for the
// host schedules (simt/host_schedule.hpp).
#pragma once

#include <cstddef>
#include <cstdint>
#include <utility>

#if defined(COILFIELD_CUDA)

#include <cuda_fp16.h>
#include <cuda_runtime.h>

#define SIMT_HOST_SCHEDULE

#if defined(__CUDACC__)
#include <cub/device/device_scan.cuh>

#define SIMT_DYNAMIC_SHARED(type, name)                                 \
    extern __shared__ __align__(16) unsigned char simt_dynamic_smem_[]; \
    type* name = reinterpret_cast<type*>(simt_dynamic_smem_)

namespace simt {

template <typename... Params, typename... Args>
inline void launch(void (*kernel)(Params...), dim3 grid, dim3 block, std::size_t shared_bytes, cudaStream_t stream,
                   Args&&... args) {
    kernel<<<grid, block, shared_bytes, stream>>>(std::forward<Args>(args)...);
}

// Device-wide exclusive prefix sum over int32: with temp == nullptr it only
// reports the workspace size, otherwise it enqueues the scan on `stream`.
inline cudaError_t exclusive_sum(void* temp, std::size_t& temp_bytes, const int* in, int* out, int n,
                                 cudaStream_t stream) {
    return cub::DeviceScan::ExclusiveSum(temp, temp_bytes, in, out, n, stream);
}

}  // namespace simt

#endif  // __CUDACC__

#else

#include "simt/device.hpp"
#include "simt/host_schedule.hpp"
#include "simt/runtime.hpp"

#endif

namespace simt {

__host__ __device__ constexpr inline long long ceil_div(long long a, long long b) { return (a + b - 1) / b; }

// The grid of a launch of `threads` threads in blocks of `block`:
// ceil(threads / block) blocks, none for threads <= 0 (which a launch refuses).
inline dim3 grid_for(long long threads, long long block = 256) {
    return dim3(threads > 0 ? static_cast<unsigned>(ceil_div(threads, block)) : 0u);
}

// The shape of a launch: its grid, its blocks and their dynamic shared memory.
struct LaunchShape {
    LaunchShape(dim3 grid_, dim3 block_, std::size_t shared_bytes_ = 0)
        : grid(grid_), block(block_), shared_bytes(shared_bytes_) {}
    dim3 grid;
    dim3 block;
    std::size_t shared_bytes;
};

// The usual shape of a host schedule of a kernel launched on `grid`: the same
// grid with one thread per block, which does the work of the block's threads.
inline LaunchShape host_shape(dim3 grid, std::size_t shared_bytes = 0) { return {grid, dim3(1), shared_bytes}; }

// A one-item-per-thread kernel is a template over how its items are cut, so
// that the CUDA launch and the host schedule run the very same per-item code
// and give the same bits. Items::for_each(n, item) calls item(i) for the
// calling thread's items i < n:
//   PerThread     the CUDA launch, per_thread_shape(n): the item of the
//                 thread's global index, if there is one;
//   PerHostBlock  its host schedule (host build only), host_block_shape(n): a
//                 block of one thread takes kHostRowsPerBlock consecutive items.
// Device code only: the host compiler of a CUDA build knows no thread indices.
#if !defined(COILFIELD_CUDA) || defined(__CUDACC__)
// The calling thread's global index blockIdx.x * blockDim.x + threadIdx.x in
// 64 bits. In 32 bits it wraps past 2^31 - 1: a launch of ceil(n / 256)
// blocks of 256 threads over an int count n > 2^31 - 256 has threads past
// that, whose wrapped (negative) index would pass the test i < n.
__device__ inline long long global_thread_index() {
    return static_cast<long long>(blockIdx.x) * blockDim.x + threadIdx.x;
}

// The calling thread's item among n one-per-thread items, or -1 when it has
// none: its global index, compared with n before it is narrowed to int.
__device__ inline int thread_item(int n) {
    const long long i = global_thread_index();
    return i < n ? static_cast<int>(i) : -1;
}

struct PerThread {
    template <typename Count, typename Item>
    __device__ static void for_each(Count n, Item item) {
        const long long i = global_thread_index();
        if (i < n) item(i);
    }
};
#endif

inline LaunchShape per_thread_shape(long long n) { return {grid_for(n, 256), dim3(256)}; }

// The pairwise tree of a warp reduction over `Width` holders: at each level
// off = Width/2, ..., 1 holder m takes its own value plus that of holder
// m + off, so holder 0 ends with the sum; for eight holders
//   ((a0 + a4) + (a2 + a6)) + ((a1 + a5) + (a3 + a7)).
// `from_above(v, off)` hands holder m the current value of holder m + off: a
// shuffle-down when the holders are lanes, a shift when they are the slots
// of one thread's array. The host schedules replay the same tree over an
// array of lane values (simt::shuffle_down_tree).
template <int Width, typename T, typename FromAbove>
__host__ __device__ inline T halving_sum(T v, FromAbove from_above) {
    for (int off = Width / 2; off >= 1; off /= 2) v = v + from_above(v, off);
    return v;
}

}  // namespace simt

// Launches `kernel` with `shape` on `stream`; in the host build, while host
// schedules are on (simt::host_schedules), it launches the kernel's host
// schedule `host_kernel` with `host_shape` instead. The host schedule must
// take exactly the kernel's parameters: a list that drifts does not compile.
// A template kernel name holds a comma, so it goes in parentheses.
//
// SIMT_LAUNCH_ITEMS launches a one-item-per-thread kernel template over n
// items this way: kernel<PerThread> on per_thread_shape(n), and as host
// schedule kernel<PerHostBlock> on host_block_shape(n).
#define SIMT_LAUNCH_ITEMS(kernel, n, stream, ...)                                                               \
    SIMT_LAUNCH_SCHEDULED(kernel<::simt::PerThread>, kernel<::simt::PerHostBlock>, ::simt::per_thread_shape(n), \
                          ::simt::host_block_shape(n), stream, __VA_ARGS__)
#if defined(COILFIELD_CUDA)
#define SIMT_LAUNCH_SCHEDULED(kernel, host_kernel, shape, host_shape, stream, ...) \
    ::simt::launch(kernel, (shape).grid, (shape).block, (shape).shared_bytes, stream, __VA_ARGS__)
#else
#define SIMT_LAUNCH_SCHEDULED(kernel, host_kernel, shape, host_shape, stream, ...) \
    ::simt::launch_scheduled(kernel, host_kernel, shape, host_shape, stream, __VA_ARGS__)

namespace simt {

// SIMT_LAUNCH_SCHEDULED in the host build. Both kernels deduce the one
// parameter list, so a host schedule that drifts from its kernel does not compile.
template <typename... Params, typename... Args>
inline void launch_scheduled(void (*kernel)(Params...), void (*host_kernel)(Params...), const LaunchShape& shape,
                             const LaunchShape& host_shape, cudaStream_t stream, Args&&... args) {
    if (host_schedules())
        launch(host_kernel, host_shape.grid, host_shape.block, host_shape.shared_bytes, stream,
               std::forward<Args>(args)...);
    else
        launch(kernel, shape.grid, shape.block, shape.shared_bytes, stream, std::forward<Args>(args)...);
}

struct PerHostBlock {
    template <typename Item>
    static void for_each(long long n, Item item) {
        const HostRows rows = host_block_rows(n);
        for (long long i = rows.first; i < rows.last; ++i) item(i);
    }
};

inline LaunchShape host_block_shape(long long n) { return host_shape(host_rows_grid(n)); }

}  // namespace simt
#endif
