"""PcgAmgSolver: the single right-hand-side solve, the lockstep block solve,
the cached iteration graph and every refusal, on a small SPD system (a 3-D
grid Laplacian with a diagonal shift) with preconditioners whose behaviour is
known: the dense exact inverse (one iteration), a Jacobi scaling (several),
and a two-level V-cycle."""

import math
import re

import numpy as np
import pytest
import scipy.sparse as sp
import scipy.sparse.linalg as spla

from native import ext  # noqa: E402

NativeVCycle = ext.NativeVCycle
PcgAmgSolver = ext.PcgAmgSolver

OUT_OF_MEMORY = 2  # cudaErrorMemoryAllocation
CAPTURE_UNSUPPORTED = 900  # cudaErrorStreamCaptureUnsupported
UNKNOWN = 999  # cudaErrorUnknown


def grid_laplacian(m=5, shift=0.05):
    """7-point Laplacian on an m^3 grid (Dirichlet boundary) plus shift * I, CSR."""
    t = sp.diags([-np.ones(m - 1), 2 * np.ones(m), -np.ones(m - 1)], [-1, 0, 1])
    eye = sp.identity(m)
    a = sp.kron(sp.kron(t, eye), eye) + sp.kron(sp.kron(eye, t), eye) + sp.kron(sp.kron(eye, eye), t)
    a = (a + shift * sp.identity(m**3)).tocsr()
    a.sort_indices()
    return a


A = grid_laplacian()
N = A.shape[0]


def make_solver(a=A):
    return PcgAmgSolver(a.indptr.astype(np.int32), a.indices.astype(np.int32), a.data.astype(np.float64))


def coarse_only(matrix):
    vc = NativeVCycle()
    vc.set_coarse(np.ascontiguousarray(matrix, dtype=np.float32))
    vc.finalize()
    return vc


def exact_inverse(a=A):
    return coarse_only(np.linalg.inv(a.toarray()))


def jacobi(a=A):
    return coarse_only(np.diag(1.0 / a.diagonal()))


def two_level(a=A):
    """One level aggregated in pairs of consecutive rows, l1 scaling, and the
    exact inverse of the Galerkin coarse matrix."""
    n = a.shape[0]
    nc = (n + 1) // 2
    p = sp.csr_matrix((np.ones(n), (np.arange(n), np.arange(n) // 2)), shape=(n, nc))
    r = p.T.tocsr()
    coarse = (r @ a @ p).toarray()
    a32 = a.astype(np.float32)
    vc = NativeVCycle()
    vc.add_level(
        a32.indptr.astype(np.int32), a32.indices.astype(np.int32), a32.data,
        (1.0 / abs(a).sum(axis=1)).A1.astype(np.float32),
        p.indptr.astype(np.int32), p.indices.astype(np.int32), p.data.astype(np.float32),
        r.indptr.astype(np.int32), r.indices.astype(np.int32), r.data.astype(np.float32))
    vc.set_coarse(np.linalg.inv(coarse).astype(np.float32))
    vc.finalize()
    return vc


PRECONDITIONERS = {"exact": exact_inverse, "jacobi": jacobi, "two_level": two_level}


def rhs(seed, k=None):
    rng = np.random.default_rng(seed)
    return rng.standard_normal(N if k is None else (N, k))


def solve(solver, vc, b, tol, max_iters, x0=None):
    x = np.full(N, 7.0)
    it, rel = solver.solve_mixed(vc, b, x, tol, max_iters, 0, x0)
    return it, rel, x


def solve_block(solver, vc, b, tol, max_iters, x0=None):
    x = np.full(b.shape, 7.0)
    result = solver.solve_mixed_block(vc, b, x, tol, max_iters, 0, x0)
    return (*result, x)


def graph_counts(simt):
    c = simt.counters()
    return c["captures"], c["graph_launches"]


# ---- single right-hand side ---------------------------------------------------


def test_zero_rhs_zeroes_x_without_iterating(simt):
    solver, vc = make_solver(), jacobi()
    simt.reset()
    it, rel, x = solve(solver, vc, np.zeros(N), 1e-8, 10)
    assert (it, rel) == (0, 0.0)
    assert np.array_equal(x, np.zeros(N))
    assert simt.counters()["launches"] == 2  # the two stages of |b|^2, no preconditioner


@pytest.mark.parametrize("same_array", [False, True])
def test_initial_guess_meeting_the_tolerance_returns_it(same_array):
    b = rhs(1)
    x0 = spla.spsolve(A.tocsc(), b) + 1e-8 * rhs(2)
    rel0 = np.linalg.norm(b - A @ x0) / np.linalg.norm(b)
    x = x0.copy()
    it, rel = make_solver().solve_mixed(jacobi(), b, x, 1e-6, 50, 0, x if same_array else x0.copy())
    assert it == 0
    assert np.array_equal(x, x0)
    assert rel == pytest.approx(rel0, rel=1e-6)


@pytest.mark.parametrize(
    "preconditioner, tol, max_iters, iterations, converged",
    [
        ("exact", 1e-4, 20, 1, True),  # the exact inverse meets it after one iteration
        ("exact", 1e10, 20, 1, True),  # one iteration always runs without x0
        ("jacobi", 1e-12, 1, 1, False),  # not met: stops at max_iters
        ("jacobi", math.nan, 5, 5, False),  # a NaN tolerance never stops early
        ("jacobi", -1.0, 5, 5, False),  # nor does a negative one
    ],
)
def test_iteration_counts(preconditioner, tol, max_iters, iterations, converged):
    it, rel, _ = solve(make_solver(), PRECONDITIONERS[preconditioner](), rhs(2), tol, max_iters)
    assert it == iterations
    assert (rel <= tol) == converged


@pytest.mark.parametrize("preconditioner", ["jacobi", "two_level"])
def test_solution_matches_direct_solve(preconditioner):
    b = rhs(3)
    it, rel, x = solve(make_solver(), PRECONDITIONERS[preconditioner](), b, 1e-12, 500)
    reference = spla.spsolve(A.tocsc(), b)
    assert 1 < it < 500 and rel <= 1e-12
    assert np.linalg.norm(x - reference) <= 1e-8 * np.linalg.norm(reference)


def test_second_solve_replays_the_graph_from_its_first_iteration(simt):
    solver, vc, b = make_solver(), two_level(), rhs(4)
    first = solve(solver, vc, b, 1e-10, 100)
    captures, launches = graph_counts(simt)
    assert (captures, launches) == (1, first[0] - 1)  # iteration 1 direct, then captured
    second = solve(solver, vc, b, 1e-10, 100)
    assert graph_counts(simt) == (1, launches + second[0])
    assert first[:2] == second[:2] and np.array_equal(first[2], second[2])


def test_another_preconditioner_object_rebuilds_the_graph(simt):
    solver, b = make_solver(), rhs(5)
    solve(solver, jacobi(), b, 1e-10, 100)
    assert graph_counts(simt)[0] == 1
    # A new object, possibly at the address of the one just released: its own
    # buffers and coefficients must be used.
    vc = two_level()
    got = solve(solver, vc, b, 1e-10, 100)
    assert graph_counts(simt)[0] == 2
    want = solve(make_solver(), two_level(), b, 1e-10, 100)
    assert got[:2] == want[:2] and np.array_equal(got[2], want[2])


def test_update_values_takes_effect_under_the_cached_graph(simt):
    solver, vc, b = make_solver(), jacobi(), rhs(6)
    solve(solver, vc, b, 1e-10, 100)
    scaled = A * 2.0
    solver.update_values(scaled.data.astype(np.float64), 0)
    _, launches = graph_counts(simt)
    got = solve(solver, vc, b, 1e-10, 100)
    assert graph_counts(simt) == (1, launches + got[0])  # the same graph, from iteration 1
    want = solve(make_solver(scaled), vc, b, 1e-10, 100)
    assert got[:2] == want[:2] and np.array_equal(got[2], want[2])
    reference = spla.spsolve(scaled.tocsc(), b)
    assert np.linalg.norm(got[2] - reference) <= 1e-8 * np.linalg.norm(reference)


@pytest.mark.parametrize(
    "kind, nth",
    [
        ("capture", 1),  # begin fails
        ("capture", 2),  # end fails
        ("instantiate", 1),
    ],
)
def test_failed_capture_runs_directly_with_the_same_bits(simt, kind, nth):
    b = rhs(7)
    want = solve(make_solver(), jacobi(), b, 1e-10, 100)
    simt.reset()
    solver, vc = make_solver(), jacobi()
    simt.inject_fault(kind, nth, CAPTURE_UNSUPPORTED)
    got = solve(solver, vc, b, 1e-10, 100)
    # (an instantiation failure comes after a complete capture)
    assert graph_counts(simt) == (1 if kind == "instantiate" else 0, 0)
    assert got[:2] == want[:2] and np.array_equal(got[2], want[2])
    simt.reset_counters()
    again = solve(solver, vc, b, 1e-10, 100)  # the next solve tries again
    assert graph_counts(simt) == (1, want[0] - 1)
    assert again[:2] == want[:2] and np.array_equal(again[2], want[2])


def test_failed_graph_launch_raises_and_leaves_the_solver_usable(simt):
    solver, vc, b = make_solver(), jacobi(), rhs(8)
    want = solve(make_solver(), vc, b, 1e-10, 100)
    simt.inject_fault("graph_launch", 1, UNKNOWN)
    with pytest.raises(RuntimeError, match=r"^solver CUDA error \(graph_launch_first\): unknown error$"):
        solve(solver, vc, b, 1e-10, 100)
    got = solve(solver, vc, b, 1e-10, 100)
    assert got[:2] == want[:2] and np.array_equal(got[2], want[2])


@pytest.mark.parametrize(
    "block, kind, nth, what",
    [
        (False, "stream", 1, "graph:record_in"),
        (False, "stream", 2, "graph:wait_in"),
        (False, "sync", 1, "setup:norm(b)"),
        (False, "memset", 1, "memset(x_int)"),
        (True, "stream", 1, "block:record_in"),
        (True, "copy", 1, "block:copy(ref_norms)"),
        (True, "sync", 1, "block:sync(ref_norms)"),
        (True, "memset", 1, "block:memset(converged)"),
    ],
)
def test_cuda_failure_during_a_solve_names_its_step(simt, block, kind, nth, what):
    solver, vc = make_solver(), jacobi()
    b = rhs(24, 2) if block else rhs(24)
    run = solve_block if block else solve
    want = run(make_solver(), vc, b, 1e-10, 100)
    simt.inject_fault(kind, nth, UNKNOWN)
    with pytest.raises(RuntimeError, match=rf"^solver CUDA error \({re.escape(what)}\): unknown error$"):
        run(solver, vc, b, 1e-10, 100)
    got = run(solver, vc, b, 1e-10, 100)  # the object stays usable
    assert got[:-1] == want[:-1] and np.array_equal(got[-1], want[-1])


# ---- construction and validation --------------------------------------------------


@pytest.mark.parametrize(
    "kind, nth, what",
    [("alloc", i + 1, w) for i, w in enumerate(
        ["row_ptr", "col_idx", "values", "r", "p", "ap", "x_int", "rf", "zf", "scalars", "partials", "norm"])]
    + [("copy", 1, "row_ptr"), ("copy", 3, "values"), ("stream", 1, "create(solve_stream)"),
       ("stream", 2, "create(join_event)")],
)
def test_construction_failure_releases_everything(simt, kind, nth, what):
    live = simt.counters()["live_allocations"]
    simt.inject_fault(kind, nth, OUT_OF_MEMORY)
    with pytest.raises(RuntimeError, match=rf"^solver CUDA error \({re.escape(what)}\): out of memory$"):
        make_solver()
    assert simt.counters()["live_allocations"] == live


def test_destruction_releases_everything(simt):
    live = simt.counters()["live_allocations"]
    solver, vc = make_solver(), jacobi()
    solve(solver, vc, rhs(9), 1e-10, 100)
    solve_block(solver, vc, rhs(9, 4), 1e-10, 100)
    del solver, vc
    assert simt.counters()["live_allocations"] == live


@pytest.mark.parametrize(
    "row_ptr, col_idx, values, message",
    [
        ([0], [], [], "PcgAmgSolver: n must be positive"),
        ([], [], [], "PcgAmgSolver: n must be positive"),
        ([0, 2], [0], [1.0, 2.0], "PcgAmgSolver: col_idx must have one entry per nonzero"),
    ],
)
def test_construction_refusals(row_ptr, col_idx, values, message):
    with pytest.raises(ValueError, match=f"^{re.escape(message)}$"):
        PcgAmgSolver(np.array(row_ptr, dtype=np.int32), np.array(col_idx, dtype=np.int32),
                     np.array(values, dtype=np.float64))


def test_update_values_refuses_a_wrong_length():
    with pytest.raises(ValueError, match="^values must have one entry per nonzero$"):
        make_solver().update_values(np.ones(A.nnz + 1), 0)


SINGLE_REFUSALS = [
    (dict(b=np.ones(N - 1)), ValueError, "b, x and x0 must have one entry per row"),
    (dict(x=np.full(N + 1, 7.0)), ValueError, "b, x and x0 must have one entry per row"),
    (dict(x0=np.ones(1)), ValueError, "b, x and x0 must have one entry per row"),
    (dict(max_iters=0), ValueError, "solve_mixed: max_iters must be > 0"),
    (dict(preconditioner=NativeVCycle()), RuntimeError, "NativeVCycle: apply before finalize"),
    (dict(preconditioner=coarse_only(np.eye(N - 1))), RuntimeError, "NativeVCycle: size mismatch"),
]


@pytest.mark.parametrize("change, error, message", SINGLE_REFUSALS)
def test_solve_mixed_refusals_leave_x_untouched(change, error, message):
    args = dict(preconditioner=jacobi(), b=rhs(10), x=np.full(N, 7.0), tolerance=1e-8, max_iters=10, stream=0)
    args.update(change)
    x = args["x"]
    with pytest.raises(error, match=f"^{re.escape(message)}$"):
        make_solver().solve_mixed(**args)
    assert np.all(x == 7.0)


@pytest.mark.parametrize(
    "call",
    [
        lambda s, v: s.solve_mixed(v, rhs(1).astype(np.float32), np.zeros(N), 1e-8, 10, 0),
        lambda s, v: s.solve_mixed(v, np.zeros((N, 2))[:, 0], np.zeros(N), 1e-8, 10, 0),
        lambda s, v: s.solve_mixed(None, rhs(1), np.zeros(N), 1e-8, 10, 0),
        lambda s, v: s.solve_mixed(v, rhs(1), np.zeros(N), 1e-8, 10, -1),
        lambda s, v: s.solve_mixed(v, rhs(1), np.zeros(N), 1e-8, 10),
        lambda s, v: s.solve_mixed_block(v, rhs(1, 2).T, np.zeros((N, 2)), 1e-8, 10, 0),
    ],
    ids=["float32", "strided", "no_preconditioner", "negative_stream", "no_stream", "transposed_block"],
)
def test_argument_mismatches_are_type_errors(call):
    with pytest.raises(TypeError):
        call(make_solver(), jacobi())


# ---- k right-hand sides in lockstep ----------------------------------------------------


def test_block_of_one_equals_the_single_solve():
    solver, vc, b = make_solver(), two_level(), rhs(11)
    it, rel, x = solve(solver, vc, b, 1e-10, 100)
    block = solve_block(solver, vc, b.reshape(N, 1).copy(), 1e-10, 100)
    assert block[:3] == (it, [rel], [it])
    assert np.array_equal(block[3][:, 0], x)


def columns_converging_apart(k):
    """Column 0 an eigenvector of A, which the uniform Jacobi scaling solves in
    about one iteration; the others random, which take many more."""
    b = rhs(12, k)
    b[:, 0] = np.linalg.eigh(A.toarray())[1][:, 3]
    return b


@pytest.mark.parametrize("max_iters", [100, 15])
@pytest.mark.parametrize("with_x0", [False, True])
def test_each_column_follows_its_standalone_solve(max_iters, with_x0):
    k, tol = 4, 1e-10
    b = columns_converging_apart(k)
    x0 = None
    if with_x0:
        x0 = 0.1 * rhs(13, k)
        x0[:, 0] = 0.3 * b[:, 0]  # its residual stays an eigenvector
    solver, vc = make_solver(), jacobi()
    iterations, rel, iters, x = solve_block(solver, vc, b, tol, max_iters, x0)
    assert len(set(iters)) > 1
    for c in range(k):
        alone = solve(make_solver(), vc, b[:, c].copy(), tol, max_iters,
                      None if x0 is None else x0[:, c].copy())
        assert (iters[c], rel[c]) == alone[:2]
        assert np.array_equal(x[:, c], alone[2])
    assert iterations == max(iters)


def test_a_nan_column_does_not_hold_the_block_back():
    b = rhs(14, 2)
    b[5, 1] = np.nan
    solver, vc = make_solver(), jacobi()
    iterations, rel, iters, x = solve_block(solver, vc, b, 1e-10, 80)
    alone = solve(make_solver(), vc, b[:, 0].copy(), 1e-10, 80)
    assert iterations == alone[0] < 80
    assert iters == [alone[0], 80] and rel[0] == alone[1] and math.isnan(rel[1])
    assert np.array_equal(x[:, 0], alone[2])


def test_initial_guesses_always_take_an_iteration():
    b = rhs(15, 2)
    x0 = np.column_stack([spla.spsolve(A.tocsc(), b[:, c]) for c in range(2)])
    iterations, rel, iters, _ = solve_block(make_solver(), jacobi(), b, 1e-6, 50, x0)
    assert iterations == 1 and iters == [1, 1] and max(rel) <= 1e-6


BLOCK_REFUSALS = [
    (dict(B=rhs(16, 2)[:-1]), ValueError, "B, X and X0 must all be (n, k)"),
    (dict(X=np.full((N, 3), 7.0)), ValueError, "B, X and X0 must all be (n, k)"),
    (dict(X0=np.zeros((N, 1))), ValueError, "B, X and X0 must all be (n, k)"),
    (dict(max_iters=0), ValueError, "solve_mixed_block: max_iters must be > 0"),
    (dict(B=rhs(16, 3), X=np.full((N, 3), 7.0)), ValueError, "block CG supports k in {1, 2, 4, 8}"),
    (dict(B=np.zeros((N, 0)), X=np.zeros((N, 0))), ValueError, "block CG supports k in {1, 2, 4, 8}"),
    (dict(B=np.column_stack([rhs(16), np.zeros(N)])), ValueError, "solve_mixed_block: zero RHS column"),
    (dict(preconditioner=NativeVCycle()), RuntimeError, "NativeVCycle: apply_block before finalize"),
]


@pytest.mark.parametrize("change, error, message", BLOCK_REFUSALS)
def test_solve_mixed_block_refusals_leave_x_untouched(change, error, message):
    args = dict(preconditioner=jacobi(), B=rhs(16, 2), X=np.full((N, 2), 7.0), tolerance=1e-8, max_iters=10,
                stream=0)
    args.update(change)
    x = args["X"]
    with pytest.raises(error, match=f"^{re.escape(message)}$"):
        make_solver().solve_mixed_block(**args)
    assert np.all(x == 7.0)


def test_each_call_freezes_by_its_own_tolerance_under_the_cached_graph(simt):
    k = 4
    b = columns_converging_apart(k)
    solver, vc = make_solver(), jacobi()
    loose = solve_block(solver, vc, b, 1e-4, 100)
    captures, launches = graph_counts(simt)
    assert captures == 1
    tight = solve_block(solver, vc, b, 1e-11, 100)
    assert graph_counts(simt) == (1, launches + tight[0])  # the graph from iteration 1
    for result, tol in [(loose, 1e-4), (tight, 1e-11)]:
        for c in range(k):
            alone = solve(make_solver(), vc, b[:, c].copy(), tol, 100)
            assert (result[2][c], result[1][c]) == alone[:2]
            assert np.array_equal(result[3][:, c], alone[2])
    assert loose[2] != tight[2]
    again = solve_block(solver, vc, b, 1e-4, 100)
    assert again[:3] == loose[:3] and np.array_equal(again[3], loose[3])


def test_widening_grows_once_and_narrowing_recaptures(simt):
    solver, vc = make_solver(), jacobi()
    b2, b8 = rhs(17, 2), rhs(18, 8)
    first = solve_block(solver, vc, b2, 1e-10, 100)
    assert graph_counts(simt)[0] == 1
    solve_block(solver, vc, b8, 1e-10, 100)
    assert graph_counts(simt)[0] == 2
    # Buffers (the solver's and the preconditioner's) now hold 8 columns:
    # narrower calls allocate nothing, which a pending allocation fault proves.
    simt.inject_fault("alloc", 1, OUT_OF_MEMORY)
    again = solve_block(solver, vc, b2, 1e-10, 100)
    assert graph_counts(simt)[0] == 3  # recaptured for k = 2
    assert again[:3] == first[:3] and np.array_equal(again[3], first[3])
    solve_block(solver, vc, rhs(19, 4), 1e-10, 100)


def test_a_failed_wider_call_does_not_leave_a_graph_over_released_buffers(simt):
    solver, vc = make_solver(), jacobi()
    b2 = rhs(20, 2)
    first = solve_block(solver, vc, b2, 1e-10, 100)
    wide = rhs(21, 8)
    wide[:, 3] = 0.0
    with pytest.raises(ValueError, match="^solve_mixed_block: zero RHS column$"):
        solve_block(solver, vc, wide, 1e-10, 100)  # grows the buffers, then refuses
    again = solve_block(solver, vc, b2, 1e-10, 100)
    assert graph_counts(simt)[0] == 2
    assert again[:3] == first[:3] and np.array_equal(again[3], first[3])


def test_a_preconditioner_regrown_by_another_solver_invalidates_the_graph(simt):
    vc = two_level()
    a_solver, b_solver = make_solver(), make_solver()
    b2 = rhs(22, 2)
    first = solve_block(a_solver, vc, b2, 1e-10, 100)
    solve_block(b_solver, vc, rhs(23, 8), 1e-10, 100)  # regrows vc's block buffers
    captures = graph_counts(simt)[0]
    again = solve_block(a_solver, vc, b2, 1e-10, 100)
    assert graph_counts(simt)[0] == captures + 1
    assert again[:3] == first[:3] and np.array_equal(again[3], first[3])


@pytest.mark.parametrize("k", [None, 8])
def test_host_schedules_give_the_bits_of_the_emulated_kernels(simt, k):
    # A fresh solver per setting: a solver replays the iteration graph it
    # captured first, with whichever kernels ran then.
    b = rhs(24, k)
    runs = []
    for on in (False, True):
        simt.set_host_schedules(on)
        simt.reset_counters()
        solver, vc = make_solver(), two_level()
        run = solve(solver, vc, b, 1e-10, 50) if k is None else solve_block(solver, vc, b, 1e-10, 50)
        runs.append((run, simt.counters()["fiber_blocks"]))
    (emulated, emulated_fibers), (scheduled, scheduled_fibers) = runs
    assert emulated_fibers > 0 and scheduled_fibers == 0
    assert emulated[:-1] == scheduled[:-1] and np.array_equal(emulated[-1], scheduled[-1])
