// Coil field and E reconstruction: exported host functions.
//
// Every launcher enqueues on `stream` and returns without synchronising or
// checking its launch; a count <= 0 launches nothing.
#pragma once

#include "simt/gpu.hpp"

namespace coilfield {

// dA/dt at n_pts points r (n_pts, 3) from n_dip magnetic dipoles: positions s
// (n_dip, 3), moments and moment-cross-positions mp (n_dip, 6), squared
// position norms sn (n_dip); out (n_pts, 3) = didt * mu0_4pi * sum m x (r - s) / |r - s|^3.
void launch_dadt(const float* s, const float* mp, const float* sn, const float* r, float* out, int n_dip, int n_pts,
                 float didt, float mu0_4pi, cudaStream_t stream);

// out[t] = average of dadt_nodes over the four nodes of tetrahedron t.
void launch_dadt_element_average(const float* dadt_nodes, const int* tet_nodes, float* out, int n_tet,
                                 cudaStream_t stream);

// E = -grad v - dA/dt per tetrahedron (float64 arithmetic, float32 output) and |E|.
void launch_reconstruct(const double* v, const int* tet_nodes, const float* g, const float* dadt_elm, float* e_out,
                        float* magn_out, int n_tet, cudaStream_t stream);

// The same for k <= 8 placements: column c of the row-major (n_nodes, k)
// v_block with dadt_elm[c], into e_out[c] and magn_out[c]. Entry c is
// bitwise equal to launch_reconstruct on column c. Throws
// std::invalid_argument for k outside 0..8.
void launch_reconstruct_block(const double* v_block, const int* tet_nodes, const float* g, const float* const* dadt_elm,
                              float* const* e_out, float* const* magn_out, int n_tet, int k, cudaStream_t stream);

// sum_e += magn, sumsq_e += magn^2, in float64, over n entries.
void launch_accumulate_moments(const float* magn, double* sum_e, double* sumsq_e, int n, cudaStream_t stream);

// w_e[t] = vol * sigma * grad u on tetrahedron t, from the nodal field values
// and neg_vc = -(vol * sigma).
void launch_element_weight(const double* values, const int* tet_nodes, const float* g, const float* neg_vc, double* w_e,
                           int n_tet, cudaStream_t stream);

// out[i] = sum of corner[c] over the corners c of node i (node2corner CSR).
void launch_node_gather(const double* corner, const int* ptr, const int* idx, double* out, int n_nodes,
                        cudaStream_t stream);

// node_w[i] = 0.25 * sum of w_e[c >> 2] over the corners c of node i.
void launch_node_scatter3(const double* w_e, const int* ptr, const int* idx, double* node_w, int n_nodes,
                          cudaStream_t stream);

}  // namespace coilfield
