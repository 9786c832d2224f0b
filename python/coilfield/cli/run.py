"""``coilfield run``: the field of every placement of a positions file on a
head model, written to a directory block by block as the solves finish."""

from __future__ import annotations

import argparse
import glob
import os
import sys
import warnings
from contextlib import contextmanager
from dataclasses import dataclass

import numpy as np

from . import run_analyses
from .exits import DISK_FULL, Stopped, signal_number, unconverged_status
from .options import add_head_and_coil, check_distance, coil, count, list_option, montage, positive, solver_options
from .progress import Counter, Stages

NAME = "run"
# Distance of the coil from the scalp where a positions file gives none.
DEFAULT_RUN_DISTANCE_MM = 5.0

HELP = """Solve the field of every placement in a positions file on a head model
and write to the output directory, block by block as the solves finish:
results.h5, the results store (the mesh once; per placement the quantities
of --fields over the tissues of --tissues; the summaries and the provenance);
statistics.msh, the mean and standard deviation of |E| over the placements;
summary.csv and summary.json, per placement and tissue the largest |E|, its
99th and 99.9th volume percentiles and the solver's figures; and the .msh
files of the placements --msh-out names; with --nifti, magn.nii.gz (and
E.nii.gz), the field at a reference image's voxel centres; with
--surface-out and --cortex, GIfTI maps of |E| and its normal and
tangential parts at surface vertices. `coilfield export` writes stored
placements as .msh files later."""

# Warnings about single placements: the run puts them into the summary's
# events column instead.
_PLACEMENT_WARNINGS = (r"placement \d+ did not converge", r"placements \[[\d, ]*\]: the handle lies")


def add_parser(sub) -> None:
    r = sub.add_parser(NAME, parents=[solver_options()], help="solve a batch of placements and write the fields",
                       description=HELP, formatter_class=argparse.RawDescriptionHelpFormatter)
    add_head_and_coil(r)
    r.add_argument("--positions", metavar="FILE", required=True,
                   help="one placement per row: x, y, z, angle_deg [, distance] or x, y, z, hx, hy, hz "
                        "[, distance], in the mesh's unit (or --positions-units); with --montage an electrode label "
                        "may stand for x, y, z; a first line of column names that names didt adds a column of dI/dt "
                        "per placement (A/s) in place of --didt")
    r.add_argument("--out", metavar="DIR", required=True, help="directory the results are written to")
    r.add_argument("--distance", type=float, default=None, metavar="LENGTH",
                   help="distance of the coil from the scalp where the positions give none, in the positions' "
                        f"unit (default {DEFAULT_RUN_DISTANCE_MM:g} mm)")
    r.add_argument("--max-distance", type=positive(float), default=None, metavar="LENGTH",
                   help="refuse a position whose centre lies farther than this from the scalp (inside or "
                        "outside), or whose coil distance is larger, in the positions' unit (default 30 mm)")
    r.add_argument("--positions-units", choices=("mm", "cm", "m"), default=None,
                   help="length unit of the positions file, --distance and --max-distance "
                        "(default: the mesh's, --msh-units)")
    r.add_argument("--montage", metavar="FILE", help="electrode positions (label x y z) that rows of the positions "
                                                     "file may name instead of x, y, z (e.g. C3, 45, 5)")
    r.add_argument("--montage-units", choices=("mm", "cm", "m"), help="unit of the montage's coordinates "
                                                                      "(default: the file's own, else mm)")
    r.add_argument("--recovery", choices=("none", "spr", "hpr"), default="hpr",
                   help="the field written: the element field (none) or a recovered one (default hpr)")
    r.add_argument("--threshold", type=positive(float), metavar="V/M",
                   help="also report, per tissue, the volume where |E| exceeds this")
    r.add_argument("--fields", type=_fields_option, default=("magn",), metavar="magn,E,potential",
                   help="what the results store (and each .msh file) keeps per placement: |E| (magn), the "
                        "field vector E, the nodal potential; comma-separated (default magn)")
    r.add_argument("--tissues", type=list_option, default=None, metavar="NAME,...",
                   help="tissues (names or tags) whose tetrahedra the results store keeps (default: all)")
    r.add_argument("--dtype", choices=("float32", "float16"), default="float32",
                   help="precision of the stored fields (default float32, as computed)")
    r.add_argument("--msh-out", default="none", metavar="all|none|0,5,17",
                   help="placements also written as .msh files, numbered from 0 (default none; "
                        "statistics.msh is always written)")
    r.add_argument("--plot", action="store_true",
                   help="also write PNG pictures of |E| per placement and of its mean and standard deviation, drawn "
                        "from the results store after the last solve (the store must keep magn or E)")
    r.add_argument("--clim", type=_clim_option, action="append", default=[], metavar="[mean=|std=]LO,HI",
                   help="colour scale of --plot's pictures in V/m: of every placement's |E| (LO,HI), of the mean "
                        "(mean=LO,HI) or of the standard deviation (std=LO,HI); repeat for each (default: 0 to the "
                        "largest 99.9th volume percentile in the brain over the run)")
    r.add_argument("--plot-coil", action="store_true",
                   help="also write a PNG per placement of the placed coil over the head, to check the placement")
    r.add_argument("--overwrite", action="store_true",
                   help="replace the results of an earlier run in DIR (every file a run writes, pictures included)")
    run_analyses.add_arguments(r)


def _fields_option(text: str) -> tuple:
    from ..io.store import FIELDS

    items = list_option(text)
    unknown = [x for x in items if x not in FIELDS]
    if unknown:
        raise argparse.ArgumentTypeError(f"unknown field {unknown[0]!r}; choose among {', '.join(FIELDS)}")
    return tuple(items)


def _clim_option(text: str) -> tuple:
    from ..viz.run_pictures import parse_clim

    try:
        return parse_clim(text)
    except ValueError as exc:
        raise argparse.ArgumentTypeError(str(exc)) from None


def parse(argv, prog: str) -> argparse.Namespace:
    """The options of a ``run`` command line (without the command's name),
    checked as the command line checks them."""
    parser = argparse.ArgumentParser(prog=prog)
    add_parser(parser.add_subparsers(dest="command"))
    args = parser.parse_args([NAME, *argv])
    check(parser, args)
    args.prog, args.argv = prog, [NAME, *argv]
    return args


def check(parser, args) -> None:
    """Refuse options that cannot be met, before any work."""
    from ..io.results import msh_selection

    check_distance(parser, args)
    try:
        msh_selection(args.msh_out)
    except ValueError as exc:
        parser.error(f"--msh-out: {exc}")
    given = [key for key, _ in args.clim]
    if given and not args.plot:
        parser.error("--clim sets the colour scale of --plot's pictures; add --plot")
    twice = sorted({key for key in given if given.count(key) > 1})
    if twice:
        parser.error(f"--clim: the scale of {twice[0]} is given twice")
    if args.plot and not {"magn", "E"} & set(args.fields):
        parser.error("--plot draws |E| from the results store, which keeps only the potential; add magn to --fields")


@dataclass
class Run:
    """A run ready to solve: its head model, coil, positions and their
    placement on the scalp, the simulation and its blocks, the analyses,
    the provenance record and the pictures' painter."""

    head: object
    coil: object
    positions: object
    placement: object
    coils: list
    sim: object
    blocks: object
    analyses: object
    record: dict
    plots: object
    neuro: dict


def command(args) -> int:
    with warnings.catch_warnings():
        warnings.showwarning = _warning_line
        for pattern in _PLACEMENT_WARNINGS:  # they go into the summary's events instead
            warnings.filterwarnings("ignore", message=pattern, category=RuntimeWarning)
        run = prepare(args)
        print(solver_line(run.sim.solver_choice))
        unconverged = solve(run, args)
    report(run, unconverged, args)
    return unconverged_status(unconverged, args.tolerance)


def prepare(args) -> Run:
    """Everything before the first solve, each stage timed on stderr: the
    inputs read and checked, the coils placed, the set-up built."""
    from ..io.msh import read_msh
    from ..io.positions import read_positions
    from ..io.results import FIELD_NAMES, check_out_dir, msh_selection
    from ..model.tissues import tissue_tags
    from ..model.units import MM_PER_UNIT
    from ..solve.placement import MAX_DISTANCE_MM, Scalp
    from ..solve.simulation import Simulation

    # Every length given in the positions file and the options is in the
    # positions' unit (the mesh's, unless told otherwise); the head model is
    # in millimetres.
    units = args.positions_units or args.msh_units
    mm = MM_PER_UNIT[units]
    distance = DEFAULT_RUN_DISTANCE_MM if args.distance is None else args.distance * mm
    max_distance = MAX_DISTANCE_MM if args.max_distance is None else args.max_distance * mm
    check_out_dir(args.out, args.overwrite)  # before the set-up, which may take minutes
    neuro_inputs = run_analyses.neuro_inputs(args)  # the reference image and surfaces, read and checked
    with Stages() as stages:
        stages(f"reading {args.msh}")
        head = read_msh(args.msh, skin_tag=args.skin_tag, conductivity=args.sigma, units=args.msh_units)
        if args.tissues is not None:
            tissue_tags(head, args.tissues)  # a tissue the head lacks is refused before the set-up
        stages("reading the coil and the positions")
        the_coil = coil(args.coil)
        positions = read_positions(args.positions, units=units, montage=montage(args))
        analyses = run_analyses.analyses(args, head, units)
        chosen = msh_selection(args.msh_out)
        if chosen and max(chosen) >= len(positions):
            raise ValueError(f"--msh-out: placement {max(chosen)} is not among the {count(len(positions))} "
                             f"of {args.positions} (numbered from 0)")
        if args.nifti is not None or args.surface_out or args.cortex is not None:
            stages("locating voxels and vertices in the mesh")
        neuro = run_analyses.neuro_samplers(head, neuro_inputs)
        for s in neuro["surfaces"]:
            if s.outside:
                warnings.warn(f"surface {s.surface.name}: {s.outside} of {len(s.surface.vertices)} vertices lie "
                              "outside the head model; they take the field of the tetrahedron with the nearest "
                              "centroid", RuntimeWarning, stacklevel=1)
        stages("placing the coils on the scalp")
        placement = positions.place(Scalp(head), distance, max_distance)
        coils = placement.coils(the_coil)
        sim = Simulation(head, didt=args.didt, tolerance=args.tolerance, max_iters=args.max_iters,
                         recovery=args.recovery, solver=args.solver, stages=stages)
        stages("checking that every coil clears the scalp")
        # checks every placement first, and chooses the solver for their number
        blocks = sim.blocks(coils, potential="potential" in args.fields, didt=positions.didt)
        record = provenance(args, head, the_coil, positions, sim, analyses, units, distance, neuro)
        plots = None
        if args.plot or args.plot_coil:
            from ..viz.run_pictures import RunPictures

            plots = RunPictures(head, args.out, quantity=f"|E| ({FIELD_NAMES[args.recovery]})", clim=dict(args.clim),
                                coil=the_coil, fields=args.plot, coils=args.plot_coil)
    return Run(head, the_coil, positions, placement, coils, sim, blocks, analyses, record, plots, neuro)


def provenance(args, head, the_coil, positions, sim, analyses, units: str, distance: float,
               neuro: dict | None = None) -> dict:
    """What the run is made from and with, as the results store records it."""
    from ..io import provenance as prov
    from ..io.results import FIELD_NAMES

    images = {}
    if neuro and neuro["grid"] is not None:
        from ..io.neuro import VOLUME_FILES

        images["volumes"] = {"reference": prov.file_record(args.nifti), **neuro["grid"].record(),
                             "files": [VOLUME_FILES["magn"]] + [VOLUME_FILES["E"]] * ("E" in args.fields),
                             "rule": "each voxel the field of the tetrahedron holding its centre, 0 outside"}
    if neuro and neuro["surfaces"]:
        images["surfaces"] = {s.surface.name: {**s.record(), "files": neuro_surface_files(s)}
                              for s in neuro["surfaces"]}

    return {
        "package": prov.package_record(),
        "command": [*args.prog.split(), *args.argv],
        "inputs": {"mesh": prov.file_record(args.msh), "positions": prov.file_record(args.positions),
                   **({"montage": prov.file_record(args.montage)} if args.montage else {})},
        "units": {"mesh_file": args.msh_units, "positions_file": units, "length": "mm", "field": "V/m",
                  "potential": "V", "conductivity": "S/m", "didt": "A/s", "volume": "mm^3", "angle": "deg"},
        "skin": "outer boundary of the mesh" if args.skin_tag is None else f"physical group {args.skin_tag}",
        "conductivity": prov.conductivity_record(head, args.sigma),
        "coil": prov.coil_record(the_coil, args.coil),
        "didt": args.didt,
        "didt_per_placement": "the positions file's didt column" if positions.didt is not None else None,
        "solver": prov.solver_record(sim),
        "default_distance_mm": distance,
        **({"analyses": {"field": FIELD_NAMES[args.recovery], **analyses.record()}} if analyses else {}),
        **({"images": {"field": FIELD_NAMES[args.recovery], **images}} if images else {}),
    }


def neuro_surface_files(sampler) -> list:
    """The files a surface's maps go to (and the middle cortical surface)."""
    from ..io.neuro import CORTEX, CORTEX_SURFACE, SURFACE_QUANTITIES, surface_map_file

    name = sampler.surface.name
    return [surface_map_file(name, q) for q in SURFACE_QUANTITIES] + [CORTEX_SURFACE] * (name == CORTEX)


def solve(run: Run, args) -> list:
    """The solves, each block written as it finishes; returns the placements
    that did not converge.  A run cut short by a signal or a full disk says
    how far it got."""
    from ..io.results import ResultWriter

    unconverged = []
    written = _Written(len(run.coils), args.out)
    try:
        with ResultWriter(args.out, run.head, threshold=args.threshold, overwrite=args.overwrite,
                          fields=args.fields, tissues=args.tissues, dtype=args.dtype, msh=args.msh_out,
                          recovery=args.recovery, provenance=run.record) as writer, \
                _neuro_writer(run, args) as images, Counter(len(run.coils)) as progress:
            written.writer = writer
            for block in run.blocks:
                first = writer.count
                writer.write_block(block, run.placement, [run.analyses.columns(*r.field) for r in block])
                for p, r in enumerate(block, start=first):
                    if images is not None:
                        images.write(*r.field)
                    if run.plots is not None:
                        run.plots.placed(p, r.field[1], run.placement.transforms[p])
                    if not r.converged:
                        unconverged.append(p)
                progress.update(len(block))
            if run.plots is not None:
                with Counter(writer.count, label="placements drawn") as drawn:
                    writer.pictures = run.plots.finish(writer, run.placement.transforms, drawn.update)
    except (KeyboardInterrupt, Stopped) as exc:
        raise Stopped(signal_number(exc), f"{written}") from None
    except OSError as exc:
        if exc.errno not in DISK_FULL:
            raise
        raise OSError(exc.errno, f"{exc.strerror}{f' ({exc.filename})' if exc.filename else ''}: {written}") \
            from None
    return unconverged


@contextmanager
def _neuro_writer(run: Run, args):
    """The NIfTI and GIfTI files of the run, opened once the result writer
    holds the folder (and has cleared an earlier run's files), completed
    when every placement is in, removed otherwise."""
    from ..io.neuro import NEURO_FILES, NeuroWriter
    from ..io.results import FIELD_NAMES

    if args.overwrite:  # an earlier run's, which this one may not write again
        for pattern in NEURO_FILES:
            for path in glob.glob(os.path.join(glob.escape(args.out), pattern)):
                os.remove(path)
    if run.neuro["grid"] is None and not run.neuro["surfaces"]:
        yield None
        return
    images = NeuroWriter(args.out, len(run.coils), run.neuro["grid"], run.neuro["surfaces"],
                         vector="E" in args.fields, field_name=FIELD_NAMES[args.recovery])
    complete = False
    try:
        yield images
        complete = images.written == len(run.coils)
    finally:
        run.neuro["written"] = images.close(complete=complete)


def report(run: Run, unconverged: list, args) -> None:
    """The lines that end a run: what was written, and the placements with events."""
    from ..io.results import FIELD_NAMES

    what = [FIELD_NAMES[args.recovery]] + (["pictures"] if run.plots else [])
    print(f"{count(len(run.coils))} written to {args.out} ({', '.join(what)})")
    if run.neuro.get("written"):
        print(f"images: {', '.join(run.neuro['written'])}")
    for s in run.neuro["surfaces"]:
        if s.outside:
            print(f"surface {s.surface.name}: {s.outside} of {len(s.surface.vertices)} vertices outside the head "
                  "model took the field of the tetrahedron with the nearest centroid")
    degenerate = int(run.placement.degenerate.sum())
    events = len(set(unconverged) | set(np.flatnonzero(run.placement.degenerate).tolist()))
    if events:
        kinds = [f"{len(unconverged)} not converged"] * bool(unconverged) + \
            [f"{degenerate} with a handle that does not define the handle axis"] * bool(degenerate)
        print(f"{count(events)} with events ({', '.join(kinds)}): see the events column of summary.csv")


def solver_line(choice) -> str:
    """The solver a run uses, and why."""
    names = {"pcg": "multigrid-preconditioned CG", "cholesky": "Cholesky factor"}
    return f"solver: {names[choice.method]}; {choice.reason}"


def _warning_line(message, category, filename, lineno, file=None, line=None):
    """Warnings of the command as one line each, "warning: ..."."""
    print(f"warning: {message}", file=sys.stderr)


class _Written:
    """How far a run got, for the line that ends a run cut short."""

    def __init__(self, total: int, out: str):
        self.total, self.out, self.writer = total, out, None

    def __str__(self) -> str:
        from ..io.results import SUMMARY_JSON

        count = 0 if self.writer is None else self.writer.count
        marked = self.writer is not None and os.path.exists(os.path.join(self.out, SUMMARY_JSON))
        return (f"{count} of {self.total} placements written to {self.out}"
                + (f" ({SUMMARY_JSON} marks the run incomplete)" if marked else ""))
