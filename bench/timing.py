"""The timing, memory and model helpers of the benchmarks (run them from the
repository root as `python bench/<name>.py`, which puts this directory on the
path)."""

import datetime
import json
import math
import os
import pickle
import shlex
import subprocess
import sys
import time

RESULTS_DIR = os.path.join(os.path.dirname(os.path.abspath(__file__)), "results")
ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))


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


def plain(value):
    """value as plain JSON: NumPy scalars and arrays as numbers and lists,
    tuples as lists, keys as strings, NaN and infinities as None."""
    if hasattr(value, "tolist"):  # NumPy scalars and arrays
        value = value.tolist()
    if isinstance(value, dict):
        return {str(k): plain(v) for k, v in value.items()}
    if isinstance(value, (list, tuple)):
        return [plain(v) for v in value]
    if isinstance(value, float) and not math.isfinite(value):
        return None
    return value


def _cpu_model() -> str:
    try:
        with open("/proc/cpuinfo") as fh:
            for line in fh:
                if line.startswith("model name"):
                    return line.split(":", 1)[1].strip()
    except OSError:
        pass
    return "unknown"


def _git(*args: str) -> str | None:
    try:
        done = subprocess.run(["git", *args], cwd=ROOT, capture_output=True, text=True, timeout=10)
    except (OSError, subprocess.SubprocessError):
        return None
    return done.stdout.strip() if done.returncode == 0 else None


def machine() -> dict:
    """CPU model, core count, native backend and, on the host backend, its
    worker threads."""
    out = {"cpu": _cpu_model(), "cores": os.cpu_count()}
    try:
        from coilfield import backend

        out["backend"] = backend()
        if out["backend"] == "host":
            from coilfield import _simt_testing as simt

            out["workers"] = simt.worker_count()
    except ImportError:
        out["backend"] = None
    return out


def record(name: str, results: dict, meta: dict | None = None) -> str:
    """Writes bench/results/<name>-<UTC date>.json: when, where and at which
    commit the benchmark ran, its command line, ``meta`` (what it ran on:
    model, sizes, settings) and ``results``, its tables as
    {table: {row: {column: value}}} with the units in the column names (a
    table may also be a list of rows, or one row of values). Returns the
    path; a second run on the same day replaces the first."""
    now = datetime.datetime.now(datetime.timezone.utc)
    commit = _git("rev-parse", "--short", "HEAD")
    modified = _git("status", "--porcelain", "--untracked-files=no")
    script = os.path.relpath(os.path.abspath(sys.argv[0]), ROOT) if sys.argv and sys.argv[0] else name
    document = {
        "benchmark": name,
        "utc": now.strftime("%Y-%m-%dT%H:%M:%SZ"),
        "machine": machine(),
        "commit": commit,
        "modified": None if modified is None else bool(modified),
        "command": shlex.join(["python", script, *sys.argv[1:]]),
        "meta": plain(meta or {}),
        "results": plain(results),
    }
    os.makedirs(RESULTS_DIR, exist_ok=True)
    path = os.path.join(RESULTS_DIR, f"{name}-{now:%Y-%m-%d}.json")
    with open(path, "w") as fh:
        json.dump(document, fh, indent=1, allow_nan=False)
        fh.write("\n")
    print(f"recorded {os.path.relpath(path, ROOT)}")
    return path
