"""Writing cost, disk use and resident memory of the result writer, at the
size of a real head.

Solves N figure-8 placements on the concentric-sphere model (2.5 mm: about
834k tetrahedra) with HPR recovery in blocks of eight and writes each block
as the run command does, with the chosen outputs (by default the run
command's: |E| of every tissue as float32 in the results store, no placement
.msh). Prints the writing time per placement (on the run's thread, closing
included) against the solve's, the disk use per placement, and the resident
memory after every block: it stays flat, because each placement is written
and dropped before the next block.

    PYTHONPATH=python:build/dev/python python bench/bench_result_writer.py \\
        [--mesh-size 2.5] [--placements 64] [--cache DIR] [--msh none|all] \\
        [--fields magn] [--tissues brain] [--dtype float32]
"""

import argparse
import os
import tempfile
import time

from coilfield.io.results import ResultWriter
from coilfield.io.store import STORE_FILE, _encoded_chunk
from coilfield.model.coils import figure8_coil
from coilfield.solve.placement import hemisphere_centres
from coilfield.solve.simulation import Simulation

from timing import record, rss_mb, sphere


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
    setup = time.perf_counter() - t0
    print(f"sphere {args.mesh_size:g} mm: {len(head.tets):,} tetrahedra; set-up {setup:.1f} s")
    memory = []
    n = args.placements
    coils = sim.scalp.place(hemisphere_centres(head, n), distance=5.0).coils(figure8_coil())
    tissues = None if args.tissues is None else args.tissues.split(",")
    solving = writing = 0.0
    with tempfile.TemporaryDirectory(dir=os.environ.get("TMPDIR")) as out:
        writer = ResultWriter(out, head, fields=args.fields.split(","), tissues=tissues, dtype=args.dtype,
                              msh=args.msh, recovery="hpr")
        with writer:
            t0 = time.perf_counter()
            for block in sim.blocks(coils, potential="potential" in args.fields):
                t1 = time.perf_counter()
                solving += t1 - t0
                for r in block:
                    writer.write(*r.field, iterations=r.iterations, rel_residual=r.rel_residual, seconds=r.seconds,
                                 potential=r.potential)
                t0 = time.perf_counter()
                writing += t0 - t1
                rss = rss_mb()
                print(f"placement {writer.count:5d}: RSS {rss:7.1f} MB, "
                      f"writing {writing / writer.count:.3f} s per placement")
                memory.append({"placements": writer.count, "rss_mb": rss,
                               "writing_s_per_placement": writing / writer.count})
        closing = time.perf_counter() - t0
        import h5py

        with h5py.File(os.path.join(out, STORE_FILE)) as f:
            fields = sum(f["fields"][name].id.get_storage_size() for name in writer.fields)
        msh = sum(os.path.getsize(os.path.join(out, p)) for p in os.listdir(out) if p.startswith("placement_"))
        store = os.path.getsize(os.path.join(out, STORE_FILE))
    data = block[0].field[1][writer.store.elements].astype(args.dtype)
    t0 = time.perf_counter()
    _encoded_chunk(data)
    encoding = time.perf_counter() - t0
    per = (writing + closing) / n
    print(f"solve with HPR recovery: {solving / n:.3f} s per placement (blocks of 8)")
    print(f"writing {per:.3f} s per placement = {per / (solving / n):.3f} of the solve ({closing:.2f} s of it "
          f"closing); {args.fields} of {len(writer.store.elements):,} tetrahedra as {args.dtype}; encoding one "
          f"|E| chunk {encoding:.3f} s on the encoder thread, beside the solves")
    print(f"disk per placement: {(fields + msh) / n / 1e6:.2f} MB ({fields / n / 1e6:.2f} MB in the store, "
          f"{msh / n / 1e6:.2f} MB of .msh); the store {store / 1e6:.1f} MB in all")
    record("bench_result_writer", {
        "summary": {"solve_s_per_placement": solving / n, "writing_s_per_placement": per,
                    "writing_over_solve": per / (solving / n), "closing_s": closing, "encoding_one_chunk_s": encoding,
                    "disk_mb_per_placement": (fields + msh) / n / 1e6, "store_mb_per_placement": fields / n / 1e6,
                    "msh_mb_per_placement": msh / n / 1e6, "store_total_mb": store / 1e6},
        "resident memory after every block": memory,
    }, {"mesh_size_mm": args.mesh_size, "tetrahedra": len(head.tets), "setup_s": setup, "placements": n,
        "fields": args.fields, "tissues": args.tissues or "all", "dtype": args.dtype, "msh": args.msh})


if __name__ == "__main__":
    main()
