// Nodes on the outer surface of the mesh (and on the surface of any cavity):
// the nodes of every face that no second tetrahedron shares.
#include "recovery/recovery.hpp"

namespace coilfield {
namespace {

__host__ __device__ inline int degree(const int* ptr, int node) { return ptr[node + 1] - ptr[node]; }

// One thread per (tetrahedron, local face). The face's owners are counted over
// the incidence row of its lowest-degree node only, and the walk stops at two:
// the face's own tetrahedron is always one owner, so a count of one means that
// no other tetrahedron shares the face.
__global__ void mark_outer_boundary_kernel(const int* __restrict__ tet_nodes, const int* __restrict__ ptr,
                                           const int* __restrict__ idx, int* is_boundary, int n_faces) {
    const int f = simt::thread_item(n_faces);
    if (f < 0) return;
    const int* tet = tet_nodes + 4LL * (f >> 2);
    const int k = f & 3;
    // The three nodes other than local vertex k, in ascending local order.
    int face[3];
    for (int j = 0, q = 0; j < 4; ++j)
        if (j != k) face[q++] = tet[j];

    // Pivot: the face node of smallest degree, ties to the earlier one.
    int pivot = 0;
    for (int q = 1; q < 3; ++q)
        if (degree(ptr, face[q]) < degree(ptr, face[pivot])) pivot = q;
    const int a = face[pivot], b = face[(pivot + 1) % 3], c = face[(pivot + 2) % 3];
    if (degree(ptr, a) < 1) return;

    int owners = 0;
    for (int j = ptr[a]; j < ptr[a + 1] && owners < 2; ++j) {
        const int* other = tet_nodes + 4LL * (idx[j] >> 2);
        bool has_b = false, has_c = false;
        for (int q = 0; q < 4; ++q) {
            has_b = has_b || other[q] == b;
            has_c = has_c || other[q] == c;
        }
        if (has_b && has_c) ++owners;
    }
    if (owners == 1) {
        is_boundary[a] = 1;
        is_boundary[b] = 1;
        is_boundary[c] = 1;
    }
}

}  // namespace

void launch_mark_outer_boundary(const int* tet_nodes, const int* ptr, const int* idx, int* is_boundary, int n_tet,
                                cudaStream_t stream) {
    if (n_tet <= 0) return;
    const int n_faces = 4 * n_tet;
    simt::launch(mark_outer_boundary_kernel, simt::grid_for(n_faces, 256), dim3(256), 0, stream, tet_nodes, ptr, idx,
                 is_boundary, n_faces);
}

}  // namespace coilfield
