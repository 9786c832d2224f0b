// Minimal user-mode context switching for the fibers that run the CUDA
// threads of a block once one of them synchronises.
#pragma once

#include <cstddef>

// AddressSanitizer keeps track of the stack the thread runs on: it tells
// stack memory from wild pointers by it, unwinds its reports along it and
// clears the poison of the frames an exception leaves. It follows our
// switches only when told of each one, so the executor announces them in an
// instrumented build; otherwise none of this is compiled.
#if defined(__SANITIZE_ADDRESS__)
#define SIMT_ANNOTATE_FIBERS 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define SIMT_ANNOTATE_FIBERS 1
#endif
#endif

namespace simt::detail {

// Saves the callee-saved integer registers of the running context on its
// stack, stores its stack pointer in *save and resumes the context whose
// stack pointer is `resume`.
extern "C" void simt_context_switch(void** save, void* resume);

// Prepares a fresh context on the stack [base, base + size) that, when first
// resumed, calls entry(arg). `entry` must never return.
void* make_context(void* base, std::size_t size, void (*entry)(void*), void* arg);

#if SIMT_ANNOTATE_FIBERS
// What AddressSanitizer must know of a context's stack across switches.
struct SanitizerStack {
    void* fake_stack = nullptr;  // ASan's stack of the context's frames while it is switched out
    const void* bottom = nullptr;
    std::size_t size = 0;
};

// Announces the switch from the running context to `to`. `from` receives the
// running context's fake stack; it is null when that context never runs
// again, which lets ASan release the fake stack.
void start_switch(SanitizerStack* from, const SanitizerStack& to);

// Completes a switch, first thing in the context now running (`to`); records
// the bounds of the stack it came from in `from`, which is how the worker's
// own stack becomes known.
void finish_switch(const SanitizerStack& to, SanitizerStack& from);
#endif

// A stack of 64 KiB from mmap with an inaccessible guard page below it.
class FiberStack {
public:
    static constexpr std::size_t kSize = 64 * 1024;
    FiberStack();
    ~FiberStack();
    FiberStack(FiberStack&& other) noexcept;
    FiberStack& operator=(FiberStack&&) = delete;
    FiberStack(const FiberStack&) = delete;
    void* base() const { return base_; }

private:
    void* mapping_ = nullptr;
    void* base_ = nullptr;
};

}  // namespace simt::detail
