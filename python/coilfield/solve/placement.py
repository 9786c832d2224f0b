"""Coil placement on the scalp.

A placement is stated the way it is in the lab: where the coil centre goes (a
point on or near the scalp), where the handle points (a point it points
towards, or an angle about the scalp normal) and how far the coil sits off
the scalp (hair, cap).  Every length is in the head model's unit,
millimetres; ``Placement.coils`` turns the frames into placed coils ready for
``Simulation.run``, so no caller converts units by hand.

The coil frame
--------------
A placed coil's transform T (4 x 4) maps coil coordinates to head
coordinates, p_head = R p_coil + t, with the coil's axes as the columns of
R = [x y z]:

- t, the coil origin: the scalp point q closest to the requested centre,
  lifted by the distance along the outward normal n of q's scalp triangle:
  t = q + distance * n;
- z = -n: the coil's z axis points into the head, so the windings face the
  scalp;
- y, the handle axis: the direction from q towards the handle point, or the
  direction at the handle angle, within the scalp's tangent plane at q;
- x = y x z, a right-handed frame.

Handle angles are in degrees about the outward normal, counter-clockwise
seen from outside the head.  An angle of 0 is ``ANGLE_ZERO``: the handle
points along +y of the head model's coordinates (anterior in RAS
coordinates), projected onto the tangent plane.

Under a figure-8 coil (``coils.figure8_coil``, wings at +/- x of the coil
frame) with dI/dt > 0, the induced field under the coil centre points along
+y, the handle direction.

A handle defines the in-plane axis only through its part along the scalp
(its component in the tangent plane).  Where that part is shorter than
``HANDLE_MIN_MM`` (measured from q or from the requested centre) or the
handle lies within ``HANDLE_MIN_DEG`` of the normal (a handle point at the
centre or straight above it, ``ANGLE_ZERO`` along the normal), the axis
follows rounding noise or, exactly on the normal, a fixed coordinate axis:
such placements are flagged in ``Placement.degenerate`` and named in a
warning, and positions files refuse them.
"""

from __future__ import annotations

import itertools
import math
import warnings
from collections.abc import Sequence
from dataclasses import dataclass

import numpy as np

from .. import _solver_ext as _ext
from .._util.checks import is_int, per_placement, xyz_array
from ..model.coils import Coil, check_coil_size
from ..model.geometry import boundary_faces, outward_skin, surface_parts
from ..model.head import HeadModel
from .device import Device, default_device
from .prepared_mesh import node2corner

__all__ = ["ANGLE_ZERO", "HANDLE_MIN_DEG", "HANDLE_MIN_MM", "MAX_DISTANCE_MM", "MIN_CLEARANCE_MM", "PlacedCoils",
           "Placement", "Scalp", "hemisphere_centres",
           "hemisphere_directions"]

# The handle direction of angle 0, in head coordinates (+y, anterior in RAS).
ANGLE_ZERO = (0.0, 1.0, 0.0)
# Head models hold their nodes in millimetres; the coil model works in metres.
_HEAD_UNIT = "mm"
_MM_PER_M = 1000.0
# Every coil dipole lies at least this far outside the scalp (mm).
MIN_CLEARANCE_MM = 1.0
# Cell size of the grid whose cells' points share one closest-point search in
# Scalp.clearance: a few cells per coil, each launch searching a fraction of
# the scalp under the coil.
CLEARANCE_CELL_MM = 50.0
# A handle defines the handle axis when its part along the scalp is at least
# this long (mm) and at least this far from the normal (degrees).
HANDLE_MIN_MM = 1.0
HANDLE_MIN_DEG = 5.0
# The farthest a requested centre may lie from the scalp, and a coil sit off
# it, in a positions file (mm): farther, the row is a unit slip or a wrong
# file rather than a placement.
MAX_DISTANCE_MM = 30.0


@dataclass(frozen=True, eq=False)
class Placement:
    """Coil frames of P placements.

    transforms  (P, 4, 4) float64, coil to head coordinates, translations in
                the head model's unit (see the module's description of the frame)
    degenerate  (P,) bool, True where the handle did not define the handle
                axis (see the module's description of the frame)

    What was asked for, as ``Scalp.place`` was given it (None when unknown):
    centers     (P, 3) the requested coil centres, mm
    handles     (P, 3) the handle points, mm, or None when angles were given
    angles_deg  (P,) the handle angles, or None when handle points were given
    distances   (P,) the coil's distances from the scalp, mm
    """

    transforms: np.ndarray
    degenerate: np.ndarray
    centers: np.ndarray | None = None
    handles: np.ndarray | None = None
    angles_deg: np.ndarray | None = None
    distances: np.ndarray | None = None

    def __len__(self) -> int:
        return len(self.transforms)

    def coils(self, coil: Coil) -> "PlacedCoils":
        """``coil`` placed at every frame, in the coil model's metres: a
        sequence that places each coil when it is asked for."""
        if not isinstance(coil, Coil):
            raise ValueError(f"coil must be a Coil, got {type(coil).__name__}")
        check_coil_size(coil.positions, coil.name)
        return PlacedCoils(coil, self.transforms)


class PlacedCoils(Sequence):
    """One coil at each of P frames, placed on access: a run over many
    placements then holds one block of placed coils at a time, whatever the
    size of the coil or the number of placements."""

    def __init__(self, coil: Coil, transforms: np.ndarray):
        self.coil = coil
        self.transforms = transforms

    def __len__(self) -> int:
        return len(self.transforms)

    def __getitem__(self, k):
        if isinstance(k, slice):
            return [self[i] for i in range(*k.indices(len(self)))]
        return self.coil.placed(self.transforms[k], translation_unit=_HEAD_UNIT)

    # Joined with other coils, as the list this once was: every coil placed.
    def __add__(self, other):
        return list(self) + list(other)

    def __radd__(self, other):
        return list(other) + list(self)


class Scalp:
    """The skin surface of a head model, with its smoothed outward normals.

    The surface is the head model's skin triangles or, when it has none, the
    outer boundary of its tetrahedral mesh (the walls of unmeshed cavities
    left out).  Every triangle is turned so that (b - a) x (c - a) points out
    of the tetrahedron it bounds.  Build it once per head model: the normals
    are computed here.

    triangles  (k, 3) int32 node indices of the head model, oriented outward
    normals    (k, 3) float64 unit outward normals, smoothed over neighbours
    """

    def __init__(self, head: HeadModel, device: Device | None = None):
        if not isinstance(head, HeadModel):
            raise ValueError(f"head must be a HeadModel, got {type(head).__name__}")
        tris = outward_skin(head.nodes, head.tets, head.skin) if len(head.skin) else _outer_boundary(head)
        self._build(head.nodes, tris, device)

    @classmethod
    def from_surface(cls, nodes, triangles) -> "Scalp":
        """A scalp from a triangulated surface alone: ``nodes`` (n, 3) in
        millimetres and ``triangles`` (k, 3) node indices, which the caller
        orients so that (b - a) x (c - a) points out of the head."""
        nodes = xyz_array("nodes", nodes)
        tris = np.asarray(triangles)
        if tris.ndim != 2 or tris.shape[1] != 3 or not np.issubdtype(tris.dtype, np.integer):
            raise ValueError(f"triangles must be an integer (k, 3) array, got shape {tris.shape}")
        if len(tris) == 0:
            raise ValueError("triangles is empty")
        if tris.min() < 0 or tris.max() >= len(nodes):
            raise ValueError(f"triangles reference nodes outside 0..{len(nodes) - 1}")
        scalp = cls.__new__(cls)
        scalp._build(nodes, tris)
        return scalp

    def _build(self, nodes, tris, device=None):
        self._dev = dev = device or default_device()
        self.triangles = np.ascontiguousarray(tris, dtype=np.int32)
        # The normals only need the skin's own nodes.
        used, local = np.unique(self.triangles, return_inverse=True)
        nodes = np.ascontiguousarray(nodes[used])
        local_tris = np.ascontiguousarray(local.reshape(-1, 3), dtype=np.int32)
        ptr, idx = node2corner(local_tris, len(used))
        normals = dev.empty((len(local_tris), 3), np.float64)
        _ext.skin_normals(*(dev.upload(a) for a in (nodes, local_tris, ptr, idx)), normals, dev.stream)
        self.normals = dev.download(normals)
        # Only a patch of zero-area triangles keeps a zero normal; a coil
        # placed there would have no frame.
        flat = np.flatnonzero(~(np.einsum("ij,ij->i", self.normals, self.normals) > 0.5))
        if flat.size:
            raise ValueError(f"skin triangle {int(flat[0])} {self.triangles[flat[0]].tolist()} has no normal: "
                             "it and its neighbours have zero area")
        self._a, self._b, self._c = (np.ascontiguousarray(nodes[local_tris[:, k]]) for k in range(3))
        self._nodes, self._local_tris = nodes, local_tris
        self._tree = None

    def __len__(self) -> int:
        return len(self.triangles)

    def place(self, centers, handles=None, angles_deg=None, distance=0.0) -> Placement:
        """Frames of coils centred over ``centers`` (P, 3), in millimetres.

        handles     (P, 3) points the coil handles point towards, or
        angles_deg  handle angles in degrees about the outward normal, from
                    ``ANGLE_ZERO`` (a scalar for all placements, or (P,));
                    give at most one of them; by default every angle is 0
        distance    distance of the coil origin from the scalp along the
                    normal, >= 0 (a scalar or (P,))

        Each centre is projected onto the closest scalp point.  Placements
        whose handle does not define the handle axis (its part along the
        scalp, from the scalp point or from the centre, shorter than
        ``HANDLE_MIN_MM``, or within ``HANDLE_MIN_DEG`` of the normal; for
        angles only the latter) are flagged in the result and named in a
        RuntimeWarning.
        """
        centers = xyz_array("centers", centers, allow_single=True)
        P = len(centers)
        if P == 0:
            raise ValueError("centers is empty")
        dists = per_placement("distance", distance, P)
        if np.any(dists < 0):
            k = int(np.argmax(dists < 0))
            raise ValueError(f"distance must be >= 0, got {float(dists[k]):g} (placement {k})")
        if handles is not None and angles_deg is not None:
            raise ValueError("give handles or angles_deg, not both")
        from_angles = handles is None
        if from_angles:
            angles = per_placement("angles_deg", 0.0 if angles_deg is None else angles_deg, P)
            handles = self._angle_handles(centers, np.radians(angles))
        else:
            handles = xyz_array("handles", handles, allow_single=True)
            if handles.shape != (P, 3):
                raise ValueError(f"handles must have shape ({P}, 3), one per centre, got {handles.shape}")
        out, flags = self._frames(centers, handles, dists)
        frames = out.reshape(P, 4, 4)
        along, off_normal = _handle_parts(frames, dists, handles)
        if from_angles:
            short = np.zeros(P, dtype=bool)  # a handle point from an angle lies 1 mm from q: only its direction counts
        else:
            # The handle point on or over the requested centre is no direction either.
            short = (along < HANDLE_MIN_MM) | (_along_scalp(handles - centers, -frames[:, :3, 2]) < HANDLE_MIN_MM)
        degenerate = flags.astype(bool) | short | (off_normal < HANDLE_MIN_DEG)
        if degenerate.any():
            warnings.warn(
                f"placements {np.flatnonzero(degenerate).tolist()}: the handle lies (nearly) along the scalp "
                f"normal or within {HANDLE_MIN_MM:g} mm of the centre, so it does not define the handle axis; "
                "the handle direction of these placements is arbitrary",
                RuntimeWarning,
                stacklevel=2,
            )
        return Placement(transforms=frames, degenerate=degenerate, centers=centers,
                         handles=None if from_angles else handles, angles_deg=angles if from_angles else None,
                         distances=dists)

    def clearance(self, points) -> np.ndarray:
        """Signed distance (mm) of every point (n, 3), in millimetres, from
        the scalp: positive outside the head, negative inside.

        The closest scalp point q of p lies within |p - x| of p for the
        skin node x nearest to p, so its triangle has a node within
        |p - x| + (longest edge) of p: the exact search runs over those
        triangles only, for the points of one cell of a CLEARANCE_CELL_MM
        grid together (over the triangles any of them needs: a coil's
        dipoles spread over far more scalp than each one's own search
        covers). A triangle outside a point's own set is farther than its
        closest one, so the grouping changes no result. The sign is that of
        (p - q) . n, n the smoothed outward normal at q.
        """
        from scipy.spatial import cKDTree

        points = xyz_array("points", points, allow_single=True)
        if self._tree is None:
            tri = self._local_tris
            edges = self._nodes[tri] - self._nodes[np.roll(tri, 1, axis=1)]
            self._longest_edge = float(np.sqrt(np.einsum("ijk,ijk->ij", edges, edges).max()))
            self._tree = cKDTree(self._nodes)
        nearest, _ = self._tree.query(points)
        balls = self._tree.query_ball_point(points, nearest + self._longest_edge)
        sizes = np.fromiter(map(len, balls), dtype=np.int64, count=len(balls))
        _, cell = np.unique(np.floor(points / CLEARANCE_CELL_MM), axis=0, return_inverse=True)
        cell = cell.ravel()
        # Per cell, the nodes of its points' balls, then the triangles at them.
        near_node = np.zeros((cell.max() + 1, len(self._nodes)), dtype=bool)
        near_node[np.repeat(cell, sizes), np.fromiter(itertools.chain.from_iterable(balls), dtype=np.int64,
                                                      count=int(sizes.sum()))] = True
        tri = self._local_tris
        near = near_node[:, tri[:, 0]] | near_node[:, tri[:, 1]] | near_node[:, tri[:, 2]]

        q, n = np.empty_like(points), np.empty_like(points)
        for c in range(len(near)):
            members, tris = np.flatnonzero(cell == c), np.flatnonzero(near[c])
            q[members], n[members] = _project(self._dev, points[members],
                                              *(self._dev.upload(x[tris]) for x in (self._a, self._b, self._c,
                                                                                    self.normals)))
        # The distance is |p - q|; the smoothed normal, which need not be
        # parallel to p - q, only gives its sign.
        return np.sign(np.einsum("ij,ij->i", points - q, n)) * np.linalg.norm(points - q, axis=1)

    def check_outside(self, coils, margin: float = MIN_CLEARANCE_MM, first: int = 0) -> None:
        """Refuse coils (in metres, as ``Placement.coils`` gives them) with a
        dipole less than ``margin`` millimetres outside the scalp: the model
        is a conductor driven from outside, and a source inside it or on its
        surface gives a meaningless field. ``first`` numbers the coils in
        the message."""
        for k, coil in enumerate(coils):
            if not isinstance(coil, Coil):
                raise ValueError(f"coils[{k}] must be a Coil, got {type(coil).__name__}")
            d = self.clearance(np.asarray(coil.positions) * _MM_PER_M)
            worst = int(np.argmin(d))
            if d[worst] < margin:
                where = "inside" if d[worst] < 0 else "outside"
                raise ValueError(
                    f"placement {first + k}: dipole {worst} of the coil lies {abs(d[worst]):.3g} mm {where} the "
                    f"scalp; every dipole must be at least {margin:g} mm outside it (increase the distance)")

    def _frames(self, centers, handles, dists):
        P, dev = len(centers), self._dev
        out = dev.empty((P, 16), np.float64)
        flags = dev.empty(P, np.int32)
        _ext.place_transforms(dev.upload(centers), dev.upload(handles), dev.upload(dists), *self._triangles_on_device(),
                              out, flags, dev.stream)
        return dev.download(out), dev.download(flags)

    def _triangles_on_device(self):
        """(a, b, c, normals) of the skin triangles, resident on the device."""
        return tuple(self._dev.resident(x) for x in (self._a, self._b, self._c, self.normals))

    def _angle_handles(self, centers, angles):
        """Handle points q + d with d = ANGLE_ZERO turned by ``angles`` about
        the normal n at the closest scalp point q (Rodrigues' rotation). The
        frame kernel projects d onto the tangent plane, and flags it when it
        lies along n."""
        q, n = _project(self._dev, centers, *self._triangles_on_device())
        r = np.asarray(ANGLE_ZERO, dtype=np.float64)
        cos, sin = np.cos(angles)[:, None], np.sin(angles)[:, None]
        d = cos * r + sin * np.cross(n, r) + (1.0 - cos) * (n @ r)[:, None] * n
        return np.ascontiguousarray(q + d)


def _project(dev, points, a, b, c, normals):
    """Closest point q (n, 3) on the triangles (a, b, c) to every point (n, 3)
    and the smoothed outward normal n (n, 3) there (from the triangles'
    ``normals``): the origin and the negated z axis of the frame kernel's
    transforms at distance 0. The triangles are device arrays of ``dev``,
    points and the results host arrays."""
    out = dev.empty((len(points), 16), np.float64)
    _ext.place_transforms(dev.upload(points), None, dev.zeros(len(points), np.float64), a, b, c, normals, out, None,
                          dev.stream)
    frames = dev.download(out).reshape(-1, 4, 4)
    return frames[:, :3, 3], -frames[:, :3, 2]


def _handle_parts(frames, dists, handles):
    """Per placement, the length (mm) of the handle's part along the scalp
    and its angle (degrees) from the scalp normal, for the handle points
    ``handles`` of the frames (the scalp point q and the normal n are read
    back from them: n = -z, q = t - distance * n)."""
    n = -frames[:, :3, 2]
    d = handles - (frames[:, :3, 3] - dists[:, None] * n)
    along = _along_scalp(d, n)
    return along, np.degrees(np.arctan2(along, np.abs(np.einsum("ij,ij->i", d, n))))


def _along_scalp(d, n):
    """Length of the part of each vector d (n, 3) normal to the unit normal n."""
    return np.linalg.norm(d - np.einsum("ij,ij->i", d, n)[:, None] * n, axis=1)


def _outer_boundary(head: HeadModel) -> np.ndarray:
    """Boundary faces of the mesh, oriented outward, without the walls of
    cavities: only the connected part that holds the node of largest x, which
    lies on the outside of any mesh."""
    tris = boundary_faces(head.tets, head.nodes)
    label = surface_parts(tris, len(head.nodes))
    on_surface = np.unique(tris)
    outer = label[on_surface[np.argmax(head.nodes[on_surface, 0])]]
    return tris[label[tris[:, 0]] == outer]




def hemisphere_directions(n: int) -> np.ndarray:
    """n unit vectors spread over the upper half of the sphere (z > 0), (n, 3).

    Points of a golden-angle spiral with z falling evenly from near 1 (the
    vertex) to 0.2, so coils placed along them cover the top and the sides
    of a head without reaching below its equator.  Deterministic.
    """
    if not is_int(n) or n < 1:
        raise ValueError(f"n must be a positive integer, got {n!r}")
    i = np.arange(n) + 0.5
    z = 1.0 - 0.8 * i / n
    phi = i * math.pi * (3.0 - math.sqrt(5.0))
    rho = np.sqrt(1.0 - z * z)
    return np.column_stack([rho * np.cos(phi), rho * np.sin(phi), z])


def hemisphere_centres(head: HeadModel, n: int) -> np.ndarray:
    """n points far out over the upper half of the head, (n, 3) mm: from the
    head's centre (or, without one, the middle of its bounding box) the length
    of the bounding box's diagonal along ``hemisphere_directions(n)``.  Coils
    placed at them (``Scalp.place``) land on scalp points spread over the top
    and the sides of the head."""
    lo, hi = head.nodes.min(axis=0), head.nodes.max(axis=0)
    middle = head.center if head.center is not None else 0.5 * (lo + hi)
    return middle + np.linalg.norm(hi - lo) * hemisphere_directions(n)
