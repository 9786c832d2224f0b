"""The strict build gives the host build's bits: the demo, ``run`` with each
recovery mode and both solvers and the README's Python example, run in one process on either
build, write byte-identical files (timings aside).

Runs under ``make test-device``; the host build it compares with is the
installed package, or the build whose python directory COILFIELD_HOST_BUILD
names (for example build/dev/python)."""

import csv
import io
import json
import os
import subprocess
import sys
from pathlib import Path

import numpy as np
import pytest

from native import STRICT

pytestmark = pytest.mark.skipif(not STRICT, reason="compares the strict build with the host build (make test-device)")

SOURCE = Path(__file__).resolve().parents[1] / "python"
POSITIONS = "# x, y, z, angle_deg, distance\n0, 0, 95, 0, 10\n45, 0, 80, 30, 10\n0, -45, 80, 90, 12\n"

# Everything the README shows, in one process: the demo, `run` with each
# recovery mode and the Python example.
SCRIPT = """
import sys
from coilfield.cli import main

assert main(["demo", "--mesh-size", "20", "--placements", "3", "--json", "demo.json"]) == 0
for solver, recovery in (("pcg", "none"), ("pcg", "spr"), ("pcg", "hpr"), ("cholesky", "hpr")):
    assert main(["run", "--msh", "head.msh", "--coil", "coil.npz", "--positions", "positions.csv",
                 "--out", f"run_{solver}_{recovery}", "--recovery", recovery, "--solver", solver,
                 "--fields", "magn,E,potential", "--msh-out", "all"]) == 0

import coilfield as cf

head = cf.read_msh("head.msh")
scalp = cf.Scalp(head)
placement = scalp.place([[0, 0, 95]], angles_deg=45.0, distance=10.0)
sim = cf.Simulation(head, recovery="hpr")
result = sim.run(placement.coils(cf.figure8_coil()))
r = result.placements[0]
cf.write_msh("field.msh", head, element_data={"E": r.e_recovered, "|E|": r.magn_recovered}, binary=True)
with open("api.txt", "w") as fh:
    print(r.iterations, r.rel_residual, result.sum_magn.tobytes().hex(), result.sumsq_magn.tobytes().hex(), file=fh)
"""


def _library(env) -> str:
    code = "from coilfield.solve.device import library_name; print(library_name())"
    done = subprocess.run([sys.executable, "-c", code], env=env, capture_output=True, text=True)
    return done.stdout.strip() if done.returncode == 0 else f"none ({done.stderr.strip().splitlines()[-1:]})"


def _env(build_dir) -> dict:
    env = dict(os.environ)
    env["PYTHONPATH"] = os.pathsep.join(str(p) for p in (SOURCE, build_dir) if p)
    return env


def _without_timings(value):
    """The value without its timings, the provenance record (the time a run
    started, the paths of its inputs) and of the solver record only the
    method chosen (the rest quotes the memory available)."""
    if isinstance(value, dict):
        return {k: {"method": v.get("method")} if k == "solver" and isinstance(v, dict) else _without_timings(v)
                for k, v in value.items() if not k.endswith("seconds") and k != "provenance"}
    if isinstance(value, list):
        return [_without_timings(v) for v in value]
    return value


def _h5_contents(path: Path) -> dict:
    import h5py

    items = {}

    def visit(name, obj):
        attrs = {k: _without_timings(v.tolist() if hasattr(v, "tolist") else v) for k, v in obj.attrs.items()
                 if not k.endswith("seconds")}
        data = None
        if isinstance(obj, h5py.Dataset):
            value = np.asarray(obj[()])
            # variable-length strings: the values, not the pointers to them
            data = value.tolist() if value.dtype == object else value.tobytes()
        items[name] = (attrs, data)

    with h5py.File(path, "r") as fh:
        fh.visititems(visit)
    return {name: item for name, item in items.items() if not name.endswith("seconds")}


def _comparable(path: Path):
    if path.suffix == ".h5":
        return _h5_contents(path)
    if path.suffix == ".json":
        return _without_timings(json.loads(path.read_text()))
    if path.suffix == ".csv":
        rows = list(csv.reader(io.StringIO(path.read_text())))
        keep = [i for i, name in enumerate(rows[0]) if name != "seconds"]
        return [[row[i] for i in keep] for row in rows]
    return path.read_bytes()


def test_the_strict_build_writes_the_host_builds_bits(tmp_path):
    pytest.importorskip("gmsh")
    from coilfield import _solver_ext
    from coilfield.heads.sphere import concentric_spheres
    from coilfield.io.msh import write_msh
    from coilfield.model.coils import figure8_coil, save_coil

    builds = {"strict": _env(Path(_solver_ext.__file__).resolve().parents[1]),
              "host": _env(os.environ.get("COILFIELD_HOST_BUILD", ""))}
    if _library(builds["host"]) != "numpy":
        pytest.skip("no host build to compare with: make install installs it, or COILFIELD_HOST_BUILD names one")
    assert _library(builds["strict"]) == "strict"

    inputs = tmp_path / "inputs"
    inputs.mkdir()
    write_msh(inputs / "head.msh", concentric_spheres(mesh_size_mm=20.0), binary=True)
    save_coil(figure8_coil(), inputs / "coil.npz")
    (inputs / "positions.csv").write_text(POSITIONS)

    outputs = {}
    for name, env in builds.items():
        work = tmp_path / name
        work.mkdir()
        for f in inputs.iterdir():
            (work / f.name).symlink_to(f)
        done = subprocess.run([sys.executable, "-c", SCRIPT], cwd=work, env=env, capture_output=True, text=True)
        assert done.returncode == 0, f"{name} build:\n{done.stderr}"
        outputs[name] = {p.relative_to(work): p for p in sorted(work.rglob("*")) if p.is_file()
                         and not p.is_symlink()}

    assert outputs["strict"].keys() == outputs["host"].keys()
    assert len(outputs["host"]) > 10
    for rel, host_file in outputs["host"].items():
        assert _comparable(outputs["strict"][rel]) == _comparable(host_file), f"{rel} differs"
