// Bindings of mesh preparation and FEM assembly.
#include <stdexcept>

#include "fem/fem.hpp"
#include "module/arrays.hpp"
#include "module/bindings.hpp"
#include "module/extents.hpp"

namespace coilfield::bind {

// Binds the P1 gradient kernel. The lambda only checks shapes and launches on the given stream,
// writing into g and vols, which the caller has already allocated.
void p1_gradients(nb::module_& m) {
    m.def(
        "p1_gradients",
        [](F64_2 nodes_mm, I32_2 tet_nodes, F64_3 g, F64_1 vols, StreamHandle stream) {
            // The tetrahedron count comes from tet_nodes. g must hold one 4x3 block per tet, one
            // 3-vector gradient for each of its four nodes, and vols one volume per tet.
            const int n_tet = extent(tet_nodes, 0);
            if (extent(g, 0) != n_tet || g.shape(1) != 4 || g.shape(2) != 3)
                throw std::invalid_argument("p1_gradients: g must be (n_tet, 4, 3)");
            if (extent(vols, 0) != n_tet) throw std::invalid_argument("p1_gradients: vols must have one entry per tet");
            // No node count is available here, so nodes_mm is checked with a row count of zero
            // against its three coordinate columns, while tet_nodes must cover n_tet rows of four.
            require(covers(nodes_mm, 0, {3}) && covers(tet_nodes, n_tet, {4}),
                    "p1_gradients: nodes_mm must be (n_nodes, 3) and tet_nodes (n_tet, 4)");
            launch_p1_gradients(nodes_mm.data(), tet_nodes.data(), g.data(), vols.data(), n_tet, as_stream(stream));
        },
        array_arg("nodes_mm"), array_arg("tet_nodes"), array_arg("g"), array_arg("vols"), nb::arg("stream"),
        "P1 basis-function gradients (n_tet, 4, 3) in 1/m and element volumes in m^3, from node coordinates in "
        "millimetres; writes into caller-allocated g/vols.");
}

// Binds the kernel that finds, for each tetrahedron, the smallest of its node indices after
// mapping through inverse. That value is the sort key used for the Morton ordering.
void tet_lowest_node(nb::module_& m) {
    m.def(
        "tet_lowest_node",
        [](I32_1 inverse, I32_2 tet_nodes, I32_1 lowest, StreamHandle stream) {
            const int n_tet = extent(tet_nodes, 0);
            if (tet_nodes.shape(1) != 4 || extent(lowest, 0) != n_tet)
                throw std::invalid_argument("tet_lowest_node: tet_nodes must be (n_tet, 4) and lowest (n_tet,)");
            launch_tet_lowest_node(inverse.data(), tet_nodes.data(), lowest.data(), n_tet, as_stream(stream));
        },
        array_arg("inverse"), array_arg("tet_nodes"), array_arg("lowest"), nb::arg("stream"),
        "Smallest permuted node index of each tetrahedron, the sort key of the Morton layout.");
}

// The exported pattern functions share their Python names, hence the
// coilfield:: qualification inside these lambdas.
void count_incident_node_csr(nb::module_& m) {
    // This is the first half of a two-pass build. This call fills out_ptr with row offsets and
    // returns the nonzero count. The caller then allocates out_idx at that length, and
    // fill_incident_node_csr writes the column indices from the same inputs.
    m.def(
        "count_incident_node_csr",
        [](I32_2 tet_nodes, I32_1 ptr, I32_1 idx, I32_1 out_ptr, StreamHandle stream) {
            // out_ptr gets one row per segment of the input corner CSR, so the two offset arrays
            // must be equally long. The segment count n_seg is that length minus one.
            if (ptr.shape(0) != out_ptr.shape(0))
                throw std::invalid_argument("count_incident_node_csr: ptr and out_ptr must both be n_seg + 1");
            require(covers(tet_nodes, 0, {4}), "count_incident_node_csr: tet_nodes must be (n_tet, 4)");
            // The count is returned only after the call synchronises the stream, so the host value
            // is ready to size the allocation of out_idx.
            return coilfield::count_incident_node_csr(tet_nodes.data(), ptr.data(), idx.data(), out_ptr.data(),
                                                      extent(ptr, 0) - 1, as_stream(stream));
        },
        array_arg("tet_nodes"), array_arg("ptr"), array_arg("idx"), array_arg("out_ptr"), nb::arg("stream"),
        "Row offsets of the distinct nodes of the tetrahedra in each segment of a corner CSR. Fills out_ptr and "
        "returns nnz, the length to allocate the column index at. Synchronises the stream.");
}

// This is the second pass of the node CSR build. tet_nodes, ptr, idx and out_ptr must be the same
// ones count_incident_node_csr saw, because out_ptr decides where each row's indices are written.
void fill_incident_node_csr(nb::module_& m) {
    m.def(
        "fill_incident_node_csr",
        [](I32_2 tet_nodes, I32_1 ptr, I32_1 idx, I32_1 out_ptr, I32_1 out_idx, StreamHandle stream) {
            if (ptr.shape(0) != out_ptr.shape(0))
                throw std::invalid_argument("fill_incident_node_csr: ptr and out_ptr must both be n_seg + 1");
            require(covers(tet_nodes, 0, {4}), "fill_incident_node_csr: tet_nodes must be (n_tet, 4)");
            coilfield::fill_incident_node_csr(tet_nodes.data(), ptr.data(), idx.data(), out_ptr.data(), out_idx.data(),
                                              extent(ptr, 0) - 1, as_stream(stream));
        },
        array_arg("tet_nodes"), array_arg("ptr"), array_arg("idx"), array_arg("out_ptr"), array_arg("out_idx"),
        nb::arg("stream"), "Fill the column index for the rows count_incident_node_csr sized.");
}

// Follows the same count-then-fill pattern for recovery patches. A slot whose first ring reaches
// fewer than min_nodes nodes is widened to the union of its neighbours' rings, so a patch row can
// be longer than its ring row.
void count_patch_csr(nb::module_& m) {
    m.def(
        "count_patch_csr",
        [](I32_1 r1_ptr, I32_1 r1_idx, I32_1 neighbour, int min_nodes, I32_1 out_ptr, StreamHandle stream) {
            // neighbour runs parallel to r1_idx, with one entry per first-ring entry.
            if (neighbour.shape(0) != r1_idx.shape(0))
                throw std::invalid_argument("count_patch_csr: neighbour must have one entry per first-ring node");
            if (r1_ptr.shape(0) != out_ptr.shape(0))
                throw std::invalid_argument("count_patch_csr: r1_ptr and out_ptr must both be n_slots + 1");
            return coilfield::count_patch_csr(r1_ptr.data(), r1_idx.data(), neighbour.data(), min_nodes, out_ptr.data(),
                                              extent(r1_ptr, 0) - 1, as_stream(stream));
        },
        array_arg("r1_ptr"), array_arg("r1_idx"), array_arg("neighbour"), nb::arg("min_nodes"), array_arg("out_ptr"),
        nb::arg("stream"),
        "Row offsets of the recovery patches: a slot reaching fewer than min_nodes grows to the union of its "
        "neighbours' rings. Same convention as count_incident_node_csr.");
}

// Writes the patch column indices into out_idx, which the caller sizes from the count returned by
// count_patch_csr. min_nodes and neighbour must match that call, since out_ptr was computed from
// them.
void fill_patch_csr(nb::module_& m) {
    m.def(
        "fill_patch_csr",
        [](I32_1 r1_ptr, I32_1 r1_idx, I32_1 neighbour, int min_nodes, I32_1 out_ptr, I32_1 out_idx,
           StreamHandle stream) {
            if (neighbour.shape(0) != r1_idx.shape(0))
                throw std::invalid_argument("fill_patch_csr: neighbour must have one entry per first-ring node");
            if (r1_ptr.shape(0) != out_ptr.shape(0))
                throw std::invalid_argument("fill_patch_csr: r1_ptr and out_ptr must both be n_slots + 1");
            coilfield::fill_patch_csr(r1_ptr.data(), r1_idx.data(), neighbour.data(), min_nodes, out_ptr.data(),
                                      out_idx.data(), extent(r1_ptr, 0) - 1, as_stream(stream));
        },
        array_arg("r1_ptr"), array_arg("r1_idx"), array_arg("neighbour"), nb::arg("min_nodes"), array_arg("out_ptr"),
        array_arg("out_idx"), nb::arg("stream"), "Fill the column index for the rows count_patch_csr sized.");
}

// Fills the values of an existing CSR pattern (indptr, indices) with stiffness entries, one thread
// per row. The inputs are per-tet gradients g and a per-tet scale; ptr and idx are passed through
// to the kernel with the pattern.
void assemble_stiffness_values(nb::module_& m) {
    m.def(
        "assemble_stiffness_values",
        [](F64_3 g, F64_1 scale, I32_2 tet_nodes, I32_1 ptr, I32_1 idx, I32_1 indptr, I32_1 indices, F64_1 data,
           StreamHandle stream) {
            // n_tet is the row count of tet_nodes, and g and scale must cover that many tets. data
            // needs one value per entry of indices.
            const long long n_tet = rows(tet_nodes);
            require(covers(tet_nodes, n_tet, {4}) && covers(g, n_tet, {4, 3}) && covers(scale, n_tet),
                    "assemble_stiffness_values: tet_nodes, g and scale must be (n_tet, 4), (n_tet, 4, 3) and (n_tet,)");
            require(covers(data, rows(indices)), "assemble_stiffness_values: data must have one entry per nonzero");
            // The matrix row count passed on is the length of indptr minus one, for example 1001
            // offsets for 1000 rows.
            launch_stiffness_rows(g.data(), scale.data(), tet_nodes.data(), ptr.data(), idx.data(), indptr.data(),
                                  indices.data(), data.data(), extent(indptr, 0) - 1, as_stream(stream));
        },
        array_arg("g"), array_arg("scale"), array_arg("tet_nodes"), array_arg("ptr"), array_arg("idx"),
        array_arg("indptr"), array_arg("indices"), array_arg("data"), nb::arg("stream"),
        "Fill a CSR pattern's values with the stiffness matrix, one thread per row.");
}

// Each entry of dinv depends only on its own row, so n_rows comes from indptr and dinv must match
// it. For example, a row with a_ii = -4 and two off-diagonals of 1 gives sign -1 times sum 6, so
// dinv = -1/6.
void l1_dinv(nb::module_& m) {
    m.def(
        "l1_dinv",
        [](I32_1 indptr, I32_1 indices, F32_1 data, F32_1 dinv, StreamHandle stream) {
            const int n_rows = extent(indptr, 0) - 1;
            if (extent(dinv, 0) != n_rows) throw std::invalid_argument("dinv must have one entry per row");
            // indices and data are the two per-nonzero arrays of the CSR and must be equal in
            // length.
            if (indices.shape(0) != data.shape(0))
                throw std::invalid_argument("indices and data must have one entry per nonzero");
            launch_l1_dinv(indptr.data(), indices.data(), data.data(), dinv.data(), n_rows, as_stream(stream));
        },
        array_arg("indptr"), array_arg("indices"), array_arg("data"), array_arg("dinv"), nb::arg("stream"),
        "l1-Jacobi smoother scaling 1 / (sign(a_ii) * sum_j |a_ij|), one thread per row.");
}

}  // namespace coilfield::bind
