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

from coilfield.cli import EXIT_BAD_INPUT, main  # noqa: E402
from coilfield.heads.sphere import concentric_spheres  # noqa: E402
from coilfield.io.msh import gmsh_model, read_msh, write_msh  # noqa: E402
from coilfield.io.results import SUMMARY_COLUMNS  # noqa: E402
from coilfield.io.store import read_results  # noqa: E402
from coilfield.model.coils import figure8_coil, save_coil  # noqa: E402
from coilfield.solve.placement import Scalp, hemisphere_directions  # noqa: E402
from coilfield.studies.sphere_reference import sphere_field_error  # noqa: E402

from cli import command  # noqa: E402
from msh_views import msh_views  # noqa: E402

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
    return command(capsys, "run", *argv)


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
        (lambda d: {"--positions": (d / "p.csv").write_text("0, 0, 95, 0\n0, 0, 0.095, 0\n") and d / "p.csv"},
         r"p.csv line 2: the centre (0, 0, 0.095) mm lies 8"),
        (lambda d: {"--positions": save_coil(figure8_coil(), d / "c.txt") or d / "c.txt"},
         r"c.txt line 3: the centre"),
        (lambda d: {"--positions": (d / "p.csv").write_text("0, 0, 395, 0\n") and d / "p.csv"},
         "line 1: the centre (0, 0, 395) mm lies 310 mm outside the scalp, farther than the limit of 30 mm"),
        (lambda d: {"--positions": (d / "p.csv").write_text("0, 0, 95, 0\n") and d / "p.csv",
                    "--max-distance": "5"}, "lies 10 mm outside the scalp, farther than the limit of 5 mm"),
        (lambda d: {"--positions": (d / "p.csv").write_text("0,0,95,,20\n") and d / "p.csv"},
         "p.csv line 1: an empty field in '0,0,95,,20'"),
        (lambda d: {"--positions": (d / "p.csv").write_text("0, 0, 95, 0, -5\n") and d / "p.csv"},
         "p.csv line 1: a coil distance of -5 mm from the scalp; it must be from 0 to 30 mm"),
        (lambda d: {"--positions": (d / "p.csv").write_text("0, 0, 95, 0, 0, 95\n") and d / "p.csv"},
         "p.csv line 1: the handle point (0, 0, 95) mm lies within 5 deg of the scalp normal or less than 1 mm "
         "from the centre along the scalp, so it does not define the handle direction"),
        (lambda d: {"--coil": np.savetxt(d / "mm.txt", np.hstack([1e3 * figure8_coil().positions,
                                                                  figure8_coil().moments])) or d / "mm.txt"},
         "looks like a coil written in millimetres"),
        (lambda d: {"--out": (d / "a_file").write_text("") or d / "a_file"}, "a_file is a file, not a folder"),
        (lambda d: {"--coil": "figure9"}, "no such coil file, and not a built-in coil (figure8, figure-8, circular)"),
        (lambda d: {"--msh-out": "0,3"}, "--msh-out: placement 3 is not among the 3 placements"),
        (lambda d: {"--msh-out": "first"}, "--msh-out: msh must be all, none or placement numbers"),
        (lambda d: {"--fields": "magn,B"}, "unknown field 'B'"),
        (lambda d: {"--tissues": "liver"}, "no tissue 'liver' in the head model"),
    ],
    ids=["triangles-only", "unknown-tissue", "position-columns", "coil-nan", "metres-as-mm", "tolerance",
         "coil-inside-scalp", "positions-in-metres", "coil-file-as-positions", "300-mm-away", "max-distance",
         "empty-field", "negative-distance", "handle-at-centre", "coil-in-mm", "out-is-a-file", "coil-name",
         "msh-out-beyond", "msh-out-text", "fields", "tissues"],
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
    assert not (tmp_path / "out").exists()  # refused before anything is written


def summary(out):
    return json.loads((out / "summary.json").read_text())


def test_the_same_study_in_millimetres_and_in_metres_gives_the_same_placements(inputs, tmp_path, capsys):
    # Positions and distances follow the mesh's unit: metres with --msh-units m.
    write_msh(tmp_path / "head_m.msh", read_msh(inputs / "head.msh"), binary=True, units="m")
    (tmp_path / "positions_m.csv").write_text(
        "# x, y, z, angle_deg, distance (m)\n0, 0, 0.095, 0, 0.010\n0.045, 0, 0.080, 30, 0.010\n"
        "0, -0.045, 0.080, 90, 0.012\n")
    studies = {
        "mm": ["--msh", inputs / "head.msh", "--positions", inputs / "positions.csv"],
        "m": ["--msh", tmp_path / "head_m.msh", "--msh-units", "m", "--positions", tmp_path / "positions_m.csv"],
        # or any unit the positions name, whatever the mesh's
        "m-positions": ["--msh", inputs / "head.msh", "--positions", tmp_path / "positions_m.csv",
                        "--positions-units", "m"],
    }
    for name, argv in studies.items():
        code, printed = run(capsys, *argv, "--coil", "figure8", "--out", tmp_path / name, "--recovery", "none")
        assert code == 0, printed.err
    mm = summary(tmp_path / "mm")["placements"]
    for name in ("m", "m-positions"):
        for a, b in zip(mm, summary(tmp_path / name)["placements"]):
            np.testing.assert_allclose(b["coil_center_mm"], a["coil_center_mm"], rtol=0, atol=1e-9)
            assert [t["max_magn"] for t in b["tissues"]] == pytest.approx([t["max_magn"] for t in a["tissues"]],
                                                                           rel=1e-4)


def test_the_run_command_and_the_api_write_the_same_results(inputs, tmp_path, capsys):
    from coilfield.io.positions import read_positions
    from coilfield.io.results import ResultWriter
    from coilfield.solve.simulation import Simulation

    code, printed = run(capsys, "--msh", inputs / "head.msh", "--coil", inputs / "coil.npz", "--positions",
                        inputs / "positions.csv", "--out", tmp_path / "cli", "--recovery", "spr",
                        "--fields", "magn,E,potential", "--msh-out", "all")
    assert code == 0, printed.err
    head = read_msh(inputs / "head.msh")
    placement = read_positions(inputs / "positions.csv").place(Scalp(head))
    sim = Simulation(head, recovery="spr")
    with ResultWriter(tmp_path / "api", head, fields=("magn", "E", "potential"), msh="all",
                      recovery="spr") as writer:
        for block in sim.blocks(placement.coils(figure8_coil()), potential=True):
            writer.write_block(block, placement)
    result = sim.run(placement.coils(figure8_coil()))
    for k in range(3):
        cli, api = (msh_views(tmp_path / d / f"placement_{k:04d}.msh") for d in ("cli", "api"))
        assert set(cli) == set(api) == {"E (SPR recovered)", "|E| (SPR recovered)", "potential"}
        for name in cli:
            np.testing.assert_array_equal(api[name][2], cli[name][2])
        # the recovered field, as the simulation's results give it
        np.testing.assert_array_equal(np.sort(cli["|E| (SPR recovered)"][2][:, 0]),
                                      np.sort(result.placements[k].magn_recovered))
    drop = {"seconds"}
    cli, api = (summary(tmp_path / d)["placements"] for d in ("cli", "api"))
    assert [{k: v for k, v in p.items() if k not in drop} for p in cli] == \
        [{k: v for k, v in p.items() if k not in drop} for p in api]
    np.testing.assert_array_equal([p["coil_center_mm"] for p in api], placement.transforms[:, :3, 3])
    # and the same store, bit for bit
    cli, api = (read_results(tmp_path / d) for d in ("cli", "api"))
    for k in range(3):
        for name in ("magn", "E", "potential"):
            assert cli.read(name, k).tobytes() == api.read(name, k).tobytes()


def test_a_run_holds_one_block_of_placed_coils_at_a_time(inputs, tmp_path, capsys, monkeypatch):
    import gc
    import weakref

    from coilfield.model.coils import Coil
    from coilfield.solve.placement import hemisphere_directions
    from coilfield.solve.simulation import Simulation

    live, peak = weakref.WeakSet(), []
    placed, solve = Coil.placed, Simulation._solve_block

    def tracked_placed(self, *args, **kwargs):
        coil = placed(self, *args, **kwargs)
        live.add(coil)
        return coil

    def tracked_solve(self, coils, *args):
        gc.collect()
        peak.append(len(live))
        return solve(self, coils, *args)

    monkeypatch.setattr(Coil, "placed", tracked_placed)
    monkeypatch.setattr(Simulation, "_solve_block", tracked_solve)
    centres = 95.0 * hemisphere_directions(20)
    np.savetxt(tmp_path / "p.csv", np.column_stack([centres, np.zeros(20)]), delimiter=",")
    code, printed = run(capsys, "--msh", inputs / "head.msh", "--coil", "figure8", "--positions",
                        tmp_path / "p.csv", "--out", tmp_path / "out", "--recovery", "none")
    assert code == 0, printed.err
    assert len(peak) == 3 and max(peak) <= 8, peak  # blocks of 8, 8 and 4 placements


def child_env():
    import os
    import sys

    return dict(os.environ, PYTHONPATH=os.pathsep.join(p for p in sys.path if p))


def child_run(argv, **kwargs):
    import subprocess
    import sys

    return subprocess.Popen([sys.executable, "-m", "coilfield", "run", *map(str, argv)], env=child_env(),
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, **kwargs)


def complete_or_absent(out, written):
    """The placement files, summary and statistics of a run that stopped
    after ``written`` placements: each complete, no partial file left."""
    import csv

    assert [p.name for p in out.iterdir() if p.name.startswith(".")] == []
    assert sorted(p.name for p in out.glob("placement_*.msh")) == [f"placement_{k:04d}.msh" for k in range(written)]
    for k in range(written):
        assert "|E| (element field)" in msh_views(out / f"placement_{k:04d}.msh")
    if (out / "results.h5").exists():
        stored = read_results(out)
        assert not stored.complete and len(stored) == written
    assert (out / "summary.csv").exists() == (written > 0)
    rows = list(csv.DictReader((out / "summary.csv").open())) if written else []
    assert sorted({int(r["placement"]) for r in rows}) == list(range(written))
    if (out / "summary.json").exists():
        doc = summary(out)
        assert doc["complete"] is False and len(doc["placements"]) == written
    if (out / "statistics.msh").exists():
        assert set(msh_views(out / "statistics.msh")) == {"mean |E| (element field)", "std |E| (element field)"}


def test_a_file_size_limit_ends_the_run_with_status_3_and_complete_files(inputs, tmp_path):
    import resource
    import signal

    from coilfield.cli import EXIT_RESOURCES

    # Room for the mesh but not for a placement's fields: gmsh's writes fail
    # without a word, the check after them does not.
    write_msh(tmp_path / "mesh_only.msh", read_msh(inputs / "head.msh"), binary=True)
    limit = (tmp_path / "mesh_only.msh").stat().st_size + 4096

    def limit_file_size():
        signal.signal(signal.SIGXFSZ, signal.SIG_IGN)  # write() then fails with EFBIG
        resource.setrlimit(resource.RLIMIT_FSIZE, (limit, limit))

    out = tmp_path / "out"
    child = child_run(["--msh", inputs / "head.msh", "--coil", "figure8", "--positions", inputs / "positions.csv",
                       "--out", out, "--recovery", "none", "--msh-out", "all"], preexec_fn=limit_file_size)
    _, err = child.communicate(timeout=300)
    assert child.returncode == EXIT_RESOURCES, err
    assert "Traceback" not in err and err.count("error:") == 1
    assert "error: out of disk space: " in err and "0 of 3 placements written to" in err
    complete_or_absent(out, 0)


def test_a_disk_that_fills_mid_run_says_how_many_placements_were_written(inputs, tmp_path, capsys, monkeypatch):
    import errno

    from coilfield.cli import EXIT_RESOURCES
    from coilfield.io import msh as gmsh_io

    calls = []
    append = gmsh_io._append_views

    def full(path, *args):  # from the third placement on, the disk is full half-way through the fields
        calls.append(path)
        if len(calls) > 2:
            with open(path, "ab") as fh:
                fh.write(b"$ElementData\n")
            raise OSError(errno.ENOSPC, "No space left on device", path)
        append(path, *args)

    monkeypatch.setattr(gmsh_io, "_append_views", full)
    centres = 95.0 * hemisphere_directions(10)
    np.savetxt(tmp_path / "p.csv", np.column_stack([centres, np.zeros(10)]), delimiter=",")
    out = tmp_path / "out"
    code, printed = run(capsys, "--msh", inputs / "head.msh", "--coil", "figure8", "--positions", tmp_path / "p.csv",
                        "--out", out, "--recovery", "none", "--plot", "--fields", "magn,E", "--msh-out", "all")
    assert code == EXIT_RESOURCES
    errors = [line for line in printed.err.splitlines() if "error:" in line]
    assert len(errors) == 1 and "2 of 10 placements written to" in errors[0] and "incomplete" in errors[0], errors
    complete_or_absent(out, 2)


@pytest.mark.parametrize("signum, status", [("SIGTERM", 143), ("SIGINT", 130)])
def test_a_signal_ends_the_run_with_one_line_and_an_incomplete_summary(inputs, tmp_path, signum, status):
    import signal
    import time

    from coilfield.solve.placement import hemisphere_directions

    n = 400
    centres = 95.0 * hemisphere_directions(n)
    np.savetxt(tmp_path / "p.csv", np.column_stack([centres, np.zeros(n)]), delimiter=",")
    out = tmp_path / "out"
    # SIGINT as a terminal sends it, also when these tests run in the background (which ignores it)
    child = child_run(["--msh", inputs / "head.msh", "--coil", "figure8", "--positions", tmp_path / "p.csv",
                       "--out", out, "--recovery", "none", "--msh-out", "all"],
                      preexec_fn=lambda: signal.signal(signal.SIGINT, signal.SIG_DFL))
    deadline = time.monotonic() + 240
    while not (out / "summary.csv").exists() and child.poll() is None and time.monotonic() < deadline:
        time.sleep(0.05)
    child.send_signal(getattr(signal, signum))
    _, err = child.communicate(timeout=120)
    assert child.returncode == status, err
    lines = err.strip().splitlines()
    assert "Traceback" not in err and len([x for x in lines if "error:" in x]) == 1, err
    assert lines[-1].startswith(f"error: stopped by {signum}: ") and f"of {n} placements written to" in lines[-1]
    written = int(lines[-1].split(": ")[2].split(" of ")[0])
    assert 0 < written < n
    complete_or_absent(out, written)


def test_a_second_run_into_a_folder_in_use_is_refused(inputs, tmp_path, capsys):
    from coilfield.io.results import ResultWriter

    out = tmp_path / "out"
    with ResultWriter(out, read_msh(inputs / "head.msh")):
        code, printed = run(capsys, "--msh", inputs / "head.msh", "--coil", "figure8", "--positions",
                            inputs / "positions.csv", "--out", out, "--overwrite")
    assert code == EXIT_BAD_INPUT
    assert printed.err.strip() == f"error: {out} is being written by another run; wait for it to end or choose " \
                                  "another folder"


def test_overwrite_replaces_every_file_of_the_earlier_run(inputs, tmp_path, capsys):
    out = tmp_path / "out"
    args = ["--msh", inputs / "head.msh", "--coil", "figure8", "--out", out, "--recovery", "none"]
    code, printed = run(capsys, *args, "--positions", inputs / "positions.csv", "--plot")
    assert code == 0, printed.err
    (tmp_path / "one.csv").write_text("0, 0, 95, 0\n")
    code, printed = run(capsys, *args, "--positions", tmp_path / "one.csv", "--overwrite", "--msh-out", "all")
    assert code == 0, printed.err
    assert sorted(p.name for p in out.iterdir()) == [
        "placement_0000.msh", "results.h5", "statistics.msh", "summary.csv", "summary.json"]
