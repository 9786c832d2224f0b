// NativeVCycle application: one V-cycle z = M^-1 v over K row-major columns.
// Chebyshev smoothing over the half-precision level matrices, restriction
// with R, the dense coarse inverse, prolongation with P. The cycle only
// enqueues kernels on the caller's stream (no synchronisation, host copy or
// status check), so an application can be captured in a graph. It allocates
// nothing once the buffers of its width exist: the first apply_block of a
// width wider than any before allocates the multi-column buffers
// (ensure_block_buffers), so it must run before a capture.
//
// Each column is computed with exactly the operations of the single-column
// cycle, so column q of a block application equals `apply` of column q.
#include <stdexcept>
#include <type_traits>
#include "amg/vcycle.hpp"
#include "amg/vcycle_apply_host_schedules.cuh"
#include "amg/vcycle_apply_kernels.cuh"
#include "module/block_sizes.hpp"

namespace coilfield {
namespace {

// ---- launchers --------------------------------------------------------------------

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
    SIMT_LAUNCH_SCHEDULED(vc_jacobi_zero_kernel<K>, vc_jacobi_zero_host_kernel<K>,
                          simt::LaunchShape(simt::grid_for(static_cast<long long>(count), kBlock), dim3(kBlock)),
                          simt::host_block_shape(level.n), stream, count, level.dinv.get(), f, coefficient, out);
}

template <int K>
void cheby_step(const Level& level, const float* f, const float* cur, const float* prev, float a, float b, float c,
                float* out, cudaStream_t stream) {
    if (level.n < 1) return;
    with_threads_per_row(level.threads_per_row, [&](auto tpr) {
        constexpr int TPR = decltype(tpr)::value;
        const dim3 grid = simt::grid_for(static_cast<long long>(level.n) * TPR, kBlock);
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
        const dim3 grid = simt::grid_for(static_cast<long long>(level.n) * TPR, kBlock);
        SIMT_LAUNCH_SCHEDULED((vc_residual_kernel<K, TPR>), (vc_residual_host_kernel<K, TPR>),
                              simt::LaunchShape(grid, dim3(kBlock)), simt::host_shape(grid), stream, level.n,
                              level.row_ptr.get(), level.col_idx.get(), level.values.get(), level.row_scale.get(), x, f,
                              out);
    });
}

template <int K>
void restrict_residual(const Level& level, const float* fine, float* coarse, cudaStream_t stream) {
    if (level.n_coarse < 1) return;
    const dim3 grid = simt::grid_for(static_cast<long long>(level.n_coarse) * 32, kBlock);
    SIMT_LAUNCH_SCHEDULED(vc_restrict_kernel<K>, vc_restrict_host_kernel<K>, simt::LaunchShape(grid, dim3(kBlock)),
                          simt::host_shape(grid), stream, level.n_coarse, level.r_row_ptr.get(), level.r_col_idx.get(),
                          level.r_values.get(), fine, coarse);
}

template <int K>
void prolongate(const Level& level, const float* coarse, float* fine, cudaStream_t stream) {
    if (level.n < 1) return;
    SIMT_LAUNCH_SCHEDULED((vc_prolongate_kernel<simt::PerThread, K>), (vc_prolongate_kernel<simt::PerHostBlock, K>),
                          simt::per_thread_shape(level.n), simt::host_block_shape(level.n), stream, level.n,
                          level.p_row_ptr.get(), level.p_col_idx.get(), level.p_values.get(), coarse, fine);
}

template <int K>
void coarse_solve(int coarse_n, const float* ainv, const float* in, float* out, cudaStream_t stream) {
    if (coarse_n < 1) return;
    const dim3 grid = simt::grid_for(static_cast<long long>(coarse_n) * 32, kBlock);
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
    // Every block width is accepted, 1 included; the message is the
    // interface's fixed text, which names only the multi-column widths.
    if (!is_block_size(k)) throw std::invalid_argument("V-cycle block apply supports k in {2, 4, 8}");
    ensure_block_buffers(k);
    with_block_size(k, [&](auto width) { run_cycle<decltype(width)::value>(V, Z, stream); });
}

}  // namespace coilfield
