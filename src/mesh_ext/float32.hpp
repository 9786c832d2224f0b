// float64 values rounded to float32, for the driver's float32 copies of
// set-up results.
#pragma once

#include <cstdint>

namespace coilfield::mesh_ext {

// out[i] = src[i] rounded to the nearest float (ties to even; out of range
// to infinity, NaN to NaN): what NumPy's astype(float32) gives. On `parts`
// threads.
void to_float32(const double* src, std::int64_t n, float* out, int parts = 1);

}  // namespace coilfield::mesh_ext
