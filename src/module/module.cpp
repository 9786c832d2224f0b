// The extension module: constants first, then classes and functions in the
// order of the module's table.
#include <nanobind/nanobind.h>

#include "module/bindings.hpp"

NB_MODULE(_solver_ext, m) {
    using namespace coilfield::bind;
    constants(m);
    native_vcycle(m);
    select_size4(m);
    pcg_amg_solver(m);
    p1_gradients(m);
    dadt_nbody(m);
    dadt_node_to_element(m);
    rhs_assemble(m);
    rhs_assemble_staged(m);
    tet_lowest_node(m);
    count_incident_node_csr(m);
    fill_incident_node_csr(m);
    count_patch_csr(m);
    fill_patch_csr(m);
    assemble_stiffness_values(m);
    l1_dinv(m);
    rhs_assemble_staged_block(m);
    reconstruct_e_block(m);
    reconstruct_e(m);
    mark_outer_boundary(m);
    spr_weights(m);
    skin_normals(m);
    hpr_weights(m);
    hpr_grad(m);
    recover_nodes(m);
    recover_elements(m);
    element_weight(m);
    node_gather(m);
    node_scatter3(m);
    accumulate_moments(m);
    place_transforms(m);
}
