"""Element gradients, volumes and the Morton sort key against NumPy."""

import numpy as np
import pytest

from coilfield.heads.boxes import box_mesh

from native import ext


def gradients(nodes, tets):
    g = np.full((len(tets), 4, 3), np.nan)
    vols = np.full(len(tets), np.nan)
    ext.p1_gradients(nodes, tets, g, vols, 0)
    return g, vols


def numpy_gradients(nodes, tets):
    """Gradients of the barycentric functions by inverting the 4x4 system
    [1 x y z] per element (an independent route), in 1/m, volumes in m^3."""
    p = nodes[tets] * 1e-3  # (m, 4, 3) in metres
    a = np.concatenate([np.ones((len(tets), 4, 1)), p], axis=2)
    inv = np.linalg.inv(a)  # columns are the barycentric coefficient vectors
    g = np.transpose(inv[:, 1:, :], (0, 2, 1))
    vols = np.abs(np.linalg.det(a)) / 6.0
    return g, vols


def test_unit_right_tetrahedron_exact():
    nodes = np.array([[0, 0, 0], [1, 0, 0], [0, 1, 0], [0, 0, 1]], dtype=np.float64)
    g, vols = gradients(nodes, np.array([[0, 1, 2, 3]], dtype=np.int32))
    expect = np.array([[-1000, -1000, -1000], [1000, 0, 0], [0, 1000, 0], [0, 0, 1000]], dtype=np.float64)
    assert np.array_equal(g[0], expect)
    assert vols[0] == 1e-9 / 6  # the float64 value of 1e-9 / 6, not (1/6) * 1e-9
    assert vols[0].view(np.uint64) == 0x3DE6E80FE033C8C7


def test_swapping_two_vertices_permutes_gradients_and_keeps_volume():
    rng = np.random.default_rng(3)
    nodes = rng.normal(size=(4, 3)) * 10
    g, v = gradients(nodes, np.array([[0, 1, 2, 3]], dtype=np.int32))
    g_sw, v_sw = gradients(nodes, np.array([[1, 0, 2, 3]], dtype=np.int32))
    assert v_sw[0] == pytest.approx(v[0], rel=1e-14) and v[0] > 0
    np.testing.assert_allclose(g_sw[0][[1, 0, 2, 3]], g[0], rtol=1e-12, atol=1e-12 * np.abs(g).max())


def test_random_mesh_matches_numpy():
    rng = np.random.default_rng(7)
    nodes, tets = box_mesh(shape=(6, 5, 4), spacing_mm=2.5)
    nodes = nodes + rng.uniform(-0.4, 0.4, size=nodes.shape)  # keep elements valid but irregular
    g, vols = gradients(nodes, tets)
    g_ref, vols_ref = numpy_gradients(nodes, tets)
    scale = np.abs(g_ref).max(axis=(1, 2), keepdims=True)
    assert np.all(np.abs(g - g_ref) <= 1e-11 * scale)
    np.testing.assert_allclose(vols, vols_ref, rtol=1e-12)
    # the four gradients sum to zero up to rounding
    assert np.all(np.abs(g.sum(axis=1)) <= 1e-12 * scale[:, 0])


def test_degenerate_tetrahedron_has_zero_volume_and_is_not_reported():
    nodes = np.array([[0, 0, 0], [1, 0, 0], [0, 1, 0], [1, 1, 0]], dtype=np.float64)
    g, vols = gradients(nodes, np.array([[0, 1, 2, 3]], dtype=np.int32))
    assert vols[0] == 0
    assert not np.isfinite(g).all()


@pytest.mark.parametrize(
    "g_shape, vols_len, message",
    [
        ((2, 3, 4), 2, "p1_gradients: g must be (n_tet, 4, 3)"),
        ((1, 4, 3), 2, "p1_gradients: g must be (n_tet, 4, 3)"),
        ((2, 4, 3), 1, "p1_gradients: vols must have one entry per tet"),
    ],
)
def test_gradient_validation(g_shape, vols_len, message):
    nodes, tets = box_mesh(shape=(1, 1, 1), spacing_mm=1.0)
    tets = tets[:2]
    g = np.zeros(g_shape)
    vols = np.zeros(vols_len)
    with pytest.raises(ValueError) as err:
        ext.p1_gradients(nodes, tets, g, vols, 0)
    assert str(err.value) == message
    assert not g.any() and not vols.any()


def test_empty_mesh_launches_nothing(simt):
    simt.reset_counters()
    ext.p1_gradients(np.zeros((0, 3)), np.zeros((0, 4), np.int32), np.zeros((0, 4, 3)), np.zeros(0), 0)
    ext.tet_lowest_node(np.zeros(0, np.int32), np.zeros((0, 4), np.int32), np.zeros(0, np.int32), 0)
    assert simt.counters()["launches"] == 0


def test_tet_lowest_node_matches_numpy():
    rng = np.random.default_rng(11)
    nodes, tets = box_mesh(shape=(5, 4, 3), spacing_mm=1.0)
    inverse = rng.permutation(len(nodes)).astype(np.int32)
    lowest = np.full(len(tets), -1, dtype=np.int32)
    ext.tet_lowest_node(inverse, tets, lowest, 0)
    assert np.array_equal(lowest, inverse[tets].min(axis=1))
    ext.tet_lowest_node(np.arange(len(nodes), dtype=np.int32), tets, lowest, 0)
    assert np.array_equal(lowest, tets.min(axis=1))


@pytest.mark.parametrize("tets_shape, lowest_len", [((4, 3), 4), ((4, 4), 3)])
def test_tet_lowest_node_validation(tets_shape, lowest_len):
    with pytest.raises(ValueError) as err:
        ext.tet_lowest_node(np.arange(8, dtype=np.int32), np.zeros(tets_shape, np.int32),
                            np.zeros(lowest_len, np.int32), 0)
    assert str(err.value) == "tet_lowest_node: tet_nodes must be (n_tet, 4) and lowest (n_tet,)"
