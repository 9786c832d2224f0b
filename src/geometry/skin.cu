// Smoothed outward normals of the skin triangles. Two passes through the
// triangle-node-triangle cycle: area-weighted node normals give unit face
// normals, their plain sums give unit node normals, and each triangle takes
// the unit sum of its three node normals. Triangle-to-node sums are gathers
// over the node-to-corner CSR in row order, so the result is deterministic.
#include "geometry/geometry.hpp"
#include "geometry/vec3.hpp"
#include "module/buffers.hpp"

namespace coilfield {
namespace {

constexpr int kBlock = 256;

// Row-major (n_tri, 3) int32 view of the triangles.
struct TriView {
    const int* data;
    __device__ int vertex(int t, int k) const { return __ldg(data + 3LL * t + k); }
};

// s / |s|, or s unchanged when its length is zero.
__host__ __device__ inline Vec3 unit_or_zero(Vec3 s) {
    const double l2 = dot(s, s);
    if (!(l2 > 0.0)) return s;
    const double l = sqrt(l2);
    return Vec3{s.x / l, s.y / l, s.z / l};
}

// (b - a) x (c - a): twice the triangle's area along its outward normal.
__global__ void face_normals_kernel(const double* __restrict__ nodes_mm, TriView tris, double* __restrict__ face,
                                    int n_tri) {
    const int t = simt::thread_item(n_tri);
    if (t < 0) return;
    const Vec3 pa = load_row3(nodes_mm, tris.vertex(t, 0));
    const Vec3 pb = load_row3(nodes_mm, tris.vertex(t, 1));
    const Vec3 pc = load_row3(nodes_mm, tris.vertex(t, 2));
    store_row3(face, t, cross(pb - pa, pc - pa));
}

// node[i] = the sum of face[c / 3] over the corners c of node i, in CSR order.
__global__ void spread_to_nodes_kernel(const double* __restrict__ face, const int* __restrict__ node_ptr,
                                       const int* __restrict__ node_idx, double* __restrict__ node, int n_nodes) {
    const int i = simt::thread_item(n_nodes);
    if (i < 0) return;
    Vec3 acc{0.0, 0.0, 0.0};
    const int end = __ldg(node_ptr + i + 1);
    for (int j = __ldg(node_ptr + i); j < end; ++j) acc = acc + load_row3(face, __ldg(node_idx + j) / 3);
    store_row3(node, i, acc);
}

// out[t] = the unit sum (node[a] + node[b]) + node[c] of the triangle's nodes.
__global__ void gather_to_faces_kernel(const double* __restrict__ node, TriView tris, double* __restrict__ out,
                                       int n_tri) {
    const int t = simt::thread_item(n_tri);
    if (t < 0) return;
    const Vec3 s =
        (load_row3(node, tris.vertex(t, 0)) + load_row3(node, tris.vertex(t, 1))) + load_row3(node, tris.vertex(t, 2));
    store_row3(out, t, unit_or_zero(s));
}

__global__ void normalise_rows_kernel(double* __restrict__ rows, int n_rows) {
    const int i = simt::thread_item(n_rows);
    if (i < 0) return;
    store_row3(rows, i, unit_or_zero(load_row3(rows, i)));
}

}  // namespace

void launch_skin_normals(const double* nodes_mm, const int* tris, const int* node_ptr, const int* node_idx, double* out,
                         int n_tri, int n_nodes, cudaStream_t stream) {
    if (n_tri <= 0) return;
    const DeviceBuffer<double> face =
        allocate_device<double>(3 * static_cast<std::size_t>(n_tri), "skin", "face normals");
    const DeviceBuffer<double> node =
        allocate_device<double>(3 * static_cast<std::size_t>(n_nodes > 0 ? n_nodes : 0), "skin", "node normals");
    const TriView tri_view{tris};
    // No nodes: an empty grid, which the launch refuses.
    const dim3 tri_grid = simt::grid_for(n_tri, kBlock), node_grid = simt::grid_for(n_nodes, kBlock);
    // A failed launch ends the sequence, so that no kernel reads a buffer an
    // earlier one left unwritten; the check below reports the failure.
    const auto launch = [&](auto kernel, dim3 grid, auto... args) {
        if (cudaPeekAtLastError() == cudaSuccess) simt::launch(kernel, grid, dim3(kBlock), 0, stream, args...);
    };
    launch(face_normals_kernel, tri_grid, nodes_mm, tri_view, face.get(), n_tri);  // area-weighted
    launch(spread_to_nodes_kernel, node_grid, face.get(), node_ptr, node_idx, node.get(), n_nodes);
    launch(gather_to_faces_kernel, tri_grid, node.get(), tri_view, face.get(), n_tri);  // unit faces
    launch(spread_to_nodes_kernel, node_grid, face.get(), node_ptr, node_idx, node.get(), n_nodes);
    launch(normalise_rows_kernel, node_grid, node.get(), n_nodes);  // unit nodes
    launch(gather_to_faces_kernel, tri_grid, node.get(), tri_view, out, n_tri);
    check_cuda(cudaGetLastError(), "skin", "skin normals launch");
    check_cuda(cudaStreamSynchronize(stream), "skin", "sync(skin normals)");
}

}  // namespace coilfield
