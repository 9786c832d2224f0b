"""Coil dA/dt: the dipole n-body sum at points and its tetrahedron average."""

import numpy as np
import pytest

from native import ext  # noqa: E402

F32 = np.float32
DIDT = 1.0e6  # A/s
MU0_4PI = 1.0e-7  # T m / A


def dipoles(n_dip, rng):
    """A coil-like cloud of dipoles above the head: positions s (m), moments m
    (A m^2), and the caller-side inputs mp = (m, m x s) and sn = |s|^2."""
    s = rng.uniform(-0.03, 0.03, (n_dip, 3)) + [0.0, 0.0, 0.11]
    m = rng.normal(0.0, 1.0, (n_dip, 3))
    s32, m32 = s.astype(F32), m.astype(F32)
    mp = np.hstack([m32, np.cross(m32.astype(float), s32.astype(float))]).astype(F32)
    sn = np.einsum("ij,ij->i", s32.astype(float), s32.astype(float)).astype(F32)
    return s32, mp, sn


def points(n_pts, rng):
    """Target points inside a head-sized ball (m)."""
    p = rng.normal(size=(n_pts, 3))
    p *= (0.08 * rng.uniform(0, 1, n_pts) ** (1 / 3) / np.linalg.norm(p, axis=1))[:, None]
    return p.astype(F32)


def reference(s, m, r):
    """float64 sum over dipoles of m x (r - s) / |r - s|^3 times didt mu0/4pi,
    and the per-point scale sum |m| (|r| + |s|) / |r - s|^3 that bounds the
    rounding of the M x r - Q split."""
    s, m, r = (a.astype(np.float64) for a in (s, m, r))
    d = r[:, None, :] - s[None, :, :]
    inv3 = np.linalg.norm(d, axis=2) ** -3
    field = np.einsum("pdk,pd->pk", np.cross(m[None, :, :], d), inv3)
    scale = np.einsum(
        "pd,d->p", inv3 * (np.linalg.norm(r, axis=1)[:, None] + np.linalg.norm(s, axis=1)), np.linalg.norm(m, axis=1)
    )
    c0 = DIDT * MU0_4PI
    return c0 * field, c0 * scale


@pytest.mark.parametrize(
    "n_dip, n_pts",
    [
        (1, 3),  # one dipole, fewer points than one thread owns
        (128, 513),  # exactly one full tile; points past one 512-point block
        (129, 1000),  # a last tile of one dipole; points spread over two blocks
    ],
)
def test_dadt_nbody_matches_float64_sum(n_dip, n_pts):
    rng = np.random.default_rng(n_dip * 7919 + n_pts)
    s, mp, sn = dipoles(n_dip, rng)
    r = points(n_pts, rng)
    # Rows past n_pts carry a sentinel: exactly the first n_pts rows are written.
    out = np.full((n_pts + 5, 3), np.nan, F32)
    ext.dadt_nbody(s, mp, sn, r, out, DIDT, MU0_4PI, 0)

    want, scale = reference(s, mp[:, :3], r)
    assert np.isnan(out[n_pts:]).all()
    # float32 terms with an approximate reciprocal square root: a few
    # hundred ulps of the summed magnitudes, where the |s|^2 + |r|^2 - 2 s.r
    # distance and the M x r - Q split lose a factor of about 20.
    err = np.abs(out[:n_pts].astype(np.float64) - want)
    assert (err <= 2e-5 * scale[:, None]).all(), err.max()

    again = np.full_like(out, np.nan)
    ext.dadt_nbody(s, mp, sn, r, again, DIDT, MU0_4PI, 0)
    np.testing.assert_array_equal(again, out)


def test_dadt_nbody_without_dipoles_is_zero():
    rng = np.random.default_rng(1)
    r = points(7, rng)
    out = np.full((7, 3), np.nan, F32)
    ext.dadt_nbody(np.zeros((0, 3), F32), np.zeros((0, 6), F32), np.zeros(0, F32), r, out, DIDT, MU0_4PI, 0)
    np.testing.assert_array_equal(out, 0.0)


def test_dadt_nbody_without_points_touches_nothing():
    rng = np.random.default_rng(2)
    s, mp, sn = dipoles(3, rng)
    out = np.full((2, 3), np.nan, F32)
    ext.dadt_nbody(s, mp, sn, np.zeros((0, 3), F32), out, DIDT, MU0_4PI, 0)
    assert np.isnan(out).all()


def test_dadt_node_to_element_is_the_ordered_vertex_average():
    rng = np.random.default_rng(3)
    n_nodes, n_tet = 40, 300
    nodal = rng.normal(size=(n_nodes, 3)).astype(F32)
    tets = rng.integers(0, n_nodes, (n_tet, 4)).astype(np.int32)
    # Tetrahedron 0: all four nodes carry (1, 2, 3), which must come back exactly.
    nodal[:4] = [1, 2, 3]
    tets[0] = [0, 1, 2, 3]
    out = np.full((n_tet + 2, 3), np.nan, F32)
    ext.dadt_node_to_element(nodal, tets, out, 0)

    a, b, c, d = (nodal[tets[:, j]] for j in range(4))
    want = (((a + b) + c) + d) * F32(0.25)  # float32, the kernel's order
    np.testing.assert_array_equal(out[:n_tet], want)
    np.testing.assert_array_equal(out[0], [1, 2, 3])
    assert np.isnan(out[n_tet:]).all()
