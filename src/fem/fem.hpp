// Mesh and FEM assembly: exported host functions.
#pragma once

#include "simt/gpu.hpp"

namespace coilfield {

// P1 basis-function gradients g (n_tet, 4, 3) in 1/m and volumes in m^3 from
// node coordinates in millimetres.
void launch_p1_gradients(const double* nodes_mm, const int* tet_nodes, double* g, double* vols, int n_tet,
                         cudaStream_t stream);

// lowest[t] = min over k of inverse[tet_nodes[t][k]], the sort key of the
// Morton layout.
void launch_tet_lowest_node(const int* inverse, const int* tet_nodes, int* lowest, int n_tet, cudaStream_t stream);

// ---- right-hand sides ----
//
// b[i] = sum over the corners c = 4t + k of node i (node2corner CSR ptr/idx,
// in row order) of neg_vc[t] * (dadt_elm[t] . g[t][k]), in float32.

// One thread per node computing every corner term on the fly.
void launch_rhs(const float* dadt_elm, const float* g, const float* neg_vc, const int* ptr, const int* idx, float* b,
                int n_nodes, cudaStream_t stream);

// Corner terms into a stream-ordered temporary, then a gather per node.
// Allocation failures throw "rhs CUDA error (mallocAsync(q)): ...".
void launch_rhs_staged(const float* dadt_elm, const float* g, const float* neg_vc, const int* ptr, const int* idx,
                       float* b, int n_nodes, int n_tet, cudaStream_t stream);

// The staged scheme for k <= 8 placements (dadt_elm holds k device pointers)
// into the row-major (n_nodes, k) b_block; column p is bitwise equal to
// launch_rhs_staged for placement p. Throws std::invalid_argument for k
// outside 0..8.
void launch_rhs_staged_block(const float* const* dadt_elm, const float* g, const float* neg_vc, const int* ptr,
                             const int* idx, float* b_block, int n_nodes, int n_tet, int k, cudaStream_t stream);

// Node-to-node pattern from a corner CSR (ptr, idx over corners 4*t + k): row s
// holds the distinct nodes of the tetrahedra its corners belong to, ascending.
// count_* writes the n_seg + 1 row offsets and returns nnz, synchronising the
// stream; fill_* writes the nnz column indices. A row of more than 8192
// candidates (a node in more than 2048 tetrahedra) throws std::invalid_argument.
int count_incident_node_csr(const int* tet_nodes, const int* ptr, const int* idx, int* out_ptr, int n_seg,
                            cudaStream_t stream);
void fill_incident_node_csr(const int* tet_nodes, const int* ptr, const int* idx, const int* out_ptr, int* out_idx,
                            int n_seg, cudaStream_t stream);

// Recovery patches: slot s keeps its first ring (r1_ptr, r1_idx) when it has at
// least min_nodes entries, otherwise takes the union of the rings of the slots
// neighbour[j] standing in for its ring entries j. Same two-call convention.
int count_patch_csr(const int* r1_ptr, const int* r1_idx, const int* neighbour, int min_nodes, int* out_ptr,
                    int n_slots, cudaStream_t stream);
void fill_patch_csr(const int* r1_ptr, const int* r1_idx, const int* neighbour, int min_nodes, const int* out_ptr,
                    int* out_idx, int n_slots, cudaStream_t stream);

// Stiffness values sum_t scale[t] * (g_i . g_j) into the sorted CSR pattern
// (indptr, indices), which must hold every node of every tetrahedron incident
// to its row's node; ptr/idx is the node2corner CSR.
void launch_stiffness_rows(const double* g, const double* scale, const int* tet_nodes, const int* ptr, const int* idx,
                           const int* indptr, const int* indices, double* data, int n_rows, cudaStream_t stream);

// l1-Jacobi scaling dinv[i] = 1 / (sign(a_ii) * sum_j |a_ij|), 1 for an all-zero row.
void launch_l1_dinv(const int* indptr, const int* indices, const float* data, float* dinv, int n_rows,
                    cudaStream_t stream);

}  // namespace coilfield
