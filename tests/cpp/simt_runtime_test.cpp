// The CUDA runtime of the host platform layer: launch-configuration errors
// through cudaGetLastError, error texts, memory calls at their edges, stream
// capture and graph replay, the calls that CUDA forbids during a capture,
// fault injection and the device controls.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <numeric>
#include <ostream>
#include <stdexcept>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "simt/gpu.hpp"
#include "simt/virtual_device.hpp"

namespace {

using simt::testing::Call;

// Fixture that every test here builds on. It resets the runtime on both sides of a test. It
// records the live allocation count after the reset and requires the same count at the end. So
// every allocation a test makes must be freed, or released through a destroyed graph, before
// TearDown runs.
class SimtRuntime : public ::testing::Test {
protected:
    void SetUp() override {
        simt::testing::reset();
        // The baseline is taken after reset, so it is whatever reset leaves live, not necessarily
        // zero.
        live_ = simt::testing::counters().live_allocations;
    }
    void TearDown() override {
        // Checked before the second reset, so the count still reflects this test's own calls.
        EXPECT_EQ(simt::testing::counters().live_allocations, live_) << "allocations leaked";
        simt::testing::reset();
    }
    std::int64_t live_ = 0;
};

// One thread per element. Threads whose flat x index reaches n write nothing, so a launch with n =
// 1 writes only out[0], however many threads it has.
__global__ void fill_kernel(int* out, int value, int n) {
    // Only the x dimensions enter the index. With a block of 16x1x64, every thread with
    // threadIdx.x of 0 writes out[0].
    const int i = blockIdx.x * blockDim.x + threadIdx.x;
    if (i < n) out[i] = value;
}

// y = a * y + b, so that a replay with other scalars or a second run shows.
__global__ void affine_kernel(float* y, float a, float b, int n) {
    // From y = 0 with a = 2 and b = 1.5, one pass gives 1.5 and a second pass would give 4.5.
    const int i = blockIdx.x * blockDim.x + threadIdx.x;
    if (i < n) y[i] = a * y[i] + b;
}

// ---- launch configuration ---------------------------------------------------------

struct BadLaunch {
    // One launch shape that the runtime must refuse, and the error it must report for that shape.
    dim3 grid, block;
    std::size_t shared;
    cudaError_t error;
};

// Readable, deterministic test names: grid x block x shared bytes.
void PrintTo(const BadLaunch& c, std::ostream* os) {
    *os << "grid" << c.grid.x << "x" << c.grid.y << "x" << c.grid.z << "_block" << c.block.x << "x" << c.block.y << "x"
        << c.block.z << "_shared" << c.shared;
}

// Adds the launch-shape parameter to the reset-and-leak-check fixture.
class SimtLaunchConfig : public SimtRuntime, public ::testing::WithParamInterface<BadLaunch> {};

// Launches with a single int to write and value 7. The bad shape must leave that int at -1 and
// must not raise the launch counter.
TEST_P(SimtLaunchConfig, ErrorIsReportedByGetLastErrorAndNothingRuns) {
    const BadLaunch c = GetParam();
    int out = -1;
    // The null stream is the legacy stream.
    simt::launch(fill_kernel, c.grid, c.block, c.shared, nullptr, &out, 7, 1);
    // The order matters: peek first, then read, then read again to show that only the read clears
    // the error.
    EXPECT_EQ(cudaPeekAtLastError(), c.error) << "peeking keeps the error";
    EXPECT_EQ(cudaGetLastError(), c.error);
    EXPECT_EQ(cudaGetLastError(), cudaSuccess) << "reading clears the error";
    EXPECT_EQ(out, -1);
    EXPECT_EQ(simt::testing::counters().launches, 0);
}

// Cases: a zero in each grid dimension; an empty block; 1025 threads in x; 32*32*2 = 2048 threads
// in total; a block z of 65; a grid y of 65536; and 48 KiB + 1 of shared memory. Only the
// shared-memory case reports cudaErrorInvalidValue; every other case reports
// cudaErrorInvalidConfiguration.
INSTANTIATE_TEST_SUITE_P(Cases, SimtLaunchConfig,
                         ::testing::Values(BadLaunch{dim3(0), dim3(32), 0, cudaErrorInvalidConfiguration},
                                           BadLaunch{dim3(1, 0), dim3(32), 0, cudaErrorInvalidConfiguration},
                                           BadLaunch{dim3(1, 1, 0), dim3(32), 0, cudaErrorInvalidConfiguration},
                                           BadLaunch{dim3(1), dim3(0), 0, cudaErrorInvalidConfiguration},
                                           BadLaunch{dim3(1), dim3(1025), 0, cudaErrorInvalidConfiguration},
                                           BadLaunch{dim3(1), dim3(32, 32, 2), 0, cudaErrorInvalidConfiguration},
                                           BadLaunch{dim3(1), dim3(1, 1, 65), 0, cudaErrorInvalidConfiguration},
                                           BadLaunch{dim3(1, 65536), dim3(32), 0, cudaErrorInvalidConfiguration},
                                           BadLaunch{dim3(1), dim3(32), 48 * 1024 + 1, cudaErrorInvalidValue}));

// Each limit is met exactly: 1024 threads in x with 48 KiB of shared memory, then 16*1*64 = 1024
// threads with z at 64.
TEST_F(SimtRuntime, LargestValidLaunchShapesRun) {
    std::vector<int> out(1024, -1);
    simt::launch(fill_kernel, dim3(1), dim3(1024), 48 * 1024, nullptr, out.data(), 3, 1024);
    // The first launch sets all 1024 elements to 3. This one has n = 1, so it overwrites only
    // out[0] with 4, which is why out[1023] still reads 3.
    simt::launch(fill_kernel, dim3(1), dim3(16, 1, 64), 0, nullptr, out.data(), 4, 1);
    EXPECT_EQ(cudaGetLastError(), cudaSuccess);
    EXPECT_EQ(out[0], 4);
    EXPECT_EQ(out[1023], 3);
}

// The failed launch sets the error on this thread only. A fresh thread reads success, and this
// thread's error survives the other thread's read.
TEST_F(SimtRuntime, LastErrorIsPerHostThread) {
    int out = 0;
    simt::launch(fill_kernel, dim3(0), dim3(32), 0, nullptr, &out, 1, 1);
    cudaError_t other = cudaErrorUnknown;
    // The lambda captures by reference, so `other` is read only after join.
    std::thread([&] { other = cudaGetLastError(); }).join();
    EXPECT_EQ(other, cudaSuccess);
    EXPECT_EQ(cudaGetLastError(), cudaErrorInvalidConfiguration);
}

// ---- error texts ------------------------------------------------------------------

TEST_F(SimtRuntime, ErrorStringsAreCudasTexts) {
    // Each row holds a code, its cudaGetErrorString text and its cudaGetErrorName name. A code
    // outside the enumeration, such as 12345, gets a generic text and the name cudaErrorUnknown.
    const std::vector<std::tuple<cudaError_t, const char*, const char*>> cases = {
        {cudaSuccess, "no error", "cudaSuccess"},
        {cudaErrorInvalidValue, "invalid argument", "cudaErrorInvalidValue"},
        {cudaErrorMemoryAllocation, "out of memory", "cudaErrorMemoryAllocation"},
        {cudaErrorInvalidConfiguration, "invalid configuration argument", "cudaErrorInvalidConfiguration"},
        {cudaErrorInvalidResourceHandle, "invalid resource handle", "cudaErrorInvalidResourceHandle"},
        {cudaErrorStreamCaptureUnsupported, "operation not permitted when stream is capturing",
         "cudaErrorStreamCaptureUnsupported"},
        {cudaErrorStreamCaptureInvalidated, "operation failed due to a previous error during capture",
         "cudaErrorStreamCaptureInvalidated"},
        {cudaErrorStreamCaptureImplicit, "operation would make the legacy stream depend on a capturing blocking stream",
         "cudaErrorStreamCaptureImplicit"},
        {static_cast<cudaError_t>(12345), "unrecognized error code", "cudaErrorUnknown"},
    };
    for (const auto& [code, text, name] : cases) {
        EXPECT_STREQ(cudaGetErrorString(code), text);
        EXPECT_STREQ(cudaGetErrorName(code), name);
    }
}

// ---- memory ---------------------------------------------------------------------

TEST_F(SimtRuntime, MemoryCallsAtTheirEdges) {
    // Seeded with a non-null value so the test can see cudaMalloc of zero bytes overwrite it with
    // null.
    void* p = reinterpret_cast<void*>(0x1);
    EXPECT_EQ(cudaMalloc(&p, 0), cudaSuccess);
    EXPECT_EQ(p, nullptr) << "an empty allocation is null";
    // Freeing null succeeds for both device and pinned memory.
    EXPECT_EQ(cudaFree(nullptr), cudaSuccess);
    EXPECT_EQ(cudaFreeHost(nullptr), cudaSuccess);
    // A nonzero request with a null out-pointer is refused.
    EXPECT_EQ(cudaMalloc(static_cast<void**>(nullptr), 8), cudaErrorInvalidValue);

    void* d = nullptr;
    void* h = nullptr;
    ASSERT_EQ(cudaMalloc(&d, 100), cudaSuccess);
    ASSERT_EQ(cudaHostAlloc(&h, 100, cudaHostAllocDefault), cudaSuccess);
    // Device allocations start on a 256-byte boundary.
    EXPECT_EQ(reinterpret_cast<std::uintptr_t>(d) % 256, 0u);
    // An interior pointer, here 4 bytes in, is refused. Only the exact start of an allocation can
    // be freed.
    EXPECT_EQ(cudaFree(static_cast<char*>(d) + 4), cudaErrorInvalidValue) << "not the start of an allocation";
    int local = 0;
    EXPECT_EQ(cudaFree(&local), cudaErrorInvalidValue) << "not from cudaMalloc";
    EXPECT_EQ(cudaFree(h), cudaErrorInvalidValue) << "pinned memory is freed with cudaFreeHost";
    EXPECT_EQ(cudaFreeHost(d), cudaErrorInvalidValue) << "device memory is freed with cudaFree";

    // Zero-byte copies and memsets succeed even with null pointers. The next calls show that a
    // null pointer with a nonzero size is refused.
    EXPECT_EQ(cudaMemcpy(nullptr, nullptr, 0, cudaMemcpyDeviceToDevice), cudaSuccess) << "empty copy";
    EXPECT_EQ(cudaMemcpyAsync(nullptr, nullptr, 0, cudaMemcpyDeviceToHost, nullptr), cudaSuccess);
    EXPECT_EQ(cudaMemsetAsync(nullptr, 0, 0, nullptr), cudaSuccess) << "empty memset";
    EXPECT_EQ(cudaMemcpy(d, nullptr, 4, cudaMemcpyDeviceToDevice), cudaErrorInvalidValue);
    EXPECT_EQ(cudaMemsetAsync(nullptr, 0, 4, nullptr), cudaErrorInvalidValue);
    // 7 is not a cudaMemcpyKind value, so the direction check rejects it before any copy.
    EXPECT_EQ(cudaMemcpy(d, h, 4, static_cast<cudaMemcpyKind>(7)), cudaErrorInvalidMemcpyDirection);

    // Traced: all 100 pinned bytes get the pattern, the device copy gets them too, and the first
    // 50 device bytes are zeroed. After the copy back and the sync, byte 49 is 0 and byte 50 still
    // holds the pattern, so the memset covered exactly 50 bytes.
    std::memset(h, 0x5a, 100);
    EXPECT_EQ(cudaMemcpy(d, h, 100, cudaMemcpyHostToDevice), cudaSuccess);
    EXPECT_EQ(cudaMemsetAsync(d, 0, 50, nullptr), cudaSuccess);
    EXPECT_EQ(cudaMemcpyAsync(h, d, 100, cudaMemcpyDeviceToHost, nullptr), cudaSuccess);
    EXPECT_EQ(cudaStreamSynchronize(nullptr), cudaSuccess);
    EXPECT_EQ(static_cast<unsigned char*>(h)[49], 0);
    EXPECT_EQ(static_cast<unsigned char*>(h)[50], 0x5a);

    // The second cudaFree must fail because the first one removed d from the live set.
    EXPECT_EQ(cudaFree(d), cudaSuccess);
    EXPECT_EQ(cudaFree(d), cudaErrorInvalidValue) << "freed twice";
    EXPECT_EQ(cudaFreeHost(h), cudaSuccess);
    // The last error is still the one from the double free, although cudaFreeHost succeeded after
    // it. Successful calls do not clear it.
    EXPECT_EQ(cudaGetLastError(), cudaErrorInvalidValue) << "failed calls set the last error too";
}

// Every stream-taking call accepts a handle made from an arbitrary integer.
TEST_F(SimtRuntime, StreamOrderedAllocationsAndForeignStreamHandles) {
    // Any handle the caller passes is a valid stream that is never dereferenced.
    const cudaStream_t foreign = reinterpret_cast<cudaStream_t>(std::uintptr_t{0x1234});
    int* p = nullptr;
    ASSERT_EQ(cudaMallocAsync(&p, 64 * sizeof(int), foreign), cudaSuccess);
    // 64 threads with n = 64 write 9 into every element of p.
    simt::launch(fill_kernel, dim3(1), dim3(64), 0, foreign, p, 9, 64);
    std::vector<int> host(64);
    // The copy and the free are queued before the sync, and the host vector is compared only after
    // cudaStreamSynchronize returns.
    EXPECT_EQ(cudaMemcpyAsync(host.data(), p, 64 * sizeof(int), cudaMemcpyDeviceToHost, foreign), cudaSuccess);
    EXPECT_EQ(cudaFreeAsync(p, foreign), cudaSuccess);
    EXPECT_EQ(cudaStreamSynchronize(foreign), cudaSuccess);
    EXPECT_EQ(host, std::vector<int>(64, 9));
    // After the stream-ordered free, p is no longer live, and a stack address was never an
    // allocation.
    EXPECT_EQ(cudaFreeAsync(p, foreign), cudaErrorInvalidValue) << "freed twice";
    int local = 0;
    EXPECT_EQ(cudaFreeAsync(&local, foreign), cudaErrorInvalidValue);
}

// A large block released in stream order serves the next request of its
// size, as the device's pool does, and is then a live allocation like any
// other: freed once, never handed out twice, refused by the other free calls.
TEST_F(SimtRuntime, StreamOrderedReleasesAreReused) {
    // 3 MiB, written as 3 << 20.
    constexpr std::size_t kBytes = std::size_t{3} << 20;
    void* first = nullptr;
    ASSERT_EQ(cudaMallocAsync(&first, kBytes, nullptr), cudaSuccess);
    ASSERT_EQ(cudaFreeAsync(first, nullptr), cudaSuccess);
    // A block sitting in the pool is not a live allocation, so a second release of it is refused.
    EXPECT_EQ(cudaFreeAsync(first, nullptr), cudaErrorInvalidValue) << "a pooled block is not live";

    void* again = nullptr;
    void* other = nullptr;
    ASSERT_EQ(cudaMallocAsync(&again, kBytes, nullptr), cudaSuccess);
    ASSERT_EQ(cudaMallocAsync(&other, kBytes, nullptr), cudaSuccess);
#if !defined(SIMT_ADDRESS_SANITIZER)
    EXPECT_EQ(again, first) << "the released block is reused";
#endif
    // Two requests of the same size while one block is pooled: the second request must get a
    // different block.
    EXPECT_NE(other, again) << "a pooled block is handed out once";
    // 64 ints fill only the start of the 3 MiB block. This shows that the reused block is writable
    // device memory.
    simt::launch(fill_kernel, dim3(1), dim3(64), 0, nullptr, static_cast<int*>(again), 4, 64);
    EXPECT_EQ(cudaFreeHost(again), cudaErrorInvalidValue) << "still device memory";
    EXPECT_EQ(cudaFree(again), cudaSuccess) << "a reused block may be freed synchronously";
    EXPECT_EQ(cudaFreeAsync(again, nullptr), cudaErrorInvalidValue) << "freed twice";
    EXPECT_EQ(cudaFreeAsync(other, nullptr), cudaSuccess);
}

// The synchronising calls, each of which trims the pool.
struct Synchronisation {
    // Used only to name the test instance.
    const char* name;
    // Runs one kind of synchronisation and returns its status.
    std::function<cudaError_t()> sync;
};

void PrintTo(const Synchronisation& s, std::ostream* os) { *os << s.name; }

// Adds the synchronisation parameter to the reset-and-leak-check fixture.
class SimtPoolTrim : public SimtRuntime, public ::testing::WithParamInterface<Synchronisation> {};

// Blocks released in stream order serve same-size requests until the next
// synchronisation, which frees all of them but the block released last (so
// that a call that releases one large block and a solve that synchronises
// between two such calls keep reusing it); nothing that was freed is handed
// out again.
TEST_P(SimtPoolTrim, ReleasesAllButTheLastBlockAtSynchronisation) {
    // 2 MiB per block.
    constexpr std::size_t kBytes = std::size_t{2} << 20;
    constexpr int kBlocks = 16;
    // The pool now holds at most one block of an earlier test; if it has
    // this test's size, a request takes it.
    ASSERT_EQ(cudaDeviceSynchronize(), cudaSuccess);
    // Takes a leftover block of this size out of the pool, if one is there, and frees it at once.
    // After this, `before` counts only pooled blocks of other sizes.
    void* earlier = nullptr;
    ASSERT_EQ(cudaMallocAsync(&earlier, kBytes, nullptr), cudaSuccess);
    ASSERT_EQ(cudaFree(earlier), cudaSuccess);
    const std::int64_t before = simt::testing::counters().pooled_bytes;

    std::vector<void*> blocks(kBlocks, nullptr);
    // All 16 blocks are live at once, so they are distinct. They are then released in order, which
    // makes blocks[15] the block released last at this point.
    for (void*& b : blocks) ASSERT_EQ(cudaMallocAsync(&b, kBytes, nullptr), cudaSuccess);
    for (void* b : blocks) ASSERT_EQ(cudaFreeAsync(b, nullptr), cudaSuccess);
#if defined(SIMT_ADDRESS_SANITIZER)
    // When SIMT_ADDRESS_SANITIZER is defined, the test expects nothing to be pooled, so both sizes
    // are zero.
    constexpr std::int64_t kPooled = 0, kBlock = 0;
#else
    // 16 * 2 MiB = 32 MiB pooled, and one block is 2 MiB.
    constexpr std::int64_t kPooled = kBlocks * kBytes, kBlock = kBytes;
#endif
    EXPECT_EQ(simt::testing::counters().pooled_bytes, before + kPooled) << "no synchronisation yet";

    // Without a synchronisation every released block is there to reuse.
    void* reused = nullptr;
    // This request must be served from the 16 released blocks. Releasing it again at 258 makes
    // `reused` the block released last.
    ASSERT_EQ(cudaMallocAsync(&reused, kBytes, nullptr), cudaSuccess);
#if !defined(SIMT_ADDRESS_SANITIZER)
    EXPECT_NE(std::find(blocks.begin(), blocks.end(), reused), blocks.end());
#endif
    // Taking one block lowers the pooled total by 2 MiB, and releasing it restores the full 32
    // MiB.
    EXPECT_EQ(simt::testing::counters().pooled_bytes, before + kPooled - kBlock);
    ASSERT_EQ(cudaFreeAsync(reused, nullptr), cudaSuccess);
    EXPECT_EQ(simt::testing::counters().pooled_bytes, before + kPooled);

    // After the sync, exactly one block of 2 MiB remains. `before` is gone too, so a leftover of
    // another size is also trimmed.
    ASSERT_EQ(GetParam().sync(), cudaSuccess);
    EXPECT_EQ(simt::testing::counters().pooled_bytes, kBlock) << "only the block released last is kept";
    void* kept = nullptr;
    ASSERT_EQ(cudaMallocAsync(&kept, kBytes, nullptr), cudaSuccess);
#if !defined(SIMT_ADDRESS_SANITIZER)
    // The survivor is `reused`, because it was released after all 16 blocks.
    EXPECT_EQ(kept, reused) << "the block released last serves the next request of its size";
#endif
    // The survivor has been taken, so the pool is empty.
    EXPECT_EQ(simt::testing::counters().pooled_bytes, 0);
    ASSERT_EQ(cudaFreeAsync(kept, nullptr), cudaSuccess);
    // Releasing the block and syncing again keeps that same block, and a further device sync does
    // not drop it either.
    ASSERT_EQ(GetParam().sync(), cudaSuccess);
    EXPECT_EQ(simt::testing::counters().pooled_bytes, kBlock) << "the kept block is kept again";
    ASSERT_EQ(cudaDeviceSynchronize(), cudaSuccess);
    EXPECT_EQ(simt::testing::counters().pooled_bytes, kBlock);
}

// Three instances, one per synchronising call, all named by the name field.
INSTANTIATE_TEST_SUITE_P(
    Pool, SimtPoolTrim,
    ::testing::Values(Synchronisation{"StreamSynchronize", [] { return cudaStreamSynchronize(nullptr); }},
                      Synchronisation{"DeviceSynchronize", [] { return cudaDeviceSynchronize(); }},
                      Synchronisation{"EventSynchronize",
                                      [] {
                                          // Each step runs only if the previous step succeeded.
                                          // The event is destroyed whenever it was created, and
                                          // the first failing status is returned.
                                          cudaEvent_t e = nullptr;
                                          cudaError_t status = cudaEventCreate(&e);
                                          if (status == cudaSuccess) status = cudaEventRecord(e, nullptr);
                                          if (status == cudaSuccess) status = cudaEventSynchronize(e);
                                          if (e) (void)cudaEventDestroy(e);
                                          return status;
                                      }}),
    [](const ::testing::TestParamInfo<Synchronisation>& info) { return std::string(info.param.name); });

// Also checks that handles become invalid once they are destroyed.
TEST_F(SimtRuntime, StreamAndEventHandles) {
    cudaStream_t s = nullptr;
    cudaEvent_t e = nullptr;
    ASSERT_EQ(cudaStreamCreateWithFlags(&s, cudaStreamNonBlocking), cudaSuccess);
    ASSERT_EQ(cudaEventCreateWithFlags(&e, cudaEventDisableTiming), cudaSuccess);
    EXPECT_EQ(cudaEventRecord(e, nullptr), cudaSuccess);
    EXPECT_EQ(cudaStreamWaitEvent(s, e, 0), cudaSuccess);
    EXPECT_EQ(cudaEventSynchronize(e), cudaSuccess);
    EXPECT_EQ(cudaStreamSynchronize(s), cudaSuccess);
    EXPECT_EQ(cudaDeviceSynchronize(), cudaSuccess);
    EXPECT_EQ(cudaEventDestroy(e), cudaSuccess);
    // A destroyed event is refused both by a second destroy and by a record on a still-live
    // stream.
    EXPECT_EQ(cudaEventDestroy(e), cudaErrorInvalidResourceHandle);
    EXPECT_EQ(cudaEventRecord(e, s), cudaErrorInvalidResourceHandle);
    EXPECT_EQ(cudaStreamDestroy(s), cudaSuccess);
    EXPECT_EQ(cudaStreamDestroy(s), cudaErrorInvalidResourceHandle);
    // 0x80 is not an accepted stream flag.
    EXPECT_EQ(cudaStreamCreateWithFlags(&s, 0x80), cudaErrorInvalidValue);
}

// ---- capture and replay -------------------------------------------------------------

struct CaptureFixture : SimtRuntime {
    // Gives each test one blocking stream, one non-blocking stream, a device buffer y and a pinned
    // buffer, each buffer holding n floats. If any step fails, the ASSERT stops the test.
    void SetUp() override {
        SimtRuntime::SetUp();
        ASSERT_EQ(cudaStreamCreateWithFlags(&blocking, cudaStreamDefault), cudaSuccess);
        ASSERT_EQ(cudaStreamCreateWithFlags(&non_blocking, cudaStreamNonBlocking), cudaSuccess);
        ASSERT_EQ(cudaMalloc(&y, n * sizeof(float)), cudaSuccess);
        ASSERT_EQ(cudaHostAlloc(&pinned, n * sizeof(float), cudaHostAllocDefault), cudaSuccess);
    }
    void TearDown() override {
        // The statuses are ignored. Everything is released before the base TearDown checks for
        // leaks.
        cudaFree(y);
        cudaFreeHost(pinned);
        cudaStreamDestroy(blocking);
        cudaStreamDestroy(non_blocking);
        SimtRuntime::TearDown();
    }
    // Ends the capture on `s`, expecting `status`; a graph exists only on success.
    cudaGraph_t end(cudaStream_t s, cudaError_t status) {
        // Seeded with a non-null value so a failing end is seen to null the graph.
        cudaGraph_t g = reinterpret_cast<cudaGraph_t>(std::uintptr_t{0x1});
        EXPECT_EQ(cudaStreamEndCapture(s, &g), status);
        if (status != cudaSuccess) {
            EXPECT_EQ(g, nullptr);
        }
        return g;
    }
    // With 128-thread blocks, 300 elements need ceil(300/128) = 3 blocks, that is 384 threads, of
    // which 84 idle.
    static constexpr int n = 300;
    cudaStream_t blocking = nullptr, non_blocking = nullptr;
    float* y = nullptr;
    float* pinned = nullptr;
};

// The graph zeroes y, applies 2y + 1.5 and copies y to pinned. Replaying the graph reuses the
// pointers and scalars that were recorded.
TEST_F(CaptureFixture, CapturedWorkReplaysWithTheSamePointersAndScalars) {
    ASSERT_EQ(cudaStreamBeginCapture(non_blocking, cudaStreamCaptureModeThreadLocal), cudaSuccess);
    cudaStreamCaptureStatus status;
    EXPECT_EQ(cudaStreamIsCapturing(non_blocking, &status), cudaSuccess);
    EXPECT_EQ(status, cudaStreamCaptureStatusActive);
    EXPECT_EQ(cudaMemsetAsync(y, 0, n * sizeof(float), non_blocking), cudaSuccess);
    simt::launch(affine_kernel, dim3(simt::ceil_div(n, 128)), dim3(128), 0, non_blocking, y, 2.0f, 1.5f, n);
    EXPECT_EQ(cudaMemcpyAsync(pinned, y, n * sizeof(float), cudaMemcpyDeviceToHost, non_blocking), cudaSuccess);
    // Only recorded work is pending, so pinned keeps these -1 values until the graph runs.
    std::fill(pinned, pinned + n, -1.0f);
    // The capture is on a non-blocking stream, so syncing the legacy stream is allowed and does
    // not invalidate the capture.
    EXPECT_EQ(cudaStreamSynchronize(nullptr), cudaSuccess)
        << "the legacy stream does not wait for a non-blocking stream";
    cudaGraph_t graph = end(non_blocking, cudaSuccess);
    EXPECT_EQ(pinned[0], -1.0f) << "captured work is recorded, not run";
    EXPECT_EQ(simt::testing::counters().launches, 0);

    cudaGraphExec_t exec = nullptr;
    ASSERT_EQ(cudaGraphInstantiate(&exec, graph, 0), cudaSuccess);
    // Each replay starts from the recorded memset, so both runs give 0 * 2 + 1.5 = 1.5. Without
    // the memset, the second run would give 4.5.
    for (int run = 0; run < 2; ++run) {
        std::fill(pinned, pinned + n, -1.0f);
        ASSERT_EQ(cudaGraphLaunch(exec, non_blocking), cudaSuccess);
        ASSERT_EQ(cudaStreamSynchronize(non_blocking), cudaSuccess);
        for (int i = 0; i < n; ++i) ASSERT_EQ(pinned[i], 1.5f) << "run " << run << " element " << i;
    }
    // One kernel runs per replay, so both counters read 2.
    EXPECT_EQ(simt::testing::counters().launches, 2);
    EXPECT_EQ(simt::testing::counters().graph_launches, 2);
    EXPECT_EQ(cudaGraphExecDestroy(exec), cudaSuccess);
    EXPECT_EQ(cudaGraphDestroy(graph), cudaSuccess);
}

// Inner graph: y = y + 1. Outer graph: run the inner graph, then y = 10y.
TEST_F(CaptureFixture, GraphLaunchedInsideACaptureBecomesPartOfIt) {
    // Done before the capture, on the legacy stream, so y starts at zero.
    ASSERT_EQ(cudaMemsetAsync(y, 0, n * sizeof(float), nullptr), cudaSuccess);
    ASSERT_EQ(cudaStreamBeginCapture(non_blocking, cudaStreamCaptureModeThreadLocal), cudaSuccess);
    simt::launch(affine_kernel, dim3(3), dim3(128), 0, non_blocking, y, 1.0f, 1.0f, n);
    cudaGraph_t inner = end(non_blocking, cudaSuccess);
    cudaGraphExec_t inner_exec = nullptr;
    ASSERT_EQ(cudaGraphInstantiate(&inner_exec, inner, 0), cudaSuccess);

    ASSERT_EQ(cudaStreamBeginCapture(non_blocking, cudaStreamCaptureModeThreadLocal), cudaSuccess);
    ASSERT_EQ(cudaGraphLaunch(inner_exec, non_blocking), cudaSuccess);
    simt::launch(affine_kernel, dim3(3), dim3(128), 0, non_blocking, y, 10.0f, 0.0f, n);
    cudaGraph_t outer = end(non_blocking, cudaSuccess);
    cudaGraphExec_t outer_exec = nullptr;
    ASSERT_EQ(cudaGraphInstantiate(&outer_exec, outer, 0), cudaSuccess);
    // The inner graph's handles may go; the outer graph holds what it recorded.
    cudaGraphExecDestroy(inner_exec);
    cudaGraphDestroy(inner);

    // Each launch applies both steps: the first gives 10, the second gives 110.
    ASSERT_EQ(cudaGraphLaunch(outer_exec, non_blocking), cudaSuccess);
    ASSERT_EQ(cudaGraphLaunch(outer_exec, non_blocking), cudaSuccess);
    std::vector<float> host(n);
    ASSERT_EQ(cudaMemcpy(host.data(), y, n * sizeof(float), cudaMemcpyDeviceToHost), cudaSuccess);
    EXPECT_EQ(host, std::vector<float>(n, 110.0f));  // ((0 + 1) * 10 + 1) * 10
    cudaGraphExecDestroy(outer_exec);
    cudaGraphDestroy(outer);
}

// Each forbidden call fails with CUDA's error and invalidates the capture:
// later work on the stream is refused and ending yields no graph.
struct Forbidden {
    // Label for the test name.
    const char* name;
    // The error the forbidden call itself must return.
    cudaError_t error;
    // Receives the fixture so the call can use its streams and buffers.
    std::function<cudaError_t(CaptureFixture&)> call;
};

void PrintTo(const Forbidden& c, std::ostream* os) { *os << c.name; }

// Adds the forbidden-call parameter to the capture fixture.
class SimtForbiddenDuringCapture : public CaptureFixture, public ::testing::WithParamInterface<Forbidden> {};

// The blocking stream is captured because several cases need the implicit link between a blocking
// stream and the legacy stream. After the bad call, the stream reports an invalidated capture,
// more work is refused, ending yields no graph, and the stream then works normally again.
TEST_P(SimtForbiddenDuringCapture, FailsAndInvalidatesTheCapture) {
    const Forbidden& f = GetParam();
    ASSERT_EQ(cudaStreamBeginCapture(blocking, cudaStreamCaptureModeThreadLocal), cudaSuccess);
    // Puts real work in the capture first, so the invalidation discards recorded work.
    simt::launch(affine_kernel, dim3(3), dim3(128), 0, blocking, y, 1.0f, 1.0f, n);
    EXPECT_EQ(f.call(*this), f.error) << f.name;
    cudaStreamCaptureStatus status;
    EXPECT_EQ(cudaStreamIsCapturing(blocking, &status), cudaSuccess);
    EXPECT_EQ(status, cudaStreamCaptureStatusInvalidated) << f.name;
    EXPECT_EQ(cudaMemsetAsync(y, 0, 4, blocking), cudaErrorStreamCaptureInvalidated) << f.name;
    end(blocking, cudaErrorStreamCaptureInvalidated);
    EXPECT_EQ(cudaMemsetAsync(y, 0, 4, blocking), cudaSuccess) << "the stream is usable after the capture ends";
    // No capture is counted, because this one never produced a graph.
    EXPECT_EQ(simt::testing::counters().captures, 0);
}

// cudaFree(nullptr) is refused here even though it succeeds outside a capture. An invalid launch
// configuration also invalidates the capture. Freeing y, which came from cudaMalloc, through the
// capturing stream is refused with cudaErrorInvalidValue.
INSTANTIATE_TEST_SUITE_P(
    Calls, SimtForbiddenDuringCapture,
    ::testing::Values(Forbidden{"sync of the capturing stream", cudaErrorStreamCaptureUnsupported,
                                [](CaptureFixture& f) { return cudaStreamSynchronize(f.blocking); }},
                      Forbidden{"cudaMalloc", cudaErrorStreamCaptureUnsupported,
                                [](CaptureFixture&) {
                                    // A refused cudaMalloc must leave the out-pointer at null.
                                    void* p = nullptr;
                                    const cudaError_t e = cudaMalloc(&p, 16);
                                    EXPECT_EQ(p, nullptr);
                                    return e;
                                }},
                      Forbidden{"cudaFree", cudaErrorStreamCaptureUnsupported,
                                [](CaptureFixture&) { return cudaFree(nullptr); }},
                      Forbidden{"cudaHostAlloc", cudaErrorStreamCaptureUnsupported,
                                [](CaptureFixture&) {
                                    void* p = nullptr;
                                    return cudaHostAlloc(&p, 16, cudaHostAllocDefault);
                                }},
                      Forbidden{"cudaDeviceSynchronize", cudaErrorStreamCaptureUnsupported,
                                [](CaptureFixture&) { return cudaDeviceSynchronize(); }},
                      Forbidden{"launch on the legacy stream", cudaErrorStreamCaptureImplicit,
                                [](CaptureFixture& f) {
                                    // A launch does not return a status, so the error is read back
                                    // through cudaGetLastError.
                                    simt::launch(affine_kernel, dim3(3), dim3(128), 0, nullptr, f.y, 1.0f, 1.0f, f.n);
                                    return cudaGetLastError();
                                }},
                      Forbidden{"sync of the legacy stream", cudaErrorStreamCaptureImplicit,
                                [](CaptureFixture&) { return cudaStreamSynchronize(nullptr); }},
                      Forbidden{"synchronous copy", cudaErrorStreamCaptureImplicit,
                                [](CaptureFixture& f) { return cudaMemcpy(f.pinned, f.y, 4, cudaMemcpyDeviceToHost); }},
                      Forbidden{"invalid launch on the capturing stream", cudaErrorInvalidConfiguration,
                                [](CaptureFixture& f) {
                                    simt::launch(affine_kernel, dim3(0), dim3(128), 0, f.blocking, f.y, 1.0f, 1.0f,
                                                 f.n);
                                    return cudaGetLastError();
                                }},
                      Forbidden{"free of a non-graph allocation on the capturing stream", cudaErrorInvalidValue,
                                [](CaptureFixture& f) { return cudaFreeAsync(f.y, f.blocking); }}),
    [](const ::testing::TestParamInfo<Forbidden>& info) {
        // Test names may use only letters, digits and underscores, so each other character becomes
        // '_'. For example, "sync of the capturing stream" becomes "sync_of_the_capturing_stream".
        // The cast to unsigned char keeps isalnum defined for negative chars.
        std::string name = info.param.name;
        for (char& c : name)
            if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
        return name;
    });

// The non-blocking capture leaves legacy-stream work and other threads alone, but it does record
// stream-ordered allocation.
TEST_F(CaptureFixture, WhatACaptureLeavesAlone) {
    ASSERT_EQ(cudaStreamBeginCapture(non_blocking, cudaStreamCaptureModeThreadLocal), cudaSuccess);
    // The legacy stream runs at once: a non-blocking stream does not join it.
    ASSERT_EQ(cudaMemsetAsync(y, 0, n * sizeof(float), nullptr), cudaSuccess);
    // This runs at once on the zeroed y and gives 1 * 0 + 2 = 2.
    simt::launch(affine_kernel, dim3(3), dim3(128), 0, nullptr, y, 1.0f, 2.0f, n);
    EXPECT_EQ(cudaGetLastError(), cudaSuccess);
    // Another thread is free to allocate during a thread-local capture.
    cudaError_t other = cudaErrorUnknown;
    // The capture is thread-local, so this thread's cudaMalloc is allowed and its block is freed
    // before join.
    std::thread([&] {
        void* p = nullptr;
        other = cudaMalloc(&p, 16);
        cudaFree(p);
    }).join();
    EXPECT_EQ(other, cudaSuccess);
    // Stream-ordered allocation is captured: the graph owns the memory.
    float* scratch = nullptr;
    // Traced: scratch gets y, which is 2, then 3 * 2 + 0 = 6, then is copied to pinned and
    // released, all inside the graph.
    ASSERT_EQ(cudaMallocAsync(&scratch, n * sizeof(float), non_blocking), cudaSuccess);
    ASSERT_EQ(cudaMemcpyAsync(scratch, y, n * sizeof(float), cudaMemcpyDeviceToDevice, non_blocking), cudaSuccess);
    simt::launch(affine_kernel, dim3(3), dim3(128), 0, non_blocking, scratch, 3.0f, 0.0f, n);
    ASSERT_EQ(cudaMemcpyAsync(pinned, scratch, n * sizeof(float), cudaMemcpyDeviceToHost, non_blocking), cudaSuccess);
    ASSERT_EQ(cudaFreeAsync(scratch, non_blocking), cudaSuccess);
    cudaGraph_t graph = end(non_blocking, cudaSuccess);
    cudaGraphExec_t exec = nullptr;
    ASSERT_EQ(cudaGraphInstantiate(&exec, graph, 0), cudaSuccess);
    ASSERT_EQ(cudaGraphLaunch(exec, non_blocking), cudaSuccess);
    EXPECT_EQ(pinned[n - 1], 6.0f);
    cudaGraphExecDestroy(exec);
    cudaGraphDestroy(graph);  // releases the captured allocation (checked by the leak counter)
}

// In relaxed mode, the cudaMalloc and cudaFree that a thread-local capture refuses both succeed,
// and the capture still ends with a graph.
TEST_F(CaptureFixture, RelaxedCaptureAllowsUnsafeCalls) {
    ASSERT_EQ(cudaStreamBeginCapture(blocking, cudaStreamCaptureModeRelaxed), cudaSuccess);
    void* p = nullptr;
    EXPECT_EQ(cudaMalloc(&p, 16), cudaSuccess);
    EXPECT_EQ(cudaFree(p), cudaSuccess);
    cudaGraph_t graph = end(blocking, cudaSuccess);
    EXPECT_EQ(cudaGraphDestroy(graph), cudaSuccess);
}

// None of these misuses invalidates the capture, so it still ends with a graph at the close of the
// test.
TEST_F(CaptureFixture, CaptureBeginAndEndMisuse) {
    // The legacy stream itself cannot be captured.
    EXPECT_EQ(cudaStreamBeginCapture(nullptr, cudaStreamCaptureModeThreadLocal), cudaErrorStreamCaptureUnsupported);
    // Ending a stream that is not capturing fails with cudaErrorIllegalState and yields no graph.
    end(blocking, cudaErrorIllegalState);
    ASSERT_EQ(cudaStreamBeginCapture(blocking, cudaStreamCaptureModeThreadLocal), cudaSuccess);
    EXPECT_EQ(cudaStreamBeginCapture(blocking, cudaStreamCaptureModeThreadLocal), cudaErrorIllegalState);
    // A capturing stream cannot be destroyed.
    EXPECT_EQ(cudaStreamDestroy(blocking), cudaErrorStreamCaptureUnsupported);
    cudaStreamCaptureStatus status;
    // Querying the legacy stream while a blocking stream captures reports the implicit dependency.
    EXPECT_EQ(cudaStreamIsCapturing(nullptr, &status), cudaErrorStreamCaptureImplicit);
    cudaError_t other = cudaSuccess;
    // Only the thread that began a thread-local capture may end it.
    std::thread([&] {
        cudaGraph_t g = nullptr;
        other = cudaStreamEndCapture(blocking, &g);
    }).join();
    EXPECT_EQ(other, cudaErrorStreamCaptureWrongThread);
    cudaGraph_t graph = end(blocking, cudaSuccess);
    EXPECT_EQ(cudaGraphDestroy(graph), cudaSuccess);
}

// ---- fault injection and device controls ------------------------------------------

struct Injected {
    // The category of calls whose count the fault targets.
    Call kind;
    const char* name;
    // Makes one call of that category and returns its status.
    std::function<cudaError_t(CaptureFixture&)> call;
};

void PrintTo(const Injected& c, std::ostream* os) { *os << c.name; }

// Adds the injected-fault parameter to the capture fixture.
class SimtFaultInjection : public CaptureFixture, public ::testing::WithParamInterface<Injected> {};

// The nth call of a kind fails with the chosen error, once; calls of other
// kinds do not count towards it.
TEST_P(SimtFaultInjection, NthCallOfItsKindFails) {
    const Injected& c = GetParam();
    // The decoy kind is armed for its very first call, so it would fire at once if calls of one
    // kind counted towards the other. The decoy is copy for the alloc case and alloc for every
    // other case.
    const Call other = c.kind == Call::alloc ? Call::copy : Call::alloc;
    // The fixture's own allocations in SetUp come before this call, and the alloc case still fails
    // only on its second call.
    simt::testing::inject_fault(c.kind, 2, cudaErrorLaunchFailure);
    simt::testing::inject_fault(other, 1, cudaErrorNotReady);
    EXPECT_EQ(c.call(*this), cudaSuccess) << c.name << ": first call";
    EXPECT_EQ(c.call(*this), cudaErrorLaunchFailure) << c.name << ": second call";
    EXPECT_EQ(c.call(*this), cudaSuccess) << c.name << ": third call";
    // Removes the decoy fault, which never fired.
    simt::testing::clear_faults();
}

INSTANTIATE_TEST_SUITE_P(
    Kinds, SimtFaultInjection,
    ::testing::Values(
        Injected{Call::alloc, "alloc",
                 [](CaptureFixture&) {
                     void* p = nullptr;
                     const cudaError_t e = cudaMalloc(&p, 8);
                     cudaFree(p);
                     return e;
                 }},
        Injected{Call::copy, "copy",
                 [](CaptureFixture& f) { return cudaMemcpyAsync(f.pinned, f.y, 4, cudaMemcpyDeviceToHost, nullptr); }},
        Injected{Call::memset, "memset", [](CaptureFixture& f) { return cudaMemsetAsync(f.y, 0, 4, nullptr); }},
        Injected{Call::launch, "launch",
                 [](CaptureFixture& f) {
                     // The third call succeeds because the second cudaGetLastError read cleared
                     // the injected error.
                     simt::launch(affine_kernel, dim3(1), dim3(32), 0, nullptr, f.y, 1.0f, 0.0f, 1);
                     return cudaGetLastError();
                 }},
        Injected{Call::sync, "sync", [](CaptureFixture& f) { return cudaStreamSynchronize(f.blocking); }},
        Injected{Call::stream, "stream",
                 [](CaptureFixture&) {
                     // Creating an event counts as a stream call.
                     cudaEvent_t e = nullptr;
                     const cudaError_t status = cudaEventCreateWithFlags(&e, cudaEventDisableTiming);
                     if (e) cudaEventDestroy(e);
                     return status;
                 }},
        Injected{Call::device, "device",
                 [](CaptureFixture&) {
                     // Querying an attribute counts as a device call.
                     int count = 0;
                     return cudaDeviceGetAttribute(&count, cudaDevAttrMultiProcessorCount, 0);
                 }}),
    [](const ::testing::TestParamInfo<Injected>& info) { return std::string(info.param.name); });

// Capture faults count begin and end calls alike.
TEST_F(CaptureFixture, InjectedFaultsInGraphSteps) {
    // The failed begin leaves the stream not capturing at all.
    simt::testing::inject_fault(Call::capture, 1, cudaErrorNotSupported);
    EXPECT_EQ(cudaStreamBeginCapture(non_blocking, cudaStreamCaptureModeThreadLocal), cudaErrorNotSupported);
    cudaStreamCaptureStatus status;
    EXPECT_EQ(cudaStreamIsCapturing(non_blocking, &status), cudaSuccess);
    EXPECT_EQ(status, cudaStreamCaptureStatusNone);

    ASSERT_EQ(cudaStreamBeginCapture(non_blocking, cudaStreamCaptureModeThreadLocal), cudaSuccess);
    simt::launch(affine_kernel, dim3(1), dim3(32), 0, non_blocking, y, 1.0f, 1.0f, 1);
    // Armed after the begin, so the next capture call is the end. That end fails and returns no
    // graph, and the next begin then succeeds.
    simt::testing::inject_fault(Call::capture, 1, cudaErrorUnknown);
    end(non_blocking, cudaErrorUnknown);

    ASSERT_EQ(cudaStreamBeginCapture(non_blocking, cudaStreamCaptureModeThreadLocal), cudaSuccess);
    simt::launch(affine_kernel, dim3(1), dim3(32), 0, non_blocking, y, 1.0f, 1.0f, 1);
    cudaGraph_t graph = end(non_blocking, cudaSuccess);
    cudaGraphExec_t exec = nullptr;
    // Instantiation fails once, then a second attempt on the same graph succeeds.
    simt::testing::inject_fault(Call::instantiate, 1, cudaErrorMemoryAllocation);
    EXPECT_EQ(cudaGraphInstantiate(&exec, graph, 0), cudaErrorMemoryAllocation);
    ASSERT_EQ(cudaGraphInstantiate(&exec, graph, 0), cudaSuccess);
    // The failed graph launch runs no kernel. The retry runs the single recorded kernel, so the
    // launch counter becomes 1.
    simt::testing::inject_fault(Call::graph_launch, 1, cudaErrorLaunchFailure);
    EXPECT_EQ(cudaGraphLaunch(exec, non_blocking), cudaErrorLaunchFailure);
    EXPECT_EQ(simt::testing::counters().launches, 0) << "a failed graph launch runs nothing";
    EXPECT_EQ(cudaGraphLaunch(exec, non_blocking), cudaSuccess);
    EXPECT_EQ(simt::testing::counters().launches, 1);
    cudaGraphExecDestroy(exec);
    cudaGraphDestroy(graph);
}

TEST_F(SimtRuntime, InjectingASuccessIsRefused) {
    // Injecting a success throws std::invalid_argument and arms nothing, so the next cudaMalloc
    // succeeds.
    EXPECT_THROW(simt::testing::inject_fault(Call::alloc, 1, cudaSuccess), std::invalid_argument);
    void* p = nullptr;
    EXPECT_EQ(cudaMalloc(&p, 8), cudaSuccess);
    EXPECT_NE(p, nullptr);
    cudaFree(p);
}

TEST_F(SimtRuntime, MultiprocessorCountControl) {
    int value = 0;
    // The override holds until reset, which returns the count to default_multiprocessor_count().
    simt::testing::set_multiprocessor_count(7);
    ASSERT_EQ(cudaDeviceGetAttribute(&value, cudaDevAttrMultiProcessorCount, 0), cudaSuccess);
    EXPECT_EQ(value, 7);
    simt::testing::reset();
    ASSERT_EQ(cudaDeviceGetAttribute(&value, cudaDevAttrMultiProcessorCount, 0), cudaSuccess);
    EXPECT_EQ(value, simt::default_multiprocessor_count());
    // Only device 0 exists.
    EXPECT_EQ(cudaDeviceGetAttribute(&value, cudaDevAttrMultiProcessorCount, 1), cudaErrorInvalidDevice);
}

// The virtual device is fixed whatever the machine; only a well-formed
// override changes it.
TEST_F(SimtRuntime, VirtualDeviceOverrides) {
    const char* name = "COILFIELD_HOST_MULTIPROCESSORS";
    // The value is copied because getenv's pointer may not survive a later setenv.
    const char* saved = std::getenv(name);
    const std::string restore = saved ? saved : "";
    // Whole decimal numbers from 1 to 4096 are used as given. 0, 4097, a sign, a trailing space,
    // letters and negatives all fall back to kVirtualMultiprocessors.
    const std::pair<const char*, int> cases[] = {
        {"16", 16},
        {"1", 1},
        {"4096", 4096},
        {"", simt::kVirtualMultiprocessors},
        {"0", simt::kVirtualMultiprocessors},
        {"4097", simt::kVirtualMultiprocessors},
        {"+8", simt::kVirtualMultiprocessors},
        {"8 ", simt::kVirtualMultiprocessors},
        {"abc", simt::kVirtualMultiprocessors},
        {"-3", simt::kVirtualMultiprocessors},
    };
    // The variable is read again on each call, since each case changes it between calls.
    for (const auto& [text, want] : cases) {
        setenv(name, text, 1);
        EXPECT_EQ(simt::default_multiprocessor_count(), want) << "'" << text << "'";
    }
    unsetenv(name);
    EXPECT_EQ(simt::default_multiprocessor_count(), simt::kVirtualMultiprocessors);
    // If the variable was unset before the test, it stays unset.
    if (saved) setenv(name, restore.c_str(), 1);
}

// ---- scan --------------------------------------------------------------------------

TEST_F(SimtRuntime, ExclusiveSumFollowsTheTwoStepProtocol) {
    // Sizes 0, 1, 5 and 1000 cover the empty input, a single element and more than one block of
    // work.
    for (int n : {0, 1, 5, 1000}) {
        std::vector<int> in(n), out(n, -1), want(n);
        // Values run from -3 to 7. For example, in starts -3, 1, 5, so want starts 0, -3, -2.
        for (int i = 0; i < n; ++i) in[i] = (i * 37) % 11 - 3;
        std::exclusive_scan(in.begin(), in.end(), want.begin(), 0);
        std::size_t bytes = 0;
        // With a null temp pointer, the call only reports the scratch size. That size must be
        // positive even for n = 0, so cudaMalloc returns a non-null temp for the second call.
        ASSERT_EQ(simt::exclusive_sum(nullptr, bytes, in.data(), out.data(), n, nullptr), cudaSuccess);
        ASSERT_GT(bytes, 0u);
        void* temp = nullptr;
        ASSERT_EQ(cudaMalloc(&temp, bytes), cudaSuccess);
        ASSERT_EQ(simt::exclusive_sum(temp, bytes, in.data(), out.data(), n, nullptr), cudaSuccess);
        cudaFree(temp);
        EXPECT_EQ(out, want) << "n = " << n;
    }
}

}  // namespace
