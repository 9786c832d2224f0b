// E = -grad v - dA/dt per tetrahedron and its magnitude, for one placement or
// a block of up to eight. The arithmetic is float64; only the outputs are
// rounded to float32, so |E| is formed before any rounding.
#include "field/field.hpp"
#include "field/p1_gradient_sum.hpp"
#include "field/placement_pointers.hpp"

namespace coilfield {
namespace {

// One element's field from its four nodal potentials v and its dA/dt.
__host__ __device__ inline void element_field(const double v[4], const float grad[12], float ax, float ay, float az,
                                              float* e_out, float* magn_out) {
    const Grad3 gv = p1_gradient_sum(v, grad);
    const double ex = (-gv.x) - static_cast<double>(ax);
    const double ey = (-gv.y) - static_cast<double>(ay);
    const double ez = (-gv.z) - static_cast<double>(az);
    e_out[0] = static_cast<float>(ex);
    e_out[1] = static_cast<float>(ey);
    e_out[2] = static_cast<float>(ez);
    *magn_out = static_cast<float>(sqrt(fma(ez, ez, fma(ex, ex, ey * ey))));
}

// Reads the element's potentials from column c of a row-major (n_nodes, k)
// block (k = 1 is a plain vector) and its dA/dt, and writes E and |E|.
__device__ inline void reconstruct_element(const TetBasis& e, const double* __restrict__ v, int k, int c,
                                           const float* __restrict__ dadt_elm, float* e_out, float* magn_out,
                                           long long t) {
    double vt[4];
    for (int j = 0; j < 4; ++j) vt[j] = __ldg(v + static_cast<long long>(e.node[j]) * k + c);
    const float* a = dadt_elm + 3LL * t;
    element_field(vt, e.grad, __ldg(a), __ldg(a + 1), __ldg(a + 2), e_out + 3LL * t, magn_out + t);
}

template <typename Items>
SIMT_HOST_SCHEDULE __global__ void reconstruct_kernel(const double* __restrict__ v, const int* __restrict__ tet_nodes,
                                                      const float* __restrict__ g, const float* __restrict__ dadt_elm,
                                                      float* __restrict__ e_out, float* __restrict__ magn_out,
                                                      int n_tet) {
    Items::for_each(n_tet, [&](long long t) {
        reconstruct_element(load_tet_basis(tet_nodes, g, t), v, 1, 0, dadt_elm, e_out, magn_out, t);
    });
}

// The element's node indices and gradients are read once for all k placements.
template <typename Items>
SIMT_HOST_SCHEDULE __global__ void reconstruct_block_kernel(const double* __restrict__ v_block,
                                                            const int* __restrict__ tet_nodes,
                                                            const float* __restrict__ g,
                                                            PlacementPointers<const float> dadt_elm,
                                                            PlacementPointers<float> e_out,
                                                            PlacementPointers<float> magn_out, int n_tet, int k) {
    if (k < 1) return;
    Items::for_each(n_tet, [&](long long t) {
        const TetBasis e = load_tet_basis(tet_nodes, g, t);
        // A loop bound fixed at compile time lets the pointer arrays stay in
        // parameter space instead of a local copy indexed at run time.
        for (int c = 0; c < kMaxPlacements; ++c)
            if (c < k) reconstruct_element(e, v_block, k, c, dadt_elm.ptr[c], e_out.ptr[c], magn_out.ptr[c], t);
    });
}

}  // namespace

void launch_reconstruct(const double* v, const int* tet_nodes, const float* g, const float* dadt_elm, float* e_out,
                        float* magn_out, int n_tet, cudaStream_t stream) {
    if (n_tet <= 0) return;
    SIMT_LAUNCH_ITEMS(reconstruct_kernel, n_tet, stream, v, tet_nodes, g, dadt_elm, e_out, magn_out, n_tet);
}

void launch_reconstruct_block(const double* v_block, const int* tet_nodes, const float* g, const float* const* dadt_elm,
                              float* const* e_out, float* const* magn_out, int n_tet, int k, cudaStream_t stream) {
    const PlacementPointers<const float> dadt = placement_pointers(dadt_elm, k);
    const PlacementPointers<float> e = placement_pointers(e_out, k);
    const PlacementPointers<float> magn = placement_pointers(magn_out, k);
    if (n_tet <= 0) return;
    SIMT_LAUNCH_ITEMS(reconstruct_block_kernel, n_tet, stream, v_block, tet_nodes, g, dadt, e, magn, n_tet, k);
}

}  // namespace coilfield
