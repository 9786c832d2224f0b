// Bindings of the coil field and E reconstruction: dipole dA/dt and its
// element average, E and |E| per element, |E| moments, reciprocity gathers.
#include <stdexcept>
#include <vector>

#include "field/field.hpp"
#include "module/arrays.hpp"
#include "module/bindings.hpp"
#include "module/extents.hpp"

namespace coilfield::bind {

// Binds the fused dipole kernel. It computes dA/dt at each point of r from the n_dip placed
// dipoles, using the scalars didt and mu0_4pi, and writes the result into out.
void dadt_nbody(nb::module_& m) {
    m.def(
        "dadt_nbody",
        [](F32_2 s, F32_2 mp, F32_1 sn, F32_2 r, F32_2 out, float didt, float mu0_4pi, StreamHandle stream) {
            // The dipole count comes from s. mp must then have six columns and sn one entry per
            // dipole. r may hold any number of points, as long as out matches it row for row.
            const long long n_dip = rows(s);
            require(covers(s, n_dip, {3}) && covers(mp, n_dip, {6}) && covers(sn, n_dip),
                    "dadt_nbody: s must be (n_dip, 3), mp (n_dip, 6) and sn (n_dip,)");
            require(covers(r, 0, {3}) && covers(out, rows(r), {3}), "dadt_nbody: r and out must be (n_pts, 3)");
            launch_dadt(s.data(), mp.data(), sn.data(), r.data(), out.data(), extent(s, 0), extent(r, 0), didt, mu0_4pi,
                        as_stream(stream));
        },
        array_arg("s"), array_arg("mp"), array_arg("sn"), array_arg("r"), array_arg("out"), nb::arg("didt"),
        nb::arg("mu0_4pi"), nb::arg("stream"),
        "Fused dA/dt at nodes from placed magnetic dipoles; writes into caller-allocated out.");
}

// Averages nodal dA/dt onto each tetrahedron through its four node indices, producing one 3-vector
// per tet in out.
void dadt_node_to_element(nb::module_& m) {
    m.def(
        "dadt_node_to_element",
        [](F32_2 dadt_nodes, I32_2 tet_nodes, F32_2 out, StreamHandle stream) {
            // No node count is passed, so dadt_nodes is checked with a zero row count and only its
            // width of 3 is constrained.
            require(covers(dadt_nodes, 0, {3}), "dadt_node_to_element: dadt_nodes must be (n_nodes, 3)");
            require(covers(tet_nodes, 0, {4}) && covers(out, rows(tet_nodes), {3}),
                    "dadt_node_to_element: tet_nodes must be (n_tet, 4) and out (n_tet, 3)");
            launch_dadt_element_average(dadt_nodes.data(), tet_nodes.data(), out.data(), extent(tet_nodes, 0),
                                        as_stream(stream));
        },
        array_arg("dadt_nodes"), array_arg("tet_nodes"), array_arg("out"), nb::arg("stream"),
        "Average nodal dA/dt onto tetrahedra; writes into caller-allocated out.");
}

// Block form of reconstruct_e. Up to k placements are handled in one launch. Each placement's
// dadt_elm, e_out and magn_out arrive as separate arrays in a list, and the potentials of all
// placements are packed as the columns of v_block.
void reconstruct_e_block(nb::module_& m) {
    m.def(
        "reconstruct_e_block",
        [](F64_2 v_block, I32_2 tet_nodes, F32_3 g, std::vector<F32_2> dadt_elm, std::vector<F32_2> e_out,
           std::vector<F32_1> magn_out, StreamHandle stream) {
            // k is the number of placements. It must be an allowed block width, and every
            // per-placement list and the column count of v_block must equal it. For example, k = 4
            // needs four arrays in each list and v_block of shape (n_nodes, 4).
            const std::size_t k = dadt_elm.size();
            if (!is_block_width(k) || e_out.size() != k || magn_out.size() != k || v_block.shape(1) != k)
                throw std::invalid_argument("reconstruct_e_block: bad list sizes");
            const long long n_tet = rows(tet_nodes);
            require(covers(tet_nodes, n_tet, {4}) && covers(g, n_tet, {4, 3}),
                    "reconstruct_e_block: tet_nodes and g must be (n_tet, 4) and (n_tet, 4, 3)");
            require(all_cover(dadt_elm, n_tet, {3}) && all_cover(e_out, n_tet, {3}) && all_cover(magn_out, n_tet),
                    "reconstruct_e_block: dadt_elm and e_out must be (n_tet, 3) and magn_out (n_tet,)");
            // Each list is turned into an array of per-placement pointers for the kernel, and k is
            // narrowed to int for the launch.
            launch_reconstruct_block(v_block.data(), tet_nodes.data(), g.data(), pointers<const float>(dadt_elm).data(),
                                     pointers<float>(e_out).data(), pointers<float>(magn_out).data(),
                                     extent(tet_nodes, 0), static_cast<int>(k), as_stream(stream));
        },
        array_arg("v_block"), array_arg("tet_nodes"), array_arg("g"), array_arg("dadt_elm"), array_arg("e_out"),
        array_arg("magn_out"), nb::arg("stream"),
        "Block E/magnE reconstruction for <=8 placements: tet_nodes/g read once; v_block is row-major (n_nodes, k) "
        "float64.");
}

// Single-placement form: it produces element E from the nodal potential v, the gradients g and the
// element dA/dt, with the magnitude written to magn_out.
void reconstruct_e(nb::module_& m) {
    m.def(
        "reconstruct_e",
        [](F64_1 v, I32_2 tet_nodes, F32_3 g, F32_2 dadt_elm, F32_2 e_out, F32_1 magn_out, StreamHandle stream) {
            // v is a 1-D float64 array with no column count. g is float32 here, unlike the float64
            // array that p1_gradients writes.
            const long long n_tet = rows(tet_nodes);
            require(covers(tet_nodes, n_tet, {4}) && covers(g, n_tet, {4, 3}),
                    "reconstruct_e: tet_nodes and g must be (n_tet, 4) and (n_tet, 4, 3)");
            require(covers(dadt_elm, n_tet, {3}) && covers(e_out, n_tet, {3}) && covers(magn_out, n_tet),
                    "reconstruct_e: dadt_elm and e_out must be (n_tet, 3) and magn_out (n_tet,)");
            launch_reconstruct(v.data(), tet_nodes.data(), g.data(), dadt_elm.data(), e_out.data(), magn_out.data(),
                               extent(tet_nodes, 0), as_stream(stream));
        },
        array_arg("v"), array_arg("tet_nodes"), array_arg("g"), array_arg("dadt_elm"), array_arg("e_out"),
        array_arg("magn_out"), nb::arg("stream"),
        "Element-centric E/magnE reconstruction; writes into caller-allocated e_out/magn_out.");
}

// Computes per-tet reciprocity weights from the nodal values, the gradients g and neg_vc, with
// three components per tet in w_e. That (n_tet, 3) shape is the one node_scatter3 takes as its
// input.
void element_weight(nb::module_& m) {
    m.def(
        "element_weight",
        [](F64_1 values, I32_2 tet_nodes, F32_3 g, F32_1 neg_vc, F64_2 w_e, StreamHandle stream) {
            const long long n_tet = rows(tet_nodes);
            require(covers(tet_nodes, n_tet, {4}) && covers(g, n_tet, {4, 3}) && covers(neg_vc, n_tet),
                    "element_weight: tet_nodes, g and neg_vc must be (n_tet, 4), (n_tet, 4, 3) and (n_tet,)");
            require(covers(w_e, n_tet, {3}), "element_weight: w_e must be (n_tet, 3)");
            launch_element_weight(values.data(), tet_nodes.data(), g.data(), neg_vc.data(), w_e.data(),
                                  extent(tet_nodes, 0), as_stream(stream));
        },
        array_arg("values"), array_arg("tet_nodes"), array_arg("g"), array_arg("neg_vc"), array_arg("w_e"),
        nb::arg("stream"), "Per-element reciprocity weight w_e = vol*sigma*(G_e values); into caller-allocated w_e.");
}

// Gathers corner values onto nodes over the node-to-corner CSR. Its node count comes from ptr, so
// a ptr of 11 entries gives 10 nodes, and out must then have 10 entries.
void node_gather(nb::module_& m) {
    m.def(
        "node_gather",
        [](F64_1 corner, I32_1 ptr, I32_1 idx, F64_1 out, StreamHandle stream) {
            const int n_nodes = extent(ptr, 0) - 1;
            if (extent(out, 0) != n_nodes) throw std::invalid_argument("node_gather: out must have one entry per node");
            launch_node_gather(corner.data(), ptr.data(), idx.data(), out.data(), n_nodes, as_stream(stream));
        },
        array_arg("corner"), array_arg("ptr"), array_arg("idx"), array_arg("out"), nb::arg("stream"),
        "Node-centric scalar corner gather over the node2corner CSR; into caller-allocated out.");
}

// Works like node_gather but for 3-vectors, weighting each contribution by 1/4. Here the shapes
// are checked with covers rather than exact extents.
void node_scatter3(nb::module_& m) {
    m.def(
        "node_scatter3",
        [](F64_2 w_e, I32_1 ptr, I32_1 idx, F64_2 node_w, StreamHandle stream) {
            require(covers(w_e, 0, {3}), "node_scatter3: w_e must be (n_tet, 3)");
            // ptr must hold at least one offset, so rows(ptr) - 1 is never negative. node_w needs
            // one three-column row per node.
            require(rows(ptr) >= 1 && covers(node_w, rows(ptr) - 1, {3}),
                    "node_scatter3: node_w must be (n_nodes, 3) with ptr holding n_nodes + 1 entries");
            launch_node_scatter3(w_e.data(), ptr.data(), idx.data(), node_w.data(), extent(ptr, 0) - 1,
                                 as_stream(stream));
        },
        array_arg("w_e"), array_arg("ptr"), array_arg("idx"), array_arg("node_w"), nb::arg("stream"),
        "Node-centric 3-vector corner gather with 1/4 weight; into caller-allocated node_w.");
}

// Adds each |E| value and its square into running per-element sums in place, so repeated calls
// accumulate the first two moments. For example, magn = 2 adds 2 to sum_e and 4 to sumsq_e. The
// sums must start zeroed or hold earlier totals.
void accumulate_moments(nb::module_& m) {
    m.def(
        "accumulate_moments",
        [](F32_1 magn, F64_1 sum_e, F64_1 sumsq_e, StreamHandle stream) {
            require(covers(sum_e, rows(magn)) && covers(sumsq_e, rows(magn)),
                    "accumulate_moments: sum_e and sumsq_e must hold an entry for every element of magn");
            launch_accumulate_moments(magn.data(), sum_e.data(), sumsq_e.data(), extent(magn, 0), as_stream(stream));
        },
        array_arg("magn"), array_arg("sum_e"), array_arg("sumsq_e"), nb::arg("stream"),
        "Fused streaming |E| moments: sum_e += magn; sumsq_e += magn^2 (in place).");
}

}  // namespace coilfield::bind
