// P1 stiffness values on a node-to-node CSR pattern, one thread per row (512
// rows per host block in the host build, with a table of the row's columns).
//
// K_ij = sum over the tetrahedra t holding nodes i and j of
// scale[t] * (grad lambda_i . grad lambda_j). Thread i walks node i's corners
// and adds each element's contribution at the column found by binary search
// in its own sorted row, so no two threads touch the same value and the
// result does not depend on the launch configuration.
#include "fem/fem.hpp"

#if !defined(COILFIELD_CUDA)
#include <algorithm>
#include <cstddef>
#include <vector>
#endif

namespace coilfield {
namespace {

struct Grad {
    double x, y, z;
};

__device__ inline Grad load_gradient(const double* g, long long at) {
    return {__ldg(g + at), __ldg(g + at + 1), __ldg(g + at + 2)};
}

// gi . gm, with the x and z terms fused.
__host__ __device__ inline double gradient_dot(Grad gi, Grad gm) {
    return fma(gi.z, gm.z, fma(gi.x, gm.x, gi.y * gm.y));
}

// First position in v[lo, hi) whose column is not below x (the columns
// ascend), hi if there is none. The range halves whatever each comparison
// gives, so the number of steps depends only on the length: the comparisons
// select instead of branching, which a CPU cannot predict in a search.
__host__ __device__ inline int lower_bound_column(const int* v, int lo, int hi, int x) {
    if (lo >= hi) return lo;
    const int* base = v + lo;
    for (int n = hi - lo; n > 1; n -= n >> 1) base = base[n >> 1] < x ? base + (n >> 1) : base;
    return static_cast<int>(base - v) + (*base < x ? 1 : 0);
}

// Adds an element's term s (g_i . g_m) to the value at position p of the row.
__host__ __device__ inline void add_term(double* data, int p, double s, double dot) { data[p] = data[p] + s * dot; }

template <typename Items>
SIMT_HOST_SCHEDULE __global__ void stiffness_rows_kernel(const double* __restrict__ g, const double* __restrict__ scale,
                                                         const int* __restrict__ tet_nodes, const int* __restrict__ ptr,
                                                         const int* __restrict__ idx, const int* __restrict__ indptr,
                                                         const int* __restrict__ indices, double* __restrict__ data,
                                                         int n_rows) {
    Items::for_each(n_rows, [&](long long i) {
        const int a = indptr[i], b = indptr[i + 1];
        for (int p = a; p < b; ++p) data[p] = 0.0;
        for (int q = ptr[i]; q < ptr[i + 1]; ++q) {
            const int c = __ldg(idx + q);
            const int t = c >> 2;
            const double s = __ldg(scale + t);
            const Grad gi = load_gradient(g, 3LL * c);
            for (int m = 0; m < 4; ++m) {
                const double dot = gradient_dot(gi, load_gradient(g, 12LL * t + 3 * m));
                const int p = lower_bound_column(indices, a, b, __ldg(tet_nodes + 4LL * t + m));
                add_term(data, p, s, dot);
            }
        }
    });
}

#if !defined(COILFIELD_CUDA)
// The positions of the current row's columns, for the host schedule: at[j]
// is the first position of column j in the row while indices[at[j]] == j and
// at[j] lies in the row, stale otherwise. Each host thread has its own.
class ColumnPositions {
public:
    void set_row(const int* indices, int a, int b) {
        for (int p = b - 1; p >= a; --p) {  // backwards: the first of equal columns wins
            const int j = indices[p];
            if (j < 0) continue;
            if (static_cast<std::size_t>(j) >= at_.size()) at_.resize(std::max<std::size_t>(j + 1, 2 * at_.size()));
            at_[j] = p;
        }
    }

    // Where column x is in the row [a, b) of the sorted indices: what
    // lower_bound_column gives, looked up when the row holds x.
    int find(const int* indices, int a, int b, int x) const {
        if (x >= 0 && static_cast<std::size_t>(x) < at_.size()) {
            const int p = at_[x];
            if (p >= a && p < b && indices[p] == x) return p;
        }
        return lower_bound_column(indices, a, b, x);
    }

private:
    std::vector<int> at_;
};

// stiffness_rows_kernel for the host build: the same rows, terms and order
// of additions, with each term's column looked up in a table of the row's
// columns instead of searched for (a search per term is most of the work on a
// CPU).
SIMT_HOST_SCHEDULE __global__ void stiffness_rows_host_kernel(
    const double* __restrict__ g, const double* __restrict__ scale, const int* __restrict__ tet_nodes,
    const int* __restrict__ ptr, const int* __restrict__ idx, const int* __restrict__ indptr,
    const int* __restrict__ indices, double* __restrict__ data, int n_rows) {
    thread_local ColumnPositions columns;
    const simt::HostRows rows = simt::host_block_rows(n_rows);
    for (long long i = rows.first; i < rows.last; ++i) {
        const int a = indptr[i], b = indptr[i + 1];
        for (int p = a; p < b; ++p) data[p] = 0.0;
        columns.set_row(indices, a, b);
        for (int q = ptr[i]; q < ptr[i + 1]; ++q) {
            const int c = idx[q];
            const int t = c >> 2;
            const double s = scale[t];
            const Grad gi = load_gradient(g, 3LL * c);
            for (int m = 0; m < 4; ++m) {
                const double dot = gradient_dot(gi, load_gradient(g, 12LL * t + 3 * m));
                add_term(data, columns.find(indices, a, b, tet_nodes[4LL * t + m]), s, dot);
            }
        }
    }
}
#endif  // !COILFIELD_CUDA

}  // namespace

void launch_stiffness_rows(const double* g, const double* scale, const int* tet_nodes, const int* ptr, const int* idx,
                           const int* indptr, const int* indices, double* data, int n_rows, cudaStream_t stream) {
    if (n_rows <= 0) return;
    SIMT_LAUNCH_SCHEDULED(stiffness_rows_kernel<simt::PerThread>, stiffness_rows_host_kernel,
                          simt::per_thread_shape(n_rows), simt::host_block_shape(n_rows), stream, g, scale, tet_nodes,
                          ptr, idx, indptr, indices, data, n_rows);
}

}  // namespace coilfield
