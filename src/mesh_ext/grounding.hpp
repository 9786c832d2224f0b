// Grounding a stiffness matrix: fixing the potential of a few nodes to 0.
#pragma once

#include <cstdint>

#include "mesh_ext/csr.hpp"

namespace coilfield::mesh_ext {

// The n x n CSR matrix A (indptr, indices, data; columns ascending per row)
// with the rows and columns of `nodes` (k of them) replaced by the
// identity's, and without the entries that are exactly zero (±0), which
// clearing the rows and columns leaves and A may hold: a grounded row is
// its 1 on the diagonal alone, whether A stored that diagonal or not. The
// rows are split into `parts` ranges, one thread each; the result does not
// depend on it. std::invalid_argument for a node or a column out of range.
Csr grounded(const std::int32_t* indptr, const std::int32_t* indices, const double* data, std::int64_t n,
             std::int64_t nnz, const std::int32_t* nodes, std::int64_t k, int parts = 1);

}  // namespace coilfield::mesh_ext
