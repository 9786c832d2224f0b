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
in at least 99 % of the tissue's volume.  Files appear complete or not at all;
the CSV grows by a flushed row per placement and tissue, so a run stopped
half-way keeps what it finished.
"""

from __future__ import annotations

import csv
import glob
import json
import math
import os
from contextlib import ExitStack
from typing import Mapping, Sequence

import numpy as np

from ._files import replaced
from .gmsh_io import _add_head, _checked_fields, _unit_scale, _write_fields_file, _write_options, gmsh_model
from .head import HeadModel

__all__ = ["ResultWriter", "weighted_percentiles", "json_safe", "PLACEMENT_FILE", "STATISTICS_FILE"]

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
    overwrite  replace the results of an earlier run in ``out_dir``, which
               are refused otherwise

    Use as a context manager, or call ``close()``: it writes the statistics
    and summary.json and releases gmsh.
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
        self._prepare_dir(overwrite)

        vols = head.volumes()
        self._tissues = []  # per tissue: tag, name, its tetrahedra and their volumes
        for t in np.unique(head.tags):
            idx = np.nonzero(head.tags == t)[0]
            self._tissues.append((int(t), head.tissue_name(t), idx, vols[idx]))
        self._sum = np.zeros(len(head.tets))
        self._sumsq = np.zeros(len(head.tets))
        self._records = []
        self._columns = None
        self._mesh_file = os.path.join(self.out_dir, ".coilfield-mesh.msh")
        self._views = {}  # the per-placement views, kept from one placement to the next

        self._stack = ExitStack()
        try:
            self._gmsh = self._stack.enter_context(gmsh_model(_MODEL, _write_options(binary)))
            _add_head(self._gmsh, head, scale)
            self._gmsh.write(self._mesh_file)
            self._stack.callback(os.remove, self._mesh_file)
            self._csv_file = self._stack.enter_context(
                open(os.path.join(self.out_dir, SUMMARY_CSV), "w", newline="", encoding="utf-8"))
            self._csv = csv.writer(self._csv_file)
        except BaseException:
            self._stack.close()
            raise

    def _prepare_dir(self, overwrite: bool) -> None:
        os.makedirs(self.out_dir, exist_ok=True)
        ours = [os.path.join(self.out_dir, n) for n in (STATISTICS_FILE, SUMMARY_CSV, SUMMARY_JSON)]
        ours = [p for p in ours if os.path.exists(p)]
        ours += sorted(glob.glob(os.path.join(glob.escape(self.out_dir), "placement_*.msh")))
        if ours and not overwrite:
            raise ValueError(f"{self.out_dir} already holds results ({os.path.basename(ours[0])}); "
                             "choose another directory or allow overwriting")
        for p in ours:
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
            self._csv.writerow(_PLACEMENT_COLUMNS + self._columns + _TISSUE_COLUMNS
                               + (["volume_above_mm3"] if self.threshold is not None else []))
        elif list(extra) != self._columns:
            raise ValueError(f"extra must have the keys {self._columns} of the first placement, got {list(extra)}")

        name = PLACEMENT_FILE.format(self.count)
        path = os.path.join(self.out_dir, name)
        _write_fields_file(self._gmsh, _MODEL, self.head, path, ed, nd, mesh_file=self._mesh_file,
                           views=self._views)

        m64 = magn.astype(np.float64)
        self._sum += m64
        self._sumsq += m64 * m64
        record = {"placement": self.count, "file": name, "iterations": int(iterations),
                  "rel_residual": float(rel_residual), "converged": bool(converged), "seconds": float(seconds),
                  **extra, "tissues": self._tissue_summary(m64)}
        for t in record["tissues"]:
            self._csv.writerow([record[k] for k in _PLACEMENT_COLUMNS] + [extra[k] for k in self._columns]
                               + list(t.values()))
        self._csv_file.flush()
        self._records.append(record)
        self.count += 1
        return path

    def write_block(self, placements: Sequence, potentials=None, extras=None) -> list:
        """Write placement results (objects with e, magn, iterations,
        rel_residual, seconds, converged, such as ``PlacementResult``) in order."""
        placements = list(placements)
        potentials = [None] * len(placements) if potentials is None else list(potentials)
        extras = [None] * len(placements) if extras is None else list(extras)
        if not len(potentials) == len(extras) == len(placements):
            raise ValueError("potentials and extras need one entry per placement")
        return [self.write(r.e, r.magn, iterations=r.iterations, rel_residual=r.rel_residual, seconds=r.seconds,
                           converged=r.converged, potential=v, extra=x)
                for r, v, x in zip(placements, potentials, extras)]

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
        try:
            stats = None
            if self.count:
                mean, std = self.statistics()
                _write_fields_file(self._gmsh, _MODEL, self.head, os.path.join(self.out_dir, STATISTICS_FILE),
                                   {"mean |E|": mean[:, None], "std |E|": std[:, None]}, {}, views={},
                                   mesh_file=self._mesh_file)
                stats = {"file": STATISTICS_FILE, "placements": self.count}
            doc = {
                "complete": bool(complete),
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
        finally:
            self._stack.close()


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
