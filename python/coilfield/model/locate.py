"""Which tetrahedron holds a point: the rule every sampling of a field at
points follows (``--points``, the voxel centres of a reference image, the
vertices of a surface).

The field is constant per tetrahedron, and a point takes the field of the
tetrahedron that holds it: among the tetrahedra whose centroid lies within
the mesh's largest centroid-to-corner distance (times 1 + 1e-9) of the
point, the lowest-numbered one (the head model's element order) whose
barycentric coordinates of the point are all >= -1e-9.  A point on a shared
face, edge or node thus goes to the lowest-numbered of its tetrahedra.

``ElementLocator`` applies the rule to many points at once, tetrahedron by
tetrahedron: a cheap test first (the point in the tetrahedron's bounding
box, then barycentric coordinates from the tetrahedron's inverse >= -1e-6,
far looser than the rule's slack), then the rule's own test on what
passes, so that it gives the very same tetrahedra.
"""

from __future__ import annotations

import numpy as np

from .head import HeadModel

__all__ = ["INSIDE_SLACK", "ElementLocator", "locate_points", "voxel_centres"]

# The barycentric slack of the point rule: a point whose coordinates are all
# >= -INSIDE_SLACK lies in the tetrahedron, so that a point on a face or an
# edge belongs to a tetrahedron that has it.
INSIDE_SLACK = 1e-9
# The cheap test's slack, on coordinates from each tetrahedron's inverse:
# their rounding differs from the rule's solve by some 1e-16 times the
# tetrahedron's condition number, so this lets through every point the rule
# accepts, and a few more that the rule then refuses.
_LOOSE_SLACK = 1e-6
# Candidate (tetrahedron, point) pairs tested at once: some 200 MB of work arrays.
_PAIRS_PER_CHUNK = 1 << 20


def _expand(counts):
    """For rows with ``counts`` items each: the row of every item and its
    place within the row."""
    counts = np.asarray(counts, dtype=np.int64)
    row = np.repeat(np.arange(len(counts)), counts)
    starts = np.cumsum(counts) - counts
    return row, np.arange(len(row), dtype=np.int64) - starts[row]


def _chunks(counts, budget: int = _PAIRS_PER_CHUNK):
    """Consecutive ranges [a, b) of rows whose counts sum to about ``budget``
    (a row more than that is a range of its own)."""
    ends = np.cumsum(counts)
    a, n = 0, len(counts)
    while a < n:
        base = ends[a - 1] if a else 0
        b = max(a + 1, int(np.searchsorted(ends, base + budget, side="right")))
        yield a, min(b, n)
        a = b


def _boxes(lo, n):
    """Every cell (i, j, k) of every tetrahedron's box of cells, the box of
    tetrahedron t from ``lo[t]`` (3,) with ``n[t]`` (3,) cells along each
    axis: (tetrahedron, i, j, k) arrays, a chunk of pairs at a time."""
    counts = n.prod(axis=1)
    for a, b in _chunks(counts):
        row, local = _expand(counts[a:b])
        tet = row + a
        nn = n[tet]
        i = lo[tet, 0] + local % nn[:, 0]
        rest = local // nn[:, 0]
        yield tet, i, lo[tet, 1] + rest % nn[:, 1], lo[tet, 2] + rest // nn[:, 1]


class ElementLocator:
    """The tetrahedra of ``head`` that hold points, by the point rule (see
    the module's description), for many points at once: ``locate`` for given
    points, ``locate_grid`` for the voxel centres of an image's grid."""

    def __init__(self, head: HeadModel):
        corners = head.nodes[head.tets]                               # (m, 4, 3)
        self.corners = corners
        self.centroids = corners.mean(axis=1)
        d = corners - self.centroids[:, None]
        reach = float(np.sqrt(np.einsum("mkj,mkj->mk", d, d).max()))
        self.radius = reach * (1 + 1e-9)
        e1, e2, e3 = (corners[:, k] - corners[:, 0] for k in (1, 2, 3))
        rows = np.stack([np.cross(e2, e3), np.cross(e3, e1), np.cross(e1, e2)], axis=1)
        with np.errstate(divide="ignore", invalid="ignore"):
            self._inverse = rows / np.einsum("mj,mj->m", e1, rows[:, 0])[:, None, None]
        self.lower, self.upper = corners.min(axis=1), corners.max(axis=1)

    def __len__(self) -> int:
        return len(self.corners)

    def _settle(self, tet, pts, pid, best) -> None:
        """Test candidate pairs (tetrahedron ``tet`` (k,), point coordinates
        ``pts`` (k, 3), point number ``pid`` (k,)), in ascending tetrahedron
        order, and give each point still without one (``best`` < 0) its
        lowest-numbered tetrahedron that passes."""
        d = pts - self.centroids[tet]
        keep = np.einsum("kj,kj->k", d, d) <= self.radius * self.radius
        tet, pts, pid = tet[keep], pts[keep], pid[keep]
        a = self.corners[tet, 0]
        rel = pts - a
        keep, rest = np.ones(len(tet), dtype=bool), np.ones(len(tet))
        with np.errstate(invalid="ignore"):
            for r in range(3):
                lam = np.einsum("kj,kj->k", self._inverse[tet, r], rel)
                keep &= lam >= -_LOOSE_SLACK
                rest -= lam
            keep &= rest >= -_LOOSE_SLACK
        tet, pid, rel = tet[keep], pid[keep], rel[keep]
        if not len(tet):
            return
        c = self.corners[tet]
        # The rule's own test: barycentric coordinates by a solve per pair.
        T = np.stack([c[:, 1] - c[:, 0], c[:, 2] - c[:, 0], c[:, 3] - c[:, 0]], axis=-1)
        lam = np.linalg.solve(T, rel[:, :, None])[:, :, 0]
        bary = np.column_stack([1.0 - lam.sum(axis=1), lam])
        inside = (bary >= -INSIDE_SLACK).all(axis=1)
        tet, pid = tet[inside], pid[inside]
        points, first = np.unique(pid, return_index=True)             # the first is the lowest-numbered
        free = best[points] < 0
        best[points[free]] = tet[first[free]]

    def locate(self, points) -> np.ndarray:
        """The tetrahedron (n,) int64 holding each point (n, 3) mm, -1 outside
        every one: for many points at once."""
        pts = np.ascontiguousarray(points, dtype=np.float64).reshape(-1, 3)
        best = np.full(len(pts), -1, dtype=np.int64)
        if not len(pts) or not len(self):
            return best
        # Points binned in cubic cells about as large as a typical tetrahedron
        # (larger where the points are few), then each tetrahedron tested
        # against the points of the cells its bounding box overlaps.
        margin = 1e-6 * (1.0 + (self.upper - self.lower))
        lower, upper = self.lower - margin, self.upper + margin
        origin, span = pts.min(axis=0), pts.max(axis=0) - pts.min(axis=0)
        h = max(float(np.median((self.upper - self.lower).max(axis=1))), 1e-9)
        while np.prod(np.floor(span / h) + 1) > 8 * len(pts) + 64:
            h *= 1.5
        dims = (np.floor(span / h) + 1).astype(np.int64)
        cell = np.minimum(np.floor((pts - origin) / h).astype(np.int64), dims - 1)
        flat = cell[:, 0] + dims[0] * (cell[:, 1] + dims[1] * cell[:, 2])
        order = np.argsort(flat, kind="stable")
        per_cell = np.bincount(flat, minlength=int(np.prod(dims)))
        first = np.cumsum(per_cell) - per_cell
        lo = np.clip(np.floor((lower - origin) / h), -1, dims).astype(np.int64)
        hi = np.clip(np.floor((upper - origin) / h), -1, dims).astype(np.int64)
        lo, hi = np.maximum(lo, 0), np.minimum(hi, dims - 1)
        n = np.maximum(hi - lo + 1, 0)
        for tet, i, j, k in _boxes(lo, n):
            c = i + dims[0] * (j + dims[1] * k)
            row, local = _expand(per_cell[c])
            tet, pid = tet[row], order[first[c[row]] + local]
            p = pts[pid]
            inbox = ((p >= lower[tet]) & (p <= upper[tet])).all(axis=1)
            self._settle(tet[inbox], p[inbox], pid[inbox], best)
        return best

    def locate_grid(self, shape, affine) -> tuple[np.ndarray, np.ndarray]:
        """The voxels of a grid of ``shape`` (3,) whose centres (``voxel_centres``
        through ``affine``, 4 x 4 mm) lie in the mesh, as flat indices in
        NIfTI's order (i fastest: i + X (j + Y k)), and the tetrahedron
        holding each: ((k,) int64, (k,) int64), by the point rule."""
        shape = np.array([int(s) for s in shape], dtype=np.int64)
        affine = np.asarray(affine, dtype=np.float64)
        best = np.full(int(np.prod(shape)), -1, dtype=np.int32 if len(self) < 2**31 else np.int64)
        inverse = np.linalg.inv(affine)
        # The index-space box of each tetrahedron, a little wider than exact.
        ijk = self.corners @ inverse[:3, :3].T + inverse[:3, 3]
        low, high = ijk.min(axis=1), ijk.max(axis=1)
        margin = 1e-6 * (1.0 + (high - low))
        lo = np.maximum(np.ceil(low - margin), 0)
        hi = np.minimum(np.floor(high + margin), shape - 1)
        n = np.maximum(hi - lo + 1, 0).astype(np.int64)
        for tet, i, j, k in _boxes(lo.astype(np.int64), n):
            self._settle(tet, voxel_centres(affine, i, j, k), i + shape[0] * (j + shape[1] * k), best)
        voxels = np.flatnonzero(best >= 0)
        return voxels, best[voxels].astype(np.int64)

    def nearest(self, points) -> np.ndarray:
        """The tetrahedron whose centroid is nearest each point (n, 3)."""
        from scipy.spatial import cKDTree

        return cKDTree(self.centroids).query(np.asarray(points, dtype=np.float64).reshape(-1, 3))[1].astype(np.int64)


def voxel_centres(affine, i, j, k) -> np.ndarray:
    """The centres (n, 3) mm of voxels (i, j, k), through the 4 x 4 ``affine``:
    row r is ((a_r0 i + a_r1 j) + a_r2 k) + a_r3, summed in that order."""
    a = np.asarray(affine, dtype=np.float64)
    i, j, k = (np.asarray(x, dtype=np.float64) for x in (i, j, k))
    return np.stack([a[r, 0] * i + a[r, 1] * j + a[r, 2] * k + a[r, 3] for r in range(3)], axis=-1)


def locate_points(head: HeadModel, points_mm) -> np.ndarray:
    """The tetrahedron (index in the head model's element order) that holds
    each point (n, 3), mm; -1 for a point outside the mesh."""
    return ElementLocator(head).locate(points_mm)
