// Coil frames on the scalp. For each requested centre the nearest scalp
// point q is found over all triangles, the coil is lifted off the scalp along
// the normal n of q's triangle, and its in-plane axis is turned towards a
// handle point. The search is split into chunks of triangles, one block per
// (placement, chunk), so that a few placements still fill the device; the
// winner is the lexicographic minimum of (squared distance, triangle index),
// which no split or order of combination can change.
#include <atomic>
#include <mutex>

#include "geometry/geometry.hpp"
#include "geometry/vec3.hpp"
#include "module/check_cuda.hpp"

namespace coilfield {
namespace {

constexpr int kBlock = 256;
constexpr int kWarps = kBlock / 32;
constexpr unsigned kTrianglesPerChunk = 1024;  // at least, on average: about four per thread
constexpr unsigned kFullMask = 0xffffffffu;
constexpr double kFar = 1.7976931348623157e308;  // the largest finite float64
constexpr int kNoTriangle = 2147483647;

// Row-major (*, 3) float64 view.
struct RowView {
    const double* data;
    __host__ __device__ __forceinline__ Vec3 row(int i) const { return load_row3(data, i); }
};

// The scalp as the kernels see it: the triangles' vertices and unit normals.
struct Scalp {
    RowView a, b, c, tnorm;
};

// The best triangle of one block: squared distance and index.
struct Candidate {
    double d2;
    int tri;
};

// The lexicographically smaller of (d2, tri) pairs; u when they are equal.
__host__ __device__ __forceinline__ Candidate smaller(Candidate u, Candidate v) {
    return v.d2 < u.d2 || (v.d2 == u.d2 && v.tri < u.tri) ? v : u;
}

// c[0] combined with c[1], ..., c[n - 1] in order.
__host__ __device__ __forceinline__ Candidate smallest_in_order(const Candidate* c, int n) {
    Candidate best = c[0];
    for (int i = 1; i < n; ++i) best = smaller(best, c[i]);
    return best;
}

// ---- closest point ---------------------------------------------------------------

// The point of triangle (a, b, c) closest to p, by the region tests of the
// vertex, edge and face Voronoi regions in a fixed order: the first region
// that contains p decides. Only the edge ab and the face points fuse their
// products into the sums; the points on the edges ac and bc round the product
// first, and each result is defined to the bit by that order.
__host__ __device__ __forceinline__ Vec3 closest_point_on_triangle(Vec3 p, Vec3 a, Vec3 b, Vec3 c) {
    const Vec3 ab = b - a, ac = c - a;
    const Vec3 ap = p - a;
    const double d1 = dot(ab, ap), d2 = dot(ac, ap);
    if (d1 <= 0.0 && d2 <= 0.0) return a;
    const Vec3 bp = p - b;
    const double d3 = dot(ab, bp), d4 = dot(ac, bp);
    if (d3 >= 0.0 && d4 <= d3) return b;
    const double vc = d1 * d4 - d2 * d3;
    if (vc <= 0.0 && d1 >= 0.0 && d3 <= 0.0) return fma3(d1 / (d1 - d3), ab, a);  // edge ab
    const Vec3 cp = p - c;
    const double d5 = dot(ab, cp), d6 = dot(ac, cp);
    if (d6 >= 0.0 && d5 <= d6) return c;
    const double vb = d2 * d5 - d1 * d6;
    if (vb <= 0.0 && d2 >= 0.0 && d6 <= 0.0) return a + scaled(d2 / (d2 - d6), ac);  // edge ac
    const double va = d3 * d6 - d4 * d5;
    if (va <= 0.0 && (d4 - d3) >= 0.0 && (d5 - d6) >= 0.0)
        return b + scaled((d4 - d3) / ((d4 - d3) + (d5 - d6)), c - b);  // edge bc
    // Inside the face: barycentric weights from the three areas.
    const double r = 1.0 / (vc + (va + vb));
    return fma3(vc * r, ac, fma3(vb * r, ab, a));
}

__host__ __device__ __forceinline__ Vec3 closest_point(const Scalp& s, Vec3 p, int t) {
    return closest_point_on_triangle(p, s.a.row(t), s.b.row(t), s.c.row(t));
}

__host__ __device__ __forceinline__ double squared_distance(Vec3 p, Vec3 q) {
    const Vec3 e = q - p;
    return dot(e, e);
}

// ---- scan ------------------------------------------------------------------------

struct Range {
    unsigned begin, end;
};

// Chunk y of `chunks` nearly equal chunks of the triangles.
__host__ __device__ __forceinline__ Range chunk_range(int n_tri, int chunks, unsigned y) {
    const unsigned n = static_cast<unsigned>(n_tri), k = static_cast<unsigned>(chunks);
    const unsigned per = (n + k - 1) / k;
    const unsigned begin = y * per;
    return Range{begin, begin + per < n ? begin + per : n};
}

// Thread t's best triangle of range r: triangles r.begin + t, then every
// kBlock-th below r.end. Only a strictly closer triangle replaces the best,
// so of equally close ones the first, the lower index, stays.
__host__ __device__ __forceinline__ Candidate thread_best(const Scalp& s, Vec3 p, Range r, unsigned t) {
    Candidate best{kFar, kNoTriangle};
    for (unsigned i = r.begin + t; i < r.end; i += kBlock) {
        const double d2 = squared_distance(p, closest_point(s, p, static_cast<int>(i)));
        if (d2 < best.d2) best = Candidate{d2, static_cast<int>(i)};
    }
    return best;
}

// Lane 0 ends with the warp's smallest pair: shuffle-down steps with offsets
// 1, 2, 4, 8, 16, each lane keeping the smaller of its pair and that of the
// lane off above it (a lane past the end gets its own back).
__device__ inline Candidate warp_smallest(Candidate c) {
    for (int off = 1; off < 32; off *= 2)
        c = smaller(c, Candidate{__shfl_down_sync(kFullMask, c.d2, off), __shfl_down_sync(kFullMask, c.tri, off)});
    return c;
}

// Block (p, y) writes cand[p chunks + y], the best triangle of chunk y for
// centre p: every thread scans its share, the warps reduce, and thread 0
// combines the warps' pairs in warp order.
__global__ void __launch_bounds__(kBlock) place_scan_kernel(const double* __restrict__ centers, Scalp scalp,
                                                            Candidate* __restrict__ cand, int n_tri, int chunks) {
    __shared__ Candidate temp[kWarps];
    const Vec3 p = load_row3(centers, blockIdx.x);
    const Candidate best = warp_smallest(thread_best(scalp, p, chunk_range(n_tri, chunks, blockIdx.y), threadIdx.x));
    if (threadIdx.x % 32 == 0) temp[threadIdx.x / 32] = best;
    __syncthreads();
    if (threadIdx.x == 0)
        cand[static_cast<long long>(blockIdx.x) * chunks + blockIdx.y] = smallest_in_order(temp, kWarps);
}

#if !defined(COILFIELD_CUDA)
// Host schedule of place_scan_kernel (blocks of one thread): the 256
// threads' scans as a loop, then the same trees. warp_smallest's lane 0
// depends only on the lanes m that are multiples of 2 off at step off, which
// take lane m + off's pair from the step before.
__device__ __forceinline__ Candidate lanes_smallest(Candidate (&lanes)[32]) {
    for (int off = 1; off < 32; off *= 2)
        for (int m = 0; m + off < 32; m += 2 * off) lanes[m] = smaller(lanes[m], lanes[m + off]);
    return lanes[0];
}

SIMT_HOST_SCHEDULE __global__ void place_scan_host_kernel(const double* __restrict__ centers, Scalp scalp,
                                                          Candidate* __restrict__ cand, int n_tri, int chunks) {
    const Vec3 p = load_row3(centers, blockIdx.x);
    const Range r = chunk_range(n_tri, chunks, blockIdx.y);
    Candidate warps[kWarps];
    for (int w = 0; w < kWarps; ++w) {
        Candidate lanes[32];
        for (int lane = 0; lane < 32; ++lane) lanes[lane] = thread_best(scalp, p, r, 32 * w + lane);
        warps[w] = lanes_smallest(lanes);
    }
    cand[static_cast<long long>(blockIdx.x) * chunks + blockIdx.y] = smallest_in_order(warps, kWarps);
}
#endif  // !COILFIELD_CUDA

// ---- frame -----------------------------------------------------------------------

__device__ inline Vec3 unit(Vec3 v) {
    const double r = rnorm3d(v.x, v.y, v.z);
    return Vec3{v.x * r, v.y * r, v.z * r};
}

// The handle's direction from q projected into the tangent plane of normal
// n, or false when it is undefined: a handle at q, or one within about 1e-6
// rad of the normal line on either side.
__device__ inline bool handle_axis(Vec3 handle, Vec3 q, Vec3 n, Vec3* y) {
    const Vec3 e = handle - q;
    if (!(dot(e, e) > 0.0)) return false;
    const Vec3 u = unit(e);
    const double s = ((u.y * (-n.y)) - n.x * u.x) - n.z * u.z;  // u . z with z = -n
    if (1.0 - s * s <= 1e-12) return false;
    *y = unit(fma3(s, n, u));  // u - (u . n) n
    return true;
}

// The unit in-plane axis e_k x n from the coordinate axis e_k least aligned
// with z = -n (ties go to the lower axis).
__device__ inline Vec3 fallback_axis(Vec3 n) {
    const Vec3 z = -n;
    Vec3 e{1.0, 0.0, 0.0};
    double least = fabs(z.x);
    if (fabs(z.y) < least) {
        e = Vec3{0.0, 1.0, 0.0};
        least = fabs(z.y);
    }
    if (fabs(z.z) < least) e = Vec3{0.0, 0.0, 1.0};
    return unit(cross(e, n));
}

// Row-major 4 x 4 [x y z t; 0 0 0 1].
__device__ inline void store_frame(double* __restrict__ m, Vec3 x, Vec3 y, Vec3 z, Vec3 t) {
    const Vec3 col[4] = {x, y, z, t};
    for (int j = 0; j < 4; ++j) {
        m[j] = col[j].x;
        m[4 + j] = col[j].y;
        m[8 + j] = col[j].z;
        m[12 + j] = j == 3 ? 1.0 : 0.0;
    }
}

__global__ void place_frame_kernel(const double* __restrict__ centers, const double* __restrict__ handles,
                                   const double* __restrict__ dists, Scalp scalp, const Candidate* __restrict__ cand,
                                   double* __restrict__ out, int* __restrict__ degenerate, int P, int chunks) {
    const int p = simt::thread_item(P);
    if (p < 0) return;
    const int tri = smallest_in_order(cand + static_cast<long long>(p) * chunks, chunks).tri;
    double* frame = out + 16LL * p;
    if (tri == kNoTriangle) {
        // No triangle had a finite distance (a non-finite centre, or one
        // beyond the float64 range): there is no frame to give.
        const double undefined = nan("");
        const Vec3 v{undefined, undefined, undefined};
        store_frame(frame, v, v, v, v);
        if (degenerate) degenerate[p] = 1;
        return;
    }
    const Vec3 q = closest_point(scalp, load_row3(centers, p), tri);
    const Vec3 n = scalp.tnorm.row(tri);
    Vec3 y;
    const bool from_handle = handles != nullptr && handle_axis(load_row3(handles, p), q, n, &y);
    if (!from_handle) y = fallback_axis(n);
    if (degenerate) degenerate[p] = from_handle ? 0 : 1;
    store_frame(frame, cross(n, y), y, -n, fma3(dists[p], n, q));  // x = y x z = n x y
}

// ---- host side -------------------------------------------------------------------

std::atomic<int> cached_multiprocessors{0};
std::mutex multiprocessors_mutex;

// The current device's multiprocessor count, asked once per process; a
// failed query throws and is asked again on the next call.
int multiprocessor_count() {
    int sm = cached_multiprocessors.load(std::memory_order_acquire);
    if (sm > 0) return sm;
    const std::lock_guard<std::mutex> lock(multiprocessors_mutex);
    sm = cached_multiprocessors.load(std::memory_order_relaxed);
    if (sm > 0) return sm;
    int device = 0;
    check_cuda(cudaGetDevice(&device), "place", "getDevice");
    check_cuda(cudaDeviceGetAttribute(&sm, cudaDevAttrMultiProcessorCount, device), "place",
               "getAttribute(multiProcessorCount)");
    cached_multiprocessors.store(sm, std::memory_order_release);
    return sm;
}

// Enough chunks per placement to give every multiprocessor a block, but no
// fewer than kTrianglesPerChunk triangles per chunk on average.
int chunk_count(int P, int n_tri, int sm) {
    const unsigned by_size = (static_cast<unsigned>(n_tri) + kTrianglesPerChunk - 1) / kTrianglesPerChunk;
    const unsigned p = static_cast<unsigned>(P);
    const unsigned by_device = (p + static_cast<unsigned>(sm) - 1) / p;
    return static_cast<int>(by_size < by_device ? by_size : by_device);
}

void launch_scan(dim3 grid, const double* centers, const Scalp& scalp, Candidate* cand, int n_tri, int chunks,
                 cudaStream_t stream) {
    SIMT_LAUNCH_SCHEDULED(place_scan_kernel, place_scan_host_kernel, simt::LaunchShape(grid, dim3(kBlock)),
                          simt::host_shape(grid), stream, centers, scalp, cand, n_tri, chunks);
}

}  // namespace

void launch_place(const double* centers, const double* handles, const double* dists, const double* a, const double* b,
                  const double* c, const double* tnorm, double* out, int* degenerate, int P, int n_tri,
                  cudaStream_t stream) {
    if (P < 1 || n_tri < 1) return;
    const int chunks = chunk_count(P, n_tri, multiprocessor_count());
    Candidate* cand = nullptr;
    check_cuda(cudaMallocAsync(&cand, sizeof(Candidate) * static_cast<std::size_t>(P) * chunks, stream), "place",
               "mallocAsync(cand)");
    const Scalp scalp{{a}, {b}, {c}, {tnorm}};
    launch_scan(dim3(P, chunks), centers, scalp, cand, n_tri, chunks, stream);
    simt::launch(place_frame_kernel, simt::grid_for(P, kBlock), dim3(kBlock), 0, stream, centers, handles, dists, scalp,
                 cand, out, degenerate, P, chunks);
    check_cuda(cudaFreeAsync(cand, stream), "place", "freeAsync(cand)");
}

#if !defined(COILFIELD_CUDA)
void testing::forget_place_multiprocessor_count() { cached_multiprocessors.store(0, std::memory_order_release); }
#endif

}  // namespace coilfield
