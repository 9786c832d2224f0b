// Host schedules of the V-cycle kernels: the lanes of a warp as a loop, the same arithmetic and trees.
// Included by vcycle_apply.cu only.
#pragma once

#include "amg/vcycle_apply_kernels.cuh"

#if !defined(COILFIELD_CUDA)
namespace coilfield {
namespace {

// ---- host schedules ----------------------------------------------------------------
//
// Barrier-free kernels for the host build that give the bits of the warp
// kernels of vcycle_apply_kernels.cuh without emulating their shuffles. Each
// takes the arguments of its CUDA kernel and runs on the same grid with one
// thread per block, which does the rows of that CUDA block: every lane's
// share with the lanes as a loop, then the shuffle tree of the row's segment
// over an array of the lanes' values, then lane 0's epilogue.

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

}  // namespace
}  // namespace coilfield
#endif  // !COILFIELD_CUDA
