"""Host schedules against the emulated CUDA kernels, on the host backend.

The kernels that exchange values through warp shuffles or block barriers
(the sparse products and reductions of the CG solver, the V-cycle's
smoothing, residual, restriction and coarse product, the pattern builder's
sort, the aggregation's block counts) run on fibers when emulated. Their host schedules compute the same bits
with the lanes as plain loops. This script runs the same work with
set_host_schedules(False) and (True), checks that the results are bitwise
equal, and prints the times and their ratio:

  pattern        count_incident_node_csr + fill_incident_node_csr of a box mesh
  select_size4   pairwise aggregation of the stiffness matrix of a box mesh
  solve k=1      PcgAmgSolver.solve_mixed, fixed iteration count
  solve k=8      PcgAmgSolver.solve_mixed_block with 8 columns, fixed iteration count
  V-cycle        per-iteration cost of the solves above (one V-cycle application,
                 one sparse product and three reductions per iteration), from
                 runs of 1 and 1 + ITERS iterations

The system is the stiffness matrix of a box mesh with a small diagonal shift
(positive definite), preconditioned by a V-cycle over 2x2x2 node aggregates.

  python bench/bench_host_schedules.py [--cells 14] [--pattern-cells 32] [--aggregate-cells 40] [--iters 10]
"""

from __future__ import annotations

import argparse

import numpy as np
import scipy.sparse as sp

from coilfield import _simt_testing as simt
from coilfield import _solver_ext as ext
from coilfield.heads.boxes import box_mesh
from coilfield.solve.prepared_mesh import node2corner, stiffness_pattern

from timing import best_of, record

ROWS = {}

STREAM = 0


def stiffness(nodes, tets):
    """P1 Laplacian stiffness sum_t vol_t grad(l_i) . grad(l_j) plus 1e-2 of its mean diagonal."""
    p = nodes[tets]
    edges = p[:, 1:] - p[:, :1]
    g = np.empty((len(tets), 4, 3))
    g[:, 1:] = np.transpose(np.linalg.inv(edges), (0, 2, 1))
    g[:, 0] = -g[:, 1:].sum(axis=1)
    vol = np.abs(np.linalg.det(edges)) / 6.0
    ke = vol[:, None, None] * np.einsum("tik,tjk->tij", g, g)
    n = len(nodes)
    rows = np.repeat(tets, 4, axis=1).ravel()
    cols = np.tile(tets, (1, 4)).ravel()
    k = sp.csr_matrix((ke.ravel(), (rows, cols)), shape=(n, n))
    k.sum_duplicates()
    k = (k + 1e-2 * k.diagonal().mean() * sp.identity(n)).tocsr()
    k.sort_indices()
    return k


def grid_aggregates(dims):
    """Aggregate of every node of an (nx, ny, nz) node grid: its 2x2x2 cube."""
    i, j, k = np.meshgrid(*(np.arange(d) // 2 for d in dims), indexing="ij")
    cdims = tuple((d + 1) // 2 for d in dims)
    agg = i + cdims[0] * (j + cdims[1] * k)
    return np.transpose(agg, (2, 1, 0)).ravel(), cdims  # node i + nx (j + ny k)


def build_vcycle(a, dims):
    """Levels of 2x2x2 aggregates down to at most 100 rows, then the dense coarse inverse."""
    vc = ext.NativeVCycle()
    vc.set_smoother(2, 4.0)
    while a.shape[0] > 100:
        agg, dims = grid_aggregates(dims)
        n = a.shape[0]
        p = sp.csr_matrix((np.ones(n), (np.arange(n), agg)), shape=(n, agg.max() + 1))
        r = p.T.tocsr()
        a32 = a.astype(np.float32)
        vc.add_level(
            a32.indptr.astype(np.int32), a32.indices.astype(np.int32), a32.data,
            (1.0 / abs(a).sum(axis=1)).A1.astype(np.float32),
            p.indptr.astype(np.int32), p.indices.astype(np.int32), p.data.astype(np.float32),
            r.indptr.astype(np.int32), r.indices.astype(np.int32), r.data.astype(np.float32))
        a = (r @ a @ p).tocsr()
    vc.set_coarse(np.ascontiguousarray(np.linalg.inv(a.toarray()), dtype=np.float32))
    vc.finalize()
    return vc


def compare(label, make, repeats=1):
    """Runs make()() emulated and scheduled; prints both times and the ratio; checks the bits.

    make() is called after the switch is set and outside the timing: a solver
    replays the iteration graph it captured first, with whichever kernels ran
    then, so each setting needs its own solver."""
    times, outs = {}, {}
    for on in (False, True):
        simt.set_host_schedules(on)
        outs[on], times[on] = best_of(make(), repeats)
    simt.set_host_schedules(True)
    same = all(np.array_equal(x, y) for x, y in zip(outs[False], outs[True]))
    print(f"  {label:<26s} emulated {times[False]:9.4f} s   scheduled {times[True]:9.4f} s   "
          f"x{times[False] / times[True]:7.1f}   {'same bits' if same else 'DIFFERENT BITS'}")
    ROWS[label] = {"emulated_s": times[False], "scheduled_s": times[True],
                   "emulated_over_scheduled": times[False] / times[True], "same_bits": same}
    return times


def pattern_case(cells):
    nodes, tets = box_mesh(shape=(cells,) * 3)
    ptr, idx = node2corner(tets, len(nodes))
    print(f"pattern: {len(tets)} tets, {len(nodes)} nodes")

    compare("count + fill", lambda: lambda: stiffness_pattern(tets, ptr, idx))


def aggregate_case(cells):
    nodes, tets = box_mesh(shape=(cells,) * 3)
    a = stiffness(nodes, tets).astype(np.float32)
    row_ptr, col_idx = a.indptr.astype(np.int32), a.indices.astype(np.int32)
    print(f"select_size4: {a.shape[0]} rows, {a.nnz} nonzeros")

    def run():
        aggregates = np.empty(a.shape[0], np.int32)
        count = ext.select_size4(row_ptr, col_idx, a.data, aggregates, STREAM)
        return np.array([count]), aggregates

    compare("aggregates", lambda: run)


def solve_cases(cells, iters):
    nodes, tets = box_mesh(shape=(cells,) * 3)
    a = stiffness(nodes, tets)
    n = a.shape[0]
    vc = build_vcycle(a, (cells + 1,) * 3)
    rng = np.random.default_rng(0)
    b8 = rng.standard_normal((n, 8))
    print(f"solve: {n} rows, {a.nnz} nonzeros, {vc.n_levels()} levels, {iters} iterations (tolerance 0)")

    def new_solver():
        return ext.PcgAmgSolver(a.indptr.astype(np.int32), a.indices.astype(np.int32), a.data)

    def single(m):
        def make():
            solver = new_solver()

            def run():
                x = np.zeros(n)
                solver.solve_mixed(vc, b8[:, 0].copy(), x, 0.0, m, STREAM)
                return (x,)
            return run
        return make

    def block(m):
        def make():
            solver = new_solver()

            def run():
                x = np.zeros((n, 8))
                solver.solve_mixed_block(vc, b8, x, 0.0, m, STREAM)
                return (x,)
            return run
        return make

    for label, make in (("solve k=1", single), ("solve k=8", block)):
        short = compare(f"{label}, 1 iteration", make(1))
        full = compare(f"{label}, {1 + iters} iterations", make(1 + iters))
        per = {on: (full[on] - short[on]) / iters for on in (False, True)}
        print(f"  {label + ' per iteration':<26s} emulated {per[False]:9.4f} s   scheduled {per[True]:9.4f} s   "
              f"x{per[False] / per[True]:7.1f}")
        ROWS[f"{label} per iteration"] = {"emulated_s": per[False], "scheduled_s": per[True],
                                          "emulated_over_scheduled": per[False] / per[True]}


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--cells", type=int, default=14, help="cells per axis of the solve's box mesh")
    parser.add_argument("--pattern-cells", type=int, default=32, help="cells per axis of the pattern's box mesh")
    parser.add_argument("--aggregate-cells", type=int, default=40, help="cells per axis of the aggregation's mesh")
    parser.add_argument("--iters", type=int, default=10, help="extra iterations timed per solve")
    args = parser.parse_args()
    simt.reset()
    solve_cases(args.cells, args.iters)
    pattern_case(args.pattern_cells)
    aggregate_case(args.aggregate_cells)
    simt.reset()
    record("bench_host_schedules", {"emulated kernels against host schedules": ROWS},
           {"solve_cells": args.cells, "pattern_cells": args.pattern_cells,
            "aggregate_cells": args.aggregate_cells, "extra_iterations": args.iters})


if __name__ == "__main__":
    main()
