"""``coilfield mesh``: nested closed surfaces to a tetrahedral head model in a
gmsh .msh file."""

from __future__ import annotations

import argparse
import os
import time

from .options import positive

NAME = "mesh"
MESH_HELP = """Fill the space between nested closed surfaces with tetrahedra and write the
head model as a gmsh .msh file, one tissue (physical volume) per layer named
after the surface that bounds it from outside. Give the surfaces outermost
first, e.g. --surface scalp=scalp.stl --surface skull=skull.stl
--surface csf=csf.stl --surface brain=brain.stl. Files: STL, OFF, gmsh
.msh, or FreeSurfer surfaces (needs nibabel). Every surface must be closed,
consistently oriented with its normals out, free of self-intersections and
strictly inside the one before it. Lengths are millimetres (--units m for
files in metres)."""


def _surface_option(text: str):
    name, sep, path = text.partition("=")
    if not sep or not name.strip() or not path:
        raise argparse.ArgumentTypeError(f"expected NAME=FILE (e.g. scalp=scalp.stl), got {text!r}")
    return name.strip(), path


def add_parser(sub) -> None:
    m = sub.add_parser(NAME, help="mesh nested closed surfaces into a head model (.msh)",
                       description=MESH_HELP, formatter_class=argparse.RawDescriptionHelpFormatter)
    m.add_argument("--surface", type=_surface_option, action="append", required=True, metavar="NAME=FILE",
                   help="a closed surface and the tissue inside it, outermost first (repeat per surface)")
    m.add_argument("--out", metavar="FILE.msh", required=True, help="the .msh file to write")
    m.add_argument("--size", type=positive(float), metavar="MM",
                   help="target edge length: the surfaces are re-meshed at this size (default: keep their "
                        "triangles and grow the tetrahedra from them)")
    m.add_argument("--inner-size", type=positive(float), metavar="MM",
                   help="finer edge length on and near the innermost surface (the brain), growing to --size "
                        "over two --size lengths")
    m.add_argument("--units", choices=("mm", "m"), default="mm", help="length unit of the surface files "
                                                                       "(default mm; FreeSurfer files are mm)")


def command(args) -> int:
    from ..heads.surfaces import mesh_surfaces
    from ..io.msh import write_msh

    if not args.out.lower().endswith(".msh"):
        raise ValueError(f"--out {args.out}: the file name must end in .msh")
    if not os.path.isdir(os.path.dirname(args.out) or "."):
        raise ValueError(f"--out: the directory of {args.out} does not exist")
    if args.inner_size is not None and args.size is None:
        raise ValueError("--inner-size refines a re-meshed model: give --size too")
    t0 = time.perf_counter()
    head = mesh_surfaces(args.surface, size=args.size, inner_size=args.inner_size, units=args.units)
    write_msh(args.out, head, binary=True)
    tissues = ", ".join(f"{head.names[t]} (tag {t}, {int((head.tags == t).sum()):,} tetrahedra)"
                        for t in sorted(head.names))
    print(f"{args.out}: {len(head.tets):,} tetrahedra, {len(head.nodes):,} nodes, lengths in mm "
          f"({time.perf_counter() - t0:.1f} s); tissues: {tissues}")
    return 0
