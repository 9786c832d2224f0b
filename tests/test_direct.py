"""The direct path: the Cholesky factor's solves against SciPy and against the
iterative path, its size from the symbolic analysis against an independent
elimination, the refinement that checks every solve, grounding that leaves
a caller's fixed potentials alone (both solvers), the rule that picks a path
for a run, the command line's --solver, and the largest conductivity
contrast, where both paths still match a float64 solve."""

import dataclasses
import json
import os
import subprocess
import sys

import numpy as np
import pytest
import scipy.sparse as sp
import scipy.sparse.linalg as spla

pytest.importorskip("coilfield._solver_ext")
pytest.importorskip("sksparse.cholmod")
pytest.importorskip("gmsh")

from coilfield.cli import main  # noqa: E402
from coilfield.heads.sphere import concentric_spheres  # noqa: E402
from coilfield.io.msh import write_msh  # noqa: E402
from coilfield.model.coils import figure8_coil, save_coil  # noqa: E402
from coilfield.solve import choice as solver_choice
from coilfield.solve import cholesky as direct
from coilfield.solve import cholmod as _cholmod  # noqa: E402
from coilfield.solve.cg import Solver  # noqa: E402
from coilfield.solve.cholesky import MAX_REFINEMENTS, CholeskySolver  # noqa: E402
from coilfield.solve.grounding import ground, ground_rhs  # noqa: E402
from coilfield.solve.placement import (
    Scalp,  # noqa: E402
    hemisphere_directions,
)
from coilfield.solve.simulation import MAX_CONTRAST, Simulation
from coilfield.studies.sphere_reference import sphere_field_error  # noqa: E402

from numpy_reference import p1_field  # noqa: E402

DIDT = 1e6


def grid_laplacian(m, sigma_low=1.0):
    """7-point Laplacian of an m^3 grid with insulated faces (pure Neumann:
    rows sum to 0); the edges in the lower half weigh sigma_low."""
    n = m ** 3
    idx = np.arange(n).reshape(m, m, m)
    rows, cols, vals = [], [], []
    for axis in range(3):
        a = np.take(idx, range(m - 1), axis=axis).ravel()
        b = np.take(idx, range(1, m), axis=axis).ravel()
        w = np.where(np.minimum(a, b) < n // 2, sigma_low, 1.0)
        rows += [a, b]
        cols += [b, a]
        vals += [-w, -w]
    rows, cols, vals = map(np.concatenate, (rows, cols, vals))
    L = sp.csr_matrix((vals, (rows, cols)), shape=(n, n))
    return (L - sp.diags(np.asarray(L.sum(axis=1)).ravel())).tocsr()


def consistent_rhs(n, k, seed):
    """k right-hand sides with no net current (each sums to zero)."""
    B = np.random.default_rng(seed).standard_normal((n, k))
    return B - B.mean(axis=0)


# ---- the factor's solves -------------------------------------------------------------


def test_cholesky_solves_match_scipy_and_report_their_residual():
    K = grid_laplacian(7, sigma_low=0.01)
    B = consistent_rhs(K.shape[0], 5, 1)
    solver = CholeskySolver(K, tolerance=1e-12)
    V, info = solver.solve_block(B)
    reference = spla.spsolve(ground(K, 0).tocsc(), ground_rhs(B, 0))
    np.testing.assert_allclose(V, reference, rtol=0, atol=1e-11 * np.abs(reference).max())
    assert info.converged and info.iterations == [1] * 5
    Kg, Bg = ground(K, 0), ground_rhs(B, 0)
    want = np.linalg.norm(Bg - Kg @ V, axis=0) / np.linalg.norm(Bg, axis=0)
    np.testing.assert_allclose(info.rel_residuals, want, rtol=1e-6)


def test_a_column_does_not_depend_on_the_other_columns_of_its_block():
    K = grid_laplacian(6)
    B = consistent_rhs(K.shape[0], 8, 2)
    solver = CholeskySolver(K)
    V8, info8 = solver.solve_block(B)
    for c in (0, 3, 7):
        v1, info1 = solver.solve(B[:, c])
        assert np.array_equal(v1, V8[:, c])
        assert (info1.iterations[0], info1.rel_residuals[0]) == (info8.iterations[c], info8.rel_residuals[c])
    V2, _ = solver.solve_block(np.column_stack([np.zeros(K.shape[0]), B[:, 5]]))
    assert np.array_equal(V2[:, 0], np.zeros(K.shape[0])) and np.array_equal(V2[:, 1], V8[:, 5])


@pytest.mark.parametrize(
    "scale, stopped, iterations",
    [
        (1.0 + 1e-4, "converged", 3),  # the residual shrinks by 1e-4 per refinement step
        (1.9, "max_iters", 1 + MAX_REFINEMENTS),  # by 0.47 per step: too slowly
        (2.5, "stagnated", 2),  # by 0.6 per step: not even halved
    ],
)
def test_an_inexact_factor_is_refined_or_reported(scale, stopped, iterations):
    """A factor of scale * K stands in for one that lost digits to rounding."""
    from sksparse.cholmod import cholesky

    K = grid_laplacian(6)
    solver = CholeskySolver(K, tolerance=1e-10)
    perm = solver.analysis.perm
    solver._factor = cholesky((scale * solver.matrix)[perm][:, perm].tocsc(), mode="supernodal",
                              ordering_method="natural")
    v, info = solver.solve(consistent_rhs(K.shape[0], 1, 3)[:, 0])
    assert info.stopped == [stopped] and info.iterations == [iterations]
    assert (info.rel_residuals[0] <= 1e-10) == (stopped == "converged")


def test_a_matrix_that_is_not_positive_definite_is_refused():
    K = grid_laplacian(4)
    K = (K - sp.diags(np.full(K.shape[0], 0.5))).tocsr()  # a negative eigenvalue
    with pytest.raises(ValueError, match="not positive definite"):
        CholeskySolver(K)


def test_a_factor_larger_than_the_memory_is_refused_before_it_is_tried(monkeypatch):
    monkeypatch.setattr(direct, "available_memory", lambda: 1000)
    with pytest.raises(MemoryError, match=r"needs about 0\.00 GB, more than the 0\.00 GB available; use "
                                          r"solver='pcg'"):
        CholeskySolver(grid_laplacian(4))


def test_the_symbolic_analysis_counts_the_factor_exactly():
    K = ground(grid_laplacian(6), 0)
    size = _cholmod.analyze(K)
    # Boolean elimination of the pattern in the analysis' order: column j of
    # L holds the rows below j that j's column or any column eliminated into
    # it reaches.
    pattern = (K[size.perm][:, size.perm].toarray() != 0)
    n = pattern.shape[0]
    counts = np.empty(n, dtype=np.int64)
    for j in range(n):
        below = np.flatnonzero(pattern[j + 1:, j]) + j + 1
        counts[j] = 1 + below.size
        pattern[np.ix_(below, below)] = True
    assert size.nnz_l == counts.sum()
    assert size.flops == float(np.dot(counts, counts))
    assert size.values >= size.nnz_l and size.factor_bytes > 8 * size.nnz_l


REFERENCE_BLAS_DIR = "/usr/lib/x86_64-linux-gnu/blas"


@pytest.mark.skipif(not os.path.isdir(REFERENCE_BLAS_DIR), reason="Debian's reference BLAS is not installed")
def test_a_factor_on_the_reference_blas_is_noticed():
    # The loader takes the reference libblas.so.3 when its directory comes first.
    code = ("import warnings, scipy.sparse as sp; "
            "from coilfield.solve.cholesky import CholeskySolver; "
            "warnings.simplefilter('error'); CholeskySolver(sp.identity(3, format='csr'))")
    env = {**os.environ, "LD_LIBRARY_PATH": REFERENCE_BLAS_DIR, "PYTHONPATH": os.pathsep.join(sys.path)}
    done = subprocess.run([sys.executable, "-c", code], env=env, capture_output=True, text=True)
    assert "RuntimeWarning: the Cholesky factor runs on the reference BLAS" in done.stderr
    optimised = subprocess.run([sys.executable, "-c", code], env={**env, "LD_LIBRARY_PATH": ""},
                               capture_output=True, text=True)
    assert optimised.returncode == 0, optimised.stderr


# ---- grounding -----------------------------------------------------------------------


@pytest.mark.parametrize("make", [lambda K: Solver(K, coarse_size=40, tolerance=1e-10),
                                  lambda K: CholeskySolver(K, tolerance=1e-10)], ids=["pcg", "cholesky"])
def test_a_grounded_matrix_is_solved_as_given(make):
    K = ground(grid_laplacian(8, sigma_low=0.05), 0)  # node 0 already holds potential 0
    b = ground_rhs(consistent_rhs(K.shape[0], 1, 4)[:, 0], 0)
    solver = make(K)
    assert solver.ground_nodes.size == 0 and solver.n_parts == 2  # node 0 stands alone
    v, info = solver.solve(b)
    residual = np.linalg.norm(b - K @ v) / np.linalg.norm(b)
    assert info.converged and residual <= 1e-10 and abs(info.rel_residuals[0] - residual) <= 1e-11
    reference = spla.spsolve(K.tocsc(), b)
    np.testing.assert_allclose(v, reference, rtol=0, atol=1e-8 * np.abs(reference).max())


def test_only_floating_parts_are_grounded():
    K = grid_laplacian(5)
    n = K.shape[0]
    fixed = ground(K, 3)  # a part whose node 3 is held at 0, and node 3 on its own
    both = sp.block_diag([fixed, K], format="csr")
    for make in (lambda A: Solver(A, coarse_size=40), CholeskySolver):
        solver = make(both)
        assert solver.n_parts == 3 and solver.ground_nodes.tolist() == [n]


# ---- both paths end to end ------------------------------------------------------------


@pytest.fixture(scope="module")
def sphere():
    head = concentric_spheres(mesh_size_mm=14.0)
    placement = Scalp(head).place(head.center + 200.0 * hemisphere_directions(3), distance=10.0)
    return head, list(placement.coils(figure8_coil()))


def test_both_paths_give_the_same_fields(sphere):
    head, coils = sphere
    runs = {m: Simulation(head, didt=DIDT, tolerance=1e-10, solver=m).run(coils) for m in ("pcg", "cholesky")}
    assert runs["cholesky"].solver.method == "cholesky" and runs["pcg"].solver.method == "pcg"
    for p, c, coil in zip(runs["pcg"].placements, runs["cholesky"].placements, coils):
        assert p.converged and c.converged and c.iterations == 1
        scale = np.abs(c.e).max()
        # Both solutions meet a relative residual of 1e-10; what remains is float32 rounding of E.
        assert np.abs(p.e - c.e).max() <= 1e-6 * scale
        assert sphere_field_error(head, coil, c.e, DIDT) < 0.3


def test_the_direct_path_does_not_depend_on_the_block_size(sphere):
    head, coils = sphere
    sim = Simulation(head, didt=DIDT, solver="cholesky")
    whole, single = sim.run(coils), sim.run(coils, block_size=1)
    for a, b in zip(whole.placements, single.placements):
        assert np.array_equal(a.e, b.e) and (a.iterations, a.rel_residual) == (b.iterations, b.rel_residual)


# ---- the choice ------------------------------------------------------------------------

SIZE = _cholmod.FactorSize(n=100_000, nnz_l=60_000_000, flops=5e10, values=70_000_000, integers=1_000_000,
                           update=1_000_000, perm=np.arange(1))
NNZ = 1_500_000
COSTS = solver_choice.Costs(pcg_per_nonzero=1e-7, factor_per_flop=1e-10, cholesky_per_value=1e-9)
# per placement: CG 0.15 s, Cholesky 0.07 s after a 5 s factorisation: even from 63 placements


@pytest.mark.parametrize(
    "placements, budget, factored, method, reason",
    [
        (62, 10**10, False, "pcg", "faster only from 63 placements"),
        (63, 10**10, False, "cholesky", "faster from 63 placements"),
        (1, 10**10, True, "cholesky", "1 placements"),  # the factor exists already
        (10_000, 10**8, False, "pcg", "more than the memory budget of 0.10 GB"),
    ],
)
def test_auto_picks_the_path_predicted_faster_within_the_budget(placements, budget, factored, method, reason):
    choice = solver_choice.choose(placements, NNZ, SIZE, budget_bytes=budget, factored=factored, costs=COSTS)
    assert choice.method == method and reason in choice.reason
    assert choice.seconds["pcg"] == pytest.approx(0.15 * placements)
    assert choice.seconds["cholesky"] == pytest.approx((0.0 if factored else 5.0) + 0.07 * placements)
    assert choice.factor_bytes == solver_choice.factor_peak_bytes(SIZE, NNZ)


def test_auto_on_a_head(sphere, monkeypatch):
    head, coils = sphere
    sim = Simulation(head, didt=DIDT)
    assert sim.solver.method == "pcg" and sim.solver_choice is None  # set up, nothing chosen yet
    many = coils * 20  # 60 placements: a factor this small pays from about 5
    few = sim.run(coils[:1]).solver
    sim.blocks(many)  # chooses before the first block is solved
    assert (few.asked, sim.solver_choice.asked, sim.solver_choice.method) == ("auto", "auto", "cholesky")
    assert sim.solver.method == "cholesky"
    assert sim.run(coils[:1]).solver.method == "cholesky"  # once factored, a factor costs nothing more

    def choice(**kwargs):
        other = Simulation(head, didt=DIDT, **kwargs)
        other.blocks(many)
        return other.solver_choice

    assert "more than the memory budget" in choice(memory_budget=1000).reason
    assert choice(max_iters=500).reason == "max_iters given, which only the iterative solver takes"
    monkeypatch.setattr(solver_choice, "backend", lambda: "cuda")
    assert choice().reason == "the CUDA build solves on the device"


@pytest.mark.parametrize(
    "kwargs, message",
    [
        (dict(solver="lu"), "solver must be one of"),
        (dict(solver="cholesky", max_iters=50), "options of the iterative solver given with solver='cholesky': "
                                                "max_iters"),
        (dict(solver="cholesky", coarse_size=50, degree=3), "solver='cholesky': coarse_size, degree$"),
        (dict(memory_budget=0), "memory_budget must be a positive int"),
    ],
)
def test_simulation_refuses_bad_solver_arguments(sphere, kwargs, message):
    with pytest.raises(ValueError, match=message):
        Simulation(sphere[0], **kwargs)


# ---- the command line ----------------------------------------------------------------


@pytest.mark.parametrize("solver, method", [("cholesky", "cholesky"), ("pcg", "pcg")])
def test_run_records_the_solver_and_why(sphere, tmp_path, capsys, solver, method):
    head, _ = sphere
    write_msh(tmp_path / "head.msh", head, binary=True)
    save_coil(figure8_coil(), tmp_path / "coil.npz")
    (tmp_path / "positions.csv").write_text("0, 0, 95, 0, 10\n45, 0, 80, 30, 10\n")
    out = tmp_path / "out"
    code = main(["run", "--msh", str(tmp_path / "head.msh"), "--coil", str(tmp_path / "coil.npz"),
                 "--positions", str(tmp_path / "positions.csv"), "--out", str(out), "--solver", solver])
    printed = capsys.readouterr().out
    assert code == 0
    record = json.loads((out / "summary.json").read_text())["provenance"]["solver"]
    assert record["choice"]["method"] == method and record["choice"]["asked"] == solver
    assert record["method"].startswith("sparse Cholesky" if method == "cholesky" else "conjugate gradient")
    assert f"solver: {'Cholesky factor' if method == 'cholesky' else 'multigrid-preconditioned CG'}; " in printed
    assert record["choice"]["reason"] in printed


# ---- conductivity contrast ------------------------------------------------------------


def with_skull(head, ratio):
    """The head with the skull's conductivity `ratio` times below the CSF's, the highest."""
    sigma = dict(head.conductivity)
    sigma[3] = sigma[2] / ratio
    return dataclasses.replace(head, conductivity=sigma)


@pytest.mark.parametrize("solver", ["pcg", "cholesky"])
def test_at_the_contrast_limit_the_skull_field_matches_a_float64_solve(sphere, solver):
    head, coils = sphere
    head = with_skull(head, MAX_CONTRAST)
    coil = coils[0]
    e = Simulation(head, didt=DIDT, solver=solver).run([coil]).placements[0].e
    want = p1_field(head.nodes, head.tets, head.sigma_per_tet(), coil.positions, coil.moments, DIDT)
    skull = head.tags == 3
    error = np.linalg.norm(e[skull] - want[skull]) / np.linalg.norm(want[skull])
    assert error < 1e-3, error


def test_a_larger_contrast_is_refused(sphere):
    head = with_skull(sphere[0], 1.01 * MAX_CONTRAST)
    with pytest.raises(ValueError, match=r"span a ratio of 1.01e\+05 \(csf 1.654 S/m, skull 1.6376.* more than "
                                         r"the 100000 that the float32 right-hand sides resolve"):
        Simulation(head)
