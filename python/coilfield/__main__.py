"""Command line of coilfield.

  python -m coilfield run      the field of every placement of a positions file
                               on a head model (.msh), written to a directory:
                               a results store, summaries, statistics
  python -m coilfield export   stored placements of a run as .msh files
  python -m coilfield demo     a figure-8 coil at a few placements over a head
                               model; per placement the solver's iterations, the
                               time and, on the built-in concentric-sphere model,
                               the error against the closed-form sphere field of
                               the element field and of the two recovered fields
                               (SPR, HPR)
  python -m coilfield mesh     nested closed surfaces (scalp, skull, ..., brain) to
                               a tetrahedral head model in a .msh file
  python -m coilfield target   the best coil position and handle angle for a
                               brain region, by reciprocity
  python -m coilfield example  the template head (fsaverage, from MNE-Python) with
                               coils over C3 and F3, fields and pictures
  python -m coilfield info     the native backend this package was built with and,
                               on the host backend, its virtual device

`python -m coilfield COMMAND --help` describes a command's options.
"""

from __future__ import annotations

import argparse
import errno
import json
import math
import os
import signal
import sys
import threading
import time
import warnings

import numpy as np

from coilfield import _cli_analyses, _cli_example, _cli_mesh, _cli_target, export
from coilfield.results import msh_selection

# Exit statuses: 0 success, 1 a solve did not converge, 2 bad input (a file,
# an option or a model that is refused), 3 out of memory or disk space.
EXIT_NOT_CONVERGED = 1
EXIT_BAD_INPUT = 2
EXIT_RESOURCES = 3
# Errors of a file system without room for what is written (a file size
# limit counts as a full disk).
DISK_FULL = (errno.ENOSPC, errno.EDQUOT, errno.EFBIG)
# Largest number of demo placements.
MAX_PLACEMENTS = 100_000
# Distance of the coil from the scalp where a positions file gives none.
DEFAULT_RUN_DISTANCE_MM = 5.0

# Length of a demo run below which no progress line is drawn.
PROGRESS_DELAY_S = 2.0


class Progress:
    """A one-line progress display on stderr with the elapsed time.

    Nothing is drawn during the first ``delay`` seconds, so short runs stay
    quiet.  On a terminal the line is redrawn in place twice a second by a
    background thread (also while a long native call or the mesher runs);
    elsewhere (logs, pipes) a plain line is written whenever the text changes.
    """

    def __init__(self, stream=None, delay: float = PROGRESS_DELAY_S):
        self.stream = sys.stderr if stream is None else stream
        self.delay = delay
        self.live = bool(getattr(self.stream, "isatty", lambda: False)())
        self.t0 = time.perf_counter()
        self.text = ""
        self.drawn = ""
        self.width = 0
        self.lock = threading.Lock()
        self.stop = threading.Event()
        self.thread = None

    def __enter__(self):
        if self.live:
            self.thread = threading.Thread(target=self._tick, daemon=True)
            self.thread.start()
        return self

    def __exit__(self, *exc):
        self.stop.set()
        if self.thread is not None:
            self.thread.join()
        with self.lock:
            if self.live and self.width:
                self.stream.write("\r" + " " * self.width + "\r")
                self.stream.flush()

    def __call__(self, text: str) -> None:
        with self.lock:
            self.text = text
            self._draw()

    def echo(self, text: str) -> None:
        """Print a line on stdout without mixing it into the progress line."""
        with self.lock:
            if self.live and self.width:
                self.stream.write("\r" + " " * self.width + "\r")
                self.stream.flush()
                self.width = 0
                self.drawn = ""
            print(text, flush=True)

    def _tick(self):
        while not self.stop.wait(0.5):
            with self.lock:
                self._draw()

    def _draw(self):
        elapsed = time.perf_counter() - self.t0
        if elapsed < self.delay or not self.text:
            return
        if self.live:
            line = f"{self.text}  [{elapsed:5.1f} s]"
            self.stream.write("\r" + line.ljust(self.width))
            self.width = max(self.width, len(line))
        elif self.text != self.drawn:
            self.stream.write(f"{self.text}  [{elapsed:.1f} s]\n")
        else:
            return
        self.drawn = self.text
        self.stream.flush()


def _sigma_option(text: str):
    """--sigma TAG=VALUE or NAME=VALUE: (tag or name, S/m); the head model checks the rest."""
    key, sep, value = text.rpartition("=")
    try:
        if not sep or not key.strip():
            raise ValueError
        sigma = float(value)
    except ValueError:
        raise argparse.ArgumentTypeError(
            f"expected TAG=VALUE or NAME=VALUE (e.g. 1=0.33 or 'white matter=0.126'), got {text!r}") from None
    if not math.isfinite(sigma) or sigma <= 0:
        raise argparse.ArgumentTypeError(f"conductivity of {key.strip()} must be finite and > 0, got {value!r}")
    return key.strip(), sigma


def _positive(kind, upper=None):
    def parse(text: str):
        try:
            v = kind(text)
        except ValueError:
            raise argparse.ArgumentTypeError(f"expected a {kind.__name__}, got {text!r}") from None
        if not (v > 0 and math.isfinite(v)):
            raise argparse.ArgumentTypeError(f"must be > 0, got {text!r}")
        if upper is not None and v > upper:
            raise argparse.ArgumentTypeError(f"must be at most {upper:,}, got {text!r}")
        return v

    return parse


def _tolerance(text: str) -> float:
    from coilfield.solve import MIN_TOLERANCE

    try:
        v = float(text)
    except ValueError:
        raise argparse.ArgumentTypeError(f"expected a number, got {text!r}") from None
    if not MIN_TOLERANCE <= v < 1.0:
        raise argparse.ArgumentTypeError(f"must be in [{MIN_TOLERANCE:g}, 1) (a relative residual), got {text!r}")
    return v


def _load_head(args, progress):
    """The head model of a demo run and a short description of it."""
    if args.msh is None:
        from coilfield.sphere import DEFAULT_RADII_MM, concentric_spheres

        progress(f"meshing concentric spheres at {args.mesh_size:g} mm")
        head = concentric_spheres(mesh_size_mm=args.mesh_size)
        radii = "/".join(f"{r:g}" for r in DEFAULT_RADII_MM)
        what = f"concentric spheres, radii {radii} mm, mesh size {args.mesh_size:g} mm"
        if args.sigma:
            head = head.with_conductivity(args.sigma)
    else:
        from coilfield.gmsh_io import read_msh

        progress(f"reading {args.msh}")
        head = read_msh(args.msh, skin_tag=args.skin_tag, conductivity=args.sigma, units=args.msh_units)
        what = f"{args.msh}"
    return head, what


def demo(args) -> int:
    from coilfield import backend
    from coilfield.coils import figure8_coil
    from coilfield.pipeline import Simulation, hemisphere_centres, sphere_reference
    from coilfield.plots import surface_tags
    from coilfield.results import json_safe

    print(f"coilfield demo (backend: {backend()})")
    with Progress() as progress:
        t0 = time.perf_counter()
        head, what = _load_head(args, progress)
        mesh_seconds = time.perf_counter() - t0
        progress.echo(f"head model: {what}: {len(head.nodes):,} nodes, {len(head.tets):,} tetrahedra"
                      f" (loaded in {mesh_seconds:.1f} s)")
        analytic = args.msh is None
        if analytic:
            inner = int(head.tags.min())
            name = head.names.get(inner, f"tag {inner}")
            n_inner = int(np.count_nonzero(head.tags == inner))
            progress.echo(f"reference: closed-form sphere field over the {n_inner:,} tetrahedra of the "
                          f"innermost shell ({name}); rel. error = volume-weighted relative L2 norm of E - E_ref")

        progress("preparing the mesh, the multigrid hierarchy and the solver")
        t0 = time.perf_counter()
        sim = Simulation(head, didt=args.didt, tolerance=args.tolerance, max_iters=args.max_iters, recovery="hpr",
                         solver=args.solver)
        setup_seconds = time.perf_counter() - t0
        progress.echo(f"set-up (mesh layout, stiffness, multigrid, solver, HPR recovery): {setup_seconds:.2f} s")

        coil = figure8_coil()
        # Centres far out along directions over the upper half of the head
        # land, projected, on scalp points spread over it.
        placement = sim.scalp.place(hemisphere_centres(head, args.placements), angles_deg=args.angle,
                                    distance=args.distance)
        transforms, coils = placement.transforms, placement.coils(coil)
        progress.echo(f"coil: figure-8, {len(coil)} dipoles, {args.distance:g} mm above the scalp, handle at "
                      f"{args.angle:g} deg from +y, dI/dt = {args.didt:g} A/s, {_count(args.placements)}")

        progress(f"solving placements 0/{len(coils)}")
        result = sim.run(coils, progress=lambda done, total: progress(f"solving placements {done}/{total}"))
        progress.echo(_solver_line(result.solver))

    # The largest |E| in the brain, which is what a stimulation is about; the
    # scalp, next to the coil, always holds the largest |E| of the head.
    brain = np.isin(head.tags, surface_tags(head))
    tissues = [(head.tissue_name(t), head.tags == t) for t in np.unique(head.tags)]
    rows = []
    print("rel. error of E: element field, SPR and HPR recovered fields; |E| of the HPR field")
    print("placement   coil centre (mm)            iterations   seconds    element        SPR        HPR"
          "   max |E| brain (V/m)")
    for p, (T, coil_p, res) in enumerate(zip(transforms, coils, result.placements)):
        err = err_spr = err_hpr = None
        if analytic:
            reference = sphere_reference(head, coil_p, args.didt)
            err, err_spr, err_hpr = (reference.error(e) for e in (res.e, sim.spr_field(res.e)[0], res.e_recovered))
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
    print(f"|E| in the brain over {_count(len(coils))}: largest mean {mean.max():.4g} V/m, "
          f"largest standard deviation {std.max():.4g} V/m")
    unconverged = [p for p, res in enumerate(result.placements) if not res.converged]

    if args.json is not None:
        doc = {
            "backend": backend(),
            "mesh": {"nodes": int(len(head.nodes)), "tets": int(len(head.tets)), "source": what},
            "didt": args.didt,
            "tolerance": args.tolerance,
            "setup_seconds": setup_seconds,
            "solver": result.solver.as_dict(),
            "placements": rows,
        }
        with open(args.json, "w") as fh:
            json.dump(json_safe(doc), fh, indent=2, allow_nan=False)
            fh.write("\n")
        print(f"results written to {args.json}")
    if unconverged:
        print(f"error: the solves of placements {unconverged} did not reach the tolerance {args.tolerance:g}",
              file=sys.stderr)
        return EXIT_NOT_CONVERGED
    return 0


RUN_HELP = """Solve the field of every placement in a positions file on a head model
and write to the output directory, block by block as the solves finish:
results.h5, the results store (the mesh once; per placement the quantities
of --fields over the tissues of --tissues; the summaries and the provenance);
statistics.msh, the mean and standard deviation of |E| over the placements;
summary.csv and summary.json, per placement and tissue the largest |E|, its
99th and 99.9th volume percentiles and the solver's figures; and the .msh
files of the placements --msh-out names. `python -m coilfield export` writes
stored placements as .msh files later."""

# Warnings about single placements: the run puts them into the summary's
# events column instead.
_PLACEMENT_WARNINGS = (r"placement \d+ did not converge", r"placements \[[\d, ]*\]: the handle lies")


def _warning_line(message, category, filename, lineno, file=None, line=None):
    """Warnings of the command as one line each, "warning: ..."."""
    print(f"warning: {message}", file=sys.stderr)


def run(args) -> int:
    from coilfield import provenance
    from coilfield._progress import PlacementProgress, Stages
    from coilfield.gmsh_io import MSH_UNITS, read_msh
    from coilfield.pipeline import Simulation
    from coilfield.placement import MAX_DISTANCE_MM, Scalp, read_positions
    from coilfield.results import FIELD_NAMES, ResultWriter, check_out_dir, msh_selection
    from coilfield.store import tissue_tags

    # Every length given in the positions file and the options is in the
    # positions' unit (the mesh's, unless told otherwise); the head model is
    # in millimetres.
    units = args.positions_units or args.msh_units
    mm = MSH_UNITS[units]
    distance = DEFAULT_RUN_DISTANCE_MM if args.distance is None else args.distance * mm
    max_distance = MAX_DISTANCE_MM if args.max_distance is None else args.max_distance * mm
    check_out_dir(args.out, args.overwrite)  # before the set-up, which may take minutes
    with Stages() as stages, warnings.catch_warnings():
        warnings.showwarning = _warning_line
        for pattern in _PLACEMENT_WARNINGS:  # they go into the summary's events instead
            warnings.filterwarnings("ignore", message=pattern, category=RuntimeWarning)
        stages(f"reading {args.msh}")
        head = read_msh(args.msh, skin_tag=args.skin_tag, conductivity=args.sigma, units=args.msh_units)
        if args.tissues is not None:
            tissue_tags(head, args.tissues)  # a tissue the head lacks is refused before the set-up
        stages("reading the coil and the positions")
        coil = _coil(args.coil)
        positions = read_positions(args.positions, units=units, montage=_montage(args))
        analyses = _cli_analyses.analyses(args, head, units)
        chosen = msh_selection(args.msh_out)
        if chosen and max(chosen) >= len(positions):
            raise ValueError(f"--msh-out: placement {max(chosen)} is not among the {_count(len(positions))} "
                             f"of {args.positions} (numbered from 0)")
        stages("placing the coils on the scalp")
        placement = positions.place(Scalp(head), distance, max_distance)
        coils = placement.coils(coil)
        sim = Simulation(head, didt=args.didt, tolerance=args.tolerance, max_iters=args.max_iters,
                         recovery=args.recovery, solver=args.solver, stages=stages)
        stages("checking that every coil clears the scalp")
        # checks every placement first, and chooses the solver for their number
        blocks = sim.blocks(coils, potential="potential" in args.fields, didt=positions.didt)
        record = {
            "package": provenance.package_record(),
            "command": ["python", "-m", "coilfield", *args.argv],
            "inputs": {"mesh": provenance.file_record(args.msh), "positions": provenance.file_record(args.positions),
                       **({"montage": provenance.file_record(args.montage)} if args.montage else {})},
            "units": {"mesh_file": args.msh_units, "positions_file": units, "length": "mm", "field": "V/m",
                      "potential": "V", "conductivity": "S/m", "didt": "A/s", "volume": "mm^3", "angle": "deg"},
            "skin": "outer boundary of the mesh" if args.skin_tag is None else f"physical group {args.skin_tag}",
            "conductivity": provenance.conductivity_record(head, args.sigma),
            "coil": provenance.coil_record(coil, args.coil),
            "didt": args.didt,
            "didt_per_placement": "the positions file's didt column" if positions.didt is not None else None,
            "solver": provenance.solver_record(sim),
            "default_distance_mm": distance,
            **({"analyses": {"field": FIELD_NAMES[args.recovery], **analyses.record()}} if analyses else {}),
        }
        plots = None
        if args.plot or args.plot_coil:
            from coilfield.run_pictures import RunPictures

            plots = RunPictures(head, args.out, quantity=f"|E| ({FIELD_NAMES[args.recovery]})", clim=dict(args.clim),
                                coil=coil, fields=args.plot, coils=args.plot_coil)
        stages.done()
        print(_solver_line(sim.solver_choice))
        unconverged = []
        written = _Written(len(coils), args.out)
        try:
            with ResultWriter(args.out, head, threshold=args.threshold, overwrite=args.overwrite,
                              fields=args.fields, tissues=args.tissues, dtype=args.dtype, msh=args.msh_out,
                              recovery=args.recovery, provenance=record) as writer, \
                    PlacementProgress(len(coils)) as progress:
                written.writer = writer
                for block in blocks:
                    first = writer.count
                    writer.write_block(block, placement, [analyses.columns(*r.field) for r in block])
                    for p, r in enumerate(block, start=first):
                        if plots is not None:
                            plots.placed(p, r.field[1], placement.transforms[p])
                        if not r.converged:
                            unconverged.append(p)
                    progress.update(len(block))
                if plots is not None:
                    with PlacementProgress(writer.count, label="placements drawn") as drawn:
                        writer.pictures = plots.finish(writer, placement.transforms, drawn.update)
        except (KeyboardInterrupt, Stopped) as exc:
            raise Stopped(_signal_number(exc), f"{written}") from None
        except OSError as exc:
            if exc.errno not in DISK_FULL:
                raise
            raise OSError(exc.errno, f"{exc.strerror}{f' ({exc.filename})' if exc.filename else ''}: {written}") \
                from None
    what = [FIELD_NAMES[args.recovery]] + (["pictures"] if plots else [])
    print(f"{_count(len(coils))} written to {args.out} ({', '.join(what)})")
    degenerate = int(placement.degenerate.sum())
    events = len(set(unconverged) | set(np.flatnonzero(placement.degenerate).tolist()))
    if events:
        kinds = [f"{len(unconverged)} not converged"] * bool(unconverged) + \
            [f"{degenerate} with a handle that does not define the handle axis"] * bool(degenerate)
        print(f"{_count(events)} with events ({', '.join(kinds)}): see the events column of summary.csv")
    if unconverged:
        print(f"error: the solves of placements {unconverged} did not reach the tolerance {args.tolerance:g}",
              file=sys.stderr)
        return EXIT_NOT_CONVERGED
    return 0


def _count(n: int, what: str = "placement") -> str:
    return f"{n} {what}{'' if n == 1 else 's'}"


class _Written:
    """How far a run got, for the line that ends a run cut short."""

    def __init__(self, total: int, out: str):
        self.total, self.out, self.writer = total, out, None

    def __str__(self) -> str:
        from coilfield.results import SUMMARY_JSON

        count = 0 if self.writer is None else self.writer.count
        marked = self.writer is not None and os.path.exists(os.path.join(self.out, SUMMARY_JSON))
        return (f"{count} of {self.total} placements written to {self.out}"
                + (f" ({SUMMARY_JSON} marks the run incomplete)" if marked else ""))


class Stopped(Exception):
    """A run ended by SIGINT or SIGTERM, which ends the command with one line
    and the conventional status 128 + the signal's number."""

    def __init__(self, signum: int, detail: str = ""):
        super().__init__(signum, detail)
        self.signum, self.detail = signum, detail


def _raise_stopped(signum, frame):
    raise Stopped(signum)


def _signal_number(exc: BaseException) -> int:
    return exc.signum if isinstance(exc, Stopped) else signal.SIGINT


def _solver_line(choice) -> str:
    names = {"pcg": "multigrid-preconditioned CG", "cholesky": "Cholesky factor"}
    return f"solver: {names[choice.method]}; {choice.reason}"


def _montage(args):
    from coilfield.montage import read_montage

    return None if args.montage is None else read_montage(args.montage, units=args.montage_units)


def _coil(spec: str):
    """A built-in coil by name, or a coil file."""
    from coilfield.coils import circular_coil, figure8_coil, load_coil

    builtin = {"figure8": figure8_coil, "figure-8": figure8_coil, "circular": circular_coil}
    if spec.lower() in builtin:
        return builtin[spec.lower()]()
    if not os.path.exists(spec):
        raise ValueError(f"--coil {spec}: no such coil file, and not a built-in coil "
                         f"({', '.join(builtin)})")
    return load_coil(spec)


def info(args) -> int:
    from coilfield import _cholmod, _solver_ext, backend

    print(f"backend: {backend()}")
    print(f"block widths: {_solver_ext.BLOCK_SIZES}, placements per block: {_solver_ext.MAX_STAGE_BLOCK}")
    blas = _cholmod.blas_library()
    print("direct solver: " + ("not installed (scikit-sparse)" if not _cholmod.available() else
                               f"CHOLMOD on {blas or 'an unknown BLAS'}"
                               + (" (the reference BLAS: slow)" if _cholmod.reference_blas() else "")))
    if backend() == "host":
        from coilfield import _simt_testing as simt

        # The host backend presents a fixed device, so results do not depend
        # on the machine; the worker threads follow its cores.
        print(f"virtual device: {simt.multiprocessor_count()} multiprocessors")
        print(f"worker threads: {simt.worker_count()}")
        for name in ("COILFIELD_HOST_MULTIPROCESSORS", "COILFIELD_HOST_WORKERS"):
            value = os.environ.get(name)
            if value is not None and not _override_ok(value):
                print(f"{name}={value!r} ignored: not an integer from 1 to {HOST_OVERRIDE_MAX}")
    return 0


# Largest value the host backend takes from its two environment overrides.
HOST_OVERRIDE_MAX = 4096


def _override_ok(value: str) -> bool:
    # ASCII digits only: str.isdigit also takes superscripts, which int() refuses,
    # and other scripts' digits, which the native side does not read.
    return value.isascii() and value.isdigit() and 1 <= int(value) <= HOST_OVERRIDE_MAX


def _list_option(text: str) -> list:
    items = [x.strip() for x in text.split(",")]
    if not all(items):
        raise argparse.ArgumentTypeError(f"expected a comma-separated list, got {text!r}")
    return items


def _clim_option(text: str) -> tuple:
    from coilfield.run_pictures import parse_clim

    try:
        return parse_clim(text)
    except ValueError as exc:
        raise argparse.ArgumentTypeError(str(exc)) from None


def _check_pictures(parser, args) -> None:
    """Refuse picture options that cannot be met, before any work."""
    given = [key for key, _ in args.clim]
    if given and not args.plot:
        parser.error("--clim sets the colour scale of --plot's pictures; add --plot")
    twice = sorted({key for key in given if given.count(key) > 1})
    if twice:
        parser.error(f"--clim: the scale of {twice[0]} is given twice")
    if args.plot and not {"magn", "E"} & set(args.fields):
        parser.error("--plot draws |E| from the results store, which keeps only the potential; add magn to --fields")


def _fields_option(text: str) -> tuple:
    from coilfield.store import FIELDS

    items = _list_option(text)
    unknown = [x for x in items if x not in FIELDS]
    if unknown:
        raise argparse.ArgumentTypeError(f"unknown field {unknown[0]!r}; choose among {', '.join(FIELDS)}")
    return tuple(items)


def _solver_options() -> argparse.ArgumentParser:
    """Options of every command that solves."""
    p = argparse.ArgumentParser(add_help=False)
    p.add_argument("--didt", type=_positive(float), default=1e6, metavar="A/S",
                   help="rate of change of the coil current (default 1e6 A/s = 1 A/us)")
    p.add_argument("--tolerance", type=_tolerance, default=1e-8,
                   help="relative residual at which each solve stops (default 1e-8)")
    p.add_argument("--max-iters", type=_positive(int), default=None, metavar="N",
                   help="iteration limit of each block solve (default: 20 (nodes)^(1/3), at least 200)")
    p.add_argument("--solver", choices=("auto", "pcg", "cholesky"), default="auto",
                   help="multigrid-preconditioned CG (pcg), a Cholesky factor computed once (cholesky, CPU "
                        "only), or whichever is predicted to be faster for the run within half the available "
                        "memory (auto, the default)")
    p.add_argument("--msh-units", choices=("mm", "cm", "m"), default="mm",
                   help="length unit of the .msh file (default mm)")
    p.add_argument("--skin-tag", metavar="TAG",
                   help="physical group (tag or name) of the scalp triangles in the .msh file "
                        "(default: the mesh's outer boundary)")
    p.add_argument("--sigma", type=_sigma_option, action="append", default=[], metavar="TAG=VALUE",
                   help="conductivity in S/m of a tissue, by physical tag or by name (NAME=VALUE); "
                        "tissues with a usual head-tissue name have a default (repeat per tissue)")
    return p


def _parser() -> argparse.ArgumentParser:
    parser = argparse.ArgumentParser(prog="python -m coilfield", description=__doc__,
                                     formatter_class=argparse.RawDescriptionHelpFormatter)
    sub = parser.add_subparsers(dest="command")
    common = _solver_options()
    d = sub.add_parser("demo", parents=[common], help="run the built-in example")
    d.add_argument("--mesh-size", type=_positive(float), default=12.0, metavar="MM",
                   help="target edge length of the concentric-sphere mesh (default 12; halve it for ~8x the elements)")
    d.add_argument("--placements", type=_positive(int, MAX_PLACEMENTS), default=8, metavar="N",
                   help="number of coil placements over the upper half of the head (default 8)")
    d.add_argument("--distance", type=float, default=10.0, metavar="MM",
                   help="distance of the coil from the scalp (default 10)")
    d.add_argument("--angle", type=float, default=0.0, metavar="DEG",
                   help="handle angle about the scalp normal, counter-clockwise from +y seen from outside "
                        "(default 0)")
    d.add_argument("--msh", metavar="FILE",
                   help="run on a gmsh .msh file instead (any version gmsh reads, ASCII or binary)")
    d.add_argument("--json", metavar="FILE", help="also write the results as JSON to FILE")

    r = sub.add_parser("run", parents=[common], help="solve a batch of placements and write the fields",
                       description=RUN_HELP, formatter_class=argparse.RawDescriptionHelpFormatter)
    r.add_argument("--msh", metavar="FILE", required=True,
                   help="the head model: a gmsh .msh file with tissues as physical volumes")
    r.add_argument("--coil", metavar="FILE|NAME", required=True,
                   help="a coil file (.npz or text, see the README) or a built-in coil: figure8 (or figure-8), "
                        "circular")
    r.add_argument("--positions", metavar="FILE", required=True,
                   help="one placement per row: x, y, z, angle_deg [, distance] or x, y, z, hx, hy, hz "
                        "[, distance], in the mesh's unit (or --positions-units); with --montage an electrode label may "
                        "stand for x, y, z; a first line of column names that names didt adds a column of dI/dt "
                        "per placement (A/s) in place of --didt")
    r.add_argument("--out", metavar="DIR", required=True, help="directory the results are written to")
    r.add_argument("--distance", type=float, default=None, metavar="LENGTH",
                   help="distance of the coil from the scalp where the positions give none, in the positions' "
                        f"unit (default {DEFAULT_RUN_DISTANCE_MM:g} mm)")
    r.add_argument("--max-distance", type=_positive(float), default=None, metavar="LENGTH",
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
    r.add_argument("--threshold", type=_positive(float), metavar="V/M",
                   help="also report, per tissue, the volume where |E| exceeds this")
    r.add_argument("--fields", type=_fields_option, default=("magn",), metavar="magn,E,potential",
                   help="what the results store (and each .msh file) keeps per placement: |E| (magn), the "
                        "field vector E, the nodal potential; comma-separated (default magn)")
    r.add_argument("--tissues", type=_list_option, default=None, metavar="NAME,...",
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
    _cli_analyses.add_arguments(r)
    _cli_mesh.add_parser(sub, _positive)
    _cli_target.add_parser(sub, common, _positive)
    _cli_example.add_parser(sub, _positive)
    sub.add_parser("info", help="print the native backend")
    export.add_parser(sub)
    return parser


def main(argv=None) -> int:
    parser = _parser()
    argv = sys.argv[1:] if argv is None else list(argv)
    args = parser.parse_args(argv)
    args.argv = argv
    if args.command is None:
        args = parser.parse_args(["demo"])
    if args.command in ("demo", "run", "target") and args.distance is not None \
            and not (math.isfinite(args.distance) and args.distance >= 0):
        parser.error(f"--distance must be finite and >= 0, got {args.distance}")
    if args.command == "demo" and not math.isfinite(args.angle):
        parser.error(f"--angle must be finite, got {args.angle}")
    if args.command == "demo" and args.msh is None and args.skin_tag is not None:
        parser.error("--skin-tag only applies with --msh")
    if args.command == "demo" and args.json is not None and not os.path.isdir(os.path.dirname(args.json) or "."):
        parser.error(f"--json: the directory of {args.json} does not exist")
    if args.command == "run":
        try:
            msh_selection(args.msh_out)
        except ValueError as exc:
            parser.error(f"--msh-out: {exc}")
        _check_pictures(parser, args)
    # SIGTERM unwinds like SIGINT, so that partial files go and the summary
    # of a run says it is incomplete.
    in_main_thread = threading.current_thread() is threading.main_thread()
    if in_main_thread:
        previous = signal.signal(signal.SIGTERM, _raise_stopped)
    try:
        return {"info": info, "demo": demo, "run": run, "mesh": _cli_mesh.mesh,
                "export": export.command, "target": _cli_target.target,
                "example": _cli_example.example}[args.command](args)
    except (KeyboardInterrupt, Stopped) as exc:
        signum = _signal_number(exc)
        detail = exc.detail if isinstance(exc, Stopped) and exc.detail else ""
        print(f"error: stopped by {signal.Signals(signum).name}{': ' + detail if detail else ''}", file=sys.stderr)
        return 128 + signum
    except MemoryError as exc:
        print(f"error: out of memory: {exc or 'an allocation failed'}", file=sys.stderr)
        return EXIT_RESOURCES
    except OSError as exc:
        if exc.errno in DISK_FULL:
            print(f"error: out of disk space: {exc.strerror}"
                  + (f" ({exc.filename})" if exc.filename else ""), file=sys.stderr)
            return EXIT_RESOURCES
        if exc.errno == errno.ENOMEM:
            print(f"error: out of resources: {exc}", file=sys.stderr)
            return EXIT_RESOURCES
        print(f"error: {exc}", file=sys.stderr)
        return EXIT_BAD_INPUT
    except ValueError as exc:
        print(f"error: {exc}", file=sys.stderr)
        return EXIT_BAD_INPUT
    except Exception as exc:
        # The native module reports a failed device allocation as a CUDA
        # error, gmsh a failed allocation as a bare Exception naming
        # std::bad_alloc.
        if isinstance(exc, RuntimeError) and "out of memory" in str(exc):
            print(f"error: out of memory in the native module: {exc}", file=sys.stderr)
        elif "bad_alloc" in str(exc):
            print(f"error: out of memory: {str(exc).splitlines()[0]}", file=sys.stderr)
        else:
            raise
        return EXIT_RESOURCES
    finally:
        if in_main_thread:
            signal.signal(signal.SIGTERM, signal.SIG_DFL if previous is None else previous)


if __name__ == "__main__":
    sys.exit(main())
