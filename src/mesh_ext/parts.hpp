// The connected parts of a mesh or of a sparse matrix's graph, for the
// driver's mesh checks and the solver's grounding.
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

// The same for the n x n CSR pattern (indptr, indices), every stored entry
// (i, j), zero or not, connecting i and j whichever way round: the connected
// parts of the undirected graph. std::invalid_argument for a column outside
// 0..n-1.
std::vector<std::int32_t> matrix_parts(const std::int32_t* indptr, const std::int32_t* indices, std::int64_t n);

// The lowest node of 0..n_nodes-1 that no tetrahedron of tets (m, 4) names,
// or -1 when every one is named; on `parts` threads. std::invalid_argument
// for a node outside 0..n_nodes-1.
std::int64_t first_unused_node(const std::int32_t* tets, std::int64_t m, std::int64_t n_nodes, int parts = 1);

}  // namespace coilfield::mesh_ext
