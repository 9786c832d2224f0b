// NativeVCycle application: one V-cycle z = M^-1 v over K row-major columns.
// Chebyshev smoothing over the half-precision level matrices, restriction
// with R, the dense coarse inverse, prolongation with P. Everything here only
// enqueues kernels on the caller's stream (no allocation, synchronisation,
// host copy or status check), so an application can be captured in a graph.
//
// Each column is computed with exactly the operations of the single-column
// cycle, so column q of a block application equals `apply` of column q.
#include <stdexcept>
#include <type_traits>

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

// One lane's share of a sparse row times a block vector: acc[q] is the fma
// chain over entries j = begin, begin + stride, ... < end in that order.
// Lanes of the smoothing, residual and restriction kernels start at their
// lane offset and stride by the lanes per row; the prolongation runs the
// whole row with stride 1.
template <int K, typename Value>
__host__ __device__ __forceinline__ void strided_row_sum(const int* col_idx, const Value* values, int begin, int end,
                                                         int stride, const float* x, float (&acc)[K]) {
    for (int q = 0; q < K; ++q) acc[q] = 0.0f;
    for (int j = begin; j < end; j += stride) {
        const float a = to_float(load_ro(values + j));
        const RowValues<K> xj = load_row_ro<K>(x, load_ro(col_idx + j));
        for (int q = 0; q < K; ++q) acc[q] = fmaf(a, xj.v[q], acc[q]);
    }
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
__host__ __device__ __forceinline__ float chebyshev_value(float a, float b, float c, float dinv, float cur,
                                                          float prev, float f, float scale, float acc) {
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

// Writes row i of the output of a smoothing step from lane 0's unscaled
// product acc of row i with cur.
template <int K>
__host__ __device__ __forceinline__ void cheby_row(int i, const float (&acc)[K], const float* row_scale,
                                                   const float* dinv, const float* f, const float* cur,
                                                   const float* prev, float a, float b, float c, float* out) {
    const float scale = load_ro(row_scale + i);
    const float d = load_ro(dinv + i);
    const RowValues<K> fi = load_row_ro<K>(f, i);
    const long long base = static_cast<long long>(i) * K;
    for (int q = 0; q < K; ++q)
        out[base + q] = chebyshev_value(a, b, c, d, cur[base + q], prev[base + q], fi.v[q], scale, acc[q]);
}

// Writes row i of f - A x from lane 0's unscaled product acc of row i with x.
template <int K>
__host__ __device__ __forceinline__ void residual_row(int i, const float (&acc)[K], const float* row_scale,
                                                      const float* f, float* out) {
    const float scale = load_ro(row_scale + i);
    const RowValues<K> fi = load_row_ro<K>(f, i);
    const long long base = static_cast<long long>(i) * K;
    for (int q = 0; q < K; ++q) out[base + q] = residual_value(fi.v[q], scale, acc[q]);
}

template <int K>
__host__ __device__ __forceinline__ void store_row(float* out, int i, const float (&acc)[K]) {
    for (int q = 0; q < K; ++q) out[static_cast<long long>(i) * K + q] = acc[q];
}

__device__ __forceinline__ long long global_thread() {
    return static_cast<long long>(blockIdx.x) * blockDim.x + threadIdx.x;
}

// ---- kernels --------------------------------------------------------------------

// out = (coefficient D^-1) f, elementwise over the n*K entries.
template <int K>
__global__ void __launch_bounds__(kBlock) vc_jacobi_zero_kernel(unsigned long long count, const float* dinv,
                                                                const float* f, float coefficient, float* out) {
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
template <int K>
__global__ void __launch_bounds__(kBlock) vc_prolongate_kernel(int n, const int* p_row_ptr, const int* p_col_idx,
                                                               const float* p_values, const float* coarse,
                                                               float* fine) {
    const long long g = global_thread();
    if (g >= n) return;
    const int i = static_cast<int>(g);
    float acc[K];
    strided_row_sum<K>(p_col_idx, p_values, load_ro(p_row_ptr + i), load_ro(p_row_ptr + i + 1), 1, coarse, acc);
    const long long base = static_cast<long long>(i) * K;
    for (int q = 0; q < K; ++q) fine[base + q] = prolongated_value(acc[q], fine[base + q]);
}

// out = Ainv in with the dense row-major coarse inverse, one warp per row.
template <int K>
__global__ void __launch_bounds__(kBlock) vc_coarse_gemv_kernel(int coarse_n, const float* ainv, const float* in,
                                                                float* out) {
    const int i = static_cast<int>(global_thread() / 32);
    const int lane = threadIdx.x % 32;
    if (i >= coarse_n) return;
    float acc[K];
    dense_row_sum<K>(ainv + static_cast<long long>(i) * coarse_n, coarse_n, lane, in, acc);
    segment_sum<K, 32>(acc);
    if (lane == 0) store_row<K>(out, i, acc);
}

#if !defined(COILFIELD_CUDA)
// ---- host schedules ----------------------------------------------------------------
//
// Barrier-free kernels for the host build that give the bits of the warp
// kernels above without emulating their shuffles. Each takes the arguments
// of its CUDA kernel and runs on the same grid with one thread per block,
// which does the rows of that CUDA block: every lane's share with the lanes
// as a loop, then the shuffle tree of the row's segment over an array of the
// lanes' values, then lane 0's epilogue.

// The rows [first, last) of a CUDA block of 256 threads, `lanes` threads per row.
struct BlockRows {
    int first, last;
};

inline BlockRows block_rows(int n, int lanes) {
    const long long first = static_cast<long long>(blockIdx.x) * (kBlock / lanes);
    const long long last = first + kBlock / lanes;
    return {static_cast<int>(first), static_cast<int>(last < n ? last : n)};
}

// Lane 0's sums after the shuffle tree of a WIDTH-lane segment, where
// share(l, part) gives lane l's partial sums.
template <int K, int WIDTH, typename Share>
__forceinline__ void segment_sum_of_lanes(Share share, float (&acc)[K]) {
    float lanes[K][WIDTH];
    for (int lane = 0; lane < WIDTH; ++lane) {
        float part[K];
        share(lane, part);
        for (int q = 0; q < K; ++q) lanes[q][lane] = part[q];
    }
    for (int q = 0; q < K; ++q) acc[q] = simt::shuffle_down_tree<WIDTH>(lanes[q]);
}

// The same for a sparse row shared by WIDTH lanes, lane l summing entries
// begin + l, begin + l + WIDTH, ... < end.
template <int K, int WIDTH, typename Value>
__forceinline__ void lanes_row_sum(const int* col_idx, const Value* values, int begin, int end, const float* x,
                                   float (&acc)[K]) {
    segment_sum_of_lanes<K, WIDTH>(
        [&](int lane, float(&part)[K]) { strided_row_sum<K>(col_idx, values, begin + lane, end, WIDTH, x, part); },
        acc);
}

template <int K, int TPR>
SIMT_HOST_SCHEDULE __global__ void vc_cheby_step_host_kernel(int n, const int* row_ptr, const int* col_idx,
                                                             const __half* values, const float* row_scale,
                                                             const float* dinv, const float* f, const float* cur,
                                                             const float* prev, float a, float b, float c, float* out) {
    const BlockRows rows = block_rows(n, TPR);
    for (int i = rows.first; i < rows.last; ++i) {
        float acc[K];
        lanes_row_sum<K, TPR>(col_idx, values, load_ro(row_ptr + i), load_ro(row_ptr + i + 1), cur, acc);
        cheby_row<K>(i, acc, row_scale, dinv, f, cur, prev, a, b, c, out);
    }
}

template <int K, int TPR>
SIMT_HOST_SCHEDULE __global__ void vc_residual_host_kernel(int n, const int* row_ptr, const int* col_idx,
                                                           const __half* values, const float* row_scale, const float* x,
                                                           const float* f, float* out) {
    const BlockRows rows = block_rows(n, TPR);
    for (int i = rows.first; i < rows.last; ++i) {
        float acc[K];
        lanes_row_sum<K, TPR>(col_idx, values, load_ro(row_ptr + i), load_ro(row_ptr + i + 1), x, acc);
        residual_row<K>(i, acc, row_scale, f, out);
    }
}

template <int K>
SIMT_HOST_SCHEDULE __global__ void vc_restrict_host_kernel(int n_coarse, const int* r_row_ptr, const int* r_col_idx,
                                                           const float* r_values, const float* fine, float* coarse) {
    const BlockRows rows = block_rows(n_coarse, 32);
    for (int i = rows.first; i < rows.last; ++i) {
        float acc[K];
        lanes_row_sum<K, 32>(r_col_idx, r_values, load_ro(r_row_ptr + i), load_ro(r_row_ptr + i + 1), fine, acc);
        store_row<K>(coarse, i, acc);
    }
}

template <int K>
SIMT_HOST_SCHEDULE __global__ void vc_coarse_gemv_host_kernel(int coarse_n, const float* ainv, const float* in,
                                                              float* out) {
    const BlockRows rows = block_rows(coarse_n, 32);
    for (int i = rows.first; i < rows.last; ++i) {
        const float* a_row = ainv + static_cast<long long>(i) * coarse_n;
        float acc[K];
        segment_sum_of_lanes<K, 32>(
            [&](int lane, float(&part)[K]) { dense_row_sum<K>(a_row, coarse_n, lane, in, part); }, acc);
        store_row<K>(out, i, acc);
    }
}
#endif  // !COILFIELD_CUDA

// ---- launchers --------------------------------------------------------------------

dim3 grid_for(long long threads) { return dim3(static_cast<unsigned>(simt::ceil_div(threads, kBlock))); }

// Calls `launch` with the level's threads per row as a compile-time constant.
template <typename Launch>
void with_threads_per_row(int threads_per_row, Launch&& launch) {
    switch (threads_per_row) {
        case 4: return launch(std::integral_constant<int, 4>{});
        case 8: return launch(std::integral_constant<int, 8>{});
        case 16: return launch(std::integral_constant<int, 16>{});
        case 32: return launch(std::integral_constant<int, 32>{});
    }
    throw std::invalid_argument("V-cycle threads-per-row must be one of {4, 8, 16, 32}");
}

template <int K>
void jacobi_zero(const Level& level, const float* f, float coefficient, float* out, cudaStream_t stream) {
    if (level.n < 1) return;
    const unsigned long long count = static_cast<unsigned long long>(level.n) * K;
    simt::launch(vc_jacobi_zero_kernel<K>, grid_for(static_cast<long long>(count)), dim3(kBlock), 0, stream, count,
                 level.dinv.get(), f, coefficient, out);
}

template <int K>
void cheby_step(const Level& level, const float* f, const float* cur, const float* prev, float a, float b, float c,
                float* out, cudaStream_t stream) {
    if (level.n < 1) return;
    with_threads_per_row(level.threads_per_row, [&](auto tpr) {
        constexpr int TPR = decltype(tpr)::value;
        const dim3 grid = grid_for(static_cast<long long>(level.n) * TPR);
        SIMT_LAUNCH_SCHEDULED((vc_cheby_step_kernel<K, TPR>), (vc_cheby_step_host_kernel<K, TPR>),
                              simt::LaunchShape(grid, dim3(kBlock)), simt::host_shape(grid), stream, level.n,
                              level.row_ptr.get(), level.col_idx.get(), level.values.get(), level.row_scale.get(),
                              level.dinv.get(), f, cur, prev, a, b, c, out);
    });
}

template <int K>
void residual(const Level& level, const float* x, const float* f, float* out, cudaStream_t stream) {
    if (level.n < 1) return;
    with_threads_per_row(level.threads_per_row, [&](auto tpr) {
        constexpr int TPR = decltype(tpr)::value;
        const dim3 grid = grid_for(static_cast<long long>(level.n) * TPR);
        SIMT_LAUNCH_SCHEDULED((vc_residual_kernel<K, TPR>), (vc_residual_host_kernel<K, TPR>),
                              simt::LaunchShape(grid, dim3(kBlock)), simt::host_shape(grid), stream, level.n,
                              level.row_ptr.get(), level.col_idx.get(), level.values.get(), level.row_scale.get(), x, f,
                              out);
    });
}

template <int K>
void restrict_residual(const Level& level, const float* fine, float* coarse, cudaStream_t stream) {
    if (level.n_coarse < 1) return;
    const dim3 grid = grid_for(static_cast<long long>(level.n_coarse) * 32);
    SIMT_LAUNCH_SCHEDULED(vc_restrict_kernel<K>, vc_restrict_host_kernel<K>, simt::LaunchShape(grid, dim3(kBlock)),
                          simt::host_shape(grid), stream, level.n_coarse, level.r_row_ptr.get(), level.r_col_idx.get(),
                          level.r_values.get(), fine, coarse);
}

template <int K>
void prolongate(const Level& level, const float* coarse, float* fine, cudaStream_t stream) {
    if (level.n < 1) return;
    simt::launch(vc_prolongate_kernel<K>, grid_for(level.n), dim3(kBlock), 0, stream, level.n,
                 level.p_row_ptr.get(), level.p_col_idx.get(), level.p_values.get(), coarse, fine);
}

template <int K>
void coarse_solve(int coarse_n, const float* ainv, const float* in, float* out, cudaStream_t stream) {
    if (coarse_n < 1) return;
    const dim3 grid = grid_for(static_cast<long long>(coarse_n) * 32);
    SIMT_LAUNCH_SCHEDULED(vc_coarse_gemv_kernel<K>, vc_coarse_gemv_host_kernel<K>,
                          simt::LaunchShape(grid, dim3(kBlock)), simt::host_shape(grid), stream, coarse_n, ainv, in,
                          out);
}

// ---- the cycle ----------------------------------------------------------------------

// A level's right-hand side, iterate and residual for width K; the residual
// buffer is also the smoother's second iterate.
struct Work {
    float* b;
    float* x;
    float* r;
};

template <int K>
Work work_of(const Level& level) {
    if constexpr (K == 1) {
        return {level.b.get(), level.x.get(), level.r.get()};
    } else {
        return {level.bk.get(), level.xk.get(), level.rk.get()};
    }
}

struct Chebyshev {
    int degree;
    const float* a;
    const float* b;
    const float* c;
};

// `degree` steps from a zero initial guess. The two iterate buffers
// alternate, the oldest overwritten in place, and the first output is chosen
// so that the last step lands in w.x.
template <int K>
void pre_smooth(const Level& level, const Chebyshev& ch, const float* f, const Work& w, cudaStream_t stream) {
    float* const even = ch.degree % 2 == 1 ? w.x : w.r;  // outputs of steps 0, 2, 4, ...
    float* const odd = ch.degree % 2 == 1 ? w.r : w.x;
    jacobi_zero<K>(level, f, ch.a[0], even, stream);
    const float* cur = even;
    const float* prev = even;  // no predecessor at step 1: its b term is zero
    for (int k = 1; k < ch.degree; ++k) {
        float* const out = k % 2 == 1 ? odd : even;
        cheby_step<K>(level, f, cur, prev, ch.a[k], k == 1 ? 0.0f : ch.b[k], ch.c[k], out, stream);
        prev = cur;
        cur = out;
    }
}

// `degree` steps from x_0 = w.x; the last one writes `final_out` when given
// (the caller's z on the finest level). Returns the buffer of the result.
template <int K>
const float* post_smooth(const Level& level, const Chebyshev& ch, const float* f, const Work& w, float* final_out,
                         cudaStream_t stream) {
    auto output = [&](int k, float* own) { return final_out && k == ch.degree - 1 ? final_out : own; };
    // x_1 = x_0 + a_0 D^-1 (f - A x_0)
    float* out = output(0, w.r);
    cheby_step<K>(level, f, w.x, w.x, 1.0f, 0.0f, ch.a[0], out, stream);
    const float* cur = out;
    const float* prev = w.x;
    for (int k = 1; k < ch.degree; ++k) {
        out = output(k, k % 2 == 1 ? w.x : w.r);
        cheby_step<K>(level, f, cur, prev, ch.a[k], ch.b[k], ch.c[k], out, stream);
        prev = cur;
        cur = out;
    }
    return cur;
}

}  // namespace

template <int K>
void NativeVCycle::run_cycle(const float* v, float* z, cudaStream_t stream) {
    float* const coarse_rhs = K == 1 ? coarse_b.get() : coarse_bk.get();
    float* const coarse_sol = K == 1 ? coarse_x.get() : coarse_xk.get();
    if (levels.empty()) {
        coarse_solve<K>(coarse_n, coarse_ainv.get(), v, z, stream);
        return;
    }
    const Chebyshev ch{degree, cheb_a, cheb_b, cheb_c};
    const int n_lv = static_cast<int>(levels.size());
    // Down: smooth from zero, restrict the residual to the next level.
    for (int i = 0; i < n_lv; ++i) {
        const Level& level = levels[i];
        const Work w = work_of<K>(level);
        const float* f = i == 0 ? v : w.b;
        pre_smooth<K>(level, ch, f, w, stream);
        residual<K>(level, w.x, f, w.r, stream);  // r = f - A x
        float* const next = i + 1 < n_lv ? work_of<K>(levels[i + 1]).b : coarse_rhs;
        restrict_residual<K>(level, w.r, next, stream);  // next = R r
    }
    coarse_solve<K>(coarse_n, coarse_ainv.get(), coarse_rhs, coarse_sol, stream);  // exact coarse solve
    // Up: add the prolongated correction, smooth from there.
    const float* correction = coarse_sol;
    for (int i = n_lv - 1; i >= 0; --i) {
        const Level& level = levels[i];
        const Work w = work_of<K>(level);
        const float* f = i == 0 ? v : w.b;
        prolongate<K>(level, correction, w.x, stream);  // x += P c
        correction = post_smooth<K>(level, ch, f, w, i == 0 ? z : nullptr, stream);
    }
}

void NativeVCycle::apply(int n, const float* v, float* z, cudaStream_t stream) {
    check_ready(n, "apply");
    run_cycle<1>(v, z, stream);
}

void NativeVCycle::apply_block(int n, int k, const float* V, float* Z, cudaStream_t stream) {
    check_ready(n, "apply_block");
    if (k != 1 && k != 2 && k != 4 && k != 8) throw std::invalid_argument("V-cycle block apply supports k in {2, 4, 8}");
    ensure_block_buffers(k);
    switch (k) {
        case 1: return run_cycle<1>(V, Z, stream);
        case 2: return run_cycle<2>(V, Z, stream);
        case 4: return run_cycle<4>(V, Z, stream);
        default: return run_cycle<8>(V, Z, stream);
    }
}

}  // namespace coilfield
