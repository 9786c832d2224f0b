// Orders of integer keys for the driver's mesh checks and preparation.
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

#include "mesh_ext/parallel.hpp"

namespace coilfield::mesh_ext {

// Counting sort of m items by key_of(i) in 0 .. n_keys - 1: writes
// value_of(i) of the items grouped by key, keys ascending and the items of
// one key in ascending order (what a stable sort gives), to
// out[offsets[k] .. offsets[k + 1]) for key k. offsets has n_keys + 1
// entries. The items are split into `parts` ranges, each counted and
// written by a thread of its own after the earlier ranges' items of the same
// key, so the order is the same for any number of parts. Throws
// std::invalid_argument naming the first key out of range.
template <typename KeyOf, typename ValueOf, typename Value, typename Offset>
void bucket_by_key(KeyOf key_of, ValueOf value_of, std::int64_t m, std::int64_t n_keys, Value* out, Offset* offsets,
                   int parts = 1) {
    // Per part and key: the count, then the next place to write.
    std::vector<std::vector<Offset>> next(parts, std::vector<Offset>(n_keys, 0));
    in_parts(m, parts, [&](int p, std::int64_t begin, std::int64_t end) {
        std::vector<Offset>& count = next[p];
        for (std::int64_t i = begin; i < end; ++i) {
            const std::int64_t k = key_of(i);
            if (k < 0 || k >= n_keys)
                throw std::invalid_argument("key " + std::to_string(k) + " of item " + std::to_string(i) +
                                            " is outside 0.." + std::to_string(n_keys - 1));
            ++count[k];
        }
    });
    Offset running = 0;
    for (std::int64_t k = 0; k < n_keys; ++k) {
        offsets[k] = running;
        for (int p = 0; p < parts; ++p) {
            const Offset count = next[p][k];
            next[p][k] = running;
            running += count;
        }
    }
    offsets[n_keys] = running;
    in_parts(m, parts, [&](int p, std::int64_t begin, std::int64_t end) {
        std::vector<Offset>& place = next[p];
        for (std::int64_t i = begin; i < end; ++i) out[place[key_of(i)]++] = value_of(i);
    });
}

// The items 0..m-1 grouped by key, keys ascending and the items of one key in
// ascending order (a stable sort of the keys): order[offsets[k] ..
// offsets[k + 1]) are the items of key k. order has m entries, offsets
// n_keys + 1. On `parts` threads; the result does not depend on it.
void stable_order(const std::int32_t* keys, std::int64_t m, std::int32_t n_keys, std::int32_t* order,
                  std::int32_t* offsets, int parts = 1);

// out[t] = the tetrahedron tets[order[t]] (m rows of 4 nodes) with each node
// i renamed new_index[i], for t in 0 .. m - 1: the tetrahedra of a new
// layout, on `parts` threads. Throws std::invalid_argument naming the first
// entry of order outside 0 .. m - 1 or node outside 0 .. n_nodes - 1.
void renumbered_tets(const std::int32_t* tets, std::int64_t m, const std::int32_t* order, const std::int32_t* new_index,
                     std::int64_t n_nodes, std::int32_t* out, int parts = 1);

}  // namespace coilfield::mesh_ext
