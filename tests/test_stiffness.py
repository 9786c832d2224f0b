"""Stiffness values on the incident-node pattern, and the l1-Jacobi scaling."""

import numpy as np
import pytest
import scipy.sparse as sp

from coilfield.heads.boxes import box_mesh  # noqa: E402
from coilfield.solve.prepared_mesh import node2corner, stiffness_pattern  # noqa: E402

from native import ext  # noqa: E402

RTOL = 1e-12  # float64 rounding of sums of a few dozen element contributions


def assemble(mesh, prefill=0.0):
    data = np.full(len(mesh["indices"]), prefill)
    ext.assemble_stiffness_values(
        mesh["g"], mesh["scale"], mesh["tets"], mesh["ptr"], mesh["idx"], mesh["indptr"], mesh["indices"], data, 0
    )
    return data


def reference_stiffness(nodes_mm, tets, sigma):
    """P1 stiffness by COO accumulation of element matrices sigma V G G^T, gradients from inverting [1 x y z]."""
    x = nodes_mm[tets] * 1e-3                                   # (m, 4, 3) in m
    M = np.concatenate([np.ones(x.shape[:2] + (1,)), x], axis=2)
    G = np.linalg.inv(M)[:, 1:, :].transpose(0, 2, 1)           # (m, 4, 3): grad of lambda_k
    vol = np.abs(np.linalg.det(M)) / 6.0
    Ke = (sigma * vol)[:, None, None] * np.einsum("tkd,tld->tkl", G, G)
    rows = np.broadcast_to(tets[:, :, None], Ke.shape).ravel()
    cols = np.broadcast_to(tets[:, None, :], Ke.shape).ravel()
    n = len(nodes_mm)
    K = sp.coo_matrix((Ke.ravel(), (rows, cols)), shape=(n, n)).tocsr()
    K.sort_indices()
    return K


def prepared(nodes_mm, tets, sigma):
    n, m = len(nodes_mm), len(tets)
    g = np.empty((m, 4, 3))
    vols = np.empty(m)
    ext.p1_gradients(nodes_mm, tets, g, vols, 0)
    ptr, idx = node2corner(tets, n)
    indptr, indices = stiffness_pattern(tets, ptr, idx)
    return dict(tets=tets, g=g, scale=sigma * vols, ptr=ptr, idx=idx, indptr=indptr, indices=indices)


@pytest.fixture(scope="module")
def head():
    """A jittered, anisotropic 3072-tet box with two conductivities and shuffled node numbers."""
    nodes, tets = box_mesh(shape=(8, 8, 8), spacing_mm=(1.0, 1.5, 0.8))
    rng = np.random.default_rng(7)
    inner = np.all((nodes > nodes.min(0)) & (nodes < nodes.max(0)), axis=1)
    nodes[inner] += rng.uniform(-0.15, 0.15, size=(inner.sum(), 3))
    relabel = rng.permutation(len(nodes)).astype(np.int32)
    nodes_shuffled = np.empty_like(nodes)
    nodes_shuffled[relabel] = nodes
    tets = relabel[tets]
    centroid_x = nodes_shuffled[tets].mean(axis=1)[:, 0]
    sigma = np.where(centroid_x < 4.0, 0.33, 1.65)
    return nodes_shuffled, tets, sigma, prepared(nodes_shuffled, tets, sigma)


def test_matches_independent_assembly(head):
    nodes, tets, sigma, mesh = head
    K = reference_stiffness(nodes, tets, sigma)
    np.testing.assert_array_equal(mesh["indptr"], K.indptr)
    np.testing.assert_array_equal(mesh["indices"], K.indices)
    data = assemble(mesh)
    row_scale = np.repeat(np.abs(K.diagonal()), np.diff(K.indptr))
    assert np.all(np.abs(data - K.data) <= RTOL * row_scale)


def test_symmetric_with_zero_row_sums(head):
    _, _, _, mesh = head
    n = len(mesh["ptr"]) - 1
    K = sp.csr_matrix((assemble(mesh), mesh["indices"], mesh["indptr"]), shape=(n, n))
    diag = K.diagonal()
    assert np.all(diag > 0)
    asym = abs(K - K.T)
    assert asym.max() <= RTOL * diag.max()
    assert np.all(np.abs(K @ np.ones(n)) <= RTOL * diag)


def test_unit_tetrahedron_closed_form():
    nodes = np.array([[0, 0, 0], [1, 0, 0], [0, 1, 0], [0, 0, 1]], np.float64)
    tets = np.array([[2, 0, 3, 1]], np.int32)  # any vertex order
    mesh = prepared(nodes, tets, np.array([1.0]))
    mesh["scale"] = np.ones(1)  # scale 1: K_ij = g_i . g_j
    K = sp.csr_matrix((assemble(mesh), mesh["indices"], mesh["indptr"]), shape=(4, 4)).toarray()
    g = np.array([[-1, -1, -1], [1, 0, 0], [0, 1, 0], [0, 0, 1]], np.float64) * 1000.0
    np.testing.assert_array_equal(K, g @ g.T)


def test_previous_values_do_not_leak(head):
    _, _, _, mesh = head
    assert np.array_equal(assemble(mesh, prefill=np.nan), assemble(mesh, prefill=0.0))


@pytest.mark.parametrize(
    "setup",
    [
        lambda s: s.set_block_order("serial"),
        lambda s: s.set_block_order("shuffled", 17),
        lambda s: s.set_multiprocessor_count(3),
    ],
)
def test_bitwise_reproducible_under_launch_controls(simt, head, setup):
    _, _, _, mesh = head
    before = assemble(mesh)
    setup(simt)
    assert np.array_equal(assemble(mesh), before)


def test_no_rows_launches_nothing(simt):
    data = np.full(3, 5.0)
    i32 = np.zeros(4, np.int32)
    launches = simt.counters()["launches"]
    ext.assemble_stiffness_values(
        np.zeros((1, 4, 3)), np.ones(1), i32.reshape(1, 4), i32, i32, np.zeros(1, np.int32), i32[:3], data, 0
    )
    assert simt.counters()["launches"] == launches and np.all(data == 5.0)


# --------------------------------------------------------------------------- l1_dinv


def l1_reference(indptr, indices, data):
    """Row by row in float32, in row order: 1 / (sign(a_ii) * sum_j |a_ij|), 1 for a zero row."""
    out = np.empty(len(indptr) - 1, np.float32)
    for i in range(len(out)):
        total, diag = np.float32(0), np.float32(0)
        for j in range(indptr[i], indptr[i + 1]):
            total = np.float32(total + np.abs(data[j]))
            if indices[j] == i:
                diag = data[j]
        out[i] = np.float32(1) if total == 0 else np.float32(1) / (-total if diag < 0 else total)
    return out


def l1_dinv(indptr, indices, data):
    dinv = np.full(len(indptr) - 1, np.nan, np.float32)
    ext.l1_dinv(
        np.asarray(indptr, np.int32), np.asarray(indices, np.int32), np.asarray(data, np.float32), dinv, 0
    )
    return dinv


# (row as (columns, values), expected dinv) for row index 0
L1_ROWS = [
    (([0, 1, 2], [-2, 1, 1]), -0.25),  # negative diagonal
    (([0, 1, 2], [0, 1, 1]), 0.5),  # zero diagonal counts as positive
    (([1, 2], [1, -3]), 0.25),  # missing diagonal counts as positive
    (([0, 1, 2], [0, 0, 0]), 1.0),  # all-zero row
    (([], []), 1.0),  # empty row
    (([0, 1, 0], [-1, 1, 2]), 0.25),  # the later duplicate diagonal (2) decides the sign
]


@pytest.mark.parametrize("row, expected", L1_ROWS)
def test_l1_dinv_rows(row, expected):
    cols, vals = row
    assert l1_dinv([0, len(cols)], cols, vals)[0] == np.float32(expected)


def test_l1_dinv_bitwise_against_float32_reference():
    rng = np.random.default_rng(3)
    A = sp.random(300, 300, density=0.03, random_state=rng, format="csr", dtype=np.float64)
    A = (A + sp.diags(rng.uniform(-2, 2, 300))).astype(np.float32).tocsr()
    A.data[::7] *= -1e-3
    np.testing.assert_array_equal(l1_dinv(A.indptr, A.indices, A.data), l1_reference(A.indptr, A.indices, A.data))


@pytest.mark.parametrize(
    "sizes, message",
    [
        ((4, 5, 5, 2), "dinv must have one entry per row"),
        ((4, 5, 4, 3), "indices and data must have one entry per nonzero"),
    ],
)
def test_l1_dinv_validation(sizes, message):
    n_ptr, n_idx, n_data, n_dinv = sizes
    dinv = np.full(n_dinv, 9.0, np.float32)
    with pytest.raises(ValueError) as err:
        ext.l1_dinv(np.zeros(n_ptr, np.int32), np.zeros(n_idx, np.int32), np.zeros(n_data, np.float32), dinv, 0)
    assert str(err.value) == message
    assert np.all(dinv == 9.0)
