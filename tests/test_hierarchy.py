"""Multigrid hierarchy driver and the solver built on it, on P1 stiffness
matrices of box meshes with two conductivities.

The 50k-node solve runs only with COILFIELD_SLOW_TESTS=1: with its direct
reference solve it takes over a minute on the host backend.
"""

import os

import numpy as np
import pytest
import scipy.sparse as sp
import scipy.sparse.linalg as spla

pytest.importorskip("coilfield._solver_ext")
from coilfield.heads.boxes import box_mesh  # noqa: E402
from coilfield.solve import cg as solve_module  # noqa: E402
from coilfield.solve.cg import Solver, default_max_iters  # noqa: E402
from coilfield.solve.grounding import ground, ground_nodes, ground_rhs  # noqa: E402
from coilfield.solve.hierarchy import build_hierarchy, load_vcycle  # noqa: E402

SLOW = os.environ.get("COILFIELD_SLOW_TESTS") == "1"


def p1_stiffness(nodes_mm, tets, sigma):
    """K_ij = sum_t sigma_t vol_t grad(lambda_i) . grad(lambda_j), assembled with NumPy."""
    p = nodes_mm[tets] * 1e-3
    edges = p[:, 1:] - p[:, :1]  # (m, 3, 3): rows p_k - p_0
    g = np.empty((len(tets), 4, 3))
    g[:, 1:] = np.transpose(np.linalg.inv(edges), (0, 2, 1))  # grad lambda_k = row k of edges^-T
    g[:, 0] = -g[:, 1:].sum(axis=1)
    vol = np.abs(np.linalg.det(edges)) / 6.0
    Ke = (sigma * vol)[:, None, None] * np.einsum("tik,tjk->tij", g, g)
    n = nodes_mm.shape[0]
    rows = np.repeat(tets, 4, axis=1).ravel()
    cols = np.tile(tets, (1, 4)).ravel()
    return sp.csr_matrix((Ke.ravel(), (rows, cols)), shape=(n, n))


def two_layer_box(cells):
    """Stiffness of a box of cells^3 cubes (1 mm), conductivity 0.33 S/m in
    the upper half and 0.0132 S/m (25 times lower) in the lower half."""
    nodes, tets, tags = box_mesh((cells,) * 3, 1.0, tag_fn=lambda c: (c[:, 2] > cells / 2).astype(int))
    return p1_stiffness(nodes, tets, np.where(tags == 1, 0.33, 0.0132))


@pytest.fixture(scope="module")
def small_stiffness():
    return two_layer_box(9)  # 1000 nodes


@pytest.fixture(scope="module")
def small_hierarchy(small_stiffness):
    return build_hierarchy(ground(small_stiffness, 0), coarse_size=40)


# ---- grounding ----------------------------------------------------------------


def test_ground_replaces_row_and_column_by_the_identity(small_stiffness):
    node = 17
    K = small_stiffness
    G = ground(K, node).toarray()
    expected = K.toarray()
    expected[node, :] = 0.0
    expected[:, node] = 0.0
    expected[node, node] = 1.0
    np.testing.assert_array_equal(G, expected)
    b = np.arange(K.shape[0], dtype=float)
    np.testing.assert_array_equal(ground_rhs(b, node), np.where(np.arange(K.shape[0]) == node, 0.0, b))
    assert b[node] == node  # the caller's array is untouched


def test_grounded_solution_is_the_potential_referenced_to_the_node(small_stiffness):
    # b = K u for a smooth u: the grounded system gives u - u[node] exactly
    # (up to rounding), because K annihilates constants.
    node = 123
    K = small_stiffness
    n = K.shape[0]
    x = np.linspace(0.0, 1.0, n)
    u = np.sin(3 * x) + x**2
    v = spla.spsolve(ground(K, node).tocsc(), ground_rhs(K @ u, node))
    np.testing.assert_allclose(v, u - u[node], rtol=0, atol=1e-9 * np.abs(u).max())


def path_graph_laplacian(n, drop_diagonal_of=()):
    """Laplacian of a path of n nodes; the diagonal entries of drop_diagonal_of
    are not stored at all."""
    L = sp.diags([-np.ones(n - 1), np.r_[1.0, 2.0 * np.ones(n - 2), 1.0], -np.ones(n - 1)], [-1, 0, 1]).tolil()
    for i in drop_diagonal_of:
        L[i, i] = 0.0
    L = L.tocsr()
    L.eliminate_zeros()
    return L


def stored_zeros(A):
    """A with two of its off-diagonal entries, away from node 1, set to +0.0
    and -0.0 but still stored."""
    A = A.tocsr(copy=True)
    far = np.flatnonzero((A.indices != np.repeat(np.arange(A.shape[0]), np.diff(A.indptr))) & (A.indices > 3))
    A.data[far[:2]] = [0.0, -0.0]
    return A


@pytest.mark.parametrize(
    "A, nodes",
    [
        (path_graph_laplacian(8), [3, 5]),
        (path_graph_laplacian(8), np.array([7, 0, 7])),  # repeated node
        (path_graph_laplacian(8, drop_diagonal_of=[2, 6]), [2, 4]),  # no stored diagonal at 2
        (sp.coo_matrix(path_graph_laplacian(6)), 5),  # another format; the last node
        (stored_zeros(path_graph_laplacian(8)), [1]),  # exact zeros stored elsewhere: left out too
    ],
    ids=["two_nodes", "repeated", "missing_diagonal", "coo", "stored_zeros"],
)
def test_ground_matches_the_dense_construction(A, nodes):
    G = ground(A, nodes)
    expected = A.toarray()
    for i in np.ravel(nodes):
        expected[i, :] = 0.0
        expected[:, i] = 0.0
        expected[i, i] = 1.0
    np.testing.assert_array_equal(G.toarray(), expected)
    assert G.has_sorted_indices and G.indices.dtype == np.int32 and G.indptr.dtype == np.int32
    assert np.all(G.data != 0.0)  # nothing cleared is left stored


@pytest.mark.parametrize("bad", [-1, 1000, 2.0, True])
def test_ground_refuses_a_node_outside_the_matrix(small_stiffness, bad):
    with pytest.raises(ValueError, match="node must be an int from 0 to 999"):
        ground(small_stiffness, bad)


# ---- hierarchy ------------------------------------------------------------------


def test_levels_chain_with_piecewise_constant_prolongators(small_hierarchy):
    h = small_hierarchy
    shapes = h.shapes()
    assert len(h.levels) >= 2 and shapes[-1] <= 40
    assert all(coarse < fine for fine, coarse in zip(shapes, shapes[1:]))
    for level, n, n_coarse in zip(h.levels, shapes, shapes[1:]):
        P, R, A = level.P, level.R, level.A
        assert A.shape == (n, n) and P.shape == (n, n_coarse) and R.shape == (n_coarse, n)
        # one 1 per row of P, in the column of the row's aggregate
        np.testing.assert_array_equal(np.diff(P.indptr), np.ones(n))
        np.testing.assert_array_equal(P.data, np.ones(n, np.float32))
        np.testing.assert_array_equal(P.indices, level.aggregates)
        assert (R != P.T).nnz == 0
        assert R.has_sorted_indices and A.has_sorted_indices
    # Galerkin: each coarse matrix is R A P of the level above
    for fine, coarse in zip(h.levels, h.levels[1:] + [None]):
        A_coarse = h.coarse_A if coarse is None else coarse.A
        Pd = fine.P.toarray().astype(float)
        np.testing.assert_allclose(A_coarse.toarray(), Pd.T @ fine.A.toarray() @ Pd, rtol=1e-12,
                                   atol=1e-12 * abs(fine.A).max())


def test_smoother_scaling_and_coarse_inverse(small_hierarchy):
    h = small_hierarchy
    for level in h.levels:
        A32 = level.A.astype(np.float32)
        row_sum = np.asarray(abs(A32).sum(axis=1)).ravel()
        expected = np.float32(1.0) / (np.sign(A32.diagonal()) * row_sum)  # all diagonals are positive
        np.testing.assert_allclose(level.dinv, expected, rtol=1e-6)
    assert h.coarse_inverse.dtype == np.float32 and h.coarse_inverse.flags.c_contiguous
    inverse = np.linalg.inv(h.coarse_A.toarray())  # rounded once to float32
    np.testing.assert_allclose(h.coarse_inverse, inverse, rtol=2e-7, atol=1e-7 * np.abs(inverse).max())


def test_over_correction_lowers_the_iteration_count():
    # The scaled coarse correction is what keeps the iteration count nearly
    # flat on large meshes; here it must at least pay off on a small one.
    K = two_layer_box(21)
    b = np.random.default_rng(2).standard_normal(K.shape[0])
    its = {c: Solver(K, correction=c).solve(b)[1].iterations[0] for c in (1.0, 1.6)}
    assert its[1.6] < its[1.0]


def test_load_vcycle(small_hierarchy, small_stiffness):
    vcycle = load_vcycle(small_hierarchy, degree=3, lower_ratio=8.0)
    assert vcycle.n_levels() == len(small_hierarchy.levels)
    dense_only = build_hierarchy(ground(small_stiffness, 0), max_levels=0)
    assert dense_only.levels == [] and dense_only.coarse_A.shape == (1000, 1000)
    assert load_vcycle(dense_only).n_levels() == 0


@pytest.mark.parametrize(
    "call, message",
    [
        (lambda A: build_hierarchy(A, coarse_sise=10), "unknown option\\(s\\) coarse_sise"),
        (lambda A: build_hierarchy(A, coarse_size=0), "coarse_size must be an int from 1 to 4096"),
        (lambda A: build_hierarchy(A, max_levels=-1), "max_levels must be an int >= 0"),
        (lambda A: build_hierarchy(A.toarray()), "A must be a scipy.sparse matrix"),
        (lambda A: build_hierarchy(A.astype(complex)), "A must be real, got complex values"),
        (lambda A: build_hierarchy(A[:, :-1]), "A must be a non-empty square matrix"),
        (lambda A: build_hierarchy(-A, coarse_size=4096), "not positive definite"),
        (lambda A: build_hierarchy(sp.identity(5000, format="csr")), "the coarsest level has 5000 rows"),
        (lambda A: Solver(A, degre=2), "unknown option\\(s\\) degre"),
        (lambda A: Solver(A, correction=2.0), "correction must be a real number in \\(0, 2\\), got 2.0"),
        (lambda A: Solver(A, correction=0), "correction must be a real number in \\(0, 2\\)"),
        (lambda A: Solver(A, correction=float("nan")), "correction must be a real number in"),
        (lambda A: Solver(A, correction=True), "correction must be a real number in"),
        (lambda A: load_vcycle(build_hierarchy(A, coarse_size=40), correction="1.5"), "correction must be a real"),
        (lambda A: Solver(A, tolerance=0.0), "tolerance must be in \\[1e-13, 1\\)"),
        (lambda A: Solver(A, tolerance=2.0), "tolerance must be in \\[1e-13, 1\\)"),
        (lambda A: Solver(A, tolerance=1e-300), "tolerance must be in \\[1e-13, 1\\)"),
        (lambda A: Solver(A, tolerance=float("nan")), "tolerance must be in"),
        (lambda A: Solver(A, tolerance=1e-8 + 0j), "tolerance must be a real number"),
        (lambda A: Solver(A, max_iters=0), "max_iters must be an int from 1 to 2000 for 1000 unknowns"),
        (lambda A: Solver(A, max_iters=2001), "max_iters must be an int from 1 to 2000 for 1000 unknowns"),
    ],
)
def test_bad_options_and_matrices(small_stiffness, call, message):
    with pytest.raises(ValueError, match=message):
        call(ground(small_stiffness, 0))


# ---- solver ---------------------------------------------------------------------


@pytest.mark.parametrize("cells", [21] + ([36] if SLOW else []), ids=lambda c: f"{(c + 1) ** 3}_nodes")
def test_solve_matches_a_direct_solve(cells):
    K = two_layer_box(cells)
    solver = Solver(K, tolerance=1e-10, max_iters=200)
    assert solver.hierarchy.shapes()[-1] <= 1500
    rng = np.random.default_rng(cells)
    b = rng.standard_normal(K.shape[0])
    v, info = solver.solve(b)
    assert info.converged and info.rel_residuals[0] <= 1e-10
    G, g = ground(K, 0), ground_rhs(b, 0)
    assert np.linalg.norm(g - G @ v) <= 1e-9 * np.linalg.norm(g)  # the true residual, not the recurrence's
    reference = spla.spsolve(G.tocsc(), g)
    assert np.linalg.norm(v - reference) <= 1e-8 * np.linalg.norm(reference)
    assert v[0] == 0.0


def test_block_columns_equal_single_solves(small_stiffness):
    solver = Solver(small_stiffness, tolerance=1e-10, coarse_size=40)
    n = small_stiffness.shape[0]
    rng = np.random.default_rng(5)
    B = rng.standard_normal((n, 3))  # padded to a block of 4
    B[:, 1] = 0.0
    B[0, 1] = 5.0  # zero once grounded
    V, info = solver.solve_block(B)
    assert info.converged
    assert info.iterations[1] == 0 and info.rel_residuals[1] == 0.0
    np.testing.assert_array_equal(V[:, 1], 0.0)
    for c in (0, 2):
        v, single = solver.solve(B[:, c])
        assert np.array_equal(V[:, c], v)
        assert (info.iterations[c], info.rel_residuals[c]) == (single.iterations[0], single.rel_residuals[0])
    assert info.block_iterations == max(info.iterations)


@pytest.mark.parametrize(
    "shape, message",
    [((999,), "b must have shape \\(1000,\\)"), ((1000, 9), "B must have shape \\(1000, k\\)"),
     ((1000, 0), "B must have shape")],
)
def test_solver_refuses_bad_right_hand_sides(small_stiffness, shape, message):
    solver = Solver(small_stiffness, coarse_size=40)
    with pytest.raises(ValueError, match=message):
        (solver.solve if len(shape) == 1 else solver.solve_block)(np.ones(shape))
    b = np.ones(1000)
    b[3] = np.nan
    with pytest.raises(ValueError, match="non-finite"):
        solver.solve(b)


def test_default_iteration_limit_follows_the_mesh_size():
    assert [default_max_iters(n) for n in (1, 1000, 1_000_000, 8_000_000)] == [200, 200, 2000, 4000]


# ---- disconnected meshes -----------------------------------------------------------


def disjoint_union(*matrices):
    return sp.block_diag(matrices, format="csr")


def test_parts_follow_the_undirected_graph_of_an_unsymmetric_pattern():
    # Entries only above the diagonal: no two nodes reach each other along
    # stored entries (many strong components), yet the graph is one part.
    upper = sp.csr_matrix(np.triu(path_graph_laplacian(6).toarray()))
    assert ground_nodes(upper, node=4).tolist() == [4]
    two = disjoint_union(upper, upper)
    assert ground_nodes(two).tolist() == [0, 6]


def test_each_disconnected_part_is_grounded_and_solved_as_itself(small_stiffness):
    K = small_stiffness
    n = K.shape[0]
    both = disjoint_union(K, K)
    assert ground_nodes(both).tolist() == [0, n]
    assert ground_nodes(both, node=n + 5).tolist() == [0, n + 5]
    solver = Solver(both, coarse_size=40, tolerance=1e-10)
    assert solver.n_parts == 2
    rng = np.random.default_rng(3)
    b = rng.standard_normal(n)
    b -= b.mean()  # a consistent right-hand side of one part: no net current
    v, info = solver.solve(np.concatenate([b, 2.0 * b]))
    assert info.converged and np.all(np.isfinite(v))
    alone = spla.spsolve(ground(K, 0).tocsc(), ground_rhs(b, 0))
    # each part's potential is the part's own solution (referenced to its own node)
    np.testing.assert_allclose(v[:n], alone, rtol=0, atol=1e-8 * np.abs(alone).max())
    np.testing.assert_allclose(v[n:], 2.0 * alone, rtol=0, atol=2e-8 * np.abs(alone).max())


# ---- bounded solves ------------------------------------------------------------------


@pytest.mark.parametrize(
    "segment_rels, max_iters, stopped, kept",
    [
        ([[1e-3], [1e-12]], 500, "converged", 2.0),
        ([[1e-3], [0.9e-3]], 500, "stagnated", 2.0),
        ([[1e-3], [float("nan")]], 500, "breakdown", 1.0),  # the last finite iterate
        ([[float("inf")]], 500, "breakdown", 0.0),
        ([[1e-3], [1e-4], [1e-5]], 250, "max_iters", 3.0),
    ],
    ids=["converged", "stagnated", "nan", "inf", "max_iters"],
)
def test_solve_segments_stop_on_breakdown_and_stagnation(small_stiffness, monkeypatch, segment_rels, max_iters,
                                                         stopped, kept):
    """The segment logic on scripted native results: segment s returns the
    iterate filled with s + 1 and the scripted relative residual."""
    solver = Solver(small_stiffness, coarse_size=40, tolerance=1e-10, max_iters=max_iters)
    calls = []

    def scripted(B, columns, max_iters, V_start):
        s, dev = len(calls), solver._dev
        calls.append((max_iters, None if V_start is None else dev.download(V_start)[0, columns[0]]))
        V = dev.upload(np.full((B.shape[0], len(columns)), s + 1.0))
        return V, max_iters, [segment_rels[s][0]] * len(columns), [max_iters] * len(columns)

    monkeypatch.setattr(solver, "_solve_columns", scripted)
    v, info = solver.solve(np.ones(1000))
    assert info.stopped == [stopped]
    assert info.converged == (stopped == "converged")
    # every segment after the first starts from the previous segment's iterate
    assert [x0 for _, x0 in calls] == [None] + [float(s + 1) for s in range(len(calls) - 1)]
    assert sum(m for m, _ in calls) <= max_iters
    np.testing.assert_array_equal(v, kept)
    assert np.isfinite(info.rel_residuals[0])


def test_a_tight_tolerance_converges_or_stops_without_nan(small_stiffness):
    solver = Solver(small_stiffness, coarse_size=40, tolerance=solve_module.MIN_TOLERANCE)
    b = np.random.default_rng(8).standard_normal(1000)
    v, info = solver.solve(b)
    assert np.all(np.isfinite(v)) and info.stopped[0] in ("converged", "stagnated")
    G, g = ground(small_stiffness, 0), ground_rhs(b, 0)
    assert np.linalg.norm(g - G @ v) <= 1e-11 * np.linalg.norm(g)
