// What a host schedule needs: the switch that enables them and the warp's
// reduction tree replayed over an array of lane values.
//
// A kernel that exchanges values through warp shuffles or block barriers runs
// on fibers in the host build, which costs a context switch per thread and
// exchange. Its host schedule is a barrier-free kernel (blocks of one thread)
// that computes the same values with the lanes as a loop: the same per-lane
// arithmetic, then the same combination tree, so that it gives the same bits.
// Launchers run the host schedule while host_schedules() is on; tests turn it
// off to hold the schedule to the emulated CUDA kernel.
#pragma once

// Marks a host-schedule kernel. On x86-64 it is compiled twice, for
// x86-64-v3 and for the baseline, and the loader picks the clone the CPU
// runs: with hardware fused multiply-add and half conversions the fma/fmaf
// calls of the shared arithmetic become single instructions instead of
// library calls. Both clones give the same bits: a fused multiply-add rounds
// once and a half-to-float conversion is exact, whether an instruction or a
// library call does it, and -ffp-contract=off keeps the compiler from fusing
// anything else (nothing here allows it to reassociate). Helpers that do a host schedule's
// arithmetic are best __forceinline__, so that each clone gets its own copy.
#if defined(__x86_64__) && defined(__GNUC__)
#define SIMT_HOST_SCHEDULE __attribute__((target_clones("arch=x86-64-v3", "default")))
#else
#define SIMT_HOST_SCHEDULE
#endif

namespace simt {

// True unless a test switched host schedules off (simt::testing::set_host_schedules).
bool host_schedules();

// The sum a shuffle-down tree over `Width` lanes leaves in lane 0, from the
// lanes' values in lanes[0..Width): at off = Width/2, ..., 1 lane m takes its
// own value plus that of lane m + off. Only lanes below off can still reach
// lane 0, so only they are updated; the array is overwritten.
template <int Width, typename T>
inline T shuffle_down_tree(T* lanes) {
    for (int off = Width / 2; off >= 1; off /= 2)
        for (int m = 0; m < off; ++m) lanes[m] = lanes[m] + lanes[m + off];
    return lanes[0];
}

// The same tree over `Width` lanes of K columns each, lanes[m][c], with only
// lanes[0..live) computed: the lanes from `live` on hold +0.0, as a lane with
// nothing to sum does in the CUDA kernel, and are not read. Where a lane
// would take such a lane's value it adds +0.0, exactly as the tree does, so
// every column gets the bits of shuffle_down_tree; the columns of one lane
// are contiguous, so each step is one vector operation across the columns.
// Column c's sum is left in lanes[0][c]; with no live lane that is +0.0.
// A `live` above Width counts as Width (a row longer than its lanes).
template <int Width, int K, typename T>
inline void shuffle_down_tree_cols(T (&lanes)[Width][K], int live = Width) {
    const T zeros[K] = {};
    if (live > Width) live = Width;
    if (live <= 0)
        for (int c = 0; c < K; ++c) lanes[0][c] = zeros[c];
    for (int off = Width / 2; off >= 1; off /= 2) {
        const int updated = live < off ? live : off;
        for (int m = 0; m < updated; ++m) {
            const T* above = m + off < live ? lanes[m + off] : zeros;
            // Both rows are read before either is written, which lets the
            // compiler do the columns as one vector operation.
            T own[K], other[K];
            for (int c = 0; c < K; ++c) {
                own[c] = lanes[m][c];
                other[c] = above[c];
            }
            for (int c = 0; c < K; ++c) lanes[m][c] = own[c] + other[c];
        }
        live = updated;
    }
}

// Lane 0's K sums after the shuffle-down tree of a Width-lane segment whose
// lane l's sums lane(l, part) writes into part; only lanes [0, live) have
// anything to sum, the others hold +0.0 and are not computed. The tree's
// first step adds lane m + Width/2 to lane m, so the two are summed as a
// pair as soon as both are known: half as many lane sums are kept (in
// registers for narrow segments) and go through the rest of the tree.
template <int Width, int K, typename T, typename Lane>
inline void segment_tree_sum(int live, Lane lane, T (&acc)[K]) {
    static_assert(Width >= 2 && (Width & (Width - 1)) == 0, "a segment is a power of two of at least two lanes");
    constexpr int kHalf = Width / 2;
    T pairs[kHalf][K] = {};  // a pair without a live lane stays +0.0, as in the tree
    for (int m = 0; m < kHalf; ++m) {
        if (m >= live) continue;
        T low[K], high[K] = {};
        lane(m, low);
        if (m + kHalf < live) lane(m + kHalf, high);
        for (int c = 0; c < K; ++c) pairs[m][c] = low[c] + high[c];
    }
    shuffle_down_tree_cols<kHalf>(pairs);
    for (int c = 0; c < K; ++c) acc[c] = pairs[0][c];
}

// Rows per block of a host schedule whose rows are independent (no sum
// across rows): enough work per block to hide the cost of taking a block,
// and still a few hundred blocks on a large level to spread over the workers.
constexpr int kHostRowsPerBlock = 512;

// The rows [first, last) of n that block blockIdx.x of such a host schedule takes.
struct HostRows {
    long long first, last;
};

inline HostRows host_block_rows(long long n, long long rows_per_block = kHostRowsPerBlock) {
    const long long first = static_cast<long long>(blockIdx.x) * rows_per_block;
    const long long last = first + rows_per_block;
    return {first, last < n ? last : n};
}

// The grid of such a host schedule over n rows.
inline dim3 host_rows_grid(long long n, long long rows_per_block = kHostRowsPerBlock) {
    return dim3(static_cast<unsigned>((n + rows_per_block - 1) / rows_per_block));
}

// What a shuffle-xor butterfly over 32 lanes leaves in every lane: at
// off = 16, 8, 4, 2, 1 each lane m takes combine(its own value, lane m ^ off's
// value), all lanes at once. The array is overwritten with the lanes' results.
template <typename T, typename Combine>
inline void xor_butterfly(T (&lanes)[32], Combine combine) {
    for (int off = 16; off >= 1; off /= 2) {
        T next[32];
        for (int m = 0; m < 32; ++m) next[m] = combine(lanes[m], lanes[m ^ off]);
        for (int m = 0; m < 32; ++m) lanes[m] = next[m];
    }
}

}  // namespace simt
