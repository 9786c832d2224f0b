// Harmonic-constrained potential recovery weights. Per slot, the nodal
// potential over the slot's node patch is fitted by least squares with
// harmonic polynomials (the potential satisfies Laplace's equation inside one
// tissue), and the gradient of the fit at the slot's node is a fixed linear
// combination of the patch's potentials: grad_v[s] = sum_j w[j] v[pidx[j]].
//
// A ladder of bases is tried, widest first: harmonic cubic (16 functions,
// at least 20 members), harmonic quadratic (9, at least 9), linear (4, at
// least 4). A rung fails on a singular normal matrix or on weights whose
// scaled absolute sum exceeds 50 (an unstable stencil); a slot that no rung
// fits gets status 3 and zero weights.
//
// One warp per slot, two slots per 64-thread block. The members stream
// through a 32-row tile of basis values in shared memory; the lanes share the
// lower triangle of the normal matrix, factor it left-looking in place and
// solve for the three gradient coefficients. The host schedule does the same
// per-lane arithmetic with the lanes as loops and the same butterfly.
#include "recovery/fit.hpp"
#include "recovery/recovery.hpp"

namespace coilfield {
namespace {

constexpr unsigned kFullMask = 0xffffffffu;
constexpr int kWarpsPerBlock = 2;
constexpr int kTile = 32;       // members per tile
constexpr int kMaxBasis = 16;   // functions of the widest rung
constexpr int kMaxEntries = 5;  // lower-triangle entries per lane for 16 functions: ceil(136 / 32)
constexpr int kRungs = 3;
constexpr int kNoGradient = 3;  // status of a slot that no rung fits
// Relative pivot tolerance of the factorisation (A[0][0] is the member count).
constexpr double kPivotTolerance = 1e-12;
// Largest accepted h * sum_j |w[j][d]|: beyond it the stencil amplifies noise.
constexpr double kMaxScaledAbsWeightSum = 50.0;

// ---- per-lane arithmetic -------------------------------------------------------

// Functions of rung r (0 harmonic cubic, 1 harmonic quadratic, 2 linear) and
// the members it needs.
__host__ __device__ constexpr int rung_basis(int r) { return r == 0 ? 16 : r == 1 ? 9 : 4; }
__host__ __device__ constexpr int rung_members(int r) { return r == 0 ? 20 : r == 1 ? 9 : 4; }

// The first p functions of the harmonic basis at the scaled offset (x, y, z):
// 1, x, y, z; the harmonic quadratics; the harmonic cubics.
__host__ __device__ __forceinline__ void harmonic_basis(double x, double y, double z, int p, double* phi) {
    phi[0] = 1.0;
    phi[1] = x;
    phi[2] = y;
    phi[3] = z;
    if (p <= 4) return;
    const double x2 = x * x, y2 = y * y, z2 = z * z;
    phi[4] = x2 - y2;
    phi[5] = y2 - z2;
    phi[6] = x * y;
    phi[7] = x * z;
    phi[8] = y * z;
    if (p <= 9) return;
    phi[9] = z * (((z2 + z2) - 3.0 * x2) - 3.0 * y2);
    phi[10] = x * ((4.0 * z2 - x2) - y2);
    phi[11] = y * ((4.0 * z2 - x2) - y2);
    phi[12] = z * (x2 - y2);
    phi[13] = (x * y) * z;
    phi[14] = x * (x2 - 3.0 * y2);
    phi[15] = y * (3.0 * x2 - y2);
}

// The basis at a member node, offset from the slot node x0 and scaled by h.
__host__ __device__ __forceinline__ void member_basis(const double* nodes, int node, Point3 x0, double h, int p,
                                                      double* phi) {
    const Point3 d = offset(load_point(nodes, node), x0);
    harmonic_basis(d.x / h, d.y / h, d.z / h, p, phi);
}

// Row i and column k <= i of entry e of the lower triangle numbered in packed
// row order (e = i (i + 1) / 2 + k).
__host__ __device__ __forceinline__ void packed_entry(int e, int& i, int& k) {
    i = 0;
    while ((i + 1) * (i + 2) / 2 <= e) ++i;
    k = e - i * (i + 1) / 2;
}

// Left-looking Cholesky on the lower triangle of a (row stride p), which holds
// the factor in columns below k: the pivot of column k before its square root,
// and the entry L[i][k] for i > k once L[k][k] is stored.
__host__ __device__ __forceinline__ double cholesky_pivot(const double* a, int p, int k) {
    double d = a[k * p + k];
    for (int j = 0; j < k; ++j) d = d - a[k * p + j] * a[k * p + j];
    return d;
}

__host__ __device__ __forceinline__ double cholesky_below(const double* a, int p, int i, int k) {
    double v = a[i * p + k];
    for (int j = 0; j < k; ++j) v = v - a[i * p + j] * a[k * p + j];
    return v / a[k * p + k];
}

// L L^T z = e_{d+1}: the coefficients whose value at a member, times its
// potential, sum to the fit's coefficient of x, y or z (d = 0, 1, 2).
__host__ __device__ __forceinline__ void solve_coefficient(const double* l, int p, int d, double* y, double* z) {
    for (int i = 0; i < p; ++i) {
        double v = i == d + 1 ? 1.0 : 0.0;
        for (int j = 0; j < i; ++j) v = v - l[i * p + j] * y[j];
        y[i] = v / l[i * p + i];
    }
    for (int i = p - 1; i >= 0; --i) {
        double v = y[i];
        for (int j = i + 1; j < p; ++j) v = v - l[j * p + i] * z[j];
        z[i] = v / l[i * p + i];
    }
}

// Unscaled gradient weight of a member with basis values phi: z . phi.
__host__ __device__ __forceinline__ double member_weight(const double* z, const double* phi, int p) {
    double g = z[0] + 0.0;
    for (int k = 1; k < p; ++k) g = fma(z[k], phi[k], g);
    return g;
}

__host__ __device__ __forceinline__ void store_weights(float* w, int j, const double g[3], double h) {
    for (int d = 0; d < 3; ++d) w[3LL * j + d] = static_cast<float>(g[d] / h);
}

__host__ __device__ __forceinline__ double butterfly_sum(double own, double partner) { return partner + own; }

__host__ __device__ __forceinline__ bool stable(const double S[3]) {
    return S[0] <= kMaxScaledAbsWeightSum && S[1] <= kMaxScaledAbsWeightSum && S[2] <= kMaxScaledAbsWeightSum;
}

// ---- the warp kernel -------------------------------------------------------------

// Per-warp scratch of one slot.
struct WarpScratch {
    double* q;   // kTile rows of p basis values
    double* a;   // p x p, lower triangle: normal matrix, then its factor
    double* y;   // 3 x kMaxBasis forward-substitution vectors
    double* z;   // 3 x kMaxBasis coefficient vectors
    int* singular;
};

// One rung of p functions over the members [b, e); true when it is accepted,
// with its weights stored. Every lane returns the same answer.
__device__ bool fit_rung(const double* __restrict__ nodes, const int* __restrict__ pidx, int b, int e, Point3 x0,
                         double h, int p, int lane, const WarpScratch& ws, float* __restrict__ w) {
    // Normal matrix: lane owns packed entries lane, lane + 32, ...
    const int n_entries = p * (p + 1) / 2;
    double acc[kMaxEntries] = {};
    for (int tile = b; tile < e; tile += kTile) {
        const int rows = e - tile < kTile ? e - tile : kTile;
        if (lane < rows) member_basis(nodes, pidx[tile + lane], x0, h, p, ws.q + lane * p);
        __syncwarp();
        for (int n = 0; n < kMaxEntries && lane + kTile * n < n_entries; ++n) {
            int i, k;
            packed_entry(lane + kTile * n, i, k);
            for (int r = 0; r < rows; ++r) acc[n] = fma(ws.q[r * p + i], ws.q[r * p + k], acc[n]);
        }
        __syncwarp();
    }
    for (int n = 0; n < kMaxEntries && lane + kTile * n < n_entries; ++n) {
        int i, k;
        packed_entry(lane + kTile * n, i, k);
        ws.a[i * p + k] = acc[n];
    }
    __syncwarp();

    // Cholesky, one column at a time: lane k takes the pivot, the lanes below it
    // the column.
    const double tol = ws.a[0] * kPivotTolerance;
    if (lane == 0) *ws.singular = 0;
    __syncwarp();
    for (int k = 0; k < p; ++k) {
        if (lane == k) {
            const double d = cholesky_pivot(ws.a, p, k);
            if (d > tol)
                ws.a[k * p + k] = sqrt(d);
            else
                *ws.singular = 1;
        }
        __syncwarp();
        if (*ws.singular) return false;
        if (lane > k && lane < p) ws.a[lane * p + k] = cholesky_below(ws.a, p, lane, k);
        __syncwarp();
    }

    if (lane < 3) solve_coefficient(ws.a, p, lane, ws.y + lane * kMaxBasis, ws.z + lane * kMaxBasis);
    __syncwarp();

    // Weights, and the absolute weight sums for the stability test.
    double S[3] = {0.0, 0.0, 0.0};
    for (int j = b + lane; j < e; j += kTile) {
        double phi[kMaxBasis], g[3];
        member_basis(nodes, pidx[j], x0, h, p, phi);
        for (int d = 0; d < 3; ++d) {
            g[d] = member_weight(ws.z + d * kMaxBasis, phi, p);
            S[d] = S[d] + fabs(g[d]);
        }
        store_weights(w, j, g, h);
    }
    for (int off = 16; off >= 1; off /= 2)
        for (int d = 0; d < 3; ++d) S[d] = butterfly_sum(S[d], __shfl_xor_sync(kFullMask, S[d], off));
    return stable(S);
}

// At least one block per multiprocessor: with the block size alone, the
// compiler for compute capability 9.0 holds the kernel to 64 registers and
// spills its Cholesky state.
__global__ void __launch_bounds__(kWarpsPerBlock * 32, 1)
    hpr_weights_kernel(const double* __restrict__ nodes_mm, const int* __restrict__ pptr,
                       const int* __restrict__ pidx, const int* __restrict__ slot_node, float* __restrict__ w,
                       int* __restrict__ status, int n_slots) {
    __shared__ double warp_q[kWarpsPerBlock][kTile * kMaxBasis];
    __shared__ double warp_a[kWarpsPerBlock][kMaxBasis * kMaxBasis];
    __shared__ double warp_yz[kWarpsPerBlock][2 * 3 * kMaxBasis];
    __shared__ int warp_singular[kWarpsPerBlock];
    const int wv = threadIdx.x / 32, lane = threadIdx.x % 32;
    const int s = kWarpsPerBlock * blockIdx.x + wv;
    if (s >= n_slots) return;
    const WarpScratch ws{warp_q[wv], warp_a[wv], warp_yz[wv], warp_yz[wv] + 3 * kMaxBasis, &warp_singular[wv]};

    const int b = pptr[s], e = pptr[s + 1], m = e - b;
    const Point3 x0 = load_point(nodes_mm, slot_node[s]);

    // Scale: the largest coordinate offset of any member.
    double h = 0.0;
    for (int j = b + lane; j < e; j += kTile) h = max_or_nan(h, max_offset(load_point(nodes_mm, pidx[j]), x0));
    for (int off = 16; off >= 1; off /= 2) h = max_or_nan(h, __shfl_xor_sync(kFullMask, h, off));

    int rung = kNoGradient;
    if (h > 0.0) {
        for (int r = 0; r < kRungs && rung == kNoGradient; ++r)
            if (m >= rung_members(r) && fit_rung(nodes_mm, pidx, b, e, x0, h, rung_basis(r), lane, ws, w)) rung = r;
    }
    if (rung == kNoGradient) {
        const double zero[3] = {0.0, 0.0, 0.0};
        for (int j = b + lane; j < e; j += kTile) store_weights(w, j, zero, 1.0);
    }
    if (lane == 0) status[s] = rung;
}

#if !defined(COILFIELD_CUDA)
// ---- host schedule -------------------------------------------------------------------
//
// The slots of one CUDA block taken one after the other by a single thread.
// Every lower-triangle entry is the same sequential sum over the members as a
// lane's, the factorisation and the solves are the per-lane functions above
// called in lane order, and the partial sums of lane l (members l, l + 32, ...)
// are combined by the same butterfly.

// One rung, as fit_rung.
__forceinline__ bool host_fit_rung(const double* nodes, const int* pidx, int b, int e, Point3 x0, double h, int p,
                                   float* w) {
    double a[kMaxBasis * kMaxBasis];
    for (int i = 0; i < p; ++i)
        for (int k = 0; k <= i; ++k) a[i * p + k] = 0.0;
    for (int j = b; j < e; ++j) {
        double phi[kMaxBasis];
        member_basis(nodes, pidx[j], x0, h, p, phi);
        for (int i = 0; i < p; ++i)
            for (int k = 0; k <= i; ++k) a[i * p + k] = fma(phi[i], phi[k], a[i * p + k]);
    }

    const double tol = a[0] * kPivotTolerance;
    for (int k = 0; k < p; ++k) {
        const double d = cholesky_pivot(a, p, k);
        if (!(d > tol)) return false;
        a[k * p + k] = sqrt(d);
        for (int i = k + 1; i < p; ++i) a[i * p + k] = cholesky_below(a, p, i, k);
    }

    double y[3][kMaxBasis], z[3][kMaxBasis];
    for (int d = 0; d < 3; ++d) solve_coefficient(a, p, d, y[d], z[d]);

    double S[3][32];
    for (int lane = 0; lane < 32; ++lane) {
        for (int d = 0; d < 3; ++d) S[d][lane] = 0.0;
        for (int j = b + lane; j < e; j += kTile) {
            double phi[kMaxBasis], g[3];
            member_basis(nodes, pidx[j], x0, h, p, phi);
            for (int d = 0; d < 3; ++d) {
                g[d] = member_weight(z[d], phi, p);
                S[d][lane] = S[d][lane] + fabs(g[d]);
            }
            store_weights(w, j, g, h);
        }
    }
    for (int d = 0; d < 3; ++d) simt::xor_butterfly(S[d], butterfly_sum);
    const double totals[3] = {S[0][0], S[1][0], S[2][0]};
    return stable(totals);
}

SIMT_HOST_SCHEDULE __global__ void hpr_weights_host_kernel(const double* __restrict__ nodes_mm,
                                                           const int* __restrict__ pptr, const int* __restrict__ pidx,
                                                           const int* __restrict__ slot_node, float* __restrict__ w,
                                                           int* __restrict__ status, int n_slots) {
    for (int wv = 0; wv < kWarpsPerBlock; ++wv) {
        const int s = kWarpsPerBlock * blockIdx.x + wv;
        if (s >= n_slots) return;
        const int b = pptr[s], e = pptr[s + 1], m = e - b;
        const Point3 x0 = load_point(nodes_mm, slot_node[s]);

        double lanes[32];
        for (int lane = 0; lane < 32; ++lane) {
            lanes[lane] = 0.0;
            for (int j = b + lane; j < e; j += kTile)
                lanes[lane] = max_or_nan(lanes[lane], max_offset(load_point(nodes_mm, pidx[j]), x0));
        }
        simt::xor_butterfly(lanes, max_or_nan);
        const double h = lanes[0];

        int rung = kNoGradient;
        if (h > 0.0) {
            for (int r = 0; r < kRungs && rung == kNoGradient; ++r)
                if (m >= rung_members(r) && host_fit_rung(nodes_mm, pidx, b, e, x0, h, rung_basis(r), w)) rung = r;
        }
        if (rung == kNoGradient) {
            const double zero[3] = {0.0, 0.0, 0.0};
            for (int j = b; j < e; ++j) store_weights(w, j, zero, 1.0);
        }
        status[s] = rung;
    }
}
#endif  // !COILFIELD_CUDA

}  // namespace

void launch_hpr_weights(const double* nodes_mm, const int* pptr, const int* pidx, const int* slot_node, float* w,
                        int* status, int n_slots, cudaStream_t stream) {
    if (n_slots <= 0) return;
    const dim3 grid(static_cast<unsigned>(simt::ceil_div(n_slots, kWarpsPerBlock)));
    SIMT_LAUNCH_SCHEDULED(hpr_weights_kernel, hpr_weights_host_kernel,
                          simt::LaunchShape(grid, dim3(kWarpsPerBlock * 32)), simt::host_shape(grid), stream, nodes_mm,
                          pptr, pidx, slot_node, w, status, n_slots);
}

}  // namespace coilfield
