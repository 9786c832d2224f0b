// dA/dt of a coil's magnetic dipoles at mesh nodes: an all-pairs sum, tiled
// through shared memory, in float32.
//
// With q_d = m_d x s_d supplied by the caller,
//   sum_d m_d x (r - s_d) / |r - s_d|^3 = M(r) x r - Q(r),
//   M(r) = sum_d m_d / |r - s_d|^3,  Q(r) = sum_d q_d / |r - s_d|^3,
// so the inner loop needs six multiply-adds per dipole and point and no
// cross product; |r - s_d|^2 comes from |s_d|^2 + |r|^2 - 2 s_d.r with the
// caller's sn[d] = |s_d|^2.
//
// The CUDA build compiles this unit with flush-to-zero and uses the
// hardware's approximate reciprocal square root; the host build keeps
// denormals and forms 1/sqrt in plain float32 arithmetic, so the backends
// agree to float32 accuracy, not bit for bit.
#include "field/field.hpp"

namespace coilfield {
namespace {

// Threads per block, and dipoles per shared-memory tile.
constexpr int kDadtThreads = 128;
// Points per thread of the CUDA kernel.
constexpr int kPointsPerThread = 4;

// N points with their squared norms and running sums M and Q, stored as
// structure of arrays: a CUDA thread keeps its few points in registers, and
// the host schedule's loops over many points vectorise.
template <int N>
struct DipolePoints {
    float x[N], y[N], z[N], rr[N];
    float m[3][N], q[3][N];
};

template <int N>
__host__ __device__ __forceinline__ void start_point(DipolePoints<N>& p, int i, float x, float y, float z) {
    p.x[i] = x;
    p.y[i] = y;
    p.z[i] = z;
    p.rr[i] = fmaf(z, z, fmaf(x, x, y * y));
    for (int k = 0; k < 3; ++k) p.m[k][i] = p.q[k][i] = 0.0f;
}

// Adds dipole d (position s, row mp = (m, q), sn = |s|^2) to the sums of
// point i. There is no guard for a point on a dipole: dist2 <= 0 gives inf or NaN.
template <int N>
__host__ __device__ __forceinline__ void add_dipole(DipolePoints<N>& p, int i, const float* s, const float* mp,
                                                    float sn) {
    const float dot = fmaf(s[2], p.z[i], fmaf(s[0], p.x[i], s[1] * p.y[i]));
    const float dist2 = (sn + p.rr[i]) - (dot + dot);
    const float w = rsqrtf(dist2);  // the hardware's approximate reciprocal square root
    const float w3 = w * (w * w);
    for (int k = 0; k < 3; ++k) p.m[k][i] = fmaf(mp[k], w3, p.m[k][i]);
    for (int k = 0; k < 3; ++k) p.q[k][i] = fmaf(mp[3 + k], w3, p.q[k][i]);
}

// c0 * (M x r - Q) of point i, every product and difference rounded on its own.
template <int N>
__host__ __device__ __forceinline__ void finish_point(const DipolePoints<N>& p, int i, float c0, float* out) {
    const float mx = p.m[0][i], my = p.m[1][i], mz = p.m[2][i];
    out[0] = c0 * ((my * p.z[i] - mz * p.y[i]) - p.q[0][i]);
    out[1] = c0 * ((mz * p.x[i] - mx * p.z[i]) - p.q[1][i]);
    out[2] = c0 * ((mx * p.y[i] - my * p.x[i]) - p.q[2][i]);
}

// Each thread owns P points strided by the grid's thread count, so each
// dipole read from shared memory serves P points held in registers.
template <int P>
__global__ void __launch_bounds__(kDadtThreads)
    dadt_kernel(const float* __restrict__ s, const float* __restrict__ mp, const float* __restrict__ sn,
                const float* __restrict__ r, float* __restrict__ out, int n_dip, int n_pts, float didt, float mu0_4pi) {
    __shared__ float s_s[kDadtThreads * 3];
    __shared__ float s_mp[kDadtThreads * 6];
    __shared__ float s_sn[kDadtThreads];

    const long long stride = static_cast<long long>(kDadtThreads) * gridDim.x;
    const long long first = static_cast<long long>(blockIdx.x) * kDadtThreads + threadIdx.x;

    // Points past the end sit at the origin; they keep the thread in the
    // block's tile loads and barriers but are never written.
    DipolePoints<P> pts;
    for (int p = 0; p < P; ++p) {
        const long long i = first + p * stride;
        if (i < n_pts)
            start_point(pts, p, __ldg(r + 3 * i), __ldg(r + 3 * i + 1), __ldg(r + 3 * i + 2));
        else
            start_point(pts, p, 0.0f, 0.0f, 0.0f);
    }

    for (int t0 = 0; t0 < n_dip; t0 += kDadtThreads) {
        const int c = min(n_dip - t0, kDadtThreads);
        const long long base = t0;
        for (int j = threadIdx.x; j < 3 * c; j += kDadtThreads) s_s[j] = __ldg(s + 3 * base + j);
        for (int j = threadIdx.x; j < 6 * c; j += kDadtThreads) s_mp[j] = __ldg(mp + 6 * base + j);
        if (static_cast<int>(threadIdx.x) < c) s_sn[threadIdx.x] = __ldg(sn + base + threadIdx.x);
        __syncthreads();
        for (int d = 0; d < c; ++d)
            for (int p = 0; p < P; ++p) add_dipole(pts, p, s_s + 3 * d, s_mp + 6 * d, s_sn[d]);
        // The next tile overwrites what slower threads may still be reading.
        __syncthreads();
    }

    const float c0 = didt * mu0_4pi;
    for (int p = 0; p < P; ++p) {
        const long long i = first + p * stride;
        if (i < n_pts) finish_point(pts, p, c0, out + 3 * i);
    }
}

#if !defined(COILFIELD_CUDA)
// Points per block of the host schedule.
constexpr int kHostPoints = 256;

// Host schedule: a point's sums depend on the point and the dipole order
// only, not on which thread holds it, so each block takes kHostPoints
// consecutive points and runs the dipoles over all of them with no tiles
// and no barriers. The loop over points vectorises.
__global__ void SIMT_HOST_SCHEDULE dadt_host_kernel(const float* s, const float* mp, const float* sn, const float* r,
                                                    float* out, int n_dip, int n_pts, float didt, float mu0_4pi) {
    const long long first = static_cast<long long>(blockIdx.x) * kHostPoints;
    const int n = static_cast<int>(min(static_cast<long long>(kHostPoints), n_pts - first));
    const float* rb = r + 3 * first;
    DipolePoints<kHostPoints> pts;
    for (int i = 0; i < n; ++i) start_point(pts, i, rb[3 * i], rb[3 * i + 1], rb[3 * i + 2]);
    for (int d = 0; d < n_dip; ++d) {
        const float* sd = s + 3LL * d;
        const float* mpd = mp + 6LL * d;
        const float snd = sn[d];
        for (int i = 0; i < n; ++i) add_dipole(pts, i, sd, mpd, snd);
    }
    const float c0 = didt * mu0_4pi;
    for (int i = 0; i < n; ++i) finish_point(pts, i, c0, out + 3 * (first + i));
}
#endif

}  // namespace

void launch_dadt(const float* s, const float* mp, const float* sn, const float* r, float* out, int n_dip, int n_pts,
                 float didt, float mu0_4pi, cudaStream_t stream) {
    if (n_pts <= 0) return;
    const long long threads = simt::ceil_div(n_pts, kPointsPerThread);
    SIMT_LAUNCH_SCHEDULED(dadt_kernel<kPointsPerThread>, dadt_host_kernel,
                          simt::LaunchShape(simt::grid_for(threads, kDadtThreads), dim3(kDadtThreads)),
                          simt::host_shape(simt::grid_for(n_pts, kHostPoints)), stream, s, mp, sn, r, out, n_dip, n_pts,
                          didt, mu0_4pi);
}

}  // namespace coilfield
