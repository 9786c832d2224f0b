// The Morton (Z-order) layout of the nodes, for the driver's mesh preparation.
#pragma once

#include <cstdint>
#include <vector>

namespace coilfield::mesh_ext {

// The node permutation (new -> input index) of the Morton layout of the
// n nodes (n, 3) float64, finite: coordinates quantised to 21 bits per axis,
// q = floor((x - lo) / span * (2^21 - 1)) clipped to 0 .. 2^21 - 1, lo the
// bounding box's lower corner and span its largest extent (q = 0 when the
// box is a point); nodes ordered by the bit-interleaved key (x in the lowest
// bit of each triple), ties by input index. The keys are computed on `parts`
// threads; the result does not depend on it. std::invalid_argument for a
// coordinate that is not finite.
std::vector<std::int32_t> morton_order(const double* nodes, std::int64_t n, int parts = 1);

}  // namespace coilfield::mesh_ext
