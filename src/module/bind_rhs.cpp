// Bindings of the right-hand-side assembly.
#include <stdexcept>
#include <vector>

#include "fem/fem.hpp"
#include "module/arrays.hpp"
#include "module/bindings.hpp"
#include "module/extents.hpp"

namespace coilfield::bind {

namespace {

// The per-element inputs every assembly reads for n_tet tetrahedra, and a
// node2corner CSR of one row per node of the n_nodes-row output.
void check_assembly_extents(const char* message, long long n_tet, const F32_3& g, const F32_1& neg_vc, const I32_1& ptr,
                            long long n_nodes) {
    require(covers(g, n_tet, {4, 3}) && covers(neg_vc, n_tet) && covers(ptr, n_nodes + 1), message);
}

}  // namespace

void rhs_assemble(nb::module_& m) {
    m.def(
        "rhs_assemble",
        [](F32_2 dadt_elm, F32_3 g, F32_1 neg_vc, I32_1 ptr, I32_1 idx, F32_1 b, StreamHandle stream) {
            require(covers(dadt_elm, 0, {3}), "rhs_assemble: dadt_elm must be (n_tet, 3)");
            check_assembly_extents("rhs_assemble: g, neg_vc and ptr must match dadt_elm's tets and b's nodes",
                                   rows(dadt_elm), g, neg_vc, ptr, rows(b));
            launch_rhs(dadt_elm.data(), g.data(), neg_vc.data(), ptr.data(), idx.data(), b.data(), extent(b, 0),
                       as_stream(stream));
        },
        array_arg("dadt_elm"), array_arg("g"), array_arg("neg_vc"), array_arg("ptr"), array_arg("idx"), array_arg("b"),
        nb::arg("stream"), "Deterministic node-centric RHS assembly; writes into caller-allocated b.");
}

void rhs_assemble_staged(nb::module_& m) {
    m.def(
        "rhs_assemble_staged",
        [](F32_2 dadt_elm, F32_3 g, F32_1 neg_vc, I32_1 ptr, I32_1 idx, F32_1 b, StreamHandle stream) {
            require(covers(dadt_elm, 0, {3}), "rhs_assemble_staged: dadt_elm must be (n_tet, 3)");
            check_assembly_extents("rhs_assemble_staged: g, neg_vc and ptr must match dadt_elm's tets and b's nodes",
                                   rows(dadt_elm), g, neg_vc, ptr, rows(b));
            launch_rhs_staged(dadt_elm.data(), g.data(), neg_vc.data(), ptr.data(), idx.data(), b.data(), extent(b, 0),
                              extent(dadt_elm, 0), as_stream(stream));
        },
        array_arg("dadt_elm"), array_arg("g"), array_arg("neg_vc"), array_arg("ptr"), array_arg("idx"), array_arg("b"),
        nb::arg("stream"), "Deterministic node-centric RHS assembly, corner pass then gather.");
}

void rhs_assemble_staged_block(nb::module_& m) {
    m.def(
        "rhs_assemble_staged_block",
        [](std::vector<F32_2> dadt_elm, F32_3 g, F32_1 neg_vc, I32_1 ptr, I32_1 idx, F32_2 b_block,
           StreamHandle stream) {
            const std::size_t k = dadt_elm.size();
            if (!is_block_width(k) || b_block.shape(1) != k)
                throw std::invalid_argument("rhs_assemble_staged_block: bad list sizes");
            require(all_cover(dadt_elm, rows(dadt_elm[0]), {3}),
                    "rhs_assemble_staged_block: every dadt_elm must be (n_tet, 3)");
            check_assembly_extents(
                "rhs_assemble_staged_block: g, neg_vc and ptr must match dadt_elm's tets and b_block's nodes",
                rows(dadt_elm[0]), g, neg_vc, ptr, rows(b_block));
            launch_rhs_staged_block(pointers<const float>(dadt_elm).data(), g.data(), neg_vc.data(), ptr.data(),
                                    idx.data(), b_block.data(), extent(b_block, 0), extent(dadt_elm[0], 0),
                                    static_cast<int>(k), as_stream(stream));
        },
        array_arg("dadt_elm"), array_arg("g"), array_arg("neg_vc"), array_arg("ptr"), array_arg("idx"),
        array_arg("b_block"), nb::arg("stream"),
        "Block RHS assembly for <=8 placements: the gradients and node2corner are read once for the whole block; "
        "writes row-major (n_nodes, k) float32.");
}

}  // namespace coilfield::bind
