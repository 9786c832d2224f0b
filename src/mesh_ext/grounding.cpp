/*
 * Grounds a CSR matrix. It first flags the fixed nodes; then each thread copies its range of rows.
 * A fixed row becomes a lone diagonal 1, and every other row drops its fixed columns and exact
 * zeros. The ranges are then joined in order.
 */
#include "mesh_ext/grounding.hpp"

#include <stdexcept>
#include <string>
#include <vector>

#include "mesh_ext/parallel.hpp"

namespace coilfield::mesh_ext {

Csr grounded(const std::int32_t* indptr, const std::int32_t* indices, const double* data, std::int64_t n,
             std::int64_t nnz, const std::int32_t* nodes, std::int64_t k, int parts) {
    if (parts < 1) parts = 1;
    check_row_pointer("grounded", indptr, n, nnz);
    // One flag per node. A node listed twice is flagged twice, with no other effect.
    std::vector<std::uint8_t> fixed(n, 0);
    for (std::int64_t q = 0; q < k; ++q) {
        if (nodes[q] < 0 || nodes[q] >= n)
            throw std::invalid_argument("grounded: node " + std::to_string(nodes[q]) + " is outside 0.." +
                                        std::to_string(n - 1));
        fixed[nodes[q]] = 1;
    }
    std::vector<Csr> range(parts);
    in_parts(n, parts, [&](int p, std::int64_t first, std::int64_t last) {
        Csr& out = range[p];
        out.indptr.reserve(last - first);
        // The input rows' entry count bounds what this range keeps: a fixed row keeps one entry in
        // place of at least zero.
        const std::int64_t entries = indptr[last] - indptr[first];
        out.indices.reserve(entries);
        out.data.reserve(entries);
        for (std::int64_t i = first; i < last; ++i) {
            // A fixed row is its diagonal 1 alone, whatever A stored in that row.
            if (fixed[i]) {
                out.indices.push_back(static_cast<std::int32_t>(i));
                out.data.push_back(1.0);
            } else {
                for (std::int32_t e = indptr[i]; e < indptr[i + 1]; ++e) {
                    const std::int32_t j = indices[e];
                    if (j < 0 || j >= n)
                        throw std::invalid_argument("grounded: entry " + std::to_string(e) + " has column " +
                                                    std::to_string(j) + ", outside 0.." + std::to_string(n - 1));
                    // For example, with node 2 fixed, a row with entries in columns 0 and 2 keeps
                    // only column 0. The kept columns stay ascending, as in A.
                    if (!fixed[j] && data[e] != 0.0) {
                        out.indices.push_back(j);
                        out.data.push_back(data[e]);
                    }
                }
            }
            out.indptr.push_back(static_cast<std::int32_t>(out.indices.size()));
        }
    });
    return joined_rows(std::move(range));
}

}  // namespace coilfield::mesh_ext
