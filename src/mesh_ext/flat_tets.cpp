#include "mesh_ext/flat_tets.hpp"

#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <string>

namespace coilfield::mesh_ext {
namespace {

struct Point {
    double x, y, z;
};

Point minus(Point a, Point b) { return {a.x - b.x, a.y - b.y, a.z - b.z}; }

double dot(Point a, Point b) { return a.x * b.x + a.y * b.y + a.z * b.z; }

Point cross(Point a, Point b) { return {a.y * b.z - a.z * b.y, a.z * b.x - a.x * b.z, a.x * b.y - a.y * b.x}; }

}  // namespace

std::vector<std::int64_t> flat_tets(const double* nodes, std::int64_t n_nodes, const std::int32_t* tets,
                                    std::int64_t m, double rtol, double* six_volumes) {
    constexpr int kEdges[6][2] = {{0, 1}, {0, 2}, {0, 3}, {1, 2}, {1, 3}, {2, 3}};
    std::vector<std::int64_t> flat;
    for (std::int64_t t = 0; t < m; ++t) {
        Point p[4];
        for (int k = 0; k < 4; ++k) {
            const std::int32_t v = tets[4 * t + k];
            if (v < 0 || v >= n_nodes)
                throw std::invalid_argument("flat_tets: tetrahedron " + std::to_string(t) + " names node " +
                                            std::to_string(v) + ", outside 0.." + std::to_string(n_nodes - 1));
            p[k] = {nodes[3 * v], nodes[3 * v + 1], nodes[3 * v + 2]};
        }
        const double triple = dot(cross(minus(p[1], p[0]), minus(p[2], p[0])), minus(p[3], p[0]));
        if (six_volumes) six_volumes[t] = triple;
        const double six_volume = std::fabs(triple);
        double longest = 0.0;
        for (const auto& e : kEdges) {
            const Point d = minus(p[e[1]], p[e[0]]);
            longest = std::max(longest, dot(d, d));
        }
        if (!(six_volume > rtol * (longest * std::sqrt(longest)))) flat.push_back(t);
    }
    return flat;
}

}  // namespace coilfield::mesh_ext
