"""The example head on real anatomy: does the solver chain hold up?

On the four-tissue template head (``coilfield.heads.template``: thin and uneven
CSF and skull, a conductivity contrast of 165 between CSF and skull, a face
and a neck) at three mesh sizes, with eight figure-8 placements at 10-05
electrodes over the upper head (C3, F3, Cz, Pz, C4, F4, P3, FCz: handle at
135 degrees, 5 mm off the scalp), and on the concentric-sphere model
meshed at the same sizes and at sizes that give about as many
tetrahedra as the template's (``--sphere-sizes``):

  iterations   of every placement's solve to 1e-8, template against sphere
  set-up       Simulation(head, recovery="hpr"): layout, stiffness,
               multigrid, solver, HPR recovery
  placement    wall time per placement of the block of eight (a second run,
               after the first has paid the one-off costs)
  memory       resident set size after the set-up and the run (MB)
  reference    the same grounded system solved by pyamg-preconditioned CG
               to a relative residual of 1e-12: relative difference of the
               potentials, and of the fields they give, sqrt(sum V_t
               |grad(v - v_ref)|^2) / sqrt(sum V_t |E_t|^2)

and, on the finest mesh, the recovered fields against the element field per
tissue: the ratio of their 99.9th volume percentiles and of their maxima,
and the same on the 1 % of elements of worst quality (volume-edge ratio).

  python bench/bench_template_head.py [--sizes 8 5 2.5] [--sphere-sizes 6.3 4] [--cache DIR]

Meshing takes most of the time (the finest size several minutes); --cache
keeps the meshes between runs.
"""

from __future__ import annotations

import argparse
import os
import pickle
import time

os.environ.setdefault("OPENBLAS_NUM_THREADS", "1")

import numpy as np  # noqa: E402
import scipy.sparse.linalg as spla  # noqa: E402

from coilfield.heads.sphere import concentric_spheres  # noqa: E402
from coilfield.heads.template import template_head, template_montage, template_surfaces  # noqa: E402
from coilfield.model.coils import figure8_coil  # noqa: E402
from coilfield.solve.grounding import ground, ground_rhs  # noqa: E402
from coilfield.solve.simulation import Simulation  # noqa: E402

from timing import record, rss_mb  # noqa: E402

ELECTRODES = ("C3", "F3", "Cz", "Pz", "C4", "F4", "P3", "FCz")
ANGLE_DEG = 135.0
DISTANCE_MM = 5.0
TOLERANCE = 1e-8
REFERENCE_TOLERANCE = 1e-12
# The sphere's placements: over its upper half, 5 mm off its 85 mm scalp.
SPHERE_CENTRES = np.array([[0, 0, 95], [40, 40, 80], [-40, 40, 80], [40, -40, 80], [-40, -40, 80], [70, 0, 60],
                           [-70, 0, 60], [0, 70, 60]], dtype=float)


def cached(path, build):
    if path is not None and os.path.exists(path):
        with open(path, "rb") as fh:
            return pickle.load(fh), 0.0
    t0 = time.perf_counter()
    value = build()
    seconds = time.perf_counter() - t0
    if path is not None:
        with open(path, "wb") as fh:
            pickle.dump(value, fh)
    return value, seconds


def coils_for(sim, centres):
    return sim.scalp.place(centres, angles_deg=ANGLE_DEG, distance=DISTANCE_MM).coils(figure8_coil())


def solve_recorded(sim, coils):
    """Simulation.run of the coils; also the right-hand sides its solver was
    given and the potentials it returned, (n, k) float64 on the host."""
    solver = sim.solver
    solve, recorded = solver.solve_block_device, []

    def recording(B):
        recorded.append(solver._dev.download(B).astype(np.float64))
        V, info = solve(B)
        recorded.append(solver._dev.download(V).astype(np.float64))
        return V, info

    solver.solve_block_device = recording
    try:
        result = sim.run(coils)
    finally:
        del solver.solve_block_device
    return result, recorded[0], recorded[1]


def gradients(nodes_mm, tets, v):
    """grad v per tetrahedron (V/m) for nodal values v (n, k): (m, k, 3)."""
    x = nodes_mm[tets]
    J = (x[:, 1:] - x[:, :1]) * 1e-3
    dv = v[tets[:, 1:]] - v[tets[:, :1]]  # (m, 3, k)
    return np.linalg.solve(J, dv).transpose(0, 2, 1)


def reference(sim, B, V):
    """pyamg to REFERENCE_TOLERANCE on the same grounded system: relative
    difference of the potentials and of the fields."""
    import pyamg

    A = ground(sim.mesh.stiffness, sim.solver.ground_nodes)
    M = pyamg.smoothed_aggregation_solver(A).aspreconditioner()
    X = np.column_stack([spla.cg(A, ground_rhs(B[:, c], sim.solver.ground_nodes), rtol=REFERENCE_TOLERANCE,
                                 maxiter=2000, M=M)[0] for c in range(B.shape[1])])
    m = sim.mesh
    vols = m.vols[:, None]
    dg = gradients(m.nodes_mm, m.tets, V - X)
    g = gradients(m.nodes_mm, m.tets, X)
    field = np.sqrt((vols * (dg**2).sum(axis=2)).sum(axis=0) / (vols * (g**2).sum(axis=2)).sum(axis=0))
    potential = np.linalg.norm(V - X, axis=0) / np.linalg.norm(X, axis=0)
    return float(potential.max()), float(field.max())


def quality(nodes, tets):
    """Volume-edge ratio 6 sqrt(2) V / l_rms^3 of every tetrahedron: 1 for
    the regular one, towards 0 for flat or needle-like ones."""
    x = nodes[tets]
    vol = np.abs(np.einsum("ij,ij->i", np.cross(x[:, 1] - x[:, 0], x[:, 2] - x[:, 0]), x[:, 3] - x[:, 0])) / 6
    edges = [(0, 1), (0, 2), (0, 3), (1, 2), (1, 3), (2, 3)]
    l_rms = np.sqrt(np.mean([((x[:, a] - x[:, b]) ** 2).sum(axis=1) for a, b in edges], axis=0))
    return 6 * np.sqrt(2) * vol / l_rms**3


def weighted_p999(values, vols):
    order = np.argsort(values)
    c = np.cumsum(vols[order])
    return float(values[order][np.searchsorted(c, 0.999 * c[-1])])


def recovered_vs_element(head, sim, coils):
    """Per tissue: p99.9 and max of the SPR and HPR |E| over those of the
    element field, overall and on the 1 % worst-quality elements."""
    res = sim.run(coils).placements
    q = quality(head.nodes, head.tets)
    worst = q <= np.percentile(q, 1.0)
    vols = head.volumes()
    rows = []
    for tag in np.unique(head.tags):
        t = head.tags == tag
        ratios = {"spr": [], "hpr": [], "spr_max": [], "hpr_max": [], "hpr_worst": []}
        for r in res:
            elem = r.magn.astype(np.float64)
            spr = np.linalg.norm(sim.spr_field(r.e)[0], axis=1)
            hpr = r.magn_recovered.astype(np.float64)
            pe = weighted_p999(elem[t], vols[t])
            ratios["spr"].append(weighted_p999(spr[t], vols[t]) / pe)
            ratios["hpr"].append(weighted_p999(hpr[t], vols[t]) / pe)
            ratios["spr_max"].append(spr[t].max() / elem[t].max())
            ratios["hpr_max"].append(hpr[t].max() / elem[t].max())
            w = t & worst
            if w.any():
                ratios["hpr_worst"].append(float(np.median(hpr[w] / np.maximum(elem[w], 1e-30))))
        rows.append((head.tissue_name(tag), int(t.sum()), int((t & worst).sum()),
                     {k: (float(np.mean(v)) if v else float("nan")) for k, v in ratios.items()}))
    return rows, float(np.percentile(q, 1.0))


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--sizes", type=float, nargs="+", default=[8.0, 5.0, 2.5], help="mesh sizes (mm)")
    parser.add_argument("--sphere-sizes", type=float, nargs="*", default=[6.3, 4.0],
                        help="further sphere mesh sizes (mm), e.g. those with as many tetrahedra as the template's")
    parser.add_argument("--cache", default=None, help="directory to keep the meshes in between runs")
    args = parser.parse_args()
    if args.cache:
        os.makedirs(args.cache, exist_ok=True)
    path = (lambda name: None if args.cache is None else os.path.join(args.cache, name))  # noqa: E731
    surfaces, _ = cached(path("template_surfaces.pkl"), template_surfaces)
    montage = template_montage()
    centres = np.array([montage.position(e) for e in ELECTRODES])

    print(f"{'model':10s} {'size':>5s} {'tets':>9s} {'nodes':>8s} {'mesh s':>7s} {'set-up s':>8s} "
          f"{'s/placement':>11s} {'RSS MB':>7s} {'iterations (8 placements)':32s} {'potential':>9s} {'field':>9s}")
    finest, table = None, []
    runs = [("template", size) for size in sorted(args.sizes, reverse=True)]
    runs += [("sphere", size) for size in sorted(set(args.sizes) | set(args.sphere_sizes), reverse=True)]
    for model, size in runs:
        if model == "template":
            head, mesh_s = cached(path(f"template_{size:g}.pkl"), lambda: template_head(size=size, surfaces=surfaces))
        else:
            head, mesh_s = cached(path(f"sphere_{size:g}.pkl"), lambda: concentric_spheres(mesh_size_mm=size))
        t0 = time.perf_counter()
        sim = Simulation(head, tolerance=TOLERANCE, recovery="hpr", solver="pcg")
        setup = time.perf_counter() - t0
        coils = coils_for(sim, centres if model == "template" else SPHERE_CENTRES)
        result, B, V = solve_recorded(sim, coils)
        t0 = time.perf_counter()
        sim.run(coils)
        per_placement = (time.perf_counter() - t0) / len(coils)
        rss = rss_mb()
        its = [p.iterations for p in result.placements]
        dv, de = reference(sim, B, V)
        print(f"{model:10s} {size:5g} {sim.n_tets:9d} {sim.n_nodes:8d} {mesh_s:7.0f} {setup:8.1f} "
              f"{per_placement:11.2f} {rss:7.0f} {str(its):32s} {dv:9.1e} {de:9.1e}", flush=True)
        table.append({"model": model, "size_mm": size, "tetrahedra": sim.n_tets, "nodes": sim.n_nodes,
                      "mesh_s": mesh_s, "setup_s": setup, "s_per_placement": per_placement, "rss_mb": rss,
                      "iterations": its, "potential_difference": dv, "field_difference": de})
        if model == "template" and size == min(args.sizes):
            finest = (head, sim, coils)
        del sim
    head, sim, coils = finest
    rows, q1 = recovered_vs_element(head, sim, coils)
    print(f"\nrecovered |E| over element |E| on the finest template mesh (mean over the 8 placements; "
          f"worst 1 %: volume-edge ratio <= {q1:.3f})")
    print(f"{'tissue':8s} {'tets':>9s} {'worst':>6s} {'SPR p99.9':>9s} {'HPR p99.9':>9s} {'SPR max':>8s} "
          f"{'HPR max':>8s} {'HPR/elem on worst (median)':>27s}")
    for name, n, nw, r in rows:
        print(f"{name:8s} {n:9d} {nw:6d} {r['spr']:9.3f} {r['hpr']:9.3f} {r['spr_max']:8.2f} {r['hpr_max']:8.2f} "
              f"{r['hpr_worst']:27.3f}")
    record("bench_template_head", {
        "solver chain": table,
        f"recovered over element |E|, finest template mesh (worst 1 %: quality <= {q1:.3f})": {
            name: {"tetrahedra": n, "worst": nw, "spr_p999": r["spr"], "hpr_p999": r["hpr"], "spr_max": r["spr_max"],
                   "hpr_max": r["hpr_max"], "hpr_over_element_on_worst": r["hpr_worst"]} for name, n, nw, r in rows},
    }, {"sizes_mm": args.sizes, "sphere_sizes_mm": args.sphere_sizes, "electrodes": list(ELECTRODES),
        "tolerance": TOLERANCE, "reference_tolerance": REFERENCE_TOLERANCE})


if __name__ == "__main__":
    main()
