// Three-vectors in float64 for the scalp kernels, with the operation order
// the results are defined by: a dot product is fma(u_z, v_z, fma(u_x, v_x,
// u_y v_y)), and nothing else fuses.
#pragma once

#include "simt/gpu.hpp"

namespace coilfield {

struct Vec3 {
    double x, y, z;
};

// Row i of a row-major (rows, 3) float64 array.
__host__ __device__ __forceinline__ Vec3 load_row3(const double* __restrict__ a, long long i) {
    return Vec3{a[3 * i], a[3 * i + 1], a[3 * i + 2]};
}

__host__ __device__ __forceinline__ void store_row3(double* __restrict__ a, long long i, Vec3 v) {
    a[3 * i] = v.x;
    a[3 * i + 1] = v.y;
    a[3 * i + 2] = v.z;
}

__host__ __device__ __forceinline__ Vec3 operator+(Vec3 u, Vec3 v) { return Vec3{u.x + v.x, u.y + v.y, u.z + v.z}; }
__host__ __device__ __forceinline__ Vec3 operator-(Vec3 u, Vec3 v) { return Vec3{u.x - v.x, u.y - v.y, u.z - v.z}; }
__host__ __device__ __forceinline__ Vec3 operator-(Vec3 u) { return Vec3{-u.x, -u.y, -u.z}; }

// s u, each product rounded.
__host__ __device__ __forceinline__ Vec3 scaled(double s, Vec3 u) { return Vec3{s * u.x, s * u.y, s * u.z}; }

__host__ __device__ __forceinline__ double dot(Vec3 u, Vec3 v) { return fma(u.z, v.z, fma(u.x, v.x, u.y * v.y)); }

__host__ __device__ __forceinline__ Vec3 cross(Vec3 u, Vec3 v) {
    return Vec3{u.y * v.z - u.z * v.y, u.z * v.x - u.x * v.z, u.x * v.y - u.y * v.x};
}

// s u + v, componentwise fused.
__host__ __device__ __forceinline__ Vec3 fma3(double s, Vec3 u, Vec3 v) {
    return Vec3{fma(s, u.x, v.x), fma(s, u.y, v.y), fma(s, u.z, v.z)};
}

}  // namespace coilfield
