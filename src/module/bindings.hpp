// Registration of the Python surface, one function per name, called by the
// module's execution step in the order of the module's table.
#pragma once

#include <nanobind/nanobind.h>

namespace coilfield::bind {

void constants(nanobind::module_& m);
void native_vcycle(nanobind::module_& m);
void select_size4(nanobind::module_& m);
void pcg_amg_solver(nanobind::module_& m);
void p1_gradients(nanobind::module_& m);
void dadt_nbody(nanobind::module_& m);
void dadt_node_to_element(nanobind::module_& m);
void rhs_assemble(nanobind::module_& m);
void rhs_assemble_staged(nanobind::module_& m);
void tet_lowest_node(nanobind::module_& m);
void count_incident_node_csr(nanobind::module_& m);
void fill_incident_node_csr(nanobind::module_& m);
void count_patch_csr(nanobind::module_& m);
void fill_patch_csr(nanobind::module_& m);
void assemble_stiffness_values(nanobind::module_& m);
void l1_dinv(nanobind::module_& m);
void rhs_assemble_staged_block(nanobind::module_& m);
void reconstruct_e_block(nanobind::module_& m);
void reconstruct_e(nanobind::module_& m);
void mark_outer_boundary(nanobind::module_& m);
void spr_weights(nanobind::module_& m);
void skin_normals(nanobind::module_& m);
void hpr_weights(nanobind::module_& m);
void hpr_grad(nanobind::module_& m);
void recover_nodes(nanobind::module_& m);
void recover_elements(nanobind::module_& m);
void element_weight(nanobind::module_& m);
void node_gather(nanobind::module_& m);
void node_scatter3(nanobind::module_& m);
void accumulate_moments(nanobind::module_& m);
void place_transforms(nanobind::module_& m);

}  // namespace coilfield::bind
