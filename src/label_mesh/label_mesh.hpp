// Tetrahedra from a label volume: CGAL's 3D mesh generator on a labelled
// image domain. The driver (coilfield.heads.labels) reads the file, maps its
// labels to tissue indices 1..n (0 outside) and places the result in scanner
// space; this part only meshes an array.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace coilfield::label_mesh {

// The label volume: `labels` holds dims[0] x dims[1] x dims[2] values in C
// order (the last axis fastest), `spacing` the voxel size along each axis (mm).
template <typename Label>
struct LabelVolume {
    const Label* labels;
    std::array<std::size_t, 3> dims;
    std::array<double, 3> spacing;
};

// What makes an element good enough; lengths in mm.
//   facet_angle        smallest angle of a boundary triangle (degrees)
//   facet_distance     largest distance between a boundary triangle and the labelled boundary it stands for
//   radius_edge_ratio  largest ratio of a tetrahedron's circumradius to its shortest edge
//   cell_sizes         largest circumradius of a tetrahedron, per tissue index (0 for outside, unused)
//   facet_sizes        largest radius of a boundary triangle's surface Delaunay ball, per tissue index; a
//                      triangle between two tissues takes the smaller of theirs, one on the outer boundary
//                      its tissue's
//   edge_map           null, or an edge length (mm) per voxel of the volume: then a tetrahedron's bound is also at
//                      most cell_factor times the map at the voxel nearest its circumcentre, a boundary triangle's
//                      facet_factor times the map at the voxel nearest its ball's centre
//   relative_error     how closely a boundary point is located, relative to the volume's diagonal
//   lloyd, odt         global optimisers (slow; off by default in the driver)
//   perturb, exude     sliver removal (on by default in the driver)
//   perturb_bound,     the smallest dihedral angle (degrees) each aims for; 0: as high as it can raise it
//   exude_bound
//   seed               the seed of the random choices the mesher makes
struct Criteria {
    double facet_angle = 30.0;
    double facet_distance = 0.5;
    double radius_edge_ratio = 3.0;
    std::vector<double> cell_sizes;
    std::vector<double> facet_sizes;
    const float* edge_map = nullptr;
    double cell_factor = 1.0;
    double facet_factor = 1.0;
    double relative_error = 1e-6;
    bool lloyd = false;
    bool odt = false;
    bool perturb = true;
    bool exude = true;
    double perturb_bound = 0.0;
    double exude_bound = 0.0;
    unsigned seed = 0;
};

// The mesh: nodes (3 per node, mm along the volume's axes from the centre of
// voxel (0, 0, 0)), tetrahedra (4 node indices each, positively oriented in
// those coordinates) and the tissue index of each tetrahedron.
struct LabelMesh {
    std::vector<double> nodes;
    std::vector<std::int32_t> tets;
    std::vector<std::int32_t> labels;
};

// Meshes every nonzero label of the volume; throws std::invalid_argument for
// bad criteria and std::runtime_error when the mesher makes no tetrahedron.
LabelMesh mesh_labels(const LabelVolume<std::uint8_t>& volume, const Criteria& criteria);
LabelMesh mesh_labels(const LabelVolume<std::uint16_t>& volume, const Criteria& criteria);
LabelMesh mesh_labels(const LabelVolume<std::int32_t>& volume, const Criteria& criteria);

}  // namespace coilfield::label_mesh
