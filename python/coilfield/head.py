"""The head model: a tetrahedral mesh with a tissue per element, the tissues'
names and conductivities, the skin surface, and the node and element numbers
of the file it came from.

Coordinates are in millimetres.  Conductivities are in S/m and can be given
per tag or per tissue name; a tissue whose name is one of the usual head
tissues gets its conductivity from ``DEFAULT_CONDUCTIVITY`` unless it is
overridden:

    ============  ======  ================================================
    tissue        S/m     names that select it (case, spaces, "_", "-"
                          ignored)
    ============  ======  ================================================
    white matter  0.126   white matter, wm, white
    grey matter   0.275   grey matter, gray matter, gm, grey, gray
    csf           1.654   csf, cerebrospinal fluid
    bone          0.010   bone, skull
    scalp         0.465   scalp, skin
    eyes          0.5     eyes, eye, eyeballs
    blood         0.6     blood, blood vessels, vessels
    brain         0.33    brain (a homogeneous brain, as in sphere models)
    ============  ======  ================================================
"""

from __future__ import annotations

import dataclasses
import re
from dataclasses import dataclass, field
from typing import Mapping

import numpy as np

from ._threads import helper_threads
from ._validate import is_int, real_array

__all__ = [
    "CONDUCTIVITY_RANGE",
    "DEFAULT_CONDUCTIVITY",
    "TISSUE_NAMES",
    "HeadModel",
    "assign_conductivity",
    "tissue_of",
    "tet_volumes",
    "unique_rows",
    "faces_with_counts",
    "boundary_faces",
    "outward_skin",
    "check_geometry",
    "check_mesh",
    "MIN_EXTENT_MM",
    "MAX_EXTENT_MM",
]

DEFAULT_CONDUCTIVITY = {
    "white matter": 0.126,
    "grey matter": 0.275,
    "csf": 1.654,
    "bone": 0.010,
    "scalp": 0.465,
    "eyes": 0.5,
    "blood": 0.6,
    "brain": 0.33,
}

# Names that select each tissue of the table, the canonical name first.
TISSUE_NAMES = {
    "white matter": ("white matter", "wm", "white"),
    "grey matter": ("grey matter", "gray matter", "gm", "grey", "gray"),
    "csf": ("csf", "cerebrospinal fluid"),
    "bone": ("bone", "skull"),
    "scalp": ("scalp", "skin"),
    "eyes": ("eyes", "eye", "eyeballs"),
    "blood": ("blood", "blood vessels", "vessels"),
    "brain": ("brain",),
}


def _folded(name: str) -> str:
    """A tissue name without case and separators: "White_Matter" -> "whitematter"."""
    return re.sub(r"[\s_\-]+", "", str(name).lower())


_TISSUE_BY_NAME = {_folded(n): tissue for tissue, names in TISSUE_NAMES.items() for n in names}


def tissue_of(name) -> str | None:
    """The tissue of the table that ``name`` selects, or None."""
    return None if name is None else _TISSUE_BY_NAME.get(_folded(name))


def _known_names() -> str:
    return "; ".join(f"{t} ({', '.join(n[1:])})" if len(n) > 1 else t for t, n in TISSUE_NAMES.items())


def _describe(tags, names) -> str:
    return ", ".join(f"{t} {names[t]!r}" if t in names else f"{t} (unnamed)" for t in tags)


def _override_key(key):
    """An override key as an int tag or a str tissue name."""
    if isinstance(key, (int, np.integer)) and not isinstance(key, bool):
        return int(key)
    if isinstance(key, str) and key.strip():
        return int(key) if re.fullmatch(r"\s*[+-]?\d+\s*", key) else key.strip()
    raise ValueError(f"conductivity key {key!r} is neither a tag (int) nor a tissue name (str)")


def _override_tags(key, present, names) -> list:
    """The tags of the mesh that an override key selects."""
    if isinstance(key, int):
        if key not in present:
            raise ValueError(f"a conductivity is given for tag {key}, which no tetrahedron carries"
                             f" (tissues: {_describe(present, names)})")
        return [key]
    folded, tissue = _folded(key), tissue_of(key)
    tags = [t for t in present if t in names and (
        _folded(names[t]) == folded or (tissue is not None and tissue_of(names[t]) == tissue))]
    if tags:
        return tags
    if tissue is None:
        raise ValueError(f"unknown tissue name {key!r}: the mesh's tissues are {_describe(present, names)}; "
                         f"names with a default conductivity: {_known_names()}")
    raise ValueError(f"no tissue of the mesh is called {key!r} or another name of {tissue!r}; "
                     f"its tissues are {_describe(present, names)}")


def assign_conductivity(tags, names: Mapping, overrides=None, base: Mapping | None = None) -> dict:
    """Conductivity (S/m) of every tissue tag that occurs in ``tags``.

    names      tag -> tissue name, for the tags that have one
    overrides  a mapping or a sequence of (key, S/m) pairs; a key is a tag
               (int, or a string of digits) or a tissue name, which selects
               every tag whose name is that name or a synonym of the same
               tissue of ``DEFAULT_CONDUCTIVITY``
    base       conductivity tag -> S/m to start from; None starts from the
               defaults of the tissues whose names the table knows

    Raises ValueError for an unknown name, a tag or tissue the mesh does not
    have, a tag given twice, a value that is not finite and > 0, and for tags
    left without a conductivity.
    """
    present = sorted({int(t) for t in np.unique(np.asarray(tags))})
    names = {int(k): str(v) for k, v in dict(names or {}).items()}
    if base is None:
        out = {t: DEFAULT_CONDUCTIVITY[tissue_of(names[t])] for t in present
               if t in names and tissue_of(names[t]) is not None}
    else:
        out = {int(t): float(s) for t, s in dict(base).items() if int(t) in present}
    pairs = overrides.items() if isinstance(overrides, Mapping) else (overrides or ())
    given = {}
    for raw_key, value in pairs:
        key = _override_key(raw_key)
        sigma = conductivity_value(f"conductivity of {raw_key!r}", value)
        for t in _override_tags(key, present, names):
            if t in given:
                raise ValueError(f"the conductivity of tag {t} is given twice (as {given[t]!r} and as {raw_key!r})")
            given[t] = raw_key
            out[t] = sigma
    missing = [t for t in present if t not in out]
    if missing:
        raise ValueError(
            f"tissue tags {missing} have no conductivity ({_describe(missing, names)}); give each one by tag "
            f"or by name (--sigma TAG=VALUE or NAME=VALUE on the command line); names with a default "
            f"conductivity: {_known_names()}")
    return out


# Conductivities a model may hold, S/m. Every head tissue lies well inside;
# beyond it the float32 stages of the solver (right-hand sides, the
# preconditioner) lose the small values or the contrast between tissues.
CONDUCTIVITY_RANGE = (1e-6, 1e4)


def conductivity_value(what: str, value) -> float:
    """A conductivity as a float, refused with a ValueError naming ``what``
    unless it is a real number in CONDUCTIVITY_RANGE."""
    if isinstance(value, (bool, complex, np.complexfloating, np.bool_)) or np.ndim(value) != 0:
        raise ValueError(f"{what} must be a real number, got {value!r}")
    try:
        sigma = float(value)
    except (TypeError, ValueError):
        raise ValueError(f"{what} is not a number: {value!r}") from None
    lo, hi = CONDUCTIVITY_RANGE
    if not lo <= sigma <= hi:
        raise ValueError(f"{what} = {value!r} S/m is outside the physical range [{lo:g}, {hi:g}] S/m")
    return sigma


_INT32_MAX = np.iinfo(np.int32).max


def _index_array(name: str, value, width: int | None, n_nodes: int | None) -> np.ndarray:
    arr = np.asarray(value)
    if arr.size == 0 and width is not None:
        arr = arr.reshape(0, width)
    if not (np.issubdtype(arr.dtype, np.integer)):
        raise ValueError(f"{name} must be an integer array, got dtype {arr.dtype}")
    if width is None:
        if arr.ndim != 1:
            raise ValueError(f"{name} must be 1-D, got shape {arr.shape}")
    elif arr.ndim != 2 or arr.shape[1] != width:
        raise ValueError(f"{name} must have shape (m, {width}), got {arr.shape}")
    if arr.size and (arr.min() < np.iinfo(np.int32).min or arr.max() > _INT32_MAX):
        raise ValueError(f"{name} has values outside the int32 range")
    if n_nodes is not None and arr.size and (arr.min() < 0 or arr.max() >= n_nodes):
        raise ValueError(
            f"{name} references node {int(arr.min()) if arr.min() < 0 else int(arr.max())}"
            f" but there are {n_nodes} nodes"
        )
    return np.ascontiguousarray(arr, dtype=np.int32)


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
    # Passed check_geometry (the arrays cannot change since).
    _checked: bool = field(default=False, init=False, repr=False)

    def __post_init__(self):
        nodes = real_array("nodes", self.nodes)
        if nodes.ndim != 2 or nodes.shape[1] != 3:
            raise ValueError(f"nodes must have shape (n, 3), got {nodes.shape}")
        if not np.all(np.isfinite(nodes)):
            raise ValueError("nodes contains non-finite coordinates")
        n = nodes.shape[0]
        tets = _index_array("tets", self.tets, 4, n)
        if tets.shape[0] == 0:
            raise ValueError("tets is empty")
        s = np.sort(tets, axis=1)
        bad = np.nonzero(np.any(s[:, 1:] == s[:, :-1], axis=1))[0]
        if bad.size:
            raise ValueError(f"tets[{bad[0]}] repeats a node: {tets[bad[0]].tolist()}")
        tags = _index_array("tags", self.tags, None, None)
        if tags.shape[0] != tets.shape[0]:
            raise ValueError(f"tags has {tags.shape[0]} entries but there are {tets.shape[0]} tets")
        skin = _index_array("skin", self.skin, 3, n)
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


def tet_volumes(nodes, tets) -> np.ndarray:
    """Signed volumes (m,) of tetrahedra: det[b - a, c - a, d - a] / 6."""
    nodes = np.asarray(nodes, dtype=np.float64)
    tets = np.asarray(tets)
    a, b, c, d = (nodes[tets[:, i]] for i in range(4))
    return np.einsum("ij,ij->i", np.cross(b - a, c - a), d - a) / 6.0


def unique_rows(rows):
    """Unique rows of an integer array in lexicographic order.

    Returns (unique (u, k), inverse (m,), counts (u,)) like
    np.unique(rows, axis=0, return_inverse=True, return_counts=True), but
    with a lexsort, which is much faster for large meshes.
    """
    rows = np.asarray(rows)
    m = rows.shape[0]
    if m == 0:
        return rows.copy(), np.zeros(0, np.int64), np.zeros(0, np.int64)
    new = np.empty(m, dtype=bool)
    new[0] = True
    key = _row_keys(rows)
    if key is not None:
        # One int64 per row, in the rows' lexicographic order: a single sort.
        order = np.argsort(key, kind="stable")
        key = key[order]
        np.not_equal(key[1:], key[:-1], out=new[1:])
        srt = rows[order]
    else:
        order = np.lexsort(rows.T[::-1])
        srt = rows[order]
        np.any(srt[1:] != srt[:-1], axis=1, out=new[1:])
    group = np.cumsum(new) - 1
    inverse = np.empty(m, dtype=np.int64)
    inverse[order] = group
    return srt[new], inverse, np.bincount(group)


def _row_keys(rows):
    """Each row of an (m, k) integer array as one int64 that orders the rows
    lexicographically (the row's digits in base max - min + 1), or None when
    the values span too wide a range for k digits to fit."""
    if rows.ndim != 2 or rows.shape[1] == 0 or not np.issubdtype(rows.dtype, np.integer):
        return None
    lo, hi = int(rows.min()), int(rows.max())
    base = hi - lo + 1
    if base ** rows.shape[1] > np.iinfo(np.int64).max:
        return None
    key = np.zeros(rows.shape[0], dtype=np.int64)
    for j in range(rows.shape[1]):
        key *= base
        key += (rows[:, j] - rows.dtype.type(lo)).astype(np.int64)
    return key


# The faces of a tetrahedron: three local nodes, then the opposite one.
TET_FACES = np.array([[1, 2, 3, 0], [0, 2, 3, 1], [0, 1, 3, 2], [0, 1, 2, 3]])


def faces_with_counts(tets):
    """Unique triangular faces of a tet mesh (sorted node triples) and how many tets share each."""
    f = np.asarray(tets)[:, TET_FACES[:, :3]].reshape(-1, 3)
    faces, _, counts = unique_rows(np.sort(f, axis=1))
    return faces, counts


def _turned_outward(nodes, tri, opposite):
    """Triangles (k, 3) turned so that (b - a) x (c - a) points away from the
    opposite node of the tetrahedron each one bounds."""
    x = np.asarray(nodes, dtype=np.float64)
    p0, p1, p2 = (x[tri[:, i]] for i in range(3))
    inward = np.einsum("ij,ij->i", np.cross(p1 - p0, p2 - p0), x[opposite] - p0) > 0
    out = np.array(tri, dtype=np.int32)
    out[inward] = out[inward][:, [0, 2, 1]]
    return out


def boundary_faces(tets, nodes=None, return_owner: bool = False):
    """Faces (k, 3) int32 that belong to exactly one tetrahedron.

    With ``nodes`` the triangles are oriented with normals pointing out of
    their tetrahedron (right-hand rule on the node order).  With
    ``return_owner`` also the index (k,) of that tetrahedron in ``tets``.
    """
    tets = np.asarray(tets)
    allf = tets[:, TET_FACES].reshape(-1, 4)                 # 3 face nodes + opposite node
    _, inv, counts = unique_rows(np.sort(allf[:, :3], axis=1))
    once = counts[inv] == 1
    faces = allf[once]
    tri = faces[:, :3] if nodes is None else _turned_outward(nodes, faces[:, :3], faces[:, 3])
    tri = np.ascontiguousarray(tri, dtype=np.int32)
    return (tri, np.nonzero(once)[0] // 4) if return_owner else tri


def outward_skin(nodes, tets, skin) -> np.ndarray:
    """Skin triangles (k, 3) int32, each turned to point out of the one
    tetrahedron it bounds; a ValueError names a triangle that is not a face of
    the mesh's boundary (no tetrahedron has it, or two do)."""
    tets, skin = np.asarray(tets), np.asarray(skin)
    faces = tets[:, TET_FACES].reshape(-1, 4)
    _, group, _ = unique_rows(np.sort(np.concatenate([faces[:, :3], skin]), axis=1))
    tet_group, skin_group = group[: len(faces)], group[len(faces):]
    n_tets = np.bincount(tet_group, minlength=group.max() + 1)[skin_group]
    for bad, what in ((n_tets == 0, "is not a face of any tetrahedron"), (n_tets > 1, "lies inside the mesh")):
        if bad.any():
            i = int(np.flatnonzero(bad)[0])
            raise ValueError(f"skin triangle {i} {skin[i].tolist()} {what}; the skin must bound the mesh")
    opposite = np.empty(group.max() + 1, dtype=np.int64)
    opposite[tet_group] = faces[:, 3]
    return _turned_outward(nodes, skin, opposite[skin_group])


# A head model is between these sizes (largest bounding-box side, mm): one
# smaller than MIN_EXTENT_MM is a model in metres taken for millimetres.
MIN_EXTENT_MM = 1.0
MAX_EXTENT_MM = 10_000.0
# Nodes closer than this fraction of the model's size are one point.
COINCIDENT_RTOL = 1e-9
# Largest relative difference between the element volumes and the volume
# the boundary encloses that rounding explains.
VOLUME_RTOL = 1e-8


def check_extent(nodes) -> float:
    """The size (largest bounding-box side, mm) of a model's nodes (n, 3) in
    millimetres; a ValueError when it does not fit a head in millimetres."""
    nodes = np.asarray(nodes)
    extent = float((nodes.max(axis=0) - nodes.min(axis=0)).max())
    if extent < MIN_EXTENT_MM:
        raise ValueError(
            f"the head model is {extent:.3g} mm across, too small for a head: coordinates in metres? Multiply "
            "them by 1000, or read the file with units='m' (--msh-units m)")
    if extent > MAX_EXTENT_MM:
        raise ValueError(
            f"the head model is {extent / 1000:.3g} m across, too large for a head: coordinates in millimetres "
            "scaled as metres? Read the file with units='mm' (--msh-units mm)")
    return extent


def check_geometry(head: HeadModel) -> None:
    """``check_mesh`` on a head model's nodes and tetrahedra; messages name
    them by file number (``node_tags``, ``element_tags``) unless those are
    the default 1..n, then by index (``tets[i]``).  A model that passed once
    (``read_msh``'s do) is not checked again: its arrays are read-only."""
    from .topology import Labels

    if not head._checked:
        check_mesh(head.nodes, head.tets, Labels(_given(head.element_tags), _given(head.node_tags)))
        head._checked = True


def _given(numbers):
    """File numbers, or None when they are the default 1..n."""
    return None if np.array_equal(numbers, np.arange(1, len(numbers) + 1)) else numbers


def check_mesh(nodes, tets, labels=None) -> int:
    """Refuse, with a ValueError naming the offending elements or nodes
    (``topology.Labels``) and where they are, a mesh that would give a
    wrong field without any failure; returns its number of parts:

    - a size that does not fit millimetres (a model in metres);
    - two nodes at one point: the mesh is cracked there, its two sides are
      not connected;
    - a flat tetrahedron;
    - the same tetrahedron twice: its stiffness would be counted twice;
    - tetrahedra that do not fit together (``topology.check_topology``): a
      face in three elements, a fold, a boundary that is open, touches
      itself or turns inside out, a node without a ball or half-ball of
      elements around it, as a wrong node number in an element leaves;
    - element volumes that do not add up to the volume the boundary
      encloses: inverted (folded) or overlapping elements;
    - separate parts that overlap (``topology.check_parts_apart``).
    """
    from .topology import Labels, check_parts_apart, check_topology

    labels = labels or Labels()
    extent = check_extent(nodes)
    nodes, tets = np.ascontiguousarray(nodes, dtype=np.float64), np.ascontiguousarray(tets, dtype=np.int32)
    _check_coincident_nodes(nodes, COINCIDENT_RTOL * extent, labels)
    flat, volumes = _flat_tets_and_volumes(nodes, tets)
    if flat.size:
        raise ValueError(f"{labels.element(flat[0])} has zero volume (its nodes lie in one plane)")
    try:
        boundary = check_topology(nodes, tets, labels, volumes)
    except ValueError:
        _check_repeated_tets(tets, labels)   # the plainer message for what broke the topology
        raise
    elements = float(np.abs(volumes).sum())
    enclosed = _enclosed_volume(nodes, boundary)
    if abs(elements - enclosed) > VOLUME_RTOL * elements:
        raise ValueError(
            f"the tetrahedra fill {elements:.6g} mm^3 but the mesh's boundary encloses {enclosed:.6g} mm^3: "
            "the mesh has inverted (folded) or overlapping elements")
    return check_parts_apart(nodes, tets, labels)


# A tetrahedron is flat when |6 V| <= FLAT_RTOL * L^3, L its longest edge.
FLAT_RTOL = 1e-12


def _check_repeated_tets(tets, labels) -> None:
    _, same, counts = unique_rows(np.sort(tets, axis=1))
    repeated = np.nonzero(counts[same] > 1)[0]
    if repeated.size:
        t, twin = repeated[same[repeated] == same[repeated[0]]][:2]
        raise ValueError(f"{labels.element(t)} and {labels.element(twin)} are the same tetrahedron "
                         f"{np.asarray(tets[t]).tolist()}")


def _flat_tets_and_volumes(nodes, tets):
    """Indices of the flat tetrahedra (FLAT_RTOL) and the signed volumes of
    all, in one native pass."""
    from . import _mesh_ext

    six_volumes = np.empty(len(tets))
    flat = _mesh_ext.flat_tets(nodes, tets, FLAT_RTOL, six_volumes, helper_threads())
    return flat, six_volumes / 6.0


def _check_coincident_nodes(nodes, radius: float, labels) -> None:
    from . import _mesh_ext

    pair = _mesh_ext.first_close_pair(nodes, radius, helper_threads())
    if pair is not None:
        i, j = pair
        raise ValueError(
            f"{labels.node(i)} and {labels.node(j)} are at the same point {nodes[i].tolist()}: the mesh is cracked "
            "there (its two sides do not share nodes)")


def _enclosed_volume(nodes, faces) -> float:
    """Volume enclosed by outward-oriented boundary triangles (divergence theorem)."""
    centre = 0.5 * (nodes.min(axis=0) + nodes.max(axis=0))
    p0, p1, p2 = (nodes[faces[:, k]] - centre for k in range(3))
    return float(np.einsum("ij,ij->i", p0, np.cross(p1, p2)).sum() / 6.0)

