"""Pictures of a field and of a placed coil: the exact section of a
tetrahedral mesh by a plane, the tissue boundaries in it, the faces turned
towards the coil, the colour scale's rule, the head's directions at the
pictures' edges, the view over many placements, and the PNG files with the
titles and colour limits they carry."""

import os

import numpy as np
import pytest
from matplotlib import colormaps
from matplotlib.image import imread
from scipy.spatial import ConvexHull

from coilfield.heads.boxes import box_mesh
from coilfield.model.geometry import boundary_faces
from coilfield.model.head import HeadModel
from coilfield.viz.plots import (
    COIL_FIGSIZE_IN,
    DPI,
    FIGSIZE_IN,
    CoilPictures,
    FieldPictures,
    direction_letters,
    overview_frame,
    plot_coil,
    plot_field,
    robust_max,
    section_boundaries,
    section_polygons,
    turned_towards,
)

BOX_SHAPE, BOX_SPACING = (4, 5, 3), (2.0, 1.5, 2.5)           # 8 x 7.5 x 7.5 mm
RADII = (70.0, 75.0, 80.0, 85.0)


@pytest.fixture(scope="module")
def box():
    return box_mesh(BOX_SHAPE, BOX_SPACING)


@pytest.fixture(scope="module")
def sphere():
    from coilfield.heads.sphere import concentric_spheres

    return concentric_spheres(mesh_size_mm=14)


def unit(v):
    v = np.asarray(v, dtype=np.float64)
    return v / np.linalg.norm(v)


def plane_basis(normal):
    """Two unit vectors spanning the plane normal to ``normal``."""
    n = unit(normal)
    a = unit(np.cross(n, [1.0, 0.0, 0.0] if abs(n[0]) < 0.9 else [0.0, 1.0, 0.0]))
    return np.column_stack([a, np.cross(n, a)])


def shoelace(polygons2d):
    x, y = polygons2d[..., 0], polygons2d[..., 1]
    return 0.5 * (x * np.roll(y, -1, axis=1) - np.roll(x, -1, axis=1) * y).sum(axis=1)


def box_section_area(lo, hi, origin, normal):
    """Area of the plane's section through the box [lo, hi], from the convex hull
    of the points where the plane crosses the box's 12 edges."""
    corners = np.array([[(lo, hi)[(i >> a) & 1][a] for a in range(3)] for i in range(8)])
    d = (corners - origin) @ unit(normal)
    points = [(d[j] * corners[i] - d[i] * corners[j]) / (d[j] - d[i])
              for i in range(8) for j in range(8)
              if bin(i ^ j).count("1") == 1 and d[i] > 0 >= d[j]] + list(corners[d == 0])
    return ConvexHull((np.array(points) - origin) @ plane_basis(normal)).volume


# A generic plane, a plane through a layer of nodes (faces lie in it) and a
# diagonal plane through node columns (edges lie in it).
PLANES = {
    "oblique": ((3.1, 4.2, 3.3), (0.3, -0.5, 0.8)),
    "node layer": ((4.0, 0.0, 0.0), (1.0, 0.0, 0.0)),
    "diagonal": ((2.0, 1.5, 0.0), (1.5, -2.0, 0.0)),
}


@pytest.mark.parametrize("origin, normal", PLANES.values(), ids=PLANES.keys())
def test_section_polygons_tile_the_section_of_a_box(box, origin, normal):
    nodes, tets = box
    cut = section_polygons(nodes, tets, origin, normal)
    n = unit(normal)

    d = (nodes - origin) @ n
    straddles = (d[tets] > 0).any(axis=1) & (d[tets] <= 0).any(axis=1)
    np.testing.assert_array_equal(cut.tets, np.nonzero(straddles)[0])
    # every vertex on the plane and inside (or on) its tetrahedron
    np.testing.assert_allclose((cut.polygons - origin) @ n, 0.0, atol=1e-12)
    corners = nodes[tets[cut.tets]]                                    # (k, 4, 3)
    edges = (corners[:, 1:] - corners[:, :1]).transpose(0, 2, 1)       # (k, 3, 3)
    lam = np.linalg.solve(edges, (cut.polygons - corners[:, :1]).transpose(0, 2, 1))     # (k, 3, 4)
    bary = np.concatenate([1.0 - lam.sum(axis=1, keepdims=True), lam], axis=1)
    assert bary.min() > -1e-12
    # the vertices go round the polygon: no bow-ties
    flat = (cut.polygons - origin) @ plane_basis(n)
    area = np.abs(shoelace(flat))
    hull = np.array([ConvexHull(p, qhull_options="QJ").volume if a > 1e-9 else 0.0 for p, a in zip(flat, area)])
    np.testing.assert_allclose(area, hull, rtol=1e-6, atol=1e-9)
    # together the polygons fill the box's section exactly once
    lo, hi = nodes.min(axis=0), nodes.max(axis=0)
    np.testing.assert_allclose(area.sum(), box_section_area(lo, hi, np.asarray(origin), n), rtol=1e-12)


def test_section_of_sphere_shells_and_their_boundaries(sphere):
    centre = np.zeros(3)
    cut = section_polygons(sphere.nodes, sphere.tets, centre, (0.2, 1.0, -0.3))
    area = np.abs(shoelace((cut.polygons - centre) @ plane_basis((0.2, 1.0, -0.3))))
    tag = sphere.tags[cut.tets]
    disc = np.pi * np.square(RADII)
    shells = np.diff(disc, prepend=0.0)
    got = np.array([area[tag == t].sum() for t in range(1, 5)])
    np.testing.assert_allclose(got, shells, rtol=0.04)             # facets inside the round spheres

    segments = section_boundaries(cut, sphere.tags)
    radius = np.linalg.norm(segments, axis=2)                           # (s, 2)
    nearest = np.abs(radius[..., None] - np.array(RADII)).argmin(axis=2)
    assert np.all(nearest[:, 0] == nearest[:, 1])
    assert np.all(np.abs(radius - np.take(RADII, nearest)) < 1.5)
    length = np.linalg.norm(segments[:, 1] - segments[:, 0], axis=1)
    circles = np.array([length[nearest[:, 0] == i].sum() for i in range(4)])
    np.testing.assert_allclose(circles, 2 * np.pi * np.array(RADII), rtol=0.02)


@pytest.mark.parametrize("z", [1.3, 2.0], ids=["between nodes", "on a node layer"])
def test_section_boundaries_of_two_tissues_in_a_box(z):
    nodes, tets, tags = box_mesh((4, 4, 4), 1.0, tag_fn=lambda c: np.where(c[:, 0] < 2, 1, 2))
    cut = section_polygons(nodes, tets, (0.0, 0.0, z), (0.0, 0.0, 1.0))
    segments = section_boundaries(cut, tags)
    length = np.linalg.norm(segments[:, 1] - segments[:, 0], axis=1)
    np.testing.assert_allclose(length.sum(), 4 * 4 + 4)               # outline and the line x = 2
    on_outline = np.isclose(segments[..., :2], 0).any(axis=(1, 2)) | np.isclose(segments[..., :2], 4).any(axis=(1, 2))
    np.testing.assert_allclose(segments[~on_outline][..., 0], 2.0)
    np.testing.assert_allclose(segments[..., 2], z)


@pytest.mark.parametrize("direction", [(0.0, 0.0, 1.0), (0.4, -0.7, 0.3)])
def test_turned_towards_selects_the_faces_facing_the_viewer(box, direction):
    nodes, tets = box
    faces, owner = boundary_faces(tets, nodes, return_owner=True)
    assert all(set(f) <= set(t) for f, t in zip(faces, tets[owner]))
    facing = turned_towards(nodes, faces, direction)
    centre = nodes[faces].mean(axis=1)
    lo, hi = nodes.min(axis=0), nodes.max(axis=0)
    d = np.asarray(direction)
    # the box side a face lies on and that side's outward normal
    seen = np.zeros(len(faces), bool)
    for axis in range(3):
        seen |= np.isclose(centre[:, axis], lo[axis]) & (d[axis] > 0)
        seen |= np.isclose(centre[:, axis], hi[axis]) & (d[axis] < 0)
    np.testing.assert_array_equal(facing, seen)


def brainy_head():
    nodes, tets, tags = box_mesh((3, 3, 3), 10.0, tag_fn=lambda c: 1 + (c[:, 0] > 10) + (c[:, 0] > 20))
    return HeadModel(nodes, tets, tags, names={1: "Scalp", 2: "Grey_Matter", 3: "wm"})


def volume_percentile(values, volumes, q=0.999):
    order = np.argsort(values, kind="stable")
    below = np.cumsum(volumes[order]) / volumes.sum()
    return values[order][np.searchsorted(below, q)]


def test_robust_max_is_the_largest_volume_percentile_of_a_brain_tissue(sphere):
    e = np.linspace(1.0, 2.0, len(sphere.tets))
    e[np.flatnonzero(sphere.tags == 1)[7]] = 1e6                        # one hot element in the brain
    e[sphere.tags == 4] = 50.0                                          # the scalp next to the coil
    vol = sphere.volumes()
    brain = sphere.tags == 1
    assert robust_max(sphere, e) == volume_percentile(e[brain], vol[brain]) < 2.0
    assert robust_max(sphere, np.zeros(len(sphere.tets))) == 1.0

    head = brainy_head()
    e = np.random.default_rng(3).uniform(0.0, 1.0, len(head.tets)) * head.tags
    vol = head.volumes()
    per_tag = {t: volume_percentile(e[head.tags == t], vol[head.tags == t]) for t in (1, 2, 3)}
    assert robust_max(head, e) == max(per_tag[2], per_tag[3]) == per_tag[3]     # grey and white matter
    assert robust_max(head, e, tissue="scalp") == per_tag[1]
    # masked tetrahedra are left out
    assert robust_max(head, np.ma.masked_array(e, mask=head.tags == 3)) == per_tag[2]
    assert FieldPictures(head).robust_max(e) == per_tag[3]


@pytest.mark.parametrize("direction, letters", [
    ((1, 0, 0), "R"), ((-1, 0, 0), "L"), ((0, 1, 0), "A"), ((0, -1, 0), "P"), ((0, 0, 1), "S"), ((0, 0, -1), "I"),
    ((0, 2, 1), "AS"),               # 27 degrees above anterior
    ((0, 1, 0.3), "A"),              # 17 degrees: too little to name
    ((-1, -1, 0.9), "LP"),           # the two largest, in the axes' order when equal
    ((0, -0.2, -3), "I"),
])
def test_direction_letters(direction, letters):
    assert direction_letters(direction) == letters


def frame(origin, y, z):
    """The 4x4 coil frame with axis z and handle axis y (made normal to z; x = y x z)."""
    z = unit(z)
    y = unit(np.asarray(y, dtype=np.float64) - (np.dot(y, z)) * z)
    T = np.eye(4)
    T[:3, :3] = np.column_stack([np.cross(y, z), y, z])
    T[:3, 3] = origin
    return T


@pytest.fixture(scope="module")
def vertex(sphere):
    """The coil on top of the head, its handle pointing anterior."""
    from coilfield.solve.placement import Scalp

    return Scalp(sphere).place([(0.0, 0.0, 95.0)], angles_deg=[0.0], distance=5.0).transforms[0]


def centre_text(T):
    return "({:.1f}, {:.1f}, {:.1f}) mm".format(*T[:3, 3])


def png_text(path):
    from PIL import Image

    with Image.open(path) as image:
        return dict(image.text)


def test_field_pictures_carry_their_scale_title_and_orientation(sphere, vertex, tmp_path):
    from coilfield.model.coils import figure8_coil

    centre = sphere.nodes[sphere.tets].mean(axis=1)
    e = 80.0 * np.exp(-np.linalg.norm(centre - vertex[:3, 3], axis=1) / 25.0)
    paths = tmp_path / "section.png", tmp_path / "surface.png"
    drawn = plot_field(sphere, e, vertex, *paths, title="|E|, placement 7", coil=figure8_coil())
    assert drawn.clim == (0.0, robust_max(sphere, e)) and drawn.clim[1] < e.max()
    assert sorted(os.listdir(tmp_path)) == ["section.png", "surface.png"]
    # seen from above, the handle pointing anterior: the section is sagittal, the surface seen from above
    assert drawn.orientation == {"section": {"right": "A", "left": "P", "top": "S", "bottom": "I"},
                                 "surface": {"right": "A", "left": "P", "top": "L", "bottom": "R"}}
    viridis = colormaps["viridis"]
    for view, path in zip(("section", "surface"), paths):
        title = drawn.titles[view]
        assert title.startswith("|E|, placement 7\n") and f"the coil centre {centre_text(vertex)}" in title
        text = png_text(path)
        assert text["Title"] == title.replace("\n", "; ")
        assert [float(v) for v in text["Colour limits"].split()] == list(drawn.clim)
        image = imread(path)
        assert image.shape == (round(FIGSIZE_IN[1] * DPI), round(FIGSIZE_IN[0] * DPI), 4)
        rgb = image[..., :3].reshape(-1, 3)
        assert len(np.unique(rgb, axis=0)) > 100
        for end in (0.0, 1.0):                                          # both ends of the colour bar
            assert np.abs(rgb - viridis(end)[:3]).max(axis=1).min() < 0.02

    # a scale given is the scale drawn
    drawn = FieldPictures(sphere).write(e, vertex, *paths, clim=(0.5, 3.0))
    assert drawn.clim == (0.5, 3.0)
    assert all(png_text(p)["Colour limits"] == "0.5 3.0" for p in paths)


def test_masked_values_are_drawn_grey(sphere, vertex, tmp_path):
    e = np.ma.masked_array(np.ones(len(sphere.tets)), mask=sphere.tags != 1)      # only the brain has values
    path = tmp_path / "section.png"
    drawn = FieldPictures(sphere).write(e, vertex, path, tmp_path / "surface.png")
    assert drawn.clim == (0.0, 1.0)
    rgb = imread(path)[..., :3].reshape(-1, 3)
    assert np.abs(rgb - 0.7).max(axis=1).min() < 0.01                  # the colour of no value


def test_overview_is_seen_from_the_mean_placement(sphere, tmp_path):
    top = [frame((x, y, 90.0), (0, 1, 0), (-0.1 * x, -0.1 * y, -9.0)) for x, y in ((-20, 0), (20, 10), (0, -40))]
    T = overview_frame(top)
    np.testing.assert_allclose(T[:3, 3], np.mean([t[:3, 3] for t in top], axis=0))
    np.testing.assert_allclose(T[:3, 2], unit(np.mean([t[:3, 2] for t in top], axis=0)))
    np.testing.assert_allclose(T[:3, :3].T @ T[:3, :3], np.eye(3), atol=1e-12)
    assert np.linalg.det(T[:3, :3]) > 0
    assert T[:3, 0] @ (0, 1, 0) > 0.99                                  # anterior up in the surface picture
    # placements all round the head are seen from above; placements behind it from behind, superior up
    around = [frame(95 * np.array(d), (0, 0, 1), -np.array(d)) for d in ((1, 0, 0), (-1, 0, 0), (0, 1, 0), (0, -1, 0))]
    np.testing.assert_allclose(overview_frame(around)[:3, :3], [[0, 1, 0], [1, 0, 0], [0, 0, -1]], atol=1e-12)
    behind = [frame((0, -95, 0), (1, 0, 0), (0, 1, 0))]
    np.testing.assert_allclose(overview_frame(behind)[:3, :3], [[0, 1, 0], [0, 0, 1], [1, 0, 0]], atol=1e-12)

    paths = tmp_path / "section.png", tmp_path / "surface.png"
    drawn = FieldPictures(sphere).write_overview(np.ones(len(sphere.tets)), top, *paths, title="mean |E|")
    assert f"the mean coil centre {centre_text(T)}" in drawn.titles["surface"]
    assert drawn.orientation["surface"] == {"right": "R", "left": "L", "top": "A", "bottom": "P"}
    assert drawn.orientation["section"] == {"right": "R", "left": "L", "top": "S", "bottom": "I"}


@pytest.mark.parametrize("centre, view, head_letters, section_letters", [
    ((0.0, 0.0, 95.0), "above", "RLAP", "LRSI"),
    ((-95.0, 0.0, 0.0), "the left", "PASI", "ISLR"),
])
def test_coil_picture_shows_the_head_from_the_coil_side(sphere, tmp_path, centre, view, head_letters,
                                                         section_letters):
    from coilfield.model.coils import figure8_coil
    from coilfield.solve.placement import Scalp

    T = Scalp(sphere).place([centre], angles_deg=[0.0], distance=5.0).transforms[0]   # handle anterior
    path = tmp_path / "coil.png"
    drawn = plot_coil(sphere, figure8_coil(), T, path, title="coil of placement 3")
    assert drawn.clim is None and drawn.titles["head"] == f"head seen from {view}"
    assert drawn.titles["figure"] == f"coil of placement 3\ncoil centre {centre_text(T)}, handle towards A"
    edges = ("right", "left", "top", "bottom")
    assert drawn.orientation == {"head": dict(zip(edges, head_letters)), "section": dict(zip(edges, section_letters))}
    assert png_text(path)["Title"] == drawn.titles["figure"].replace("\n", "; ")
    assert imread(path).shape == (round(COIL_FIGSIZE_IN[1] * DPI), round(COIL_FIGSIZE_IN[0] * DPI), 4)


def test_bad_input_is_refused(sphere, vertex, tmp_path):
    from coilfield.model.coils import figure8_coil

    pictures = FieldPictures(sphere)
    e = np.ones(len(sphere.tets))
    paths = tmp_path / "a.png", tmp_path / "b.png"
    away = np.eye(4)
    away[:3, 3] = 200.0                                                 # planes through (200, 200, 200) miss the head
    cases = [
        (e[:-1], vertex, {}, r"one entry per tetrahedron"),
        (np.where(np.arange(len(e)) == 3, np.nan, e), vertex, {}, "non-finite"),
        (e, vertex[:3], {}, "4x4"),
        (e, 2 * vertex, {}, "last row"),
        (e, vertex, {"clim": (1.0, 1.0)}, "lower limit must be below its upper limit"),
        (e, vertex, {"clim": (0.0, np.inf)}, "upper limit must be finite"),
        (e, vertex, {"clim": 2.0}, r"clim must be a pair \(lo, hi\)"),
        (e, away, {}, "misses the head model"),
    ]
    for values, transform, options, message in cases:
        with pytest.raises(ValueError, match=message):
            pictures.write(values, transform, *paths, **options)
    for coil, transform, message in [((0, 0, 0), vertex, "coil must be a Coil"), (figure8_coil(), away, "misses")]:
        with pytest.raises(ValueError, match=message):
            plot_coil(sphere, coil, transform, paths[0])
    assert os.listdir(tmp_path) == []
    for make in (FieldPictures, CoilPictures):
        with pytest.raises(ValueError, match="head must be a HeadModel"):
            make((sphere.nodes, sphere.tets))
