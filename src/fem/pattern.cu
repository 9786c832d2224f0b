// Sparsity patterns built on the device in two calls: count the distinct
// values of every row into row offsets, then fill the column index.
//
// One warp per row gathers the row's candidate values into its slice of
// shared memory, sorts them with a warp-wide bitonic sort and keeps the first
// value of every run of equal values. A first pass over the rows finds the
// widest candidate list, so every warp gets a slice of the same power-of-two
// size and the launch needs no per-row sizing. Two gather policies say what
// the candidates of a row are: the nodes of the tetrahedra a corner CSR row
// lists (the node-to-node adjacency), or a recovery slot's ring, grown to its
// neighbours' rings when it is too small.
#include <stdexcept>
#include <string>
#if !defined(COILFIELD_CUDA)
#include <algorithm>
#include <vector>
#endif

#include "fem/fem.hpp"
#include "module/buffers.hpp"

namespace coilfield {
namespace {

constexpr unsigned kFullMask = 0xffffffffu;
// Largest per-warp slice, in ints: four slices of 2048 or one of 8192 stay
// within the default 48 KiB of shared memory per block.
constexpr int kMaxCapacity = 8192;
constexpr int kSharedBytesPerBlock = 49152;
constexpr int kWarpsPerBlock = 4;
// Pads a row to a power of two; sorts after every real value.
constexpr int kPadValue = 2147483647;

// ---- per-lane arithmetic -----------------------------------------------------

// Smallest power of two not below n (1 for n <= 1): the slice size of the
// widest row and the padded length of each row's sort.
__host__ __device__ inline int next_pow2(int n) {
    int p = 1;
    while (p < n) p <<= 1;
    return p;
}

// One compare-exchange of the bitonic network: positions i < l = i ^ j inside
// a run of length k, ascending where bit k of i is clear.
__host__ __device__ inline void bitonic_compare_exchange(int* v, int i, int j, int k) {
    const int l = i ^ j;
    if (l <= i) return;
    const int a = v[i], b = v[l];
    if ((a > b) != ((i & k) != 0)) {
        v[i] = b;
        v[l] = a;
    }
}

// Position i of a sorted run starts a new value.
__host__ __device__ inline bool is_run_head(const int* v, int i) { return i == 0 || v[i] != v[i - 1]; }

// Rows (warps) per block of segment_unique_kernel for a slice of `cap` ints:
// four while four slices fit in 48 KiB, else one.
__host__ __device__ inline int warps_per_block(int cap) {
    const long long slice_bytes = sizeof(int) * static_cast<long long>(cap);
    return kWarpsPerBlock * slice_bytes <= kSharedBytesPerBlock ? kWarpsPerBlock : 1;
}

// ---- warp-wide steps -----------------------------------------------------------

// Inclusive prefix sum over the 32 lanes by shuffle-up; lanes below the shift
// distance add nothing.
__device__ inline int warp_inclusive_sum(int v, int lane) {
    for (int d = 1; d < 32; d <<= 1) {
        const int up = __shfl_up_sync(kFullMask, v, d);
        if (lane >= d) v += up;
    }
    return v;
}

// Ascending sort of v[0..p) (p a power of two) by the warp, each lane taking
// the positions lane, lane + 32, ...; a warp barrier separates the steps.
__device__ inline void warp_bitonic_sort(int* v, int p, int lane) {
    for (int k = 2; k <= p; k <<= 1) {
        for (int j = k >> 1; j > 0; j >>= 1) {
            for (int i = lane; i < p; i += 32) bitonic_compare_exchange(v, i, j, k);
            __syncwarp();
        }
    }
}

// ---- gather policies -------------------------------------------------------------
//
// width(s) is the number of candidates of row s; gather(s, slice, lane) has the
// warp write them to slice[0..width) and returns the width; host_gather(s,
// slice) writes the same values with one host thread (host build only).

// Row s of a corner CSR: the four nodes of every tetrahedron it lists.
struct IncidentGather {
    const int* tet_nodes;
    const int* ptr;
    const int* idx;

    __device__ int width(int s) const { return 4 * (__ldg(ptr + s + 1) - __ldg(ptr + s)); }

    // The corners first, first + step, ... of row s.
    __device__ int gather_corners(int s, int* slice, int first, int step) const {
        const int begin = __ldg(ptr + s);
        const int corners = __ldg(ptr + s + 1) - begin;
        for (int q = first; q < corners; q += step) {
            const int t = __ldg(idx + begin + q) >> 2;
            const int4 v = __ldg(reinterpret_cast<const int4*>(tet_nodes) + t);
            slice[4 * q] = v.x;
            slice[4 * q + 1] = v.y;
            slice[4 * q + 2] = v.z;
            slice[4 * q + 3] = v.w;
        }
        return 4 * corners;
    }

    __device__ int gather(int s, int* slice, int lane) const { return gather_corners(s, slice, lane, 32); }

#if !defined(COILFIELD_CUDA)
    // The lanes never exchange anything here, so one thread takes every corner.
    int host_gather(int s, int* slice) const { return gather_corners(s, slice, 0, 1); }
#endif
};

// Recovery slot s: its first ring when that has at least min_nodes entries,
// otherwise the rings of the slots that stand in for its ring entries.
struct PatchGather {
    const int* r1_ptr;
    const int* r1_idx;
    const int* neighbour;
    int min_nodes;

    __device__ int ring_size(int slot) const { return __ldg(r1_ptr + slot + 1) - __ldg(r1_ptr + slot); }

    // Copies the ring of `slot` to out[0..size); returns the size.
    __device__ int copy_ring(int slot, int* out) const {
        const int* ring = r1_idx + __ldg(r1_ptr + slot);
        const int size = ring_size(slot);
        for (int q = 0; q < size; ++q) out[q] = __ldg(ring + q);
        return size;
    }

    __device__ int width(int s) const {
        const int n = ring_size(s);
        if (n >= min_nodes) return n;
        if (n <= 0) return 0;
        int total = 0;
        for (int j = __ldg(r1_ptr + s); j < __ldg(r1_ptr + s + 1); ++j) total += ring_size(__ldg(neighbour + j));
        return total;
    }

    __device__ int gather(int s, int* slice, int lane) const {
        const int begin = __ldg(r1_ptr + s);
        const int n = __ldg(r1_ptr + s + 1) - begin;
        if (n >= min_nodes) {
            for (int q = lane; q < n; q += 32) slice[q] = __ldg(r1_idx + begin + q);
            return n;
        }
        // Grown patch: 32 ring positions at a time, each lane copying one
        // neighbour's ring behind the rings of the lanes before it.
        int total = 0;
        for (int base = 0; base < n; base += 32) {
            const int j = begin + base + lane;
            const int slot = base + lane < n ? __ldg(neighbour + j) : 0;
            const int size = base + lane < n ? ring_size(slot) : 0;
            const int end = warp_inclusive_sum(size, lane);
            if (size > 0) copy_ring(slot, slice + total + end - size);
            total += __shfl_sync(kFullMask, end, 31);
        }
        return total;
    }

#if !defined(COILFIELD_CUDA)
    // The rings in order of their ring positions, each behind the ones before.
    int host_gather(int s, int* slice) const {
        const int begin = __ldg(r1_ptr + s);
        const int n = __ldg(r1_ptr + s + 1) - begin;
        if (n >= min_nodes) return copy_ring(s, slice);
        int total = 0;
        for (int j = begin; j < begin + n; ++j) total += copy_ring(__ldg(neighbour + j), slice + total);
        return total;
    }
#endif
};

// ---- kernels --------------------------------------------------------------------

template <typename G>
__global__ void widest_segment_kernel(G gather, int* widest, int n_rows) {
    const int s = simt::thread_item(n_rows);
    if (s < 0) return;
    atomicMax(widest, gather.width(s));
}

// One warp per row. Counting (W false) writes the number of distinct
// candidates to counts[s]; writing (W true) emits them ascending at
// out_idx[out_ptr[s]...]. Warp w of a block owns scratch[w*cap, (w+1)*cap).
template <typename G, bool W>
__global__ void __launch_bounds__(128)
    segment_unique_kernel(G gather, const int* out_ptr, int* out_idx, int* counts, int n_rows, int cap) {
    SIMT_DYNAMIC_SHARED(int, scratch);
    const int warp = threadIdx.x / 32;
    const int lane = threadIdx.x % 32;
    // The row in 64 bits, so that it cannot wrap past 2^31 - 1 (simt::global_thread_index).
    const long long segment = static_cast<long long>(blockIdx.x) * (blockDim.x / 32) + warp;
    if (segment >= n_rows) return;
    const int s = static_cast<int>(segment);
    int* slice = scratch + warp * cap;

    const int n = gather.gather(s, slice, lane);
    if (n <= 0) {
        if (!W && lane == 0) counts[s] = 0;
        return;
    }
    const int p = next_pow2(n);
    for (int i = n + lane; i < p; i += 32) slice[i] = kPadValue;
    __syncwarp();
    warp_bitonic_sort(slice, p, lane);

    // Rank the run heads of each 32-position chunk by a warp prefix sum; the
    // pad values beyond n are never looked at.
    int running = 0;
    int* row = W ? out_idx + out_ptr[s] : nullptr;
    for (int base = 0; base < n; base += 32) {
        const int i = base + lane;
        const bool head = i < n && is_run_head(slice, i);
        const int rank = warp_inclusive_sum(head ? 1 : 0, lane);
        if (W && head) row[running + rank - 1] = slice[i];
        running += __shfl_sync(kFullMask, rank, 31);
    }
    if (!W && lane == 0) counts[s] = running;
}

#if !defined(COILFIELD_CUDA)
// ---- host schedules ----------------------------------------------------------------

// The widest row of the host block's rows, with one atomic per block instead
// of one per row: the same maximum.
template <typename G>
SIMT_HOST_SCHEDULE __global__ void widest_segment_host_kernel(G gather, int* widest, int n_rows) {
    const simt::HostRows rows = simt::host_block_rows(n_rows);
    int w = 0;
    for (long long s = rows.first; s < rows.last; ++s) w = max(w, gather.width(static_cast<int>(s)));
    atomicMax(widest, w);
}

// A set of ints for one row at a time: open addressing over at least twice
// as many slots as the row has candidates, a slot in use while its stamp is
// the row's. Each host thread has its own, so rows never share one, and a new
// row needs no clearing, only a new stamp.
class RowSet {
public:
    // Starts an empty set for up to n values.
    void reset(int n) {
        bits_ = 1;
        while ((1 << bits_) < 2 * n) ++bits_;
        if (stamps_.size() < (std::size_t{1} << bits_)) {
            values_.resize(std::size_t{1} << bits_);
            stamps_.assign(std::size_t{1} << bits_, 0);
        }
        if (++stamp_ == 0) {  // the stamps wrapped around: clear them
            std::fill(stamps_.begin(), stamps_.end(), 0u);
            stamp_ = 1;
        }
    }

    // Adds x; whether it was new.
    bool insert(int x) {
        const unsigned mask = (1u << bits_) - 1;
        for (unsigned at = (static_cast<unsigned>(x) * 0x9E3779B1u) >> (32 - bits_);; at = (at + 1) & mask) {
            if (stamps_[at] != stamp_) {
                stamps_[at] = stamp_;
                values_[at] = x;
                return true;
            }
            if (values_[at] == x) return false;
        }
    }

private:
    std::vector<int> values_;
    std::vector<unsigned> stamps_;
    unsigned stamp_ = 0;
    int bits_ = 1;
};

// The same for values that index a node or a slot: a stamp per value, the
// row's while the row holds it, so that a test is one load and compare (the
// candidates of a row lie close together, so the stamps they touch stay in
// cache). Values outside 0 .. kMaxStamped - 1, which no mesh index reaches
// but nothing rules out, go to a RowSet.
class ValueStamps {
public:
    static constexpr int kMaxStamped = 1 << 24;

    void reset(int n) {
        others_.reset(n);
        if (++stamp_ == 0) {
            std::fill(stamps_.begin(), stamps_.end(), 0u);
            stamp_ = 1;
        }
    }

    bool insert(int x) {
        if (x < 0 || x >= kMaxStamped) return others_.insert(x);
        const std::size_t at = static_cast<std::size_t>(x);
        if (at >= stamps_.size()) stamps_.resize(std::max<std::size_t>(at + 1, 2 * stamps_.size()), 0u);
        if (stamps_[at] == stamp_) return false;
        stamps_[at] = stamp_;
        return true;
    }

private:
    RowSet others_;
    std::vector<unsigned> stamps_;
    unsigned stamp_ = 0;
};

// The distinct values of v[0..n), in order of first appearance, in v[0..k);
// returns k. Each candidate is kept, in place, when the row's set does not
// hold it yet; as k never exceeds the candidate's position, the candidates
// still to come are never overwritten.
inline int distinct(int* v, int n) {
    thread_local ValueStamps seen;
    seen.reset(n);
    int k = 0;
    for (int i = 0; i < n; ++i)
        if (seen.insert(v[i])) v[k++] = v[i];
    return k;
}

// segment_unique_kernel without a warp, for the host build: blocks of one
// thread, each taking kHostRowsPerBlock rows one after the other in a single
// slice of `cap` ints. The gathered candidates are reduced to their distinct
// values, sorted when they are written: the sequence of run heads that the
// bitonic sort of the CUDA kernel leaves, so the count and the values written
// are those of the CUDA kernel. A row has far fewer distinct values than
// candidates (every node of a tetrahedron comes once per incident corner, a
// ring once per ring it lies on), so only the kept ones are sorted.
template <typename G, bool W>
SIMT_HOST_SCHEDULE __global__ void segment_unique_host_kernel(G gather, const int* out_ptr, int* out_idx, int* counts,
                                                              int n_rows, int cap) {
    SIMT_DYNAMIC_SHARED(int, slice);
    (void)cap;
    const simt::HostRows rows = simt::host_block_rows(n_rows);
    for (int s = static_cast<int>(rows.first); s < rows.last; ++s) {
        const int k = distinct(slice, gather.host_gather(s, slice));
        if (W) {
            std::sort(slice, slice + k);
            std::copy(slice, slice + k, out_idx + out_ptr[s]);
        } else {
            counts[s] = k;
        }
    }
}
#endif  // !COILFIELD_CUDA

// ---- host drivers ----------------------------------------------------------------

// Slice size (ints per warp) for the widest row: the smallest power of two
// not below it. Synchronises the stream once to read the widest row back.
template <typename G>
int segment_capacity(const G& gather, int n_rows, cudaStream_t stream) {
    DeviceBuffer<int> widest = allocate_device<int>(1, "pattern", "widest segment");
    check_cuda(cudaMemsetAsync(widest.get(), 0, sizeof(int), stream), "pattern", "memset(widest segment)");
    SIMT_LAUNCH_SCHEDULED(widest_segment_kernel<G>, widest_segment_host_kernel<G>,
                          simt::LaunchShape(simt::grid_for(n_rows, 256), dim3(256)), simt::host_block_shape(n_rows),
                          stream, gather, widest.get(), n_rows);
    check_cuda(cudaGetLastError(), "pattern", "widest segment launch");
    int host_widest = 0;
    check_cuda(cudaMemcpyAsync(&host_widest, widest.get(), sizeof(int), cudaMemcpyDeviceToHost, stream), "pattern",
               "copy(widest segment)");
    check_cuda(cudaStreamSynchronize(stream), "pattern", "sync(widest segment)");
    // Checked before rounding up, which would overflow for absurd widths.
    if (host_widest > kMaxCapacity)
        throw std::invalid_argument("pattern: a segment of " + std::to_string(host_widest) +
                                    " candidates does not fit in shared memory; the mesh has a node of "
                                    "implausible valence");
    return next_pow2(host_widest);
}

// Four rows per block while four slices fit in 48 KiB, else one row per block.
template <typename G, bool W>
void launch_segment_unique(const G& gather, const int* out_ptr, int* out_idx, int* counts, int n_rows, int cap,
                           cudaStream_t stream) {
    const std::size_t slice_bytes = sizeof(int) * static_cast<std::size_t>(cap);
    const int warps = warps_per_block(cap);
    const dim3 grid = simt::grid_for(n_rows, warps);
    // The host schedule runs its block's rows one after another in one slice.
    SIMT_LAUNCH_SCHEDULED((segment_unique_kernel<G, W>), (segment_unique_host_kernel<G, W>),
                          simt::LaunchShape(grid, dim3(32 * warps), warps * slice_bytes),
                          simt::host_shape(simt::host_rows_grid(n_rows), slice_bytes), stream, gather, out_ptr, out_idx,
                          counts, n_rows, cap);
    check_cuda(cudaGetLastError(), "pattern", "segment unique launch");
}

// Row offsets into out_ptr (n_rows + 1 entries); returns nnz. Synchronises
// the stream twice.
template <typename G>
int count_segments(const G& gather, int* out_ptr, int n_rows, cudaStream_t stream) {
    if (n_rows < 1) return 0;
    const int cap = segment_capacity(gather, n_rows, stream);
    DeviceBuffer<int> counts = allocate_device<int>(static_cast<std::size_t>(n_rows) + 1, "pattern", "row counts");
    launch_segment_unique<G, false>(gather, nullptr, nullptr, counts.get(), n_rows, cap, stream);
    // The extra zero count makes the exclusive sum end with the total.
    check_cuda(cudaMemsetAsync(counts.get() + n_rows, 0, sizeof(int), stream), "pattern", "memset(total)");
    std::size_t scratch_bytes = 0;
    check_cuda(simt::exclusive_sum(nullptr, scratch_bytes, counts.get(), out_ptr, n_rows + 1, stream), "pattern",
               "size(exclusive sum)");
    DeviceBuffer<unsigned char> scratch = allocate_device<unsigned char>(scratch_bytes, "pattern", "scan scratch");
    check_cuda(simt::exclusive_sum(scratch.get(), scratch_bytes, counts.get(), out_ptr, n_rows + 1, stream), "pattern",
               "exclusive sum");
    int nnz = 0;
    check_cuda(cudaMemcpyAsync(&nnz, out_ptr + n_rows, sizeof(int), cudaMemcpyDeviceToHost, stream), "pattern",
               "copy(nnz)");
    check_cuda(cudaStreamSynchronize(stream), "pattern", "sync(nnz)");
    return nnz;
}

// Column indices of the rows count_segments sized. The widest row is found
// again here (one synchronisation) rather than carried over from the count.
template <typename G>
void fill_segments(const G& gather, const int* out_ptr, int* out_idx, int n_rows, cudaStream_t stream) {
    if (n_rows < 1) return;
    const int cap = segment_capacity(gather, n_rows, stream);
    launch_segment_unique<G, true>(gather, out_ptr, out_idx, nullptr, n_rows, cap, stream);
}

}  // namespace

int count_incident_node_csr(const int* tet_nodes, const int* ptr, const int* idx, int* out_ptr, int n_seg,
                            cudaStream_t stream) {
    return count_segments(IncidentGather{tet_nodes, ptr, idx}, out_ptr, n_seg, stream);
}

void fill_incident_node_csr(const int* tet_nodes, const int* ptr, const int* idx, const int* out_ptr, int* out_idx,
                            int n_seg, cudaStream_t stream) {
    fill_segments(IncidentGather{tet_nodes, ptr, idx}, out_ptr, out_idx, n_seg, stream);
}

int count_patch_csr(const int* r1_ptr, const int* r1_idx, const int* neighbour, int min_nodes, int* out_ptr,
                    int n_slots, cudaStream_t stream) {
    return count_segments(PatchGather{r1_ptr, r1_idx, neighbour, min_nodes}, out_ptr, n_slots, stream);
}

void fill_patch_csr(const int* r1_ptr, const int* r1_idx, const int* neighbour, int min_nodes, const int* out_ptr,
                    int* out_idx, int n_slots, cudaStream_t stream) {
    fill_segments(PatchGather{r1_ptr, r1_idx, neighbour, min_nodes}, out_ptr, out_idx, n_slots, stream);
}

}  // namespace coilfield
