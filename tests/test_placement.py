"""Coil placement on the scalp of a head model: the skin surface and its
orientation, the frames from handle points and angles, the degenerate flag
and the units of the placed coils."""

import numpy as np
import pytest

from coilfield.coils import Coil, figure8_coil
from coilfield.meshgen import HeadModel, boundary_faces, box_mesh, sphere_surface
from coilfield.placement import ANGLE_ZERO, Scalp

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


@pytest.mark.parametrize(
    "distance, match",
    [
        (10.0, None),
        (0.0, "dipole .* lies .* mm (inside|outside) the scalp; every dipole must be at least 1 mm outside"),
    ],
)
def test_simulation_refuses_coils_on_or_inside_the_scalp(box_scalp, distance, match):
    from coilfield.pipeline import Simulation

    head = box_head().with_conductivity({1: 0.3})
    sim = Simulation(head)
    coils = Scalp(head).place([(5.0, 5.0, HALF)], distance=distance).coils(figure8_coil())
    if match is None:
        sim.scalp.check_outside(coils)
        return
    with pytest.raises(ValueError, match="placement 0: " + match):
        sim.run(coils)


def test_a_coil_inside_the_head_is_refused():
    head = box_head()
    coil = figure8_coil()
    inside = Coil(0.3 * coil.positions + [0.0, 0.0, 0.035], coil.moments)  # 5 mm below the top face, in metres
    with pytest.raises(ValueError, match=r"placement 3: dipole \d+ of the coil lies [\d.]+ mm inside the scalp"):
        Scalp(head).check_outside([inside], first=3)
