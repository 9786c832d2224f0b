#include "mesh_ext/orders.hpp"

#include <algorithm>
#include <stdexcept>
#include <string>

namespace coilfield::mesh_ext {

void stable_order(const std::int32_t* keys, std::int64_t m, std::int32_t n_keys, std::int32_t* order,
                  std::int32_t* offsets) {
    std::fill(offsets, offsets + n_keys + 1, 0);
    for (std::int64_t i = 0; i < m; ++i) {
        const std::int32_t k = keys[i];
        if (k < 0 || k >= n_keys)
            throw std::invalid_argument("stable_order: key " + std::to_string(k) + " of item " + std::to_string(i) +
                                        " is outside 0.." + std::to_string(n_keys - 1));
        ++offsets[k + 1];
    }
    for (std::int32_t k = 0; k < n_keys; ++k) offsets[k + 1] += offsets[k];
    // Each key's next free place, filled in item order: the offsets shifted
    // by one key, so that they end where they started.
    for (std::int64_t i = 0; i < m; ++i) order[offsets[keys[i]]++] = static_cast<std::int32_t>(i);
    for (std::int32_t k = n_keys; k > 0; --k) offsets[k] = offsets[k - 1];
    offsets[0] = 0;
}

}  // namespace coilfield::mesh_ext
