"""Time of one preconditioned CG iteration beside the memory-bandwidth bound.

On a box mesh, solves blocks of k = 1 and k = 8 right-hand sides and divides
the solve time by the lockstep iterations. The bytes one iteration must move
at the least are counted from the data structures (each matrix and vector
read or written once per use):

  fine level  A X in float64 (values, column indices, row offsets; X read,
              Y written), the CG recurrences (x, r, p, Ap, float32 r and z)
  V-cycle     per level, the smoothing steps and the residual each read the
              half-precision matrix (values, indices, offsets, row scales,
              l1 scaling) and their float32 vectors; restriction and
              prolongation read R and P once; the coarse solve reads the
              dense inverse

and the bound is those bytes over the copy bandwidth measured in the same
run (a NumPy copy of 512 MiB counts read and write).

    PYTHONPATH=python:build/dev/python python bench/bench_iteration.py [cells per axis]
"""

import sys

import numpy as np

from coilfield.heads.boxes import box_mesh
from coilfield.solve.cg import Solver
from coilfield.solve.hierarchy import SMOOTHER_DEFAULTS
from coilfield.solve.prepared_mesh import prepare_mesh

from timing import best_of, record


def copy_bandwidth(nbytes: int = 512 << 20) -> float:
    """Bytes per second of a large copy (read + write), best of five."""
    a = np.ones(nbytes // 8)
    b = np.empty_like(a)
    _, best = best_of(lambda: np.copyto(b, a), 5)
    return 2.0 * a.nbytes / best


def bytes_per_iteration(solver: Solver, k: int) -> float:
    A = solver.matrix
    n, nnz = A.shape[0], A.nnz
    fine = nnz * (8 + 4) + (n + 1) * 4 + 2 * n * k * 8          # A X
    fine += n * k * (2 * 8 + 6 * 8 + 4 + 8 + 4 + 4 + 2 * 8)      # p.Ap, x/r update, r.z, p update
    steps = 2 * SMOOTHER_DEFAULTS["degree"] + 1                    # pre, post, residual
    cycle = 0
    for level in solver.hierarchy.levels:
        m, mz = level.A.shape[0], level.A.nnz
        matrix = mz * (2 + 4) + (m + 1) * 4 + 2 * m * 4
        cycle += steps * (matrix + 4 * m * k * 4)                  # f, iterate, previous, result
        cycle += (level.R.nnz + level.P.nnz) * (4 + 4) + 3 * m * k * 4
    cycle += solver.hierarchy.coarse_inverse.nbytes
    return float(fine + cycle)


def main(cells: int = 56) -> None:
    nodes, tets = box_mesh((cells,) * 3, 2.0)
    mesh = prepare_mesh(nodes, tets, np.full(len(tets), 0.33))
    solver = Solver(mesh.stiffness, tolerance=1e-8)
    bandwidth = copy_bandwidth()
    print(f"{mesh.n_nodes:,} nodes, levels {solver.hierarchy.shapes()}, copy bandwidth {bandwidth / 1e9:.1f} GB/s")
    rng = np.random.default_rng(0)
    print("  k   iterations   s/iteration   s/iteration/column   MB/iteration   bound s/iteration   ratio")
    rows = {}
    for k in (1, 8):
        B = rng.standard_normal((mesh.n_nodes, k))
        B -= B.mean(axis=0)
        solver.solve_block(B)  # the first solve captures the iteration graph
        _, t = best_of(lambda: solver.solve_block(B))
        _, info = solver.solve_block(B)
        per_iteration = t / info.block_iterations
        moved = bytes_per_iteration(solver, k)
        bound = moved / bandwidth
        print(f"{k:3d}   {info.block_iterations:10d}   {per_iteration:11.4f}   {per_iteration / k:18.4f}"
              f"   {moved / 1e6:12.1f}   {bound:17.4f}   {per_iteration / bound:5.1f}")
        rows[f"k = {k}"] = {"iterations": info.block_iterations, "s_per_iteration": per_iteration,
                            "s_per_iteration_per_column": per_iteration / k, "mb_per_iteration": moved / 1e6,
                            "bound_s_per_iteration": bound, "over_bound": per_iteration / bound}
    record("bench_iteration", {"one CG iteration against the bandwidth bound": rows},
           {"box_cells": cells, "nodes": mesh.n_nodes, "levels": solver.hierarchy.shapes(),
            "copy_bandwidth_gb_per_s": bandwidth / 1e9})


if __name__ == "__main__":
    main(*(int(a) for a in sys.argv[1:]))
