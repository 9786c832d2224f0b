"""What a run was made from and with, recorded beside its results so that it
can be reproduced and cited: the package and its backend, the input files
with their sizes and checksums, the units, every tissue's conductivity and
where it came from, the coil, and the solver's settings.

Every function returns plain JSON-able values.
"""

from __future__ import annotations

import datetime
import hashlib
import os
import platform
import sys

import numpy as np

from ..model.coils import Coil
from ..model.head import HeadModel
from ..model.tissues import DEFAULT_CONDUCTIVITY, conductivity_tags, tissue_of

__all__ = ["package_record", "file_record", "conductivity_record", "coil_record", "solver_record"]

_CHUNK = 1 << 20


def package_record() -> dict:
    """The package's version and backend, and the Python and NumPy it ran on."""
    from importlib import metadata

    from .._util.backend import backend

    try:
        version = metadata.version("coilfield")
    except metadata.PackageNotFoundError:
        version = "unknown (not installed)"
    return {"name": "coilfield", "version": version, "backend": backend(), "python": platform.python_version(),
            "numpy": np.__version__, "platform": sys.platform,
            "started": datetime.datetime.now(datetime.timezone.utc).isoformat(timespec="seconds")}


def file_record(path) -> dict:
    """An input file: its absolute path, size in bytes and SHA-256 checksum."""
    path = os.fspath(path)
    digest = hashlib.sha256()
    with open(path, "rb") as fh:
        for chunk in iter(lambda: fh.read(_CHUNK), b""):
            digest.update(chunk)
    return {"path": os.path.abspath(path), "bytes": os.path.getsize(path), "sha256": digest.hexdigest()}


def conductivity_record(head: HeadModel, overrides=()) -> list:
    """Per tissue: tag, name, conductivity (S/m) and its source:
    "override" (with the key that set it) for the ``overrides`` given as to
    ``tissues.assign_conductivity``, "default table" (with the table's tissue)
    for a value the name chose, "given" for any other value of the model."""
    present = sorted(int(t) for t in np.unique(head.tags))
    pairs = overrides.items() if hasattr(overrides, "items") else (overrides or ())
    set_by = {}
    for key, _ in pairs:
        for t in conductivity_tags(key, present, head.names):
            set_by[t] = str(key)
    out = []
    for t in present:
        sigma = head.conductivity.get(t)
        tissue = tissue_of(head.names.get(t))
        row = {"tag": t, "tissue": head.tissue_name(t), "S/m": sigma}
        if t in set_by:
            row.update(source="override", key=set_by[t])
        elif tissue is not None and sigma == DEFAULT_CONDUCTIVITY[tissue]:
            row.update(source="default table", table_tissue=tissue)
        else:
            row.update(source="given")
        out.append(row)
    return out


def coil_record(coil: Coil, source: str) -> dict:
    """The coil: name, number of dipoles, where it came from
    (a built-in name or a file record) and a SHA-256 checksum of its dipoles
    (positions then moments, float64 little-endian), which identifies the
    coil whatever file format held it."""
    digest = hashlib.sha256()
    for arr in (coil.positions, coil.moments):
        digest.update(np.ascontiguousarray(arr, dtype="<f8").tobytes())
    record = {"name": coil.name, "dipoles": len(coil), "sha256": digest.hexdigest(),
              "units": {"positions": "m", "moments": "A m^2 per ampere"}}
    record["source"] = file_record(source) if os.path.isfile(source) else {"built-in": source}
    return record


def solver_record(sim) -> dict:
    """The solver settings of a ``Simulation``: the solver its last run used
    and why, the tolerance, and for the iterative solver the iteration
    limit, the multigrid hierarchy's options and level sizes; the recovery."""
    from ..solve.hierarchy import HIERARCHY_DEFAULTS, SMOOTHER_DEFAULTS

    s = sim.solver
    common = {"tolerance": s.tolerance, "placements_per_block": 8, "unknowns": s.n, "grounded_parts": s.n_parts,
              "choice": sim.solver_choice.as_dict() if sim.solver_choice else None,
              "recovery": sim.recovery_method}
    if s.method == "cholesky":
        return {"method": "sparse Cholesky factor (CHOLMOD, supernodal), factored once, each solve checked "
                          "against the matrix", "factor_values": s.analysis.values, **common}
    return {"method": "conjugate gradient with an algebraic multigrid preconditioner, float64 recurrences "
                      "around a float32 V-cycle",
            "max_iters": s.max_iters, "level_rows": s.hierarchy.shapes(),
            "options": {**HIERARCHY_DEFAULTS, **SMOOTHER_DEFAULTS, **sim.solver_options}, **common}
