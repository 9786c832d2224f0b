"""How many threads the driver's native helpers (``_mesh_ext``) take."""

from __future__ import annotations

import os


def helper_threads() -> int:
    """Threads the native helpers take: as many as the host backend's workers,
    COILFIELD_HOST_WORKERS if it is an integer from 1 to 4096, else the cores
    this process may use. Their results do not depend on it."""
    given = os.environ.get("COILFIELD_HOST_WORKERS", "")
    if given.isdigit() and 1 <= int(given) <= 4096:
        return int(given)
    return len(os.sched_getaffinity(0)) if hasattr(os, "sched_getaffinity") else os.cpu_count() or 1
