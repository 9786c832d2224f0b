// Rows of an array picked by an index, for handing results back in the
// order the caller gave the mesh in.
#pragma once

#include <cstddef>
#include <cstdint>

namespace coilfield::mesh_ext {

// out row i = the row index[i] of src (rows of row_bytes bytes; src has
// n_src rows, out and index n_out), on `parts` threads. The reads are
// scattered and the writes in order, which is the faster of the two ways
// round. Throws std::invalid_argument naming the first index out of range
// (nothing is promised of out then).
void gather_rows(const std::byte* src, std::int64_t n_src, std::size_t row_bytes, const std::int32_t* index,
                 std::int64_t n_out, std::byte* out, int parts);

}  // namespace coilfield::mesh_ext
