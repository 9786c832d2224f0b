// Binding of the multigrid preconditioner object NativeVCycle. Its cycle is
// reached only through the solver, so apply/apply_block are not bound.
#include <stdexcept>

#include "amg/vcycle.hpp"
#include "module/arrays.hpp"
#include "module/bindings.hpp"

namespace coilfield::bind {

// Exposes NativeVCycle with a default constructor. Per the docstrings, set_smoother comes before
// any add_level, add_level is called once per non-coarsest level, set_coarse supplies the dense
// coarsest inverse, and finalize comes before the cycle is applied.
void native_vcycle(nb::module_& m) {
    nb::class_<NativeVCycle>(m, "NativeVCycle")
        .def(nb::init<>())
        .def("set_smoother", &NativeVCycle::set_smoother, nb::arg("degree"), nb::arg("lower_ratio"),
             "Set the Chebyshev degree and the lower end of its interval, as a divisor of the smoother's "
             "spectral upper bound. Must precede the first add_level.")
        .def(
            "add_level",
            [](NativeVCycle& self, I32_1 row_ptr, I32_1 col_idx, F32_1 values, F32_1 dinv, I32_1 p_row_ptr,
               I32_1 p_col_idx, F32_1 p_values, I32_1 r_row_ptr, I32_1 r_col_idx, F32_1 r_values) {
                // The level's sizes come from the arrays themselves. n comes from the fine row
                // offsets, n_coarse from the row offsets of R (one row per coarse unknown), and
                // nnz_p from the values of P.
                const int n = extent(row_ptr, 0) - 1;
                const int nnz = extent(values, 0);
                const int n_coarse = extent(r_row_ptr, 0) - 1;
                const int nnz_p = extent(p_values, 0);
                // R is the transpose of P, so both have the same nonzero count. Only the counts
                // are compared here, not the sparsity patterns.
                if (extent(r_values, 0) != nnz_p) throw std::invalid_argument("R must be the transpose of P");
                // P has one row per fine row, so its offset array must match the fine row_ptr in
                // length, for example 101 entries each for 100 rows.
                if (p_row_ptr.shape(0) != row_ptr.shape(0))
                    throw std::invalid_argument("P must have one row per fine row");
                // The level copies nnz column indices, n scalings and nnz_p
                // indices of P and R: shorter arrays would be read past their end.
                if (extent(col_idx, 0) < nnz)
                    throw std::invalid_argument("NativeVCycle.add_level: col_idx is shorter than values");
                if (extent(dinv, 0) < n)
                    throw std::invalid_argument("NativeVCycle.add_level: dinv is shorter than the level's rows");
                if (extent(p_col_idx, 0) < nnz_p || extent(r_col_idx, 0) < nnz_p)
                    throw std::invalid_argument(
                        "NativeVCycle.add_level: p_col_idx and r_col_idx must be as long as p_values");
                // The raw pointers are handed to add_level together with the counts computed
                // above. The docstring states that the level copies these device arrays into
                // solver-owned buffers.
                self.add_level(n, nnz, n_coarse, nnz_p, row_ptr.data(), col_idx.data(), values.data(), dinv.data(),
                               p_row_ptr.data(), p_col_idx.data(), p_values.data(), r_row_ptr.data(), r_col_idx.data(),
                               r_values.data());
            },
            array_arg("row_ptr"), array_arg("col_idx"), array_arg("values"), array_arg("dinv"), array_arg("p_row_ptr"),
            array_arg("p_col_idx"), array_arg("p_values"), array_arg("r_row_ptr"), array_arg("r_col_idx"),
            array_arg("r_values"),
            "Append one non-coarsest level (fp32 CSR, 1/guard(d), prolongator CSR and its transpose); device arrays "
            "are copied into solver-owned buffers.")
        .def(
            "set_coarse",
            [](NativeVCycle& self, F32_2 ainv) {
                // The coarse inverse is dense and row-major, so it must be square. Its side length
                // is passed as the coarse size along with the data.
                if (ainv.shape(0) != ainv.shape(1)) throw std::invalid_argument("coarse inverse must be square");
                self.set_coarse(extent(ainv, 0), ainv.data());
            },
            array_arg("ainv"), "Set the dense (row-major) inverse of the coarsest matrix.")
        .def("finalize", &NativeVCycle::finalize, "Validate level chain consistency; required before apply.")
        .def("n_levels", &NativeVCycle::n_levels,
             "Number of coarsening levels, excluding the coarsest (dense-inverse) one.");
}

}  // namespace coilfield::bind
