// Work split over a few threads, for the driver's native helpers.
#pragma once

#include <cstdint>
#include <exception>
#include <thread>
#include <vector>

namespace coilfield::mesh_ext {

// Calls body(part, begin, end) for `parts` consecutive ranges of [0, n), in
// that many threads (the calling one among them), and returns when all are
// done. The first exception a part throws, by part, is rethrown here.
template <typename Body>
void in_parts(std::int64_t n, int parts, Body body) {
    if (parts < 1) parts = 1;
    std::vector<std::exception_ptr> errors(parts);
    auto run = [&](int p) {
        try {
            body(p, n * p / parts, n * (p + 1) / parts);
        } catch (...) {
            errors[p] = std::current_exception();
        }
    };
    std::vector<std::thread> threads;
    for (int p = 1; p < parts; ++p) threads.emplace_back(run, p);
    run(0);
    for (std::thread& t : threads) t.join();
    for (const std::exception_ptr& e : errors)
        if (e) std::rethrow_exception(e);
}

}  // namespace coilfield::mesh_ext
