"""The pictures of the run command: one colour scale per quantity over the
run (the placements', the mean's and the standard deviation's), from the
stated rule or from --clim, recorded in summary.json and carried by every
PNG; placement numbers and coil centres in the titles; pictures drawn from
the results store, also when it keeps E only over some tissues; the coil
pictures; and one line with status 2 for picture options that cannot be
met."""

import csv
import json

import numpy as np
import pytest

pytest.importorskip("gmsh")
pytest.importorskip("coilfield._solver_ext")

from coilfield.cli import EXIT_BAD_INPUT  # noqa: E402
from coilfield.heads.sphere import concentric_spheres  # noqa: E402
from coilfield.io.msh import read_msh, write_msh  # noqa: E402
from coilfield.io.store import read_results  # noqa: E402
from coilfield.viz.plots import FieldPictures, robust_max  # noqa: E402

from cli import command  # noqa: E402

POSITIONS = "0, 0, 95, 0, 10\n45, 0, 80, 30, 10\n0, -45, 80, 90, 12\n"


@pytest.fixture(scope="module")
def inputs(tmp_path_factory):
    d = tmp_path_factory.mktemp("pictures_inputs")
    write_msh(d / "head.msh", concentric_spheres(mesh_size_mm=16.0), binary=True)
    (d / "positions.csv").write_text(POSITIONS)
    return d


def run(capsys, inputs, out, *options):
    argv = ["run", "--msh", inputs / "head.msh", "--coil", "figure8", "--positions", inputs / "positions.csv",
            "--out", out, "--recovery", "none", *options]
    return command(capsys, *argv)


def png_text(path):
    from PIL import Image

    with Image.open(path) as image:
        return dict(image.text)


def clim_of(path):
    return tuple(float(v) for v in png_text(path)["Colour limits"].split())


@pytest.mark.parametrize("options, given", [
    ((), {}),
    (("--clim", "0,2.5", "--clim", "std=0.1,0.4"), {"magn": (0.0, 2.5), "std": (0.1, 0.4)}),
], ids=["rule", "clim"])
def test_each_quantity_has_one_scale_over_the_run(inputs, tmp_path, capsys, options, given):
    out = tmp_path / "out"
    code, printed = run(capsys, inputs, out, "--plot", "--plot-coil", *options)
    assert code == 0, printed.err
    summary = json.loads((out / "summary.json").read_text())
    record = summary["pictures"]
    stored = read_results(out)
    head = stored.head
    # the rule: the largest 99.9th volume percentile of the brain over the placements (summary.csv's
    # p999_magn in the brain's rows), and for the statistics their own
    rows = list(csv.DictReader((out / "summary.csv").open()))
    brain_top = max(float(r["p999_magn"]) for r in rows if r["tissue"] == "brain")
    mean, std = stored.statistics()
    expected = {"magn": (0.0, brain_top), "mean": (0.0, robust_max(head, mean)),
                "std": (0.0, robust_max(head, std)), **given}
    for key, (lo, hi) in expected.items():
        entry = record[key]
        assert entry["clim"][0] == lo and np.float32(entry["clim"][1]) == np.float32(hi), key
        assert entry["scale"] == "--clim" if key in given else entry["scale"].startswith("0 to the largest 99.9th")
        names = [f.replace("placement_NNNN", f"placement_{p:04d}") for f in entry["files"]
                 for p in (range(3) if key == "magn" else [0])]
        assert len(set(names)) == (6 if key == "magn" else 2)
        # every picture of the quantity carries that scale
        assert {clim_of(out / name) for name in names} == {tuple(entry["clim"])}, key
    # the titles say which placement, and where its coil is
    for p, placement in enumerate(summary["placements"]):
        centre = "({:.1f}, {:.1f}, {:.1f}) mm".format(*placement["coil_center_mm"])
        for view in ("section", "surface", "coil"):
            title = png_text(out / f"placement_{p:04d}_{view}.png")["Title"]
            assert f"placement {p}" in title and f"coil centre {centre}" in title, title
    assert record["coil"] == {"files": ["placement_NNNN_coil.png"]}
    assert "mean coil centre" in png_text(out / "statistics_mean_surface.png")["Title"]


def test_pictures_are_drawn_from_what_the_store_keeps(inputs, tmp_path, capsys, monkeypatch):
    drawn = []
    write = FieldPictures.write

    def spy(self, values, transform, *args, **kwargs):
        drawn.append(values)
        return write(self, values, transform, *args, **kwargs)

    monkeypatch.setattr(FieldPictures, "write", spy)
    out = tmp_path / "out"
    code, printed = run(capsys, inputs, out, "--plot", "--fields", "E", "--tissues", "brain,csf")
    assert code == 0, printed.err
    stored = read_results(out)
    head = read_msh(inputs / "head.msh")
    kept = np.isin(head.tags, [1, 2])
    assert len(drawn) == 3
    for p, values in enumerate(drawn):
        # |E| from the stored E on the brain and the CSF; the skull and the scalp have no value
        np.testing.assert_array_equal(np.ma.getmaskarray(values), ~kept)
        np.testing.assert_array_equal(values.compressed(),
                                      np.linalg.norm(stored.read("E", p).astype(np.float64), axis=1))


@pytest.mark.parametrize("options, message", [
    (("--plot", "--clim", "abc"), "--clim: expected LO,HI in V/m"),
    (("--plot", "--clim", "1"), "--clim: expected LO,HI in V/m"),
    (("--plot", "--clim", "0,1,2"), "--clim: expected LO,HI in V/m"),
    (("--plot", "--clim", "nan,1"), "--clim: the limits must be finite numbers, got 'nan,1'"),
    (("--plot", "--clim", "0,inf"), "--clim: the limits must be finite numbers"),
    (("--plot", "--clim=-1,2"), "--clim: the lower limit must be >= 0 V/m"),
    (("--plot", "--clim", "mean=-0.5,2"), "--clim: the lower limit must be >= 0 V/m"),
    (("--plot", "--clim", "2,1"), "--clim: the lower limit must be below the upper limit, got '2,1'"),
    (("--plot", "--clim", "1,1"), "--clim: the lower limit must be below the upper limit"),
    (("--plot", "--clim", "max=0,1"), "--clim: unknown quantity 'max'"),
    (("--plot", "--clim", "0,1", "--clim", "magn=0,2"), "--clim: the scale of magn is given twice"),
    (("--clim", "0,1"), "--clim sets the colour scale of --plot's pictures; add --plot"),
    (("--plot", "--fields", "potential"), "--plot draws |E| from the results store, which keeps only the potential"),
], ids=["text", "one-number", "three-numbers", "nan", "inf", "negative", "negative-mean", "reversed", "equal",
        "quantity", "twice", "without-plot", "potential-only"])
def test_picture_options_that_cannot_be_met_are_one_line_and_status_2(inputs, tmp_path, capsys, options,
                                                                       message):
    code, printed = run(capsys, inputs, tmp_path / "out", *options)
    assert code == EXIT_BAD_INPUT
    errors = [line for line in printed.err.splitlines() if "error:" in line]
    assert len(errors) == 1 and message in errors[0], printed.err
    assert not (tmp_path / "out").exists()
