"""Magnetic-dipole coil models, kernel packing and the float64 dA/dt reference."""

import io

import numpy as np
import pytest
from scipy.special import ellipe, ellipk

from coilfield.model import coils
from coilfield.model.coils import Coil, circular_coil, dadt_reference, dipole_arrays, figure8_coil

MU0_4PI = 1e-7


def rot(axis, angle):
    """Rodrigues rotation matrix."""
    k = np.asarray(axis, float) / np.linalg.norm(axis)
    K = np.array([[0, -k[2], k[1]], [k[2], 0, -k[0]], [-k[1], k[0], 0]])
    return np.eye(3) + np.sin(angle) * K + (1 - np.cos(angle)) * K @ K


def transform(R, t):
    T = np.eye(4)
    T[:3, :3] = R
    T[:3, 3] = t
    return T


def loop_vector_potential(radius, points):
    """Exact A (per ampere, mu0/4pi = 1e-7) of a unit circular loop in z = 0 centred at 0."""
    rho = np.hypot(points[:, 0], points[:, 1])
    z = points[:, 2]
    m = 4 * radius * rho / ((radius + rho) ** 2 + z**2)
    a_phi = MU0_4PI * 4 * np.sqrt(radius / rho) / np.sqrt(m) * ((1 - m / 2) * ellipk(m) - ellipe(m))
    phi = np.arctan2(points[:, 1], points[:, 0])
    return a_phi[:, None] * np.column_stack([-np.sin(phi), np.cos(phi), np.zeros_like(phi)])


@pytest.fixture
def rng():
    return np.random.default_rng(1234)


class TestCircularCoil:
    @pytest.mark.parametrize(
        "radius, turns, n_rings, n_segments",
        [(0.035, 10, 6, 24), (0.02, 1, 1, 3), (0.05, 17, 9, 40)],
    )
    def test_total_moment_and_layout(self, radius, turns, n_rings, n_segments):
        c = circular_coil(radius, turns, n_rings, n_segments, z=0.004)
        assert len(c) == n_rings * n_segments
        np.testing.assert_allclose(
            c.total_moment, [0, 0, turns * np.pi * radius**2], rtol=1e-12, atol=1e-15
        )
        np.testing.assert_array_equal(c.moments[:, :2], 0.0)
        assert np.all(c.moments[:, 2] > 0)
        np.testing.assert_array_equal(c.positions[:, 2], 0.004)
        assert np.all(np.hypot(c.positions[:, 0], c.positions[:, 1]) < radius)
        # area centroids: the first moment of the disk (zero) is reproduced
        np.testing.assert_allclose(c.moments[:, 2] @ c.positions[:, :2], 0.0, atol=1e-15)

    def test_default_is_modest(self):
        assert 50 <= len(circular_coil()) <= 300
        assert len(figure8_coil()) <= 600

    def test_matches_exact_loop_potential(self):
        # A dipole sheet filling a loop has exactly the loop's vector
        # potential; with a fine partition the sum converges to the
        # elliptic-integral closed form.
        radius, turns = 0.035, 3
        pts = np.array([[0.02, 0.01, 0.03], [0.05, -0.02, 0.02], [0.0, 0.03, -0.04], [0.01, 0.0, 0.015]])
        ref = turns * loop_vector_potential(radius, pts)
        got = dadt_reference(circular_coil(radius, turns, 16, 64), pts, didt=1.0)
        assert np.abs(got - ref).max() < 3e-3 * np.abs(ref).max()

    def test_far_field_is_a_single_dipole(self):
        c = circular_coil(0.03, 5)
        m = c.total_moment
        r = np.array([[0.9, -0.5, 1.2]])
        d = r[0] - c.positions.mean(axis=0)
        ref = MU0_4PI * np.cross(m, d) / np.linalg.norm(d) ** 3
        np.testing.assert_allclose(dadt_reference(c, r, 1.0)[0], ref, rtol=1e-3)

    def test_vanishes_on_axis(self):
        pts = np.array([[0, 0, z] for z in (-0.05, 0.01, 0.1)])
        got = dadt_reference(circular_coil(), pts, 1e6)
        assert np.abs(got).max() < 1e-12 * np.abs(dadt_reference(circular_coil(), pts + [0.01, 0, 0], 1e6)).max()


class TestFigure8:
    def test_wings(self):
        radius, turns, spacing = 0.03, 7, 0.07
        c = figure8_coil(radius, spacing, turns)
        np.testing.assert_allclose(c.total_moment, 0.0, atol=1e-15)
        right = c.positions[:, 0] > 0
        np.testing.assert_allclose(c.moments[right].sum(0), [0, 0, turns * np.pi * radius**2], rtol=1e-12)
        np.testing.assert_allclose(c.moments[~right].sum(0), [0, 0, -turns * np.pi * radius**2], rtol=1e-12)
        np.testing.assert_allclose(c.positions[right, 0].mean(), spacing / 2, rtol=1e-12)
        np.testing.assert_allclose(c.positions[~right, 0].mean(), -spacing / 2, rtol=1e-12)

    def test_current_under_centre_runs_along_minus_y(self):
        # Both wings carry current along -y at the centre, so dA/dt below it
        # points along -y (and the induced field -dA/dt along +y).
        a = dadt_reference(figure8_coil(), np.array([[0.0, 0.0, -0.02]]), didt=1e6)[0]
        assert a[1] < 0
        assert abs(a[0]) < 1e-12 * abs(a[1]) and abs(a[2]) < 1e-12 * abs(a[1])


class TestDadtReference:
    @pytest.mark.parametrize(
        "point", [(0.1, 0.0, 0.0), (0.0, -0.03, 0.05), (-0.02, 0.07, -0.01), (1.0, 2.0, 3.0)]
    )
    def test_single_dipole_hand_formula(self, point):
        s = np.array([0.01, 0.02, -0.005])
        m = np.array([0.2, -0.1, 0.7])
        coil = Coil(s[None], m[None])
        r = np.array(point)
        d = r - s
        ref = 2.5e6 * MU0_4PI * np.cross(m, d) / np.linalg.norm(d) ** 3
        np.testing.assert_allclose(dadt_reference(coil, r[None], 2.5e6)[0], ref, rtol=1e-13)

    def test_linear_in_didt_mu0_and_superposition(self, rng):
        a = Coil(rng.normal(size=(5, 3)) * 0.01, rng.normal(size=(5, 3)))
        b = Coil(rng.normal(size=(3, 3)) * 0.01, rng.normal(size=(3, 3)))
        ab = Coil(np.vstack([a.positions, b.positions]), np.vstack([a.moments, b.moments]))
        pts = rng.normal(size=(7, 3)) * 0.1 + [0, 0, 0.3]
        np.testing.assert_allclose(
            dadt_reference(ab, pts, 3.0), dadt_reference(a, pts, 3.0) + dadt_reference(b, pts, 3.0), rtol=1e-12
        )
        np.testing.assert_allclose(
            dadt_reference(a, pts, 6.0, mu0_4pi=2e-7), 4 * dadt_reference(a, pts, 3.0), rtol=1e-14
        )

    def test_chunking_does_not_change_result(self, rng, monkeypatch):
        c = circular_coil(n_rings=2, n_segments=5)
        pts = rng.normal(size=(23, 3)) * 0.05 + [0, 0, -0.05]
        whole = dadt_reference(c, pts, 1.0)
        monkeypatch.setattr(coils, "_PAIR_CHUNK", 3 * len(c))   # 3 points per chunk
        np.testing.assert_array_equal(dadt_reference(c, pts, 1.0), whole)

    @pytest.mark.parametrize(
        "points, didt, match",
        [
            (np.zeros((2, 2)), 1.0, "points"),
            (np.array([[0.0, 0.0, np.nan]]), 1.0, "points"),
            (np.array([[0.0, 0.0, 0.5]]), np.inf, "didt"),
            (np.array([[0.0, 0.0, 0.5]]), "fast", "didt"),
            (np.array([[0.0, 0.0, 0.5], [0.01, 0.0, 0.0]]), 1.0, r"points\[1\] coincides"),
        ],
    )
    def test_bad_input(self, points, didt, match):
        coil = Coil([[0.01, 0.0, 0.0]], [[0, 0, 1.0]])
        with pytest.raises(ValueError, match=match):
            dadt_reference(coil, points, didt)


class TestDipoleArrays:
    def test_layout_and_kernel_identity(self, rng):
        coil = figure8_coil().placed(transform(rot([1, 2, 3], 0.7), [0.01, -0.02, 0.09]), translation_unit="m")
        s, mp, sn = dipole_arrays(coil)
        for arr, shape in [(s, (len(coil), 3)), (mp, (len(coil), 6)), (sn, (len(coil),))]:
            assert arr.dtype == np.float32 and arr.flags.c_contiguous and arr.shape == shape
        np.testing.assert_allclose(s, coil.positions, rtol=1e-7)
        np.testing.assert_allclose(mp[:, :3], coil.moments, rtol=1e-7)
        np.testing.assert_allclose(mp[:, 3:], np.cross(coil.moments, coil.positions), rtol=1e-6, atol=1e-12)
        np.testing.assert_allclose(sn, np.sum(coil.positions**2, axis=1), rtol=1e-6)

        # the kernel's factorisation M(r) x r - Q(r) with these arrays
        # reproduces the direct dipole sum
        pts = rng.uniform(-0.05, 0.05, size=(6, 3))
        s64, mp64 = s.astype(np.float64), mp.astype(np.float64)
        w = np.linalg.norm(pts[:, None, :] - s64[None], axis=2) ** -3
        M, Q = w @ mp64[:, :3], w @ mp64[:, 3:]
        np.testing.assert_allclose(
            MU0_4PI * (np.cross(M, pts) - Q), dadt_reference(coil, pts, 1.0), rtol=1e-4, atol=1e-12
        )

    def test_rejects_non_coil(self):
        with pytest.raises(ValueError, match="coil"):
            dipole_arrays(np.zeros((3, 3)))


class TestPlaced:
    def test_rotation_and_translation(self, rng):
        c = circular_coil(0.03, 4, 3, 8)
        R = rot([0.3, -1.0, 0.5], 1.1)
        t = np.array([0.01, 0.02, 0.08])
        p = c.placed(transform(R, t), translation_unit="m")
        np.testing.assert_allclose(p.positions, c.positions @ R.T + t, rtol=1e-14, atol=1e-16)
        np.testing.assert_allclose(np.linalg.norm(p.moments, axis=1), np.linalg.norm(c.moments, axis=1), rtol=1e-14)
        # coil normal (+z) ends up along the third column of R
        np.testing.assert_allclose(p.total_moment / np.linalg.norm(p.total_moment), R[:, 2], atol=1e-14)
        assert p.name == c.name
        # original left untouched
        np.testing.assert_array_equal(c.positions[:, 2], 0.0)

    def test_known_point(self):
        # 90 degrees about z: coil x axis -> head y axis
        c = Coil([[0.02, 0.0, 0.0]], [[0.0, 0.0, 1.0]])
        T = transform(rot([0, 0, 1], np.pi / 2), [0.1, 0.2, 0.3])
        p = c.placed(T, translation_unit="m")
        np.testing.assert_allclose(p.positions[0], [0.1, 0.22, 0.3], atol=1e-15)
        q = Coil([[0.0, 0.0, 0.0]], [[1.0, 0.0, 0.0]]).placed(T, translation_unit="m")
        np.testing.assert_allclose(q.moments[0], [0.0, 1.0, 0.0], atol=1e-15)

    def test_translation_in_mm(self):
        c = circular_coil()
        T = transform(np.eye(3), [10.0, -20.0, 95.0])
        np.testing.assert_allclose(
            c.placed(T, translation_unit="mm").positions, c.positions + [0.01, -0.02, 0.095], atol=1e-15
        )
        with pytest.raises(TypeError):  # the unit of the translation is never guessed
            c.placed(T)

    def test_field_is_covariant(self, rng):
        # dA/dt of the placed coil at R p + t equals R times that of the
        # unplaced coil at p
        c = figure8_coil(n_rings=2, n_segments=6)
        R = rot([1.0, 1.0, 0.0], -0.4)
        t = np.array([0.0, 0.05, 0.1])
        pts = rng.uniform(-0.06, 0.06, size=(5, 3)) + [0, 0, -0.03]
        np.testing.assert_allclose(
            dadt_reference(c.placed(transform(R, t), translation_unit="m"), pts @ R.T + t, 1.0),
            dadt_reference(c, pts, 1.0) @ R.T,
            rtol=1e-10,
            atol=1e-16,
        )

    @pytest.mark.parametrize(
        "T, kw, match",
        [
            (np.eye(3), {"translation_unit": "m"}, "4x4"),
            (np.diag([2.0, 2.0, 2.0, 1.0]), {"translation_unit": "m"}, "orthonormal"),
            (np.diag([1.0, 1.0, -1.0, 1.0]), {"translation_unit": "m"}, "reflection"),
            (np.vstack([np.eye(4)[:3], [0, 0, 1, 1]]), {"translation_unit": "m"}, "last row"),
            (np.full((4, 4), np.nan), {"translation_unit": "m"}, "non-finite"),
            (np.eye(4), {"translation_unit": "cm"}, "translation_unit"),
        ],
    )
    def test_bad_transform(self, T, kw, match):
        with pytest.raises(ValueError, match=match):
            circular_coil().placed(T, **kw)


@pytest.mark.parametrize(
    "factory, kwargs, match",
    [
        (circular_coil, {"radius": 0.0}, "radius"),
        (circular_coil, {"radius": float("nan")}, "radius"),
        (circular_coil, {"turns": 0}, "turns"),
        (circular_coil, {"turns": 2.5}, "turns"),
        (circular_coil, {"n_segments": 2}, "n_segments"),
        (circular_coil, {"n_rings": 0}, "n_rings"),
        (figure8_coil, {"spacing": -0.01}, "spacing"),
        (figure8_coil, {"radius": -1.0}, "radius"),
    ],
)
def test_constructor_validation(factory, kwargs, match):
    with pytest.raises(ValueError, match=match):
        factory(**kwargs)


@pytest.mark.parametrize(
    "positions, moments, match",
    [
        (np.zeros((2, 3)), np.zeros((3, 3)), "rows"),
        (np.zeros((2, 2)), np.zeros((2, 2)), "positions"),
        (np.zeros((0, 3)), np.zeros((0, 3)), "at least one"),
        (np.zeros((1, 3)), np.array([[0, 0, np.inf]]), "moments"),
    ],
)
def test_coil_validation(positions, moments, match):
    with pytest.raises(ValueError, match=match):
        Coil(positions, moments)


# --------------------------------------------------------------------------- coil files


@pytest.mark.parametrize("suffix", [".npz", ".txt", ".dat"])
def test_coil_file_round_trip(tmp_path, suffix):
    coil = figure8_coil(radius=0.03, turns=5, n_rings=2, n_segments=6, z=-0.004)
    path = tmp_path / f"wings{suffix}"
    coils.save_coil(coil, path)
    back = coils.load_coil(path)
    np.testing.assert_array_equal(back.positions, coil.positions)     # every bit, also in text
    np.testing.assert_array_equal(back.moments, coil.moments)
    assert back.name == ("figure8" if suffix == ".npz" else "wings")


def test_coil_text_format(tmp_path):
    path = tmp_path / "two.txt"
    path.write_text("# two dipoles\n\n0 0 0  0 0 1e-4   # centre\n0.01 0 -0.002 0 1e-5 0\n")
    coil = coils.load_coil(path)
    np.testing.assert_array_equal(coil.positions, [[0, 0, 0], [0.01, 0, -0.002]])
    np.testing.assert_array_equal(coil.moments, [[0, 0, 1e-4], [0, 1e-5, 0]])


@pytest.mark.parametrize("data", [
    b"\xef\xbb\xbf0 0 0 0 0 1e-4\n0.01 0 -0.002 0 1e-5 0\n",                 # a byte-order mark
    b"# x,y,z,mx,my,mz\r\n0,0,0,0,0,1e-4\r\n0.01, 0, -0.002, 0, 1e-5, 0\r\n",   # commas, as spreadsheets write
    b"\xef\xbb\xbf0,\t0,\t0,\t0,\t0,\t1e-4\n0.01 ,0 ,-0.002 ,0 ,1e-5 ,0\n",
], ids=["bom", "commas", "bom-commas-tabs"])
def test_coil_text_reads_as_positions_files_do(tmp_path, data):
    path = tmp_path / "two.csv"
    path.write_bytes(data)
    coil = coils.load_coil(path)
    np.testing.assert_array_equal(coil.positions, [[0, 0, 0], [0.01, 0, -0.002]])
    np.testing.assert_array_equal(coil.moments, [[0, 0, 1e-4], [0, 1e-5, 0]])


def test_a_coil_written_in_millimetres_is_refused(tmp_path):
    coil = figure8_coil()
    in_mm = coils.Coil(coil.positions * 1000.0, coil.moments)  # 150 m across
    for path in (tmp_path / "mm.txt", tmp_path / "mm.npz"):
        if path.suffix == ".txt":
            np.savetxt(path, np.hstack([in_mm.positions, in_mm.moments]))
        else:
            np.savez(path, positions=in_mm.positions, moments=in_mm.moments)
        with pytest.raises(ValueError, match=r"mm\.\w+: the dipoles span 149\.8 m .* more than the 0.5 m of any "
                                             r"coil; .* written in millimetres"):
            coils.load_coil(path)
    # placing one is refused too, before any coil lands on a head
    from coilfield.solve.placement import Placement

    placement = Placement(transforms=np.eye(4)[None], degenerate=np.zeros(1, bool))
    with pytest.raises(ValueError, match="written in millimetres"):
        placement.coils(in_mm)
    assert len(placement.coils(coils.Coil(coil.positions * 3.0, coil.moments))) == 1  # 0.45 m: accepted


BAD_TEXT = [
    ("0 0 0 0 0 1\n0 0 0 0 1\n", "bad.txt:2: expected 6 numbers"),
    ("0 0 0 0 0 x\n", "bad.txt:1: expected numbers"),
    ("0 0 0 0 0 1\n0 0 nan 0 0 1\n", r"dipole 1 \(line 2\) has a non-finite value"),
    ("0 0 0 0 0 1\n0 0 -0.01 0 0 inf\n", "non-finite"),
    ("# only a comment\n", "at least one dipole"),
    ("\n0 0 0 0 0 0\n", r"dipole 0 \(line 2\) has a zero moment"),
    ("0 0 0 0 0 1\n0 0 0.003 0 0 1\n", r"dipole 1 \(line 2\) lies at z = 0.003 m, on the head's side"),
    ("0 0 0 0 0 1\n0,0,-0.01,,0,1\n", "bad.txt line 2: an empty field in '0,0,-0.01,,0,1'"),
]


@pytest.mark.parametrize("text, match", BAD_TEXT)
def test_coil_text_errors(tmp_path, text, match):
    path = tmp_path / "bad.txt"
    path.write_text(text)
    with pytest.raises(ValueError, match=match):
        coils.load_coil(path)


@pytest.mark.parametrize("arrays, match", [
    ({"positions": np.zeros((2, 3))}, "holds the arrays 'positions' and 'moments'"),
    ({"positions": np.zeros((2, 3)), "moments": np.ones((2, 3)), "moment": np.ones(3)}, "'moment'"),
    ({"positions": np.zeros((2, 3)), "moments": np.ones((3, 3))}, "shape"),
    ({"positions": np.zeros((1, 3)), "moments": np.full((1, 3), np.nan)}, "dipole 0 has a non-finite value"),
    ({"positions": np.array([["a", "b", "c"]]), "moments": np.ones((1, 3))}, "numeric"),
    ({"positions": np.zeros((1, 3)) + 1e-3j, "moments": np.ones((1, 3))}, "positions must be numeric and real"),
    ({"positions": np.array([[{}, {}, {}]], dtype=object), "moments": np.ones((1, 3))}, "not a coil .npz file"),
    ({"positions": np.array([[0.0, 0.0, 1e-3]]), "moments": np.ones((1, 3))}, "head's side"),
])
def test_coil_npz_errors(tmp_path, arrays, match):
    path = tmp_path / "bad.npz"
    np.savez(path, **arrays)
    with pytest.raises(ValueError, match=match) as exc:
        coils.load_coil(path)
    assert str(path) in str(exc.value)


def _npy_bytes(array) -> bytes:
    out = io.BytesIO()
    np.save(out, array)
    return out.getvalue()


@pytest.mark.parametrize("name, data", [
    ("empty.npz", b""),
    ("short.npz", b"PK\x03\x04"),
    ("binary.txt", b"\xff\xfe\x00 0 0 0 0 0 1\n"),
    ("array.npz", _npy_bytes(np.zeros((1, 6)))),  # one array saved under an archive name
])
def test_a_file_that_is_no_coil_file_is_refused_by_name(tmp_path, name, data):
    path = tmp_path / name
    path.write_bytes(data)
    with pytest.raises(ValueError, match="not a .*coil") as exc:
        coils.load_coil(path)
    assert str(path) in str(exc.value)


def test_complex_dipoles_are_refused():
    with pytest.raises(ValueError, match="positions must be real"):
        coils.Coil(np.zeros((1, 3)) + 1j, np.ones((1, 3)))


def test_coil_file_refuses_non_npz_and_pickles(tmp_path):
    path = tmp_path / "text.npz"
    path.write_text("0 0 0 0 0 1\n")
    with pytest.raises(ValueError, match="not a coil .npz file"):
        coils.load_coil(path)
    pickled = tmp_path / "pickled.npz"
    np.savez(pickled, positions=np.zeros((1, 3)), moments=np.array([{"evil": 1}], dtype=object))
    with pytest.raises(ValueError):
        coils.load_coil(pickled)


def test_save_coil_refuses_a_coil_on_the_heads_side(tmp_path):
    with pytest.raises(ValueError, match="head's side"):
        coils.save_coil(circular_coil(z=0.01), tmp_path / "c.txt")
    assert list(tmp_path.iterdir()) == []


# --------------------------------------------------------------------------- coils from a wire path


def wire_potential(loops, points, turns):
    """A (per ampere, mu0/4pi = 1e-7) of closed polylines by the line
    integral of dl / |r - r'|: 16-point Gauss-Legendre on eighths of every
    segment (every digit at the distances used here)."""
    x, w = np.polynomial.legendre.leggauss(16)
    x, w = (x + 1) / 2, w / 2
    out = np.zeros_like(points)
    for loop in loops:
        for a, b in zip(loop, np.roll(loop, -1, axis=0)):
            for k in range(8):
                a0, b0 = a + (b - a) * k / 8, a + (b - a) * (k + 1) / 8
                r = np.linalg.norm(points[:, None, :] - (a0 + x[:, None] * (b0 - a0)), axis=2)
                out += (r**-1 @ w)[:, None] * (b0 - a0)
    return MU0_4PI * turns * out


def polygon(n, radius=0.035, centre=(0.0, 0.0), clockwise=False):
    t = np.linspace(0.0, 2 * np.pi, n + 1)[:-1] * (-1 if clockwise else 1)
    return np.column_stack([centre[0] + radius * np.cos(t), centre[1] + radius * np.sin(t), np.zeros(n)])


def one_stroke_figure8():
    """Both wings in one closed stroke that crosses itself at the centre:
    counter-clockwise (seen from +z) round the +x wing, clockwise round the -x wing."""
    t = np.linspace(0.0, 2 * np.pi, 49)[:-1]
    right = np.column_stack([0.036 - 0.035 * np.cos(t), -0.035 * np.sin(t), 0 * t])
    return np.vstack([right, right * [-1, 1, 1]])


def spiral(turns=3, n=180):
    t = np.linspace(0.0, 2 * np.pi * turns, n)
    r = 0.01 + 0.02 * t / t[-1]
    return np.column_stack([r * np.cos(t), r * np.sin(t), np.zeros(n)])


WINDINGS = {
    "circle": dict(paths=polygon(64), turns=9),
    "figure8-one-stroke": dict(paths=one_stroke_figure8(), turns=9),
    "two-wings": dict(paths=[polygon(48, centre=(0.036, 0)), polygon(48, centre=(-0.036, 0), clockwise=True)],
                      turns=9),
    # bent over a head: the rim falls away from the scalp
    "bent": dict(paths=polygon(64) - [[0.0, 0.0, 0.0]] - np.outer(polygon(64)[:, 0] ** 2 / 0.0875, [0, 0, 1]),
                 turns=3),
    "spiral": dict(paths=spiral()),
    "layers": dict(paths=polygon(40), turns=2, layers=3, layer_spacing=0.003),
}


class TestWireCoil:
    @pytest.mark.parametrize("name", list(WINDINGS))
    @pytest.mark.parametrize("accuracy, distance", [(1e-3, 0.01), (1e-2, 0.005)])
    def test_dipoles_hold_the_stated_accuracy_against_the_wires_biot_savart_potential(self, name, accuracy,
                                                                                        distance, rng):
        winding = coils.Winding(**WINDINGS[name])
        coil = winding.coil(accuracy=accuracy, distance=distance)
        loops = winding.loops()
        wire = np.vstack(loops)
        front = wire[:, 2].max()
        # anywhere at least `distance` in front of the wire: on that plane, and beyond
        lo, hi = wire.min(axis=0) - 0.03, wire.max(axis=0) + 0.03
        pts = np.column_stack([rng.uniform(lo[0], hi[0], 2000), rng.uniform(lo[1], hi[1], 2000),
                               front + distance + np.concatenate([np.zeros(500), rng.exponential(0.01, 1500)])])
        ref = wire_potential(loops, pts, winding.turns)
        # the closed form is the line integral; the scale: the wire's largest |A| on the plane
        np.testing.assert_allclose(winding.dadt(pts, 1.0), ref, rtol=0, atol=1e-12 * np.abs(ref).max())
        scale = np.linalg.norm(winding.dadt(winding.check_points(distance), 1.0), axis=1).max()
        error = np.linalg.norm(dadt_reference(coil, pts, 1.0) - ref, axis=1).max() / scale
        assert error <= accuracy, (error, len(coil))
        # dipoles in the coil frame, as a coil file holds them
        coils.check_coil_frame(coil.positions, coil.moments)

    @pytest.mark.parametrize("name, area", [("circle", 0.5 * 64 * 0.035**2 * np.sin(2 * np.pi / 64)),
                                            ("two-wings", 0.0), ("figure8-one-stroke", 0.0)])
    def test_total_moment_is_turns_times_the_vector_area(self, name, area):
        # counter-clockwise seen from +z is +z, as for circular_coil
        coil = coils.Winding(**WINDINGS[name]).coil(accuracy=1e-2)
        np.testing.assert_allclose(coil.total_moment, [0, 0, 9 * area], rtol=1e-12, atol=1e-15)

    def test_a_closed_path_may_repeat_its_first_point_and_layers_stack_away_from_the_head(self):
        square = np.array([[0, 0, 0], [0.02, 0, 0], [0.02, 0.02, 0], [0, 0.02, 0.0]])
        closed = coils.Winding(np.vstack([square, square[:1]]), layers=2, layer_spacing=0.004)
        assert len(closed.paths[0]) == 4
        np.testing.assert_array_equal([loop[:, 2].max() for loop in closed.loops()], [0.0, -0.004])
        pts = np.array([[0.01, 0.01, 0.01], [0.05, 0.0, 0.02]])
        np.testing.assert_allclose(closed.dadt(pts, 2e6), coils.Winding(square).dadt(pts, 2e6)
                                   + coils.Winding(square - [0, 0, 0.004]).dadt(pts, 2e6), rtol=1e-14)

    def test_wire_coil_is_the_windings_coil(self):
        kwargs = WINDINGS["layers"]
        a = coils.wire_coil(**kwargs, accuracy=1e-2, name="pack")
        b = coils.Winding(**kwargs).coil(accuracy=1e-2)
        np.testing.assert_array_equal(a.positions, b.positions)
        assert a.name == "pack"

    @pytest.mark.parametrize(
        "kwargs, match",
        [
            (dict(paths=polygon(8) + [0, 0, 0.001]), r"paths\[0\]: point 0 lies at z = 0.001 m, on the head's side"),
            (dict(paths=[polygon(8), polygon(3)[:2]]), r"paths\[1\] has 2 distinct points"),
            (dict(paths=np.repeat(polygon(4), 2, axis=0)), r"paths\[0\]: points 0 and 1 coincide"),
            (dict(paths=[]), "at least one path"),
            (dict(paths=polygon(8) * 1000), "looks like a coil written in millimetres"),
            (dict(paths=polygon(8), layers=2), "layer_spacing must be > 0"),
            (dict(paths=polygon(8), turns=0), "turns"),
            (dict(paths=[[0, 0, 0], [0.01, 0, np.nan], [0, 0.01, 0]]), "non-finite"),
        ],
    )
    def test_bad_windings(self, kwargs, match):
        with pytest.raises(ValueError, match=match):
            coils.Winding(**kwargs)

    @pytest.mark.parametrize(
        "kwargs, match",
        [
            (dict(accuracy=0), r"accuracy must lie in \(0, 1\)"),
            (dict(distance=-0.01), "distance must be > 0"),
            (dict(accuracy=1e-9, max_dipoles=2000), "needs more than 2000 dipoles"),
        ],
    )
    def test_bad_accuracy_requests(self, kwargs, match):
        with pytest.raises(ValueError, match=match):
            coils.Winding(polygon(16)).coil(**kwargs)

    def test_a_point_on_the_wire_is_refused(self):
        with pytest.raises(ValueError, match=r"points\[1\] lies on the wire"):
            coils.Winding(polygon(8)).dadt([[0, 0, 0.01], [0.035, 0, 0]], 1.0)
