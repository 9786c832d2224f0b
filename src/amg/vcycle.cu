// NativeVCycle set-up: smoother coefficients, loading of the levels (with the
// half-precision packing of their matrices), the coarse inverse, validation
// of the hierarchy and the multi-column work buffers.
#include "amg/vcycle.hpp"

#include <atomic>
#include <stdexcept>
#include <string>
#include <utility>

namespace coilfield {
namespace {

constexpr const char* kPrefix = "vcycle";

// Serial numbers of the objects of this process; the first object gets 1.
std::atomic<std::int32_t> instance_counter{0};

// Largest magnitude of a row's values, or 1 when that is not positive (an
// empty or all-zero row). NaN entries never raise the running maximum.
__host__ __device__ inline float row_scale_of(const float* values, int begin, int end) {
    float s = 0.0f;
    for (int j = begin; j < end; ++j) {
        const float m = fabsf(values[j]);
        if (m > s) s = m;
    }
    return s > 0.0f ? s : 1.0f;
}

// One entry stored relative to its row's scale: |result| <= 1, so no row
// magnitude overflows or flushes in half precision.
__host__ __device__ inline __half pack_value(float inv_scale, float a) { return __float2half_rn(inv_scale * a); }

template <typename Items>
SIMT_HOST_SCHEDULE __global__ void __launch_bounds__(256)
    vc_pack_values_kernel(int n, const int* __restrict__ row_ptr, const float* __restrict__ values,
                          __half* __restrict__ packed, float* __restrict__ row_scale) {
    Items::for_each(n, [&](long long row) {
        const int i = static_cast<int>(row);
        const int begin = row_ptr[i], end = row_ptr[i + 1];
        const float s = row_scale_of(values, begin, end);
        row_scale[i] = s;
        const float inv = 1.0f / s;
        for (int j = begin; j < end; ++j) packed[j] = pack_value(inv, values[j]);
    });
}

// Threads of a warp given to one row by the smoothing and residual kernels:
// the fewest that still put 1024 threads on every multiprocessor and keep the
// mean row length below 8 entries per thread.
int choose_threads_per_row(int n, int nnz) {
    int device = 0, sms = 0;
    if (cudaGetDevice(&device) != cudaSuccess ||
        cudaDeviceGetAttribute(&sms, cudaDevAttrMultiProcessorCount, device) != cudaSuccess) {
        (void)cudaGetLastError();  // the failed query is not an error of ours to report later
        sms = 1;
    }
    if (sms < 1) sms = 1;
    const long long threads = 1024LL * sms;
    const long long mean_row = (static_cast<long long>(n) + nnz - 1) / n;
    if (4LL * n >= threads && mean_row <= 31) return 4;
    if (8LL * n >= threads && mean_row <= 63) return 8;
    if (16LL * n >= threads && mean_row <= 127) return 16;
    return 32;
}

}  // namespace

NativeVCycle::NativeVCycle() : instance_id(instance_counter.fetch_add(1) + 1) { set_smoother(1, 4.0f); }

NativeVCycle::~NativeVCycle() = default;

void NativeVCycle::set_smoother(int degree_, float lower_ratio) {
    if (!levels.empty()) throw std::runtime_error("NativeVCycle: set_smoother after add_level");
    if (degree_ < 1 || degree_ > 8) throw std::invalid_argument("NativeVCycle: smoother degree out of range");
    if (!(lower_ratio > 1.0f)) throw std::invalid_argument("NativeVCycle: smoother lower_ratio must exceed 1");
    for (int k = 0; k < 8; ++k) cheb_a[k] = cheb_b[k] = cheb_c[k] = 0.0f;
    // Chebyshev iteration for D^-1 A on [1/L, 1]: centre theta, half-width delta.
    const float inv = 1.0f / lower_ratio;
    const float theta = (inv + 1.0f) * 0.5f;
    const float delta = (1.0f - inv) * 0.5f;
    cheb_a[0] = 1.0f / theta;
    const float sigma = theta / delta;
    float rho = 1.0f / sigma;
    const float two_sigma = sigma + sigma;
    for (int k = 1; k < degree_; ++k) {
        const float rho_next = 1.0f / (two_sigma - rho);
        const float p = rho * rho_next;
        cheb_a[k] = p + 1.0f;
        cheb_b[k] = -p;
        cheb_c[k] = (rho_next + rho_next) / delta;
        rho = rho_next;
    }
    degree = degree_;
}

void NativeVCycle::add_level(int n, int nnz, int n_coarse, int nnz_p, const int* row_ptr, const int* col_idx,
                             const float* values, const float* dinv, const int* p_row_ptr, const int* p_col_idx,
                             const float* p_values, const int* r_row_ptr, const int* r_col_idx, const float* r_values) {
    if (finalized) throw std::runtime_error("NativeVCycle: add_level after finalize");
    if (n < 1 || n_coarse < 1 || nnz < 0 || nnz_p < 0)
        throw std::invalid_argument("NativeVCycle: level dimensions must be positive");

    // Everything is built in a local record, so a failure frees what it
    // obtained and leaves `levels` untouched.
    Level level;
    level.n = n;
    level.n_coarse = n_coarse;
    level.threads_per_row = choose_threads_per_row(n, nnz);
    {
        const std::size_t rows = static_cast<std::size_t>(n);
        level.row_ptr = copy_in(row_ptr, rows + 1, kPrefix, "level row_ptr");
        level.col_idx = copy_in(col_idx, nnz, kPrefix, "level col_idx");
        level.values = allocate_device<__half>(nnz, kPrefix, "level values");
        level.row_scale = allocate_device<float>(rows, kPrefix, "level row_scale");
        // Stream 0, the legacy default stream: it waits for work queued on
        // blocking streams, and the synchronisation below waits for it.
        SIMT_LAUNCH_ITEMS(vc_pack_values_kernel, n, cudaStream_t{nullptr}, n, level.row_ptr.get(), values,
                          level.values.get(), level.row_scale.get());
        check_cuda(cudaGetLastError(), kPrefix, "pack values");
        check_cuda(cudaDeviceSynchronize(), kPrefix, "pack values");
        level.dinv = copy_in(dinv, rows, kPrefix, "level dinv");
        level.p_row_ptr = copy_in(p_row_ptr, rows + 1, kPrefix, "level P ptr");
        level.p_col_idx = copy_in(p_col_idx, nnz_p, kPrefix, "level P idx");
        level.p_values = copy_in(p_values, nnz_p, kPrefix, "level P val");
        level.r_row_ptr = copy_in(r_row_ptr, static_cast<std::size_t>(n_coarse) + 1, kPrefix, "level R ptr");
        level.r_col_idx = copy_in(r_col_idx, nnz_p, kPrefix, "level R idx");
        level.r_values = copy_in(r_values, nnz_p, kPrefix, "level R val");
        // The finest level's right-hand side is always the caller's vector.
        if (!levels.empty()) level.b = allocate_device<float>(rows, kPrefix, "level b");
        level.x = allocate_device<float>(rows, kPrefix, "level x");
        level.r = allocate_device<float>(rows, kPrefix, "level r");
    }
    levels.push_back(std::move(level));
}

void NativeVCycle::set_coarse(int n, const float* ainv) {
    if (finalized) throw std::runtime_error("NativeVCycle: set_coarse after finalize");
    if (n <= 0) throw std::invalid_argument("NativeVCycle: coarse size must be positive");
    // All three buffers are obtained before any is replaced, so a failure
    // keeps the previous coarse level whole.
    DeviceBuffer<float> new_ainv, new_b, new_x;
    {
        const std::size_t rows = static_cast<std::size_t>(n);
        new_ainv = copy_in(ainv, rows * rows, kPrefix, "coarse ainv");
        new_b = allocate_device<float>(rows, kPrefix, "coarse b");
        new_x = allocate_device<float>(rows, kPrefix, "coarse x");
    }
    coarse_ainv = std::move(new_ainv);
    coarse_b = std::move(new_b);
    coarse_x = std::move(new_x);
    coarse_n = n;
}

void NativeVCycle::finalize() {
    if (!coarse_ainv) throw std::runtime_error("NativeVCycle: finalize without set_coarse");
    for (std::size_t i = 0; i < levels.size(); ++i) {
        const int next_n = i + 1 < levels.size() ? levels[i + 1].n : coarse_n;
        if (levels[i].n_coarse != next_n) throw std::runtime_error("NativeVCycle: inconsistent level dimensions");
    }
    finalized = true;
}

void NativeVCycle::check_ready(int n, const char* what) const {
    if (!finalized) throw std::runtime_error(std::string("NativeVCycle: ") + what + " before finalize");
    const int expected = levels.empty() ? coarse_n : levels[0].n;
    if (n != expected) throw std::runtime_error("NativeVCycle: size mismatch");
}

void NativeVCycle::ensure_block_buffers(int k) {
    if (block_capacity >= k) return;
    // From here on the old buffers are gone: graphs captured over them are stale.
    block_capacity = 0;
    ++block_generation;
    {
        const std::size_t cols = static_cast<std::size_t>(k);
        for (std::size_t i = 0; i < levels.size(); ++i) {
            Level& level = levels[i];
            level.bk = DeviceBuffer<float>();
            level.xk = DeviceBuffer<float>();
            level.rk = DeviceBuffer<float>();
            const std::size_t size = static_cast<std::size_t>(level.n) * cols;
            if (i > 0) level.bk = allocate_device<float>(size, kPrefix, "level bk");
            level.xk = allocate_device<float>(size, kPrefix, "level xk");
            level.rk = allocate_device<float>(size, kPrefix, "level rk");
        }
        coarse_bk = DeviceBuffer<float>();
        coarse_xk = DeviceBuffer<float>();
        const std::size_t size = static_cast<std::size_t>(coarse_n) * cols;
        coarse_bk = allocate_device<float>(size, kPrefix, "coarse bk");
        coarse_xk = allocate_device<float>(size, kPrefix, "coarse xk");
    }
    block_capacity = k;
}

}  // namespace coilfield
