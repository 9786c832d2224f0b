#include "mesh_ext/float32.hpp"

#include <limits>

#include "mesh_ext/parallel.hpp"

namespace coilfield::mesh_ext {

// IEEE 754 floats: a conversion rounds to nearest, overflows to infinity.
static_assert(std::numeric_limits<float>::is_iec559 && std::numeric_limits<double>::is_iec559);

void to_float32(const double* src, std::int64_t n, float* out, int parts) {
    in_parts(n, parts, [&](int, std::int64_t first, std::int64_t last) {
        for (std::int64_t i = first; i < last; ++i) out[i] = static_cast<float>(src[i]);
    });
}

}  // namespace coilfield::mesh_ext
