"""The batch command end to end: a head mesh in binary .msh, a coil file and
a positions file in; the results store, per-placement fields on the input
mesh's element numbers, statistics, a summary with the run's provenance and
pictures out; and one clear line with status 2 for every kind of bad input."""

import csv
import dataclasses
import json

import numpy as np
import pytest

pytest.importorskip("gmsh")
pytest.importorskip("coilfield._solver_ext")

from msh_views import msh_views  # noqa: E402

from coilfield.__main__ import EXIT_BAD_INPUT, main  # noqa: E402
from coilfield.coils import figure8_coil, save_coil  # noqa: E402
from coilfield.gmsh_io import gmsh_model, read_msh, write_msh  # noqa: E402
from coilfield.pipeline import sphere_field_error  # noqa: E402
from coilfield.placement import Scalp  # noqa: E402
from coilfield.sphere import concentric_spheres  # noqa: E402
from coilfield.results import SUMMARY_COLUMNS  # noqa: E402
from coilfield.store import read_results  # noqa: E402

DIDT = 1e6
POSITIONS = "# x, y, z, angle_deg, distance\n0, 0, 95, 0, 10\n45, 0, 80, 30, 10\n0, -45, 80, 90, 12\n"


@pytest.fixture(scope="module")
def inputs(tmp_path_factory):
    """A sphere head with sparse, shuffled element numbers, in binary .msh;
    a figure-8 coil file; three positions."""
    d = tmp_path_factory.mktemp("run_inputs")
    head = concentric_spheres(mesh_size_mm=14.0)
    numbers = 7 + 3 * np.random.default_rng(1).permutation(len(head.tets))
    write_msh(d / "head.msh", dataclasses.replace(head, element_tags=numbers), binary=True)
    save_coil(figure8_coil(), d / "coil.npz")
    (d / "positions.csv").write_text(POSITIONS)
    return d


def run(capsys, *argv):
    try:
        code = main(["run", *map(str, argv)])
    except SystemExit as exc:  # argparse's own refusal
        code = exc.code
    return code, capsys.readouterr()


def test_run_writes_fields_on_the_input_elements(inputs, tmp_path, capsys):
    out = tmp_path / "results"
    code, printed = run(capsys, "--msh", inputs / "head.msh", "--coil", inputs / "coil.npz",
                        "--positions", inputs / "positions.csv", "--out", out, "--plot",
                        "--fields", "magn,E,potential", "--msh-out", "all")
    assert code == 0, printed.err
    assert "3 placements written to" in printed.out and "(HPR recovered, pictures)" in printed.out
    # each set-up stage with its time
    for stage in ("reading", "checking the mesh", "multigrid hierarchy", "HPR recovery weights", "placing"):
        assert any(line.startswith(stage) and line.endswith(" s") for line in printed.err.splitlines()), stage
    # and, stderr not being a terminal, plain lines on the placements
    assert "placements 3/3 (100 %)" in printed.err

    head = dataclasses.replace(read_msh(inputs / "head.msh"), center=np.zeros(3))  # the sphere's centre
    placement = Scalp(head).place([[0, 0, 95], [45, 0, 80], [0, -45, 80]], angles_deg=[0, 30, 90],
                                  distance=[10, 10, 12])
    order = np.argsort(head.element_tags)
    for k, coil in enumerate(placement.coils(figure8_coil())):
        views = msh_views(out / f"placement_{k:04d}.msh")
        assert set(views) == {"E (HPR recovered)", "|E| (HPR recovered)", "potential"}
        kind, numbers, e = views["E (HPR recovered)"]
        assert kind == "ElementData"
        # the views sit on the file's own element numbers, every one of them once
        assert np.array_equal(np.sort(numbers), head.element_tags[order])
        e_head = np.empty((len(head.tets), 3))
        e_head[np.searchsorted(head.element_tags[order], numbers)] = e  # file numbers -> head rows...
        e_head = e_head[np.argsort(order)]                                # ...in the head's element order
        assert sphere_field_error(head, coil, e_head, DIDT) < 0.1
        np.testing.assert_allclose(views["|E| (HPR recovered)"][2][:, 0][np.argsort(numbers)],
                                   np.linalg.norm(e[np.argsort(numbers)], axis=1), rtol=1e-5)
    summary = json.loads((out / "summary.json").read_text())
    assert summary["complete"] and len(summary["placements"]) == 3
    assert {t["tissue"] for t in summary["placements"][0]["tissues"]} == {"brain", "csf", "skull", "scalp"}
    assert set(msh_views(out / "statistics.msh")) == {"mean |E| (HPR recovered)", "std |E| (HPR recovered)"}
    pictures = sorted(p.name for p in out.glob("*.png"))
    assert len(pictures) == 2 * 3 + 4 and "statistics_mean_section.png" in pictures


def write_triangles_only(path):
    with gmsh_model("triangles_only") as gmsh:
        gmsh.model.occ.addSphere(0, 0, 0, 80.0)
        gmsh.model.occ.synchronize()
        gmsh.option.setNumber("Mesh.MeshSizeMax", 30.0)
        gmsh.model.mesh.generate(2)
        gmsh.write(str(path))


@pytest.mark.parametrize(
    "change, message",
    [
        (lambda d: {"--msh": write_triangles_only(d / "tri.msh") or d / "tri.msh"}, "no tetrahedra"),
        (lambda d: {"--sigma": "liver=0.3"}, "unknown tissue name 'liver'"),
        (lambda d: {"--positions": (d / "p.csv").write_text("1, 2, 95\n") and d / "p.csv"},
         "line 1: 3 columns; a positions file has 4"),
        (lambda d: {"--coil": (d / "c.txt").write_text("0 0 0 0 0 1\nnan 0 0 0 0 1\n") and d / "c.txt"},
         "dipole 1 (line 2) has a non-finite value"),
        (lambda d: {"--msh": write_msh(d / "m.msh", concentric_spheres(mesh_size_mm=20.0), units="m")
                    or d / "m.msh"}, "--msh-units m"),
        (lambda d: {"--tolerance": "2"}, "--tolerance: must be in [1e-13, 1)"),
        (lambda d: {"--positions": (d / "p.csv").write_text("0, 0, 95, 0, 0\n") and d / "p.csv"},
         "every dipole must be at least 1 mm outside it"),
        (lambda d: {"--coil": "figure9"}, "no such coil file, and not a built-in coil (figure8, figure-8, circular)"),
        (lambda d: {"--msh-out": "0,3"}, "--msh-out: placement 3 is not among the 3 placements"),
        (lambda d: {"--msh-out": "first"}, "--msh-out: msh must be all, none or placement numbers"),
        (lambda d: {"--fields": "magn,B"}, "unknown field 'B'"),
        (lambda d: {"--tissues": "liver"}, "no tissue 'liver' in the head model"),
    ],
    ids=["triangles-only", "unknown-tissue", "position-columns", "coil-nan", "metres-as-mm", "tolerance",
         "coil-inside-scalp", "coil-name", "msh-out-beyond", "msh-out-text", "fields", "tissues"],
)
def test_bad_input_is_one_line_and_status_2(inputs, tmp_path, capsys, change, message):
    args = {"--msh": inputs / "head.msh", "--coil": inputs / "coil.npz", "--positions": inputs / "positions.csv",
            "--out": tmp_path / "out"}
    args.update(change(tmp_path))
    code, printed = run(capsys, *[x for kv in args.items() for x in kv])
    assert code == EXIT_BAD_INPUT
    assert "Traceback" not in printed.err
    errors = [line for line in printed.err.splitlines() if "error:" in line]
    assert len(errors) == 1 and message in errors[0], printed.err


def test_run_records_its_provenance_and_placements(inputs, tmp_path, capsys):
    out = tmp_path / "results"
    code, printed = run(capsys, "--msh", inputs / "head.msh", "--coil", "figure-8", "--positions",
                        inputs / "positions.csv", "--out", out, "--sigma", "csf=1.7", "--tissues", "brain",
                        "--recovery", "spr", "--didt", "2e6", "--max-iters", "1")
    assert code == 1  # one iteration converges nothing: every placement has an event
    assert "3 placements with events (3 not converged)" in printed.out
    assert "RuntimeWarning" not in printed.err
    stored = read_results(out)
    doc = json.loads((out / "summary.json").read_text())
    prov = stored.provenance
    assert prov == doc["provenance"]
    assert prov["inputs"]["mesh"]["bytes"] == (inputs / "head.msh").stat().st_size
    assert len(prov["inputs"]["positions"]["sha256"]) == 64
    assert prov["coil"]["name"] == "figure8" and prov["coil"]["dipoles"] == 288
    assert prov["didt"] == 2e6 and prov["solver"]["recovery"] == "spr" and prov["solver"]["max_iters"] == 1
    sources = {c["tissue"]: (c["source"], c["S/m"]) for c in prov["conductivity"]}
    assert sources["csf"] == ("override", 1.7) and sources["brain"] == ("default table", 0.33)
    assert prov["package"]["backend"] in ("host", "cuda")
    # per placement: what was asked for, where the coil went, and why the solve stopped
    columns = stored.placements
    np.testing.assert_array_equal(columns["center_requested_mm"], [[0, 0, 95], [45, 0, 80], [0, -45, 80]])
    np.testing.assert_array_equal(columns["handle_angle_deg"], [0, 30, 90])
    np.testing.assert_array_equal(columns["distance_mm"], [10, 10, 12])
    T = columns["transform"]
    np.testing.assert_array_equal(columns["coil_center_mm"], T[:, :3, 3])
    np.testing.assert_allclose(np.linalg.norm(columns["scalp_point_mm"], axis=1), 85.0, atol=0.5)
    np.testing.assert_allclose(np.linalg.norm(T[:, :3, 3] - columns["scalp_point_mm"], axis=1), [10, 10, 12])
    assert all(e.startswith("did not converge (iteration limit reached)") for e in columns["events"])
    # every column of summary.csv is documented
    header = next(csv.reader((out / "summary.csv").open()))
    assert header and set(header) <= set(SUMMARY_COLUMNS), set(header) - set(SUMMARY_COLUMNS)
    assert stored.field == "SPR recovered" and stored.fields == ("magn",)
    head = read_msh(inputs / "head.msh")
    np.testing.assert_array_equal(stored.elements, np.flatnonzero(head.tags == 1))
    assert not list(out.glob("placement_*.msh"))


def test_export_writes_stored_placements_as_msh(inputs, tmp_path, capsys):
    out = tmp_path / "results"
    code, printed = run(capsys, "--msh", inputs / "head.msh", "--coil", inputs / "coil.npz", "--positions",
                        inputs / "positions.csv", "--out", out, "--fields", "E,magn", "--tissues", "brain,2")
    assert code == 0, printed.err
    stored = read_results(out)
    assert main(["export", str(out), "--placements", "0,2"]) == 0
    assert "2 placements written to" in capsys.readouterr().out
    assert sorted(p.name for p in out.glob("placement_*.msh")) == ["placement_0000.msh", "placement_0002.msh"]
    part = read_msh(out / "placement_0002.msh")
    np.testing.assert_array_equal(part.element_tags, stored.head.element_tags[stored.elements])
    views = msh_views(out / "placement_0002.msh")
    kind, numbers, magn = views["|E| (HPR recovered)"]
    np.testing.assert_array_equal(numbers, stored.head.element_tags[stored.elements])
    np.testing.assert_array_equal(magn[:, 0], stored.read("magn", 2))
    np.testing.assert_array_equal(views["E (HPR recovered)"][2], stored.read("E", 2))
    # a placement the store does not hold, and files that exist, are refused
    assert main(["export", str(out), "--placements", "3"]) == EXIT_BAD_INPUT
    assert "holds 3 placements" in capsys.readouterr().err
    assert main(["export", str(out), "--placements", "0"]) == EXIT_BAD_INPUT
    assert "placement_0000.msh exists" in capsys.readouterr().err
