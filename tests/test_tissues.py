"""Tissue keys: one resolver (coilfield.model.tissues) behind every option
and argument that names a tissue, so that an alias or a tag that one
command takes, every command takes; and the brain's tissues known without
the plotting extra."""

import dataclasses
import json
import subprocess
import sys

import numpy as np
import pytest

from coilfield.heads.boxes import box_mesh
from coilfield.model.head import HeadModel
from coilfield.model.tissues import brain_tags, region_tags, tissue_tags


def named_box():
    nodes, tets, tags = box_mesh((3, 3, 3), 10.0, tag_fn=lambda c: 1 + (c[:, 0] > 10) + (c[:, 0] > 20))
    return HeadModel(nodes, tets, tags, names={1: "Scalp", 2: "Grey_Matter", 3: "wm"})


@pytest.mark.parametrize("keys, tags", [
    ("gm", [2]), ("gray", [2]), ("grey matter", [2]), ("GREY-matter", [2]), ("Grey_Matter", [2]),
    ("skin", [1]), ("scalp", [1]), ("white", [3]), ("white matter", [3]),
    (3, [3]), (np.int64(3), [3]), ("3", [3]), (" 2 ", [2]),
    (["skin", 3], [1, 3]), (["scalp", 3], [1, 3]), (("gm", "gray"), [2]),
])
def test_a_key_selects_the_tissue_by_name_alias_or_tag(keys, tags):
    assert tissue_tags(named_box(), keys) == tags


@pytest.mark.parametrize("key, message", [
    ("csf", "no tissue 'csf' in the head model"),
    ("liver", "no tissue 'liver' in the head model .*1 'Scalp', 2 'Grey_Matter', 3 'wm'"),
    (7, "no tissue 7 in the head model"),
    ("7", "no tissue '7' in the head model"),
    (2.5, "neither a tag"),
    (True, "neither a tag"),
    ("", "neither a tag"),
])
def test_a_key_that_selects_nothing_is_refused(key, message):
    with pytest.raises(ValueError, match=message):
        tissue_tags(named_box(), key)


def test_region_and_brain_tags(sphere_head):
    assert region_tags(named_box()) == brain_tags(named_box()) == [2, 3]
    assert region_tags(named_box(), "skin") == [1]
    assert brain_tags(sphere_head) == [1]                     # "brain"
    unnamed = HeadModel(sphere_head.nodes, sphere_head.tets, sphere_head.tags + 4)
    assert brain_tags(unnamed) == [5]                         # no brain tissue: the innermost tag


@pytest.fixture(scope="module")
def sphere_head():
    pytest.importorskip("gmsh")
    from coilfield.heads.sphere import concentric_spheres

    return concentric_spheres(mesh_size_mm=20.0)


@pytest.fixture(scope="module")
def grey_head_msh(sphere_head, tmp_path_factory):
    """The sphere head with its tissues named as a grey-matter model names
    them: 1 "grey matter", 4 "scalp"."""
    from coilfield.io.msh import write_msh

    d = tmp_path_factory.mktemp("grey_head")
    head = dataclasses.replace(sphere_head, names={1: "grey matter", 2: "csf", 3: "skull", 4: "scalp"})
    write_msh(d / "head.msh", head, binary=True)
    (d / "positions.csv").write_text("0, 0, 95, 0, 10\n")
    return d


# The same two tissues, grey matter (tag 1) and the scalp (tag 4), as users
# write them.
ALIASES = [("gm", "skin"), ("gray", "scalp"), ("Grey_Matter", "SKIN"), ("1", "4")]


@pytest.mark.parametrize("grey, scalp", ALIASES)
def test_every_command_that_takes_a_tissue_takes_its_aliases_and_tags(grey_head_msh, tmp_path, capsys, grey, scalp):
    pytest.importorskip("coilfield._solver_ext")
    from coilfield.io.store import read_results

    from cli import command

    d = grey_head_msh
    out = tmp_path / "run"
    code, printed = command(capsys, "run", "--msh", d / "head.msh", "--coil", "figure8",
                            "--positions", d / "positions.csv", "--out", out, "--tolerance", "1e-6",
                            "--tissues", f"{grey},{scalp}", "--roi", f"ball=0,0,0,40,{grey}", "--roi", scalp,
                            "--focality", grey, "--sigma", f"{grey}=0.3")
    assert code == 0, printed.err
    stored = read_results(out)
    assert sorted(np.unique(stored.head.tags[stored.elements]).tolist()) == [1, 4]
    record = stored.provenance["conductivity"]
    assert [r["S/m"] for r in record if r["tag"] == 1] == [0.3]
    summary = json.loads((out / "summary.json").read_text())
    assert "ball" in json.dumps(summary) and "focality" in json.dumps(summary)

    code, printed = command(capsys, "target", "--msh", d / "head.msh", "--coil", "figure8", "--tissue", grey,
                            "--roi", "0,0,60,15", "--out", tmp_path / "target", "--tolerance", "1e-6",
                            "--radius", "4", "--spacing", "4", "--angle-step", "90")
    assert code == 0, printed.err
    target = json.loads((tmp_path / "target" / "target.json").read_text())
    assert target["roi"]["tetrahedra"] > 0


NO_MATPLOTLIB = """
import sys
sys.modules["matplotlib"] = None          # import matplotlib now raises ImportError
import numpy as np
from coilfield.heads.sphere import concentric_spheres
from coilfield.studies.analyses import Focality, roi
from coilfield.studies.targeting import cortical_normal, roi_elements
import coilfield.cli.run_analyses, coilfield.cli.target
head = concentric_spheres(mesh_size_mm=20.0)
region = roi(head, "r", center=[0, 0, 60], radius=15, direction="normal")
Focality(head, None)
cortical_normal(head, roi_elements(head, center=[0, 0, 60], radius=15))
print("ok")
"""


def test_analyses_and_targeting_work_without_matplotlib():
    pytest.importorskip("gmsh")
    done = subprocess.run([sys.executable, "-c", NO_MATPLOTLIB], capture_output=True, text=True)
    assert done.returncode == 0, done.stderr
    assert done.stdout.strip() == "ok"
