"""Right-hand-side assembly: the on-the-fly, staged and block variants."""

import re

import numpy as np
import pytest

from coilfield.heads.boxes import box_mesh
from coilfield.solve.prepared_mesh import node2corner

from native import ext  # noqa: E402
from numpy_reference import p1_gradients

F32 = np.float32
VARIANTS = ["rhs_assemble", "rhs_assemble_staged"]


@pytest.fixture(scope="module")
def problem():
    """A jittered box mesh plus one node that no tetrahedron uses, with float32
    gradients, weights -sigma vol and a per-element dA/dt for eight placements."""
    rng = np.random.default_rng(42)
    nodes, tets = box_mesh(shape=(4, 3, 3), spacing_mm=2.0)
    nodes = nodes + rng.uniform(-0.3, 0.3, nodes.shape)
    g, vol = p1_gradients(nodes, tets)
    n_nodes = len(nodes) + 1
    ptr, idx = node2corner(tets, n_nodes)
    sigma = rng.uniform(0.1, 2.0, len(tets))
    return dict(
        tets=tets,
        n_nodes=n_nodes,
        g=np.ascontiguousarray(g, dtype=F32),
        neg_vc=(-sigma * vol).astype(F32),
        ptr=ptr,
        idx=idx,
        dadt=[rng.normal(0.0, 50.0, (len(tets), 3)).astype(F32) for _ in range(8)],
    )


def reference(pb, dadt):
    """float64 assembly from the float32 inputs, and per node the sum of |terms|
    that bounds float32 rounding."""
    terms = pb["neg_vc"].astype(float)[:, None] * np.einsum("tj,tkj->tk", dadt.astype(float), pb["g"].astype(float))
    flat = pb["tets"].ravel()
    b = np.bincount(flat, weights=terms.ravel(), minlength=pb["n_nodes"])
    mag = np.bincount(flat, weights=np.abs(terms).ravel(), minlength=pb["n_nodes"])
    return b, mag


def run(pb, variant, dadt):
    b = np.full(pb["n_nodes"], np.nan, F32)
    getattr(ext, variant)(dadt, pb["g"], pb["neg_vc"], pb["ptr"], pb["idx"], b, 0)
    return b


def run_block(pb, dadt_list, cols=None):
    b = np.full((pb["n_nodes"], len(dadt_list) if cols is None else cols), np.nan, F32)
    ext.rhs_assemble_staged_block(dadt_list, pb["g"], pb["neg_vc"], pb["ptr"], pb["idx"], b, 0)
    return b


@pytest.mark.parametrize("variant", VARIANTS)
def test_rhs_matches_float64_assembly(problem, variant):
    b = run(problem, variant, problem["dadt"][0])
    want, mag = reference(problem, problem["dadt"][0])
    # float32 rounding of at most a dozen terms per node, with a factor 2 margin.
    deg = np.diff(problem["ptr"])
    assert (np.abs(b - want) <= 2 * (deg + 3) * 2.0**-24 * mag).all()
    # The node that no tetrahedron uses gets +0.0.
    assert b[-1] == 0.0 and not np.signbit(b[-1])


@pytest.mark.parametrize("variant", VARIANTS)
def test_rhs_is_reproducible(problem, variant, simt):
    first = run(problem, variant, problem["dadt"][1])
    simt.set_block_order("shuffled", 7)
    np.testing.assert_array_equal(run(problem, variant, problem["dadt"][1]), first)


@pytest.mark.parametrize("k", [1, 3, 8])
def test_rhs_block_columns_equal_staged_bitwise(problem, k):
    dadt = problem["dadt"][:k]
    b = run_block(problem, dadt)
    for p in range(k):
        np.testing.assert_array_equal(b[:, p], run(problem, "rhs_assemble_staged", dadt[p]), err_msg=f"column {p}")


def test_rhs_block_accepts_tuple_and_refuses_conversion(problem):
    dadt = tuple(problem["dadt"][:2])
    np.testing.assert_array_equal(run_block(problem, dadt), run_block(problem, list(dadt)))
    with pytest.raises(TypeError):
        run_block(problem, [dadt[0], dadt[1].astype(np.float64)])


@pytest.mark.parametrize("n_list, cols", [(0, 0), (9, 9), (3, 4), (3, 2)])
def test_rhs_block_bad_list_sizes(problem, n_list, cols):
    dadt = (problem["dadt"] * 2)[:n_list]
    b = np.full((problem["n_nodes"], cols), np.nan, F32)
    with pytest.raises(ValueError, match=r"^rhs_assemble_staged_block: bad list sizes$"):
        ext.rhs_assemble_staged_block(dadt, problem["g"], problem["neg_vc"], problem["ptr"], problem["idx"], b, 0)
    assert np.isnan(b).all()


@pytest.mark.parametrize(
    "variant, what", [("rhs_assemble_staged", "mallocAsync(q)"), ("rhs_assemble_staged_block", "mallocAsync(q_block)")]
)
def test_rhs_staged_allocation_failure(problem, simt, variant, what):
    block = variant == "rhs_assemble_staged_block"
    b = np.full((problem["n_nodes"], 2) if block else problem["n_nodes"], np.nan, F32)
    dadt = problem["dadt"][:2] if block else problem["dadt"][0]
    simt.inject_fault("alloc", 1, 2)
    with pytest.raises(RuntimeError, match="^" + re.escape(f"rhs CUDA error ({what}): out of memory") + "$"):
        getattr(ext, variant)(dadt, problem["g"], problem["neg_vc"], problem["ptr"], problem["idx"], b, 0)
    assert np.isnan(b).all()


def test_rhs_staged_releases_its_temporaries(problem, simt):
    before = simt.counters()["live_allocations"]
    run(problem, "rhs_assemble_staged", problem["dadt"][0])
    run_block(problem, problem["dadt"][:5])
    assert simt.counters()["live_allocations"] == before


@pytest.mark.parametrize("variant", VARIANTS + ["rhs_assemble_staged_block"])
def test_rhs_without_tetrahedra_gives_zeros(variant):
    n_nodes = 5
    args = (np.zeros((0, 4, 3), F32), np.zeros(0, F32), np.zeros(n_nodes + 1, np.int32), np.zeros(0, np.int32))
    dadt = np.zeros((0, 3), F32)
    if variant == "rhs_assemble_staged_block":
        b = np.full((n_nodes, 2), np.nan, F32)
        ext.rhs_assemble_staged_block([dadt, dadt], *args, b, 0)
    else:
        b = np.full(n_nodes, np.nan, F32)
        getattr(ext, variant)(dadt, *args, b, 0)
    assert (b == 0.0).all() and not np.signbit(b).any()
