// coilfield._mesh_ext: host helpers of the Python driver's mesh checks and
// preparation, on NumPy arrays, in the host and CUDA builds alike. They do
// on the CPU what NumPy would do with several passes and temporaries.
#include <nanobind/nanobind.h>
#include <nanobind/ndarray.h>

#include <cstdint>
#include <utility>
#include <vector>

#include "mesh_ext/coincident.hpp"
#include "mesh_ext/flat_tets.hpp"
#include "mesh_ext/orders.hpp"

namespace nb = nanobind;

namespace {

template <typename T, typename Shape>
using HostArray = nb::ndarray<T, Shape, nb::c_contig, nb::device::cpu>;
using I32_1 = HostArray<const std::int32_t, nb::shape<-1>>;
using I32_N4 = HostArray<const std::int32_t, nb::shape<-1, 4>>;
using F64_N3 = HostArray<const double, nb::shape<-1, 3>>;

// A NumPy array that takes over a vector's memory.
template <typename T>
nb::ndarray<nb::numpy, T, nb::ndim<1>> to_numpy(std::vector<T>&& values) {
    auto* owned = new std::vector<T>(std::move(values));
    nb::capsule owner(owned, [](void* p) noexcept { delete static_cast<std::vector<T>*>(p); });
    return nb::ndarray<nb::numpy, T, nb::ndim<1>>(owned->data(), {owned->size()}, owner);
}

template <typename T>
nb::ndarray<nb::numpy, T, nb::ndim<1>> new_array(std::size_t size) {
    return to_numpy(std::vector<T>(size));
}

}  // namespace

NB_MODULE(_mesh_ext, m) {
    m.def(
        "stable_order",
        [](I32_1 keys, std::int32_t n_keys) {
            if (n_keys < 0) throw std::invalid_argument("stable_order: n_keys must not be negative");
            auto order = new_array<std::int32_t>(keys.shape(0));
            auto offsets = new_array<std::int32_t>(static_cast<std::size_t>(n_keys) + 1);
            {
                nb::gil_scoped_release unlocked;
                coilfield::mesh_ext::stable_order(keys.data(), static_cast<std::int64_t>(keys.shape(0)), n_keys,
                                                  order.data(), offsets.data());
            }
            return nb::make_tuple(order, offsets);
        },
        nb::arg("keys").noconvert(), nb::arg("n_keys"),
        "(order, offsets) int32: the items grouped by key in 0..n_keys-1, keys ascending, each key's items in "
        "ascending order (a stable sort of the keys); order[offsets[k]:offsets[k + 1]] are key k's items.");
    m.def(
        "flat_tets",
        [](F64_N3 nodes, I32_N4 tets, double rtol) {
            std::vector<std::int64_t> flat;
            {
                nb::gil_scoped_release unlocked;
                flat = coilfield::mesh_ext::flat_tets(nodes.data(), static_cast<std::int64_t>(nodes.shape(0)),
                                                      tets.data(), static_cast<std::int64_t>(tets.shape(0)), rtol);
            }
            return to_numpy(std::move(flat));
        },
        nb::arg("nodes").noconvert(), nb::arg("tets").noconvert(), nb::arg("rtol"),
        "Indices (int64, ascending) of the tetrahedra with |6 V| <= rtol * L^3, L the longest edge.");
    m.def(
        "first_close_pair",
        [](F64_N3 nodes, double radius) {
            std::pair<std::int64_t, std::int64_t> pair;
            {
                nb::gil_scoped_release unlocked;
                pair = coilfield::mesh_ext::first_close_pair(nodes.data(), static_cast<std::int64_t>(nodes.shape(0)),
                                                             radius);
            }
            return pair.first < 0 ? nb::none() : nb::object(nb::make_tuple(pair.first, pair.second));
        },
        nb::arg("nodes").noconvert(), nb::arg("radius"),
        "The lexicographically first pair (i, j), i < j, of nodes at most radius apart, or None.");
}
