"""Closed surfaces in any arrangement: the containment tree worked out from
the surfaces themselves (side by side, one inside another, in any order),
the tissues it gives, its printout, and the pairs of surfaces it refuses."""

import re

import numpy as np
import pytest
from scipy.sparse import coo_matrix
from scipy.sparse.csgraph import connected_components
from scipy.spatial.transform import Rotation

pytest.importorskip("gmsh")

from coilfield.cli import EXIT_BAD_INPUT  # noqa: E402
from coilfield.heads.boxes import sphere_surface  # noqa: E402
from coilfield.heads.surfaces import Surface, containment_tree, mesh_surfaces, surface_gap  # noqa: E402
from coilfield.io.msh import read_msh  # noqa: E402
from coilfield.model.checks import check_geometry  # noqa: E402
from test_surfaces import write_off  # noqa: E402

from cli import command  # noqa: E402


def ellipsoid(name, axes, centre=(0.0, 0.0, 0.0), n=642, source="", mirror=False):
    """A closed polyhedral ellipsoid of ``n`` nodes with its semi-axes
    ``axes`` along x, y, z, a node exactly at the end of its +x axis (-x
    when ``mirror``)."""
    unit, tris = sphere_surface(n, 1.0)
    rotation, _ = Rotation.align_vectors([[1.0, 0.0, 0.0]], unit[:1])
    unit = rotation.apply(unit)
    unit[0] = [1.0, 0.0, 0.0]
    if mirror:
        unit, tris = unit * [-1.0, 1.0, 1.0], tris[:, ::-1]
    return Surface(name, unit * axes + np.asarray(centre, dtype=float), tris, source=source)


def analytic(axes):
    return 4.0 / 3.0 * np.pi * np.prod(axes)


# Arrangements as (name, semi-axes, centre, index of the surface directly
# around it), and the tissues they make, by tag.
HEMISPHERES = [("scalp", (90, 100, 80), (0, 0, 0), None), ("csf", (75, 85, 65), (0, 0, 0), 0),
               ("brain", (30, 60, 45), (-35, 0, 0), 1), ("brain", (30, 60, 45), (35, 0, 0), 1)]
VENTRICLES = [("grey", (70, 80, 60), (0, 0, 0), None), ("white", (55, 65, 45), (0, 0, 0), 0),
              ("csf", (8, 20, 10), (-12, 0, 5), 1), ("csf", (8, 20, 10), (12, 0, 5), 1)]
CHAIN = [("scalp", (85, 85, 85), (0, 0, 0), None), ("skull", (80, 80, 80), (0, 0, 0), 0),
         ("csf", (75, 75, 75), (0, 0, 0), 1), ("brain", (70, 70, 70), (0, 0, 0), 2)]
ARRANGEMENTS = {
    "hemispheres": (HEMISPHERES, {1: "brain", 2: "csf", 3: "scalp"}),
    "ventricles": (VENTRICLES, {1: "csf", 2: "white", 3: "grey"}),
    "chain": (CHAIN, {1: "brain", 2: "csf", 3: "skull", 4: "scalp"}),
}


def build(arrangement, n=642):
    return [ellipsoid(name, axes, centre, n=n, source=f"{name}{k}.off")
            for k, (name, axes, centre, _) in enumerate(arrangement)]


def parts(tets):
    """How many pieces the tetrahedra make (connected through their nodes)."""
    used, tets = np.unique(tets, return_inverse=True)
    tets = tets.reshape(-1, 4)
    e = np.concatenate([tets[:, [0, k]] for k in (1, 2, 3)])
    n = len(used)
    return connected_components(coo_matrix((np.ones(len(e)), (e[:, 0], e[:, 1])), shape=(n, n)), directed=False)[0]


@pytest.mark.parametrize("case", list(ARRANGEMENTS))
def test_arrangements_mesh_into_their_tissues(case):
    """Each tissue fills exactly the inside of its surfaces less the surfaces
    directly within them (the polyhedra's own volumes), within a few per cent
    of the ellipsoids' volumes; two surfaces of one name side by side make
    one tissue of two pieces; the mesh passes the mesh checks and its skin is
    the outermost surface."""
    arrangement, names = ARRANGEMENTS[case]
    surfaces = build(arrangement)
    head = mesh_surfaces(surfaces)
    check_geometry(head)
    assert head.names == names
    vol = head.volumes()
    for tag, name in names.items():
        mine = [k for k, a in enumerate(arrangement) if a[0] == name]
        within = [k for k, a in enumerate(arrangement) if a[3] in mine]
        polyhedra = sum(surfaces[k].enclosed_volume() for k in mine) - sum(surfaces[k].enclosed_volume()
                                                                          for k in within)
        ellipsoids = sum(analytic(arrangement[k][1]) for k in mine) - sum(analytic(arrangement[k][1])
                                                                          for k in within)
        assert vol[head.tags == tag].sum() == pytest.approx(polyhedra, rel=1e-9), name
        assert vol[head.tags == tag].sum() == pytest.approx(ellipsoids, rel=0.03), name
    # Side-by-side surfaces of one name are one tissue of two pieces.
    if case != "chain":
        assert parts(head.tets[head.tags == 1]) == 2
    assert head.skin.max() < len(head.nodes) and len(head.skin) == len(surfaces[0].triangles)


@pytest.mark.parametrize("case, size", [("hemispheres", None), ("ventricles", None), ("hemispheres", 14.0)])
def test_the_order_given_does_not_change_the_mesh(case, size):
    arrangement, _ = ARRANGEMENTS[case]
    surfaces = build(arrangement, n=162)
    first = mesh_surfaces(surfaces, size=size)
    for seed in (1, 2):
        shuffled = [surfaces[k] for k in np.random.default_rng(seed).permutation(len(surfaces))]
        again = mesh_surfaces(shuffled, size=size)
        assert again.names == first.names
        for what in ("nodes", "tets", "tags", "skin"):
            assert np.array_equal(getattr(again, what), getattr(first, what)), what
    # The tree the command line prints meshes as the surfaces do.
    again = mesh_surfaces(containment_tree(shuffled), size=size)
    assert all(np.array_equal(getattr(again, what), getattr(first, what)) for what in ("nodes", "tets", "tags"))


# The module's example: csf around the brain and in the ventricles of the
# left hemisphere, grey matter in two pieces.
TWO_CSFS = [("scalp", (95, 105, 85), (0, 0, 0), None), ("skull", (90, 100, 80), (0, 0, 0), 0),
            ("csf", (80, 90, 70), (0, 0, 0), 1), ("grey", (30, 60, 45), (-35, 0, 0), 2),
            ("white", (22, 45, 33), (-35, 0, 0), 3), ("csf", (8, 20, 10), (-35, 0, 0), 4),
            ("grey", (30, 60, 45), (35, 0, 0), 2)]
LEFT_RIGHT = [a if k < 2 else (("left", "right")[k - 2],) + a[1:] for k, a in enumerate(HEMISPHERES)]


@pytest.mark.parametrize("arrangement, order, tags", [
    (LEFT_RIGHT, [0, 1, 2, 3], {"left": 1, "right": 2, "csf": 3, "scalp": 4}),
    (LEFT_RIGHT, [3, 2, 1, 0], {"right": 1, "left": 2, "csf": 3, "scalp": 4}),
    (LEFT_RIGHT, [2, 0, 3, 1], {"left": 1, "right": 2, "csf": 3, "scalp": 4}),
    (TWO_CSFS, [0, 1, 2, 3, 4, 5, 6], {"csf": 1, "white": 2, "grey": 3, "skull": 4, "scalp": 5}),
    (TWO_CSFS, [6, 5, 4, 3, 2, 1, 0], {"csf": 1, "white": 2, "grey": 3, "skull": 4, "scalp": 5}),
], ids=["left-first", "right-first", "shuffled", "two-csfs", "two-csfs-reversed"])
def test_tissues_are_tagged_by_depth_then_in_the_order_given(arrangement, order, tags):
    """A tissue is as deep as its deepest surface; tissues of equal depth
    take their tags in the order their names come."""
    surfaces = build(arrangement, n=162)
    tree = containment_tree([surfaces[k] for k in order])
    assert {v: k for k, v in tree.names.items()} == tags
    # The surface directly around each, as the arrangement has it.
    around = [tree.parent[order.index(k)] for k in range(len(order))]
    assert [None if p < 0 else order[p] for p in around] == [a[3] for a in arrangement]


def test_the_tree_prints_as_the_command_line_shows_it():
    scalp, csf, lh, rh = build(HEMISPHERES, n=162)
    skull = ellipsoid("skull", (85, 95, 75), n=162)
    tree = containment_tree([(lh.name, (lh.nodes, lh.triangles)), csf, rh, skull, scalp])
    assert str(tree) == "\n".join([
        "scalp",
        "└─ skull",
        "   └─ csf",
        "      ├─ brain (surface 1)",
        "      └─ brain (brain3.off)",
    ])
    ventricles = build(VENTRICLES, n=162)
    ventricles[2:] = [Surface(s.name, s.nodes, s.triangles, f"{side}/ventricle.stl")
                      for s, side in zip(ventricles[2:], ("left", "right"))]
    assert tree.lines("ascii")[-2:] == ["      |- brain (surface 1)", "      `- brain (brain3.off)"]
    assert containment_tree(ventricles[::-1]).lines("utf-8") == [
        "grey", "└─ white", "   ├─ csf (right/ventricle.stl)", "   └─ csf (left/ventricle.stl)"]


def test_inner_size_refines_every_deepest_surface():
    surfaces = build(HEMISPHERES, n=162)
    coarse, fine = (mesh_surfaces(surfaces, size=12.0, inner_size=s) for s in (None, 6.0))
    for head in (coarse, fine):
        check_geometry(head)
    for centre in (-35.0, 35.0):  # each hemisphere
        edge = []
        for head in (coarse, fine):
            brain = head.tags == 1
            side = np.sign(head.nodes[head.tets[:, 0], 0]) == np.sign(centre)
            edge.append(np.cbrt(6 * np.median(head.volumes()[brain & side]) * 2**0.5))
        assert edge[1] < 0.75 * edge[0]


def point_in(message):
    found = re.search(r"\((-?[\d.]+), (-?[\d.]+), (-?[\d.]+)\) mm", message)
    assert found, message
    return np.array([float(x) for x in found.groups()])


def mean_edge(s):
    c = s.corners()
    return np.linalg.norm(c - np.roll(c, 1, axis=1), axis=2).mean()


def side_by_side(gap, n=162):
    """Two hemispheres whose nodes at the ends of their x axes are ``gap``
    apart, either side of the origin (overlapping when ``gap`` < 0)."""
    lh = ellipsoid("brain", (30, 60, 45), (-30 - gap / 2, 0, 0), n=n, source="lh.stl")
    rh = ellipsoid("brain", (30, 60, 45), (30 + gap / 2, 0, 0), n=n, source="rh.stl", mirror=True)
    return lh, rh


def test_surface_gap_is_the_closest_approach():
    lh, rh = side_by_side(0.25)
    gap, where = surface_gap(lh, rh)
    assert gap == pytest.approx(0.25, abs=1e-9)
    np.testing.assert_allclose(where, [0.0, 0.0, 0.0], atol=1e-9)
    assert surface_gap(lh, rh, within=0.2) == (np.inf, None)


@pytest.mark.parametrize("fraction, refused", [(0.0, True), (0.5, True), (0.95, True), (1.05, False), (2.0, False)])
def test_surfaces_closer_than_a_tenth_of_an_edge_touch(fraction, refused):
    """The touching rule: a gap below 0.1 of the finer surface's mean edge
    length is refused, at the point of closest approach, with how far to
    move them."""
    lh, rh = side_by_side(1.0)
    tol = 0.1 * min(mean_edge(lh), mean_edge(rh))
    gap = fraction * tol
    scalp = ellipsoid("scalp", (80, 90, 70), n=162)
    lh, rh = side_by_side(gap)
    if not refused:
        assert containment_tree([scalp, lh, rh]).parent == (-1, 0, 0)
        return
    with pytest.raises(ValueError) as error:
        containment_tree([scalp, lh, rh])
    message = str(error.value)
    assert message.startswith("surface 'brain' (rh.stl) touches surface 'brain' (lh.stl) near (")
    assert f"they are {gap:.3g} mm apart, less than {tol:.3g} mm (0.1 of the finer surface's mean edge length); " \
           f"move them apart by at least {tol - gap:.3g} mm or merge them into one surface" in message
    np.testing.assert_allclose(point_in(message), [0.0, 0.0, 0.0], atol=0.05)


def ellipsoid_level(p, axes, centre):
    """How far (mm, roughly) ``p`` is from the ellipsoid's surface."""
    return abs(np.linalg.norm((p - np.asarray(centre)) / axes) - 1.0) * min(axes)


CROSSING = {
    "hemispheres overlap": [HEMISPHERES[0], HEMISPHERES[1], ("brain", (30, 60, 45), (-20, 0, 0), 1),
                            ("brain", (30, 60, 45), (20, 0, 0), 1)],
    "ventricle through the white matter": VENTRICLES[:2] + [("csf", (8, 20, 10), (-50, 0, 5), 1)],
    "csf through the scalp": [HEMISPHERES[0], ("csf", (75, 85, 65), (0, 0, 20), 0)],
}


@pytest.mark.parametrize("case, smaller, larger", [
    ("hemispheres overlap", 3, 2), ("ventricle through the white matter", 2, 1), ("csf through the scalp", 1, 0)])
def test_crossing_surfaces_are_refused_where_they_cross(case, smaller, larger):
    """Partly overlapping surfaces: one error naming both, the smaller
    first, and a point on both, whatever the order given."""
    arrangement = CROSSING[case]
    surfaces = build(arrangement, n=162)
    for order in (slice(None), slice(None, None, -1)):
        with pytest.raises(ValueError) as error:
            containment_tree(surfaces[order])
        message = str(error.value)
        assert message.startswith(f"{surfaces[smaller].label} crosses {surfaces[larger].label} near ("), message
        assert message.endswith("move them apart or merge them into one surface")
        p = point_in(message)
        for k in (smaller, larger):
            assert ellipsoid_level(p, *arrangement[k][1:3]) < 2.0, (p, k)


@pytest.mark.parametrize("case, message", [
    ("a surface twice", "surface 'brain': the same surface is given twice (first as surface 'brain' (lh.stl), at ("),
    ("a file twice", "surface 'brain' ({lh}): the file {lh} is given twice (first as surface 'brain' ({lh}), at ("),
    ("a file twice by two names", "surface 'cortex' ({lh}): the file {lh} is given twice (first as surface 'brain' "
                                  "({lh}), at ("),
    ("the same name inside", "surface 'csf' (rh.stl) lies directly inside surface 'csf' (csf.stl) (at ("),
    ("two outermost", "surface 'scalp' (far.stl) lies outside surface 'scalp' (scalp.stl) (its node at ("),
    ("outside in a corner", "surface 'eye' (eye.stl) lies outside surface 'scalp' (scalp.stl) (its node at ("),
])
def test_arrangements_that_cannot_be_a_head_are_refused(tmp_path, capsys, case, message):
    """One ValueError naming the surface and where; through the command
    line, one error line, exit status 2 and no file."""
    scalp = ellipsoid("scalp", (90, 100, 80), n=162, source="scalp.stl")
    csf = ellipsoid("csf", (75, 85, 65), n=162, source="csf.stl")
    lh, rh = side_by_side(10.0)
    lh_file = tmp_path / "lh.off"
    write_off(lh_file, lh.nodes, lh.triangles)
    surfaces = {
        "a surface twice": [scalp, csf, lh, Surface("brain", lh.nodes, lh.triangles)],
        "a file twice": [scalp, csf, ("brain", lh_file), ("brain", lh_file)],
        "a file twice by two names": [scalp, csf, ("brain", lh_file), ("cortex", lh_file)],
        "the same name inside": [scalp, csf, lh, Surface("csf", rh.nodes, rh.triangles, "rh.stl")],
        "two outermost": [scalp, csf, Surface("scalp", scalp.nodes + [400, 0, 0], scalp.triangles, "far.stl")],
        # Inside the box around the scalp, outside the scalp.
        "outside in a corner": [scalp, csf, ellipsoid("eye", (5, 5, 5), (72, 80, 64), n=42, source="eye.stl")],
    }[case]
    with pytest.raises(ValueError) as error:
        containment_tree(surfaces)
    assert str(error.value).startswith(message.format(lh=lh_file)), str(error.value)
    point_in(str(error.value))

    files = []
    for k, s in enumerate(surfaces):
        if isinstance(s, Surface):
            write_off(tmp_path / f"{k}.off", s.nodes, s.triangles)
            s = (s.name, tmp_path / f"{k}.off")
        files.append(s)
    code, printed = command(capsys, "mesh", *[x for name, path in files for x in ("--surface", f"{name}={path}")],
                            "--out", tmp_path / "head.msh")
    assert code == EXIT_BAD_INPUT and "Traceback" not in printed.err
    errors = [line for line in printed.err.splitlines() if "error:" in line]
    # The command reads every surface from a file: the same refusal, naming the files.
    what = re.search(r"given twice|lies directly inside|lies outside", message).group()
    assert len(errors) == 1 and what in errors[0] and str(tmp_path) in errors[0], printed.err
    assert not (tmp_path / "head.msh").exists()


def test_hemispheres_given_by_name_twice_mesh_as_one_tissue(tmp_path, capsys):
    """``--surface brain=lh --surface brain=rh``, the innermost first: one
    tissue, one tag, two pieces, written and read back."""
    files = []
    for k, s in enumerate(build(HEMISPHERES, n=162)[::-1]):
        files.append((s.name, tmp_path / f"{k}.off"))
        write_off(files[-1][1], s.nodes, s.triangles)
    code, printed = command(capsys, "mesh", *[x for name, path in files for x in ("--surface", f"{name}={path}")],
                            "--out", tmp_path / "head.msh")
    assert code == 0, printed.err
    # the containment tree is printed first: the scalp at the root, both hemispheres under the csf
    tree = printed.out.splitlines()[:4]
    assert tree[0].startswith("scalp") and tree[1].lstrip("|`-└─├│ ").startswith("csf"), printed.out
    assert all(line.lstrip("|`-└─├│ ").startswith("brain") for line in tree[2:]), printed.out
    head = read_msh(tmp_path / "head.msh")
    assert head.names == {1: "brain", 2: "csf", 3: "scalp"}
    assert parts(head.tets[head.tags == 1]) == 2
