// Union-find over the nodes: each tetrahedron joins its four nodes' sets,
// whose root is always the set's lowest node, so that numbering the roots in
// node order numbers the parts by their lowest node.
#include "mesh_ext/parts.hpp"

#include <numeric>
#include <stdexcept>
#include <string>

namespace coilfield::mesh_ext {
namespace {

std::int32_t root(std::vector<std::int32_t>& parent, std::int32_t v) {
    while (parent[v] != v) {
        parent[v] = parent[parent[v]];  // path halving
        v = parent[v];
    }
    return v;
}

}  // namespace

std::vector<std::int32_t> node_parts(const std::int32_t* tets, std::int64_t m, std::int64_t n_nodes) {
    std::vector<std::int32_t> parent(n_nodes);
    std::iota(parent.begin(), parent.end(), 0);
    for (std::int64_t t = 0; t < m; ++t) {
        for (int k = 0; k < 4; ++k)
            if (tets[4 * t + k] < 0 || tets[4 * t + k] >= n_nodes)
                throw std::invalid_argument("node_parts: tetrahedron " + std::to_string(t) + " names node " +
                                            std::to_string(tets[4 * t + k]) + ", outside 0.." +
                                            std::to_string(n_nodes - 1));
        std::int32_t joined = root(parent, tets[4 * t]);
        for (int k = 1; k < 4; ++k) {
            const std::int32_t other = root(parent, tets[4 * t + k]);
            if (other < joined) {
                parent[joined] = other;
                joined = other;
            } else if (other > joined) {
                parent[other] = joined;
            }
        }
    }
    // A root is the first node of its part in node order; a later node's root
    // lies before it and is numbered already.
    std::vector<std::int32_t> label(n_nodes);
    std::int32_t parts = 0;
    for (std::int64_t v = 0; v < n_nodes; ++v) {
        const std::int32_t r = root(parent, static_cast<std::int32_t>(v));
        label[v] = r == v ? parts++ : label[r];
    }
    return label;
}

}  // namespace coilfield::mesh_ext
