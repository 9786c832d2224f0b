// CSR matrices built by the driver's native helpers, in row ranges on a few
// threads.
#pragma once

#include <algorithm>
#include <cstdint>
#include <utility>
#include <vector>

#include "mesh_ext/parallel.hpp"

namespace coilfield::mesh_ext {

// A CSR matrix, int32 indices and float64 values, columns ascending per row.
// A thread's row range keeps in indptr the end of each of its rows only.
struct Csr {
    std::vector<std::int32_t> indptr;
    std::vector<std::int32_t> indices;
    std::vector<double> data;
};

// The row ranges that threads built, in order, as one matrix: a single
// range's arrays are taken over, several copied in by a thread each.
inline Csr joined_rows(std::vector<Csr>&& ranges) {
    Csr a;
    if (ranges.size() == 1) {
        Csr& only = ranges[0];
        a.indptr.reserve(only.indptr.size() + 1);
        a.indptr.push_back(0);
        a.indptr.insert(a.indptr.end(), only.indptr.begin(), only.indptr.end());
        a.indices = std::move(only.indices);
        a.data = std::move(only.data);
        return a;
    }
    const int parts = static_cast<int>(ranges.size());
    std::vector<std::size_t> row(parts + 1, 0), entry(parts + 1, 0);
    for (int p = 0; p < parts; ++p) {
        row[p + 1] = row[p] + ranges[p].indptr.size();
        entry[p + 1] = entry[p] + ranges[p].indices.size();
    }
    a.indptr.resize(row[parts] + 1);
    a.indices.resize(entry[parts]);
    a.data.resize(entry[parts]);
    in_parts(parts, parts, [&](int p, std::int64_t, std::int64_t) {
        const Csr& r = ranges[p];
        const std::int32_t base = static_cast<std::int32_t>(entry[p]);
        for (std::size_t i = 0; i < r.indptr.size(); ++i) a.indptr[row[p] + 1 + i] = base + r.indptr[i];
        std::copy(r.indices.begin(), r.indices.end(), a.indices.begin() + entry[p]);
        std::copy(r.data.begin(), r.data.end(), a.data.begin() + entry[p]);
    });
    return a;
}

// Throws std::invalid_argument, naming `what`, unless indptr runs from 0 to
// nnz without decreasing over its n rows.
void check_row_pointer(const char* what, const std::int32_t* indptr, std::int64_t n, std::int64_t nnz);

}  // namespace coilfield::mesh_ext
