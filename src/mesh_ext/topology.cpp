// One pass over the nodes, each with its tetrahedra (a counting sort of the
// corners, no sort of all faces): a tetrahedron hands each face to the
// face's lowest node, where a small hash table on the other two nodes
// brings equal faces together (and a sort puts them in lexicographic order
// where a fault must be named); the node's distinct neighbours are counted
// with a stamp per node on the way. The faces at a node follow from
// its tetrahedra and boundary faces once every face is known to lie on one
// or two tetrahedra.
#include "mesh_ext/topology.hpp"

#include <algorithm>
#include <limits>
#include <memory>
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

// Face f of the tetrahedron with the nodes tet[0..3].
SortedFace sorted_face(const std::int32_t* tet, int f) {
    const int* local = kTetFaces[f];
    std::int32_t a = tet[local[0]], b = tet[local[1]], c = tet[local[2]];
    const int swaps = (a > b) + (a > c) + (b > c);
    if (a > b) std::swap(a, b);
    if (b > c) std::swap(b, c);
    if (a > b) std::swap(a, b);
    return {{a, b, c}, swaps};
}

// The side of its sorted face that face f of a tetrahedron on side
// tet_side (the sign of its volume) lies on: +1 or -1 (0 for a flat
// tetrahedron).
int face_side(int tet_side, int f, int swaps) { return tet_side * kFaceParity[f] * (swaps % 2 == 0 ? 1 : -1); }

// A corner of a tetrahedron with a copy of the tetrahedron's nodes and side,
// so that the pass over a node's tetrahedra reads them in order instead of
// from all over the arrays of tetrahedra (4 m < 2^31: the tetrahedron times
// four plus its side + 1 fits an int32).
struct TetAt {
    std::int32_t node[4];
    std::int32_t tet_side;
    std::int64_t tet() const { return tet_side >> 2; }
    int side() const { return (tet_side & 3) - 1; }
};

// A face row within its lowest node's group: the other two nodes, then the
// row times four plus its side + 1.
struct FaceEntry {
    std::uint64_t upper;
    std::int64_t row_side;
    bool operator<(const FaceEntry& o) const { return upper != o.upper ? upper < o.upper : row_side < o.row_side; }
    std::int64_t row() const { return row_side >> 2; }
    int side() const { return static_cast<int>(row_side & 3) - 1; }
};

// The faces of one node's group grouped by their other two nodes, by open
// addressing: each distinct face's count and its first two entries in the
// group. A thread keeps one table; a slot is in use while its stamp is the
// group's node, so a new group needs no clearing.
class FaceTable {
public:
    struct Slot {
        std::uint64_t upper;
        std::int64_t stamp = -1;
        int count, first, second;
    };

    // Groups the entries of node a's group; then slots() are the distinct
    // faces, in order of their first entries.
    void group(const std::vector<FaceEntry>& entries, std::int64_t a) {
        int bits = 4;
        while ((std::size_t{1} << bits) < 2 * entries.size()) ++bits;
        if (table_.size() < (std::size_t{1} << bits)) table_.resize(std::size_t{1} << bits);
        const std::uint64_t mask = (std::uint64_t{1} << bits) - 1;
        used_.clear();
        for (int i = 0; i < static_cast<int>(entries.size()); ++i) {
            const std::uint64_t upper = entries[i].upper;
            for (std::uint64_t at = (upper * 0x9E3779B97F4A7C15ull) >> (64 - bits);; at = (at + 1) & mask) {
                Slot& slot = table_[at];
                if (slot.stamp != a) {
                    slot = {upper, a, 1, i, -1};
                    used_.push_back(static_cast<int>(at));
                    break;
                }
                if (slot.upper == upper) {
                    if (slot.count++ == 1) slot.second = i;
                    break;
                }
            }
        }
    }

    const std::vector<int>& used() const { return used_; }
    const Slot& slot(int at) const { return table_[at]; }

private:
    std::vector<Slot> table_;
    std::vector<int> used_;
};

}  // namespace

FaceTopology face_topology(const std::int32_t* tets, std::int64_t m, const std::int8_t* side, std::int64_t n_nodes,
                           int parts) {
    // Checked in ranges on the threads; the first range's fault is the first.
    in_parts(4 * m, parts, [&](int, std::int64_t first, std::int64_t last) {
        for (std::int64_t i = first; i < last; ++i)
            if (tets[i] < 0 || tets[i] >= n_nodes)
                throw std::invalid_argument("face_topology: tetrahedron " + std::to_string(i / 4) + " names node " +
                                            std::to_string(tets[i]) + ", outside 0.." + std::to_string(n_nodes - 1));
    });
    if (4 * m > std::numeric_limits<std::int32_t>::max())
        throw std::invalid_argument("face_topology: " + std::to_string(m) +
                                    " tetrahedra exceed the int32 range of "
                                    "face rows");
    in_parts(m, parts, [&](int, std::int64_t first, std::int64_t last) {
        for (std::int64_t t = first; t < last; ++t)
            if (side[t] < -1 || side[t] > 1)
                throw std::invalid_argument("face_topology: the side of tetrahedron " + std::to_string(t) + " is " +
                                            std::to_string(side[t]) + ", not -1, 0 or 1");
    });
    FaceTopology out;
    const std::int64_t n_rows = 4 * m;

    // The tetrahedra of each node, ascending.
    // Every entry is written by the counting sort: no zeroing first.
    std::unique_ptr<TetAt[]> tets_of(new TetAt[n_rows]);
    std::vector<std::int64_t> offsets(n_nodes + 1);
    bucket_by_key(
        [&](std::int64_t c) { return tets[c]; },
        [&](std::int64_t c) {
            const std::int32_t* tet = tets + 4 * (c / 4);
            return TetAt{{tet[0], tet[1], tet[2], tet[3]}, static_cast<std::int32_t>(c / 4 * 4 + side[c / 4] + 1)};
        },
        n_rows, n_nodes, tets_of.get(), offsets.data(), parts);

    // Node by node, over its tetrahedra: the faces whose lowest node it is
    // (a tetrahedron's three faces at its lowest node, and the one face at
    // its second lowest that leaves the lowest out) grouped by their other
    // two nodes, so that equal faces come together; and its distinct
    // neighbours, stamped with the node.
    // Boundary rows: 1 + whether the face is turned inward (its tetrahedron
    // on the positive side); 0 elsewhere.
    std::vector<std::uint8_t> once(n_rows, 0);
    std::vector<std::int32_t> neighbours(n_nodes, 0);
    // Per part of the nodes, its first face of more than two tetrahedra and
    // its first of two on one side: the face's nodes and face rows.
    struct Found {
        std::int32_t face[3] = {-1, -1, -1};
        std::vector<std::int64_t> rows;
        bool found() const { return face[0] >= 0; }
    };
    std::vector<Found> crowded_in(parts), same_side_in(parts);
    in_parts(n_nodes, parts, [&](int p, std::int64_t first, std::int64_t last) {
        std::vector<std::int32_t> stamp(n_nodes, -1);
        std::vector<FaceEntry> group;
        FaceTable faces;
        auto add_face = [&](const TetAt& at, int face) {
            const SortedFace f = sorted_face(at.node, face);
            const std::int64_t row = 4 * at.tet() + face;
            group.push_back({(static_cast<std::uint64_t>(f.node[1]) << 32) | static_cast<std::uint32_t>(f.node[2]),
                             4 * row + face_side(at.side(), face, f.swaps) + 1});
        };
        for (std::int64_t a = first; a < last; ++a) {
            group.clear();
            stamp[a] = static_cast<std::int32_t>(a);
            for (std::int64_t i = offsets[a]; i < offsets[a + 1]; ++i) {
                const TetAt& at = tets_of[i];
                int own = 0, lower = 0, lowest = 0;
                for (int k = 0; k < 4; ++k) {
                    const std::int32_t w = at.node[k];
                    if (w == a) {
                        own = k;
                        continue;
                    }
                    if (w < a) {
                        ++lower;
                        lowest = k;
                    }
                    if (stamp[w] != a) {
                        stamp[w] = static_cast<std::int32_t>(a);
                        ++neighbours[a];
                    }
                }
                if (lower == 0) {
                    for (int f = 0; f < 4; ++f)
                        if (f != own) add_face(at, f);  // face f leaves out node f
                } else if (lower == 1) {
                    add_face(at, lowest);
                }
            }
            // The usual node: every face on one tetrahedron (the boundary)
            // or on two, on opposite sides. A node with a face that breaks
            // this, when its part has not found one of that kind yet, is
            // gone through again in the faces' order, to find the first.
            faces.group(group, a);
            bool first_fault = false;
            for (const int at : faces.used()) {
                const FaceTable::Slot& face = faces.slot(at);
                if (face.count == 1)
                    once[group[face.first].row()] = group[face.first].side() > 0 ? 2 : 1;
                else if (face.count > 2)
                    first_fault |= !crowded_in[p].found();
                else if (group[face.first].side() + group[face.second].side() != 0)
                    first_fault |= !same_side_in[p].found();
            }
            if (!first_fault) continue;
            std::sort(group.begin(), group.end());
            for (std::size_t i = 0, j; i < group.size(); i = j) {
                for (j = i + 1; j < group.size() && group[j].upper == group[i].upper; ++j) {
                }
                Found* found = nullptr;
                if (j - i == 1)
                    once[group[i].row()] = group[i].side() > 0 ? 2 : 1;
                else if (j - i > 2 && !crowded_in[p].found())
                    found = &crowded_in[p];
                else if (j - i == 2 && !same_side_in[p].found() && group[i].side() + group[i + 1].side() != 0)
                    found = &same_side_in[p];
                if (found) {
                    found->face[0] = static_cast<std::int32_t>(a);
                    found->face[1] = static_cast<std::int32_t>(group[i].upper >> 32);
                    found->face[2] = static_cast<std::int32_t>(group[i].upper & 0xffffffffu);
                    for (std::size_t k = i; k < j; ++k) found->rows.push_back(group[k].row());
                }
            }
        }
    });
    // The first of all: the parts take the nodes in order, and a face of more
    // than two tetrahedra comes before any on one side.
    for (auto* in : {&crowded_in, &same_side_in})
        for (Found& found : *in)
            if (found.found() && out.kind == FaceTopology::kNone) {
                out.kind = in == &crowded_in ? FaceTopology::kCrowded : FaceTopology::kSameSide;
                std::copy(found.face, found.face + 3, out.face);
                out.rows = std::move(found.rows);
            }
    if (out.kind != FaceTopology::kNone) return out;

    // The boundary in face row order, each face turned out of its tetrahedron.
    std::vector<std::int32_t> boundary_faces_at(n_nodes, 0);
    for (std::int64_t r = 0; r < n_rows; ++r) {
        if (!once[r]) continue;
        const SortedFace f = sorted_face(tets + 4 * (r / 4), static_cast<int>(r % 4));
        const bool turn = once[r] == 2;
        out.boundary_rows.push_back(r);
        out.boundary.insert(out.boundary.end(), {f.node[0], f.node[turn ? 2 : 1], f.node[turn ? 1 : 2]});
        for (const std::int32_t v : f.node) ++boundary_faces_at[v];
    }

    // The links: neighbours - faces + tetrahedra at each used node. Every
    // face lies on one or two tetrahedra, so the faces at a node are half of
    // its tetrahedra's three faces there and its boundary faces.
    for (std::int64_t v = 0; v < n_nodes; ++v) {
        const std::int64_t tets_at = offsets[v + 1] - offsets[v];
        if (tets_at == 0) continue;
        const std::int64_t faces = (3 * tets_at + boundary_faces_at[v]) / 2;
        if (neighbours[v] - faces + tets_at != (boundary_faces_at[v] > 0 ? 1 : 2)) {
            out.bad_link_node = v;
            break;
        }
    }
    return out;
}

}  // namespace coilfield::mesh_ext
