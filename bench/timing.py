"""The one timing helper of the benchmarks (run them from the repository
root as `python bench/<name>.py`, which puts this directory on the path)."""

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
