"""Scalp geometry: smoothed skin-triangle normals and coil placement frames."""

import re
from fractions import Fraction

import numpy as np
import pytest

from coilfield.heads.boxes import sphere_surface
from coilfield.solve.prepared_mesh import node2corner

from native import ext  # noqa: E402

# ---- skin normals ------------------------------------------------------------------------


def skin_normals(nodes, tris, ptr=None, idx=None):
    if ptr is None:
        ptr, idx = node2corner(tris, len(nodes))
    out = np.full((len(tris), 3), np.nan)
    ext.skin_normals(nodes, tris, ptr, idx, out, 0)
    return out


def unit_rows(v):
    return v / np.linalg.norm(v, axis=1, keepdims=True)


def reference_normals(nodes, tris):
    """The two smoothing passes with unordered float64 sums."""
    p = nodes[tris]
    face = np.cross(p[:, 1] - p[:, 0], p[:, 2] - p[:, 0])
    for weights in ("area", "unit"):
        node = np.zeros_like(nodes)
        np.add.at(node, tris.ravel(), np.repeat(face, 3, axis=0))
        if weights == "unit":
            node = unit_rows(node)
        face = unit_rows(node[tris].sum(axis=1))
    return face


def test_single_triangle_gets_its_facet_normal():
    nodes = np.array([[1.0, 2.0, 3.0], [4.0, 2.5, 3.5], [0.5, 6.0, 1.0]])
    tris = np.array([[0, 1, 2]], dtype=np.int32)
    want = unit_rows(np.cross(nodes[1] - nodes[0], nodes[2] - nodes[0])[None])
    np.testing.assert_allclose(skin_normals(nodes, tris), want, rtol=0, atol=4e-16)


def test_flat_patch_has_the_plane_normal_everywhere():
    """A jittered grid on a tilted plane, consistently oriented."""
    rng = np.random.default_rng(3)
    u, v = np.meshgrid(np.arange(6.0), np.arange(5.0), indexing="ij")
    uv = np.stack([u.ravel(), v.ravel()], axis=1) + rng.uniform(-0.2, 0.2, (u.size, 2))
    e1, e2 = np.array([1.0, 0.5, 0.2]), np.array([-0.3, 1.0, 0.4])
    nodes = uv[:, :1] * e1 + uv[:, 1:] * e2 + np.array([10.0, -4.0, 7.0])
    q = np.arange(u.size).reshape(u.shape)
    quads = np.stack([q[:-1, :-1], q[1:, :-1], q[1:, 1:], q[:-1, 1:]], axis=-1).reshape(-1, 4)
    tris = np.ascontiguousarray(np.concatenate([quads[:, [0, 1, 2]], quads[:, [0, 2, 3]]]), dtype=np.int32)
    want = np.cross(e1, e2) / np.linalg.norm(np.cross(e1, e2))
    np.testing.assert_allclose(skin_normals(nodes, tris), np.broadcast_to(want, (len(tris), 3)), rtol=0, atol=1e-14)


def test_sphere_normals_point_outward_along_the_radius():
    nodes, tris = sphere_surface(2000, radius_mm=80.0)
    out = skin_normals(nodes, tris)
    np.testing.assert_allclose(out, reference_normals(nodes, tris), rtol=0, atol=1e-14)
    np.testing.assert_allclose(np.linalg.norm(out, axis=1), 1.0, rtol=0, atol=1e-15)
    radial = unit_rows(nodes[tris].mean(axis=1))
    # Within the angle one triangle subtends: its size over the radius.
    edge = np.linalg.norm(nodes[tris[:, 1]] - nodes[tris[:, 0]], axis=1).max()
    angle = np.arccos(np.clip(np.einsum("ij,ij->i", out, radial), -1.0, 1.0))
    assert angle.max() < edge / 80.0


def test_normals_follow_the_csr_order(simt):
    """The same CSR gives the same bits under any block order; another
    order inside the rows changes the last bits at most."""
    nodes, tris = sphere_surface(500)
    ptr, idx = node2corner(tris, len(nodes))
    first = skin_normals(nodes, tris, ptr, idx)
    simt.set_block_order("shuffled", 11)
    np.testing.assert_array_equal(skin_normals(nodes, tris, ptr, idx), first)
    reversed_rows = np.concatenate([idx[ptr[i] : ptr[i + 1]][::-1] for i in range(len(nodes))]).astype(np.int32)
    np.testing.assert_allclose(skin_normals(nodes, tris, ptr, reversed_rows), first, rtol=0, atol=1e-15)


def test_collapsed_triangles_keep_a_zero_normal():
    """Triangle 1 has three equal vertices and shares no node with the healthy
    triangle 0."""
    nodes = np.array([[0.0, 0.0, 0.0], [1.0, 0.0, 0.0], [0.0, 1.0, 0.0], [5.0, 5.0, 5.0]])
    tris = np.array([[0, 1, 2], [3, 3, 3]], dtype=np.int32)
    out = skin_normals(nodes, tris)
    np.testing.assert_array_equal(out, [[0.0, 0.0, 1.0], [0.0, 0.0, 0.0]])


@pytest.mark.parametrize(
    "tris_shape, out_shape, idx_len, message",
    [
        ((2, 4), (2, 3), 6, "skin_normals: tris and out must be (n_tri, 3)"),
        ((2, 3), (3, 3), 6, "skin_normals: tris and out must be (n_tri, 3)"),
        ((2, 3), (2, 2), 6, "skin_normals: tris and out must be (n_tri, 3)"),
        ((2, 3), (2, 3), 5, "skin_normals: node_idx must hold every corner"),
    ],
)
def test_skin_normals_refuses_bad_extents(tris_shape, out_shape, idx_len, message):
    out = np.full(out_shape, 7.0)
    with pytest.raises(ValueError, match=re.escape(message)):
        ext.skin_normals(
            np.zeros((4, 3)), np.zeros(tris_shape, np.int32), np.zeros(5, np.int32),
            np.zeros(idx_len, np.int32), out, 0,
        )
    assert (out == 7.0).all()


def test_no_triangles_does_nothing(simt):
    simt.inject_fault("alloc", 1, 2)
    simt.inject_fault("sync", 1, 2)
    ext.skin_normals(np.zeros((3, 3)), np.zeros((0, 3), np.int32), np.zeros(4, np.int32), np.zeros(0, np.int32),
                     np.zeros((0, 3)), 0)
    with pytest.raises(RuntimeError):  # the faults are still armed: nothing was allocated or synchronised
        skin_normals(*sphere_surface(50))


@pytest.mark.parametrize("node_ptr_len", [1, 0])
def test_no_nodes_is_a_launch_error(simt, node_ptr_len):
    tris = np.array([[0, 1, 2]], dtype=np.int32)
    out = np.full((1, 3), 7.0)
    live = simt.counters()["live_allocations"]
    with pytest.raises(RuntimeError, match=re.escape("skin CUDA error (skin normals launch): ")):
        ext.skin_normals(np.zeros((3, 3)), tris, np.zeros(node_ptr_len, np.int32), np.arange(3, dtype=np.int32),
                         out, 0)
    assert simt.counters()["live_allocations"] == live


@pytest.mark.parametrize(
    "kind, nth, what",
    [
        ("alloc", 1, "face normals"),
        ("alloc", 2, "node normals"),
        ("launch", 4, "skin normals launch"),
        ("sync", 1, "sync(skin normals)"),
    ],
)
def test_skin_normals_failures_release_the_buffers(simt, kind, nth, what):
    nodes, tris = sphere_surface(50)
    live = simt.counters()["live_allocations"]
    simt.inject_fault(kind, nth, 2)
    with pytest.raises(RuntimeError, match=re.escape(f"skin CUDA error ({what}): ")):
        skin_normals(nodes, tris)
    assert simt.counters()["live_allocations"] == live
    np.testing.assert_array_equal(skin_normals(nodes, tris), skin_normals(nodes, tris))


# ---- placement -----------------------------------------------------------------------------


def place(centers, handles, dists, a, b, c, tnorm, flags=True):
    centers = np.atleast_2d(np.asarray(centers, float))
    P = len(centers)
    out = np.full((P, 16), np.nan)
    degenerate = np.full(P, -1, np.int32) if flags else None
    handles = None if handles is None else np.atleast_2d(np.asarray(handles, float))
    ext.place_transforms(centers, handles, np.asarray(dists, float).reshape(P), a, b, c, tnorm, out, degenerate, 0)
    return out.reshape(P, 4, 4), degenerate


def scalp_of(tris_points, normals=None):
    """a, b, c (n, 3) from an (n, 3, 3) array of triangles, and their unit
    facet normals unless given."""
    t = np.asarray(tris_points, float)
    a, b, c = (np.ascontiguousarray(t[:, k]) for k in range(3))
    if normals is None:
        normals = unit_rows(np.cross(b - a, c - a))
    return a, b, c, np.ascontiguousarray(normals, dtype=float)


FLOOR = scalp_of([[[0.0, 0.0, 0.0], [10.0, 0.0, 0.0], [0.0, 10.0, 0.0]]])  # normal (0, 0, 1)
Q = np.array([2.0, 3.0, 0.0])


@pytest.mark.parametrize(
    "handle, dist, x, y, flag",
    [
        (Q + [0, 5, 0], 0.0, [-1, 0, 0], [0, 1, 0], 0),
        (None, 0.0, [1, 0, 0], [0, -1, 0], 1),
        (Q + [0, 0, 5], 0.0, [1, 0, 0], [0, -1, 0], 1),  # along the normal
        (Q - [0, 0, 5], 0.0, [1, 0, 0], [0, -1, 0], 1),  # along the normal, below
        (Q, 0.0, [1, 0, 0], [0, -1, 0], 1),  # at q
        (Q + [0, 1e-7, 1], 0.0, [1, 0, 0], [0, -1, 0], 1),  # within 1e-6 rad of the normal
        (Q + [0, 1e-5, 1], 0.0, [-1, 0, 0], [0, 1, 0], 0),
        (Q + [3, 0, 7], 0.0, [0, 1, 0], [1, 0, 0], 0),  # the height above the plane drops out
        (Q + [0, 5, 0], 3.0, [-1, 0, 0], [0, 1, 0], 0),
    ],
)
def test_worked_frames(handle, dist, x, y, flag):
    centre = Q + [0.0, 0.0, 4.0]  # above the interior
    m, degenerate = place(centre, None if handle is None else handle, [dist], *FLOOR)
    np.testing.assert_allclose(m[0, :3, 0], x, atol=1e-15)
    np.testing.assert_allclose(m[0, :3, 1], y, atol=1e-15)
    np.testing.assert_array_equal(m[0, :3, 2], [0.0, 0.0, -1.0])
    np.testing.assert_array_equal(m[0, :3, 3], Q + [0.0, 0.0, dist])
    np.testing.assert_array_equal(m[0, 3], [0.0, 0.0, 0.0, 1.0])
    assert degenerate[0] == flag


def test_handles_none_takes_the_fallback_without_flags():
    m, _ = place(Q + [0.0, 0.0, 4.0], None, [0.0], *FLOOR, flags=False)
    np.testing.assert_array_equal(m[0, :3, 1], [0.0, -1.0, 0.0])


def closest_point_reference(p, a, b, c):
    """The closest point of triangle abc to p: the plane projection when it
    lies inside, otherwise the closest of the three edge segments."""
    n = np.cross(b - a, c - a)
    proj = p - np.dot(p - a, n) / np.dot(n, n) * n
    inside = all(np.dot(np.cross(v1 - v0, proj - v0), n) >= 0 for v0, v1 in ((a, b), (b, c), (c, a)))
    if inside:
        return proj
    best = None
    for v0, v1 in ((a, b), (b, c), (c, a)):
        s = np.clip(np.dot(p - v0, v1 - v0) / np.dot(v1 - v0, v1 - v0), 0.0, 1.0)
        q = v0 + s * (v1 - v0)
        if best is None or np.linalg.norm(q - p) < np.linalg.norm(best - p):
            best = q
    return best


TRI = np.array([[1.0, 1.0, 0.5], [9.0, 2.0, 0.0], [3.0, 8.0, 1.0]])


@pytest.mark.parametrize(
    "centre, exact",
    [
        (TRI[0] + [-3.0, -2.0, 1.0], TRI[0]),  # vertex regions
        (TRI[1] + [4.0, -1.0, -2.0], TRI[1]),
        (TRI[2] + [-1.0, 5.0, 3.0], TRI[2]),
        (0.5 * (TRI[0] + TRI[1]) + [0.0, -4.0, 1.0], None),  # edge regions
        (0.3 * TRI[0] + 0.7 * TRI[2] + [-5.0, 1.0, 0.0], None),
        (0.5 * (TRI[1] + TRI[2]) + [4.0, 4.0, 0.0], None),
        (TRI.mean(axis=0) + [0.5, -0.5, 6.0], None),  # face
        (TRI.mean(axis=0) - [0.5, -0.5, 6.0], None),
    ],
)
def test_closest_points_on_vertices_edges_and_faces(centre, exact):
    m, _ = place(centre, None, [0.0], *scalp_of([TRI]))
    q = m[0, :3, 3]
    if exact is not None:
        np.testing.assert_array_equal(q, exact)
    np.testing.assert_allclose(q, closest_point_reference(centre, *TRI), rtol=0, atol=1e-13)


def fma(x, y, z):
    """x y + z with one rounding (exact rational arithmetic, then rounded)."""
    return float(Fraction(x) * Fraction(y) + Fraction(z))


def closest_point_bits(p, a, b, c, fused_edges=("ab",)):
    """The closest point as the placement kernel computes it, operation by
    operation, and the number of the region that decided. Dot products fuse
    as fma(u_z, v_z, fma(u_x, v_x, u_y v_y)); the points on the edges named in
    fused_edges are fma(w, edge, start), on the other edges start + w edge."""
    def dot(u, v):
        return fma(u[2], v[2], fma(u[0], v[0], u[1] * v[1]))

    def on_edge(name, w, edge, start):
        if name in fused_edges:
            return np.array([fma(w, e, s) for e, s in zip(edge, start)])
        return start + w * edge

    ab, ac, ap = b - a, c - a, p - a
    d1, d2 = dot(ab, ap), dot(ac, ap)
    if d1 <= 0 and d2 <= 0:
        return a, 1
    bp = p - b
    d3, d4 = dot(ab, bp), dot(ac, bp)
    if d3 >= 0 and d4 <= d3:
        return b, 2
    vc = d1 * d4 - d2 * d3
    if vc <= 0 and d1 >= 0 and d3 <= 0:
        return on_edge("ab", d1 / (d1 - d3), ab, a), 3
    cp = p - c
    d5, d6 = dot(ab, cp), dot(ac, cp)
    if d6 >= 0 and d5 <= d6:
        return c, 4
    vb = d2 * d5 - d1 * d6
    if vb <= 0 and d2 >= 0 and d6 <= 0:
        return on_edge("ac", d2 / (d2 - d6), ac, a), 5
    va = d3 * d6 - d4 * d5
    if va <= 0 and (d4 - d3) >= 0 and (d5 - d6) >= 0:
        return on_edge("bc", (d4 - d3) / ((d4 - d3) + (d5 - d6)), c - b, b), 6
    r = 1.0 / (vc + (va + vb))
    v, w = vb * r, vc * r
    return np.array([fma(w, ac[i], fma(v, ab[i], a[i])) for i in range(3)]), 7


def test_closest_points_have_the_bits_of_their_region():
    # Centres all round one triangle reach every region; the edge points of
    # ac and bc round w times the edge before adding, unlike ab and the face.
    rng = np.random.default_rng(31)
    tri = rng.uniform(-40.0, 40.0, (3, 3))
    centres = tri.mean(axis=0) + rng.normal(0.0, 40.0, (2000, 3))
    m, _ = place(centres, None, np.zeros(len(centres)), *scalp_of([tri]), flags=False)
    regions = set()
    fusing_matters = set()
    for p, q in zip(centres, m[:, :3, 3]):
        want, region = closest_point_bits(p, *tri)
        np.testing.assert_array_equal(q, want, err_msg=f"region {region}, centre {p.tolist()}")
        regions.add(region)
        if region in (5, 6):
            fused, _ = closest_point_bits(p, *tri, fused_edges=("ab", "ac", "bc"))
            if not np.array_equal(fused, want):
                fusing_matters.add(region)
    assert regions == set(range(1, 8))
    assert fusing_matters == {5, 6}  # the cases tell the two orders apart


def random_soup(n_tri, rng, spread=50.0):
    centres = rng.uniform(-spread, spread, (n_tri, 1, 3))
    return scalp_of(centres + rng.normal(0.0, 3.0, (n_tri, 3, 3)))


def test_nearest_triangle_and_frame_against_numpy(simt):
    rng = np.random.default_rng(8)
    a, b, c, tnorm = random_soup(300, rng)
    P = 40
    centres = rng.uniform(-60.0, 60.0, (P, 3))
    handles = centres + rng.normal(0.0, 20.0, (P, 3))
    dists = rng.uniform(0.0, 5.0, P)
    m, degenerate = place(centres, handles, dists, a, b, c, tnorm)
    assert (degenerate == 0).all()
    for p in range(P):
        qs = np.array([closest_point_reference(centres[p], a[t], b[t], c[t]) for t in range(len(a))])
        d = np.linalg.norm(qs - centres[p], axis=1)
        t = np.argmin(d)
        n = tnorm[t]
        np.testing.assert_allclose(m[p, :3, 3], qs[t] + dists[p] * n, rtol=0, atol=1e-12)
        np.testing.assert_array_equal(m[p, :3, 2], -n)
        e = handles[p] - qs[t]
        y = unit_rows((e - np.dot(e, n) * n)[None])[0]
        np.testing.assert_allclose(m[p, :3, 1], y, rtol=0, atol=1e-13)
    # Orthonormal, right-handed, bottom row exactly (0, 0, 0, 1).
    axes = m[:, :3, :3]
    np.testing.assert_allclose(np.einsum("pji,pjk->pik", axes, axes), np.broadcast_to(np.eye(3), (P, 3, 3)),
                               rtol=0, atol=1e-14)
    np.testing.assert_allclose(np.cross(axes[:, :, 0], axes[:, :, 1]), axes[:, :, 2], rtol=0, atol=1e-14)
    np.testing.assert_array_equal(m[:, 3], np.broadcast_to([0.0, 0.0, 0.0, 1.0], (P, 4)))


def planted_ties(n_tri, first, second, rng):
    """A soup far from the origin with two exact copies of one triangle at
    indices first and second, and two triangles that share an edge at
    indices 0 and 1; every triangle has its own random normal."""
    a, b, c, _ = random_soup(n_tri, rng, spread=1000.0)
    a[:] += 3000.0
    for arr, v in zip((a, b, c), ([0.0, 0.0, 0.0], [2.0, 0.0, 0.0], [1.0, 2.0, 0.0])):
        arr[first] = arr[second] = v
    for arr, v in zip((a, b, c), ([10.0, 0.0, 0.0], [12.0, 0.0, 0.0], [11.0, -2.0, 0.0])):
        arr[0] = v
    for arr, v in zip((a, b, c), ([10.0, 0.0, 0.0], [12.0, 0.0, 0.0], [11.0, 2.0, 0.0])):
        arr[1] = v
    normals = unit_rows(rng.normal(size=(n_tri, 3)))
    return a, b, c, normals


@pytest.mark.parametrize("sm, P", [(1, 1), (2, 1), (3, 1), (5, 1), (64, 1), (64, 8), (7, 3), (1000, 2)])
@pytest.mark.parametrize("schedules", [True, False])
def test_ties_go_to_the_lower_index_for_any_split(simt, sm, P, schedules):
    simt.set_multiprocessor_count(sm)
    simt.forget_place_multiprocessor_count()
    simt.set_host_schedules(schedules)
    rng = np.random.default_rng(sm + P)
    n_tri = 4500  # up to five chunks
    for first, second in ((700, 4100), (4100, 700), (2, 3)):
        a, b, c, tnorm = planted_ties(n_tri, first, second, rng)
        centres = np.tile([[1.0, 0.5, 3.0], [11.0, 0.0, 3.0]], (P, 1))[:P] if P > 1 else np.array([[1.0, 0.5, 3.0]])
        centres = np.concatenate([centres, [[11.0, 0.0, 3.0]]])
        m, _ = place(centres, None, np.zeros(len(centres)), a, b, c, tnorm)
        lower = min(first, second)
        for p in range(len(centres) - 1):
            want = lower if centres[p, 0] < 5.0 else 0
            np.testing.assert_array_equal(m[p, :3, 2], -tnorm[want])
        np.testing.assert_array_equal(m[-1, :3, 2], -tnorm[0])  # above the shared edge


def test_non_finite_centre_gets_an_undefined_frame():
    centres = np.array([[np.nan, 0.0, 0.0], [1e300, 1e300, 1e300], [2.0, 3.0, 4.0]])
    m, degenerate = place(centres, centres, np.zeros(3), *FLOOR)
    assert np.isnan(m[:2, :3]).all()
    np.testing.assert_array_equal(m[:, 3], np.broadcast_to([0.0, 0.0, 0.0, 1.0], (3, 4)))
    np.testing.assert_array_equal(degenerate, [1, 1, 1])
    np.testing.assert_array_equal(m[2, :3, 3], Q)


@pytest.mark.parametrize("P, n_tri", [(0, 1), (1, 0), (0, 0)])
def test_empty_placement_does_nothing(simt, P, n_tri):
    simt.forget_place_multiprocessor_count()
    simt.inject_fault("device", 1, 2)
    simt.inject_fault("alloc", 1, 2)
    out = np.full((P, 16), 7.0)
    z = np.zeros((n_tri, 3))
    ext.place_transforms(np.zeros((P, 3)), None, np.zeros(P), z, z, z, z, out, None, 0)
    with pytest.raises(RuntimeError, match=re.escape("place CUDA error (getDevice): ")):
        place(Q, None, [0.0], *FLOOR)  # the device fault was still armed: nothing asked the device


@pytest.mark.parametrize(
    "kind, nth, what",
    [
        ("device", 1, "getDevice"),
        ("device", 2, "getAttribute(multiProcessorCount)"),
        ("alloc", 1, "mallocAsync(cand)"),
    ],
)
def test_placement_failures_write_nothing_and_the_count_is_asked_again(simt, kind, nth, what):
    simt.forget_place_multiprocessor_count()
    live = simt.counters()["live_allocations"]
    simt.inject_fault(kind, nth, 2)
    out = np.full((1, 16), 7.0)
    with pytest.raises(RuntimeError, match=re.escape(f"place CUDA error ({what}): ")):
        ext.place_transforms(Q[None] + [0, 0, 1.0], None, np.zeros(1), *FLOOR, out, None, 0)
    assert (out == 7.0).all()
    assert simt.counters()["live_allocations"] == live
    m, _ = place(Q + [0.0, 0.0, 1.0], None, [0.0], *FLOOR)
    np.testing.assert_array_equal(m[0, :3, 3], Q)


def test_multiprocessor_count_is_asked_once(simt):
    simt.forget_place_multiprocessor_count()
    place(Q, None, [0.0], *FLOOR)
    simt.inject_fault("device", 1, 2)
    place(Q, None, [0.0], *FLOOR)  # cached: no query, so no failure
    simt.clear_faults()
