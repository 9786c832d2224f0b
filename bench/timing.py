"""The timing, memory and model helpers of the benchmarks (run them from the
repository root as `python bench/<name>.py`, which puts this directory on the
path)."""

import os
import pickle
import time


def best_of(f, repeats: int = 1):
    """f()'s result (of the last run) and the shortest wall time of `repeats`
    runs: a build on the other core skews a single run."""
    best = float("inf")
    for _ in range(repeats):
        t0 = time.perf_counter()
        out = f()
        best = min(best, time.perf_counter() - t0)
    return out, best


class timed:
    """Wall and CPU time of a block (``with timed() as t: ...; print(t)``):
    for work on one thread the CPU time holds on a machine shared with other
    work, where the wall time does not."""

    def __enter__(self):
        self.wall, self.cpu = time.perf_counter(), time.process_time()
        return self

    def __exit__(self, *exc):
        self.wall, self.cpu = time.perf_counter() - self.wall, time.process_time() - self.cpu

    def __str__(self):
        return f"{self.wall:.2f} s ({self.cpu:.2f} s CPU)"


def rss_mb(pid="self") -> float:
    """Resident set size (VmRSS) in MB of process `pid` (this one by default),
    read from /proc; NaN once the process has gone or where there is no /proc."""
    try:
        with open(f"/proc/{pid}/status") as fh:
            for line in fh:
                if line.startswith("VmRSS:"):
                    return int(line.split()[1]) / 1024.0
    except FileNotFoundError:
        pass
    return float("nan")


def sphere(mesh_size_mm: float, cache: str | None):
    """The concentric-sphere head model at a mesh size (2.5 mm: about 834k
    tetrahedra, some 2 minutes of meshing), kept in ``cache`` if given."""
    from coilfield.heads.sphere import concentric_spheres

    path = None if cache is None else os.path.join(cache, f"sphere_{mesh_size_mm:g}mm.pkl")
    if path is not None and os.path.exists(path):
        with open(path, "rb") as fh:
            return pickle.load(fh)
    t0 = time.perf_counter()
    head = concentric_spheres(mesh_size_mm=mesh_size_mm)
    print(f"  meshed {mesh_size_mm:g} mm in {time.perf_counter() - t0:.0f} s")
    if path is not None:
        os.makedirs(cache, exist_ok=True)
        with open(path, "wb") as fh:
            pickle.dump(head, fh)
    return head
