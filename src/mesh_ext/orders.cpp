/*
 * Wraps bucket_by_key as a stable order of item indices, and builds the tetrahedra of a new layout
 * by picking rows through order and renaming their nodes through new_index. Both split work with
 * in_parts, which rethrows the first failing part's exception.
 */
#include "mesh_ext/orders.hpp"

namespace coilfield::mesh_ext {

void stable_order(const std::int32_t* keys, std::int64_t m, std::int32_t n_keys, std::int32_t* order,
                  std::int32_t* offsets, int parts) {
    try {
        // Each item's value is its own index, so order lists item numbers: keys {1,0,1} give order
        // {1,0,2} and offsets {0,1,3}.
        bucket_by_key([&](std::int64_t i) { return keys[i]; },
                      [](std::int64_t i) { return static_cast<std::int32_t>(i); }, m, n_keys, order, offsets, parts);
    } catch (const std::invalid_argument& e) {
        // The same message, prefixed so the caller sees which function rejected the key.
        throw std::invalid_argument(std::string("stable_order: ") + e.what());
    }
}

void renumbered_tets(const std::int32_t* tets, std::int64_t m, const std::int32_t* order, const std::int32_t* new_index,
                     std::int64_t n_nodes, std::int32_t* out, int parts) {
    in_parts(m, parts, [&](int, std::int64_t first, std::int64_t last) {
        for (std::int64_t t = first; t < last; ++t) {
            // Widened to 64 bits so that 4 * from cannot overflow int32 for large m.
            const std::int64_t from = order[t];
            if (from < 0 || from >= m)
                throw std::invalid_argument("renumbered_tets: order[" + std::to_string(t) +
                                            "] = " + std::to_string(from) + " is outside 0.." + std::to_string(m - 1));
            for (int k = 0; k < 4; ++k) {
                const std::int32_t v = tets[4 * from + k];
                if (v < 0 || v >= n_nodes)
                    throw std::invalid_argument("renumbered_tets: tetrahedron " + std::to_string(from) +
                                                " names node " + std::to_string(v) + ", outside 0.." +
                                                std::to_string(n_nodes - 1));
                // Row t of out comes from row order[t]: order {2,0,1} puts tetrahedron 2 first.
                out[4 * t + k] = new_index[v];
            }
        }
    });
}

}  // namespace coilfield::mesh_ext
