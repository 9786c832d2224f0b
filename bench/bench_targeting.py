"""Targeting benchmark: a whole reciprocal search against direct solves of the
same candidates.

On the four-shell sphere model (3 mm: about 550k tetrahedra), an ROI of the
brain within 10 mm of a point 25 mm below the scalp, and the default search
(scalp points 4 mm apart within 30 mm, handle angles every 10 degrees, a
figure-8 coil 5 mm off the scalp: 6,372 candidates), in one run:

  search   ``Targeting`` (the reciprocal block solve) and ``search`` (the
           candidate frames, the reciprocal field's grid, every candidate,
           the exact evaluation and scalp check of the best few)
  direct   ``Simulation.run`` of a subset of the same candidates in blocks of
           eight, its time per candidate times the number of candidates (a
           direct solve of all of them would take hours; the extrapolation is
           linear because every block does the same work)

Both paths share the Simulation's set-up (mesh layout, stiffness, multigrid
hierarchy), which is reported apart and left out of the ratio. The subset's
ROI means from the direct solves are compared with the search's values.

  nice python bench/bench_targeting.py [--mesh-size 3] [--direct 16] [--cache /tmp/meshes]
"""

from __future__ import annotations

import argparse
import os
import time

os.environ.setdefault("OPENBLAS_NUM_THREADS", "1")

import numpy as np  # noqa: E402

from bench_sphere import sphere  # noqa: E402
from coilfield import backend  # noqa: E402
from coilfield.model.coils import figure8_coil  # noqa: E402
from coilfield.solve.simulation import Simulation  # noqa: E402
from coilfield.studies.targeting import Targeting, roi_elements  # noqa: E402

from timing import record  # noqa: E402

ROI_CENTER_MM = (20.0, 10.0, 55.0)   # 25 mm below the scalp of the 85 mm sphere
ROI_RADIUS_MM = 10.0


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--mesh-size", type=float, default=3.0)
    parser.add_argument("--direct", type=int, default=16, help="candidates solved directly (default 16)")
    parser.add_argument("--direction", default="all", help="x, y, z or all (default: |ROI-mean E|)")
    parser.add_argument("--cache", default=None, help="directory that keeps the mesh between runs")
    args = parser.parse_args()

    print(f"backend: {backend()}")
    head = sphere(args.mesh_size, args.cache)
    print(f"sphere model {args.mesh_size:g} mm: {len(head.nodes):,} nodes, {len(head.tets):,} tetrahedra")
    t0 = time.perf_counter()
    sim = Simulation(head, recovery="none")  # the element field, which the objective is the mean of
    setup = time.perf_counter() - t0
    print(f"Simulation set-up (shared by both paths): {setup:.1f} s")

    coil = figure8_coil()
    elements = roi_elements(head, center=ROI_CENTER_MM, radius=ROI_RADIUS_MM, tissue="brain")
    t0 = time.perf_counter()
    tg = Targeting(sim, elements, None if args.direction == "all" else args.direction)
    result = tg.search(coil)
    search = time.perf_counter() - t0
    P = len(result)
    s = result.seconds
    print(f"search: {P:,} candidates, ROI of {len(elements)} tetrahedra, grid {result.grid_mm:g} mm with "
          f"{result.grid_nodes:,} nodes, {len(tg.directions)} direction(s)")
    for step, seconds in s.items():
        print(f"  {step:18s} {seconds:8.2f} s")
    print(f"  whole search       {search:8.2f} s")
    after_setup = s["candidates"]
    print(f"candidates per second after set-up (reciprocal solve and field grid): {P / after_setup:,.0f}; "
          f"counting the field grid too: {P / (s['field_grid'] + after_setup):,.0f}")
    print(f"interpolation error of the best {len(result.exact)} (exact evaluation): "
          f"{result.interpolation_error:.2e} relative")

    picked = np.linspace(0, P - 1, args.direct).astype(int)
    coils = [coil.placed(T, translation_unit="mm") for T in result.transforms[picked]]
    t0 = time.perf_counter()
    run = sim.run(coils)
    direct = time.perf_counter() - t0
    per_candidate = direct / len(picked)
    vols = head.volumes()[elements]
    means = np.array([(r.e[elements].astype(np.float64) * vols[:, None]).sum(axis=0) / vols.sum()
                      for r in run.placements])
    direct_values = tg.combine(means @ tg.directions.T)
    rel = np.abs(result.objective[picked] - direct_values) / np.abs(direct_values).max()
    print(f"direct: {len(picked)} candidates in {direct:.1f} s, {per_candidate:.2f} s per candidate; "
          f"all {P:,} candidates (extrapolated): {per_candidate * P:,.0f} s")
    print(f"  search against direct on these {len(picked)}: largest difference {rel.max():.2e} of the largest value")
    print(f"ratio, direct solves of all candidates / whole search: {per_candidate * P / search:,.0f}x "
          f"(with the shared set-up on both sides: {(setup + per_candidate * P) / (setup + search):,.0f}x)")
    steps = {step: {"s": seconds} for step, seconds in s.items()}
    steps["whole search"] = {"s": search}
    record("bench_targeting", {
        "search": steps,
        "summary": {"candidates": P, "candidates_per_s_after_setup": P / after_setup,
                    "candidates_per_s_with_field_grid": P / (s["field_grid"] + after_setup),
                    "interpolation_error": result.interpolation_error,
                    "direct_candidates": len(picked), "direct_s_per_candidate": per_candidate,
                    "direct_all_extrapolated_s": per_candidate * P, "search_vs_direct_difference": rel.max(),
                    "direct_over_search": per_candidate * P / search,
                    "direct_over_search_with_setup": (setup + per_candidate * P) / (setup + search)},
    }, {"backend": backend(), "mesh_size_mm": args.mesh_size, "nodes": len(head.nodes), "tetrahedra": len(head.tets),
        "simulation_setup_s": setup, "roi_tetrahedra": len(elements), "grid_mm": result.grid_mm,
        "grid_nodes": result.grid_nodes, "directions": len(tg.directions)})


if __name__ == "__main__":
    main()
