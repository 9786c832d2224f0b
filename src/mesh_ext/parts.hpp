// The connected parts of a mesh, for the driver's mesh checks.
#pragma once

#include <cstdint>
#include <vector>

namespace coilfield::mesh_ext {

// The part of every node, tetrahedra sharing a node being connected: parts
// numbered 0, 1, ... in the order of their lowest node (a node of no
// tetrahedron is a part of its own). tets (m, 4) with nodes in
// 0..n_nodes-1 (std::invalid_argument otherwise). Returns the labels; the
// number of parts is one more than the largest.
std::vector<std::int32_t> node_parts(const std::int32_t* tets, std::int64_t m, std::int64_t n_nodes);

}  // namespace coilfield::mesh_ext
