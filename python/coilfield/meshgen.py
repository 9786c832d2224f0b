"""Tetrahedral mesh container and small deterministic mesh generators.

Coordinates are in millimetres throughout.  ``HeadModel`` is the mesh handed
to the solver: nodes, tetrahedra, a tissue tag per tetrahedron, a conductivity
per tag and the triangles of the outer (skin) surface.
"""

from __future__ import annotations

from dataclasses import dataclass, field
from itertools import permutations
from typing import Callable

import numpy as np

__all__ = [
    "HeadModel",
    "box_mesh",
    "element_tags",
    "tet_volumes",
    "faces_with_counts",
    "unique_rows",
    "boundary_faces",
    "sphere_surface",
]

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
    """

    nodes: np.ndarray
    tets: np.ndarray
    tags: np.ndarray
    conductivity: dict = field(default_factory=dict)
    skin: np.ndarray = field(default_factory=lambda: np.zeros((0, 3), np.int32))
    center: np.ndarray | None = None
    names: dict = field(default_factory=dict)

    def __post_init__(self):
        nodes = np.array(self.nodes, dtype=np.float64)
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
            if isinstance(k, bool) or not isinstance(k, (int, np.integer)):
                raise ValueError(f"conductivity key {k!r} is not an integer tag")
            try:
                fv = float(v)
            except (TypeError, ValueError):
                raise ValueError(f"conductivity[{k}] = {v!r} is not a number") from None
            if not np.isfinite(fv) or fv <= 0:
                raise ValueError(f"conductivity[{k}] = {v!r} must be finite and > 0")
            cond[int(k)] = fv
        if cond:
            missing = sorted(set(np.unique(tags).tolist()) - set(cond))
            if missing:
                raise ValueError(f"conductivity has no value for tags {missing}")
        center = self.center
        if center is not None:
            center = np.array(center, dtype=np.float64)
            if center.shape != (3,) or not np.all(np.isfinite(center)):
                raise ValueError(f"center must be a finite 3-vector, got {self.center!r}")
        self.nodes, self.tets, self.tags, self.skin = nodes, tets, tags, skin
        self.conductivity = cond
        self.center = center
        self.names = {int(k): str(v) for k, v in dict(self.names).items()}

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
    order = np.lexsort(rows.T[::-1])
    srt = rows[order]
    new = np.empty(m, dtype=bool)
    new[0] = True
    np.any(srt[1:] != srt[:-1], axis=1, out=new[1:])
    group = np.cumsum(new) - 1
    inverse = np.empty(m, dtype=np.int64)
    inverse[order] = group
    return srt[new], inverse, np.bincount(group)


def faces_with_counts(tets):
    """Unique triangular faces of a tet mesh (sorted node triples) and how many tets share each."""
    tets = np.asarray(tets)
    f = np.concatenate([tets[:, [1, 2, 3]], tets[:, [0, 2, 3]], tets[:, [0, 1, 3]], tets[:, [0, 1, 2]]])
    faces, _, counts = unique_rows(np.sort(f, axis=1))
    return faces, counts


def boundary_faces(tets, nodes=None) -> np.ndarray:
    """Faces (k, 3) int32 that belong to exactly one tetrahedron.

    With ``nodes`` the triangles are oriented with normals pointing out of
    their tetrahedron (right-hand rule on the node order).
    """
    tets = np.asarray(tets)
    local = np.array([[1, 2, 3, 0], [0, 2, 3, 1], [0, 1, 3, 2], [0, 1, 2, 3]])
    allf = tets[:, local].reshape(-1, 4)                 # 3 face nodes + opposite node
    key = np.sort(allf[:, :3], axis=1)
    _, inv, counts = unique_rows(key)
    once = counts[inv] == 1
    faces = allf[once]
    tri = faces[:, :3].copy()
    if nodes is not None:
        x = np.asarray(nodes, dtype=np.float64)
        p0, p1, p2, po = (x[faces[:, i]] for i in range(4))
        inward = np.einsum("ij,ij->i", np.cross(p1 - p0, p2 - p0), po - p0) > 0
        tri[inward] = tri[inward][:, [0, 2, 1]]
    return np.ascontiguousarray(tri, dtype=np.int32)


def element_tags(nodes, tets, tag_fn: Callable[[np.ndarray], np.ndarray]) -> np.ndarray:
    """Tag each tetrahedron by ``tag_fn(centroids)``; centroids (m, 3) in mm -> (m,) ints."""
    nodes = np.asarray(nodes, dtype=np.float64)
    tets = np.asarray(tets)
    cent = nodes[tets].mean(axis=1)
    tags = np.asarray(tag_fn(cent))
    if tags.shape != (tets.shape[0],):
        raise ValueError(
            f"tag_fn must return one tag per tetrahedron, shape ({tets.shape[0]},), got {tags.shape}"
        )
    if not np.issubdtype(tags.dtype, np.integer):
        if not np.all(np.isfinite(tags)) or np.any(tags != np.round(tags)):
            raise ValueError("tag_fn returned non-integer tags")
        if tags.size and np.abs(tags).max() > _INT32_MAX:
            raise ValueError("tag_fn returned tags outside the int32 range")
    return _index_array("tags", tags.astype(np.int64), None, None)


def _triple(name: str, value, positive: bool) -> np.ndarray:
    arr = np.asarray(value, dtype=np.float64)
    if arr.ndim == 0:
        arr = np.repeat(arr, 3)
    if arr.shape != (3,) or not np.all(np.isfinite(arr)):
        raise ValueError(f"{name} must be a finite scalar or 3-vector, got {value!r}")
    if positive and np.any(arr <= 0):
        raise ValueError(f"{name} must be > 0, got {value!r}")
    return arr


# Kuhn (Freudenthal) split of the unit cube: one tetrahedron per ordering of
# the axes, each walking from corner (0,0,0) to (1,1,1) one axis at a time.
# Every cube is split the same way, so the faces of neighbouring cubes match.
def _kuhn_tets() -> np.ndarray:
    out = []
    for perm in permutations(range(3)):
        c = np.zeros(3, dtype=int)
        verts = [c.copy()]
        for ax in perm:
            c[ax] += 1
            verts.append(c.copy())
        v = np.array(verts)
        if np.linalg.det((v[1:] - v[0]).astype(float)) < 0:
            v[[2, 3]] = v[[3, 2]]                     # positive orientation
        out.append(v)
    return np.array(out)                              # (6, 4, 3) corner offsets


_KUHN = _kuhn_tets()


def box_mesh(
    shape=(2, 2, 2),
    spacing_mm=1.0,
    origin=(0.0, 0.0, 0.0),
    tag_fn: Callable[[np.ndarray], np.ndarray] | None = None,
):
    """Structured box of nx * ny * nz cubes, each split into 6 tetrahedra.

    shape       (nx, ny, nz) number of cells per axis, each >= 1
    spacing_mm  cell size, scalar or per axis (mm)
    origin      corner of the box with the smallest coordinates (mm)
    tag_fn      optional callable mapping tet centroids (m, 3) to tags (m,)

    Returns (nodes (n, 3) float64 mm, tets (m, 4) int32) or, with tag_fn,
    (nodes, tets, tags int32).  Node (i, j, k) has index i + (nx+1)(j + (ny+1) k).
    All tetrahedra are positively oriented and the mesh is conforming.
    """
    try:
        dims = tuple(shape)
    except TypeError:
        raise ValueError(f"shape must be (nx, ny, nz), got {shape!r}") from None
    if len(dims) != 3 or any(
        isinstance(d, bool) or not isinstance(d, (int, np.integer)) or d < 1 for d in dims
    ):
        raise ValueError(f"shape must be three integers >= 1, got {shape!r}")
    nx, ny, nz = (int(d) for d in dims)
    h = _triple("spacing_mm", spacing_mm, positive=True)
    o = _triple("origin", origin, positive=False)
    n_nodes = (nx + 1) * (ny + 1) * (nz + 1)
    if n_nodes > _INT32_MAX or 6 * nx * ny * nz > _INT32_MAX:
        raise ValueError(f"shape {dims} is too large for int32 indices")

    k, j, i = np.meshgrid(np.arange(nz + 1), np.arange(ny + 1), np.arange(nx + 1), indexing="ij")
    nodes = np.column_stack([i.ravel(), j.ravel(), k.ravel()]) * h + o

    ck, cj, ci = np.meshgrid(np.arange(nz), np.arange(ny), np.arange(nx), indexing="ij")
    base = np.column_stack([ci.ravel(), cj.ravel(), ck.ravel()])          # (cells, 3)
    corner = base[:, None, None, :] + _KUHN[None, :, :, :]                # (cells, 6, 4, 3)
    idx = corner[..., 0] + (nx + 1) * (corner[..., 1] + (ny + 1) * corner[..., 2])
    tets = np.ascontiguousarray(idx.reshape(-1, 4), dtype=np.int32)
    if tag_fn is None:
        return nodes, tets
    return nodes, tets, element_tags(nodes, tets, tag_fn)


def sphere_surface(n_points: int, radius_mm: float = 85.0, center=(0.0, 0.0, 0.0)):
    """A closed triangulated sphere: ``n_points`` nodes of a Fibonacci point
    set (evenly spread, deterministic) and the 2 n - 4 triangles of their
    convex hull, each turned so that (b - a) x (c - a) points outward.

    Returns (nodes (n, 3) float64 mm, triangles (2 n - 4, 3) int32).
    """
    from scipy.spatial import ConvexHull

    if isinstance(n_points, bool) or not isinstance(n_points, (int, np.integer)) or n_points < 4:
        raise ValueError(f"n_points must be an integer >= 4, got {n_points!r}")
    i = np.arange(n_points) + 0.5
    polar = np.arccos(1.0 - 2.0 * i / n_points)
    azimuth = np.pi * (1.0 + 5.0**0.5) * i
    unit = np.column_stack([np.cos(azimuth) * np.sin(polar), np.sin(azimuth) * np.sin(polar), np.cos(polar)])
    tris = ConvexHull(unit).simplices
    p = unit[tris]
    inward = np.einsum("ij,ij->i", np.cross(p[:, 1] - p[:, 0], p[:, 2] - p[:, 0]), p.mean(axis=1)) < 0
    tris[inward] = tris[inward][:, ::-1]
    nodes = radius_mm * unit + _triple("center", center, positive=False)
    return nodes, np.ascontiguousarray(tris, dtype=np.int32)
