// Reciprocity gathers: per-element weights vol * sigma * grad u of a nodal
// field, and node-centric sums over the node2corner CSR. Each node's sum is
// taken by one thread in the row order of the CSR, so no atomics are needed
// and every run gives the same bits.
#include "field/field.hpp"
#include "field/p1_gradient_sum.hpp"

namespace coilfield {
namespace {

// vol * sigma * grad u from the element's nodal values u and neg_vc =
// -(vol * sigma), the right-hand side's element factor.
__host__ __device__ inline void element_weight(const double u[4], const float grad[12], float neg_vc, double* w) {
    const Grad3 gu = p1_gradient_sum(u, grad);
    const double s = -static_cast<double>(neg_vc);
    w[0] = gu.x * s;
    w[1] = gu.y * s;
    w[2] = gu.z * s;
}

__global__ void element_weight_kernel(const double* __restrict__ values, const int* __restrict__ tet_nodes,
                                      const float* __restrict__ g, const float* __restrict__ neg_vc,
                                      double* __restrict__ w_e, int n_tet) {
    const int t = simt::thread_item(n_tet);
    if (t < 0) return;
    const TetBasis e = load_tet_basis(tet_nodes, g, t);
    double u[4];
    for (int j = 0; j < 4; ++j) u[j] = __ldg(values + e.node[j]);
    element_weight(u, e.grad, __ldg(neg_vc + t), w_e + 3LL * t);
}

__global__ void node_gather_kernel(const double* __restrict__ corner, const int* __restrict__ ptr,
                                   const int* __restrict__ idx, double* __restrict__ out, int n_nodes) {
    const int i = simt::thread_item(n_nodes);
    if (i < 0) return;
    double sum = 0.0;
    const int end = __ldg(ptr + i + 1);
    for (int j = __ldg(ptr + i); j < end; ++j) sum = sum + __ldg(corner + __ldg(idx + j));
    out[i] = sum;
}

// Every corner of the node adds its tetrahedron's (c >> 2) weight; the
// quarter is the P1 basis function's mean over the element.
__global__ void node_scatter3_kernel(const double* __restrict__ w_e, const int* __restrict__ ptr,
                                     const int* __restrict__ idx, double* __restrict__ node_w, int n_nodes) {
    const int i = simt::thread_item(n_nodes);
    if (i < 0) return;
    double sx = 0.0, sy = 0.0, sz = 0.0;
    const int end = __ldg(ptr + i + 1);
    for (int j = __ldg(ptr + i); j < end; ++j) {
        const double* w = w_e + 3LL * (__ldg(idx + j) >> 2);
        sx = sx + __ldg(w);
        sy = sy + __ldg(w + 1);
        sz = sz + __ldg(w + 2);
    }
    node_w[3LL * i] = sx * 0.25;
    node_w[3LL * i + 1] = sy * 0.25;
    node_w[3LL * i + 2] = sz * 0.25;
}

}  // namespace

void launch_element_weight(const double* values, const int* tet_nodes, const float* g, const float* neg_vc, double* w_e,
                           int n_tet, cudaStream_t stream) {
    if (n_tet <= 0) return;
    simt::launch(element_weight_kernel, simt::grid_for(n_tet, 256), dim3(256), 0, stream, values, tet_nodes, g, neg_vc,
                 w_e, n_tet);
}

void launch_node_gather(const double* corner, const int* ptr, const int* idx, double* out, int n_nodes,
                        cudaStream_t stream) {
    if (n_nodes <= 0) return;
    simt::launch(node_gather_kernel, simt::grid_for(n_nodes, 256), dim3(256), 0, stream, corner, ptr, idx, out,
                 n_nodes);
}

void launch_node_scatter3(const double* w_e, const int* ptr, const int* idx, double* node_w, int n_nodes,
                          cudaStream_t stream) {
    if (n_nodes <= 0) return;
    simt::launch(node_scatter3_kernel, simt::grid_for(n_nodes, 256), dim3(256), 0, stream, w_e, ptr, idx, node_w,
                 n_nodes);
}

}  // namespace coilfield
