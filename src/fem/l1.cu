// l1-Jacobi smoother scaling of a float32 CSR matrix, one thread per row (512
// rows per host block in the host build):
// dinv[i] = 1 / (sign(a_ii) * sum_j |a_ij|), and 1 for a row without weight.
#include "fem/fem.hpp"

namespace coilfield {
namespace {

// A zero or missing diagonal counts as positive.
__host__ __device__ inline float l1_scaling(float abs_sum, float diag) {
    if (abs_sum == 0.0f) return 1.0f;
    return 1.0f / (diag < 0.0f ? -abs_sum : abs_sum);
}

template <typename Items>
SIMT_HOST_SCHEDULE __global__ void l1_dinv_kernel(const int* __restrict__ indptr, const int* __restrict__ indices,
                                                  const float* __restrict__ data, float* __restrict__ dinv,
                                                  int n_rows) {
    Items::for_each(n_rows, [&](long long i) {
        float sum = 0.0f, diag = 0.0f;
        for (int j = __ldg(indptr + i); j < __ldg(indptr + i + 1); ++j) {
            const float v = __ldg(data + j);
            sum = sum + fabsf(v);
            if (__ldg(indices + j) == i) diag = v;  // a later duplicate diagonal wins
        }
        dinv[i] = l1_scaling(sum, diag);
    });
}

}  // namespace

void launch_l1_dinv(const int* indptr, const int* indices, const float* data, float* dinv, int n_rows,
                    cudaStream_t stream) {
    if (n_rows <= 0) return;
    SIMT_LAUNCH_ITEMS(l1_dinv_kernel, n_rows, stream, indptr, indices, data, dinv, n_rows);
}

}  // namespace coilfield
