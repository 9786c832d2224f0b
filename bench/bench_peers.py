"""Peer benchmark: this project's two solver paths against other solvers.

On the grounded stiffness matrix of the four-shell sphere model at two mesh
sizes, with the right-hand sides of eight figure-8 placements that the
pipeline itself assembles, every solver to the same relative residual
(1e-8), one after the other in one run:

  coilfield pcg       ``solve.Solver``: set-up (grounding, hierarchy, V-cycle,
                      CG solver); the eight in lockstep; the first alone
  coilfield cholesky  ``direct.CholeskySolver``: set-up (symbolic analysis,
                      factorisation); the eight as one block; the first alone
                      (a block of one, padded to eight columns); each solve
                      checked against the matrix
  CHOLMOD             scikit-sparse's ``cholesky`` with its defaults, solves
                      without any check
  pyamg               smoothed-aggregation hierarchy, then SciPy's CG with it
                      as preconditioner, one right-hand side after the other
  PETSc GAMG, AMGCL   where they can be installed (else a line says why not)

Each solver runs in a process of its own, which reads the matrix and the
right-hand sides from a file: its peak memory is the growth of the
process's resident high-water mark over what the inputs took; every solve
is timed as the best of three runs. Then, per path, the whole pipeline
(``Simulation.run`` of the eight placements, the fastest of three runs
after a first) against the solve inside it, and the "auto" rule's constants
as measured here beside the ones it uses (``solver_choice.COSTS``).

  python bench/bench_peers.py [--mesh-sizes 4 2.5] [--cache DIR] [--threads 1]

--threads 1 runs every solver on one core (BLAS, the host backend's
workers); by default each takes what it takes on its own (both cores here).
"""

from __future__ import annotations

import argparse
import json
import os
import subprocess
import sys
import tempfile
import time

import numpy as np

TOLERANCE = 1e-8
PEERS = ("coilfield pcg", "coilfield cholesky", "CHOLMOD", "pyamg", "PETSc GAMG", "AMGCL")


# ---- one solver, in a process of its own ---------------------------------------------


def _hwm_mb() -> float:
    with open("/proc/self/status") as fh:
        for line in fh:
            if line.startswith("VmHWM:"):
                return int(line.split()[1]) / 1024.0
    return float("nan")


def _timed(f):
    t0 = time.perf_counter()
    out = f()
    return out, time.perf_counter() - t0


# Solves are timed as the best of this many runs: one run of a fraction of a
# second is at the mercy of whatever else the machine does at that moment.
SOLVE_REPEATS = 3


def _best(f):
    """f's result and its shortest time over SOLVE_REPEATS runs."""
    runs = [_timed(f) for _ in range(SOLVE_REPEATS)]
    return runs[-1][0], min(t for _, t in runs)


def _worker(name: str, path: str) -> dict:
    import scipy.sparse as sp

    data = np.load(path)
    K = sp.csr_matrix((data["data"], data["indices"], data["indptr"]), shape=tuple(data["shape"]))
    A = sp.csr_matrix((data["g_data"], data["g_indices"], data["g_indptr"]), shape=K.shape)
    B = np.ascontiguousarray(data["B"])  # grounded right-hand sides, (n, 8)
    base = _hwm_mb()
    run = {"coilfield pcg": _coilfield_pcg, "coilfield cholesky": _coilfield_cholesky, "CHOLMOD": _cholmod,
           "pyamg": _pyamg, "PETSc GAMG": _petsc, "AMGCL": _amgcl}[name]
    result = run(K, A, B)
    if "skipped" in result:
        return result
    X = result.pop("X")
    result["error"] = float(np.linalg.norm(B - A @ X) / np.linalg.norm(B))
    result["memory_mb"] = _hwm_mb() - base
    return result


def _coilfield_pcg(K, A, B):
    from coilfield.solve.cg import Solver

    solver, setup = _timed(lambda: Solver(K, tolerance=TOLERANCE))
    solver.solve_block(B)  # the first call captures the iteration graph
    (X, info), block = _best(lambda: solver.solve_block(B))
    (_, one), single = _best(lambda: solver.solve(B[:, 0]))
    return {"setup": setup, "block": block, "single": single, "X": X,
            "iterations": f"{min(info.iterations)}-{max(info.iterations)} (alone {one.iterations[0]})"}


def _coilfield_cholesky(K, A, B):
    from coilfield.solve.cholesky import CholeskySolver

    solver, setup = _timed(lambda: CholeskySolver(K, tolerance=TOLERANCE))
    (X, info), block = _best(lambda: solver.solve_block(B))
    _, single = _best(lambda: solver.solve(B[:, 0]))
    size = solver.analysis
    return {"setup": setup, "block": block, "single": single, "X": X, "iterations": f"{max(info.iterations)}",
            "flops": size.flops, "values": size.values}


def _cholmod(K, A, B):
    try:
        from sksparse.cholmod import cholesky
    except ImportError:
        return {"skipped": "scikit-sparse is not installed"}
    factor, setup = _timed(lambda: cholesky(A.tocsc()))
    X, block = _best(lambda: factor(B))
    _, single = _best(lambda: factor(B[:, 0]))
    return {"setup": setup, "block": block, "single": single, "X": X, "iterations": "-"}


def _pyamg(K, A, B):
    import pyamg
    import scipy.sparse.linalg as spla

    ml, setup = _timed(lambda: pyamg.smoothed_aggregation_solver(A))
    M = ml.aspreconditioner()
    X = np.empty_like(B)
    iterations, times = [], []
    for c in range(B.shape[1]):
        count = [0]
        t0 = time.perf_counter()
        X[:, c], _ = spla.cg(A, B[:, c], rtol=TOLERANCE, maxiter=1000, M=M,
                             callback=lambda _: count.__setitem__(0, count[0] + 1))
        times.append(time.perf_counter() - t0)
        iterations.append(count[0])
    return {"setup": setup, "block": sum(times), "single": times[0], "X": X,
            "iterations": f"{min(iterations)}-{max(iterations)}"}


def _petsc(K, A, B):
    try:
        from petsc4py import PETSc
    except ImportError:
        return {"skipped": "petsc4py is not installed (PyPI builds PETSc from source; Debian's python3-petsc4py "
                           "is for the system interpreter, not this virtual environment)"}
    M = PETSc.Mat().createAIJ(size=A.shape, csr=(A.indptr, A.indices, A.data))
    ksp = PETSc.KSP().create()
    ksp.setOperators(M)
    ksp.setType("cg")
    ksp.getPC().setType("gamg")
    ksp.setTolerances(rtol=TOLERANCE)
    _, setup = _timed(ksp.setUp)
    X = np.empty_like(B)
    x, b = M.createVecs()
    times, iterations = [], []
    for c in range(B.shape[1]):
        b.setArray(B[:, c])
        t0 = time.perf_counter()
        ksp.solve(b, x)
        times.append(time.perf_counter() - t0)
        X[:, c] = x.getArray()
        iterations.append(ksp.getIterationNumber())
    return {"setup": setup, "block": sum(times), "single": times[0], "X": X,
            "iterations": f"{min(iterations)}-{max(iterations)}"}


def _amgcl(K, A, B):
    return {"skipped": "not tried: Debian does not package AMGCL, and PyPI has only a source release of its "
                       "Python binding from 2017 (pyamgcl 1.0.0.post4)"}


def run_peer(name: str, path: str, env: dict) -> dict:
    done = subprocess.run([sys.executable, __file__, "--worker", name, path], env=env, capture_output=True,
                          text=True)
    if done.returncode != 0:
        last = (done.stderr.strip().splitlines() or [f"exit status {done.returncode}"])[-1]
        return {"skipped": f"failed: {last}"}
    return json.loads(done.stdout.strip().splitlines()[-1])


# ---- the benchmark ---------------------------------------------------------------------


def pipeline(head, coils, method):
    """Seconds per placement of a Simulation.run of the coils, and of the
    solves inside it: the fastest of SOLVE_REPEATS runs after a first one."""
    from coilfield.solve.simulation import Simulation

    sim = Simulation(head, tolerance=TOLERANCE, solver=method)
    sim.run(coils)  # pays for what a Simulation does once (scalp, graph capture)
    solver, solve_seconds = sim.solver, [0.0]
    solve_block = solver.solve_block_device

    def timed(B):
        t0 = time.perf_counter()
        out = solve_block(B)
        solve_seconds[0] += time.perf_counter() - t0
        return out

    solver.solve_block_device = timed
    runs = []
    for _ in range(SOLVE_REPEATS):
        solve_seconds[0] = 0.0
        t0 = time.perf_counter()
        sim.run(coils)
        runs.append((time.perf_counter() - t0, solve_seconds[0]))
    del solver.solve_block_device
    total, solve = min(runs)
    return total / len(coils), solve / len(coils)


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--mesh-sizes", type=float, nargs="+", default=[4.0, 2.5],
                        help="mm; 4 gives about 200k tetrahedra, 2.5 about 830k")
    parser.add_argument("--cache", default=None, help="directory to keep the meshes in between runs")
    parser.add_argument("--threads", type=int, default=None, help="cores every solver may use (default: all)")
    parser.add_argument("--peers", nargs="+", default=list(PEERS), help="which solvers to run")
    parser.add_argument("--worker", nargs=2, metavar=("NAME", "FILE"), help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.worker:
        print(json.dumps(_worker(*args.worker)))
        return

    env = dict(os.environ)
    if args.threads is not None:
        for var in ("OPENBLAS_NUM_THREADS", "OMP_NUM_THREADS", "COILFIELD_HOST_WORKERS"):
            env[var] = str(args.threads)
        os.environ.update({k: env[k] for k in ("OPENBLAS_NUM_THREADS", "OMP_NUM_THREADS", "COILFIELD_HOST_WORKERS")})
    sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
    from bench_sphere import placed_coils, run_pipeline, sphere
    from coilfield.solve.choice import COSTS
    from coilfield.solve.grounding import ground, ground_rhs
    from coilfield.solve.simulation import Simulation

    from timing import record

    load = os.getloadavg()[0]
    print(f"threads: {args.threads or 'all'}, load average {load:.1f}, tolerance {TOLERANCE:g}")
    tables = {}
    for mesh_size in args.mesh_sizes:
        head = sphere(mesh_size, args.cache)
        coils = list(placed_coils(head))
        sim = Simulation(head, tolerance=TOLERANCE, solver="pcg")
        _, _, B = run_pipeline(sim, coils)
        K, nodes = sim.mesh.stiffness, sim.solver.ground_nodes
        A = ground(K, nodes)
        with tempfile.TemporaryDirectory() as tmp:
            path = os.path.join(tmp, "system.npz")
            np.savez(path, data=K.data, indices=K.indices, indptr=K.indptr, shape=np.array(K.shape),
                     g_data=A.data, g_indices=A.indices, g_indptr=A.indptr, B=ground_rhs(B, nodes))
            results = {name: run_peer(name, path, env) for name in args.peers}
        print(f"\nsphere {mesh_size:g} mm: {len(head.tets):,} tetrahedra, {K.shape[0]:,} unknowns, "
              f"{A.nnz:,} nonzeros, {B.shape[1]} right-hand sides")
        print(f"  {'solver':20s} {'set-up s':>9s} {'per rhs (8) s':>14s} {'single s':>9s} {'memory MB':>10s} "
              f"{'rel. residual':>13s}  iterations")
        title = f"sphere {mesh_size:g} mm: {len(head.tets)} tetrahedra, {K.shape[0]} unknowns, {A.nnz} nonzeros"
        rows = tables[title] = {}
        summary = tables[f"sphere {mesh_size:g} mm, summary"] = {}
        for name, r in results.items():
            if "skipped" in r:
                print(f"  {name:20s} skipped: {r['skipped']}")
                rows[name] = {"skipped": r["skipped"]}
                continue
            print(f"  {name:20s} {r['setup']:9.2f} {r['block'] / B.shape[1]:14.4f} {r['single']:9.3f} "
                  f"{r['memory_mb']:10.0f} {r['error']:13.1e}  {r['iterations']}")
            rows[name] = {"setup_s": r["setup"], "s_per_rhs_of_8": r["block"] / B.shape[1], "single_s": r["single"],
                          "memory_mb": r["memory_mb"], "rel_residual": r["error"], "iterations": r["iterations"]}
        ran = {name: r for name, r in results.items() if "skipped" not in r}
        pcg, chol, pyamg = (ran.get(name) for name in ("coilfield pcg", "coilfield cholesky", "pyamg"))
        if pcg and pyamg:
            print(f"  pcg set-up / pyamg set-up: {pcg['setup'] / pyamg['setup']:.2f}")
            summary["pcg_setup_over_pyamg"] = pcg["setup"] / pyamg["setup"]
        if pcg and chol:
            k = B.shape[1]
            per_pcg, per_chol = pcg["block"] / k, chol["block"] / k
            pays = f"from {chol['setup'] / (per_pcg - per_chol):.0f} placements" if per_pcg > per_chol else "never"
            print(f"  pcg per rhs / cholesky per rhs: {per_pcg / per_chol:.2f}; the factor pays off {pays}")
            print(f"  auto's constants, measured here (in use): pcg {per_pcg / A.nnz:.2e} s/nonzero "
                  f"({COSTS.pcg_per_nonzero:.2e}), factor {chol['setup'] / chol['flops']:.2e} s/flop "
                  f"({COSTS.factor_per_flop:.2e}), cholesky {per_chol / chol['values']:.2e} s/value "
                  f"({COSTS.cholesky_per_value:.2e})")
            summary.update({"pcg_over_cholesky_per_rhs": per_pcg / per_chol,
                            "pcg_s_per_nonzero": per_pcg / A.nnz, "pcg_s_per_nonzero_in_use": COSTS.pcg_per_nonzero,
                            "factor_s_per_flop": chol["setup"] / chol["flops"],
                            "factor_s_per_flop_in_use": COSTS.factor_per_flop,
                            "cholesky_s_per_value": per_chol / chol["values"],
                            "cholesky_s_per_value_in_use": COSTS.cholesky_per_value})
            if per_pcg > per_chol:
                summary["factor_pays_off_from_placements"] = chol["setup"] / (per_pcg - per_chol)
        for method in ("pcg", "cholesky"):
            total, solve = pipeline(head, coils, method)
            print(f"  pipeline per placement, {method:8s}: {total:.3f} s, of which the solve {solve:.3f} s "
                  f"(the other stages {(total - solve) / solve:.2f}x the solve)")
            summary[f"pipeline_{method}_s_per_placement"] = total
            summary[f"pipeline_{method}_solve_s_per_placement"] = solve
    record("bench_peers", tables, {"threads": args.threads or "all", "load_average": load, "tolerance": TOLERANCE,
                                   "mesh_sizes_mm": args.mesh_sizes, "peers": args.peers})


if __name__ == "__main__":
    main()
