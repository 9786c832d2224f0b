// The element-constant gradient of a P1 field, shared by the E reconstruction
// and the reciprocity weights so both sum the same terms in the same order.
#pragma once

#include "simt/gpu.hpp"

namespace coilfield {

// One tetrahedron's four node indices and the twelve float32 gradient values
// of its basis functions (vertex 0 x, y, z, vertex 1, ...).
struct TetBasis {
    int node[4];
    float grad[12];
};

__device__ inline TetBasis load_tet_basis(const int* __restrict__ tet_nodes, const float* __restrict__ g, long long t) {
    TetBasis e;
    for (int j = 0; j < 4; ++j) e.node[j] = __ldg(tet_nodes + 4 * t + j);
    for (int j = 0; j < 12; ++j) e.grad[j] = __ldg(g + 12 * t + j);
    return e;
}

struct Grad3 {
    double x, y, z;
};

// grad u = sum over the vertices j = 0..3, in that order, of u_j * G_j, in
// float64 with one fused multiply-add per term.
__host__ __device__ inline Grad3 p1_gradient_sum(const double u[4], const float grad[12]) {
    Grad3 s = {0.0, 0.0, 0.0};
    for (int j = 0; j < 4; ++j) {
        s.x = fma(u[j], static_cast<double>(grad[3 * j]), s.x);
        s.y = fma(u[j], static_cast<double>(grad[3 * j + 1]), s.y);
        s.z = fma(u[j], static_cast<double>(grad[3 * j + 2]), s.z);
    }
    return s;
}

}  // namespace coilfield
