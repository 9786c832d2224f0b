// coilfield._mesh_ext: host helpers of the Python driver's mesh checks,
// mesh preparation and result handling, on NumPy arrays, in the host and
// CUDA builds alike. They do on the CPU what NumPy would do with several
// passes and temporaries, or on one core.
#include <nanobind/nanobind.h>
#include <nanobind/ndarray.h>

#include <nanobind/stl/optional.h>
#include <nanobind/stl/tuple.h>

#include <cstdint>
#include <optional>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "mesh_ext/coincident.hpp"
#include "mesh_ext/flat_tets.hpp"
#include "mesh_ext/float32.hpp"
#include "mesh_ext/galerkin.hpp"
#include "mesh_ext/gather.hpp"
#include "mesh_ext/grounding.hpp"
#include "mesh_ext/morton.hpp"
#include "mesh_ext/orders.hpp"
#include "mesh_ext/parts.hpp"
#include "mesh_ext/slots.hpp"
#include "mesh_ext/topology.hpp"

namespace nb = nanobind;

namespace {

// HostArray: a C-contiguous CPU array of one dtype and fixed shape. The aliases are the dtypes and
// shapes the helpers accept; since they are bound noconvert, other arrays are not converted to
// fit. AnyHost accepts any dtype and shape.
template <typename T, typename Shape>
using HostArray = nb::ndarray<T, Shape, nb::c_contig, nb::device::cpu>;
using I32_1 = HostArray<const std::int32_t, nb::shape<-1>>;
using I32_N4 = HostArray<const std::int32_t, nb::shape<-1, 4>>;
using F64_N3 = HostArray<const double, nb::shape<-1, 3>>;
using I8_1 = HostArray<const std::int8_t, nb::shape<-1>>;
using F64_1 = HostArray<const double, nb::shape<-1>>;
using F64_1_Out = HostArray<double, nb::shape<-1>>;
using AnyHost = nb::ndarray<nb::c_contig, nb::device::cpu>;

// A NumPy array that takes over a vector's memory.
template <typename T>
nb::ndarray<nb::numpy, T, nb::ndim<1>> to_numpy(std::vector<T>&& values) {
    // The vector is moved to the heap, and the capsule deletes it once the NumPy array that uses
    // its buffer is collected.
    auto* owned = new std::vector<T>(std::move(values));
    nb::capsule owner(owned, [](void* p) noexcept { delete static_cast<std::vector<T>*>(p); });
    return nb::ndarray<nb::numpy, T, nb::ndim<1>>(owned->data(), {owned->size()}, owner);
}

// A new NumPy array of `rows` x `columns` values, not set: for a helper
// that writes every one of them.
template <typename T, std::size_t Dims>
nb::ndarray<nb::numpy, T, nb::ndim<Dims>> unset_array(std::size_t rows, std::size_t columns = 1) {
    // The buffer is allocated with new[], so the capsule frees it with delete[]. Dims chooses at
    // compile time between a (rows,) and a (rows, columns) array.
    T* values = new T[rows * columns];
    nb::capsule owner(values, [](void* p) noexcept { delete[] static_cast<T*>(p); });
    if constexpr (Dims == 1)
        return nb::ndarray<nb::numpy, T, nb::ndim<1>>(values, {rows}, owner);
    else
        return nb::ndarray<nb::numpy, T, nb::ndim<2>>(values, {rows, columns}, owner);
}

// The same with `columns` values per row: a (size / columns, columns) array.
template <typename T>
nb::ndarray<nb::numpy, T, nb::ndim<2>> to_numpy_rows(std::vector<T>&& values, std::size_t columns) {
    // For example, 9 boundary values with columns 3 give a (3, 3) array.
    auto* owned = new std::vector<T>(std::move(values));
    nb::capsule owner(owned, [](void* p) noexcept { delete static_cast<std::vector<T>*>(p); });
    return nb::ndarray<nb::numpy, T, nb::ndim<2>>(owned->data(), {owned->size() / columns, columns}, owner);
}

// (indptr, indices, data) of a matrix the helpers built.
nb::tuple csr_arrays(coilfield::mesh_ext::Csr&& a) {
    // The three vectors of the matrix become three NumPy arrays without copying.
    return nb::make_tuple(to_numpy(std::move(a.indptr)), to_numpy(std::move(a.indices)), to_numpy(std::move(a.data)));
}

// The CSR arrays of an n x n matrix: one row pointer entry more than n, as
// many values as columns.
void check_csr(const char* what, const I32_1& indptr, const I32_1& indices, const F64_1* data) {
    // A non-empty indptr makes n = len(indptr) - 1 at least 0. data is nullptr for a pattern
    // alone, as in matrix_parts. The row pointer's values are checked later by check_row_pointer.
    if (indptr.shape(0) < 1) throw std::invalid_argument(std::string(what) + ": indptr must not be empty");
    if (data && indices.shape(0) != data->shape(0))
        throw std::invalid_argument(std::string(what) + ": indices and data must have the same length");
}

// A helper runs on `threads` threads, at least one.
void check_threads(const char* what, int threads) {
    // Every helper taking threads checks it here, before any work or allocation.
    if (threads < 1) throw std::invalid_argument(std::string(what) + ": threads must be at least 1");
}

}  // namespace

NB_MODULE(_mesh_ext, m) {
    m.def(
        "stable_order",
        [](I32_1 keys, std::int32_t n_keys, int threads) {
            // n_keys sets the size of offsets, so a negative value is rejected before it is used
            // as a size.
            if (n_keys < 0) throw std::invalid_argument("stable_order: n_keys must not be negative");
            check_threads("stable_order", threads);
            // The outputs are allocated while the GIL is held, and stable_order fills them after
            // the GIL is released. offsets has n_keys + 1 entries, so key k's items lie between
            // offsets[k] and offsets[k + 1].
            auto order = unset_array<std::int32_t, 1>(keys.shape(0));
            auto offsets = unset_array<std::int32_t, 1>(static_cast<std::size_t>(n_keys) + 1);
            {
                nb::gil_scoped_release unlocked;
                coilfield::mesh_ext::stable_order(keys.data(), static_cast<std::int64_t>(keys.shape(0)), n_keys,
                                                  order.data(), offsets.data(), threads);
            }
            // The two arrays already hold the results that stable_order wrote into them.
            return nb::make_tuple(order, offsets);
        },
        nb::arg("keys").noconvert(), nb::arg("n_keys"), nb::arg("threads") = 1,
        "(order, offsets) int32: the items grouped by key in 0..n_keys-1, keys ascending, each key's items in "
        "ascending order (a stable sort of the keys); order[offsets[k]:offsets[k + 1]] are key k's items. On "
        "`threads` threads (the result is the same for any number).");
    m.def(
        "flat_tets",
        [](F64_N3 nodes, I32_N4 tets, double rtol, std::optional<F64_1_Out> six_volumes, int threads) {
            // six_volumes is written at one entry per tetrahedron, so its length must equal the
            // number of tets.
            if (six_volumes && six_volumes->shape(0) != tets.shape(0))
                throw std::invalid_argument("flat_tets: six_volumes must have one entry per tetrahedron");
            check_threads("flat_tets", threads);
            std::vector<std::int64_t> flat;
            {
                nb::gil_scoped_release unlocked;
                // With no six_volumes, nullptr tells flat_tets to skip storing the triple
                // products.
                flat = coilfield::mesh_ext::flat_tets(nodes.data(), static_cast<std::int64_t>(nodes.shape(0)),
                                                      tets.data(), static_cast<std::int64_t>(tets.shape(0)), rtol,
                                                      six_volumes ? six_volumes->data() : nullptr, threads);
            }
            return to_numpy(std::move(flat));
        },
        nb::arg("nodes").noconvert(), nb::arg("tets").noconvert(), nb::arg("rtol"),
        nb::arg("six_volumes").noconvert() = nb::none(), nb::arg("threads") = 1,
        "Indices (int64, ascending) of the tetrahedra with |6 V| <= rtol * L^3, L the longest edge; six_volumes, "
        "if given, receives each one's signed triple product (p1 - p0) x (p2 - p0) . (p3 - p0). On `threads` "
        "threads (the result is the same for any number).");
    m.def(
        "first_close_pair",
        [](F64_N3 nodes, double radius, int threads) {
            check_threads("first_close_pair", threads);
            // The pair is set while the GIL is released and turned into Python objects only
            // afterwards.
            std::pair<std::int64_t, std::int64_t> pair;
            {
                nb::gil_scoped_release unlocked;
                pair = coilfield::mesh_ext::first_close_pair(nodes.data(), static_cast<std::int64_t>(nodes.shape(0)),
                                                             radius, threads);
            }
            // (-1, -1) means no pair and becomes None. Wrapping the tuple in nb::object gives both
            // branches one type.
            return pair.first < 0 ? nb::none() : nb::object(nb::make_tuple(pair.first, pair.second));
        },
        nb::arg("nodes").noconvert(), nb::arg("radius"), nb::arg("threads") = 1,
        "The lexicographically first pair (i, j), i < j, of nodes at most radius apart, or None; on `threads` "
        "threads (the result is the same for any number).");
    m.def(
        "node_parts",
        [](I32_N4 tets, std::int64_t n_nodes) {
            std::vector<std::int32_t> label;
            {
                nb::gil_scoped_release unlocked;
                // The number of nodes comes from the caller, because a node of no tetrahedron
                // still gets a part.
                label = coilfield::mesh_ext::node_parts(tets.data(), static_cast<std::int64_t>(tets.shape(0)), n_nodes);
            }
            return to_numpy(std::move(label));
        },
        nb::arg("tets").noconvert(), nb::arg("n_nodes"),
        "The part (int32) of every node, tetrahedra that share a node being connected, parts numbered in the order "
        "of their lowest node; a node of no tetrahedron is a part of its own.");
    m.def(
        "recovery_slots",
        [](I32_N4 tets, I32_1 rank, std::int32_t n_ranks, std::int64_t n_nodes, int threads,
           std::optional<std::tuple<I32_1, I32_1, I32_1, I32_1>> incidence) {
            // rank is one tissue rank per tetrahedron, so its length must match tets.
            if (rank.shape(0) != tets.shape(0))
                throw std::invalid_argument("recovery_slots: rank must have one entry per tetrahedron");
            check_threads("recovery_slots", threads);
            std::optional<coilfield::mesh_ext::Incidence> known;
            if (incidence) {
                const auto& [node_ptr, node_idx, adj_ptr, adj_idx] = *incidence;
                const std::size_t rows = static_cast<std::size_t>(n_nodes) + 1;
                // The short-circuit checks adj_ptr's length before its last entry is read, and
                // that entry is the length adj_idx must have. For example, n_nodes = 5 needs
                // 6-entry row pointers and 4m corner indices.
                if (node_ptr.shape(0) != rows || adj_ptr.shape(0) != rows || node_idx.shape(0) != 4 * tets.shape(0) ||
                    adj_idx.shape(0) != static_cast<std::size_t>(adj_ptr.data()[rows - 1]))
                    throw std::invalid_argument(
                        "recovery_slots: incidence must be (node2corner ptr, idx, pattern ptr, idx) of tets, "
                        "n_nodes + 1 rows each");
                // Incidence holds only the arrays' data pointers. The tuple's arrays stay alive
                // for the whole call.
                known =
                    coilfield::mesh_ext::Incidence{node_ptr.data(), node_idx.data(), adj_ptr.data(), adj_idx.data()};
            }
            coilfield::mesh_ext::RecoverySlots s;
            {
                nb::gil_scoped_release unlocked;
                // Without incidence, nullptr makes recovery_slots derive the incidence from tets
                // itself.
                s = coilfield::mesh_ext::recovery_slots(tets.data(), rank.data(),
                                                        static_cast<std::int64_t>(tets.shape(0)), n_ranks, n_nodes,
                                                        threads, known ? &*known : nullptr);
            }
            // Each of the eight vectors becomes its own int32 array, in the order the docstring
            // lists.
            return nb::make_tuple(to_numpy(std::move(s.slot_node)), to_numpy(std::move(s.slot_rank)),
                                  to_numpy(std::move(s.ptr)), to_numpy(std::move(s.idx)),
                                  to_numpy(std::move(s.slot_of_corner)), to_numpy(std::move(s.r1_ptr)),
                                  to_numpy(std::move(s.r1_idx)), to_numpy(std::move(s.neighbour)));
        },
        nb::arg("tets").noconvert(), nb::arg("rank").noconvert(), nb::arg("n_ranks"), nb::arg("n_nodes"),
        nb::arg("threads") = 1, nb::arg("incidence") = nb::none(),
        "(slot_node, slot_rank, ptr, idx, slot_of_corner, r1_ptr, r1_idx, neighbour) int32: one recovery slot per "
        "(node, tissue rank) pair of the corners, by node then rank; the slot-to-corner CSR (corners ascending) and "
        "each corner's slot; the first rings (the distinct nodes of each slot's tetrahedra, ascending) and the slot "
        "of each ring node in the slot's tissue. On `threads` threads (the result is the same for any number). "
        "incidence, if given, is what a prepared mesh knows of tets: (node2corner_ptr, node2corner_idx, indptr, "
        "indices) with n_nodes + 1 rows, used instead of sorting the corners and gathering single-tissue rings.");
    m.def(
        "face_topology",
        [](I32_N4 tets, I8_1 side, std::int64_t n_nodes, int threads) {
            // side is one int8 sign per tetrahedron, so its length must match tets.
            if (side.shape(0) != tets.shape(0))
                throw std::invalid_argument("face_topology: side must have one entry per tetrahedron");
            check_threads("face_topology", threads);
            coilfield::mesh_ext::FaceTopology t;
            {
                nb::gil_scoped_release unlocked;
                t = coilfield::mesh_ext::face_topology(tets.data(), static_cast<std::int64_t>(tets.shape(0)),
                                                       side.data(), n_nodes, threads);
            }
            // t.face is a fixed three-entry array, copied into a vector so that to_numpy can take
            // it over.
            std::vector<std::int32_t> face(t.face, t.face + 3);
            // kind goes to Python as a plain int. boundary becomes a (faces, 3) array.
            return nb::make_tuple(static_cast<int>(t.kind), to_numpy(std::move(t.rows)), to_numpy(std::move(face)),
                                  to_numpy(std::move(t.boundary_rows)), to_numpy_rows(std::move(t.boundary), 3),
                                  t.bad_link_node);
        },
        nb::arg("tets").noconvert(), nb::arg("side").noconvert(), nb::arg("n_nodes"), nb::arg("threads") = 1,
        "(kind, rows, face, boundary_rows, boundary, bad_link_node): how the faces of the tetrahedra meet, on "
        "`threads` threads (the result is the same for any number). kind 1: "
        "a face of more than two tetrahedra, 2: two tetrahedra on one side of their face (the first such face "
        "(nodes ascending) and its face rows 4 t + f); else 0 with the boundary faces' rows, the faces turned out of "
        "their tetrahedra (side: the sign of each one's volume) and the lowest used node whose tetrahedra do not "
        "form a ball or half-ball (-1 if none).");
    m.def(
        "gather_rows",
        [](AnyHost src, I32_1 index, AnyHost out, int threads) {
            // out must match src in dtype and number of dimensions.
            if (src.ndim() < 1 || out.ndim() != src.ndim() || out.dtype() != src.dtype())
                throw std::invalid_argument("gather_rows: out must have src's dtype and number of dimensions");
            // A row's byte width is the item size times every trailing dimension. For example, (n,
            // 3) float64 gives 8 * 3 = 24 bytes.
            std::size_t row_bytes = src.itemsize();
            for (std::size_t d = 1; d < src.ndim(); ++d) {
                if (out.shape(d) != src.shape(d))
                    throw std::invalid_argument("gather_rows: out's rows must have src's shape");
                row_bytes *= src.shape(d);
            }
            // One out row is written per index, so out's first dimension must equal index's
            // length.
            if (out.shape(0) != index.shape(0))
                throw std::invalid_argument("gather_rows: out must have one row per index");
            check_threads("gather_rows", threads);
            // The guard stays in force to the end of the lambda. Nothing after it touches Python,
            // and gather_rows writes straight into out's buffer.
            nb::gil_scoped_release unlocked;
            coilfield::mesh_ext::gather_rows(static_cast<const std::byte*>(src.data()),
                                             static_cast<std::int64_t>(src.shape(0)), row_bytes, index.data(),
                                             static_cast<std::int64_t>(index.shape(0)),
                                             static_cast<std::byte*>(out.data()), threads);
        },
        nb::arg("src").noconvert(), nb::arg("index").noconvert(), nb::arg("out").noconvert(), nb::arg("threads") = 1,
        "out[i] = src[index[i]] (rows, any dtype; out of src's dtype and row shape, one row per index) on "
        "`threads` threads.");
    m.def(
        "galerkin_product",
        [](I32_1 indptr, I32_1 indices, F64_1 data, I32_1 aggregates, std::int32_t n_coarse, int threads) {
            // n comes from aggregates, one entry per fine row. indptr must then have n + 1
            // entries.
            const std::int64_t n = static_cast<std::int64_t>(aggregates.shape(0));
            check_csr("galerkin_product", indptr, indices, &data);
            if (indptr.shape(0) != static_cast<std::size_t>(n) + 1)
                throw std::invalid_argument("galerkin_product: indptr must have one entry more than aggregates");
            // At least one coarse row is needed. The coarse row pointer has n_coarse + 1 entries.
            if (n_coarse < 1) throw std::invalid_argument("galerkin_product: n_coarse must be at least 1");
            check_threads("galerkin_product", threads);
            coilfield::mesh_ext::Galerkin g;
            {
                nb::gil_scoped_release unlocked;
                // nnz is the length of indices; check_csr has already matched data to it.
                g = coilfield::mesh_ext::galerkin_product(indptr.data(), indices.data(), data.data(), n,
                                                          static_cast<std::int64_t>(indices.shape(0)),
                                                          aggregates.data(), n_coarse, threads);
            }
            // R goes first, as (row pointer, columns); A's coarse matrix follows as a nested
            // (indptr, indices, data) tuple.
            return nb::make_tuple(to_numpy(std::move(g.member_offsets)), to_numpy(std::move(g.members)),
                                  csr_arrays(std::move(g.coarse)));
        },
        nb::arg("indptr").noconvert(), nb::arg("indices").noconvert(), nb::arg("data").noconvert(),
        nb::arg("aggregates").noconvert(), nb::arg("n_coarse"), nb::arg("threads") = 1,
        "(r_indptr, r_indices, (indptr, indices, data)): the restriction R = P^T of the prolongator P[i, "
        "aggregates[i]] = 1 (int32 CSR pattern, the rows of each aggregate ascending) and the Galerkin product "
        "R A P of the CSR matrix A (indptr, indices, data; float64, columns ascending per row) as a CSR matrix "
        "with columns ascending, the same bits as SciPy's product R.astype(float64) @ (A P) with its indices "
        "sorted, on `threads` threads (the result is the same for any number).");
    m.def(
        "grounded",
        [](I32_1 indptr, I32_1 indices, F64_1 data, I32_1 nodes, int threads) {
            // n is taken from indptr here. check_csr's non-empty rule keeps n = len(indptr) - 1 at
            // 0 or more.
            check_csr("grounded", indptr, indices, &data);
            check_threads("grounded", threads);
            coilfield::mesh_ext::Csr a;
            {
                nb::gil_scoped_release unlocked;
                // nodes is checked against n inside grounded, which rejects any node outside
                // 0..n-1.
                a = coilfield::mesh_ext::grounded(indptr.data(), indices.data(), data.data(),
                                                  static_cast<std::int64_t>(indptr.shape(0)) - 1,
                                                  static_cast<std::int64_t>(indices.shape(0)), nodes.data(),
                                                  static_cast<std::int64_t>(nodes.shape(0)), threads);
            }
            return csr_arrays(std::move(a));
        },
        nb::arg("indptr").noconvert(), nb::arg("indices").noconvert(), nb::arg("data").noconvert(),
        nb::arg("nodes").noconvert(), nb::arg("threads") = 1,
        "(indptr, indices, data): the square CSR matrix (columns ascending per row) with the rows and columns of "
        "`nodes` replaced by the identity's and its entries that are exactly zero left out, on `threads` threads "
        "(the result is the same for any number).");
    m.def(
        "matrix_parts",
        [](I32_1 indptr, I32_1 indices) {
            check_csr("matrix_parts", indptr, indices, nullptr);
            // check_csr has made indptr non-empty, so n is 0 or more.
            const std::int64_t n = static_cast<std::int64_t>(indptr.shape(0)) - 1;
            std::vector<std::int32_t> label;
            {
                nb::gil_scoped_release unlocked;
                // The row pointer is validated before matrix_parts walks the rows. If it throws,
                // the guard takes the GIL back as the exception leaves the block.
                coilfield::mesh_ext::check_row_pointer("matrix_parts", indptr.data(), n,
                                                       static_cast<std::int64_t>(indices.shape(0)));
                label = coilfield::mesh_ext::matrix_parts(indptr.data(), indices.data(), n);
            }
            return to_numpy(std::move(label));
        },
        nb::arg("indptr").noconvert(), nb::arg("indices").noconvert(),
        "The connected part (int32) of every row of a square CSR pattern's undirected graph (every stored entry, "
        "zero or not, an edge), parts numbered in the order of their lowest row.");
    m.def(
        "morton_order",
        [](F64_N3 nodes, int threads) {
            check_threads("morton_order", threads);
            std::vector<std::int32_t> order;
            {
                nb::gil_scoped_release unlocked;
                // order maps each new position to an input node index, one entry per node.
                order =
                    coilfield::mesh_ext::morton_order(nodes.data(), static_cast<std::int64_t>(nodes.shape(0)), threads);
            }
            return to_numpy(std::move(order));
        },
        nb::arg("nodes").noconvert(), nb::arg("threads") = 1,
        "The node permutation (new -> input index, int32) of the Morton layout of finite (n, 3) float64 nodes "
        "(see coilfield.mesh.morton_order), on `threads` threads (the result is the same for any number).");
    m.def(
        "renumbered_tets",
        [](I32_N4 tets, I32_1 order, I32_1 new_index, int threads) {
            // order picks one input tetrahedron per output row, so it must match tets in length.
            if (order.shape(0) != tets.shape(0))
                throw std::invalid_argument("renumbered_tets: order must have one entry per tetrahedron");
            check_threads("renumbered_tets", threads);
            // A (m, 4) array that renumbered_tets fills entirely. new_index's length goes with it,
            // for checking the node indices.
            auto out = unset_array<std::int32_t, 2>(tets.shape(0), 4);
            {
                nb::gil_scoped_release unlocked;
                coilfield::mesh_ext::renumbered_tets(tets.data(), static_cast<std::int64_t>(tets.shape(0)),
                                                     order.data(), new_index.data(),
                                                     static_cast<std::int64_t>(new_index.shape(0)), out.data(),
                                                     threads);
            }
            return out;
        },
        nb::arg("tets").noconvert(), nb::arg("order").noconvert(), nb::arg("new_index").noconvert(),
        nb::arg("threads") = 1,
        "new_index[tets[order]] (int32, (m, 4)): the tetrahedra in a new order with their nodes renamed, on "
        "`threads` threads (the result is the same for any number).");
    m.def(
        "to_float32",
        [](AnyHost src, int threads) {
            // The values are read as doubles, so only float64 is accepted. C-contiguity comes from
            // AnyHost.
            if (src.dtype() != nb::dtype<double>())
                throw std::invalid_argument("to_float32: src must be a float64 array");
            check_threads("to_float32", threads);
            std::size_t count = 1;
            std::vector<std::size_t> shape(src.ndim());
            // count is the product of all dimensions, and shape copies them for the result. A 0-d
            // array gives count 1 and an empty shape.
            for (std::size_t d = 0; d < src.ndim(); ++d) count *= shape[d] = src.shape(d);
            // The buffer is allocated and handed to its capsule before the GIL is released. An
            // exception from this point on still frees it through the capsule.
            float* values = new float[count];
            nb::capsule owner(values, [](void* p) noexcept { delete[] static_cast<float*>(p); });
            {
                nb::gil_scoped_release unlocked;
                coilfield::mesh_ext::to_float32(static_cast<const double*>(src.data()),
                                                static_cast<std::int64_t>(count), values, threads);
            }
            // The new array has src's shape, with the default C-contiguous layout matching the
            // order in which values were written.
            return nb::ndarray<nb::numpy, float>(values, src.ndim(), shape.data(), owner);
        },
        nb::arg("src").noconvert(), nb::arg("threads") = 1,
        "A new float32 array of src's shape (float64, C-contiguous), each value rounded as astype(float32) rounds "
        "it, on `threads` threads.");
    m.def(
        "first_unused_node",
        [](I32_N4 tets, std::int64_t n_nodes, int threads) {
            check_threads("first_unused_node", threads);
            // The guard is still in force at the return. It takes the GIL back as the lambda
            // exits, before nanobind converts the int64 result.
            nb::gil_scoped_release unlocked;
            return coilfield::mesh_ext::first_unused_node(tets.data(), static_cast<std::int64_t>(tets.shape(0)),
                                                          n_nodes, threads);
        },
        nb::arg("tets").noconvert(), nb::arg("n_nodes"), nb::arg("threads") = 1,
        "The lowest node of 0..n_nodes-1 that no tetrahedron names, or -1; on `threads` threads.");
}
