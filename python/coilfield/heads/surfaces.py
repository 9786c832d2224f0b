"""Closed surfaces to a tetrahedral head model.

A researcher's head often exists as a set of closed triangulated surfaces
from a segmentation or a boundary-element model: the scalp, the outer and
inner skull, the brain, perhaps its two hemispheres and the ventricles.
``head_from_surfaces`` fills them with tetrahedra (gmsh), one tissue per
surface name.  The surfaces may come in any order: which one lies inside
which is worked out from the surfaces themselves (``containment_tree``),
and each surface bounds the region inside it less the surfaces directly
within it, the tissue it is named after:

    scalp
    └─ skull
       └─ csf (csf.stl)
          ├─ grey (lh.stl)
          │  └─ white
          │     └─ csf (ventricles.stl)
          └─ grey (rh.stl)

    tissue (tag)  region
    csf (1)       inside csf, outside both grey matter surfaces; and
                  inside the ventricles
    white (2)     inside white, outside the ventricles
    grey (3)      inside either grey matter surface, outside white
    skull (4)     inside skull, outside csf
    scalp (5)     inside scalp, outside skull

Surfaces of one name (ignoring case) are one tissue, one tag, of as many
pieces as it has surfaces; its name is spelled as first given.

Tags.  Tissues are numbered by depth, the deepest first, then in the
order their names were first given: a tissue's depth is that of its
deepest surface, the outermost surface having depth 0.  For nested
surfaces (a chain) this is the numbering of ``sphere``: 1 for the
innermost tissue, counting outwards.  In the tree above, csf (depth 5, in
the ventricles) is 1, white 2, grey 3, skull 4, scalp 5.

Checks.  Before gmsh sees them, every surface is checked
(``check_surfaces``): closed, one piece, every triangle of non-zero area,
consistently oriented with its normals pointing out, and free of
self-intersections; then every pair: no surface given twice, and each
wholly inside or wholly outside every other, neither crossing nor
touching it.  Two surfaces touch when their closest approach (from the
nodes of each to the triangles of the other) is less than a tenth
(``_TOUCH_FRACTION``) of the mean edge length of the finer of the two.
All surfaces must lie inside one outermost surface, the skin, and no
surface may lie directly inside one of the same name.  A fault is a
ValueError that names the surface and the point where it is, never a
failure deep inside the mesher.

Surfaces are read from STL, OFF and gmsh ``.msh`` files (through gmsh) and
from FreeSurfer surface files (through nibabel, an optional dependency).
Lengths are millimetres; a file in metres is read with ``units="m"``.
"""

from __future__ import annotations

import os
from dataclasses import dataclass

import numpy as np
from scipy.spatial import cKDTree

from .._util.checks import xyz_array
from ..io.msh import TET, TRIANGLE, check_msh_file, compact_mesh, gmsh_model
from ..model.checks import MAX_EXTENT_MM, MIN_EXTENT_MM
from ..model.geometry import enclosed_volume, outward_skin, surface_parts, unique_rows
from ..model.head import HeadModel
from ..model.units import MM_PER_UNIT, mm_per_unit

__all__ = ["Surface", "SurfaceTree", "read_surface", "check_surfaces", "check_closed", "check_self_intersection",
           "check_nested", "containment_tree", "surface_gap", "self_crossings", "mesh_surfaces",
           "head_from_surfaces", "SURFACE_FORMATS"]

SURFACE_FORMATS = "STL (.stl), OFF (.off), gmsh (.msh) or a FreeSurfer surface file"
# The first bytes of a FreeSurfer triangle surface file.
_FREESURFER_MAGIC = b"\xff\xff\xfe"
# Two triangles that share an edge and whose normals are further apart than
# this (cosine) lie on top of each other: the surface folds back there.
_FOLD_COS = -0.99999
# A triangle is flat when its area is below this fraction of its longest edge squared.
_FLAT_RTOL = 1e-10
# Candidate pairs of the intersection tests are processed this many at a time.
_CHUNK = 200_000
# Two surfaces closer than this fraction of the finer one's mean edge length touch.
_TOUCH_FRACTION = 0.1


@dataclass(frozen=True, eq=False)
class Surface:
    """A closed triangulated surface.

    name       the tissue it bounds from outside
    nodes      (n, 3) float64, millimetres
    triangles  (k, 3) int32 node indices; (b - a) x (c - a) points outwards
    source     where it came from (a file name), for messages
    """

    name: str
    nodes: np.ndarray
    triangles: np.ndarray
    source: str = ""

    def __post_init__(self):
        if not isinstance(self.name, str) or not self.name.strip() or any(c in self.name for c in '"\n'):
            raise ValueError(f"a surface name must be a non-empty string without quotes, got {self.name!r}")
        nodes = xyz_array(f"nodes of surface {self.name!r}", self.nodes)
        tris = np.asarray(self.triangles)
        if tris.ndim != 2 or tris.shape[1] != 3 or not np.issubdtype(tris.dtype, np.integer):
            raise ValueError(f"triangles of surface {self.name!r} must be an integer (k, 3) array, "
                             f"got shape {tris.shape}")
        if len(tris) == 0:
            raise ValueError(f"surface {self.name!r} has no triangles")
        if tris.min() < 0 or tris.max() >= len(nodes):
            raise ValueError(f"triangles of surface {self.name!r} reference nodes outside 0..{len(nodes) - 1}")
        object.__setattr__(self, "name", self.name.strip())
        object.__setattr__(self, "nodes", nodes)
        object.__setattr__(self, "triangles", np.ascontiguousarray(tris, dtype=np.int32))

    @property
    def label(self) -> str:
        """The surface as messages name it: its name and, if any, its file."""
        return f"surface {self.name!r}" + (f" ({self.source})" if self.source else "")

    def corners(self) -> np.ndarray:
        """(k, 3, 3) the corner coordinates of every triangle."""
        return self.nodes[self.triangles]

    def enclosed_volume(self) -> float:
        """Signed volume (mm^3) the surface encloses: positive when its normals point out."""
        return enclosed_volume(self.nodes, self.triangles)


def _at(p) -> str:
    return "(" + ", ".join(f"{x:.1f}" for x in p) + ") mm"


# ---------------------------------------------------------------- reading


def read_surface(path, name: str, units: str = "mm") -> Surface:
    """A closed surface from a file: STL, OFF or gmsh ``.msh`` (all the
    triangles in it), or a FreeSurfer surface (nibabel).  ``units`` is the
    file's length unit, "mm" or "m"; FreeSurfer files are always in mm.

    Nodes at exactly the same point (an STL file repeats them per triangle)
    become one node."""
    path = os.fspath(path)
    mm_per_unit(units)
    if not os.path.isfile(path):
        raise ValueError(f"{path}: no such file")
    with open(path, "rb") as fh:
        start = fh.read(3)
    ext = os.path.splitext(path)[1].lower()
    if start == _FREESURFER_MAGIC:
        nodes, tris = _read_freesurfer(path)
        scale = 1.0
    elif ext in (".stl", ".off", ".msh"):
        nodes, tris = _read_with_gmsh(path, ext)
        scale = MM_PER_UNIT[units]
    else:
        raise ValueError(f"{path}: unknown surface format; give {SURFACE_FORMATS}")
    if len(tris) == 0:
        raise ValueError(f"{path}: no triangles in the file")
    nodes = nodes * scale
    if not np.all(np.isfinite(nodes)):
        raise ValueError(f"{path}: a node has a non-finite coordinate")
    # Nodes at one point are one node; nodes no triangle uses are dropped.
    nodes, merged = np.unique(nodes, axis=0, return_inverse=True)
    tris = merged.reshape(-1)[tris]
    used, tris = np.unique(tris, return_inverse=True)
    nodes, tris = nodes[used], tris.reshape(-1, 3)
    return Surface(name=name, nodes=nodes, triangles=tris, source=path)


def check_size(s: Surface) -> None:
    """Refuse a surface whose size does not fit a head in millimetres."""
    extent = float((s.nodes.max(axis=0) - s.nodes.min(axis=0)).max())
    if extent < MIN_EXTENT_MM:
        raise ValueError(f"{s.label} is {extent:.3g} mm across, too small for a head: coordinates in metres? Give "
                         "the unit: --units m (units='m' in Python)")
    if extent > MAX_EXTENT_MM:
        raise ValueError(f"{s.label} is {extent / 1000:.3g} m across, too large for a head: coordinates in "
                         "millimetres scaled as metres? Give the unit: --units mm (units='mm' in Python)")


def _read_freesurfer(path):
    try:
        from nibabel.freesurfer import read_geometry
    except ImportError:
        raise ValueError(f"{path}: reading FreeSurfer surfaces needs nibabel (pip install nibabel)") from None
    try:
        nodes, tris = read_geometry(path)
    except Exception as exc:  # nibabel raises several kinds for a damaged file
        raise ValueError(f"{path}: not a readable FreeSurfer surface ({exc})") from None
    return np.asarray(nodes, dtype=np.float64), np.asarray(tris, dtype=np.int64)


def _read_with_gmsh(path, ext):
    if ext == ".msh":
        check_msh_file(path)  # gmsh would run anything else as a script
    with gmsh_model("coilfield_surface") as gmsh:
        try:
            gmsh.merge(path)
        except Exception as exc:
            raise ValueError(f"{path}: gmsh cannot read it: {exc}") from None
        others = [gmsh.model.mesh.getElementProperties(t)[0] for t in gmsh.model.mesh.getElementTypes(2)
                  if t != TRIANGLE]
        if others:
            raise ValueError(f"{path}: the surface holds {', '.join(others)} elements; only triangles are supported")
        _, conn = gmsh.model.mesh.getElementsByType(TRIANGLE)
        node_tags, coords, _ = gmsh.model.mesh.getNodes()
    node_tags = np.asarray(node_tags, dtype=np.int64)
    conn = np.asarray(conn, dtype=np.int64).reshape(-1, 3)
    order = np.argsort(node_tags)
    loc = np.searchsorted(node_tags[order], conn)
    return np.asarray(coords, dtype=np.float64).reshape(-1, 3)[order], loc


# ---------------------------------------------------------------- checks


def check_surfaces(surfaces) -> SurfaceTree:
    """Refuse, with a ValueError naming the surface and where, surfaces that
    cannot bound the tissues of a head model; returns their containment
    tree (``containment_tree``).  Each surface must be of a head's size in
    millimetres (a surface less than 1 mm across is in metres), closed
    (every edge shared by exactly two triangles), one piece, without
    zero-area triangles, consistently oriented with its normals pointing
    out, and free of self-intersections; each must lie wholly inside or
    wholly outside every other, neither crossing nor touching it, and all
    inside one outermost surface."""
    return containment_tree(surfaces)


def check_closed(s: Surface) -> None:
    """Closed, manifold, one piece, no flat triangles, oriented outwards."""
    tri, x = s.triangles, s.nodes
    directed = tri[:, [0, 1, 1, 2, 2, 0]].reshape(-1, 2)
    edges, inverse, counts = unique_rows(np.sort(directed, axis=1))
    for bad, what in ((counts == 1, "is not closed: {n} edges border a single triangle"),
                      (counts > 2, "is not a simple surface: {n} edges are shared by more than two triangles")):
        if bad.any():
            e = edges[np.flatnonzero(bad)[0]]
            raise ValueError(f"{s.label} {what.format(n=int(bad.sum()))}, e.g. the edge from {_at(x[e[0]])} "
                             f"to {_at(x[e[1]])}")
    _, way, same_way = unique_rows(directed)
    if same_way.max() > 1:
        # Two neighbours run along their common edge the same way: one of them is flipped.
        e = directed[np.flatnonzero(same_way[way] > 1)[0]]
        raise ValueError(f"{s.label} is not consistently oriented: the triangles on either side of the edge from "
                         f"{_at(x[e[0]])} to {_at(x[e[1]])} face opposite ways")
    parts = surface_parts(tri, len(x))
    if parts.max() > 0:
        sizes = np.bincount(parts)
        small = np.flatnonzero(parts[tri[:, 0]] == np.argmin(sizes))[0]
        raise ValueError(f"{s.label} has {len(sizes)} separate parts; one closed surface per tissue is needed "
                         f"(a part of {sizes.min()} nodes is near {_at(x[tri[small, 0]])})")
    corners = s.corners()
    area2 = np.linalg.norm(np.cross(corners[:, 1] - corners[:, 0], corners[:, 2] - corners[:, 0]), axis=1)
    longest = np.max(np.linalg.norm(corners - np.roll(corners, 1, axis=1), axis=2), axis=1)
    flat = np.flatnonzero(area2 <= _FLAT_RTOL * longest**2)
    if flat.size:
        raise ValueError(f"{s.label}: triangle {int(flat[0])} at {_at(corners[flat[0]].mean(axis=0))} has zero area")
    if s.enclosed_volume() <= 0:
        raise ValueError(f"{s.label}: its triangles face inwards (the volume it encloses comes out negative); "
                         "reverse the order of every triangle's nodes")


def check_self_intersection(s: Surface) -> None:
    """No two triangles of the surface cut through each other, and no two
    neighbours fold onto each other across their common edge."""
    t = _Triangles(s)
    fold = _folds(s, t)
    if len(fold):
        raise ValueError(f"{s.label} folds back onto itself at {_at(t.corners[fold[0, 0]].mean(axis=0))}")
    for _, _, point in _crossings(t, t, _near_pairs(t)):
        raise ValueError(f"{s.label} intersects itself at {_at(point[0])}")


def self_crossings(s: Surface) -> np.ndarray:
    """Indices of the triangles of ``s`` that fold onto a neighbour or cut
    through another triangle of ``s``."""
    t = _Triangles(s)
    found = [_folds(s, t).ravel()] + [np.concatenate([i, j]) for i, j, _ in _crossings(t, t, _near_pairs(t))]
    return np.unique(np.concatenate(found))


def check_nested(outer: Surface, inner: Surface) -> None:
    """``inner`` lies strictly inside ``outer``: neither crosses nor touches
    the other (``surface_gap``), and ``inner`` is inside ``outer``."""
    a, b = _Triangles(outer), _Triangles(inner, offset=len(outer.nodes))
    if not _pair(a, b, _touch_tolerance(a, b)).inside:
        raise ValueError(f"{inner.label} is not inside {outer.label} (its node at {_at(inner.nodes[0])} is "
                         "outside)")


class _Triangles:
    """The triangles of a surface as the intersection tests use them: corners
    (k, 3, 3), node numbers (k, 3) (plus ``offset``), bounding boxes, normals,
    and a k-d tree of the centroids with the largest centroid-to-corner
    distance ``reach``."""

    def __init__(self, s: Surface, offset: int = 0):
        self.surface = s
        self.corners = s.corners()
        self.nodes = s.triangles.astype(np.int64) + offset
        self.lo, self.hi = self.corners.min(axis=1), self.corners.max(axis=1)
        self.normal = np.cross(self.corners[:, 1] - self.corners[:, 0], self.corners[:, 2] - self.corners[:, 0])
        centroid = self.corners.mean(axis=1)
        self.reach = float(np.linalg.norm(self.corners - centroid[:, None, :], axis=2).max())
        self.tree = cKDTree(centroid)
        self.mean_edge = float(np.linalg.norm(self.corners - np.roll(self.corners, 1, axis=1), axis=2).mean())


def _folds(s: Surface, t: _Triangles) -> np.ndarray:
    """Pairs (f, 2) of neighbours across an edge that lie face to face."""
    unit = t.normal / np.linalg.norm(t.normal, axis=1)[:, None]
    directed = s.triangles[:, [0, 1, 1, 2, 2, 0]].reshape(-1, 2)
    _, edge, _ = unique_rows(np.sort(directed, axis=1))
    # Every edge has exactly two triangles (check_closed): the two entries
    # of an edge are adjacent once sorted by edge.
    pairs = (np.argsort(edge, kind="stable") // 3).reshape(-1, 2)
    return pairs[np.einsum("ij,ij->i", unit[pairs[:, 0]], unit[pairs[:, 1]]) < _FOLD_COS]


def _near_pairs(t: _Triangles) -> np.ndarray:
    """Pairs of triangles close enough to intersect: centroids within twice
    the largest centroid-to-corner distance."""
    return t.tree.query_pairs(2 * t.reach, output_type="ndarray")


def _crossings(a: _Triangles, b: _Triangles, pairs, exact: bool = False):
    """Yields (i, j, point) arrays of the candidate pairs (p, 2) of a
    triangle i of ``a`` and one j of ``b`` that cut through each other;
    the point is the middle of the edge of one that passes through the
    other, or with ``exact`` where it passes through.

    Two triangles intersect when an edge of one passes through the other.
    Edges that end at a node of the other triangle are left out: two
    triangles that share a node or an edge meet there by construction, and
    an intersection beyond the common node shows in the edge opposite it."""
    pairs = np.asarray(pairs, dtype=np.int64).reshape(-1, 2)
    for lo in range(0, len(pairs), _CHUNK):
        i, j = pairs[lo:lo + _CHUNK, 0], pairs[lo:lo + _CHUNK, 1]
        # Bounding boxes overlap, and neither triangle lies wholly on one
        # side of the other's plane (nodes they share left out).
        keep = np.all((a.lo[i] <= b.hi[j]) & (b.lo[j] <= a.hi[i]), axis=1)
        i, j = i[keep], j[keep]
        keep = _straddles(a, i, b, j) & _straddles(b, j, a, i)
        i, j = i[keep], j[keep]
        for p, pi, q, qj in ((a, i, b, j), (b, j, a, i)):
            p_tri, p_nodes, q_tri, q_nodes = p.corners[pi], p.nodes[pi], q.corners[qj], q.nodes[qj]
            for k in range(3):
                u, v = k, (k + 1) % 3
                free = ~np.any((p_nodes[:, [u]] == q_nodes) | (p_nodes[:, [v]] == q_nodes), axis=1)
                hit = np.flatnonzero(free & _segment_crosses(p_tri[:, u], p_tri[:, v], q_tri))
                if hit.size:
                    start, end = p_tri[hit, u], p_tri[hit, v]
                    t = np.full(len(hit), 0.5)
                    if exact:
                        tri = q_tri[hit]
                        su, sv = (_orient(tri[:, 0], tri[:, 1], tri[:, 2], x) for x in (start, end))
                        t = su / (su - sv)
                    yield i[hit], j[hit], start + t[:, None] * (end - start)


def _straddles(p: _Triangles, i, q: _Triangles, j):
    """Whether the corners of each triangle j of ``q`` that are not nodes of
    triangle i of ``p`` lie on both sides of (or on) the plane of i."""
    side = np.einsum("ikj,ij->ik", q.corners[j] - p.corners[i, :1], p.normal[i])
    own = np.any(q.nodes[j][:, :, None] == p.nodes[i][:, None, :], axis=2)
    return ~(np.all((side > 0) | own, axis=1) | np.all((side < 0) | own, axis=1))


def _orient(a, b, c, d):
    """Six times the signed volume of the tetrahedra (a, b, c, d), row by row."""
    return np.einsum("ij,ij->i", np.cross(b - a, c - a), d - a)


def _segment_crosses(p, q, tri):
    """Whether each segment p-q passes through the interior of its triangle
    (rows of (n, 3, 3)): its ends lie strictly on either side of the
    triangle's plane and the line p-q passes strictly inside the three edges."""
    a, b, c = tri[:, 0], tri[:, 1], tri[:, 2]
    sp, sq = _orient(a, b, c, p), _orient(a, b, c, q)
    s1, s2, s3 = _orient(p, q, a, b), _orient(p, q, b, c), _orient(p, q, c, a)
    return (sp * sq < 0) & (((s1 > 0) & (s2 > 0) & (s3 > 0)) | ((s1 < 0) & (s2 < 0) & (s3 < 0)))


def _winding_numbers(corners, points) -> np.ndarray:
    """How many times the surface (triangle corners (k, 3, 3)) winds around
    each of the points (p, 3): 1 inside an outward surface, 0 outside (the
    solid angles of the triangles summed, Van Oosterom and Strackee's
    formula, over 4 pi), a block of points at a time."""
    points = np.asarray(points, dtype=np.float64).reshape(-1, 3)
    out = np.empty(len(points))
    step = max(1, _CHUNK // max(1, len(corners)))
    for lo in range(0, len(points), step):
        r = corners[None, :, :, :] - points[lo:lo + step, None, None, :]
        n = np.linalg.norm(r, axis=3)
        a, b, c = r[:, :, 0], r[:, :, 1], r[:, :, 2]
        dot = lambda u, v: np.einsum("pki,pki->pk", u, v)  # noqa: E731
        num = dot(a, np.cross(b, c))
        den = n[:, :, 0] * n[:, :, 1] * n[:, :, 2] + dot(a, b) * n[:, :, 2] + dot(b, c) * n[:, :, 0] \
            + dot(c, a) * n[:, :, 1]
        out[lo:lo + step] = 2.0 * np.arctan2(num, den).sum(axis=1) / (4.0 * np.pi)
    return out


# ---------------------------------------------------------------- the containment tree


def surface_gap(a: Surface, b: Surface, within: float = np.inf) -> tuple:
    """The closest approach of two surfaces: (distance in mm, the point
    midway between the two closest points), measured from every node of
    each to the triangles of the other; (inf, None) when no node is within
    ``within`` of the other surface.  Surfaces that cross each other may
    come out a little apart: the crossing itself is found by
    ``check_surfaces``."""
    return _closest_approach(_Triangles(a), _Triangles(b, offset=len(a.nodes)), within)


def _touch_tolerance(a: _Triangles, b: _Triangles) -> float:
    """Two surfaces closer than this (mm) touch: a fraction of the mean edge
    length of the finer of the two."""
    return _TOUCH_FRACTION * min(a.mean_edge, b.mean_edge)


def _closest_approach(a: _Triangles, b: _Triangles, within: float) -> tuple:
    best, where = np.inf, None
    if not np.isfinite(within):
        # The nearest two nodes bound the gap from above.
        within = float(cKDTree(b.surface.nodes).query(a.surface.nodes)[0].min())
    for p, q in ((a, b), (b, a)):
        nodes = p.surface.nodes
        m = q.tree.sparse_distance_matrix(cKDTree(nodes), within + q.reach, output_type="ndarray")
        near = np.stack([m["i"], m["j"]], axis=1)
        for lo in range(0, len(near), _CHUNK):
            t, v = near[lo:lo + _CHUNK, 0], near[lo:lo + _CHUNK, 1]
            closest = _closest_on_triangles(nodes[v], q.corners[t])
            d = np.linalg.norm(closest - nodes[v], axis=1)
            k = int(np.argmin(d)) if len(d) else -1
            if k >= 0 and d[k] < best and d[k] <= within:
                best, where = float(d[k]), 0.5 * (closest[k] + nodes[v[k]])
    return best, where


def _closest_on_triangles(p, tri):
    """The point of each triangle (rows of (n, 3, 3)) closest to each point p (n, 3)."""
    a, b, c = tri[:, 0], tri[:, 1], tri[:, 2]
    normal = np.cross(b - a, c - a)
    along = np.einsum("ij,ij->i", p - a, normal) / np.einsum("ij,ij->i", normal, normal)
    foot = p - along[:, None] * normal
    # The foot of the perpendicular is inside when it is on the inner side of all three edges.
    inside = np.ones(len(p), dtype=bool)
    best = np.full(len(p), np.inf)
    closest = foot.copy()
    for u, v in ((a, b), (b, c), (c, a)):
        inside &= np.einsum("ij,ij->i", np.cross(v - u, foot - u), normal) >= 0
        e = v - u
        t = np.clip(np.einsum("ij,ij->i", p - u, e) / np.einsum("ij,ij->i", e, e), 0.0, 1.0)
        on_edge = u + t[:, None] * e
        d = np.einsum("ij,ij->i", p - on_edge, p - on_edge)
        nearer = d < best
        best[nearer] = d[nearer]
        closest[nearer] = on_edge[nearer]
    closest[inside] = foot[inside]
    return closest


def _tolerance_rule(tol: float) -> str:
    return f"{tol:.3g} mm ({_TOUCH_FRACTION:g} of the finer surface's mean edge length)"


def _pair(big: _Triangles, small: _Triangles, tol: float) -> bool:
    """Whether ``small`` lies inside ``big`` (else outside it); a ValueError
    when they cross or come closer than ``tol`` (mm)."""
    fix = "move them apart or merge them into one surface"
    pairs = big.tree.sparse_distance_matrix(small.tree, big.reach + small.reach, output_type="ndarray")
    for _, _, point in _crossings(big, small, np.stack([pairs["i"], pairs["j"]], axis=1), exact=True):
        raise ValueError(f"{small.surface.label} crosses {big.surface.label} near {_at(point[0])}; each surface must "
                         f"lie wholly inside or wholly outside every other, at least {_tolerance_rule(tol)} from "
                         f"it: {fix}")
    gap, point = _closest_approach(big, small, tol)
    if gap < tol:
        raise ValueError(f"{small.surface.label} touches {big.surface.label} near {_at(point)}: they are "
                         f"{gap:.3g} mm apart, less than {_tolerance_rule(tol)}; move them apart by at least "
                         f"{tol - gap:.3g} mm or merge them into one surface")
    nodes = small.surface.nodes
    if np.any(nodes.min(axis=0) < big.lo.min(axis=0)) or np.any(nodes.max(axis=0) > big.hi.max(axis=0)):
        return False
    # Neither crossing nor touching, the surface is inside or outside as a
    # whole; its extreme nodes must agree.
    probe = np.unique(np.concatenate([[0], nodes.argmin(axis=0), nodes.argmax(axis=0)]))
    inside = _winding_numbers(big.corners, nodes[probe]) > 0.5
    if inside.any() and not inside.all():
        raise ValueError(f"{small.surface.label} crosses {big.surface.label}: its node at "
                         f"{_at(nodes[probe[inside][0]])} is inside, the one at {_at(nodes[probe[~inside][0]])} "
                         f"outside; {fix}")
    return bool(inside[0])


@dataclass(frozen=True, eq=False)
class SurfaceTree:
    """Which surface lies directly inside which, and the tissues between
    them (``containment_tree``).

    surfaces  the surfaces, in the order given
    parent    per surface, the index of the surface directly around it; -1
              for the outermost surface (the skin)
    tags      per surface, the tag of the tissue inside it and outside the
              surfaces directly inside it
    names     tag -> tissue name
    """

    surfaces: tuple
    parent: tuple
    tags: tuple
    names: dict

    @property
    def root(self) -> int:
        """The index of the outermost surface."""
        return self.parent.index(-1)

    def children(self, i: int) -> list:
        """The indices of the surfaces directly inside surface ``i``, in the order given."""
        return [k for k, p in enumerate(self.parent) if p == i]

    def depth(self, i: int) -> int:
        """How many surfaces lie around surface ``i``: 0 for the outermost."""
        d = 0
        while self.parent[i] >= 0:
            i, d = self.parent[i], d + 1
        return d

    def order(self) -> list:
        """The surfaces' indices from the outside in: by depth, then by the
        volume they enclose (largest first), then by their lowest corner, so
        that the order does not depend on the order given."""
        def key(i):
            s = self.surfaces[i]
            return (self.depth(i), -s.enclosed_volume(), tuple(s.nodes.min(axis=0)), i)
        return sorted(range(len(self.surfaces)), key=key)

    def lines(self, encoding: str | None = None) -> list:
        """The tree as text, one surface a line, the outermost first and the
        surfaces inside each indented under it in the order given; a name
        that several surfaces share is followed by the surface's file (or its
        place in the list).  Box-drawing characters unless ``encoding``
        cannot encode them, then ASCII."""
        branch, last, down = "├─ ", "└─ ", "│  "
        if encoding is not None:
            try:
                (branch + last + down).encode(encoding)
            except (LookupError, UnicodeEncodeError):
                branch, last, down = "|- ", "`- ", "|  "
        named = {}
        for i, s in enumerate(self.surfaces):
            named.setdefault(s.name.lower(), []).append(i)

        def label(i):
            s = self.surfaces[i]
            others = named[s.name.lower()]
            if len(others) == 1:
                return s.name
            if not s.source:
                return f"{s.name} (surface {i + 1})"
            # The file's name, or its whole path where two files of the name have the same.
            short = [os.path.basename(self.surfaces[k].source) for k in others]
            base = os.path.basename(s.source)
            return f"{s.name} ({base if short.count(base) == 1 else s.source})"

        out = []

        def walk(i, lead, tail):
            out.append(lead + label(i))
            kids = self.children(i)
            for k, c in enumerate(kids):
                end = k == len(kids) - 1
                walk(c, tail + (last if end else branch), tail + ("   " if end else down))
        walk(self.root, "", "")
        return out

    def __str__(self) -> str:
        return "\n".join(self.lines())


def containment_tree(surfaces, units: str = "mm") -> SurfaceTree:
    """Check the surfaces (``check_surfaces``' rules) and work out from the
    surfaces themselves which lies directly inside which.

    surfaces  in any order: ``Surface`` objects, or (name, file) or (name,
              (nodes, triangles)) pairs, lengths in ``units``

    Every surface must lie wholly inside or wholly outside every other, at
    least a tenth of the finer one's mean edge length from it, and all must
    lie inside one outermost surface.  A surface inside another is found by
    its winding number.  A surface may not lie directly inside one of the
    same name (the same tissue would be on both sides of it), and no
    surface may be given twice.  Tissue tags: see the module's notes.
    """
    mm_per_unit(units)
    surfaces = _as_surfaces(surfaces, units)
    if not surfaces:
        raise ValueError("no surfaces given")
    for s in surfaces:
        check_size(s)
        check_closed(s)
        check_self_intersection(s)
    _check_given_once(surfaces)
    offsets = np.cumsum([0] + [len(s.nodes) for s in surfaces])
    tris = [_Triangles(s, offset=int(o)) for s, o in zip(surfaces, offsets)]
    volume = [s.enclosed_volume() for s in surfaces]
    # Largest first: a surface can only lie inside one that encloses more.
    # Equal volumes go by their lowest corner, not the order given.
    by_size = sorted(range(len(surfaces)), key=lambda i: (-volume[i], tuple(surfaces[i].nodes.min(axis=0)), i))
    inside = {i: [] for i in range(len(surfaces))}
    for k, i in enumerate(by_size):
        for j in by_size[k + 1:]:
            big, small = tris[i], tris[j]
            tol = _touch_tolerance(big, small)
            if np.any(big.lo.min(axis=0) - tol > small.hi.max(axis=0)) or \
                    np.any(small.lo.min(axis=0) - tol > big.hi.max(axis=0)):
                continue  # the boxes around them are apart
            if _pair(big, small, tol):
                inside[j].append(i)
    # The surface directly around one is the smallest of those around it.
    parent = [min(inside[i], key=lambda j: (volume[j], j)) if inside[i] else -1 for i in range(len(surfaces))]
    roots = [i for i in by_size if parent[i] < 0]
    outer = surfaces[roots[0]]
    for i in roots[1:]:
        s = surfaces[i]
        _, nearest = cKDTree(outer.nodes).query(s.nodes)
        k = int(np.argmin(np.linalg.norm(s.nodes - outer.nodes[nearest], axis=1)))
        raise ValueError(f"{s.label} lies outside {outer.label} (its node at {_at(s.nodes[k])}); every surface "
                         f"must lie inside one outermost surface, the skin")
    for i, p in enumerate(parent):
        if p >= 0 and surfaces[i].name.lower() == surfaces[p].name.lower():
            raise ValueError(f"{surfaces[i].label} lies directly inside {surfaces[p].label} (at "
                             f"{_at(surfaces[i].nodes[0])}): the same tissue on both sides of it; give it the name "
                             "of the tissue inside it, or leave it out")
    return SurfaceTree(tuple(surfaces), tuple(parent), *_tissue_tags(surfaces, parent))


def _check_given_once(surfaces) -> None:
    """No file and no surface twice."""
    seen = {}
    for s in surfaces:
        keys = []
        if s.source and os.path.isfile(s.source):
            st = os.stat(s.source)
            keys.append(("file", st.st_dev, st.st_ino))
        keys.append(("surface", len(s.nodes), len(s.triangles), s.nodes.tobytes(), s.triangles.tobytes()))
        for key in keys:
            if key in seen:
                first = seen[key]
                what = f"the file {s.source} is" if key[0] == "file" else "the same surface is"
                raise ValueError(f"{s.label}: {what} given twice (first as {first.label}, at {_at(s.nodes[0])}); "
                                 "give each surface once")
            seen[key] = s


def _tissue_tags(surfaces, parent) -> tuple:
    """(tag per surface, tag -> name): surfaces of one name (ignoring case)
    are one tissue; tissues are numbered by depth, the deepest first, then
    in the order their names were first given."""
    depth = []
    for i in range(len(surfaces)):
        d, j = 0, i
        while parent[j] >= 0:
            j, d = parent[j], d + 1
        depth.append(d)
    first, deepest = {}, {}
    for i, s in enumerate(surfaces):
        key = s.name.lower()
        first.setdefault(key, i)
        deepest[key] = max(deepest.get(key, 0), depth[i])
    ranked = sorted(first, key=lambda key: (-deepest[key], first[key]))
    tag = {key: k + 1 for k, key in enumerate(ranked)}
    return (tuple(tag[s.name.lower()] for s in surfaces),
            {tag[key]: surfaces[first[key]].name for key in ranked})


# ---------------------------------------------------------------- meshing


def _as_surfaces(items, units: str) -> list:
    """Surface objects from Surface objects, or (name, file) or (name, (nodes, triangles)) pairs."""
    out = []
    for k, item in enumerate(items):
        if isinstance(item, Surface):
            out.append(item)
            continue
        try:
            name, source = item
        except (TypeError, ValueError):
            raise ValueError(f"surfaces[{k}] must be a Surface or a (name, file) pair, got {item!r}") from None
        if isinstance(source, (str, os.PathLike)):
            out.append(read_surface(source, name, units=units))
        else:
            try:
                nodes, triangles = source
            except (TypeError, ValueError):
                raise ValueError(f"surfaces[{k}]: give a file or a (nodes, triangles) pair for {name!r}") from None
            out.append(Surface(name=name, nodes=np.asarray(nodes, dtype=np.float64) * MM_PER_UNIT.get(units, 1.0),
                               triangles=triangles))
    return out


def mesh_surfaces(surfaces, size: float | None = None, inner_size: float | None = None,
                  units: str = "mm") -> HeadModel:
    """The tetrahedral head model of closed surfaces, without conductivities
    (``head_from_surfaces`` assigns them).

    surfaces    in any order: ``Surface`` objects, or (name, file) pairs, or
                (name, (nodes, triangles)) pairs, lengths in ``units``; or
                their ``SurfaceTree`` (``containment_tree``), already checked
                and in millimetres
    size        target edge length (mm); the surfaces are then re-meshed at
                this size. None keeps the surfaces' own triangles and grows
                the tetrahedra from them.
    inner_size  edge length (mm) on and near the deepest surfaces (the
                innermost of nested ones), growing to ``size`` over two
                ``size`` lengths away from them (needs ``size``)
    units       the length unit of files and arrays: "mm" or "m"

    Each tissue fills the inside of the surfaces of its name less the
    inside of the surfaces directly within them; the skin is the outermost
    surface.  Tags: see the module's notes (for nested surfaces, 1 for the
    innermost tissue, counting outwards).
    """
    mm_per_unit(units)
    for what, value in (("size", size), ("inner_size", inner_size)):
        if value is not None and not (np.isfinite(value) and value > 0):
            raise ValueError(f"{what} must be a finite length > 0 (mm), got {value!r}")
    if inner_size is not None and size is None:
        raise ValueError("inner_size refines a re-meshed model: give size too")
    tree = surfaces if isinstance(surfaces, SurfaceTree) else containment_tree(surfaces, units)
    return _generate(tree, size, inner_size)


def head_from_surfaces(surfaces, size: float | None = None, inner_size: float | None = None,
                       conductivity=None, units: str = "mm") -> HeadModel:
    """A head model from closed surfaces in any order (see ``mesh_surfaces``),
    with conductivities from the tissue names and ``conductivity``
    (overrides by tag or name, S/m, see
    ``coilfield.model.tissues.assign_conductivity``)."""
    return mesh_surfaces(surfaces, size=size, inner_size=inner_size, units=units).with_conductivity(conductivity)


# gmsh's options for meshing: single-threaded Delaunay, so that the mesh
# depends on the input alone.
_MESH_OPTIONS = {
    "General.Verbosity": 1,
    "General.NumThreads": 1,
    "Mesh.Algorithm": 6,
    "Mesh.Algorithm3D": 1,
    "Mesh.MeshSizeFromCurvature": 0,
    "Mesh.ElementOrder": 1,
    "Mesh.Optimize": 1,
}


def _generate(tree: SurfaceTree, size, inner_size) -> HeadModel:
    options = dict(_MESH_OPTIONS)
    if size is not None:
        options.update({"Mesh.MeshSizeMax": size, "Mesh.MeshSizeMin": 0.0,
                        "Mesh.MeshSizeExtendFromBoundary": 0 if inner_size else 1,
                        "Mesh.MeshSizeFromPoints": 0 if inner_size else 1})
    # gmsh sees the surfaces from the outside in, whatever the order given,
    # so that the mesh does not depend on it.
    order = tree.order()
    place = {i: k for k, i in enumerate(order)}
    depth = [tree.depth(i) for i in order]
    with gmsh_model("coilfield_surfaces", options) as gmsh:
        patches = _add_surfaces(gmsh, [tree.surfaces[i] for i in order], remesh=size is not None)
        geo = gmsh.model.geo
        loops = [geo.addSurfaceLoop(p) for p in patches]
        # A volume per surface: inside it, less the surfaces directly within it.
        volumes = [geo.addVolume([loops[k]] + sorted(loops[place[c]] for c in tree.children(i)))
                   for k, i in enumerate(order)]
        geo.synchronize()
        if inner_size is not None:
            _refine_near(gmsh, [p for k, ps in enumerate(patches) if depth[k] == max(depth) for p in ps], size,
                         inner_size)
        try:
            gmsh.model.mesh.generate(3)
        except Exception as exc:  # gmsh raises a bare Exception with its log line
            hint = "give a smaller size" if size is not None else "give a size to re-mesh the surfaces"
            raise ValueError(f"gmsh could not mesh the tissues between the surfaces ({exc}); {hint}") from None
        tets = [gmsh.model.mesh.getElementsByType(TET, v)[1] for v in volumes]
        skin = [gmsh.model.mesh.getElementsByType(TRIANGLE, p)[1] for p in patches[0]]
        node_tags, coords, _ = gmsh.model.mesh.getNodes()
    for k, t in enumerate(tets):
        if len(t) == 0:
            s = tree.surfaces[order[k]]
            raise ValueError(f"gmsh made no tetrahedra in the tissue {s.name!r} inside {s.label}; give a smaller size")
    tags = np.concatenate([np.full(len(t) // 4, tree.tags[i], dtype=np.int32) for t, i in zip(tets, order)])
    nodes, (tets, skin) = compact_mesh(node_tags, coords, [np.concatenate(tets).reshape(-1, 4),
                                                           np.concatenate(skin).reshape(-1, 3)])
    skin = outward_skin(nodes, tets, skin)
    return HeadModel(nodes=nodes, tets=tets, tags=tags, skin=skin, names=dict(tree.names))


def _add_surfaces(gmsh, surfaces, remesh: bool) -> list:
    """Every surface as gmsh discrete surfaces; returns, per surface, the
    tags of its gmsh surfaces. With ``remesh`` each is split into patches
    that gmsh can parametrise, so that it meshes them anew."""
    offset = 0
    owner = []
    for k, s in enumerate(surfaces):
        gmsh.model.addDiscreteEntity(2, k + 1)
        numbers = np.arange(offset + 1, offset + len(s.nodes) + 1)
        gmsh.model.mesh.addNodes(2, k + 1, numbers, s.nodes.ravel())
        gmsh.model.mesh.addElementsByType(k + 1, TRIANGLE, [], numbers[s.triangles].ravel())
        owner.append(offset + len(s.nodes))
        offset += len(s.nodes)
    if not remesh:
        return [[k + 1] for k in range(len(surfaces))]
    try:
        # No split at sharp edges (angle pi): patches only where a
        # parametrisation needs them.
        gmsh.model.mesh.classifySurfaces(np.pi, True, True, np.pi)
        gmsh.model.mesh.createGeometry()
    except Exception as exc:
        raise ValueError(f"gmsh cannot re-mesh the surfaces ({exc}); give no size to keep their triangles") from None
    # Patches keep the nodes of the surface they were cut from.
    patches = [[] for _ in surfaces]
    for _, tag in gmsh.model.getEntities(2):
        _, conn = gmsh.model.mesh.getElementsByType(TRIANGLE, tag)
        if len(conn):
            patches[int(np.searchsorted(owner, conn[0], side="left"))].append(tag)
    return patches


def _refine_near(gmsh, inner_patches, size, inner_size) -> None:
    """Edge length ``inner_size`` on the patches ``inner_patches``, growing
    linearly to ``size`` at a distance of 2 ``size``."""
    field = gmsh.model.mesh.field
    distance = field.add("Distance")
    field.setNumbers(distance, "SurfacesList", inner_patches)
    field.setNumber(distance, "Sampling", 40)
    threshold = field.add("Threshold")
    field.setNumber(threshold, "InField", distance)
    field.setNumber(threshold, "SizeMin", inner_size)
    field.setNumber(threshold, "SizeMax", size)
    field.setNumber(threshold, "DistMin", 0.0)
    field.setNumber(threshold, "DistMax", 2.0 * size)
    field.setAsBackgroundMesh(threshold)
