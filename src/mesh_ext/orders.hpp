// Orders of integer keys for the driver's mesh checks and preparation.
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>

namespace coilfield::mesh_ext {

// Counting sort of m items by key_of(i) in 0 .. n_keys - 1: writes
// value_of(i) of the items grouped by key, keys ascending and the items of
// one key in ascending order (what a stable sort gives), to
// out[offsets[k] .. offsets[k + 1]) for key k. offsets has n_keys + 1
// entries. Throws std::invalid_argument naming the first key out of range.
template <typename KeyOf, typename ValueOf, typename Value, typename Offset>
void bucket_by_key(KeyOf key_of, ValueOf value_of, std::int64_t m, std::int64_t n_keys, Value* out,
                   Offset* offsets) {
    for (std::int64_t k = 0; k <= n_keys; ++k) offsets[k] = 0;
    for (std::int64_t i = 0; i < m; ++i) {
        const std::int64_t k = key_of(i);
        if (k < 0 || k >= n_keys)
            throw std::invalid_argument("key " + std::to_string(k) + " of item " + std::to_string(i) +
                                        " is outside 0.." + std::to_string(n_keys - 1));
        ++offsets[k + 1];
    }
    for (std::int64_t k = 0; k < n_keys; ++k) offsets[k + 1] += offsets[k];
    // Each key's next free place, filled in item order: the offsets shifted
    // by one key, so that they end where they started.
    for (std::int64_t i = 0; i < m; ++i) out[offsets[key_of(i)]++] = value_of(i);
    for (std::int64_t k = n_keys; k > 0; --k) offsets[k] = offsets[k - 1];
    offsets[0] = 0;
}

// The items 0..m-1 grouped by key, keys ascending and the items of one key in
// ascending order (a stable sort of the keys): order[offsets[k] ..
// offsets[k + 1]) are the items of key k. order has m entries, offsets
// n_keys + 1.
void stable_order(const std::int32_t* keys, std::int64_t m, std::int32_t n_keys, std::int32_t* order,
                  std::int32_t* offsets);

}  // namespace coilfield::mesh_ext
