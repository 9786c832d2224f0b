// Pairwise aggregation of the rows of a sparse matrix, the first step of
// building one coarser multigrid level.
//
// Round 1 pairs each row with a mutually strongest neighbour; round 2 pairs
// the pairs with a mutually strongest neighbouring pair, giving aggregates of
// up to four rows; rows left over join the aggregate of their strongest
// settled neighbour; finally the aggregate numbers are compacted. Each step
// is its own kernel in which thread i writes only row i's entries and reads
// other rows' entries only where no thread of the same launch writes them, so
// the result does not depend on thread scheduling.
#include <algorithm>
#include <cstddef>
#include <stdexcept>
#include "amg/aggregate.hpp"
#include "amg/aggregate_host_schedules.cuh"
#include "amg/aggregate_kernels.cuh"
#include "module/check_cuda.hpp"

namespace coilfield {
namespace {

// ---- host side ----------------------------------------------------------------------

void check(cudaError_t status, const char* what) { check_cuda(status, "aggregate", what); }

constexpr std::size_t align256(std::size_t bytes) { return (bytes + 255) / 256 * 256; }

// Hands out consecutive arrays of one allocation, each starting at a multiple
// of 256 bytes; over a null base it only adds up the size.
class Carver {
public:
    explicit Carver(void* base) : base_(static_cast<char*>(base)) {}

    template <typename T>
    T* take(std::size_t count) {
        T* array = base_ ? reinterpret_cast<T*>(base_ + size_) : nullptr;
        size_ += align256(count * sizeof(T));
        return array;
    }
    std::size_t size() const { return size_; }

private:
    char* base_;
    std::size_t size_ = 0;
};

struct Scratch {
    float* diag;
    float* weight;
    float* best_weight;
    int* partner;
    int* strongest;  // reused unchanged as round 2's proposal
    int* settled;
    int* target;
    // Round 2's chosen neighbour of each row, so that a row whose neighbour is
    // still active proposes again without searching its row: select_size4
    // takes 5% (7-point rows) to 13% (27-point rows) less on the host.
    int* chosen;
    int* used;
    int* scan;
    int* counter;
    void* scan_workspace;
    std::size_t size;
};

Scratch carve_scratch(void* base, int n, int nnz, std::size_t scan_bytes) {
    const std::size_t rows = static_cast<std::size_t>(n);
    Carver carver(base);
    Scratch s;
    s.diag = carver.take<float>(rows);
    s.weight = carver.take<float>(static_cast<std::size_t>(std::max(nnz, 1)));
    s.best_weight = carver.take<float>(rows);
    s.partner = carver.take<int>(rows);
    s.strongest = carver.take<int>(rows);
    s.settled = carver.take<int>(rows);
    s.target = carver.take<int>(rows);
    s.chosen = carver.take<int>(rows);
    s.used = carver.take<int>(rows + 1);
    s.scan = carver.take<int>(rows + 1);
    s.counter = carver.take<int>(1);
    s.scan_workspace = carver.take<unsigned char>(scan_bytes);
    s.size = carver.size();
    return s;
}

// Returns the scratch to the stream's pool on every way out of select_size4.
struct ScratchRelease {
    void* ptr;
    cudaStream_t stream;
    ~ScratchRelease() {
        if (ptr) (void)cudaFreeAsync(ptr, stream);
    }
};

// The other kernels, one row per thread, are launched on per_thread_shape,
// which has blocks of kBlock threads; in the host build, while host
// schedules are on, 512 rows per host block (SIMT_LAUNCH_ITEMS).
static_assert(kBlock == 256, "the row kernels' launch shape is simt::per_thread_shape");

// The counting kernels, one row per thread; in the host build, while host
// schedules are on, their host schedules with one thread per block.
void launch_match_edges(int n, cudaStream_t stream, int* partner, int* aggregates, const int* strongest, int* counter) {
    const dim3 grid = simt::grid_for(n, kBlock);
    SIMT_LAUNCH_SCHEDULED(agg_match_edges_kernel, agg_match_edges_host_kernel, simt::LaunchShape(grid, dim3(kBlock)),
                          simt::host_shape(grid), stream, n, partner, aggregates, strongest, counter);
}

void launch_match_aggregates(int n, cudaStream_t stream, int* aggregates, int* settled, const int* proposal,
                             int* counter) {
    const dim3 grid = simt::grid_for(n, kBlock);
    SIMT_LAUNCH_SCHEDULED(agg_match_aggregates_kernel, agg_match_aggregates_host_kernel,
                          simt::LaunchShape(grid, dim3(kBlock)), simt::host_shape(grid), stream, n, aggregates, settled,
                          proposal, counter);
}

// Waits for the stream and returns the int at device address `src`.
int read_back(const int* src, cudaStream_t stream) {
    int value = 0;
    check(cudaMemcpyAsync(&value, src, sizeof(int), cudaMemcpyDeviceToHost, stream), "copy counter");
    check(cudaStreamSynchronize(stream), "sync counter");
    return value;
}

bool few_active(int active, int n) { return static_cast<float>(active) / static_cast<float>(n) < kActiveFraction; }

}  // namespace

int select_size4(int n, int nnz, const int* row_ptr, const int* col_idx, const float* values, int* aggregates,
                 cudaStream_t stream) {
    if (n < 1) return 0;
    if (nnz < 0) throw std::invalid_argument("aggregate: nnz must not be negative");
    check(cudaStreamSynchronize(stream), "fault from work queued before this call");

    std::size_t scan_bytes = 0;
    check(simt::exclusive_sum(nullptr, scan_bytes, nullptr, nullptr, n + 1, stream), "size(renumber scan)");
    ScratchRelease scratch{nullptr, stream};
    check(cudaMallocAsync(&scratch.ptr, carve_scratch(nullptr, n, nnz, scan_bytes).size, stream),
          "alloc aggregate scratch");
    const Scratch s = carve_scratch(scratch.ptr, n, nnz, scan_bytes);

    SIMT_LAUNCH_ITEMS(agg_diag_kernel, n, stream, n, row_ptr, col_idx, values, s.diag);
    if (nnz != 0) SIMT_LAUNCH_ITEMS(agg_edge_weight_kernel, n, stream, n, row_ptr, col_idx, values, s.diag, s.weight);
    SIMT_LAUNCH_ITEMS(agg_init_round1_kernel, n, stream, n, aggregates, s.partner, s.strongest);
    check(cudaGetLastError(), "round 1 init launch");

    // Round 1: pairs of rows. Stops when every row has a partner or a pass
    // matched nothing new.
    for (int pass = 0, prev = n; pass < kMaxPasses; ++pass) {
        check(cudaMemsetAsync(s.counter, 0, sizeof(int), stream), "memset counter");
        SIMT_LAUNCH_ITEMS(agg_find_strongest_nomerge_kernel, n, stream, n, row_ptr, col_idx, s.weight, s.partner,
                          s.strongest);
        launch_match_edges(n, stream, s.partner, aggregates, s.strongest, s.counter);
        check(cudaGetLastError(), "round 1 launch");
        const int unmatched = read_back(s.counter, stream);
        if (unmatched == 0 || unmatched == prev) break;
        prev = unmatched;
    }
    SIMT_LAUNCH_ITEMS(agg_assign_unassigned_kernel, n, stream, n, s.partner);
    SIMT_LAUNCH_ITEMS(agg_init_round2_kernel, n, stream, n, s.best_weight, s.settled, s.chosen);
    check(cudaGetLastError(), "round 2 init launch");

    // Round 2: pairs of pairs. Stops when every row has settled, a pass settled
    // nothing new, or only a few rows are left for the leftover merge.
    int* const proposal = s.strongest;
    int active = n;
    for (int pass = 0, prev = n; pass < kMaxPasses; ++pass) {
        check(cudaMemsetAsync(s.counter, 0, sizeof(int), stream), "memset counter");
        SIMT_LAUNCH_ITEMS(agg_find_strongest_store_kernel, n, stream, n, row_ptr, col_idx, s.weight, s.settled,
                          aggregates, s.partner, proposal, s.best_weight, s.chosen);
        SIMT_LAUNCH_ITEMS(agg_agree_on_proposal_kernel, n, stream, n, s.settled, proposal, s.best_weight, s.partner);
        launch_match_aggregates(n, stream, aggregates, s.settled, proposal, s.counter);
        check(cudaGetLastError(), "round 2 launch");
        active = read_back(s.counter, stream);
        if (active == 0 || active == prev || few_active(active, n)) break;
        prev = active;
    }
    if (active != 0) {
        SIMT_LAUNCH_ITEMS(agg_merge_existing_kernel, n, stream, n, row_ptr, col_idx, s.weight, aggregates, s.settled,
                          s.target);
        SIMT_LAUNCH_ITEMS(agg_join_existing_kernel, n, stream, n, aggregates, s.settled, s.target);
        check(cudaGetLastError(), "leftover merge launch");
    }

    // Renumber: aggregate numbers are representative rows; an exclusive sum
    // over the used ones maps them onto 0 .. count - 1 in the same order.
    check(cudaMemsetAsync(s.used, 0, (static_cast<std::size_t>(n) + 1) * sizeof(int), stream), "memset used");
    SIMT_LAUNCH_ITEMS(agg_mark_used_kernel, n, stream, n, aggregates, s.used);
    check(cudaGetLastError(), "mark used launch");
    check(simt::exclusive_sum(s.scan_workspace, scan_bytes, s.used, s.scan, n + 1, stream), "renumber scan");
    SIMT_LAUNCH_ITEMS(agg_relabel_kernel, n, stream, n, aggregates, s.scan);
    check(cudaGetLastError(), "relabel launch");
    return read_back(s.scan + n, stream);
}

}  // namespace coilfield
