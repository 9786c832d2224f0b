// Host schedules of the aggregation counting kernels: one thread per block, the same per-row arithmetic.
// Included by aggregate.cu only.
#pragma once

#include "amg/aggregate_kernels.cuh"

#if !defined(COILFIELD_CUDA)
namespace coilfield {
namespace {

// ---- host schedules ------------------------------------------------------------------
//
// The two counting kernels without their block barrier, for the host build:
// the same grid with one thread per block, which runs the rows of that CUDA
// block in a loop and adds their flags with the same one atomic add per
// block. A row writes only its own entries and reads none that another row of
// the launch writes, so the loop order cannot change the result.

template <typename Row>
__device__ void host_count_flagged(int n, Row row, int* counter) {
    const simt::HostRows rows = simt::host_block_rows(n, kBlock);
    int count = 0;
    for (int i = static_cast<int>(rows.first); i < rows.last; ++i) count += row(i) ? 1 : 0;
    if (count != 0) atomicAdd(counter, count);
}

__global__ void agg_match_edges_host_kernel(int n, int* partner, int* aggregates, const int* strongest, int* counter) {
    host_count_flagged(
        n, [&](int i) { return match_edge(i, partner, aggregates, strongest); }, counter);
}

__global__ void agg_match_aggregates_host_kernel(int n, int* aggregates, int* settled, const int* proposal,
                                                 int* counter) {
    host_count_flagged(
        n, [&](int i) { return match_aggregate(i, aggregates, settled, proposal); }, counter);
}

}  // namespace
}  // namespace coilfield
#endif  // !COILFIELD_CUDA
