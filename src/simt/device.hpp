// Device built-ins of CUDA C++ for kernels compiled by a host compiler.
//
// Qualifiers become nothing (or TLS for __shared__), thread and block indices
// are per-worker thread-locals that the executor sets before it runs a CUDA
// thread, and every synchronising built-in (block and warp barriers,
// shuffles, votes) hands control to the block's fiber scheduler.
#pragma once

#include <cmath>
#include <cstdint>
#include <cstring>
#include <type_traits>

#define __global__
#define __device__
#define __host__
#define __forceinline__ inline __attribute__((always_inline))
#define __launch_bounds__(...)
#define __align__(n) alignas(n)
// A block's threads never leave the worker that runs the block, so per-worker
// storage is per-block storage.
#define __shared__ static thread_local

// Dynamic shared memory is the worker's buffer, sized for the launch.
#define SIMT_DYNAMIC_SHARED(type, name) type* name = reinterpret_cast<type*>(::simt::detail::dynamic_shared())

struct uint3 {
    unsigned int x, y, z;
};

struct dim3 {
    unsigned int x, y, z;
    constexpr dim3(unsigned int vx = 1, unsigned int vy = 1, unsigned int vz = 1) : x(vx), y(vy), z(vz) {}
    constexpr dim3(uint3 v) : x(v.x), y(v.y), z(v.z) {}
};

// CUDA's vector types, with the alignment that lets one instruction move them.
struct alignas(8) int2 {
    int x, y;
};
struct alignas(16) int4 {
    int x, y, z, w;
};
struct alignas(8) float2 {
    float x, y;
};
struct alignas(16) float4 {
    float x, y, z, w;
};
struct alignas(16) double2 {
    double x, y;
};

// GNU __thread rather than thread_local: the variables need no dynamic
// initialisation, and saying so spares every kernel a wrapper check per access.
extern __thread uint3 threadIdx;
extern __thread uint3 blockIdx;
extern __thread dim3 blockDim;
extern __thread dim3 gridDim;
constexpr int warpSize = 32;

namespace simt::detail {

void* dynamic_shared();

enum class WarpOp : int { sync, shfl, shfl_up, shfl_down, shfl_xor, ballot, any, all };

// Block barrier; returns the number of live threads that passed a nonzero
// predicate.
int block_barrier(int predicate);
// Rendezvous of the live lanes of the caller's warp that `mask` names. For
// shuffles `bits` is the caller's value and the result is the source lane's
// value; for votes `bits` is the predicate and the result the vote.
std::uint64_t warp_exchange(WarpOp op, unsigned mask, std::uint64_t bits, int arg, int width);

template <typename T>
inline std::uint64_t to_bits(T v) {
    static_assert(sizeof(T) <= 8 && std::is_trivially_copyable_v<T>);
    std::uint64_t b = 0;
    std::memcpy(&b, &v, sizeof(T));
    return b;
}

template <typename T>
inline T from_bits(std::uint64_t b) {
    T v;
    std::memcpy(&v, &b, sizeof(T));
    return v;
}

template <typename T>
inline T shuffle(WarpOp op, unsigned mask, T v, int arg, int width) {
    return from_bits<T>(warp_exchange(op, mask, to_bits(v), arg, width));
}

template <typename T, typename F>
inline T atomic_update(T* address, F f) {
    T old = __atomic_load_n(address, __ATOMIC_RELAXED);
    while (!__atomic_compare_exchange_n(address, &old, f(old), true, __ATOMIC_RELAXED, __ATOMIC_RELAXED)) {
    }
    return old;
}

}  // namespace simt::detail

// ---- barriers and warp-level primitives -----------------------------------

inline void __syncthreads() { simt::detail::block_barrier(0); }
inline int __syncthreads_count(int predicate) { return simt::detail::block_barrier(predicate != 0); }
inline int __syncthreads_or(int predicate) { return simt::detail::block_barrier(predicate != 0) != 0; }
inline int __syncthreads_and(int predicate) { return simt::detail::block_barrier(predicate == 0) == 0; }
inline void __syncwarp(unsigned int mask = 0xffffffffu) {
    simt::detail::warp_exchange(simt::detail::WarpOp::sync, mask, 0, 0, 32);
}

template <typename T>
inline T __shfl_sync(unsigned int mask, T var, int src_lane, int width = warpSize) {
    return simt::detail::shuffle(simt::detail::WarpOp::shfl, mask, var, src_lane, width);
}
template <typename T>
inline T __shfl_up_sync(unsigned int mask, T var, unsigned int delta, int width = warpSize) {
    return simt::detail::shuffle(simt::detail::WarpOp::shfl_up, mask, var, static_cast<int>(delta), width);
}
template <typename T>
inline T __shfl_down_sync(unsigned int mask, T var, unsigned int delta, int width = warpSize) {
    return simt::detail::shuffle(simt::detail::WarpOp::shfl_down, mask, var, static_cast<int>(delta), width);
}
template <typename T>
inline T __shfl_xor_sync(unsigned int mask, T var, int lane_mask, int width = warpSize) {
    return simt::detail::shuffle(simt::detail::WarpOp::shfl_xor, mask, var, lane_mask, width);
}
inline unsigned int __ballot_sync(unsigned int mask, int predicate) {
    return static_cast<unsigned int>(
        simt::detail::warp_exchange(simt::detail::WarpOp::ballot, mask, predicate != 0, 0, 32));
}
inline int __any_sync(unsigned int mask, int predicate) {
    return static_cast<int>(simt::detail::warp_exchange(simt::detail::WarpOp::any, mask, predicate != 0, 0, 32));
}
inline int __all_sync(unsigned int mask, int predicate) {
    return static_cast<int>(simt::detail::warp_exchange(simt::detail::WarpOp::all, mask, predicate != 0, 0, 32));
}
// Which lanes run converged is not known ahead of a rendezvous here; lanes
// that exited drop out of every warp operation, so the full mask is safe.
inline unsigned int __activemask() { return 0xffffffffu; }

// ---- min and max as CUDA overloads them (the floating-point ones ignore NaN) ----

inline int min(int a, int b) { return b < a ? b : a; }
inline int max(int a, int b) { return a < b ? b : a; }
inline unsigned int min(unsigned int a, unsigned int b) { return b < a ? b : a; }
inline unsigned int max(unsigned int a, unsigned int b) { return a < b ? b : a; }
inline long long min(long long a, long long b) { return b < a ? b : a; }
inline long long max(long long a, long long b) { return a < b ? b : a; }
inline unsigned long long min(unsigned long long a, unsigned long long b) { return b < a ? b : a; }
inline unsigned long long max(unsigned long long a, unsigned long long b) { return a < b ? b : a; }
inline float min(float a, float b) { return std::fmin(a, b); }
inline float max(float a, float b) { return std::fmax(a, b); }
inline double min(double a, double b) { return std::fmin(a, b); }
inline double max(double a, double b) { return std::fmax(a, b); }
using std::fabs;
using std::fmax;
using std::fmin;

// ---- integer intrinsics ----------------------------------------------------

inline int __popc(unsigned int x) { return __builtin_popcount(x); }
inline int __popcll(unsigned long long x) { return __builtin_popcountll(x); }
inline int __ffs(int x) { return __builtin_ffs(x); }
inline int __clz(int x) { return x == 0 ? 32 : __builtin_clz(static_cast<unsigned int>(x)); }
inline unsigned int __brev(unsigned int x) {
    unsigned int r = 0;
    for (int i = 0; i < 32; ++i) r |= ((x >> i) & 1u) << (31 - i);
    return r;
}

// ---- atomics (blocks of one launch run on several cores) --------------------

template <typename T>
inline T atomicAdd(T* address, T val) {
    if constexpr (std::is_integral_v<T>) {
        return __atomic_fetch_add(address, val, __ATOMIC_RELAXED);
    } else {
        return simt::detail::atomic_update(address, [val](T old) { return old + val; });
    }
}
template <typename T>
inline T atomicSub(T* address, T val) {
    return __atomic_fetch_sub(address, val, __ATOMIC_RELAXED);
}
template <typename T>
inline T atomicMax(T* address, T val) {
    return simt::detail::atomic_update(address, [val](T old) { return old < val ? val : old; });
}
template <typename T>
inline T atomicMin(T* address, T val) {
    return simt::detail::atomic_update(address, [val](T old) { return val < old ? val : old; });
}
template <typename T>
inline T atomicExch(T* address, T val) {
    return __atomic_exchange_n(address, val, __ATOMIC_RELAXED);
}
template <typename T>
inline T atomicCAS(T* address, T compare, T val) {
    __atomic_compare_exchange_n(address, &compare, val, false, __ATOMIC_RELAXED, __ATOMIC_RELAXED);
    return compare;
}
template <typename T>
inline T atomicOr(T* address, T val) {
    return __atomic_fetch_or(address, val, __ATOMIC_RELAXED);
}
template <typename T>
inline T atomicAnd(T* address, T val) {
    return __atomic_fetch_and(address, val, __ATOMIC_RELAXED);
}
inline void __threadfence() { __atomic_thread_fence(__ATOMIC_SEQ_CST); }

// ---- loads and math ----------------------------------------------------------

template <typename T>
inline T __ldg(const T* p) {
    return *p;
}

using std::fma;
using std::sqrt;

// The GPU's approximate reciprocal square root; the host gives the correctly
// rounded value, which is within the hardware's error bound.
inline float rsqrtf(float x) { return 1.0f / std::sqrt(x); }
inline double rsqrt(double x) { return 1.0 / std::sqrt(x); }
inline float __frsqrt_rn(float x) { return 1.0f / std::sqrt(x); }
inline float __fdividef(float a, float b) { return a / b; }
inline float __frcp_rn(float x) { return 1.0f / x; }
inline double __drcp_rn(double x) { return 1.0 / x; }
inline float __fmaf_rn(float a, float b, float c) { return std::fma(a, b, c); }
inline double __fma_rn(double a, double b, double c) { return std::fma(a, b, c); }
// 1 / sqrt(a^2 + b^2 + c^2) without overflow or underflow in the squares.
inline double rnorm3d(double a, double b, double c) { return 1.0 / std::hypot(a, b, c); }
inline float rnorm3df(float a, float b, float c) {
    return static_cast<float>(1.0 / std::hypot(double(a), double(b), double(c)));
}
inline double norm3d(double a, double b, double c) { return std::hypot(a, b, c); }

// ---- half precision (round to nearest even) ----------------------------------

struct __half {
    _Float16 value;
};
inline __half __float2half_rn(float f) { return __half{static_cast<_Float16>(f)}; }
inline __half __float2half(float f) { return __float2half_rn(f); }
inline float __half2float(__half h) { return static_cast<float>(h.value); }
inline unsigned short __half_as_ushort(__half h) {
    unsigned short u;
    std::memcpy(&u, &h, sizeof u);
    return u;
}
inline __half __ushort_as_half(unsigned short u) {
    __half h;
    std::memcpy(&h, &u, sizeof u);
    return h;
}
