// Element dA/dt: the average of the four nodal values of each tetrahedron.
#include "field/field.hpp"

namespace coilfield {
namespace {

// Summed in the element's vertex order, then scaled by a quarter.
__host__ __device__ inline float vertex_average(float a, float b, float c, float d) {
    return (((a + b) + c) + d) * 0.25f;
}

template <typename Items>
SIMT_HOST_SCHEDULE __global__ void dadt_element_average_kernel(const float* __restrict__ dadt_nodes,
                                                               const int* __restrict__ tet_nodes,
                                                               float* __restrict__ out, int n_tet) {
    Items::for_each(n_tet, [&](long long t) {
        const long long a = __ldg(tet_nodes + 4 * t), b = __ldg(tet_nodes + 4 * t + 1),
                        c = __ldg(tet_nodes + 4 * t + 2), d = __ldg(tet_nodes + 4 * t + 3);
        for (int k = 0; k < 3; ++k)
            out[3 * t + k] = vertex_average(__ldg(dadt_nodes + 3 * a + k), __ldg(dadt_nodes + 3 * b + k),
                                            __ldg(dadt_nodes + 3 * c + k), __ldg(dadt_nodes + 3 * d + k));
    });
}

}  // namespace

void launch_dadt_element_average(const float* dadt_nodes, const int* tet_nodes, float* out, int n_tet,
                                 cudaStream_t stream) {
    if (n_tet <= 0) return;
    SIMT_LAUNCH_ITEMS(dadt_element_average_kernel, n_tet, stream, dadt_nodes, tet_nodes, out, n_tet);
}

}  // namespace coilfield
