// Search of a sorted int range shared by the assembly kernels.
#pragma once

#include "simt/gpu.hpp"

namespace coilfield {

// First position in v[lo, hi) whose value is not below x (the values
// ascend), hi if there is none. The range halves whatever each comparison
// gives, so the number of steps depends only on the length: the comparisons
// select instead of branching, which a CPU cannot predict in a search.
__host__ __device__ inline int lower_bound_int(const int* v, int lo, int hi, int x) {
    if (lo >= hi) return lo;
    const int* base = v + lo;
    for (int n = hi - lo; n > 1; n -= n >> 1) base = base[n >> 1] < x ? base + (n >> 1) : base;
    return static_cast<int>(base - v) + (*base < x ? 1 : 0);
}

}  // namespace coilfield
