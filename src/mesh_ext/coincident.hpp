// Nodes at one point, for the driver's mesh checks.
#pragma once

#include <cstdint>
#include <utility>

namespace coilfield::mesh_ext {

// The first pair (i, j), i < j, in lexicographic order, of nodes no farther
// apart than `radius` (squared distance <= radius^2), or (-1, -1) when there
// is none. nodes is (n, 3) float64, finite; radius > 0. On `parts` threads;
// the result does not depend on it.
std::pair<std::int64_t, std::int64_t> first_close_pair(const double* nodes, std::int64_t n, double radius,
                                                       int parts = 1);

}  // namespace coilfield::mesh_ext
