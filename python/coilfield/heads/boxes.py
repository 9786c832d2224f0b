"""Generated meshes: structured boxes of tetrahedra for tests and benchmarks.

Coordinates are in millimetres.
"""

from __future__ import annotations

from itertools import permutations
from typing import Callable

import numpy as np

from .._util.checks import INT32_MAX, index_array, is_int

__all__ = [
    "box_mesh",
    "element_tags",
    "sphere_surface",
]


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
        if tags.size and np.abs(tags).max() > INT32_MAX:
            raise ValueError("tag_fn returned tags outside the int32 range")
    return index_array("tags", tags.astype(np.int64), None, None)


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
    if len(dims) != 3 or any(not is_int(d) or d < 1 for d in dims):
        raise ValueError(f"shape must be three integers >= 1, got {shape!r}")
    nx, ny, nz = (int(d) for d in dims)
    h = _triple("spacing_mm", spacing_mm, positive=True)
    o = _triple("origin", origin, positive=False)
    n_nodes = (nx + 1) * (ny + 1) * (nz + 1)
    if n_nodes > INT32_MAX or 6 * nx * ny * nz > INT32_MAX:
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

    if not is_int(n_points) or n_points < 4:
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
