"""The head model: a tetrahedral mesh with a tissue per element, the tissues'
names and conductivities, the skin surface, and the node and element numbers
of the file it came from.

Coordinates are in millimetres, conductivities in S/m; the tissue table and
the names that select a tissue are in ``coilfield.model.tissues``.
"""

from __future__ import annotations

import dataclasses
from dataclasses import dataclass, field

import numpy as np

from .._util.checks import index_array, is_int, real_array
from .geometry import tet_volumes
from .tissues import assign_conductivity, conductivity_value

__all__ = ["HeadModel"]


def _file_numbers(name: str, value, count: int) -> np.ndarray:
    """Positive, distinct int64 file numbers, one per item; None gives 1..count."""
    if value is None:
        return np.arange(1, count + 1, dtype=np.int64)
    arr = np.asarray(value)
    if arr.shape != (count,) or not np.issubdtype(arr.dtype, np.integer):
        raise ValueError(f"{name} must be {count} integers, got dtype {arr.dtype} and shape {arr.shape}")
    if count and (arr.min() < 1 or arr.max() > np.iinfo(np.int64).max):
        raise ValueError(f"{name} must be positive int64 numbers")
    arr = arr.astype(np.int64)
    if np.unique(arr).size != count:
        raise ValueError(f"{name} repeats a number")
    return arr


def _frozen(arr: np.ndarray) -> np.ndarray:
    """``arr`` as an array nobody can write to: ``arr`` itself when it is
    read-only down to the memory it owns, else a read-only copy (so that a
    caller's array is never frozen under them, and no writable array shares
    the model's memory)."""
    base = arr
    while isinstance(base, np.ndarray):
        if base.flags.writeable:
            break
        base = base.base
    else:
        if base is None:
            return arr
    out = arr.copy()
    out.setflags(write=False)
    return out


@dataclass(eq=False)
class HeadModel:
    """Conductor model on a tetrahedral mesh.

    nodes         (n, 3) float64, millimetres
    tets          (m, 4) int32 node indices (orientation arbitrary)
    tags          (m,) int32 tissue tag of each tetrahedron
    conductivity  dict tag -> S/m; either empty (not yet assigned) or
                  covering every tag that occurs in ``tags``
    skin          (k, 3) int32 triangles of the outer surface
    center        optional (3,) float64 reference centre, millimetres
    names         optional dict tag -> tissue name
    node_tags     (n,) int64 number of each node in the mesh file it came
                  from (default 1..n); positive and distinct
    element_tags  (m,) int64 number of each tetrahedron in that file
                  (default 1..m); positive and distinct

    Results in the model's node and element order go back onto the file's
    mesh through ``node_tags`` and ``element_tags``.

    The arrays are read-only (copies of the caller's where needed): what was
    checked and built on a model, a ``Simulation``'s mesh or its scalp, stays
    true of it.  A changed model is a new one (``dataclasses.replace``).
    """

    nodes: np.ndarray
    tets: np.ndarray
    tags: np.ndarray
    conductivity: dict = field(default_factory=dict)
    skin: np.ndarray = field(default_factory=lambda: np.zeros((0, 3), np.int32))
    center: np.ndarray | None = None
    names: dict = field(default_factory=dict)
    node_tags: np.ndarray | None = None
    element_tags: np.ndarray | None = None

    def __post_init__(self):
        nodes = real_array("nodes", self.nodes)
        if nodes.ndim != 2 or nodes.shape[1] != 3:
            raise ValueError(f"nodes must have shape (n, 3), got {nodes.shape}")
        if not np.all(np.isfinite(nodes)):
            raise ValueError("nodes contains non-finite coordinates")
        n = nodes.shape[0]
        tets = index_array("tets", self.tets, 4, n)
        if tets.shape[0] == 0:
            raise ValueError("tets is empty")
        s = np.sort(tets, axis=1)
        bad = np.nonzero(np.any(s[:, 1:] == s[:, :-1], axis=1))[0]
        if bad.size:
            raise ValueError(f"tets[{bad[0]}] repeats a node: {tets[bad[0]].tolist()}")
        tags = index_array("tags", self.tags, None, None)
        if tags.shape[0] != tets.shape[0]:
            raise ValueError(f"tags has {tags.shape[0]} entries but there are {tets.shape[0]} tets")
        skin = index_array("skin", self.skin, 3, n)
        cond = {}
        for k, v in dict(self.conductivity).items():
            if not is_int(k):
                raise ValueError(f"conductivity key {k!r} is not an integer tag")
            cond[int(k)] = conductivity_value(f"conductivity[{k}]", v)
        if cond:
            missing = sorted(set(np.unique(tags).tolist()) - set(cond))
            if missing:
                raise ValueError(f"conductivity has no value for tags {missing}")
        center = self.center
        if center is not None:
            center = np.array(center, dtype=np.float64)
            if center.shape != (3,) or not np.all(np.isfinite(center)):
                raise ValueError(f"center must be a finite 3-vector, got {self.center!r}")
        self.nodes, self.tets, self.tags, self.skin = (_frozen(a) for a in (nodes, tets, tags, skin))
        self.conductivity = cond
        self.center = center if center is None else _frozen(center)
        self.names = {int(k): str(v) for k, v in dict(self.names).items()}
        self.node_tags = _frozen(_file_numbers("node_tags", self.node_tags, n))
        self.element_tags = _frozen(_file_numbers("element_tags", self.element_tags, tets.shape[0]))

    def __setstate__(self, state):
        """An unpickled model's arrays are read-only like a new one's."""
        self.__dict__.update(state)
        for name in ("nodes", "tets", "tags", "skin", "center", "node_tags", "element_tags"):
            if getattr(self, name) is not None:
                setattr(self, name, _frozen(getattr(self, name)))

    def __repr__(self) -> str:
        tissues = ", ".join(
            f"{t} {self.tissue_name(t)!r}" + (f" {self.conductivity[t]:g} S/m" if t in self.conductivity else "")
            for t in np.unique(self.tags).tolist())
        return (f"HeadModel({len(self.nodes):,} nodes, {len(self.tets):,} tetrahedra, tissues {tissues}, "
                f"skin {len(self.skin):,} triangles)")

    def with_conductivity(self, overrides=None) -> "HeadModel":
        """A copy with conductivities set by tag or tissue name.

        Starts from this model's conductivities, or, if none are assigned,
        from ``DEFAULT_CONDUCTIVITY`` by tissue name; see
        ``assign_conductivity`` for ``overrides`` and the errors.
        """
        cond = assign_conductivity(self.tags, self.names, overrides, base=self.conductivity or None)
        return dataclasses.replace(self, conductivity=cond)

    def tissue_name(self, tag: int) -> str:
        """The name of a tissue tag, or "tag N" for an unnamed one."""
        return self.names.get(int(tag), f"tag {int(tag)}")

    def sigma_per_tet(self) -> np.ndarray:
        """Conductivity of every tetrahedron (m,) float64, S/m."""
        if not self.conductivity:
            raise ValueError("conductivity has not been assigned")
        keys = np.array(sorted(self.conductivity), dtype=np.int64)
        vals = np.array([self.conductivity[k] for k in keys])
        return vals[np.searchsorted(keys, self.tags)]

    def volumes(self) -> np.ndarray:
        """Unsigned tetrahedron volumes (m,), mm^3."""
        return np.abs(tet_volumes(self.nodes, self.tets))


