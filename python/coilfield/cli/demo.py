"""``coilfield demo``: a figure-8 coil at a few placements over the built-in
concentric-sphere head (or a head model file), each placement's solver
figures and, on the spheres, its error against the closed-form field."""

from __future__ import annotations

import argparse
import json
import math
import os
import time
from dataclasses import dataclass

import numpy as np

from .exits import unconverged_status
from .options import check_distance, count, positive, solver_options
from .progress import Counter, Stages

NAME = "demo"
HELP = """A figure-8 coil at a few placements over the built-in concentric-sphere head
(or a head model file): per placement the solver's iterations, the time and,
on the spheres, the error of the element field and of the two recovered
fields (SPR, HPR) against the closed-form field."""
# Largest number of demo placements.
MAX_PLACEMENTS = 100_000


def add_parser(sub) -> None:
    d = sub.add_parser(NAME, parents=[solver_options()], help="run the built-in example",
                       description=HELP, formatter_class=argparse.RawDescriptionHelpFormatter)
    d.add_argument("--mesh-size", type=positive(float), default=12.0, metavar="MM",
                   help="target edge length of the concentric-sphere mesh (default 12; halve it for ~8x the elements)")
    d.add_argument("--placements", type=positive(int, MAX_PLACEMENTS), default=8, metavar="N",
                   help="number of coil placements over the upper half of the head (default 8)")
    d.add_argument("--distance", type=float, default=10.0, metavar="MM",
                   help="distance of the coil from the scalp (default 10)")
    d.add_argument("--angle", type=float, default=0.0, metavar="DEG",
                   help="handle angle about the scalp normal, counter-clockwise from +y seen from outside "
                        "(default 0)")
    d.add_argument("--msh", metavar="FILE",
                   help="run on a gmsh .msh file instead (any version gmsh reads, ASCII or binary)")
    d.add_argument("--json", metavar="FILE", help="also write the results as JSON to FILE")


def check(parser, args) -> None:
    check_distance(parser, args)
    if not math.isfinite(args.angle):
        parser.error(f"--angle must be finite, got {args.angle}")
    if args.msh is None and args.skin_tag is not None:
        parser.error("--skin-tag only applies with --msh")
    if args.json is not None and not os.path.isdir(os.path.dirname(args.json) or "."):
        parser.error(f"--json: the directory of {args.json} does not exist")


@dataclass
class Demo:
    """What a demo run computed: the head model and its description, the
    simulation with its set-up time, the placements and their results."""

    head: object
    what: str
    load_seconds: float
    sim: object
    setup_seconds: float
    coil: object
    transforms: np.ndarray
    coils: list
    result: object


def command(args) -> int:
    from .._util.backend import backend

    print(f"coilfield demo (backend: {backend()})")
    demo = solve(args)
    rows = report(demo, args)
    if args.json is not None:
        write_json(args.json, demo, rows, args)
        print(f"results written to {args.json}")
    unconverged = [p for p, res in enumerate(demo.result.placements) if not res.converged]
    return unconverged_status(unconverged, args.tolerance)


def solve(args) -> Demo:
    """The work: the head model, the simulation and every placement's field."""
    from ..model.coils import figure8_coil
    from ..solve.placement import hemisphere_centres
    from ..solve.simulation import Simulation

    with Stages() as stages:
        t0 = time.perf_counter()
        head, what = _load_head(args, stages)
        load_seconds = time.perf_counter() - t0
        stages("preparing the mesh, the multigrid hierarchy and the solver")
        t0 = time.perf_counter()
        sim = Simulation(head, didt=args.didt, tolerance=args.tolerance, max_iters=args.max_iters, recovery="hpr",
                         solver=args.solver)
        setup_seconds = time.perf_counter() - t0
        coil = figure8_coil()
        # Centres far out along directions over the upper half of the head
        # land, projected, on scalp points spread over it.
        placement = sim.scalp.place(hemisphere_centres(head, args.placements), angles_deg=args.angle,
                                    distance=args.distance)
    coils = placement.coils(coil)
    with Counter(len(coils), label="solving placements") as counter:
        result = sim.run(coils, progress=lambda done, total: counter.to(done))
    return Demo(head, what, load_seconds, sim, setup_seconds, coil, placement.transforms, coils, result)


def _load_head(args, stages):
    """The head model of a demo run and a short description of it."""
    if args.msh is None:
        from ..heads.sphere import DEFAULT_RADII_MM, concentric_spheres

        stages(f"meshing concentric spheres at {args.mesh_size:g} mm")
        head = concentric_spheres(mesh_size_mm=args.mesh_size)
        radii = "/".join(f"{r:g}" for r in DEFAULT_RADII_MM)
        what = f"concentric spheres, radii {radii} mm, mesh size {args.mesh_size:g} mm"
        if args.sigma:
            head = head.with_conductivity(args.sigma)
    else:
        from ..io.msh import read_msh

        stages(f"reading {args.msh}")
        head = read_msh(args.msh, skin_tag=args.skin_tag, conductivity=args.sigma, units=args.msh_units)
        what = f"{args.msh}"
    return head, what


def report(demo: Demo, args) -> list:
    """The printing: the head model, the set-up and a table of the
    placements; returns the table's rows for the JSON."""
    from ..model.tissues import brain_tags
    from ..studies.sphere_reference import sphere_reference
    from .run import solver_line

    head, result = demo.head, demo.result
    print(f"head model: {demo.what}: {len(head.nodes):,} nodes, {len(head.tets):,} tetrahedra"
          f" (loaded in {demo.load_seconds:.1f} s)")
    analytic = args.msh is None
    if analytic:
        inner = int(head.tags.min())
        name = head.names.get(inner, f"tag {inner}")
        n_inner = int(np.count_nonzero(head.tags == inner))
        print(f"reference: closed-form sphere field over the {n_inner:,} tetrahedra of the "
              f"innermost shell ({name}); rel. error = volume-weighted relative L2 norm of E - E_ref")
    print(f"set-up (mesh layout, stiffness, multigrid, solver, HPR recovery): {demo.setup_seconds:.2f} s")
    print(f"coil: figure-8, {len(demo.coil)} dipoles, {args.distance:g} mm above the scalp, handle at "
          f"{args.angle:g} deg from +y, dI/dt = {args.didt:g} A/s, {count(args.placements)}")
    print(solver_line(result.solver))

    # The largest |E| in the brain, which is what a stimulation is about; the
    # scalp, next to the coil, always holds the largest |E| of the head.
    brain = np.isin(head.tags, brain_tags(head))
    tissues = [(head.tissue_name(t), head.tags == t) for t in np.unique(head.tags)]
    rows = []
    print("rel. error of E: element field, SPR and HPR recovered fields; |E| of the HPR field")
    print("placement   coil centre (mm)            iterations   seconds    element        SPR        HPR"
          "   max |E| brain (V/m)")
    for p, (T, coil_p, res) in enumerate(zip(demo.transforms, demo.coils, result.placements)):
        err = err_spr = err_hpr = None
        if analytic:
            reference = sphere_reference(head, coil_p, args.didt)
            err, err_spr, err_hpr = (reference.error(e) for e in (res.e, demo.sim.spr_field(res.e)[0],
                                                                   res.e_recovered))
        centre = T[:3, 3]
        flag = "" if res.converged else "   NOT CONVERGED"
        errors = "".join(f"   {'-' if x is None else f'{x:8.4f}':>8}" for x in (err, err_spr, err_hpr))
        print(f"{p:9d}   ({centre[0]:6.1f}, {centre[1]:6.1f}, {centre[2]:6.1f})   {res.iterations:10d}"
              f"   {res.seconds:7.2f}{errors}   {float(res.magn_recovered[brain].max()):19.4g}{flag}")
        rows.append({
            "iterations": res.iterations,
            "seconds": res.seconds,
            "rel_error": err,
            "rel_error_spr": err_spr,
            "rel_error_hpr": err_hpr,
            "rel_residual": res.rel_residual,
            "converged": res.converged,
            "coil_center_mm": [float(x) for x in centre],
            "max_magn": float(res.magn_recovered.max()),
            "max_magn_by_tissue": {name: float(res.magn_recovered[mask].max()) for name, mask in tissues},
        })
    mean, std = result.mean_magn[brain], result.std_magn[brain]
    print(f"|E| in the brain over {count(len(demo.coils))}: largest mean {mean.max():.4g} V/m, "
          f"largest standard deviation {std.max():.4g} V/m")
    return rows


def write_json(path: str, demo: Demo, rows: list, args) -> None:
    """The JSON: the run's settings, the solver and the table's rows."""
    from .._util.backend import backend
    from ..io.results import json_safe

    doc = {
        "backend": backend(),
        "mesh": {"nodes": int(len(demo.head.nodes)), "tets": int(len(demo.head.tets)), "source": demo.what},
        "didt": args.didt,
        "tolerance": args.tolerance,
        "setup_seconds": demo.setup_seconds,
        "solver": demo.result.solver.as_dict(),
        "placements": rows,
    }
    with open(path, "w") as fh:
        json.dump(json_safe(doc), fh, indent=2, allow_nan=False)
        fh.write("\n")
