"""Nested closed surfaces to a head model: reading the surface formats, the
checks that refuse a surface before gmsh sees it, meshing, and a field
solved on the result."""

import dataclasses

import numpy as np
import pytest

pytest.importorskip("gmsh")

from coilfield.cli import EXIT_BAD_INPUT  # noqa: E402
from coilfield.heads.boxes import sphere_surface  # noqa: E402
from coilfield.heads.surfaces import Surface, check_surfaces, mesh_surfaces, read_surface  # noqa: E402
from coilfield.io.msh import gmsh_model, read_msh  # noqa: E402

from cli import command  # noqa: E402

RADII = {"scalp": 85.0, "skull": 80.0, "csf": 75.0, "brain": 70.0}


def icosphere(radius, level=2):
    """A closed sphere surface with about as many nodes as an icosahedron
    subdivided ``level`` times."""
    return sphere_surface(10 * 4**level + 2, radius)


def write_stl(path, nodes, tris):
    with open(path, "w") as fh:
        fh.write("solid s\n")
        for a, b, c in nodes[tris]:
            n = np.cross(b - a, c - a)
            fh.write(f"facet normal {n[0]} {n[1]} {n[2]}\nouter loop\n")
            fh.writelines(f"vertex {p[0]:.17g} {p[1]:.17g} {p[2]:.17g}\n" for p in (a, b, c))
            fh.write("endloop\nendfacet\n")
        fh.write("endsolid s\n")


def write_off(path, nodes, tris):
    with open(path, "w") as fh:
        fh.write(f"OFF\n{len(nodes)} {len(tris)} 0\n")
        fh.writelines(f"{x:.17g} {y:.17g} {z:.17g}\n" for x, y, z in nodes)
        fh.writelines(f"3 {a} {b} {c}\n" for a, b, c in tris)


def write_gmsh(path, nodes, tris):
    with gmsh_model("surface_test") as gmsh:
        gmsh.model.addDiscreteEntity(2, 1)
        gmsh.model.mesh.addNodes(2, 1, np.arange(1, len(nodes) + 1), nodes.ravel())
        gmsh.model.mesh.addElementsByType(1, 2, [], (tris + 1).ravel())
        gmsh.write(str(path))


def write_freesurfer(path, nodes, tris):
    pytest.importorskip("nibabel").freesurfer.write_geometry(str(path), nodes, tris)


@pytest.mark.parametrize("writer, suffix, units", [
    (write_stl, ".stl", "mm"), (write_stl, ".stl", "m"), (write_off, ".off", "mm"), (write_gmsh, ".msh", "mm"),
    (write_freesurfer, ".surf", "mm")], ids=["stl", "stl-metres", "off", "msh", "freesurfer"])
def test_every_format_reads_the_same_surface(tmp_path, writer, suffix, units):
    nodes, tris = icosphere(85.0)
    path = tmp_path / f"scalp{suffix}"
    writer(path, nodes / (1000.0 if units == "m" else 1.0), tris)
    s = read_surface(path, "scalp", units=units)
    # The same surface up to the numbering of its nodes.
    assert len(s.nodes) == len(nodes) and len(s.triangles) == len(tris)
    key = lambda x, t: np.sort(x[t].reshape(len(t), -1), axis=0)  # noqa: E731
    np.testing.assert_allclose(key(s.nodes, s.triangles), key(nodes, tris), atol=1e-5)  # FreeSurfer: float32
    assert s.enclosed_volume() == pytest.approx(Surface("x", nodes, tris).enclosed_volume(), rel=1e-6)


@pytest.fixture(scope="module")
def sphere_files(tmp_path_factory):
    d = tmp_path_factory.mktemp("surfaces")
    for name, r in RADII.items():
        write_stl(d / f"{name}.stl", *icosphere(r, level=3))
    return d


def test_mesh_command_builds_a_head_that_solves(sphere_files, tmp_path, capsys):
    """Four nested polyhedral spheres meshed by the command line: the tissues
    carry the surfaces' names, fill exactly the volumes between the
    surfaces, and the field of a coil over them agrees with the closed-form
    field of the concentric-sphere conductor."""
    pytest.importorskip("coilfield._solver_ext")
    import coilfield as cf
    from coilfield.studies.sphere_reference import sphere_reference

    out = tmp_path / "head.msh"
    code, printed = command(capsys, "mesh", *[x for n in RADII for x in ("--surface", f"{n}={sphere_files / n}.stl")],
                        "--out", out)
    assert code == 0, printed.err
    assert "lengths in mm" in printed.out and "brain (tag 1" in printed.out
    head = read_msh(out)
    assert head.names == {1: "brain", 2: "csf", 3: "skull", 4: "scalp"}
    enclosed = [read_surface(sphere_files / f"{n}.stl", n).enclosed_volume() for n in RADII]
    layers = np.diff(enclosed[::-1], prepend=0.0)
    vol = head.volumes()
    np.testing.assert_allclose([vol[head.tags == t].sum() for t in (1, 2, 3, 4)], layers, rtol=1e-9)

    head = dataclasses.replace(head, center=np.zeros(3))
    sim = cf.Simulation(head)
    coils = sim.scalp.place([[0.0, 20.0, 95.0]], distance=10.0).coils(cf.figure8_coil())
    res = sim.run(coils).placements[0]
    assert res.converged
    # The surfaces are polyhedra of 7-9 mm edges, so the closed form of true
    # spheres is a reference to discretisation accuracy (about 0.12 for the
    # built-in sphere model at 12 mm).
    assert sphere_reference(head, coils[0], sim.didt).error(res.e) < 0.2


def test_size_remeshes_and_refines_near_the_brain():
    surfaces = [Surface(n, *icosphere(r, level=2)) for n, r in RADII.items()]
    coarse = mesh_surfaces(surfaces, size=10.0)
    fine = mesh_surfaces(surfaces, size=10.0, inner_size=5.0)
    for head in (coarse, fine):
        vol = head.volumes()
        assert vol[head.tags == 1].sum() == pytest.approx(surfaces[-1].enclosed_volume(), rel=0.02)
    brain_edge = [np.cbrt(6 * np.median(h.volumes()[h.tags == 1]) * 2**0.5) for h in (coarse, fine)]
    assert brain_edge[1] < 0.75 * brain_edge[0]
    assert np.array_equal(np.unique(fine.tags), [1, 2, 3, 4])


def _faulty(name, nodes, tris):
    """The sphere surface of ``name`` with the fault it is parametrised with."""
    return {
        "open": (nodes, tris[1:]),
        "self-intersecting": (np.where(np.arange(len(nodes))[:, None] == 0, -1.3 * nodes, nodes), tris),
        "crossing": (nodes + [10.0, 0.0, 0.0], tris),
        "inward": (nodes, tris[:, ::-1]),
        "one-flipped": (nodes, np.vstack([tris[:1, ::-1], tris[1:]])),
        "two-parts": (np.vstack([nodes, nodes * 0.5]), np.vstack([tris, tris + len(nodes)])),
        "metres": (nodes / 1000.0, tris),
        "outside": (nodes + [300.0, 0.0, 0.0], tris),
    }


@pytest.mark.parametrize("fault, surface, message", [
    ("open", "skull", "surface 'skull' ({f}) is not closed: 3 edges border a single triangle, e.g. the edge from ("),
    ("self-intersecting", "csf", "surface 'csf' ({f}) intersects itself at ("),
    ("crossing", "skull", "surface 'skull' ({f}) crosses surface 'scalp' ("),
    ("inward", "brain", "surface 'brain' ({f}): its triangles face inwards"),
    ("one-flipped", "scalp", "surface 'scalp' ({f}) is not consistently oriented: the triangles on either side of "
                             "the edge from ("),
    ("two-parts", "brain", "surface 'brain' ({f}) has 2 separate parts"),
    ("metres", "csf", "surface 'csf' ({f}) is 0.149 mm across, too small for a head: coordinates in metres? Give "
                      "the unit: --units m"),
    ("outside", "brain", "surface 'brain' ({f}) lies outside surface 'scalp' ({s}) (its node at ("),
])
def test_surface_faults_are_refused_with_where(tmp_path, capsys, fault, surface, message):
    """Each fault is one error line naming the surface (exit status 2),
    never a gmsh failure."""
    files = {}
    for name, r in RADII.items():
        nodes, tris = icosphere(r, level=2)
        if name == surface:
            nodes, tris = _faulty(name, nodes, tris)[fault]
        files[name] = tmp_path / f"{name}.off"
        write_off(files[name], nodes, tris)
    code, printed = command(capsys, "mesh", *[x for n in RADII for x in ("--surface", f"{n}={files[n]}")],
                        "--out", tmp_path / "head.msh")
    assert code == EXIT_BAD_INPUT
    assert "Traceback" not in printed.err
    errors = [line for line in printed.err.splitlines() if "error:" in line]
    expected = message.format(f=files[surface], s=files["scalp"])
    assert len(errors) == 1 and expected in errors[0], printed.err
    assert not (tmp_path / "head.msh").exists()


def test_spikes_and_folds_are_intersections():
    """The cases a broad phase of nearby triangles misses most easily: long
    thin triangles through the far side of a coarse sphere, and two
    neighbours folded flat onto each other; a clean pair of coarse spheres
    passes."""
    nodes, tris = icosphere(80.0, level=1)
    spike = nodes.copy()
    spike[0] *= -1.2  # through the far side
    with pytest.raises(ValueError, match="intersects itself"):
        check_surfaces([Surface("scalp", spike, tris)])
    # Fold: a node moved across its triangle's edge a-b onto the middle of
    # the neighbour on the other side.
    a, b, c = tris[0]
    other = next(t for t in tris[1:] if {a, b} <= set(t.tolist()))
    d = next(n for n in other if n not in (a, b))
    folded = nodes.copy()
    folded[c] = (nodes[a] + nodes[b] + nodes[d]) / 3.0
    with pytest.raises(ValueError, match="folds back onto itself|intersects itself"):
        check_surfaces([Surface("scalp", folded, tris)])
    check_surfaces([Surface("scalp", nodes, tris), Surface("brain", nodes * 0.9, tris)])
