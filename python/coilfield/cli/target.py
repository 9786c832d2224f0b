"""The ``target`` command: the best coil position and handle angle for a brain
region, found by reciprocity (``coilfield.studies.targeting``), then solved directly
and written like a ``run`` result."""

from __future__ import annotations

import argparse
import csv
import json
import os
import sys
import time

import numpy as np

from .exits import EXIT_NOT_CONVERGED
from .options import add_head_and_coil, ball_option, check_distance, coil, direction_option, positive, solver_options
from .progress import StepCounters

TARGET_HELP = """Find the coil placement that stimulates a region of interest (ROI) most
strongly: the candidates are the scalp points on a grid (--spacing) within
--radius of the scalp point above the ROI, each at every handle angle
(--angle-step). Each candidate's objective, the mean E over the ROI (its
norm, or its component along --direction), comes from one reciprocal solve
instead of a solve per candidate. The best placement is then solved directly.
Written to the output directory: target.json (the best placement, its
objective from the search and from the direct solve, the ROI, the method
and timings), candidates.csv (one row per candidate), target_map.png and
target_angles.png (the objective over the scalp grid at the best angle, and
against the angle at the best point), and the best placement's field as
best.msh with summary.csv / summary.json as run writes them."""

NAME = "target"
TARGET_JSON = "target.json"
CANDIDATES_CSV = "candidates.csv"
BEST_MSH = "best.msh"
MAP_PNG = "target_map.png"
ANGLES_PNG = "target_angles.png"


def add_parser(sub) -> None:
    t = sub.add_parser(NAME, parents=[solver_options()], help="find the best coil placement for a brain region",
                       description=TARGET_HELP, formatter_class=argparse.RawDescriptionHelpFormatter)
    add_head_and_coil(t)
    t.add_argument("--roi", type=ball_option, metavar="X,Y,Z,R",
                   help="the ROI: the tetrahedra whose centroid lies within R of X,Y,Z (in the mesh's unit)")
    t.add_argument("--tissue", metavar="NAME",
                   help="only the tetrahedra of this tissue (name or tag); alone, the whole tissue")
    t.add_argument("--elements", metavar="FILE",
                   help="only these tetrahedra: a text file of element numbers of the mesh file (commas or white "
                        "space between them, '#' comments); alone, exactly these")
    t.add_argument("--direction", type=direction_option, metavar="X,Y,Z|normal",
                   help="maximise the ROI-mean E along this direction (x, y, z, a vector, or normal: the "
                        "outward normal of the brain surface nearest each tetrahedron); default: its magnitude")
    t.add_argument("--radius", type=positive(float), default=30.0, metavar="LENGTH",
                   help="search radius around the scalp point above the ROI (default 30 mm; every length "
                        "is in the mesh's unit)")
    t.add_argument("--spacing", type=positive(float), default=4.0, metavar="LENGTH",
                   help="spacing of the grid of scalp points (default 4)")
    t.add_argument("--angle-step", type=positive(float, 360), default=10.0, metavar="DEG",
                   help="step of the handle angles (default 10)")
    t.add_argument("--distance", type=float, default=5.0, metavar="LENGTH",
                   help="distance of the coil from the scalp (default 5)")
    t.add_argument("--grid", type=positive(float), default=None, metavar="LENGTH",
                   help="spacing of the grid the reciprocal field is tabulated on (default 0.4 x the "
                        "distance, from 0.5 to 2)")
    t.add_argument("--out", metavar="DIR", required=True, help="directory the results are written to")
    t.add_argument("--recovery", choices=("none", "spr", "hpr"), default="hpr",
                   help="the field written for the best placement (default hpr)")
    t.add_argument("--overwrite", action="store_true", help="replace the results of an earlier run in DIR")


def check(parser, args) -> None:
    check_distance(parser, args)


def command(args) -> int:
    from .._util.files import replaced
    from ..io.msh import read_msh
    from ..io.results import check_out_dir, json_safe
    from ..model.units import MM_PER_UNIT
    from ..solve.simulation import Simulation
    from ..studies.targeting import Targeting, roi_elements

    if args.roi is None and args.tissue is None and args.elements is None:
        raise ValueError("give the ROI as --roi X,Y,Z,R, --tissue NAME, --elements FILE or a combination")
    check_out_dir(args.out, args.overwrite)  # before the set-up, which may take minutes
    _check_out(args.out, args.overwrite)
    # Every length of the options is in the mesh's unit; the head model is in millimetres.
    mm = MM_PER_UNIT[args.msh_units]
    roi = None if args.roi is None else [v * mm for v in args.roi]
    distance = args.distance * mm
    t_start = time.perf_counter()
    head = read_msh(args.msh, skin_tag=args.skin_tag, conductivity=args.sigma, units=args.msh_units)
    the_coil = coil(args.coil)
    listed = None if args.elements is None else _listed_elements(args.elements, head.element_tags)
    elements = roi_elements(head, center=None if roi is None else roi[:3], radius=None if roi is None else roi[3],
                            tissue=args.tissue, elements=listed)
    t0 = time.perf_counter()
    sim = Simulation(head, didt=args.didt, tolerance=args.tolerance, max_iters=args.max_iters,
                     recovery=args.recovery)
    setup_seconds = time.perf_counter() - t0
    tg = Targeting(sim, elements, args.direction)
    with StepCounters() as bars:
        result = tg.search(the_coil, radius=args.radius * mm, spacing=args.spacing * mm, angle_step=args.angle_step,
                           distance=distance, grid_mm=None if args.grid is None else args.grid * mm,
                           progress=bars)
        bars("direct solve of the best placement", 0, 1)
        t0 = time.perf_counter()
        best = result.best
        (solved,) = sim.run([the_coil.placed(result.transforms[best], translation_unit="mm")]).placements
        direct_seconds = time.perf_counter() - t0
        bars("direct solve of the best placement", 1, 1)

    vols = head.volumes()[elements]
    direct = (solved.e[elements].astype(np.float64) * vols[:, None]).sum(axis=0) / vols.sum()
    direct_components = tg.field_components(solved.e)
    scalp_points = result.transforms[:, :3, 3] + distance * result.transforms[:, :3, 2]
    # everything is written while the result writer holds the folder's lock
    with _BestWriter(args.out, head, overwrite=args.overwrite, fields=("E", "magn"), msh="all",
                     recovery=args.recovery) as writer:
        e, magn = solved.field
        writer.write(e, magn, iterations=solved.iterations, rel_residual=solved.rel_residual,
                     seconds=solved.seconds, converged=solved.converged,
                     extra={"center_mm": scalp_points[best], "handle_angle_deg": float(result.angles_deg[best])})
        _write_candidates(os.path.join(args.out, CANDIDATES_CSV), tg, result, scalp_points)
        _write_pictures(args.out, tg, result)
        doc = _summary(args, mm, tg, the_coil, result, scalp_points, solved, direct_components, direct,
                       {"setup": setup_seconds, **result.seconds, "direct_solve": direct_seconds,
                        "total": time.perf_counter() - t_start})
        with replaced(os.path.join(args.out, TARGET_JSON)) as partial, open(partial, "w", encoding="utf-8") as fh:
            json.dump(json_safe(doc), fh, indent=1, allow_nan=False)
            fh.write("\n")
    b = doc["best"]
    print(f"best of {len(result)} candidates: centre {_xyz(b['center_mm'])} mm, handle angle "
          f"{b['handle_angle_deg']:g} deg, {doc['objective']['name']} {b['objective']:.4g} V/m "
          f"(direct solve {b['direct']['objective']:.4g} V/m); written to {args.out}")
    unconverged = [what for what, ok in (("the reciprocal solve", tg.reciprocity.converged),
                                         ("the direct solve of the best placement", solved.converged)) if not ok]
    if unconverged:
        print(f"error: {' and '.join(unconverged)} did not reach the tolerance {args.tolerance:g}", file=sys.stderr)
        return EXIT_NOT_CONVERGED
    return 0


def _listed_elements(path: str, element_tags) -> np.ndarray:
    """Indices in the head model of the element numbers listed in the text
    file at ``path`` (the mesh file's own numbers), refusing with its line a
    field that is not an element number of the mesh."""
    from .._util.tables import table_rows

    order = np.argsort(element_tags)
    found = []
    for line_no, _, fields in table_rows(path, "element numbers"):
        for field in fields:
            number = int(field) if field.isdigit() else None
            at = -1 if number is None else int(np.searchsorted(element_tags, number, sorter=order))
            if number is None or at == len(order) or element_tags[order[at]] != number:
                raise ValueError(f"{path} line {line_no}: {field!r} is not an element number of the mesh")
            found.append(order[at])
    if not found:
        raise ValueError(f"{path}: no element numbers in it")
    return np.asarray(found, dtype=np.int64)


def _BestWriter(*args, **kwargs):
    """A ResultWriter whose one placement file is best.msh."""
    from ..io.results import ResultWriter

    class BestWriter(ResultWriter):
        placement_file = BEST_MSH

    return BestWriter(*args, **kwargs)


def _xyz(v) -> str:
    return "(" + ", ".join(f"{x:.1f}" for x in v) + ")"


def _check_out(out: str, overwrite: bool) -> None:
    """Refuse to replace an earlier search's files without --overwrite (the
    result writer checks its own files)."""
    ours = [n for n in (TARGET_JSON, CANDIDATES_CSV, BEST_MSH, MAP_PNG, ANGLES_PNG)
            if os.path.exists(os.path.join(out, n))]
    if ours and not overwrite:
        raise ValueError(f"{out} already holds results ({ours[0]}); choose another folder or allow overwriting")


def _component_names(tg) -> list:
    if len(tg.directions) == 3:
        return ["E_x", "E_y", "E_z"]
    return ["E_along"]


def _write_candidates(path: str, tg, result, scalp_points) -> None:
    from .._util.files import replaced

    with replaced(path) as partial, open(partial, "w", newline="", encoding="utf-8") as fh:
        out = csv.writer(fh)
        names = [f"{n}_V_per_m" for n in _component_names(tg)]
        out.writerow(["candidate", "offset_x_mm", "offset_y_mm", "center_x_mm", "center_y_mm", "center_z_mm",
                      "angle_deg", *names, "objective_V_per_m", "exact_objective_V_per_m", "outside"])
        for i in range(len(result)):
            out.writerow([i, *(f"{v:.6g}" for v in result.offsets_mm[i]), *(f"{v:.6g}" for v in scalp_points[i]),
                          f"{result.angles_deg[i]:g}", *(repr(float(v)) for v in result.components[i]),
                          repr(float(result.objective[i])),
                          repr(result.exact[i]) if i in result.exact else "",
                          result.outside.get(i, "")])


def _write_pictures(out: str, tg, result) -> None:
    from ..viz.plots import plot_target_angles, plot_target_map

    best = result.best
    name = _objective_name(tg)
    at_angle = result.angles_deg == result.angles_deg[best]
    plot_target_map(result.offsets_mm[at_angle], result.objective[at_angle], result.offsets_mm[best],
                    os.path.join(out, MAP_PNG), title=f"{name} at handle angle {result.angles_deg[best]:g} deg",
                    label=f"{name} (V/m)")
    at_point = np.all(result.offsets_mm == result.offsets_mm[best], axis=1)
    plot_target_angles(result.angles_deg[at_point], result.objective[at_point], result.angles_deg[best],
                       os.path.join(out, ANGLES_PNG),
                       title=f"{name} at the best point ({result.offsets_mm[best][0]:g}, "
                             f"{result.offsets_mm[best][1]:g}) mm", label=f"{name} (V/m)")


def _objective_name(tg) -> str:
    return "|mean E| in the ROI" if len(tg.directions) == 3 else "mean E along the direction in the ROI"


def _summary(args, mm, tg, coil, result, scalp_points, solved, direct_components, direct_mean, seconds) -> dict:
    from .._util.backend import backend

    best = result.best
    T = result.transforms[best]
    rec = tg.reciprocity
    return {
        "backend": backend(),
        "objective": {"name": _objective_name(tg), "unit": "V/m",
                      "direction": tg.direction_record,
                      "direction_option": args.direction},
        "best": {
            "candidate": best,
            "center_mm": scalp_points[best].tolist(),
            "handle_angle_deg": float(result.angles_deg[best]),
            "distance_mm": args.distance * mm,
            "transform": T.tolist(),
            "grid_offset_mm": result.offsets_mm[best].tolist(),
            "objective": result.exact[best] if best in result.exact else float(result.objective[best]),
            "objective_interpolated": float(result.objective[best]),
            "components": result.components[best].tolist(),
            "direct": {"objective": float(tg.combine(direct_components)),
                       "components": direct_components.tolist(), "mean_e": direct_mean.tolist(),
                       "iterations": solved.iterations, "rel_residual": solved.rel_residual,
                       "converged": solved.converged, "file": BEST_MSH},
        },
        "roi": {"center_mm": None if args.roi is None else [v * mm for v in args.roi[:3]],
                "radius_mm": None if args.roi is None else args.roi[3] * mm, "tissue": args.tissue,
                "tetrahedra": int(len(tg.elements)), "volume_mm3": tg.volume_mm3,
                "centroid_mm": tg.target_mm.tolist()},
        "search": {"candidates": len(result), "points": int(len(np.unique(result.offsets_mm, axis=0))),
                   "angles": int(len(np.unique(result.angles_deg))), "radius_mm": args.radius * mm,
                   "spacing_mm": args.spacing * mm, "angle_step_deg": args.angle_step},
        "method": {"name": "reciprocity",
                   "reciprocal_solve": {"directions": "cortical normal per tetrahedron" if tg.per_tetrahedron
                                                      else tg.directions.tolist(), "iterations": rec.iterations,
                                        "rel_residuals": rec.rel_residuals, "converged": rec.converged},
                   "field_grid": {"spacing_mm": result.grid_mm, "nodes": result.grid_nodes,
                                  "interpolation": "tricubic (Lagrange)"},
                   "exactly_evaluated": len(result.exact),
                   "interpolation_error": result.interpolation_error},
        "coil": {"source": args.coil, "name": coil.name, "dipoles": len(coil)},
        "didt": args.didt,
        "tolerance": args.tolerance,
        "mesh": {"file": args.msh, "nodes": int(tg.sim.n_nodes), "tets": int(tg.sim.n_tets)},
        "seconds": seconds,
    }
