// Binding of the solver object PcgAmgSolver.
#include <nanobind/stl/optional.h>
#include <nanobind/stl/pair.h>
#include <nanobind/stl/tuple.h>

#include <climits>
#include <optional>
#include <stdexcept>

#include "amg/vcycle.hpp"
#include "module/arrays.hpp"
#include "module/bindings.hpp"
#include "solver/pcg_solver.hpp"

namespace coilfield::bind {

namespace {

bool has_rows(const F64_1& v, int n) { return v.shape(0) == static_cast<std::size_t>(n); }
bool is_n_by_k(const F64_2& a, int n, std::size_t k) {
    return a.shape(0) == static_cast<std::size_t>(n) && a.shape(1) == k;
}

}  // namespace

void pcg_amg_solver(nb::module_& m) {
    nb::class_<PcgAmgSolver>(m, "PcgAmgSolver")
        .def(
            "__init__",
            [](PcgAmgSolver* self, I32_1 row_ptr, I32_1 col_idx, F64_1 values) {
                // Both counts as 32-bit signed integers, as the object keeps them.
                const int n = static_cast<int>(static_cast<std::int64_t>(row_ptr.shape(0)) - 1);
                const int nnz = static_cast<int>(values.shape(0));
                new (self) PcgAmgSolver(n, nnz, row_ptr.data(), col_idx.data(),
                                        static_cast<std::int64_t>(col_idx.shape(0)), values.data());
            },
            array_arg("row_ptr"), array_arg("col_idx"), array_arg("values"))
        .def(
            "update_values",
            [](PcgAmgSolver& self, F64_1 values, StreamHandle stream) {
                if (values.shape(0) != static_cast<std::size_t>(self.nonzeros()))
                    throw std::invalid_argument("values must have one entry per nonzero");
                self.update_values(values.data(), as_stream(stream));
            },
            array_arg("values"), nb::arg("stream"))
        .def(
            "solve_mixed",
            [](PcgAmgSolver& self, NativeVCycle& preconditioner, F64_1 b, F64_1 x, double tolerance, int max_iters,
               StreamHandle stream, std::optional<F64_1> x0) {
                const int n = self.rows();
                if (!has_rows(b, n) || !has_rows(x, n) || (x0 && !has_rows(*x0, n)))
                    throw std::invalid_argument("b, x and x0 must have one entry per row");
                return self.solve_mixed(preconditioner, b.data(), x.data(), tolerance, max_iters, as_stream(stream),
                                        data_or_null<const double>(x0));
            },
            nb::arg("preconditioner"), array_arg("b"), array_arg("x"), nb::arg("tolerance"), nb::arg("max_iters"),
            nb::arg("stream"), array_arg("x0") = nb::none())
        .def(
            "solve_mixed_block",
            [](PcgAmgSolver& self, NativeVCycle& preconditioner, F64_2 B, F64_2 X, double tolerance, int max_iters,
               StreamHandle stream, std::optional<F64_2> X0) {
                const int n = self.rows();
                const std::size_t k = B.shape(1);
                if (!is_n_by_k(B, n, k) || !is_n_by_k(X, n, k) || (X0 && !is_n_by_k(*X0, n, k)))
                    throw std::invalid_argument("B, X and X0 must all be (n, k)");
                // A width beyond int would wrap to a small, seemingly valid one.
                if (k > static_cast<std::size_t>(INT_MAX))
                    throw std::invalid_argument("block CG supports k in {1, 2, 4, 8}");
                const BlockSolveResult r =
                    self.solve_mixed_block(preconditioner, static_cast<int>(k), B.data(), X.data(), tolerance,
                                           max_iters, as_stream(stream), data_or_null<const double>(X0));
                return std::make_tuple(r.iterations, r.rel, r.iters);
            },
            nb::arg("preconditioner"), array_arg("B"), array_arg("X"), nb::arg("tolerance"), nb::arg("max_iters"),
            nb::arg("stream"), array_arg("X0") = nb::none(),
            "Lockstep k-RHS mixed-precision PCG over row-major (n, k) operands; returns (block iterations, "
            "per-column relative residuals, per-column iteration counts). A column freezes once its own residual "
            "meets tolerance, so it stops where it would have solved alone. k in {1, 2, 4, 8}.");
}

}  // namespace coilfield::bind
