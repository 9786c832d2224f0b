// Double-precision block CG kernels and the per-thread arithmetic they share with their host schedules.
// Included by block_cg.cu only.
#pragma once

#include <type_traits>

#include "solver/block_cg.hpp"

namespace coilfield {
namespace {

constexpr int kBlock = 256;                               // threads per block of the row-parallel kernels
constexpr int kWarps = kBlock / 32;                       // warps of such a block
constexpr int kRowsPerThread = 8;                         // rows one reduction thread visits
constexpr int kRowsPerPartial = kBlock * kRowsPerThread;  // rows covered by one partial sum
constexpr int kLanesPerRow = 8;                           // lanes sharing a row in the eight-lane product
constexpr unsigned kFullMask = 0xffffffffu;

// ---- per-thread arithmetic ---------------------------------------------------

// The eight partial sums of one row and column held by one thread, in the
// column-lane product: slot m plays the part of lane m of the eight-lane one.
struct Partials8 {
    double a[kLanesPerRow];
};

__host__ __device__ inline Partials8 operator+(Partials8 x, const Partials8& y) {
    for (int m = 0; m < kLanesPerRow; ++m) x.a[m] = x.a[m] + y.a[m];
    return x;
}

// What a shuffle-down by `off` does across eight lanes, on one thread's slots
// (slots past the end receive zero; they never reach slot 0).
__host__ __device__ inline Partials8 slots_from_above(const Partials8& p, int off) {
    Partials8 r;
    for (int m = 0; m < kLanesPerRow; ++m) r.a[m] = m + off < kLanesPerRow ? p.a[m + off] : 0.0;
    return r;
}

// acc[c] = a x[c] + acc[c]: one nonzero of a row times the K columns of X.
template <int K>
__host__ __device__ inline void scale_add_row(double a, const double (&x)[K], double (&acc)[K]) {
    for (int c = 0; c < K; ++c) acc[c] = fma(a, x[c], acc[c]);
}

// acc[c] = a[c] b[c] + acc[c]: one row of a dot product (b = a for a squared norm).
template <int K>
__host__ __device__ inline void dot_row(const double (&a)[K], const double (&b)[K], double (&acc)[K]) {
    for (int c = 0; c < K; ++c) acc[c] = fma(a[c], b[c], acc[c]);
}

// acc[c] = r[c] float64(z[c]) + acc[c]: one row of r . z with z widened exactly.
template <int K>
__host__ __device__ inline void cast_dot_row(const double (&r)[K], const float (&z)[K], double (&acc)[K]) {
    for (int c = 0; c < K; ++c) acc[c] = fma(r[c], static_cast<double>(z[c]), acc[c]);
}

// One row of x += alpha p, r += neg_alpha ap, rf = float32(r), acc += r^2.
template <int K>
__host__ __device__ inline void update_xr_row(const double (&alpha)[K], const double (&neg_alpha)[K],
                                              const double (&p)[K], const double (&ap)[K], double (&x)[K],
                                              double (&r)[K], float (&rf)[K], double (&acc)[K]) {
    for (int c = 0; c < K; ++c) {
        x[c] = fma(p[c], alpha[c], x[c]);
        r[c] = fma(ap[c], neg_alpha[c], r[c]);
        rf[c] = static_cast<float>(r[c]);  // round to nearest even
        acc[c] = fma(r[c], r[c], acc[c]);
    }
}

// One row of p = float64(z) + beta p.
template <int K>
__host__ __device__ inline void update_p_row(const double (&beta)[K], const float (&z)[K], double (&p)[K]) {
    for (int c = 0; c < K; ++c) p[c] = fma(beta[c], p[c], static_cast<double>(z[c]));
}

// Sum of the eight warp sums of column c, in warp order, from 0.0.
template <int K>
__host__ __device__ inline double sum_in_warp_order(const double* warp_sums, int c) {
    double total = 0.0;
    for (int w = 0; w < kWarps; ++w) total = total + warp_sums[w * K + c];
    return total;
}

// A column is frozen when a done-flag array is given and its flag is nonzero.
__host__ __device__ inline bool is_frozen(const double* done, int c) { return done != nullptr && done[c] != 0.0; }

// Step length rz / pAp; zero for a frozen column, so its x and r stay put.
__host__ __device__ inline double step_length(double rz, double pap, bool frozen) { return frozen ? 0.0 : rz / pap; }

// Fletcher-Reeves coefficient new_rz / old_rz; zero for a frozen column, so
// its search direction restarts from z.
__host__ __device__ inline double beta_coefficient(double new_rz, double old_rz, bool frozen) {
    return frozen ? 0.0 : new_rz / old_rz;
}

// 1.0 when |r| / |b| <= tol; an infinite or NaN ratio never converges.
__host__ __device__ inline double converged_flag(double rr, double bb, double tol) {
    return sqrt(rr) / sqrt(bb) <= tol ? 1.0 : 0.0;
}

// ---- row access ----------------------------------------------------------------

// Row i of a row-major (n, K) block. With Paired (K = 2) the two float64
// entries move as one 16-byte access, which needs 16-byte aligned blocks:
// only the update kernel, which works on the solver's own buffers, pairs.
template <int K, bool Paired = false, typename T>
__device__ inline void load_row_ro(const T* __restrict__ a, long long i, T (&v)[K]) {
    if constexpr (Paired) {
        static_assert(K == 2 && std::is_same_v<T, double>, "pairs of float64");
        const double2 t = __ldg(reinterpret_cast<const double2*>(a) + i);
        v[0] = t.x;
        v[1] = t.y;
    } else {
        for (int c = 0; c < K; ++c) v[c] = __ldg(a + i * K + c);
    }
}

// The same with ordinary loads, for a block that the kernel also writes.
template <int K, bool Paired = false>
__device__ inline void load_row(const double* a, long long i, double (&v)[K]) {
    if constexpr (Paired) {
        static_assert(K == 2, "pairs of float64");
        const double2 t = reinterpret_cast<const double2*>(a)[i];
        v[0] = t.x;
        v[1] = t.y;
    } else {
        for (int c = 0; c < K; ++c) v[c] = a[i * K + c];
    }
}

template <int K, bool Paired = false, typename T>
__device__ inline void store_row(T* a, long long i, const T (&v)[K]) {
    if constexpr (Paired) {
        static_assert(K == 2 && std::is_same_v<T, double>, "pairs of float64");
        reinterpret_cast<double2*>(a)[i] = double2{v[0], v[1]};
    } else {
        for (int c = 0; c < K; ++c) a[i * K + c] = v[c];
    }
}

template <int K>
__device__ inline void load_scalars(const double* __restrict__ s, double (&v)[K]) {
    for (int c = 0; c < K; ++c) v[c] = __ldg(s + c);
}

// ---- matrix times block ----------------------------------------------------------

// Lane `lane`'s partial sums of row `row` of A X in the eight-lane product:
// nonzeros lane, lane + 8, ... of the row, in order, from acc = 0.
template <int K>
__device__ inline void lane_row_partials(long long row, int lane, const int* __restrict__ row_ptr,
                                         const int* __restrict__ col_idx, const double* __restrict__ values,
                                         const double* __restrict__ X, double (&acc)[K]) {
    const int end = __ldg(row_ptr + row + 1);
    for (int j = __ldg(row_ptr + row) + lane; j < end; j += kLanesPerRow) {
        double x[K];
        load_row_ro<K>(X, __ldg(col_idx + j), x);
        scale_add_row<K>(__ldg(values + j), x, acc);
    }
}

// K = 1, 2: eight consecutive threads serve one row; lane m takes nonzeros
// m, m + 8, ... of the row, and the lanes' partials meet in the eight-way tree.
template <int K>
__global__ void __launch_bounds__(kBlock, 6)
    bcsrmv_f64_kernel(int n, const int* __restrict__ row_ptr, const int* __restrict__ col_idx,
                      const double* __restrict__ values, const double* __restrict__ X, double* __restrict__ Y) {
    const long long g = static_cast<long long>(blockIdx.x) * kBlock + threadIdx.x;
    const long long row = g / kLanesPerRow;
    const int lane = static_cast<int>(g % kLanesPerRow);
    double acc[K] = {};
    if (row < n) lane_row_partials<K>(row, lane, row_ptr, col_idx, values, X, acc);
    // Rows past the end take part with zero sums: every lane of the warp meets
    // at each shuffle.
    for (int c = 0; c < K; ++c)
        acc[c] = simt::halving_sum<kLanesPerRow>(acc[c], [](double v, int off) {
            return __shfl_down_sync(kFullMask, v, off, kLanesPerRow);
        });
    if (row < n && lane == 0) store_row<K>(Y, row, acc);
}

// K = 4, 8: one thread per (row, column), K consecutive threads on a row read
// consecutive X entries; eight independent accumulators walk the row in
// chunks of eight nonzeros, accumulator m taking the nonzeros lane m takes in
// the eight-lane product, and meet in the same tree.
template <int K>
__global__ void __launch_bounds__(kBlock, 6)
    bcsrmv_f64_collane_kernel(int n, const int* __restrict__ row_ptr, const int* __restrict__ col_idx,
                              const double* __restrict__ values, const double* __restrict__ X, double* __restrict__ Y) {
    const long long g = static_cast<long long>(blockIdx.x) * kBlock + threadIdx.x;
    const long long row = g / K;
    if (row >= n) return;
    const int c = static_cast<int>(g % K);
    const int begin = __ldg(row_ptr + row);
    const int end = __ldg(row_ptr + row + 1);
    Partials8 acc = {};
    auto accumulate = [&](int m, int j) {
        acc.a[m] = fma(__ldg(values + j), __ldg(X + static_cast<long long>(__ldg(col_idx + j)) * K + c), acc.a[m]);
    };
    int j0 = begin;
    for (; end - j0 >= kLanesPerRow; j0 += kLanesPerRow)
        for (int m = 0; m < kLanesPerRow; ++m) accumulate(m, j0 + m);
    for (int m = 0; m < end - j0; ++m) accumulate(m, j0 + m);
    Y[row * K + c] =
        simt::halving_sum<kLanesPerRow>(acc, [](const Partials8& p, int off) { return slots_from_above(p, off); }).a[0];
}

// ---- reductions, stage 1 ----------------------------------------------------------

// Visits the rows of this thread, g, g + S, ..., g + 7S below n, in order,
// where S = 256 P spans the whole grid: a row's thread, warp and block depend
// on n only.
template <typename Row>
__device__ inline void for_each_thread_row(int n, Row row) {
    const long long stride = static_cast<long long>(gridDim.x) * kBlock;
    long long i = static_cast<long long>(blockIdx.x) * kBlock + threadIdx.x;
    for (int s = 0; s < kRowsPerThread && i < n; ++s, i += stride) row(i);
}

// Sums acc[c] over the block: a shuffle-down tree in each warp, the warp sums
// to shared memory, then thread c adds them in warp order and writes
// partials[c P + block]. Every thread of the block must call it.
template <int K>
__device__ inline void bcg_block_reduce_cols(double (&acc)[K], double* __restrict__ partials) {
    __shared__ double warp_sums[kWarps * K];
    for (int c = 0; c < K; ++c)
        acc[c] = simt::halving_sum<32>(acc[c], [](double v, int off) { return __shfl_down_sync(kFullMask, v, off); });
    const int lane = threadIdx.x % 32;
    const int warp = threadIdx.x / 32;
    if (lane == 0)
        for (int c = 0; c < K; ++c) warp_sums[warp * K + c] = acc[c];
    __syncthreads();
    if (threadIdx.x < K)
        partials[static_cast<long long>(threadIdx.x) * gridDim.x + blockIdx.x] =
            sum_in_warp_order<K>(warp_sums, threadIdx.x);
}

// Row i of A . B (Dot) or of |A|^2 (B is not read) into acc.
template <int K, bool Dot>
__device__ inline void dot_at(const double* __restrict__ A, const double* __restrict__ B, long long i,
                              double (&acc)[K]) {
    double a[K];
    load_row_ro<K>(A, i, a);
    if constexpr (Dot) {
        double b[K];
        load_row_ro<K>(B, i, b);
        dot_row<K>(a, b, acc);
    } else {
        dot_row<K>(a, a, acc);
    }
}

// Row i of R . float64(ZF) into acc.
template <int K>
__device__ inline void cast_dot_at(const float* __restrict__ ZF, const double* __restrict__ R, long long i,
                                   double (&acc)[K]) {
    double r[K];
    float z[K];
    load_row_ro<K>(R, i, r);
    load_row_ro<K>(ZF, i, z);
    cast_dot_row<K>(r, z, acc);
}

// Row i of the fused update, |R_c|^2 into acc. For K = 2 the float64 rows
// move as 16-byte pairs.
template <int K>
__device__ inline void update_xr_at(const double (&a)[K], const double (&na)[K], const double* __restrict__ P,
                                    const double* __restrict__ AP, double* __restrict__ X, double* __restrict__ R,
                                    float* __restrict__ RF, long long i, double (&acc)[K]) {
    constexpr bool kPaired = K == 2;
    double p[K], ap[K], x[K], r[K];
    float rf[K];
    load_row_ro<K, kPaired>(P, i, p);
    load_row_ro<K, kPaired>(AP, i, ap);
    load_row<K, kPaired>(X, i, x);
    load_row<K, kPaired>(R, i, r);
    update_xr_row<K>(a, na, p, ap, x, r, rf, acc);
    store_row<K, kPaired>(X, i, x);
    store_row<K, kPaired>(R, i, r);
    store_row<K>(RF, i, rf);
}

// Dot = true: partials of sum A[i,c] B[i,c]; Dot = false: of sum A[i,c]^2
// (B is not read).
template <int K, bool Dot>
__global__ void bcg_partials_kernel(int n, const double* __restrict__ A, const double* __restrict__ B,
                                    double* __restrict__ partials) {
    double acc[K] = {};
    for_each_thread_row(n, [&](long long i) { dot_at<K, Dot>(A, B, i, acc); });
    bcg_block_reduce_cols<K>(acc, partials);
}

// Partials of sum R[i,c] float64(ZF[i,c]).
template <int K>
__global__ void bcg_cast_dot_kernel(int n, const float* __restrict__ ZF, const double* __restrict__ R,
                                    double* __restrict__ partials) {
    double acc[K] = {};
    for_each_thread_row(n, [&](long long i) { cast_dot_at<K>(ZF, R, i, acc); });
    bcg_block_reduce_cols<K>(acc, partials);
}

// X += alpha P, R += neg_alpha AP, RF = float32(R) and the partials of |R_c|^2,
// in one pass over the rows.
template <int K>
__global__ void bcg_update_xr_kernel(int n, const double* __restrict__ alpha, const double* __restrict__ neg_alpha,
                                     const double* __restrict__ P, const double* __restrict__ AP,
                                     double* __restrict__ X, double* __restrict__ R, float* __restrict__ RF,
                                     double* __restrict__ partials) {
    double a[K], na[K];
    load_scalars<K>(alpha, a);
    load_scalars<K>(neg_alpha, na);
    double acc[K] = {};
    for_each_thread_row(n, [&](long long i) { update_xr_at<K>(a, na, P, AP, X, R, RF, i, acc); });
    bcg_block_reduce_cols<K>(acc, partials);
}

// ---- reductions, stage 2 ----------------------------------------------------------

// Thread t's share of a column's P partials: partials t, t + 256, ... in
// order, from 0.0.
__device__ inline double thread_sum_partials(const double* __restrict__ column, int P, int t) {
    double sum = 0.0;
    for (int b = t; b < P; b += kBlock) sum = sum + __ldg(column + b);
    return sum;
}

// Sum of the P partials of one column by a 256-thread block: the thread
// sums, then a pairwise tree over them. The total is the return value of
// thread 0.
__device__ inline double block_sum_partials(const double* __restrict__ column, int P) {
    __shared__ double v[kBlock];
    const int t = threadIdx.x;
    v[t] = thread_sum_partials(column, P, t);
    for (int s = kBlock / 2; s >= 1; s /= 2) {
        __syncthreads();
        if (t < s) v[t] = v[t] + v[t + s];
    }
    return v[t];
}

// out[c] = the sum of column c's partials; one block per column.
__global__ void bcg_reduce_kernel(const double* __restrict__ partials, int P, double* __restrict__ out) {
    const int c = blockIdx.x;
    const double total = block_sum_partials(partials + static_cast<long long>(c) * P, P);
    if (threadIdx.x == 0) out[c] = total;
}

// The new r . z of column c gives beta[c] against the previous one in rz[c],
// which it then replaces (for frozen columns too).
__device__ inline void store_beta(int c, double new_rz, const double* __restrict__ done, double* __restrict__ rz,
                                  double* __restrict__ beta) {
    beta[c] = beta_coefficient(new_rz, rz[c], is_frozen(done, c));
    rz[c] = new_rz;
}

__global__ void bcg_reduce_beta_kernel(const double* __restrict__ partials, int P, const double* __restrict__ done,
                                       double* __restrict__ rz, double* __restrict__ beta) {
    const int c = blockIdx.x;
    const double new_rz = block_sum_partials(partials + static_cast<long long>(c) * P, P);
    if (threadIdx.x == 0) store_beta(c, new_rz, done, rz, beta);
}

// ---- updates and per-column scalars ---------------------------------------------

template <typename Items, int K>
SIMT_HOST_SCHEDULE __global__ void bcg_update_p_kernel(int n, const double* __restrict__ beta,
                                                       const float* __restrict__ ZF, double* __restrict__ P) {
    double b[K];
    load_scalars<K>(beta, b);
    Items::for_each(n, [&](long long i) {
        double p[K];
        float z[K];
        load_row_ro<K>(ZF, i, z);
        load_row<K>(P, i, p);
        update_p_row<K>(b, z, p);
        store_row<K>(P, i, p);
    });
}

__global__ void bcg_alpha_kernel(int k, const double* __restrict__ rz, const double* __restrict__ pAp,
                                 const double* __restrict__ done, double* __restrict__ alpha,
                                 double* __restrict__ neg_alpha) {
    const int c = threadIdx.x;
    if (c >= k) return;
    const double a = step_length(rz[c], pAp[c], is_frozen(done, c));
    alpha[c] = a;
    neg_alpha[c] = -a;
}

__global__ void bcg_mark_converged_kernel(int k, const double* __restrict__ rr, const double* __restrict__ bb,
                                          double tol, double* __restrict__ done) {
    const int c = threadIdx.x;
    if (c < k) done[c] = converged_flag(rr[c], bb[c], tol);
}

// The same test with the tolerance read from device memory, so that a
// captured graph follows a tolerance written before each launch.
__global__ void bcg_mark_converged_device_tol_kernel(int k, const double* __restrict__ rr,
                                                     const double* __restrict__ bb, const double* __restrict__ tol,
                                                     double* __restrict__ done) {
    const int c = threadIdx.x;
    if (c < k) done[c] = converged_flag(rr[c], bb[c], *tol);
}

// ---- element-wise helpers ----------------------------------------------------------

template <typename Items>
SIMT_HOST_SCHEDULE __global__ void bcg_f2d_kernel(std::int64_t m, const float* __restrict__ in,
                                                  double* __restrict__ out) {
    Items::for_each(m, [&](long long i) { out[i] = static_cast<double>(__ldg(in + i)); });
}

template <typename Items>
SIMT_HOST_SCHEDULE __global__ void bcg_d2f_kernel(std::int64_t m, const double* __restrict__ in,
                                                  float* __restrict__ out) {
    Items::for_each(m, [&](long long i) { out[i] = static_cast<float>(__ldg(in + i)); });
}

template <typename Items>
SIMT_HOST_SCHEDULE __global__ void bcg_residual_kernel(std::int64_t m, const double* __restrict__ b,
                                                       const double* __restrict__ ax, double* __restrict__ r) {
    Items::for_each(m, [&](long long i) { r[i] = __ldg(b + i) - __ldg(ax + i); });
}

}  // namespace
}  // namespace coilfield
