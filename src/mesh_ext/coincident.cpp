// Nodes are binned on a grid of cells 1024 radii wide, at most 2^20 per
// axis, so that a cell's coordinates pack into one 64-bit key. A pair closer
// than the radius lies in one cell or in two cells that touch; a node is
// compared with the nodes of its own cell and, where it lies near a cell
// face, with those of the cells across that face. Nodes a mesher
// made are far apart against the radius, so nearly every cell holds one node
// and nearly no node lies near a face: a sort of the keys and one pass
// (each in ranges on a few threads).
#include "mesh_ext/coincident.hpp"

#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <vector>

#include "mesh_ext/parallel.hpp"

namespace coilfield::mesh_ext {
namespace {

constexpr int kAxisBits = 20;
constexpr std::int64_t kAxisCells = std::int64_t{1} << kAxisBits;

struct Binned {
    std::int64_t key;
    std::int64_t node;
    bool operator<(const Binned& o) const { return key != o.key ? key < o.key : node < o.node; }
};

std::int64_t pack(const std::int64_t c[3]) { return (c[0] << (2 * kAxisBits)) | (c[1] << kAxisBits) | c[2]; }

}  // namespace

std::pair<std::int64_t, std::int64_t> first_close_pair(const double* nodes, std::int64_t n, double radius, int parts) {
    if (!(radius > 0.0)) throw std::invalid_argument("first_close_pair: radius must be > 0");
    if (parts < 1) parts = 1;
    std::pair<std::int64_t, std::int64_t> best{-1, -1};
    if (n < 2) return best;
    double lo[3], span = 0.0;
    for (int a = 0; a < 3; ++a) {
        lo[a] = nodes[a];
        double hi = nodes[a];
        for (std::int64_t i = 1; i < n; ++i) {
            lo[a] = std::min(lo[a], nodes[3 * i + a]);
            hi = std::max(hi, nodes[3 * i + a]);
        }
        span = std::max(span, hi - lo[a]);
    }
    // Cells of 1024 radii, coarser where the model spans more than 2^20 of them.
    const double cell = std::max(1024.0 * radius, span / static_cast<double>(kAxisCells - 1));
    auto cell_of = [&](std::int64_t i, int a) {
        const double c = std::floor((nodes[3 * i + a] - lo[a]) / cell);
        return std::min(std::max(static_cast<std::int64_t>(c), std::int64_t{0}), kAxisCells - 1);
    };
    // Binned and sorted in ranges, one per thread, then merged.
    std::vector<Binned> binned(n);
    std::vector<std::int64_t> bounds(parts + 1);
    in_parts(n, parts, [&](int p, std::int64_t first, std::int64_t last) {
        for (std::int64_t i = first; i < last; ++i) {
            const std::int64_t c[3] = {cell_of(i, 0), cell_of(i, 1), cell_of(i, 2)};
            binned[i] = {pack(c), i};
        }
        std::sort(binned.begin() + first, binned.begin() + last);
        bounds[p + 1] = last;
    });
    for (int p = 1; p < parts; ++p)
        std::inplace_merge(binned.begin(), binned.begin() + bounds[p], binned.begin() + bounds[p + 1]);

    // Each thread the nodes of a range of the sorted ones, with the first
    // pair it finds; the first of those is the first of all.
    const double r2 = radius * radius;
    std::vector<std::pair<std::int64_t, std::int64_t>> best_in(parts, {-1, -1});
    in_parts(n, parts, [&](int p, std::int64_t first_b, std::int64_t last_b) {
        std::pair<std::int64_t, std::int64_t>& first_found = best_in[p];
        auto consider = [&](std::int64_t i, std::int64_t j) {
            double d2 = 0.0;
            for (int a = 0; a < 3; ++a) {
                const double d = nodes[3 * i + a] - nodes[3 * j + a];
                d2 += d * d;
            }
            if (!(d2 <= r2)) return;
            const std::pair<std::int64_t, std::int64_t> pair = i < j ? std::make_pair(i, j) : std::make_pair(j, i);
            if (first_found.first < 0 || pair < first_found) first_found = pair;
        };
        for (std::size_t b = first_b; b < static_cast<std::size_t>(last_b); ++b) {
            const std::int64_t i = binned[b].node;
            // The rest of its own cell.
            for (std::size_t e = b + 1; e < binned.size() && binned[e].key == binned[b].key; ++e)
                consider(i, binned[e].node);
            // The cells across the faces it lies near, in every combination of
            // those axes (edge and corner neighbours too). Near is within two
            // radii: a node that rounding put in the cell next to its own is
            // still found.
            std::int64_t c[3], step[3];
            bool near = false;
            for (int a = 0; a < 3; ++a) {
                c[a] = cell_of(i, a);
                const double x = nodes[3 * i + a] - lo[a], lower = static_cast<double>(c[a]) * cell;
                step[a] = x - lower <= 2.0 * radius ? -1 : lower + cell - x <= 2.0 * radius ? 1 : 0;
                near = near || step[a] != 0;
            }
            if (!near) continue;
            for (int mask = 1; mask < 8; ++mask) {
                std::int64_t other[3];
                bool valid = true;
                for (int a = 0; a < 3; ++a) {
                    const bool moves = (mask >> a) & 1;
                    if (moves && step[a] == 0) valid = false;
                    other[a] = c[a] + (moves ? step[a] : 0);
                    if (other[a] < 0 || other[a] >= kAxisCells) valid = false;
                }
                if (!valid) continue;
                const std::int64_t key = pack(other);
                auto it = std::lower_bound(binned.begin(), binned.end(), Binned{key, -1});
                for (; it != binned.end() && it->key == key; ++it) consider(i, it->node);
            }
        }
    });
    for (const auto& found : best_in)
        if (found.first >= 0 && (best.first < 0 || found < best)) best = found;
    return best;
}

}  // namespace coilfield::mesh_ext
