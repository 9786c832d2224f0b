// Binding of the pairwise aggregation.
#include <stdexcept>

#include "amg/aggregate.hpp"
#include "module/arrays.hpp"
#include "module/bindings.hpp"

namespace coilfield::bind {

// Registers select_size4 on the module. The lambda takes the row count from the CSR offsets and
// checks the other arrays against it before it calls the native aggregation.
void select_size4(nb::module_& m) {
    m.def(
        "select_size4",
        [](I32_1 row_ptr, I32_1 col_idx, F32_1 values, I32_1 aggregates, StreamHandle stream) {
            // A CSR row_ptr holds one offset per row plus a closing one. So a row_ptr of 5 entries
            // gives n = 4 rows, and aggregates must then have 4 entries.
            const int n = extent(row_ptr, 0) - 1;
            if (extent(aggregates, 0) != n) throw std::invalid_argument("aggregates must have one entry per row");
            if (extent(values, 0) != extent(col_idx, 0))
                throw std::invalid_argument("col_idx and values must have one entry per nonzero");
            // The nonzero count passed on is the length of values, which the check above ties to
            // the length of col_idx.
            return coilfield::select_size4(n, extent(values, 0), row_ptr.data(), col_idx.data(), values.data(),
                                           aggregates.data(), as_stream(stream));
        },
        array_arg("row_ptr"), array_arg("col_idx"), array_arg("values"), array_arg("aggregates"), nb::arg("stream") = 0,
        "Unsmoothed pairwise aggregation into aggregates of up to four rows. Fills `aggregates` with a "
        "surjective row -> aggregate map and returns the aggregate count. Synchronises the stream.");
}

}  // namespace coilfield::bind
