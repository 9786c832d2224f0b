// Pairwise-aggregation kernels and the per-row arithmetic they share with their host schedules.
// Included by aggregate.cu only.
#pragma once

#include "amg/aggregate.hpp"

namespace coilfield {
namespace {

constexpr int kBlock = 256;
// Passes per matching round; each pass costs one counter read-back.
constexpr int kMaxPasses = 16;
// Round 2 hands the rest to the one-pass leftover merge once fewer than this
// fraction of the rows is still active.
constexpr float kActiveFraction = 0.05f;

// ---- per-row arithmetic -------------------------------------------------------

// Only entries whose column is another row of the matrix are edges.
__host__ __device__ inline bool is_edge(int i, int j, int n) {
    return j != i && static_cast<unsigned int>(j) < static_cast<unsigned int>(n);
}

// 32-bit integer mix of the pair key i ^ j (arithmetic modulo 2^32, logical
// shifts; both operands of each outer addition use x from before the step).
__host__ __device__ inline unsigned int pair_hash(unsigned int x) {
    x = (x + 0x7ed55d16u) + (x << 12);
    x = (x ^ 0xc761c23cu) + (x >> 19);
    x = (x + 0x165667b1u) + (x << 5);
    x = (x ^ 0xd3a2646cu) + (x << 9);
    x = (x + 0xfd7046c5u) + (x << 3);
    x = (x ^ 0xb55a4f09u) + (x >> 16);
    return x;
}

// Strength of the edge i - j: |a_ij| relative to the larger diagonal
// magnitude, raised by a relative jitter in [0, 1e-5) that depends only on
// the unordered pair {i, j}. The jitter breaks ties between equal couplings
// (a grid Laplacian has nothing but ties) the same way seen from either end.
__host__ __device__ inline float edge_weight(int i, int j, float a_ij, float abs_diag_i, float abs_diag_j) {
    const float base = fabsf(a_ij) / fmaxf(abs_diag_i, abs_diag_j);
    const unsigned int h = pair_hash(static_cast<unsigned int>(i ^ j));
    const float t = (static_cast<float>(h) * 1e-5f) * 0x1p-32f;
    return fmaf(t, base, base);
}

// The strongest neighbour of row i among the columns that `admit` accepts:
// the largest weight wins, ties go to the larger column. Negative and NaN
// weights never win; a weight of exactly 0 wins while nothing better has been
// seen, because every column beats the initial -1. Returns the column (-1 if
// none) and its weight in best_w.
template <typename Admit>
__host__ __device__ inline int strongest_neighbour(int i, int n, const int* row_ptr, const int* col_idx,
                                                   const float* weight, Admit admit, float& best_w) {
    int best = -1;
    best_w = 0.0f;
    for (int e = row_ptr[i]; e < row_ptr[i + 1]; ++e) {
        const int j = col_idx[e];
        if (!is_edge(i, j, n) || !admit(j)) continue;
        const float w = weight[e];
        if (w > best_w || (w == best_w && j > best)) {
            best = j;
            best_w = w;
        }
    }
    return best;
}

// Round 1 looks for a partner among the rows that have none yet.
struct Unpartnered {
    const int* partner;
    __host__ __device__ bool operator()(int j) const { return partner[j] == -1; }
};

// Round 2 looks among the active rows outside the row's own pair.
struct ActiveOutsidePair {
    const int* settled;
    int own_partner;
    __host__ __device__ bool operator()(int j) const { return settled[j] == -1 && j != own_partner; }
};

// A leftover row joins a settled row's aggregate.
struct Settled {
    const int* settled;
    __host__ __device__ bool operator()(int j) const { return settled[j] != -1; }
};

// Adds the number of flagged threads of the block to *counter with one atomic
// add per block. Every thread of the block takes part, rows past n unflagged.
__device__ inline void count_flagged(bool flagged, int* counter) {
    const int count = __syncthreads_count(flagged);
    if (threadIdx.x == 0 && count != 0) atomicAdd(counter, count);
}

// Row i, if still unpartnered, pairs with the row it chose when that row
// chose it back, numbered by the smaller row. Returns whether row i is left
// unpartnered.
__device__ inline bool match_edge(int i, int* partner, int* aggregates, const int* strongest) {
    if (partner[i] != -1) return false;
    const int s = strongest[i];
    if (s == -1 || strongest[s] != i) return true;
    partner[i] = s;
    aggregates[i] = min(s, i);
    return false;
}

// Active row i settles when the representative row q of the pair it proposes
// proposes row i's pair in turn; the merged aggregate takes the smaller
// number. Returns whether row i stays active.
__device__ inline bool match_aggregate(int i, int* aggregates, int* settled, const int* proposal) {
    if (settled[i] != -1) return false;
    const int q = proposal[i];
    const int a = aggregates[i];
    if (q == -1 || proposal[q] != a) return true;
    settled[i] = 1;
    aggregates[i] = min(q, a);
    return false;
}

// ---- kernels ----------------------------------------------------------------------

// diag[i] = the first entry of row i in column i, or 0 when the row has none.
template <typename Items>
SIMT_HOST_SCHEDULE __global__ void __launch_bounds__(kBlock)
    agg_diag_kernel(int n, const int* row_ptr, const int* col_idx, const float* values, float* diag) {
    Items::for_each(n, [&](long long row) {
        const int i = static_cast<int>(row);
        float d = 0.0f;
        for (int e = __ldg(row_ptr + i), end = __ldg(row_ptr + i + 1); e < end; ++e) {
            if (__ldg(col_idx + e) == i) {
                d = __ldg(values + e);
                break;
            }
        }
        diag[i] = d;
    });
}

// weight[e] = strength of the edge of entry e, or -1 for the diagonal and for
// columns outside the matrix (which are never read through).
template <typename Items>
SIMT_HOST_SCHEDULE __global__ void __launch_bounds__(kBlock)
    agg_edge_weight_kernel(int n, const int* row_ptr, const int* col_idx, const float* values, const float* diag,
                           float* weight) {
    Items::for_each(n, [&](long long row) {
        const int i = static_cast<int>(row);
        const float abs_diag_i = fabsf(__ldg(diag + i));
        for (int e = __ldg(row_ptr + i), end = __ldg(row_ptr + i + 1); e < end; ++e) {
            const int j = __ldg(col_idx + e);
            weight[e] =
                is_edge(i, j, n) ? edge_weight(i, j, __ldg(values + e), abs_diag_i, fabsf(__ldg(diag + j))) : -1.0f;
        }
    });
}

template <typename Items>
SIMT_HOST_SCHEDULE __global__ void __launch_bounds__(kBlock)
    agg_init_round1_kernel(int n, int* aggregates, int* partner, int* strongest) {
    Items::for_each(n, [&](long long row) {
        const int i = static_cast<int>(row);
        aggregates[i] = i;
        partner[i] = -1;
        strongest[i] = -1;
    });
}

// Every unpartnered row points at its strongest unpartnered neighbour (and
// keeps its previous choice when it has none). A row whose previous choice
// is still unpartnered keeps it without a search: the unpartnered rows only
// ever become fewer, so the strongest of them stays the strongest.
template <typename Items>
SIMT_HOST_SCHEDULE __global__ void __launch_bounds__(kBlock)
    agg_find_strongest_nomerge_kernel(int n, const int* row_ptr, const int* col_idx, const float* weight,
                                      const int* partner, int* strongest) {
    Items::for_each(n, [&](long long row) {
        const int i = static_cast<int>(row);
        if (partner[i] != -1) return;
        const int chosen = strongest[i];
        if (chosen != -1 && partner[chosen] == -1) return;
        float best_w;
        const int best = strongest_neighbour(i, n, row_ptr, col_idx, weight, Unpartnered{partner}, best_w);
        if (best != -1) strongest[i] = best;
    });
}

// Two rows that chose each other become partners, numbered by the smaller
// row; counter += the rows still unpartnered.
__global__ void __launch_bounds__(kBlock)
    agg_match_edges_kernel(int n, int* partner, int* aggregates, const int* strongest, int* counter) {
    const int i = simt::thread_item(n);
    count_flagged(i >= 0 && match_edge(i, partner, aggregates, strongest), counter);
}

// A row left without a partner becomes a singleton (its own partner).
template <typename Items>
SIMT_HOST_SCHEDULE __global__ void __launch_bounds__(kBlock) agg_assign_unassigned_kernel(int n, int* partner) {
    Items::for_each(n, [&](long long row) {
        const int i = static_cast<int>(row);
        if (partner[i] == -1) partner[i] = i;
    });
}

template <typename Items>
SIMT_HOST_SCHEDULE __global__ void __launch_bounds__(kBlock)
    agg_init_round2_kernel(int n, float* best_weight, int* settled, int* chosen) {
    Items::for_each(n, [&](long long row) {
        const int i = static_cast<int>(row);
        best_weight[i] = -1.0f;
        settled[i] = -1;
        chosen[i] = -1;
    });
}

// Every active row proposes the pair of its strongest active neighbour outside
// its own pair (and keeps its previous proposal when it has none); chosen[i]
// and best_weight[i] keep that neighbour and its weight. A row whose chosen
// neighbour is still active proposes its pair again without a search: the
// active rows only ever become fewer, so the strongest of them stays the
// strongest, and an active row's aggregate does not change.
template <typename Items>
SIMT_HOST_SCHEDULE __global__ void __launch_bounds__(kBlock)
    agg_find_strongest_store_kernel(int n, const int* row_ptr, const int* col_idx, const float* weight,
                                    const int* settled, const int* aggregates, const int* partner, int* proposal,
                                    float* best_weight, int* chosen) {
    Items::for_each(n, [&](long long row) {
        const int i = static_cast<int>(row);
        if (settled[i] != -1) return;
        const int previous = chosen[i];
        if (previous != -1 && settled[previous] == -1) {
            proposal[i] = aggregates[previous];
            return;
        }
        float best_w;
        const int best =
            strongest_neighbour(i, n, row_ptr, col_idx, weight, ActiveOutsidePair{settled, partner[i]}, best_w);
        if (best != -1) {
            chosen[i] = best;
            best_weight[i] = best_w;
            proposal[i] = aggregates[best];
        }
    });
}

// The two rows of a pair agree on the stronger of their proposals; a pair with
// no proposal at all settles as it is.
template <typename Items>
SIMT_HOST_SCHEDULE __global__ void __launch_bounds__(kBlock)
    agg_agree_on_proposal_kernel(int n, int* settled, int* proposal, const float* best_weight, const int* partner) {
    Items::for_each(n, [&](long long row) {
        const int i = static_cast<int>(row);
        if (settled[i] != -1) return;
        const int p = partner[i];
        const float w_i = best_weight[i];
        const float w_p = p == -1 ? -1.0f : best_weight[p];
        if (w_i < 0.0f && w_p < 0.0f) {
            settled[i] = 1;
            proposal[i] = -1;
        } else if (w_i < w_p) {
            // The partner keeps its own proposal in this case, so reading it
            // races with no write.
            proposal[i] = proposal[p];
        }
    });
}

// A row settles when the representative row q of the pair it proposes
// proposes this row's pair in turn; the merged aggregate takes the smaller
// number. counter += the rows still active.
__global__ void __launch_bounds__(kBlock)
    agg_match_aggregates_kernel(int n, int* aggregates, int* settled, const int* proposal, int* counter) {
    const int i = simt::thread_item(n);
    count_flagged(i >= 0 && match_aggregate(i, aggregates, settled, proposal), counter);
}

// target[i] = the aggregate of the strongest settled neighbour of an active
// row, or the row itself when it has none.
template <typename Items>
SIMT_HOST_SCHEDULE __global__ void __launch_bounds__(kBlock)
    agg_merge_existing_kernel(int n, const int* row_ptr, const int* col_idx, const float* weight, const int* aggregates,
                              const int* settled, int* target) {
    Items::for_each(n, [&](long long row) {
        const int i = static_cast<int>(row);
        if (settled[i] != -1) return;
        float best_w;
        const int best = strongest_neighbour(i, n, row_ptr, col_idx, weight, Settled{settled}, best_w);
        target[i] = best != -1 ? aggregates[best] : i;
    });
}

template <typename Items>
SIMT_HOST_SCHEDULE __global__ void __launch_bounds__(kBlock)
    agg_join_existing_kernel(int n, int* aggregates, int* settled, const int* target) {
    Items::for_each(n, [&](long long row) {
        const int i = static_cast<int>(row);
        if (settled[i] != -1) return;
        aggregates[i] = target[i];
        settled[i] = 1;
    });
}

// Every row of an aggregate writes the same 1, so the writes do not conflict.
template <typename Items>
SIMT_HOST_SCHEDULE __global__ void __launch_bounds__(kBlock)
    agg_mark_used_kernel(int n, const int* aggregates, int* used) {
    Items::for_each(n, [&](long long row) {
        const int i = static_cast<int>(row);
        used[aggregates[i]] = 1;
    });
}

// The exclusive sum of the used numbers keeps their order and closes the gaps.
template <typename Items>
SIMT_HOST_SCHEDULE __global__ void __launch_bounds__(kBlock)
    agg_relabel_kernel(int n, int* aggregates, const int* scan) {
    Items::for_each(n, [&](long long row) {
        const int i = static_cast<int>(row);
        aggregates[i] = scan[aggregates[i]];
    });
}

}  // namespace
}  // namespace coilfield
