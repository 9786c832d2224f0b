// Superconvergent patch recovery weights: per slot, the least-squares linear
// fit to values sampled at the centroids of its patch's tetrahedra, evaluated
// at the slot's node. The fit is linear in the samples, so it reduces to one
// weight per patch entry. Unsafe fits (boundary slots, small or flat patches,
// large weights) fall back to the volume-weighted mean of the patch.
//
// One thread per slot with the 4 x 4 normal matrix in registers; the patch row
// is re-read in every pass instead of cached, so the storage per thread does
// not depend on the patch size.
#include "recovery/fit.hpp"
#include "recovery/recovery.hpp"

namespace coilfield {
namespace {

// Above this absolute weight sum a fit amplifies noise more than it recovers.
constexpr double kMaxAbsWeightSum = 8.0;
// Relative pivot tolerance of the Cholesky factorisation.
constexpr double kPivotTolerance = 1e-12;

// Centroid of the tetrahedron of corner c, summed in row order.
__device__ inline Point3 corner_centroid(const double* __restrict__ nodes, const int* __restrict__ tet_nodes, int c) {
    const int* tet = tet_nodes + 4LL * (c >> 2);
    Point3 s{0.0, 0.0, 0.0};
    for (int j = 0; j < 4; ++j) {
        const Point3 p = load_point(nodes, tet[j]);
        s = {s.x + p.x, s.y + p.y, s.z + p.z};
    }
    return {0.25 * s.x, 0.25 * s.y, 0.25 * s.z};
}

// First column z of the inverse of the normal matrix of the basis
// (1, qx, qy, qz), whose value at q = 0 is the fit's value at the node.
struct LinearFit {
    double z0, z1, z2, z3;
};

// Normal matrix entries S_ik of the basis at the scaled offsets q.
struct Normal4 {
    double s00 = 0, s01 = 0, s02 = 0, s03 = 0, s11 = 0, s12 = 0, s13 = 0, s22 = 0, s23 = 0, s33 = 0;

    __host__ __device__ void add(double qx, double qy, double qz) {
        s00 = s00 + 1.0;
        s01 = s01 + qx;
        s02 = s02 + qy;
        s03 = s03 + qz;
        s11 = fma(qx, qx, s11);
        s12 = fma(qy, qx, s12);
        s13 = fma(qz, qx, s13);
        s22 = fma(qy, qy, s22);
        s23 = fma(qz, qy, s23);
        s33 = fma(qz, qz, s33);
    }
};

// Cholesky factorisation of S and the solve S z = e0. Returns false when a
// pivot is not above tol = S00 * 1e-12 (a flat or degenerate patch).
__host__ __device__ inline bool solve_linear_fit(const Normal4& S, LinearFit& z) {
    const double tol = S.s00 * kPivotTolerance;
    if (!(S.s00 > tol)) return false;
    const double l00 = sqrt(S.s00);
    const double l10 = S.s01 / l00, l20 = S.s02 / l00, l30 = S.s03 / l00;
    const double d1 = S.s11 - l10 * l10;
    if (!(d1 > tol)) return false;
    const double l11 = sqrt(d1);
    const double l21 = (S.s12 - l20 * l10) / l11, l31 = (S.s13 - l30 * l10) / l11;
    const double d2 = (S.s22 - l20 * l20) - l21 * l21;
    if (!(d2 > tol)) return false;
    const double l22 = sqrt(d2);
    const double l32 = ((S.s23 - l30 * l20) - l31 * l21) / l22;
    const double d3 = ((S.s33 - l30 * l30) - l31 * l31) - l32 * l32;
    if (!(d3 > tol)) return false;
    const double l33 = sqrt(d3);

    const double r = 1.0 / l00;
    const double y1 = (0.0 - l10 * r) / l11;
    const double y2 = ((0.0 - l20 * r) - l21 * y1) / l22;
    const double y3 = (((0.0 - l30 * r) - l31 * y1) - l32 * y2) / l33;
    z.z3 = y3 / l33;
    z.z2 = (y2 - l32 * z.z3) / l22;
    z.z1 = ((y1 - l21 * z.z2) - l31 * z.z3) / l11;
    z.z0 = (((r - l10 * z.z1) - l20 * z.z2) - l30 * z.z3) / l00;
    return true;
}

// Weight of the sample at offset d = centroid - x0: P(d / h) . z.
__host__ __device__ inline double fit_weight(const LinearFit& z, Point3 d, double h) {
    return ((z.z0 + (d.x * z.z1) / h) + (d.y * z.z2) / h) + (d.z * z.z3) / h;
}

// Fitted weights of patch row [b, e) into w; false when the fit is unsafe, and
// then w[b, e) holds whatever was written and must be replaced.
__device__ inline bool fit_weights(const double* __restrict__ nodes, const int* __restrict__ tet_nodes,
                                   const int* __restrict__ idx, int b, int e, Point3 x0, float* w) {
    double h = 0.0;
    for (int j = b; j < e; ++j) h = max_or_nan(h, max_offset(corner_centroid(nodes, tet_nodes, idx[j]), x0));
    if (!(h > 0.0)) return false;

    Normal4 S;
    for (int j = b; j < e; ++j) {
        const Point3 d = offset(corner_centroid(nodes, tet_nodes, idx[j]), x0);
        S.add(d.x / h, d.y / h, d.z / h);
    }
    LinearFit z;
    if (!solve_linear_fit(S, z)) return false;

    // The weights are written as they are summed; an unstable fit returns
    // false and the caller overwrites them with the fallback.
    double abs_sum = 0.0;
    for (int j = b; j < e; ++j) {
        const double wj = fit_weight(z, offset(corner_centroid(nodes, tet_nodes, idx[j]), x0), h);
        abs_sum = abs_sum + fabs(wj);
        w[j] = static_cast<float>(wj);
    }
    return abs_sum <= kMaxAbsWeightSum;
}

// Volume-weighted mean of the patch elements; the plain mean when the
// volumes do not sum to a positive value.
__device__ inline void fallback_weights(const float* __restrict__ vols, const int* __restrict__ idx, int b, int e,
                                        float* w) {
    double V = 0.0;
    for (int j = b; j < e; ++j) V = V + static_cast<double>(vols[idx[j] >> 2]);
    if (V > 0.0) {
        const double inv = 1.0 / V;
        for (int j = b; j < e; ++j) w[j] = static_cast<float>(inv * static_cast<double>(vols[idx[j] >> 2]));
    } else {
        const float mean = static_cast<float>(1.0 / (e - b));
        for (int j = b; j < e; ++j) w[j] = mean;
    }
}

__global__ void spr_weights_kernel(const double* __restrict__ nodes_mm, const int* __restrict__ tet_nodes,
                                   const float* __restrict__ vols, const int* __restrict__ ptr,
                                   const int* __restrict__ idx, const int* __restrict__ slot_node,
                                   const int* __restrict__ is_boundary, float* __restrict__ w, int* n_fallback,
                                   int n_slots) {
    const int s = simt::thread_item(n_slots);
    if (s < 0) return;
    const int node = slot_node != nullptr ? slot_node[s] : s;
    const int b = ptr[s], e = ptr[s + 1];
    if (e - b < 1) return;
    const bool fit = e - b >= 4 && (is_boundary == nullptr || is_boundary[node] == 0);
    if (fit && fit_weights(nodes_mm, tet_nodes, idx, b, e, load_point(nodes_mm, node), w)) return;
    if (n_fallback != nullptr) atomicAdd(n_fallback, 1);
    fallback_weights(vols, idx, b, e, w);
}

}  // namespace

void launch_spr_weights(const double* nodes_mm, const int* tet_nodes, const float* vols, const int* ptr, const int* idx,
                        const int* slot_node, const int* is_boundary, float* w, int* n_fallback, int n_slots,
                        cudaStream_t stream) {
    if (n_slots <= 0) return;
    simt::launch(spr_weights_kernel, simt::grid_for(n_slots, 256), dim3(256), 0, stream, nodes_mm, tet_nodes, vols, ptr,
                 idx, slot_node, is_boundary, w, n_fallback, n_slots);
}

}  // namespace coilfield
