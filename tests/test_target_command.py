"""The target command end to end: a head mesh and a coil in; the best
placement, the candidate table, pictures and the best placement's field
written as run writes it; one clear line with status 2 for bad input."""

import csv
import json

import numpy as np
import pytest

pytest.importorskip("gmsh")
pytest.importorskip("coilfield._solver_ext")

from coilfield.cli import EXIT_BAD_INPUT  # noqa: E402
from coilfield.heads.sphere import concentric_spheres  # noqa: E402
from coilfield.io.msh import read_msh, write_msh  # noqa: E402

from cli import command  # noqa: E402

SEARCH = ["--radius", "8", "--spacing", "4", "--angle-step", "45"]


@pytest.fixture(scope="module")
def head_msh(tmp_path_factory):
    path = tmp_path_factory.mktemp("target_inputs") / "head.msh"
    write_msh(path, concentric_spheres(mesh_size_mm=14.0), binary=True)
    return path


def target(capsys, *argv):
    return command(capsys, "target", *argv)


def test_target_writes_the_best_placement_and_every_candidate(head_msh, tmp_path, capsys):
    out = tmp_path / "results"
    code, printed = target(capsys, "--msh", head_msh, "--coil", "figure8", "--roi", "0,0,62,15",
                           "--tissue", "brain", "--direction", "y", "--out", out, *SEARCH)
    assert code == 0, printed.err
    assert "best of 104 candidates" in printed.out
    doc = json.loads((out / "target.json").read_text())
    best = doc["best"]
    assert best["grid_offset_mm"] == [0.0, 0.0] and best["handle_angle_deg"] == 0.0
    # the search's value of the best placement is its direct solve's
    assert best["objective"] == pytest.approx(best["direct"]["objective"], rel=1e-4)
    assert doc["objective"]["unit"] == "V/m" and doc["roi"]["tetrahedra"] > 0
    assert doc["search"] == {"candidates": 104, "points": 13, "angles": 8, "radius_mm": 8.0, "spacing_mm": 4.0,
                             "angle_step_deg": 45.0}
    with open(out / "candidates.csv", newline="") as fh:
        rows = list(csv.DictReader(fh))
    assert len(rows) == 104
    values = np.array([float(r["objective_V_per_m"]) for r in rows])
    assert int(np.argmax(values)) == best["candidate"]
    summary = json.loads((out / "summary.json").read_text())
    assert summary["placements"][0]["msh_file"] == "best.msh"
    assert summary["placements"][0]["center_mm"] == pytest.approx(best["center_mm"])
    assert read_msh(out / "best.msh").tets.shape[0] > 0
    for picture in ("target_map.png", "target_angles.png"):
        assert (out / picture).read_bytes()[:4] == b"\x89PNG"

    # a second search into the same directory needs --overwrite
    code, printed = target(capsys, "--msh", head_msh, "--coil", "figure8", "--roi", "0,0,62,15", "--out", out,
                           *SEARCH)
    assert code == EXIT_BAD_INPUT and "already holds results" in printed.err


def _brain_near_vertex(head_msh):
    """Element numbers of the brain tetrahedra whose centroid lies within 15 mm of (0, 0, 62)."""
    head = read_msh(head_msh)
    brain = [t for t, name in head.names.items() if name == "brain"]
    centroids = head.nodes[head.tets].mean(axis=1)
    near = (np.linalg.norm(centroids - [0.0, 0.0, 62.0], axis=1) <= 15.0) & np.isin(head.tags, brain)
    return head.element_tags[near]


def test_an_element_list_alone_gives_the_same_roi(head_msh, tmp_path, capsys):
    numbers = _brain_near_vertex(head_msh)
    listing = tmp_path / "roi.txt"
    listing.write_text("# brain near the vertex\n" + "\n".join(", ".join(map(str, row))
                                                            for row in np.array_split(numbers, 7)) + "\n")
    out = tmp_path / "results"
    code, printed = target(capsys, "--msh", head_msh, "--coil", "figure8", "--elements", listing,
                           "--direction", "y", "--out", out, *SEARCH)
    assert code == 0, printed.err
    doc = json.loads((out / "target.json").read_text())
    assert doc["roi"]["tetrahedra"] == len(numbers)
    assert doc["best"]["grid_offset_mm"] == [0.0, 0.0] and doc["best"]["handle_angle_deg"] == 0.0


@pytest.mark.parametrize("text, message", [
    ("1, 2, x7\n", "line 1: 'x7' is not an element number of the mesh"),
    ("# none\n\n", "no element numbers in it"),
    ("1\n99999999\n", "line 2: '99999999' is not an element number of the mesh"),
    ("1,,2\n", "line 1: an empty field"),
])
def test_a_bad_element_list_is_refused_with_its_line(head_msh, tmp_path, capsys, text, message):
    listing = tmp_path / "roi.txt"
    listing.write_text(text)
    code, printed = target(capsys, "--msh", head_msh, "--coil", "figure8", "--elements", listing,
                           "--out", tmp_path / "r")
    assert code == EXIT_BAD_INPUT
    separator = " " if message.startswith("line") else ": "
    assert printed.err.strip().splitlines()[-1].startswith(f"error: {listing}{separator}{message}")


@pytest.mark.parametrize("args, message", [
    (["--roi", "0,0,62"], "expected X,Y,Z,R"),
    (["--roi", "0,0,62,-1"], "the radius R must be > 0"),
    (["--roi", "0,0,300,5"], "the ROI is empty"),
    (["--tissue", "white matter"], "no tissue 'white matter' in the head model"),
    ([], "give the ROI as --roi X,Y,Z,R, --tissue NAME, --elements FILE or a combination"),
    (["--roi", "0,0,62,15", "--direction", "0,0,0"], "non-zero vector"),
    (["--roi", "0,0,62,15", "--angle-step", "400"], "must be at most 360"),
    (["--roi", "0,0,62,15", "--distance", "-1"], "--distance must be finite and >= 0"),
])
def test_bad_input_is_one_line_and_status_2(head_msh, tmp_path, capsys, args, message):
    code, printed = target(capsys, "--msh", head_msh, "--coil", "figure8", "--out", tmp_path / "r", *args)
    assert code == EXIT_BAD_INPUT
    last = printed.err.strip().splitlines()[-1]  # after argparse's usage, if it refused the option
    assert "error: " in last and message in last
    assert not (tmp_path / "r" / "target.json").exists()
