// NativeVCycle: an algebraic multigrid V-cycle preconditioner loaded level by
// level (float32 CSR stored as half values with a float32 row scale, l1
// smoother scaling, prolongator and its transpose) over a dense inverse of
// the coarsest matrix, applied with Chebyshev smoothing.
#pragma once

#include <cstdint>
#include <vector>

#include "module/buffers.hpp"
#include "simt/gpu.hpp"

namespace coilfield {

class NativeVCycle {
public:
    NativeVCycle();
    ~NativeVCycle();
    NativeVCycle(const NativeVCycle&) = delete;
    NativeVCycle& operator=(const NativeVCycle&) = delete;

    void set_smoother(int degree, float lower_ratio);
    void add_level(int n, int nnz, int n_coarse, int nnz_p, const int* row_ptr, const int* col_idx, const float* values,
                   const float* dinv, const int* p_row_ptr, const int* p_col_idx, const float* p_values,
                   const int* r_row_ptr, const int* r_col_idx, const float* r_values);
    void set_coarse(int n, const float* ainv);
    void finalize();
    void check_ready(int n, const char* what) const;
    void ensure_block_buffers(int k);
    int n_levels() const { return static_cast<int>(levels.size()); }

    // z = M^-1 v for one float32 vector of n rows; only enqueues on `stream`.
    // v must stay unchanged and z must not overlap it while the cycle runs.
    void apply(int n, const float* v, float* z, cudaStream_t stream);
    // The same for k row-major (n, k) columns, k in {1, 2, 4, 8}; column q
    // equals apply of column q bitwise. V and Z start on a 16-byte boundary
    // (rows of the block are read with vector loads). The first call for a
    // width (or a larger one) allocates and must not be captured.
    void apply_block(int n, int k, const float* V, float* Z, cudaStream_t stream);

    struct Level {
        int n = 0;
        int n_coarse = 0;
        int threads_per_row = 4;
        DeviceBuffer<int> row_ptr, col_idx;
        DeviceBuffer<__half> values;
        DeviceBuffer<float> row_scale, dinv;
        DeviceBuffer<int> p_row_ptr, p_col_idx;
        DeviceBuffer<float> p_values;
        DeviceBuffer<int> r_row_ptr, r_col_idx;
        DeviceBuffer<float> r_values;
        DeviceBuffer<float> b, x, r;
        DeviceBuffer<float> bk, xk, rk;
    };

    std::vector<Level> levels;
    float cheb_a[8] = {};
    float cheb_b[8] = {};
    float cheb_c[8] = {};
    int degree = 0;
    int coarse_n = 0;
    DeviceBuffer<float> coarse_ainv, coarse_b, coarse_x;
    DeviceBuffer<float> coarse_bk, coarse_xk;
    int block_capacity = 0;
    // Incremented whenever ensure_block_buffers replaces the multi-column
    // buffers, so that a graph captured over the old ones can tell it is stale.
    std::uint64_t block_generation = 0;
    std::int32_t instance_id = 0;
    bool finalized = false;

private:
    template <int K>
    void run_cycle(const float* v, float* z, cudaStream_t stream);
};

}  // namespace coilfield
