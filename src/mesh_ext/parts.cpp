// Union-find over the nodes: each tetrahedron joins its four nodes' sets,
// whose root is always the set's lowest node, so that numbering the roots in
// node order numbers the parts by their lowest node.
#include "mesh_ext/parts.hpp"

#include <atomic>
#include <memory>
#include <numeric>
#include <stdexcept>
#include <string>

#include "mesh_ext/parallel.hpp"

namespace coilfield::mesh_ext {
namespace {

std::int32_t root(std::vector<std::int32_t>& parent, std::int32_t v) {
    while (parent[v] != v) {
        parent[v] = parent[parent[v]];  // path halving
        v = parent[v];
    }
    return v;
}

// Joins the sets of a and b; the root stays the lower node.
void join(std::vector<std::int32_t>& parent, std::int32_t a, std::int32_t b) {
    a = root(parent, a);
    b = root(parent, b);
    if (a < b)
        parent[b] = a;
    else if (b < a)
        parent[a] = b;
}

// A root is the first node of its part in node order; a later node's root
// lies before it and is numbered already.
std::vector<std::int32_t> numbered_parts(std::vector<std::int32_t>& parent) {
    const std::int64_t n = static_cast<std::int64_t>(parent.size());
    std::vector<std::int32_t> label(n);
    std::int32_t parts = 0;
    for (std::int64_t v = 0; v < n; ++v) {
        const std::int32_t r = root(parent, static_cast<std::int32_t>(v));
        label[v] = r == v ? parts++ : label[r];
    }
    return label;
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
    return numbered_parts(parent);
}

std::vector<std::int32_t> matrix_parts(const std::int32_t* indptr, const std::int32_t* indices, std::int64_t n) {
    std::vector<std::int32_t> parent(n);
    std::iota(parent.begin(), parent.end(), 0);
    for (std::int64_t i = 0; i < n; ++i)
        for (std::int32_t e = indptr[i]; e < indptr[i + 1]; ++e) {
            if (indices[e] < 0 || indices[e] >= n)
                throw std::invalid_argument("matrix_parts: entry " + std::to_string(e) + " has column " +
                                            std::to_string(indices[e]) + ", outside 0.." + std::to_string(n - 1));
            join(parent, static_cast<std::int32_t>(i), indices[e]);
        }
    return numbered_parts(parent);
}

std::int64_t first_unused_node(const std::int32_t* tets, std::int64_t m, std::int64_t n_nodes, int parts) {
    // One mark per node that every thread sets (all write the same 1), so
    // the memory does not grow with the threads.
    std::unique_ptr<std::atomic<std::uint8_t>[]> used(new std::atomic<std::uint8_t>[n_nodes]());
    in_parts(4 * m, parts, [&](int, std::int64_t first, std::int64_t last) {
        for (std::int64_t c = first; c < last; ++c) {
            if (tets[c] < 0 || tets[c] >= n_nodes)
                throw std::invalid_argument("first_unused_node: tetrahedron " + std::to_string(c / 4) + " names node " +
                                            std::to_string(tets[c]) + ", outside 0.." + std::to_string(n_nodes - 1));
            used[tets[c]].store(1, std::memory_order_relaxed);
        }
    });
    for (std::int64_t v = 0; v < n_nodes; ++v)
        if (!used[v].load(std::memory_order_relaxed)) return v;
    return -1;
}

}  // namespace coilfield::mesh_ext
