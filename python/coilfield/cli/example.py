"""``coilfield example``: the whole workflow on a realistic head.

Builds the four-tissue template head (``coilfield.heads.template``), writes it
with its 10-05 montage and a positions file that names electrodes, and
solves those positions with `run`, pictures included: the files a user
needs to start from, and the fields on them."""

from __future__ import annotations

import argparse
import json
import os
import time

from .options import positive

NAME = "example"
EXAMPLE_HELP = """Build the example head from the fsaverage template anatomy that MNE-Python
ships (scalp, skull, CSF and brain; needs `pip install coilfield[examples]`),
write it to OUT/head.msh with its 10-05 electrode positions (OUT/montage.tsv)
and a positions file that names electrodes (OUT/positions.csv: a figure-8
coil over C3, the motor cortex, and over F3, the prefrontal cortex), then run
those placements and write the fields and pictures to OUT/results."""

# Over C3 and F3, the handle pointing backwards and away from the midline
# (135 degrees from anterior), 5 mm off the scalp.
EXAMPLE_POSITIONS = "# electrode, handle angle (deg), distance from the scalp (mm)\nC3, 135, 5\nF3, 135, 5\n"


def add_parser(sub) -> None:
    e = sub.add_parser(NAME, help="build the template head and run coils over C3 and F3 on it",
                       description=EXAMPLE_HELP, formatter_class=argparse.RawDescriptionHelpFormatter)
    e.add_argument("--out", metavar="DIR", default="coilfield-example",
                   help="directory for the head model, the inputs and the results (default coilfield-example)")
    e.add_argument("--size", type=positive(float), metavar="MM",
                   help="edge length of the head's mesh (default 8 mm; 3 gives about 1.5 million tetrahedra)")


def command(args) -> int:
    from ..heads.template import DEFAULT_SIZE_MM, TEMPLATE_NAME, template_head, template_montage, template_surfaces
    from ..io.montage import write_montage
    from ..io.msh import write_msh
    from . import run

    size = DEFAULT_SIZE_MM if args.size is None else args.size
    os.makedirs(args.out, exist_ok=True)
    t0 = time.perf_counter()
    untangled = {}
    surfaces = template_surfaces(untangled)
    head = template_head(size=size, surfaces=surfaces)
    paths = {name: os.path.join(args.out, name) for name in ("head.msh", "montage.tsv", "positions.csv", "results")}
    write_msh(paths["head.msh"], head, binary=True)
    write_montage(paths["montage.tsv"], template_montage())
    with open(paths["positions.csv"], "w") as fh:
        fh.write(EXAMPLE_POSITIONS)
    print(f"head model: {TEMPLATE_NAME}, tissues {', '.join(s.name for s in surfaces)} from the outside in, "
          f"mesh size {size:g} mm: {len(head.nodes):,} nodes, {len(head.tets):,} tetrahedra "
          f"(built in {time.perf_counter() - t0:.1f} s)")
    for name, u in untangled.items():
        if u.moved:
            print(f"  surface {name}: {u.moved} nodes smoothed where it crossed itself (moved by at most "
                  f"{u.max_shift_mm:.1f} mm)")
    print(f"written: {paths['head.msh']}, {paths['montage.tsv']} (10-05 positions, mm), {paths['positions.csv']}")
    argv = ["--msh", paths["head.msh"], "--coil", "figure8", "--positions", paths["positions.csv"],
            "--montage", paths["montage.tsv"], "--out", paths["results"], "--plot", "--plot-coil", "--overwrite"]
    print(f"{args.prog} run " + " ".join(argv))
    status = run.command(run.parse(argv, args.prog))
    if status == 0:
        _table(paths["results"], EXAMPLE_POSITIONS)
    return status


def _table(results: str, positions: str) -> None:
    """Per placement: the solver's figures and |E| in the brain, from the run's summary."""
    with open(os.path.join(results, "summary.json"), encoding="utf-8") as fh:
        summary = json.load(fh)
    labels = [line.split(",")[0] for line in positions.splitlines() if line and not line.startswith("#")]
    print("electrode   iterations   seconds   max |E| brain (V/m)   99.9th percentile (V/m)   pictures")
    for label, p in zip(labels, summary["placements"]):
        brain = next(t for t in p["tissues"] if t["tissue"] == "brain")
        stem = os.path.join(results, f"placement_{p['placement']:04d}")
        print(f"{label:9}   {p['iterations']:10d}   {p['seconds']:7.2f}   {brain['max_magn']:19.3g}   "
              f"{brain['p999_magn']:23.3g}   {stem}_section.png, _surface.png, _coil.png")
