"""Field recovery operations: boundary flags, SPR and HPR weights, and the
recovered field of a block of placements.

Slots here are the mesh nodes (slot s is node s), so the slot-to-corner CSR is
the node2corner CSR and the first rings are the rows of the node adjacency.
"""

import re

import numpy as np
import pytest

from coilfield.heads.boxes import box_mesh
from coilfield.model.geometry import boundary_faces
from coilfield.solve.prepared_mesh import node2corner

from native import ext, raw  # noqa: E402
from numpy_reference import p1_gradients

F32, I32 = np.float32, np.int32
# h * sum_j |w[j][d]| of an accepted HPR stencil, and sum |w| of an accepted SPR fit.
HPR_LIMIT, SPR_LIMIT = 50.0, 8.0


def first_rings(tets, ptr, idx):
    r1_ptr = np.empty(len(ptr), I32)
    nnz = ext.count_incident_node_csr(tets, ptr, idx, r1_ptr, 0)
    r1_idx = np.empty(nnz, I32)
    ext.fill_incident_node_csr(tets, ptr, idx, r1_ptr, r1_idx, 0)
    return r1_ptr, r1_idx


def node_patches(r1_ptr, r1_idx, min_nodes):
    """Node patches of node slots: a ring entry's stand-in is that node's slot."""
    pptr = np.empty(len(r1_ptr), I32)
    nnz = ext.count_patch_csr(r1_ptr, r1_idx, r1_idx, min_nodes, pptr, 0)
    pidx = np.empty(nnz, I32)
    ext.fill_patch_csr(r1_ptr, r1_idx, r1_idx, min_nodes, pptr, pidx, 0)
    return pptr, pidx


@pytest.fixture(scope="module")
def mesh():
    """A jittered 5 x 5 x 5 box of 2 mm cells, centred on the origin."""
    rng = np.random.default_rng(3)
    nodes, tets = box_mesh(shape=(5, 5, 5), spacing_mm=2.0, origin=(-5.0, -5.0, -5.0))
    nodes = nodes + rng.uniform(-0.3, 0.3, nodes.shape)
    ptr, idx = node2corner(tets, len(nodes))
    is_boundary = np.zeros(len(nodes), I32)
    ext.mark_outer_boundary(tets, ptr, idx, is_boundary, 0)
    vols = p1_gradients(nodes, tets)[1].astype(F32)
    return dict(nodes=nodes, tets=tets, ptr=ptr, idx=idx, is_boundary=is_boundary, vols=vols,
                rings=first_rings(tets, ptr, idx))


def centroids(nodes, tets):
    return nodes[tets].mean(axis=1)


# --------------------------------------------------------------------------- boundary


def flags(tets, n_nodes, start=None):
    ptr, idx = node2corner(tets, n_nodes)
    out = np.zeros(n_nodes, I32) if start is None else start.copy()
    ext.mark_outer_boundary(np.ascontiguousarray(tets, dtype=I32), ptr, idx, out, 0)
    return out


@pytest.mark.parametrize(
    "tets, n_nodes, want",
    [
        ([[0, 1, 2, 3]], 4, [1, 1, 1, 1]),
        ([[0, 1, 2, 3], [1, 2, 3, 4]], 5, [1, 1, 1, 1, 1]),  # the shared face marks nothing, the others all
    ],
    ids=["one tet", "two tets sharing a face"],
)
def test_boundary_of_small_meshes(tets, n_nodes, want):
    assert flags(np.array(tets), n_nodes).tolist() == want


def test_boundary_of_box_matches_face_count_and_only_sets(mesh):
    want = np.zeros(len(mesh["nodes"]), I32)
    want[boundary_faces(mesh["tets"]).ravel()] = 1
    np.testing.assert_array_equal(mesh["is_boundary"], want)
    assert want.sum() == 6**3 - 4**3
    start = np.zeros_like(want)
    start[want == 0] = 7  # an interior node flagged on entry stays flagged
    got = flags(mesh["tets"], len(want), start)
    np.testing.assert_array_equal(got, np.where(want == 1, 1, 7))


@pytest.mark.parametrize(
    "case, message",
    [("idx", "mark_outer_boundary: idx must hold one entry per tet corner"),
     ("is_boundary", "mark_outer_boundary: ptr must hold n_nodes + 1 entries")],
)
def test_boundary_validation(mesh, case, message):
    idx = mesh["idx"][:-1] if case == "idx" else mesh["idx"]
    out = np.zeros(len(mesh["nodes"]) + (1 if case == "is_boundary" else 0), I32)
    with pytest.raises(ValueError, match=f"^{re.escape(message)}$"):
        ext.mark_outer_boundary(mesh["tets"], mesh["ptr"], idx, out, 0)
    assert not out.any()


# --------------------------------------------------------------------------- SPR


def spr(mesh, ptr=None, idx=None, slot_node=None, is_boundary="mesh", vols=None):
    ptr = mesh["ptr"] if ptr is None else ptr
    idx = mesh["idx"] if idx is None else idx
    b = mesh["is_boundary"] if isinstance(is_boundary, str) else is_boundary
    w = np.full(len(idx), np.nan, F32)
    count = np.zeros(1, I32)
    ext.spr_weights(mesh["nodes"], mesh["tets"], mesh["vols"] if vols is None else vols, ptr, idx, slot_node, b, w,
                    count, 0)
    return w, int(count[0])


def test_spr_reproduces_linear_fields_at_interior_slots(mesh):
    w, fallbacks = spr(mesh)
    ptr, idx, nodes = mesh["ptr"], mesh["idx"], mesh["nodes"]
    interior = np.nonzero(mesh["is_boundary"] == 0)[0]
    assert fallbacks == len(nodes) - len(interior)  # exactly the boundary slots
    a, c = np.array([1.5, -2.0, 0.7]), 3.0
    f = centroids(nodes, mesh["tets"]) @ a + c
    for s in interior:
        row = slice(ptr[s], ptr[s + 1])
        ws = w[row].astype(np.float64)
        assert abs(ws.sum() - 1.0) < 1e-6
        assert np.abs(ws).sum() <= SPR_LIMIT
        # float32 weights: one rounding each, times the sampled values
        bound = 2.0**-23 * np.abs(ws * f[idx[row] >> 2]).sum() + 1e-12
        assert abs(ws @ f[idx[row] >> 2] - (nodes[s] @ a + c)) <= bound


def test_spr_boundary_slots_are_fitted_when_not_flagged(mesh):
    w, fallbacks = spr(mesh, is_boundary=None)
    assert fallbacks < np.count_nonzero(mesh["is_boundary"])  # most boundary patches fit too
    w_flagged, _ = spr(mesh)
    interior = mesh["is_boundary"] == 0
    corner_interior = np.repeat(interior, np.diff(mesh["ptr"]))
    np.testing.assert_array_equal(w[corner_interior], w_flagged[corner_interior])


def test_spr_fallback_is_volume_weighted_mean(mesh):
    w, _ = spr(mesh)
    ptr, idx, vols = mesh["ptr"], mesh["idx"], mesh["vols"].astype(np.float64)
    for s in np.nonzero(mesh["is_boundary"])[0]:
        v = vols[idx[ptr[s]:ptr[s + 1]] >> 2]
        np.testing.assert_array_equal(w[ptr[s]:ptr[s + 1]], ((1.0 / v.sum()) * v).astype(F32))


def corner_patch(rows):
    ptr = np.cumsum([0] + [len(r) for r in rows]).astype(I32)
    idx = np.array([4 * t for r in rows for t in r], I32)
    return ptr, idx


def test_spr_unsafe_patches_fall_back_and_are_counted(mesh):
    nodes = mesh["nodes"]
    flat_nodes, flat_tets = box_mesh(shape=(5, 5, 5), spacing_mm=2.0)  # unjittered: centroid planes exist
    cz = centroids(flat_nodes, flat_tets)[:, 2]
    level = np.nonzero(np.isclose(cz, cz[0]))[0][:8]
    interior = int(np.nonzero(mesh["is_boundary"] == 0)[0][0])
    far = int(np.argmax(np.linalg.norm(nodes - nodes[interior], axis=1)))
    ring = list(mesh["idx"][mesh["ptr"][interior]:mesh["ptr"][interior + 1]] >> 2)
    rows = [
        [],                 # empty: nothing written, not counted
        [0, 1],             # too small
        [5] * 6,            # six copies of one tetrahedron: one centroid, singular
        ring,               # the ring of an interior node, evaluated far away (slot_node below)
    ]
    ptr, idx = corner_patch(rows)
    slot_node = np.array([interior, interior, interior, far], I32)
    w, count = spr(mesh, ptr, idx, slot_node, is_boundary=None)
    assert count == 3
    for s in (1, 2, 3):
        v = mesh["vols"][np.array(rows[s])].astype(np.float64)
        np.testing.assert_array_equal(w[ptr[s]:ptr[s + 1]], ((1.0 / v.sum()) * v).astype(F32))

    # Coplanar centroids: a pivot fails. Volumes that sum to zero give the plain mean.
    flat = dict(mesh, nodes=flat_nodes, tets=flat_tets)
    ptr, idx = corner_patch([list(level)])
    w, count = spr(flat, ptr, idx, np.array([0], I32), None, vols=np.zeros(len(flat_tets), F32))
    assert count == 1
    np.testing.assert_array_equal(w, np.full(len(level), F32(1.0 / len(level))))


def test_spr_accepts_none_for_optional_arrays_but_requires_them(mesh):
    args = [mesh["nodes"], mesh["tets"], mesh["vols"], mesh["ptr"], mesh["idx"]]
    w = np.full(len(mesh["idx"]), np.nan, F32)
    ext.spr_weights(*args, None, None, w, None, 0)
    assert np.isfinite(w).all()
    with pytest.raises(TypeError):
        ext.spr_weights(*args, w=w, stream=0)
    with pytest.raises(TypeError):
        ext.spr_weights(*args, None, None, None, None, 0)  # w is not optional


@pytest.mark.parametrize(
    "w_len, slot_len, message",
    [(-1, None, "spr_weights: w must have one entry per corner"),
     (-1, -1, "spr_weights: w must have one entry per corner"),  # checked before the slot map
     (0, -1, "spr_weights: slot_node must have one entry per slot")],
)
def test_spr_validation(mesh, w_len, slot_len, message):
    n = len(mesh["nodes"])
    w = np.full(len(mesh["idx"]) + w_len, np.nan, F32)
    slot_node = None if slot_len is None else np.arange(n + slot_len, dtype=I32)
    with pytest.raises(ValueError, match=f"^{re.escape(message)}$"):
        ext.spr_weights(mesh["nodes"], mesh["tets"], mesh["vols"], mesh["ptr"], mesh["idx"], slot_node, None, w,
                        None, 0)
    assert np.isnan(w).all()


# --------------------------------------------------------------------------- HPR


def hpr(nodes, pptr, pidx, slot_node=None):
    slot_node = np.arange(len(pptr) - 1, dtype=I32) if slot_node is None else slot_node
    w = np.full((len(pidx), 3), np.nan, F32)
    status = np.full(len(pptr) - 1, -1, I32)
    ext.hpr_weights(nodes, pptr, pidx, slot_node, w, status, 0)
    return w, status


def harmonic_cubic(p):
    x, y, z = p.T
    u = x * y * z + x**3 - 3 * x * y**2 + z * (2 * z**2 - 3 * x**2 - 3 * y**2) + 0.5 * (x**2 - y**2) + 3 * x - 2 * z + 5
    g = np.stack([y * z + 3 * x**2 - 3 * y**2 - 6 * x * z + x + 3,
                  x * z - 6 * x * y - 6 * y * z - y,
                  x * y + 6 * z**2 - 3 * x**2 - 3 * y**2 - 2], axis=1)
    return u, g


def harmonic_quadratic(p):
    x, y, z = p.T
    u = x * y + 2 * (y**2 - z**2) - y * z + x - y + 1
    g = np.stack([y + 1 + 0 * x, x + 4 * y - z - 1, -4 * z - y], axis=1)
    return u, g


def linear(p):
    u = p @ np.array([2.0, -1.0, 0.5]) + 4.0
    return u, np.broadcast_to([2.0, -1.0, 0.5], p.shape)


def recovered(w, pptr, pidx, u):
    """grad u at every slot from the weights, in float64, and a bound on the
    error the float32 weights alone explain."""
    prod = w.astype(np.float64) * u[pidx, None]
    seg = np.repeat(np.arange(len(pptr) - 1), np.diff(pptr))
    g = np.zeros((len(pptr) - 1, 3))
    bound = np.zeros((len(pptr) - 1, 3))
    np.add.at(g, seg, prod)
    np.add.at(bound, seg, np.abs(prod))
    return g, 2.0**-22 * bound + 1e-9


@pytest.mark.parametrize(
    "min_nodes, potential, statuses",
    [(40, harmonic_cubic, (0,)), (0, harmonic_quadratic, (0, 1)), (0, linear, (0, 1, 2))],
    ids=["cubic at status 0", "quadratic at status 0-1", "linear at status 0-2"],
)
def test_hpr_reproduces_harmonic_gradients(mesh, min_nodes, potential, statuses):
    pptr, pidx = node_patches(*mesh["rings"], min_nodes)
    w, status = hpr(mesh["nodes"], pptr, pidx)
    u, g = potential(mesh["nodes"])
    got, bound = recovered(w, pptr, pidx, u)
    sel = np.isin(status, statuses)
    assert sel.sum() > len(status) // 2, np.bincount(status)
    assert (np.abs(got - g)[sel] <= bound[sel] + 1e-9 * np.abs(g[sel])).all()


@pytest.mark.parametrize("min_nodes", [0, 20, 40])
def test_hpr_linear_identities_and_stability(mesh, min_nodes):
    nodes = mesh["nodes"]
    pptr, pidx = node_patches(*mesh["rings"], min_nodes)
    w, status = hpr(nodes, pptr, pidx)
    assert (status <= 2).all()
    m = np.diff(pptr)
    # the rung needs its members: cubic >= 20, quadratic >= 9
    assert (status[m < 20] >= 1).all() and (status[m < 9] >= 2).all()
    seg = np.repeat(np.arange(len(m)), m)
    w64 = w.astype(np.float64)
    sums = np.zeros((len(m), 3))
    moments = np.zeros((len(m), 3, 3))  # sum_j w[j][d] x[j][e]
    np.add.at(sums, seg, w64)
    np.add.at(moments, seg, w64[:, :, None] * nodes[pidx][:, None, :])
    scale = np.zeros((len(m), 3))
    np.add.at(scale, seg, np.abs(w64))
    x0 = nodes[np.arange(len(m))]
    h = np.zeros(len(m))
    np.maximum.at(h, seg, np.abs(nodes[pidx] - x0[seg]).max(axis=1))
    absx = np.zeros(len(m))
    np.maximum.at(absx, seg, np.abs(nodes[pidx]).max(axis=1))
    np.testing.assert_allclose(sums, 0.0, atol=1e-6 * scale.max())
    err = np.abs(moments - np.eye(3)[None])
    assert (err <= 2.0**-22 * scale[:, :, None] * absx[:, None, None] + 1e-9).all()
    assert (h[:, None] * scale <= HPR_LIMIT * (1 + 2.0**-22)).all()


def test_hpr_weights_carry_the_inverse_length_unit(mesh):
    pptr, pidx = node_patches(*mesh["rings"], 20)
    w_mm, status_mm = hpr(mesh["nodes"], pptr, pidx)
    w_m, status_m = hpr(mesh["nodes"] * 1e-3, pptr, pidx)
    np.testing.assert_array_equal(status_m, status_mm)
    np.testing.assert_allclose(w_m, 1e3 * w_mm.astype(np.float64), rtol=1e-5, atol=1e-6 * np.abs(w_m).max())


def test_hpr_unsupported_patches_get_status_3_and_zero_weights(mesh):
    nodes = mesh["nodes"]
    plane = np.array([[x, y, 0.0] for x in range(6) for y in range(6)], dtype=np.float64)
    all_nodes = np.concatenate([nodes, plane])
    p0 = len(nodes)
    rows = [
        [],                                  # empty
        [0, 1, 2],                           # fewer than 4 members
        [5] * 25,                            # every member on the slot node: h = 0
        list(range(p0, p0 + 36)),            # planar: every rung contains x, y, z
    ]
    pptr = np.cumsum([0] + [len(r) for r in rows]).astype(I32)
    pidx = np.array([j for r in rows for j in r], I32)
    w, status = hpr(all_nodes, pptr, pidx, np.array([0, 0, 5, p0 + 7], I32))
    assert status.tolist() == [3, 3, 3, 3]
    assert not w.any()


def test_hpr_no_slots_launches_nothing(mesh):
    w, status = hpr(mesh["nodes"], np.zeros(1, I32), np.zeros(0, I32))
    assert w.shape == (0, 3) and status.shape == (0,)


@pytest.mark.parametrize(
    "w_shape, status_len, message",
    [((0, 2), 0, "hpr_weights: w must be (nnz, 3)"),
     ((-1, 3), 0, "hpr_weights: w must be (nnz, 3)"),
     ((0, 3), -1, "hpr_weights: slot_node/status must be per slot")],
)
def test_hpr_validation(mesh, w_shape, status_len, message):
    pptr, pidx = node_patches(*mesh["rings"], 0)
    n = len(pptr) - 1
    w = np.full((len(pidx) + w_shape[0], w_shape[1]), np.nan, F32)
    status = np.full(n + status_len, -1, I32)
    with pytest.raises(ValueError, match=f"^{re.escape(message)}$"):
        ext.hpr_weights(mesh["nodes"], pptr, pidx, np.arange(n, dtype=I32), w, status, 0)
    assert np.isnan(w).all() and (status == -1).all()


def test_hpr_host_schedule_matches_emulated_kernel(mesh, simt):
    pptr, pidx = node_patches(*mesh["rings"], 30)
    w, status = hpr(mesh["nodes"], pptr, pidx)
    simt.set_host_schedules(False)
    w_emulated, status_emulated = hpr(mesh["nodes"], pptr, pidx)
    np.testing.assert_array_equal(status, status_emulated)
    np.testing.assert_array_equal(w.view(I32), w_emulated.view(I32))


# --------------------------------------------------------------------------- evaluation


@pytest.fixture(scope="module")
def weights(mesh):
    """HPR and SPR operators of the box and eight placements of inputs."""
    rng = np.random.default_rng(8)
    n, m = len(mesh["nodes"]), len(mesh["tets"])
    pptr, pidx = node_patches(*mesh["rings"], 20)
    w_hpr, status = hpr(mesh["nodes"], pptr, pidx)
    w_spr, _ = spr(mesh)
    return dict(
        pptr=pptr, pidx=pidx, w_hpr=w_hpr, w_spr=w_spr, slot_node=np.arange(n, dtype=I32),
        v=rng.normal(0.0, 0.1, (n, 8)),
        dadt=[rng.normal(0.0, 5.0, (n, 3)).astype(F32) for _ in range(8)],
        e_elm=[rng.normal(0.0, 5.0, (m, 3)).astype(F32) for _ in range(8)],
        e_slot=[rng.normal(0.0, 5.0, (n, 3)).astype(F32) for _ in range(8)],
    )


def empty(rows, k, cols=3):
    shape = (rows, cols) if cols else (rows,)
    return [np.full(shape, np.nan, F32) for _ in range(k)]


def hpr_grad(wt, v, dadt):
    out = empty(len(wt["slot_node"]), len(dadt))
    ext.hpr_grad(v, wt["w_hpr"], wt["pptr"], wt["pidx"], wt["slot_node"], dadt, out, 0)
    return out


def recover_nodes(mesh, wt, e_elm):
    out = empty(len(mesh["nodes"]), len(e_elm))
    ext.recover_nodes(e_elm, wt["w_spr"], mesh["ptr"], mesh["idx"], out, 0)
    return out


def recover_elements(mesh, e_slot):
    e, magn = empty(len(mesh["tets"]), len(e_slot)), empty(len(mesh["tets"]), len(e_slot), 0)
    ext.recover_elements(e_slot, mesh["tets"].ravel(), e, magn, 0)  # node slots: a corner's slot is its node
    return e, magn


def test_evaluation_matches_float64_references(mesh, weights):
    wt = weights
    (e_hpr,) = hpr_grad(wt, np.ascontiguousarray(wt["v"][:, :1]), wt["dadt"][:1])
    grad, bound = recovered(wt["w_hpr"], wt["pptr"], wt["pidx"], wt["v"][:, 0])
    want = -grad - wt["dadt"][0]
    assert (np.abs(e_hpr - want) <= bound + 2.0**-24 * np.abs(want)).all()

    (e_spr,) = recover_nodes(mesh, wt, wt["e_elm"][:1])
    ptr, idx, w = mesh["ptr"], mesh["idx"], wt["w_spr"].astype(np.float64)
    prod = w[:, None] * wt["e_elm"][0][idx >> 2]
    want = np.add.reduceat(prod, ptr[:-1], axis=0)
    absum = np.add.reduceat(np.abs(prod), ptr[:-1], axis=0)
    assert (np.abs(e_spr - want) <= 2.0**-22 * len(idx) / len(ptr) * absum).all()

    (e_elm,), (magn,) = recover_elements(mesh, wt["e_slot"][:1])
    want = wt["e_slot"][0][mesh["tets"]].astype(np.float64).mean(axis=1)
    assert (np.abs(e_elm - want) <= 2.0**-24 * np.abs(want) + 1e-12).all()
    np.testing.assert_allclose(magn, np.linalg.norm(want, axis=1), rtol=2.0**-23)


@pytest.mark.parametrize("k", range(1, 9))
def test_block_columns_equal_single_calls_bitwise(mesh, weights, k):
    wt = weights
    block = {
        "hpr_grad": hpr_grad(wt, np.ascontiguousarray(wt["v"][:, :k]), wt["dadt"][:k]),
        "recover_nodes": recover_nodes(mesh, wt, wt["e_elm"][:k]),
        "recover_elements": recover_elements(mesh, wt["e_slot"][:k]),
    }
    for c in range(k):
        single = {
            "hpr_grad": hpr_grad(wt, np.ascontiguousarray(wt["v"][:, c:c + 1]), wt["dadt"][c:c + 1]),
            "recover_nodes": recover_nodes(mesh, wt, wt["e_elm"][c:c + 1]),
            "recover_elements": recover_elements(mesh, wt["e_slot"][c:c + 1]),
        }
        for op in block:
            got, want = block[op], single[op]
            if op == "recover_elements":
                np.testing.assert_array_equal(got[0][c], want[0][0], err_msg=f"{op} column {c}")
                np.testing.assert_array_equal(got[1][c], want[1][0], err_msg=f"{op} magnitude column {c}")
            else:
                np.testing.assert_array_equal(got[c], want[0], err_msg=f"{op} column {c}")


def test_hpr_grad_reads_only_the_first_k_columns(weights):
    wt = weights
    v8 = wt["v"].copy()
    v8[:, 5:] = np.nan
    got = hpr_grad(wt, v8, wt["dadt"][:5])
    want = hpr_grad(wt, np.ascontiguousarray(wt["v"][:, :5]), wt["dadt"][:5])
    for c in range(5):
        np.testing.assert_array_equal(got[c], want[c])


def test_zero_weights_and_empty_patches(mesh, weights):
    wt = weights
    n = len(wt["slot_node"])
    # Status 3 (all weights zero) gives -dA/dt at the node in hpr_grad; an empty
    # SPR patch gives zero in recover_nodes and -dA/dt in hpr_grad.
    zero_w = dict(wt, w_hpr=np.zeros_like(wt["w_hpr"]))
    (e,) = hpr_grad(zero_w, np.ascontiguousarray(wt["v"][:, :1]), wt["dadt"][:1])
    np.testing.assert_array_equal(e, -wt["dadt"][0])
    no_patch = dict(wt, pptr=np.zeros(n + 1, I32))
    (e,) = hpr_grad(no_patch, np.ascontiguousarray(wt["v"][:, :1]), wt["dadt"][:1])
    np.testing.assert_array_equal(e, -wt["dadt"][0])
    out = empty(n, 1)
    ext.recover_nodes(wt["e_elm"][:1], wt["w_spr"], np.zeros(n + 1, I32), mesh["idx"], out, 0)
    assert not out[0].any()


def test_constant_slot_field_gives_constant_elements(mesh):
    value = np.array([3.0, -4.0, 12.0], F32)
    (e,), (magn,) = recover_elements(mesh, [np.tile(value, (len(mesh["nodes"]), 1))])
    assert (e == value).all() and (magn == F32(13.0)).all()


def test_empty_sizes_launch_nothing(weights):
    wt = weights
    out = empty(0, 1)
    ext.hpr_grad(wt["v"], wt["w_hpr"], np.zeros(1, I32), wt["pidx"], wt["slot_node"], wt["dadt"][:1], out, 0)
    ext.recover_nodes(wt["e_elm"][:1], np.zeros(len(wt["pidx"]), F32), np.zeros(1, I32), wt["pidx"], out, 0)
    e, magn = empty(1, 1), empty(1, 1, 0)
    ext.recover_elements(wt["e_slot"][:1], np.zeros(3, I32), e, magn, 0)
    assert np.isnan(e[0]).all() and np.isnan(magn[0]).all()


@pytest.mark.parametrize("k_in, k_out", [(0, 0), (9, 9), (3, 2)])
def test_bad_list_sizes(mesh, weights, k_in, k_out):
    wt = weights
    n, m = len(wt["slot_node"]), len(mesh["tets"])
    dadt = (wt["dadt"] * 2)[:k_in]
    e_slots = empty(n, k_out)
    with pytest.raises(ValueError, match="^hpr_grad: bad list sizes$"):
        ext.hpr_grad(np.zeros((n, 9)), wt["w_hpr"], wt["pptr"], wt["pidx"], wt["slot_node"], dadt, e_slots, 0)
    with pytest.raises(ValueError, match="^recover_nodes: bad list sizes$"):
        ext.recover_nodes((wt["e_elm"] * 2)[:k_in], wt["w_spr"], mesh["ptr"], mesh["idx"], e_slots, 0)
    with pytest.raises(ValueError, match="^recover_elements: bad list sizes$"):
        ext.recover_elements((wt["e_slot"] * 2)[:k_in], mesh["tets"].ravel(), empty(m, k_out),
                             empty(m, k_in, 0), 0)
    with pytest.raises(ValueError, match="^recover_elements: bad list sizes$"):
        ext.recover_elements((wt["e_slot"] * 2)[:k_in], mesh["tets"].ravel(), empty(m, k_in),
                             empty(m, k_out, 0), 0)
    assert all(np.isnan(a).all() for a in e_slots)


def test_hpr_grad_needs_a_column_per_placement(weights):
    wt = weights
    out = empty(len(wt["slot_node"]), 3)
    with pytest.raises(ValueError, match="^hpr_grad: v_block has fewer columns than placements$"):
        ext.hpr_grad(np.ascontiguousarray(wt["v"][:, :2]), wt["w_hpr"], wt["pptr"], wt["pidx"], wt["slot_node"],
                     wt["dadt"][:3], out, 0)
    assert all(np.isnan(a).all() for a in out)


def test_recovery_functions_follow_reconstruction_in_the_module_table():
    names = list(vars(raw))
    order = ["reconstruct_e", "mark_outer_boundary", "spr_weights", "hpr_weights", "hpr_grad", "recover_nodes",
             "recover_elements", "element_weight"]
    positions = [names.index(n) for n in order]
    assert positions == sorted(positions)
    assert ext.spr_weights.__doc__.splitlines()[-1].startswith("One scalar patch weight per corner.")
