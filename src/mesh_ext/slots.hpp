// Recovery slots of a mesh, for the driver's recovery set-up.
#pragma once

#include <cstdint>
#include <vector>

namespace coilfield::mesh_ext {

// One slot per (node, tissue rank) pair among the tetrahedron corners,
// ordered by node, then by rank.
struct RecoverySlots {
    std::vector<std::int32_t> slot_node, slot_rank;
    // Slot-to-corner CSR (corner 4 t + k), corners ascending within a slot,
    // and its inverse: the slot of every corner.
    std::vector<std::int32_t> ptr, idx, slot_of_corner;
    // First rings: the distinct nodes of each slot's tetrahedra, ascending,
    // and for each ring entry the slot of that node in the slot's tissue.
    std::vector<std::int32_t> r1_ptr, r1_idx, neighbour;
};

// What a prepared mesh already knows of its tetrahedra: the corners of each
// node, ascending (node_ptr, node_idx), and the distinct nodes of each
// node's tetrahedra, ascending (adj_ptr, adj_idx: the stiffness pattern).
struct Incidence {
    const std::int32_t *node_ptr, *node_idx, *adj_ptr, *adj_idx;
};

// tets (m, 4) with nodes in 0 .. n_nodes - 1 and rank (m,) in
// 0 .. n_ranks - 1 (std::invalid_argument naming the first tetrahedron
// otherwise). `known`, if given, must be that of tets (n_nodes rows); the
// corners are then not sorted again, nor the rings of single-tissue nodes
// gathered. The work is split over `parts` threads; the result does not
// depend on it.
RecoverySlots recovery_slots(const std::int32_t* tets, const std::int32_t* rank, std::int64_t m, std::int32_t n_ranks,
                             std::int64_t n_nodes, int parts = 1, const Incidence* known = nullptr);

}  // namespace coilfield::mesh_ext
