"""The driver's native mesh helpers (coilfield._mesh_ext) against NumPy."""

import numpy as np
import pytest

_mesh_ext = pytest.importorskip("coilfield._mesh_ext")


@pytest.mark.parametrize("m, n_keys", [(0, 0), (0, 3), (1, 1), (1000, 7), (5000, 20000)])
def test_stable_order_is_a_stable_argsort(m, n_keys):
    keys = np.random.default_rng(m).integers(0, max(n_keys, 1), m).astype(np.int32)
    for threads in (1, 3):
        order, offsets = _mesh_ext.stable_order(keys, n_keys, threads)
        assert order.dtype == offsets.dtype == np.int32
        np.testing.assert_array_equal(order, np.argsort(keys, kind="stable"))
        np.testing.assert_array_equal(offsets, np.r_[0, np.cumsum(np.bincount(keys, minlength=n_keys))])


@pytest.mark.parametrize("bad", [-1, 4])
def test_stable_order_refuses_a_key_outside_the_range(bad):
    with pytest.raises(ValueError, match=rf"key {bad} of item 2 is outside 0\.\.3"):
        _mesh_ext.stable_order(np.array([0, 3, bad], np.int32), 4)


@pytest.mark.parametrize("dtype, row", [(np.float32, ()), (np.float32, (3,)), (np.float64, ()), (np.float64, (3,)),
                                        (np.int8, (5,)), (np.float32, (2, 3))])
@pytest.mark.parametrize("threads", [1, 3])
def test_gather_rows_is_a_take(dtype, row, threads):
    rng = np.random.default_rng(7)
    src = rng.normal(size=(1001,) + row).astype(dtype)
    index = rng.integers(0, len(src), 777).astype(np.int32)
    out = np.empty((len(index),) + row, dtype)
    _mesh_ext.gather_rows(src, index, out, threads)
    np.testing.assert_array_equal(out, np.take(src, index, axis=0))


@pytest.mark.parametrize("index, out, message", [
    (np.array([0, 4, 1], np.int32), np.empty((3, 3), np.float32), r"index 4 at 1 is outside 0\.\.3"),
    (np.array([0, -1], np.int32), np.empty((2, 3), np.float32), r"index -1 at 1 is outside 0\.\.3"),
    (np.array([0, 1], np.int32), np.empty((2, 3), np.float64), "dtype"),
    (np.array([0, 1], np.int32), np.empty((2, 2), np.float32), "rows must have src's shape"),
    (np.array([0, 1], np.int32), np.empty((3, 3), np.float32), "one row per index"),
])
def test_gather_rows_refuses_what_does_not_fit(index, out, message):
    with pytest.raises(ValueError, match=message):
        _mesh_ext.gather_rows(np.zeros((4, 3), np.float32), index, out, 2)


def flat_reference(nodes, tets, rtol):
    """|6 V| <= rtol L^3 with NumPy, L the longest edge."""
    p = nodes[tets]
    six_vol = np.abs(np.einsum("ij,ij->i", np.cross(p[:, 1] - p[:, 0], p[:, 2] - p[:, 0]), p[:, 3] - p[:, 0]))
    edges = [p[:, b] - p[:, a] for a, b in ((0, 1), (0, 2), (0, 3), (1, 2), (1, 3), (2, 3))]
    longest = np.max([np.einsum("ij,ij->i", d, d) for d in edges], axis=0)
    return np.flatnonzero(~(six_vol > rtol * longest**1.5))


def test_flat_tets_against_numpy():
    rng = np.random.default_rng(5)
    nodes = rng.uniform(-50.0, 50.0, (200, 3))
    tets = rng.integers(0, 200, (3000, 4)).astype(np.int32)      # some repeat a node: flat
    planar = np.flatnonzero(rng.random(3000) < 0.05)
    nodes = np.concatenate([nodes, nodes[tets[planar, :3]].mean(axis=1)])   # a point in a face's plane
    tets[planar, 3] = 200 + np.arange(planar.size)
    for rtol, threads in ((1e-12, 1), (1e-3, 2), (0.1, 7)):
        six_volumes = np.empty(len(tets))
        flat = _mesh_ext.flat_tets(nodes, tets, rtol, six_volumes, threads)
        assert flat.dtype == np.int64
        np.testing.assert_array_equal(flat, flat_reference(nodes, tets, rtol))
        p = nodes[tets]
        np.testing.assert_allclose(six_volumes, np.einsum("ij,ij->i", np.cross(p[:, 1] - p[:, 0], p[:, 2] - p[:, 0]),
                                                          p[:, 3] - p[:, 0]), rtol=1e-12, atol=1e-9)
    assert np.isin(planar, _mesh_ext.flat_tets(nodes, tets, 1e-12)).all()


def test_flat_tets_refuses_a_node_outside_the_range():
    nodes = np.eye(4, 3)
    with pytest.raises(ValueError, match=r"tetrahedron 1 names node 4, outside 0\.\.3"):
        _mesh_ext.flat_tets(nodes, np.array([[0, 1, 2, 3], [0, 1, 2, 4]], np.int32), 1e-12, None, 2)


def first_pair_reference(nodes, radius):
    from scipy.spatial import cKDTree

    pairs = cKDTree(nodes).query_pairs(radius, output_type="ndarray")
    return tuple(int(v) for v in pairs[np.lexsort(pairs.T[::-1])[0]]) if len(pairs) else None


def planted_pairs(nodes, radius, count, rng):
    """nodes with `count` copies of random nodes moved by up to 0.99 radius in
    random directions, and as many moved by 1.01 radius (not close)."""
    picks = rng.integers(0, len(nodes), 2 * count)
    direction = rng.standard_normal((2 * count, 3))
    direction /= np.linalg.norm(direction, axis=1)[:, None]
    scale = np.r_[rng.uniform(0.0, 0.99, count), np.full(count, 1.01)] * radius
    return np.concatenate([nodes, nodes[picks] + direction * scale[:, None]])


@pytest.mark.parametrize("layout", ["scattered", "grid on the cell faces", "far from the origin"])
def test_first_close_pair_against_a_kd_tree(layout):
    rng = np.random.default_rng(len(layout))
    radius = 1.0 / 1024      # cells of exactly 1 mm: a grid of 1 mm puts every node on cell faces
    if layout == "scattered":
        nodes = rng.uniform(-50.0, 50.0, (4000, 3))
    else:
        nodes = np.stack(np.meshgrid(*[np.arange(16.0)] * 3, indexing="ij"), axis=-1).reshape(-1, 3)
        if layout == "far from the origin":
            nodes = nodes + 5e3
    assert _mesh_ext.first_close_pair(nodes, radius) is None
    for count in (1, 50):
        mixed = planted_pairs(nodes, radius, count, rng)
        mixed = mixed[rng.permutation(len(mixed))]
        for threads in (1, 2, 5):
            assert _mesh_ext.first_close_pair(mixed, radius, threads) == first_pair_reference(mixed, radius)


def test_first_close_pair_of_nodes_at_one_point():
    nodes = np.array([[0.0, 0.0, 0.0], [1.0, 0.0, 0.0], [0.0, 0.0, 0.0], [1.0, 0.0, 0.0], [0.0, 0.0, 0.0]])
    for threads in (1, 3, 8):   # more threads than nodes too
        assert _mesh_ext.first_close_pair(nodes, 1e-9, threads) == (0, 2)
    assert _mesh_ext.first_close_pair(nodes[:1], 1e-9) is None


def test_node_parts_number_parts_by_their_lowest_node_as_scipy_does():
    import scipy.sparse as sp
    from scipy.sparse.csgraph import connected_components

    rng = np.random.default_rng(11)
    n = 3000
    tets = rng.integers(0, n, (700, 4)).astype(np.int32)      # many parts, unused nodes among them
    rows, cols = np.repeat(tets[:, 0], 3), tets[:, 1:].ravel()
    count, want = connected_components(sp.coo_matrix((np.ones(len(rows)), (rows, cols)), shape=(n, n)), directed=False)
    labels = _mesh_ext.node_parts(tets, n)
    np.testing.assert_array_equal(labels, want)
    assert labels.max() + 1 == count
    with pytest.raises(ValueError, match=r"tetrahedron 1 names node 5, outside 0\.\.4"):
        _mesh_ext.node_parts(np.array([[0, 1, 2, 3], [1, 2, 3, 5]], np.int32), 5)


# Two tetrahedra on either side of the face (0, 1, 2); a third one that shares
# it (a face of three); a tetrahedron that touches the first only at node 3.
UNIT = np.array([[0, 0, 0], [1, 0, 0], [0, 1, 0], [0, 0, 1], [0, 0, -1], [0.2, 0.2, -2], [0.1, 0.1, 2],
                 [1, 1, 2], [0, 1, 2]], float)
PAIR = np.array([[0, 1, 2, 3], [0, 2, 1, 4]], np.int32)


def topology(tets, nodes=UNIT):
    from coilfield.model.geometry import tet_volumes

    return _mesh_ext.face_topology(tets, np.sign(tet_volumes(nodes, tets)).astype(np.int8), len(nodes))


@pytest.mark.parametrize("tets, side, message", [
    (PAIR, np.array([1, 2], np.int8), r"the side of tetrahedron 1 is 2, not -1, 0 or 1"),
    (PAIR + np.array([[0, 0, 0, 5], [0, 0, 0, 0]], np.int32), np.array([1, -1], np.int8),
     r"tetrahedron 0 names node 8, outside 0\.\.7"),
])
def test_face_topology_refuses_inconsistent_arrays(tets, side, message):
    with pytest.raises(ValueError, match=message):
        _mesh_ext.face_topology(tets, side, 8)


def test_face_topology_of_two_tetrahedra_turns_the_boundary_out():
    kind, _, _, rows, tri, bad = topology(PAIR)
    assert kind == 0 and bad == -1
    assert rows.tolist() == [0, 1, 2, 4, 5, 6]                  # every face but the shared one, in row order
    local = np.array([[1, 2, 3], [0, 2, 3], [0, 1, 3], [0, 1, 2]])[rows % 4]
    np.testing.assert_array_equal(np.sort(tri, axis=1), np.sort(np.take_along_axis(PAIR[rows // 4], local, 1), 1))
    p = UNIT[tri]
    normal = np.cross(p[:, 1] - p[:, 0], p[:, 2] - p[:, 0])
    inside = UNIT[PAIR[rows // 4]].mean(axis=1)
    assert np.all(np.einsum("ij,ij->i", normal, p[:, 0] - inside) > 0)


@pytest.mark.parametrize("tets, kind, rows, face", [
    (np.r_[PAIR, [[0, 1, 2, 5]]], 1, [3, 7, 11], [0, 1, 2]),     # the face (0, 1, 2) in three tetrahedra
    (np.r_[PAIR[:1], [[0, 1, 2, 6]]], 2, [3, 7], [0, 1, 2]),     # both above it
])
def test_face_topology_names_the_first_face_in_too_many_or_on_one_side(tets, kind, rows, face):
    got_kind, got_rows, got_face, *_ = topology(np.ascontiguousarray(tets, dtype=np.int32))
    assert got_kind == kind and got_rows.tolist() == rows and got_face.tolist() == face


def test_face_topology_finds_a_node_where_two_solids_touch():
    tets = np.r_[PAIR, [[3, 6, 7, 8]]].astype(np.int32)        # touches the pair at node 3 only
    assert topology(tets)[5] == 3


@pytest.mark.parametrize("case", ["sound", "holes", "turned", "renumbered"])
def test_face_topology_does_not_depend_on_the_threads(case):
    from coilfield.heads.boxes import box_mesh
    from coilfield.model.geometry import tet_volumes

    nodes, tets = box_mesh((6, 5, 4), 10.0)
    rng = np.random.default_rng(len(case))
    if case == "holes":
        tets = tets[rng.random(len(tets)) < 0.8]
    elif case == "turned":
        flip = rng.random(len(tets)) < 0.1
        tets[flip] = tets[flip][:, [1, 0, 2, 3]]
        nodes = nodes + rng.uniform(-7.0, 7.0, nodes.shape)   # some elements turn inside out
    elif case == "renumbered":
        tets[rng.integers(len(tets), size=20), rng.integers(4, size=20)] = rng.integers(len(nodes), size=20)
    tets = np.ascontiguousarray(tets, dtype=np.int32)
    side = np.sign(tet_volumes(nodes, tets)).astype(np.int8)
    one = _mesh_ext.face_topology(tets, side, len(nodes), 1)
    for threads in (2, 3, 7):
        for a, b in zip(one, _mesh_ext.face_topology(tets, side, len(nodes), threads)):
            np.testing.assert_array_equal(a, b)


def galerkin_reference(A, aggregates, n_coarse):
    """R and R A P with SciPy's sparse product, R = P^T sorted."""
    import scipy.sparse as sp

    n = A.shape[0]
    P = sp.csr_matrix((np.ones(n, np.float32), aggregates, np.arange(n + 1)), shape=(n, n_coarse))
    R = P.T.tocsr()
    R.sort_indices()
    AP = sp.csr_matrix((A.data, aggregates[A.indices], A.indptr), shape=(n, n_coarse))
    coarse = (R.astype(np.float64) @ AP).tocsr()
    coarse.sort_indices()
    return R, coarse


def random_csr(n, per_row, rng, cancelling):
    """A float64 CSR matrix with sorted columns; with ``cancelling``, entries
    of opposite signs and -0.0 that sum to exact zeros in the product."""
    import scipy.sparse as sp

    A = sp.random(n, n, density=min(1.0, per_row / n), format="csr", random_state=rng) + sp.eye(n, format="csr")
    A.sum_duplicates()
    A.data = rng.standard_normal(A.nnz)
    if cancelling:
        A.data = np.round(A.data * 2) / 2   # few distinct values: sums cancel exactly
        A.data[rng.random(A.nnz) < 0.1] = -0.0
    A.indptr, A.indices = A.indptr.astype(np.int32), A.indices.astype(np.int32)
    return A


@pytest.mark.parametrize("n, n_coarse, cancelling", [(1, 1, False), (50, 1, True), (300, 80, False),
                                                      (2000, 500, True), (2000, 1990, False)])
def test_galerkin_product_has_the_bits_of_scipys(n, n_coarse, cancelling):
    rng = np.random.default_rng(n + n_coarse)
    A = random_csr(n, 12, rng, cancelling)
    aggregates = np.sort(rng.integers(0, n_coarse, n)).astype(np.int32)
    aggregates[rng.permutation(n)[:n_coarse]] = np.arange(n_coarse)   # every aggregate used
    rng.shuffle(aggregates)
    R, coarse = galerkin_reference(A, aggregates, n_coarse)
    for threads in (1, 2, 7):
        r_indptr, r_indices, coarse_arrays = _mesh_ext.galerkin_product(A.indptr, A.indices, A.data, aggregates,
                                                                        n_coarse, threads)
        wanted = (R.indptr, R.indices, coarse.indptr, coarse.indices, coarse.data)
        for array, want in zip((r_indptr, r_indices, *coarse_arrays), wanted):
            assert array.dtype == (np.float64 if want.dtype.kind == "f" else np.int32)
            assert array.tobytes() == want.astype(array.dtype).tobytes()


@pytest.mark.parametrize("change, message", [
    (lambda a: a["aggregates"].__setitem__(1, 3), r"aggregates: key 3 of item 1 is outside 0\.\.2"),
    (lambda a: a["indices"].__setitem__(2, 4), r"entry 2 has column 4, outside 0\.\.3"),
    (lambda a: a["indptr"].__setitem__(2, 0), r"the row pointer decreases at row 1"),
    (lambda a: a.__setitem__("indptr", a["indptr"][:-1]), r"indptr must have one entry more than aggregates"),
])
def test_galerkin_product_refuses_inconsistent_arrays(change, message):
    arrays = {"indptr": np.array([0, 1, 2, 3, 4], np.int32), "indices": np.arange(4, dtype=np.int32),
              "data": np.ones(4), "aggregates": np.array([0, 1, 2, 2], np.int32)}
    change(arrays)
    with pytest.raises(ValueError, match=message):
        _mesh_ext.galerkin_product(arrays["indptr"], arrays["indices"], arrays["data"], arrays["aggregates"], 3)


def test_grounded_and_matrix_parts_do_not_depend_on_the_threads():
    rng = np.random.default_rng(3)
    A = random_csr(3000, 6, rng, cancelling=True)
    nodes = np.array([0, 17, 2999], np.int32)
    one = _mesh_ext.grounded(A.indptr, A.indices, A.data, nodes, 1)
    for threads in (2, 7):
        many = _mesh_ext.grounded(A.indptr, A.indices, A.data, nodes, threads)
        assert all(a.tobytes() == b.tobytes() for a, b in zip(one, many))
    from scipy.sparse.csgraph import connected_components

    sparse = random_csr(3000, 0.5, rng, cancelling=False)   # many parts, an unsymmetric pattern
    labels = _mesh_ext.matrix_parts(sparse.indptr, sparse.indices)
    n_parts, reference = connected_components(sparse, directed=False)
    assert labels.max() + 1 == n_parts
    # the same parts, numbered by their lowest row
    firsts = np.unique(reference, return_index=True)[1]
    np.testing.assert_array_equal(labels, np.argsort(np.argsort(firsts))[reference])


@pytest.mark.parametrize("call, message", [
    (lambda a: _mesh_ext.grounded(a["indptr"], a["indices"], a["data"], np.array([4], np.int32)),
     r"grounded: node 4 is outside 0\.\.3"),
    (lambda a: _mesh_ext.grounded(a["indptr"], a["indices"][::-1].copy() + 1, a["data"], np.array([1], np.int32)),
     r"grounded: entry 0 has column 4, outside 0\.\.3"),
    (lambda a: _mesh_ext.matrix_parts(np.array([0, 1, 2, 3, 5], np.int32), a["indices"]),
     r"matrix_parts: the row pointer must run from 0 to 4"),
    (lambda a: _mesh_ext.matrix_parts(a["indptr"], a["indices"] - 1),
     r"matrix_parts: entry 0 has column -1, outside 0\.\.3"),
])
def test_grounded_and_matrix_parts_refuse_inconsistent_arrays(call, message):
    arrays = {"indptr": np.arange(5, dtype=np.int32), "indices": np.arange(4, dtype=np.int32), "data": np.ones(4)}
    with pytest.raises(ValueError, match=message):
        call(arrays)


def test_renumbered_tets_is_numpys_gather():
    rng = np.random.default_rng(11)
    tets = rng.integers(0, 500, (3001, 4)).astype(np.int32)
    order = rng.permutation(3001).astype(np.int32)
    new_index = rng.permutation(500).astype(np.int32)
    for threads in (1, 4):
        out = _mesh_ext.renumbered_tets(tets, order, new_index, threads)
        assert out.dtype == np.int32 and out.shape == (3001, 4)
        np.testing.assert_array_equal(out, new_index[tets[order]])


@pytest.mark.parametrize("order, new_index, message", [
    ([1, 2], [0, 1, 2, 3, 4], r"order\[1\] = 2 is outside 0\.\.1"),
    ([1, 0], [0, 1, 2, 3], r"tetrahedron 1 names node 4, outside 0\.\.3"),
    ([1], [0, 1, 2, 3, 4], r"order must have one entry per tetrahedron"),
])
def test_renumbered_tets_refuses_inconsistent_arrays(order, new_index, message):
    tets = np.array([[0, 1, 2, 3], [1, 2, 3, 4]], np.int32)
    with pytest.raises(ValueError, match=message):
        _mesh_ext.renumbered_tets(tets, np.array(order, np.int32), np.array(new_index, np.int32))


@pytest.mark.parametrize("shape", [(0,), (7,), (1001, 4, 3)])
def test_to_float32_rounds_as_numpy_does(shape):
    rng = np.random.default_rng(len(shape))
    values = rng.standard_normal(shape) * 10.0 ** rng.integers(-50, 50, shape)
    special = [np.nan, np.inf, -np.inf, 0.0, -0.0, 1e300, -1e300, 1e-320, 3.4028235677973366e38,
               np.nextafter(np.float32(1), np.float32(2)).item() / 2 + 0.5]   # overflow, denormals, a tie
    values.reshape(-1)[:len(special)] = special[:values.size]
    for threads in (1, 3):
        got = _mesh_ext.to_float32(values, threads)
        assert got.dtype == np.float32 and got.shape == values.shape
        with np.errstate(over="ignore"):   # the overflows to infinity are meant
            assert got.tobytes() == values.astype(np.float32).tobytes()


def test_to_float32_takes_float64_only():
    with pytest.raises(ValueError, match="src must be a float64 array"):
        _mesh_ext.to_float32(np.ones(3, np.float32))


@pytest.mark.parametrize("n_nodes, expected", [(6, -1), (8, 6), (7, 6)])
def test_first_unused_node(n_nodes, expected):
    tets = np.array([[0, 1, 2, 3], [2, 3, 4, 5], [5, 4, 3, 1]], np.int32)
    for threads in (1, 2, 5):
        assert _mesh_ext.first_unused_node(tets, n_nodes, threads) == expected
    with pytest.raises(ValueError, match=r"tetrahedron 1 names node 4, outside 0\.\.3"):
        _mesh_ext.first_unused_node(tets, 4, 2)
