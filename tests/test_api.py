"""The package as a new user meets it: what `import coilfield` offers, what
its objects print, and defaults that agree between the Python API and the
command line."""

import inspect
import pathlib
import re
import subprocess
import sys

import numpy as np
import pytest

import coilfield as cf
from coilfield.cli import build_parser
from coilfield.cli.main import COMMANDS


def test_the_package_offers_its_api_only():
    assert dir(cf) == sorted(cf.__all__)
    assert not [n for n in cf.__all__ if n.startswith("_") or n in ("importlib", "extend_path")]
    for name in cf.__all__:
        assert callable(getattr(cf, name)), name
    namespace = {}
    exec("from coilfield import *", namespace)
    assert sorted(k for k in namespace if k != "__builtins__") == sorted(cf.__all__)


def test_the_version_is_the_installed_distribution_s():
    from importlib import metadata

    assert re.fullmatch(r"\d+\.\d+\.\d+", cf.__version__)
    try:
        installed = metadata.version("coilfield")
    except metadata.PackageNotFoundError:  # a development build on PYTHONPATH
        return
    assert installed == cf.__version__


def test_top_level_help_names_every_command(capsys):
    with pytest.raises(SystemExit):
        build_parser().parse_args(["--help"])
    out = capsys.readouterr().out
    for command in ("run", "export", "demo", "mesh", "info"):
        assert f"python -m coilfield {command}" in out


def test_the_console_command_is_the_module_s_command_line():
    """`coilfield` (installed beside the interpreter) lists every command, as
    `python -m coilfield` does, each under its own name."""
    script = pathlib.Path(sys.executable).with_name("coilfield")
    if not script.exists():
        pytest.skip("the package is not installed (a development build on PYTHONPATH)")
    for prog, argv in (("coilfield", [str(script)]), ("python -m coilfield", [sys.executable, "-m", "coilfield"])):
        done = subprocess.run([*argv, "--help"], capture_output=True, text=True)
        assert done.returncode == 0, done.stderr
        assert done.stdout.startswith(f"usage: {prog} ")
        for command in COMMANDS:
            assert f"  {prog} {command} " in done.stdout, (prog, command)


def test_simulation_and_run_command_default_to_the_same_recovery():
    default = inspect.signature(cf.Simulation).parameters["recovery"].default
    args = build_parser().parse_args(["run", "--msh", "h.msh", "--coil", "figure8", "--positions", "p.csv",
                                      "--out", "o"])
    assert args.recovery == default == "hpr"


def test_reprs_stay_short():
    head = cf.HeadModel(nodes=np.random.default_rng(0).random((5000, 3)) * 100,
                        tets=np.arange(20000).reshape(5000, 4) % 5000, tags=np.repeat([1, 2], 2500),
                        names={1: "brain"}, conductivity={1: 0.33, 2: 0.465})
    assert repr(head) == ("HeadModel(5,000 nodes, 5,000 tetrahedra, tissues 1 'brain' 0.33 S/m, "
                          "2 'tag 2' 0.465 S/m, skin 0 triangles)")
    assert repr(cf.figure8_coil()) == "Coil('figure8', 288 dipoles)"


def test_a_single_coil_runs_as_one_placement():
    pytest.importorskip("coilfield._solver_ext")
    head = cf.concentric_spheres(mesh_size_mm=25.0)
    coil = cf.Scalp(head).place([0, 0, 100], distance=5.0).coils(cf.figure8_coil())[0]
    sim = cf.Simulation(head)
    one, listed = sim.run(coil), sim.run([coil])
    assert repr(one) == "RunResult(1 placement)"
    np.testing.assert_array_equal(one.placements[0].magn_recovered, listed.placements[0].magn_recovered)
    assert repr(one.placements[0]).startswith(f"PlacementResult({len(head.tets):,} tetrahedra, ")
    assert len(repr(one.placements[0])) < 120
