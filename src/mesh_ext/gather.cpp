#include "mesh_ext/gather.hpp"

#include <cstring>
#include <stdexcept>
#include <string>

#include "mesh_ext/parallel.hpp"

namespace coilfield::mesh_ext {
namespace {

// The copy loop with the row size known at compile time for the common
// widths (one float, three floats, one or three doubles), so that each row
// is a register move rather than a memcpy call.
template <std::size_t RowBytes>
void gather_range(const std::byte* src, std::int64_t n_src, const std::int32_t* index, std::int64_t begin,
                  std::int64_t end, std::byte* out, std::size_t row_bytes) {
    const std::size_t bytes = RowBytes ? RowBytes : row_bytes;
    for (std::int64_t i = begin; i < end; ++i) {
        const std::int64_t r = index[i];
        if (r < 0 || r >= n_src)
            throw std::invalid_argument("gather_rows: index " + std::to_string(r) + " at " + std::to_string(i) +
                                        " is outside 0.." + std::to_string(n_src - 1));
        std::memcpy(out + i * bytes, src + r * bytes, RowBytes ? RowBytes : bytes);
    }
}

}  // namespace

void gather_rows(const std::byte* src, std::int64_t n_src, std::size_t row_bytes, const std::int32_t* index,
                 std::int64_t n_out, std::byte* out, int parts) {
    in_parts(n_out, parts, [&](int, std::int64_t begin, std::int64_t end) {
        switch (row_bytes) {
            case 4: return gather_range<4>(src, n_src, index, begin, end, out, row_bytes);
            case 8: return gather_range<8>(src, n_src, index, begin, end, out, row_bytes);
            case 12: return gather_range<12>(src, n_src, index, begin, end, out, row_bytes);
            case 24: return gather_range<24>(src, n_src, index, begin, end, out, row_bytes);
            default: return gather_range<0>(src, n_src, index, begin, end, out, row_bytes);
        }
    });
}

}  // namespace coilfield::mesh_ext
