// The block widths: the numbers k of row-major (n, k) columns that the
// solver, the block CG kernels and the V-cycle accept, the module's
// BLOCK_SIZES. Each width is a template instance, chosen at run time here.
#pragma once

#include <cstddef>
#include <type_traits>
#include <utility>

namespace coilfield {

inline constexpr int kBlockSizes[] = {1, 2, 4, 8};

constexpr bool is_block_size(int k) {
    for (int size : kBlockSizes)
        if (k == size) return true;
    return false;
}

namespace detail {
template <typename F, std::size_t... I>
bool with_block_size(int k, F& f, std::index_sequence<I...>) {
    return ((k == kBlockSizes[I] ? (f(std::integral_constant<int, kBlockSizes[I]>{}), true) : false) || ...);
}
}  // namespace detail

// Calls f(std::integral_constant<int, k>{}) when k is a block width and
// returns true; returns false, calling nothing, for any other k.
template <typename F>
bool with_block_size(int k, F&& f) {
    return detail::with_block_size(k, f, std::make_index_sequence<std::size(kBlockSizes)>{});
}

}  // namespace coilfield
