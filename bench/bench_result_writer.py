"""Resident memory and time of the streaming result writer over many placements.

Writes N placements of synthetic fields on a box head model and prints the
resident set size every few hundred placements: it stays flat, because each
placement's file is written and its data dropped before the next.

    PYTHONPATH=python:build/dev/python python bench/bench_result_writer.py [N] [cells per axis]
"""

import sys
import tempfile
import time

import numpy as np

from timing import rss_mb

from coilfield.head import HeadModel
from coilfield.meshgen import box_mesh
from coilfield.results import ResultWriter


def main(n: int = 2000, cells: int = 12) -> None:
    nodes, tets, tags = box_mesh((cells,) * 3, 160.0 / cells, (-80.0,) * 3,
                                 tag_fn=lambda c: np.where(np.linalg.norm(c, axis=1) < 60.0, 1, 2))
    head = HeadModel(nodes, tets, tags, names={1: "brain", 2: "scalp"}).with_conductivity()
    rng = np.random.default_rng(0)
    e = rng.standard_normal((len(tets), 3)).astype(np.float32)
    magn = np.linalg.norm(e, axis=1).astype(np.float32)
    print(f"{len(tets):,} tetrahedra, {n} placements")
    with tempfile.TemporaryDirectory() as out:
        t0 = time.perf_counter()
        with ResultWriter(out, head, threshold=1.0) as w:
            for k in range(n):
                w.write(e, magn, iterations=10, rel_residual=1e-9, seconds=0.1)
                if k % max(1, n // 8) == 0 or k == n - 1:
                    print(f"placement {k + 1:6d}: RSS {rss_mb():7.1f} MB, "
                          f"{(time.perf_counter() - t0) / (k + 1) * 1e3:6.1f} ms per placement")
    print(f"total {time.perf_counter() - t0:.1f} s")


if __name__ == "__main__":
    main(*(int(a) for a in sys.argv[1:3]))
