// Right-hand sides of the potential equation from the coil's primary field:
//   b_i = sum over the corners c = 4t + k of node i of neg_vc[t] * (A_t . G_c),
// A_t the element's dA/dt and G_c = g[t][k], all in float32. Every node sums
// its own corners in the row order of the node2corner CSR, so the result is
// deterministic and needs no atomics.
#include "fem/fem.hpp"
#include "field/placement_pointers.hpp"
#include "module/check_cuda.hpp"

namespace coilfield {
namespace {

struct Float3 {
    float x, y, z;
};

// Item `item` of an array of float triples.
__device__ inline Float3 load3(const float* __restrict__ p, long long item) {
    return {__ldg(p + 3 * item), __ldg(p + 3 * item + 1), __ldg(p + 3 * item + 2)};
}

__host__ __device__ inline float dot3(Float3 a, Float3 b) { return fmaf(a.z, b.z, fmaf(a.x, b.x, a.y * b.y)); }

// The staged variants scale the gradient by the element weight first, each
// component rounded on its own.
__host__ __device__ inline Float3 weighted_gradient(float w, Float3 grad) {
    return {w * grad.x, w * grad.y, w * grad.z};
}

// One corner's term A . (w G). The single and the block corner passes both
// compute it here, which makes every column of a block bitwise equal to the
// single-placement result.
__host__ __device__ inline float corner_term(Float3 a, Float3 weighted_grad) { return dot3(a, weighted_grad); }

// Adds the terms of the corners idx[begin, end) to the running sums of a row,
// acc[p] += q[c * k + p] in row order. The single-placement gather is K = k = 1,
// so each column of the block repeats its additions exactly.
template <int K>
__device__ inline void gather_corner_terms(const float* __restrict__ q, const int* __restrict__ idx, int begin, int end,
                                           int k, float (&acc)[K]) {
    for (int j = begin; j < end; ++j) {
        const long long c = __ldg(idx + j);
        for (int p = 0; p < K; ++p)
            if (p < k) acc[p] = acc[p] + __ldg(q + c * k + p);
    }
}

// The weight is fused into the accumulation: one rounding of the dot product
// per corner, then acc = fma(w, dot, acc).
template <typename Items>
SIMT_HOST_SCHEDULE __global__ void rhs_kernel(const float* __restrict__ dadt_elm, const float* __restrict__ g,
                                              const float* __restrict__ neg_vc, const int* __restrict__ ptr,
                                              const int* __restrict__ idx, float* __restrict__ b, int n_nodes) {
    Items::for_each(n_nodes, [&](long long i) {
        float acc = 0.0f;
        const int end = __ldg(ptr + i + 1);
        for (int j = __ldg(ptr + i); j < end; ++j) {
            const int c = __ldg(idx + j);
            const int t = c >> 2;
            acc = fmaf(__ldg(neg_vc + t), dot3(load3(dadt_elm, t), load3(g, c)), acc);
        }
        b[i] = acc;
    });
}

template <typename Items>
SIMT_HOST_SCHEDULE __global__ void rhs_corner_kernel(const float* __restrict__ dadt_elm, const float* __restrict__ g,
                                                     const float* __restrict__ neg_vc, float* __restrict__ q,
                                                     int n_corners) {
    Items::for_each(n_corners, [&](long long c) {
        const long long t = c >> 2;
        q[c] = corner_term(load3(dadt_elm, t), weighted_gradient(__ldg(neg_vc + t), load3(g, c)));
    });
}

template <typename Items>
SIMT_HOST_SCHEDULE __global__ void rhs_gather_kernel(const float* __restrict__ q, const int* __restrict__ ptr,
                                                     const int* __restrict__ idx, float* __restrict__ b, int n_nodes) {
    Items::for_each(n_nodes, [&](long long i) {
        float acc[1] = {0.0f};
        gather_corner_terms(q, idx, __ldg(ptr + i), __ldg(ptr + i + 1), 1, acc);
        b[i] = acc[0];
    });
}

// The scaled gradient stays in registers across the block's placements.
template <typename Items>
SIMT_HOST_SCHEDULE __global__ void rhs_corner_block_kernel(PlacementPointers<const float> dadt_elm,
                                                           const float* __restrict__ g,
                                                           const float* __restrict__ neg_vc, float* __restrict__ q,
                                                           int n_corners, int k) {
    Items::for_each(n_corners, [&](long long c) {
        const long long t = c >> 2;
        const Float3 weighted_grad = weighted_gradient(__ldg(neg_vc + t), load3(g, c));
        // A loop bound fixed at compile time lets the pointer array stay in
        // parameter space instead of a local copy indexed at run time.
        for (int p = 0; p < kMaxPlacements; ++p)
            if (p < k) q[c * k + p] = corner_term(load3(dadt_elm.ptr[p], t), weighted_grad);
    });
}

template <typename Items>
SIMT_HOST_SCHEDULE __global__ void rhs_gather_block_kernel(const float* __restrict__ q, const int* __restrict__ ptr,
                                                           const int* __restrict__ idx, float* __restrict__ b_block,
                                                           int n_nodes, int k) {
    Items::for_each(n_nodes, [&](long long i) {
        float acc[kMaxPlacements] = {};
        gather_corner_terms(q, idx, __ldg(ptr + i), __ldg(ptr + i + 1), k, acc);
        for (int p = 0; p < k; ++p) b_block[i * k + p] = acc[p];
    });
}

}  // namespace

void launch_rhs(const float* dadt_elm, const float* g, const float* neg_vc, const int* ptr, const int* idx, float* b,
                int n_nodes, cudaStream_t stream) {
    if (n_nodes <= 0) return;
    SIMT_LAUNCH_ITEMS(rhs_kernel, n_nodes, stream, dadt_elm, g, neg_vc, ptr, idx, b, n_nodes);
}

// The corner terms live in a stream-ordered temporary: allocated and freed on
// the caller's stream, so the host never waits. An empty mesh allocates
// nothing (there is nothing to release either), and its nodes get +0.0.
void launch_rhs_staged(const float* dadt_elm, const float* g, const float* neg_vc, const int* ptr, const int* idx,
                       float* b, int n_nodes, int n_tet, cudaStream_t stream) {
    const int n_corners = n_tet > 0 ? 4 * n_tet : 0;
    float* q = nullptr;
    if (n_corners > 0) {
        check_cuda(cudaMallocAsync(&q, sizeof(float) * n_corners, stream), "rhs", "mallocAsync(q)");
        SIMT_LAUNCH_ITEMS(rhs_corner_kernel, n_corners, stream, dadt_elm, g, neg_vc, q, n_corners);
    }
    if (n_nodes > 0) SIMT_LAUNCH_ITEMS(rhs_gather_kernel, n_nodes, stream, q, ptr, idx, b, n_nodes);
    if (q) check_cuda(cudaFreeAsync(q, stream), "rhs", "freeAsync(q)");
}

void launch_rhs_staged_block(const float* const* dadt_elm, const float* g, const float* neg_vc, const int* ptr,
                             const int* idx, float* b_block, int n_nodes, int n_tet, int k, cudaStream_t stream) {
    const PlacementPointers<const float> dadt = placement_pointers(dadt_elm, k);
    if (k == 0) return;
    const int n_corners = n_tet > 0 ? 4 * n_tet : 0;
    float* q = nullptr;
    if (n_corners > 0) {
        check_cuda(cudaMallocAsync(&q, sizeof(float) * n_corners * k, stream), "rhs", "mallocAsync(q_block)");
        SIMT_LAUNCH_ITEMS(rhs_corner_block_kernel, n_corners, stream, dadt, g, neg_vc, q, n_corners, k);
    }
    if (n_nodes > 0) SIMT_LAUNCH_ITEMS(rhs_gather_block_kernel, n_nodes, stream, q, ptr, idx, b_block, n_nodes, k);
    if (q) check_cuda(cudaFreeAsync(q, stream), "rhs", "freeAsync(q_block)");
}

}  // namespace coilfield
