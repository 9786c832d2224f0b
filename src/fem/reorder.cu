// Sort key of the Morton layout: each tetrahedron's smallest permuted node.
#include "fem/fem.hpp"
#include "module/check_cuda.hpp"

namespace coilfield {
namespace {

// Row-major (rows, 4) int32 view: dynamic first extent, static second.
struct TetView {
    const int* data;
    int rows;
    __device__ int4 row(long long t) const { return __ldg(reinterpret_cast<const int4*>(data) + t); }
};

template <typename Items>
SIMT_HOST_SCHEDULE __global__ void tet_lowest_node_kernel(const int* __restrict__ inverse, TetView tets,
                                                          int* __restrict__ lowest, int n_tet) {
    Items::for_each(n_tet, [&](long long t) {
        const int4 v = tets.row(t);
        lowest[t] =
            min(min(__ldg(inverse + v.w), __ldg(inverse + v.z)), min(__ldg(inverse + v.y), __ldg(inverse + v.x)));
    });
}

}  // namespace

void launch_tet_lowest_node(const int* inverse, const int* tet_nodes, int* lowest, int n_tet, cudaStream_t stream) {
    if (n_tet <= 0) return;
    SIMT_LAUNCH_ITEMS(tet_lowest_node_kernel, n_tet, stream, inverse, TetView{tet_nodes, n_tet}, lowest, n_tet);
    check_cuda(cudaGetLastError(), "reorder", "tet lowest node launch");
}

}  // namespace coilfield
