// Host schedules of the block CG kernels: the lanes of a warp as a loop, the same arithmetic and trees.
// Included by block_cg.cu only.
#pragma once

#include "solver/block_cg_kernels.cuh"

#if !defined(COILFIELD_CUDA)
namespace coilfield {
namespace {

// ---- host schedules ------------------------------------------------------------------
//
// Barrier-free kernels for the host build that give the bits of the kernels
// of block_cg_kernels.cuh without emulating their shuffles and barriers. Each
// takes the arguments of its CUDA kernel and runs on the same grid with one
// thread per block, which does the work of all the threads of that CUDA
// block: the same per-lane or per-thread arithmetic, with the lanes as a
// loop, and then the same combination tree over an array of the lanes' values.

// The rows of one CUDA block of the eight-lane product. It is also the host
// schedule of the column-lane product (K = 4, 8), whose accumulator m takes
// the nonzeros lane m takes here, in the same order and with the same tree.
// Each nonzero is read once for all K columns; lanes past the row's length
// hold +0.0 and are left out (simt::segment_tree_sum).
template <int K>
SIMT_HOST_SCHEDULE __global__ void bcsrmv_f64_host_kernel(int n, const int* __restrict__ row_ptr,
                                                          const int* __restrict__ col_idx,
                                                          const double* __restrict__ values,
                                                          const double* __restrict__ X, double* __restrict__ Y) {
    const simt::HostRows rows = simt::host_block_rows(n, kBlock / kLanesPerRow);
    for (long long row = rows.first; row < rows.last; ++row) {
        double y[K];
        simt::segment_tree_sum<kLanesPerRow>(
            row_ptr[row + 1] - row_ptr[row],
            [&](int lane, double(&part)[K]) {
                for (int c = 0; c < K; ++c) part[c] = 0.0;
                lane_row_partials<K>(row, lane, row_ptr, col_idx, values, X, part);
            },
            y);
        store_row<K>(Y, row, y);
    }
}

// Stage 1 of a reduction for the 256 threads of CUDA block blockIdx.x:
// row(i, acc[t]) for every row i thread t visits (for_each_thread_row), each
// thread's rows in the same order, then bcg_block_reduce_cols' tree: the
// 32-lane shuffle tree of each warp and the warp sums in warp order.
template <int K, typename Row>
__device__ __forceinline__ void host_block_partials(int n, Row row, double* __restrict__ partials) {
    double acc[kBlock][K] = {};
    const long long stride = static_cast<long long>(gridDim.x) * kBlock;
    const long long first = static_cast<long long>(blockIdx.x) * kBlock;
    for (int s = 0; s < kRowsPerThread; ++s) {
        for (int t = 0; t < kBlock; ++t) {
            const long long i = first + t + s * stride;
            if (i >= n) break;
            row(i, acc[t]);
        }
    }
    double warp_sums[kWarps * K];
    for (int w = 0; w < kWarps; ++w) {
        for (int c = 0; c < K; ++c) {
            double lanes[32];
            for (int lane = 0; lane < 32; ++lane) lanes[lane] = acc[w * 32 + lane][c];
            warp_sums[w * K + c] = simt::shuffle_down_tree<32>(lanes);
        }
    }
    for (int c = 0; c < K; ++c)
        partials[static_cast<long long>(c) * gridDim.x + blockIdx.x] = sum_in_warp_order<K>(warp_sums, c);
}

template <int K, bool Dot>
SIMT_HOST_SCHEDULE __global__ void bcg_partials_host_kernel(int n, const double* __restrict__ A,
                                                            const double* __restrict__ B,
                                                            double* __restrict__ partials) {
    host_block_partials<K>(
        n, [&](long long i, double(&acc)[K]) { dot_at<K, Dot>(A, B, i, acc); }, partials);
}

template <int K>
SIMT_HOST_SCHEDULE __global__ void bcg_cast_dot_host_kernel(int n, const float* __restrict__ ZF,
                                                            const double* __restrict__ R,
                                                            double* __restrict__ partials) {
    host_block_partials<K>(
        n, [&](long long i, double(&acc)[K]) { cast_dot_at<K>(ZF, R, i, acc); }, partials);
}

template <int K>
SIMT_HOST_SCHEDULE __global__ void bcg_update_xr_host_kernel(int n, const double* __restrict__ alpha,
                                                             const double* __restrict__ neg_alpha,
                                                             const double* __restrict__ P,
                                                             const double* __restrict__ AP, double* __restrict__ X,
                                                             double* __restrict__ R, float* __restrict__ RF,
                                                             double* __restrict__ partials) {
    double a[K], na[K];
    load_scalars<K>(alpha, a);
    load_scalars<K>(neg_alpha, na);
    host_block_partials<K>(
        n, [&](long long i, double(&acc)[K]) { update_xr_at<K>(a, na, P, AP, X, R, RF, i, acc); }, partials);
}

// block_sum_partials of one column: the 256 thread sums, then the same
// pairwise tree (at step s thread t < s adds v[t + s], as lane t does in a
// shuffle-down by s).
__device__ inline double host_sum_partials(const double* __restrict__ column, int P) {
    double v[kBlock];
    for (int t = 0; t < kBlock; ++t) v[t] = thread_sum_partials(column, P, t);
    return simt::shuffle_down_tree<kBlock>(v);
}

SIMT_HOST_SCHEDULE __global__ void bcg_reduce_host_kernel(const double* __restrict__ partials, int P,
                                                          double* __restrict__ out) {
    const int c = blockIdx.x;
    out[c] = host_sum_partials(partials + static_cast<long long>(c) * P, P);
}

SIMT_HOST_SCHEDULE __global__ void bcg_reduce_beta_host_kernel(const double* __restrict__ partials, int P,
                                                               const double* __restrict__ done, double* __restrict__ rz,
                                                               double* __restrict__ beta) {
    const int c = blockIdx.x;
    store_beta(c, host_sum_partials(partials + static_cast<long long>(c) * P, P), done, rz, beta);
}

}  // namespace
}  // namespace coilfield
#endif  // !COILFIELD_CUDA
