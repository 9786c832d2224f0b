"""Independent NumPy references shared by the tests."""

import numpy as np


def p1_gradients(nodes_mm, tets):
    """Basis-function gradients (m, 4, 3) in 1/m and volumes (m,) in m^3, in
    float64, by inverting each element's edge matrix."""
    p = nodes_mm[tets]
    edges = p[:, 1:] - p[:, :1]  # rows e_i = p_i - p_0
    # x - p0 = E^T lambda, so grad lambda_i is column i of E^-1.
    grads = np.linalg.inv(edges).transpose(0, 2, 1)
    g = np.concatenate([-grads.sum(axis=1, keepdims=True), grads], axis=1) * 1e3
    return g, np.abs(np.linalg.det(edges)) / 6.0 * 1e-9


def p1_field(nodes_mm, tets, sigma, positions_m, moments, didt, mu0_4pi=1e-7):
    """The element field E (m, 3) in V/m of dipoles (positions in m, moments
    in A m^2) in a conductor, every step in float64 with SciPy: dA/dt at the
    nodes, averaged per element; the stiffness matrix and right-hand side;
    a direct solve grounded at node 0; E = -grad v - dA/dt."""
    import scipy.sparse as sp
    import scipy.sparse.linalg as spla

    g, vol = p1_gradients(nodes_mm, tets)
    d = nodes_mm[:, None, :] * 1e-3 - positions_m[None, :, :]
    dadt_nodes = didt * mu0_4pi * np.einsum("pdk,pd->pk", np.cross(moments[None, :, :], d),
                                            np.linalg.norm(d, axis=2) ** -3)
    dadt = dadt_nodes[tets].mean(axis=1)
    weight = sigma * vol
    n = len(nodes_mm)
    rows, cols = np.repeat(tets, 4, axis=1).ravel(), np.tile(tets, (1, 4)).ravel()
    K = sp.csr_matrix(((weight[:, None, None] * np.einsum("tik,tjk->tij", g, g)).ravel(), (rows, cols)),
                      shape=(n, n)).tolil()
    b = np.bincount(tets.ravel(), weights=(-weight[:, None] * np.einsum("tj,tkj->tk", dadt, g)).ravel(),
                    minlength=n)
    K[0, :], K[:, 0], K[0, 0], b[0] = 0.0, 0.0, 1.0, 0.0
    v = spla.spsolve(K.tocsc(), b)
    return -np.einsum("tk,tkj->tj", v[tets], g) - dadt


def locate_points(head, points_mm):
    """The tetrahedron holding each point, one point at a time: among the
    tetrahedra whose centroid lies within the mesh's largest centroid-to-corner
    distance (times 1 + 1e-9) of the point, the lowest-numbered one whose
    barycentric coordinates of the point are all >= -1e-9; -1 outside."""
    from scipy.spatial import cKDTree

    pts = np.asarray(points_mm, dtype=np.float64).reshape(-1, 3)
    corners = head.nodes[head.tets]
    centroids = corners.mean(axis=1)
    d = corners - centroids[:, None]
    reach = float(np.sqrt(np.einsum("mkj,mkj->mk", d, d).max()))
    out = np.full(len(pts), -1, dtype=np.int64)
    for k, near in enumerate(cKDTree(centroids).query_ball_point(pts, reach * (1 + 1e-9))):
        near = np.sort(np.asarray(near, dtype=np.int64))
        if near.size:
            c = corners[near]
            T = np.stack([c[:, 1] - c[:, 0], c[:, 2] - c[:, 0], c[:, 3] - c[:, 0]], axis=-1)
            lam = np.linalg.solve(T, (pts[k] - c[:, 0])[:, :, None])[:, :, 0]
            inside = np.flatnonzero((np.column_stack([1.0 - lam.sum(axis=1), lam]) >= -1e-9).all(axis=1))
            if inside.size:
                out[k] = near[inside[0]]
    return out
