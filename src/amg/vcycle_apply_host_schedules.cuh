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

// Lane 0's sums of a sparse row shared by WIDTH lanes, lane l summing
// entries begin + l, begin + l + WIDTH, ... < end, after the segment's tree.
template <int K, int WIDTH, typename Value>
__forceinline__ void lanes_row_sum(const int* col_idx, const Value* values, int begin, int end, const float* x,
                                   float (&acc)[K]) {
    if constexpr (WIDTH == 4) {
        // Four lanes, the rows of the finest levels: the lanes advance
        // together, a round of four consecutive entries at a time, in four
        // accumulators of their own, so that their chains overlap; each
        // lane's chain keeps its order, and a lane without entries keeps
        // +0.0. Then the tree of four lanes, (l0 + l2) + (l1 + l3).
        float l0[K] = {}, l1[K] = {}, l2[K] = {}, l3[K] = {};
        int j = begin;
        for (; j + 4 <= end; j += 4) {
            add_entry<K>(col_idx, values, j, x, l0);
            add_entry<K>(col_idx, values, j + 1, x, l1);
            add_entry<K>(col_idx, values, j + 2, x, l2);
            add_entry<K>(col_idx, values, j + 3, x, l3);
        }
        if (j < end) add_entry<K>(col_idx, values, j, x, l0);
        if (j + 1 < end) add_entry<K>(col_idx, values, j + 1, x, l1);
        if (j + 2 < end) add_entry<K>(col_idx, values, j + 2, x, l2);
        for (int q = 0; q < K; ++q) acc[q] = (l0[q] + l2[q]) + (l1[q] + l3[q]);
    } else {
        simt::segment_tree_sum<WIDTH>(
            end - begin,
            [&](int lane, float(&part)[K]) { strided_row_sum<K>(col_idx, values, begin + lane, end, WIDTH, x, part); },
            acc);
    }
}

template <int K, int TPR>
SIMT_HOST_SCHEDULE __global__ void vc_cheby_step_host_kernel(int n, const int* row_ptr, const int* col_idx,
                                                             const __half* values, const float* row_scale,
                                                             const float* dinv, const float* f, const float* cur,
                                                             const float* prev, float a, float b, float c, float* out) {
    const simt::HostRows rows = simt::host_block_rows(n, kBlock / TPR);
    for (int i = static_cast<int>(rows.first); i < rows.last; ++i) {
        float acc[K];
        lanes_row_sum<K, TPR>(col_idx, values, load_ro(row_ptr + i), load_ro(row_ptr + i + 1), cur, acc);
        cheby_row<K>(i, acc, row_scale, dinv, f, cur, prev, a, b, c, out);
    }
}

template <int K, int TPR>
SIMT_HOST_SCHEDULE __global__ void vc_residual_host_kernel(int n, const int* row_ptr, const int* col_idx,
                                                           const __half* values, const float* row_scale, const float* x,
                                                           const float* f, float* out) {
    const simt::HostRows rows = simt::host_block_rows(n, kBlock / TPR);
    for (int i = static_cast<int>(rows.first); i < rows.last; ++i) {
        float acc[K];
        lanes_row_sum<K, TPR>(col_idx, values, load_ro(row_ptr + i), load_ro(row_ptr + i + 1), x, acc);
        residual_row<K>(i, acc, row_scale, f, out);
    }
}

template <int K>
SIMT_HOST_SCHEDULE __global__ void vc_restrict_host_kernel(int n_coarse, const int* r_row_ptr, const int* r_col_idx,
                                                           const float* r_values, const float* fine, float* coarse) {
    const simt::HostRows rows = simt::host_block_rows(n_coarse, kBlock / 32);
    for (int i = static_cast<int>(rows.first); i < rows.last; ++i) {
        float acc[K];
        lanes_row_sum<K, 32>(r_col_idx, r_values, load_ro(r_row_ptr + i), load_ro(r_row_ptr + i + 1), fine, acc);
        store_row<K>(coarse, i, acc);
    }
}

template <int K>
SIMT_HOST_SCHEDULE __global__ void vc_coarse_gemv_host_kernel(int coarse_n, const float* ainv, const float* in,
                                                              float* out) {
    const simt::HostRows rows = simt::host_block_rows(coarse_n, kBlock / 32);
    for (int i = static_cast<int>(rows.first); i < rows.last; ++i) {
        const float* a_row = ainv + static_cast<long long>(i) * coarse_n;
        float acc[K];
        simt::segment_tree_sum<32>(
            coarse_n, [&](int lane, float(&part)[K]) { dense_row_sum<K>(a_row, coarse_n, lane, in, part); }, acc);
        store_row<K>(out, i, acc);
    }
}

// ---- row-wise kernels ------------------------------------------------------------
//
// Kernels whose threads each own a row or an element need no tree; their host
// schedules only take many rows per block (simt::host_block_rows) and loop.

// count = n K elements, so n rows of K.
template <int K>
SIMT_HOST_SCHEDULE __global__ void vc_jacobi_zero_host_kernel(unsigned long long count, const float* dinv,
                                                              const float* f, float coefficient, float* out) {
    const simt::HostRows rows = simt::host_block_rows(static_cast<long long>(count / K));
    for (long long i = rows.first; i < rows.last; ++i) {
        const float d = load_ro(dinv + i);
        const RowValues<K> fi = load_row_ro<K>(f, i);
        float o[K];
        for (int q = 0; q < K; ++q) o[q] = jacobi_zero_value(coefficient, d, fi.v[q]);
        store_row<K>(out, static_cast<int>(i), o);
    }
}

}  // namespace
}  // namespace coilfield
#endif  // !COILFIELD_CUDA
