"""The results store of a run: one HDF5 file that holds the head model once
and, per placement, the fields asked for, with the summaries and the run's
provenance.

Layout (every HDF5 tool reads it; ``read_results`` gives it back as NumPy
arrays and a ``HeadModel``):

    /                      attributes: format, format_version, complete,
                           placements, field (which field E and |E| are),
                           provenance (JSON text)
    /mesh/nodes            (n, 3) float64 node coordinates, mm
    /mesh/tets             (m, 4) int32 node indices
    /mesh/tags             (m,) int32 tissue tags
    /mesh/node_tags        (n,) int64 node numbers of the input mesh file
    /mesh/element_tags     (m,) int64 element numbers of the input mesh file
    /mesh/tissue_tags, /mesh/tissue_names, /mesh/conductivity
                           per tissue: tag, name and S/m
    /fields/elements       (k,) int64 the stored tetrahedra (rows of /mesh/tets)
    /fields/nodes          (j,) int64 the nodes they use (rows of /mesh/nodes)
    /fields/magn           (P, k) |E| in V/m              } those asked for,
    /fields/E              (P, k, 3) E in V/m             } float32 or
    /fields/potential      (P, j) potential in V          } float16
    /placements/<column>   (P, ...) one entry per placement: the solver's
                           figures, the placement's own columns (its dI/dt
                           among them) and the analyses' results, e.g.
                           roi_mean_magn (P, ROIs), point_E (P, points, 3)
    /summary/<column>      (P, t) per placement and tissue (max, percentiles,
                           volume above the threshold)
    /summary/tissue_tag, /summary/tissue_name
                           (t,) the tissues of the summary's columns
    /statistics/mean_magn, /statistics/std_magn
                           (m,) float64 over all placements, every tetrahedron

Each field is chunked one placement per chunk and compressed (deflate after
byte shuffling, filters every HDF5 installation has), so reading one
placement reads one chunk.  The chunks are encoded on a worker thread (zlib
works without the interpreter lock), beside the solves of the next
placements, and written in order as raw chunks; at most ``PENDING_BYTES``
of fields wait for it.  The file is written under a hidden partial name and
renamed into place when the writer closes; a run that stopped early is
marked ``complete`` false and keeps the placements it finished: the
``placements`` attribute counts those whose fields are all on disk.
"""

from __future__ import annotations

import json
import os
import zlib
from collections import deque
from concurrent.futures import ThreadPoolExecutor
from contextlib import ExitStack
from dataclasses import dataclass
from typing import Mapping

import numpy as np

from .._util.files import replaced
from ..model.head import HeadModel
from ..model.tissues import tissue_tags

__all__ = ["FIELDS", "DTYPES", "STORE_FILE", "ResultStore", "StoredResults", "read_results"]

STORE_FILE = "results.h5"
FORMAT = "coilfield results"
FORMAT_VERSION = 1
# Per-placement quantities a store can hold, by option name.
FIELDS = ("magn", "E", "potential")
DTYPES = ("float32", "float16")
# Deflate level: the fields are noisy floats, which higher levels shrink by
# little more at several times the cost.
_DEFLATE = 1
# Most bytes of fields that wait to be encoded: a block of eight placements
# of |E| at a million tetrahedra.
PENDING_BYTES = 32 << 20
# Placements whose columns are written together (one chunk of each column):
# a block of the solver.
COLUMN_ROWS = 8
_FLOAT16_MAX = float(np.finfo(np.float16).max)


def _h5py():
    import h5py

    return h5py


class _GuardedFile:
    """The store's file as HDF5 writes it (through h5py's file-object
    driver): a write the disk refuses (a full disk, a file size limit) is
    kept in ``error`` and skipped, never reported to HDF5, whose library
    does not survive a failed write (it crashes when it later closes the
    file).  The store raises the kept error itself; the file is then
    incomplete and goes."""

    def __init__(self, path: str):
        self.path = path
        self.error = None
        self._fh = open(path, "w+b", buffering=0)

    def write(self, data) -> int:
        view = memoryview(data).cast("B")
        if self.error is None:
            try:
                done = 0
                while done < len(view):
                    done += self._fh.write(view[done:])
            except OSError as exc:
                self.error = exc
        return len(view)

    def truncate(self, size=None) -> int:
        if self.error is None:
            try:
                return self._fh.truncate(size)
            except OSError as exc:
                self.error = exc
        return self._fh.tell() if size is None else size

    def read(self, size: int = -1) -> bytes:
        return self._fh.read(size)

    def readinto(self, buffer) -> int:
        return self._fh.readinto(buffer)

    def seek(self, offset: int, whence: int = 0) -> int:
        return self._fh.seek(offset, whence)

    def tell(self) -> int:
        return self._fh.tell()

    def flush(self) -> None:
        pass  # unbuffered: every write has gone to the operating system

    def close(self) -> None:
        self._fh.close()

    def check(self, name: str) -> None:
        """Raise the write error the disk gave, if any, naming the file ``name``."""
        if self.error is not None:
            exc = self.error
            raise OSError(exc.errno, f"the results store could not be written ({exc.strerror})", name)


def _checked_fields(fields) -> tuple:
    fields = tuple(fields)
    unknown = [f for f in fields if f not in FIELDS]
    if unknown or not fields or len(set(fields)) != len(fields):
        raise ValueError(f"fields must be distinct names among {', '.join(FIELDS)}, got {list(fields)}")
    return tuple(f for f in FIELDS if f in fields)


class ResultStore:
    """Writes the placements of a run, one at a time, to one HDF5 file.

    path        the file to write (complete when ``close`` returns)
    head        the HeadModel the fields belong to
    fields      which of "magn" (|E|), "E" and "potential" each placement keeps
    tissues     tags or names of the tissues whose tetrahedra are kept (the
                potential at their nodes); None keeps every tissue
    dtype       "float32" (the solver's output precision: kept bit for bit)
                or "float16" (about 3 significant digits, half the size)
    field       what E and |E| are, recorded in the file (e.g. "element field")
    provenance  a JSON-able mapping recorded with the results
    """

    def __init__(self, path, head: HeadModel, fields=("magn",), tissues=None, dtype: str = "float32",
                 field: str = "element field", provenance: Mapping | None = None):
        if not isinstance(head, HeadModel):
            raise ValueError(f"head must be a HeadModel, got {type(head).__name__}")
        self.fields = _checked_fields(fields)
        if dtype not in DTYPES:
            raise ValueError(f"dtype must be one of {', '.join(DTYPES)}, got {dtype!r}")
        self.dtype = np.dtype(dtype)
        self.head = head
        keep = True if tissues is None else np.isin(head.tags, tissue_tags(head, tissues))
        self.elements = np.flatnonzero(np.broadcast_to(keep, head.tags.shape))
        self.nodes = np.unique(head.tets[self.elements])
        self.count = 0     # placements appended
        self.written = 0   # placements whose fields and columns are all on disk
        self._pending = deque()  # (dataset, placement, raw bytes, future of the encoded chunk)
        self._chunks_done = 0    # placements whose chunks are written
        self._rows_done = 0      # placements whose columns are written
        self._rows = []          # (columns, tissue rows) of the placements after those
        self._keys = set()       # the columns of the first placement
        h5py = _h5py()
        self.path = os.fspath(path)
        self._stack = ExitStack()
        try:
            self._encoder = self._stack.enter_context(
                ThreadPoolExecutor(1, thread_name_prefix="coilfield-store"))
            partial = self._stack.enter_context(replaced(path))
            self._io = _GuardedFile(partial)
            self._stack.callback(self._io.close)
            self._file = f = self._stack.enter_context(h5py.File(self._io, "w", track_order=True))
            f.attrs.update(format=FORMAT, format_version=FORMAT_VERSION, complete=False, placements=0,
                           field=str(field), provenance=json.dumps(dict(provenance or {}), allow_nan=False))
            _write_mesh(f.create_group("mesh"), head)
            g = f.create_group("fields")
            g.create_dataset("elements", data=self.elements)
            g.create_dataset("nodes", data=self.nodes)
            k, j = len(self.elements), len(self.nodes)
            shapes = {"magn": (k,), "E": (k, 3), "potential": (j,)}
            self._data = {name: _growing(g, name, shapes[name], self.dtype) for name in self.fields}
            self._placements = f.create_group("placements")
            self._summary = f.create_group("summary")
            tissues = np.unique(head.tags)
            self._summary.create_dataset("tissue_tag", data=tissues.astype(np.int64))
            self._summary.create_dataset("tissue_name", data=[head.tissue_name(t) for t in tissues],
                                         dtype=h5py.string_dtype())
            f.flush()
            self._io.check(self.path)
        except BaseException as exc:
            self._abandon(exc)
            raise

    def converted(self, values: Mapping) -> dict:
        """The stored fields of one placement, as the store keeps them, from
        ``values``: "magn" (n_tet,), "E" (n_tet, 3), "potential" (n_node,)
        over the whole head, in its element and node order.  Refuses a field
        the store keeps but ``values`` lacks, and values beyond float16's
        range when the store is float16."""
        rows = {}
        for name in self.fields:
            if values.get(name) is None:
                raise ValueError(f"the store keeps {name!r} but this placement has none")
            sel = self.nodes if name == "potential" else self.elements
            data = np.asarray(values[name])[sel]
            if self.dtype == np.float16 and np.nanmax(np.abs(data), initial=0.0) > _FLOAT16_MAX:
                raise ValueError(f"placement {self.count}: {name} exceeds the float16 range "
                                 f"(|value| up to {np.nanmax(np.abs(data)):.4g}); store it as float32")
            rows[name] = data.astype(self.dtype)
        return rows

    def append(self, rows: Mapping, columns: Mapping, tissue_rows: Mapping | None = None) -> None:
        """Store one placement.

        rows         its fields, as ``converted`` gives them
        columns      per-placement entries: numbers, flags, strings or
                     fixed-shape arrays, the same keys for every placement
        tissue_rows  column -> (t,) values per tissue (the summary)
        """
        if self.count and set(columns) != self._keys:
            raise ValueError(f"placement columns must be {sorted(self._keys)} as for the first placement, "
                             f"got {sorted(columns)}")
        self._keys = set(columns)
        p = self.count
        self._rows.append((dict(columns), dict(tissue_rows or {})))
        if len(self._rows) == COLUMN_ROWS:
            self._write_rows()
        for name, data in rows.items():
            ds = self._data[name]
            ds.resize(p + 1, axis=0)
            self._pending.append((ds, p, data.nbytes, self._encoder.submit(_encoded_chunk, data)))
        self.count = p + 1
        self._write_chunks(PENDING_BYTES)
        self._io.check(self.path)

    def read(self, name: str, placement: int) -> np.ndarray:
        """One appended placement's field ``name`` as stored, read back while
        the store is being written (the chunks still being encoded are
        written first): (k,) |E|, (k, 3) E over ``elements``, or (j,)
        potential over ``nodes``."""
        if self._file is None:
            raise ValueError("the store is closed; read it with read_results")
        if name not in self.fields:
            raise ValueError(f"the store holds {', '.join(self.fields)}, not {name!r}")
        if not isinstance(placement, (int, np.integer)) or not 0 <= placement < self.count:
            raise ValueError(f"placement must be an index below {self.count}, got {placement!r}")
        if placement >= self._chunks_done:
            self._write_chunks(0)
        return self._data[name][int(placement)]

    def _write_chunks(self, keep_bytes: int) -> None:
        """Write the encoded chunks in order: those ready, and those waited
        for until no more than ``keep_bytes`` of fields are pending."""
        pending = sum(item[2] for item in self._pending)
        wrote = False
        while self._pending and (pending > keep_bytes or self._pending[0][3].done()):
            ds, p, nbytes, future = self._pending.popleft()
            ds.id.write_direct_chunk((p,) + (0,) * (ds.ndim - 1), future.result())
            pending -= nbytes
            wrote = True
        if wrote:
            self._chunks_done = self.count if not self._pending else self._pending[0][1]
            self._mark_written()

    def _write_rows(self) -> None:
        """Write the buffered placements' columns, one slice per column."""
        if not self._rows:
            return
        _extend_columns(self._placements, [r[0] for r in self._rows], self._rows_done)
        _extend_columns(self._summary, [r[1] for r in self._rows], self._rows_done)
        self._rows_done += len(self._rows)
        self._rows = []
        self._mark_written()

    def _mark_written(self) -> None:
        self.written = min(self._chunks_done, self._rows_done)
        self._file.attrs["placements"] = self.written
        self._file.flush()

    def close(self, complete: bool = True, statistics=None) -> None:
        """Finish the file: the |E| statistics (mean, std per tetrahedron,
        if given) and whether every placement was written.  When the disk
        refuses any of it, the file goes and OSError is raised."""
        if self._file is None:
            return
        try:
            self._write_rows()
            self._write_chunks(0)
            if statistics is not None:
                g = self._file.create_group("statistics")
                g.create_dataset("mean_magn", data=statistics[0])
                g.create_dataset("std_magn", data=statistics[1])
            self._file.attrs["complete"] = bool(complete)
            self._file.close()  # the last of the metadata reach the disk here
            self._io.check(self.path)
        except BaseException as exc:
            self._abandon(exc)
            raise
        finally:
            self._file = None
        self._stack.close()

    def _abandon(self, exc: BaseException) -> None:
        """Release everything after ``exc``: the partial file is removed."""
        self._stack.__exit__(type(exc), exc, exc.__traceback__)


def _encoded_chunk(data: np.ndarray) -> bytes:
    """One placement's chunk as HDF5's shuffle and deflate filters encode it:
    byte k of every value together, for k = 0 .. itemsize - 1, then a zlib
    stream."""
    size = data.dtype.itemsize
    return zlib.compress(np.ascontiguousarray(data).view(np.uint8).reshape(-1, size).T.tobytes(), _DEFLATE)


def _growing(group, name: str, row_shape: tuple, dtype) -> "object":
    """A dataset of placements along its first axis, one placement per chunk."""
    return group.create_dataset(name, shape=(0, *row_shape), maxshape=(None, *row_shape), dtype=dtype,
                                chunks=(1, *row_shape) if row_shape[0] else None,
                                compression="gzip", compression_opts=_DEFLATE, shuffle=True)


def _column_array(value) -> np.ndarray:
    arr = np.asarray(value)
    if arr.dtype.kind in "USO":
        return np.array([str(v) for v in np.ravel(arr)], dtype=_h5py().string_dtype()).reshape(arr.shape)
    return arr


def _extend_columns(group, rows: list, start: int) -> None:
    """Rows start, start + 1, ... of one growing dataset per column (created
    at the first rows, with a chunk of ``COLUMN_ROWS`` rows)."""
    for key in rows[0]:
        values = _column_array(np.stack([np.asarray(row[key]) for row in rows]))
        if start == 0:
            group.create_dataset(key, shape=(0, *values.shape[1:]), maxshape=(None, *values.shape[1:]),
                                 dtype=values.dtype, chunks=(COLUMN_ROWS, *values.shape[1:]))
        ds = group[key]
        if values.dtype.kind != "O" and not np.can_cast(values.dtype, ds.dtype, "same_kind"):
            raise ValueError(f"placement column {key!r} holds {values.dtype} values where the first placements "
                             f"held {ds.dtype}")
        ds.resize(start + len(rows), axis=0)
        ds[start:] = values


def _write_mesh(g, head: HeadModel) -> None:
    for name in ("nodes", "tets", "tags", "node_tags", "element_tags"):
        g.create_dataset(name, data=getattr(head, name), compression="gzip", compression_opts=_DEFLATE,
                         shuffle=True)
    tags = np.unique(head.tags)
    g.create_dataset("tissue_tags", data=tags.astype(np.int64))
    g.create_dataset("tissue_names", data=[head.names.get(int(t), "") for t in tags], dtype=_h5py().string_dtype())
    if head.conductivity:
        g.create_dataset("conductivity", data=[head.conductivity[int(t)] for t in tags])
    if head.center is not None:
        g.attrs["center"] = head.center


@dataclass(frozen=True, eq=False)
class StoredResults:
    """A results store, read back (``read_results``).

    path        the HDF5 file
    head        the HeadModel of the run (nodes, tetrahedra, tissues, file numbers)
    fields      the per-placement fields it holds ("magn", "E", "potential")
    field       what E and |E| are (element or recovered field)
    elements    (k,) the stored tetrahedra, indices into ``head.tets``
    nodes       (j,) the nodes the stored potential covers, indices into ``head.nodes``
    placements  per-placement columns, name -> (P, ...) array
    summary     per placement and tissue, name -> (P, t) array, and the
                tissues as "tissue_tag" and "tissue_name" (t,)
    count       number of placements stored
    provenance  what the run was made from and with (a dict)
    complete    whether the run wrote every placement
    """

    path: str
    head: HeadModel
    fields: tuple
    field: str
    elements: np.ndarray
    nodes: np.ndarray
    placements: dict
    summary: dict
    provenance: dict
    complete: bool
    count: int

    def __len__(self) -> int:
        return self.count

    def __repr__(self) -> str:
        n = len(self)
        return (f"StoredResults({self.path!r}, {n} placement{'' if n == 1 else 's'}, fields {', '.join(self.fields)}, "
                f"{len(self.elements):,} of {len(self.head.tets):,} tetrahedra, {self.field})")

    def read(self, name: str, placement: int) -> np.ndarray:
        """One placement's stored field ``name``, as stored (float32 or
        float16): (k,) |E|, (k, 3) E over ``elements``, or (j,) potential
        over ``nodes``."""
        if name not in self.fields:
            raise ValueError(f"the store holds {', '.join(self.fields)}, not {name!r}")
        n = len(self)
        if not isinstance(placement, (int, np.integer)) or not -n <= placement < n:
            raise ValueError(f"placement must be an index below {n}, got {placement!r}")
        with _h5py().File(self.path, "r") as f:
            return f["fields"][name][int(placement)]

    def statistics(self) -> tuple[np.ndarray, np.ndarray]:
        """Mean and population standard deviation of |E| per tetrahedron over the placements."""
        with _h5py().File(self.path, "r") as f:
            if "statistics" not in f:
                raise ValueError(f"{self.path} holds no statistics (no placement was written)")
            return f["statistics"]["mean_magn"][()], f["statistics"]["std_magn"][()]


def _text(value) -> str:
    return value.decode() if isinstance(value, bytes) else str(value)


def read_results(path) -> StoredResults:
    """Read a results store: a run's output directory or its ``results.h5``.
    Fields stay on disk until ``StoredResults.read`` asks for a placement."""
    path = os.fspath(path)
    if os.path.isdir(path):
        path = os.path.join(path, STORE_FILE)
    if not os.path.isfile(path):
        raise ValueError(f"{path}: no such results store")
    h5py = _h5py()
    try:
        f = h5py.File(path, "r")
    except OSError as exc:
        raise ValueError(f"{path}: not an HDF5 file ({exc})") from None
    with f:
        if _text(f.attrs.get("format", "")) != FORMAT:
            raise ValueError(f"{path}: not a coilfield results store")
        m = f["mesh"]
        tags = m["tissue_tags"][()]
        names = {int(t): _text(n) for t, n in zip(tags, m["tissue_names"][()]) if _text(n)}
        cond = {int(t): float(s) for t, s in zip(tags, m["conductivity"][()])} if "conductivity" in m else {}
        head = HeadModel(nodes=m["nodes"][()], tets=m["tets"][()], tags=m["tags"][()], conductivity=cond,
                         names=names, node_tags=m["node_tags"][()], element_tags=m["element_tags"][()],
                         center=m.attrs.get("center"))
        g = f["fields"]
        # A run stopped hard may have rows beyond the placements whose fields are on disk.
        count = int(f.attrs["placements"])
        return StoredResults(
            path=path, head=head, fields=tuple(n for n in FIELDS if n in g), field=_text(f.attrs["field"]),
            elements=g["elements"][()], nodes=g["nodes"][()],
            placements={k: _read_column(v, count) for k, v in f["placements"].items()},
            summary={k: _read_column(v, count if v.ndim == 2 else None) for k, v in f["summary"].items()},
            provenance=json.loads(_text(f.attrs["provenance"])),
            complete=bool(f.attrs["complete"]), count=count)


def _read_column(ds, rows: int | None = None) -> np.ndarray:
    """A dataset's values, its first ``rows`` rows if given."""
    ds = ds.asstr() if ds.dtype.kind == "O" else ds
    return ds[()] if rows is None else ds[:rows]
