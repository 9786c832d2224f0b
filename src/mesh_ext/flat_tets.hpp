// Flat tetrahedra, for the driver's mesh checks.
#pragma once

#include <cstdint>
#include <vector>

namespace coilfield::mesh_ext {

// The tetrahedra t (ascending) with |6 V_t| <= rtol * L_t^3, L_t the longest
// edge: six times the volume the triple product (p1 - p0) x (p2 - p0) . (p3 - p0),
// its cross product and dot product written out in x, y, z order, the
// longest edge's square L^2 the largest of the six edges' in the order 01,
// 02, 03, 12, 13, 23, and L^3 = L^2 sqrt(L^2). nodes is (n_nodes, 3)
// float64, tets (m, 4). Throws
// std::invalid_argument naming the first node index outside 0 .. n_nodes - 1.
// With six_volumes (m entries) it also receives each tetrahedron's signed
// triple product, six times its signed volume. The tetrahedra are split into
// `parts` ranges, one thread each; the result does not depend on it.
std::vector<std::int64_t> flat_tets(const double* nodes, std::int64_t n_nodes, const std::int32_t* tets, std::int64_t m,
                                    double rtol, double* six_volumes = nullptr, int parts = 1);

}  // namespace coilfield::mesh_ext
