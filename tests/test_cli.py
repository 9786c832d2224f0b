"""The command line's failures: one line, no traceback, and an exit status
that says what went wrong (2 bad input, 1 not converged, 3 resources)."""

import pytest

pytest.importorskip("gmsh")

import coilfield.solve.simulation
from coilfield.cli import EXIT_BAD_INPUT, EXIT_RESOURCES, main


def run(capsys, argv):
    try:
        code = main(argv)
    except SystemExit as exc:  # argparse's own refusal
        code = exc.code
    err = capsys.readouterr().err
    assert "Traceback" not in err
    return code, err


@pytest.mark.parametrize(
    "argv, message",
    [
        (["demo", "--tolerance", "2"], "--tolerance: must be in [1e-13, 1)"),
        (["demo", "--tolerance", "1e-300"], "--tolerance: must be in [1e-13, 1)"),
        (["demo", "--tolerance", "nan"], "--tolerance: must be in"),
        (["demo", "--placements", "1000000000"], "--placements: must be at most 100,000"),
        (["demo", "--mesh-size", "40"], "gmsh could not mesh the spheres with mesh_size_mm=40"),
        (["demo", "--msh", "/dev/zero"], "/dev/zero: a gmsh mesh file name must end in .msh"),
        (["demo", "--msh", "/nonexistent/head.msh"], "No such file or directory"),
    ],
    ids=["tolerance-above-1", "tolerance-unattainable", "tolerance-nan", "placements", "mesh-size",
         "dev-zero", "missing-file"],
)
def test_bad_input_is_one_line_and_status_2(capsys, argv, message):
    code, err = run(capsys, argv)
    assert code == EXIT_BAD_INPUT
    lines = [line for line in err.splitlines() if line.startswith("error:") or ": error:" in line]
    assert len(lines) == 1 and message in lines[0], err


@pytest.mark.parametrize(
    "failure, message",
    [
        (MemoryError("Unable to allocate 7.45 GiB for an array with shape (1000000000, 8)"),
         "error: out of memory: Unable to allocate 7.45 GiB"),
        (RuntimeError("solver CUDA error (values): out of memory"),
         "error: out of memory in the native module: solver CUDA error (values): out of memory"),
        (Exception("std::bad_alloc"), "error: out of memory: std::bad_alloc"),  # gmsh's way of saying it
    ],
    ids=["host", "native", "gmsh"],
)
def test_out_of_memory_is_status_3(capsys, monkeypatch, failure, message):
    def fail(*args, **kwargs):
        raise failure

    monkeypatch.setattr(coilfield.solve.simulation.Simulation, "__init__", fail)
    code, err = run(capsys, ["demo", "--mesh-size", "20", "--placements", "1"])
    assert code == EXIT_RESOURCES
    assert err.strip().splitlines()[-1].startswith(message)


def test_other_native_failures_are_not_hidden(monkeypatch):
    def fail(*args, **kwargs):
        raise RuntimeError("solver CUDA error (sync): unspecified launch failure")

    monkeypatch.setattr(coilfield.solve.simulation.Simulation, "__init__", fail)
    with pytest.raises(RuntimeError, match="unspecified launch failure"):
        main(["demo", "--mesh-size", "20", "--placements", "1"])
