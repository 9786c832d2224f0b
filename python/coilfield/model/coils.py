"""Stimulation coils represented as sets of magnetic dipoles.

A flat winding carrying current I is equivalent, away from the wire, to a sheet
of magnetic dipoles covering the area it encloses, with moment density
I * n_hat per unit area.  Each winding is therefore cut into small area
patches; each patch becomes one dipole at the patch centroid with moment
turns * patch_area * (+/- z_hat) per ampere.  Positions are in metres, moments
in A m^2 per ampere of coil current, all in the coil's own frame: the windings
lie in a z = const plane and +z is the coil's normal.

When a coil is placed on a head, its origin sits outside the scalp and its
+z axis points into the head (see ``coilfield.solve.placement``), so every
dipole of a coil must lie in the half-space z <= 0 of its frame: at or behind
the plane of the origin, on the side away from the head.

Coil files (``load_coil``, ``save_coil``) hold the dipoles in that frame:

- ``.npz``: arrays ``positions`` (n, 3) in m and ``moments`` (n, 3) in
  A m^2 per ampere, optionally a string ``name``;
- any other name: plain text, one dipole per line as six numbers
  ``x y z mx my mz`` (same units) separated by white space or commas, blank
  lines and ``#`` comments ignored.

No coil spans more than ``MAX_COIL_SIZE_M``: a coil file written in
millimetres (a thousand times too large) is refused rather than placed.

The vector potential of a dipole m at s is A(r) = mu0/4pi * m x (r - s) / |r - s|^3,
so the coil's dA/dt at r is

    dA/dt(r) = didt * mu0/4pi * sum_d m_d x (r - s_d) / |r - s_d|^3.

A coil given by its wire path (``Winding``, ``wire_coil``) becomes dipoles
the same way, with a stated accuracy: see ``Winding``.
"""

from __future__ import annotations

import math
import os
import zipfile
from contextlib import contextmanager
from dataclasses import dataclass
from typing import NamedTuple

import numpy as np

from .._util.checks import finite_scalar, is_int, xyz_array
from .._util.tables import table_rows

__all__ = [
    "Coil",
    "DipoleArrays",
    "circular_coil",
    "figure8_coil",
    "dipole_arrays",
    "dadt_reference",
    "check_coil_frame",
    "check_coil_size",
    "rigid_transform",
    "load_coil",
    "save_coil",
    "Winding",
    "wire_coil",
]

# Bound on (point, dipole) pairs evaluated at once in dadt_reference.
_PAIR_CHUNK = 1 << 18
# The largest span of a coil's dipoles (the diagonal of their bounding box),
# in metres: stimulation coils measure tens of centimetres at most.
MAX_COIL_SIZE_M = 0.5


def _positive_int(name: str, value) -> int:
    if not is_int(value):
        raise ValueError(f"{name} must be a positive integer, got {value!r}")
    if value < 1:
        raise ValueError(f"{name} must be >= 1, got {value}")
    return int(value)


@dataclass(frozen=True, eq=False)
class Coil:
    """A coil as n magnetic dipoles: ``positions`` (n, 3) m, ``moments`` (n, 3) A m^2/A."""

    positions: np.ndarray
    moments: np.ndarray
    name: str = "coil"

    def __post_init__(self):
        pos = xyz_array("positions", self.positions)
        mom = xyz_array("moments", self.moments)
        if pos.shape[0] != mom.shape[0]:
            raise ValueError(
                f"positions has {pos.shape[0]} rows but moments has {mom.shape[0]}"
            )
        if pos.shape[0] == 0:
            raise ValueError("a coil needs at least one dipole")
        pos.setflags(write=False)
        mom.setflags(write=False)
        object.__setattr__(self, "positions", pos)
        object.__setattr__(self, "moments", mom)
        object.__setattr__(self, "name", str(self.name))

    def __len__(self) -> int:
        return self.positions.shape[0]

    def __repr__(self) -> str:
        return f"Coil({self.name!r}, {len(self)} dipoles)"

    @property
    def total_moment(self) -> np.ndarray:
        """Sum of the dipole moments (A m^2 per ampere)."""
        return self.moments.sum(axis=0)

    def placed(self, transform, *, translation_unit: str) -> "Coil":
        """Return the coil moved into head coordinates.

        ``transform`` is a 4x4 row-major matrix whose upper-left 3x3 block R
        holds the coil's x, y, z axes as columns and whose last column holds
        the origin t, so that p_head = R p_coil + t.  R must be a proper
        rotation (orthonormal, det +1): moments are axial vectors and rotate
        with R.  ``translation_unit``, "m" or "mm", is the unit of t and has
        no default: a head model is in millimetres, the coil in metres, and a
        wrong guess would move the coil a thousandfold away without a word.
        With "mm" the origin is converted to metres.  Positions stay in
        metres.  ``placement.Scalp.place`` gives frames and placed coils
        without this step.
        """
        T = rigid_transform(transform)
        R = T[:3, :3]
        if translation_unit == "m":
            t = T[:3, 3]
        elif translation_unit == "mm":
            t = T[:3, 3] * 1e-3
        else:
            raise ValueError(f"translation_unit must be 'm' or 'mm', got {translation_unit!r}")
        return Coil(
            positions=self.positions @ R.T + t,
            moments=self.moments @ R.T,
            name=self.name,
        )


def rigid_transform(transform) -> np.ndarray:
    """A coil placement as a float64 4x4 matrix, refused with a ValueError
    unless it is a rotation (orthonormal, det +1) and a translation: the
    columns of the upper-left block are the coil's x, y, z axes in head
    coordinates, the last column its origin, the last row [0, 0, 0, 1]."""
    T = np.asarray(transform, dtype=np.float64)
    if T.shape != (4, 4):
        raise ValueError(f"transform must be a 4x4 matrix, got shape {T.shape}")
    if not np.all(np.isfinite(T)):
        raise ValueError("transform contains non-finite values")
    if not np.allclose(T[3], (0.0, 0.0, 0.0, 1.0), atol=1e-9):
        raise ValueError(f"transform last row must be [0, 0, 0, 1], got {T[3].tolist()}")
    R = T[:3, :3]
    if not np.allclose(R.T @ R, np.eye(3), atol=1e-5):
        raise ValueError("transform rotation block is not orthonormal (scaling or shear?)")
    if np.linalg.det(R) <= 0:
        raise ValueError("transform rotation block has det -1 (a reflection); need a proper rotation")
    return T


def _disk_patches(radius: float, n_rings: int, n_segments: int):
    """Centroids (k, 2) and areas (k,) of a polar partition of a disk.

    The disk is cut into n_rings annuli of equal radial width and each annulus
    into n_segments equal sectors; the innermost annulus is a full sector
    fan.  The areas sum to pi R^2 exactly (up to rounding) and each dipole
    sits at its patch's area centroid, so the first moment of the area is
    reproduced too.
    """
    edges = np.linspace(0.0, radius, n_rings + 1)
    r1, r2 = edges[:-1], edges[1:]
    dth = 2.0 * np.pi / n_segments
    theta = (np.arange(n_segments) + 0.5) * dth
    area = 0.5 * (r2**2 - r1**2) * dth                              # (n_rings,)
    # centroid distance of an annular sector from the disk centre
    rc = (2.0 / 3.0) * (r2**3 - r1**3) / (r2**2 - r1**2) * np.sin(dth / 2) / (dth / 2)
    rr, tt = np.meshgrid(rc, theta, indexing="ij")
    xy = np.stack([rr * np.cos(tt), rr * np.sin(tt)], axis=-1).reshape(-1, 2)
    areas = np.repeat(area, n_segments)
    return xy, areas


def circular_coil(
    radius: float = 0.035,
    turns: int = 10,
    n_rings: int = 6,
    n_segments: int = 24,
    z: float = 0.0,
    name: str = "circular",
) -> Coil:
    """Flat circular coil of ``turns`` windings of radius ``radius`` (m) in the plane z.

    Windings are modelled as coincident loops (the winding pack's radial
    extent is neglected).  The coil becomes n_rings * n_segments dipoles
    along +z whose moments sum to turns * pi * radius^2 * z_hat: positive coil
    current circulates counter-clockwise seen from +z.
    """
    radius = finite_scalar("radius", radius)
    if radius <= 0:
        raise ValueError(f"radius must be > 0, got {radius}")
    turns = _positive_int("turns", turns)
    n_rings = _positive_int("n_rings", n_rings)
    n_segments = _positive_int("n_segments", n_segments)
    if n_segments < 3:
        raise ValueError(f"n_segments must be >= 3, got {n_segments}")
    z = finite_scalar("z", z)
    xy, areas = _disk_patches(radius, n_rings, n_segments)
    pos = np.column_stack([xy, np.full(len(areas), z)])
    mom = np.zeros_like(pos)
    mom[:, 2] = turns * areas
    return Coil(pos, mom, name)


def figure8_coil(
    radius: float = 0.035,
    spacing: float | None = None,
    turns: int = 9,
    n_rings: int = 6,
    n_segments: int = 24,
    z: float = 0.0,
    name: str = "figure8",
) -> Coil:
    """Figure-8 coil: two flat circular wings in the plane z, centred at x = +/- spacing/2.

    ``spacing`` is the centre-to-centre distance of the wings in metres
    (default 2 * radius + 2 mm, i.e. a 2 mm gap between the wings); it may be
    smaller than 2 * radius (overlapping wings).  The wing at +x has moments
    +z (counter-clockwise current seen from +z), the wing at -x moments -z, so
    both wings carry current along -y under the coil centre and the total
    moment is zero.  With didt > 0 the induced field below the centre points
    along +y.
    """
    radius = finite_scalar("radius", radius)
    if radius <= 0:
        raise ValueError(f"radius must be > 0, got {radius}")
    if spacing is None:
        spacing = 2.0 * radius + 0.002
    spacing = finite_scalar("spacing", spacing)
    if spacing <= 0:
        raise ValueError(f"spacing must be > 0, got {spacing}")
    wing = circular_coil(radius, turns, n_rings, n_segments, z)
    shift = np.array([spacing / 2.0, 0.0, 0.0])
    pos = np.vstack([wing.positions + shift, wing.positions - shift])
    mom = np.vstack([wing.moments, -wing.moments])
    return Coil(pos, mom, name)


class DipoleArrays(NamedTuple):
    """Inputs of the native dipole-sum kernel, float32 and C-contiguous.

    s   (n, 3)  dipole positions
    mp  (n, 6)  moment m in columns 0-2 and q = m x s in columns 3-5
    sn  (n,)    |s|^2
    """

    s: np.ndarray
    mp: np.ndarray
    sn: np.ndarray


def dipole_arrays(coil: Coil) -> DipoleArrays:
    """Pack a coil for the native kernel, which evaluates
    sum_d m_d x (r - s_d)/|r - s_d|^3 as M(r) x r - Q(r) with
    M = sum m/|r - s|^3 and Q = sum (m x s)/|r - s|^3.

    Products are formed in float64 and rounded once to float32.
    """
    if not isinstance(coil, Coil):
        raise ValueError(f"coil must be a Coil, got {type(coil).__name__}")
    s = coil.positions
    m = coil.moments
    q = np.cross(m, s)
    mp = np.concatenate([m, q], axis=1)
    sn = np.einsum("ij,ij->i", s, s)
    return DipoleArrays(
        s=np.ascontiguousarray(s, dtype=np.float32),
        mp=np.ascontiguousarray(mp, dtype=np.float32),
        sn=np.ascontiguousarray(sn, dtype=np.float32),
    )


def dadt_reference(coil: Coil, points, didt: float, mu0_4pi: float = 1e-7) -> np.ndarray:
    """dA/dt (V/m) of the coil at ``points`` (n, 3) metres, float64 reference.

    Evaluated in chunks of points so that memory stays bounded for any n.
    A point coinciding with a dipole raises ValueError (the sum is singular).
    """
    if not isinstance(coil, Coil):
        raise ValueError(f"coil must be a Coil, got {type(coil).__name__}")
    pts = np.asarray(points, dtype=np.float64)
    if pts.ndim != 2 or pts.shape[1] != 3:
        raise ValueError(f"points must have shape (n, 3), got {pts.shape}")
    if not np.all(np.isfinite(pts)):
        raise ValueError("points contains non-finite values")
    scale = finite_scalar("didt", didt) * finite_scalar("mu0_4pi", mu0_4pi)

    s = coil.positions
    m = coil.moments
    out = np.empty_like(pts)
    chunk = max(1, _PAIR_CHUNK // len(s))
    for start in range(0, len(pts), chunk):
        p = pts[start : start + chunk]
        d = p[:, None, :] - s[None, :, :]                   # (p, n, 3)
        d2 = np.einsum("pnk,pnk->pn", d, d)
        if np.any(d2 == 0.0):
            i = start + int(np.argwhere(d2 == 0.0)[0, 0])
            raise ValueError(f"points[{i}] coincides with a dipole position")
        w = d2 ** -1.5
        out[start : start + chunk] = np.einsum(
            "pn,pnk->pk", w, np.cross(m[None, :, :], d)
        )
    out *= scale
    return out


def check_coil_frame(positions, moments, source: str = "coil", rows=None) -> None:
    """Refuse dipoles that cannot describe a coil in its own frame.

    positions, moments  (n, 3) arrays, metres and A m^2 per ampere
    source              what to name in the message (a file name)
    rows                optional label of each dipole (e.g. "line 7")

    Raises ValueError naming the first dipole that is not finite, has a zero
    moment, or lies on the head's side of the coil (z > 0).
    """
    pos = np.asarray(positions, dtype=np.float64)
    mom = np.asarray(moments, dtype=np.float64)
    if pos.ndim != 2 or pos.shape[1] != 3 or mom.shape != pos.shape:
        raise ValueError(f"{source}: positions and moments must both have shape (n, 3), "
                         f"got {pos.shape} and {mom.shape}")
    if len(pos) == 0:
        raise ValueError(f"{source}: a coil needs at least one dipole")

    def where(i):
        return f"dipole {i}" + (f" ({rows[i]})" if rows is not None else "")

    bad = np.nonzero(~np.all(np.isfinite(np.hstack([pos, mom])), axis=1))[0]
    if bad.size:
        raise ValueError(f"{source}: {where(bad[0])} has a non-finite value")
    zero = np.nonzero(~np.any(mom != 0.0, axis=1))[0]
    if zero.size:
        raise ValueError(f"{source}: {where(zero[0])} has a zero moment")
    ahead = np.nonzero(pos[:, 2] > 0.0)[0]
    if ahead.size:
        raise ValueError(
            f"{source}: {where(ahead[0])} lies at z = {pos[ahead[0], 2]:.6g} m, on the head's side of the coil; "
            "in the coil frame +z points into the head, so every dipole needs z <= 0")
    check_coil_size(pos, source)


def check_coil_size(positions, source: str = "coil") -> None:
    """Refuse dipoles (n, 3), in metres, that span more than MAX_COIL_SIZE_M
    (the diagonal of their bounding box): such a coil is almost surely
    written in millimetres."""
    pos = np.asarray(positions, dtype=np.float64)
    size = float(np.linalg.norm(pos.max(axis=0) - pos.min(axis=0)))
    if size > MAX_COIL_SIZE_M:
        raise ValueError(
            f"{source}: the dipoles span {size:.4g} m (the diagonal of their bounding box), more than the "
            f"{MAX_COIL_SIZE_M:g} m of any coil; coil positions are in metres, and this looks like a coil "
            f"written in millimetres ({size * 1e-3:.3g} m if it were)")


def load_coil(path) -> Coil:
    """A coil from a ``.npz`` or plain text coil file (see the module docstring),
    checked by ``check_coil_frame``; named after the file unless it holds a name."""
    path = os.fspath(path)
    name = os.path.splitext(os.path.basename(path))[0]
    rows = None
    if path.lower().endswith(".npz"):
        pos, mom, name = _read_coil_npz(path, name)
        for label, arr in (("positions", pos), ("moments", mom)):
            if not np.issubdtype(arr.dtype, np.number) or np.iscomplexobj(arr):
                raise ValueError(f"{path}: {label} must be numeric and real, got dtype {arr.dtype}")
    else:
        pos, mom, rows = _read_coil_text(path)
    check_coil_frame(pos, mom, path, rows)
    return Coil(pos, mom, name)


def _read_coil_npz(path: str, name: str):
    """Positions, moments and name of a coil .npz file (read without pickles)."""
    with _not_npz(path):
        data = np.load(path, allow_pickle=False)
    if not isinstance(data, np.lib.npyio.NpzFile):
        # A single .npy array under an .npz name: np.load reads it as an array.
        raise ValueError(f"{path}: not a coil .npz file (a single array, not an archive of arrays)")
    with data:
        keys = set(data.files)
        if not {"positions", "moments"} <= keys or keys - {"positions", "moments", "name"}:
            raise ValueError(f"{path}: a coil .npz holds the arrays 'positions' and 'moments' "
                             f"(and optionally 'name'), got {sorted(keys)}")
        with _not_npz(path):
            # Arrays are read on access, so a damaged or pickled one fails here.
            return data["positions"], data["moments"], str(data["name"]) if "name" in keys else name


@contextmanager
def _not_npz(path: str):
    """Reports what numpy fails to read in the block as a file that is not a coil .npz."""
    try:
        yield
    except (EOFError, zipfile.BadZipFile) as exc:
        raise ValueError(f"{path}: not a coil .npz file ({exc or 'empty'})") from None
    except ValueError as exc:
        raise ValueError(f"{path}: not a coil .npz file ({exc})") from None


def _read_coil_text(path: str):
    values, rows = [], []
    for number, text, fields in table_rows(path, "coil dipoles"):
        if len(fields) != 6:
            raise ValueError(f"{path}:{number}: expected 6 numbers (x y z mx my mz), got {len(fields)}")
        try:
            values.append([float(f) for f in fields])
        except ValueError:
            raise ValueError(f"{path}:{number}: expected numbers, got {text!r}") from None
        rows.append(f"line {number}")
    arr = np.array(values, dtype=np.float64).reshape(-1, 6)
    return arr[:, :3], arr[:, 3:], rows


def save_coil(coil: Coil, path) -> None:
    """Write a coil (in its own frame) as ``.npz`` or, for any other name,
    plain text with every digit; refuses a coil ``load_coil`` would refuse."""
    if not isinstance(coil, Coil):
        raise ValueError(f"coil must be a Coil, got {type(coil).__name__}")
    path = os.fspath(path)
    check_coil_frame(coil.positions, coil.moments, coil.name)
    if path.lower().endswith(".npz"):
        with open(path, "wb") as fh:
            np.savez(fh, positions=coil.positions, moments=coil.moments, name=np.str_(coil.name))
        return
    header = (f"coil {coil.name}: {len(coil)} magnetic dipoles in the coil frame (+z points into the head)\n"
              "x y z (m)  mx my mz (A m^2 per ampere)")
    np.savetxt(path, np.hstack([coil.positions, coil.moments]), fmt="%.17g", header=header)


# Gauss-Legendre points per panel side of the wire's dipole sheet: degree 5
# in each direction, so the dipoles of a panel of size h reproduce its sheet
# to O((h / d)^6) at a distance d.
_SHEET_GAUSS = 3
# Spacing of the plane on which a wire coil's dipoles are checked, as a
# fraction of the plane's distance from the wire: the error varies on the
# scale of that distance.
_CHECK_SPACING = 0.25
# The dipoles are refined until the checked error is at most this fraction
# of the accuracy asked for, which covers the error between check points.
_CHECK_MARGIN = 0.5


@dataclass(frozen=True, eq=False)
class Winding:
    """A coil's wire: closed loops of straight segments carrying the coil
    current, in the coil's frame (metres, +z into the head, so every point
    needs z <= 0).

    paths          one (n, 3) array of points or a sequence of them; each is a
                   closed loop whose last point joins its first (a last point
                   equal to the first is dropped), and the current flows along
                   the points' order. A path may wind several times (a
                   spiral) or cross itself (a figure-8 drawn in one stroke)
    turns          windings along every path, coincident (the winding pack's
                   cross-section is neglected): the field is turns times one's
    layers         copies of the winding stacked away from the head, layer k
                   at z - k * layer_spacing (m)

    ``dadt`` is the wire's own field, ``coil`` its dipoles.

    From a loop to dipoles: the vector potential of a closed wire,
    A(r) = mu0/4pi I sum over the loop of dl / |r - r'|, equals that of a
    sheet of magnetic dipoles with moment density I n dS over any surface
    spanning the loop (Stokes: the integral of n x grad phi over the surface
    is the loop integral of phi dl), away from the sheet. Each loop's sheet
    here is the cone from its apex O (the mean of its points, set back along
    -z by half their RMS distance from it, away from the head) to every
    segment: the triangle (O, p, q) of the segment p -> q carries the
    moment density t ((p - O) x (q - p)) over its parameters t (from O to
    the wire) and s (along the segment), split into panels of at most h and
    integrated by 3 x 3 Gauss points, one dipole each. The cone spans any
    closed path, flat or not, and lies between the wire and its apex, so
    behind the wire's front (z <= the largest z of the wire).

    Accuracy: every component of A of the wire and of the dipoles is
    harmonic beyond that front, and both vanish far away, so the largest
    |A_dipoles - A_wire| over the half-space z >= z_front + distance lies on
    its plane z = z_front + distance. ``coil`` halves h until the largest
    error on that plane, sampled every distance / 4 over the wire's extent
    and a margin of twice the distance, is at most half of ``accuracy``
    times the largest |A_wire| there: the stated accuracy then holds at
    every point of the half-space, which holds the head when the coil sits
    at least ``distance`` off a convex scalp.
    """

    paths: tuple
    turns: int = 1
    layers: int = 1
    layer_spacing: float = 0.0

    def __post_init__(self):
        paths = [self.paths] if _one_path(self.paths) else list(self.paths)
        if not paths:
            raise ValueError("a winding needs at least one path")
        checked = []
        for k, path in enumerate(paths):
            p = xyz_array(f"paths[{k}]", path)
            if len(p) > 1 and np.array_equal(p[0], p[-1]):
                p = p[:-1]
            if len(p) < 3:
                raise ValueError(f"paths[{k}] has {len(p)} distinct points; a closed loop needs at least 3")
            short = np.flatnonzero(np.linalg.norm(np.roll(p, -1, axis=0) - p, axis=1) == 0.0)
            if short.size:
                raise ValueError(f"paths[{k}]: points {int(short[0])} and {int((short[0] + 1) % len(p))} "
                                 "coincide; every segment needs a length")
            ahead = np.flatnonzero(p[:, 2] > 0.0)
            if ahead.size:
                raise ValueError(f"paths[{k}]: point {int(ahead[0])} lies at z = {p[ahead[0], 2]:.6g} m, on the "
                                 "head's side of the coil; in the coil frame +z points into the head, so every "
                                 "point needs z <= 0")
            p.setflags(write=False)
            checked.append(p)
        object.__setattr__(self, "paths", tuple(checked))
        object.__setattr__(self, "turns", _positive_int("turns", self.turns))
        object.__setattr__(self, "layers", _positive_int("layers", self.layers))
        spacing = finite_scalar("layer_spacing", self.layer_spacing)
        if self.layers > 1 and spacing <= 0:
            raise ValueError(f"layer_spacing must be > 0 (m) for {self.layers} layers, got {spacing}")
        object.__setattr__(self, "layer_spacing", spacing)
        check_coil_size(np.vstack(self.loops()), "winding")

    def loops(self) -> list:
        """Every loop of every layer, (n, 3) each."""
        return [p - [0.0, 0.0, k * self.layer_spacing] for k in range(self.layers) for p in self.paths]

    def segments(self) -> tuple[np.ndarray, np.ndarray]:
        """Start and end points (k, 3) of every straight segment of every loop."""
        loops = self.loops()
        return np.vstack(loops), np.vstack([np.roll(p, -1, axis=0) for p in loops])

    def dadt(self, points, didt: float, mu0_4pi: float = 1e-7) -> np.ndarray:
        """dA/dt (V/m) of the wire at ``points`` (n, 3), metres, in closed form:
        a straight segment from a to b of length L adds
        u 2 artanh(L / (|r - a| + |r - b|)) with u its direction (the line
        integral of dl / |r - r'|), times turns, didt and mu0/4pi."""
        pts = np.asarray(points, dtype=np.float64)
        if pts.ndim != 2 or pts.shape[1] != 3 or not np.all(np.isfinite(pts)):
            raise ValueError(f"points must be a finite (n, 3) array, got shape {pts.shape}")
        a, b = self.segments()
        length = np.linalg.norm(b - a, axis=1)
        u = (b - a) / length[:, None]
        out = np.empty_like(pts)
        chunk = max(1, _PAIR_CHUNK // len(a))
        for start in range(0, len(pts), chunk):
            p = pts[start : start + chunk, None, :]
            ra, rb = np.linalg.norm(p - a, axis=2), np.linalg.norm(p - b, axis=2)
            ratio = length / (ra + rb)
            if np.any(ratio >= 1.0):
                i = start + int(np.argwhere(ratio >= 1.0)[0, 0])
                raise ValueError(f"points[{i}] lies on the wire")
            out[start : start + chunk] = 2.0 * np.arctanh(ratio) @ u
        return out * (self.turns * finite_scalar("didt", didt) * finite_scalar("mu0_4pi", mu0_4pi))

    def check_points(self, distance: float) -> np.ndarray:
        """The points (n, 3) where ``coil`` checks its dipoles: the plane
        ``distance`` m in front of the wire (z = its largest z + distance),
        every distance / 4 over the wire's extent and twice the distance
        around it."""
        distance = _positive_length("distance", distance)
        pts = np.vstack(self.loops())
        lo, hi = pts[:, :2].min(axis=0) - 2 * distance, pts[:, :2].max(axis=0) + 2 * distance
        step = _CHECK_SPACING * distance
        x, y = (np.linspace(lo[i], hi[i], int(np.ceil((hi[i] - lo[i]) / step)) + 1) for i in range(2))
        gx, gy = np.meshgrid(x, y, indexing="ij")
        return np.column_stack([gx.ravel(), gy.ravel(), np.full(gx.size, pts[:, 2].max() + distance)])

    def error(self, coil: Coil, distance: float) -> float:
        """The largest |dA/dt| difference between ``coil`` and the wire on the
        check plane ``distance`` m in front of the wire (``check_points``),
        relative to the wire's largest |dA/dt| there."""
        pts = self.check_points(distance)
        ref = self.dadt(pts, 1.0)
        diff = dadt_reference(coil, pts, 1.0) - ref
        return float(np.sqrt(np.einsum("ij,ij->i", diff, diff).max() / np.einsum("ij,ij->i", ref, ref).max()))

    def coil(self, accuracy: float = 1e-3, distance: float = 0.01, name: str = "wire",
             max_dipoles: int = 200_000) -> Coil:
        """The winding as dipoles whose dA/dt differs from the wire's by at
        most ``accuracy`` (relative to the wire's largest |dA/dt| at that
        distance) everywhere at least ``distance`` m in front of the wire
        (see the class's description). Raises ValueError when that takes
        more than ``max_dipoles`` dipoles."""
        accuracy = finite_scalar("accuracy", accuracy)
        if not 0 < accuracy < 1:
            raise ValueError(f"accuracy must lie in (0, 1), got {accuracy}")
        distance = _positive_length("distance", distance)
        max_dipoles = _positive_int("max_dipoles", max_dipoles)
        h = 4.0 * distance
        while True:
            pos, mom = self._sheet_dipoles(h)
            if len(pos) > max_dipoles:
                raise ValueError(f"the winding needs more than {max_dipoles} dipoles to reach a relative error of "
                                 f"{accuracy:g} at {distance * 1e3:g} mm; allow more dipoles, a larger error or a "
                                 "larger distance")
            coil = Coil(pos, mom, name)
            if self.error(coil, distance) <= _CHECK_MARGIN * accuracy:
                return coil
            h /= 1.5

    def _sheet_dipoles(self, h: float) -> tuple[np.ndarray, np.ndarray]:
        """Dipoles of every loop's cone sheet (see the class's description),
        panels of at most h."""
        x, w = _gauss(_SHEET_GAUSS)
        pos, mom = [], []
        for loop in self.loops():
            centre = loop.mean(axis=0)
            depth = 0.5 * math.sqrt(np.mean(np.einsum("ij,ij->i", loop - centre, loop - centre)))
            apex = centre - [0.0, 0.0, depth]
            for p, q in zip(loop, np.roll(loop, -1, axis=0)):
                density = np.cross(p - apex, q - p) * self.turns
                t_edges = _panels(max(np.linalg.norm(p - apex), np.linalg.norm(q - apex)), h)
                for ta, tb in zip(t_edges[:-1], t_edges[1:]):
                    t, wt = ta + (tb - ta) * x, (tb - ta) * w * (ta + (tb - ta) * x)
                    # panels narrower than h (near the apex, along short
                    # segments) take fewer points across
                    width = tb * np.linalg.norm(q - p)
                    s_edges = _panels(width, h)
                    xs, ws = _gauss(min(_SHEET_GAUSS, math.ceil(_SHEET_GAUSS * width / (len(s_edges) - 1) / h)))
                    s = (s_edges[:-1, None] + np.diff(s_edges)[:, None] * xs).ravel()
                    ws = (np.diff(s_edges)[:, None] * ws).ravel()
                    tt, ss = np.meshgrid(t, s, indexing="ij")
                    pos.append((apex + tt[..., None] * ((p - apex) + ss[..., None] * (q - p))).reshape(-1, 3))
                    mom.append(np.outer(wt, ws).reshape(-1, 1) * density)
        return np.vstack(pos), np.vstack(mom)


def _one_path(paths) -> bool:
    """Whether ``paths`` is one array of points rather than a sequence of them."""
    try:
        return np.asarray(paths, dtype=np.float64).ndim == 2
    except (TypeError, ValueError):  # paths of different lengths
        return False


def _gauss(n: int) -> tuple[np.ndarray, np.ndarray]:
    """Gauss-Legendre points and weights of n points on [0, 1]."""
    x, w = np.polynomial.legendre.leggauss(n)
    return 0.5 * (x + 1.0), 0.5 * w


def _panels(length: float, h: float) -> np.ndarray:
    """Edges in [0, 1] of the fewest equal panels no longer than h over ``length``."""
    return np.linspace(0.0, 1.0, max(1, int(np.ceil(length / h))) + 1)


def _positive_length(name: str, value) -> float:
    value = finite_scalar(name, value)
    if value <= 0:
        raise ValueError(f"{name} must be > 0 (m), got {value}")
    return value


def wire_coil(paths, turns: int = 1, layers: int = 1, layer_spacing: float = 0.0, accuracy: float = 1e-3,
              distance: float = 0.01, name: str = "wire") -> Coil:
    """A coil from its wire path (see ``Winding``): dipoles whose dA/dt is
    within ``accuracy`` (default 1e-3, relative to the wire's largest
    |dA/dt| at that distance) of the wire's own everywhere at least
    ``distance`` (default 10 mm) in front of the wire."""
    return Winding(paths, turns, layers, layer_spacing).coil(accuracy, distance, name)
