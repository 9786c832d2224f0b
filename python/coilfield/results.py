"""Results of a batch of placements, streamed to a directory one placement at
a time, so that memory does not grow with the number of placements.

For a head model and placements written in order, ``ResultWriter`` produces

    placement_0000.msh, ...  per placement: views "E" (V/m, 3 components),
                             "|E|" (V/m) on the tetrahedra and, if given,
                             "potential" (V) on the nodes
    statistics.msh           "mean |E|" and "std |E|" (population standard
                             deviation) over all placements
    summary.csv              one row per placement and tissue: the solver's
                             iterations, relative residual, convergence and
                             seconds, then the tissue's largest |E|, its 99th
                             and 99.9th percentiles and, with a threshold, the
                             volume (mm^3) where |E| exceeds it
    summary.json             the same, nested per placement

Every .msh holds the head's tetrahedra with the node and element numbers of
the file it was read from, so each view sits on the original elements.  The
percentiles are volume-weighted: p99 is the smallest |E| such that |E| <= p99
in at least 99 % of the tissue's volume.

Files appear complete or not at all, also when the disk fills: each is
written under a partial name of its own, checked (gmsh reports no write
error, so a .msh must end in its last section's end tag), flushed to the
disk and only then renamed.  The CSV grows by whole rows per placement, so
a run stopped half-way keeps what it finished, and a placement is in the
results with its rows or not at all.  A writer locks its folder until it
is closed: a second writer into the same folder is refused.
"""

from __future__ import annotations

import csv
import glob
import io
import json
import math
import os
from contextlib import ExitStack
from typing import Mapping, Sequence

import numpy as np

from ._files import PARTIAL_MARK, lock_folder, partial_name, replaced
from .gmsh_io import (_add_head, _checked_fields, _unit_scale, _write_fields_file, _write_options, gmsh_model,
                      write_mesh)
from .head import HeadModel

__all__ = ["ResultWriter", "check_out_dir", "placement_columns", "weighted_percentiles", "json_safe", "PLACEMENT_FILE",
           "RUN_FILES", "STATISTICS_FILE"]

PLACEMENT_FILE = "placement_{:04d}.msh"
STATISTICS_FILE = "statistics.msh"
SUMMARY_CSV = "summary.csv"
SUMMARY_JSON = "summary.json"
PERCENTILES = (0.99, 0.999)
_MODEL = "coilfield_results"
_PLACEMENT_COLUMNS = ["placement", "file", "iterations", "rel_residual", "converged", "seconds"]
_TISSUE_COLUMNS = ["tissue_tag", "tissue", "max_magn", "p99_magn", "p999_magn"]


def weighted_percentiles(values, weights, qs=PERCENTILES) -> np.ndarray:
    """For each q, the smallest value v such that the weight of values <= v is at least q of the total."""
    values = np.asarray(values)
    weights = np.asarray(weights, dtype=np.float64)
    qs = np.asarray(qs, dtype=np.float64)
    # High percentiles lie among the largest values: sort only the values at
    # or above a cut found by partition (linear time), taking more of them
    # while the weight below the cut reaches the lowest q on its own.
    n = len(values)
    m = max(1024, n // 64)
    while m < n:
        cut = np.partition(values, n - m)[n - m]
        top = values >= cut
        below = weights[~top].sum()
        if below < qs.min() * (below + weights[top].sum()):
            return _sorted_percentiles(values[top], weights[top], qs, below)
        m *= 8
    return _sorted_percentiles(values, weights, qs, 0.0)


def _sorted_percentiles(values, weights, qs, below: float) -> np.ndarray:
    """weighted_percentiles over the given values, with weight ``below``
    lying under all of them."""
    order = np.argsort(values, kind="stable")
    cum = below + np.cumsum(weights[order])
    k = np.searchsorted(cum, qs * cum[-1], side="left")
    return values[order][np.minimum(k, len(cum) - 1)]


class ResultWriter:
    """Writes the fields and summaries of placements to ``out_dir`` as they come.

    head       the HeadModel the fields belong to (tetrahedra in its order)
    threshold  optional |E| in V/m; the summary then gives the volume above it
    binary     binary .msh files (default; ASCII keeps 16 significant digits)
    units      length unit of the written coordinates, "mm" or "m"
    overwrite  replace the results of an earlier run in ``out_dir`` (every
               file of ``RUN_FILES``, pictures included), which are refused
               otherwise

    Use as a context manager, or call ``close()``: it writes the statistics
    and summary.json and releases gmsh and the folder.  Raises OSError
    (ENOSPC) when a file could not be written completely; the files already
    written stay complete.
    """

    def __init__(self, out_dir, head: HeadModel, threshold: float | None = None, binary: bool = True,
                 units: str = "mm", overwrite: bool = False):
        if not isinstance(head, HeadModel):
            raise ValueError(f"head must be a HeadModel, got {type(head).__name__}")
        if threshold is not None:
            threshold = float(threshold)
            if not math.isfinite(threshold) or threshold < 0:
                raise ValueError(f"threshold must be finite and >= 0 (V/m), got {threshold!r}")
        scale = _unit_scale(units)
        self.out_dir = os.fspath(out_dir)
        self.head = head
        self.threshold = threshold
        self.count = 0
        self._closed = False

        vols = head.volumes()
        self._tissues = []  # per tissue: tag, name, its tetrahedra and their volumes
        for t in np.unique(head.tags):
            idx = np.nonzero(head.tags == t)[0]
            self._tissues.append((int(t), head.tissue_name(t), idx, vols[idx]))
        self._sum = np.zeros(len(head.tets))
        self._sumsq = np.zeros(len(head.tets))
        self._records = []
        self._columns = None
        self._views = {}  # the per-placement views, kept from one placement to the next

        # Everything the writer holds (the folder's lock, gmsh, the CSV and
        # the mesh file every placement file starts from) goes on close.
        self._stack = ExitStack()
        try:
            self._prepare_dir(overwrite)
            self._gmsh = self._stack.enter_context(gmsh_model(_MODEL, _write_options(binary)))
            _add_head(self._gmsh, head, scale)
            self._mesh_file = partial_name(os.path.join(self.out_dir, "mesh.msh"), ".msh")
            self._stack.callback(_remove, self._mesh_file)
            write_mesh(self._gmsh, self._mesh_file)
            # Unbuffered, so that a row the disk had no room for can be cut off again.
            self._csv_file = self._stack.enter_context(open(os.path.join(self.out_dir, SUMMARY_CSV), "wb",
                                                            buffering=0))
            self._csv_size = 0
        except BaseException:
            self._stack.close()
            raise

    def _prepare_dir(self, overwrite: bool) -> None:
        """Create and lock the folder (until close), refuse earlier results
        unless ``overwrite`` and then remove them; partial files a stopped
        run left behind always go."""
        _refuse_file(self.out_dir)
        os.makedirs(self.out_dir, exist_ok=True)
        self._stack.callback(os.close, lock_folder(self.out_dir))
        ours = _run_files(self.out_dir)
        if ours and not overwrite:
            _refuse_results(self.out_dir, ours)
        for p in ours + glob.glob(os.path.join(glob.escape(self.out_dir), f".*{PARTIAL_MARK}*")):
            os.remove(p)

    def __enter__(self):
        return self

    def __exit__(self, exc_type, exc, tb):
        self.close(complete=exc_type is None)

    def write(self, e, magn, *, iterations: int, rel_residual: float, seconds: float, converged: bool = True,
              potential=None, extra: Mapping | None = None) -> str:
        """Write one placement's field and its summary rows; returns the .msh path.

        e          (n_tet, 3) E in V/m, in the head's element order
        magn       (n_tet,) |E| in V/m
        potential  optional (n_node,) potential in V, in the head's node order
        extra      optional placement columns (numbers, strings or short
                   lists, such as the coil centre), the same keys for every
                   placement
        """
        if self._closed:
            raise ValueError("the result writer is closed")
        n_tet = len(self.head.tets)
        magn = np.asarray(magn)
        if np.shape(e) != (n_tet, 3) or magn.shape != (n_tet,):
            raise ValueError(f"e must have shape ({n_tet}, 3) and magn ({n_tet},), one row per tetrahedron; "
                             f"got {np.shape(e)} and {magn.shape}")
        ed, nd = _checked_fields(self.head, {"E": e, "|E|": magn},
                                 {} if potential is None else {"potential": potential})
        extra = {k: v.tolist() if isinstance(v, np.ndarray) else v for k, v in dict(extra or {}).items()}
        if self._columns is None:
            self._columns = list(extra)
        elif list(extra) != self._columns:
            raise ValueError(f"extra must have the keys {self._columns} of the first placement, got {list(extra)}")

        name = PLACEMENT_FILE.format(self.count)
        path = os.path.join(self.out_dir, name)
        _write_fields_file(self._gmsh, _MODEL, self.head, path, ed, nd, mesh_file=self._mesh_file,
                           views=self._views)

        m64 = magn.astype(np.float64)
        record = {"placement": self.count, "file": name, "iterations": int(iterations),
                  "rel_residual": float(rel_residual), "converged": bool(converged), "seconds": float(seconds),
                  **extra, "tissues": self._tissue_summary(m64)}
        rows = [] if self.count else [_PLACEMENT_COLUMNS + self._columns + _TISSUE_COLUMNS
                                      + (["volume_above_mm3"] if self.threshold is not None else [])]
        rows += [[record[k] for k in _PLACEMENT_COLUMNS] + [extra[k] for k in self._columns] + list(t.values())
                 for t in record["tissues"]]
        try:
            self._append_csv(rows)
        except BaseException:
            # A placement is in the results with its summary rows or not at all.
            os.remove(path)
            raise
        self._sum += m64
        self._sumsq += m64 * m64
        self._records.append(record)
        self.count += 1
        return path

    def _append_csv(self, rows) -> None:
        """Append whole rows to summary.csv, or none: a write cut short (a
        full disk) is cut off the file again."""
        text = io.StringIO()
        csv.writer(text).writerows(rows)
        data = memoryview(text.getvalue().encode("utf-8"))
        try:
            while data:
                data = data[self._csv_file.write(data):]
        except BaseException:
            self._csv_file.truncate(self._csv_size)
            self._csv_file.seek(self._csv_size)
            raise
        self._csv_size = self._csv_file.tell()

    def write_block(self, results: Sequence, placement=None, extras=None) -> list:
        """Write ``Simulation`` results (``PlacementResult`` s, such as a block
        of ``Simulation.blocks``) in order, as the run command does, and
        return the .msh paths.

        Each placement's field is ``PlacementResult.field`` (the recovered
        field when the simulation recovers one, else the element field), its
        potential is written when it carries one, and with ``placement``
        (the ``Placement`` the coils were placed by, numbered as this writer
        counts) the summary holds its coil centre ``center_mm`` and
        ``handle_degenerate``.  ``extras`` adds columns per placement.
        """
        results = list(results)
        extras = [{}] * len(results) if extras is None else list(extras)
        if len(extras) != len(results):
            raise ValueError(f"extras needs one entry per placement ({len(results)}), got {len(extras)}")
        if placement is not None and self.count + len(results) > len(placement):
            raise ValueError(f"placement holds {len(placement)} placements; this block would write placements "
                             f"{self.count} to {self.count + len(results) - 1}")
        paths = []
        for r, extra in zip(results, extras):
            columns = {} if placement is None else placement_columns(placement, self.count)
            e, magn = r.field
            paths.append(self.write(e, magn, iterations=r.iterations, rel_residual=r.rel_residual,
                                    seconds=r.seconds, converged=r.converged, potential=r.potential,
                                    extra={**columns, **dict(extra or {})}))
        return paths

    def _tissue_summary(self, magn: np.ndarray) -> list:
        out = []
        for tag, name, idx, vol in self._tissues:
            values = magn[idx]
            p99, p999 = weighted_percentiles(values, vol)
            row = {"tissue_tag": tag, "tissue": name, "max_magn": float(values.max()),
                   "p99_magn": float(p99), "p999_magn": float(p999)}
            if self.threshold is not None:
                row["volume_above_mm3"] = float(vol[values > self.threshold].sum())
            out.append(row)
        return out

    def statistics(self) -> tuple[np.ndarray, np.ndarray]:
        """Mean and population standard deviation of |E| per tetrahedron over
        the placements written so far (at least one)."""
        if not self.count:
            raise ValueError("no placement has been written")
        mean = self._sum / self.count
        return mean, np.sqrt(np.maximum(self._sumsq / self.count - mean * mean, 0.0))

    def close(self, complete: bool = True) -> None:
        """Write statistics.msh (if any placement was written) and summary.json,
        then release gmsh and the files.  ``complete`` False marks a run
        that stopped early in summary.json."""
        if self._closed:
            return
        self._closed = True
        with self._stack:
            stats, failure = None, None
            try:
                os.fsync(self._csv_file.fileno())
                if self.count:
                    mean, std = self.statistics()
                    _write_fields_file(self._gmsh, _MODEL, self.head, os.path.join(self.out_dir, STATISTICS_FILE),
                                       {"mean |E|": mean[:, None], "std |E|": std[:, None]}, {}, views={},
                                       mesh_file=self._mesh_file)
                    stats = {"file": STATISTICS_FILE, "placements": self.count}
            except OSError as exc:
                # A full disk: the summary still says what was written, if it fits.
                failure = exc
            doc = {
                "complete": bool(complete) and failure is None,
                "mesh": {"nodes": len(self.head.nodes), "tets": len(self.head.tets),
                         "tissues": {str(t): n for t, n, _, _ in self._tissues}},
                "units": {"magn": "V/m", "volume": "mm^3", "seconds": "s"},
                "percentiles": "volume-weighted",
                "threshold": self.threshold,
                "statistics": stats,
                "placements": self._records,
            }
            with replaced(os.path.join(self.out_dir, SUMMARY_JSON)) as partial, \
                    open(partial, "w", encoding="utf-8") as fh:
                json.dump(json_safe(doc), fh, indent=1, allow_nan=False)
                fh.write("\n")
            if failure is not None:
                raise failure


# Every file a run writes into its folder: the writer's, and the pictures of
# the run command (NAME_section.png and NAME_surface.png).
RUN_FILES = (PLACEMENT_FILE.replace("{:04d}", "*"), "placement_*_section.png", "placement_*_surface.png",
             STATISTICS_FILE, "statistics_*_section.png", "statistics_*_surface.png", SUMMARY_CSV, SUMMARY_JSON)


def _run_files(out_dir: str) -> list:
    folder = glob.escape(out_dir)
    return sorted({p for pattern in RUN_FILES for p in glob.glob(os.path.join(folder, pattern))})


def _refuse_file(out_dir: str) -> None:
    if os.path.exists(out_dir) and not os.path.isdir(out_dir):
        raise ValueError(f"{out_dir} is a file, not a folder; results are written to a folder")


def _refuse_results(out_dir: str, found: list) -> None:
    raise ValueError(f"{out_dir} already holds results ({os.path.basename(found[0])}); "
                     "choose another folder or allow overwriting")


def check_out_dir(out_dir, overwrite: bool = False) -> None:
    """Refuse, without writing anything, a folder that ``ResultWriter`` would
    refuse: a file of that name, a folder another run is writing, or earlier
    results unless ``overwrite``. A command checks this before its set-up."""
    out_dir = os.fspath(out_dir)
    _refuse_file(out_dir)
    if os.path.isdir(out_dir):
        os.close(lock_folder(out_dir))
        found = _run_files(out_dir)
        if found and not overwrite:
            _refuse_results(out_dir, found)


def _remove(path: str) -> None:
    if os.path.lexists(path):
        os.remove(path)


def placement_columns(placement, p: int) -> dict:
    """The summary columns of placement ``p`` of a ``Placement``: the coil
    centre in head coordinates (mm) and whether its handle was degenerate."""
    return {"center_mm": placement.transforms[p, :3, 3], "handle_degenerate": bool(placement.degenerate[p])}


def json_safe(value):
    """The value with non-finite floats (a diverged solve) as null, which JSON can hold."""
    if isinstance(value, dict):
        return {k: json_safe(v) for k, v in value.items()}
    if isinstance(value, (list, tuple)):
        return [json_safe(v) for v in value]
    if isinstance(value, float) and not math.isfinite(value):
        return None
    if isinstance(value, np.generic):
        return json_safe(value.item())
    return value
