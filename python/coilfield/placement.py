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

Where the handle leaves the in-plane axis undefined (a handle point at q or
along the normal, or ``ANGLE_ZERO`` along the normal) the frame falls back to
a fixed coordinate axis; such placements are flagged in
``Placement.degenerate`` and named in a warning, never silently rotated.
"""

from __future__ import annotations

import warnings
from dataclasses import dataclass

import numpy as np
from scipy.sparse import coo_matrix
from scipy.sparse.csgraph import connected_components

from . import _solver_ext as _ext
from ._validate import xyz_array
from .coils import Coil
from .mesh import node2corner
from .head import HeadModel, boundary_faces, outward_skin

__all__ = ["ANGLE_ZERO", "MIN_CLEARANCE_MM", "Placement", "Positions", "Scalp", "read_positions"]

# The handle direction of angle 0, in head coordinates (+y, anterior in RAS).
ANGLE_ZERO = (0.0, 1.0, 0.0)
# Head models hold their nodes in millimetres; the coil model works in metres.
_HEAD_UNIT = "mm"
_MM_PER_M = 1000.0
# Every coil dipole lies at least this far outside the scalp (mm).
MIN_CLEARANCE_MM = 1.0
_STREAM = 0



@dataclass(frozen=True, eq=False)
class Placement:
    """Coil frames of P placements.

    transforms  (P, 4, 4) float64, coil to head coordinates, translations in
                the head model's unit (see the module's description of the frame)
    degenerate  (P,) bool, True where the handle left the in-plane axis
                undefined and a fixed coordinate axis stood in for it
    """

    transforms: np.ndarray
    degenerate: np.ndarray

    def __len__(self) -> int:
        return len(self.transforms)

    def coils(self, coil: Coil) -> list:
        """``coil`` placed at every frame, in the coil model's metres."""
        if not isinstance(coil, Coil):
            raise ValueError(f"coil must be a Coil, got {type(coil).__name__}")
        return [coil.placed(T, translation_unit=_HEAD_UNIT) for T in self.transforms]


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

    def __init__(self, head: HeadModel):
        if not isinstance(head, HeadModel):
            raise ValueError(f"head must be a HeadModel, got {type(head).__name__}")
        tris = outward_skin(head.nodes, head.tets, head.skin) if len(head.skin) else _outer_boundary(head)
        self._build(head.nodes, tris)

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

    def _build(self, nodes, tris):
        self.triangles = np.ascontiguousarray(tris, dtype=np.int32)
        # The normals only need the skin's own nodes.
        used, local = np.unique(self.triangles, return_inverse=True)
        nodes = np.ascontiguousarray(nodes[used])
        local_tris = np.ascontiguousarray(local.reshape(-1, 3), dtype=np.int32)
        ptr, idx = node2corner(local_tris, len(used))
        self.normals = np.empty((len(local_tris), 3))
        _ext.skin_normals(nodes, local_tris, ptr, idx, self.normals, _STREAM)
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
        whose handle leaves the in-plane axis undefined are flagged in the
        result and named in a RuntimeWarning.
        """
        centers = xyz_array("centers", centers, allow_single=True)
        P = len(centers)
        if P == 0:
            raise ValueError("centers is empty")
        dists = _per_placement("distance", distance, P)
        if np.any(dists < 0):
            raise ValueError(f"distance must be >= 0, got {dists[dists < 0][0]!r}")
        if handles is not None and angles_deg is not None:
            raise ValueError("give handles or angles_deg, not both")
        if handles is None:
            angles = _per_placement("angles_deg", 0.0 if angles_deg is None else angles_deg, P)
            handles = self._angle_handles(centers, np.radians(angles))
        else:
            handles = xyz_array("handles", handles, allow_single=True)
            if handles.shape != (P, 3):
                raise ValueError(f"handles must have shape ({P}, 3), one per centre, got {handles.shape}")
        out, flags = self._frames(centers, handles, dists)
        degenerate = flags.astype(bool)
        if degenerate.any():
            warnings.warn(
                f"placements {np.flatnonzero(degenerate).tolist()}: the handle lies along the scalp normal "
                "(or at the scalp point), so the handle axis is undefined; a fixed coordinate axis was used",
                RuntimeWarning,
                stacklevel=2,
            )
        return Placement(transforms=out.reshape(P, 4, 4), degenerate=degenerate)

    def clearance(self, points) -> np.ndarray:
        """Signed distance (mm) of every point (n, 3), in millimetres, from
        the scalp: positive outside the head, negative inside.

        The closest scalp point q of p lies within |p - x| of p for the
        skin node x nearest to p, so its triangle has a node within
        |p - x| + (longest edge) of p: the exact search runs over those
        triangles only. The sign is that of (p - q) . n, n the smoothed
        outward normal at q.
        """
        from scipy.spatial import cKDTree

        points = xyz_array("points", points, allow_single=True)
        if self._tree is None:
            tri = self._local_tris
            edges = self._nodes[tri] - self._nodes[np.roll(tri, 1, axis=1)]
            self._longest_edge = float(np.sqrt(np.einsum("ijk,ijk->ij", edges, edges).max()))
            self._tree = cKDTree(self._nodes)
        nearest, _ = self._tree.query(points)
        near = np.zeros(len(self._nodes), dtype=bool)
        for nodes in self._tree.query_ball_point(points, nearest + self._longest_edge):
            near[nodes] = True
        tris = np.flatnonzero(near[self._local_tris].any(axis=1))
        q, n = _project(points, *(np.ascontiguousarray(x[tris]) for x in (self._a, self._b, self._c, self.normals)))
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
        P = len(centers)
        out = np.empty((P, 16))
        flags = np.empty(P, dtype=np.int32)
        _ext.place_transforms(centers, handles, dists, self._a, self._b, self._c, self.normals, out, flags, _STREAM)
        return out, flags

    def _angle_handles(self, centers, angles):
        """Handle points q + d with d = ANGLE_ZERO turned by ``angles`` about
        the normal n at the closest scalp point q (Rodrigues' rotation). The
        frame kernel projects d onto the tangent plane, and flags it when it
        lies along n."""
        q, n = _project(centers, self._a, self._b, self._c, self.normals)
        r = np.asarray(ANGLE_ZERO, dtype=np.float64)
        cos, sin = np.cos(angles)[:, None], np.sin(angles)[:, None]
        d = cos * r + sin * np.cross(n, r) + (1.0 - cos) * (n @ r)[:, None] * n
        return np.ascontiguousarray(q + d)


def _project(points, a, b, c, normals):
    """Closest point q (n, 3) on the triangles (a, b, c) to every point (n, 3)
    and the smoothed outward normal n (n, 3) there (from the triangles'
    ``normals``): the origin and the negated z axis of the frame kernel's
    transforms at distance 0."""
    out = np.empty((len(points), 16))
    _ext.place_transforms(points, None, np.zeros(len(points)), a, b, c, normals, out, None, _STREAM)
    frames = out.reshape(-1, 4, 4)
    return frames[:, :3, 3], -frames[:, :3, 2]


def _per_placement(name: str, value, P: int) -> np.ndarray:
    """A finite scalar repeated P times, or a finite (P,) array."""
    try:
        arr = np.array(value, dtype=np.float64)
    except (TypeError, ValueError):
        raise ValueError(f"{name} must be a number or a (P,) array of numbers, got {value!r}") from None
    if arr.ndim == 0:
        arr = np.full(P, arr)
    if arr.shape != (P,):
        raise ValueError(f"{name} must be a scalar or have shape ({P},), got {arr.shape}")
    if not np.all(np.isfinite(arr)):
        raise ValueError(f"{name} contains non-finite values")
    return arr


def _outer_boundary(head: HeadModel) -> np.ndarray:
    """Boundary faces of the mesh, oriented outward, without the walls of
    cavities: only the connected part that holds the node of largest x, which
    lies on the outside of any mesh."""
    tris = boundary_faces(head.tets, head.nodes)
    n = len(head.nodes)
    # Nodes linked along the triangles' edges.
    edges = np.concatenate([tris[:, [0, 1]], tris[:, [1, 2]]])
    graph = coo_matrix((np.ones(len(edges)), (edges[:, 0], edges[:, 1])), shape=(n, n))
    _, label = connected_components(graph, directed=False)
    on_surface = np.unique(tris)
    outer = label[on_surface[np.argmax(head.nodes[on_surface, 0])]]
    return tris[label[tris[:, 0]] == outer]


# Columns of a positions file, by count.
POSITION_COLUMNS = {
    4: ("x", "y", "z", "angle_deg"),
    5: ("x", "y", "z", "angle_deg", "distance"),
    6: ("x", "y", "z", "hx", "hy", "hz"),
    7: ("x", "y", "z", "hx", "hy", "hz", "distance"),
}


@dataclass(frozen=True, eq=False)
class Positions:
    """Coil placements as a positions file states them, in the head model's unit.

    centers    (P, 3) requested coil centres
    handles    (P, 3) handle points, or None when the file gives angles
    angles_deg (P,) handle angles about the scalp normal, or None
    distances  (P,) distances from the scalp, or None when the file has none
    """

    centers: np.ndarray
    handles: np.ndarray | None
    angles_deg: np.ndarray | None
    distances: np.ndarray | None

    def __len__(self) -> int:
        return len(self.centers)

    def place(self, scalp: Scalp, distance: float | None = None) -> Placement:
        """The frames of these positions on ``scalp``; ``distance`` applies
        where the file gives none."""
        dists = self.distances if self.distances is not None else distance
        if dists is None:
            raise ValueError("the positions give no distance from the scalp; give one")
        return scalp.place(self.centers, handles=self.handles, angles_deg=self.angles_deg, distance=dists)


def _number(field: str) -> float | None:
    try:
        return float(field)
    except ValueError:
        return None


def read_positions(path) -> Positions:
    """Coil placements from a text file, one row per placement, comma- or
    whitespace-separated, lengths in the head model's unit:

        x, y, z, angle_deg [, distance]        centre and handle angle, or
        x, y, z, hx, hy, hz [, distance]       centre and handle point

    Every row has the same number of columns. Lines starting with '#' and
    empty lines are skipped, and so is a first line of column names (a line
    without numbers: a first row with a typo is refused, not skipped).
    """
    try:
        # utf-8-sig: a byte-order mark (spreadsheets write one) is not part of the first line.
        with open(path, encoding="utf-8-sig") as fh:
            lines = fh.readlines()
    except UnicodeDecodeError as exc:
        raise ValueError(f"{path}: not a text file of positions ({exc})") from None
    rows, header_seen = [], False
    for line_no, line in enumerate(lines, start=1):
        text = line.split("#", 1)[0].strip()
        if not text:
            continue
        fields = text.replace(",", " ").split()
        numbers = [_number(f) for f in fields]
        if None in numbers:
            if not rows and not header_seen and numbers.count(None) == len(numbers):  # column names
                header_seen = True
                continue
            raise ValueError(f"{path} line {line_no}: not a number in {text!r}")
        if len(numbers) not in POSITION_COLUMNS:
            raise ValueError(
                f"{path} line {line_no}: {len(numbers)} columns; a positions file has "
                + " or ".join(f"{n} ({', '.join(c)})" for n, c in POSITION_COLUMNS.items()))
        if rows and len(numbers) != len(rows[0]):
            raise ValueError(f"{path} line {line_no}: {len(numbers)} columns where the rows above have "
                             f"{len(rows[0])}")
        if not all(np.isfinite(numbers)):
            raise ValueError(f"{path} line {line_no}: a value is not finite in {text!r}")
        rows.append(numbers)
    if not rows:
        raise ValueError(f"{path}: no positions")
    table = np.array(rows)
    n = table.shape[1]
    with_handles = n in (6, 7)
    return Positions(
        centers=table[:, :3],
        handles=table[:, 3:6] if with_handles else None,
        angles_deg=None if with_handles else table[:, 3],
        distances=table[:, -1] if n in (5, 7) else None,
    )

