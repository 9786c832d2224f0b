"""Targeting: where, and at which handle angle, a coil stimulates a brain
region most strongly.

The objective of a placement is the mean over a region of interest (ROI) of
E along a unit direction t,

    J = sum_{t in ROI} (V_t / V_ROI) t . E_t,    E_t = -grad v_t - A_t,

with A the coil's dA/dt. J is linear in the coil's dipoles, and reciprocity
turns it into one fixed vector field evaluated at the dipoles. With the
discrete operators of the direct solve (K v = b, b = -sum_t sigma_t V_t
D_t^T A_t, D_t the element gradient):

1. c = sum_{t in ROI} (V_t / V_ROI) D_t^T t              (``node_gather``)
2. K u = c, one block solve for up to three directions    (``Solver.solve_block``)
3. W_t = sigma_t V_t grad u_t - [t in ROI] (V_t / V_ROI) t  (``element_weight``,
   then the impressed term: the ROI's own -A_t in E)
4. N_i = 1/4 sum_{t at node i} W_t                        (``node_scatter3``),
   since A_t is the mean of its four nodal values

so that J = -c.v - sum_ROI (V_t/V_ROI) t.A_t = sum_t W_t . A_t = sum_i N_i . A(x_i)
exactly (the grounded node has v = u = 0, so grounding changes nothing).
With A(x) = didt mu0/4pi sum_d m_d x (x - s_d)/|x - s_d|^3 and
N . (m x r) = m . (r x N):

    J = sum_d m_d . G(s_d),   G(s) = didt mu0/4pi sum_i N_i x (s - x_i)/|s - x_i|^3,

the Biot-Savart field (times dI/dt) of current elements N_i at the nodes,
which is the dipole sum of ``dadt_nbody`` with the nodes as sources and the
N_i as their moments. One solve per direction gives G for every placement.
"""

from __future__ import annotations

import functools
import math
import time
import warnings
from dataclasses import dataclass

import numpy as np
import scipy.sparse as sp
from scipy.spatial import cKDTree

from .. import _solver_ext as _ext
from .._util.checks import finite_scalar, is_int, xyz_array
from ..model.coils import Coil, dipole_arrays
from ..model.geometry import boundary_faces, tet_volumes
from ..model.head import HeadModel
from ..model.tissues import brain_tags, tissue_tags
from ..model.units import MU0_4PI
from ..solve.simulation import Simulation

__all__ = ["FieldGrid", "GradedField", "Reciprocity", "SearchResult", "Targeting", "cortical_normal",
           "cortical_normals", "placed_dipoles", "roi_centroid", "roi_elements", "turned_frames", "unit_directions"]

_AXES = {"x": (1.0, 0.0, 0.0), "y": (0.0, 1.0, 0.0), "z": (0.0, 0.0, 1.0)}


def roi_elements(head: HeadModel, center=None, radius=None, tissue=None, elements=None) -> np.ndarray:
    """Indices (sorted, the head model's element order) of the tetrahedra of a
    region of interest: every criterion given must hold ("brain within 10 mm
    of X,Y,Z").

    center, radius  a ball (mm) that holds the tetrahedron's centroid
    tissue          a tissue tag or name (or a sequence of them)
    elements        explicit element indices of the head model
    """
    if not isinstance(head, HeadModel):
        raise ValueError(f"head must be a HeadModel, got {type(head).__name__}")
    keep = np.ones(len(head.tets), dtype=bool)
    given = []
    if (center is None) != (radius is None):
        raise ValueError("give the ROI's center and radius together")
    if center is not None:
        c = xyz_array("center", center, allow_single=True)
        if c.shape != (1, 3):
            raise ValueError(f"center must be one point (x, y, z), got shape {c.shape}")
        r = float(radius)
        if not (math.isfinite(r) and r > 0):
            raise ValueError(f"radius must be finite and > 0 (mm), got {radius!r}")
        centroids = head.nodes[head.tets].mean(axis=1)
        keep &= np.einsum("ij,ij->i", centroids - c, centroids - c) <= r * r
        given.append(f"within {r:g} mm of {tuple(float(x) for x in c[0])}")
    if tissue is not None:
        tags = tissue_tags(head, tissue)
        keep &= np.isin(head.tags, tags)
        given.append(f"in {', '.join(head.tissue_name(t) for t in tags)}")
    if elements is not None:
        idx = np.asarray(elements)
        if idx.ndim != 1 or not (np.issubdtype(idx.dtype, np.integer) or idx.size == 0):
            raise ValueError("elements must be a 1-D array of element indices")
        if idx.size and (idx.min() < 0 or idx.max() >= len(head.tets)):
            raise ValueError(f"elements must lie in 0..{len(head.tets) - 1}")
        listed = np.zeros(len(head.tets), dtype=bool)
        listed[idx] = True
        keep &= listed
        given.append(f"among the {np.count_nonzero(listed)} listed elements")
    if not given:
        raise ValueError("the ROI needs a center and radius, a tissue or a list of elements")
    out = np.flatnonzero(keep)
    if out.size == 0:
        raise ValueError(f"the ROI is empty: no tetrahedron lies {' and '.join(given)}")
    return out


def unit_directions(direction) -> np.ndarray:
    """The directions (k, 3) whose ROI-mean components are wanted: "x", "y",
    "z" or a vector (k = 1, normalised), or None / "all" for all three axes."""
    if direction is None or (isinstance(direction, str) and direction == "all"):
        return np.eye(3)
    if isinstance(direction, str):
        if direction not in _AXES:
            raise ValueError(f"direction must be x, y, z, all or a vector, got {direction!r}")
        return np.array([_AXES[direction]])
    d = xyz_array("direction", direction, allow_single=True)
    if d.shape != (1, 3):
        raise ValueError(f"direction must be one vector (x, y, z), got shape {d.shape}")
    n = float(np.linalg.norm(d))
    if not n > 0:
        raise ValueError("direction must not be the zero vector")
    return d / n


@dataclass(frozen=True, eq=False)
class Reciprocity:
    """The reciprocal solution of an ROI for k directions, on one Simulation.
    Arrays over nodes and tetrahedra are in the Simulation's prepared order
    (``sim.mesh``).

    elements        (m,) ROI tetrahedra in the head model's element order
    directions      (k, 3) unit directions, or (k, m, 3): a unit direction
                    per ROI tetrahedron (the cortical normals)
    volume_mm3      volume of the ROI
    potential       (n_nodes, k) u, the solution of K u = c per direction
    element_weight  (n_tet, k, 3) W_t, the current of each tetrahedron
    node_weight     (n_nodes, k, 3) N_i, the current elements at the nodes
    iterations      solver iterations of each direction's solve
    rel_residuals   their final relative residuals
    converged       whether every direction's solve met the tolerance (a
                    RuntimeWarning says when not)
    """

    sim: Simulation
    elements: np.ndarray
    directions: np.ndarray
    volume_mm3: float
    potential: np.ndarray
    element_weight: np.ndarray
    node_weight: np.ndarray
    iterations: list
    rel_residuals: list
    converged: bool

    @classmethod
    def solve(cls, sim: Simulation, elements, directions) -> "Reciprocity":
        """One block solve for the directions (k, 3), or (k, m, 3) with one per
        ROI tetrahedron, and the ROI ``elements`` (m,) (the head model's
        element indices)."""
        m, dev = sim.mesh, sim.device
        ptr, idx = dev.resident(m.node2corner_ptr), dev.resident(m.node2corner_idx)
        dirs = np.asarray(directions, dtype=np.float64)
        dirs = dirs.reshape(-1, len(elements), 3) if dirs.ndim == 3 else dirs.reshape(-1, 3)
        k = len(dirs)
        roi = m.tet_inverse[np.asarray(elements)]                    # prepared element order
        vols = m.vols[roi]
        share = vols / vols.sum()                                    # V_t / V_ROI
        g = m.g32[roi].astype(np.float64)                            # the gradients E is built from
        c = np.empty((m.n_nodes, k))
        corner = np.zeros((m.n_tets, 4))
        out = dev.empty(m.n_nodes, np.float64)
        for j, t in enumerate(dirs):
            gt = g @ t if t.ndim == 1 else np.einsum("tij,tj->ti", g, t)
            corner[roi] = share[:, None] * gt                        # (V_t / V_ROI) grad(lambda_i) . t
            _ext.node_gather(dev.upload(corner.ravel()), ptr, idx, out, dev.stream)
            c[:, j] = dev.download(out)
        u, info = sim.solver.solve_block(c)                          # K u = c
        if not info.converged:
            warnings.warn(f"the reciprocal solve did not converge ({', '.join(info.stopped)}): relative "
                          f"residuals {info.rel_residuals} (tolerance {info.tolerance:g})", RuntimeWarning,
                          stacklevel=2)
        w_elm = np.empty((m.n_tets, k, 3))
        w_node = np.empty((m.n_nodes, k, 3))
        w_e = dev.empty((m.n_tets, 3), np.float64)
        nw = dev.empty((m.n_nodes, 3), np.float64)
        for j, t in enumerate(dirs):
            _ext.element_weight(dev.upload(u[:, j]), dev.resident(m.tets), dev.resident(m.g32), sim.rhs_weight, w_e,
                                dev.stream)
            w_elm[:, j] = dev.download(w_e)
            w_elm[roi, j] -= share[:, None] * t                      # the impressed current
            _ext.node_scatter3(dev.upload(w_elm[:, j]), ptr, idx, nw, dev.stream)
            w_node[:, j] = dev.download(nw)
        return cls(sim=sim, elements=np.asarray(elements), directions=dirs, volume_mm3=float(vols.sum() * 1e9),
                   potential=np.ascontiguousarray(u), element_weight=w_elm, node_weight=w_node,
                   iterations=list(info.iterations), rel_residuals=list(info.rel_residuals),
                   converged=info.converged)

    @property
    def k(self) -> int:
        return len(self.directions)

    @functools.cached_property
    def _sources(self) -> list:
        """Per direction, the nodes as the dipole sum's sources with the
        current elements N_i as moments, on the device, in the Simulation's
        centred coordinates."""
        sim, dev = self.sim, self.sim.device
        nodes = sim.mesh.nodes_mm * 1e-3 - sim.origin_m
        return [[dev.upload(a) for a in dipole_arrays(Coil(nodes, self.node_weight[:, j]))] for j in range(self.k)]

    def field(self, points_m) -> np.ndarray:
        """G (n, k, 3) at points (n, 3) in head coordinates, metres: the
        ROI-mean components of a dipole m at s are m . G(s)."""
        sim, dev = self.sim, self.sim.device
        centred = np.asarray(points_m, dtype=np.float64) - sim.origin_m
        pts = dev.upload(centred, np.float32)
        out = np.empty((len(centred), self.k, 3))
        g = dev.empty((len(centred), 3), np.float32)
        for j, (s, mp, sn) in enumerate(self._sources):
            _ext.dadt_nbody(s, mp, sn, pts, g, sim.didt, MU0_4PI, dev.stream)
            out[:, j] = dev.download(g)
        return out

    def components(self, coils) -> np.ndarray:
        """ROI-mean components (P, k) of placed coils (metres), by direct
        evaluation of G at every dipole."""
        coils = list(coils)
        pos = np.concatenate([c.positions for c in coils])
        mom = np.concatenate([c.moments for c in coils])
        g = self.field(pos)
        per_dipole = np.einsum("nkj,nj->nk", g, mom)
        splits = np.cumsum([len(c) for c in coils])[:-1]
        return np.array([p.sum(axis=0) for p in np.split(per_dipole, splits)])


# Offsets of the cubic stencil along one axis, relative to the cell's low corner.
_STENCIL = np.arange(-1, 3)


def _offsets(ranges) -> np.ndarray:
    """All node offsets (a, b, c, 3) of the product of three ranges."""
    return np.stack(np.meshgrid(*ranges, indexing="ij"), axis=-1)


def _cubic_weights(t: np.ndarray) -> np.ndarray:
    """Lagrange weights (..., 4) of the nodes -1, 0, 1, 2 at t in [0, 1)."""
    return np.stack([-t * (t - 1) * (t - 2) / 6, (t + 1) * (t - 1) * (t - 2) / 2,
                     -(t + 1) * t * (t - 2) / 2, (t + 1) * t * (t - 1) / 6], axis=-1)


class FieldGrid:
    """The reciprocal field G tabulated on a regular grid around given points
    and interpolated there by tensor-product cubic Lagrange polynomials.

    Outside the head G is a smooth (Biot-Savart) field; each point reads the
    4 x 4 x 4 grid nodes around its cell, so only those nodes are computed
    (``Reciprocity.field``). The interpolation error is O(h^4 d^-4) relative
    to G for a point at distance d from the nearest source (the scalp).

    points_mm    (n, 3) the points the grid must serve, millimetres
    spacing_mm   grid spacing h
    estimate     also compute the nodes ``error_bound`` reads (one more layer
                 on every side of each stencil)
    """

    def __init__(self, rec, points_mm, spacing_mm: float, estimate: bool = False, progress=None):
        h = float(spacing_mm)
        if not (math.isfinite(h) and h > 0):
            raise ValueError(f"the grid spacing must be finite and > 0 (mm), got {spacing_mm!r}")
        pts = np.asarray(points_mm, dtype=np.float64)
        self.rec = rec
        self.h = h
        # nodes read around a cell's low corner: -1..2, or -2..3 with the estimate
        self._reach = 2 if estimate else 1
        self.lo = pts.min(axis=0) - (self._reach + 1) * h
        self.shape = tuple(int(n) for n in np.floor((pts.max(axis=0) - self.lo) / h).astype(int)
                           + 2 * self._reach + 2)
        needed = np.zeros(self.shape, dtype=bool)
        base = self._cells(pts)
        needed[base[:, 0], base[:, 1], base[:, 2]] = True
        for axis in range(3):  # every node read: a dilation along each axis
            grown = needed.copy()
            for shift in range(-self._reach, self._reach + 2):
                src = [slice(None)] * 3
                dst = [slice(None)] * 3
                src[axis] = slice(max(0, -shift), self.shape[axis] - max(0, shift))
                dst[axis] = slice(max(0, shift), self.shape[axis] - max(0, -shift))
                grown[tuple(dst)] |= needed[tuple(src)]
            needed = grown
        nodes = np.argwhere(needed)
        self.n_nodes = len(nodes)
        # Only the needed nodes are stored, as rows of k * 3 values; ``_row``
        # maps a grid node to its row.
        self._row = np.full(needed.size, -1, dtype=np.int32)
        self._row[np.ravel_multi_index(nodes.T, self.shape)] = np.arange(len(nodes), dtype=np.int32)
        self.values = np.empty((len(nodes), rec.k * 3))
        chunk = 1 << 15
        for start in range(0, len(nodes), chunk):
            sel = slice(start, start + chunk)
            self.values[sel] = rec.field((self.lo + nodes[sel] * h) * 1e-3).reshape(-1, rec.k * 3)
            if progress is not None:
                progress(min(start + chunk, len(nodes)), len(nodes))
        self._flat_offsets = self._flat(_offsets((_STENCIL, _STENCIL, _STENCIL)).reshape(64, 3))

    def _flat(self, offsets):
        """Offsets (..., 3) of grid nodes as offsets of flat node indices."""
        return offsets @ np.array([self.shape[1] * self.shape[2], self.shape[2], 1])

    def _cells(self, pts):
        base = np.floor((pts - self.lo) / self.h).astype(np.int64)
        if np.any(base < self._reach) or np.any(base > np.array(self.shape) - self._reach - 2):
            raise ValueError("a point lies outside the grid of the reciprocal field")
        return base

    def _rows(self, base, flat_offsets):
        rows = self._row[np.ravel_multi_index(base.T, self.shape)[:, None] + flat_offsets.ravel()]
        if np.any(rows < 0):
            raise ValueError("a point lies outside the part of the grid that was computed")
        return rows

    def error_bound(self, points_mm, moments) -> np.ndarray:
        """Bound (n, k) on |m . (G - interpolated G)| at points (n, 3) in
        millimetres for dipole moments (n, 3); needs ``estimate``.

        Along one axis, cubic interpolation at t errs by
        |(t + 1) t (t - 1) (t - 2)| h^4 / 24 |f''''|; the tensor product adds
        the three axes' errors, each carried through the interpolation along
        the axes before it (whose weights sum in magnitude to at most 1.25).
        h^4 |f''''| is taken as twice the largest fourth difference of the
        tabulated field along that axis over the stencil's 16 lines and the
        two five-node windows that hold the cell.
        """
        if self._reach < 2:
            raise ValueError("the grid was built without the error estimate")
        pts = np.asarray(points_mm, dtype=np.float64)
        mom = np.abs(np.asarray(moments, dtype=np.float64))
        base = self._cells(pts)
        t = (pts - self.lo) / self.h - base
        omega = np.abs((t + 1) * t * (t - 1) * (t - 2))
        k = self.rec.k
        bound = np.zeros((len(pts), k))
        for axis, carried in zip(range(3), (1.0, 1.25, 1.25**2)):
            ranges = [_STENCIL] * 3
            ranges[axis] = np.arange(-2, 4)
            offsets = np.moveaxis(_offsets(ranges), axis, 2).reshape(16, 6, 3)
            lines = self.values[self._rows(base, self._flat(offsets))].reshape(len(pts), 16, 6, k * 3)
            d4 = np.stack([lines[:, :, w] - 4 * lines[:, :, w + 1] + 6 * lines[:, :, w + 2]
                           - 4 * lines[:, :, w + 3] + lines[:, :, w + 4] for w in (0, 1)], axis=2)
            d4 = np.abs(d4).max(axis=(1, 2)).reshape(len(pts), k, 3)
            bound += carried * omega[:, axis, None] / 24 * 2 * np.einsum("nkj,nj->nk", d4, mom)
        return bound

    def field(self, points_mm, chunk: int = 1 << 14) -> np.ndarray:
        """Interpolated G (n, k, 3) at points (n, 3), millimetres."""
        pts = np.asarray(points_mm, dtype=np.float64)
        out = np.empty((len(pts), self.values.shape[1]))
        for start in range(0, len(pts), chunk):
            p = pts[start : start + chunk]
            n = len(p)
            base = self._cells(p)
            w = _cubic_weights((p - self.lo) / self.h - base)                       # (n, 3, 4)
            w = w[:, 0, :, None, None] * w[:, 1, None, :, None] * w[:, 2, None, None, :]
            rows = self._rows(base, self._flat_offsets)
            # one sparse row of 64 weights per point: the stencil sum runs in compiled code
            stencil = sp.csr_matrix((w.ravel(), rows.ravel(), np.arange(0, 64 * n + 1, 64)),
                                    shape=(n, len(self.values)))
            out[start : start + chunk] = stencil @ self.values
        return out.reshape(len(pts), self.rec.k, 3)


class GradedField:
    """The reciprocal field on grids of spacing h, 2h, 4h, ... (``FieldGrid``).

    The interpolation error relative to G grows with h / d, d the distance
    to the nearest source (mesh node). A point reads the coarsest grid whose
    spacing is at most h d / d_min, d_min the least distance over all the
    points, so h / d is nowhere larger than at the closest point while the
    points far from the head, most of a coil, read coarse grids with few
    nodes.

    points_mm    (n, 3) the points to serve, millimetres
    spacing_mm   h, the spacing of the finest grid
    levels       the number of spacings
    """

    def __init__(self, rec, points_mm, spacing_mm: float, levels: int = 3, estimate: bool = False,
                 progress=None):
        from scipy.spatial import cKDTree

        pts = np.asarray(points_mm, dtype=np.float64)
        self._tree = cKDTree(rec.sim.mesh.nodes_mm)
        self._levels = levels
        distance = self._tree.query(pts)[0]
        self._d_min = float(distance.min())
        level = self._level(distance)
        self.grids = []
        for lv in range(levels):
            at = level == lv
            h = spacing_mm * 2**lv
            self.grids.append(None if not at.any() else FieldGrid(
                rec, pts[at], h, estimate=estimate,
                progress=None if progress is None else lambda d, t, h=h: progress(f"field grid {h:g} mm", d, t)))
        self.n_nodes = sum(g.n_nodes for g in self.grids if g is not None)

    def _level(self, distance):
        return np.clip(np.floor(np.log2(distance / self._d_min)), 0, self._levels - 1).astype(int)

    def levels(self, points_mm) -> np.ndarray:
        """The grid level (n,) each point reads."""
        return self._level(self._tree.query(np.asarray(points_mm, dtype=np.float64))[0])

    def _per_level(self, method, points, levels, *args):
        out = None
        for lv, grid in enumerate(self.grids):
            at = levels == lv
            if at.any():
                values = getattr(grid, method)(points[at], *(a[at] for a in args))
                if out is None:
                    out = np.empty((len(points),) + values.shape[1:])
                out[at] = values
        return out

    def field(self, points_mm, levels) -> np.ndarray:
        """Interpolated G (n, k, 3) at points (n, 3), millimetres, each read
        from its grid level (``levels``)."""
        return self._per_level("field", np.asarray(points_mm, dtype=np.float64), np.asarray(levels))

    def error_bound(self, points_mm, moments, levels) -> np.ndarray:
        """``FieldGrid.error_bound`` (n, k), each point on its grid level."""
        return self._per_level("error_bound", np.asarray(points_mm, dtype=np.float64), np.asarray(levels),
                               np.asarray(moments, dtype=np.float64))


def placed_dipoles(coil: Coil, transforms) -> tuple[np.ndarray, np.ndarray]:
    """Dipole positions (P, n, 3) in millimetres and moments (P, n, 3) of
    ``coil`` at every frame (P, 4, 4) (translations in millimetres), as
    ``Coil.placed`` places them."""
    T = np.asarray(transforms, dtype=np.float64)
    R, t = T[:, :3, :3], T[:, :3, 3]
    pos = np.einsum("pjk,dk->pdj", R, coil.positions * 1e3) + t[:, None, :]
    mom = np.einsum("pjk,dk->pdj", R, coil.moments)
    return pos, mom


def turned_frames(transforms, angles_deg) -> np.ndarray:
    """Frames (P * A, 4, 4): every frame (P, 4, 4) turned about its own z axis
    (the scalp normal) by every handle angle (A,), counter-clockwise seen from
    outside the head, as ``Scalp.place`` turns the handle; frame p, angle a
    at p * A + a."""
    a = np.radians(np.asarray(angles_deg, dtype=np.float64))
    turn = np.zeros((len(a), 4, 4))
    # x(a) = cos a x - sin a y, y(a) = sin a x + cos a y, in the frame's own axes
    turn[:, 0, 0] = turn[:, 1, 1] = np.cos(a)
    turn[:, 1, 0] = -np.sin(a)
    turn[:, 0, 1] = np.sin(a)
    turn[:, 2, 2] = turn[:, 3, 3] = 1.0
    T = np.asarray(transforms, dtype=np.float64)
    return np.einsum("pij,ajk->paik", T, turn).reshape(-1, 4, 4)


def roi_centroid(head: HeadModel, elements) -> np.ndarray:
    """Volume-weighted centroid (3,) of the ROI's tetrahedra, millimetres."""
    tets = head.tets[np.asarray(elements)]
    vols = np.abs(tet_volumes(head.nodes, tets))
    return (head.nodes[tets].mean(axis=1) * vols[:, None]).sum(axis=0) / vols.sum()


def cortical_normals(head: HeadModel, elements) -> np.ndarray:
    """The outward unit normals (k, 3) of the brain surface nearest each of
    the tetrahedra ``elements`` (k,): for each, the normal of the brain's
    boundary face whose centroid lies nearest its centroid. On a folded
    cortex the normal turns with the gyri, from one tetrahedron to the next.
    The brain is every tissue named as brain, grey or white matter, else the
    innermost tag."""
    brain = np.isin(head.tags, brain_tags(head))
    faces = boundary_faces(head.tets[brain], head.nodes)
    p = head.nodes[faces]                                            # (f, 3, 3)
    centres = head.nodes[head.tets[np.asarray(elements)]].mean(axis=1)
    _, nearest = cKDTree(p.mean(axis=1)).query(centres)
    a, b, c = (p[nearest, i] for i in range(3))
    n = np.cross(b - a, c - a)
    return n / np.linalg.norm(n, axis=1, keepdims=True)


def cortical_normal(head: HeadModel, elements) -> np.ndarray:
    """The outward unit normal (3,) of the brain surface at the face nearest
    to the ROI's centroid: the local cortical normal. The brain is every
    tissue named as brain, grey or white matter, else the innermost tag."""
    brain = np.isin(head.tags, brain_tags(head))
    faces = boundary_faces(head.tets[brain], head.nodes)
    p = head.nodes[faces]                                            # (f, 3, 3)
    nearest = int(np.argmin(np.linalg.norm(p.mean(axis=1) - roi_centroid(head, elements), axis=1)))
    a, b, c = p[nearest]
    n = np.cross(b - a, c - a)
    return n / np.linalg.norm(n)


@dataclass(frozen=True, eq=False)
class SearchResult:
    """Every candidate of a search and the best one.

    offsets_mm     (P, 2) the candidate's grid point in the tangent plane at
                   the scalp point above the target (along the frame's x and
                   y axes at angle 0), mm
    angles_deg     (P,) handle angles
    transforms     (P, 4, 4) coil frames (translations in mm)
    components     (P, k) ROI-mean E along each direction, V/m
    objective      (P,) the objective: |ROI-mean E| (three directions) or
                   its component along the one direction, V/m
    best           index of the best candidate
    exact          {index: objective evaluated exactly (no interpolation)}
                   for the best few candidates by the grid
    outside        {index: whether every dipole is at least the minimum
                   clearance outside the scalp} for the candidates checked
                   (from the top of the ranking down to the best one)
    grid_mm        spacing of the finest of the field's grids, grid_nodes
                   the nodes computed on all of them
    error_bound    (P, k) bound on each component's interpolation error, or
                   None (``search(estimate=True)`` computes it)
    seconds        timings by step
    """

    offsets_mm: np.ndarray
    angles_deg: np.ndarray
    transforms: np.ndarray
    components: np.ndarray
    objective: np.ndarray
    best: int
    exact: dict
    outside: dict
    grid_mm: float
    grid_nodes: int
    error_bound: np.ndarray | None
    seconds: dict

    def __len__(self) -> int:
        return len(self.objective)

    @property
    def interpolation_error(self) -> float:
        """Largest |grid - exact| / |exact| over the candidates evaluated exactly."""
        return max(abs(self.objective[i] - v) / abs(v) for i, v in self.exact.items())


class Targeting:
    """Reciprocal set-up of one ROI on one Simulation, for candidate searches.

    sim        the Simulation of the head model (its solver solves the
               reciprocal problem, its didt scales the objective)
    elements   ROI tetrahedra (``roi_elements``), the head model's order
    direction  None or "all": the objective is |ROI-mean E|; "x", "y", "z"
               or a vector: its component along that direction; "normal":
               the ROI mean of E . n_t, n_t the cortical normal at each
               tetrahedron (``cortical_normals``)
    """

    def __init__(self, sim: Simulation, elements, direction=None):
        if not isinstance(sim, Simulation):
            raise ValueError(f"sim must be a Simulation, got {type(sim).__name__}")
        elements = np.unique(np.asarray(elements))
        if elements.size == 0 or elements.min() < 0 or elements.max() >= sim.n_tets:
            raise ValueError(f"elements must be indices of tetrahedra in 0..{sim.n_tets - 1}, at least one")
        self.sim = sim
        self.elements = elements
        self.per_tetrahedron = isinstance(direction, str) and direction == "normal"
        if self.per_tetrahedron:
            self.directions = cortical_normals(sim.head, elements)[None]
        else:
            self.directions = unit_directions(direction)
        self.target_mm = roi_centroid(sim.head, elements)
        t0 = time.perf_counter()
        self.reciprocity = Reciprocity.solve(sim, elements, self.directions)
        self.setup_seconds = time.perf_counter() - t0

    @property
    def volume_mm3(self) -> float:
        return self.reciprocity.volume_mm3

    @property
    def direction_record(self):
        """The direction as a record states it: None (the magnitude), "normal"
        (the cortical normal of each tetrahedron) or the vector."""
        if self.per_tetrahedron:
            return "normal"
        return None if len(self.directions) == 3 else self.directions[0].tolist()

    def field_components(self, e) -> np.ndarray:
        """The ROI-mean components (k,) of a field E (n_tet, 3) in the head
        model's element order, as the objective measures them: the volume mean
        of E . d for each direction d (per tetrahedron for the normals)."""
        vols = self.sim.head.volumes()[self.elements]
        local = np.asarray(e)[self.elements].astype(np.float64)
        if self.per_tetrahedron:
            return np.array([np.dot(vols, np.einsum("ij,ij->i", local, d)) / vols.sum() for d in self.directions])
        return (local * vols[:, None]).sum(axis=0) / vols.sum() @ self.directions.T

    def combine(self, components) -> np.ndarray:
        """The objective from the ROI-mean components (..., k)."""
        components = np.asarray(components)
        return np.linalg.norm(components, axis=-1) if len(self.directions) == 3 else components[..., 0]

    def components(self, coils) -> np.ndarray:
        """ROI-mean components (P, k) of placed coils (metres), evaluated
        exactly at every dipole."""
        return self.reciprocity.components(coils)

    def candidates(self, radius: float = 30.0, spacing: float = 4.0, angle_step: float = 10.0,
                   distance: float = 5.0):
        """Candidate frames: the grid points (spacing mm) within ``radius`` mm
        of the scalp point above the target, in its tangent plane, placed on
        the scalp (``Scalp.place``), times the handle angles 0, angle_step,
        ... below 360 degrees. Returns (offsets (P, 2), angles (P,), frames (P, 4, 4))."""
        radius, spacing, angle_step, distance = (finite_scalar(name, v) for name, v in (
            ("radius", radius), ("spacing", spacing), ("angle_step", angle_step), ("distance", distance)))
        for name, v in (("radius", radius), ("spacing", spacing), ("angle_step", angle_step)):
            if not v > 0:
                raise ValueError(f"{name} must be > 0, got {v!r}")
        if angle_step > 360:
            raise ValueError(f"angle_step must be at most 360 degrees, got {angle_step!r}")
        if distance < 0:
            raise ValueError(f"distance must be >= 0, got {distance!r}")
        scalp = self.sim.scalp
        above = scalp.place(self.target_mm, angles_deg=0.0, distance=0.0).transforms[0]
        n = int(math.floor(radius / spacing + 1e-9))
        steps = np.arange(-n, n + 1) * spacing
        u, v = np.meshgrid(steps, steps, indexing="ij")
        keep = u * u + v * v <= radius * radius * (1 + 1e-12)
        offsets = np.column_stack([u[keep], v[keep]])
        points = above[:3, 3] + offsets @ above[:3, :2].T
        frames = scalp.place(points, angles_deg=0.0, distance=distance).transforms
        angles = np.arange(0.0, 360.0 - 1e-9, angle_step)
        return (np.repeat(offsets, len(angles), axis=0), np.tile(angles, len(offsets)),
                turned_frames(frames, angles))

    def search(self, coil: Coil, radius: float = 30.0, spacing: float = 4.0, angle_step: float = 10.0,
               distance: float = 5.0, grid_mm: float | None = None, batch: int = 256, n_exact: int = 8,
               estimate: bool = False, progress=None) -> SearchResult:
        """Evaluate every candidate (``candidates``) by the tabulated
        reciprocal field and return the table and the best one.

        grid_mm   spacing of the finest of the field's grids (default 0.4 *
                  distance, from 0.5 to 2 mm: the error falls as
                  (h / distance)^4; see ``GradedField``)
        n_exact   the best this many by the grid are evaluated exactly (no
                  interpolation); the best of them that lies outside the
                  scalp is the result
        estimate  also bound every candidate's interpolation error
                  (``FieldGrid.error_bound``; about twice the time)
        progress  optional progress(step, done, total)
        """
        if not isinstance(coil, Coil):
            raise ValueError(f"coil must be a Coil, got {type(coil).__name__}")
        for name, value in (("batch", batch), ("n_exact", n_exact)):
            if not is_int(value) or value < 1:
                raise ValueError(f"{name} must be a positive integer, got {value!r}")
        seconds = {"reciprocal_solve": self.setup_seconds}
        t0 = time.perf_counter()
        offsets, angles, frames = self.candidates(radius, spacing, angle_step, distance)
        seconds["placement"] = time.perf_counter() - t0
        if grid_mm is None:
            grid_mm = min(2.0, max(0.5, 0.4 * distance))

        t0 = time.perf_counter()
        pos, mom = placed_dipoles(coil, frames)
        grid = GradedField(self.reciprocity, pos.reshape(-1, 3), grid_mm, estimate=estimate, progress=progress)
        levels = grid.levels(pos.reshape(-1, 3)).reshape(pos.shape[:2])
        seconds["field_grid"] = time.perf_counter() - t0

        t0 = time.perf_counter()
        P = len(frames)
        components = np.empty((P, len(self.directions)))
        bound = np.empty_like(components) if estimate else None
        for start in range(0, P, batch):
            sel = slice(start, start + batch)
            p, m, lv = pos[sel].reshape(-1, 3), mom[sel].reshape(-1, 3), levels[sel].ravel()
            components[sel] = np.einsum("nkj,nj->nk", grid.field(p, lv), m).reshape(
                len(p) // len(coil), len(coil), -1).sum(axis=1)
            if estimate:
                bound[sel] = grid.error_bound(p, m, lv).reshape(len(p) // len(coil), len(coil), -1).sum(axis=1)
            if progress is not None:
                progress("candidates", min(start + batch, P), P)
        objective = self.combine(components)
        seconds["candidates"] = time.perf_counter() - t0

        t0 = time.perf_counter()
        ranked = np.argsort(-objective, kind="stable")
        top = ranked[:n_exact]
        exact = dict(zip(top.tolist(), self.combine(self.components(
            [coil.placed(T, translation_unit="mm") for T in frames[top]])).tolist()))
        outside, best = {}, None
        for i in sorted(exact, key=exact.get, reverse=True) + ranked[n_exact:].tolist():
            outside[i] = self._outside(coil, frames[i])
            if outside[i]:
                best = i
                break
        if best is None:
            raise ValueError("every candidate places a coil dipole inside the scalp or too close to it "
                             "(increase the distance)")
        seconds["best"] = time.perf_counter() - t0
        return SearchResult(offsets_mm=offsets, angles_deg=angles, transforms=frames, components=components,
                            objective=objective, best=best, exact=exact, outside=outside, grid_mm=grid_mm,
                            grid_nodes=grid.n_nodes, error_bound=bound, seconds=seconds)

    def _outside(self, coil: Coil, frame) -> bool:
        try:
            self.sim.scalp.check_outside([coil.placed(frame, translation_unit="mm")])
        except ValueError:
            return False
        return True
