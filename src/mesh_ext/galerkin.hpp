// The Galerkin product R A P of an aggregation hierarchy's level, for the
// driver's multigrid set-up.
#pragma once

#include <cstdint>
#include <vector>

#include "mesh_ext/csr.hpp"

namespace coilfield::mesh_ext {

// The restriction R = P^T of the piecewise-constant prolongator
// P[i, aggregates[i]] = 1 (its rows' columns: the fine rows of each
// aggregate, ascending) and the coarse matrix R A P.
struct Galerkin {
    std::vector<std::int32_t> members;         // R's columns, n of them
    std::vector<std::int32_t> member_offsets;  // R's row pointer, n_coarse + 1
    Csr coarse;
};

// R and R A P for the n x n CSR matrix A (indptr, indices, data; columns
// ascending per row) and aggregates in 0 .. n_coarse - 1.
//
// Entry (I, K) is the sum, in float64 from 0, of A's entries a_jc with j in
// aggregate I and c in aggregate K, taken row j by row j ascending and
// within a row in stored order: the order of SciPy's sparse product
// (R.astype(float64) @ (A with its columns relabelled by aggregate)), so
// the values are the same bits. As there, entries that sum to exactly zero
// are left out. The coarse rows are split into `parts` ranges, one thread
// each; the result does not depend on it. Throws std::invalid_argument for
// a row pointer out of order, a column or an aggregate out of range.
Galerkin galerkin_product(const std::int32_t* indptr, const std::int32_t* indices, const double* data, std::int64_t n,
                          std::int64_t nnz, const std::int32_t* aggregates, std::int32_t n_coarse, int parts = 1);

}  // namespace coilfield::mesh_ext
