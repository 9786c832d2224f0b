"""The recovery driver: slots per (node, tissue), and recovered fields on a
two-material slab and through the pipeline.
"""

import dataclasses

import numpy as np
import pytest

from coilfield import _mesh_ext
from coilfield.heads.boxes import box_mesh
from coilfield.solve.device import Device
from coilfield.solve.prepared_mesh import prepare_mesh
from coilfield.solve.recovery import Recovery, Slots, build_slots

F32 = np.float32
SIGMA = {1: 1.0, 2: 0.1}
# The current density sigma E is continuous across the interface x = 0 and E
# is parallel to the normal, so E jumps by the conductivity ratio.
E_SIDE = {1: np.array([1.0, 0.0, 0.0]), 2: np.array([10.0, 0.0, 0.0])}


@pytest.fixture(scope="module")
def slab():
    """A jittered box of two materials meeting at the plane x = 0 (jitter keeps it)."""
    rng = np.random.default_rng(4)
    nodes, tets, tags = box_mesh((6, 4, 4), 2.0, (-6.0, -4.0, -4.0), tag_fn=lambda c: np.where(c[:, 0] < 0, 1, 2))
    jitter = rng.uniform(-0.3, 0.3, nodes.shape)
    jitter[np.isclose(nodes[:, 0], 0.0), 0] = 0.0
    nodes = nodes + jitter
    mesh = prepare_mesh(nodes, tets, np.vectorize(SIGMA.get)(tags))
    return mesh, tags[mesh.tet_order]


def test_slots_split_interface_nodes_by_tissue(slab):
    mesh, tags = slab
    sl = build_slots(mesh.tets, tags)
    x = mesh.nodes_mm[:, 0]
    on_interface = np.isclose(x, 0.0)
    # one slot per node and tissue: two on the interface, one elsewhere
    assert np.array_equal(np.bincount(sl.slot_node, minlength=mesh.n_nodes), np.where(on_interface, 2, 1))
    assert np.all(np.diff(sl.slot_node) >= 0)
    # every corner belongs to the slot of its node in its tetrahedron's tissue
    corner_node, corner_tag = mesh.tets.ravel(), np.repeat(tags, 4)
    assert np.array_equal(sl.slot_node[sl.slot_of_corner], corner_node)
    assert np.array_equal(sl.slot_tag[sl.slot_of_corner], corner_tag)
    # the slot-to-corner CSR is its inverse, corners ascending within a slot
    assert np.array_equal(sl.slot_of_corner[sl.idx], np.repeat(np.arange(sl.n_slots), np.diff(sl.ptr)))
    assert all(np.all(np.diff(sl.idx[a:b]) > 0) for a, b in zip(sl.ptr[:-1], sl.ptr[1:]))
    # rings stay in the slot's tissue and name the same-tissue slot of each ring node
    ring_slot = np.repeat(np.arange(sl.n_slots), np.diff(sl.r1_ptr))
    assert np.array_equal(sl.slot_node[sl.neighbour], sl.r1_idx)
    assert np.array_equal(sl.slot_tag[sl.neighbour], sl.slot_tag[ring_slot])
    side = np.where(sl.slot_tag[ring_slot] == 1, x[sl.r1_idx] <= 1e-12, x[sl.r1_idx] >= -1e-12)
    assert side.all()


def test_single_tissue_slots_are_the_nodes(slab):
    mesh, tags = slab
    sl = build_slots(mesh.tets, np.ones_like(tags))
    assert np.array_equal(sl.slot_node, np.arange(mesh.n_nodes))
    assert np.array_equal(sl.ptr, mesh.node2corner_ptr) and np.array_equal(sl.idx, mesh.node2corner_idx)
    assert np.array_equal(sl.slot_of_corner, mesh.tets.ravel())


@pytest.mark.parametrize("single_tissue", [False, True])
def test_slots_of_a_prepared_mesh_use_what_it_knows(slab, single_tissue):
    mesh, tags = slab
    tags = np.ones_like(tags) if single_tissue else tags
    lent, built = build_slots(mesh.tets, tags, mesh), build_slots(mesh.tets, tags)
    for field in dataclasses.fields(Slots):
        assert np.array_equal(getattr(lent, field.name), getattr(built, field.name)), field.name


def slots_reference(tets, tags):
    """(slot keys (node, tag) ascending, corners, first rings, neighbours) per slot, from sets."""
    corner_keys = list(zip(tets.ravel().tolist(), np.repeat(tags, 4).tolist()))
    keys = sorted(set(corner_keys))
    slot_of = {k: s for s, k in enumerate(keys)}
    corners = [[] for _ in keys]
    for c, k in enumerate(corner_keys):
        corners[slot_of[k]].append(c)
    rings = [sorted({int(v) for c in row for v in tets[c // 4]}) for row in corners]
    neighbours = [[slot_of[(v, keys[s][1])] for v in ring] for s, ring in enumerate(rings)]
    return keys, corners, rings, neighbours


def rows(ptr, idx):
    return [idx[a:b].tolist() for a, b in zip(ptr[:-1], ptr[1:])]


@pytest.fixture(scope="module")
def patchwork():
    """A box whose tetrahedra take one of three tags at random, so that nodes
    meet up to three tissues, with every other node number unused and the
    tags unsorted and negative among them."""
    rng = np.random.default_rng(9)
    _, tets = box_mesh((4, 3, 3), 1.0)
    return (2 * tets).astype(np.int32), rng.choice(np.array([5, -3, 9]), len(tets))


@pytest.mark.parametrize("single_tissue", [False, True])
def test_slots_match_a_set_reference(patchwork, single_tissue):
    tets, tags = patchwork
    tags = np.zeros_like(tags) if single_tissue else tags
    sl = build_slots(tets, tags)
    keys, corners, rings, neighbours = slots_reference(tets, tags)
    assert list(zip(sl.slot_node.tolist(), sl.slot_tag.tolist())) == keys
    assert rows(sl.ptr, sl.idx) == corners
    assert np.array_equal(sl.slot_of_corner[sl.idx], np.repeat(np.arange(sl.n_slots), np.diff(sl.ptr)))
    assert rows(sl.r1_ptr, sl.r1_idx) == rings and rows(sl.r1_ptr, sl.neighbour) == neighbours
    if not single_tissue:
        assert np.bincount(sl.slot_node).max() == 3


def test_slots_do_not_depend_on_the_number_of_threads(patchwork):
    tets, tags = patchwork
    rank = np.unique(tags, return_inverse=True)[1].astype(np.int32)
    one, three = (_mesh_ext.recovery_slots(tets, rank, 3, int(tets.max()) + 1, threads) for threads in (1, 3))
    assert all(np.array_equal(a, b) for a, b in zip(one, three))


@pytest.mark.parametrize("case, message", [
    ("rank", "tetrahedron 5 has tissue rank 3, outside 0..2"),
    ("node", "tetrahedron 2 has node 99, outside 0..70"),
    ("rank length", "rank must have one entry per tetrahedron"),
    ("threads", "threads must be at least 1"),
])
def test_slot_input_errors(patchwork, case, message):
    tets, tags = patchwork
    tets, rank = tets.copy(), np.unique(tags, return_inverse=True)[1].astype(np.int32)
    threads = 0 if case == "threads" else 2
    if case == "rank":
        rank[[5, 9]] = 3
    if case == "node":
        tets[2, 1] = 99
    if case == "rank length":
        rank = rank[:-1]
    with pytest.raises(ValueError, match=message):
        _mesh_ext.recovery_slots(tets, rank, 3, 71, threads)




def piecewise_linear_field(mesh, tags):
    """Potential (V, node coordinates in mm) continuous at x = 0 with E = E_SIDE on each side."""
    x_m = mesh.nodes_mm[:, 0] * 1e-3
    v = -np.where(x_m < 0, E_SIDE[1][0], E_SIDE[2][0]) * x_m
    e_elm = np.where((tags == 1)[:, None], E_SIDE[1], E_SIDE[2]).astype(F32)
    return v, e_elm


@pytest.mark.parametrize("method", ["spr", "hpr"])
def test_tissue_slots_recover_a_jump_exactly_node_slots_smear_it(slab, method):
    mesh, tags = slab
    v, e_elm = piecewise_linear_field(mesh, tags)
    want = e_elm.astype(np.float64)
    zero_dadt = [np.zeros((mesh.n_nodes, 3), F32)]

    def recovered(tissue_tags):
        dev = Device()
        rec = Recovery(mesh, tissue_tags, (method,), device=dev)
        if method == "spr":
            (e,), _ = rec.spr([dev.upload(e_elm)])
        else:
            assert rec.hpr_status_counts[3] == 0
            (e,), _ = rec.hpr(dev.upload(v[:, None]), [dev.upload(d) for d in zero_dadt])
        e = dev.download(e)
        return np.abs(e - want).max(axis=1) / np.linalg.norm(want, axis=1)

    per_tissue, per_node = recovered(tags), recovered(np.ones_like(tags))
    assert per_tissue.max() < 1e-5
    # every element touching the interface gets a mix of the two sides' fields
    touches = np.isclose(mesh.nodes_mm[mesh.tets, 0], 0.0).any(axis=1)
    assert per_node[touches].min() > 1e-2 and np.median(per_node[touches]) > 0.2


def test_recovery_options_are_checked(slab):
    mesh, tags = slab
    with pytest.raises(ValueError, match="min_nodes must be an integer >= 0"):
        Recovery(mesh, tags, min_nodes=-1)
    for methods in (("zz",), "none"):
        with pytest.raises(ValueError, match="unknown recovery methods"):
            Recovery(mesh, tags, methods)
    assert Recovery(mesh, tags, "spr").spr_fallbacks > 0
    with pytest.raises(ValueError, match="tags must have shape"):
        build_slots(mesh.tets, tags[:-1])


# --------------------------------------------------------------------------- pipeline


@pytest.fixture(scope="module")
def sphere_runs():
    """Two placements on a coarse concentric-sphere model, with each recovery choice."""
    pytest.importorskip("gmsh")
    from coilfield.heads.sphere import concentric_spheres
    from coilfield.model.coils import figure8_coil
    from coilfield.solve.placement import Scalp, hemisphere_directions
    from coilfield.solve.simulation import Simulation

    head = concentric_spheres(mesh_size_mm=14.0)
    coils = Scalp(head).place(head.center + 200.0 * hemisphere_directions(2), distance=10.0).coils(figure8_coil())
    sims = {method: Simulation(head, didt=1e6, recovery=method) for method in ("none", "spr", "hpr")}
    return head, coils, sims, {method: sim.run(coils) for method, sim in sims.items()}


def test_recovered_fields_beat_the_element_field(sphere_runs):
    from coilfield.studies.sphere_reference import sphere_field_error

    head, coils, sims, runs = sphere_runs
    for c, coil in enumerate(coils):
        element = runs["none"].placements[c]
        assert element.e_recovered is None and element.magn_recovered is None
        err = sphere_field_error(head, coil, element.e, 1e6)
        for method in ("spr", "hpr"):
            res = runs[method].placements[c]
            assert np.array_equal(res.e, element.e)  # the element field does not change
            assert sphere_field_error(head, coil, res.e_recovered, 1e6) < 0.8 * err, method
            np.testing.assert_allclose(res.magn_recovered, np.linalg.norm(res.e_recovered.astype(np.float64), axis=1),
                                       rtol=1e-6)
    assert sphere_field_error(head, coils[0], runs["hpr"].placements[0].e_recovered, 1e6) < 0.5 * err


def test_moments_sum_the_chosen_field(sphere_runs):
    _, _, _, runs = sphere_runs
    for method, magn in (("none", "magn"), ("spr", "magn_recovered"), ("hpr", "magn_recovered")):
        fields = [getattr(r, magn).astype(np.float64) for r in runs[method].placements]
        assert np.array_equal(runs[method].sum_magn, fields[0] + fields[1]), method


def test_spr_of_a_result_equals_the_spr_run(sphere_runs):
    _, _, sims, runs = sphere_runs
    for res, spr_res in zip(runs["hpr"].placements, runs["spr"].placements):
        e, magn = sims["hpr"].spr_field(res.e)
        assert np.array_equal(e, spr_res.e_recovered) and np.array_equal(magn, spr_res.magn_recovered)
    with pytest.raises(ValueError, match="e must have shape"):
        sims["none"].spr_field(res.e[:-1])


def test_recovered_field_does_not_depend_on_block_size(sphere_runs):
    _, coils, sims, runs = sphere_runs
    single = sims["hpr"].run(coils, block_size=1)
    for a, b in zip(runs["hpr"].placements, single.placements):
        assert np.array_equal(a.e_recovered, b.e_recovered)


def test_simulation_rejects_unknown_recovery(sphere_runs):
    from coilfield.solve.simulation import Simulation

    head = sphere_runs[0]
    with pytest.raises(ValueError, match="recovery must be one of"):
        Simulation(head, recovery="zz")


def test_demo_reports_recovered_errors(tmp_path, capsys):
    pytest.importorskip("gmsh")
    import json

    from coilfield.cli import main

    out = tmp_path / "demo.json"
    assert main(["demo", "--mesh-size", "20", "--placements", "2", "--json", str(out)]) == 0
    for p in json.loads(out.read_text())["placements"]:
        assert 0 < p["rel_error_hpr"] < p["rel_error"] and 0 < p["rel_error_spr"] < p["rel_error"]
    assert "SPR" in capsys.readouterr().out
