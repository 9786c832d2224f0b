#include "mesh_ext/orders.hpp"

namespace coilfield::mesh_ext {

void stable_order(const std::int32_t* keys, std::int64_t m, std::int32_t n_keys, std::int32_t* order,
                  std::int32_t* offsets, int parts) {
    try {
        bucket_by_key([&](std::int64_t i) { return keys[i]; },
                      [](std::int64_t i) { return static_cast<std::int32_t>(i); }, m, n_keys, order, offsets,
                      parts);
    } catch (const std::invalid_argument& e) {
        throw std::invalid_argument(std::string("stable_order: ") + e.what());
    }
}

}  // namespace coilfield::mesh_ext
