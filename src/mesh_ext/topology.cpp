// Faces are grouped by their lowest node with a counting sort, then by the
// other two within each group, which is small (the faces around one node):
// no sort of all faces, and the groups come out in lexicographic order. A
// node's distinct neighbours are counted over its tetrahedra with a stamp
// per node; the faces at a node follow from its tetrahedra and boundary
// faces once every face is known to lie on one or two tetrahedra.
#include "mesh_ext/topology.hpp"

#include <algorithm>
#include <stdexcept>
#include <string>
#include <utility>

#include "mesh_ext/orders.hpp"
#include "mesh_ext/parallel.hpp"

namespace coilfield::mesh_ext {
namespace {

// The parity of each row of kTetFaces as a permutation of 0..3.
constexpr int kFaceParity[4] = {-1, 1, -1, 1};

struct SortedFace {
    std::int32_t node[3];  // ascending
    int swaps;             // transpositions that sorted the face's nodes
};

SortedFace sorted_face(const std::int32_t* tets, std::int64_t row) {
    const std::int32_t* tet = tets + 4 * (row / 4);
    const int* local = kTetFaces[row % 4];
    std::int32_t a = tet[local[0]], b = tet[local[1]], c = tet[local[2]];
    const int swaps = (a > b) + (a > c) + (b > c);
    if (a > b) std::swap(a, b);
    if (b > c) std::swap(b, c);
    if (a > b) std::swap(a, b);
    return {{a, b, c}, swaps};
}

// The side of its sorted face that the tetrahedron of a face row lies on:
// +1 or -1 (0 for a flat tetrahedron).
int face_side(const std::int8_t* side, std::int64_t row, int swaps) {
    return side[row / 4] * kFaceParity[row % 4] * (swaps % 2 == 0 ? 1 : -1);
}

// A face row within its lowest node's group: the other two nodes, then the
// row times four plus its side + 1.
struct FaceEntry {
    std::uint64_t upper;
    std::int64_t row_side;
    bool operator<(const FaceEntry& o) const { return upper != o.upper ? upper < o.upper : row_side < o.row_side; }
    std::int64_t row() const { return row_side >> 2; }
    int side() const { return static_cast<int>(row_side & 3) - 1; }
};

// Each node's number of distinct neighbours along the tetrahedra's edges.
std::vector<std::int32_t> neighbour_counts(const std::int32_t* tets, std::int64_t m, std::int64_t n_nodes,
                                           int parts) {
    std::vector<std::int32_t> tets_of(4 * m);
    std::vector<std::int64_t> offsets(n_nodes + 1);
    bucket_by_key([&](std::int64_t c) { return tets[c]; }, [](std::int64_t c) { return static_cast<std::int32_t>(c / 4); },
                  4 * m, n_nodes, tets_of.data(), offsets.data(), parts);
    std::vector<std::int32_t> count(n_nodes, 0);
    in_parts(n_nodes, parts, [&](int, std::int64_t first, std::int64_t last) {
        std::vector<std::int32_t> stamp(n_nodes, -1);
        for (std::int64_t v = first; v < last; ++v) {
            stamp[v] = static_cast<std::int32_t>(v);
            for (std::int64_t i = offsets[v]; i < offsets[v + 1]; ++i)
                for (int k = 0; k < 4; ++k) {
                    const std::int32_t w = tets[4 * static_cast<std::int64_t>(tets_of[i]) + k];
                    if (stamp[w] == v) continue;
                    stamp[w] = static_cast<std::int32_t>(v);
                    ++count[v];
                }
        }
    });
    return count;
}

}  // namespace

FaceTopology face_topology(const std::int32_t* tets, std::int64_t m, const std::int8_t* side,
                           std::int64_t n_nodes, int parts) {
    for (std::int64_t i = 0; i < 4 * m; ++i)
        if (tets[i] < 0 || tets[i] >= n_nodes)
            throw std::invalid_argument("face_topology: tetrahedron " + std::to_string(i / 4) + " names node " +
                                        std::to_string(tets[i]) + ", outside 0.." + std::to_string(n_nodes - 1));
    FaceTopology out;
    const std::int64_t n_rows = 4 * m;

    // Face rows by lowest node, then by the other two nodes within each node.
    std::vector<FaceEntry> entries(n_rows);
    std::vector<std::int64_t> offsets(n_nodes + 1);
    bucket_by_key([&](std::int64_t r) { return sorted_face(tets, r).node[0]; },
                  [&](std::int64_t r) {
                      const SortedFace f = sorted_face(tets, r);
                      return FaceEntry{(static_cast<std::uint64_t>(f.node[1]) << 32) | static_cast<std::uint32_t>(f.node[2]),
                                       4 * r + face_side(side, r, f.swaps) + 1};
                  },
                  n_rows, n_nodes, entries.data(), offsets.data(), parts);
    // Boundary rows: 1 + whether the face is turned inward (its tetrahedron
    // on the positive side); 0 elsewhere.
    std::vector<std::uint8_t> once(n_rows, 0);
    // Per part of the nodes, where its first such face starts in `entries`.
    std::vector<std::int64_t> crowded_at(parts, -1), same_side_at(parts, -1);
    in_parts(n_nodes, parts, [&](int p, std::int64_t first, std::int64_t last) {
        std::int64_t& crowded = crowded_at[p];
        std::int64_t& same_side = same_side_at[p];
        for (std::int64_t a = first; a < last; ++a) {
            FaceEntry* group = entries.data() + offsets[a];
            const std::int64_t size = offsets[a + 1] - offsets[a];
            std::sort(group, group + size);
            for (std::int64_t i = 0, j; i < size; i = j) {
                for (j = i + 1; j < size && group[j].upper == group[i].upper; ++j) {
                }
                if (j - i == 1)
                    once[group[i].row()] = group[i].side() > 0 ? 2 : 1;
                else if (j - i > 2 && crowded < 0)
                    crowded = offsets[a] + i;
                else if (j - i == 2 && same_side < 0 && group[i].side() + group[i + 1].side() != 0)
                    same_side = offsets[a] + i;
            }
        }
    });
    // The first of all: the parts take the nodes in order.
    std::int64_t crowded = -1, same_side = -1;
    for (int p = parts - 1; p >= 0; --p) {
        if (crowded_at[p] >= 0) crowded = crowded_at[p];
        if (same_side_at[p] >= 0) same_side = same_side_at[p];
    }
    const std::int64_t at = crowded >= 0 ? crowded : same_side;
    if (at >= 0) {
        out.kind = crowded >= 0 ? FaceTopology::kCrowded : FaceTopology::kSameSide;
        const SortedFace f = sorted_face(tets, entries[at].row());
        std::copy(f.node, f.node + 3, out.face);
        for (std::int64_t i = at; i < n_rows && entries[i].upper == entries[at].upper; ++i)
            out.rows.push_back(entries[i].row());
        return out;
    }

    // The boundary in face row order, each face turned out of its tetrahedron.
    std::vector<std::int32_t> boundary_faces_at(n_nodes, 0);
    for (std::int64_t r = 0; r < n_rows; ++r) {
        if (!once[r]) continue;
        const SortedFace f = sorted_face(tets, r);
        const bool turn = once[r] == 2;
        out.boundary_rows.push_back(r);
        out.boundary.insert(out.boundary.end(), {f.node[0], f.node[turn ? 2 : 1], f.node[turn ? 1 : 2]});
        for (const std::int32_t v : f.node) ++boundary_faces_at[v];
    }

    // The links: neighbours - faces + tetrahedra at each used node. Every
    // face lies on one or two tetrahedra, so the faces at a node are half of
    // its tetrahedra's three faces there and its boundary faces.
    std::vector<std::int32_t> tets_at(n_nodes, 0);
    for (std::int64_t i = 0; i < n_rows; ++i) ++tets_at[tets[i]];
    const std::vector<std::int32_t> neighbours = neighbour_counts(tets, m, n_nodes, parts);
    for (std::int64_t v = 0; v < n_nodes; ++v) {
        if (tets_at[v] == 0) continue;
        const std::int64_t faces = (3 * static_cast<std::int64_t>(tets_at[v]) + boundary_faces_at[v]) / 2;
        if (neighbours[v] - faces + tets_at[v] != (boundary_faces_at[v] > 0 ? 1 : 2)) {
            out.bad_link_node = v;
            break;
        }
    }
    return out;
}

}  // namespace coilfield::mesh_ext
