"""Reading and writing .msh files through gmsh: files gmsh itself wrote in
several versions, ASCII and binary; hand-written files that break one rule
each; unit recognition; gmsh's session state; fields written back onto the
file's element numbers."""

import numpy as np
import pytest

gmsh = pytest.importorskip("gmsh")

from coilfield.heads.boxes import box_mesh  # noqa: E402
from coilfield.io.msh import read_msh, write_msh  # noqa: E402
from coilfield.model.geometry import boundary_faces, tet_volumes  # noqa: E402
from coilfield.model.head import HeadModel  # noqa: E402

from msh_views import msh_views  # noqa: E402
from msh_views import two_boxes as mesh_two_boxes  # noqa: E402

SKIN_TAG = 7
# (MshFileVersion, binary): what gmsh writes, old and new
FORMATS = [(2.2, 0), (2.2, 1), (4.1, 0), (4.1, 1), (4.0, 0), (3.0, 1), (1.0, 0)]


@pytest.fixture(scope="module")
def two_boxes(tmp_path_factory):
    """Two 30 x 30 x 30 mm boxes side by side meshed by gmsh, "White_Matter" (x < 30)
    and "scalp", with the x = 60 face as the physical surface "skin"; nodes and
    elements renumbered sparsely, and written in every format of FORMATS.

    Returns (files by format, reference: element number -> (tissue tag, node
    numbers), node number -> coordinates)."""
    folder = tmp_path_factory.mktemp("two_boxes")
    gmsh.initialize(readConfigFiles=False, interruptible=False)
    try:
        gmsh.option.setNumber("General.Terminal", 0)
        left, right = mesh_two_boxes(((3, "White_Matter"), (5, "scalp")))
        occ = gmsh.model.occ
        x_max = [s for _, s in gmsh.model.getEntities(2) if abs(occ.getCenterOfMass(2, s)[0] - 60.0) < 1e-9]
        gmsh.model.addPhysicalGroup(2, x_max, SKIN_TAG, name="skin")
        gmsh.option.setNumber("Mesh.MeshSizeMax", 12.0)
        gmsh.model.mesh.generate(3)
        nodes, _, _ = gmsh.model.mesh.getNodes()
        gmsh.model.mesh.renumberNodes(nodes, 1000 + 3 * np.arange(len(nodes))[::-1])
        elements = np.concatenate(gmsh.model.mesh.getElements()[1])
        gmsh.model.mesh.renumberElements(elements, 50 + 2 * np.arange(len(elements))[::-1])
        ref_tets = {}
        for tag, volume in ((3, left), (5, right)):
            et, en = gmsh.model.mesh.getElementsByType(4, volume)
            for e, conn in zip(et, np.reshape(en, (-1, 4))):
                ref_tets[int(e)] = (tag, conn.astype(np.int64))
        nt, xyz, _ = gmsh.model.mesh.getNodes()
        ref_nodes = dict(zip(nt.astype(np.int64).tolist(), np.reshape(xyz, (-1, 3))))
        files = {}
        for version, binary in FORMATS:
            gmsh.option.setNumber("Mesh.MshFileVersion", version)
            gmsh.option.setNumber("Mesh.Binary", binary)
            files[version, binary] = folder / f"boxes_{version}_{'bin' if binary else 'ascii'}.msh"
            gmsh.write(str(files[version, binary]))
    finally:
        gmsh.finalize()
    return files, ref_tets, ref_nodes


def geometry(tags, cells):
    """Cells as rows of (tag, the cell's corner coordinates sorted), rows sorted."""
    cells = np.round(cells, 9)          # ASCII formats carry 16 significant digits
    corners = np.sort(cells.view([("", cells.dtype)] * 3).reshape(cells.shape[:2]), axis=1)
    rows = np.column_stack([tags, corners.view(cells.dtype).reshape(len(cells), -1)])
    return rows[np.lexsort(rows.T[::-1])]


@pytest.mark.parametrize("version, binary", FORMATS)
def test_reads_every_format_gmsh_writes(two_boxes, version, binary):
    files, ref_tets, ref_nodes = two_boxes
    # format 1 has no group names, so its tissues need conductivities by tag
    sigma = {3: 0.126, 5: 0.465} if version == 1.0 else None
    m = read_msh(files[version, binary], skin_tag=SKIN_TAG, conductivity=sigma)
    assert not gmsh.isInitialized()
    ref_numbers = sorted(ref_tets)
    ref_tags = np.array([ref_tets[e][0] for e in ref_numbers])
    ref_cells = np.array([[ref_nodes[n] for n in ref_tets[e][1]] for e in ref_numbers])
    np.testing.assert_array_equal(geometry(m.tags, m.nodes[m.tets]), geometry(ref_tags, ref_cells))
    # tetrahedra in element order, nodes in node order; gmsh itself renumbers
    # when it writes formats 1 and 2, later formats carry the model's numbers
    assert np.all(np.diff(m.element_tags) > 0) and np.all(np.diff(m.node_tags) > 0)
    if version >= 3:
        assert m.element_tags.tolist() == ref_numbers
        np.testing.assert_array_equal(m.node_tags[m.tets], [ref_tets[e][1] for e in ref_numbers])
    np.testing.assert_allclose([m.volumes()[m.tags == t].sum() for t in (3, 5)], 27000.0, rtol=1e-9)
    # tissue names and their default conductivities
    assert m.conductivity == {3: 0.126, 5: 0.465}
    if version != 1.0:
        assert m.names == {3: "White_Matter", 5: "scalp"}
    # the skin group, oriented out of the mesh (+x)
    np.testing.assert_allclose(m.nodes[m.skin][..., 0], 60.0)
    p0, p1, p2 = (m.nodes[m.skin[:, i]] for i in range(3))
    assert np.all(np.cross(p1 - p0, p2 - p0)[:, 0] > 0)


def test_skin_by_name_and_from_boundary(two_boxes):
    files, _, _ = two_boxes
    path = files[4.1, 1]
    by_name = read_msh(path, skin_tag="Skin")
    by_tag = read_msh(path, skin_tag=SKIN_TAG)
    by_text = read_msh(path, skin_tag=str(SKIN_TAG))  # as --skin-tag gives it
    np.testing.assert_array_equal(by_name.skin, by_tag.skin)
    np.testing.assert_array_equal(by_text.skin, by_tag.skin)
    whole = read_msh(path)
    assert len(whole.skin) == len(boundary_faces(whole.tets))
    p0, p1, p2 = (whole.nodes[whole.skin[:, i]] for i in range(3))
    outward = np.einsum("ij,ij->i", np.cross(p1 - p0, p2 - p0), (p0 + p1 + p2) / 3 - [30.0, 15.0, 15.0])
    assert np.all(outward > 0)


def test_conductivity_overrides_by_name_and_tag(two_boxes):
    files, _, _ = two_boxes
    m = read_msh(files[2.2, 1], conductivity={"wm": 0.2, 5: 0.3})
    assert m.conductivity == {3: 0.2, 5: 0.3}
    with pytest.raises(ValueError, match="unknown tissue name 'liver'.*3 'White_Matter', 5 'scalp'"):
        read_msh(files[2.2, 1], conductivity={"liver": 0.2})


@pytest.mark.parametrize("binary", [False, True])
def test_units_recognised_by_size(tmp_path, two_boxes, binary):
    files, _, _ = two_boxes
    mm = read_msh(files[4.1, 0])
    metres = tmp_path / "metres.msh"
    write_msh(metres, mm, binary=binary, units="m")
    with pytest.raises(ValueError, match="0.06 mm across.*--msh-units m"):
        read_msh(metres)
    back = read_msh(metres, units="m")
    np.testing.assert_allclose(back.nodes, mm.nodes, rtol=1e-12, atol=1e-12)
    np.testing.assert_array_equal(back.element_tags, mm.element_tags)
    with pytest.raises(ValueError, match="60 m across.*--msh-units mm"):
        read_msh(files[4.1, 0], units="m")
    with pytest.raises(ValueError, match="units must be one of"):
        read_msh(files[4.1, 0], units="km")


# --------------------------------------------------------------------------- hand-written files

NODES = """$Nodes
6
10 0 0 0
11 100 0 0
12 0 100 0
13 0 0 100
14 100 100 100
15 100 100 0
$EndNodes
"""


def msh22(*elements, nodes=NODES, names="", count=None):
    """A format-2.2 file: $MeshFormat on line 1, the node lines from line 6,
    $Elements on line 13 and the element lines from line 15."""
    return ("$MeshFormat\n2.2 0 8\n$EndMeshFormat\n" + names + nodes
            + f"$Elements\n{len(elements) if count is None else count}\n" + "\n".join(elements) + "\n$EndElements\n")


GOOD = ["1 4 2 1 1 10 11 12 13", "2 4 2 2 2 11 12 13 14"]
FLAT_NODES = NODES.replace("13 0 0 100", "13 50 50 0")
SAME_NAMES = '$PhysicalNames\n2\n3 1 "brain"\n3 2 "brain"\n$EndPhysicalNames\n'

MALFORMED = [
    # (file name, text, message fragment)
    ("triangles.msh", msh22("1 2 2 1 1 10 11 12"), "no tetrahedra in the mesh \\(it holds Triangle 3\\)"),
    ("untagged.msh", msh22("1 4 0 10 11 12 13", GOOD[1]), "have no physical tag"),
    ("two_groups.msh", msh22("1 4 2 1 1 10 11 12 13", "2 4 2 2 1 11 12 13 14"),
     "volume 1 belongs to the physical groups \\[1, 2\\]"),
    ("second_order.msh", msh22("1 11 2 1 1 10 11 12 13 10 11 12 13 14 15"), "'Tetrahedron 10'"),
    ("prism.msh", msh22(GOOD[0], "2 6 2 2 2 10 11 12 13 14 15"), "'Prism 6'"),
    ("missing_node.msh", msh22("1 4 2 1 1 10 11 12 99"), "gmsh cannot read it: .*99"),
    ("garbage.msh", msh22("1 4 2 1 1 10 11 x 13"), "gmsh cannot read it"),
    ("truncated.msh", msh22(*GOOD)[:msh22(*GOOD).index(GOOD[1])], r"ends inside its \$Elements section: it is cut "
                                                                  r"short \(truncated\)"),
    ("truncated_nodes.msh", msh22(*GOOD)[:msh22(*GOOD).index("13 0 0")],
     r"the file ends inside its \$Nodes section: it is cut short"),
    ("flat.msh", msh22("1 4 2 1 1 10 11 12 13", nodes=FLAT_NODES), "element 1 has zero volume"),
    ("nan.msh", msh22(*GOOD, nodes=NODES.replace("14 100 100 100", "14 100 nan 100")),
     r"node 14 has a non-finite coordinate \[100.0, nan, 100.0\]"),
    ("repeated.msh", msh22("1 4 2 1 1 10 11 12 13", "2 4 2 2 2 13 12 11 10"),
     r"element 1 and element 2 are the same tetrahedron"),
    # what gmsh would silently change
    ("element_twice.msh", msh22("1 4 2 1 1 10 11 12 13", "1 4 2 2 2 11 12 13 14"),
     r"element number 1 appears twice \(lines 15 and 16\); gmsh would keep one of them"),
    ("count_small.msh", msh22(*GOOD, count=1), r"line 13: \$Elements declares 1 element but the section holds 2 lines"),
    ("element_zero.msh", msh22("0 4 2 1 1 10 11 12 13", GOOD[1]),
     "line 15: element number 0: element numbers must be positive"),
    ("node_zero.msh", msh22("1 4 2 1 1 0 11 12 13", GOOD[1], nodes=NODES.replace("\n10 0 0 0", "\n0 0 0 0")),
     "line 6: node number 0: node numbers must be positive"),
    ("node_beyond_int.msh", msh22("1 4 2 1 1 3000000000 11 12 13", GOOD[1],
                                  nodes=NODES.replace("\n10 0 0 0", "\n3000000000 0 0 0")),
     "line 6: node number 3000000000 is larger than 2,147,483,647, the largest gmsh reads from this format"),
    ("same_name.msh", msh22(*GOOD, names=SAME_NAMES),
     r"the physical groups 1 and 2 \(dimension 3\) are both named 'brain'.*give each its own name"),
    ("centimetres.msh", msh22(*GOOD, nodes=NODES.replace("100", "10")),
     r"read in mm, the head model is 10 mm across, too small for a head \(at least 50 mm\): coordinates in "
     r"centimetres\? Read the file with units='cm' \(--msh-units cm\)"),
    ("empty.msh", "", "not a gmsh .msh file"),
    ("leading_space.msh", " " + msh22(*GOOD), "not a gmsh .msh file"),
    ("mesh.txt", msh22(*GOOD), "must end in .msh"),
]


@pytest.mark.parametrize("units, scale", [("cm", 10.0), ("m", 1000.0)])
def test_other_units(tmp_path, units, scale):
    path = tmp_path / f"in_{units}.msh"
    path.write_text(msh22(*GOOD, nodes=NODES.replace("100", f"{100 / scale:g}")))
    m = read_msh(path, conductivity={1: 0.3, 2: 0.4}, units=units)
    np.testing.assert_allclose(m.nodes.max(axis=0), 100.0)


def test_keeps_the_numbers_of_a_hand_written_file(tmp_path):
    path = tmp_path / "numbers.msh"
    path.write_text(msh22("9 4 2 2 2 11 12 13 14", "4 4 2 1 1 10 11 12 13"))
    m = read_msh(path, conductivity={1: 0.3, 2: 0.4})
    np.testing.assert_array_equal(m.element_tags, [4, 9])
    np.testing.assert_array_equal(m.tags, [1, 2])
    np.testing.assert_array_equal(m.node_tags, [10, 11, 12, 13, 14])   # node 15 is unused
    np.testing.assert_array_equal(m.node_tags[m.tets], [[10, 11, 12, 13], [11, 12, 13, 14]])
    np.testing.assert_array_equal(m.nodes[m.node_tags == 14], [[100.0, 100.0, 100.0]])


@pytest.mark.parametrize("name, text, match", MALFORMED, ids=[c[0] for c in MALFORMED])
def test_malformed_files(tmp_path, name, text, match):
    path = tmp_path / name
    path.write_text(text)
    with pytest.raises(ValueError, match=match) as info:
        read_msh(path, conductivity={1: 0.3, 2: 0.4})
    assert name in str(info.value)
    assert not gmsh.isInitialized()


def test_script_disguised_as_mesh_is_never_run(tmp_path):
    # gmsh runs a .msh file that lacks a mesh header as a geometry script,
    # whose SystemCall starts programs
    marker = tmp_path / "ran"
    path = tmp_path / "head.msh"
    path.write_text(f'SystemCall "touch {marker}";\n')
    with pytest.raises(ValueError, match="not a gmsh .msh file"):
        read_msh(path)
    assert not marker.exists()


@pytest.mark.parametrize("skin_tag, match", [
    (99, "no physical surface 99 \\(physical surfaces: 8 'outer'\\)"),
    ("scalp", "no physical surface 'scalp'"),
    (8, "physical surface 8 has no triangles"),
    (1.5, "skin_tag must be"),
])
def test_skin_tag_errors(tmp_path, skin_tag, match):
    path = tmp_path / "skin.msh"
    names = '$PhysicalNames\n1\n2 8 "outer"\n$EndPhysicalNames\n'
    path.write_text(msh22(*GOOD, "3 3 2 8 8 10 11 15 12", names=names))
    with pytest.raises(ValueError, match=match):
        read_msh(path, skin_tag=skin_tag, conductivity={1: 0.3, 2: 0.4})


def test_leaves_a_callers_gmsh_session_as_it_was(two_boxes, tmp_path):
    files, _, _ = two_boxes
    bad = tmp_path / "bad.msh"
    bad.write_text(msh22("1 4 2 1 1 10 11 12 99"))
    gmsh.initialize(readConfigFiles=False, interruptible=False)
    try:
        gmsh.option.setNumber("General.Terminal", 0)
        gmsh.option.setNumber("Mesh.Binary", 0)
        gmsh.model.add("caller")
        models = gmsh.model.list()
        view = gmsh.view.add("caller's view")
        m = read_msh(files[4.1, 1])
        write_msh(tmp_path / "out.msh", m, {"x": np.zeros(len(m.tets))}, binary=True)
        with pytest.raises(ValueError):
            read_msh(bad, conductivity={1: 0.3})
        assert gmsh.isInitialized()
        assert gmsh.model.getCurrent() == "caller"
        assert gmsh.model.list() == models
        assert gmsh.view.getTags().tolist() == [view]
        assert gmsh.option.getNumber("Mesh.Binary") == 0
    finally:
        gmsh.finalize()


# --------------------------------------------------------------------------- writing


@pytest.mark.parametrize("binary", [False, True])
def test_fields_go_back_onto_the_files_element_numbers(tmp_path, two_boxes, binary):
    files, _, _ = two_boxes
    m = read_msh(files[2.2, 1])
    rng = np.random.default_rng(4)
    e = rng.standard_normal((len(m.tets), 3)).astype(np.float32)
    v = rng.standard_normal(len(m.nodes))
    out = tmp_path / "fields.msh"
    write_msh(out, m, {"E": e, "|E|": np.linalg.norm(e, axis=1)}, {"v": v}, binary=binary)
    views = msh_views(out)
    assert set(views) == {"E", "|E|", "v"}
    kind, numbers, data = views["E"]
    assert kind == "ElementData"
    np.testing.assert_array_equal(numbers, m.element_tags)
    # binary files carry every bit, ASCII ones 16 significant digits
    np.testing.assert_allclose(data, e, rtol=0 if binary else 1e-15)
    kind, numbers, data = views["v"]
    assert kind == "NodeData"
    np.testing.assert_array_equal(numbers, m.node_tags)
    np.testing.assert_allclose(data[:, 0], v, rtol=0 if binary else 1e-15)
    # the written mesh is the input mesh: same numbers, tissues and names
    back = read_msh(out)
    for name in ("element_tags", "node_tags", "tets", "tags"):
        np.testing.assert_array_equal(getattr(back, name), getattr(m, name))
    np.testing.assert_allclose(back.nodes, m.nodes, rtol=0 if binary else 1e-15)
    assert back.names == m.names
    assert [p.name for p in tmp_path.iterdir()] == ["fields.msh"]


def test_write_generated_model(tmp_path):
    nodes, tets, tags = box_mesh((2, 1, 1), 50.0, tag_fn=lambda c: np.where(c[:, 0] < 50.0, 1, 2))
    m = HeadModel(nodes, tets, tags, {1: 0.3, 2: 0.4}, names={1: "brain"})
    out = tmp_path / "box.msh"
    write_msh(out, m, {"volume": tet_volumes(nodes, tets)})
    numbers, data = msh_views(out)["volume"][1:]
    np.testing.assert_array_equal(numbers, np.arange(1, len(tets) + 1))
    np.testing.assert_allclose(data[:, 0], tet_volumes(nodes, tets), rtol=1e-15)
    assert read_msh(out, conductivity={2: 0.4}).names == {1: "brain"}


@pytest.mark.parametrize("kwargs, match", [
    ({"element_data": {"E": np.zeros((5, 3))}}, "element data 'E' must have shape \\(12,\\)"),
    ({"element_data": {"E": np.zeros((12, 2))}}, "must have shape"),
    ({"node_data": {"v": np.zeros(5)}}, "node data 'v'"),
    ({"element_data": {'a "b"': np.zeros(12)}}, "view name"),
    ({"element_data": {"x": np.zeros(12)}, "node_data": {"x": np.zeros(12)}}, "element and node data"),
    ({"units": "km"}, "units"),
])
def test_write_rejects_bad_fields(tmp_path, kwargs, match):
    nodes, tets, tags = box_mesh((2, 1, 1), 5.0, tag_fn=lambda c: np.where(c[:, 0] < 5.0, 1, 2))
    with pytest.raises(ValueError, match=match):
        write_msh(tmp_path / "x.msh", HeadModel(nodes, tets, tags), **kwargs)
    assert list(tmp_path.iterdir()) == []


# --------------------------------------------------------------------------- gmsh from threads, sparse numbers


def test_threads_read_and_write_at_once(tmp_path, two_boxes):
    """gmsh is one global state: two threads reading and writing through the
    package take turns instead of crashing or mixing their models."""
    import threading

    files, _, _ = two_boxes
    want = read_msh(files[4.1, 1])
    failures = []

    def work(k):
        try:
            for i in range(4):
                m = read_msh(files[((2.2, 0), (4.1, 1))[(k + i) % 2]])
                out = tmp_path / f"t{k}_{i}.msh"
                write_msh(out, m, {"k": np.full(len(m.tets), float(k))}, binary=bool(i % 2))
                back = read_msh(out)
                assert np.array_equal(back.element_tags, m.element_tags) and len(back.tets) == len(want.tets)
        except Exception as exc:  # reported by the main thread
            failures.append(exc)

    threads = [threading.Thread(target=work, args=(k,)) for k in range(2)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert failures == [] and not gmsh.isInitialized()
    for k in range(2):  # (msh_views uses gmsh without the package's lock: not from the threads)
        assert all(np.all(msh_views(tmp_path / f"t{k}_{i}.msh")["k"][2] == k) for i in range(4))


SPARSE_CHILD = r"""
import sys
import numpy as np
from coilfield.io.msh import read_msh, write_msh
from coilfield.model.head import HeadModel  # noqa: E402
from coilfield.heads.boxes import box_mesh

nodes, tets = box_mesh((4, 4, 4), 20.0)
top = int(sys.argv[2])
head = HeadModel(nodes, tets, np.ones(len(tets), np.int32), names={1: "brain"},
                 node_tags=top - 7 * np.arange(len(nodes)), element_tags=top - 1000 - 11 * np.arange(len(tets)))
path = sys.argv[1]
write_msh(path, head, {"|E|": np.arange(len(tets), dtype=float)}, {"v": np.arange(len(nodes), dtype=float)},
          binary=True)
back = read_msh(path)
assert np.array_equal(np.sort(back.element_tags), np.sort(head.element_tags))
assert np.array_equal(np.sort(back.node_tags), np.sort(head.node_tags))
data = open(path, "rb").read()
for kind, numbers in ((b"ElementData", head.element_tags), (b"NodeData", head.node_tags)):
    at = data.index(b"$" + kind + b"\n")
    header = data[at:].split(b"\n", 10)   # tag, 1 name, 1 time, 4 integers, then the records
    rows = np.frombuffer(header[10][:len(numbers) * 12], dtype=[("n", "<i4"), ("v", "<f8")])
    assert int(header[8]) == len(numbers) and np.array_equal(rows["n"], numbers), kind
# The peak of this program's own memory: getrusage's maxrss would also count
# the parent's resident set at the fork, which exec does not reset.
print(next(int(line.split()[1]) for line in open("/proc/self/status") if line.startswith("VmHWM:")) // 1024)
"""


def test_memory_follows_the_mesh_not_its_numbers(tmp_path):
    """Node and element numbers near 2^31 on a mesh of 384 tetrahedra, with
    fields, written and read back in a process of its own: gmsh's views would
    hold arrays as long as the largest number (tens of GB), and crash. (The
    file is checked without gmsh, whose reading of its views would too.)
    Its peak memory is held to that of the same mesh numbered from about
    10,000, so that what the interpreter, gmsh and any instrumentation take
    cancels out."""
    import subprocess
    import sys

    peaks = []
    for top in (2**31 - 1, 10_000):
        out = subprocess.run([sys.executable, "-c", SPARSE_CHILD, str(tmp_path / f"sparse{top}.msh"), str(top)],
                             capture_output=True, text=True, timeout=300)
        assert out.returncode == 0, out.stderr[-2000:]
        peaks.append(int(out.stdout.split()[-1]))
    assert peaks[0] < peaks[1] + 256, peaks  # MB: dense storage by number would take gigabytes more


@pytest.mark.parametrize("numbers, fields, match", [
    ({"element_tags": 2**31 + np.arange(12)}, {}, "element number 2147483659 is larger than 2,147,483,647"),
    ({"node_tags": 2**31 + np.arange(12)}, {"node_data": {"v": np.zeros(12)}},
     "node number 2147483659 is larger than 2,147,483,647, the largest a .msh file can carry a field on"),
])
def test_write_refuses_numbers_gmsh_cannot_keep(tmp_path, numbers, fields, match):
    nodes, tets = box_mesh((2, 1, 1), 50.0)
    head = HeadModel(nodes, tets, np.ones(len(tets), np.int32), **numbers)
    with pytest.raises(ValueError, match=match):
        write_msh(tmp_path / "x.msh", head, **fields)
    assert list(tmp_path.iterdir()) == []


def _edit_elements(text: str, edit) -> str:
    """A format-4.1 ASCII file with ``edit`` applied to the lines of its
    $Elements section (header, block header, then element lines)."""
    lines = text.split("\n")
    at = lines.index("$Elements") + 1
    end = lines.index("$EndElements")
    lines[at:end] = edit(lines[at:end])
    return "\n".join(lines)


def _element_number(lines, k, number):
    words = lines[k].split()
    lines[k] = " ".join([str(number)] + words[1:])
    return lines


FORMAT4 = [
    # (what, edit of the $Elements lines, message)
    ("repeated number", lambda ls: _element_number(ls, 3, ls[2].split()[0]),
     r"element number 1 appears twice \(lines 43 and 44\); gmsh would keep one of them"),
    ("number 0", lambda ls: _element_number(ls, 2, 0), "line 43: element number 0: element numbers must be positive"),
    ("number 0 in the header", lambda ls: ["1 12 0 12"] + ls[1:], "element number 0 is not one gmsh can read"),
    # gmsh trusts the header: fewer elements there than in the blocks made it write past its memory and crash
    ("header count too small", lambda ls: ["1 11 1 12"] + ls[1:],
     r"\$Elements declares 11 elements but its blocks hold more; the file is damaged"),
    ("block count too small", lambda ls: ls[:1] + [ls[1].rsplit(" ", 1)[0] + " 11"] + ls[2:],
     "line 40: \\$Elements declares 12 elements but its blocks hold 11"),
    ("a line too few", lambda ls: ls[:-1], "declares 12 elements but its blocks hold more"),
]


@pytest.mark.parametrize("what, edit, match", FORMAT4, ids=[c[0] for c in FORMAT4])
def test_format4_element_sections_gmsh_would_misread(tmp_path, what, edit, match):
    nodes, tets = box_mesh((2, 1, 1), 50.0)
    written = tmp_path / "written.msh"
    write_msh(written, HeadModel(nodes, tets, np.ones(len(tets), np.int32), names={1: "brain"}))
    path = tmp_path / "edited.msh"
    path.write_text(_edit_elements(written.read_text(), edit))
    with pytest.raises(ValueError, match=match) as info:
        read_msh(path)
    assert str(path) in str(info.value)


def test_binary_element_count_smaller_than_its_blocks(tmp_path):
    nodes, tets = box_mesh((2, 1, 1), 50.0)
    path = tmp_path / "binary.msh"
    write_msh(path, HeadModel(nodes, tets, np.ones(len(tets), np.int32), names={1: "brain"}), binary=True)
    data = bytearray(path.read_bytes())
    count = data.index(b"$Elements\n") + len(b"$Elements\n") + 8   # numBlocks, then numElements
    data[count] = 11
    path.write_bytes(bytes(data))
    with pytest.raises(ValueError, match=r"\$Elements declares 11 elements but its blocks hold more"):
        read_msh(path)
