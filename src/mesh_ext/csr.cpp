/*
 * Checks a CSR row pointer before the helpers index rows with it: it must start at 0, end at nnz
 * and never decrease.
 */
#include "mesh_ext/csr.hpp"

#include <stdexcept>
#include <string>

namespace coilfield::mesh_ext {

void check_row_pointer(const char* what, const std::int32_t* indptr, std::int64_t n, std::int64_t nnz) {
    // indptr needs n + 1 entries. With n = 0 only indptr[0] is read, and it must equal both 0 and
    // nnz.
    if (indptr[0] != 0 || indptr[n] != nnz)
        throw std::invalid_argument(std::string(what) + ": the row pointer must run from 0 to " + std::to_string(nnz));
    for (std::int64_t i = 0; i < n; ++i)
        if (indptr[i + 1] < indptr[i])
            throw std::invalid_argument(std::string(what) + ": the row pointer decreases at row " + std::to_string(i));
}

}  // namespace coilfield::mesh_ext
