// CGAL's Delaunay refinement on a labelled image domain: the domain answers
// "which label is at this point" by labelled trilinear interpolation of the
// voxels, so every tetrahedron lies in one label and the interfaces between
// labels are triangulated once, shared by the tetrahedra on both sides.
#include "label_mesh/label_mesh.hpp"

#include <CGAL/Exact_predicates_inexact_constructions_kernel.h>
#include <CGAL/ImageIO.h>
#include <CGAL/Image_3.h>
#include <CGAL/Labeled_mesh_domain_3.h>
#include <CGAL/Mesh_3/initialize_triangulation_from_labeled_image.h>
#include <CGAL/Mesh_complex_3_in_triangulation_3.h>
#include <CGAL/Mesh_criteria_3.h>
#include <CGAL/Mesh_triangulation_3.h>
#include <CGAL/Random.h>
#include <CGAL/assertions_behaviour.h>
#include <CGAL/refine_mesh_3.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <iostream>
#include <limits>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <unordered_map>
#include <utility>

namespace coilfield::label_mesh {
namespace {

using Kernel = CGAL::Exact_predicates_inexact_constructions_kernel;
using Domain = CGAL::Labeled_mesh_domain_3<Kernel>;
// One thread: the sequential mesher's result depends on its input alone.
using Triangulation = CGAL::Mesh_triangulation_3<Domain, CGAL::Default, CGAL::Sequential_tag>::type;
using Complex = CGAL::Mesh_complex_3_in_triangulation_3<Triangulation>;
using MeshCriteria = CGAL::Mesh_criteria_3<Triangulation>;

// A size bound per tissue, as CGAL's sizing fields take it: a tetrahedron
// (dimension 3) gets its tissue's bound, a boundary triangle (dimension 2)
// the smaller bound of the two sides of its surface patch; with a map of
// edge lengths per voxel, at most `factor` times the map at the voxel
// nearest the point.
class LabelSizes {
public:
    using FT = Kernel::FT;
    using Point_3 = Kernel::Point_3;
    using Index = Domain::Index;

    LabelSizes(const std::vector<double>& sizes, const float* map, std::array<std::size_t, 3> dims,
               std::array<double, 3> spacing, double factor)
        : sizes_(sizes),
          smallest_(*std::min_element(sizes.begin(), sizes.end())),
          map_(map),
          dims_(dims),
          spacing_(spacing),
          factor_(factor) {}

    FT operator()(const Point_3& p, int dimension, const Index& index) const {
        double size = smallest_;
        if (dimension == 3) {
            if (const auto* label = boost::get<Domain::Subdomain_index>(&index)) size = of(*label);
        } else if (dimension == 2) {
            if (const auto* patch = boost::get<Domain::Surface_patch_index>(&index))
                size = std::min(of(patch->first), of(patch->second));
        }
        if (map_ != nullptr) size = std::min(size, factor_ * mapped(p));
        return size;
    }

private:
    // Outside (0) bounds nothing: a patch on the outer boundary takes its tissue's size.
    double of(int label) const {
        if (label <= 0 || static_cast<std::size_t>(label) >= sizes_.size())
            return std::numeric_limits<double>::infinity();
        return sizes_[static_cast<std::size_t>(label)];
    }

    // The map at the voxel nearest p; the image's (x, y, z) are the array's axes 2, 1, 0.
    double mapped(const Point_3& p) const {
        const double at[3] = {CGAL::to_double(p.z()), CGAL::to_double(p.y()), CGAL::to_double(p.x())};
        std::size_t flat = 0;
        for (int a = 0; a < 3; ++a) {
            const double i = std::round(at[a] / spacing_[a]);
            const double last = static_cast<double>(dims_[a] - 1);
            flat = flat * dims_[a] + static_cast<std::size_t>(std::clamp(i, 0.0, last));
        }
        return map_[flat];
    }

    std::vector<double> sizes_;
    double smallest_;
    const float* map_;
    std::array<std::size_t, 3> dims_;
    std::array<double, 3> spacing_;
    double factor_;
};

// The last warning CGAL gave on this thread.
thread_local std::string last_warning;

void keep_warning(const char*, const char* expression, const char*, int, const char* message) {
    last_warning = message != nullptr && *message != '\0' ? message : (expression != nullptr ? expression : "");
    const auto start = last_warning.find_first_not_of(" \n");
    last_warning = start == std::string::npos ? std::string() : last_warning.substr(start);
}

// While it lives: CGAL's warnings kept in `last_warning` instead of printed,
// and std::cout (where CGAL's initialisation reports) discarded. Both are
// process-wide: output another thread writes to std::cout meanwhile is lost.
class QuietCgal {
public:
    QuietCgal() : handler_(CGAL::set_warning_handler(keep_warning)), cout_(std::cout.rdbuf(nullptr)) {
        last_warning.clear();
    }
    ~QuietCgal() {
        CGAL::set_warning_handler(handler_);
        std::cout.rdbuf(cout_);
    }
    QuietCgal(const QuietCgal&) = delete;
    QuietCgal& operator=(const QuietCgal&) = delete;

private:
    CGAL::Failure_function handler_;
    std::streambuf* cout_;
};

template <typename Label>
constexpr SIGN sign_of() {
    return std::is_signed<Label>::value ? SGN_SIGNED : SGN_UNSIGNED;
}

// A CGAL image of the volume: ImageIO's x runs fastest, so the C-ordered
// array's last axis is the image's x and its first the image's z.
template <typename Label>
CGAL::Image_3 image_of(const LabelVolume<Label>& v) {
    _image* im = _createImage(v.dims[2], v.dims[1], v.dims[0], 1, v.spacing[2], v.spacing[1], v.spacing[0],
                              sizeof(Label), WK_FIXED, sign_of<Label>());
    if (im == nullptr || im->data == nullptr) throw std::bad_alloc();
    std::memcpy(im->data, v.labels, v.dims[0] * v.dims[1] * v.dims[2] * sizeof(Label));
    return CGAL::Image_3(im);
}

void check(const char* what, double value, bool ok) {
    if (!(std::isfinite(value) && ok)) throw std::invalid_argument(std::string(what) + " is out of range");
}

void check_criteria(const Criteria& c) {
    check("facet_angle", c.facet_angle, c.facet_angle > 0 && c.facet_angle <= 30);
    check("facet_distance", c.facet_distance, c.facet_distance > 0);
    check("radius_edge_ratio", c.radius_edge_ratio, c.radius_edge_ratio >= 2);
    check("relative_error", c.relative_error, c.relative_error > 0 && c.relative_error < 1);
    check("cell_factor", c.cell_factor, c.cell_factor > 0);
    check("facet_factor", c.facet_factor, c.facet_factor > 0);
    check("perturb_bound", c.perturb_bound, c.perturb_bound >= 0 && c.perturb_bound < 90);
    check("exude_bound", c.exude_bound, c.exude_bound >= 0 && c.exude_bound < 90);
    if (c.cell_sizes.size() < 2 || c.facet_sizes.size() != c.cell_sizes.size())
        throw std::invalid_argument("cell_sizes and facet_sizes need one size per tissue index, 0 included");
    for (std::size_t k = 1; k < c.cell_sizes.size(); ++k) {
        check("cell_sizes", c.cell_sizes[k], c.cell_sizes[k] > 0);
        check("facet_sizes", c.facet_sizes[k], c.facet_sizes[k] > 0);
    }
}

template <typename Label>
LabelMesh mesh(const LabelVolume<Label>& volume, const Criteria& c) {
    check_criteria(c);
    for (int a = 0; a < 3; ++a) {
        if (volume.dims[a] < 2) throw std::invalid_argument("the volume needs at least 2 voxels along each axis");
        check("spacing", volume.spacing[a], volume.spacing[a] > 0);
    }
    namespace params = CGAL::parameters;
    CGAL::Image_3 image = image_of(volume);
    // The mesher draws random numbers from the domain's generator and from
    // CGAL's default one (initial rays, the sliver perturber's moves);
    // both are seeded here, so the same volume and criteria give the same
    // mesh on every run and machine.
    CGAL::Random domain_random(c.seed);
    CGAL::get_default_random() = CGAL::Random(c.seed);
    Domain domain = Domain::create_labeled_image_mesh_domain(image, params::relative_error_bound = c.relative_error,
                                                             params::p_rng = &domain_random);
    LabelSizes facet_size(c.facet_sizes, c.edge_map, volume.dims, volume.spacing, c.facet_factor);
    LabelSizes cell_size(c.cell_sizes, c.edge_map, volume.dims, volume.spacing, c.cell_factor);
    MeshCriteria criteria(params::facet_angle = c.facet_angle, params::facet_size = facet_size,
                          params::facet_distance = c.facet_distance,
                          params::cell_radius_edge_ratio = c.radius_edge_ratio, params::cell_size = cell_size);
    Complex complex;
    {
        // CGAL's warnings and the initialisation's progress lines would go to
        // the process's stderr and stdout; the last warning is kept for the
        // error that follows it.
        const QuietCgal quiet;
        // Initial points: from every connected piece of every label, rays to
        // the piece's boundary (CGAL's default shoots from the volume's centre
        // only, and finds nothing when that is outside between pieces).
        ::initialize_triangulation_from_labeled_image(complex, domain, image, criteria, Label());
        // Unless told otherwise, refine_mesh_3 stops perturbation and
        // exudation once each has run as long as the refinement took, which
        // makes the mesh depend on the machine's speed and load. A time limit
        // of 0 is none: they run until no tetrahedron is below the sliver
        // bound or none can be improved.
        CGAL::refine_mesh_3(complex, domain, criteria,
                            c.lloyd ? params::lloyd(params::time_limit = 0.0) : params::no_lloyd(),
                            c.odt ? params::odt(params::time_limit = 0.0) : params::no_odt(),
                            c.perturb
                                ? params::perturb(params::time_limit = 0.0, params::sliver_bound = c.perturb_bound)
                                : params::no_perturb(),
                            c.exude ? params::exude(params::time_limit = 0.0, params::sliver_bound = c.exude_bound)
                                    : params::no_exude());
    }

    LabelMesh out;
    out.tets.reserve(4 * complex.number_of_cells_in_complex());
    out.labels.reserve(complex.number_of_cells_in_complex());
    std::unordered_map<const void*, std::int32_t> number;
    const auto& tr = complex.triangulation();
    for (auto c = complex.cells_in_complex_begin(); c != complex.cells_in_complex_end(); ++c) {
        std::int32_t corner[4];
        for (int i = 0; i < 4; ++i) {
            const auto v = c->vertex(i);
            auto [at, added] = number.emplace(&*v, static_cast<std::int32_t>(number.size()));
            if (added) {
                const auto p = tr.point(v);
                // Back from the image's (x, y, z) to the array's axes (z, y, x).
                out.nodes.insert(out.nodes.end(),
                                 {CGAL::to_double(p.z()), CGAL::to_double(p.y()), CGAL::to_double(p.x())});
            }
            corner[i] = at->second;
        }
        // CGAL's cells are positively oriented in (x, y, z); the swap of the
        // first and last axis mirrors them, and swapping two corners turns
        // them back.
        out.tets.insert(out.tets.end(), {corner[1], corner[0], corner[2], corner[3]});
        out.labels.push_back(static_cast<std::int32_t>(complex.subdomain_index(c)));
    }
    if (out.labels.empty())
        throw std::runtime_error("the mesher made no tetrahedra" +
                                 (last_warning.empty() ? std::string() : " (" + last_warning + ")"));
    return out;
}

}  // namespace

LabelMesh mesh_labels(const LabelVolume<std::uint8_t>& volume, const Criteria& criteria) {
    return mesh(volume, criteria);
}
LabelMesh mesh_labels(const LabelVolume<std::uint16_t>& volume, const Criteria& criteria) {
    return mesh(volume, criteria);
}
LabelMesh mesh_labels(const LabelVolume<std::int32_t>& volume, const Criteria& criteria) {
    return mesh(volume, criteria);
}

}  // namespace coilfield::label_mesh
