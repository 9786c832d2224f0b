// Bindings of field recovery: boundary flags, SPR and HPR weights, and the
// recovered field of a block of placements.
#include <nanobind/stl/optional.h>

#include <optional>
#include <stdexcept>

#include "module/arrays.hpp"
#include "module/bindings.hpp"
#include "module/extents.hpp"
#include "recovery/recovery.hpp"

namespace coilfield::bind {

// Flags outer-boundary nodes: a face that belongs to just one tet marks its three nodes, with
// faces found through the node-to-corner CSR ptr/idx.
void mark_outer_boundary(nb::module_& m) {
    m.def(
        "mark_outer_boundary",
        [](I32_2 tet_nodes, I32_1 ptr, I32_1 idx, I32_1 is_boundary, StreamHandle stream) {
            // idx lists every corner, four per tet, so 1000 tets need 4000 entries. ptr has one
            // offset per node plus a closing one, making it one longer than is_boundary.
            if (idx.shape(0) != 4 * tet_nodes.shape(0))
                throw std::invalid_argument("mark_outer_boundary: idx must hold one entry per tet corner");
            if (ptr.shape(0) != is_boundary.shape(0) + 1)
                throw std::invalid_argument("mark_outer_boundary: ptr must hold n_nodes + 1 entries");
            require(covers(tet_nodes, 0, {4}), "mark_outer_boundary: tet_nodes must be (n_tet, 4)");
            launch_mark_outer_boundary(tet_nodes.data(), ptr.data(), idx.data(), is_boundary.data(),
                                       extent(tet_nodes, 0), as_stream(stream));
        },
        array_arg("tet_nodes"), array_arg("ptr"), array_arg("idx"), array_arg("is_boundary"), nb::arg("stream"),
        "Mark the nodes of every face owned by exactly one tet, counted over the node2corner incidence CSR. "
        "is_boundary is only ever set, so it arrives zeroed.");
}

// Computes one scalar weight per entry of the patch CSR ptr/idx. The three optional inputs go
// through data_or_null, so None becomes a null pointer, which selects the kernel variant the
// docstring describes.
void spr_weights(nb::module_& m) {
    m.def(
        "spr_weights",
        [](F64_2 nodes_mm, I32_2 tet_nodes, F32_1 vols, I32_1 ptr, I32_1 idx, std::optional<I32_1> slot_node,
           std::optional<I32_1> is_boundary, F32_1 w, std::optional<I32_1> n_fallback, StreamHandle stream) {
            // w runs parallel to idx, with one weight per CSR entry.
            if (w.shape(0) != idx.shape(0))
                throw std::invalid_argument("spr_weights: w must have one entry per corner");
            // slot_node is checked only when it is given. It then needs one entry per row of ptr,
            // so a ptr of 51 entries needs 50 slot nodes.
            if (slot_node && slot_node->shape(0) + 1 != ptr.shape(0))
                throw std::invalid_argument("spr_weights: slot_node must have one entry per slot");
            require(covers(nodes_mm, 0, {3}) && covers(tet_nodes, 0, {4}) && covers(vols, rows(tet_nodes)),
                    "spr_weights: nodes_mm must be (n_nodes, 3), tet_nodes (n_tet, 4) and vols (n_tet,)");
            // A given n_fallback must have room for at least one counter.
            require(!n_fallback || rows(*n_fallback) >= 1, "spr_weights: n_fallback must hold a counter");
            launch_spr_weights(nodes_mm.data(), tet_nodes.data(), vols.data(), ptr.data(), idx.data(),
                               data_or_null<const int>(slot_node), data_or_null<const int>(is_boundary), w.data(),
                               data_or_null<int>(n_fallback), extent(ptr, 0) - 1, as_stream(stream));
        },
        array_arg("nodes_mm"), array_arg("tet_nodes"), array_arg("vols"), array_arg("ptr"), array_arg("idx"),
        array_arg("slot_node").none(), array_arg("is_boundary").none(), array_arg("w"), array_arg("n_fallback").none(),
        nb::arg("stream"),
        "One scalar patch weight per corner. Pass slot_node=None when a slot is a node, is_boundary=None to fit "
        "every slot, n_fallback=None to skip the counter.");
}

// Fits per-slot gradient weights over the patch CSR pptr/pidx, three per patch entry (one per
// gradient component). status records which fit rung each slot used.
void hpr_weights(nb::module_& m) {
    m.def(
        "hpr_weights",
        [](F64_2 nodes_mm, I32_1 pptr, I32_1 pidx, I32_1 slot_node, F32_2 w, I32_1 status, StreamHandle stream) {
            if (w.shape(0) != pidx.shape(0) || w.shape(1) != 3)
                throw std::invalid_argument("hpr_weights: w must be (nnz, 3)");
            // slot_node and status are per slot, so each is one entry shorter than pptr.
            if (pptr.shape(0) != slot_node.shape(0) + 1 || pptr.shape(0) != status.shape(0) + 1)
                throw std::invalid_argument("hpr_weights: slot_node/status must be per slot");
            require(covers(nodes_mm, 0, {3}), "hpr_weights: nodes_mm must be (n_nodes, 3)");
            launch_hpr_weights(nodes_mm.data(), pptr.data(), pidx.data(), slot_node.data(), w.data(), status.data(),
                               extent(pptr, 0) - 1, as_stream(stream));
        },
        array_arg("nodes_mm"), array_arg("pptr"), array_arg("pidx"), array_arg("slot_node"), array_arg("w"),
        array_arg("status"), nb::arg("stream"),
        "Harmonic-constrained potential-recovery weights: grad_v[s] = sum_m w[s,m] v[m]. status is the rung the fit "
        "took, counted down from the widest basis: 0 harmonic cubic, 1 harmonic quadratic, 2 linear, 3 no gradient "
        "determined.");
}

// Applies the HPR weights to the nodal potentials of up to k placements and combines them with the
// nodal dA/dt, writing one E vector per slot for each placement.
void hpr_grad(nb::module_& m) {
    m.def(
        "hpr_grad",
        [](F64_2 v_block, F32_2 w, I32_1 pptr, I32_1 pidx, I32_1 slot_node, std::vector<F32_2> dadt_nodes,
           std::vector<F32_2> e_slots, StreamHandle stream) {
            const std::size_t k = dadt_nodes.size();
            if (!is_block_width(k) || e_slots.size() != k) throw std::invalid_argument("hpr_grad: bad list sizes");
            // v_block may have more columns than k. Its actual column count, extent(v_block, 1),
            // is passed on to the kernel after k.
            if (v_block.shape(1) < k)
                throw std::invalid_argument("hpr_grad: v_block has fewer columns than placements");
            // n_slots is one less than the length of pptr, and the n_slots >= 0 test rejects an
            // empty pptr.
            const long long n_slots = rows(pptr) - 1;
            require(n_slots >= 0 && covers(slot_node, n_slots) && covers(w, rows(pidx), {3}),
                    "hpr_grad: slot_node must be per slot and w (nnz, 3)");
            // The rows of dadt_nodes are tied to the rows of v_block, since both are indexed by
            // node.
            require(all_cover(dadt_nodes, rows(v_block), {3}) && all_cover(e_slots, n_slots, {3}),
                    "hpr_grad: dadt_nodes must be (n_nodes, 3) and e_slots (n_slots, 3)");
            launch_hpr_grad(v_block.data(), w.data(), pptr.data(), pidx.data(), slot_node.data(),
                            pointers<const float>(dadt_nodes).data(), pointers<float>(e_slots).data(),
                            extent(pptr, 0) - 1, static_cast<int>(k), extent(v_block, 1), as_stream(stream));
        },
        array_arg("v_block"), array_arg("w"), array_arg("pptr"), array_arg("pidx"), array_arg("slot_node"),
        array_arg("dadt_nodes"), array_arg("e_slots"), nb::arg("stream"),
        "Recovered E on slots from the nodal potential: E = -grad_v - dA/dt, with dA/dt taken exactly at the node "
        "rather than averaged over an element.");
}

// Gathers per-tet E into slots using corner weights. A corner index c maps to its tet as c >> 2
// because corners come four per tet, so corner 13 belongs to tet 3.
void recover_nodes(nb::module_& m) {
    m.def(
        "recover_nodes",
        [](std::vector<F32_2> e_in, F32_1 w, I32_1 ptr, I32_1 idx, std::vector<F32_2> e_slots, StreamHandle stream) {
            const std::size_t k = e_in.size();
            if (!is_block_width(k) || e_slots.size() != k) throw std::invalid_argument("recover_nodes: bad list sizes");
            // w runs parallel to idx. e_in is checked only for width 3, since no tet count is
            // passed here.
            require(covers(w, rows(idx)), "recover_nodes: w must have one entry per corner");
            require(all_cover(e_in, 0, {3}) && rows(ptr) >= 1 && all_cover(e_slots, rows(ptr) - 1, {3}),
                    "recover_nodes: e_in must be (n_tet, 3) and e_slots (n_slots, 3)");
            launch_recover_nodes(pointers<const float>(e_in).data(), w.data(), ptr.data(), idx.data(),
                                 pointers<float>(e_slots).data(), extent(ptr, 0) - 1, static_cast<int>(k),
                                 as_stream(stream));
        },
        array_arg("e_in"), array_arg("w"), array_arg("ptr"), array_arg("idx"), array_arg("e_slots"), nb::arg("stream"),
        "Patch gather E*[s] = sum_c w[c] E[c>>2] for <=8 placements; the operator is read once for the whole block "
        "and each column matches its serial counterpart bitwise.");
}

// For each of the k placements, maps each tet's four corners to slots through slot_of_corner. It
// samples the recovered field at the barycentre and writes E and |E| per tet.
void recover_elements(nb::module_& m) {
    m.def(
        "recover_elements",
        [](std::vector<F32_2> e_slots, I32_1 slot_of_corner, std::vector<F32_2> e_out, std::vector<F32_1> magn_out,
           StreamHandle stream) {
            const std::size_t k = e_slots.size();
            if (!is_block_width(k) || e_out.size() != k || magn_out.size() != k)
                throw std::invalid_argument("recover_elements: bad list sizes");
            // slot_of_corner holds four entries per tet, so its length divided by four gives
            // n_tet; for example, 400 entries give 100 tets.
            const long long n_tet = rows(slot_of_corner) / 4;
            require(all_cover(e_slots, 0, {3}) && all_cover(e_out, n_tet, {3}) && all_cover(magn_out, n_tet),
                    "recover_elements: e_slots must be (n_slots, 3), e_out (n_tet, 3) and magn_out (n_tet,)");
            launch_recover_elements(pointers<const float>(e_slots).data(), slot_of_corner.data(),
                                    pointers<float>(e_out).data(), pointers<float>(magn_out).data(),
                                    extent(slot_of_corner, 0) / 4, static_cast<int>(k), as_stream(stream));
        },
        array_arg("e_slots"), array_arg("slot_of_corner"), array_arg("e_out"), array_arg("magn_out"), nb::arg("stream"),
        "Sample the recovered field back at the barycentres and take its magnitude.");
}

}  // namespace coilfield::bind
