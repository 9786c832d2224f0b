// Running |E| moments over placements: float64 sums of |E| and |E|^2 per
// element, so thousands of float32 contributions keep their precision.
#include "field/field.hpp"

namespace coilfield {
namespace {

__host__ __device__ inline void add_moments(float magn, double& sum, double& sumsq) {
    const double m = static_cast<double>(magn);
    sum = sum + m;
    sumsq = fma(m, m, sumsq);
}

// Plain read-modify-write: each element has exactly one thread, and calls
// for successive placements are ordered by the stream.
template <typename Items>
SIMT_HOST_SCHEDULE __global__ void accumulate_moments_kernel(const float* __restrict__ magn, double* __restrict__ sum_e,
                                                             double* __restrict__ sumsq_e, int n) {
    Items::for_each(n, [&](long long i) { add_moments(__ldg(magn + i), sum_e[i], sumsq_e[i]); });
}

}  // namespace

void launch_accumulate_moments(const float* magn, double* sum_e, double* sumsq_e, int n, cudaStream_t stream) {
    if (n <= 0) return;
    SIMT_LAUNCH_ITEMS(accumulate_moments_kernel, n, stream, magn, sum_e, sumsq_e, n);
}

}  // namespace coilfield
