// Orders of integer keys for the driver's mesh preparation.
#pragma once

#include <cstdint>

namespace coilfield::mesh_ext {

// The items 0..m-1 grouped by key, keys ascending and the items of one key in
// ascending order (what a stable sort of the keys gives), by counting:
// order[offsets[k] .. offsets[k + 1]) are the items of key k. order has m
// entries, offsets n_keys + 1. Throws std::invalid_argument naming the first
// key outside 0 .. n_keys - 1.
void stable_order(const std::int32_t* keys, std::int64_t m, std::int32_t n_keys, std::int32_t* order,
                  std::int32_t* offsets);

}  // namespace coilfield::mesh_ext
