// The kernel executor of the host platform layer: block barriers, warp
// shuffles and votes with CUDA's lane rules, early exits, shared memory,
// atomics across workers, failures inside a block, and the block-order and
// strict-mode controls. Every case is a small kernel checked against an
// independent statement of the CUDA semantics.
#include <gtest/gtest.h>

#include <ostream>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <numeric>
#include <ostream>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "simt/gpu.hpp"

namespace {

using simt::testing::BlockOrder;

class SimtExecutor : public ::testing::Test {
protected:
    void SetUp() override { simt::testing::reset(); }
    void TearDown() override { simt::testing::reset(); }
};

int linear_thread() { return threadIdx.x + blockDim.x * (threadIdx.y + blockDim.y * threadIdx.z); }
int threads_per_block() { return blockDim.x * blockDim.y * blockDim.z; }

// Runs a launch and returns the message of the exception it throws ("" if none).
std::string failure_of(const std::function<void()>& launch) {
    try {
        launch();
    } catch (const std::exception& e) {
        return e.what();
    }
    return "";
}

// ---- block barrier -------------------------------------------------------------

// Each thread publishes its index, and after a barrier reads its successor's;
// three rounds, so a barrier that lets anyone through early shows.
__global__ void rotate_kernel(int* out) {
    __shared__ int slot[1024];
    const int t = linear_thread();
    const int n = threads_per_block();
    int v = t;
    for (int round = 0; round < 3; ++round) {
        slot[t] = v;
        __syncthreads();
        v = slot[(t + 1) % n];
        __syncthreads();
    }
    out[blockIdx.x * n + t] = v;
}

struct Shape {
    dim3 block;
    int blocks;
};

void PrintTo(const Shape& c, std::ostream* os) {
    *os << c.blocks << "_blocks_of_" << c.block.x << "x" << c.block.y << "x" << c.block.z;
}

class SimtBarrier : public SimtExecutor, public ::testing::WithParamInterface<Shape> {};

TEST_P(SimtBarrier, EveryThreadSeesTheWritesBeforeTheBarrier) {
    const Shape s = GetParam();
    const int n = s.block.x * s.block.y * s.block.z;
    std::vector<int> out(n * s.blocks, -1);
    simt::launch(rotate_kernel, dim3(s.blocks), s.block, 0, nullptr, out.data());
    ASSERT_EQ(cudaGetLastError(), cudaSuccess);
    for (int b = 0; b < s.blocks; ++b)
        for (int t = 0; t < n; ++t) ASSERT_EQ(out[b * n + t], (t + 3) % n) << "block " << b << " thread " << t;
    EXPECT_EQ(simt::testing::counters().fiber_blocks, s.blocks);
}

INSTANTIATE_TEST_SUITE_P(Shapes, SimtBarrier,
                         ::testing::Values(Shape{dim3(256), 6}, Shape{dim3(33), 3}, Shape{dim3(1), 2},
                                           Shape{dim3(16, 8), 3}, Shape{dim3(4, 4, 4), 2}, Shape{dim3(1024), 3},
                                           Shape{dim3(8, 8, 16), 2}));

__global__ void plain_kernel(int* out) { out[blockIdx.x * blockDim.x + threadIdx.x] = threadIdx.x; }

TEST_F(SimtExecutor, BarrierFreeKernelRunsWithoutFibers) {
    std::vector<int> out(4 * 128, -1);
    simt::launch(plain_kernel, dim3(4), dim3(128), 0, nullptr, out.data());
    for (int i = 0; i < 4 * 128; ++i) ASSERT_EQ(out[i], i % 128);
    EXPECT_EQ(simt::testing::counters().fiber_blocks, 0);
    EXPECT_EQ(simt::testing::counters().launches, 1);
}

// __syncthreads_count and its and/or forms count only the threads that are
// still running; `exit_below` threads return before the barrier.
__global__ void count_kernel(int exit_below, int* counts) {
    const int t = threadIdx.x;
    if (t < exit_below) return;
    const int c = __syncthreads_count(t % 7 == 0);
    const int all = __syncthreads_and(t % 7 == 0);
    const int any = __syncthreads_or(t % 7 == 0);
    if (t == threads_per_block() - 1) {
        counts[0] = c;
        counts[1] = all;
        counts[2] = any;
    }
}

TEST_F(SimtExecutor, SyncthreadsCountCountsLiveThreads) {
    for (int exit_below : {0, 1, 50, 199}) {
        std::vector<int> counts(3, -1);
        simt::launch(count_kernel, dim3(1), dim3(200), 0, nullptr, exit_below, counts.data());
        int expect = 0;
        for (int t = exit_below; t < 200; ++t) expect += t % 7 == 0;
        EXPECT_EQ(counts[0], expect) << "exit_below " << exit_below;
        EXPECT_EQ(counts[1] != 0, expect == 200 - exit_below) << "exit_below " << exit_below;
        EXPECT_EQ(counts[2] != 0, expect > 0) << "exit_below " << exit_below;
    }
}

// ---- early exits ---------------------------------------------------------------

// Threads for which `exits` holds return at once; the others sum the block
// through shared memory and barriers. Exited threads count as arrived.
__global__ void sum_survivors_kernel(int pattern, int* out) {
    __shared__ int partial[256];
    const int t = threadIdx.x;
    const bool exits = pattern == 0 ? t < 100 : pattern == 1 ? t >= 100 : (t % 2 == 1);
    if (exits) return;
    partial[t] = t;
    __syncthreads();
    if (t == (pattern == 0 ? 100 : 0)) {
        int s = 0;
        for (int i = 0; i < 256; ++i) {
            const bool gone = pattern == 0 ? i < 100 : pattern == 1 ? i >= 100 : (i % 2 == 1);
            if (!gone) s += partial[i];
        }
        out[0] = s;
    }
    __syncthreads();
    __syncwarp();
}

TEST_F(SimtExecutor, ExitedThreadsCountAsArrived) {
    const int expect[] = {(100 + 255) * 156 / 2, 99 * 100 / 2, 254 * 128 / 2};
    for (int pattern = 0; pattern < 3; ++pattern) {
        int out = -1;
        simt::launch(sum_survivors_kernel, dim3(1), dim3(256), 0, nullptr, pattern, &out);
        EXPECT_EQ(out, expect[pattern]) << "pattern " << pattern;
    }
}

// ---- warp shuffles -------------------------------------------------------------

enum class Shfl { idx, up, down, bfly };

struct ShuffleCase {
    Shfl kind;
    int arg;
    int width;
};

void PrintTo(const ShuffleCase& c, std::ostream* os) {
    static const char* names[] = {"idx", "up", "down", "xor"};
    *os << names[static_cast<int>(c.kind)] << "_arg" << c.arg << "_width" << c.width;
}

// The source lane as the CUDA documentation states it, written independently
// of the layer: lanes form segments of `width`; an indexed shuffle reads lane
// arg modulo width of the caller's segment; up/down outside the segment keep
// the caller's value; a butterfly may read earlier segments but not later
// ones; only the low five bits of the lane argument count.
int documented_source(ShuffleCase c, int lane) {
    const int a = static_cast<unsigned>(c.arg) % 32;
    const int segment = lane / c.width;
    switch (c.kind) {
        case Shfl::idx: return segment * c.width + a % c.width;
        case Shfl::up: return lane - a >= segment * c.width ? lane - a : lane;
        case Shfl::down: return (lane + a) / c.width == segment ? lane + a : lane;
        case Shfl::bfly: return (lane ^ a) / c.width <= segment ? lane ^ a : lane;
    }
    return -1;
}

template <typename T>
__global__ void shuffle_kernel(ShuffleCase c, T* out) {
    const int t = threadIdx.x;
    const T v = static_cast<T>(1000 * (t / 32) + t % 32) + static_cast<T>(0.25);
    T r{};
    switch (c.kind) {
        case Shfl::idx: r = __shfl_sync(0xffffffffu, v, c.arg, c.width); break;
        case Shfl::up: r = __shfl_up_sync(0xffffffffu, v, static_cast<unsigned>(c.arg), c.width); break;
        case Shfl::down: r = __shfl_down_sync(0xffffffffu, v, static_cast<unsigned>(c.arg), c.width); break;
        case Shfl::bfly: r = __shfl_xor_sync(0xffffffffu, v, c.arg, c.width); break;
    }
    out[t] = r;
}

class SimtShuffle : public SimtExecutor, public ::testing::WithParamInterface<ShuffleCase> {
protected:
    template <typename T>
    void check() {
        const ShuffleCase c = GetParam();
        std::vector<T> out(64);
        simt::launch(shuffle_kernel<T>, dim3(1), dim3(64), 0, nullptr, c, out.data());
        ASSERT_EQ(cudaGetLastError(), cudaSuccess);
        for (int t = 0; t < 64; ++t) {
            const T want = static_cast<T>(1000 * (t / 32) + documented_source(c, t % 32)) + static_cast<T>(0.25);
            ASSERT_EQ(out[t], want) << "thread " << t;
        }
    }
};

TEST_P(SimtShuffle, FloatFollowsTheDocumentedSourceLane) { check<float>(); }
TEST_P(SimtShuffle, DoubleFollowsTheDocumentedSourceLane) { check<double>(); }
TEST_P(SimtShuffle, LongLongFollowsTheDocumentedSourceLane) { check<long long>(); }

INSTANTIATE_TEST_SUITE_P(
    Cases, SimtShuffle,
    ::testing::Values(ShuffleCase{Shfl::idx, 0, 32}, ShuffleCase{Shfl::idx, 31, 32}, ShuffleCase{Shfl::idx, 5, 8},
                      ShuffleCase{Shfl::idx, 35, 32}, ShuffleCase{Shfl::idx, -1, 32}, ShuffleCase{Shfl::idx, 13, 4},
                      ShuffleCase{Shfl::idx, 3, 1}, ShuffleCase{Shfl::up, 0, 32}, ShuffleCase{Shfl::up, 1, 32},
                      ShuffleCase{Shfl::up, 16, 32}, ShuffleCase{Shfl::up, 3, 8}, ShuffleCase{Shfl::up, 9, 8},
                      ShuffleCase{Shfl::up, 33, 32}, ShuffleCase{Shfl::down, 1, 32}, ShuffleCase{Shfl::down, 16, 32},
                      ShuffleCase{Shfl::down, 31, 32}, ShuffleCase{Shfl::down, 32, 32}, ShuffleCase{Shfl::down, 2, 4},
                      ShuffleCase{Shfl::down, 4, 4}, ShuffleCase{Shfl::down, 34, 16}, ShuffleCase{Shfl::bfly, 1, 32},
                      ShuffleCase{Shfl::bfly, 16, 32}, ShuffleCase{Shfl::bfly, 31, 32}, ShuffleCase{Shfl::bfly, 16, 8},
                      ShuffleCase{Shfl::bfly, 3, 2}, ShuffleCase{Shfl::bfly, 33, 32}));

// A shuffle-down reduction over a partial last warp and over lanes that
// exited: a source lane that does not take part yields the caller's value.
__global__ void partial_warp_kernel(int exit_from, int* out) {
    const int t = threadIdx.x;
    if (t % 32 >= exit_from) return;
    int v = t % 32 + 1;
    for (int off = 16; off > 0; off >>= 1) v += __shfl_down_sync(0xffffffffu, v, off);
    out[t] = v;
}

TEST_F(SimtExecutor, LanesThatAreMissingOrExitedYieldTheCallersValue) {
    for (const auto& [threads, exit_from] : std::vector<std::pair<int, int>>{{48, 32}, {64, 20}, {32, 1}}) {
        std::vector<int> out(threads, 0);
        simt::launch(partial_warp_kernel, dim3(1), dim3(threads), 0, nullptr, exit_from, out.data());
        for (int t = 0; t < threads; ++t) {
            const int first = t - t % 32;
            const int lanes = std::min({exit_from, 32, threads - first});
            if (t % 32 >= lanes) continue;
            // The reference: the same tree over values where a missing lane reads its own.
            std::vector<int> v(32);
            for (int l = 0; l < 32; ++l) v[l] = l + 1;
            for (int off = 16; off > 0; off >>= 1) {
                std::vector<int> next(v);
                for (int l = 0; l < lanes; ++l) next[l] = v[l] + (l + off < lanes ? v[l + off] : v[l]);
                v = next;
            }
            ASSERT_EQ(out[t], v[t % 32]) << threads << " threads, exit from lane " << exit_from << ", thread " << t;
        }
    }
}

// Two halves of a warp exchange within their own masks at different
// operations, then meet at a full __syncwarp; strict mode finds nothing wrong.
__global__ void split_mask_kernel(int* out) {
    const int lane = threadIdx.x;
    int v = lane * 10;
    if (lane < 16) {
        v = __shfl_xor_sync(0x0000ffffu, v, 1);
        __syncwarp(0x0000ffffu);
    } else {
        v = __shfl_down_sync(0xffff0000u, v, 2, 16);
    }
    __syncwarp();
    out[lane] = v;
}

TEST_F(SimtExecutor, PartialMasksRendezvousOnlyTheNamedLanes) {
    simt::testing::set_strict(true);
    std::vector<int> out(32, -1);
    simt::launch(split_mask_kernel, dim3(1), dim3(32), 0, nullptr, out.data());
    for (int lane = 0; lane < 32; ++lane) {
        const int src = lane < 16 ? lane ^ 1 : (lane % 16 + 2 < 16 ? lane + 2 : lane);
        EXPECT_EQ(out[lane], src * 10) << "lane " << lane;
    }
}

// ---- votes -----------------------------------------------------------------------

__global__ void vote_kernel(int pattern, unsigned* out) {
    const int lane = threadIdx.x % 32;
    if (pattern == 3 && lane >= 24) return;  // exited lanes do not vote
    const bool p = pattern == 0 ? lane % 3 == 0 : pattern == 1 || pattern == 3;
    out[3 * threadIdx.x] = __ballot_sync(0xffffffffu, p);
    out[3 * threadIdx.x + 1] = __any_sync(0xffffffffu, p);
    out[3 * threadIdx.x + 2] = __all_sync(0xffffffffu, p);
}

TEST_F(SimtExecutor, BallotAnyAllOverLiveLanes) {
    for (int pattern = 0; pattern < 4; ++pattern) {
        std::vector<unsigned> out(3 * 64, 77);
        simt::launch(vote_kernel, dim3(1), dim3(64), 0, nullptr, pattern, out.data());
        unsigned ballot = 0;
        int live = pattern == 3 ? 24 : 32;
        for (int lane = 0; lane < live; ++lane) {
            const bool p = pattern == 0 ? lane % 3 == 0 : pattern == 1 || pattern == 3;
            if (p) ballot |= 1u << lane;
        }
        for (int t = 0; t < 64; ++t) {
            if (t % 32 >= live) continue;
            EXPECT_EQ(out[3 * t], ballot) << "pattern " << pattern;
            EXPECT_EQ(out[3 * t + 1] != 0, ballot != 0) << "pattern " << pattern;
            EXPECT_EQ(out[3 * t + 2] != 0, __builtin_popcount(ballot) == live) << "pattern " << pattern;
        }
    }
}

// ---- shared memory ---------------------------------------------------------------

// Dynamic shared memory: 16-byte aligned, sized by the launch, private to the
// block (blocks on different workers do not see each other's).
__global__ void dynamic_shared_kernel(int per_thread, int* out, int* misaligned) {
    SIMT_DYNAMIC_SHARED(int, buf);
    if (reinterpret_cast<std::uintptr_t>(buf) % 16 != 0) atomicAdd(misaligned, 1);
    const int t = threadIdx.x;
    for (int k = 0; k < per_thread; ++k) buf[t * per_thread + k] = blockIdx.x * 100000 + t * per_thread + k;
    __syncthreads();
    const int n = blockDim.x * per_thread;
    long long s = 0;
    for (int i = 0; i < n; ++i) s += buf[(i + t) % n];
    out[blockIdx.x * blockDim.x + t] = static_cast<int>(s - 1LL * n * blockIdx.x * 100000);
}

TEST_F(SimtExecutor, DynamicSharedMemoryIsAlignedSizedAndPrivate) {
    for (const auto& [threads, per_thread] : std::vector<std::pair<int, int>>{{128, 96}, {64, 3}, {32, 1}}) {
        const int blocks = 8;
        std::vector<int> out(blocks * threads, -1);
        int misaligned = 0;
        const std::size_t bytes = sizeof(int) * threads * per_thread;
        ASSERT_LE(bytes, 48u * 1024);
        simt::launch(dynamic_shared_kernel, dim3(blocks), dim3(threads), bytes, nullptr, per_thread, out.data(),
                     &misaligned);
        ASSERT_EQ(cudaGetLastError(), cudaSuccess);
        const int n = threads * per_thread;
        for (int i = 0; i < blocks * threads; ++i) ASSERT_EQ(out[i], n * (n - 1) / 2) << threads << " threads";
        EXPECT_EQ(misaligned, 0);
    }
}

// ---- atomics across workers ---------------------------------------------------

// The first and the last block wait (boundedly) for each other, so that with
// two workers they provably run at the same time on different OS threads
// (a worker takes consecutive blocks, so the two ends of the grid are the
// pair sure to be on different workers); then every thread of every block
// hammers the same counters.
__global__ void atomics_kernel(int* counters, std::atomic<int>* arrived, std::uint64_t* worker) {
    const bool end = blockIdx.x == 0 || blockIdx.x == gridDim.x - 1;
    if (threadIdx.x == 0 && end) {
        worker[blockIdx.x == 0 ? 0 : 1] = std::hash<std::thread::id>{}(std::this_thread::get_id());
        arrived->fetch_add(1);
        const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (arrived->load() < 2 && std::chrono::steady_clock::now() < give_up) std::this_thread::yield();
    }
    const int g = blockIdx.x * blockDim.x + threadIdx.x;
    atomicAdd(&counters[0], 1);
    atomicAdd(&counters[1], g);
    atomicMax(&counters[2], g);
    atomicMin(&counters[3], -g);
    atomicOr(&counters[4], 1 << (g % 31));
    int old = atomicAdd(&counters[5], 0);
    for (int seen; (seen = atomicCAS(&counters[5], old, old + 2)) != old;) old = seen;
}

TEST_F(SimtExecutor, AtomicsAreAtomicAcrossWorkers) {
    simt::testing::set_worker_count(2);  // the pool grows to two workers even on one core
    const int blocks = 64, threads = 128, total = blocks * threads;
    std::vector<int> c = {0, 0, -1, 1, 0, 0};
    std::atomic<int> arrived{0};
    std::vector<std::uint64_t> worker(2, 0);
    simt::launch(atomics_kernel, dim3(blocks), dim3(threads), 0, nullptr, c.data(), &arrived, worker.data());
    ASSERT_NE(worker[0], worker[1]) << "the first and the last block did not run on different workers";
    EXPECT_EQ(c[0], total);
    EXPECT_EQ(c[1], total * (total - 1) / 2);
    EXPECT_EQ(c[2], total - 1);
    EXPECT_EQ(c[3], -(total - 1));
    EXPECT_EQ(c[4], 0x7fffffff);
    EXPECT_EQ(c[5], 2 * total);
}

// ---- failures inside a block ----------------------------------------------------

// Thread `who` of block `block` throws at `when`: 0 before any barrier (plain
// mode), 1 after one barrier (fiber mode), 2 while the others wait at a barrier.
__global__ void throwing_kernel(int block, int who, int when, int* done) {
    const bool me = static_cast<int>(blockIdx.x) == block && static_cast<int>(threadIdx.x) == who;
    if (me && when == 0) throw std::runtime_error("thrown in plain mode");
    __syncthreads();
    if (me && when == 1) throw std::runtime_error("thrown in a fiber");
    if (me && when == 2) throw std::runtime_error("thrown while others wait");
    __syncthreads();
    atomicAdd(done, 1);
}

struct ThrowCase {
    int who, when;
    const char* message;
};

void PrintTo(const ThrowCase& c, std::ostream* os) { *os << "thread" << c.who << "_at" << c.when; }

class SimtThrow : public SimtExecutor, public ::testing::WithParamInterface<ThrowCase> {};

TEST_P(SimtThrow, ReachesTheLaunchingThreadAndLeavesTheWorkersUsable) {
    const ThrowCase c = GetParam();
    for (BlockOrder order : {BlockOrder::serial, BlockOrder::parallel}) {
        simt::testing::set_block_order(order);
        int done = 0;
        EXPECT_EQ(failure_of(
                      [&] { simt::launch(throwing_kernel, dim3(6), dim3(64), 0, nullptr, 3, c.who, c.when, &done); }),
                  c.message);
        // The same workers run the next launches normally.
        for (int repeat = 0; repeat < 3; ++repeat) {
            done = 0;
            simt::launch(throwing_kernel, dim3(6), dim3(64), 0, nullptr, -1, 0, 0, &done);
            EXPECT_EQ(done, 6 * 64);
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, SimtThrow,
                         ::testing::Values(ThrowCase{5, 0, "thrown in plain mode"},
                                           ThrowCase{0, 1, "thrown in a fiber"},  // the worker-stack thread
                                           ThrowCase{37, 1, "thrown in a fiber"},
                                           ThrowCase{63, 2, "thrown while others wait"},
                                           ThrowCase{1, 2, "thrown while others wait"}));

// Lane 0 waits at a warp barrier that the rest of its warp never reaches,
// while they wait at a block barrier that lane 0 never reaches.
__global__ void deadlock_kernel(int* done) {
    if (threadIdx.x == 0)
        __syncwarp();
    else
        __syncthreads();
    atomicAdd(done, 1);
}

TEST_F(SimtExecutor, DeadlockIsReportedNotHung) {
    int done = 0;
    const std::string message =
        failure_of([&] { simt::launch(deadlock_kernel, dim3(2), dim3(64), 0, nullptr, &done); });
    EXPECT_NE(message.find("deadlock in block"), std::string::npos) << message;
    EXPECT_NE(message.find("63 threads wait at a block barrier and 1 at warp operations"), std::string::npos)
        << message;
    done = 0;
    simt::launch(throwing_kernel, dim3(2), dim3(64), 0, nullptr, -1, 0, 0, &done);
    EXPECT_EQ(done, 128);
}

// Even lanes shuffle by xor, odd lanes shuffle down (kind 0), or all lanes
// shuffle down with different widths (kind 1), or a lane names a mask
// without itself (kind 2).
__global__ void mismatch_kernel(int kind, int* out) {
    const int lane = threadIdx.x;
    int v = lane;
    if (kind == 0) v = lane % 2 ? __shfl_down_sync(0xffffffffu, v, 1) : __shfl_xor_sync(0xffffffffu, v, 1);
    if (kind == 1) v = __shfl_down_sync(0xffffffffu, v, 1, lane < 16 ? 16 : 32);
    if (kind == 2) v = __shfl_sync(lane == 3 ? 0xfffffff7u : 0xffffffffu, v, 0);
    out[lane] = v;
}

TEST_F(SimtExecutor, StrictModeReportsMismatchedWarpOperations) {
    const char* expected[] = {"meet at different warp operations", "meet at different warp operations",
                              "whose mask does not name it"};
    for (int kind = 0; kind < 3; ++kind) {
        std::vector<int> out(32, -1);
        simt::testing::set_strict(false);
        EXPECT_EQ(failure_of([&] { simt::launch(mismatch_kernel, dim3(1), dim3(32), 0, nullptr, kind, out.data()); }),
                  "")
            << "kind " << kind;
        simt::testing::set_strict(true);
        const std::string message =
            failure_of([&] { simt::launch(mismatch_kernel, dim3(1), dim3(32), 0, nullptr, kind, out.data()); });
        EXPECT_NE(message.find(expected[kind]), std::string::npos) << "kind " << kind << ": " << message;
    }
}

__global__ void bad_width_kernel(int width, int* out) { out[threadIdx.x] = __shfl_sync(0xffffffffu, 1, 0, width); }

TEST_F(SimtExecutor, InvalidShuffleWidthIsAnError) {
    for (int width : {0, 3, 64, -32}) {
        int out[32];
        const std::string message =
            failure_of([&] { simt::launch(bad_width_kernel, dim3(1), dim3(32), 0, nullptr, width, out); });
        EXPECT_NE(message.find("warp operation with width " + std::to_string(width)), std::string::npos) << message;
    }
}

// ---- block order ------------------------------------------------------------------

__global__ void order_kernel(std::atomic<int>* next, int* order) {
    if (threadIdx.x == 0) order[next->fetch_add(1)] = blockIdx.x + gridDim.x * (blockIdx.y + gridDim.y * blockIdx.z);
}

std::vector<int> block_order_of(dim3 grid) {
    const int n = grid.x * grid.y * grid.z;
    std::vector<int> order(n, -1);
    std::atomic<int> next{0};
    simt::launch(order_kernel, grid, dim3(32), 0, nullptr, &next, order.data());
    return order;
}

TEST_F(SimtExecutor, BlockOrderControls) {
    const dim3 grid(5, 3, 2);
    std::vector<int> identity(30);
    std::iota(identity.begin(), identity.end(), 0);

    simt::testing::set_block_order(BlockOrder::serial);
    EXPECT_EQ(block_order_of(grid), identity);

    simt::testing::set_block_order(BlockOrder::shuffled, 7);
    const std::vector<int> first = block_order_of(grid);
    EXPECT_EQ(block_order_of(grid), first) << "same seed, same order";
    EXPECT_NE(first, identity);
    EXPECT_TRUE(std::is_permutation(first.begin(), first.end(), identity.begin()));
    simt::testing::set_block_order(BlockOrder::shuffled, 8);
    EXPECT_NE(block_order_of(grid), first) << "another seed, another order";

    simt::testing::set_block_order(BlockOrder::parallel);
    std::vector<int> parallel = block_order_of(grid);
    std::sort(parallel.begin(), parallel.end());
    EXPECT_EQ(parallel, identity) << "every block runs exactly once";
}

// Each worker runs a contiguous share of the blocks and then helps with the
// others'; shares and their pieces must cover every block exactly once,
// whatever the grid and the worker count (grids smaller than, equal to and
// not divisible by the number of workers or pieces).
__global__ void count_runs_kernel(int* runs) {
    const int b = (blockIdx.z * gridDim.y + blockIdx.y) * gridDim.x + blockIdx.x;
    if (threadIdx.x == 0) atomicAdd(&runs[b], 1);
}

TEST_F(SimtExecutor, EveryWorkerCountRunsEveryBlockOnce) {
    for (int workers : {1, 2, 3, 7}) {
        simt::testing::set_worker_count(workers);
        for (const dim3 grid : {dim3(1), dim3(2), dim3(6), dim3(7), dim3(8), dim3(57), dim3(1000), dim3(5, 3, 2)}) {
            const int total = static_cast<int>(grid.x * grid.y * grid.z);
            std::vector<int> runs(total, 0);
            simt::launch(count_runs_kernel, grid, dim3(4), 0, nullptr, runs.data());
            EXPECT_EQ(runs, std::vector<int>(total, 1)) << workers << " workers, " << total << " blocks";
        }
    }
}

// ---- host threads launching at once ---------------------------------------------

__global__ void block_sum_kernel(const int* in, int* out) {
    __shared__ int partial[8];
    const int i = blockIdx.x * blockDim.x + threadIdx.x;
    int v = in[i];
    for (int off = 16; off > 0; off >>= 1) v += __shfl_down_sync(0xffffffffu, v, off);
    if (threadIdx.x % 32 == 0) partial[threadIdx.x / 32] = v;
    __syncthreads();
    if (threadIdx.x == 0) {
        int s = 0;
        for (int w = 0; w < 8; ++w) s += partial[w];
        out[blockIdx.x] = s;
    }
}

TEST_F(SimtExecutor, HostThreadsLaunchConcurrently) {
    const int blocks = 8, n = blocks * 256;
    std::vector<std::thread> hosts;
    std::vector<int> wrong(4, 0);
    for (int h = 0; h < 4; ++h) {
        hosts.emplace_back([&, h] {
            std::vector<int> in(n), out(blocks);
            for (int i = 0; i < n; ++i) in[i] = (i * 7 + h) % 13;
            for (int repeat = 0; repeat < 20; ++repeat) {
                simt::launch(block_sum_kernel, dim3(blocks), dim3(256), 0, nullptr, in.data(), out.data());
                for (int b = 0; b < blocks; ++b)
                    wrong[h] += out[b] != std::accumulate(in.begin() + 256 * b, in.begin() + 256 * (b + 1), 0);
            }
        });
    }
    for (auto& t : hosts) t.join();
    EXPECT_EQ(wrong, std::vector<int>(4, 0));
}

// ---- global thread index ---------------------------------------------------------

// A thread's item of a one-item-per-thread launch over n items, from its
// block and thread index. The launch over n items has ceil(n / 256) blocks of
// 256 threads; for an int count above 2^31 - 256 its last block has threads
// whose index is 2^31 or more, which must not wrap to a negative item.
struct ThreadItemCase {
    unsigned block, thread;
    long long n;
    long long item;  // -1: the thread has no item
};

void PrintTo(const ThreadItemCase& c, std::ostream* os) {
    *os << "block " << c.block << " thread " << c.thread << " of n = " << c.n;
}

class SimtThreadItem : public ::testing::TestWithParam<ThreadItemCase> {
protected:
    // The indices are the calling thread's own; the test thread runs no
    // kernel, so it may set them and puts them back afterwards.
    void SetUp() override {
        saved_ = {blockIdx, threadIdx, blockDim};
        blockIdx = uint3{GetParam().block, 0, 0};
        threadIdx = uint3{GetParam().thread, 0, 0};
        blockDim = dim3(256);
    }
    void TearDown() override {
        blockIdx = saved_.block;
        threadIdx = saved_.thread;
        blockDim = saved_.dim;
    }
    struct {
        uint3 block, thread;
        dim3 dim;
    } saved_;
};

constexpr long long kIntMax = 2147483647;
constexpr unsigned kBlocksOfIntMax = 1u << 23;  // ceil(kIntMax / 256)

const ThreadItemCase kThreadItemCases[] = {
    {3, 7, 1000, 3 * 256 + 7},
    {3, 7, 3 * 256 + 7, -1},
    {kBlocksOfIntMax - 1, 254, kIntMax, kIntMax - 1},
    {kBlocksOfIntMax - 1, 255, kIntMax, -1},
    // The last block of a launch over kIntMax - 100 items: its index 2^31
    // and above is 2^31 wrapped to -2^31 in 32 bits.
    {kBlocksOfIntMax, 0, kIntMax - 100, -1},
    {kBlocksOfIntMax, 255, kIntMax - 100, -1},
    {kBlocksOfIntMax, 0, kIntMax, -1},
};

TEST_P(SimtThreadItem, IntCountsNeverYieldAWrappedItem) {
    const ThreadItemCase& c = GetParam();
    const int n = static_cast<int>(c.n);
    EXPECT_EQ(simt::thread_item(n), c.item);
    std::vector<long long> items;
    simt::PerThread::for_each(n, [&](long long i) { items.push_back(i); });
    EXPECT_EQ(items, c.item < 0 ? std::vector<long long>{} : std::vector<long long>{c.item});
}

INSTANTIATE_TEST_SUITE_P(Indices, SimtThreadItem, ::testing::ValuesIn(kThreadItemCases));

// A 64-bit count reaches items past 2^31 - 1.
TEST_F(SimtExecutor, SixtyFourBitCountsReachItemsPastTheIntRange) {
    const uint3 block = blockIdx, thread = threadIdx;
    const dim3 dim = blockDim;
    blockIdx = uint3{kBlocksOfIntMax, 0, 0};
    threadIdx = uint3{5, 0, 0};
    blockDim = dim3(256);
    std::vector<long long> items;
    simt::PerThread::for_each(std::int64_t{1} << 32, [&](long long i) { items.push_back(i); });
    simt::PerThread::for_each(std::int64_t{1} << 31, [&](long long i) { items.push_back(i); });
    blockIdx = block;
    threadIdx = thread;
    blockDim = dim;
    EXPECT_EQ(items, std::vector<long long>{(1LL << 31) + 5});
}

}  // namespace
