"""``coilfield export``: stored placements of a results store as gmsh .msh
files, after the run."""

from __future__ import annotations

import argparse
import os

NAME = "export"
HELP = """Write stored placements of a run's results store as gmsh .msh files, e.g.

    coilfield export results/ --placements 0,5,17

Each file holds the stored tetrahedra (those of the tissues the run kept)
with the input mesh's node and element numbers, and one view per stored
quantity, named as the run names them ("|E| (HPR recovered)", ...)."""


def add_parser(sub) -> None:
    p = sub.add_parser(NAME, help="write stored placements of a run as .msh files",
                       description=HELP, formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("results", metavar="DIR|FILE", help="a run's output directory or its results.h5")
    p.add_argument("--placements", default="all", metavar="all|0,5,17",
                   help="the placements to write (default all)")
    p.add_argument("--out", metavar="DIR", help="directory to write to (default: the run's directory)")
    p.add_argument("--ascii", action="store_true", help="ASCII .msh files instead of binary")
    p.add_argument("--overwrite", action="store_true", help="replace .msh files of the same names")


def command(args) -> int:
    from ..io.export import export_msh

    paths = export_msh(args.results, args.placements, args.out, binary=not args.ascii, overwrite=args.overwrite)
    print(f"{len(paths)} placement{'' if len(paths) == 1 else 's'} written to "
          f"{os.path.dirname(paths[0]) or '.'} as .msh")
    return 0
