"""The demo on the CUDA build, with CuPy arrays on a real GPU. Skipped, with
its reason, on the host and strict builds and where no GPU is present."""

import json

import pytest

import coilfield


def _gpu_or_skip():
    if coilfield.backend() != "cuda":
        pytest.skip("the CUDA build is not the one installed (make install CUDA=1 installs it)")
    cupy = pytest.importorskip("cupy", reason="the CUDA build needs CuPy (make install CUDA=1 installs it)")
    try:
        count = cupy.cuda.runtime.getDeviceCount()
    except cupy.cuda.runtime.CUDARuntimeError as exc:
        pytest.skip(f"no GPU: {exc}")
    if count == 0:
        pytest.skip("no GPU: the CUDA runtime reports no device")


def test_the_demo_runs_on_the_gpu(tmp_path, capsys):
    _gpu_or_skip()
    from coilfield.cli import main

    out = tmp_path / "demo.json"
    assert main(["demo", "--mesh-size", "14", "--placements", "3", "--json", str(out)]) == 0, capsys.readouterr().err
    doc = json.loads(out.read_text())
    assert all(p["converged"] for p in doc["placements"])
