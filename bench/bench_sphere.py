"""Sphere benchmark: the whole pipeline and its solver against pyamg.

On the four-shell sphere model (2.5 mm: about 830k tetrahedra) and eight
figure-8 coil placements over its upper half, with the pipeline's own
right-hand sides and the same grounded matrix and tolerance for both:

  set-up    coilfield ``Solver`` (grounding, hierarchy, V-cycle, CG solver)
            against pyamg ``smoothed_aggregation_solver`` on the grounded
            matrix (the shorter of three runs each)
  solve     coilfield ``Solver.solve_block`` of the eight right-hand sides in
            lockstep against pyamg-preconditioned ``scipy.sparse.linalg.cg``,
            one right-hand side after the other
  pipeline  ``Simulation.run`` of the eight placements (dA/dt, right-hand
            sides, solve, E and |E|, moments): placements per second, and its
            time per placement against pyamg's solve alone; its right-hand
            sides are the ones both solvers are given. The first run also
            pays what a Simulation does once (the scalp for the placement
            checks, the capture of the solver's iteration graph); a second run
            of the same placements shows the time per placement of a long run

Then the iteration counts of the pipeline's solves on a coarser and a finer
model (about 200k and 1M tetrahedra) show how the preconditioner scales.
Meshing with gmsh takes most of the run time (about 3 minutes on 2 cores);
--cache keeps the meshes between runs.

  python bench/bench_sphere.py [--mesh-size 2.5] [--scaling 4.0 2.3] [--cache /tmp/meshes]
"""

from __future__ import annotations

import argparse
import os
import time

# Both solvers single-threaded in BLAS: on a machine shared with other jobs,
# OpenBLAS threads spinning for cores slow the dense coarse factorisations down.
os.environ.setdefault("OPENBLAS_NUM_THREADS", "1")

import numpy as np  # noqa: E402
import scipy.sparse.linalg as spla  # noqa: E402

from coilfield import backend  # noqa: E402
from coilfield.model.coils import figure8_coil  # noqa: E402
from coilfield.solve.cg import Solver  # noqa: E402
from coilfield.solve.grounding import ground, ground_rhs  # noqa: E402
from coilfield.solve.placement import (
    Scalp,  # noqa: E402
    hemisphere_centres,  # noqa: E402
)
from coilfield.solve.simulation import Simulation

from timing import best_of, record, sphere  # noqa: E402

PLACEMENTS = 8
COIL_DISTANCE_MM = 10.0
SETUP_REPEATS = 3


def placed_coils(head):
    """Figure-8 coils over the upper half of the scalp, as the demo places them."""
    placement = Scalp(head).place(hemisphere_centres(head, PLACEMENTS), distance=COIL_DISTANCE_MM)
    return placement.coils(figure8_coil())


def run_pipeline(sim: Simulation, coils):
    """Simulation.run of the coils, timed; also returns the right-hand sides
    its solves were given, (n, k) float64, recorded on their way in."""
    solve_block, recorded = sim.solver.solve_block_device, []

    def recording(B):
        recorded.append(np.array(sim.device.download(B), dtype=np.float64))
        return solve_block(B)

    sim.solver.solve_block_device = recording
    try:
        t0 = time.perf_counter()
        result = sim.run(coils)
        seconds = time.perf_counter() - t0
    finally:
        del sim.solver.solve_block_device
    return result, seconds, np.concatenate(recorded, axis=1)


def run_pyamg(K, ground_nodes, B, tolerance):
    import pyamg

    A = ground(K, ground_nodes)
    ml, setup = best_of(lambda: pyamg.smoothed_aggregation_solver(A), SETUP_REPEATS)
    M = ml.aspreconditioner()
    X = np.empty_like(B)
    iterations = []
    t0 = time.perf_counter()
    for c in range(B.shape[1]):
        count = [0]
        X[:, c], status = spla.cg(A, ground_rhs(B[:, c], ground_nodes), rtol=tolerance, maxiter=1000, M=M,
                                  callback=lambda _: count.__setitem__(0, count[0] + 1))
        iterations.append(count[0] if status == 0 else -count[0])
    solve = time.perf_counter() - t0
    return {"setup": setup, "solve": solve, "iterations": iterations, "X": X,
            "levels": [level.A.shape[0] for level in ml.levels]}


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--mesh-size", type=float, default=2.5, help="mm; 2.5 gives about 830k tetrahedra")
    parser.add_argument("--scaling", type=float, nargs="*", default=[4.0, 2.3],
                        help="mesh sizes (mm) of the iteration-count comparison; none to skip")
    parser.add_argument("--tolerance", type=float, default=1e-8, help="relative residual to reach")
    parser.add_argument("--cache", default=None, help="directory to keep the meshes in between runs")
    args = parser.parse_args()
    print(f"coilfield backend: {backend()}")

    head = sphere(args.mesh_size, args.cache)
    coils = placed_coils(head)
    t0 = time.perf_counter()
    sim = Simulation(head, tolerance=args.tolerance, recovery="none", solver="pcg")
    sim_setup = time.perf_counter() - t0
    K, solver = sim.mesh.stiffness, sim.solver
    print(f"\nsphere {args.mesh_size:g} mm: {sim.n_nodes} nodes, {sim.n_tets} tetrahedra, {PLACEMENTS} figure-8 "
          f"placements, tolerance {args.tolerance:g}")

    result, first_pipeline, B = run_pipeline(sim, coils)
    t0 = time.perf_counter()
    sim.run(coils)
    per_placement = (time.perf_counter() - t0) / PLACEMENTS

    # the pipeline's set-up alone
    ours, ours_setup = best_of(lambda: Solver(K, tolerance=args.tolerance), SETUP_REPEATS)
    t0 = time.perf_counter()
    V, info = ours.solve_block(B)
    ours_solve = time.perf_counter() - t0
    theirs = run_pyamg(K, solver.ground_nodes, B, args.tolerance)

    print(f"  {'':10s} {'setup s':>8s} {'solve s':>8s}  iterations per placement            levels")
    print(f"  {'coilfield':10s} {ours_setup:8.2f} {ours_solve:8.2f}  {str(info.iterations):35s} "
          f"{ours.hierarchy.shapes()}")
    print(f"  {'pyamg':10s} {theirs['setup']:8.2f} {theirs['solve']:8.2f}  {str(theirs['iterations']):35s} "
          f"{theirs['levels']}")
    difference = np.linalg.norm(V - theirs["X"]) / np.linalg.norm(theirs["X"])
    print(f"  relative difference of the solutions: {difference:.2e}")
    print(f"  set-up ratio coilfield / pyamg: {ours_setup / theirs['setup']:.2f} (target <= 1)")
    print(f"  solve ratio coilfield / pyamg: {ours_solve / theirs['solve']:.2f}")
    pyamg_per_placement = theirs["solve"] / PLACEMENTS
    print(f"  pipeline: {per_placement:.2f} s per placement, {1.0 / per_placement:.2f} placements/s "
          f"(first run {first_pipeline / PLACEMENTS:.2f} s per placement, set-up {sim_setup:.1f} s, "
          f"iterations {[p.iterations for p in result.placements]})")
    print(f"  pyamg solve alone per placement / pipeline per placement: {pyamg_per_placement / per_placement:.1f} "
          f"(target >= 8)")
    tables = {
        f"sphere {args.mesh_size:g} mm, {PLACEMENTS} placements": {
            "coilfield": {"setup_s": ours_setup, "solve_s": ours_solve, "iterations": info.iterations,
                          "levels": ours.hierarchy.shapes()},
            "pyamg": {"setup_s": theirs["setup"], "solve_s": theirs["solve"], "iterations": theirs["iterations"],
                      "levels": theirs["levels"]},
        },
        "pipeline": {"s_per_placement": per_placement, "placements_per_s": 1.0 / per_placement,
                     "first_run_s_per_placement": first_pipeline / PLACEMENTS, "simulation_setup_s": sim_setup,
                     "setup_ratio": ours_setup / theirs["setup"], "solve_ratio": ours_solve / theirs["solve"],
                     "pyamg_solve_over_pipeline": pyamg_per_placement / per_placement,
                     "solution_difference": difference},
    }

    if args.scaling:
        rows = []
        for size in sorted(set(args.scaling) | {args.mesh_size}, reverse=True):
            if size == args.mesh_size:
                rows.append((sim.n_tets, sim.n_nodes, [p.iterations for p in result.placements]))
                continue
            h = sphere(size, args.cache)
            s = Simulation(h, tolerance=args.tolerance, recovery="none")
            its = [p.iterations for p in s.run(placed_coils(h)).placements]
            rows.append((s.n_tets, s.n_nodes, its))
        print("\niterations of the pipeline's solves (8 placements)")
        for tets, nodes, its in rows:
            print(f"  {tets:9d} tetrahedra {nodes:8d} nodes: mean {np.mean(its):5.1f}, max {max(its)}  {its}")
        (t0_, _, i0), (t1_, _, i1) = rows[0], rows[-1]
        print(f"  tetrahedra x {t1_ / t0_:.1f}: mean iterations {np.mean(i0):.1f} -> {np.mean(i1):.1f} "
              f"({100 * (np.mean(i1) / np.mean(i0) - 1):+.0f} %, target <= +15 %)")
        tables["iterations of the pipeline's solves"] = [
            {"tetrahedra": tets, "nodes": nodes, "mean_iterations": np.mean(its), "max_iterations": max(its),
             "iterations": its} for tets, nodes, its in rows]
        tables["iteration growth"] = {"tetrahedra_ratio": t1_ / t0_,
                                      "mean_iterations_change_percent": 100 * (np.mean(i1) / np.mean(i0) - 1)}
    record("bench_sphere", tables, {"backend": backend(), "mesh_size_mm": args.mesh_size, "nodes": sim.n_nodes,
                                    "tetrahedra": sim.n_tets, "placements": PLACEMENTS,
                                    "tolerance": args.tolerance})


if __name__ == "__main__":
    main()
