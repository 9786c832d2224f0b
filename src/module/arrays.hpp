// Argument kinds of the Python surface: device arrays of an exact dtype and
// rank, C-contiguous, on the backend's device, never converted.
#pragma once

#include <nanobind/nanobind.h>
#include <nanobind/ndarray.h>
#include <nanobind/stl/vector.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "field/placement_pointers.hpp"
#include "simt/gpu.hpp"

namespace coilfield::bind {

namespace nb = nanobind;

// The strict host build takes what the CUDA build takes: arrays that DLPack
// marks as CUDA device memory (there they hold host memory, which the host
// platform layer reads directly).
#if defined(COILFIELD_CUDA) || defined(COILFIELD_STRICT_DEVICE)
using Device = nb::device::cuda;
#else
using Device = nb::device::cpu;
#endif

template <typename T, int Rank>
struct ShapeOf;
template <typename T>
struct ShapeOf<T, 1> {
    using type = nb::shape<-1>;
};
template <typename T>
struct ShapeOf<T, 2> {
    using type = nb::shape<-1, -1>;
};
template <typename T>
struct ShapeOf<T, 3> {
    using type = nb::shape<-1, -1, -1>;
};

template <typename T, int Rank>
using Array = nb::ndarray<T, typename ShapeOf<T, Rank>::type, nb::c_contig, Device>;

using F64_1 = Array<double, 1>;
using F64_2 = Array<double, 2>;
using F64_3 = Array<double, 3>;
using F32_1 = Array<float, 1>;
using F32_2 = Array<float, 2>;
using F32_3 = Array<float, 3>;
using I32_1 = Array<int32_t, 1>;
using I32_2 = Array<int32_t, 2>;

// The caller's CUDA stream, passed as the integer value of its handle.
using StreamHandle = std::uint64_t;
inline cudaStream_t as_stream(StreamHandle s) { return reinterpret_cast<cudaStream_t>(static_cast<std::uintptr_t>(s)); }

// Extent narrowed to the int counts the launchers take.
template <typename A>
inline int extent(const A& a, std::size_t dim) {
    return static_cast<int>(a.shape(dim));
}

// An array argument: converted only if it already has the exact type.
inline auto array_arg(const char* name) { return nb::arg(name).noconvert(); }

// The data pointer of an optional array argument: null for None.
template <typename T, typename A>
T* data_or_null(std::optional<A>& a) {
    return a ? a->data() : nullptr;
}

// Whether a sequence of per-placement arrays has a length a block operation takes.
inline bool is_block_width(std::size_t k) { return k >= 1 && k <= static_cast<std::size_t>(kMaxPlacements); }

// The data pointers of a sequence of per-placement arrays, in a fixed array of
// eight (the binding has checked the sequence's length).
template <typename T, typename A>
std::array<T*, kMaxPlacements> pointers(std::vector<A>& arrays) {
    std::array<T*, kMaxPlacements> p{};
    for (std::size_t c = 0; c < arrays.size() && c < p.size(); ++c) p[c] = arrays[c].data();
    return p;
}

}  // namespace coilfield::bind
