// Kernel execution on the CPU.
//
// Blocks are taken from an atomic counter by a small pool of worker threads.
// Within a block the CUDA threads run one after another as plain calls for as
// long as none of them synchronises, so a barrier-free kernel costs a loop.
// The first synchronising built-in switches the block to fibers: the thread
// that called it keeps running on the worker's own stack (the "main" thread
// of the block), every thread that has not started yet gets a fiber, and a
// waiting thread hands the worker directly to the next thread of a FIFO of
// runnable threads. Threads that already returned count as exited, as they
// would on the GPU.
//
// A failure inside a block (an exception thrown by a CUDA thread, a deadlock,
// a mismatch found in strict mode) abandons the block: control returns to
// the main thread, which unwinds its own stack and rethrows the failure.
// Suspended fibers are simply dropped; a CUDA thread owns nothing that needs
// unwinding, and the fiber stacks are reinitialised before their next use.
#include "simt/detail/executor.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <memory>
#include <mutex>
#include <numeric>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "simt/detail/context.hpp"
#include "simt/detail/controls.hpp"
#include "simt/detail/warp_rules.hpp"

__thread uint3 threadIdx;
__thread uint3 blockIdx;
__thread dim3 blockDim;
__thread dim3 gridDim;

namespace simt::detail {
namespace {

// Thrown on the worker's own stack to unwind the main thread of an abandoned
// block; run() turns it back into the failure that abandoned the block.
struct BlockAbandoned {};

[[noreturn]] void report(const std::string& what) { throw std::logic_error("simt: " + what); }

std::string block_name() {
    return "block (" + std::to_string(blockIdx.x) + ", " + std::to_string(blockIdx.y) + ", " +
           std::to_string(blockIdx.z) + ")";
}

// Aligned to cache lines: the runner is written for every block, and no other
// thread's data may share its lines.
class alignas(64) BlockRunner {
public:
    void run(const std::function<void()>& body, dim3 block);
    int barrier(int predicate);
    std::uint64_t warp(WarpOp op, unsigned mask, std::uint64_t bits, int arg, int width);
    void set_shared_size(std::size_t bytes) {
        if (shared_.size() < bytes + 16) shared_.resize(bytes + 16);
        const auto p = reinterpret_cast<std::uintptr_t>(shared_.data());
        shared_base_ = reinterpret_cast<void*>((p + 15) & ~std::uintptr_t(15));
    }
    void* shared_base() const { return shared_base_; }

private:
    enum class State : std::uint8_t { ready, at_barrier, at_warp, exited };
    struct Thread {
        void* sp = nullptr;
        uint3 index{};
        State state = State::ready;
        bool started = false;
        WarpOp op = WarpOp::sync;
        unsigned mask = 0;
        int arg = 0;
        int width = 32;
        std::uint64_t value = 0;
        std::uint64_t result = 0;
    };
    struct Warp {
        unsigned live = 0;     // lanes that have not exited
        unsigned waiting = 0;  // lanes waiting at a warp operation
    };

    static void fiber_entry(void* self);
    void enter_fiber_mode();
    void make_ready(int t);
    void switch_to(int target);
    void suspend(int t);
    void wait(int t);
    void exit_thread(int t);
    void finish_fibers();
    void release_barrier();
    bool try_complete(int w, unsigned mask);
    void complete_warp_group(int w, unsigned group);
    void check_same_operation(int w, unsigned group) const;
    std::string deadlock_message() const;
    void abandon(std::exception_ptr e) {
        if (!abandoned_) {
            abandoned_ = true;
            error_ = std::move(e);
        }
    }

    const std::function<void()>* body_ = nullptr;
    int n_ = 0;
    int cur_ = 0;   // the thread that is running
    int main_ = 0;  // the thread that runs on the worker's own stack
    bool fiber_mode_ = false;
    bool strict_ = false;  // the strict control, read once per block rather than per lane
    bool abandoned_ = false;
    std::exception_ptr error_;
    int live_ = 0;
    int barrier_count_ = 0;
    std::vector<int> barrier_waiters_;
    std::vector<int> ready_;  // FIFO of runnable threads, ring buffer of n_ slots
    int ready_head_ = 0;
    int ready_size_ = 0;
    std::vector<Thread> threads_;
    std::vector<Warp> warps_;
    std::vector<FiberStack> stacks_;  // stacks_[t] serves thread t; kept for the next block
#if SIMT_ANNOTATE_FIBERS
    std::vector<SanitizerStack> sanitizer_stacks_;  // what ASan knows of thread t's stack
    int prev_ = 0;                                  // the thread that switched to the running one
#endif
    std::vector<unsigned char> shared_;
    void* shared_base_ = nullptr;
};

// The runner of the calling worker. It lives on the heap and is reached
// through one pointer so that a block's loop holds it in a register instead
// of recomputing a thread-local address around every call.
thread_local BlockRunner* tl_runner = nullptr;

BlockRunner& runner() {
    thread_local std::unique_ptr<BlockRunner> instance = std::make_unique<BlockRunner>();
    return *instance;
}

void BlockRunner::run(const std::function<void()>& body, dim3 block) {
    body_ = &body;
    n_ = static_cast<int>(block.x * block.y * block.z);
    fiber_mode_ = false;
    abandoned_ = false;
    error_ = nullptr;
    tl_runner = this;
    // Hidden from the optimiser, which would otherwise recompute the
    // thread-local address (a call in a shared library) for every thread.
    uint3* tid = &threadIdx;
    asm("" : "+r"(tid));
    uint3 index{0, 0, 0};
    try {
        for (int t = 0; t < n_ && !fiber_mode_; ++t) {
            *tid = index;
            cur_ = t;
            body();
            if (++index.x == block.x) {
                index.x = 0;
                if (++index.y == block.y) {
                    index.y = 0;
                    ++index.z;
                }
            }
        }
        if (fiber_mode_) finish_fibers();
    } catch (const BlockAbandoned&) {
        std::rethrow_exception(error_);
    }
}

void BlockRunner::enter_fiber_mode() {
    counter_set().fiber_blocks.fetch_add(1, std::memory_order_relaxed);
    fiber_mode_ = true;
    strict_ = controls().strict.load(std::memory_order_relaxed);
    main_ = cur_;
    // Every stack the block can need is mapped before the first switch, so a
    // failing mmap is reported on the worker's stack.
    while (static_cast<int>(stacks_.size()) < n_) stacks_.emplace_back();
    if (static_cast<int>(threads_.size()) < n_) threads_.resize(n_);
#if SIMT_ANNOTATE_FIBERS
    if (static_cast<int>(sanitizer_stacks_.size()) < n_) sanitizer_stacks_.resize(n_);
#endif
    if (static_cast<int>(ready_.size()) < n_) ready_.resize(n_);
    warps_.assign((n_ + 31) / 32, Warp{});
    ready_head_ = 0;
    ready_size_ = 0;
    uint3 index = threadIdx;
    for (int t = main_; t < n_; ++t) {
        Thread& th = threads_[t];
        th.index = index;
        th.state = State::ready;
        th.started = t == main_;
        warps_[t / 32].live |= 1u << (t % 32);
        if (t != main_) ready_[ready_size_++] = t;
        if (++index.x == blockDim.x) {
            index.x = 0;
            if (++index.y == blockDim.y) {
                index.y = 0;
                ++index.z;
            }
        }
    }
    live_ = n_ - main_;
    barrier_count_ = 0;
    barrier_waiters_.clear();
}

// Thread t may run again; the running thread simply carries on.
void BlockRunner::make_ready(int t) {
    threads_[t].state = State::ready;
    if (t == cur_) return;
    int slot = ready_head_ + ready_size_++;
    if (slot >= n_) slot -= n_;
    ready_[slot] = t;
}

void BlockRunner::switch_to(int target) {
    Thread& th = threads_[target];
    if (!th.started) {
        th.started = true;
        // The stacks lie a multiple of the page size apart; staggering their
        // tops by a cache line per thread keeps the tops of a warp's stacks
        // out of each other's cache sets.
        const std::size_t stagger = 64 * static_cast<std::size_t>(target % 64);
        th.sp = make_context(stacks_[target].base(), FiberStack::kSize - stagger, &BlockRunner::fiber_entry, this);
#if SIMT_ANNOTATE_FIBERS
        sanitizer_stacks_[target] = {nullptr, stacks_[target].base(), FiberStack::kSize};
#endif
    }
    const int from = cur_;
    cur_ = target;
    threadIdx = th.index;
#if SIMT_ANNOTATE_FIBERS
    // An exited fiber, and every fiber of an abandoned block, makes its last
    // switch here; only the main thread always comes back.
    const bool last = from != main_ && (threads_[from].state == State::exited || abandoned_);
    prev_ = from;
    start_switch(last ? nullptr : &sanitizer_stacks_[from], sanitizer_stacks_[target]);
#endif
    simt_context_switch(&threads_[from].sp, th.sp);
#if SIMT_ANNOTATE_FIBERS
    finish_switch(sanitizer_stacks_[cur_], sanitizer_stacks_[prev_]);
#endif
}

// Gives the worker to the next runnable thread and returns when thread t is
// resumed. With nothing runnable, control goes to the main thread: the block
// is finished, abandoned, or deadlocked (every live thread waits).
void BlockRunner::suspend(int t) {
    int next = main_;
    if (!abandoned_ && ready_size_ > 0) {
        next = ready_[ready_head_];
        if (++ready_head_ == n_) ready_head_ = 0;
        --ready_size_;
    } else if (!abandoned_ && live_ > 0) {
        abandon(std::make_exception_ptr(std::logic_error(deadlock_message())));
    }
    if (next != t) switch_to(next);
}

void BlockRunner::wait(int t) {
    if (threads_[t].state != State::ready) suspend(t);
    // Only the main thread is ever resumed in an abandoned block.
    if (abandoned_) throw BlockAbandoned{};
}

void BlockRunner::fiber_entry(void* self_ptr) {
    auto* self = static_cast<BlockRunner*>(self_ptr);
    const int t = self->cur_;
#if SIMT_ANNOTATE_FIBERS
    finish_switch(self->sanitizer_stacks_[t], self->sanitizer_stacks_[self->prev_]);
#endif
    try {
        (*self->body_)();
        self->exit_thread(t);
    } catch (...) {
        self->abandon(std::current_exception());
    }
    self->suspend(t);
    __builtin_trap();  // an exited fiber is never resumed
}

void BlockRunner::exit_thread(int t) {
    threads_[t].state = State::exited;
    --live_;
    const int w = t / 32;
    warps_[w].live &= ~(1u << (t % 32));
    // Lanes waiting for this one no longer need it.
    for (unsigned pending = warps_[w].waiting; pending != 0; pending &= pending - 1) {
        const int lane = __builtin_ctz(pending);
        if (warps_[w].waiting >> lane & 1u) try_complete(w, threads_[32 * w + lane].mask);
    }
    if (!barrier_waiters_.empty() && static_cast<int>(barrier_waiters_.size()) == live_) release_barrier();
}

void BlockRunner::finish_fibers() {
    exit_thread(main_);
    suspend(main_);
    if (abandoned_) throw BlockAbandoned{};
}

std::string BlockRunner::deadlock_message() const {
    int at_barrier = 0, at_warp = 0;
    for (int t = main_; t < n_; ++t) {
        at_barrier += threads_[t].state == State::at_barrier;
        at_warp += threads_[t].state == State::at_warp;
    }
    return "simt: deadlock in " + block_name() + ": " + std::to_string(at_barrier) +
           " threads wait at a block barrier and " + std::to_string(at_warp) +
           " at warp operations that the other threads of the block never reach";
}

int BlockRunner::barrier(int predicate) {
    if (!fiber_mode_) enter_fiber_mode();
    const int t = cur_;
    threads_[t].state = State::at_barrier;
    barrier_count_ += predicate;
    barrier_waiters_.push_back(t);
    if (static_cast<int>(barrier_waiters_.size()) == live_) release_barrier();
    wait(t);
    return static_cast<int>(threads_[t].result);
}

void BlockRunner::release_barrier() {
    for (int t : barrier_waiters_) {
        threads_[t].result = static_cast<std::uint64_t>(barrier_count_);
        make_ready(t);
    }
    barrier_waiters_.clear();
    barrier_count_ = 0;
}

std::uint64_t BlockRunner::warp(WarpOp op, unsigned mask, std::uint64_t bits, int arg, int width) {
    if (!valid_width(width)) {
        report("warp operation with width " + std::to_string(width) + " in " + block_name() +
               "; the width must be a power of two from 1 to 32");
    }
    if (!fiber_mode_) enter_fiber_mode();
    const int t = cur_;
    const int w = t / 32;
    const unsigned self = 1u << (t % 32);
    if (!(mask & self)) {
        if (strict_) {
            report("lane " + std::to_string(t % 32) + " of warp " + std::to_string(w) + " in " + block_name() +
                   " calls a warp operation whose mask does not name it");
        }
        mask |= self;
    }
    Thread& th = threads_[t];
    th.state = State::at_warp;
    th.op = op;
    th.mask = mask;
    th.value = bits;
    th.arg = arg;
    th.width = width;
    warps_[w].waiting |= self;
    try_complete(w, mask);
    wait(t);
    return th.result;
}

// Completes the operation of the lanes named in `mask` once every live one
// of them waits at it.
bool BlockRunner::try_complete(int w, unsigned mask) {
    const unsigned group = mask & warps_[w].live;
    if (group & ~warps_[w].waiting) return false;
    complete_warp_group(w, group);
    return true;
}

void BlockRunner::check_same_operation(int w, unsigned group) const {
    const Thread& lead = threads_[32 * w + __builtin_ctz(group)];
    for (unsigned g = group; g != 0; g &= g - 1) {
        const Thread& th = threads_[32 * w + __builtin_ctz(g)];
        if (th.op != lead.op || th.width != lead.width || th.mask != lead.mask) {
            report("lanes of warp " + std::to_string(w) + " in " + block_name() +
                   " meet at different warp operations (kind, width or mask differ)");
        }
    }
}

// Every lane of `group` receives its result; a shuffle from a lane outside
// the group (exited, or not named in the mask) returns the caller's value.
void BlockRunner::complete_warp_group(int w, unsigned group) {
    if (strict_) check_same_operation(w, group);
    Thread* lanes = &threads_[32 * w];
    unsigned votes = 0;
    for (unsigned g = group; g != 0; g &= g - 1) {
        const int lane = __builtin_ctz(g);
        if (lanes[lane].value != 0) votes |= 1u << lane;
    }
    for (unsigned g = group; g != 0; g &= g - 1) {
        const int lane = __builtin_ctz(g);
        Thread& th = lanes[lane];
        switch (th.op) {
            case WarpOp::sync: th.result = 0; break;
            case WarpOp::ballot: th.result = votes; break;
            case WarpOp::any: th.result = votes != 0; break;
            case WarpOp::all: th.result = votes == group; break;
            default: {
                const int src = shuffle_source(th.op, lane, th.arg, th.width);
                th.result = (group >> src & 1u) ? lanes[src].value : th.value;
            }
        }
    }
    warps_[w].waiting &= ~group;
    for (unsigned g = group; g != 0; g &= g - 1) make_ready(32 * w + __builtin_ctz(g));
}

// ---- worker pool -------------------------------------------------------------

// One launch's blocks, cut into one contiguous share per worker: worker w
// (the launching thread is worker 0, pool thread t is worker t + 1) runs
// share w, then helps with the others' shares. Block i of a grid covers the
// same data in every launch of a solver iteration, so each worker keeps
// finding its share's data in its own core's caches; blocks handed around
// between cores would instead move the data with them at every launch.
// A share is taken in pieces, so that a worker that falls behind (the
// machine is shared) has its remaining pieces taken over.
struct Job {
    const std::function<void()>* body;
    dim3 grid, block;
    std::size_t shared_bytes;
    long total;
    const std::vector<long>* order;
    int workers = 1;
    long piece = 1;  // blocks taken at a time
    std::atomic<bool> failed{false};
    std::mutex error_mutex;
    std::exception_ptr error;
    // The next untaken block of each share, each on a cache line of its own:
    // every worker writes them, and they must not evict the fields above
    // from the others' caches.
    struct alignas(64) Share {
        std::atomic<long> next;
        long end;
    };
    std::unique_ptr<Share[]> shares;

    void cut(int workers_, long piece_count) {
        workers = workers_;
        shares.reset(new Share[workers]);
        for (int w = 0; w < workers; ++w) {
            shares[w].next.store(total * w / workers, std::memory_order_relaxed);
            shares[w].end = total * (w + 1) / workers;
        }
        piece = std::max(1L, total / (static_cast<long>(workers) * piece_count));
    }
};

void run_block(Job& job, BlockRunner& r, const std::function<void()>& body, long i) {
    const long b = job.order ? (*job.order)[i] : i;
    blockIdx.x = static_cast<unsigned>(b % job.grid.x);
    blockIdx.y = static_cast<unsigned>((b / job.grid.x) % job.grid.y);
    blockIdx.z = static_cast<unsigned>(b / (static_cast<long>(job.grid.x) * job.grid.y));
    try {
        r.run(body, job.block);
    } catch (...) {
        std::lock_guard<std::mutex> lock(job.error_mutex);
        if (!job.error) job.error = std::current_exception();
        job.failed.store(true, std::memory_order_relaxed);
    }
}

// Runs the blocks of the job as worker `self`: its own share first, then
// whatever is left of the others'.
void run_blocks(Job& job, int self) {
    BlockRunner& r = runner();
    // Each worker calls its own copy of the kernel's closure, allocated by
    // itself, so that nothing the launching thread writes shares its lines.
    const std::function<void()> body = *job.body;
    gridDim = job.grid;
    blockDim = job.block;
    r.set_shared_size(job.shared_bytes);
    for (int k = 0; k < job.workers; ++k) {
        Job::Share& share = job.shares[(self + k) % job.workers];
        for (;;) {
            const long first = share.next.fetch_add(job.piece, std::memory_order_relaxed);
            if (first >= share.end) break;
            const long last = std::min(first + job.piece, share.end);
            for (long i = first; i < last; ++i) {
                if (job.failed.load(std::memory_order_relaxed)) return;
                run_block(job, r, body, i);
            }
        }
    }
}

// The pool's helper threads wait for work by spinning for a short while
// before they sleep: the launches of a solver iteration follow each other
// within microseconds, and waking a sleeping thread costs tens of
// microseconds, more than many launches take. A launch wakes sleepers only
// when there are any, and the launching thread waits for the helpers'
// last blocks by spinning, then yielding.
class Pool {
public:
    ~Pool() {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            stop_.store(true);
            generation_.fetch_add(1);
        }
        wake_.notify_all();
        for (auto& w : workers_) w.join();
    }
    // Runs the job (cut into job.workers shares) on the calling thread and
    // job.workers - 1 pool threads; the pool grows to the largest number of
    // helpers any launch has asked for.
    void run(Job& job) {
        const int helpers = job.workers - 1;
        if (static_cast<int>(workers_.size()) < helpers) {
            std::lock_guard<std::mutex> lock(mutex_);
            while (static_cast<int>(workers_.size()) < helpers) {
                const int index = static_cast<int>(workers_.size());
                workers_.emplace_back([this, index] { loop(index); });
            }
        }
        job_.store(&job);
        open_.store(true);
        generation_.fetch_add(1);
        if (sleepers_.load() > 0) {
            std::lock_guard<std::mutex> lock(mutex_);
            wake_.notify_all();
        }
        run_blocks(job, 0);
        // Every block is taken; helpers that have not joined yet stay out.
        open_.store(false);
        for (int spins = 0; busy_.load() != 0; ++spins) {
            if (spins < kSpinsBeforeYield) {
                cpu_relax();
            } else {
                std::this_thread::yield();
            }
        }
    }

private:
    static constexpr int kSpinsBeforeYield = 4096;
    static constexpr auto kSpinBeforeSleep = std::chrono::microseconds(100);

    static void cpu_relax() {
#if defined(__x86_64__) || defined(__i386__)
        __builtin_ia32_pause();
#endif
    }

    // Returns once the generation differs from `seen`: spinning first, then asleep.
    std::uint64_t wait_for_work(std::uint64_t seen) {
        const auto give_up = std::chrono::steady_clock::now() + kSpinBeforeSleep;
        for (int spins = 1;; ++spins) {
            if (generation_.load() != seen) return generation_.load();
            cpu_relax();
            if (spins % 64 == 0 && std::chrono::steady_clock::now() > give_up) break;
        }
        std::unique_lock<std::mutex> lock(mutex_);
        sleepers_.fetch_add(1);
        wake_.wait(lock, [&] { return generation_.load() != seen; });
        sleepers_.fetch_sub(1);
        return generation_.load();
    }

    // Pool thread `index` is worker index + 1 of every launch that has as many.
    void loop(int index) {
        std::uint64_t seen = 0;
        for (;;) {
            seen = wait_for_work(seen);
            if (stop_.load()) return;
            // Counted as busy before looking at the job, so that the launching
            // thread, which closes the job and then waits for the busy count
            // to reach zero, never returns while this thread runs its blocks.
            busy_.fetch_add(1);
            if (open_.load()) {
                Job& job = *job_.load();
                if (index + 1 < job.workers) run_blocks(job, index + 1);
            }
            busy_.fetch_sub(1);
        }
    }

    // Every atomic here is sequentially consistent: a helper's increment of
    // sleepers_ and the launch's increment of generation_ must not both miss
    // each other, nor its increment of busy_ and the launch's closing of the
    // job. Each written field has a cache line of its own: helpers spin
    // reading them.
    alignas(64) std::atomic<std::uint64_t> generation_{0};
    alignas(64) std::atomic<Job*> job_{nullptr};
    std::atomic<bool> open_{false};
    alignas(64) std::atomic<int> busy_{0};
    alignas(64) std::atomic<int> sleepers_{0};
    std::atomic<bool> stop_{false};
    std::mutex mutex_;
    std::condition_variable wake_;
    std::vector<std::thread> workers_;  // grown only by the thread that holds pool_mutex
    alignas(64) char end_[1] = {};      // keeps the next object off the lines above
};

Pool& pool() {
    static Pool instance;
    return instance;
}

// Pieces a share is taken in.
constexpr long kPiecesPerShare = 8;

// One launch at a time uses the pool; a launch from another host thread
// meanwhile runs its blocks on its own thread.
std::mutex pool_mutex;

}  // namespace

void* dynamic_shared() { return tl_runner->shared_base(); }

int block_barrier(int predicate) { return tl_runner->barrier(predicate); }

std::uint64_t warp_exchange(WarpOp op, unsigned mask, std::uint64_t bits, int arg, int width) {
    return tl_runner->warp(op, mask, bits, arg, width);
}

void run_grid(dim3 grid, dim3 block, std::size_t shared_bytes, const std::function<void()>& body) {
    counter_set().launches.fetch_add(1, std::memory_order_relaxed);
    Job job;
    job.body = &body;
    job.grid = grid;
    job.block = block;
    job.shared_bytes = shared_bytes;
    job.total = static_cast<long>(grid.x) * grid.y * grid.z;
    job.order = nullptr;

    const auto order = static_cast<testing::BlockOrder>(controls().order.load());
    std::vector<long> permutation;
    if (order == testing::BlockOrder::shuffled) {
        permutation.resize(job.total);
        std::iota(permutation.begin(), permutation.end(), 0L);
        std::mt19937_64 rng(controls().seed.load());
        std::shuffle(permutation.begin(), permutation.end(), rng);
        job.order = &permutation;
    }
    const long workers = std::min<long>(controls().workers.load(), job.total);
    std::unique_lock<std::mutex> lock(pool_mutex, std::defer_lock);
    if (order == testing::BlockOrder::parallel && workers > 1 && lock.try_lock()) {
        job.cut(static_cast<int>(workers), kPiecesPerShare);
        pool().run(job);
    } else {
        job.cut(1, 1);
        run_blocks(job, 0);
    }
    if (job.error) std::rethrow_exception(job.error);
}

}  // namespace simt::detail
