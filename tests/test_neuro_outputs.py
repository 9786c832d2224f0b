"""The fields where neuroimagers look: a run's |E| and E at a reference
image's voxel centres (NIfTI) and |E|, E . n and the tangential part at
surface vertices (GIfTI), read back with nibabel and held to the run's own
field at the points, located independently by the point rule of --points;
the vectorised locator held to that rule; every bad input refused with one
line."""

import contextlib
import io
import json

import numpy as np
import pytest

nib = pytest.importorskip("nibabel")

from coilfield.heads.boxes import box_mesh, sphere_surface  # noqa: E402
from coilfield.io.neuro import (  # noqa: E402
    NeuroWriter,
    SurfaceSampler,
    read_reference,
    read_surface,
    vertex_normals,
)
from coilfield.model.head import HeadModel  # noqa: E402
from coilfield.model.locate import ElementLocator  # noqa: E402

from cli import command  # noqa: E402
from numpy_reference import locate_points  # noqa: E402

POSITIONS = "0, 0, 95, 0, 10\n45, 0, 80, 30, 10\n"
SHAPE = (9, 8, 7)


def oblique_flipped_affine(voxel_mm=22.0):
    """Voxel axes turned 20 degrees about (1, 2, 3), the first axis flipped
    (as radiological storage has it), the grid centred near the head's."""
    axis = np.array([1.0, 2.0, 3.0]) / np.sqrt(14.0)
    t = np.deg2rad(20.0)
    K = np.array([[0, -axis[2], axis[1]], [axis[2], 0, -axis[0]], [-axis[1], axis[0], 0]])
    R = np.eye(3) + np.sin(t) * K + (1 - np.cos(t)) * K @ K
    A = np.eye(4)
    A[:3, :3] = R @ np.diag([-voxel_mm, voxel_mm, voxel_mm])
    A[:3, 3] = -A[:3, :3] @ ((np.array(SHAPE) - 1) / 2.0) + [3.0, -2.0, 1.0]
    return A


def save_image(path, shape, affine):
    img = nib.Nifti1Image(np.zeros(shape, np.float32), affine)
    nib.save(img, path)
    return path


def save_gifti_surface(path, vertices, triangles):
    img = nib.gifti.GiftiImage(darrays=[
        nib.gifti.GiftiDataArray(np.asarray(vertices, np.float32), intent="NIFTI_INTENT_POINTSET",
                                 datatype="NIFTI_TYPE_FLOAT32"),
        nib.gifti.GiftiDataArray(np.asarray(triangles, np.int32), intent="NIFTI_INTENT_TRIANGLE",
                                 datatype="NIFTI_TYPE_INT32")])
    nib.save(img, path)
    return path


def fs_volume_info(cras):
    return {"head": np.array([2, 0, 20], dtype=np.int32), "valid": "1  # volume info valid",
            "filename": "orig.mgz", "volume": np.array([256, 256, 256]), "voxelsize": np.array([1.0, 1.0, 1.0]),
            "xras": np.array([-1.0, 0.0, 0.0]), "yras": np.array([0.0, 0.0, -1.0]),
            "zras": np.array([0.0, 1.0, 0.0]), "cras": np.asarray(cras, dtype=float)}


def outward_normals(vertices, triangles):
    """Per vertex the normalised sum of its triangles' area vectors, turned so
    that they point away from the surface's centroid on average."""
    v = np.asarray(vertices, np.float64)
    n = np.zeros_like(v)
    for a, b, c in np.asarray(triangles):
        area_vector = np.cross(v[b] - v[a], v[c] - v[a])
        n[[a, b, c]] += area_vector
    n /= np.linalg.norm(n, axis=1)[:, None]
    if np.einsum("ij,ij->", n, v - v.mean(axis=0)) < 0:
        n = -n
    return n


def nearest_centroid(head, points):
    c = head.nodes[head.tets].mean(axis=1)
    return np.array([int(np.argmin(((c - p) ** 2).sum(axis=1))) for p in points])


def error_lines(printed):
    return [line for line in printed.err.splitlines() if "error:" in line]


# ---- the run command, end to end ------------------------------------------------------------


@pytest.fixture(scope="module")
def inputs(tmp_path_factory):
    pytest.importorskip("gmsh")
    from coilfield.heads.sphere import concentric_spheres
    from coilfield.io.msh import read_msh, write_msh

    d = tmp_path_factory.mktemp("neuro_inputs")
    write_msh(d / "head.msh", concentric_spheres(mesh_size_mm=14.0), binary=True)
    (d / "positions.csv").write_text(POSITIONS)
    save_image(d / "ref.nii.gz", SHAPE, oblique_flipped_affine())
    nodes, tris = sphere_surface(200, radius_mm=1.0)
    save_gifti_surface(d / "pial.gii", 72.0 * nodes, tris)
    save_gifti_surface(d / "white.gii", 60.0 * nodes * [1.0, 0.9, 1.0], tris)
    # A surface that pokes out of the head (85 mm) along x, wound inward.
    save_gifti_surface(d / "bump.gii", 70.0 * nodes * [1.3, 1.0, 1.0], tris[:, ::-1])
    # A FreeSurfer surface in its own coordinates, c_ras away from the scanner's.
    cras = np.array([5.0, -3.0, 2.0])
    nib.freesurfer.write_geometry(str(d / "lh.test"), 50.0 * nodes - cras, tris,
                                  volume_info=fs_volume_info(cras))
    return {"dir": d, "head": read_msh(d / "head.msh"), "surface": (nodes, tris), "cras": cras}


@pytest.fixture(scope="module")
def study(inputs, tmp_path_factory):
    """A run of two placements with every image output, its results read back."""
    from coilfield.cli import main
    from coilfield.io.store import read_results

    d = inputs["dir"]
    out = tmp_path_factory.mktemp("neuro_study") / "out"
    lines = io.StringIO()
    with contextlib.redirect_stdout(lines):
        code = main(["run", "--msh", str(d / "head.msh"), "--coil", "figure8", "--positions",
                     str(d / "positions.csv"), "--out", str(out), "--fields", "magn,E", "--nifti",
                     str(d / "ref.nii.gz"), "--surface-out", f"bump={d / 'bump.gii'}", "--surface-out",
                     f"fs={d / 'lh.test'}", "--cortex", f"{d / 'pial.gii'},{d / 'white.gii'}"])
    assert code == 0
    stored = read_results(out)
    assert np.array_equal(stored.elements, np.arange(len(inputs["head"].tets)))
    fields = [(stored.read("E", p), stored.read("magn", p)) for p in range(2)]
    return {"out": out, "stored": stored, "fields": fields, "lines": lines.getvalue()}


def test_volumes_hold_the_field_of_the_tetrahedron_at_each_voxel_centre_and_0_outside(inputs, study):
    head, out = inputs["head"], study["out"]
    ref = nib.load(inputs["dir"] / "ref.nii.gz")
    i, j, k = np.meshgrid(*(np.arange(s) for s in SHAPE), indexing="ij")
    centres = nib.affines.apply_affine(ref.affine, np.stack([i, j, k], axis=-1).reshape(-1, 3))
    held = locate_points(head, centres).reshape(SHAPE)
    assert (held >= 0).any() and (held < 0).any()       # the grid reaches past the head

    magn, vector = nib.load(out / "magn.nii.gz"), nib.load(out / "E.nii.gz")
    assert magn.shape == (*SHAPE, 2) and vector.shape == (*SHAPE, 2, 3)
    for img in (magn, vector):
        assert img.get_data_dtype() == np.float32
        np.testing.assert_array_equal(img.affine, ref.affine)
        assert img.header.get_xyzt_units()[0] == "mm"
    assert vector.header.get_intent()[0] == "vector"
    m, e = magn.get_fdata(dtype=np.float32), vector.get_fdata(dtype=np.float32)
    inside = held >= 0
    for p, (field_e, field_magn) in enumerate(study["fields"]):
        np.testing.assert_array_equal(m[..., p][inside], field_magn[held[inside]])
        np.testing.assert_array_equal(e[..., p, :][inside], field_e[held[inside]])
        assert not m[..., p][~inside].any() and not e[..., p, :][~inside].any()


def read_maps(path):
    img = nib.load(path)
    assert [d.meta["Name"] for d in img.darrays] == ["placement 0", "placement 1"]
    assert all(d.data.dtype == np.float32 for d in img.darrays)
    return np.column_stack([d.data for d in img.darrays]), dict(img.meta)


def surface_vertices(inputs, name):
    """The vertices of a surface of the study, from its input files."""
    d = inputs["dir"]
    pointset = {n: nib.load(d / f"{n}.gii").agg_data("pointset").astype(np.float64)
                for n in ("pial", "white", "bump")}
    if name == "cortex":
        return 0.5 * (pointset["pial"] + pointset["white"])
    if name == "fs":
        return nib.freesurfer.read_geometry(str(d / "lh.test"))[0] + inputs["cras"]
    return pointset[name]


@pytest.mark.parametrize("name", ["cortex", "bump", "fs"])
def test_surface_maps_hold_magn_and_the_normal_and_tangential_parts_at_each_vertex(inputs, study, name):
    head, out = inputs["head"], study["out"]
    v = surface_vertices(inputs, name)
    tris = inputs["surface"][1]
    held = locate_points(head, v)
    outside = held < 0
    held[outside] = nearest_centroid(head, v[outside])
    n = outward_normals(v, tris)
    magn, meta = read_maps(out / f"{name}.magn.func.gii")
    normal, _ = read_maps(out / f"{name}.normal.func.gii")
    tangential, _ = read_maps(out / f"{name}.tangential.func.gii")
    assert meta["unit"] == "V/m" and meta["surface"] == name
    for p, (field_e, field_magn) in enumerate(study["fields"]):
        e = field_e[held].astype(np.float64)
        np.testing.assert_array_equal(magn[:, p], field_magn[held])
        en = (e * n).sum(axis=1)
        scale = np.abs(e).max()
        np.testing.assert_allclose(normal[:, p], en, rtol=1e-5, atol=1e-6 * scale)
        np.testing.assert_allclose(tangential[:, p], np.linalg.norm(e - en[:, None] * n, axis=1), rtol=1e-5,
                                   atol=1e-6 * scale)
    record = json.loads((out / "summary.json").read_text())["provenance"]["images"]["surfaces"][name]
    assert record["vertices_outside_head"] == int(outside.sum())
    if name == "bump":
        assert outside.any() and (~outside).any()
        assert f"surface bump: {int(outside.sum())} of {len(v)} vertices outside" in study["lines"]
    else:
        assert not outside.any()


def test_the_middle_surface_is_the_vertex_mean_of_pial_and_white(inputs, study):
    pial, white, cortex = (nib.load(p) for p in (inputs["dir"] / "pial.gii", inputs["dir"] / "white.gii",
                                                   study["out"] / "cortex.surf.gii"))
    mean = 0.5 * (pial.agg_data("pointset").astype(np.float64) + white.agg_data("pointset").astype(np.float64))
    np.testing.assert_array_equal(cortex.agg_data("pointset"), mean.astype(np.float32))
    np.testing.assert_array_equal(cortex.agg_data("triangle"), pial.agg_data("triangle"))


def test_the_files_written_are_in_the_final_lines_and_the_provenance(study):
    files = ["magn.nii.gz", "E.nii.gz"] + [f"{s}.{q}.func.gii" for s in ("bump", "fs", "cortex")
                                            for q in ("magn", "normal", "tangential")] + ["cortex.surf.gii"]
    assert f"images: {', '.join(files)}" in study["lines"]
    images = json.loads((study["out"] / "summary.json").read_text())["provenance"]["images"]
    assert images["volumes"]["files"] == files[:2]
    assert images["volumes"]["shape"] == list(SHAPE) and images["volumes"]["reference"]["sha256"]
    assert sorted(f for s in images["surfaces"].values() for f in s["files"]) == sorted(files[2:])
    assert sorted(p.name for p in study["out"].iterdir() if p.name.endswith((".gz", ".gii"))) == sorted(files)
    assert not [p for p in study["out"].iterdir() if p.name.startswith(".")]     # no partial files left


def test_magn_alone_writes_no_vector_image_and_overwriting_clears_an_earlier_runs_images(inputs, tmp_path,
                                                                                        capsys):
    d, out = inputs["dir"], tmp_path / "out"
    out.mkdir()
    earlier = ["E.nii.gz", "lh.magn.func.gii", "lh.normal.func.gii", "lh.tangential.func.gii", "cortex.surf.gii"]
    for name in earlier + ["notes.txt", "lh.pial.gii"]:
        (out / name).write_text("an earlier run's\n")
    code, printed = command(capsys, "run", "--msh", d / "head.msh", "--coil", "figure8", "--positions",
                            d / "positions.csv", "--out", out, "--recovery", "none", "--nifti", d / "ref.nii.gz",
                            "--overwrite")
    assert code == 0, printed.err
    assert "images: magn.nii.gz\n" in printed.out
    assert not any((out / name).exists() for name in earlier)
    assert (out / "notes.txt").exists() and (out / "lh.pial.gii").exists()      # not a run's
    assert nib.load(out / "magn.nii.gz").shape == (*SHAPE, 2)


# ---- refusals ---------------------------------------------------------------------------------


def _bad_inputs(d):
    nodes, tris = sphere_surface(40, radius_mm=60.0)
    fewer, fewer_tris = sphere_surface(38, radius_mm=60.0)
    save_image(d / "flat.nii", (5, 4), np.eye(4))
    img = nib.Nifti1Image(np.zeros((4, 4, 4), np.float32), None)
    img.header.set_sform(np.diag([2.0, 2.0, 0.0, 1.0]), code=1)
    nib.save(img, d / "singular.nii")
    save_gifti_surface(d / "a.gii", nodes, tris)
    save_gifti_surface(d / "fewer.gii", fewer, fewer_tris)
    save_gifti_surface(d / "turned.gii", nodes, tris[:, ::-1][np.r_[1:len(tris), 0]])
    (d / "text.gii").write_text("not xml\n")
    (d / "text.txt").write_text("0 0 0\n")
    nib.save(nib.gifti.GiftiImage(darrays=[nib.gifti.GiftiDataArray(np.zeros(4, np.float32))]), d / "values.gii")
    far = np.diag([2.0, 2.0, 2.0, 1.0])
    far[:3, 3] = 1000.0                               # a grid in another space than the head's
    save_image(d / "elsewhere.nii", (4, 4, 4), far)
    save_gifti_surface(d / "elsewhere.gii", nodes + 1000.0, tris)


@pytest.mark.parametrize("options, message", [
    (["--nifti", "{d}/missing.nii.gz"], "--nifti: {d}/missing.nii.gz: no such file"),
    (["--nifti", "{d}/flat.nii"], "--nifti: {d}/flat.nii: a 2-D image"),
    (["--nifti", "{d}/singular.nii"], "--nifti: {d}/singular.nii: its affine is singular"),
    (["--nifti", "{d}/a.gii"], "--nifti: {d}/a.gii: not a volume image (nibabel reads it as GiftiImage)"),
    (["--nifti", "{d}/text.txt"], "--nifti: {d}/text.txt: not an image nibabel reads"),
    (["--cortex", "{d}/a.gii,{d}/fewer.gii"], "--cortex: {d}/a.gii has 40 vertices and {d}/fewer.gii 38"),
    (["--cortex", "{d}/a.gii,{d}/turned.gii"], "--cortex: {d}/a.gii and {d}/turned.gii have different triangles"),
    (["--cortex", "{d}/a.gii"], "argument --cortex: expected PIAL,WHITE"),
    (["--surface-out", "{d}/a.gii"], "argument --surface-out: expected NAME=FILE"),
    (["--surface-out", "a b={d}/a.gii"], "argument --surface-out: surface name 'a b' must be letters"),
    (["--surface-out", "s={d}/missing.gii"], "--surface-out s: {d}/missing.gii: no such file"),
    (["--surface-out", "s={d}/text.gii"], "--surface-out s: {d}/text.gii: not a surface nibabel reads"),
    (["--surface-out", "s={d}/text.txt"], "--surface-out s: {d}/text.txt: not a surface nibabel reads as "
                                          "FreeSurfer"),
    (["--surface-out", "s={d}/flat.nii"], "--surface-out s: {d}/flat.nii: not a surface nibabel reads"),
    (["--surface-out", "s={d}/values.gii"], "--surface-out s: {d}/values.gii: not a GIfTI surface"),
    (["--surface-out", "s={d}/a.gii", "--surface-out", "s={d}/fewer.gii"], "the surface name s is given twice"),
    (["--surface-out", "cortex={d}/a.gii", "--cortex", "{d}/a.gii,{d}/a.gii"],
     "--surface-out: the surface name cortex is given twice (cortex is --cortex's)"),
    (["--nifti", "{d}/elsewhere.nii"], "--nifti: no voxel centre of {d}/elsewhere.nii lies in the head model: "
                                       "the image spans 1000..1006, 1000..1006, 1000..1006 mm, the head model spans"),
    (["--surface-out", "s={d}/elsewhere.gii"], "--surface-out s: no vertex lies in the head model"),
    (["--cortex", "{d}/elsewhere.gii,{d}/elsewhere.gii"], "--cortex: no vertex lies in the head model"),
], ids=["missing-image", "2d-image", "singular-affine", "surface-as-image", "text-as-image",
        "cortex-vertex-counts", "cortex-triangles", "cortex-one-file", "surface-no-name", "surface-bad-name",
        "missing-surface", "not-a-surface", "not-freesurfer", "an-image", "gifti-values", "surface-name-twice",
        "cortex-name-taken", "image-elsewhere", "surface-elsewhere", "cortex-elsewhere"])
def test_bad_image_and_surface_options_are_one_line_and_status_2(inputs, tmp_path, capsys, options, message):
    d = tmp_path
    _bad_inputs(d)
    argv = ["run", "--msh", inputs["dir"] / "head.msh", "--coil", "figure8", "--positions",
            inputs["dir"] / "positions.csv", "--out", d / "out"] + [o.format(d=d) for o in options]
    code, printed = command(capsys, *argv)
    assert code == 2
    assert "Traceback" not in printed.err
    errors = error_lines(printed)
    assert len(errors) == 1 and message.format(d=d) in errors[0], printed.err
    assert not (d / "out").exists()       # refused before anything is written


# ---- the parts, on small models built here -----------------------------------------------------


def box_head(shape=(3, 3, 3), spacing=1.0):
    nodes, tets = box_mesh(shape, spacing)
    return HeadModel(nodes, tets, np.ones(len(tets), np.int32))


@pytest.mark.parametrize("affine", [
    np.diag([0.5, 0.5, 0.5, 1.0]),                                      # centres on nodes, edges and faces
    np.array([[-0.5, 0, 0, 3.0], [0, 0.5, 0, 0], [0, 0, 0.25, 0.0], [0, 0, 0, 1]]),   # a flipped axis
    np.array([[0, 0.5, 0, -0.5], [0.5, 0, 0, -0.5], [0, 0, 0.5, -0.5], [0, 0, 0, 1]]),  # axes swapped, outside too
], ids=["on-faces", "flipped", "swapped"])
def test_the_grid_locator_gives_the_tetrahedra_of_the_point_rule_voxel_by_voxel(affine):
    head = box_head()
    shape = (9, 8, 10)
    voxels, elements = ElementLocator(head).locate_grid(shape, affine)
    i, j, k = np.unravel_index(np.arange(np.prod(shape)), shape, order="F")
    centres = np.column_stack([affine[r, 0] * i + affine[r, 1] * j + affine[r, 2] * k + affine[r, 3]
                               for r in range(3)])
    expected = locate_points(head, centres)
    got = np.full(len(centres), -1)
    got[voxels] = elements
    np.testing.assert_array_equal(got, expected)
    assert (expected >= 0).sum() > 100


@pytest.mark.parametrize("kind", ["centroids", "faces", "edges", "nodes", "random", "far"])
def test_the_point_locator_gives_the_tetrahedra_of_the_point_rule(kind):
    head = box_head((4, 3, 3), 2.0)
    rng = np.random.default_rng(7)
    c = head.nodes[head.tets]
    points = {"centroids": c.mean(axis=1), "faces": c[:, 1:].mean(axis=1), "edges": c[:, :2].mean(axis=1),
              "nodes": head.nodes, "random": rng.uniform(-1, 9, (500, 3)),
              "far": rng.uniform(-100, 100, (50, 3))}[kind]
    np.testing.assert_array_equal(ElementLocator(head).locate(points), locate_points(head, points))


@pytest.mark.parametrize("wound", ["outward", "inward"])
def test_vertex_normals_point_outward_whatever_the_winding(wound):
    nodes, tris = sphere_surface(60, radius_mm=10.0, center=(1.0, 2.0, 3.0))
    tris = tris if wound == "outward" else tris[:, ::-1]
    n = vertex_normals(nodes, tris)
    np.testing.assert_allclose(np.linalg.norm(n, axis=1), 1.0)
    np.testing.assert_allclose(n, outward_normals(nodes, tris), atol=1e-12)
    assert (np.einsum("ij,ij->i", n, nodes - [1.0, 2.0, 3.0]) > 0.9 * 10.0).all()


def test_a_freesurfer_surface_is_taken_to_scanner_coordinates_by_its_c_ras(tmp_path):
    nodes, tris = sphere_surface(20, radius_mm=30.0)
    nib.freesurfer.write_geometry(str(tmp_path / "rh.white"), nodes, tris, volume_info=fs_volume_info([1, 2, 3]))
    surface = read_surface(tmp_path / "rh.white", "white")
    np.testing.assert_allclose(surface.vertices, nodes + [1, 2, 3], atol=1e-5)


def test_a_surface_outside_the_head_takes_the_nearest_centroids_tetrahedron():
    head = box_head()
    nodes, tris = sphere_surface(30, radius_mm=2.0, center=(1.5, 1.5, 1.5))
    surface = read_surface_from(nodes, tris)          # pokes out of the 3 mm box
    sampler = SurfaceSampler(ElementLocator(head), surface)
    held = locate_points(head, surface.vertices)
    assert (held < 0).any() and (held >= 0).any()
    expected = np.where(held >= 0, held, nearest_centroid(head, surface.vertices))
    np.testing.assert_array_equal(sampler.elements, expected)
    assert sampler.outside == int((held < 0).sum())


def read_surface_from(vertices, triangles):
    from coilfield.io.neuro import Surface

    return Surface(name="s", source={"file": {"path": "s"}}, vertices=np.asarray(vertices, np.float64),
                   triangles=np.asarray(triangles, np.int64))


def test_an_unfinished_run_leaves_no_image(tmp_path):
    head = box_head()
    save_image(tmp_path / "ref.nii", (4, 4, 4), np.eye(4))
    from coilfield.io.neuro import GridSampler

    locator = ElementLocator(head)
    grid = GridSampler(locator, read_reference(tmp_path / "ref.nii"))
    nodes, tris = sphere_surface(12, radius_mm=1.0, center=(1.5, 1.5, 1.5))
    writer = NeuroWriter(tmp_path, 2, grid, [SurfaceSampler(locator, read_surface_from(nodes, tris))], vector=True)
    e = np.ones((len(head.tets), 3), np.float32)
    writer.write(e, np.linalg.norm(e, axis=1))
    assert writer.close(complete=False) == []
    assert sorted(p.name for p in tmp_path.iterdir()) == ["ref.nii"]


def test_nilearn_draws_the_maps(inputs, study, tmp_path):
    plotting = pytest.importorskip("nilearn.plotting")
    pytest.importorskip("matplotlib").use("Agg")
    from nilearn import image

    out = study["out"]
    ref = nib.load(inputs["dir"] / "ref.nii.gz")
    centres = nib.affines.apply_affine(ref.affine, np.indices(SHAPE).transpose(1, 2, 3, 0))
    background = nib.Nifti1Image((100.0 - np.linalg.norm(centres, axis=-1)).astype(np.float32), ref.affine)
    volume = image.index_img(str(out / "magn.nii.gz"), 0)
    plotting.plot_stat_map(volume, bg_img=background).savefig(tmp_path / "volume.png")
    maps = nib.load(out / "cortex.magn.func.gii").darrays[0].data
    plotting.plot_surf_stat_map(str(out / "cortex.surf.gii"), maps).savefig(tmp_path / "surface.png")
    assert (tmp_path / "volume.png").stat().st_size and (tmp_path / "surface.png").stat().st_size


@pytest.mark.parametrize("unit, scale", [("mm", 1.0), ("meter", 1e-3), ("micron", 1e3), ("unknown", 1.0)])
def test_a_reference_in_another_unit_samples_the_same_voxels(tmp_path, unit, scale):
    head = box_head()
    affine = np.array([[0, -0.5, 0, 3.2], [0.5, 0, 0, -0.3], [0, 0, 0.5, -0.4], [0, 0, 0, 1.0]])
    in_unit = affine.copy()
    in_unit[:3] *= scale
    img = nib.Nifti1Image(np.zeros((8, 9, 10), np.float32), in_unit)
    img.header.set_xyzt_units(xyz=unit)
    nib.save(img, tmp_path / "ref.nii")
    from coilfield.io.neuro import GridSampler

    sampler = GridSampler(ElementLocator(head), read_reference(tmp_path / "ref.nii"))
    mm = nib.load(tmp_path / "ref.nii").affine
    mm[:3] *= 1 / scale                                 # the unit in mm: 1000 for metres, 0.001 for microns
    np.testing.assert_allclose(mm, affine, rtol=1e-6, atol=1e-6)
    i, j, k = np.unravel_index(np.arange(8 * 9 * 10), (8, 9, 10), order="F")
    held = locate_points(head, np.column_stack([mm[r, 0] * i + mm[r, 1] * j + mm[r, 2] * k + mm[r, 3]
                                                for r in range(3)]))
    np.testing.assert_array_equal(sampler.voxels, np.flatnonzero(held >= 0))
    np.testing.assert_array_equal(sampler.elements, held[held >= 0])


@pytest.mark.parametrize("sform_code, qform_code", [(1, 0), (0, 1), (2, 1), (0, 0)])
def test_the_images_carry_the_references_affine_and_codes(tmp_path, sform_code, qform_code):
    from coilfield.io.neuro import GridSampler

    head = box_head()
    affine = np.array([[-0.5, 0, 0, 3.2], [0, 0.5, 0, -0.3], [0, 0, 0.5, -0.4], [0, 0, 0, 1.0]])
    img = nib.Nifti1Image(np.zeros((8, 9, 10), np.float32), None)
    img.header.set_sform(affine, code=sform_code)
    img.header.set_qform(affine, code=qform_code)
    img.header.set_zooms((0.5, 0.5, 0.5))
    nib.save(img, tmp_path / "ref.nii")
    reference = nib.load(tmp_path / "ref.nii")
    grid = GridSampler(ElementLocator(head), read_reference(tmp_path / "ref.nii"))
    out = tmp_path / "out"
    out.mkdir()
    writer = NeuroWriter(out, 1, grid, vector=True)
    e = np.tile(np.arange(len(head.tets), dtype=np.float32)[:, None], (1, 3)) * [1, 2, 3]
    writer.write(e.astype(np.float32), np.arange(len(head.tets), dtype=np.float32))
    assert writer.close() == ["magn.nii.gz", "E.nii.gz"]
    for name in ("magn.nii.gz", "E.nii.gz"):
        written = nib.load(out / name)
        np.testing.assert_array_equal(written.affine, reference.affine)
        expected = sform_code or qform_code or 1
        assert int(written.header["sform_code"]) == expected
        assert int(written.header["qform_code"]) == (qform_code or expected)
    data = nib.load(out / "E.nii.gz").get_fdata()
    volume = np.zeros(8 * 9 * 10)
    volume[grid.voxels] = grid.elements
    np.testing.assert_array_equal(data[:, :, :, 0, 2], 3 * volume.reshape((8, 9, 10), order="F"))
