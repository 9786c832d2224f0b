// Field recovery: exported host functions.
//
// Set-up, once per head model: boundary flags, SPR weights per corner-patch
// entry, HPR gradient weights per node-patch entry. Evaluation, per block of
// up to eight placements: the recovered field at the slots (from the element
// field or from the nodal potential), sampled back at the barycentres.
//
// A slot is a recovery sample point at a mesh node; several slots may sit on
// one node (one per tissue, say). A corner c = 4 t + k belongs to exactly one
// slot. A corner patch (ptr, idx) lists corners per slot, each standing for
// its tetrahedron c >> 2; a node patch (pptr, pidx) lists nodes per slot.
// Every sum over a patch runs in the patch's row order.
//
// No launcher checks its launch or synchronises; a count <= 0 launches nothing.
#pragma once

#include "simt/gpu.hpp"

namespace coilfield {

// is_boundary[n] = 1 for the three nodes of every face that exactly one
// tetrahedron owns, found over the node2corner CSR (ptr, idx). Flags are only
// ever set, so is_boundary must arrive zeroed.
void launch_mark_outer_boundary(const int* tet_nodes, const int* ptr, const int* idx, int* is_boundary, int n_tet,
                                cudaStream_t stream);

// One weight per corner-patch entry: the least-squares linear fit to values at
// the patch's centroids, evaluated at the slot's node. Slots on flagged nodes,
// with fewer than four entries, a singular fit or weights of absolute sum
// above 8 take the volume-weighted mean instead and add 1 to *n_fallback.
// slot_node, is_boundary and n_fallback may be null (slot s is node s; fit
// every slot; no counting).
void launch_spr_weights(const double* nodes_mm, const int* tet_nodes, const float* vols, const int* ptr, const int* idx,
                        const int* slot_node, const int* is_boundary, float* w, int* n_fallback, int n_slots,
                        cudaStream_t stream);

// Gradient weights (nnz, 3) of the harmonic-constrained potential fit over each
// node patch, in the inverse unit of nodes_mm, and the rung each slot took:
// 0 harmonic cubic, 1 harmonic quadratic, 2 linear, 3 none (zero weights).
void launch_hpr_weights(const double* nodes_mm, const int* pptr, const int* pidx, const int* slot_node, float* w,
                        int* status, int n_slots, cudaStream_t stream);

// e_slots[c][s] = -sum_j w[j] v_block[pidx[j] * ldv + c] - dadt_nodes[c][slot_node[s]]
// for the k <= 8 placements c; columns k..ldv-1 of v_block are not read.
// Throws std::invalid_argument "hpr_grad: unsupported block width" for k
// outside 1..8 when n_slots > 0.
void launch_hpr_grad(const double* v_block, const float* w, const int* pptr, const int* pidx, const int* slot_node,
                     const float* const* dadt_nodes, float* const* e_slots, int n_slots, int k, int ldv,
                     cudaStream_t stream);

// e_slots[c][s] = sum_j w[j] e_in[c][idx[j] >> 2] (float32) for k <= 8
// placements. Throws "recover_nodes: unsupported block width" likewise.
void launch_recover_nodes(const float* const* e_in, const float* w, const int* ptr, const int* idx,
                          float* const* e_slots, int n_slots, int k, cudaStream_t stream);

// e_out[c][t] = mean of e_slots[c] over the slots of t's four corners, and its
// magnitude from the float64 mean. Throws "recover_elements: unsupported block
// width" likewise.
void launch_recover_elements(const float* const* e_slots, const int* slot_of_corner, float* const* e_out,
                             float* const* magn_out, int n_tet, int k, cudaStream_t stream);

}  // namespace coilfield
