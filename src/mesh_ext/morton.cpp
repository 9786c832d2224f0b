// Keys as NumPy would compute them (the same float64 operations in the same
// order, so the same quantised coordinates), then a least-significant-digit
// radix sort of the keys, stable pass by pass: the order of a stable sort.
#include "mesh_ext/morton.hpp"

#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <string>

#include "mesh_ext/parallel.hpp"

namespace coilfield::mesh_ext {
namespace {

constexpr int kBits = 21;
constexpr std::uint64_t kTop = (std::uint64_t{1} << kBits) - 1;

// Moves bit b of a 21-bit integer to bit 3 b.
std::uint64_t spread_bits(std::uint64_t v) {
    v &= 0x1FFFFFull;
    v = (v | (v << 32)) & 0x1F00000000FFFFull;
    v = (v | (v << 16)) & 0x1F0000FF0000FFull;
    v = (v | (v << 8)) & 0x100F00F00F00F00Full;
    v = (v | (v << 4)) & 0x10C30C30C30C30C3ull;
    v = (v | (v << 2)) & 0x1249249249249249ull;
    return v;
}

}  // namespace

std::vector<std::int32_t> morton_order(const double* nodes, std::int64_t n, int parts) {
    double lo[3], hi[3];
    for (int d = 0; d < 3; ++d) lo[d] = hi[d] = n > 0 ? nodes[d] : 0.0;
    for (std::int64_t i = 0; i < n; ++i)
        for (int d = 0; d < 3; ++d) {
            const double x = nodes[3 * i + d];
            if (!std::isfinite(x))
                throw std::invalid_argument("morton_order: node " + std::to_string(i) +
                                            " has a coordinate that is "
                                            "not finite");
            lo[d] = std::min(lo[d], x);
            hi[d] = std::max(hi[d], x);
        }
    const double span = std::max({hi[0] - lo[0], hi[1] - lo[1], hi[2] - lo[2]});
    const double top = static_cast<double>(kTop);

    std::vector<std::uint64_t> key(n);
    in_parts(n, parts, [&](int, std::int64_t first, std::int64_t last) {
        for (std::int64_t i = first; i < last; ++i) {
            std::uint64_t k = 0;
            for (int d = 0; d < 3; ++d) {
                std::uint64_t q = 0;
                if (span > 0.0) {
                    const double v = std::floor((nodes[3 * i + d] - lo[d]) / span * top);
                    q = static_cast<std::uint64_t>(std::min(std::max(v, 0.0), top));
                }
                k |= spread_bits(q) << d;
            }
            key[i] = k;
        }
    });

    // Eight passes of eight bits; a pass whose digit is the same for every
    // key changes nothing and is skipped.
    std::vector<std::int32_t> order(n), next(n);
    for (std::int64_t i = 0; i < n; ++i) order[i] = static_cast<std::int32_t>(i);
    for (int shift = 0; shift < 64; shift += 8) {
        std::int64_t count[257] = {};
        for (std::int64_t i = 0; i < n; ++i) ++count[((key[i] >> shift) & 0xFF) + 1];
        if (std::any_of(count + 1, count + 257, [&](std::int64_t c) { return c == n; })) continue;
        for (int b = 0; b < 256; ++b) count[b + 1] += count[b];
        for (std::int64_t i = 0; i < n; ++i) {
            const std::int32_t item = order[i];
            next[count[(key[item] >> shift) & 0xFF]++] = item;
        }
        order.swap(next);
    }
    return order;
}

}  // namespace coilfield::mesh_ext
