// Host-only test controls of the platform layer (never built with CUDA):
// injected runtime failures, the reported multiprocessor count, block order,
// worker count, strict warp checking, host schedules and runtime counters,
// and the placement launcher's cached multiprocessor count.
#include <stdexcept>
#include <string>

#include <nanobind/nanobind.h>
#include <nanobind/stl/string.h>

#include "geometry/geometry.hpp"
#include "simt/gpu.hpp"

namespace nb = nanobind;
using namespace simt::testing;

namespace {

Call call_kind(const std::string& name) {
    static const char* names[] = {"alloc",   "copy",        "memset",       "launch", "sync",
                                  "capture", "instantiate", "graph_launch", "stream", "device"};
    for (int k = 0; k < static_cast<int>(Call::count_); ++k)
        if (name == names[k]) return static_cast<Call>(k);
    throw std::invalid_argument("unknown runtime call kind: " + name);
}

BlockOrder order_of(const std::string& name) {
    if (name == "parallel") return BlockOrder::parallel;
    if (name == "serial") return BlockOrder::serial;
    if (name == "shuffled") return BlockOrder::shuffled;
    throw std::invalid_argument("unknown block order: " + name);
}

}  // namespace

NB_MODULE(_simt_testing, m) {
    // Whether _solver_ext of this build takes only arrays marked as CUDA
    // device memory (the strict build), so the driver hands it device arrays.
#if defined(COILFIELD_STRICT_DEVICE)
    m.attr("STRICT_DEVICE") = true;
#else
    m.attr("STRICT_DEVICE") = false;
#endif
    m.def(
        "inject_fault",
        [](const std::string& kind, long nth, int error) {
            inject_fault(call_kind(kind), nth, static_cast<cudaError_t>(error));
        },
        nb::arg("kind"), nb::arg("nth"), nb::arg("error") = 2,
        "Make the nth call (1 = next) of a kind of runtime call fail with the CUDA error code `error`.");
    m.def("clear_faults", &clear_faults);
    m.def("set_multiprocessor_count", &set_multiprocessor_count, nb::arg("count"));
    m.def("multiprocessor_count", &multiprocessor_count);
    m.def(
        "set_block_order", [](const std::string& order, uint64_t seed) { set_block_order(order_of(order), seed); },
        nb::arg("order"), nb::arg("seed") = 0);
    m.def("set_worker_count", &set_worker_count, nb::arg("count"));
    m.def("worker_count", &worker_count);
    m.def("set_strict", &set_strict, nb::arg("strict"));
    m.def("set_host_schedules", &set_host_schedules, nb::arg("on"),
          "Run the host schedules of the warp kernels (True, the default) or the emulated CUDA kernels.");
    m.def("counters", [] {
        const Counters c = counters();
        nb::dict d;
        d["launches"] = c.launches;
        d["fiber_blocks"] = c.fiber_blocks;
        d["captures"] = c.captures;
        d["graph_launches"] = c.graph_launches;
        d["live_allocations"] = c.live_allocations;
        d["pooled_bytes"] = c.pooled_bytes;
        return d;
    });
    m.def("reset_counters", &reset_counters);
    m.def("forget_place_multiprocessor_count", &coilfield::testing::forget_place_multiprocessor_count,
          "Make the next place_transforms call ask the device for its multiprocessor count again.");
    m.def(
        "reset",
        [] {
            reset();
            coilfield::testing::forget_place_multiprocessor_count();
        },
        "Restore every control to its default, and forget what launchers cached from them.");
    m.def("error_string", [](int e) { return std::string(cudaGetErrorString(static_cast<cudaError_t>(e))); });
}
