// Double-precision block kernels of the conjugate-gradient solvers: sparse
// matrix times a block of columns, per-column reductions, the fused
// solution/residual update, the search-direction update, step lengths,
// convergence flags and element-wise conversions.
//
// Two properties hold for every operation and the solvers rely on both:
//  - reductions are deterministic: the partition of rows onto threads depends
//    on n only, every sum has a fixed order, nothing uses atomics;
//  - column c of a k-wide result is bitwise equal to the k = 1 result on
//    column c alone, because each column goes through exactly the operations
//    of a single column, whatever k is.
#include <stdexcept>
#include <type_traits>
#include "module/block_sizes.hpp"
#include "solver/block_cg.hpp"
#include "solver/block_cg_host_schedules.cuh"
#include "solver/block_cg_kernels.cuh"

namespace coilfield {
namespace {

// ---- host side -----------------------------------------------------------------------

// Calls f(std::integral_constant<int, k>{}) for a block width k; any other
// width is refused before anything is launched.
template <typename F>
void dispatch_width(int k, F&& f) {
    if (!with_block_size(k, f)) throw std::invalid_argument("block CG supports k in {1, 2, 4, 8}");
}

// Stage 1 of a reduction on P blocks; skipped for n <= 0, where the sum is
// empty and stage 2 (which reads no partial then) yields 0.0. Returns P.
template <typename Stage1>
int launch_stage1(int n, Stage1 stage1) {
    const int P = bcg_partials_blocks(n);
    if (P > 0) stage1(dim3(P));
    return P;
}

// The stage-1 kernels on `grid`. In the host build, while host schedules are
// on, each of these launchers runs the host schedule of its kernel instead.

template <int K, bool Dot>
void launch_partials(dim3 grid, int n, const double* A, const double* B, double* partials, cudaStream_t stream) {
    SIMT_LAUNCH_SCHEDULED((bcg_partials_kernel<K, Dot>), (bcg_partials_host_kernel<K, Dot>),
                          simt::LaunchShape(grid, dim3(kBlock)), simt::host_shape(grid), stream, n, A, B, partials);
}

template <int K>
void launch_update_xr(dim3 grid, int n, const double* alpha, const double* neg_alpha, const double* P, const double* AP,
                      double* X, double* R, float* RF, double* partials, cudaStream_t stream) {
    SIMT_LAUNCH_SCHEDULED(bcg_update_xr_kernel<K>, bcg_update_xr_host_kernel<K>, simt::LaunchShape(grid, dim3(kBlock)),
                          simt::host_shape(grid), stream, n, alpha, neg_alpha, P, AP, X, R, RF, partials);
}

template <int K>
void launch_cast_dot(dim3 grid, int n, const float* ZF, const double* R, double* partials, cudaStream_t stream) {
    SIMT_LAUNCH_SCHEDULED(bcg_cast_dot_kernel<K>, bcg_cast_dot_host_kernel<K>, simt::LaunchShape(grid, dim3(kBlock)),
                          simt::host_shape(grid), stream, n, ZF, R, partials);
}

// Stage 2 of a reduction: out[c] = the sum of column c's P partials, one block per column.
void launch_reduce(int k, const double* partials, int P, double* out, cudaStream_t stream) {
    SIMT_LAUNCH_SCHEDULED(bcg_reduce_kernel, bcg_reduce_host_kernel, simt::LaunchShape(dim3(k), dim3(kBlock)),
                          simt::host_shape(dim3(k)), stream, partials, P, out);
}

// Stage 2 of r . z with beta against the previous r . z (see bcg_reduce_beta_kernel).
void launch_reduce_beta(int k, const double* partials, int P, const double* done, double* rz, double* beta,
                        cudaStream_t stream) {
    SIMT_LAUNCH_SCHEDULED(bcg_reduce_beta_kernel, bcg_reduce_beta_host_kernel, simt::LaunchShape(dim3(k), dim3(kBlock)),
                          simt::host_shape(dim3(k)), stream, partials, P, done, rz, beta);
}

}  // namespace

int bcg_partials_blocks(int n) {
    if (n <= 0) return 0;
    return static_cast<int>((static_cast<long long>(n) + kRowsPerPartial - 1) / kRowsPerPartial);
}

void launch_bcsrmv_f64_block(int n, int k, const int* row_ptr, const int* col_idx, const double* values,
                             const double* X, double* Y, cudaStream_t stream) {
    dispatch_width(k, [&](auto width) {
        constexpr int K = decltype(width)::value;
        if (n <= 0) return;
        // Both products share one host schedule, on the eight-lane grid.
        const dim3 lane_grid = simt::grid_for(static_cast<long long>(kLanesPerRow) * n, kBlock);
        if constexpr (K <= 2) {
            SIMT_LAUNCH_SCHEDULED(bcsrmv_f64_kernel<K>, bcsrmv_f64_host_kernel<K>,
                                  simt::LaunchShape(lane_grid, dim3(kBlock)), simt::host_shape(lane_grid), stream, n,
                                  row_ptr, col_idx, values, X, Y);
        } else {
            SIMT_LAUNCH_SCHEDULED(bcsrmv_f64_collane_kernel<K>, bcsrmv_f64_host_kernel<K>,
                                  simt::LaunchShape(simt::grid_for(static_cast<long long>(K) * n, kBlock),
                                                    dim3(kBlock)),
                                  simt::host_shape(lane_grid), stream, n, row_ptr, col_idx, values, X, Y);
        }
    });
}

void launch_bcg_dot(int n, int k, const double* A, const double* B, double* partials, double* out,
                    cudaStream_t stream) {
    dispatch_width(k, [&](auto width) {
        constexpr int K = decltype(width)::value;
        const int P = launch_stage1(n, [&](dim3 grid) { launch_partials<K, true>(grid, n, A, B, partials, stream); });
        launch_reduce(k, partials, P, out, stream);
    });
}

void launch_bcg_norm2(int n, int k, const double* A, double* partials, double* out, cudaStream_t stream) {
    dispatch_width(k, [&](auto width) {
        constexpr int K = decltype(width)::value;
        const int P =
            launch_stage1(n, [&](dim3 grid) { launch_partials<K, false>(grid, n, A, nullptr, partials, stream); });
        launch_reduce(k, partials, P, out, stream);
    });
}

void launch_bcg_update_xr_norm(int n, int k, const double* alpha, const double* neg_alpha, const double* P,
                               const double* AP, double* X, double* R, float* RF, double* partials, double* rr,
                               cudaStream_t stream) {
    dispatch_width(k, [&](auto width) {
        constexpr int K = decltype(width)::value;
        const int blocks = launch_stage1(n, [&](dim3 grid) {
            launch_update_xr<K>(grid, n, alpha, neg_alpha, P, AP, X, R, RF, partials, stream);
        });
        launch_reduce(k, partials, blocks, rr, stream);
    });
}

void launch_bcg_cast_dot_init(int n, int k, const float* ZF, const double* R, double* partials, double* rz,
                              cudaStream_t stream) {
    dispatch_width(k, [&](auto width) {
        constexpr int K = decltype(width)::value;
        const int P = launch_stage1(n, [&](dim3 grid) { launch_cast_dot<K>(grid, n, ZF, R, partials, stream); });
        launch_reduce(k, partials, P, rz, stream);
    });
}

void launch_bcg_cast_dot_beta(int n, int k, const float* ZF, const double* R, const double* done, double* partials,
                              double* rz, double* beta, cudaStream_t stream) {
    dispatch_width(k, [&](auto width) {
        constexpr int K = decltype(width)::value;
        const int P = launch_stage1(n, [&](dim3 grid) { launch_cast_dot<K>(grid, n, ZF, R, partials, stream); });
        launch_reduce_beta(k, partials, P, done, rz, beta, stream);
    });
}

void launch_bcg_update_p(int n, int k, const double* beta, const float* ZF, double* P, cudaStream_t stream) {
    dispatch_width(k, [&](auto width) {
        constexpr int K = decltype(width)::value;
        if (n <= 0) return;
        SIMT_LAUNCH_SCHEDULED((bcg_update_p_kernel<simt::PerThread, K>), (bcg_update_p_kernel<simt::PerHostBlock, K>),
                              simt::per_thread_shape(n), simt::host_block_shape(n), stream, n, beta, ZF, P);
    });
}

void launch_bcg_alpha(int k, const double* rz, const double* pAp, const double* done, double* alpha, double* neg_alpha,
                      cudaStream_t stream) {
    simt::launch(bcg_alpha_kernel, dim3(1), dim3(k), 0, stream, k, rz, pAp, done, alpha, neg_alpha);
}

void launch_bcg_mark_converged(int k, const double* rr, const double* bb, double tol, double* done,
                               cudaStream_t stream) {
    simt::launch(bcg_mark_converged_kernel, dim3(1), dim3(k), 0, stream, k, rr, bb, tol, done);
}

void launch_bcg_mark_converged(int k, const double* rr, const double* bb, const double* tol, double* done,
                               cudaStream_t stream) {
    simt::launch(bcg_mark_converged_device_tol_kernel, dim3(1), dim3(k), 0, stream, k, rr, bb, tol, done);
}

void launch_bcg_f2d(std::int64_t m, const float* in, double* out, cudaStream_t stream) {
    if (m <= 0) return;
    SIMT_LAUNCH_ITEMS(bcg_f2d_kernel, m, stream, m, in, out);
}

void launch_bcg_d2f(std::int64_t m, const double* in, float* out, cudaStream_t stream) {
    if (m <= 0) return;
    SIMT_LAUNCH_ITEMS(bcg_d2f_kernel, m, stream, m, in, out);
}

void launch_bcg_residual(std::int64_t m, const double* b, const double* ax, double* r, cudaStream_t stream) {
    if (m <= 0) return;
    SIMT_LAUNCH_ITEMS(bcg_residual_kernel, m, stream, m, b, ax, r);
}

}  // namespace coilfield
