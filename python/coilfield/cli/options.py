"""Option types and option groups that several commands share."""

from __future__ import annotations

import argparse
import math
import os

__all__ = ["BUILTIN_COILS", "add_head_and_coil", "ball_option", "check_distance", "coil", "count",
           "direction_option", "list_option", "montage", "positive", "sigma_option", "solver_options", "tolerance"]


def positive(kind, upper=None):
    """An option type: a number of ``kind`` that is finite and > 0 (and at most ``upper``)."""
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


def tolerance(text: str) -> float:
    """--tolerance: a relative residual in [MIN_TOLERANCE, 1)."""
    from ..solve.cg import MIN_TOLERANCE

    try:
        v = float(text)
    except ValueError:
        raise argparse.ArgumentTypeError(f"expected a number, got {text!r}") from None
    if not MIN_TOLERANCE <= v < 1.0:
        raise argparse.ArgumentTypeError(f"must be in [{MIN_TOLERANCE:g}, 1) (a relative residual), got {text!r}")
    return v


def sigma_option(text: str):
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


def list_option(text: str) -> list:
    """A comma-separated list of non-empty items."""
    items = [x.strip() for x in text.split(",")]
    if not all(items):
        raise argparse.ArgumentTypeError(f"expected a comma-separated list, got {text!r}")
    return items


def ball_option(text: str):
    """X,Y,Z,R: a ball, in the mesh's unit."""
    try:
        values = [float(v) for v in text.split(",")]
    except ValueError:
        values = []
    if len(values) != 4 or not all(math.isfinite(v) for v in values):
        raise argparse.ArgumentTypeError(f"expected X,Y,Z,R (four numbers), got {text!r}")
    if values[3] <= 0:
        raise argparse.ArgumentTypeError(f"the radius R must be > 0, got {values[3]:g}")
    return values


def direction_option(text: str):
    """--direction x|y|z|normal|X,Y,Z."""
    if text in ("x", "y", "z", "normal"):
        return text
    try:
        values = [float(v) for v in text.split(",")]
    except ValueError:
        values = []
    if len(values) != 3 or not all(math.isfinite(v) for v in values) or not any(values):
        raise argparse.ArgumentTypeError(f"expected x, y, z, normal or a non-zero vector X,Y,Z, got {text!r}")
    return values


def solver_options() -> argparse.ArgumentParser:
    """The options of every command that solves, as a parent parser."""
    p = argparse.ArgumentParser(add_help=False)
    p.add_argument("--didt", type=positive(float), default=1e6, metavar="A/S",
                   help="rate of change of the coil current (default 1e6 A/s = 1 A/us)")
    p.add_argument("--tolerance", type=tolerance, default=1e-8,
                   help="relative residual at which each solve stops (default 1e-8)")
    p.add_argument("--max-iters", type=positive(int), default=None, metavar="N",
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
    p.add_argument("--sigma", type=sigma_option, action="append", default=[], metavar="TAG=VALUE",
                   help="conductivity in S/m of a tissue, by physical tag or by name (NAME=VALUE); "
                        "tissues with a usual head-tissue name have a default (repeat per tissue)")
    return p


def add_head_and_coil(parser) -> None:
    """--msh and --coil, of the commands that solve on a head model file."""
    parser.add_argument("--msh", metavar="FILE", required=True,
                        help="the head model: a gmsh .msh file with tissues as physical volumes")
    parser.add_argument("--coil", metavar="FILE|NAME", required=True,
                        help="a coil file (.npz or text, see docs/formats.md) or a built-in coil: "
                             + ", ".join(BUILTIN_COILS))


def check_distance(parser, args) -> None:
    """Refuse a --distance that is not finite and >= 0."""
    if args.distance is not None and not (math.isfinite(args.distance) and args.distance >= 0):
        parser.error(f"--distance must be finite and >= 0, got {args.distance}")


# Built-in coils by the names the command line takes.
BUILTIN_COILS = ("figure8", "figure-8", "circular")


def coil(spec: str):
    """--coil: a built-in coil by name, or a coil file."""
    from ..model.coils import circular_coil, figure8_coil, load_coil

    builtin = dict(zip(BUILTIN_COILS, (figure8_coil, figure8_coil, circular_coil)))
    if spec.lower() in builtin:
        return builtin[spec.lower()]()
    if not os.path.exists(spec):
        raise ValueError(f"--coil {spec}: no such coil file, and not a built-in coil "
                         f"({', '.join(builtin)})")
    return load_coil(spec)


def montage(args):
    """The --montage file's montage (in --montage-units), or None."""
    from ..io.montage import read_montage

    return None if args.montage is None else read_montage(args.montage, units=args.montage_units)


def count(n: int, what: str = "placement") -> str:
    """"1 placement", "2 placements"."""
    return f"{n} {what}{'' if n == 1 else 's'}"
