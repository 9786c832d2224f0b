"""The batch command end to end: a head mesh in binary .msh, a coil file and
a positions file in; per-placement fields on the input mesh's element
numbers, statistics, a summary and pictures out; and one clear line with
status 2 for every kind of bad input."""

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
                        "--positions", inputs / "positions.csv", "--out", out, "--plot", "--potential")
    assert code == 0, printed.err
    assert "3 placements written" in printed.out

    head = dataclasses.replace(read_msh(inputs / "head.msh"), center=np.zeros(3))  # the sphere's centre
    placement = Scalp(head).place([[0, 0, 95], [45, 0, 80], [0, -45, 80]], angles_deg=[0, 30, 90],
                                  distance=[10, 10, 12])
    order = np.argsort(head.element_tags)
    for k, coil in enumerate(placement.coils(figure8_coil())):
        views = msh_views(out / f"placement_{k:04d}.msh")
        assert set(views) == {"E", "|E|", "potential"}
        kind, numbers, e = views["E"]
        assert kind == "ElementData"
        # the views sit on the file's own element numbers, every one of them once
        assert np.array_equal(np.sort(numbers), head.element_tags[order])
        e_head = np.empty((len(head.tets), 3))
        e_head[np.searchsorted(head.element_tags[order], numbers)] = e  # file numbers -> head rows...
        e_head = e_head[np.argsort(order)]                                # ...in the head's element order
        assert sphere_field_error(head, coil, e_head, DIDT) < 0.1
        np.testing.assert_allclose(views["|E|"][2][:, 0][np.argsort(numbers)],
                                   np.linalg.norm(e[np.argsort(numbers)], axis=1), rtol=1e-5)
    summary = json.loads((out / "summary.json").read_text())
    assert summary["complete"] and len(summary["placements"]) == 3
    assert {t["tissue"] for t in summary["placements"][0]["tissues"]} == {"brain", "csf", "skull", "scalp"}
    assert set(msh_views(out / "statistics.msh")) == {"mean |E|", "std |E|"}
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
    ],
    ids=["triangles-only", "unknown-tissue", "position-columns", "coil-nan", "metres-as-mm", "tolerance",
         "coil-inside-scalp"],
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
