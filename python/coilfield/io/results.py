"""Results of a batch of placements, streamed to a directory one placement at
a time, so that memory does not grow with the number of placements.

For a head model and placements written in order, ``ResultWriter`` produces

    results.h5               the results store (see ``coilfield.io.store``): the
                             mesh once, per placement the quantities asked for
                             (|E|, E, potential) over the tissues asked for,
                             the summaries and the provenance of the run
    placement_0000.msh, ...  for the placements asked for (``msh``): the same
                             quantities over the whole mesh, one view each
    statistics.msh           mean and population standard deviation of |E|
                             over all placements
    summary.csv              one row per placement and tissue, the columns of
                             ``SUMMARY_COLUMNS``
    summary.json             the same, nested per placement, with the
                             provenance of the run

Views are named after the field they hold: "|E| (element field)" for the
field constant per tetrahedron, "|E| (HPR recovered)" for a recovered one.
Every .msh holds the head's tetrahedra with the node and element numbers of
the file it was read from, so each view sits on the original elements.  The
percentiles are volume-weighted: p99 is the smallest |E| such that |E| <= p99
in at least 99 % of the tissue's volume.

Files appear complete or not at all, also when the disk fills: each is
written under a partial name of its own, checked (gmsh reports no write
error, so a .msh must end in its last section's end tag), flushed to the
disk and only then renamed.  The CSV grows by whole rows per placement and
the store by whole placements, so a run stopped half-way keeps what it
finished, and a placement is in the summaries with its rows or not at all.
A writer locks its folder until it is closed: a second writer into the
same folder is refused.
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

from .._util.checks import is_int
from .._util.files import PARTIAL_MARK, lock_folder, partial_name, replaced, signals_deferred
from ..model.head import HeadModel
from ..model.units import mm_per_unit
from .msh import (
    add_head,
    check_view_numbers,
    checked_field_data,
    gmsh_model,
    write_fields_file,
    write_mesh,
    write_options,
)
from .store import STORE_FILE, ResultStore

__all__ = ["ResultWriter", "check_out_dir", "placement_columns", "weighted_percentiles", "json_safe",
           "msh_selection", "view_names", "FIELD_NAMES", "HANDLE_EVENT", "PLACEMENT_FILE", "RUN_FILES",
           "STATISTICS_FILE", "SUMMARY_COLUMNS"]

PLACEMENT_FILE = "placement_{:04d}.msh"
STATISTICS_FILE = "statistics.msh"
SUMMARY_CSV = "summary.csv"
SUMMARY_JSON = "summary.json"
PERCENTILES = (0.99, 0.999)
_MODEL = "coilfield_results"
PLACEMENT_COLUMNS = ["placement", "msh_file", "iterations", "rel_residual", "converged", "seconds", "events"]
TISSUE_COLUMNS = ["tissue_tag", "tissue", "max_magn", "p99_magn", "p999_magn"]

# What happened to a placement whose handle did not define the handle axis,
# as its summary's events column tells it.
HANDLE_EVENT = ("the handle lies (nearly) along the scalp normal or at the centre, so it does not define the "
                "handle axis: the handle direction is arbitrary")

# What E and |E| are, by the recovery that made them.
FIELD_NAMES = {"none": "element field", "spr": "SPR recovered", "hpr": "HPR recovered"}

# The columns of summary.csv, in order: first the placement's, then those
# the caller adds per placement (``extra``; the run command's are listed
# here), then the tissue's.  Units: V/m, mm (head coordinates), mm^3, s.
SUMMARY_COLUMNS = {
    "placement": "placement number, from 0 in the order of the positions",
    "msh_file": "its .msh file, empty when none was written",
    "iterations": "conjugate-gradient iterations of its solve",
    "rel_residual": "final relative residual ||r|| / ||b|| of its solve",
    "converged": "True when rel_residual met the tolerance",
    "seconds": "wall time of its block of placements divided by the block's width",
    "events": "what happened to it that the figures do not say (a solve that stopped early, a handle "
              "along the scalp normal), '; ' between events",
    "center_requested_mm": "the coil centre as the positions file gives it (run command)",
    "handle_angle_deg": "the handle angle as the positions file gives it (run command)",
    "handle_point_mm": "the handle point as the positions file gives it (run command)",
    "distance_mm": "the coil's distance from the scalp (run command)",
    "scalp_point_mm": "the scalp point closest to the requested centre (run command)",
    "coil_center_mm": "the coil's centre, the origin of its frame: the scalp point lifted by the distance along "
                      "the scalp's outward normal (run command)",
    "handle_degenerate": "True when the handle lay along the scalp normal and a fixed axis stood in for it "
                         "(run command)",
    "didt": "dI/dt the placement was solved with, A/s: its row's in the positions file's didt column, else "
            "the run's",
    "roi_mean_magn": "per ROI (--roi; a list in the order of the ROIs) the volume mean of |E|, V/m",
    "roi_max_magn": "per ROI the largest |E| of its tetrahedra, V/m",
    "roi_mean_normal": "per ROI (with --direction) the volume mean of E . n, the signed component along the "
                       "direction n (positive along n), V/m",
    "roi_max_normal": "per ROI (with --direction) the largest |E . n|, V/m",
    "roi_mean_tangential": "per ROI (with --direction) the volume mean of |E - (E . n) n|, V/m",
    "roi_max_tangential": "per ROI (with --direction) the largest |E - (E . n) n|, V/m",
    "point_magn": "per point (--points; a list in the order of the points file) |E| of the tetrahedron that "
                  "holds it, V/m (its E is in summary.json and the store only)",
    "focality_max_magn": "(--focality) the largest |E| of the focality region (default the brain), V/m",
    "focality_volume_mm3": "(--focality) the region's volume where |E| is at least half focality_max_magn, mm^3",
    "focality_area_mm2": "(--focality) the area of the region's boundary (the brain surface) where the "
                         "tetrahedron under it has |E| of at least half focality_max_magn, mm^2",
    "tissue_tag": "the tissue's physical tag",
    "tissue": "the tissue's name",
    "max_magn": "largest |E| in the tissue, V/m",
    "p99_magn": "99th volume percentile of |E| in the tissue, V/m",
    "p999_magn": "99.9th volume percentile of |E| in the tissue, V/m",
    "volume_above_mm3": "volume of the tissue where |E| exceeds the threshold, mm^3 (with a threshold only)",
}


def view_names(recovery: str) -> dict:
    """The .msh view of each stored quantity, named after the field it holds."""
    field = FIELD_NAMES[recovery]
    return {"magn": f"|E| ({field})", "E": f"E ({field})", "potential": "potential"}


def msh_selection(value) -> frozenset | None:
    """The placements whose .msh files are written: None for "all", an
    empty set for "none", else the given placement numbers (a sequence of
    ints, or text such as "0,5,17")."""
    if isinstance(value, str):
        text = value.strip().lower()
        if text in ("all", "none"):
            return None if text == "all" else frozenset()
        parts = [p.strip() for p in text.split(",")]
        if not all(p.isascii() and p.isdigit() for p in parts):
            raise ValueError(f"msh must be all, none or placement numbers such as 0,5,17; got {value!r}")
        return frozenset(int(p) for p in parts)
    numbers = list(value)
    if not all(is_int(p) and p >= 0 for p in numbers):
        raise ValueError(f"msh must be all, none or placement numbers >= 0, got {value!r}")
    return frozenset(int(p) for p in numbers)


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

    head        the HeadModel the fields belong to (tetrahedra in its order)
    threshold   optional |E| in V/m; the summary then gives the volume above it
    binary      binary .msh files (default; ASCII keeps 16 significant digits)
    units       length unit of the coordinates written to .msh, "mm" or "m"
    overwrite   replace the results of an earlier run in ``out_dir`` (every
                file of ``RUN_FILES``, pictures included), which are refused
                otherwise
    fields      what the results store keeps per placement: "magn" (|E|),
                "E", "potential" (see ``store.ResultStore``); the .msh files
                hold the same quantities, over the whole mesh
    tissues     tags or names of the tissues the store keeps (None: all)
    dtype       "float32" or "float16", the store's precision
    msh         placement .msh files: "all", "none" (default) or the
                placement numbers to write; statistics.msh is always written
    recovery    which field E and |E| are: "none" (the element field),
                "spr" or "hpr" (recovered fields); it names the views
    provenance  what the run was made from (a JSON-able mapping), recorded
                in summary.json and the store

    ``pictures``, None until set, is a JSON-able record of the pictures drawn
    with the results (their files and colour scales, see
    ``coilfield.viz.run_pictures``) that summary.json then holds.

    Use as a context manager, or call ``close()``: it writes the statistics
    and summary.json, completes the store and releases the folder.
    Raises OSError (ENOSPC) when a file could not be written completely; the
    files already written stay complete.
    """

    # Name of a placement's .msh file, formatted with its number.
    placement_file = PLACEMENT_FILE

    def __init__(self, out_dir, head: HeadModel, threshold: float | None = None, binary: bool = True,
                 units: str = "mm", overwrite: bool = False, *, fields=("magn",), tissues=None,
                 dtype: str = "float32", msh="none", recovery: str = "none", provenance: Mapping | None = None):
        if not isinstance(head, HeadModel):
            raise ValueError(f"head must be a HeadModel, got {type(head).__name__}")
        if threshold is not None:
            threshold = float(threshold)
            if not math.isfinite(threshold) or threshold < 0:
                raise ValueError(f"threshold must be finite and >= 0 (V/m), got {threshold!r}")
        if recovery not in FIELD_NAMES:
            raise ValueError(f"recovery must be one of {', '.join(FIELD_NAMES)}, got {recovery!r}")
        scale = mm_per_unit(units)
        self.out_dir = os.fspath(out_dir)
        self.head = head
        self.threshold = threshold
        self.recovery = recovery
        self.views = view_names(recovery)
        self._msh = msh_selection(msh)
        self.provenance = json_safe(dict(provenance or {}))
        self.count = 0
        self.pictures = None
        self._closed = False

        vols = head.volumes()
        self._tissues = []  # per tissue: tag, name, its tetrahedra and their volumes
        for t in np.unique(head.tags):
            idx = np.nonzero(head.tags == t)[0]
            self._tissues.append((int(t), head.tissue_name(t), idx, vols[idx]))
        self._sum = np.zeros(len(head.tets))
        self._sumsq = np.zeros(len(head.tets))
        self._records = []
        self._extra_keys = None  # the extra columns of the first placement
        self._csv_extra = None   # those of them summary.csv holds
        self._binary = bool(binary)

        # Everything the writer holds (the folder's lock, the store, the CSV
        # and the mesh file every placement file starts from) goes on close.
        self._stack = ExitStack()
        try:
            self._prepare_dir(overwrite)
            self.store = ResultStore(os.path.join(self.out_dir, STORE_FILE), head, fields=fields, tissues=tissues,
                                     dtype=dtype, field=FIELD_NAMES[recovery], provenance=self.provenance)
            self._stack.callback(lambda: self.store.close(complete=False))
            if "potential" in self.store.fields and self._msh != frozenset():
                check_view_numbers(head.node_tags, "node")
            self._mesh_file = partial_name(os.path.join(self.out_dir, "mesh.msh"), ".msh")
            self._stack.callback(_remove, self._mesh_file)
            # gmsh writes the mesh once; the fields are appended to copies of
            # it, so the writer holds no gmsh state between placements.
            with gmsh_model(_MODEL, write_options(binary)) as gmsh:
                add_head(gmsh, head, scale)
                write_mesh(gmsh, self._mesh_file)
            self._csv_file = None  # opened with the first rows
            self._csv_size = 0
        except BaseException:
            self._stack.close()
            raise

    @property
    def fields(self) -> tuple:
        """The quantities kept per placement."""
        return self.store.fields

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
              potential=None, extra: Mapping | None = None, events: Sequence[str] = ()) -> str | None:
        """Write one placement's field and its summary rows; returns the path
        of its .msh file, or None when ``msh`` leaves it out.

        e          (n_tet, 3) E in V/m, in the head's element order
        magn       (n_tet,) |E| in V/m
        potential  (n_node,) potential in V, in the head's node order; needed
                   when the store keeps it, else optional
        extra      optional placement columns (numbers, strings, short
                   vectors, or arrays, which only summary.json and the store
                   hold), the same keys for every placement
        events     what happened to this placement that its figures do not
                   say (e.g. why a solve stopped), one sentence each
        """
        if self._closed:
            raise ValueError("the result writer is closed")
        n_tet = len(self.head.tets)
        magn = np.asarray(magn)
        if np.shape(e) != (n_tet, 3) or magn.shape != (n_tet,):
            raise ValueError(f"e must have shape ({n_tet}, 3) and magn ({n_tet},), one row per tetrahedron; "
                             f"got {np.shape(e)} and {magn.shape}")
        if "potential" in self.fields and potential is None:
            raise ValueError("the results keep the potential: give each placement's potential")
        given = {"E": e, "magn": magn, "potential": potential}
        wanted = {self.views[k]: given[k] for k in self.fields}
        ed, nd = checked_field_data(self.head, {k: v for k, v in wanted.items() if k != self.views["potential"]},
                                 {k: v for k, v in wanted.items() if k == self.views["potential"]})
        extra = {k: v.tolist() if isinstance(v, np.ndarray) else v for k, v in dict(extra or {}).items()}
        if self._extra_keys is None:
            self._extra_keys = list(extra)
            self._csv_extra = [k for k, v in extra.items() if np.ndim(v) <= 1]
        elif list(extra) != self._extra_keys:
            raise ValueError(f"extra must have the keys {self._extra_keys} of the first placement, got {list(extra)}")

        p = self.count
        name = self.placement_file.format(p) if self._msh is None or p in self._msh else None
        m64 = magn.astype(np.float64)
        tissues = self._tissue_summary(magn)
        record = {"placement": p, "msh_file": name, "iterations": int(iterations),
                  "rel_residual": float(rel_residual), "converged": bool(converged),
                  "seconds": round(float(seconds), 6),  # a timer's microseconds
                  "events": [str(x) for x in events], **extra, "tissues": tissues}
        stored = self.store.converted(given)  # refuses what the store cannot hold, before anything is written
        path = None if name is None else os.path.join(self.out_dir, name)
        rows = [] if p else [PLACEMENT_COLUMNS + self._csv_extra + TISSUE_COLUMNS
                             + (["volume_above_mm3"] if self.threshold is not None else [])]
        rows += [[_csv_cell(record[k]) for k in PLACEMENT_COLUMNS + self._csv_extra]
                 + [_csv_cell(v) for v in t.values()] for t in tissues]
        # A placement is in the results (its .msh, its summary rows and the
        # store) or not at all: an error rolls back, a signal waits.
        with signals_deferred():
            if path is not None:
                write_fields_file(path, self._mesh_file, self.head, ed, nd, self._binary)
            csv_size = self._csv_size
            try:
                self._append_csv(rows)
                self.store.append(stored,
                                  {k: _store_cell(record[k]) for k in PLACEMENT_COLUMNS[1:] + self._extra_keys},
                                  {k: [t[k] for t in tissues] for k in tissues[0] if k not in ("tissue_tag", "tissue")})
            except BaseException:
                self._cut_csv(csv_size)
                if path is not None:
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
        if self._csv_file is None:
            # Unbuffered, so that a row the disk had no room for can be cut off again.
            self._csv_file = self._stack.enter_context(open(os.path.join(self.out_dir, SUMMARY_CSV), "wb",
                                                            buffering=0))
        try:
            while data:
                data = data[self._csv_file.write(data):]
        except BaseException:
            self._cut_csv(self._csv_size)
            raise
        self._csv_size = self._csv_file.tell()

    def _cut_csv(self, size: int) -> None:
        """Cut summary.csv back to its first ``size`` bytes."""
        if self._csv_file is not None:
            self._csv_file.truncate(size)
            self._csv_file.seek(size)
            self._csv_size = size

    def write_block(self, results: Sequence, placement=None, extras=None) -> list:
        """Write ``Simulation`` results (``PlacementResult`` s, such as a block
        of ``Simulation.blocks``) in order, as the run command does, and
        return the .msh paths (None where ``msh`` leaves one out).

        Each placement's field is ``PlacementResult.field`` (the recovered
        field when the simulation recovers one, else the element field), its
        potential is written when it carries one, and with ``placement``
        (the ``Placement`` the coils were placed by, numbered as this writer
        counts) the summary holds its ``placement_columns``.  A solve that
        stopped short of its tolerance and a degenerate handle are events of
        the placement, and its dI/dt (``PlacementResult.didt``) is its
        ``didt`` column.  ``extras`` adds columns per placement.
        """
        from ..solve.simulation import stop_event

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
            events = [HANDLE_EVENT] if columns.get("handle_degenerate") else []
            events += [] if r.converged else [stop_event(r)]
            e, magn = r.field
            paths.append(self.write(e, magn, iterations=r.iterations, rel_residual=r.rel_residual,
                                    seconds=r.seconds, converged=r.converged, potential=r.potential,
                                    extra={**columns, "didt": r.didt, **dict(extra or {})}, events=events))
        return paths

    def _tissue_summary(self, magn: np.ndarray) -> list:
        out = []
        for tag, name, idx, vol in self._tissues:
            values = magn[idx]
            p99, p999 = weighted_percentiles(values, vol)
            row = {"tissue_tag": tag, "tissue": name, "max_magn": _shortest(values.max()),
                   "p99_magn": _shortest(p99), "p999_magn": _shortest(p999)}
            if self.threshold is not None:
                # compared in float64 (a NumPy float64 is not demoted to the field's float32)
                row["volume_above_mm3"] = float(vol[values > np.float64(self.threshold)].sum())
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
        complete the results store, then release the files and the
        folder.  ``complete`` False marks a run that stopped early."""
        if self._closed:
            return
        self._closed = True
        with self._stack:
            stats, failure = None, None
            try:
                if self._csv_file is not None:
                    os.fsync(self._csv_file.fileno())
                if self.count:
                    mean, std = self.statistics()
                    write_fields_file(os.path.join(self.out_dir, STATISTICS_FILE), self._mesh_file, self.head,
                                      {f"mean {self.views['magn']}": mean[:, None],
                                       f"std {self.views['magn']}": std[:, None]}, {}, self._binary)
                    stats = {"file": STATISTICS_FILE, "placements": self.count}
                self.store.close(complete=complete, statistics=(mean, std) if self.count else None)
            except OSError as exc:
                # A full disk: the summary still says what was written, if it fits.
                failure = exc
            doc = {
                "complete": bool(complete) and failure is None,
                "field": FIELD_NAMES[self.recovery],
                "store": {"file": STORE_FILE, "fields": list(self.fields), "dtype": self.store.dtype.name,
                          "tetrahedra": len(self.store.elements)},
                "mesh": {"nodes": len(self.head.nodes), "tets": len(self.head.tets),
                         "tissues": {str(t): n for t, n, _, _ in self._tissues}},
                "units": {"magn": "V/m", "length": "mm", "volume": "mm^3", "seconds": "s"},
                "percentiles": "volume-weighted",
                "threshold": self.threshold,
                "statistics": stats,
                **({} if self.pictures is None else {"pictures": self.pictures}),
                "provenance": self.provenance,
                "placements": self._records,
            }
            with replaced(os.path.join(self.out_dir, SUMMARY_JSON)) as partial, \
                    open(partial, "w", encoding="utf-8") as fh:
                json.dump(json_safe(doc), fh, indent=1, allow_nan=False)
                fh.write("\n")
            if failure is not None:
                raise failure


def _shortest(value) -> float:
    """A value of the field as the shortest decimal that reads back as the
    same value in the field's precision: a float32 |E| keeps float32's digits."""
    if isinstance(value, np.floating) and value.dtype.itemsize < 8:
        return float(str(value))
    return float(value)


def _csv_cell(value):
    """A summary value as CSV text: floats with the digits that tell them apart
    (Python's shortest round-trip form), vectors as [x, y, z], no value as
    an empty cell."""
    if value is None:
        return ""
    if isinstance(value, (list, tuple)):
        return "[" + ", ".join(str(_csv_cell(v)) for v in value) + "]" if value and not isinstance(value[0], str) \
            else "; ".join(value)
    if isinstance(value, np.generic):
        value = value.item()
    return repr(value) if isinstance(value, float) else value


def _store_cell(value):
    """A summary value as the store keeps it: text for lists of sentences
    and missing files, arrays otherwise."""
    if value is None:
        return ""
    if isinstance(value, list) and all(isinstance(v, str) for v in value):
        return "; ".join(value)
    return value


# Every file a run writes into its folder: the writer's, and the pictures of
# the run command (NAME_section.png, NAME_surface.png and NAME_coil.png).
RUN_FILES = (STORE_FILE, PLACEMENT_FILE.replace("{:04d}", "*"), "placement_*_section.png",
             "placement_*_surface.png", "placement_*_coil.png", STATISTICS_FILE, "statistics_*_section.png",
             "statistics_*_surface.png", SUMMARY_CSV, SUMMARY_JSON)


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
    """The summary columns of placement ``p`` of a ``Placement``: what was
    asked for (the requested centre, the handle as an angle or a point, the
    distance; when the placement holds them), where the coil went (the scalp
    point under it, its centre, the 4 x 4 coil frame; lengths in mm in head
    coordinates) and whether its handle was degenerate."""
    T = placement.transforms[p]
    columns = {}
    if placement.centers is not None:
        d = float(placement.distances[p])
        columns["center_requested_mm"] = placement.centers[p]
        if placement.angles_deg is not None:
            columns["handle_angle_deg"] = float(placement.angles_deg[p])
        else:
            columns["handle_point_mm"] = placement.handles[p]
        # The coil origin sits the distance along the outward normal, -z, from the scalp point.
        columns.update(distance_mm=d, scalp_point_mm=T[:3, 3] + d * T[:3, 2])
    return {**columns, "coil_center_mm": T[:3, 3], "handle_degenerate": bool(placement.degenerate[p]),
            "transform": T}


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
