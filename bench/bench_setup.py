"""Set-up benchmark: what ``Simulation(head, solver="pcg")`` costs before the
first placement, stage by stage, against pyamg's smoothed-aggregation set-up
on the same grounded matrix.

For the four-shell sphere model at each mesh size (2.5 mm: 834k
tetrahedra; 2.0 mm: about 1.5M), in one process, each round:

  Simulation(head, solver="pcg")   its set-up stages as the ``stages``
                                   callback marks them (checking the mesh,
                                   mesh layout and stiffness matrix,
                                   multigrid hierarchy and solver, HPR
                                   recovery weights), and within them the
                                   steps below, from cProfile's cumulative
                                   times of the functions that do them
  pyamg                            ``smoothed_aggregation_solver`` with its
                                   defaults on the Simulation's grounded
                                   matrix

The shortest Simulation (with its stages and steps) and the shortest pyamg
set-up of the rounds are shown, and their ratios: a run on a machine
shared with other jobs varies from round to round. Every round builds the
Simulation on a fresh copy of the head model, so that no check is skipped
as already done. cProfile adds a few milliseconds (a few thousand Python
calls).

  python bench/bench_setup.py [--mesh-sizes 2.5 2.0] [--cache DIR] [--rounds 3] [--threads N]

--threads N gives BLAS, the host backend and the native mesh checks N
threads (by default they take what they take); pyamg's set-up is SciPy
code, on one core but for BLAS.
"""

from __future__ import annotations

import argparse
import copy
import cProfile
import os
import pstats
import sys
import time

# (label, module file within the package, function name) of the steps inside
# each stage, as far as the code has them.
STEPS = {
    "checking the mesh": [
        ("coincident nodes", "model/checks.py", "_check_coincident_nodes"),
        ("flat tetrahedra", "model/checks.py", "_flat_tets_and_volumes"),
        ("topology", "model/topology.py", "check_topology"),
        ("parts apart", "model/topology.py", "check_parts_apart"),
    ],
    "mesh layout and stiffness matrix": [
        ("validation", "solve/prepared_mesh.py", "_validated"),
        ("Morton order", "solve/prepared_mesh.py", "morton_order"),
        ("node-to-corner CSR", "solve/prepared_mesh.py", "node2corner"),
        ("stiffness pattern", "solve/prepared_mesh.py", "stiffness_pattern"),
    ],
    "multigrid hierarchy and solver": [
        ("grounding", "solve/grounding.py", "ground"),
        ("hierarchy", "solve/hierarchy.py", "build_hierarchy"),
        ("  aggregation", "solve/hierarchy.py", "_aggregate"),
        ("  Galerkin products", "solve/hierarchy.py", "_galerkin"),
        ("V-cycle upload", "solve/hierarchy.py", "load_vcycle"),
    ],
    "HPR recovery weights": [
        ("slots and first rings", "solve/recovery.py", "build_slots"),
        ("HPR patches and weights", "solve/recovery.py", "_hpr_weights"),
    ],
}


def _cumulative(stats: pstats.Stats, filename: str, function: str) -> float | None:
    """Cumulative seconds of the coilfield function ``function`` of
    ``filename`` (a path within the package), or None when the code has no
    such function."""
    total = None
    suffix = os.sep + os.path.join("coilfield", *filename.split("/"))
    for (path, _, name), (_, _, _, cumulative, _) in stats.stats.items():
        if name == function and path.endswith(suffix):
            total = (total or 0.0) + cumulative
    return total


def _simulation_round(head):
    """One Simulation set-up under cProfile: (total, [(stage, seconds)], stats, sim)."""
    from coilfield.solve.simulation import Simulation

    marks = []
    profile = cProfile.Profile()
    t0 = time.perf_counter()
    profile.enable()
    sim = Simulation(head, solver="pcg", stages=lambda name: marks.append((name, time.perf_counter())))
    profile.disable()
    end = time.perf_counter()
    stages = [(name, (marks[i + 1][1] if i + 1 < len(marks) else end) - t) for i, (name, t) in enumerate(marks)]
    return end - t0, stages, pstats.Stats(profile), sim


def _pyamg_seconds(A) -> float:
    import pyamg

    t0 = time.perf_counter()
    pyamg.smoothed_aggregation_solver(A)
    return time.perf_counter() - t0


def bench(head, rounds: int) -> dict:
    """Prints the set-up's stages and steps against pyamg; returns them as
    rows {label: {"s": seconds, "over_pyamg": ratio}}, steps marked with "↳"."""
    best, pyamg_s = None, float("inf")
    for _ in range(rounds):
        # A fresh model: one that passed the checks is not checked again.
        total, stages, stats, sim = _simulation_round(copy.deepcopy(head))
        pyamg_s = min(pyamg_s, _pyamg_seconds(sim.solver.matrix))
        if best is None or total < best[0]:
            best = (total, stages, stats)
        del sim
    total, stages, stats = best

    rows = {}

    def row(label, seconds, indent=0, ratio=True):
        share = f"{seconds / pyamg_s:8.2f}" if ratio else ""
        print(f"  {' ' * indent}{label:<{44 - indent}} {seconds:8.3f} {share}")
        depth = (indent > 0) + (label != label.lstrip())
        rows["↳ " * depth + label.strip()] = {"s": seconds, "over_pyamg": seconds / pyamg_s if ratio else None}

    print(f"  {'':<44} {'seconds':>8} {'/ pyamg':>8}")
    for name, seconds in stages:
        row(name, seconds)
        for label, filename, function in STEPS.get(name, ()):
            step = _cumulative(stats, filename, function)
            if step is not None:
                row(label, step, 4, ratio=False)
    recovery = sum(s for name, s in stages if "recovery" in name)
    row('Simulation(head, solver="pcg")', total)
    row("  without the recovery weights", total - recovery)
    row("pyamg smoothed_aggregation_solver", pyamg_s)
    return rows


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--mesh-sizes", type=float, nargs="+", default=[2.5, 2.0],
                        help="mm; 2.5 gives 834k tetrahedra, 2.0 about 1.5M")
    parser.add_argument("--cache", default=None, help="directory to keep the meshes in between runs")
    parser.add_argument("--rounds", type=int, default=3, help="rounds per mesh size; the fastest is shown")
    parser.add_argument("--threads", type=int, default=None, help="cores for BLAS and the host backend")
    args = parser.parse_args()
    if args.threads is not None:
        for var in ("OPENBLAS_NUM_THREADS", "OMP_NUM_THREADS", "COILFIELD_HOST_WORKERS"):
            os.environ[var] = str(args.threads)
    sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
    from timing import record, sphere

    load = os.getloadavg()[0]
    print(f"threads: {args.threads or 'all'}, load average {load:.1f}")
    tables = {}
    for mesh_size in args.mesh_sizes:
        head = sphere(mesh_size, args.cache)
        print(f"sphere {mesh_size:g} mm: {len(head.tets):,} tetrahedra, {len(head.nodes):,} nodes")
        tables[f"sphere {mesh_size:g} mm, {len(head.tets)} tetrahedra (fastest of {args.rounds} rounds)"] = \
            bench(head, args.rounds)
    record("bench_setup", tables, {"threads": args.threads or "all", "load_average": load, "rounds": args.rounds})


if __name__ == "__main__":
    main()
