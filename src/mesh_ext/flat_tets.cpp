/*
 * Finds near-degenerate tetrahedra. For each one it reads the four nodes and forms the signed
 * triple product, storing it if asked. It then compares the product's magnitude with rtol times
 * the cube of the longest edge. Each thread gathers the flagged indices of its own range in its
 * own list, and the lists are appended in part order.
 */
#include "mesh_ext/flat_tets.hpp"

#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <string>
#include <utility>

#include "mesh_ext/parallel.hpp"

namespace coilfield::mesh_ext {
namespace {

struct Point {
    double x, y, z;
};

Point minus(Point a, Point b) { return {a.x - b.x, a.y - b.y, a.z - b.z}; }

double dot(Point a, Point b) { return a.x * b.x + a.y * b.y + a.z * b.z; }

Point cross(Point a, Point b) { return {a.y * b.z - a.z * b.y, a.z * b.x - a.x * b.z, a.x * b.y - a.y * b.x}; }

}  // namespace

std::vector<std::int64_t> flat_tets(const double* nodes, std::int64_t n_nodes, const std::int32_t* tets, std::int64_t m,
                                    double rtol, double* six_volumes, int parts) {
    // The six vertex pairs of a tetrahedron, in the order 01, 02, 03, 12, 13, 23.
    constexpr int kEdges[6][2] = {{0, 1}, {0, 2}, {0, 3}, {1, 2}, {1, 3}, {2, 3}};
    if (parts < 1) parts = 1;
    std::vector<std::vector<std::int64_t>> flat_in(parts);
    in_parts(m, parts, [&](int part, std::int64_t first, std::int64_t last) {
        std::vector<std::int64_t>& flat = flat_in[part];
        for (std::int64_t t = first; t < last; ++t) {
            Point p[4];
            for (int k = 0; k < 4; ++k) {
                const std::int32_t v = tets[4 * t + k];
                // The node index is checked before it is used to read coordinates.
                if (v < 0 || v >= n_nodes)
                    throw std::invalid_argument("flat_tets: tetrahedron " + std::to_string(t) + " names node " +
                                                std::to_string(v) + ", outside 0.." + std::to_string(n_nodes - 1));
                p[k] = {nodes[3 * v], nodes[3 * v + 1], nodes[3 * v + 2]};
            }
            // Example: corners (0,0,0), (1,0,0), (0,1,0) and (0,0,1) give a triple product of 1,
            // which is six times the volume 1/6.
            const double triple = dot(cross(minus(p[1], p[0]), minus(p[2], p[0])), minus(p[3], p[0]));
            if (six_volumes) six_volumes[t] = triple;
            const double six_volume = std::fabs(triple);
            // longest holds a squared length, so L^3 is longest * sqrt(longest). In the example
            // the longest squared edge is 2, so L^3 is about 2.83 and the tetrahedron is flat only
            // for rtol >= about 0.354.
            double longest = 0.0;
            for (const auto& e : kEdges) {
                const Point d = minus(p[e[1]], p[e[0]]);
                longest = std::max(longest, dot(d, d));
            }
            // The comparison is written negated so that a NaN volume or edge also counts as flat.
            if (!(six_volume > rtol * (longest * std::sqrt(longest)))) flat.push_back(t);
        }
    });
    // The lists are appended in part order, so the indices stay ascending across the ranges.
    std::vector<std::int64_t> flat = std::move(flat_in[0]);
    for (int part = 1; part < parts; ++part) flat.insert(flat.end(), flat_in[part].begin(), flat_in[part].end());
    return flat;
}

}  // namespace coilfield::mesh_ext
