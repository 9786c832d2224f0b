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

Galerkin galerkin_product(const std::int32_t* indptr, const std::int32_t* indices, const double* data, std::int64_t n,
                          std::int64_t nnz, const std::int32_t* aggregates, std::int32_t n_coarse, int parts) {
    if (parts < 1) parts = 1;
    // The row pointer is validated before any row is read through it.
    check_row_pointer("galerkin_product", indptr, n, nnz);
    Galerkin g;
    g.members.resize(n);
    g.member_offsets.resize(static_cast<std::size_t>(n_coarse) + 1);
    try {
        // The key is the aggregate and the value is the fine row. members then lists each
        // aggregate's rows, with member_offsets as the row pointer. An aggregate out of range is
        // reported under this function's name.
        bucket_by_key([&](std::int64_t i) { return aggregates[i]; },
                      [](std::int64_t i) { return static_cast<std::int32_t>(i); }, n, n_coarse, g.members.data(),
                      g.member_offsets.data(), parts);
    } catch (const std::invalid_argument& e) {
        throw std::invalid_argument(std::string("galerkin_product: aggregates: ") + e.what());
    }
    // Every column is checked once, up front, because the inner loop uses aggregates[indices[e]]
    // as an index without checking it.
    for (std::int64_t e = 0; e < nnz; ++e)
        if (indices[e] < 0 || indices[e] >= n)
            throw std::invalid_argument("galerkin_product: entry " + std::to_string(e) + " has column " +
                                        std::to_string(indices[e]) + ", outside 0.." + std::to_string(n - 1));
    const std::int32_t* members = g.members.data();
    const std::int32_t* member_offsets = g.member_offsets.data();
    std::vector<Csr> part(parts);
    in_parts(n_coarse, parts, [&](int p, std::int64_t first, std::int64_t last) {
        Csr& out = part[p];
        out.indptr.reserve(last - first);
        // Each thread has its own dense sums and stamps over all n_coarse columns. Stamps start at
        // -1, which no row number equals. A column's sum is therefore reset on its first touch in
        // each row, with no clearing of the whole array between rows.
        std::vector<double> sums_of(n_coarse);
        std::vector<std::int32_t> stamp_of(n_coarse, -1), touched_of;
        double* const sums = sums_of.data();
        std::int32_t* const stamp = stamp_of.data();
        for (std::int64_t row = first; row < last; ++row) {
            const std::int32_t stamp_row = static_cast<std::int32_t>(row);
            std::size_t touched = 0;
            for (std::int32_t q = member_offsets[row]; q < member_offsets[row + 1]; ++q) {
                const std::int32_t j = members[q];
                const std::int32_t end = indptr[j + 1];
                // touched + this row's length bounds the distinct columns the row can add. The
                // buffer grows to twice that, so that later rows rarely reallocate. Entries past
                // touched are stale and never read.
                if (touched_of.size() < touched + static_cast<std::size_t>(end - indptr[j]))
                    touched_of.resize(2 * (touched + end - indptr[j]));
                // The pointer is taken after the resize, because resizing may move the buffer.
                std::int32_t* const touched_at = touched_of.data();
                for (std::int32_t e = indptr[j]; e < end; ++e) {
                    const std::int32_t k = aggregates[indices[e]];
                    if (stamp[k] != stamp_row) {
                        stamp[k] = stamp_row;
                        sums[k] = 0.0;
                        touched_at[touched++] = k;
                    }
                    sums[k] += data[e];
                }
            }
            // Only the first touched entries are this row's columns. Sorting them makes the coarse
            // row's columns ascending.
            std::sort(touched_of.begin(), touched_of.begin() + touched);
            for (std::size_t t = 0; t < touched; ++t) {
                const std::int32_t k = touched_of[t];
                // Sums that are exactly zero are dropped: for example, 2.0 and -2.0 from two fine
                // rows.
                if (sums[k] != 0.0) {
                    out.indices.push_back(k);
                    out.data.push_back(sums[k]);
                }
            }
            // Only row ends relative to the range are stored. joined_rows adds the range's entry
            // offset and the leading 0.
            out.indptr.push_back(static_cast<std::int32_t>(out.indices.size()));  // end of the row, in the part
        }
    });
    // The threads' ranges, in order, become one matrix.
    g.coarse = joined_rows(std::move(part));
    return g;
}

}  // namespace coilfield::mesh_ext
