"""Geometry of a tetrahedral mesh: element volumes, faces, the boundary and
its orientation."""

from __future__ import annotations

import numpy as np
from scipy.sparse import coo_matrix
from scipy.sparse.csgraph import connected_components

__all__ = ["TET_FACES", "boundary_faces", "faces_with_counts", "outward_skin", "tet_volumes", "unique_rows",
           "enclosed_volume", "surface_parts"]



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


def surface_parts(triangles, n_nodes: int) -> np.ndarray:
    """The connected part (n_nodes,) of every node, joined along the edges
    of the triangles (k, 3)."""
    e = np.concatenate([triangles[:, [0, 1]], triangles[:, [1, 2]]])
    graph = coo_matrix((np.ones(len(e)), (e[:, 0], e[:, 1])), shape=(n_nodes, n_nodes))
    return connected_components(graph, directed=False)[1]


def enclosed_volume(nodes, faces) -> float:
    """Volume enclosed by outward-oriented boundary triangles (divergence theorem)."""
    centre = 0.5 * (nodes.min(axis=0) + nodes.max(axis=0))
    p0, p1, p2 = (nodes[faces[:, k]] - centre for k in range(3))
    return float(np.einsum("ij,ij->i", p0, np.cross(p1, p2)).sum() / 6.0)
