// Extent checks of the bindings: every array a kernel indexes by a count
// taken from another argument must be long enough for it, so that a
// mismatched call from Python fails with a ValueError instead of reading or
// writing past the end of an array. Only shapes are compared; the contents
// (node numbers, CSR offsets) stay the caller's responsibility.
#pragma once

#include <cstddef>
#include <initializer_list>
#include <stdexcept>
#include <vector>

namespace coilfield::bind {

// Whether an array holds at least n rows, each of exactly the trailing
// extents given (none for a vector): a kernel that runs over n items then
// stays inside it. Longer arrays are fine; their extra rows are not touched.
template <typename A>
bool covers(const A& a, long long n, std::initializer_list<long long> trailing = {}) {
    if (a.ndim() != 1 + trailing.size() || static_cast<long long>(a.shape(0)) < n) return false;
    std::size_t d = 1;
    for (long long want : trailing)
        if (a.shape(d++) != static_cast<std::size_t>(want)) return false;
    return true;
}

// Whether every array of a per-placement sequence covers n rows.
template <typename A>
bool all_cover(const std::vector<A>& arrays, long long n, std::initializer_list<long long> trailing = {}) {
    for (const A& a : arrays)
        if (!covers(a, n, trailing)) return false;
    return true;
}

// Throws the binding's message (function name, colon, what is wrong) unless ok.
inline void require(bool ok, const char* message) {
    if (!ok) throw std::invalid_argument(message);
}

// An extent as the signed count the checks compare with.
template <typename A>
long long rows(const A& a, std::size_t dim = 0) {
    return static_cast<long long>(a.shape(dim));
}

}  // namespace coilfield::bind
