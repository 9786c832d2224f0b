"""E and |E| per tetrahedron for one placement or a block, and |E| moments."""

import numpy as np
import pytest

from coilfield.heads.boxes import box_mesh

from native import ext  # noqa: E402
from numpy_reference import p1_gradients

F32 = np.float32


@pytest.fixture(scope="module")
def problem():
    """A jittered box mesh, eight placements of potentials (V) and dA/dt (V/m)
    of comparable size in the field."""
    rng = np.random.default_rng(5)
    nodes, tets = box_mesh(shape=(4, 3, 3), spacing_mm=2.0)
    nodes = nodes + rng.uniform(-0.3, 0.3, nodes.shape)
    return dict(
        tets=tets,
        g=np.ascontiguousarray(p1_gradients(nodes, tets)[0], dtype=F32),
        v_block=rng.normal(0.0, 0.1, (len(nodes), 8)),
        dadt=[rng.normal(0.0, 50.0, (len(tets), 3)).astype(F32) for _ in range(8)],
    )


def outputs(n_tet, k):
    return [np.full((n_tet, 3), np.nan, F32) for _ in range(k)], [np.full(n_tet, np.nan, F32) for _ in range(k)]


def reconstruct(pb, v, dadt):
    n_tet = len(pb["tets"])
    e, magn = np.full((n_tet, 3), np.nan, F32), np.full(n_tet, np.nan, F32)
    ext.reconstruct_e(v, pb["tets"], pb["g"], dadt, e, magn, 0)
    return e, magn


def reconstruct_block(pb, k):
    e, magn = outputs(len(pb["tets"]), k)
    ext.reconstruct_e_block(np.ascontiguousarray(pb["v_block"][:, :k]), pb["tets"], pb["g"], pb["dadt"][:k], e, magn, 0)
    return e, magn


def test_reconstruct_matches_float64_field(problem):
    v, dadt = problem["v_block"][:, 2].copy(), problem["dadt"][2]
    e, magn = reconstruct(problem, v, dadt)

    grad = np.einsum("tj,tjc->tc", v[problem["tets"]], problem["g"].astype(np.float64))
    want = -grad - dadt.astype(np.float64)
    # One rounding to float32 (half an ulp) plus float64 noise of the summed terms.
    noise = 1e-14 * (np.abs(v[problem["tets"]])[:, :, None] * np.abs(problem["g"])).sum(1) + 1e-14 * np.abs(dadt)
    assert (np.abs(e - want) <= 2.0**-24 * np.abs(want) + noise).all()
    want_magn = np.linalg.norm(want, axis=1)
    assert (np.abs(magn - want_magn) <= 2.0**-24 * want_magn + noise.max(1)).all()


def test_reconstruct_of_constant_potential_is_minus_dadt(problem):
    dadt = problem["dadt"][0]
    v = np.full(len(problem["v_block"]), 1.7)
    e, magn = reconstruct(problem, v, dadt)
    # The float32 gradients sum to zero only up to their own rounding.
    residue = 1.7 * np.abs(problem["g"].astype(np.float64).sum(axis=1))
    bound = residue + 2.0**-24 * np.abs(dadt) + 1e-12
    assert (np.abs(e + dadt) <= bound).all()
    norm = np.linalg.norm(dadt.astype(np.float64), axis=1)
    assert (np.abs(magn - norm) <= np.linalg.norm(residue, axis=1) + 2.0**-24 * norm + 1e-12).all()


@pytest.mark.parametrize("k", [1, 3, 8])
def test_reconstruct_block_columns_equal_single_bitwise(problem, k):
    e, magn = reconstruct_block(problem, k)
    for c in range(k):
        e1, magn1 = reconstruct(problem, problem["v_block"][:, c].copy(), problem["dadt"][c])
        np.testing.assert_array_equal(e[c], e1, err_msg=f"column {c}")
        np.testing.assert_array_equal(magn[c], magn1, err_msg=f"column {c}")


@pytest.mark.parametrize(
    "n_dadt, n_e, n_magn, cols",
    [
        (0, 0, 0, 0),  # empty
        (9, 9, 9, 9),  # more than the block holds
        (3, 2, 3, 3),  # e_out short
        (3, 3, 4, 3),  # magn_out long
        (3, 3, 3, 4),  # v_block with another column count
    ],
)
def test_reconstruct_block_bad_list_sizes(problem, n_dadt, n_e, n_magn, cols):
    n_tet = len(problem["tets"])
    e, _ = outputs(n_tet, n_e)
    _, magn = outputs(n_tet, n_magn)
    v_block = np.zeros((len(problem["v_block"]), cols))
    with pytest.raises(ValueError, match=r"^reconstruct_e_block: bad list sizes$"):
        ext.reconstruct_e_block(v_block, problem["tets"], problem["g"], (problem["dadt"] * 2)[:n_dadt], e, magn, 0)
    assert all(np.isnan(a).all() for a in e + magn)


def test_accumulate_moments_sums_in_float64():
    rng = np.random.default_rng(9)
    magn = rng.uniform(0.0, 3.0, 1000).astype(F32)
    sum_e, sumsq_e = np.zeros(1000), np.zeros(1000)
    m64 = magn.astype(np.float64)

    ext.accumulate_moments(magn, sum_e, sumsq_e, 0)
    np.testing.assert_array_equal(sum_e, m64)
    np.testing.assert_array_equal(sumsq_e, m64 * m64)  # exact: a float32 square fits in float64
    ext.accumulate_moments(magn, sum_e, sumsq_e, 0)
    np.testing.assert_array_equal(sum_e, 2 * m64)
    np.testing.assert_array_equal(sumsq_e, 2 * m64 * m64)


def test_accumulate_moments_covers_only_magn():
    magn = np.ones(3, F32)
    sum_e, sumsq_e = np.full(5, 10.0), np.full(5, 10.0)
    ext.accumulate_moments(magn, sum_e, sumsq_e, 0)
    np.testing.assert_array_equal(sum_e, [11, 11, 11, 10, 10])
    np.testing.assert_array_equal(sumsq_e, [11, 11, 11, 10, 10])
