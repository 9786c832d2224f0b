// How the tetrahedra of a mesh meet, for the driver's topology check: its
// faces grouped, the boundary turned outward, and the link of every node.
#pragma once

#include <cstdint>
#include <vector>

namespace coilfield::mesh_ext {

// Face f of tetrahedron t, face row 4 t + f, has the nodes
// kTetFaces[f][0..2] of t; kTetFaces[f][3] is the node opposite.
inline constexpr int kTetFaces[4][4] = {{1, 2, 3, 0}, {0, 2, 3, 1}, {0, 1, 3, 2}, {0, 1, 2, 3}};

struct FaceTopology {
    // What is wrong with the faces, the first case in the faces' order
    // (their node triples, ascending, compared lexicographically):
    // kNone, kCrowded (a face of more than two tetrahedra; any such face
    // wins) or kSameSide (two tetrahedra on the same side of their face).
    enum Kind { kNone = 0, kCrowded = 1, kSameSide = 2 } kind = kNone;
    std::vector<std::int64_t> rows;    // the face rows of that face, ascending
    std::int32_t face[3] = {0, 0, 0};  // its nodes, ascending
    // Without such a face: the face rows of the boundary (faces of one
    // tetrahedron), ascending, and each as its nodes ascending, the second
    // and third swapped where that turns it out of its tetrahedron.
    std::vector<std::int64_t> boundary_rows;
    std::vector<std::int32_t> boundary;  // 3 per boundary face
    // The lowest used node whose link's Euler characteristic (neighbour
    // nodes - faces at the node + tetrahedra at the node) is not 1 on the
    // boundary, 2 inside; -1 when every one is.
    std::int64_t bad_link_node = -1;
};

// tets (m, 4) with nodes in 0..n_nodes-1 (std::invalid_argument otherwise);
// side[t] the sign of tetrahedron t's volume (+1, -1,
// or 0 for a flat one), which orients its faces: the face (a, b, c) sorted
// ascending lies on the side side[t] * parity(kTetFaces[f]) * parity(sorting
// a, b, c), and the sides of the two tetrahedra of an inner face must add up
// to zero; a boundary face is turned inward when its side is positive.
// The work is split over `parts` threads; the result does not depend on it.
FaceTopology face_topology(const std::int32_t* tets, std::int64_t m, const std::int8_t* side, std::int64_t n_nodes,
                           int parts = 1);

}  // namespace coilfield::mesh_ext
