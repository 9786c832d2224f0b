// P1 basis-function gradients and element volumes, one thread per tetrahedron
// (in the host build, 512 tetrahedra per host block: see simt::PerHostBlock).
#include "fem/fem.hpp"

namespace coilfield {
namespace {

struct Vec3 {
    double x, y, z;
};

__host__ __device__ inline Vec3 load_node(const double* nodes_mm, int i) {
    return {nodes_mm[3 * i], nodes_mm[3 * i + 1], nodes_mm[3 * i + 2]};
}

__host__ __device__ inline Vec3 sub(Vec3 a, Vec3 b) { return {a.x - b.x, a.y - b.y, a.z - b.z}; }

__host__ __device__ inline Vec3 cross(Vec3 a, Vec3 b) {
    return {a.y * b.z - a.z * b.y, a.z * b.x - a.x * b.z, a.x * b.y - a.y * b.x};
}

__host__ __device__ inline Vec3 scaled(double s, Vec3 v) { return {s * v.x, s * v.y, s * v.z}; }

// float64 value of 1e-9 / 6: mm^3 to m^3 and the 1/6 of the tetrahedron.
constexpr double kVolumeFactor = 1e-9 / 6.0;

// Gradients of the four barycentric functions of one tetrahedron, written as
// 12 consecutive values (vertex 0 x, y, z, vertex 1, ...), and its volume.
__host__ __device__ inline void tet_gradients(Vec3 p0, Vec3 p1, Vec3 p2, Vec3 p3, double* g, double* vol) {
    const Vec3 e1 = sub(p1, p0), e2 = sub(p2, p0), e3 = sub(p3, p0);
    const Vec3 c1 = cross(e2, e3), c2 = cross(e3, e1), c3 = cross(e1, e2);
    // det = e1 . (e2 x e3), six times the signed volume in mm^3
    const double det = fma(c1.z, e1.z, fma(c1.x, e1.x, c1.y * e1.y));
    const double s = 1000.0 / det;  // 1/mm -> 1/m
    const Vec3 g1 = scaled(s, c1), g2 = scaled(s, c2), g3 = scaled(s, c3);
    const Vec3 g0 = {-((g1.x + g2.x) + g3.x), -((g1.y + g2.y) + g3.y), -((g1.z + g2.z) + g3.z)};
    const Vec3 out[4] = {g0, g1, g2, g3};
    for (int k = 0; k < 4; ++k) {
        g[3 * k] = out[k].x;
        g[3 * k + 1] = out[k].y;
        g[3 * k + 2] = out[k].z;
    }
    *vol = fabs(det) * kVolumeFactor;
}

template <typename Items>
SIMT_HOST_SCHEDULE __global__ void p1_gradients_kernel(const double* __restrict__ nodes_mm,
                                                       const int* __restrict__ tet_nodes, double* __restrict__ g,
                                                       double* __restrict__ vols, int n_tet) {
    Items::for_each(n_tet, [&](long long t) {
        const int4 v = __ldg(reinterpret_cast<const int4*>(tet_nodes) + t);
        tet_gradients(load_node(nodes_mm, v.x), load_node(nodes_mm, v.y), load_node(nodes_mm, v.z),
                      load_node(nodes_mm, v.w), g + 12 * t, vols + t);
    });
}

}  // namespace

void launch_p1_gradients(const double* nodes_mm, const int* tet_nodes, double* g, double* vols, int n_tet,
                         cudaStream_t stream) {
    if (n_tet <= 0) return;
    SIMT_LAUNCH_ITEMS(p1_gradients_kernel, n_tet, stream, nodes_mm, tet_nodes, g, vols, n_tet);
}

}  // namespace coilfield
