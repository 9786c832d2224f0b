"""Closed-form E field of magnetic dipoles in a spherically symmetric conductor.

The field is checked against the properties that determine it uniquely:
curl E = -dI/dt * B (B the dipole's free-space field), div E = 0 inside the
conductor and E . r_hat = 0 on every concentric sphere.
"""

import numpy as np
import pytest

from coilfield.studies.analytic import sphere_efield

MU0_4PI = 1e-7
CENTER = np.array([0.01, -0.02, 0.03])


def dipole_b(points, positions, moments):
    """Free-space B (T per ampere) of point dipoles."""
    d = points[:, None, :] - positions[None]
    r = np.linalg.norm(d, axis=2, keepdims=True)
    n = d / r
    mn = np.sum(moments[None] * n, axis=2, keepdims=True)
    return MU0_4PI * np.sum((3 * mn * n - moments[None]) / r**3, axis=1)


def jacobian(f, points, h=1e-6):
    """J[p, i, k] = d f_i / d x_k by central differences."""
    J = np.empty((len(points), 3, 3))
    for k in range(3):
        e = np.zeros(3)
        e[k] = h
        J[:, :, k] = (f(points + e) - f(points - e)) / (2 * h)
    return J


def random_directions(rng, n):
    v = rng.normal(size=(n, 3))
    return v / np.linalg.norm(v, axis=1, keepdims=True)


@pytest.fixture
def rng():
    return np.random.default_rng(7)


@pytest.fixture(params=["single", "coil-like"])
def dipoles(request, rng):
    """(positions, moments) outside radius 0.09 m around CENTER."""
    if request.param == "single":
        return CENTER + np.array([[0.02, -0.01, 0.1]]), np.array([[0.3, -0.2, 1.0]])
    pos = CENTER + random_directions(rng, 12) * rng.uniform(0.095, 0.12, size=(12, 1))
    return pos, rng.normal(size=(12, 3))


def inside_points(rng, n, rmax=0.08):
    return CENTER + random_directions(rng, n) * rng.uniform(0.0, rmax, size=(n, 1))


def test_zero_at_centre(dipoles):
    pos, mom = dipoles
    e = sphere_efield(CENTER, pos, mom, 1e6, center=CENTER)
    np.testing.assert_array_equal(e, 0.0)


@pytest.mark.parametrize("radius", [0.001, 0.03, 0.07, 0.0899])
def test_tangential_on_every_concentric_sphere(dipoles, rng, radius):
    pos, mom = dipoles
    r_hat = random_directions(rng, 50)
    e = sphere_efield(CENTER + radius * r_hat, pos, mom, 1e6, center=CENTER)
    scale = np.linalg.norm(e, axis=1).max()
    assert scale > 0
    assert np.abs(np.sum(e * r_hat, axis=1)).max() < 1e-12 * scale


def test_curl_is_minus_dbdt_and_divergence_vanishes(dipoles, rng):
    pos, mom = dipoles
    didt = 2.0
    pts = inside_points(rng, 8, rmax=0.07)
    J = jacobian(lambda p: sphere_efield(p, pos, mom, didt, center=CENTER), pts)
    curl = np.stack([J[:, 2, 1] - J[:, 1, 2], J[:, 0, 2] - J[:, 2, 0], J[:, 1, 0] - J[:, 0, 1]], axis=1)
    ref = -didt * dipole_b(pts, pos, mom)
    np.testing.assert_allclose(curl, ref, rtol=0, atol=1e-6 * np.abs(ref).max())
    assert np.abs(np.trace(J, axis1=1, axis2=2)).max() < 1e-6 * np.abs(ref).max()


def test_lenz_sign():
    # moment +z above the sphere, current rising: induced E circulates
    # clockwise seen from +z, so at +x it points along -y
    e = sphere_efield([[0.03, 0.0, 0.0]], [[0.0, 0.0, 0.1]], [[0.0, 0.0, 1.0]], 1.0)[0]
    assert e[1] < 0 and abs(e[0]) < 1e-15 and abs(e[2]) < 1e-15


def test_linear_in_moments_and_didt(rng):
    pos = CENTER + random_directions(rng, 4) * 0.1
    m1, m2 = rng.normal(size=(2, 4, 3))
    pts = inside_points(rng, 10)
    f = lambda m, didt: sphere_efield(pts, pos, m, didt, center=CENTER)  # noqa: E731
    np.testing.assert_allclose(f(2 * m1 - 3 * m2, 1.0), 2 * f(m1, 1.0) - 3 * f(m2, 1.0), rtol=1e-10, atol=1e-18)
    np.testing.assert_allclose(f(m1, -4.5e6), -4.5e6 * f(m1, 1.0), rtol=1e-12)
    # the sum over dipoles is the sum of single-dipole fields
    singles = sum(sphere_efield(pts, pos[i : i + 1], m1[i : i + 1], 1.0, center=CENTER) for i in range(4))
    np.testing.assert_allclose(f(m1, 1.0), singles, rtol=1e-10, atol=1e-18)


def test_rotation_and_translation_covariance(rng):
    pos = random_directions(rng, 3) * 0.11
    mom = rng.normal(size=(3, 3))
    pts = inside_points(rng, 6) - CENTER
    Q, _ = np.linalg.qr(rng.normal(size=(3, 3)))
    Q *= np.sign(np.linalg.det(Q))
    base = sphere_efield(pts, pos, mom, 1.0)
    moved = sphere_efield(pts @ Q.T + CENTER, pos @ Q.T + CENTER, mom @ Q.T, 1.0, center=CENTER)
    np.testing.assert_allclose(moved, base @ Q.T, rtol=1e-9, atol=1e-12 * np.abs(base).max())


def test_mu0_scales_and_chunking(rng, monkeypatch):
    from coilfield.studies import analytic

    pos = random_directions(rng, 5) * 0.1
    mom = rng.normal(size=(5, 3))
    pts = inside_points(rng, 17) - CENTER
    whole = sphere_efield(pts, pos, mom, 1.0)
    monkeypatch.setattr(analytic, "_PAIR_CHUNK", 10)      # 2 points per chunk
    np.testing.assert_allclose(sphere_efield(pts, pos, mom, 1.0), whole, rtol=1e-14)
    np.testing.assert_allclose(sphere_efield(pts, pos, mom, 1.0, mu0_4pi=2e-7), 2 * whole, rtol=1e-14)


@pytest.mark.parametrize(
    "kwargs, match",
    [
        ({"points": np.zeros((3, 2))}, "points"),
        ({"dipole_positions": np.zeros((2, 3)) + [0, 0, 0.1], "dipole_moments": np.ones((3, 3))}, "rows"),
        ({"dipole_moments": np.array([[0.0, 0.0, np.nan]])}, "dipole_moments"),
        ({"didt": float("nan")}, "didt"),
        ({"center": (0.0, 0.0)}, "center"),
        ({"points": np.array([[0.0, 0.0, 0.1]])}, "inside a sphere"),
        ({"points": np.array([[0.0, 0.0, -0.12]])}, "inside a sphere"),
    ],
)
def test_bad_input(kwargs, match):
    args = dict(
        points=np.array([[0.0, 0.01, 0.0]]),
        dipole_positions=np.array([[0.0, 0.0, 0.1]]),
        dipole_moments=np.array([[0.0, 0.0, 1.0]]),
        didt=1.0,
    )
    args.update(kwargs)
    with pytest.raises(ValueError, match=match):
        sphere_efield(**args)
