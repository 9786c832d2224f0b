// Evaluation of recovered fields for a block of up to eight placements: the
// slot field from the HPR weights and the nodal potential, or from the SPR
// weights and the element field, and the slot field sampled back at the
// barycentres. Each thread reads the operator once for all K placements and
// computes every column with the operations of a one-placement call, so a
// column's bits do not depend on the block it was computed in.
#include <stdexcept>
#include <string>
#include <type_traits>

#include "field/placement_pointers.hpp"
#include "recovery/recovery.hpp"

namespace coilfield {
namespace {

// The barycentre value of the linear interpolant of four corner values.
__host__ __device__ inline double barycentre(float a0, float a1, float a2, float a3) {
    return 0.25 * ((((0.0 + static_cast<double>(a0)) + static_cast<double>(a1)) + static_cast<double>(a2)) +
                   static_cast<double>(a3));
}

// grad v at slot s as sum_j w[j] v[pidx[j]] for K columns of a row-major
// block of row stride ldv, then E = -grad v - dA/dt at the slot's node.
template <typename Items, int K>
SIMT_HOST_SCHEDULE __global__ void hpr_grad_kernel(const double* __restrict__ v_block, const float* __restrict__ w,
                                                   const int* __restrict__ pptr, const int* __restrict__ pidx,
                                                   const int* __restrict__ slot_node,
                                                   PlacementPointers<const float> dadt_nodes,
                                                   PlacementPointers<float> e_slots, int n_slots, int ldv) {
    Items::for_each(n_slots, [&](long long s) {
        double g[K][3] = {};
        for (int j = pptr[s]; j < pptr[s + 1]; ++j) {
            const double wx = w[3LL * j], wy = w[3LL * j + 1], wz = w[3LL * j + 2];
            const double* v = v_block + static_cast<long long>(pidx[j]) * ldv;
            for (int c = 0; c < K; ++c) {
                g[c][0] = fma(v[c], wx, g[c][0]);
                g[c][1] = fma(v[c], wy, g[c][1]);
                g[c][2] = fma(v[c], wz, g[c][2]);
            }
        }
        const long long node = slot_node[s];
        for (int c = 0; c < K; ++c)
            for (int d = 0; d < 3; ++d)
                e_slots.ptr[c][3 * s + d] =
                    static_cast<float>((-g[c][d]) - static_cast<double>(dadt_nodes.ptr[c][3 * node + d]));
    });
}

// E*[s] = sum_j w[j] E[idx[j] >> 2] in float32, for K element fields.
template <typename Items, int K>
SIMT_HOST_SCHEDULE __global__ void recover_nodes_kernel(PlacementPointers<const float> e_in,
                                                        const float* __restrict__ w, const int* __restrict__ ptr,
                                                        const int* __restrict__ idx, PlacementPointers<float> e_slots,
                                                        int n_slots) {
    Items::for_each(n_slots, [&](long long s) {
        float acc[K][3] = {};
        for (int j = ptr[s]; j < ptr[s + 1]; ++j) {
            const float wj = w[j];
            const long long t = idx[j] >> 2;
            for (int c = 0; c < K; ++c)
                for (int d = 0; d < 3; ++d) acc[c][d] = fmaf(wj, e_in.ptr[c][3 * t + d], acc[c][d]);
        }
        for (int c = 0; c < K; ++c)
            for (int d = 0; d < 3; ++d) e_slots.ptr[c][3 * s + d] = acc[c][d];
    });
}

// The slot field of tetrahedron t's four corners averaged at its barycentre,
// with the magnitude formed before rounding.
template <typename Items, int K>
SIMT_HOST_SCHEDULE __global__ void recover_elements_kernel(PlacementPointers<const float> e_slots,
                                                           const int* __restrict__ slot_of_corner,
                                                           PlacementPointers<float> e_out,
                                                           PlacementPointers<float> magn_out, int n_tet) {
    Items::for_each(n_tet, [&](long long t) {
        long long s[4];
        for (int q = 0; q < 4; ++q) s[q] = slot_of_corner[4 * t + q];
        for (int c = 0; c < K; ++c) {
            const float* f = e_slots.ptr[c];
            double E[3];
            for (int d = 0; d < 3; ++d) {
                E[d] = barycentre(f[3 * s[0] + d], f[3 * s[1] + d], f[3 * s[2] + d], f[3 * s[3] + d]);
                e_out.ptr[c][3 * t + d] = static_cast<float>(E[d]);
            }
            magn_out.ptr[c][t] = static_cast<float>(sqrt(fma(E[2], E[2], fma(E[0], E[0], E[1] * E[1]))));
        }
    });
}

// ---- host side -------------------------------------------------------------------

template <int K>
using Width = std::integral_constant<int, K>;

// Calls launch(Width<k>{}) for a count > 0; nothing for an empty count,
// whatever k is. A width outside 1..8 is refused with "<op>: unsupported
// block width".
template <int K = 1, typename Launch>
void with_width(const char* op, int count, int k, Launch&& launch) {
    if constexpr (K == 1) {
        if (count <= 0) return;
        if (k < 1 || k > kMaxPlacements) throw std::invalid_argument(std::string(op) + ": unsupported block width");
    }
    if constexpr (K <= kMaxPlacements) {
        if (k == K)
            launch(Width<K>{});
        else
            with_width<K + 1>(op, count, k, launch);
    }
}

}  // namespace

void launch_hpr_grad(const double* v_block, const float* w, const int* pptr, const int* pidx, const int* slot_node,
                     const float* const* dadt_nodes, float* const* e_slots, int n_slots, int k, int ldv,
                     cudaStream_t stream) {
    with_width("hpr_grad", n_slots, k, [&](auto width) {
        constexpr int K = decltype(width)::value;
        SIMT_LAUNCH_SCHEDULED((hpr_grad_kernel<simt::PerThread, K>), (hpr_grad_kernel<simt::PerHostBlock, K>),
                              simt::per_thread_shape(n_slots), simt::host_block_shape(n_slots), stream, v_block, w,
                              pptr, pidx, slot_node, placement_pointers(dadt_nodes, k), placement_pointers(e_slots, k),
                              n_slots, ldv);
    });
}

void launch_recover_nodes(const float* const* e_in, const float* w, const int* ptr, const int* idx,
                          float* const* e_slots, int n_slots, int k, cudaStream_t stream) {
    with_width("recover_nodes", n_slots, k, [&](auto width) {
        constexpr int K = decltype(width)::value;
        SIMT_LAUNCH_SCHEDULED((recover_nodes_kernel<simt::PerThread, K>), (recover_nodes_kernel<simt::PerHostBlock, K>),
                              simt::per_thread_shape(n_slots), simt::host_block_shape(n_slots), stream,
                              placement_pointers(e_in, k), w, ptr, idx, placement_pointers(e_slots, k), n_slots);
    });
}

void launch_recover_elements(const float* const* e_slots, const int* slot_of_corner, float* const* e_out,
                             float* const* magn_out, int n_tet, int k, cudaStream_t stream) {
    with_width("recover_elements", n_tet, k, [&](auto width) {
        constexpr int K = decltype(width)::value;
        SIMT_LAUNCH_SCHEDULED((recover_elements_kernel<simt::PerThread, K>),
                              (recover_elements_kernel<simt::PerHostBlock, K>), simt::per_thread_shape(n_tet),
                              simt::host_block_shape(n_tet), stream, placement_pointers(e_slots, k), slot_of_corner,
                              placement_pointers(e_out, k), placement_pointers(magn_out, k), n_tet);
    });
}

}  // namespace coilfield
