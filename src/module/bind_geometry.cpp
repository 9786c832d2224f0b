// Bindings of the scalp geometry: smoothed skin normals and coil placement
// transforms.
#include <stdexcept>

#include "geometry/geometry.hpp"
#include "module/arrays.hpp"
#include "module/bindings.hpp"
#include "module/extents.hpp"

namespace coilfield::bind {

// Computes one smoothed outward normal per skin triangle. node_ptr/node_idx lists, for each node,
// the triangle corners it appears in, so its index array holds every corner.
void skin_normals(nb::module_& m) {
    m.def(
        "skin_normals",
        [](F64_2 nodes_mm, I32_2 tris, I32_1 node_ptr, I32_1 node_idx, F64_2 out, StreamHandle stream) {
            // Each triangle has three corners. For example, 200 triangles need tris and out of
            // shape (200, 3) and a node_idx of 600 entries.
            if (tris.shape(1) != 3 || out.shape(1) != 3 || out.shape(0) != tris.shape(0))
                throw std::invalid_argument("skin_normals: tris and out must be (n_tri, 3)");
            if (node_idx.shape(0) != 3 * tris.shape(0))
                throw std::invalid_argument("skin_normals: node_idx must hold every corner");
            require(covers(nodes_mm, 0, {3}), "skin_normals: nodes_mm must be (n_nodes, 3)");
            // The node count passed on is the length of node_ptr minus one, not the row count of
            // nodes_mm.
            launch_skin_normals(nodes_mm.data(), tris.data(), node_ptr.data(), node_idx.data(), out.data(),
                                extent(tris, 0), extent(node_ptr, 0) - 1, as_stream(stream));
        },
        array_arg("nodes_mm"), array_arg("tris"), array_arg("node_ptr"), array_arg("node_idx"), array_arg("out"),
        nb::arg("stream"),
        "Smoothed outward skin-triangle normals. node_ptr/node_idx is a node-to-corner CSR over the triangles, and "
        "its order is the order every node's smoothing sums in.");
}

// Projects each of the P coil centres onto the scalp, which is given as n_tri triangles with
// corners a, b, c and normals tnorm. One row-major 4x4 frame per placement is written into out,
// and handles, when given, set the in-plane axis.
void place_transforms(nb::module_& m) {
    m.def(
        "place_transforms",
        [](F64_2 centers, F64_2 handles, F64_1 dists, F64_2 a, F64_2 b, F64_2 c, F64_2 tnorm, F64_2 out,
           I32_1 degenerate, StreamHandle stream) {
            // None arrives as an invalid array, whose data pointer is null.
            const long long P = rows(centers), n_tri = rows(a);
            // P comes from centers and n_tri from a. Every other array is checked against one of
            // these two counts.
            require(covers(centers, P, {3}) && covers(dists, P) && covers(out, P, {16}),
                    "place_transforms: centers must be (P, 3), dists (P,) and out (P, 16)");
            require(covers(a, n_tri, {3}) && covers(b, n_tri, {3}) && covers(c, n_tri, {3}) &&
                        covers(tnorm, n_tri, {3}),
                    "place_transforms: a, b, c and tnorm must be (n_tri, 3)");
            // The two optional arrays are checked only when present. A null data pointer skips the
            // check and is passed on to launch_place as null.
            require((handles.data() == nullptr || covers(handles, P, {3})) &&
                        (degenerate.data() == nullptr || covers(degenerate, P)),
                    "place_transforms: handles must be (P, 3) and degenerate (P,)");
            launch_place(centers.data(), handles.data(), dists.data(), a.data(), b.data(), c.data(), tnorm.data(),
                         out.data(), degenerate.data(), extent(centers, 0), extent(a, 0), as_stream(stream));
        },
        array_arg("centers"), array_arg("handles").none(), array_arg("dists"), array_arg("a"), array_arg("b"),
        array_arg("c"), array_arg("tnorm"), array_arg("out"), array_arg("degenerate").none(), nb::arg("stream"),
        "Batched closest-point scalp projection + coil frame; writes (P,16) row-major 4x4 out and a (P,) flag "
        "marking placements whose handle left the in-plane axis undefined. Pass handles=None for the projection and "
        "normal alone, with degenerate=None.");
}

}  // namespace coilfield::bind
