#include "simt/detail/context.hpp"

#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <new>

#if SIMT_ANNOTATE_FIBERS
#include <sanitizer/asan_interface.h>
#include <sanitizer/common_interface_defs.h>
#endif

#if !defined(__x86_64__)
#error "the fiber context switch is written for x86-64"
#endif

// Stack layout of a suspended context, from its saved stack pointer upwards:
// r15, r14, r13, r12, rbx, rbp and the return address. The floating-point
// control words are not switched: all fibers of a block run on one OS thread
// and none of them changes the rounding or precision mode (CUDA code has no
// such global state), and reloading MXCSR on every switch would cost more
// than the rest of the switch.
asm(R"(
    .text
    .globl simt_context_switch
    .type simt_context_switch, @function
simt_context_switch:
    .cfi_startproc
    pushq %rbp
    pushq %rbx
    pushq %r12
    pushq %r13
    pushq %r14
    pushq %r15
    movq %rsp, (%rdi)
    movq %rsi, %rsp
    popq %r15
    popq %r14
    popq %r13
    popq %r12
    popq %rbx
    popq %rbp
    ret
    .cfi_endproc
    .size simt_context_switch, .-simt_context_switch

    .globl simt_context_start
    .type simt_context_start, @function
simt_context_start:
    .cfi_startproc
    .cfi_undefined rip
    movq %r12, %rdi
    callq *%r13
    ud2
    .cfi_endproc
    .size simt_context_start, .-simt_context_start
)");

extern "C" void simt_context_start();

namespace simt::detail {

void* make_context(void* base, std::size_t size, void (*entry)(void*), void* arg) {
#if SIMT_ANNOTATE_FIBERS
    // The stack's previous context may have been dropped, or have made its
    // last switch, inside instrumented frames whose redzones are still
    // poisoned.
    ASAN_UNPOISON_MEMORY_REGION(base, size);
#endif
    const auto top = (reinterpret_cast<std::uintptr_t>(base) + size) & ~std::uintptr_t(15);
    // Seven words as simt_context_switch leaves them; after its final ret the
    // stack pointer is top - 16, 16-byte aligned as the call in
    // simt_context_start requires.
    auto* slot = reinterpret_cast<std::uint64_t*>(top - 72);
    slot[0] = 0;                                                     // r15
    slot[1] = 0;                                                     // r14
    slot[2] = reinterpret_cast<std::uint64_t>(entry);                // r13
    slot[3] = reinterpret_cast<std::uint64_t>(arg);                  // r12
    slot[4] = 0;                                                     // rbx
    slot[5] = 0;                                                     // rbp
    slot[6] = reinterpret_cast<std::uint64_t>(&simt_context_start);  // return address
    return slot;
}

#if SIMT_ANNOTATE_FIBERS
void start_switch(SanitizerStack* from, const SanitizerStack& to) {
    __sanitizer_start_switch_fiber(from ? &from->fake_stack : nullptr, to.bottom, to.size);
}

void finish_switch(const SanitizerStack& to, SanitizerStack& from) {
    __sanitizer_finish_switch_fiber(to.fake_stack, &from.bottom, &from.size);
}
#endif

FiberStack::FiberStack() {
    const std::size_t page = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
    mapping_ = mmap(nullptr, kSize + page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (mapping_ == MAP_FAILED) throw std::bad_alloc();
    if (mprotect(mapping_, page, PROT_NONE) != 0) {
        munmap(mapping_, kSize + page);
        throw std::bad_alloc();
    }
    base_ = static_cast<char*>(mapping_) + page;
}

FiberStack::FiberStack(FiberStack&& other) noexcept : mapping_(other.mapping_), base_(other.base_) {
    other.mapping_ = nullptr;
    other.base_ = nullptr;
}

FiberStack::~FiberStack() {
#if SIMT_ANNOTATE_FIBERS
    // Addresses of the mapping may come back from a later mmap.
    if (mapping_) ASAN_UNPOISON_MEMORY_REGION(base_, kSize);
#endif
    if (mapping_) munmap(mapping_, kSize + static_cast<std::size_t>(sysconf(_SC_PAGESIZE)));
}

}  // namespace simt::detail
