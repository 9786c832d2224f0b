"""The analyses of a study's placements (ROIs, normal and tangential parts,
points, focality) and per-placement dI/dt: the run command's summaries and
results store held to NumPy computed from the fields it wrote, and every
kind of bad input refused with one line."""

import csv
import json

import numpy as np
import pytest

pytest.importorskip("gmsh")
pytest.importorskip("coilfield._solver_ext")

from coilfield.cli import EXIT_BAD_INPUT, main  # noqa: E402
from coilfield.heads.sphere import concentric_spheres  # noqa: E402
from coilfield.io.msh import read_msh, write_msh  # noqa: E402
from coilfield.io.positions import read_positions  # noqa: E402
from coilfield.io.store import read_results  # noqa: E402
from coilfield.model.geometry import boundary_faces  # noqa: E402
from coilfield.studies.analyses import Focality, locate_points, read_points, roi  # noqa: E402

from cli import command  # noqa: E402

# Per-placement dI/dt in a column the header names, between the others.
POSITIONS = "x, y, z, dI/dt, angle_deg, distance\n0, 0, 95, 1e6, 0, 10\n45, 0, 80, 2.5e6, 30, 10\n"
DIDT = [1e6, 2.5e6]
POINTS = "# x y z (mm)\n0 0 70\n10 5 60\n-30 20 -10\n"
ROI_CENTER, ROI_RADIUS = (20.0, 0.0, 60.0), 15.0


@pytest.fixture(scope="module")
def inputs(tmp_path_factory):
    d = tmp_path_factory.mktemp("analyses_inputs")
    write_msh(d / "head.msh", concentric_spheres(mesh_size_mm=14.0), binary=True)
    (d / "positions.csv").write_text(POSITIONS)
    (d / "points.csv").write_text(POINTS)
    return d


def run(capsys, *argv):
    return command(capsys, "run", *argv)


@pytest.fixture(scope="module")
def study(inputs, tmp_path_factory):
    """A run with every analysis, its results read back."""
    out = tmp_path_factory.mktemp("study") / "out"
    roi = "M1=" + ",".join(map(str, (*ROI_CENTER, ROI_RADIUS))) + ",brain"
    code = main(["run", "--msh", str(inputs / "head.msh"), "--coil", "figure8", "--positions",
                 str(inputs / "positions.csv"), "--out", str(out), "--fields", "E,magn", "--roi", roi,
                 "--roi", "csf", "--direction", "0,0,2", "--points", str(inputs / "points.csv"), "--focality"])
    assert code == 0
    return out, read_results(out)


def centroids(head):
    return head.nodes[head.tets].mean(axis=1)


def numpy_roi(head, e, magn, elements, n):
    """mean |E|, max |E|, then mean and max of E.n and of |E - (E.n) n|."""
    v = head.volumes()[elements]
    e = e[elements].astype(np.float64)
    n = np.broadcast_to(n, e.shape)                   # one direction, or one per tetrahedron
    normal = np.einsum("ij,ij->i", e, n)
    tangential = np.linalg.norm(e - normal[:, None] * n, axis=1)
    mean = lambda x: np.sum(v * x) / np.sum(v)  # noqa: E731
    return [mean(magn[elements].astype(np.float64)), float(magn[elements].max()), mean(normal),
            np.abs(normal).max(), mean(tangential), tangential.max()]


def brute_force_locate(head, p):
    """The first tetrahedron whose barycentric coordinates of p are all >= 0, else -1."""
    c = head.nodes[head.tets]
    T = np.stack([c[:, 1] - c[:, 0], c[:, 2] - c[:, 0], c[:, 3] - c[:, 0]], axis=-1)
    lam = np.linalg.solve(T, (p - c[:, 0])[:, :, None])[:, :, 0]
    inside = np.flatnonzero(np.all(np.column_stack([1 - lam.sum(axis=1), lam]) >= -1e-9, axis=1))
    return int(inside[0]) if inside.size else -1


def numpy_focality(head, magn, tags):
    """Volume and boundary area of the tissues ``tags`` where |E| >= half their max."""
    sel = np.flatnonzero(np.isin(head.tags, tags))
    m = magn[sel].astype(np.float64)
    above = m >= 0.5 * m.max()
    faces = head.tets[sel][:, [[1, 2, 3], [0, 2, 3], [0, 1, 3], [0, 1, 2]]].reshape(-1, 3)
    _, inverse, counts = np.unique(np.sort(faces, axis=1), axis=0, return_inverse=True, return_counts=True)
    outer = counts[inverse.ravel()] == 1
    p = head.nodes[faces[outer]]
    areas = 0.5 * np.linalg.norm(np.cross(p[:, 1] - p[:, 0], p[:, 2] - p[:, 0]), axis=1)
    owner = np.repeat(np.arange(len(sel)), 4)[outer]
    return float(m.max()), head.volumes()[sel][above].sum(), areas[above[owner]].sum()


def csv_rows(out):
    rows = list(csv.DictReader((out / "summary.csv").open()))
    return {int(r["placement"]): r for r in rows}  # every tissue row of a placement repeats its columns


def test_roi_point_and_focality_figures_are_numpy_of_the_written_fields(study):
    out, stored = study
    head = stored.head
    assert np.array_equal(stored.elements, np.arange(len(head.tets)))  # every tetrahedron stored
    record = stored.provenance["analyses"]
    assert record == json.loads((out / "summary.json").read_text())["provenance"]["analyses"]
    assert record["field"] == "HPR recovered" == stored.field
    c = centroids(head)
    brain = next(t for t, n in head.names.items() if n == "brain")
    csf = next(t for t, n in head.names.items() if n == "csf")
    rois = [np.flatnonzero((np.linalg.norm(c - ROI_CENTER, axis=1) <= ROI_RADIUS) & (head.tags == brain)),
            np.flatnonzero(head.tags == csf)]
    assert [r["tetrahedra"] for r in record["rois"]] == [len(r) for r in rois]
    assert [r["name"] for r in record["rois"]] == ["M1", "roi1"]
    n = np.array([0.0, 0.0, 1.0])
    assert all(r["direction"] == n.tolist() for r in record["rois"])
    located = [brute_force_locate(head, np.array(p, float)) for p in ((0, 0, 70), (10, 5, 60), (-30, 20, -10))]
    assert [p["element"] for p in record["points"]] == located
    assert [p["tissue"] for p in record["points"]] == ["brain"] * 3
    rows = csv_rows(out)
    columns = stored.placements
    for k in range(len(stored)):
        e, magn = stored.read("E", k), stored.read("magn", k)
        want = np.array([numpy_roi(head, e, magn, r, n) for r in rois]).T      # (figure, roi)
        names = ["mean_magn", "max_magn", "mean_normal", "max_normal", "mean_tangential", "max_tangential"]
        for name, values in zip(names, want):
            if name == "max_magn":  # the float32 value, as the shortest decimal that reads back as it
                np.testing.assert_array_equal(columns["roi_max_magn"][k].astype(np.float32), values)
            np.testing.assert_allclose(columns[f"roi_{name}"][k], values, rtol=1e-7 if name == "max_magn" else 1e-12,
                                       err_msg=name)
            # summary.csv holds the same values
            np.testing.assert_allclose(json.loads(rows[k][f"roi_{name}"]), values, rtol=1e-7, err_msg=name)
        np.testing.assert_array_equal(columns["point_E"][k], e[located])
        np.testing.assert_array_equal(columns["point_magn"][k].astype(np.float32), magn[located])
        peak, volume, area = numpy_focality(head, magn, [brain])
        assert np.float32(columns["focality_max_magn"][k]) == np.float32(peak)
        assert columns["focality_volume_mm3"][k] == pytest.approx(volume, rel=1e-12)
        assert columns["focality_area_mm2"][k] == pytest.approx(area, rel=1e-12)
        assert 0 < area < record["focality"]["surface_area_mm2"] and 0 < volume < record["focality"]["volume_mm3"]


def test_per_placement_didt_scales_fields_summaries_and_store_as_a_run_at_that_didt(inputs, study, tmp_path,
                                                                                     capsys):
    out, stored = study
    np.testing.assert_array_equal(stored.placements["didt"], DIDT)
    assert [float(csv_rows(out)[k]["didt"]) for k in range(2)] == DIDT
    assert stored.provenance["didt_per_placement"] == "the positions file's didt column"
    # each placement's field is, bit for bit, that of a run at its dI/dt
    (tmp_path / "p.csv").write_text("0, 0, 95, 0, 10\n45, 0, 80, 30, 10\n")
    code, printed = run(capsys, "--msh", inputs / "head.msh", "--coil", "figure8", "--positions",
                        tmp_path / "p.csv", "--out", tmp_path / "at", "--fields", "E,magn", "--didt", "2.5e6")
    assert code == 0, printed.err
    single = read_results(tmp_path / "at")
    for name in ("E", "magn"):
        assert single.read(name, 1).tobytes() == stored.read(name, 1).tobytes()
        assert single.read(name, 0).tobytes() != stored.read(name, 0).tobytes()
    np.testing.assert_array_equal(single.placements["didt"], [2.5e6, 2.5e6])
    # the statistics are over the scaled fields
    mean, _ = stored.statistics()
    magn = [stored.read("magn", k).astype(np.float64) for k in range(2)]
    np.testing.assert_allclose(mean, (magn[0] + magn[1]) / 2, rtol=1e-12)


def brain_face_normals(head, elements):
    """The outward normal of the brain face nearest each tetrahedron, by brute force."""
    faces = boundary_faces(head.tets[head.tags == 1], head.nodes)
    p = head.nodes[faces]
    nearest = np.argmin(np.linalg.norm(centroids(head)[elements][:, None] - p.mean(axis=1)[None], axis=2), axis=1)
    n = np.cross(p[nearest, 1] - p[nearest, 0], p[nearest, 2] - p[nearest, 0])
    return n / np.linalg.norm(n, axis=1, keepdims=True)


@pytest.mark.parametrize("roi_option", ["20,0,60,15,brain", "brain"], ids=["ball", "whole-tissue"])
def test_the_direction_normal_is_the_brain_surface_normal_at_each_tetrahedron(inputs, tmp_path, capsys,
                                                                             roi_option):
    code, printed = run(capsys, "--msh", inputs / "head.msh", "--coil", "figure8", "--positions",
                        inputs / "positions.csv", "--out", tmp_path / "n", "--fields", "E,magn",
                        "--roi", roi_option, "--direction", "normal")
    assert code == 0, printed.err
    stored = read_results(tmp_path / "n")
    head = stored.head
    (roi_record,) = stored.provenance["analyses"]["rois"]
    assert roi_record["direction"] == "normal"
    c = centroids(head)
    ball = np.linalg.norm(c - ROI_CENTER, axis=1) <= ROI_RADIUS if "," in roi_option else True
    elements = np.flatnonzero(ball & (head.tags == 1))
    n = brain_face_normals(head, elements)
    for k in range(2):
        want = numpy_roi(head, stored.read("E", k), stored.read("magn", k), elements, n)
        got = [stored.placements[f"roi_{name}"][k][0] for name in ("mean_magn", "max_magn", "mean_normal",
                                                                     "max_normal", "mean_tangential",
                                                                     "max_tangential")]
        assert np.float32(got[1]) == want[1]
        np.testing.assert_allclose(got[:1] + got[2:], want[:1] + want[2:], rtol=1e-12)


@pytest.mark.parametrize(
    "change, message",
    [
        ({"positions": "x y z didt angle\n0 0 95 0 0\n"}, "line 2: dI/dt '0' must be a finite number > 0 (A/s)"),
        ({"positions": "x y z didt angle\n0 0 95 -1e6 0\n"}, "line 2: dI/dt '-1e6' must be a finite number > 0"),
        ({"positions": "x y z didt angle\n0 0 95 inf 0\n"}, "line 2: dI/dt 'inf' must be a finite number > 0"),
        ({"positions": "x y z didt angle\n0 0 95 1e-400 0\n"}, "line 2: dI/dt '1e-400' must be a finite number > 0"),
        ({"positions": "x y z didt angle\n0 0 95 1e-40 0\n"}, "line 2: dI/dt 1e-40 A/s lies outside the range"),
        ({"positions": "x y z didt angle\n0 0 95 1e6 0\n0 0 95 fast 0\n"}, "line 3: dI/dt 'fast' must be"),
        ({"positions": "x y z didt angle\n0 0 95 1e6 0 10\n"}, "line 2: 6 columns where the header names 5"),
        ({"positions": "x y z didt angle didt\n0 0 95 1e6 0 1\n"}, "names a didt column 2 times"),
        ({"roi": ["0,0,70"]}, "expected [NAME=]X,Y,Z,R[,TISSUE] or [NAME=]TISSUE"),
        ({"roi": ["=brain"]}, "the ROI's name before '=' is empty"),
        ({"roi": ["0,0,70,-3"]}, "the radius R must be > 0"),
        ({"roi": ["liver"]}, "--roi roi0: no tissue 'liver' in the head model"),
        ({"roi": ["0,0,300,5"]}, "--roi roi0: the ROI is empty"),
        ({"roi": ["a=brain", "a=csf"]}, "ROI names must differ"),
        ({"direction": "x"}, "--direction applies to the ROIs: give at least one --roi"),
        ({"points": "0 0 70\n0 0 300\n"}, "points.csv line 2: the point (0, 0, 300) mm lies outside the head model"),
        ({"points": "0 0\n"}, "points.csv line 1: 2 columns; a points file has 3"),
        ({"focality": "liver"}, "--focality: no tissue 'liver' in the head model"),
    ],
    ids=["didt-zero", "didt-negative", "didt-inf", "didt-underflow", "didt-below-float32", "didt-text",
         "didt-width", "didt-twice", "roi-syntax", "roi-no-name", "roi-radius", "roi-tissue", "roi-empty",
         "roi-names", "direction-alone", "point-outside", "point-columns", "focality"],
)
def test_bad_analysis_input_is_one_line_and_status_2(inputs, tmp_path, capsys, change, message):
    argv = ["--msh", inputs / "head.msh", "--coil", "figure8", "--out", tmp_path / "out"]
    positions = tmp_path / "positions.csv"
    positions.write_text(change.get("positions", "0, 0, 95, 0, 10\n"))
    argv += ["--positions", positions]
    for spec in change.get("roi", []):
        argv += ["--roi", spec]
    if "direction" in change:
        argv += ["--direction", change["direction"]]
    if "points" in change:
        (tmp_path / "points.csv").write_text(change["points"])
        argv += ["--points", tmp_path / "points.csv"]
    if "focality" in change:
        argv += ["--focality", change["focality"]]
    code, printed = run(capsys, *argv)
    assert code == EXIT_BAD_INPUT
    assert "Traceback" not in printed.err
    errors = [line for line in printed.err.splitlines() if "error:" in line]
    assert len(errors) == 1 and message in errors[0], printed.err
    assert not (tmp_path / "out").exists()  # refused before anything is written


# ---- the functions, on a small model ----------------------------------------------------------


@pytest.fixture(scope="module")
def head(inputs):
    return read_msh(inputs / "head.msh")


@pytest.mark.parametrize(
    "didt, message",
    [
        ([1e6], r"didt needs one value per placement \(2\), got 1"),
        ([1e6, np.nan], "didt of placement 1 must be finite and non-zero"),
        ([1e6, 1e-40], r"placement 1: dA/dt peaks at .* dI/dt = 1e-40 A/s"),
    ],
)
def test_a_runs_didt_per_placement_is_checked_per_placement(head, didt, message):
    from coilfield.model.coils import figure8_coil
    from coilfield.solve.simulation import Simulation

    sim = Simulation(head, recovery="none")
    coils = sim.scalp.place([[0, 0, 95], [45, 0, 80]], distance=10.0).coils(figure8_coil())
    with pytest.raises(ValueError, match=message):
        sim.run(coils, didt=didt)


def test_points_on_faces_edges_and_nodes_are_located_as_a_brute_force_search_does(head):
    rng = np.random.default_rng(3)
    tets = rng.choice(len(head.tets), 20, replace=False)
    corners = head.nodes[head.tets[tets]]
    points = np.vstack([
        corners.mean(axis=1),                                   # centroids
        corners[:, :3].mean(axis=1),                            # on a face
        corners[:, :2].mean(axis=1),                            # on an edge
        corners[:, 0],                                          # on a node
        [[0.0, 0.0, 200.0], [90.0, 0.0, 0.0]],                  # outside
    ])
    got = locate_points(head, points)
    np.testing.assert_array_equal(got, [brute_force_locate(head, p) for p in points])
    assert np.array_equal(got[:20], tets) and list(got[-2:]) == [-1, -1]


def test_focality_of_a_field_known_by_hand(head):
    brain = np.flatnonzero(head.tags == 1)
    magn = np.zeros(len(head.tets), np.float32)
    magn[head.tags != 1] = 100.0                 # other tissues do not count
    magn[brain] = 1.0
    magn[brain[:3]] = [4.0, 2.0, 1.999]          # 4 is the max; 2 is half of it, 1.999 is not
    got = Focality(head)(magn)
    peak, volume, area = numpy_focality(head, magn, [1])
    assert got == {"max_magn": 4.0, "volume_mm3": pytest.approx(volume, rel=1e-12),
                   "area_mm2": pytest.approx(area, rel=1e-12)}
    assert volume == pytest.approx(head.volumes()[brain[:2]].sum(), rel=1e-12)


@pytest.mark.parametrize(
    "kwargs, message",
    [
        ({"tissue": "brain", "direction": "all"}, "one direction"),
        ({"tissue": "brain", "direction": (0, 0, 0)}, "must not be the zero vector"),
        ({"center": (0, 0, 70)}, "give the ROI's center and radius together"),
    ],
)
def test_roi_errors(head, kwargs, message):
    with pytest.raises(ValueError, match=message):
        roi(head, **kwargs)


@pytest.mark.parametrize(
    "text, message",
    [
        ("1 2 3\nx 2 3\n", "line 2: not a number in 'x 2 3'"),
        ("1 2 nan\n", "line 1: a value is not finite"),
        ("# nothing\n", "no points"),
    ],
)
def test_points_file_errors(tmp_path, text, message):
    (tmp_path / "p.txt").write_text(text)
    with pytest.raises(ValueError, match=message):
        read_points(tmp_path / "p.txt")


def test_points_and_positions_files_follow_their_unit_and_header(tmp_path):
    (tmp_path / "p.txt").write_text("x, y, z\n0.01, 0, 0.07\n")
    points, rows = read_points(tmp_path / "p.txt", units="m")
    np.testing.assert_allclose(points, [[10.0, 0.0, 70.0]])
    assert rows == (f"{tmp_path / 'p.txt'} line 2",)
    # the didt column goes wherever the header puts it, in A/s whatever the unit of lengths
    (tmp_path / "pos.csv").write_text("didt x y z angle\n2e6 0 0 0.095 45\n")
    pos = read_positions(tmp_path / "pos.csv", units="m")
    np.testing.assert_array_equal(pos.didt, [2e6])
    np.testing.assert_allclose(pos.centers, [[0, 0, 95]])
    assert pos.angles_deg.tolist() == [45]
    (tmp_path / "plain.csv").write_text("x y z angle\n0 0 95 45\n")
    assert read_positions(tmp_path / "plain.csv").didt is None
