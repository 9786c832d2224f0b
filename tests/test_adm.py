"""Reciprocity gathers: element weights of a nodal field and node-centric
sums over the node2corner CSR."""

import numpy as np
import pytest

from coilfield.heads.boxes import box_mesh

from native import ext  # noqa: E402
from numpy_reference import p1_gradients

F32 = np.float32


@pytest.fixture(scope="module")
def problem():
    """A jittered box mesh with one tetrahedron glued below it (its apex belongs
    to that tetrahedron alone), one node no tetrahedron uses, and the
    node2corner CSR with each row's corners shuffled so that the row order is
    not the corner order."""
    rng = np.random.default_rng(11)
    nodes, tets = box_mesh(shape=(3, 3, 2), spacing_mm=2.0)
    nodes = np.vstack([nodes + rng.uniform(-0.3, 0.3, nodes.shape), [[1.0, 1.0, -2.0]]])
    tets = np.vstack([tets, [[0, 1, 4, len(nodes) - 1]]]).astype(np.int32)
    g, vol = p1_gradients(nodes, tets)
    n_nodes = len(nodes) + 1
    flat = tets.ravel()
    ptr = np.concatenate([[0], np.cumsum(np.bincount(flat, minlength=n_nodes))]).astype(np.int32)
    idx = np.argsort(flat, kind="stable").astype(np.int32)
    for i in range(n_nodes):
        rng.shuffle(idx[ptr[i] : ptr[i + 1]])
    return dict(
        tets=tets,
        n_nodes=n_nodes,
        g=np.ascontiguousarray(g, dtype=F32),
        neg_vc=(-rng.uniform(0.1, 2.0, len(tets)) * vol).astype(F32),
        ptr=ptr,
        idx=idx,
    )


def row_sums(pb, values_of_corner):
    """Each node's sum over its CSR row, in row order from 0.0, in float64."""
    out = []
    for i in range(pb["n_nodes"]):
        s = np.zeros_like(values_of_corner(0))
        for c in pb["idx"][pb["ptr"][i] : pb["ptr"][i + 1]]:
            s = s + values_of_corner(c)
        out.append(s)
    return np.array(out)


def element_weight(pb, values):
    w_e = np.full((len(pb["tets"]), 3), np.nan)
    ext.element_weight(values, pb["tets"], pb["g"], pb["neg_vc"], w_e, 0)
    return w_e


def test_element_weight_is_vol_sigma_grad(problem):
    values = np.random.default_rng(1).normal(0.0, 1.0, problem["n_nodes"])
    w_e = element_weight(problem, values)
    u = values[problem["tets"]]
    g = problem["g"].astype(np.float64)
    want = np.einsum("tj,tjc->tc", u, g) * -problem["neg_vc"].astype(np.float64)[:, None]
    scale = np.einsum("tj,tjc->tc", np.abs(u), np.abs(g)) * np.abs(problem["neg_vc"])[:, None]
    assert (np.abs(w_e - want) <= 1e-15 * scale).all()


def test_element_weight_of_constant_field_vanishes(problem):
    w_e = element_weight(problem, np.full(problem["n_nodes"], 3.0))
    # The float32 gradients sum to zero only up to their own rounding.
    residue = 3.0 * np.abs(problem["g"].astype(np.float64).sum(axis=1)) * np.abs(problem["neg_vc"])[:, None]
    assert (np.abs(w_e) <= residue + 1e-25).all()
    generic = element_weight(problem, np.random.default_rng(2).normal(0.0, 3.0, problem["n_nodes"]))
    assert np.abs(w_e).max() < 1e-6 * np.abs(generic).max()


def test_node_gather_sums_rows_in_order(problem):
    corner = np.random.default_rng(3).normal(size=4 * len(problem["tets"]))
    out = np.full(problem["n_nodes"], np.nan)
    ext.node_gather(corner, problem["ptr"], problem["idx"], out, 0)
    np.testing.assert_array_equal(out, row_sums(problem, lambda c: corner[c]))
    assert out[-1] == 0.0
    # A node of one tetrahedron gets that corner's value.
    single = np.flatnonzero(np.diff(problem["ptr"]) == 1)
    assert problem["n_nodes"] - 2 in single  # the glued apex
    np.testing.assert_array_equal(out[single], corner[problem["idx"][problem["ptr"][single]]])


def test_node_scatter3_is_a_quarter_of_the_row_sum(problem):
    w_e = np.random.default_rng(4).normal(size=(len(problem["tets"]), 3))
    node_w = np.full((problem["n_nodes"], 3), np.nan)
    ext.node_scatter3(w_e, problem["ptr"], problem["idx"], node_w, 0)
    np.testing.assert_array_equal(node_w, row_sums(problem, lambda c: w_e[c >> 2]) * 0.25)
    np.testing.assert_array_equal(node_w[-1], 0.0)


@pytest.mark.parametrize("n_out", [-1, 1])
def test_node_gather_needs_one_entry_per_node(problem, n_out):
    out = np.full(problem["n_nodes"] + n_out, np.nan)
    with pytest.raises(ValueError, match=r"^node_gather: out must have one entry per node$"):
        ext.node_gather(np.zeros(4 * len(problem["tets"])), problem["ptr"], problem["idx"], out, 0)
    assert np.isnan(out).all()


def test_gathers_without_nodes_launch_nothing(simt):
    ptr, idx = np.zeros(1, np.int32), np.zeros(0, np.int32)
    simt.reset_counters()
    ext.node_gather(np.zeros(0), ptr, idx, np.zeros(0), 0)
    ext.node_scatter3(np.zeros((0, 3)), ptr, idx, np.zeros((0, 3)), 0)
    assert simt.counters()["launches"] == 0
