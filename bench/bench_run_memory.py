"""Resident memory of the run command over many placements.

Runs `python -m coilfield run` on the built-in sphere (12 mm mesh) with N
placements spread over the upper half of the head, in a child process whose
resident set size is sampled while it runs: after the set-up it stays flat,
because every block of eight placements is placed, solved, written to disk
and dropped before the next.  With DIPOLES, the coil is a circular coil of
about that many dipoles instead of the figure-8 coil (placing every coil
up front would keep 24 bytes x 2 per dipole and placement).

    PYTHONPATH=python:build/dev/python python bench/bench_run_memory.py [N [DIPOLES]]
"""

import os
import subprocess
import sys
import tempfile
import time

import numpy as np

from coilfield import circular_coil, concentric_spheres, save_coil, write_msh
from coilfield.solve.placement import hemisphere_directions

from timing import record, rss_mb


def main(n: int = 400, dipoles: int = 0) -> None:
    with tempfile.TemporaryDirectory() as d:
        head = concentric_spheres(mesh_size_mm=12.0)
        write_msh(os.path.join(d, "sphere.msh"), head, binary=True)
        # 10 mm off the outer sphere (85 mm)
        centres = 95.0 * hemisphere_directions(n)
        np.savetxt(os.path.join(d, "positions.csv"), np.column_stack([centres, np.zeros(n), np.full(n, 10.0)]),
                   delimiter=",", header="x, y, z, angle_deg, distance")
        coil = "figure8"
        if dipoles:
            rings = max(1, int(np.sqrt(dipoles / 24)))
            coil = os.path.join(d, "coil.npz")
            save_coil(circular_coil(n_rings=rings, n_segments=max(3, dipoles // rings)), coil)
        cmd = [sys.executable, "-m", "coilfield", "run", "--msh", "sphere.msh", "--coil", coil,
               "--positions", "positions.csv", "--out", "results"]
        t0 = time.perf_counter()
        env = dict(os.environ, PYTHONPATH=os.pathsep.join(os.path.abspath(p) for p in sys.path if p))
        child = subprocess.Popen(cmd, cwd=d, env=env, stderr=subprocess.DEVNULL, stdout=subprocess.PIPE, text=True)
        samples = []
        summary = os.path.join(d, "results", "summary.csv")
        while child.poll() is None:
            # summary.csv grows by a row per placement and tissue, after a header
            rows = sum(1 for _ in open(summary)) - 1 if os.path.exists(summary) else 0
            samples.append((time.perf_counter() - t0, max(0, rows) // len(head.names), rss_mb(child.pid)))
            time.sleep(0.5)
        print(child.stdout.read().strip())
        print(f"{len(head.tets):,} tetrahedra, {n} placements of a coil of {dipoles or 'figure-8'} dipoles, "
              f"{time.perf_counter() - t0:.1f} s")
        seconds = time.perf_counter() - t0
        print("placements written   resident memory (MB)")
        step = max(1, len(samples) // 12)
        for _, done, rss in samples[::step]:
            print(f"{done:18d}   {rss:10.0f}")
        tables = {"resident memory": [{"s": t, "placements_written": done, "rss_mb": rss}
                                      for t, done, rss in samples[::step]]}
        written = [(done, rss) for _, done, rss in samples if done >= 16 and np.isfinite(rss)]
        if len(written) >= 2:
            growth = (written[-1][1] - written[0][1]) / max(1, written[-1][0] - written[0][0])
            print(f"growth after the first two blocks: {growth * 1024:.1f} KB per placement")
            tables["summary"] = {"growth_kb_per_placement": growth * 1024}
        record("bench_run_memory", tables, {"tetrahedra": len(head.tets), "placements": n,
                                            "coil_dipoles": dipoles or "figure-8", "run_s": seconds})


if __name__ == "__main__":
    main(*(int(a) for a in sys.argv[1:]))
