"""Whether the tetrahedra of a mesh fit together into solids, and whether
its separate parts keep out of each other.

A wrong node number in one tetrahedron (one changed digit, one flipped bit)
leaves a hole where the element belonged and puts it across other elements
somewhere else.  The volumes still add up, so only the way the elements
meet shows it.  In a sound mesh

- every face belongs to one tetrahedron (the boundary) or to two, which lie
  on opposite sides of it;
- the boundary faces, turned out of their tetrahedra, form closed surfaces:
  every boundary edge lies on exactly two of them, which run along it in
  opposite directions;
- around every node the tetrahedra form a ball (inside) or a half-ball (on
  the boundary): the triangles opposite the node, its link, make a sphere
  or a disc, whose Euler characteristic (neighbour nodes - faces at the
  node + tetrahedra at the node) is 2 or 1.

Closed cavities and tissue boundaries inside the mesh meet all of these.
The faces and the links are worked out in the native helper module
(``_mesh_ext.face_topology``: faces grouped node by node, no sort of all of
them); the boundary edges, a few percent of the faces, with NumPy.
"""

from __future__ import annotations

import numpy as np

from .. import _mesh_ext
from .._util.threads import helper_threads
from .geometry import tet_volumes

__all__ = ["Labels", "check_topology", "check_parts_apart", "mesh_parts"]

# What _mesh_ext.face_topology found wrong with the faces.
_CROWDED, _SAME_SIDE = 1, 2
# Elements named in a message at most.
_SHOWN = 6
# A point lies inside a tetrahedron when each of its barycentric coordinates
# exceeds this: clear of rounding, so that touching parts are not taken for
# overlapping ones.
_INSIDE_TOL = 1e-9


class Labels:
    """How messages name elements and nodes: by file numbers ("element 17")
    or, for a model made from arrays, by index ("tets[16]")."""

    def __init__(self, element_numbers=None, node_numbers=None):
        self.elements, self.nodes = element_numbers, node_numbers

    def element(self, i) -> str:
        return f"tets[{int(i)}]" if self.elements is None else f"element {int(self.elements[i])}"

    def node(self, i) -> str:
        return f"nodes[{int(i)}]" if self.nodes is None else f"node {int(self.nodes[i])}"

    def element_list(self, idx) -> str:
        names = [self.element(i) for i in np.unique(np.asarray(idx))]
        if len(names) > _SHOWN:
            return ", ".join(names[:_SHOWN]) + f" and {len(names) - _SHOWN} more"
        return ", ".join(names[:-1]) + " and " + names[-1] if len(names) > 1 else "".join(names)

    def node_list(self, idx) -> str:
        return " ".join(self.node(i) for i in idx)

    @staticmethod
    def point(xyz) -> str:
        return "(" + ", ".join(f"{v:.6g}" for v in np.asarray(xyz, dtype=np.float64)) + ") mm"


def check_topology(nodes, tets, labels: Labels | None = None, volumes=None) -> np.ndarray:
    """Refuse, with a ValueError naming elements, nodes and a point, a mesh
    whose tetrahedra do not fit together (see the module's description).
    The tetrahedra must have non-zero volume (``volumes``, signed, if known).
    Returns the boundary faces (k, 3), each turned out of its tetrahedron."""
    labels = labels or Labels()
    nodes = np.asarray(nodes, dtype=np.float64)
    tets = np.ascontiguousarray(tets, dtype=np.int32)
    volumes = tet_volumes(nodes, tets) if volumes is None else volumes
    kind, rows, f, once, tri, bad_link = _mesh_ext.face_topology(tets, np.sign(volumes).astype(np.int8), len(nodes),
                                                                 helper_threads())
    if kind == _CROWDED:
        raise ValueError(
            f"the face of {labels.node_list(f)} at {labels.point(nodes[f].mean(axis=0))} belongs to {len(rows)} "
            f"tetrahedra ({labels.element_list(rows // 4)}); a face joins at most two: one of them has a wrong "
            "node number, or elements overlap there")
    if kind == _SAME_SIDE:
        raise ValueError(
            f"{labels.element_list(rows // 4)} lie on the same side of their common face ({labels.node_list(f)}) "
            f"at {labels.point(nodes[f].mean(axis=0))}: the mesh is folded there (inverted or overlapping elements)")
    # The boundary, each face turned out of its tetrahedron, edge by edge.
    _check_boundary_edges(nodes, tri, once // 4, labels)
    if bad_link >= 0:
        _refuse_link(nodes, tets, tri, once // 4, bad_link, labels)
    return tri


def _check_boundary_edges(nodes, tri, owner, labels: Labels) -> None:
    """Every boundary edge on exactly two boundary faces, run along in
    opposite directions."""
    start, end = tri.ravel(), tri[:, [1, 2, 0]].ravel()
    key = np.minimum(start, end).astype(np.int64) * len(nodes) + np.maximum(start, end)
    # The sound boundary at a glance: with the direction in the lowest bit,
    # every edge must come once each way (2 k, 2 k + 1), which a plain sort
    # shows. Only a boundary that fails it is sorted stably to name the
    # first faulty edge.
    directed = np.sort(2 * key + (start < end))
    if len(directed) % 2 == 0 and np.all(directed[0::2] % 2 == 0) and np.all(directed[1::2] == directed[0::2] + 1):
        return
    order = np.argsort(key, kind="stable")
    ks = key[order]
    first = np.flatnonzero(np.concatenate([[True], ks[1:] != ks[:-1]])) if len(ks) else np.zeros(0, np.int64)
    count = np.diff(np.append(first, len(ks)))
    turn = np.add.reduceat(np.where(start < end, 1, -1)[order], first) if len(ks) else first
    bad = np.flatnonzero((count != 2) | (turn != 0))
    if not bad.size:
        return
    g = bad[0]
    faces = order[first[g]:first[g] + count[g]] // 3
    e = np.array([start[order[first[g]]], end[order[first[g]]]])
    where = f"at the edge {labels.node_list(np.sort(e))} at {labels.point(nodes[e].mean(axis=0))}"
    elements = labels.element_list(owner[faces])
    if count[g] == 1:
        raise ValueError(f"the mesh's boundary is open {where}: only the face of {elements} lies there; an element "
                         "is missing there or has a wrong node number")
    if count[g] > 2:
        raise ValueError(f"{count[g]} boundary faces meet {where} ({elements}): parts of the mesh touch along it, or "
                         "an element there has a wrong node number")
    raise ValueError(f"the boundary faces of {elements} {where} face opposite ways: elements there overlap or are "
                     "folded")


def _refuse_link(nodes, tets, tri, owner, v, labels: Labels) -> None:
    """Refuse node v, around which the tetrahedra form no ball (Euler
    characteristic of its link 2) or, on the boundary, no half-ball (1)."""
    at_v = np.any(tri == v, axis=1)
    around = owner[at_v] if at_v.any() else np.flatnonzero(np.any(tets == v, axis=1))
    raise ValueError(
        f"the tetrahedra around {labels.node(v)} at {labels.point(nodes[v])} do not form one solid there (the "
        f"elements with a boundary face at it: {labels.element_list(around)}): an element there has a wrong node "
        "number, or parts of the mesh touch at this node")


def mesh_parts(tets, n_nodes: int):
    """The connected parts of a mesh (tetrahedra sharing a node are
    connected): (number of parts, part of each node (n,) int32), parts
    numbered in the order of their lowest node; a node of no tetrahedron is a
    part of its own."""
    part = _mesh_ext.node_parts(np.ascontiguousarray(tets, dtype=np.int32), n_nodes)
    return (int(part.max()) + 1 if n_nodes else 0), part


def check_parts_apart(nodes, tets, labels: Labels | None = None) -> int:
    """Refuse a mesh whose separate parts overlap: a node or an element
    centre of one part inside an element of another.  A part in a closed
    cavity of another lies in no element of it and is allowed.  Returns the
    number of parts."""
    labels = labels or Labels()
    nodes = np.asarray(nodes, dtype=np.float64)
    tets = np.asarray(tets)
    count, node_part = mesh_parts(tets, len(nodes))
    if count < 2:
        return count
    tet_part = node_part[tets[:, 0]]
    used = np.unique(tets)
    points = np.concatenate([nodes[used], nodes[tets].mean(axis=1)])
    point_part = np.concatenate([node_part[used], tet_part])
    hit = _points_in_tets(points, point_part, nodes, tets, tet_part)
    if hit is None:
        return count
    p, t = hit
    what = labels.node(used[p]) if p < len(used) else f"the centre of {labels.element(p - len(used))}"

    def part(k):
        members = np.flatnonzero(tet_part == k)
        return f"the part that holds {labels.element(members[0])} ({len(members):,} tetrahedra)"

    raise ValueError(
        f"parts of the mesh overlap: {what} at {labels.point(points[p])}, of {part(point_part[p])}, lies inside "
        f"{labels.element(t)} of {part(tet_part[t])}; two bodies take up the same space (a copy of one, shifted?)")


def _points_in_tets(points, point_part, nodes, tets, tet_part):
    """The first (point, tetrahedron) with the point strictly inside a
    tetrahedron of another part, or None.  Tetrahedra are binned on a grid
    by their bounding boxes, points looked up in their cell."""
    corners = nodes[tets]                                     # (m, 4, 3)
    lo_t, hi_t = corners.min(axis=1), corners.max(axis=1)
    lo, hi = lo_t.min(axis=0), hi_t.max(axis=0)
    span = np.maximum(hi - lo, 1e-300)
    cell = float(np.prod(span) / len(tets)) ** (1.0 / 3.0) or float(span.max())
    while True:
        shape = np.minimum(np.ceil(span / cell).astype(np.int64), 1 << 20)
        first = np.clip(((lo_t - lo) / cell).astype(np.int64), 0, shape - 1)
        last = np.clip(((hi_t - lo) / cell).astype(np.int64), 0, shape - 1)
        sizes = np.prod(last - first + 1, axis=1)
        if sizes.sum() <= 16 * len(tets) + 1024:
            break
        cell *= 2.0   # long elements: coarser cells keep the binning small
    owner = np.repeat(np.arange(len(tets)), sizes)
    offset = np.arange(len(owner)) - np.repeat(np.cumsum(sizes) - sizes, sizes)
    extent = (last - first + 1)[owner]
    ijk = first[owner] + np.stack([offset % extent[:, 0], (offset // extent[:, 0]) % extent[:, 1],
                                   offset // (extent[:, 0] * extent[:, 1])], axis=1)
    cell_id = (ijk[:, 0] * shape[1] + ijk[:, 1]) * shape[2] + ijk[:, 2]
    order = np.argsort(cell_id, kind="stable")
    cell_id, owner = cell_id[order], owner[order]

    inside_box = np.all((points >= lo) & (points <= hi), axis=1)
    q = np.flatnonzero(inside_box)
    qijk = np.clip(((points[q] - lo) / cell).astype(np.int64), 0, shape - 1)
    qcell = (qijk[:, 0] * shape[1] + qijk[:, 1]) * shape[2] + qijk[:, 2]
    begin, stop = np.searchsorted(cell_id, qcell, "left"), np.searchsorted(cell_id, qcell, "right")
    inverse = None
    for chunk in np.array_split(np.arange(len(q)), max(1, int((stop - begin).sum()) // 2_000_000 + 1)):
        n_cand = stop[chunk] - begin[chunk]
        pi = np.repeat(q[chunk], n_cand)
        ti = owner[np.repeat(begin[chunk], n_cand) + np.arange(n_cand.sum()) - np.repeat(np.cumsum(n_cand) - n_cand,
                                                                                           n_cand)]
        keep = point_part[pi] != tet_part[ti]
        pi, ti = pi[keep], ti[keep]
        if not len(pi):
            continue
        if inverse is None:
            inverse = np.linalg.inv(np.transpose(corners[:, 1:] - corners[:, :1], (0, 2, 1)))
        lam = np.einsum("kij,kj->ki", inverse[ti], points[pi] - corners[ti, 0])
        inside = (lam.min(axis=1) > _INSIDE_TOL) & (1.0 - lam.sum(axis=1) > _INSIDE_TOL)
        if inside.any():
            k = int(np.argmax(inside))
            return int(pi[k]), int(ti[k])
    return None
