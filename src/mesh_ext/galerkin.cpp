// Each coarse row gathers its aggregate's fine rows into a dense row of
// sums, one per coarse column, stamped with the row that last used it; the
// columns it touched are then sorted and written out. Threads take ranges
// of coarse rows into buffers of their own, joined in row order.
#include "mesh_ext/galerkin.hpp"

#include <algorithm>
#include <stdexcept>
#include <string>

#include "mesh_ext/orders.hpp"
#include "mesh_ext/parallel.hpp"

namespace coilfield::mesh_ext {

Galerkin galerkin_product(const std::int32_t* indptr, const std::int32_t* indices, const double* data,
                          std::int64_t n, std::int64_t nnz, const std::int32_t* aggregates, std::int32_t n_coarse,
                          int parts) {
    if (parts < 1) parts = 1;
    check_row_pointer("galerkin_product", indptr, n, nnz);
    Galerkin g;
    g.members.resize(n);
    g.member_offsets.resize(static_cast<std::size_t>(n_coarse) + 1);
    try {
        bucket_by_key([&](std::int64_t i) { return aggregates[i]; },
                      [](std::int64_t i) { return static_cast<std::int32_t>(i); }, n, n_coarse, g.members.data(),
                      g.member_offsets.data(), parts);
    } catch (const std::invalid_argument& e) {
        throw std::invalid_argument(std::string("galerkin_product: aggregates: ") + e.what());
    }
    const std::int32_t* members = g.members.data();
    const std::int32_t* member_offsets = g.member_offsets.data();
    std::vector<Csr> part(parts);
    in_parts(n_coarse, parts, [&](int p, std::int64_t first, std::int64_t last) {
        Csr& out = part[p];
        out.indptr.reserve(last - first);
        std::vector<double> sums(n_coarse);
        std::vector<std::int32_t> stamp(n_coarse, -1);
        std::vector<std::int32_t> touched;
        for (std::int64_t row = first; row < last; ++row) {
            touched.clear();
            for (std::int32_t m = member_offsets[row]; m < member_offsets[row + 1]; ++m) {
                const std::int32_t j = members[m];
                for (std::int32_t e = indptr[j]; e < indptr[j + 1]; ++e) {
                    const std::int32_t c = indices[e];
                    if (c < 0 || c >= n)
                        throw std::invalid_argument("galerkin_product: entry " + std::to_string(e) + " has column " +
                                                    std::to_string(c) + ", outside 0.." + std::to_string(n - 1));
                    const std::int32_t k = aggregates[c];
                    if (stamp[k] != row) {
                        stamp[k] = static_cast<std::int32_t>(row);
                        sums[k] = 0.0;
                        touched.push_back(k);
                    }
                    sums[k] += data[e];
                }
            }
            std::sort(touched.begin(), touched.end());
            for (const std::int32_t k : touched)
                if (sums[k] != 0.0) {
                    out.indices.push_back(k);
                    out.data.push_back(sums[k]);
                }
            out.indptr.push_back(static_cast<std::int32_t>(out.indices.size()));  // end of the row, in the part
        }
    });
    g.coarse = joined_rows(std::move(part));
    return g;
}

}  // namespace coilfield::mesh_ext
