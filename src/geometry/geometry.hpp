// Scalp geometry: exported host functions.
#pragma once

#include "simt/gpu.hpp"

namespace coilfield {

// One smoothed unit normal per skin triangle into out (n_tri, 3). tris
// (n_tri, 3) orders every triangle so that (b - a) x (c - a) points outward;
// node_ptr/node_idx (n_nodes + 1, 3 n_tri) lists, for every node, the corners
// 3 t + k whose vertex it is, in the order its sums are taken. Area-weighted
// node normals give unit face normals, whose sums give unit node normals, and
// a triangle's result is the unit sum of its three node normals. Checks its
// launches and synchronises the stream; failures throw "skin CUDA error (...)".
void launch_skin_normals(const double* nodes_mm, const int* tris, const int* node_ptr, const int* node_idx, double* out,
                         int n_tri, int n_nodes, cudaStream_t stream);

// Coil frames for P requested centres on the scalp triangles (a[t], b[t],
// c[t]) with unit outward normals tnorm[t]: q is the closest scalp point of
// centers[p] (the lower triangle index among equally close ones), n its
// triangle's normal; out[p] is the row-major 4 x 4 transform with columns
// x = y x z, y (towards handles[p] within the tangent plane), z = -n and
// t = q + dists[p] n. degenerate[p] = 1 where the handle left y undefined
// (no handles, a handle at q or along the normal) and a fixed coordinate
// axis stood in for it. handles and degenerate may be null. Enqueues on
// `stream` without checking the launches; the candidate buffer's stream-ordered
// allocation and release throw "place CUDA error (...)" on failure.
void launch_place(const double* centers, const double* handles, const double* dists, const double* a, const double* b,
                  const double* c, const double* tnorm, double* out, int* degenerate, int P, int n_tri,
                  cudaStream_t stream);

#if !defined(COILFIELD_CUDA)
namespace testing {
// Host build only: forget the multiprocessor count launch_place cached, so
// that its next call asks the device again. Tests use it to follow the count
// the host layer reports (simt::testing::set_multiprocessor_count).
void forget_place_multiprocessor_count();
}  // namespace testing
#endif

}  // namespace coilfield
