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
#if !defined(COILFIELD_CUDA)
#include <cstring>
#include <vector>
#endif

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
// 1, x, y, z; the harmonic quadratics; the harmonic cubics. T is double, or
// in the host schedule a vector of doubles, each element a member's.
template <typename T>
__host__ __device__ __forceinline__ void harmonic_basis(const T& x, const T& y, const T& z, int p, T* phi) {
    phi[0] = T{} + 1.0;
    phi[1] = x;
    phi[2] = y;
    phi[3] = z;
    if (p <= 4) return;
    const T x2 = x * x, y2 = y * y, z2 = z * z;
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
    double* q;  // kTile rows of p basis values
    double* a;  // p x p, lower triangle: normal matrix, then its factor
    double* y;  // 3 x kMaxBasis forward-substitution vectors
    double* z;  // 3 x kMaxBasis coefficient vectors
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
    hpr_weights_kernel(const double* __restrict__ nodes_mm, const int* __restrict__ pptr, const int* __restrict__ pidx,
                       const int* __restrict__ slot_node, float* __restrict__ w, int* __restrict__ status,
                       int n_slots) {
    __shared__ double warp_q[kWarpsPerBlock][kTile * kMaxBasis];
    __shared__ double warp_a[kWarpsPerBlock][kMaxBasis * kMaxBasis];
    __shared__ double warp_yz[kWarpsPerBlock][2 * 3 * kMaxBasis];
    __shared__ int warp_singular[kWarpsPerBlock];
    const int wv = threadIdx.x / 32, lane = threadIdx.x % 32;
    // The slot in 64 bits, so that it cannot wrap past 2^31 - 1 (simt::global_thread_index).
    const long long slot = static_cast<long long>(blockIdx.x) * kWarpsPerBlock + wv;
    if (slot >= n_slots) return;
    const int s = static_cast<int>(slot);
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
// The slots of a block, four at a time, by a single thread. Every value
// the kernel keeps is computed here with the same operations in the same
// order, but each only once, and with the independent ones side by side in
// vectors (an element-wise vector operation, fused multiply-add included,
// rounds each element as the scalar one does):
// - the scale h is the maximum offset over the members in order: the
//   lanes' maxima and their butterfly give the same number (a maximum does
//   not depend on the order). A NaN offset anywhere makes the kernel's h NaN,
//   which refuses the fit; here it is flagged instead;
// - the basis is evaluated once per slot, four members to a vector, for the
//   widest rung the slot can take, into tables by function and by member; a
//   narrower rung's functions are the leading ones, computed by the same
//   expressions;
// - every lower-triangle entry is the lane's sum: fused multiply-adds over
//   the members in order, from +0.0. The entries of a few rows are summed
//   together, four columns to a vector; a narrower rung's normal matrix is
//   the leading block of the same sums, so it is copied, not summed again;
// - the factorisations and solves are chains of dependent divisions and
//   square roots, so those of four slots run side by side, one slot per
//   vector element (each rung for the slots of the four at it; a slot whose
//   rung fails moves on to the next), with the same operations as the
//   per-lane functions cholesky_pivot, cholesky_below and solve_coefficient;
// - the members' weights are the lanes' sums over the functions, eight
//   members at a time; the absolute sums of lane l (members l, l + 32, ...)
//   are combined by the shuffle-down tree, which leaves lane 0 the value the
//   butterfly leaves every lane (each step adds the same two numbers, in the
//   other order). Weights are stored only for the rung accepted, which
//   leaves what the kernel leaves.

// Four doubles for the vector units (GNU vector extension); host_fma4's
// element-wise fused multiply-adds become one vector instruction where the
// CPU has them. The helpers are always inlined, so the warning that returning
// a vector depends on AVX for its calling convention does not apply.
#pragma GCC diagnostic ignored "-Wpsabi"
typedef double HostVec4 __attribute__((vector_size(32)));

__forceinline__ HostVec4 host_fma4(const HostVec4& a, const HostVec4& b, const HostVec4& c) {
    HostVec4 r;
    for (int l = 0; l < 4; ++l) r[l] = fma(a[l], b[l], c[l]);
    return r;
}

__forceinline__ HostVec4 host_broadcast4(double x) { return HostVec4{x, x, x, x}; }

__forceinline__ HostVec4 host_load4(const double* p) {
    HostVec4 v;
    memcpy(&v, p, sizeof(v));
    return v;
}

// The 4 x 4 block whose rows are r[0..3], transposed into t[0..3].
__forceinline__ void host_transpose4(const HostVec4* r, HostVec4* t) {
    const HostVec4 a = __builtin_shufflevector(r[0], r[1], 0, 4, 2, 6),
                   b = __builtin_shufflevector(r[0], r[1], 1, 5, 3, 7);
    const HostVec4 c = __builtin_shufflevector(r[2], r[3], 0, 4, 2, 6),
                   d = __builtin_shufflevector(r[2], r[3], 1, 5, 3, 7);
    t[0] = __builtin_shufflevector(a, c, 0, 1, 4, 5);
    t[1] = __builtin_shufflevector(b, d, 0, 1, 4, 5);
    t[2] = __builtin_shufflevector(a, c, 2, 3, 6, 7);
    t[3] = __builtin_shufflevector(b, d, 2, 3, 6, 7);
}

// Members whose weights are computed together, two vectors of four.
constexpr int kHostBlock = 8;

// The tables of one slot: the members' basis rows (kMaxBasis values each),
// and by function or coordinate the basis, the scaled offsets and the
// weights (`stride` values each, the members padded to whole blocks).
struct HostSlotTables {
    double *rows, *functions, *offsets, *weights;
    int stride;

    double* function(int k) const { return functions + static_cast<std::size_t>(k) * stride; }
    double* offset(int c) const { return offsets + static_cast<std::size_t>(c) * stride; }
    double* weight(int d) const { return weights + static_cast<std::size_t>(d) * stride; }
};

// The tables for m members, in a per-thread buffer grown as needed.
__forceinline__ HostSlotTables host_slot_tables(std::vector<double>& buffer, int m) {
    const int stride = (m + kHostBlock - 1) / kHostBlock * kHostBlock;
    const std::size_t table = static_cast<std::size_t>(kMaxBasis) * stride;
    if (buffer.size() < 2 * table + 6 * static_cast<std::size_t>(stride)) buffer.resize(2 * table + 6 * stride);
    double* p = buffer.data();
    return {p, p + table, p + 2 * table, p + 2 * table + 3 * stride, stride};
}

// The first P functions of the basis at every member's scaled offset, four
// members at a time, into both tables; the member rows are padded with
// zeros to a multiple of four functions. The offsets of the members from m
// to m rounded up to four must be zero.
template <int P>
__forceinline__ void host_basis(const HostSlotTables& sc, int m) {
    for (int j = 0; j < m; j += 4) {
        HostVec4 phi[kMaxBasis];
        harmonic_basis(host_load4(sc.offset(0) + j), host_load4(sc.offset(1) + j), host_load4(sc.offset(2) + j), P,
                       phi);
        for (int k = P; k < kMaxBasis; ++k) phi[k] = HostVec4{};
        for (int k = 0; k < P; ++k) memcpy(sc.function(k) + j, &phi[k], sizeof(HostVec4));
        for (int v = 0; v < (P + 3) / 4; ++v) {
            HostVec4 t[4];
            host_transpose4(phi + 4 * v, t);
            for (int c = 0; c < 4; ++c) memcpy(sc.rows + kMaxBasis * (j + c) + 4 * v, &t[c], sizeof(HostVec4));
        }
    }
    // The padding members' weights are computed and never used: any finite value does.
    for (int k = 0; k < P; ++k)
        for (int j = (m + 3) / 4 * 4; j < sc.stride; ++j) sc.function(k)[j] = 0.0;
}

// Sums s[i][k] = sum_j q_j[i] q_j[k] over the m members' basis rows q_j
// for the rows I0 .. I0 + R - 1 and the columns 0 .. C - 1, C = I0 + R
// rounded up to four: the lower triangle of those rows and a few entries
// above it, which are never read. The R x C sums stay in registers while the
// members stream by.
template <int I0, int R>
__forceinline__ void host_normal_rows(const double* q, int m, double (*s)[kMaxBasis]) {
    constexpr int kVecs = (I0 + R + 3) / 4;
    HostVec4 acc[R][kVecs] = {};
    for (int j = 0; j < m; ++j) {
        const double* phi = q + kMaxBasis * j;
        HostVec4 columns[kVecs];
#pragma GCC unroll 4
        for (int v = 0; v < kVecs; ++v) columns[v] = host_load4(phi + 4 * v);
#pragma GCC unroll 8
        for (int i = 0; i < R; ++i) {
            const HostVec4 row = host_broadcast4(phi[I0 + i]);
#pragma GCC unroll 4
            for (int v = 0; v < kVecs; ++v) acc[i][v] = host_fma4(row, columns[v], acc[i][v]);
        }
    }
    for (int i = 0; i < R; ++i)
        for (int v = 0; v < kVecs; ++v) memcpy(&s[I0 + i][4 * v], &acc[i][v], sizeof(HostVec4));
}

// The lower triangle of the normal matrix of the first p (4, 9 or 16)
// functions, in groups of rows whose sums fit in the vector registers and
// are enough to keep the fused multiply-adds in flight.
__forceinline__ void host_normal_sums(const double* q, int m, int p, double (*s)[kMaxBasis]) {
    if (p == 4) {
        host_normal_rows<0, 4>(q, m, s);
        return;
    }
    host_normal_rows<0, 8>(q, m, s);
    if (p == 9) {
        host_normal_rows<8, 1>(q, m, s);
        return;
    }
    host_normal_rows<8, 4>(q, m, s);
    host_normal_rows<12, 2>(q, m, s);
    host_normal_rows<14, 2>(q, m, s);
}

// A slot of a group being fitted: its members, scale, tables and normal
// sums, and the rung it is at (kNoGradient once none is left).
struct HostSlot {
    int b, m, rung;
    double h;
    HostSlotTables tables;
    double s[kMaxBasis][kMaxBasis];
};

// Slots whose factorisations and solves run side by side, one per vector
// element.
constexpr int kHostLanes = 4;

// Everything up to the normal sums for the members [b, e) of the slot at x0;
// its rung is the first it can take, or kNoGradient.
__forceinline__ void host_prepare_slot(const double* nodes, const int* pidx, int b, int e, Point3 x0,
                                       std::vector<double>& buffer, HostSlot& slot) {
    const int m = e - b;
    slot.b = b;
    slot.m = m;
    slot.rung = 0;
    while (slot.rung < kRungs && m < rung_members(slot.rung)) ++slot.rung;
    if (slot.rung == kRungs) {
        slot.rung = kNoGradient;
        return;
    }

    const HostSlotTables sc = host_slot_tables(buffer, m);
    slot.tables = sc;
    double* dx[3] = {sc.offset(0), sc.offset(1), sc.offset(2)};
    double h = 0.0;
    bool nan = false;
    for (int j = 0; j < m; ++j) {
        const Point3 d = offset(load_point(nodes, pidx[b + j]), x0);
        dx[0][j] = d.x;
        dx[1][j] = d.y;
        dx[2][j] = d.z;
        nan |= (d.x != d.x) | (d.y != d.y) | (d.z != d.z);
        const double ax = fabs(d.x), ay = fabs(d.y), az = fabs(d.z);
        const double o = az > (ay > ax ? ay : ax) ? az : (ay > ax ? ay : ax);
        h = o > h ? o : h;
    }
    slot.h = h;
    if (nan || !(h > 0.0)) {
        slot.rung = kNoGradient;
        return;
    }
    for (int c = 0; c < 3; ++c) {
        for (int j = 0; j < m; ++j) dx[c][j] = dx[c][j] / h;
        for (int j = m; j % 4 != 0; ++j) dx[c][j] = 0.0;
    }

    const int p = rung_basis(slot.rung);
    if (p == 16)
        host_basis<16>(sc, m);
    else if (p == 9)
        host_basis<9>(sc, m);
    else
        host_basis<4>(sc, m);
    host_normal_sums(sc.rows, m, p, slot.s);
}

// The factorisation of the leading p x p block of each lane's sums and the
// solves for d = 0, 1, 2, as the per-lane functions: z[d][i] holds element l's
// coefficients, and ok[l] whether element l's factorisation succeeded. A lane
// without a slot (null) factorises the identity, which nothing reads.
__forceinline__ void host_solve_lanes(HostSlot* const (&lanes)[kHostLanes], int p, HostVec4 (*z)[kMaxBasis],
                                      bool (&ok)[kHostLanes]) {
    HostVec4 a[kMaxBasis * kMaxBasis];
    for (int i = 0; i < p; ++i)
        for (int k = 0; k <= i; ++k)
            for (int l = 0; l < kHostLanes; ++l) a[i * p + k][l] = lanes[l] ? lanes[l]->s[i][k] : i == k ? 1.0 : 0.0;

    const HostVec4 tol = a[0] * kPivotTolerance;
    HostVec4 failed = {};
    for (int k = 0; k < p; ++k) {
        HostVec4 d = a[k * p + k];
        for (int j = 0; j < k; ++j) d = d - a[k * p + j] * a[k * p + j];
        for (int l = 0; l < kHostLanes; ++l) failed[l] = d[l] > tol[l] ? failed[l] : 1.0;
        HostVec4 root;
        for (int l = 0; l < kHostLanes; ++l) root[l] = sqrt(d[l]);
        a[k * p + k] = root;
        for (int i = k + 1; i < p; ++i) {
            HostVec4 v = a[i * p + k];
            for (int j = 0; j < k; ++j) v = v - a[i * p + j] * a[k * p + j];
            a[i * p + k] = v / root;
        }
    }
    for (int l = 0; l < kHostLanes; ++l) ok[l] = failed[l] == 0.0;

    // The three right-hand sides are independent chains, stepped together.
    HostVec4 y[3][kMaxBasis];
    for (int i = 0; i < p; ++i)
        for (int d = 0; d < 3; ++d) {
            HostVec4 v = host_broadcast4(i == d + 1 ? 1.0 : 0.0);
            for (int j = 0; j < i; ++j) v = v - a[i * p + j] * y[d][j];
            y[d][i] = v / a[i * p + i];
        }
    for (int i = p - 1; i >= 0; --i)
        for (int d = 0; d < 3; ++d) {
            HostVec4 v = y[d][i];
            for (int j = i + 1; j < p; ++j) v = v - a[j * p + i] * z[d][j];
            z[d][i] = v / a[i * p + i];
        }
}

// The weights of rung p for a slot whose coefficients are element l of z,
// as fit_rung: true when they are stable, and then stored.
__forceinline__ bool host_weights(const HostSlot& slot, const HostVec4 (*zl)[kMaxBasis], int l, int p, float* w) {
    const HostSlotTables& sc = slot.tables;
    const int m = slot.m;
    // member_weight for a block of members at a time: z[0] + 0.0, then the
    // functions in order; lane l's absolute sums take members l, l + 32, ...
    double lanes[3][kTile] = {};
    for (int j0 = 0; j0 < m; j0 += kHostBlock) {
        HostVec4 g[3][2];
        for (int d = 0; d < 3; ++d) g[d][0] = g[d][1] = host_broadcast4(zl[d][0][l] + 0.0);
        for (int k = 1; k < p; ++k) {
            const double* phi = sc.function(k) + j0;
            const HostVec4 f[2] = {host_load4(phi), host_load4(phi + 4)};
            for (int d = 0; d < 3; ++d) {
                const HostVec4 c = host_broadcast4(zl[d][k][l]);
                for (int u = 0; u < 2; ++u) g[d][u] = host_fma4(c, f[u], g[d][u]);
            }
        }
        for (int d = 0; d < 3; ++d) {
            memcpy(sc.weight(d) + j0, g[d], sizeof(g[d]));
            double* lane = lanes[d] + j0 % kTile;
            if (m - j0 >= kHostBlock) {
                for (int u = 0; u < 2; ++u) {
                    HostVec4 sum = host_load4(lane + 4 * u);
                    for (int q = 0; q < 4; ++q) sum[q] = sum[q] + fabs(g[d][u][q]);
                    memcpy(lane + 4 * u, &sum, sizeof(sum));
                }
            } else {
                for (int q = 0; q < m - j0; ++q) lane[q] = lane[q] + fabs(g[d][q / 4][q % 4]);
            }
        }
    }
    const double totals[3] = {simt::shuffle_down_tree<kTile>(lanes[0]), simt::shuffle_down_tree<kTile>(lanes[1]),
                              simt::shuffle_down_tree<kTile>(lanes[2])};
    if (!stable(totals)) return false;
    // store_weights, four members at a time: the divisions side by side.
    float* out = w + 3LL * slot.b;
    const HostVec4 h = host_broadcast4(slot.h);
    for (int j0 = 0; j0 < m; j0 += 4) {
        float scaled[3][4];
        for (int d = 0; d < 3; ++d) {
            const HostVec4 g = host_load4(sc.weight(d) + j0) / h;
            for (int q = 0; q < 4; ++q) scaled[d][q] = static_cast<float>(g[q]);
        }
        for (int q = 0; q < 4 && j0 + q < m; ++q)
            for (int d = 0; d < 3; ++d) out[3LL * (j0 + q) + d] = scaled[d][q];
    }
    return true;
}

SIMT_HOST_SCHEDULE __global__ void hpr_weights_host_kernel(const double* __restrict__ nodes_mm,
                                                           const int* __restrict__ pptr, const int* __restrict__ pidx,
                                                           const int* __restrict__ slot_node, float* __restrict__ w,
                                                           int* __restrict__ status, int n_slots) {
    thread_local std::vector<double> scratch[kHostLanes];
    const simt::HostRows rows = simt::host_block_rows(n_slots);
    for (long long s0 = rows.first; s0 < rows.last; s0 += kHostLanes) {
        const int n = static_cast<int>(rows.last - s0 < kHostLanes ? rows.last - s0 : kHostLanes);
        HostSlot group[kHostLanes];
        for (int l = 0; l < n; ++l) {
            const int s = static_cast<int>(s0) + l;
            host_prepare_slot(nodes_mm, pidx, pptr[s], pptr[s + 1], load_point(nodes_mm, slot_node[s]), scratch[l],
                              group[l]);
        }
        // Each rung for the slots at it, side by side; a slot it does not fit
        // moves on to the next.
        for (int r = 0; r < kRungs; ++r) {
            HostSlot* lanes[kHostLanes] = {};
            bool any = false;
            for (int l = 0; l < n; ++l)
                if (group[l].rung == r) lanes[l] = &group[l], any = true;
            if (!any) continue;
            HostVec4 z[3][kMaxBasis];
            bool ok[kHostLanes];
            host_solve_lanes(lanes, rung_basis(r), z, ok);
            for (int l = 0; l < n; ++l)
                if (lanes[l] && !(ok[l] && host_weights(group[l], z, l, rung_basis(r), w)))
                    group[l].rung = r + 1 < kRungs ? r + 1 : kNoGradient;
        }
        for (int l = 0; l < n; ++l) {
            const int s = static_cast<int>(s0) + l;
            if (group[l].rung == kNoGradient) {
                const double zero[3] = {0.0, 0.0, 0.0};
                for (int j = pptr[s]; j < pptr[s + 1]; ++j) store_weights(w, j, zero, 1.0);
            }
            status[s] = group[l].rung;
        }
    }
}
#endif  // !COILFIELD_CUDA

}  // namespace

void launch_hpr_weights(const double* nodes_mm, const int* pptr, const int* pidx, const int* slot_node, float* w,
                        int* status, int n_slots, cudaStream_t stream) {
    if (n_slots <= 0) return;
    const dim3 grid = simt::grid_for(n_slots, kWarpsPerBlock);
    SIMT_LAUNCH_SCHEDULED(hpr_weights_kernel, hpr_weights_host_kernel,
                          simt::LaunchShape(grid, dim3(kWarpsPerBlock * 32)), simt::host_block_shape(n_slots), stream,
                          nodes_mm, pptr, pidx, slot_node, w, status, n_slots);
}

}  // namespace coilfield
