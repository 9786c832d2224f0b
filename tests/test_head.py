"""The head model container: its checks, file numbers, and conductivities by
tag and by tissue name."""

import dataclasses
import pickle

import numpy as np
import pytest

from coilfield.heads.boxes import box_mesh
from coilfield.model.checks import check_geometry
from coilfield.model.geometry import boundary_faces, tet_volumes, unique_rows
from coilfield.model.head import HeadModel
from coilfield.model.head import HeadModel as HeadModelFromMeshgen
from coilfield.model.tissues import DEFAULT_CONDUCTIVITY, TISSUE_NAMES, assign_conductivity, tissue_of


@pytest.fixture
def tiny():
    nodes, tets, tags = box_mesh((2, 1, 1), 1.0, tag_fn=lambda c: np.where(c[:, 0] < 1.0, 1, 2))
    return nodes, tets, tags


def test_head_model_defaults_and_sigma(tiny):
    nodes, tets, tags = tiny
    m = HeadModel(nodes, tets.astype(np.int64), tags, {1: 0.3, 2: 1.5}, boundary_faces(tets))
    assert m.tets.dtype == np.int32 and m.skin.dtype == np.int32 and m.tags.dtype == np.int32
    np.testing.assert_array_equal(m.sigma_per_tet(), np.where(tags == 1, 0.3, 1.5))
    np.testing.assert_allclose(m.volumes().sum(), 2.0)
    assert m.center is None
    # without a file, the numbers are 1..n
    np.testing.assert_array_equal(m.node_tags, np.arange(1, len(nodes) + 1))
    np.testing.assert_array_equal(m.element_tags, np.arange(1, len(tets) + 1))
    assert HeadModelFromMeshgen is HeadModel


@pytest.mark.parametrize(
    "change, match",
    [
        (lambda n, t, g: (n, t + 100, g, {}), "tets references node"),
        (lambda n, t, g: (n, np.where(np.arange(4) == 1, t[:, :1], t), g, {}), "repeats a node"),
        (lambda n, t, g: (n, t, g[:-1], {}), "tags has"),
        (lambda n, t, g: (n, t.astype(float), g, {}), "integer"),
        (lambda n, t, g: (n[:, :2], t, g, {}), "nodes"),
        (lambda n, t, g: (n + 0.5j, t, g, {}), "nodes must be real"),
        (lambda n, t, g: (n, t, g, {1: 0.3}), r"no value for tags \[2\]"),
        (lambda n, t, g: (n, t, g, {1: 0.3, 2: -1.0}), "conductivity"),
        (lambda n, t, g: (n, t[:0], g[:0], {}), "empty"),
    ],
)
def test_head_model_validation(tiny, change, match):
    with pytest.raises(ValueError, match=match):
        HeadModel(*change(*tiny))


def test_model_arrays_are_read_only_and_the_callers_stay_theirs(tiny):
    nodes, tets, tags = tiny
    tets, tags = tets.astype(np.int32), tags.astype(np.int32)  # what the model keeps: no conversion copies them
    m = HeadModel(nodes, tets, tags, {1: 0.3, 2: 1.5}, boundary_faces(tets), center=(1.0, 0.5, 0.5))
    for name in ("nodes", "tets", "tags", "skin", "center", "node_tags", "element_tags"):
        with pytest.raises(ValueError, match="read-only"):
            getattr(m, name)[0] = 0
    tets[0, 0] = 7
    nodes[0] = 100.0
    assert tets.flags.writeable and m.tets[0, 0] != 7 and m.nodes[0, 0] == 0.0
    # read-only arrays with nothing writable under them are shared, not copied
    again = dataclasses.replace(m, conductivity={1: 0.2, 2: 1.0})
    assert again.tets is m.tets
    assert not pickle.loads(pickle.dumps(m)).nodes.flags.writeable


@pytest.mark.parametrize(
    "field, value, match",
    [
        ("node_tags", lambda n, m: np.arange(n - 1) + 1, "node_tags must be 12 integers"),
        ("node_tags", lambda n, m: np.zeros(n, int), "positive"),
        ("element_tags", lambda n, m: np.ones(m, int), "element_tags repeats a number"),
        ("element_tags", lambda n, m: np.arange(m) + 0.5, "integers"),
    ],
)
def test_file_numbers_validation(tiny, field, value, match):
    nodes, tets, tags = tiny
    with pytest.raises(ValueError, match=match):
        HeadModel(nodes, tets, tags, **{field: value(len(nodes), len(tets))})


# --------------------------------------------------------------------------- conductivities


@pytest.mark.parametrize("name, tissue", [
    ("White Matter", "white matter"), ("white_matter", "white matter"), ("WM", "white matter"),
    ("Gray-Matter", "grey matter"), ("GM", "grey matter"), ("CSF", "csf"), ("skull", "bone"),
    ("Skin", "scalp"), ("eyeballs", "eyes"), ("Blood Vessels", "blood"), ("tumour", None),
])
def test_tissue_names_and_synonyms(name, tissue):
    assert tissue_of(name) == tissue


def test_every_tissue_has_a_default():
    assert set(TISSUE_NAMES) == set(DEFAULT_CONDUCTIVITY)
    assert all(v > 0 for v in DEFAULT_CONDUCTIVITY.values())


NAMES = {1: "WM", 2: "grey matter", 3: "Tumour", 4: "gray matter"}


@pytest.fixture
def four_tissues():
    nodes, tets, tags = box_mesh((4, 1, 1), 1.0, tag_fn=lambda c: np.floor(c[:, 0]).astype(int) + 1)
    return HeadModel(nodes, tets, tags, names=NAMES)


@pytest.mark.parametrize("overrides, expect", [
    ({"tumour": 0.7}, {1: 0.126, 2: 0.275, 3: 0.7, 4: 0.275}),
    ({3: 0.7, "white matter": 0.2}, {1: 0.2, 2: 0.275, 3: 0.7, 4: 0.275}),
    # a tissue name selects every tag named after that tissue
    ([("3", 0.7), ("GM", 0.3)], {1: 0.126, 2: 0.3, 3: 0.7, 4: 0.3}),
    ({"TUMOUR": 0.7, "grey matter": 0.3, 4: 0.35}, None),
])
def test_conductivity_by_name_and_tag(four_tissues, overrides, expect):
    if expect is None:
        with pytest.raises(ValueError, match=r"tag 4 is given twice \(as 'grey matter' and as 4\)"):
            four_tissues.with_conductivity(overrides)
        return
    m = four_tissues.with_conductivity(overrides)
    assert m.conductivity == expect
    np.testing.assert_array_equal(m.element_tags, four_tissues.element_tags)


@pytest.mark.parametrize("overrides, match", [
    (None, r"tissue tags \[3\] have no conductivity \(3 'Tumour'\).*--sigma"),
    ({"liver": 0.3, 3: 0.1}, r"unknown tissue name 'liver': the mesh's tissues are 1 'WM', 2 'grey matter'.*"
                             r"names with a default conductivity: white matter \(wm, white\)"),
    ({"csf": 1.0, 3: 0.1}, "no tissue of the mesh is called 'csf'"),
    ({7: 0.3, 3: 0.1}, "tag 7, which no tetrahedron carries"),
    ({3: 0.0}, r"conductivity of 3 = 0.0 S/m is outside the physical range \[1e-06, 10000\] S/m"),
    ({3: 1e-30}, "outside the physical range"),  # sigma * volume would underflow in float32
    ({3: 1e9}, "outside the physical range"),
    ({3: "x"}, "conductivity of 3 is not a number"),
    ({3: float("nan")}, "outside the physical range"),
    ({3: np.complex128(0.3 + 0.1j)}, "conductivity of 3 must be a real number"),
    ({3: 0.3 + 0j}, "must be a real number"),
    ({3: np.array([0.3])}, "must be a real number"),
    ({2.5: 0.3}, "neither a tag"),
])
def test_conductivity_errors(four_tissues, overrides, match):
    with pytest.raises(ValueError, match=match):
        four_tissues.with_conductivity(overrides)


def test_overrides_start_from_assigned_values(four_tissues):
    m = four_tissues.with_conductivity({3: 0.7})
    m2 = m.with_conductivity({"wm": 0.2})
    assert m2.conductivity == {**m.conductivity, 1: 0.2}
    # a copy: the original keeps its values
    assert m.conductivity[1] == DEFAULT_CONDUCTIVITY["white matter"]
    assert dataclasses.replace(m2).conductivity == m2.conductivity


def test_assign_conductivity_only_for_present_tags():
    assert assign_conductivity([2, 2], {1: "wm", 2: "csf"}) == {2: 1.654}


# ---- geometric sanity ------------------------------------------------------------------


def box_model(shape=(3, 3, 3), spacing=10.0):
    nodes, tets = box_mesh(shape, spacing)
    return nodes, tets


def cracked(nodes, tets):
    """A copy of node 'middle' takes over the tetrahedra on one side of the plane x = 15."""
    nodes2 = np.vstack([nodes, nodes[[21]]])  # node 21 = (10, 10, 10)
    right = nodes[tets].mean(axis=1)[:, 0] > 10.0
    tets2 = tets.copy()
    tets2[right] = np.where(tets[right] == 21, len(nodes), tets[right])
    return nodes2, tets2


def folded(nodes, tets):
    """Node 21, inside the box, pushed through the opposite faces of its neighbours."""
    nodes2 = nodes.copy()
    nodes2[21] += (14.0, 0.0, 0.0)
    return nodes2, tets


def flipped_half(nodes, tets):
    """Half the tetrahedra listed in the other orientation: allowed."""
    tets2 = tets.copy()
    tets2[::2] = tets2[::2][:, [1, 0, 2, 3]]
    return nodes, tets2


def with_cavity(nodes, tets):
    """The tetrahedra of the middle cell removed: a closed cavity, allowed."""
    centroids = nodes[tets].mean(axis=1)
    inside = np.all((centroids > 10.0) & (centroids < 20.0), axis=1)
    return nodes, tets[~inside]


def wrong_node(same_side: bool):
    """The last node of the innermost tetrahedron replaced by a far node (one
    wrong number in the file), the element keeping its orientation or
    turning it.  Kept, the hole it leaves and the misplaced element cancel in
    the volumes: only the way the elements meet shows it."""
    def change(nodes, tets):
        t = int(np.argmin(np.linalg.norm(nodes[tets].mean(axis=1) - 15.0, axis=1)))
        before = tet_volumes(nodes, tets[t:t + 1])[0]
        for far in np.argsort(-np.linalg.norm(nodes - nodes[tets[t]].mean(axis=0), axis=1)):
            moved = tets.copy()
            moved[t, 3] = far
            after = tet_volumes(nodes, moved[t:t + 1])[0]
            if far not in tets[t] and abs(after) > 1.0 and (after * before > 0) == same_side:
                return nodes, moved
    return change


def merged(nodes, tets):
    """Nodes at one point made one node."""
    unique, inverse = np.unique(np.round(nodes, 9), axis=0, return_inverse=True)
    return unique, inverse.ravel()[tets]


def two_boxes(shift, merge=False):
    """The box and a copy of it shifted by ``shift`` mm: two parts, or (merge)
    one whose parts share the nodes where they touch."""
    def change(nodes, tets):
        both = np.vstack([nodes, nodes + shift]), np.vstack([tets, tets + len(nodes)])
        return merged(*both) if merge else both
    return change


def box_in_cavity(nodes, tets):
    """A small box inside the closed cavity of the big one: apart, allowed."""
    nodes, tets = with_cavity(nodes, tets)
    small, small_tets = box_mesh((1, 1, 1), 4.0, (13.0, 13.0, 13.0))
    return np.vstack([nodes, small]), np.vstack([tets, small_tets + len(nodes)])


def third_element_on_a_face(nodes, tets):
    """A new element on an inner face that two elements already share."""
    t = int(np.argmin(np.linalg.norm(nodes[tets].mean(axis=1) - 15.0, axis=1)))
    return np.vstack([nodes, nodes[tets[t]].mean(axis=0) + 0.3]), np.vstack([tets, [[*tets[t, :3], len(nodes)]]])


@pytest.mark.parametrize(
    "change, match",
    [
        (lambda n, t: (n * 1e-3, t), r"the head model is 0.03 mm across.*units=.m. \(--msh-units m\)"),
        (lambda n, t: (n * 1e3, t), "30 m across"),
        (cracked, r"nodes\[21\] and nodes\[64\] are at the same point \[10.0, 10.0, 10.0\]: the mesh is cracked"),
        (lambda n, t: (n, np.vstack([t, t[5:6, [3, 2, 1, 0]]])), r"tets\[5\] and tets\[162\] are the same"),
        (folded, r"tets\[0\] and tets\[9\] lie on the same side of their common face \(nodes\[1\] nodes\[5\] "
                 r"nodes\[21\]\) at \(14.6667, 6.66667, 3.33333\) mm: the mesh is folded there"),
        (wrong_node(same_side=True), r"the tetrahedra around nodes\[\d+\] at \(.*\) mm do not form one solid there "
                                     r"\(the elements with a boundary face at it: tets\[\d+\].*\): an element there "
                                     "has a wrong node number"),
        (wrong_node(same_side=False), "lie on the same side of their common face|face opposite ways"),
        (third_element_on_a_face, r"the face of nodes\[\d+\] nodes\[\d+\] nodes\[\d+\] at .* belongs to 3 "
                                  r"tetrahedra \(tets\[\d+\], tets\[\d+\] and tets\[162\]\)"),
        (two_boxes((30.0, 30.0, 0.0), merge=True), r"4 boundary faces meet at the edge nodes\[\d+\] nodes\[\d+\] at "
                                                   r"\(30, 30, \d+\) mm"),
        (two_boxes((30.0, 30.0, 30.0), merge=True), r"the tetrahedra around nodes\[\d+\] at \(30, 30, 30\) mm do "
                                                    "not form one solid there"),
        (two_boxes((13.7, 4.1, 0.0)), r"parts of the mesh overlap: .* of the part that holds tets\[0\] \(162 "
                                      r"tetrahedra\), lies inside tets\[\d+\] of the part that holds tets\[162\]"),
        (two_boxes((40.0, 0.0, 0.0)), None),
        (box_in_cavity, None),
        (flipped_half, None),
        (with_cavity, None),
    ],
    ids=["metres", "kilometres", "crack", "duplicate", "fold", "wrong-node-kept-side", "wrong-node-other-side",
         "three-on-a-face", "parts-share-an-edge", "parts-share-a-node", "parts-overlap", "parts-apart",
         "part-in-cavity", "orientation", "cavity"],
)
def test_check_geometry(change, match):
    nodes, tets = change(*box_model())
    model = HeadModel(nodes, tets, np.ones(len(tets), dtype=np.int32), {1: 0.3})
    if match is None:
        check_geometry(model)
        return
    with pytest.raises(ValueError, match=match):
        check_geometry(model)


@pytest.mark.parametrize(
    "low, high, columns, dtype",
    [
        (0, 50, 3, np.int32),            # node triples: one int64 key per row
        (-7, 7, 4, np.int64),            # negative values
        (0, 2**40, 3, np.int64),         # too wide for one key: the lexsort path
        (2**63, 2**63 + 20, 2, np.uint64),  # near the top of an unsigned type
        (0, 5, 1, np.int32),             # one column
    ],
)
def test_unique_rows_matches_numpy(low, high, columns, dtype):
    rng = np.random.default_rng(columns)
    rows = (rng.integers(0, min(high - low, 2**62), size=(500, columns), dtype=np.int64, endpoint=True).astype(dtype)
            + dtype(low))
    rows = np.concatenate([rows, rows[::3]])  # plenty of repeats
    unique, inverse, counts = unique_rows(rows)
    want, want_inverse, want_counts = np.unique(rows, axis=0, return_inverse=True, return_counts=True)
    np.testing.assert_array_equal(unique, want)
    np.testing.assert_array_equal(inverse, want_inverse.ravel())
    np.testing.assert_array_equal(counts, want_counts)
    assert unique.dtype == rows.dtype
