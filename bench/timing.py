"""The timing and memory helpers of the benchmarks (run them from the
repository root as `python bench/<name>.py`, which puts this directory on the
path)."""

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
