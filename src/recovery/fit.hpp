// Arithmetic shared by the recovery fits.
#pragma once

#include "simt/gpu.hpp"

namespace coilfield {

struct Point3 {
    double x, y, z;
};

__host__ __device__ inline Point3 load_point(const double* nodes, int node) {
    const double* p = nodes + 3LL * node;
    return {p[0], p[1], p[2]};
}

__host__ __device__ inline Point3 offset(Point3 p, Point3 x0) { return {p.x - x0.x, p.y - x0.y, p.z - x0.z}; }

// The larger of a and b, where a NaN on either side wins, so that a patch
// scale computed over non-finite coordinates is itself not a number and the
// fit is refused.
__host__ __device__ inline double max_or_nan(double a, double b) { return (b > a || b != b) ? b : a; }

// Largest coordinate offset of p from the origin x0 (maximum norm), NaN when
// an offset is not a number.
__host__ __device__ inline double max_offset(Point3 p, Point3 x0) {
    return max_or_nan(max_or_nan(fabs(p.x - x0.x), fabs(p.y - x0.y)), fabs(p.z - x0.z));
}

}  // namespace coilfield
