"""Head models from label volumes (coilfield.heads.labels, mesh --labels):
label volumes made here with NumPy, in scanner space through oblique and
flipped affines, with anisotropic voxels."""

import numpy as np
import pytest

from coilfield import _label_mesh_ext
from coilfield.heads.labels import (
    LabelVolume,
    label_thickness,
    local_thickness,
    mesh_label_volume,
    mesh_quality,
    parse_label_table,
    read_label_table,
    read_label_volume,
)
from coilfield.io.msh import read_msh
from coilfield.model.checks import check_geometry, check_mesh
from coilfield.model.geometry import boundary_faces, enclosed_volume, tet_volumes

from cli import command

nibabel = pytest.importorskip("nibabel")

SPACING = (1.0, 1.3, 0.8)
HEAD_TABLE = {1: "white matter", 2: "grey matter", 3: "csf", 4: "skull", 5: "scalp"}
# How far a tissue's mesh volume may be from its voxels' volume. The mesher
# places the boundary by labelled trilinear interpolation between voxel
# centres and approximates it with triangles within half a voxel, so the
# staircase of the voxels is smoothed at the voxel scale: a thin tissue
# (2-3 voxels across, a few thousand voxels) differs by a few per cent.
VOLUME_RTOL = 0.05


def oblique_affine(spacing, flip_axis=1, angle_deg=25.0, axis=(1.0, 2.0, 3.0), shift=(-20.0, 15.0, 30.0)):
    """Voxel indices to scanner mm: a rotation about ``axis`` by ``angle_deg``,
    the voxel sizes, one axis flipped (a negative determinant)."""
    k = np.asarray(axis) / np.linalg.norm(axis)
    K = np.array([[0, -k[2], k[1]], [k[2], 0, -k[0]], [-k[1], k[0], 0]])
    t = np.radians(angle_deg)
    rotation = np.eye(3) + np.sin(t) * K + (1 - np.cos(t)) * K @ K
    scale = np.array(spacing, dtype=float)
    if flip_axis is not None:
        scale[flip_axis] = -scale[flip_axis]
    affine = np.eye(4)
    affine[:3, :3] = rotation @ np.diag(scale)
    affine[:3, 3] = shift
    return affine


def layered_head(shape=(40, 36, 52), spacing=SPACING, centre=(18.0, 16.0, 26.0)):
    """Nested shells, off the volume's centre: scalp, skull and csf around a
    grey-matter layer 2.5 mm thick folded over the white matter (radii in mm)."""
    idx = np.indices(shape).astype(float)
    x, y, z = ((idx[a] - centre[a]) * spacing[a] for a in range(3))
    rho = np.sqrt(x**2 + y**2 + z**2)
    azimuth, polar = np.arctan2(y, x), np.arccos(np.clip(z / np.maximum(rho, 1e-9), -1, 1))
    fold = 8.5 * (1 + 0.12 * np.sin(5 * azimuth) * np.sin(4 * polar))
    labels = np.zeros(shape, np.uint8)
    for value, inside in ((5, rho < 18), (4, rho < 15), (3, rho < 12.5), (2, rho < fold + 2.5), (1, rho < fold)):
        labels[inside] = value
    return labels


def scanner_centroid(volume, mask):
    """The centroid of a mask's voxels in scanner mm."""
    ijk = np.argwhere(mask).mean(axis=0)
    return volume.affine[:3, :3] @ ijk + volume.affine[:3, 3]


def mesh_centroid(head, tag):
    tets = head.tets[head.tags == tag]
    v = np.abs(tet_volumes(head.nodes, tets))
    return (head.nodes[tets].mean(axis=1) * v[:, None]).sum(axis=0) / v.sum()


@pytest.fixture(scope="module")
def head_volume():
    labels = layered_head()
    return LabelVolume(labels=labels, affine=oblique_affine(SPACING), source="layered head")


@pytest.fixture(scope="module")
def head_mesh(head_volume):
    return mesh_label_volume(head_volume, HEAD_TABLE, size=4.0, inner_size=2.0)


def test_the_layered_head_passes_the_mesh_checks(head_mesh):
    head = head_mesh.head
    check_geometry(head)
    assert np.all(tet_volumes(head.nodes, head.tets) > 0)
    assert head.names == HEAD_TABLE
    assert sorted(np.unique(head.tags).tolist()) == [1, 2, 3, 4, 5]
    # Every name has a default conductivity.
    assert set(head.with_conductivity().conductivity) == {1, 2, 3, 4, 5}


def test_every_tissue_keeps_its_voxels_volume(head_volume, head_mesh):
    voxel = abs(np.linalg.det(head_volume.affine[:3, :3]))
    for s in head_mesh.tissues:
        count = int(np.count_nonzero(head_volume.labels == s.tag))
        assert s.voxels == count and s.voxel_volume == pytest.approx(count * voxel)
        mesh = head_mesh.head.volumes()[head_mesh.head.tags == s.tag].sum()
        assert s.mesh_volume == pytest.approx(mesh)
        assert abs(s.relative_difference) < VOLUME_RTOL, s


def test_the_nodes_are_in_scanner_space(head_volume, head_mesh):
    head = head_mesh.head
    for tag in (1, 2, 5):
        expected = scanner_centroid(head_volume, head_volume.labels == tag)
        assert np.linalg.norm(mesh_centroid(head, tag) - expected) < 0.3, tag
    # The whole head: its bounding box is the affine-mapped voxel centres' to within a voxel.
    centres = np.argwhere(head_volume.labels > 0) @ head_volume.affine[:3, :3].T + head_volume.affine[:3, 3]
    voxel = max(SPACING)
    assert np.all(np.abs(head.nodes.min(axis=0) - centres.min(axis=0)) < voxel)
    assert np.all(np.abs(head.nodes.max(axis=0) - centres.max(axis=0)) < voxel)


def test_the_skin_is_the_outer_boundary(head_mesh):
    head = head_mesh.head
    assert len(head.skin) == len(boundary_faces(head.tets))
    assert enclosed_volume(head.nodes, head.skin) == pytest.approx(head.volumes().sum(), rel=1e-9)


def test_element_quality_is_reported(head_mesh):
    q = head_mesh.quality
    assert 0 < q["min_dihedral_deg"] < 70.6 < q["max_dihedral_deg"] < 180
    assert 0 < q["radius_ratio_min"] <= q["radius_ratio_p1"] <= q["radius_ratio_median"] <= 1
    # Perturbation and exudation remove the worst slivers (without them this
    # head has a tetrahedron of 0.5 degrees).
    assert q["min_dihedral_deg"] > 2


def test_mesh_quality_of_known_tetrahedra():
    h = np.sqrt(2.0 / 3.0)
    regular = np.array([[0, 0, 0], [1, 0, 0], [0.5, np.sqrt(3) / 2, 0], [0.5, np.sqrt(3) / 6, h]])
    corner = np.array([[0, 0, 0], [1, 0, 0], [0, 1, 0], [0, 0, 1.0]])
    # (nodes, smallest and largest dihedral angle, radius ratio)
    for nodes, smallest, largest, ratio in ((regular, 70.5287794, 70.5287794, 1.0),
                                            (corner, 54.7356103, 90.0, 0.7320508)):
        for tet in ([0, 1, 2, 3], [1, 0, 2, 3]):  # either orientation
            q = mesh_quality(nodes, np.array([tet]))
            assert q["min_dihedral_deg"] == pytest.approx(smallest)
            assert q["max_dihedral_deg"] == pytest.approx(largest)
            assert q["radius_ratio_min"] == pytest.approx(ratio, rel=1e-6)


def test_the_same_volume_gives_the_same_mesh():
    labels = layered_head(shape=(26, 24, 30), centre=(12, 11, 15))
    labels[labels > 3] = 3
    volume = LabelVolume(labels=labels, affine=np.diag([1.0, 1.0, 1.0, 1.0]))
    table = {1: "white matter", 2: "grey matter", 3: "csf"}
    a = mesh_label_volume(volume, table, size=4.0, inner_size=2.5).head
    b = mesh_label_volume(volume, table, size=4.0, inner_size=2.5).head
    for name in ("nodes", "tets", "tags"):
        assert np.array_equal(getattr(a, name), getattr(b, name)), name


@pytest.mark.parametrize("dtype", [np.uint8, np.uint16, np.int32])
def test_the_binding_takes_each_label_type(dtype):
    labels = np.zeros((12, 12, 12), dtype)
    labels[3:9, 3:9, 3:9] = 1
    labels[5:7, 5:7, 5:8] = 2
    nodes, tets, tags = _label_mesh_ext.mesh_labels(labels, [1.0, 1.0, 1.0], [0, 2.0, 2.0], [0, 2.0, 2.0],
                                                     facet_distance=0.5, perturb_bound=5.0,
                                                     exude_bound=15.0)
    assert nodes.shape[1] == 3 and tets.shape[1] == 4 and len(tags) == len(tets)
    assert set(np.unique(tags).tolist()) == {1, 2}
    assert np.all(tet_volumes(nodes, tets) > 0)
    # mm along the array's axes from voxel (0, 0, 0): inside the labelled box, half a voxel out at most.
    assert nodes.min() >= 2.5 - 1e-4 and nodes.max() <= 8.5 + 1e-4


def test_the_binding_refuses_bad_criteria():
    labels = np.zeros((6, 6, 6), np.uint8)
    labels[2:4, 2:4, 2:4] = 1
    for kwargs, what in ((dict(spacing=[1.0, 1.0]), "three voxel sizes"), (dict(spacing=[1.0, 0.0, 1.0]), "spacing"),
                         (dict(cell_sizes=[0, -1.0]), "cell_sizes"), (dict(facet_sizes=[0, 1, 1]), "one size per"),
                         (dict(facet_angle=40.0), "facet_angle")):
        args = dict(spacing=[1.0, 1.0, 1.0], cell_sizes=[0, 1.0], facet_sizes=[0, 1.0], facet_distance=0.5) | kwargs
        with pytest.raises(ValueError, match=what):
            _label_mesh_ext.mesh_labels(labels, **args)


def thin_fold(shape=(30, 30, 24)):
    """A grey-matter sheet two voxels thick, folded (a sine in x), between two blocks."""
    i, j, k = np.indices(shape)
    middle = 11 + 3 * np.sin(2 * np.pi * i / 15.0)
    labels = np.zeros(shape, np.uint8)
    inside = (i >= 2) & (i < shape[0] - 2) & (j >= 2) & (j < shape[1] - 2) & (k >= 2) & (k < shape[2] - 2)
    labels[inside & (k < middle)] = 1
    labels[inside & (k >= middle) & (k < middle + 2)] = 2
    labels[inside & (k >= middle + 2)] = 3
    return labels


@pytest.mark.parametrize("inner_size, edge", [(None, None), (1.0, 1.0)])
def test_a_thin_layer_gets_finer_elements(inner_size, edge):
    labels = thin_fold()
    volume = LabelVolume(labels=labels, affine=oblique_affine((1.0, 1.0, 1.0), flip_axis=2))
    made = mesh_label_volume(volume, {1: "white matter", 2: "grey matter", 3: "csf"}, size=6.0, inner_size=inner_size)
    check_geometry(made.head)
    thin = made.thinnest()
    assert thin.name == "grey matter"
    assert 1.4 <= thin.thickness <= 2.5  # two voxels, estimated to within half a voxel
    assert thin.edge == pytest.approx(edge if edge is not None else thin.thickness / 2)
    assert made.elements_across(thin) >= 1.5
    assert abs(thin.relative_difference) < 0.1  # two voxels thick: the smoothing weighs more


@pytest.mark.parametrize("thickness", [1, 2, 4])
def test_label_thickness_of_a_slab(thickness):
    mask = np.zeros((20, 20, 20), bool)
    mask[3:17, 3:17, 5:5 + thickness] = True
    assert label_thickness(mask, (1.0, 1.0, 1.0)) == pytest.approx(thickness, abs=0.6)
    # Voxels half as thick along the slab's normal: half as thick in mm.
    assert label_thickness(mask, (1.0, 1.0, 0.5)) == pytest.approx(thickness / 2, abs=0.3)


def block_with_fin():
    """A block of 16 voxels with a fin two voxels thick, of one tissue, on a slab of another."""
    labels = np.zeros((34, 24, 30), np.uint8)
    labels[2:32, 2:22, 2:6] = 2
    labels[4:20, 4:20, 6:22] = 1
    labels[20:30, 4:20, 12:14] = 1
    return labels


def test_local_thickness_follows_each_part():
    mask = block_with_fin() == 1
    local = local_thickness(mask, (1.0, 1.0, 1.0), reach=4.0)
    assert np.all(np.isinf(local[~mask]))
    # The fin beyond reach of the block: two voxels, less half a voxel.
    assert np.all(local[25:30, 6:18, 12:14] == pytest.approx(1.5))
    # The whole block, its surface too: a thick part.
    assert np.all(local[4:20, 4:20, 6:22] > 8)


def edge_lengths(head, tets):
    x = head.nodes
    return np.linalg.norm(x[tets[:, [0, 0, 0, 1, 1, 2]]] - x[tets[:, [1, 2, 3, 2, 3, 3]]], axis=2).ravel()


def test_elements_are_fine_only_where_a_tissue_is_thin():
    volume = LabelVolume(labels=block_with_fin(), affine=np.eye(4))
    made = mesh_label_volume(volume, {1: "grey matter", 2: "bone"}, size=5.0)
    check_geometry(made.head)
    head = made.head
    centres = head.nodes[head.tets].mean(axis=1)
    grey = head.tags == 1
    fin = grey & (centres[:, 0] > 21) & (centres[:, 0] < 29)
    core = grey & np.all((centres > [7, 7, 11]) & (centres < [17, 17, 19]), axis=1)
    assert fin.any() and core.any()
    # About two elements across the fin, the block's core at --size.
    assert np.median(edge_lengths(head, head.tets[fin])) < 1.0
    assert np.median(edge_lengths(head, head.tets[core])) > 3.0
    assert made.tissues[0].edge == pytest.approx(0.75)


def test_cavities_and_separate_pieces():
    shape = (46, 32, 32)
    i, j, k = np.indices(shape)
    r = np.sqrt((i - 15) ** 2 + (j - 15.5) ** 2 + (k - 15.5) ** 2)
    labels = np.zeros(shape, np.uint8)
    labels[r < 13] = 1  # a ball of bone
    labels[r < 6] = 0  # with a hollow (outside) in it
    labels[np.sqrt((i - 15) ** 2 + (j - 15.5) ** 2 + (k - 25) ** 2) < 3.5] = 2  # a csf pocket in its wall
    labels[(i >= 34) & (i < 42) & (j >= 10) & (j < 20) & (k >= 10) & (k < 20)] = 3  # a separate block
    volume = LabelVolume(labels=labels, affine=np.diag([1.2, 1.2, 1.2, 1.0]))
    made = mesh_label_volume(volume, {1: "bone", 2: "csf", 3: "scalp"}, size=2.0)
    head = made.head
    assert check_mesh(head.nodes, head.tets) == 2
    check_geometry(head)
    assert sorted(np.unique(head.tags).tolist()) == [1, 2, 3]
    # The skin leaves out the hollow's wall: it encloses the hollow, the tetrahedra do not fill it.
    hollow = np.count_nonzero(r < 6) * 1.2**3
    assert enclosed_volume(head.nodes, head.skin) == pytest.approx(head.volumes().sum() + hollow, rel=0.05)
    assert len(head.skin) < len(boundary_faces(head.tets))
    # The pocket, 3.5 voxels in radius: a convex body that small loses
    # more of its volume to the smoothing of its voxels' corners (some voxel
    # size / radius of a third).
    for s in made.tissues:
        assert abs(s.relative_difference) < (0.1 if s.name == "csf" else VOLUME_RTOL), s


@pytest.mark.parametrize("text, expected", [
    ("1 white matter\n2 grey matter\n", {1: "white matter", 2: "grey matter"}),
    ("# tissues\n\n 3\tcsf  # fluid\n4   Left  Cerebral Cortex\n", {3: "csf", 4: "Left Cerebral Cortex"}),
    ("0 Unknown 0 0 0 0\n2 Left-Cerebral-White-Matter 245 245 245 0\n41 Right-Cerebral-White-Matter 0 225 0 0\n",
     {0: "Unknown", 2: "Left-Cerebral-White-Matter", 41: "Right-Cerebral-White-Matter"}),
    ("-1 skull\n+7 scalp 1 2\n", {-1: "skull", 7: "scalp 1 2"}),  # not every line has a colour: names keep numbers
])
def test_label_tables(text, expected):
    assert parse_label_table(text) == expected


@pytest.mark.parametrize("text, message", [
    ("", "no labels"),
    ("# nothing\n", "no labels"),
    ("1.5 csf\n", r"line 1: '1\.5' is not a whole-number"),
    ("1 csf\n2\n", "line 2: label 2 has no name"),
    ("1 csf\n1 skull\n", "line 2: label 1 is named twice"),
    ("one csf\n", "line 1: 'one' is not"),
    ('1 "csf"\n', "holds a quote"),
    ("9999999999 csf\n", "beyond 32-bit"),
])
def test_label_tables_refused(text, message):
    with pytest.raises(ValueError, match=message):
        parse_label_table(text)


def small_volume(labels=None, affine=None):
    if labels is None:
        labels = np.zeros((8, 8, 8), np.uint8)
        labels[2:6, 2:6, 2:6] = 1
        labels[3:5, 3:5, 3:5] = 2
    return labels, np.diag([1.0, 1.0, 1.0, 1.0]) if affine is None else affine


def singular():
    a = np.eye(4)
    a[:3, 2] = a[:3, 0]
    return a


@pytest.mark.parametrize("labels, affine, table, message", [
    (None, "none", {1: "a", 2: "b"}, "has no affine"),
    (None, singular(), {1: "a", 2: "b"}, "singular"),
    (None, np.diag([1.0, 25.0, 1.0, 1.0]), {1: "a", 2: "b"}, "between 0.01 and 20 mm"),
    (None, np.diag([1.0, 0.005, 1.0, 1.0]), {1: "a", 2: "b"}, "between 0.01 and 20 mm"),
    (None, np.diag([1.0, np.nan, 1.0, 1.0]), {1: "a", 2: "b"}, "finite 4 x 4"),
    (np.zeros((8, 8), np.uint8), None, {1: "a"}, "2-D image"),
    (np.zeros((8, 8, 1), np.uint8), None, {1: "a"}, "2-D image"),
    (np.full((4, 4, 4), 0.5), None, {1: "a"}, r"voxel \(0, 0, 0\) holds 0.5, not a whole number"),
    (np.full((4, 4, 4), np.nan), None, {1: "a"}, "not a whole number"),
    (np.ones((4, 4, 4), np.int16), None, {1: "a"}, r"one label only \(1\)"),
    (None, None, {1: "a", 2: "b", 7: "c"}, r"labels 7 \('c'\) occur in no voxel"),
    (None, None, {1: "a"}, "labels 2 occur in the image but not in the table"),
    (None, None, {1: "background", 2: "unknown"}, "every label of the table means outside"),
])
def test_label_volumes_refused(labels, affine, table, message):
    labels, default = small_volume(labels)
    with pytest.raises(ValueError, match=message):
        volume = LabelVolume(labels=labels, affine=None if isinstance(affine, str) else
                             (default if affine is None else affine))
        mesh_label_volume(volume, table, size=2.0)


def test_background_takes_unnamed_labels_as_outside():
    labels, affine = small_volume()
    labels = labels.copy()
    labels[0, 0, 0] = 9  # a stray label
    made = mesh_label_volume(LabelVolume(labels=labels, affine=affine), {1: "skull", 2: "csf"}, size=2.0,
                             background=True)
    assert made.head.names == {1: "skull", 2: "csf"}
    # Names that share a tissue name are one tissue; labels named background are outside.
    made = mesh_label_volume(LabelVolume(labels=labels, affine=affine), {9: "Background", 1: "Skull", 2: "skull"},
                             size=2.0)
    assert made.head.names == {1: "Skull"} and made.tissues[0].values == (1, 2)
    # An outside label the image does not hold is no error.
    made = mesh_label_volume(LabelVolume(labels=labels, affine=affine), {0: "Unknown", 1: "skull", 2: "csf", 9: "air"},
                             size=2.0)
    assert made.head.names == {1: "skull", 2: "csf", 3: "air"}
    labels[labels == 0] = 5
    made = mesh_label_volume(LabelVolume(labels=labels, affine=affine), {0: "Unknown", 1: "skull", 2: "csf", 5: "air",
                                                                         9: "Background"}, size=2.0)
    assert made.head.names == {1: "skull", 2: "csf", 3: "air"}


def write_nifti(path, labels, affine, dtype=None):
    nibabel.save(nibabel.Nifti1Image(labels if dtype is None else labels.astype(dtype), affine), str(path))
    return path


def test_a_nifti_file_is_read_in_scanner_mm(tmp_path):
    labels = layered_head(shape=(20, 20, 20), centre=(10, 10, 10))
    affine = oblique_affine((1.0, 1.3, 0.8))
    path = write_nifti(tmp_path / "seg.nii.gz", labels, affine, np.int16)
    volume = read_label_volume(path)
    assert np.array_equal(volume.labels, labels) and np.allclose(volume.affine, affine)
    assert np.allclose(volume.spacing, (1.0, 1.3, 0.8))
    # A header in metres: the affine is scaled to mm.
    img = nibabel.Nifti1Image(labels.astype(np.int16), affine / np.array([[1000], [1000], [1000], [1]]))
    img.header.set_xyzt_units("meter")
    nibabel.save(img, str(tmp_path / "metres.nii"))
    assert np.allclose(read_label_volume(tmp_path / "metres.nii").affine, affine)
    # Whole numbers stored as floats are labels.
    path = write_nifti(tmp_path / "float.nii", labels, affine, np.float32)
    assert np.array_equal(read_label_volume(path).labels, labels)


def test_mesh_labels_on_the_command_line(tmp_path, capsys):
    labels = np.zeros((22, 22, 22), np.int16)
    i, j, k = np.indices(labels.shape)
    r = np.sqrt((i - 10.5) ** 2 + (j - 10.5) ** 2 + (k - 10.5) ** 2)
    labels[r < 10] = 42
    labels[r < 6] = 3
    seg = write_nifti(tmp_path / "seg.nii.gz", labels, np.diag([3.0, -3.0, 3.0, 1.0]))
    table = tmp_path / "lut.txt"
    table.write_text("0  Unknown           0   0   0 0\n3  Left-Cerebral-White-Matter 245 245 245 0\n"
                     "42 my tissue         1   2   3 0\n")
    assert read_label_table(table) == {0: "Unknown", 3: "Left-Cerebral-White-Matter", 42: "my tissue"}
    out = tmp_path / "head.msh"
    code, printed = command(capsys, "mesh", "--labels", seg, "--label-names", table, "--out", out, "--size", "6")
    assert code == 0, printed.err
    head = read_msh(out, conductivity={"my tissue": 0.3, "Left-Cerebral-White-Matter": 0.126})
    assert head.names == {1: "Left-Cerebral-White-Matter", 2: "my tissue"}
    assert sorted(np.unique(head.tags).tolist()) == [1, 2]
    assert "tag 1 'Left-Cerebral-White-Matter' (labels 3)" in printed.out
    assert "tag 2 'my tissue' (labels 42)" in printed.out and "give --sigma" in printed.out
    assert "smallest dihedral angle" in printed.out and "elements across" in printed.out
    for stage in ("reading the label volume", "meshing", "checking the mesh", "writing"):
        assert f"{stage}: " in printed.err


def cli_cases(tmp_path):
    """(files, extra options, what the error line says) of the refusals."""
    labels, affine = small_volume()
    good = write_nifti(tmp_path / "good.nii", labels, affine)
    table = tmp_path / "table.txt"
    table.write_text("1 skull\n2 csf\n")
    junk = tmp_path / "junk.nii"
    junk.write_bytes(b"not an image at all" * 30)
    flat = write_nifti(tmp_path / "flat.nii", np.zeros((8, 8), np.uint8) + np.eye(8, dtype=np.uint8), np.eye(4))
    one = write_nifti(tmp_path / "one.nii", np.ones((6, 6, 6), np.uint8), np.eye(4))
    floats = write_nifti(tmp_path / "floats.nii", labels + 0.25, affine, np.float32)
    big = write_nifti(tmp_path / "big.nii", labels, np.diag([30.0, 30.0, 30.0, 1.0]))
    absent = tmp_path / "absent.txt"
    absent.write_text("1 skull\n2 csf\n5 scalp\n")
    return [
        ((good, table), ("--background", "--surface", "a=b.stl"), "not allowed with argument"),
        ((good, None), (), "--labels needs --label-names"),
        ((tmp_path / "missing.nii", table), (), "no such file"),
        ((junk, table), (), "not a readable label image"),
        ((flat, table), (), "2-D image"),
        ((one, table), (), "one label only"),
        ((floats, table), (), "not a whole number"),
        ((big, table), (), "between 0.01 and 20 mm"),
        ((good, absent), (), "labels 5 ('scalp') occur in no voxel"),
        ((good, tmp_path / "no-table.txt"), (), "no-table.txt: no such file"),
        ((good, table), ("--units", "m"), "--units is for surface files"),
    ]


def test_mesh_labels_refusals_on_the_command_line(tmp_path, capsys):
    for (seg, table), extra, message in cli_cases(tmp_path):
        argv = ["mesh", "--labels", seg, "--out", tmp_path / "x.msh", *extra]
        if table is not None:
            argv += ["--label-names", table]
        code, printed = command(capsys, *argv)
        lines = printed.err.strip().splitlines()
        assert code == 2, (message, printed.err)
        assert "error:" in lines[-1] and message in lines[-1], (message, printed.err)
        assert not (tmp_path / "x.msh").exists()


def test_surface_only_options_are_refused_with_surfaces(tmp_path, capsys):
    code, printed = command(capsys, "mesh", "--surface", f"scalp={tmp_path / 's.stl'}", "--background",
                            "--out", tmp_path / "x.msh")
    assert code == 2 and printed.err.strip().splitlines()[-1] == (
        "error: --background goes with --labels, not with --surface")
