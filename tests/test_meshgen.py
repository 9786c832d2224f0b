"""Mesh generators: structured boxes and the concentric-sphere head model."""

import numpy as np
import pytest

from coilfield.heads.boxes import box_mesh, element_tags
from coilfield.model.geometry import boundary_faces, faces_with_counts, tet_volumes


def canonical(cells):
    """Cells as sorted rows, rows in lexicographic order."""
    rows = np.sort(cells, axis=1)
    return rows[np.lexsort(rows.T[::-1])]


# --------------------------------------------------------------------------- box_mesh

BOX_CASES = [
    ((1, 1, 1), 1.0, (0.0, 0.0, 0.0)),
    ((3, 2, 4), 0.5, (-1.0, 2.0, 10.0)),
    ((2, 5, 1), (1.0, 0.25, 3.0), (0.0, 0.0, 0.0)),
]


@pytest.mark.parametrize("shape, spacing, origin", BOX_CASES)
def test_box_mesh_geometry(shape, spacing, origin):
    nodes, tets = box_mesh(shape, spacing, origin)
    nx, ny, nz = shape
    h = np.broadcast_to(np.asarray(spacing, float), (3,))
    assert nodes.dtype == np.float64 and tets.dtype == np.int32
    assert nodes.shape == ((nx + 1) * (ny + 1) * (nz + 1), 3)
    assert tets.shape == (6 * nx * ny * nz, 4)
    np.testing.assert_allclose(nodes.min(0), origin)
    np.testing.assert_allclose(nodes.max(0), np.asarray(origin) + np.asarray(shape) * h)
    # documented node numbering
    i, j, k = nx, 1 % (ny + 1), nz
    np.testing.assert_allclose(nodes[i + (nx + 1) * (j + (ny + 1) * k)], np.asarray(origin) + [i, j, k] * h)

    vol = tet_volumes(nodes, tets)
    assert np.all(vol > 0), "every tetrahedron is positively oriented and non-degenerate"
    np.testing.assert_allclose(vol, np.prod(h) / 6.0, rtol=1e-12)
    np.testing.assert_allclose(vol.sum(), np.prod(np.asarray(shape) * h), rtol=1e-12)
    assert np.array_equal(np.unique(tets), np.arange(len(nodes)))


@pytest.mark.parametrize("shape, spacing, origin", BOX_CASES)
def test_box_mesh_is_conforming(shape, spacing, origin):
    nodes, tets = box_mesh(shape, spacing, origin)
    faces, counts = faces_with_counts(tets)
    assert counts.max() <= 2
    nx, ny, nz = shape
    # exactly the two triangles per boundary square are unshared...
    assert np.sum(counts == 1) == 4 * (nx * ny + ny * nz + nx * nz)
    # ...and they lie on the box surface: all three nodes on one bounding plane
    lo, hi = nodes.min(0), nodes.max(0)
    p = nodes[faces[counts == 1]]
    on_plane = [(np.all(np.isclose(p[:, :, a], b), axis=1)) for a in range(3) for b in (lo[a], hi[a])]
    assert np.all(np.any(on_plane, axis=0))
    # Euler characteristic of a ball: V - E + F - T = 1
    edges = np.unique(np.sort(tets[:, [[0, 1], [0, 2], [0, 3], [1, 2], [1, 3], [2, 3]]].reshape(-1, 2), 1), axis=0)
    assert len(nodes) - len(edges) + len(faces) - len(tets) == 1


def test_boundary_faces_point_outward():
    nodes, tets = box_mesh((2, 3, 2), 1.5, (1.0, 1.0, 1.0))
    tri = boundary_faces(tets, nodes)
    assert tri.dtype == np.int32 and len(tri) == 4 * (6 + 6 + 4)
    p0, p1, p2 = (nodes[tri[:, i]] for i in range(3))
    normal = np.cross(p1 - p0, p2 - p0)
    centre = nodes.mean(0)
    assert np.all(np.einsum("ij,ij->i", normal, (p0 + p1 + p2) / 3 - centre) > 0)


def test_box_mesh_tags():
    nodes, tets, tags = box_mesh((4, 1, 1), 1.0, tag_fn=lambda c: np.where(c[:, 0] < 1.0, 1, 2))
    assert tags.dtype == np.int32
    cent = nodes[tets].mean(1)
    np.testing.assert_array_equal(tags, np.where(cent[:, 0] < 1.0, 1, 2))
    assert np.sum(tags == 1) == 6


@pytest.mark.parametrize(
    "fn, match",
    [
        (lambda c: np.ones(3, int), "one tag per"),
        (lambda c: np.full(len(c), 1.5), "non-integer"),
    ],
)
def test_element_tags_rejects_bad_callable(fn, match):
    nodes, tets = box_mesh((1, 1, 1))
    with pytest.raises(ValueError, match=match):
        element_tags(nodes, tets, fn)


@pytest.mark.parametrize(
    "kwargs, match",
    [
        ({"shape": (0, 1, 1)}, "shape"),
        ({"shape": (1, 1)}, "shape"),
        ({"shape": (1.5, 1, 1)}, "shape"),
        ({"shape": 3}, "shape"),
        ({"spacing_mm": -1.0}, "spacing_mm"),
        ({"spacing_mm": (1.0, 0.0, 1.0)}, "spacing_mm"),
        ({"origin": (0.0, np.nan, 0.0)}, "origin"),
        ({"shape": (2000, 2000, 2000)}, "int32"),
    ],
)
def test_box_mesh_bad_input(kwargs, match):
    with pytest.raises(ValueError, match=match):
        box_mesh(**kwargs)


# --------------------------------------------------------------------------- concentric spheres

RADII = (70.0, 75.0, 80.0, 85.0)
SIGMA = (0.33, 1.65, 0.01, 0.43)


@pytest.fixture(scope="module")
def spheres():
    pytest.importorskip("gmsh")
    from coilfield.heads.sphere import concentric_spheres

    return concentric_spheres(RADII, SIGMA, mesh_size_mm=20.0, center_mm=(1.0, -2.0, 3.0))


def test_spheres_tags_and_volumes(spheres):
    m = spheres
    assert m.nodes.dtype == np.float64 and m.tets.dtype == np.int32 and m.tags.dtype == np.int32
    assert sorted(set(m.tags.tolist())) == [1, 2, 3, 4]
    assert m.conductivity == dict(zip([1, 2, 3, 4], SIGMA))
    np.testing.assert_allclose(m.center, [1.0, -2.0, 3.0])
    assert np.all(np.abs(tet_volumes(m.nodes, m.tets)) > 0)
    exact = 4.0 / 3.0 * np.pi * np.diff(np.r_[0.0, RADII] ** 3)
    vol = m.volumes()
    got = np.array([vol[m.tags == k].sum() for k in (1, 2, 3, 4)])
    np.testing.assert_allclose(got, exact, rtol=0.05)
    np.testing.assert_allclose(got.sum(), exact.sum(), rtol=0.02)


def test_spheres_shells_are_where_their_tags_say(spheres):
    # every node of a tag-k tetrahedron lies between radii k-1 and k
    m = spheres
    r = np.linalg.norm(m.nodes - m.center, axis=1)
    inner = np.r_[0.0, RADII][m.tags - 1]
    outer = np.asarray(RADII)[m.tags - 1]
    rt = r[m.tets]
    assert np.all(rt >= inner[:, None] - 1e-6) and np.all(rt <= outer[:, None] + 1e-6)


def test_spheres_conforming_with_skin_on_outer_sphere(spheres):
    m = spheres
    faces, counts = faces_with_counts(m.tets)
    assert counts.max() == 2
    # the skin is exactly the boundary of the tet mesh, on the outer sphere, facing out
    np.testing.assert_array_equal(canonical(m.skin), canonical(boundary_faces(m.tets)))
    np.testing.assert_allclose(np.linalg.norm(m.nodes[m.skin] - m.center, axis=2), RADII[-1], rtol=1e-9)
    p0, p1, p2 = (m.nodes[m.skin[:, i]] for i in range(3))
    assert np.all(np.einsum("ij,ij->i", np.cross(p1 - p0, p2 - p0), p0 - m.center) > 0)
    # faces between different tissues lie on the interface spheres
    all_faces = np.sort(m.tets[:, [[1, 2, 3], [0, 2, 3], [0, 1, 3], [0, 1, 2]]].reshape(-1, 3), axis=1)
    face_tag = np.repeat(m.tags, 4)
    uniq, inv = np.unique(all_faces, axis=0, return_inverse=True)
    inv = inv.ravel()
    lo = np.full(len(uniq), 99)
    hi = np.zeros(len(uniq), int)
    np.minimum.at(lo, inv, face_tag)
    np.maximum.at(hi, inv, face_tag)
    between = lo != hi
    assert between.any()
    assert np.all(hi[between] - lo[between] == 1)
    rr = np.linalg.norm(m.nodes[uniq[between]] - m.center, axis=2)
    np.testing.assert_allclose(rr, np.asarray(RADII)[lo[between] - 1][:, None] * np.ones(3), rtol=1e-9)


def test_spheres_deterministic_and_session_safe():
    gmsh = pytest.importorskip("gmsh")
    from coilfield.heads.sphere import concentric_spheres

    a = concentric_spheres((40.0, 50.0), (0.3, 0.4), mesh_size_mm=25.0)
    gmsh.initialize(readConfigFiles=False, interruptible=False)
    try:
        gmsh.model.add("caller_model")
        b = concentric_spheres((40.0, 50.0), (0.3, 0.4), mesh_size_mm=25.0)
        assert gmsh.isInitialized() and gmsh.model.getCurrent() == "caller_model"
    finally:
        gmsh.finalize()
    np.testing.assert_array_equal(a.nodes, b.nodes)
    np.testing.assert_array_equal(a.tets, b.tets)
    np.testing.assert_array_equal(a.skin, b.skin)
    assert a.names == {1: "shell1", 2: "shell2"}


@pytest.mark.parametrize(
    "kwargs, match",
    [
        ({"radii_mm": (80.0, 70.0)}, "increasing"),
        ({"radii_mm": (-1.0, 70.0)}, "radii_mm"),
        ({"radii_mm": (70.0, 80.0), "conductivities": (0.3,)}, "conductivities"),
        ({"conductivities": (0.3, 1.6, 0.0, 0.4)}, "conductivities"),
        ({"mesh_size_mm": 0.0}, "mesh_size_mm"),
        ({"mesh_size_mm": 0.1}, "too fine"),
        ({"center_mm": (0.0, 1.0)}, "center_mm"),
        ({"names": ("a", "b")}, "names"),
    ],
)
def test_spheres_bad_input(kwargs, match):
    pytest.importorskip("gmsh")
    from coilfield.heads.sphere import concentric_spheres

    with pytest.raises(ValueError, match=match):
        concentric_spheres(**kwargs)
