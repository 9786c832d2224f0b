// V-cycle kernels and the per-lane arithmetic they share with their host schedules.
// Included by vcycle_apply.cu only.
#pragma once

#include "amg/vcycle.hpp"

namespace coilfield {
namespace {

using Level = NativeVCycle::Level;

constexpr int kBlock = 256;
constexpr unsigned kFullWarp = 0xffffffffu;

// ---- per-lane arithmetic ------------------------------------------------------

// A load through the read-only data cache on the device, a plain load on the host.
template <typename T>
__host__ __device__ __forceinline__ T load_ro(const T* p) {
#if defined(__CUDA_ARCH__)
    return __ldg(p);
#else
    return *p;
#endif
}

__host__ __device__ __forceinline__ float to_float(float a) { return a; }
__host__ __device__ __forceinline__ float to_float(__half a) { return __half2float(a); }

// The K values of one row of a block vector.
template <int K>
struct RowValues {
    float v[K];
};

// Row i of an (m, K) block vector through the read-only path; on the device
// as one or two vector loads (every buffer of the cycle starts on a 16-byte
// boundary, so a row of K floats is aligned to its own size up to 16 bytes).
template <int K>
__host__ __device__ __forceinline__ RowValues<K> load_row_ro(const float* x, long long i) {
    const float* p = x + i * K;
    RowValues<K> r;
#if defined(__CUDA_ARCH__)
    if constexpr (K % 4 == 0) {
        for (int h = 0; h < K / 4; ++h) {
            const float4 w = __ldg(reinterpret_cast<const float4*>(p) + h);
            r.v[4 * h] = w.x;
            r.v[4 * h + 1] = w.y;
            r.v[4 * h + 2] = w.z;
            r.v[4 * h + 3] = w.w;
        }
    } else if constexpr (K == 2) {
        const float2 w = __ldg(reinterpret_cast<const float2*>(p));
        r.v[0] = w.x;
        r.v[1] = w.y;
    } else {
        r.v[0] = __ldg(p);
    }
#else
    for (int q = 0; q < K; ++q) r.v[q] = p[q];
#endif
    return r;
}

// Entry j of a sparse row times a block vector, added to a lane's chain:
// acc[q] = fma(value j, row col_idx[j] of x, acc[q]).
template <int K, typename Value>
__host__ __device__ __forceinline__ void add_entry(const int* col_idx, const Value* values, int j, const float* x,
                                                   float (&acc)[K]) {
    const float a = to_float(load_ro(values + j));
    const RowValues<K> xj = load_row_ro<K>(x, load_ro(col_idx + j));
    for (int q = 0; q < K; ++q) acc[q] = fmaf(a, xj.v[q], acc[q]);
}

// One lane's share of a sparse row times a block vector: acc[q] is the fma
// chain over entries j = begin, begin + stride, ... < end in that order.
// Lanes of the smoothing, residual and restriction kernels start at their
// lane offset and stride by the lanes per row; the prolongation runs the
// whole row with stride 1.
template <int K, typename Value>
__host__ __device__ __forceinline__ void strided_row_sum(const int* col_idx, const Value* values, int begin, int end,
                                                         int stride, const float* x, float (&acc)[K]) {
    for (int q = 0; q < K; ++q) acc[q] = 0.0f;
    for (int j = begin; j < end; j += stride) add_entry<K>(col_idx, values, j, x, acc);
}

// One lane's share of a dense row of `n` entries times a block vector:
// entries lane, lane + 32, ...
template <int K>
__host__ __device__ __forceinline__ void dense_row_sum(const float* a_row, int n, int lane, const float* x,
                                                       float (&acc)[K]) {
    for (int q = 0; q < K; ++q) acc[q] = 0.0f;
    for (int j = lane; j < n; j += 32) {
        const float a = load_ro(a_row + j);
        const RowValues<K> xj = load_row_ro<K>(x, j);
        for (int q = 0; q < K; ++q) acc[q] = fmaf(a, xj.v[q], acc[q]);
    }
}

// f - A x of one row, from the row's unscaled product sum.
__host__ __device__ __forceinline__ float residual_value(float f, float scale, float acc) { return f - scale * acc; }

// One Chebyshev step of one row: a cur + b prev + c D^-1 (f - A cur).
__host__ __device__ __forceinline__ float chebyshev_value(float a, float b, float c, float dinv, float cur, float prev,
                                                          float f, float scale, float acc) {
    const float w = c * dinv;
    const float t = fmaf(a, cur, b * prev);
    return fmaf(w, residual_value(f, scale, acc), t);
}

// The first smoothing step from a zero iterate: (coefficient D^-1) f.
__host__ __device__ __forceinline__ float jacobi_zero_value(float coefficient, float dinv, float f) {
    return (coefficient * dinv) * f;
}

// The fine iterate plus its prolongated coarse correction.
__host__ __device__ __forceinline__ float prolongated_value(float correction, float fine) { return correction + fine; }

// Sums the lanes of each WIDTH-lane segment of the warp into its lane 0 by a
// shuffle-down tree; for WIDTH 4 lane 0 ends with (a0 + a2) + (a1 + a3).
template <int K, int WIDTH>
__device__ __forceinline__ void segment_sum(float (&acc)[K]) {
    for (int q = 0; q < K; ++q)
        acc[q] = simt::halving_sum<WIDTH>(acc[q],
                                          [](float v, int off) { return __shfl_down_sync(kFullWarp, v, off, WIDTH); });
}

// Lane 0's unscaled product of packed row i with x. Rows past the end (the
// tail of the last block) join the shuffles with zero sums.
template <int K, int TPR>
__device__ __forceinline__ void packed_row_product(int n, int i, int lane, const int* row_ptr, const int* col_idx,
                                                   const __half* values, const float* x, float (&acc)[K]) {
    if (i < n) {
        strided_row_sum<K>(col_idx, values, load_ro(row_ptr + i) + lane, load_ro(row_ptr + i + 1), TPR, x, acc);
    } else {
        for (int q = 0; q < K; ++q) acc[q] = 0.0f;
    }
    segment_sum<K, TPR>(acc);
}

template <int K>
__host__ __device__ __forceinline__ void store_row(float* out, int i, const float (&acc)[K]) {
    for (int q = 0; q < K; ++q) out[static_cast<long long>(i) * K + q] = acc[q];
}

// Writes row i of the output of a smoothing step from lane 0's unscaled
// product acc of row i with cur.
template <int K>
__host__ __device__ __forceinline__ void cheby_row(int i, const float (&acc)[K], const float* row_scale,
                                                   const float* dinv, const float* f, const float* cur,
                                                   const float* prev, float a, float b, float c, float* out) {
    const float scale = load_ro(row_scale + i);
    const float d = load_ro(dinv + i);
    const RowValues<K> fi = load_row_ro<K>(f, i);
    // The whole row is read before any of it is written (out may be prev),
    // which lets the host compiler do the K columns as one vector.
    const long long base = static_cast<long long>(i) * K;
    float ci[K], pi[K], o[K];
    for (int q = 0; q < K; ++q) {
        ci[q] = cur[base + q];
        pi[q] = prev[base + q];
    }
    for (int q = 0; q < K; ++q) o[q] = chebyshev_value(a, b, c, d, ci[q], pi[q], fi.v[q], scale, acc[q]);
    for (int q = 0; q < K; ++q) out[base + q] = o[q];
}

// Writes row i of f - A x from lane 0's unscaled product acc of row i with x.
template <int K>
__host__ __device__ __forceinline__ void residual_row(int i, const float (&acc)[K], const float* row_scale,
                                                      const float* f, float* out) {
    const float scale = load_ro(row_scale + i);
    const RowValues<K> fi = load_row_ro<K>(f, i);
    float o[K];
    for (int q = 0; q < K; ++q) o[q] = residual_value(fi.v[q], scale, acc[q]);
    store_row<K>(out, i, o);
}

// Row i of fine += P coarse: the row's fma chain in order, then the addition.
template <int K>
__host__ __device__ __forceinline__ void prolongate_row(int i, const int* p_row_ptr, const int* p_col_idx,
                                                        const float* p_values, const float* coarse, float* fine) {
    float acc[K];
    strided_row_sum<K>(p_col_idx, p_values, load_ro(p_row_ptr + i), load_ro(p_row_ptr + i + 1), 1, coarse, acc);
    const long long base = static_cast<long long>(i) * K;
    float o[K];
    for (int q = 0; q < K; ++q) o[q] = prolongated_value(acc[q], fine[base + q]);
    for (int q = 0; q < K; ++q) fine[base + q] = o[q];
}

__device__ __forceinline__ long long global_thread() {
    return static_cast<long long>(blockIdx.x) * blockDim.x + threadIdx.x;
}

// ---- kernels --------------------------------------------------------------------

// out = (coefficient D^-1) f, elementwise over the n*K entries.
template <int K>
__global__ void __launch_bounds__(kBlock)
    vc_jacobi_zero_kernel(unsigned long long count, const float* dinv, const float* f, float coefficient, float* out) {
    const unsigned long long t = static_cast<unsigned long long>(global_thread());
    if (t >= count) return;
    out[t] = jacobi_zero_value(coefficient, load_ro(dinv + t / K), load_ro(f + t));
}

// out = a cur + b prev + c D^-1 (f - A cur), TPR lanes per row. `out` may be
// `prev` (each thread reads its own entry before writing it) but never
// `cur`, which every row reads through the matrix product.
template <int K, int TPR>
__global__ void __launch_bounds__(kBlock)
    vc_cheby_step_kernel(int n, const int* row_ptr, const int* col_idx, const __half* values, const float* row_scale,
                         const float* dinv, const float* f, const float* cur, const float* prev, float a, float b,
                         float c, float* out) {
    const int i = static_cast<int>(global_thread() / TPR);
    const int lane = threadIdx.x % TPR;
    float acc[K];
    packed_row_product<K, TPR>(n, i, lane, row_ptr, col_idx, values, cur, acc);
    if (i >= n || lane != 0) return;
    cheby_row<K>(i, acc, row_scale, dinv, f, cur, prev, a, b, c, out);
}

// out = f - A x, TPR lanes per row.
template <int K, int TPR>
__global__ void __launch_bounds__(kBlock)
    vc_residual_kernel(int n, const int* row_ptr, const int* col_idx, const __half* values, const float* row_scale,
                       const float* x, const float* f, float* out) {
    const int i = static_cast<int>(global_thread() / TPR);
    const int lane = threadIdx.x % TPR;
    float acc[K];
    packed_row_product<K, TPR>(n, i, lane, row_ptr, col_idx, values, x, acc);
    if (i >= n || lane != 0) return;
    residual_row<K>(i, acc, row_scale, f, out);
}

// coarse = R fine, one warp per coarse row (whole warps leave together).
template <int K>
__global__ void __launch_bounds__(kBlock) vc_restrict_kernel(int n_coarse, const int* r_row_ptr, const int* r_col_idx,
                                                             const float* r_values, const float* fine, float* coarse) {
    const int i = static_cast<int>(global_thread() / 32);
    const int lane = threadIdx.x % 32;
    if (i >= n_coarse) return;
    float acc[K];
    strided_row_sum<K>(r_col_idx, r_values, load_ro(r_row_ptr + i) + lane, load_ro(r_row_ptr + i + 1), 32, fine, acc);
    segment_sum<K, 32>(acc);
    if (lane == 0) store_row<K>(coarse, i, acc);
}

// fine += P coarse, one thread per fine row.
template <typename Items, int K>
SIMT_HOST_SCHEDULE __global__ void __launch_bounds__(kBlock)
    vc_prolongate_kernel(int n, const int* p_row_ptr, const int* p_col_idx, const float* p_values, const float* coarse,
                         float* fine) {
    Items::for_each(n, [&](long long i) {
        prolongate_row<K>(static_cast<int>(i), p_row_ptr, p_col_idx, p_values, coarse, fine);
    });
}

// out = Ainv in with the dense row-major coarse inverse, one warp per row.
template <int K>
__global__ void __launch_bounds__(kBlock)
    vc_coarse_gemv_kernel(int coarse_n, const float* ainv, const float* in, float* out) {
    const int i = static_cast<int>(global_thread() / 32);
    const int lane = threadIdx.x % 32;
    if (i >= coarse_n) return;
    float acc[K];
    dense_row_sum<K>(ainv + static_cast<long long>(i) * coarse_n, coarse_n, lane, in, acc);
    segment_sum<K, 32>(acc);
    if (lane == 0) store_row<K>(out, i, acc);
}

}  // namespace
}  // namespace coilfield
