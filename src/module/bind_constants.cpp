/*
 * Publishes to Python the placement limit as MAX_STAGE_BLOCK and the supported block widths as the
 * tuple BLOCK_SIZES, built from kBlockSizes in order.
 */
#include "field/placement_pointers.hpp"
#include "module/bindings.hpp"
#include "module/block_sizes.hpp"

namespace coilfield::bind {

namespace nb = nanobind;

void constants(nb::module_& m) {
    m.attr("MAX_STAGE_BLOCK") = kMaxPlacements;
    nb::list sizes;
    for (int k : kBlockSizes) sizes.append(nb::int_(k));
    m.attr("BLOCK_SIZES") = nb::tuple(sizes);
}

}  // namespace coilfield::bind
