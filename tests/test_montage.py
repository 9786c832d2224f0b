"""Named electrode positions: montage files in their common formats, and
positions files whose rows name electrodes."""

import numpy as np
import pytest

from coilfield.io.montage import read_montage
from coilfield.io.positions import read_positions

# Three electrodes on a sphere of 85 mm, millimetres.
ELECTRODES = {"C3": (-60.1, 0.0, 60.1), "Cz": (0.0, 0.0, 85.0), "F3": (-40.0, 55.0, 50.5)}


def _rows(fmt):
    return [fmt.format(label=k, x=x, y=y, z=z) for k, (x, y, z) in ELECTRODES.items()]


@pytest.mark.parametrize("name, text, units", [
    ("m.txt", "\n".join(_rows("{label} {x} {y} {z}")), None),
    ("m.csv", "# 10-20 positions\n" + "\n".join(_rows("{label}, {x}, {y}, {z}")), "mm"),
    ("m.sfp", "\n".join(_rows("{label}\t{x:.4f}\t{y:.4f}\t{z:.4f}")), None),
    ("electrodes.tsv", "name\tx\ty\tz\ttype\timpedance\n"
     + "\n".join(_rows("{label}\t{x}\t{y}\t{z}\tcup\tn/a")), None),
    ("m.xyz", "\n".join(f"{k + 1} {row}" for k, row in enumerate(_rows("{x} {y} {z} {label}"))), None),
    ("m_cm.csv", "label,x,y,z\n" + "\n".join(
        f"{k},{x / 10},{y / 10},{z / 10}" for k, (x, y, z) in ELECTRODES.items()), "cm"),
    ("m.elc", "# ASA electrode file\nReferenceLabel\tavg\nUnitPosition\tcm\nNumberPositions=\t3\nPositions\n"
     + "\n".join(f"{x / 10} {y / 10} {z / 10}" for x, y, z in ELECTRODES.values())
     + "\nLabels\n" + "\t".join(ELECTRODES) + "\n", None),
], ids=["txt", "csv", "sfp", "bids-tsv", "eeglab-xyz", "csv-cm", "elc-cm"])
def test_montage_formats_give_the_same_positions(tmp_path, name, text, units):
    path = tmp_path / name
    path.write_text(text + "\n")
    m = read_montage(path, units=units)
    assert m.labels == tuple(ELECTRODES)
    np.testing.assert_allclose(m.positions, list(ELECTRODES.values()), rtol=1e-12)
    np.testing.assert_allclose(m.position("c3"), ELECTRODES["C3"], rtol=1e-12)  # case ignored when unambiguous


@pytest.mark.parametrize("text, units, message", [
    ("C3 -0.06 0 0.06\nCz 0 0 0.085\n", None, "read in mm, the electrodes span 0.06 mm: coordinates in metres? "
                                                "Give the unit (--montage-units m)"),
    ("C3 1 2 3\nc3 1 2 4\n", None, "electrode 'c3' appears twice"),
    ("C3 1 2\n", None, "line 1: expected a label and x, y, z, got 'C3 1 2'"),
    ("label,x,y,z\nC3,n/a,n/a,n/a\n", None, "line 2: electrode 'C3' has no position"),
    ("Positions\n1 2 3\nLabels\nC3 Cz\n", None, "1 positions but 2 labels"),
], ids=["metres", "twice", "short-row", "no-position", "elc-count"])
def test_bad_montages_are_refused(tmp_path, text, units, message):
    path = tmp_path / ("m.elc" if text.startswith("Positions") else "m.txt")
    path.write_text(text)
    with pytest.raises(ValueError) as err:
        read_montage(path, units=units)
    assert message in str(err.value)


@pytest.fixture
def montage(tmp_path):
    path = tmp_path / "montage.tsv"
    path.write_text("label\tx\ty\tz\n" + "\n".join(_rows("{label}\t{x}\t{y}\t{z}")) + "\n")
    return read_montage(path)


def test_labelled_rows_resolve_through_the_montage(tmp_path, montage):
    path = tmp_path / "positions.csv"
    path.write_text("# electrode, handle angle, distance\nC3, 45, 5\n-1, 2, 95, 0, 8\ncz, 90, 4\n")
    p = read_positions(path, montage=montage)
    np.testing.assert_array_equal(p.centers, [ELECTRODES["C3"], (-1, 2, 95), ELECTRODES["Cz"]])
    np.testing.assert_array_equal(p.angles_deg, [45, 0, 90])
    np.testing.assert_array_equal(p.distances, [5, 8, 4])
    assert p.labels == ("C3", None, "cz")


@pytest.mark.parametrize("row, message", [
    ("C33, 45, 5", "positions.csv line 1: electrode 'C33' is not in "),
    ("Fz, 45, 5", "(3 labels); the nearest labels are "),
    ("Q, 45, 5", "(3 labels); its labels are C3, Cz, F3"),
], ids=["near-label", "other-label", "nothing-near"])
def test_unknown_labels_name_the_nearest(tmp_path, montage, row, message):
    path = tmp_path / "positions.csv"
    path.write_text(row + "\n")
    with pytest.raises(ValueError) as err:
        read_positions(path, montage=montage)
    assert message in str(err.value)
    if row.startswith("C33"):
        assert str(err.value).endswith("the nearest labels are C3")


def test_a_label_needs_a_montage(tmp_path):
    path = tmp_path / "positions.csv"
    path.write_text("C3, 45, 5\n")
    with pytest.raises(ValueError, match=r"line 1: 'C3' is not a number; as an electrode label it needs a montage "
                                         r"\(--montage FILE"):
        read_positions(path)


def test_run_places_coils_at_named_electrodes(tmp_path, capsys):
    """`run --montage` puts the coils exactly where the same positions given
    as coordinates put them, and refuses a montage in another unit."""
    pytest.importorskip("gmsh")
    pytest.importorskip("coilfield._solver_ext")
    import json

    from coilfield.cli import EXIT_BAD_INPUT, main
    from coilfield.heads.sphere import concentric_spheres
    from coilfield.io.msh import write_msh

    write_msh(tmp_path / "head.msh", concentric_spheres(mesh_size_mm=20.0), binary=True)
    (tmp_path / "montage.csv").write_text("\n".join(_rows("{label}, {x}, {y}, {z}")) + "\n")
    (tmp_path / "labels.csv").write_text("C3, 45, 5\nF3, 0, 8\n")
    (tmp_path / "xyz.csv").write_text("{}, {}, {}, 45, 5\n{}, {}, {}, 0, 8\n".format(*ELECTRODES["C3"],
                                                                                     *ELECTRODES["F3"]))
    common = ["run", "--msh", tmp_path / "head.msh", "--coil", "figure8", "--recovery", "none"]
    centres = []
    for positions, extra in (("labels.csv", ["--montage", tmp_path / "montage.csv"]), ("xyz.csv", [])):
        assert main([str(a) for a in common + ["--positions", tmp_path / positions, "--out",
                                               tmp_path / positions[:-4], *extra]]) == 0
        summary = json.loads((tmp_path / positions[:-4] / "summary.json").read_text())
        centres.append([row["coil_center_mm"] for row in summary["placements"]])
    assert centres[0] == centres[1]
    capsys.readouterr()
    code = main([str(a) for a in common + ["--positions", tmp_path / "labels.csv", "--out", tmp_path / "cm",
                                           "--montage", tmp_path / "montage.csv", "--montage-units", "cm"]])
    errors = [line for line in capsys.readouterr().err.splitlines() if "error:" in line]
    assert code == EXIT_BAD_INPUT and len(errors) == 1
    assert "electrode 'C3' lies 765 mm from the scalp: is the montage in the head model's frame and unit" in errors[0]
