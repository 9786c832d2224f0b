"""Writing cost, disk use and resident memory of the result writer, at the
size of a real head.

Solves one block of eight figure-8 placements on the concentric-sphere model
(2.5 mm: about 834k tetrahedra) with HPR recovery, as the run command does,
then writes their fields again and again as N placements with the chosen
outputs (by default the run command's: |E| of every tissue as float32 in the
results store, no placement .msh). Prints the writing time per placement
against the solve's, the disk use per placement, and the resident memory
every N/8 placements: it stays flat, because each placement is written and
dropped before the next.

    PYTHONPATH=python:build/dev/python python bench/bench_result_writer.py \\
        [--mesh-size 2.5] [--placements 64] [--cache DIR] [--msh none|all] \\
        [--fields magn] [--tissues brain] [--dtype float32]
"""

import argparse
import os
import tempfile
import time

import numpy as np
from timing import rss_mb, sphere

from coilfield.coils import figure8_coil
from coilfield.pipeline import Simulation, hemisphere_centres
from coilfield.results import ResultWriter
from coilfield.store import STORE_FILE


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--mesh-size", type=float, default=2.5)
    parser.add_argument("--placements", type=int, default=64)
    parser.add_argument("--cache", default=None, help="directory to keep the mesh in between runs")
    parser.add_argument("--msh", default="none", help="placement .msh files: all, none or numbers")
    parser.add_argument("--fields", default="magn")
    parser.add_argument("--tissues", default=None)
    parser.add_argument("--dtype", default="float32")
    args = parser.parse_args()

    head = sphere(args.mesh_size, args.cache)
    t0 = time.perf_counter()
    sim = Simulation(head, recovery="hpr")
    print(f"sphere {args.mesh_size:g} mm: {len(head.tets):,} tetrahedra; set-up {time.perf_counter() - t0:.1f} s")
    coils = sim.scalp.place(hemisphere_centres(head, 8), distance=5.0).coils(figure8_coil())
    t0 = time.perf_counter()
    (block,) = list(sim.blocks(coils, potential="potential" in args.fields))
    solve = (time.perf_counter() - t0) / len(block)
    print(f"solve with HPR recovery: {solve:.3f} s per placement (a block of {len(block)})")

    tissues = None if args.tissues is None else args.tissues.split(",")
    n = args.placements
    with tempfile.TemporaryDirectory(dir=os.environ.get("TMPDIR")) as out:
        writer = ResultWriter(out, head, fields=args.fields.split(","), tissues=tissues, dtype=args.dtype,
                              msh=args.msh, recovery="hpr")
        writing = 0.0
        with writer:
            for k in range(n):
                r = block[k % len(block)]
                t0 = time.perf_counter()
                writer.write(*r.field, iterations=r.iterations, rel_residual=r.rel_residual, seconds=r.seconds,
                             potential=r.potential)
                writing += time.perf_counter() - t0
                if k % max(1, n // 8) == 0 or k == n - 1:
                    print(f"placement {k + 1:5d}: RSS {rss_mb():7.1f} MB, {writing / (k + 1):.3f} s per placement")
        import h5py

        with h5py.File(os.path.join(out, STORE_FILE)) as f:
            fields = sum(f["fields"][name].id.get_storage_size() for name in writer.fields)
        msh = sum(os.path.getsize(os.path.join(out, p)) for p in os.listdir(out) if p.startswith("placement_"))
        store = os.path.getsize(os.path.join(out, STORE_FILE))
    per = writing / n
    print(f"writing {per:.3f} s per placement = {per / solve:.3f} of the solve; "
          f"{args.fields} of {len(writer.store.elements):,} tetrahedra as {args.dtype}")
    print(f"disk per placement: {(fields + msh) / n / 1e6:.2f} MB ({fields / n / 1e6:.2f} MB in the store, "
          f"{msh / n / 1e6:.2f} MB of .msh); the store {store / 1e6:.1f} MB in all")


if __name__ == "__main__":
    main()
