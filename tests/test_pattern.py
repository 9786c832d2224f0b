"""Incident-node and patch CSR builders (count, then fill) against set-per-row references."""

import re

import numpy as np
import pytest

from coilfield.heads.boxes import box_mesh  # noqa: E402
from coilfield.solve.prepared_mesh import node2corner  # noqa: E402

from native import ext  # noqa: E402

SENTINEL = -7
TOO_WIDE = (
    "pattern: a segment of {} candidates does not fit in shared memory; the mesh has a node of implausible valence"
)


def incident_csr(tets, ptr, idx):
    out_ptr = np.full(len(ptr), SENTINEL, np.int32)
    nnz = ext.count_incident_node_csr(tets, ptr, idx, out_ptr, 0)
    out_idx = np.full(nnz, SENTINEL, np.int32)
    ext.fill_incident_node_csr(tets, ptr, idx, out_ptr, out_idx, 0)
    return nnz, out_ptr, out_idx


def patch_csr(r1_ptr, r1_idx, neighbour, min_nodes):
    out_ptr = np.full(len(r1_ptr), SENTINEL, np.int32)
    nnz = ext.count_patch_csr(r1_ptr, r1_idx, neighbour, min_nodes, out_ptr, 0)
    out_idx = np.full(nnz, SENTINEL, np.int32)
    ext.fill_patch_csr(r1_ptr, r1_idx, neighbour, min_nodes, out_ptr, out_idx, 0)
    return nnz, out_ptr, out_idx


def rows_of(ptr, idx):
    return [idx[ptr[s]:ptr[s + 1]].tolist() for s in range(len(ptr) - 1)]


def as_csr(rows):
    ptr = np.zeros(len(rows) + 1, np.int32)
    ptr[1:] = np.cumsum([len(r) for r in rows])
    idx = np.array([v for r in rows for v in r], np.int32)
    return ptr, idx


def incident_reference(tets, ptr, idx):
    return [sorted({int(v) for c in idx[ptr[s]:ptr[s + 1]] for v in tets[c >> 2]}) for s in range(len(ptr) - 1)]


def patch_reference(r1_ptr, r1_idx, neighbour, min_nodes):
    rings = rows_of(r1_ptr, r1_idx)
    out = []
    for s, ring in enumerate(rings):
        if len(ring) >= min_nodes:
            out.append(sorted(set(ring)))
        else:
            out.append(sorted({v for j in range(r1_ptr[s], r1_ptr[s + 1]) for v in rings[neighbour[j]]}))
    return out


def check_csr(result, reference):
    nnz, out_ptr, out_idx = result
    ref_ptr, ref_idx = as_csr(reference)
    assert nnz == len(ref_idx)
    np.testing.assert_array_equal(out_ptr, ref_ptr)
    np.testing.assert_array_equal(out_idx, ref_idx)


@pytest.fixture(scope="module")
def box():
    nodes, tets = box_mesh(shape=(4, 3, 2), spacing_mm=1.0)
    ptr, idx = node2corner(tets, len(nodes))
    return tets, ptr, idx


def star(n_tets):
    """n_tets tetrahedra sharing node 0, no other node shared; its node2corner CSR."""
    tets = np.zeros((n_tets, 4), np.int32)
    tets[:, 1:] = 1 + np.arange(3 * n_tets, dtype=np.int32).reshape(-1, 3)
    ptr, idx = node2corner(tets, 1 + 3 * n_tets)
    return tets, ptr, idx


# --------------------------------------------------------------------------- incident-node CSR


def test_two_tets_sharing_a_face():
    tets = np.array([[0, 1, 2, 3], [1, 2, 3, 4]], np.int32)
    ptr, idx = node2corner(tets, 5)
    everything = [0, 1, 2, 3, 4]
    check_csr(incident_csr(tets, ptr, idx), [[0, 1, 2, 3], everything, everything, everything, [1, 2, 3, 4]])


def test_node_adjacency_of_a_box(box):
    tets, ptr, idx = box
    adjacency = [{i} for i in range(len(ptr) - 1)]
    for t in tets:
        for a in t:
            adjacency[a].update(int(b) for b in t)
    check_csr(incident_csr(tets, ptr, idx), [sorted(a) for a in adjacency])


def test_arbitrary_segments_with_empty_rows(box):
    """Rows of a corner CSR need not be nodes: corners in any order, any grouping, empty segments."""
    tets, _, _ = box
    rng = np.random.default_rng(5)
    corners = rng.permutation(4 * len(tets)).astype(np.int32)
    cuts = np.sort(rng.integers(0, len(corners), size=40))
    ptr = np.concatenate([[0], cuts, cuts[:3], [len(corners)]]).astype(np.int32)
    ptr.sort()
    assert np.any(np.diff(ptr) == 0)
    check_csr(incident_csr(tets, ptr, corners), incident_reference(tets, ptr, corners))


def test_no_segments_returns_zero_without_writing():
    tets = np.zeros((0, 4), np.int32)
    ptr, idx = np.zeros(1, np.int32), np.zeros(0, np.int32)
    out_ptr = np.full(1, SENTINEL, np.int32)
    assert ext.count_incident_node_csr(tets, ptr, idx, out_ptr, 0) == 0
    ext.fill_incident_node_csr(tets, ptr, idx, out_ptr, np.zeros(0, np.int32), 0)
    assert out_ptr[0] == SENTINEL
    out_ptr = np.full(1, SENTINEL, np.int32)
    assert ext.count_patch_csr(ptr, idx, idx, 3, out_ptr, 0) == 0
    assert out_ptr[0] == SENTINEL


# 512 tets: 2048 candidates, four rows per block; 513: 2052, one row per
# block; 2048: 8192, the widest accepted.
@pytest.mark.parametrize("n_tets", [512, 513, 2048])
def test_star_up_to_the_capacity_limit(n_tets):
    tets, ptr, idx = star(n_tets)
    nnz, out_ptr, out_idx = incident_csr(tets, ptr, idx)
    assert nnz == (1 + 3 * n_tets) + 4 * 3 * n_tets
    np.testing.assert_array_equal(out_idx[: out_ptr[1]], np.arange(1 + 3 * n_tets))
    check_csr((nnz, out_ptr, out_idx), incident_reference(tets, ptr, idx))


def test_star_beyond_the_capacity_limit_is_refused(simt):
    tets, ptr, idx = star(2049)
    live = simt.counters()["live_allocations"]
    out_ptr = np.full(len(ptr), SENTINEL, np.int32)
    with pytest.raises(ValueError) as err:
        ext.count_incident_node_csr(tets, ptr, idx, out_ptr, 0)
    assert str(err.value) == TOO_WIDE.format(8196)
    out_idx = np.full(8, SENTINEL, np.int32)
    with pytest.raises(ValueError, match="^pattern: a segment of 8196 candidates "):
        ext.fill_incident_node_csr(tets, ptr, idx, out_ptr, out_idx, 0)
    assert np.all(out_ptr == SENTINEL) and np.all(out_idx == SENTINEL)
    assert simt.counters()["live_allocations"] == live


# --------------------------------------------------------------------------- patch CSR


@pytest.fixture(scope="module")
def rings():
    """Random first rings: unsorted, with repeats, sizes 0..44 (so growth spans two 32-lane chunks)."""
    rng = np.random.default_rng(11)
    sizes = rng.integers(0, 45, size=48)
    sizes[:3] = [0, 1, 40]
    r1_ptr = np.concatenate([[0], np.cumsum(sizes)]).astype(np.int32)
    r1_idx = rng.integers(0, 300, size=r1_ptr[-1]).astype(np.int32)
    neighbour = rng.integers(0, len(sizes), size=r1_ptr[-1]).astype(np.int32)
    return r1_ptr, r1_idx, neighbour


@pytest.mark.parametrize("min_nodes", [-5, 0, 1, 20, 41, 1000])
def test_patch_against_reference(rings, min_nodes):
    r1_ptr, r1_idx, neighbour = rings
    check_csr(patch_csr(r1_ptr, r1_idx, neighbour, min_nodes), patch_reference(r1_ptr, r1_idx, neighbour, min_nodes))


@pytest.mark.parametrize("min_nodes", [-1, 0])
def test_patch_without_threshold_keeps_every_ring(rings, min_nodes):
    r1_ptr, r1_idx, neighbour = rings
    check_csr(patch_csr(r1_ptr, r1_idx, neighbour, min_nodes), [sorted(set(r)) for r in rows_of(r1_ptr, r1_idx)])


def test_small_ring_grows_to_its_neighbours_rings_only():
    # slot 0 (ring [5], too small) grows to the rings of slots 1 and 2, which
    # do not contain 5; slot 1 keeps its own ring; slot 3 is empty.
    r1_ptr, r1_idx = as_csr([[5, 5], [9, 7, 8], [7, 1, 2], []])
    neighbour = np.array([1, 2, 0, 0, 0, 0, 0, 0], np.int32)
    check_csr(patch_csr(r1_ptr, r1_idx, neighbour, 3), [[1, 2, 7, 8, 9], [7, 8, 9], [1, 2, 7], []])


def test_incident_rings_grow_on_a_mesh(box):
    """Slots are nodes, rings their adjacency, each ring entry stands for its own node."""
    tets, ptr, idx = box
    _, r1_ptr, r1_idx = incident_csr(tets, ptr, idx)
    neighbour = r1_idx.copy()
    sizes = np.diff(r1_ptr)
    min_nodes = int(np.median(sizes))
    assert sizes.min() < min_nodes <= sizes.max()
    check_csr(patch_csr(r1_ptr, r1_idx, neighbour, min_nodes), patch_reference(r1_ptr, r1_idx, neighbour, min_nodes))


# --------------------------------------------------------------------------- determinism and failures


@pytest.mark.parametrize(
    "setup",
    [
        lambda s: s.set_block_order("serial"),
        lambda s: s.set_block_order("shuffled", 3),
        lambda s: s.set_block_order("shuffled", 99),
        lambda s: s.set_multiprocessor_count(1),
        lambda s: s.set_multiprocessor_count(132),
        lambda s: s.set_strict(True),  # every lane of a warp meets at the same shuffles and barriers
    ],
)
def test_launch_controls_give_identical_bits(simt, rings, box, setup):
    tets, ptr, idx = box
    r1_ptr, r1_idx, neighbour = rings
    before = (incident_csr(tets, ptr, idx), patch_csr(r1_ptr, r1_idx, neighbour, 20))
    setup(simt)
    after = (incident_csr(tets, ptr, idx), patch_csr(r1_ptr, r1_idx, neighbour, 20))
    for b, a in zip(before, after):
        assert b[0] == a[0]
        assert np.array_equal(b[1], a[1]) and np.array_equal(b[2], a[2])


# (kind, nth call of that kind, what): the runtime calls of a count, in order.
COUNT_FAULTS = [
    ("alloc", 1, "widest segment"),
    ("memset", 1, "memset(widest segment)"),
    ("launch", 1, "widest segment launch"),
    ("copy", 1, "copy(widest segment)"),
    ("sync", 1, "sync(widest segment)"),
    ("alloc", 2, "row counts"),
    ("launch", 2, "segment unique launch"),
    ("memset", 2, "memset(total)"),
    ("alloc", 3, "scan scratch"),
    ("copy", 2, "copy(nnz)"),
    ("sync", 2, "sync(nnz)"),
]


@pytest.mark.parametrize("kind, nth, what", COUNT_FAULTS)
def test_count_failure_is_reported_once_and_releases_temporaries(simt, box, kind, nth, what):
    tets, ptr, idx = box
    expected = incident_csr(tets, ptr, idx)
    live = simt.counters()["live_allocations"]
    simt.inject_fault(kind, nth, 2)
    with pytest.raises(RuntimeError) as err:
        ext.count_incident_node_csr(tets, ptr, idx, np.zeros(len(ptr), np.int32), 0)
    assert str(err.value) == f"pattern CUDA error ({what}): {simt.error_string(2)}"
    assert simt.counters()["live_allocations"] == live
    # The failure was reported; the next call must not report it again.
    again = incident_csr(tets, ptr, idx)
    assert again[0] == expected[0] and np.array_equal(again[2], expected[2])


@pytest.mark.parametrize("kind, nth, what", [("alloc", 1, "widest segment"), ("launch", 2, "segment unique launch")])
def test_fill_failure_is_reported_and_releases_temporaries(simt, rings, kind, nth, what):
    r1_ptr, r1_idx, neighbour = rings
    _, out_ptr, _ = patch_csr(r1_ptr, r1_idx, neighbour, 20)
    live = simt.counters()["live_allocations"]
    simt.inject_fault(kind, nth, 2)
    with pytest.raises(RuntimeError, match=rf"^pattern CUDA error \({re.escape(what)}\): "):
        ext.fill_patch_csr(r1_ptr, r1_idx, neighbour, 20, out_ptr, np.zeros(out_ptr[-1], np.int32), 0)
    assert simt.counters()["live_allocations"] == live


# --------------------------------------------------------------------------- binding validation


def _i32(n):
    return np.zeros(n, np.int32)


BAD_CALLS = [
    (lambda: ext.count_incident_node_csr(_i32(8).reshape(2, 4), _i32(3), _i32(8), _i32(4), 0),
     "count_incident_node_csr: ptr and out_ptr must both be n_seg + 1"),
    (lambda: ext.fill_incident_node_csr(_i32(8).reshape(2, 4), _i32(3), _i32(8), _i32(2), _i32(4), 0),
     "fill_incident_node_csr: ptr and out_ptr must both be n_seg + 1"),
    # both wrong: the neighbour check comes first
    (lambda: ext.count_patch_csr(_i32(3), _i32(4), _i32(5), 2, _i32(2), 0),
     "count_patch_csr: neighbour must have one entry per first-ring node"),
    (lambda: ext.count_patch_csr(_i32(3), _i32(4), _i32(4), 2, _i32(2), 0),
     "count_patch_csr: r1_ptr and out_ptr must both be n_slots + 1"),
    (lambda: ext.fill_patch_csr(_i32(3), _i32(4), _i32(3), 2, _i32(1), _i32(4), 0),
     "fill_patch_csr: neighbour must have one entry per first-ring node"),
    (lambda: ext.fill_patch_csr(_i32(3), _i32(4), _i32(4), 2, _i32(4), _i32(4), 0),
     "fill_patch_csr: r1_ptr and out_ptr must both be n_slots + 1"),
]


@pytest.mark.parametrize("call, message", BAD_CALLS)
def test_binding_messages(simt, call, message):
    launches = simt.counters()["launches"]
    with pytest.raises(ValueError) as err:
        call()
    assert str(err.value) == message
    assert simt.counters()["launches"] == launches


def test_arrays_are_never_converted():
    ptr = np.array([0, 4], np.int64)
    with pytest.raises(TypeError):
        ext.count_incident_node_csr(_i32(4).reshape(1, 4), ptr, _i32(4), _i32(2), 0)
    with pytest.raises(TypeError):
        ext.count_incident_node_csr(_i32(4).reshape(1, 4), _i32(4)[::2], _i32(4), _i32(2), 0)
