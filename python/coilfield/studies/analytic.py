"""Closed-form electric field induced by magnetic dipoles in a spherical conductor.

For a spherically symmetric conductor (any number of concentric shells with any
conductivities) and sources outside it, the induced field has no radial
component anywhere, and the total field E = -dA/dt - grad(phi) has the closed
form of Heller and van Hulsteyn (Biophys. J. 63, 129-138, 1992).  With all
vectors relative to the sphere centre, a dipole m (A m^2 per ampere) at r0
outside the conductor and a field point r inside it:

    a      = r0 - r,            a  = |a|,   r0 = |r0|
    F      = a (r0 a + r0 . a)
    grad F = (a^2/r0 + (a . r0)/a + 2 a + 2 r0) r0_vec - (a + 2 r0 + (a . r0)/a) r_vec

    E(r) = (mu0/4pi) (dI/dt) / F^2 * [ (m . grad F) (r x r0) - F (r x m) ]

(grad F is the gradient of F with respect to r0.)  The expression is the
reciprocity dual of the magnetic field of a current dipole in a sphere: the
component of E along a current dipole q at r equals -(dI/dt) m . B_q(r0).
E is the *total* field (primary -dA/dt included).  It satisfies
curl E = -dB/dt with B the dipole's free-space field, div E = 0 and
r . E = 0, which the tests check numerically.

Sign convention: dI/dt > 0 with a dipole moment +z above the sphere (current
circulating counter-clockwise seen from +z) induces E circulating clockwise
seen from +z, i.e. E is antiparallel to the coil current, as Lenz's law says.
"""

from __future__ import annotations

import numpy as np

from .._util.checks import finite_scalar, xyz_array

__all__ = ["sphere_efield"]

# Bound on the number of (point, dipole) pairs evaluated at once, to keep the
# temporaries at a few tens of MB regardless of the problem size.
_PAIR_CHUNK = 1 << 18


def sphere_efield(
    points,
    dipole_positions,
    dipole_moments,
    didt: float,
    center=(0.0, 0.0, 0.0),
    mu0_4pi: float = 1e-7,
) -> np.ndarray:
    """Total induced E field (V/m) at ``points`` inside a spherical conductor.

    points            (n, 3) field points in metres (a single (3,) point is accepted)
    dipole_positions  (d, 3) dipole positions in metres, all outside the conductor
    dipole_moments    (d, 3) moments in A m^2 per ampere of coil current
    didt              rate of change of the coil current, A/s
    center            (3,) centre of the spherical conductor, metres
    mu0_4pi           mu0 / (4 pi) in T m / A

    Every point must lie strictly closer to the centre than every dipole (the
    conductor is a ball containing the points and excluding the dipoles);
    otherwise a ValueError is raised.  Returns an (n, 3) float64 array.
    """
    pts = xyz_array("points", points, allow_single=True)
    pos = xyz_array("dipole_positions", dipole_positions, allow_single=True)
    mom = xyz_array("dipole_moments", dipole_moments, allow_single=True)
    if pos.shape[0] != mom.shape[0]:
        raise ValueError(
            f"dipole_positions has {pos.shape[0]} rows but dipole_moments has {mom.shape[0]}"
        )
    c = np.asarray(center, dtype=np.float64)
    if c.shape != (3,) or not np.all(np.isfinite(c)):
        raise ValueError(f"center must be a finite 3-vector, got {center!r}")
    didt = finite_scalar("didt", didt)
    mu0_4pi = finite_scalar("mu0_4pi", mu0_4pi)

    r = pts - c
    r0 = pos - c
    out = np.zeros_like(r)
    if r.shape[0] == 0 or r0.shape[0] == 0:
        return out

    r0n = np.linalg.norm(r0, axis=1)
    rn = np.linalg.norm(r, axis=1)
    if r0n.min() <= rn.max():
        i_pt = int(np.argmax(rn))
        i_dp = int(np.argmin(r0n))
        raise ValueError(
            "points must lie inside a sphere that excludes every dipole: point "
            f"{i_pt} is {rn[i_pt]:.6g} m from the centre but dipole {i_dp} is only "
            f"{r0n[i_dp]:.6g} m from it"
        )

    n_pts = r.shape[0]
    chunk = max(1, _PAIR_CHUNK // r0.shape[0])
    for start in range(0, n_pts, chunk):
        rp = r[start : start + chunk, None, :]          # (p, 1, 3)
        rv = r0[None, :, :]                             # (1, d, 3)
        mv = mom[None, :, :]
        r0s = r0n[None, :, None]                        # (1, d, 1)
        a_vec = rv - rp                                 # (p, d, 3)
        a = np.linalg.norm(a_vec, axis=2)[..., None]    # (p, d, 1)
        adr0 = np.sum(a_vec * rv, axis=2)[..., None]    # a . r0
        F = a * (r0s * a + adr0)
        gradF = (a * a / r0s + adr0 / a + 2.0 * a + 2.0 * r0s) * rv - (
            a + 2.0 * r0s + adr0 / a
        ) * rp
        m_gradF = np.sum(mv * gradF, axis=2)[..., None]
        e = (m_gradF * np.cross(rp, rv) - F * np.cross(rp, mv)) / (F * F)
        out[start : start + chunk] = e.sum(axis=1)

    out *= mu0_4pi * didt
    return out
