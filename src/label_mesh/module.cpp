// coilfield._label_mesh_ext: tetrahedra from a label volume (CGAL's 3D mesh
// generator). A module of its own, so that the light helpers of _mesh_ext
// stay free of CGAL and its build time.
#include <nanobind/nanobind.h>
#include <nanobind/ndarray.h>

#include <nanobind/stl/optional.h>
#include <nanobind/stl/vector.h>

#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include "label_mesh/label_mesh.hpp"

namespace nb = nanobind;
using namespace nb::literals;

namespace {

namespace lm = coilfield::label_mesh;

// Volume<T> is a read-only, three-dimensional, C-contiguous CPU array. Because the binding marks
// labels and edge_map noconvert, nanobind does not convert an array of another dtype or layout
// into this type. EdgeMap is the float32 case.
template <typename T>
using Volume = nb::ndarray<const T, nb::ndim<3>, nb::c_contig, nb::device::cpu>;
using EdgeMap = Volume<float>;

// A NumPy array of `columns` values per row that takes over a vector's memory.
template <typename T>
nb::ndarray<nb::numpy, T> to_numpy(std::vector<T>&& values, std::size_t columns) {
    // The vector is moved to the heap so that its buffer outlives this call. The capsule's deleter
    // frees it once the NumPy array that owns it is collected. With columns == 1 the array is
    // one-dimensional. Otherwise it has size / columns rows: for example, 12 node coordinates with
    // columns 3 give shape (4, 3).
    auto* owned = new std::vector<T>(std::move(values));
    nb::capsule owner(owned, [](void* p) noexcept { delete static_cast<std::vector<T>*>(p); });
    if (columns == 1) return nb::ndarray<nb::numpy, T>(owned->data(), {owned->size()}, owner);
    return nb::ndarray<nb::numpy, T>(owned->data(), {owned->size() / columns, columns}, owner);
}

// Checks the arguments, packs them into lm::LabelVolume and lm::Criteria, and runs lm::mesh_labels
// with the GIL released. It returns the mesh's nodes, tets and labels as NumPy arrays that take
// over its vectors.
template <typename T>
nb::tuple mesh_labels(Volume<T> labels, std::vector<double> spacing, std::vector<double> cell_sizes,
                      std::vector<double> facet_sizes, double facet_angle, double facet_distance,
                      double radius_edge_ratio, double relative_error, bool lloyd, bool odt, bool perturb, bool exude,
                      double perturb_bound, double exude_bound, unsigned seed, std::optional<EdgeMap> edge_map,
                      double cell_factor, double facet_factor) {
    // The binding accepts a list of any length, so the length is checked here before spacing[0..2]
    // is read.
    if (spacing.size() != 3) throw std::invalid_argument("spacing needs three voxel sizes");
    // The volume gets the array's data pointer, its shape along axes 0, 1 and 2, and the voxel
    // sizes in that same axis order.
    lm::LabelVolume<T> volume{labels.data(),
                              {labels.shape(0), labels.shape(1), labels.shape(2)},
                              {spacing[0], spacing[1], spacing[2]}};
    lm::Criteria criteria;
    // The edge map is read per voxel of the label grid, so all three of its axes must equal the
    // labels'. When edge_map is None, criteria.edge_map keeps whatever Criteria starts it as.
    if (edge_map) {
        for (int a = 0; a < 3; ++a)
            if (edge_map->shape(a) != labels.shape(a))
                throw std::invalid_argument("edge_map must have the label volume's shape");
        criteria.edge_map = edge_map->data();
    }
    criteria.cell_factor = cell_factor;
    criteria.facet_factor = facet_factor;
    criteria.facet_angle = facet_angle;
    criteria.facet_distance = facet_distance;
    criteria.radius_edge_ratio = radius_edge_ratio;
    // One size per label value 0..k. The vectors are moved, because the argument copies are not
    // used again.
    criteria.cell_sizes = std::move(cell_sizes);
    criteria.facet_sizes = std::move(facet_sizes);
    criteria.relative_error = relative_error;
    criteria.lloyd = lloyd;
    criteria.odt = odt;
    criteria.perturb = perturb;
    criteria.exude = exude;
    criteria.perturb_bound = perturb_bound;
    criteria.exude_bound = exude_bound;
    criteria.seed = seed;
    // mesh is declared outside the block so that the result survives the release scope.
    lm::LabelMesh mesh;
    {
        // Only the meshing runs without the GIL. The NumPy buffers it reads stay alive through the
        // function's arguments, and other Python threads can run meanwhile.
        nb::gil_scoped_release unlocked;
        mesh = lm::mesh_labels(volume, criteria);
    }
    // Three columns give nodes (n, 3), four give tets (m, 4), and one gives labels (m,).
    return nb::make_tuple(to_numpy(std::move(mesh.nodes), 3), to_numpy(std::move(mesh.tets), 4),
                          to_numpy(std::move(mesh.labels), 1));
}

// Registers one overload of mesh_labels for label type T, with the Python defaults. Since labels
// is noconvert, nanobind picks the overload whose T matches the array's dtype.
template <typename T>
void bind(nb::module_& m) {
    m.def("mesh_labels", &mesh_labels<T>, "labels"_a.noconvert(), "spacing"_a, "cell_sizes"_a, "facet_sizes"_a,
          "facet_angle"_a = 30.0, "facet_distance"_a, "radius_edge_ratio"_a = 3.0, "relative_error"_a = 1e-6,
          "lloyd"_a = false, "odt"_a = false, "perturb"_a = true, "exude"_a = true, "perturb_bound"_a = 0.0,
          "exude_bound"_a = 0.0, "seed"_a = 0u, "edge_map"_a.noconvert() = nb::none(), "cell_factor"_a = 1.0,
          "facet_factor"_a = 1.0);
}

}  // namespace

NB_MODULE(_label_mesh_ext, m) {
    m.doc() =
        "Tetrahedra from a label volume with CGAL's 3D mesh generator.\n\n"
        "mesh_labels(labels, spacing, cell_sizes, facet_sizes, facet_angle, facet_distance, radius_edge_ratio,\n"
        "            relative_error, lloyd, odt, perturb, exude, perturb_bound, exude_bound, seed,\n"
        "            edge_map, cell_factor, facet_factor) -> (nodes, tets, labels)\n\n"
        "labels       C-contiguous (n0, n1, n2) uint8, uint16 or int32: 0 outside, 1..k the tissues\n"
        "spacing      the voxel sizes along the three axes (mm)\n"
        "cell_sizes   largest tetrahedron circumradius per label value 0..k (mm; entry 0 unused)\n"
        "facet_sizes  largest boundary Delaunay-ball radius per label value (mm; a patch between two\n"
        "             tissues takes the smaller)\n"
        "nodes (n, 3) float64 in mm along the array's axes from voxel (0, 0, 0)'s centre, tets (m, 4)\n"
        "int32 positively oriented in those coordinates, labels (m,) int32 the label of each tetrahedron.\n"
        "edge_map     None, or float32 edge lengths (mm) per voxel, the labels' shape: a tetrahedron's\n"
        "             bound is then also at most cell_factor times the map at the voxel nearest its\n"
        "             circumcentre, a boundary triangle's facet_factor times the map near its ball's centre\n"
        "perturb_bound, exude_bound: the smallest dihedral angle (degrees) perturbation and exudation\n"
        "aim for, 0 as high as they can. The same input gives the same mesh (seeded, the optimisers\n"
        "without time limits); the GIL is released while meshing.";
    // Three overloads are registered under one name. An array of any other dtype, int64 for
    // example, matches none of them and nanobind raises a TypeError.
    bind<std::uint8_t>(m);
    bind<std::uint16_t>(m);
    bind<std::int32_t>(m);
}
