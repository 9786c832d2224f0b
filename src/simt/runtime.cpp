// The CUDA runtime API on the CPU (see simt/runtime.hpp).
#include "simt/runtime.hpp"

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "simt/detail/controls.hpp"
#include "simt/detail/executor.hpp"
#include "simt/host_schedule.hpp"
#include "simt/virtual_device.hpp"

#include <sched.h>

struct CUstream_st {
    unsigned int flags;
};
struct CUevent_st {
    unsigned int flags;
    std::uint64_t capture_id;  // the capture the event was last recorded in, 0 for none
};
struct CUgraph_st {
    std::vector<std::function<void()>> nodes;
    std::vector<void*> owned;  // stream-ordered allocations made while capturing
};
struct CUgraphExec_st {
    std::shared_ptr<const std::vector<std::function<void()>>> nodes;
};

namespace simt::detail {
namespace {

thread_local cudaError_t tl_last_error = cudaSuccess;

cudaError_t fail(cudaError_t e) {
    if (e != cudaSuccess) tl_last_error = e;
    return e;
}

// ---- fault injection ---------------------------------------------------------

struct Fault {
    long remaining = 0;  // 0: no fault pending
    cudaError_t error = cudaSuccess;
};
std::mutex fault_mutex;
Fault faults[static_cast<int>(testing::Call::count_)];
std::atomic<int> faults_armed{0};

// ---- allocations -------------------------------------------------------------

enum class Memory : unsigned char { device, pinned };
struct Allocation {
    Memory kind;
    std::size_t bytes;  // the size reserved, a multiple of 256
};
std::mutex alloc_mutex;
std::unordered_map<void*, Allocation> allocations;

// What cudaFreeAsync releases goes back to a pool that later cudaMallocAsync
// calls draw from, as the device's default memory pool does. On the host this
// saves the large temporaries of every call (a block's right-hand-side terms
// take four floats per tetrahedron and placement): the C library maps such a
// block anew each time, and the kernel zeroes every page of it at first touch.
// Smaller blocks are left to the C library, which recycles them itself. A
// block is reused for a request of exactly its size, as the calls that matter
// repeat their sizes; the pool holds at most kPoolMaxBytes, and releases that
// would exceed it are freed. Under the address sanitizer nothing is pooled,
// so that every use after a release is caught.
//
// A synchronisation (of a stream, an event or the device) trims the pool, as
// the device's pool releases what it holds beyond its release threshold
// there. Only the block released last is kept through it, as a pool whose
// threshold were that block's size would: the driver's per-block right-hand
// side releases one such block per call, and the solve that follows each
// call synchronises many times, so a threshold of 0 (the device's default)
// would hand every call fresh pages again. Anything else released between two
// synchronisations is freed at the second.
constexpr std::size_t kPoolMinBytes = std::size_t{1} << 20;
#if defined(SIMT_ADDRESS_SANITIZER)
constexpr std::size_t kPoolMaxBytes = 0;
#else
constexpr std::size_t kPoolMaxBytes = std::size_t{1} << 30;
#endif
std::unordered_multimap<std::size_t, void*> pool;  // guarded by alloc_mutex
std::size_t pool_bytes = 0;                        // guarded by alloc_mutex
void* last_pooled = nullptr;  // the block pooled last while it is in the pool; guarded by alloc_mutex

enum class Pooled : bool { no, yes };

// A pooled block of exactly `bytes`, or null.
void* take_pooled(std::size_t bytes) {
    std::lock_guard<std::mutex> lock(alloc_mutex);
    auto it = pool.find(bytes);
    if (it == pool.end()) return nullptr;
    void* p = it->second;
    pool.erase(it);
    pool_bytes -= bytes;
    if (p == last_pooled) last_pooled = nullptr;
    counter_set().pooled_bytes.store(static_cast<std::int64_t>(pool_bytes), std::memory_order_relaxed);
    return p;
}

// At a synchronisation: frees every pooled block but the one pooled last.
void trim_pool() {
    std::vector<void*> freed;
    {
        std::lock_guard<std::mutex> lock(alloc_mutex);
        if (pool.size() <= (last_pooled ? 1u : 0u)) return;
        for (auto it = pool.begin(); it != pool.end();) {
            if (it->second == last_pooled) {
                ++it;
                continue;
            }
            pool_bytes -= it->first;
            freed.push_back(it->second);
            it = pool.erase(it);
        }
        counter_set().pooled_bytes.store(static_cast<std::int64_t>(pool_bytes), std::memory_order_relaxed);
    }
    for (void* p : freed) std::free(p);
}

cudaError_t allocate(void** ptr, std::size_t bytes, Memory kind, Pooled pooled = Pooled::no) {
    if (!ptr) return fail(cudaErrorInvalidValue);
    cudaError_t injected;
    if (take_fault(testing::Call::alloc, &injected)) return fail(injected);
    if (bytes == 0) {
        *ptr = nullptr;
        return cudaSuccess;
    }
    if (bytes > SIZE_MAX - 255) return fail(cudaErrorMemoryAllocation);
    const std::size_t reserved = (bytes + 255) / 256 * 256;
    void* p = pooled == Pooled::yes ? take_pooled(reserved) : nullptr;
    if (!p) p = std::aligned_alloc(256, reserved);
    if (!p) return fail(cudaErrorMemoryAllocation);
    {
        std::lock_guard<std::mutex> lock(alloc_mutex);
        allocations.emplace(p, Allocation{kind, reserved});
    }
    counter_set().live_allocations.fetch_add(1, std::memory_order_relaxed);
    *ptr = p;
    return cudaSuccess;
}

// Frees what `allocate` returned for `kind`; anything else is refused. A
// pooled release of a large block keeps it for a later pooled allocation.
cudaError_t release(void* ptr, Memory kind, Pooled pooled = Pooled::no) {
    if (!ptr) return cudaSuccess;
    bool kept = false;
    {
        std::lock_guard<std::mutex> lock(alloc_mutex);
        auto it = allocations.find(ptr);
        if (it == allocations.end() || it->second.kind != kind) return fail(cudaErrorInvalidValue);
        const std::size_t bytes = it->second.bytes;
        allocations.erase(it);
        if (pooled == Pooled::yes && bytes >= kPoolMinBytes && pool_bytes + bytes <= kPoolMaxBytes) {
            pool.emplace(bytes, ptr);
            pool_bytes += bytes;
            last_pooled = ptr;
            counter_set().pooled_bytes.store(static_cast<std::int64_t>(pool_bytes), std::memory_order_relaxed);
            kept = true;
        }
    }
    counter_set().live_allocations.fetch_sub(1, std::memory_order_relaxed);
    if (!kept) std::free(ptr);
    return cudaSuccess;
}

// ---- streams and events ------------------------------------------------------

std::mutex stream_mutex;
std::unordered_map<cudaStream_t, unsigned int> streams;  // created streams and their flags
std::unordered_set<cudaEvent_t> events;

bool is_legacy(cudaStream_t s) { return s == nullptr || s == cudaStreamLegacy; }

// A stream that synchronises with the legacy stream. Handles the layer did
// not create count as blocking, the default of a created stream.
bool is_blocking(cudaStream_t s) {
    if (s == cudaStreamPerThread) return false;
    std::lock_guard<std::mutex> lock(stream_mutex);
    auto it = streams.find(s);
    return it == streams.end() || !(it->second & cudaStreamNonBlocking);
}

bool is_event(cudaEvent_t e) {
    std::lock_guard<std::mutex> lock(stream_mutex);
    return events.count(e) != 0;
}

// ---- stream capture ----------------------------------------------------------
//
// Work enqueued on a capturing stream is recorded into the capture's graph.
// Calls that CUDA forbids during a capture fail and invalidate the captures
// they conflict with; the capture then ends without a graph. Which calls
// conflict with which captures:
//   - work or synchronisation on the capturing stream itself: that capture;
//   - work or synchronisation on the legacy stream: every capture of a
//     blocking stream, since the legacy stream would wait for it;
//   - calls that are unsafe during capture (allocation and release with
//     cudaMalloc and friends, synchronous copies and memsets): the calling
//     thread's own captures unless relaxed, and global-mode captures of any
//     thread;
//   - cudaDeviceSynchronize: every capture.

struct Capture {
    std::uint64_t id;
    cudaStream_t stream;
    cudaStreamCaptureMode mode;
    std::thread::id owner;
    bool blocking;
    bool invalidated = false;
    std::unique_ptr<CUgraph_st> graph = std::make_unique<CUgraph_st>();
};
std::mutex capture_mutex;
std::vector<std::unique_ptr<Capture>> captures;  // open captures, a handful at most
std::atomic<int> capture_count{0};
std::uint64_t last_capture_id = 0;

bool capturing_anywhere() { return capture_count.load(std::memory_order_acquire) != 0; }

// With capture_mutex held.
Capture* find_capture(cudaStream_t stream) {
    for (auto& c : captures)
        if (c->stream == stream) return c.get();
    return nullptr;
}

Capture* find_capture_id(std::uint64_t id) {
    for (auto& c : captures)
        if (c->id == id) return c.get();
    return nullptr;
}

// Invalidates every open capture that `conflicts` selects; true if there was one.
template <typename Pred>
bool invalidate_if(Pred conflicts) {
    if (!capturing_anywhere()) return false;
    std::lock_guard<std::mutex> lock(capture_mutex);
    bool any = false;
    for (auto& c : captures) {
        if (conflicts(*c)) {
            c->invalidated = true;
            any = true;
        }
    }
    return any;
}

bool conflicts_with_legacy_stream() {
    return invalidate_if([](const Capture& c) { return c.blocking; });
}

bool unsafe_during_capture() {
    const auto me = std::this_thread::get_id();
    return invalidate_if([me](const Capture& c) {
        return c.mode == cudaStreamCaptureModeGlobal || (c.owner == me && c.mode == cudaStreamCaptureModeThreadLocal);
    });
}

// A stream operation that failed its checks: the error is reported and, as
// on the GPU, the capture of that stream (if any) is invalidated.
cudaError_t stream_error(cudaStream_t stream, cudaError_t e) {
    invalidate_if([stream](const Capture& c) { return c.stream == stream; });
    return fail(e);
}

// Synchronising `stream` from the host: refused while it, or (for the legacy
// stream) a blocking stream, is captured.
cudaError_t check_stream_wait(cudaStream_t stream) {
    if (invalidate_if([stream](const Capture& c) { return c.stream == stream; }))
        return fail(cudaErrorStreamCaptureUnsupported);
    if (is_legacy(stream) && conflicts_with_legacy_stream()) return fail(cudaErrorStreamCaptureImplicit);
    return cudaSuccess;
}

// ---- virtual device ----------------------------------------------------------

// The value of an environment variable holding an integer from 1 to
// kMaxOverride, or 0 when it is unset or holds anything else.
int override_from(const char* name) {
    const char* text = std::getenv(name);
    if (text == nullptr || *text == '\0') return 0;
    long v = 0;
    for (const char* c = text; *c != '\0'; ++c) {
        if (*c < '0' || *c > '9') return 0;
        v = 10 * v + (*c - '0');
        if (v > kMaxOverride) return 0;
    }
    return v >= 1 ? static_cast<int>(v) : 0;
}

// The cores this process may run on (its affinity mask), at least 1.
int usable_cores() {
    cpu_set_t set;
    if (sched_getaffinity(0, sizeof(set), &set) == 0) return std::max(1, CPU_COUNT(&set));
    return std::max(1, static_cast<int>(std::thread::hardware_concurrency()));
}

}  // namespace

// ---- controls ----------------------------------------------------------------

Controls& controls() {
    static Controls c{{default_multiprocessor_count()},
                      {static_cast<int>(testing::BlockOrder::parallel)},
                      {0},
                      {default_worker_count()},
                      {false},
                      {true}};
    return c;
}

CounterSet& counter_set() {
    static CounterSet c;
    return c;
}

bool take_fault(testing::Call kind, cudaError_t* error) {
    if (faults_armed.load(std::memory_order_acquire) == 0) return false;
    std::lock_guard<std::mutex> lock(fault_mutex);
    Fault& f = faults[static_cast<int>(kind)];
    if (f.remaining == 0 || --f.remaining != 0) return false;
    *error = f.error;
    faults_armed.fetch_sub(1, std::memory_order_release);
    return true;
}

cudaError_t enqueue(cudaStream_t stream, std::function<void()> work) {
    if (capturing_anywhere()) {
        std::unique_lock<std::mutex> lock(capture_mutex);
        if (Capture* c = find_capture(stream)) {
            if (c->invalidated) return fail(cudaErrorStreamCaptureInvalidated);
            c->graph->nodes.push_back(std::move(work));
            return cudaSuccess;
        }
        lock.unlock();
        if (is_legacy(stream) && conflicts_with_legacy_stream()) return fail(cudaErrorStreamCaptureImplicit);
    }
    work();
    return cudaSuccess;
}

void launch_kernel(dim3 grid, dim3 block, std::size_t shared_bytes, cudaStream_t stream, std::function<void()> body) {
    const unsigned long long threads = 1ull * block.x * block.y * block.z;
    if (grid.x == 0 || grid.y == 0 || grid.z == 0 || threads == 0 || threads > 1024 || block.x > 1024 ||
        block.y > 1024 || block.z > 64 || grid.x > 2147483647u || grid.y > 65535 || grid.z > 65535) {
        stream_error(stream, cudaErrorInvalidConfiguration);
        return;
    }
    // More than the default 48 KiB of dynamic shared memory needs an opt-in
    // attribute that this project never sets.
    if (shared_bytes > 48 * 1024) {
        stream_error(stream, cudaErrorInvalidValue);
        return;
    }
    cudaError_t injected;
    if (take_fault(testing::Call::launch, &injected)) {
        stream_error(stream, injected);
        return;
    }
    enqueue(stream, [grid, block, shared_bytes, body = std::move(body)] { run_grid(grid, block, shared_bytes, body); });
}

}  // namespace simt::detail

int simt::default_multiprocessor_count() {
    const int n = detail::override_from("COILFIELD_HOST_MULTIPROCESSORS");
    return n > 0 ? n : kVirtualMultiprocessors;
}

int simt::default_worker_count() {
    const int n = detail::override_from("COILFIELD_HOST_WORKERS");
    return n > 0 ? n : detail::usable_cores();
}

using namespace simt::detail;
using simt::testing::Call;

// ---- errors --------------------------------------------------------------------

const char* cudaGetErrorString(cudaError_t error) {
    switch (error) {
        case cudaSuccess: return "no error";
        case cudaErrorInvalidValue: return "invalid argument";
        case cudaErrorMemoryAllocation: return "out of memory";
        case cudaErrorInitializationError: return "initialization error";
        case cudaErrorInvalidConfiguration: return "invalid configuration argument";
        case cudaErrorInvalidDevicePointer: return "invalid device pointer";
        case cudaErrorInvalidMemcpyDirection: return "invalid copy direction for memcpy";
        case cudaErrorNoDevice: return "no CUDA-capable device is detected";
        case cudaErrorInvalidDevice: return "invalid device ordinal";
        case cudaErrorInvalidResourceHandle: return "invalid resource handle";
        case cudaErrorIllegalState: return "the operation cannot be performed in the present state";
        case cudaErrorNotReady: return "device not ready";
        case cudaErrorIllegalAddress: return "an illegal memory access was encountered";
        case cudaErrorLaunchOutOfResources: return "too many resources requested for launch";
        case cudaErrorLaunchFailure: return "unspecified launch failure";
        case cudaErrorNotSupported: return "operation not supported";
        case cudaErrorStreamCaptureUnsupported: return "operation not permitted when stream is capturing";
        case cudaErrorStreamCaptureInvalidated: return "operation failed due to a previous error during capture";
        case cudaErrorStreamCaptureMerge: return "operation would result in a merge of separate capture sequences";
        case cudaErrorStreamCaptureUnmatched: return "capture was not initiated in this stream";
        case cudaErrorStreamCaptureUnjoined: return "capturing stream has unjoined work";
        case cudaErrorStreamCaptureIsolation: return "dependency created on uncaptured work in another stream";
        case cudaErrorStreamCaptureImplicit:
            return "operation would make the legacy stream depend on a capturing blocking stream";
        case cudaErrorCapturedEvent: return "operation not permitted on an event last recorded in a capturing stream";
        case cudaErrorStreamCaptureWrongThread:
            return "attempt to terminate a thread-local capture sequence from another thread";
        case cudaErrorUnknown: return "unknown error";
    }
    return "unrecognized error code";
}

const char* cudaGetErrorName(cudaError_t error) {
    switch (error) {
#define SIMT_NAME(e) \
    case e: return #e;
        SIMT_NAME(cudaSuccess)
        SIMT_NAME(cudaErrorInvalidValue)
        SIMT_NAME(cudaErrorMemoryAllocation)
        SIMT_NAME(cudaErrorInitializationError)
        SIMT_NAME(cudaErrorInvalidConfiguration)
        SIMT_NAME(cudaErrorInvalidDevicePointer)
        SIMT_NAME(cudaErrorInvalidMemcpyDirection)
        SIMT_NAME(cudaErrorNoDevice)
        SIMT_NAME(cudaErrorInvalidDevice)
        SIMT_NAME(cudaErrorInvalidResourceHandle)
        SIMT_NAME(cudaErrorIllegalState)
        SIMT_NAME(cudaErrorNotReady)
        SIMT_NAME(cudaErrorIllegalAddress)
        SIMT_NAME(cudaErrorLaunchOutOfResources)
        SIMT_NAME(cudaErrorLaunchFailure)
        SIMT_NAME(cudaErrorNotSupported)
        SIMT_NAME(cudaErrorStreamCaptureUnsupported)
        SIMT_NAME(cudaErrorStreamCaptureInvalidated)
        SIMT_NAME(cudaErrorStreamCaptureMerge)
        SIMT_NAME(cudaErrorStreamCaptureUnmatched)
        SIMT_NAME(cudaErrorStreamCaptureUnjoined)
        SIMT_NAME(cudaErrorStreamCaptureIsolation)
        SIMT_NAME(cudaErrorStreamCaptureImplicit)
        SIMT_NAME(cudaErrorCapturedEvent)
        SIMT_NAME(cudaErrorStreamCaptureWrongThread)
        SIMT_NAME(cudaErrorUnknown)
#undef SIMT_NAME
    }
    return "cudaErrorUnknown";
}

cudaError_t cudaGetLastError() {
    const cudaError_t e = tl_last_error;
    tl_last_error = cudaSuccess;
    return e;
}

cudaError_t cudaPeekAtLastError() { return tl_last_error; }

// ---- device ------------------------------------------------------------------

cudaError_t cudaGetDevice(int* device) {
    if (!device) return fail(cudaErrorInvalidValue);
    cudaError_t injected;
    if (take_fault(Call::device, &injected)) return fail(injected);
    *device = 0;
    return cudaSuccess;
}

cudaError_t cudaSetDevice(int device) { return device == 0 ? cudaSuccess : fail(cudaErrorInvalidDevice); }

cudaError_t cudaDeviceGetAttribute(int* value, cudaDeviceAttr attr, int device) {
    if (!value) return fail(cudaErrorInvalidValue);
    if (device != 0) return fail(cudaErrorInvalidDevice);
    cudaError_t injected;
    if (take_fault(Call::device, &injected)) return fail(injected);
    switch (attr) {
        case cudaDevAttrMaxThreadsPerBlock: *value = 1024; return cudaSuccess;
        case cudaDevAttrMaxSharedMemoryPerBlock: *value = 48 * 1024; return cudaSuccess;
        case cudaDevAttrWarpSize: *value = 32; return cudaSuccess;
        case cudaDevAttrMultiProcessorCount: *value = controls().multiprocessors.load(); return cudaSuccess;
    }
    return fail(cudaErrorInvalidValue);
}

cudaError_t cudaDeviceSynchronize() {
    // The device encloses every capturing stream.
    if (invalidate_if([](const Capture&) { return true; })) return fail(cudaErrorStreamCaptureUnsupported);
    cudaError_t injected;
    if (take_fault(Call::sync, &injected)) return fail(injected);
    trim_pool();
    return cudaSuccess;
}

// ---- memory ------------------------------------------------------------------

cudaError_t cudaMalloc(void** ptr, std::size_t bytes) {
    if (unsafe_during_capture()) return fail(cudaErrorStreamCaptureUnsupported);
    return allocate(ptr, bytes, Memory::device);
}

cudaError_t cudaFree(void* ptr) {
    if (unsafe_during_capture()) return fail(cudaErrorStreamCaptureUnsupported);
    return release(ptr, Memory::device);
}

cudaError_t cudaMallocAsync(void** ptr, std::size_t bytes, cudaStream_t stream) {
    if (capturing_anywhere()) {
        std::unique_lock<std::mutex> lock(capture_mutex);
        if (Capture* c = find_capture(stream)) {
            if (c->invalidated) return fail(cudaErrorStreamCaptureInvalidated);
            // The graph owns what it allocates, for as long as it exists.
            const cudaError_t e = allocate(ptr, bytes, Memory::device);
            if (e != cudaSuccess) {
                c->invalidated = true;
                return e;
            }
            if (*ptr) c->graph->owned.push_back(*ptr);
            return cudaSuccess;
        }
        lock.unlock();
        if (is_legacy(stream) && conflicts_with_legacy_stream()) return fail(cudaErrorStreamCaptureImplicit);
    }
    return allocate(ptr, bytes, Memory::device, Pooled::yes);
}

cudaError_t cudaFreeAsync(void* ptr, cudaStream_t stream) {
    if (!ptr) return stream_error(stream, cudaErrorInvalidValue);
    if (capturing_anywhere()) {
        std::lock_guard<std::mutex> lock(capture_mutex);
        if (Capture* c = find_capture(stream)) {
            // A free node may only release an allocation of the same graph,
            // which keeps it (and its address) until the graph is destroyed.
            if (c->invalidated) return fail(cudaErrorStreamCaptureInvalidated);
            auto& owned = c->graph->owned;
            if (std::find(owned.begin(), owned.end(), ptr) != owned.end()) return cudaSuccess;
            c->invalidated = true;
            return fail(cudaErrorInvalidValue);
        }
    }
    {
        std::lock_guard<std::mutex> lock(alloc_mutex);
        auto it = allocations.find(ptr);
        if (it == allocations.end() || it->second.kind != Memory::device)
            return stream_error(stream, cudaErrorInvalidValue);
    }
    return enqueue(stream, [ptr] { release(ptr, Memory::device, Pooled::yes); });
}

cudaError_t cudaHostAlloc(void** ptr, std::size_t bytes, unsigned int) {
    if (unsafe_during_capture()) return fail(cudaErrorStreamCaptureUnsupported);
    return allocate(ptr, bytes, Memory::pinned);
}

cudaError_t cudaMallocHost(void** ptr, std::size_t bytes) { return cudaHostAlloc(ptr, bytes, 0); }

cudaError_t cudaFreeHost(void* ptr) {
    if (unsafe_during_capture()) return fail(cudaErrorStreamCaptureUnsupported);
    return release(ptr, Memory::pinned);
}

namespace {

bool valid_kind(cudaMemcpyKind kind) { return kind >= cudaMemcpyHostToHost && kind <= cudaMemcpyDefault; }

// The checks of a copy or memset on `stream`, in CUDA's order: arguments,
// then the injected fault. An empty operation is valid and does nothing.
cudaError_t check_transfer(cudaStream_t stream, const void* dst, const void* src, std::size_t bytes, Call kind) {
    if (bytes != 0 && (!dst || !src)) return stream_error(stream, cudaErrorInvalidValue);
    cudaError_t injected;
    if (take_fault(kind, &injected)) return stream_error(stream, injected);
    return cudaSuccess;
}

// Synchronous copies and memsets run on the legacy stream and are unsafe
// during capture.
cudaError_t check_synchronous() {
    if (conflicts_with_legacy_stream()) return fail(cudaErrorStreamCaptureImplicit);
    if (unsafe_during_capture()) return fail(cudaErrorStreamCaptureUnsupported);
    return cudaSuccess;
}

}  // namespace

cudaError_t cudaMemcpy(void* dst, const void* src, std::size_t bytes, cudaMemcpyKind kind) {
    if (const cudaError_t e = check_synchronous()) return e;
    if (!valid_kind(kind)) return fail(cudaErrorInvalidMemcpyDirection);
    if (const cudaError_t e = check_transfer(nullptr, dst, src, bytes, Call::copy)) return e;
    if (bytes != 0) std::memmove(dst, src, bytes);
    return cudaSuccess;
}

cudaError_t cudaMemcpyAsync(void* dst, const void* src, std::size_t bytes, cudaMemcpyKind kind, cudaStream_t stream) {
    if (!valid_kind(kind)) return stream_error(stream, cudaErrorInvalidMemcpyDirection);
    if (const cudaError_t e = check_transfer(stream, dst, src, bytes, Call::copy)) return e;
    if (bytes == 0) return cudaSuccess;
    return enqueue(stream, [dst, src, bytes] { std::memmove(dst, src, bytes); });
}

cudaError_t cudaMemset(void* dst, int value, std::size_t bytes) {
    if (const cudaError_t e = check_synchronous()) return e;
    if (const cudaError_t e = check_transfer(nullptr, dst, dst, bytes, Call::memset)) return e;
    if (bytes != 0) std::memset(dst, value, bytes);
    return cudaSuccess;
}

cudaError_t cudaMemsetAsync(void* dst, int value, std::size_t bytes, cudaStream_t stream) {
    if (const cudaError_t e = check_transfer(stream, dst, dst, bytes, Call::memset)) return e;
    if (bytes == 0) return cudaSuccess;
    return enqueue(stream, [dst, value, bytes] { std::memset(dst, value, bytes); });
}

// ---- streams and events ------------------------------------------------------------

cudaError_t cudaStreamCreateWithFlags(cudaStream_t* stream, unsigned int flags) {
    if (!stream) return fail(cudaErrorInvalidValue);
    if (flags & ~cudaStreamNonBlocking) return fail(cudaErrorInvalidValue);
    cudaError_t injected;
    if (take_fault(Call::stream, &injected)) return fail(injected);
    auto* s = new CUstream_st{flags};
    std::lock_guard<std::mutex> lock(stream_mutex);
    streams.emplace(s, flags);
    *stream = s;
    return cudaSuccess;
}

cudaError_t cudaStreamCreate(cudaStream_t* stream) { return cudaStreamCreateWithFlags(stream, cudaStreamDefault); }

cudaError_t cudaStreamDestroy(cudaStream_t stream) {
    if (capturing_anywhere()) {
        std::lock_guard<std::mutex> lock(capture_mutex);
        if (find_capture(stream)) return fail(cudaErrorStreamCaptureUnsupported);
    }
    {
        std::lock_guard<std::mutex> lock(stream_mutex);
        if (!streams.erase(stream)) return fail(cudaErrorInvalidResourceHandle);
    }
    delete stream;
    return cudaSuccess;
}

cudaError_t cudaStreamSynchronize(cudaStream_t stream) {
    if (const cudaError_t e = check_stream_wait(stream)) return e;
    cudaError_t injected;
    if (take_fault(Call::sync, &injected)) return fail(injected);
    trim_pool();
    return cudaSuccess;
}

cudaError_t cudaEventCreateWithFlags(cudaEvent_t* event, unsigned int flags) {
    if (!event) return fail(cudaErrorInvalidValue);
    cudaError_t injected;
    if (take_fault(Call::stream, &injected)) return fail(injected);
    auto* e = new CUevent_st{flags, 0};
    std::lock_guard<std::mutex> lock(stream_mutex);
    events.insert(e);
    *event = e;
    return cudaSuccess;
}

cudaError_t cudaEventCreate(cudaEvent_t* event) { return cudaEventCreateWithFlags(event, cudaEventDefault); }

namespace {

// The open capture in which `event` was last recorded, if any (with
// capture_mutex held).
Capture* capture_of_event(cudaEvent_t event) {
    return event->capture_id != 0 ? find_capture_id(event->capture_id) : nullptr;
}

}  // namespace

cudaError_t cudaEventRecord(cudaEvent_t event, cudaStream_t stream) {
    if (!is_event(event)) return fail(cudaErrorInvalidResourceHandle);
    cudaError_t injected;
    if (take_fault(Call::stream, &injected)) return stream_error(stream, injected);
    if (capturing_anywhere()) {
        std::lock_guard<std::mutex> lock(capture_mutex);
        if (Capture* c = find_capture(stream)) {
            if (c->invalidated) return fail(cudaErrorStreamCaptureInvalidated);
            event->capture_id = c->id;
            return cudaSuccess;
        }
    }
    // Work runs at enqueue time, so everything before the record is complete.
    const cudaError_t e = enqueue(stream, [] {});
    if (e == cudaSuccess) event->capture_id = 0;
    return e;
}

cudaError_t cudaStreamWaitEvent(cudaStream_t stream, cudaEvent_t event, unsigned int) {
    if (!is_event(event)) return fail(cudaErrorInvalidResourceHandle);
    cudaError_t injected;
    if (take_fault(Call::stream, &injected)) return stream_error(stream, injected);
    if (capturing_anywhere()) {
        std::lock_guard<std::mutex> lock(capture_mutex);
        if (Capture* c = capture_of_event(event); c && c->stream != stream) {
            // Joining another stream into a capture (fork and join across
            // streams) is not emulated: say so instead of running that
            // stream's work outside the graph.
            c->invalidated = true;
            return fail(cudaErrorNotSupported);
        }
    }
    return enqueue(stream, [] {});
}

cudaError_t cudaEventSynchronize(cudaEvent_t event) {
    if (!is_event(event)) return fail(cudaErrorInvalidResourceHandle);
    if (capturing_anywhere()) {
        std::lock_guard<std::mutex> lock(capture_mutex);
        if (Capture* c = capture_of_event(event)) {
            c->invalidated = true;
            return fail(cudaErrorCapturedEvent);
        }
    }
    cudaError_t injected;
    if (take_fault(Call::sync, &injected)) return fail(injected);
    trim_pool();
    return cudaSuccess;
}

cudaError_t cudaEventDestroy(cudaEvent_t event) {
    {
        std::lock_guard<std::mutex> lock(stream_mutex);
        if (!events.erase(event)) return fail(cudaErrorInvalidResourceHandle);
    }
    delete event;
    return cudaSuccess;
}

// ---- capture and graphs --------------------------------------------------------------

cudaError_t cudaStreamBeginCapture(cudaStream_t stream, cudaStreamCaptureMode mode) {
    if (mode != cudaStreamCaptureModeGlobal && mode != cudaStreamCaptureModeThreadLocal &&
        mode != cudaStreamCaptureModeRelaxed) {
        return fail(cudaErrorInvalidValue);
    }
    if (is_legacy(stream)) return fail(cudaErrorStreamCaptureUnsupported);
    cudaError_t injected;
    if (take_fault(Call::capture, &injected)) return fail(injected);
    const bool blocking = is_blocking(stream);
    std::lock_guard<std::mutex> lock(capture_mutex);
    if (find_capture(stream)) return fail(cudaErrorIllegalState);
    auto c = std::make_unique<Capture>();
    c->id = ++last_capture_id;
    c->stream = stream;
    c->mode = mode;
    c->owner = std::this_thread::get_id();
    c->blocking = blocking;
    captures.push_back(std::move(c));
    capture_count.fetch_add(1, std::memory_order_release);
    return cudaSuccess;
}

cudaError_t cudaStreamEndCapture(cudaStream_t stream, cudaGraph_t* graph) {
    if (!graph) return fail(cudaErrorInvalidValue);
    *graph = nullptr;
    std::unique_ptr<Capture> c;
    {
        std::lock_guard<std::mutex> lock(capture_mutex);
        auto it = std::find_if(captures.begin(), captures.end(), [stream](auto& p) { return p->stream == stream; });
        if (it == captures.end()) return fail(cudaErrorIllegalState);
        if ((*it)->mode != cudaStreamCaptureModeRelaxed && (*it)->owner != std::this_thread::get_id()) {
            return fail(cudaErrorStreamCaptureWrongThread);
        }
        c = std::move(*it);
        captures.erase(it);
        capture_count.fetch_sub(1, std::memory_order_release);
    }
    cudaError_t injected;
    const bool faulted = take_fault(Call::capture, &injected);
    if (faulted || c->invalidated) {
        for (void* p : c->graph->owned) release(p, Memory::device);
        return fail(faulted ? injected : cudaErrorStreamCaptureInvalidated);
    }
    counter_set().captures.fetch_add(1, std::memory_order_relaxed);
    *graph = c->graph.release();
    return cudaSuccess;
}

cudaError_t cudaStreamIsCapturing(cudaStream_t stream, cudaStreamCaptureStatus* status) {
    if (!status) return fail(cudaErrorInvalidValue);
    *status = cudaStreamCaptureStatusNone;
    if (!capturing_anywhere()) return cudaSuccess;
    std::lock_guard<std::mutex> lock(capture_mutex);
    if (is_legacy(stream)) {
        // Asking does not invalidate anything, but the legacy stream is
        // unusable while a blocking stream captures.
        for (auto& c : captures)
            if (c->blocking) return fail(cudaErrorStreamCaptureImplicit);
        return cudaSuccess;
    }
    if (Capture* c = find_capture(stream)) {
        *status = c->invalidated ? cudaStreamCaptureStatusInvalidated : cudaStreamCaptureStatusActive;
    }
    return cudaSuccess;
}

cudaError_t cudaGraphInstantiate(cudaGraphExec_t* exec, cudaGraph_t graph, unsigned long long) {
    if (!exec || !graph) return fail(cudaErrorInvalidValue);
    cudaError_t injected;
    if (take_fault(Call::instantiate, &injected)) return fail(injected);
    *exec = new CUgraphExec_st{std::make_shared<const std::vector<std::function<void()>>>(graph->nodes)};
    return cudaSuccess;
}

// Launched on a capturing stream, the whole graph becomes one node of the
// graph being captured.
cudaError_t cudaGraphLaunch(cudaGraphExec_t exec, cudaStream_t stream) {
    if (!exec) return stream_error(stream, cudaErrorInvalidValue);
    cudaError_t injected;
    if (take_fault(Call::graph_launch, &injected)) return stream_error(stream, injected);
    const cudaError_t e = enqueue(stream, [nodes = exec->nodes] {
        for (const auto& node : *nodes) node();
    });
    if (e == cudaSuccess) counter_set().graph_launches.fetch_add(1, std::memory_order_relaxed);
    return e;
}

cudaError_t cudaGraphExecDestroy(cudaGraphExec_t exec) {
    if (!exec) return fail(cudaErrorInvalidValue);
    delete exec;
    return cudaSuccess;
}

cudaError_t cudaGraphDestroy(cudaGraph_t graph) {
    if (!graph) return fail(cudaErrorInvalidValue);
    for (void* p : graph->owned) release(p, Memory::device);
    delete graph;
    return cudaSuccess;
}

// ---- scan ----------------------------------------------------------------------

cudaError_t simt::exclusive_sum(void* temp, std::size_t& temp_bytes, const int* in, int* out, int n,
                                cudaStream_t stream) {
    if (!temp) {
        temp_bytes = 256;  // the host scan needs no workspace; keep the protocol honest
        return cudaSuccess;
    }
    if (n <= 0) return cudaSuccess;
    if (!in || !out) return stream_error(stream, cudaErrorInvalidValue);
    return enqueue(stream, [in, out, n] {
        // Unsigned arithmetic wraps like the GPU's int32 adds instead of
        // overflowing.
        unsigned running = 0;
        for (int i = 0; i < n; ++i) {
            const unsigned v = static_cast<unsigned>(in[i]);
            out[i] = static_cast<int>(running);
            running += v;
        }
    });
}

// ---- host schedules ----------------------------------------------------------------

bool simt::host_schedules() { return controls().host_schedules.load(std::memory_order_relaxed); }

// ---- test controls -------------------------------------------------------------

namespace simt::testing {

void inject_fault(Call kind, long nth, cudaError_t error) {
    // A "failure" that reports success would make the call skip its work.
    if (nth > 0 && error == cudaSuccess) throw std::invalid_argument("inject_fault: the error must not be cudaSuccess");
    if (kind < Call::alloc || kind >= Call::count_) throw std::invalid_argument("inject_fault: unknown call kind");
    std::lock_guard<std::mutex> lock(fault_mutex);
    Fault& f = faults[static_cast<int>(kind)];
    if (f.remaining == 0 && nth > 0) faults_armed.fetch_add(1, std::memory_order_release);
    if (f.remaining != 0 && nth <= 0) faults_armed.fetch_sub(1, std::memory_order_release);
    f.remaining = nth > 0 ? nth : 0;
    f.error = error;
}

void clear_faults() {
    for (int k = 0; k < static_cast<int>(Call::count_); ++k) inject_fault(static_cast<Call>(k), 0, cudaSuccess);
}

void set_multiprocessor_count(int count) { controls().multiprocessors.store(std::max(1, count)); }
int multiprocessor_count() { return controls().multiprocessors.load(); }

void set_block_order(BlockOrder order, std::uint64_t seed) {
    controls().order.store(static_cast<int>(order));
    controls().seed.store(seed);
}
BlockOrder block_order() { return static_cast<BlockOrder>(controls().order.load()); }

void set_worker_count(int count) { controls().workers.store(std::max(1, count)); }
int worker_count() { return controls().workers.load(); }

void set_strict(bool strict) { controls().strict.store(strict); }
bool strict() { return controls().strict.load(); }

void set_host_schedules(bool on) { controls().host_schedules.store(on); }

Counters counters() {
    const CounterSet& c = counter_set();
    return Counters{c.launches.load(),       c.fiber_blocks.load(),     c.captures.load(),
                    c.graph_launches.load(), c.live_allocations.load(), c.pooled_bytes.load()};
}

void reset_counters() {
    CounterSet& c = counter_set();
    c.launches = 0;
    c.fiber_blocks = 0;
    c.captures = 0;
    c.graph_launches = 0;
}

void reset() {
    tl_last_error = cudaSuccess;
    clear_faults();
    set_multiprocessor_count(default_multiprocessor_count());
    set_block_order(BlockOrder::parallel, 0);
    set_worker_count(default_worker_count());
    set_strict(false);
    set_host_schedules(true);
    reset_counters();
}

}  // namespace simt::testing
