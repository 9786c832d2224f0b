"""Coil placement on the scalp of a head model: the skin surface and its
orientation, the frames from handle points and angles, the degenerate flag
and the units of the placed coils."""

import warnings

import numpy as np
import pytest

from coilfield.heads.boxes import box_mesh, sphere_surface
from coilfield.io.positions import read_positions
from coilfield.model.coils import Coil, figure8_coil
from coilfield.model.geometry import boundary_faces
from coilfield.model.head import HeadModel
from coilfield.solve import placement
from coilfield.solve.placement import ANGLE_ZERO, Scalp

pytest.importorskip("coilfield._solver_ext")

HALF = 40.0  # the box spans [-40, 40]^3 mm: its face centres lie three rings from an edge


def box_head(skin=None, cavity=False):
    """An 8 x 8 x 8-cell box of 80 mm, optionally without its central 2 x 2 x 2
    cells (an unmeshed cavity)."""
    nodes, tets = box_mesh((8, 8, 8), 10.0, (-HALF, -HALF, -HALF))
    if cavity:
        centroids = nodes[tets].mean(axis=1)
        tets = tets[np.abs(centroids).max(axis=1) > 10.0 - 1e-9]
    if skin is None:
        skin = np.zeros((0, 3), np.int32)
    return HeadModel(nodes, tets, np.ones(len(tets), np.int32), skin=skin)


def facet_normals(head, tris):
    p = head.nodes[tris]
    return np.cross(p[:, 1] - p[:, 0], p[:, 2] - p[:, 0])


def points_outward(head, tris):
    """Each facet normal points away from the box centre."""
    return np.einsum("ij,ij->i", facet_normals(head, tris), head.nodes[tris].mean(axis=1)) > 0


@pytest.fixture(scope="module")
def box_scalp():
    return Scalp(box_head())


def test_outer_boundary_leaves_out_cavity_walls():
    head = box_head(cavity=True)
    scalp = Scalp(head)
    assert len(boundary_faces(head.tets)) == 6 * 128 + 6 * 8  # the outer faces and the cavity's
    assert len(scalp) == 6 * 128
    assert points_outward(head, scalp.triangles).all()
    assert (np.abs(head.nodes[scalp.triangles]).max(axis=(1, 2)) == HALF).all()


def test_skin_triangles_are_turned_outward():
    skin = boundary_faces(box_head().tets)
    rng = np.random.default_rng(2)
    flip = rng.random(len(skin)) < 0.5
    skin[flip] = skin[flip][:, ::-1]
    head = box_head(skin=skin)
    scalp = Scalp(head)
    assert points_outward(head, scalp.triangles).all()
    # The same triangles, in the same order.
    np.testing.assert_array_equal(np.sort(scalp.triangles, axis=1), np.sort(skin, axis=1))


@pytest.mark.parametrize(
    "skin, match",
    [
        ([[0, 1, 2]], "is not a face of any tetrahedron"),
        (None, "lies inside the mesh"),
    ],
)
def test_skin_that_does_not_bound_the_mesh_is_refused(skin, match):
    nodes, tets = box_mesh((8, 8, 8), 10.0, (-HALF, -HALF, -HALF))
    if skin is None:
        centroids = nodes[tets].mean(axis=1)
        inner = tets[np.argmin(np.linalg.norm(centroids, axis=1))]
        skin = [inner[:3]]
    with pytest.raises(ValueError, match=match):
        Scalp(HeadModel(nodes, tets, np.ones(len(tets), np.int32), skin=skin))


def test_normals_are_unit_and_outward(box_scalp):
    n = box_scalp.normals
    np.testing.assert_allclose(np.linalg.norm(n, axis=1), 1.0, atol=1e-15)
    assert (np.einsum("ij,ij->i", n, facet_normals(box_head(), box_scalp.triangles)) > 0).all()


TOP = np.array([1.0, 2.0, HALF])  # on the top face, normal +z


@pytest.mark.parametrize(
    "kwargs, y",
    [
        ({}, ANGLE_ZERO),
        ({"angles_deg": 90.0}, (-1.0, 0.0, 0.0)),  # counter-clockwise seen from above
        ({"angles_deg": [-90.0]}, (1.0, 0.0, 0.0)),
        ({"angles_deg": 180.0}, (0.0, -1.0, 0.0)),
        ({"handles": TOP + [3.0, 0.0, 9.0]}, (1.0, 0.0, 0.0)),  # the height above the scalp drops out
    ],
)
def test_handle_from_angles_and_points(box_scalp, kwargs, y):
    placement = box_scalp.place(TOP + [0.0, 0.0, 30.0], distance=4.0, **kwargs)
    T = placement.transforms[0]
    np.testing.assert_allclose(T[:3, 1], y, atol=1e-12)
    np.testing.assert_allclose(T[:3, 2], [0.0, 0.0, -1.0], atol=1e-12)
    np.testing.assert_allclose(T[:3, 3], TOP + [0.0, 0.0, 4.0], atol=1e-12)  # mm, as the head model
    np.testing.assert_array_equal(T[3], [0.0, 0.0, 0.0, 1.0])
    assert not placement.degenerate.any()


def test_placed_coils_are_in_metres(box_scalp):
    coil = figure8_coil()
    placement = box_scalp.place([TOP + [0.0, 0.0, 30.0], TOP + [5.0, -3.0, 1.0]], distance=[4.0, 0.0])
    for T, placed in zip(placement.transforms, placement.coils(coil)):
        np.testing.assert_allclose(placed.positions, coil.positions @ T[:3, :3].T + T[:3, 3] * 1e-3, atol=1e-15)
        np.testing.assert_allclose(placed.moments, coil.moments @ T[:3, :3].T, atol=1e-15)


FRONT = np.array([0.0, HALF, 10.0])  # a vertex on the front face, normal +y: ANGLE_ZERO along the normal


@pytest.mark.parametrize("kwargs", [{}, {"handles": FRONT + [0.0, 7.0, 0.0]}, {"handles": FRONT}])
def test_undefined_handle_is_flagged_and_named(box_scalp, kwargs):
    centres = [TOP + [0.0, 0.0, 5.0], FRONT + [0.0, 5.0, 0.0]]
    if "handles" in kwargs:
        kwargs = {"handles": [TOP + [1.0, 0.0, 0.0], kwargs["handles"]]}
    with pytest.warns(RuntimeWarning, match=r"placements \[1\]"):
        placement = box_scalp.place(centres, **kwargs)
    np.testing.assert_array_equal(placement.degenerate, [False, True])
    R = placement.transforms[1, :3, :3]
    np.testing.assert_allclose(R.T @ R, np.eye(3), atol=1e-12)
    np.testing.assert_allclose(R[:, 2], [0.0, -1.0, 0.0], atol=1e-12)


@pytest.mark.parametrize(
    "args, kwargs, match",
    [
        (([1.0, 2.0],), {}, r"centers must have shape \(n, 3\)"),
        ((np.zeros((0, 3)),), {}, "centers is empty"),
        (([np.nan, 0.0, 0.0],), {}, "centers contains non-finite values"),
        ((TOP,), {"distance": -1.0}, "distance must be >= 0"),
        ((TOP,), {"distance": [1.0, 2.0]}, r"distance must be a scalar or have shape \(1,\)"),
        ((TOP,), {"distance": "far"}, "distance must be a number"),
        ((TOP,), {"angles_deg": np.inf}, "angles_deg contains non-finite values"),
        ((TOP,), {"handles": [TOP, TOP]}, r"handles must have shape \(1, 3\)"),
        ((TOP,), {"handles": TOP, "angles_deg": 0.0}, "handles or angles_deg, not both"),
    ],
)
def test_place_refuses_bad_input(box_scalp, args, kwargs, match):
    with pytest.raises(ValueError, match=match):
        box_scalp.place(*args, **kwargs)


def test_bad_head_and_coil_are_refused(box_scalp):
    with pytest.raises(ValueError, match="head must be a HeadModel"):
        Scalp("head.msh")
    with pytest.raises(ValueError, match="coil must be a Coil"):
        box_scalp.place(TOP).coils("figure8")
    assert isinstance(box_scalp.place(TOP).coils(Coil([[0.0, 0.0, 0.0]], [[0.0, 0.0, 1.0]]))[0], Coil)


def test_scalp_from_a_surface_alone():
    nodes, tris = sphere_surface(800, radius_mm=85.0, center=(1.0, 2.0, 3.0))
    scalp = Scalp.from_surface(nodes, tris)
    radial = nodes[tris].mean(axis=1) - [1.0, 2.0, 3.0]
    assert (np.einsum("ij,ij->i", scalp.normals, radial) > 0.99 * np.linalg.norm(radial, axis=1)).all()
    T = scalp.place([1.0, 2.0, 200.0], angles_deg=30.0, distance=5.0).transforms[0]
    n = -T[:3, 2]
    r = np.array(ANGLE_ZERO) - n[1] * n
    r /= np.linalg.norm(r)
    np.testing.assert_allclose(T[:3, 1], np.sqrt(0.75) * r + 0.5 * np.cross(n, r), atol=1e-12)
    assert n[2] > 0.99  # near the top
    assert abs(np.linalg.norm(T[:3, 3] - [1.0, 2.0, 3.0]) - 90.0) < 0.5


@pytest.mark.parametrize(
    "triangles, match",
    [
        (np.zeros((0, 3), np.int32), "triangles is empty"),
        (np.zeros((2, 4), np.int32), r"triangles must be an integer \(k, 3\) array"),
        (np.full((1, 3), 0.5), r"triangles must be an integer \(k, 3\) array"),
        ([[0, 1, 9]], r"triangles reference nodes outside 0..2"),
        ([[2, 2, 2]], r"skin triangle 0 \[2, 2, 2\] has no normal"),
    ],
)
def test_scalp_from_a_surface_refuses_bad_triangles(triangles, match):
    with pytest.raises(ValueError, match=match):
        Scalp.from_surface(np.eye(3), triangles)


# ---- coils outside the scalp ----------------------------------------------------------


def test_clearance_is_the_signed_distance_from_the_scalp():
    nodes, tris = sphere_surface(4000, radius_mm=80.0)
    scalp = Scalp.from_surface(nodes, tris)
    rng = np.random.default_rng(2)
    directions = rng.standard_normal((200, 3))
    directions /= np.linalg.norm(directions, axis=1)[:, None]
    radii = rng.choice([20.0, 75.0, 79.0, 81.0, 85.0, 140.0], size=200)
    d = scalp.clearance(radii[:, None] * directions)
    # the facets lie within the sphere by at most their sagitta (about 0.1 mm here)
    np.testing.assert_allclose(d, radii - 80.0, atol=0.15)


def test_clearance_has_the_same_bits_however_the_points_are_grouped(monkeypatch):
    # Points searched together share a candidate set: a superset of each
    # point's own, which must not change the closest triangle or its ties.
    nodes, tris = sphere_surface(4000, radius_mm=80.0)
    scalp = Scalp.from_surface(nodes, tris)
    points = np.random.default_rng(3).uniform(-120.0, 120.0, (300, 3))
    results = []
    for cell_mm in (5.0, 50.0, 1e6):
        monkeypatch.setattr(placement, "CLEARANCE_CELL_MM", cell_mm)
        results.append(scalp.clearance(points))
    for d in results[1:]:
        np.testing.assert_array_equal(d, results[0])


def test_clearance_is_the_distance_where_the_smoothed_normal_tilts(box_scalp):
    # Near the box's edges the smoothed normals lean towards the next face, so
    # the distance must come from the closest point, the normal only giving
    # the sign.
    rng = np.random.default_rng(5)
    points = rng.uniform(-35.0, 35.0, (300, 3))
    points[:, 2] = rng.choice([-1.0, 1.0], 300) * (HALF + rng.uniform(-20.0, 30.0, 300))
    inside = np.abs(points).max(axis=1) <= HALF
    outside = np.linalg.norm(np.maximum(np.abs(points) - HALF, 0.0), axis=1)
    expected = np.where(inside, np.abs(points).max(axis=1) - HALF, outside)
    np.testing.assert_allclose(box_scalp.clearance(points), expected, rtol=0, atol=1e-9)


@pytest.mark.parametrize(
    "distance, match",
    [
        (10.0, None),
        (0.0, "dipole .* lies .* mm (inside|outside) the scalp; every dipole must be at least 1 mm outside"),
    ],
)
def test_simulation_refuses_coils_on_or_inside_the_scalp(box_scalp, distance, match):
    from coilfield.solve.simulation import Simulation

    head = box_head().with_conductivity({1: 0.3})
    sim = Simulation(head)
    coils = Scalp(head).place([(5.0, 5.0, HALF)], distance=distance).coils(figure8_coil())
    if match is None:
        sim.scalp.check_outside(coils)
        return
    with pytest.raises(ValueError, match="placement 0: " + match):
        sim.run(coils)


def test_check_outside_refuses_what_is_no_coil(box_scalp):
    with pytest.raises(ValueError, match=r"coils\[1\] must be a Coil, got str"):
        box_scalp.check_outside(box_scalp.place(TOP, distance=10.0).coils(figure8_coil()) + ["figure8"])


def test_a_coil_inside_the_head_is_refused():
    head = box_head()
    coil = figure8_coil()
    inside = Coil(0.3 * coil.positions + [0.0, 0.0, 0.035], coil.moments)  # 5 mm below the top face, in metres
    with pytest.raises(ValueError, match=r"placement 3: dipole \d+ of the coil lies [\d.]+ mm inside the scalp"):
        Scalp(head).check_outside([inside], first=3)


# ---- positions files ------------------------------------------------------------------


@pytest.mark.parametrize(
    "data, centers",
    [
        (b"x, y, z, angle\n1, 2, 3, 45\n", [[1, 2, 3]]),
        (b"\xef\xbb\xbf1, 2, 3, 45\n4, 5, 6, 0\n", [[1, 2, 3], [4, 5, 6]]),       # a byte-order mark
        (b"\xef\xbb\xbfx y z angle\r\n1 2 3 45\r\n", [[1, 2, 3]]),
    ],
    ids=["header", "bom", "bom-header"],
)
def test_positions_keep_every_row(tmp_path, data, centers):
    path = tmp_path / "positions.csv"
    path.write_bytes(data)
    np.testing.assert_array_equal(read_positions(path).centers, centers)


@pytest.mark.parametrize(
    "data, match",
    [
        (b"1, 2, 9o, 45\n4, 5, 6, 0\n", r"line 1: not a number in '1, 2, 9o, 45'"),   # a typo, not column names
        (b"x, y, z, angle\nx, y, z, angle\n1, 2, 3, 4\n", "line 2: not a number"),
        (b"0, 0, 95, 0\n\xff\xfe 1, 2, 3, 4\n", "not a text file of positions"),
    ],
    ids=["typo-in-first-row", "two-headers", "not-utf8"],
)
def test_positions_refused_by_file_and_line(tmp_path, data, match):
    path = tmp_path / "positions.csv"
    path.write_bytes(data)
    with pytest.raises(ValueError, match=match) as exc:
        read_positions(path)
    assert str(path) in str(exc.value)


@pytest.mark.parametrize(
    "row", ["0,0,95,,20", "0, 0, 95, 0,", ",0,0,95,0", "0 0 95 , ,0 20"],
    ids=["inner", "trailing", "leading", "blank-between-commas"])
def test_an_empty_field_is_refused_with_its_line(tmp_path, row):
    # Dropping the empty field would shift the columns after it: angle 20 and the default distance.
    path = tmp_path / "positions.csv"
    path.write_text(f"x, y, z, angle, distance\n0, 0, 95, 0, 20\n{row}\n")
    with pytest.raises(ValueError, match=f"line 3: an empty field in '{row}'"):
        read_positions(path)


def test_positions_in_metres_are_read_in_millimetres(tmp_path):
    (tmp_path / "mm.csv").write_text("0, 10, 95, 5, 12, 96, 7.5\n")
    (tmp_path / "m.csv").write_text("0, 0.010, 0.095, 0.005, 0.012, 0.096, 0.0075\n")
    (tmp_path / "angle.csv").write_text("0, 0.010, 0.095, 30, 0.0075\n")
    mm, m = read_positions(tmp_path / "mm.csv"), read_positions(tmp_path / "m.csv", units="m")
    for name in ("centers", "handles", "distances"):
        np.testing.assert_allclose(getattr(m, name), getattr(mm, name), rtol=1e-15)
    angle = read_positions(tmp_path / "angle.csv", units="m")
    assert angle.angles_deg.tolist() == [30.0] and angle.distances.tolist() == [7.5]
    with pytest.raises(ValueError, match="units must be one of"):
        read_positions(tmp_path / "mm.csv", units="km")


@pytest.fixture(scope="module")
def sphere_scalp():
    nodes, tris = sphere_surface(3000, radius_mm=85.0)
    return Scalp.from_surface(nodes, tris)


def place_rows(tmp_path, sphere_scalp, text, **kwargs):
    path = tmp_path / "positions.csv"
    path.write_text(text)
    return read_positions(path).place(sphere_scalp, **kwargs)


@pytest.mark.parametrize(
    "rows, match",
    [
        ("0, 0, 95, 0\n0, 0.006, 0.094, 0\n", r"line 2: the centre \(0, 0.006, 0.094\) mm lies 84.\d+ mm inside"),
        ("0, 0, 95, 0\n0, 0, 35, 0\n", r"line 2: the centre \(0, 0, 35\) mm lies 49.9\d* mm inside"),
        ("0, 0, 95, 0\n0, 0, 385, 0\n", r"line 2: the centre \(0, 0, 385\) mm lies 300(\.\d+)? mm outside"),
        ("0, 0, 95, 0\n0, 0, 95, 0, \n", r"line 2: an empty field"),
        ("0, 0, 95, 0, 10\n0, 0, 95, 0, -5\n", r"line 2: a coil distance of -5 mm from the scalp; it must be "
                                               "from 0 to 30 mm"),
        ("0, 0, 95, 0, 10\n0, 0, 95, 0, 45\n", r"line 2: a coil distance of 45 mm"),
        # a coil file given as the positions: dipoles in metres around the origin
        ("# x y z mx my mz\n0.0363 0.0005 0 0 0 4e-05\n", r"line 2: the centre .* lies 8\d.\d+ mm inside"),
    ],
    ids=["metres-on-a-mm-mesh", "50-mm-inside", "300-mm-away", "empty-field", "negative-distance",
         "distance-above-limit", "coil-file"],
)
def test_positions_that_cannot_be_meant_are_refused_by_row(tmp_path, sphere_scalp, rows, match):
    with pytest.raises(ValueError, match=match) as exc:
        place_rows(tmp_path, sphere_scalp, rows, distance=5.0)
    assert str(tmp_path / "positions.csv") in str(exc.value)


def test_the_distance_limit_is_an_option(tmp_path, sphere_scalp):
    rows = "0, 0, 110, 0\n0, 0, 60, 0\n"  # 25 mm outside, 25 mm inside
    assert len(place_rows(tmp_path, sphere_scalp, rows, distance=5.0)) == 2
    with pytest.raises(ValueError, match=r"line 1: .* 25.\d+ mm outside the scalp, farther than the limit of 20 mm"):
        place_rows(tmp_path, sphere_scalp, rows, distance=5.0, max_distance=20.0)


def tilted(q, n, degrees, length):
    """A handle point ``length`` mm from q, ``degrees`` from the normal n, towards +x."""
    t = np.array([1.0, 0.0, 0.0]) - n[0] * n
    t /= np.linalg.norm(t)
    a = np.radians(degrees)
    return q + length * (np.cos(a) * n + np.sin(a) * t)


@pytest.mark.parametrize(
    "where, handle, degenerate",
    [
        ("top", lambda q, n: q, True),                               # the handle at the scalp point
        ("top", lambda q, n: np.array([3.0, 4.0, 95.0]), True),      # at the requested centre
        ("top", lambda q, n: q + 100.0 * n, True),                   # straight above it
        ("top", lambda q, n: tilted(q, n, 3.0, 100.0), True),        # 3 deg off the normal, 5.2 mm along
        ("top", lambda q, n: tilted(q, n, 30.0, 0.8), True),         # 0.4 mm along the scalp
        ("top", lambda q, n: tilted(q, n, 7.0, 100.0), False),
        ("top", lambda q, n: tilted(q, n, 80.0, 2.0), False),
        ("front", None, True),                                       # angle 0 is +y, the normal there
        ("top", None, False),
    ],
    ids=["at-scalp-point", "at-centre", "above", "3-deg", "0.4-mm", "7-deg", "2-mm", "angle-along-normal", "angle"],
)
def test_a_handle_that_defines_no_direction_is_flagged_or_refused(tmp_path, sphere_scalp, where, handle,
                                                                   degenerate):
    centre = {"top": [3.0, 4.0, 95.0], "front": [0.0, 95.0, 2.0]}[where]
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")  # the frame at the centre, whatever its handle
        frame = sphere_scalp.place([centre]).transforms[0]
    q, n = frame[:3, 3], -frame[:3, 2]
    h = None if handle is None else handle(q, n)
    kwargs = {"angles_deg": 0.0} if h is None else {"handles": [h]}
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        placement = sphere_scalp.place([centre], distance=5.0, **kwargs)
    assert placement.degenerate.tolist() == [degenerate]
    assert any("does not define the handle axis" in str(w.message) for w in caught) == degenerate
    if h is None:  # angle 0 is also the default
        with warnings.catch_warnings():
            warnings.simplefilter("ignore")
            assert sphere_scalp.place([centre], distance=5.0).degenerate.tolist() == [degenerate]
    # a positions file refuses it, with its line
    row = ", ".join(repr(float(x)) for x in [*centre, *(h if h is not None else [0.0])])
    path = tmp_path / "positions.csv"
    path.write_text(f"# centre, handle\n{row}\n")
    if degenerate:
        with pytest.raises(ValueError, match="line 2: .* so it does not define the handle direction"):
            read_positions(path).place(sphere_scalp, 5.0)
    else:
        np.testing.assert_array_equal(read_positions(path).place(sphere_scalp, 5.0).transforms,
                                      placement.transforms)


def test_placed_coils_are_placed_when_asked_for(box_scalp):
    placement = box_scalp.place([TOP, (5.0, 0.0, HALF), (0.0, 5.0, HALF)], distance=10.0)
    coil = figure8_coil()
    placed = placement.coils(coil)
    expect = [coil.placed(T, translation_unit="mm") for T in placement.transforms]
    assert len(placed) == 3
    for got, want in zip([placed[0], *placed[1:], placed[-1]], [*expect, expect[-1]]):
        np.testing.assert_array_equal(got.positions, want.positions)
        np.testing.assert_array_equal(got.moments, want.moments)
    assert [c.positions[0, 0] for c in placed] == [c.positions[0, 0] for c in expect]
    with pytest.raises(IndexError):
        placed[3]
