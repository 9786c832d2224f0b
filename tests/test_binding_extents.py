"""Mismatched array extents are refused before anything is launched.

Every function whose kernels index one array by a count taken from another
checks that the array is long enough (longer is fine), so that a wrong call from Python raises a
ValueError naming the function instead of reading or writing outside an
array. Each case is a valid call on one tetrahedron with one array's extent
changed; the outputs must come back untouched.
"""

import numpy as np
import pytest

from native import ext  # noqa: E402


def f32(*shape):
    return np.zeros(shape, np.float32)


def f64(*shape):
    return np.zeros(shape, np.float64)


def i32(values):
    return np.asarray(values, np.int32)


NODES = np.array([[0, 0, 0], [10, 0, 0], [0, 10, 0], [0, 0, 10]], np.float64)
TETS = i32([[0, 1, 2, 3]])
PTR, IDX = i32([0, 1, 2, 3, 4]), i32([0, 1, 2, 3])  # node i holds corner i
SLOT_NODE = i32([0, 1, 2, 3])
TRI = np.array([[0.0, 0.0, 0.0]]), np.array([[10.0, 0.0, 0.0]]), np.array([[0.0, 10.0, 0.0]])
UP = np.array([[0.0, 0.0, 1.0]])


def marked(shape, dtype):
    """An output array filled with a value no kernel writes."""
    return np.full(shape, -7, dtype)


# (function, arguments after the stream-less prefix, message); the stream 0 is appended.
CASES = [
    ("dadt_nbody", lambda: (f32(2, 3), f32(1, 6), f32(2), f32(4, 3), marked((4, 3), np.float32), 1e6, 1e-7),
     "dadt_nbody: s must be (n_dip, 3), mp (n_dip, 6) and sn (n_dip,)"),
    ("dadt_nbody", lambda: (f32(2, 3), f32(2, 3), f32(2), f32(4, 3), marked((4, 3), np.float32), 1e6, 1e-7),
     "dadt_nbody: s must be (n_dip, 3), mp (n_dip, 6) and sn (n_dip,)"),
    ("dadt_nbody", lambda: (f32(2, 3), f32(2, 6), f32(1), f32(4, 3), marked((4, 3), np.float32), 1e6, 1e-7),
     "dadt_nbody: s must be (n_dip, 3), mp (n_dip, 6) and sn (n_dip,)"),
    ("dadt_nbody", lambda: (f32(2, 3), f32(2, 6), f32(2), f32(4, 3), marked((3, 3), np.float32), 1e6, 1e-7),
     "dadt_nbody: r and out must be (n_pts, 3)"),
    ("dadt_node_to_element", lambda: (f32(4, 3), TETS, marked((0, 3), np.float32)),
     "dadt_node_to_element: tet_nodes must be (n_tet, 4) and out (n_tet, 3)"),
    ("reconstruct_e", lambda: (f64(4), TETS, f32(1, 4, 3), f32(1, 3), marked((1, 3), np.float32),
                               marked(0, np.float32)),
     "reconstruct_e: dadt_elm and e_out must be (n_tet, 3) and magn_out (n_tet,)"),
    ("reconstruct_e_block", lambda: (f64(4, 2), TETS, f32(1, 4, 3), [f32(1, 3), f32(0, 3)],
                                     [marked((1, 3), np.float32)] * 2, [marked(1, np.float32)] * 2),
     "reconstruct_e_block: dadt_elm and e_out must be (n_tet, 3) and magn_out (n_tet,)"),
    ("reconstruct_e_block", lambda: (f64(4, 1), TETS, f32(0, 4, 3), [f32(1, 3)], [marked((1, 3), np.float32)],
                                     [marked(1, np.float32)]),
     "reconstruct_e_block: tet_nodes and g must be (n_tet, 4) and (n_tet, 4, 3)"),
    ("element_weight", lambda: (f64(4), TETS, f32(1, 4, 3), f32(1), marked((1, 2), np.float64)),
     "element_weight: w_e must be (n_tet, 3)"),
    ("node_scatter3", lambda: (f64(1, 3), PTR, IDX, marked((3, 3), np.float64)),
     "node_scatter3: node_w must be (n_nodes, 3) with ptr holding n_nodes + 1 entries"),
    ("accumulate_moments", lambda: (f32(3), marked(2, np.float64), marked(3, np.float64)),
     "accumulate_moments: sum_e and sumsq_e must hold an entry for every element of magn"),
    ("p1_gradients", lambda: (NODES[:, :2].copy(), TETS, marked((1, 4, 3), np.float64), marked(1, np.float64)),
     "p1_gradients: nodes_mm must be (n_nodes, 3) and tet_nodes (n_tet, 4)"),
    ("assemble_stiffness_values", lambda: (f64(1, 4, 3), f64(0), TETS, PTR, IDX, i32([0, 1, 2, 3, 4]),
                                           i32([0, 1, 2, 3]), marked(4, np.float64)),
     "assemble_stiffness_values: tet_nodes, g and scale must be (n_tet, 4), (n_tet, 4, 3) and (n_tet,)"),
    ("rhs_assemble", lambda: (f32(1, 3), f32(1, 4, 3), f32(1), PTR, IDX, marked(5, np.float32)),
     "rhs_assemble: g, neg_vc and ptr must match dadt_elm's tets and b's nodes"),
    ("rhs_assemble_staged", lambda: (f32(1, 3), f32(0, 4, 3), f32(1), PTR, IDX, marked(4, np.float32)),
     "rhs_assemble_staged: g, neg_vc and ptr must match dadt_elm's tets and b's nodes"),
    ("rhs_assemble_staged_block", lambda: ([f32(1, 3), f32(0, 3)], f32(1, 4, 3), f32(1), PTR, IDX,
                                           marked((4, 2), np.float32)),
     "rhs_assemble_staged_block: every dadt_elm must be (n_tet, 3)"),
    ("place_transforms", lambda: (f64(1, 3), None, f64(0), *TRI, UP, marked((1, 16), np.float64), None),
     "place_transforms: centers must be (P, 3), dists (P,) and out (P, 16)"),
    ("place_transforms", lambda: (f64(1, 3), f64(0, 3), f64(1), *TRI, UP, marked((1, 16), np.float64),
                                  marked(1, np.int32)),
     "place_transforms: handles must be (P, 3) and degenerate (P,)"),
    ("place_transforms", lambda: (f64(1, 3), None, f64(1), *TRI, f64(0, 3), marked((1, 16), np.float64), None),
     "place_transforms: a, b, c and tnorm must be (n_tri, 3)"),
    ("hpr_grad", lambda: (f64(4, 1), f32(4, 3), PTR, IDX, SLOT_NODE, [f32(3, 3)], [marked((4, 3), np.float32)]),
     "hpr_grad: dadt_nodes must be (n_nodes, 3) and e_slots (n_slots, 3)"),
    ("hpr_grad", lambda: (f64(4, 1), f32(3, 3), PTR, IDX, SLOT_NODE, [f32(4, 3)], [marked((4, 3), np.float32)]),
     "hpr_grad: slot_node must be per slot and w (nnz, 3)"),
    ("recover_nodes", lambda: ([f32(1, 3)], f32(3), PTR, IDX, [marked((4, 3), np.float32)]),
     "recover_nodes: w must have one entry per corner"),
    ("recover_nodes", lambda: ([f32(1, 3)], f32(4), PTR, IDX, [marked((3, 3), np.float32)]),
     "recover_nodes: e_in must be (n_tet, 3) and e_slots (n_slots, 3)"),
    ("recover_elements", lambda: ([f32(4, 3)], IDX, [marked((1, 3), np.float32)], [f32(0)]),
     "recover_elements: e_slots must be (n_slots, 3), e_out (n_tet, 3) and magn_out (n_tet,)"),
    ("spr_weights", lambda: (NODES, TETS, f32(0), PTR, IDX, None, None, marked(4, np.float32), None),
     "spr_weights: nodes_mm must be (n_nodes, 3), tet_nodes (n_tet, 4) and vols (n_tet,)"),
    ("mark_outer_boundary", lambda: (i32([[0, 1, 2]]), PTR, IDX, marked(4, np.int32)),
     "mark_outer_boundary: tet_nodes must be (n_tet, 4)"),
    ("count_incident_node_csr", lambda: (i32([[0, 1, 2]]), PTR, IDX, marked(5, np.int32)),
     "count_incident_node_csr: tet_nodes must be (n_tet, 4)"),
]


def outputs(args):
    """The arrays a call may write: those filled by ``marked``."""
    flat = []
    for a in args:
        flat.extend(a if isinstance(a, list) else [a])
    return [a for a in flat if isinstance(a, np.ndarray) and a.size and (a == -7).all()]


@pytest.mark.parametrize("name, make_args, message", CASES, ids=[f"{c[0]}-{i}" for i, c in enumerate(CASES)])
def test_mismatched_extents_are_refused_and_nothing_is_written(name, make_args, message):
    args = make_args()
    before = [o.copy() for o in outputs(args)]
    with pytest.raises(ValueError) as err:
        getattr(ext, name)(*args, 0)
    assert str(err.value) == message
    for o, b in zip(outputs(args), before):
        np.testing.assert_array_equal(o, b)
