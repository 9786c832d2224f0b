"""Solver benchmark: coilfield's multigrid-preconditioned CG against pyamg.

On the stiffness matrix of a generated box mesh (two conductivities, at least
200k nodes by default) and one right-hand side, both solvers are set up and
run to the same relative residual:

  coilfield  Solver: hierarchy by select_size4 + Galerkin products, NativeVCycle,
             PcgAmgSolver.solve_mixed (on the host backend the CUDA kernels run
             on the CPU, warp shuffles emulated)
  pyamg      smoothed_aggregation_solver + scipy.sparse.linalg.cg

Then the iteration counts on a mesh with twice the nodes show how the
preconditioner scales. The matrix is assembled with NumPy, so that the
benchmark measures the solvers only.

  python bench/bench_solve.py [--cells 58] [--tolerance 1e-8] [--no-refined]
"""

from __future__ import annotations

import argparse
import os
import time

# Both solvers single-threaded in BLAS: on a machine shared with other jobs,
# OpenBLAS threads spinning for cores slow the dense coarse factorisations
# down a hundredfold.
os.environ.setdefault("OPENBLAS_NUM_THREADS", "1")

import numpy as np  # noqa: E402
import scipy.sparse as sp  # noqa: E402
import scipy.sparse.linalg as spla  # noqa: E402

from coilfield import backend  # noqa: E402
from coilfield.heads.boxes import box_mesh  # noqa: E402
from coilfield.solve.cg import Solver  # noqa: E402
from coilfield.solve.grounding import ground, ground_rhs  # noqa: E402

from timing import record  # noqa: E402

SIGMA_UPPER, SIGMA_LOWER = 0.33, 0.0132  # S/m, a 25-fold jump across the middle plane


def box_stiffness(cells: int) -> sp.csr_matrix:
    """P1 stiffness K_ij = sum_t sigma_t vol_t grad(lambda_i) . grad(lambda_j) of a
    box of cells^3 one-millimetre cubes."""
    nodes, tets, tags = box_mesh((cells,) * 3, 1.0, tag_fn=lambda c: (c[:, 2] > cells / 2).astype(int))
    sigma = np.where(tags == 1, SIGMA_UPPER, SIGMA_LOWER)
    p = nodes[tets] * 1e-3
    edges = p[:, 1:] - p[:, :1]
    g = np.empty((len(tets), 4, 3))
    g[:, 1:] = np.transpose(np.linalg.inv(edges), (0, 2, 1))
    g[:, 0] = -g[:, 1:].sum(axis=1)
    vol = np.abs(np.linalg.det(edges)) / 6.0
    Ke = (sigma * vol)[:, None, None] * np.einsum("tik,tjk->tij", g, g)
    n = nodes.shape[0]
    K = sp.csr_matrix((Ke.ravel(), (np.repeat(tets, 4, axis=1).ravel(), np.tile(tets, (1, 4)).ravel())), shape=(n, n))
    K.sum_duplicates()
    return K


def right_hand_side(K: sp.csr_matrix) -> np.ndarray:
    # K u for a smooth potential plus noise: smooth and rough components both
    rng = np.random.default_rng(0)
    n = K.shape[0]
    u = np.sin(np.linspace(0.0, 20.0, n))
    return K @ u + 1e-3 * np.abs(K.diagonal()).mean() * rng.standard_normal(n)


def run_coilfield(K, b, tolerance):
    t0 = time.perf_counter()
    solver = Solver(K, tolerance=tolerance, max_iters=1000)
    t1 = time.perf_counter()
    v, info = solver.solve(b)
    t2 = time.perf_counter()
    return {"setup": t1 - t0, "solve": t2 - t1, "iterations": info.iterations[0],
            "residual": info.rel_residuals[0], "x": v, "levels": solver.hierarchy.shapes()}


def run_pyamg(K, b, tolerance):
    import pyamg

    A, g = ground(K, 0), ground_rhs(b, 0)
    t0 = time.perf_counter()
    ml = pyamg.smoothed_aggregation_solver(A)
    t1 = time.perf_counter()
    iterations = 0

    def count(_):
        nonlocal iterations
        iterations += 1

    x, status = spla.cg(A, g, rtol=tolerance, maxiter=1000, M=ml.aspreconditioner(), callback=count)
    t2 = time.perf_counter()
    return {"setup": t1 - t0, "solve": t2 - t1, "iterations": iterations,
            "residual": np.linalg.norm(g - A @ x) / np.linalg.norm(g), "x": x, "status": status,
            "levels": [level.A.shape[0] for level in ml.levels]}


def report(title, ours, theirs):
    print(f"\n{title}")
    print(f"  {'':10s} {'setup s':>9s} {'solve s':>9s} {'iters':>6s} {'rel. residual':>14s}  levels")
    for name, r in (("coilfield", ours), ("pyamg", theirs)):
        print(f"  {name:10s} {r['setup']:9.2f} {r['solve']:9.2f} {r['iterations']:6d} {r['residual']:14.3e}  "
              f"{r['levels']}")
    print(f"  time ratio coilfield / pyamg: setup {ours['setup'] / theirs['setup']:.1f}, "
          f"solve {ours['solve'] / theirs['solve']:.1f}")
    difference = np.linalg.norm(ours["x"] - theirs["x"]) / np.linalg.norm(theirs["x"])
    print(f"  relative difference of the solutions: {difference:.2e}")
    rows = {name: {"setup_s": r["setup"], "solve_s": r["solve"], "iterations": r["iterations"],
                   "rel_residual": r["residual"], "levels": r["levels"]} for name, r in (("coilfield", ours),
                                                                                       ("pyamg", theirs))}
    return rows, {"setup_ratio": ours["setup"] / theirs["setup"], "solve_ratio": ours["solve"] / theirs["solve"],
                  "solution_difference": difference}


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--cells", type=int, default=58, help="cubes per box edge (58: 205k nodes)")
    parser.add_argument("--tolerance", type=float, default=1e-8, help="relative residual to reach")
    parser.add_argument("--no-refined", dest="refined", action="store_false",
                        help="skip the mesh with twice the nodes")
    args = parser.parse_args()
    print(f"coilfield backend: {backend()}")

    cells = [args.cells] + ([round((2 * (args.cells + 1) ** 3) ** (1 / 3)) - 1] if args.refined else [])
    iterations, tables = [], {}
    for c in cells:
        K = box_stiffness(c)
        b = right_hand_side(K)
        title = f"box {c}^3 cells: {K.shape[0]} nodes, {K.nnz} nonzeros, tolerance {args.tolerance:g}"
        ours, theirs = run_coilfield(K, b, args.tolerance), run_pyamg(K, b, args.tolerance)
        rows, ratios = report(title, ours, theirs)
        tables[f"box {c}^3 cells, {K.shape[0]} nodes"] = rows
        tables[f"box {c}^3 cells, coilfield / pyamg"] = ratios
        iterations.append((K.shape[0], ours["iterations"], theirs["iterations"]))
    if len(iterations) == 2:
        (n0, a0, p0), (n1, a1, p1) = iterations
        print(f"\nnodes x {n1 / n0:.2f}: coilfield iterations {a0} -> {a1} ({a1 - a0:+d}), "
              f"pyamg iterations {p0} -> {p1} ({p1 - p0:+d})")
        tables["iterations on twice the nodes"] = {"nodes_ratio": n1 / n0, "coilfield_iterations": [a0, a1],
                                                   "pyamg_iterations": [p0, p1]}
    record("bench_solve", tables, {"backend": backend(), "tolerance": args.tolerance, "cells": cells})


if __name__ == "__main__":
    main()
