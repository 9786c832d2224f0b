"""Mesh preparation: validation, Morton layout, node2corner CSR and the assembled stiffness matrix."""

import numpy as np
import pytest

pytest.importorskip("coilfield._solver_ext")

from coilfield.heads.boxes import box_mesh  # noqa: E402
from coilfield.solve.prepared_mesh import morton_order, node2corner, prepare_mesh  # noqa: E402


@pytest.fixture(scope="module")
def mesh_in():
    """A jittered box with scrambled node and tetrahedron numbering and two conductivities."""
    nodes, tets = box_mesh(shape=(5, 4, 3), spacing_mm=(2.0, 1.0, 1.5), origin=(-3.0, 10.0, 0.5))
    rng = np.random.default_rng(2)
    inner = np.all((nodes > nodes.min(0)) & (nodes < nodes.max(0)), axis=1)
    nodes[inner] += rng.uniform(-0.2, 0.2, size=(inner.sum(), 3))
    relabel = rng.permutation(len(nodes))
    scrambled = np.empty_like(nodes)
    scrambled[relabel] = nodes
    tets = relabel[tets][rng.permutation(len(tets))].astype(np.int32)
    sigma = np.where(scrambled[tets].mean(axis=1)[:, 2] < 2.0, 0.126, 0.275)
    return scrambled, tets, sigma


@pytest.fixture(scope="module")
def prep(mesh_in):
    return prepare_mesh(*mesh_in)


def test_layout_maps_back_to_the_input(mesh_in, prep):
    nodes, tets, sigma = mesh_in
    n, m = len(nodes), len(tets)
    np.testing.assert_array_equal(np.sort(prep.node_perm), np.arange(n))
    np.testing.assert_array_equal(prep.node_inverse[prep.node_perm], np.arange(n))
    np.testing.assert_array_equal(np.sort(prep.tet_order), np.arange(m))
    np.testing.assert_array_equal(prep.nodes_mm, nodes[prep.node_perm])
    np.testing.assert_array_equal(prep.node_perm[prep.tets], tets[prep.tet_order])
    np.testing.assert_array_equal(prep.conductivity, sigma[prep.tet_order])
    np.testing.assert_array_equal(prep.nodes_to_input_order(prep.nodes_mm), nodes)
    np.testing.assert_array_equal(prep.tets_to_input_order(prep.conductivity), sigma)
    with pytest.raises(ValueError, match="one per node"):
        prep.nodes_to_input_order(np.zeros(n + 1))


def test_tetrahedra_follow_their_lowest_node_stably(mesh_in, prep):
    _, tets, _ = mesh_in
    lowest_in = prep.node_inverse[tets].min(axis=1)
    np.testing.assert_array_equal(prep.tet_order, np.argsort(lowest_in, kind="stable"))
    assert np.all(np.diff(prep.tets.min(axis=1)) >= 0)


def morton_reference(points):
    """Z-order by explicit bit interleaving of the documented 21-bit quantisation."""
    lo = points.min(axis=0)
    span = (points.max(axis=0) - lo).max()
    q = np.floor((points - lo) / span * (2**21 - 1)).astype(np.int64)
    keys = []
    for row in q:
        key = 0
        for b in range(21):
            for axis in range(3):
                key |= ((int(row[axis]) >> b) & 1) << (3 * b + axis)
        keys.append(key)
    return np.array(sorted(range(len(points)), key=lambda i: (keys[i], i)))


def test_morton_order_against_bitwise_reference(mesh_in):
    nodes, _, _ = mesh_in
    rng = np.random.default_rng(4)
    cloud = np.concatenate([nodes, rng.normal(size=(200, 3)) * [50, 5, 0.5], nodes[:10]])  # with duplicates
    for points in (nodes, cloud):
        np.testing.assert_array_equal(morton_order(points), morton_reference(points))


@pytest.mark.parametrize("threads", ["1", "3"])
def test_morton_order_does_not_depend_on_the_threads(threads, monkeypatch):
    rng = np.random.default_rng(9)
    points = np.concatenate([rng.normal(size=(5000, 3)) * [50, 5, 0.5], np.zeros((3, 3))])
    monkeypatch.setenv("COILFIELD_HOST_WORKERS", threads)
    np.testing.assert_array_equal(morton_order(points), morton_reference(points))


@pytest.mark.parametrize("points, message", [
    (np.array([[0.0, 0, 0], [1, np.nan, 0]]), "node 1 has a coordinate that is not finite"),
    (np.zeros((4, 2)), r"nodes_mm must have shape \(n, 3\)"),
])
def test_morton_order_refuses_bad_nodes(points, message):
    with pytest.raises(ValueError, match=message):
        morton_order(points)


def test_morton_order_of_a_single_point():
    np.testing.assert_array_equal(morton_order(np.ones((3, 3))), [0, 1, 2])


def test_morton_order_of_a_cube_visits_octants_in_turn():
    ijk = np.stack(np.meshgrid(*[np.arange(4)] * 3, indexing="ij"), axis=-1).reshape(-1, 3).astype(float)
    first = ijk[morton_order(ijk)][:8]
    np.testing.assert_array_equal(first, [[0, 0, 0], [1, 0, 0], [0, 1, 0], [1, 1, 0],
                                          [0, 0, 1], [1, 0, 1], [0, 1, 1], [1, 1, 1]])


def test_node2corner_rows_hold_ascending_corners(prep):
    ptr, idx = prep.node2corner_ptr, prep.node2corner_idx
    assert ptr.dtype == idx.dtype == np.int32
    flat = prep.tets.ravel()
    for node in range(prep.n_nodes):
        np.testing.assert_array_equal(idx[ptr[node]:ptr[node + 1]], np.nonzero(flat == node)[0])
    assert ptr[-1] == 4 * prep.n_tets


def test_float32_copies_and_volumes(mesh_in, prep):
    assert prep.g.shape == (prep.n_tets, 4, 3)
    np.testing.assert_array_equal(prep.g32, prep.g.astype(np.float32))
    np.testing.assert_array_equal(prep.vols32, prep.vols.astype(np.float32))
    np.testing.assert_allclose(prep.vols.sum(), 10.0 * 4.0 * 4.5 * 1e-9, rtol=1e-12)


def test_stiffness_energy_of_linear_fields(prep):
    """P1 reproduces linear u = a.x exactly: u^T K u = |a|^2 sum_t sigma_t V_t, and K 1 = 0."""
    K = prep.stiffness
    assert K.shape == (prep.n_nodes, prep.n_nodes) and K.indices.dtype == np.int32
    x_m = prep.nodes_mm * 1e-3
    expected = np.sum(prep.conductivity * prep.vols)
    for a in ([1.0, 0, 0], [0.3, -2.0, 0.7]):
        u = x_m @ np.asarray(a)
        np.testing.assert_allclose(u @ (K @ u), np.dot(a, a) * expected, rtol=1e-10)
    assert np.all(np.abs(K @ np.ones(prep.n_nodes)) <= 1e-12 * K.diagonal())


# --------------------------------------------------------------------------- validation


def _box():
    nodes, tets = box_mesh(shape=(2, 1, 1))  # 12 nodes, 12 tets
    return nodes, tets, np.ones(len(tets))


def _with(index, value, array):
    out = np.array(array, copy=True)
    out[index] = value
    return out


BAD_MESHES = [
    ("nodes 2-D", lambda n, t, s: (n[:, :2], t, s), r"nodes_mm must have shape \(n, 3\)"),
    ("nodes text", lambda n, t, s: (n.astype(str).astype(object) + "mm", t, s), r"nodes_mm must be an \(n, 3\) array"),
    ("nodes nan", lambda n, t, s: (_with((5, 1), np.nan, n), t, s), r"nodes_mm: node 5 has a non-finite"),
    ("nodes inf", lambda n, t, s: (_with((7, 2), np.inf, n), t, s), r"nodes_mm: node 7 has a non-finite"),
    ("unused node", lambda n, t, s: (np.vstack([n, [9.0, 9.0, 9.0]]), t, s), r"nodes_mm: node 12 is not used"),
    ("unused nodes", lambda n, t, s: (np.insert(np.vstack([n, [9.0, 9.0, 9.0]]), 3, [8.0, 8.0, 8.0], axis=0),
                                      np.where(t >= 3, t + 1, t), s), r"nodes_mm: node 3 is not used"),
    ("tets float", lambda n, t, s: (n, t.astype(float), s), r"tets must be an integer array"),
    ("tets width", lambda n, t, s: (n, t[:, :3], s), r"tets must have shape \(m, 4\)"),
    ("tets empty", lambda n, t, s: (n, t[:0], s[:0]), r"tets must have shape \(m, 4\) with m >= 1"),
    ("index high", lambda n, t, s: (n, _with((3, 2), 12, t), s), r"tets: tetrahedron 3 = .* outside 0\.\.11"),
    ("index negative", lambda n, t, s: (n, _with((4, 0), -1, t), s), r"tets: tetrahedron 4 = .* outside"),
    ("repeated node", lambda n, t, s: (n, _with((2, 3), t[2, 0], t), s), r"tets: tetrahedron 2 = .* is degenerate"),
    # nodes 0, 1, 3, 4 span one face of the box
    ("flat", lambda n, t, s: (n, np.vstack([t, [[0, 1, 3, 4]]]).astype(np.int32), np.ones(len(t) + 1)),
     r"tets: tetrahedron 12 = \[0, 1, 3, 4\] is degenerate"),
    ("sigma length", lambda n, t, s: (n, t, s[:-1]), r"conductivity must have shape \(12,\)"),
    ("sigma scalar", lambda n, t, s: (n, t, 1.0), r"conductivity must have shape \(12,\)"),
    ("sigma zero", lambda n, t, s: (n, t, _with(4, 0.0, s)), r"conductivity: tetrahedron 4 has 0\.0"),
    ("sigma negative", lambda n, t, s: (n, t, _with(6, -0.3, s)), r"conductivity: tetrahedron 6 has -0\.3"),
    ("sigma nan", lambda n, t, s: (n, t, _with(1, np.nan, s)), r"conductivity: tetrahedron 1 has nan"),
    ("sigma text", lambda n, t, s: (n, t, ["a"] * len(t)), r"conductivity must be an array of numbers"),
    ("sigma complex", lambda n, t, s: (n, t, s + 0j), r"conductivity must be real, got complex values"),
    ("nodes complex", lambda n, t, s: (n + 0j, t, s), r"nodes_mm must be real, got complex values"),
]


@pytest.mark.parametrize("name, corrupt, message", BAD_MESHES, ids=[b[0] for b in BAD_MESHES])
def test_bad_meshes_are_refused_before_any_kernel(simt, name, corrupt, message):
    args = corrupt(*_box())
    launches = simt.counters()["launches"]
    with pytest.raises(ValueError, match=message):
        prepare_mesh(*args)
    assert simt.counters()["launches"] == launches


def test_accepts_convertible_inputs():
    nodes, tets, sigma = _box()
    prep = prepare_mesh(nodes.tolist(), tets.astype(np.int64), sigma.astype(np.float32))
    assert prep.tets.dtype == np.int32 and prep.nodes_mm.dtype == np.float64
    assert prep.conductivity.dtype == np.float64


def test_node2corner_of_an_isolated_node_is_empty():
    ptr, idx = node2corner(np.array([[0, 2, 3, 4]], np.int32), 5)
    np.testing.assert_array_equal(ptr, [0, 1, 1, 2, 3, 4])
    np.testing.assert_array_equal(idx, [0, 1, 2, 3])
    with pytest.raises(ValueError, match=r"outside 0\.\.3"):
        node2corner(np.array([[0, 2, 3, 4]], np.int32), 4)
