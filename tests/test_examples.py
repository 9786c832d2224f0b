"""The example head on the template anatomy, and the repair of surfaces
that cross themselves."""

import numpy as np
import pytest

pytest.importorskip("gmsh")

from coilfield.heads.boxes import sphere_surface  # noqa: E402
from coilfield.heads.surfaces import Surface, check_self_intersection, self_crossings  # noqa: E402
from coilfield.heads.template import CSF_MM, MIN_SCALP_MM, SKULL_MM, untangle  # noqa: E402


def test_untangle_smooths_a_crossing_away_and_leaves_the_rest():
    nodes, tris = sphere_surface(400, 80.0)
    spiked = nodes.copy()
    spiked[7] *= -1.15  # through the far side of the sphere
    s = Surface("csf", spiked, tris)
    assert len(self_crossings(s))
    fixed, report = untangle(s)
    check_self_intersection(fixed)
    moved = np.flatnonzero(np.any(fixed.nodes != spiked, axis=1))
    assert report.moved == len(moved) and 7 in moved
    # Two rings around the spike's triangles and those they cross: a small
    # part of the sphere.
    assert len(moved) < 0.25 * len(nodes)


@pytest.fixture(scope="module")
def example(tmp_path_factory):
    """`python -m coilfield example` at a coarse size."""
    pytest.importorskip("mne")
    pytest.importorskip("coilfield._solver_ext")
    import contextlib
    import io

    from coilfield.cli import main

    out = tmp_path_factory.mktemp("example")
    printed = io.StringIO()
    with contextlib.redirect_stdout(printed):
        status = main(["example", "--size", "12", "--out", str(out)])
    return out, status, printed.getvalue()


def test_example_builds_the_head_and_solves_at_named_electrodes(example):
    out, status, printed = example
    assert status == 0, printed
    rows = [line.split() for line in printed.splitlines() if line.split()[:1] in (["C3"], ["F3"])]
    assert [r[0] for r in rows] == ["C3", "F3"]
    for r in rows:
        # iterations, and |E| in the brain of a figure-8 coil at 1 A/us: about 1 V/m
        assert 0 < int(r[1]) < 60 and 0.3 < float(r[3]) < 10
    for name in ("placement_0000_section.png", "placement_0001_surface.png", "summary.json"):
        assert (out / "results" / name).stat().st_size > 0
    assert "surface csf:" in printed  # the template's inner skull was repaired


def test_example_layers_have_the_stated_thicknesses(example):
    """The derived layers, measured from the nodes of each surface to the
    next one out (exactly up to 10 mm): CSF_MM of CSF, SKULL_MM of skull but
    thinner where the scalp is thin, never less than MIN_SCALP_MM of scalp;
    a little more or less where the untangling moved nodes."""
    from coilfield.heads.template import distance_to, template_surfaces

    scalp, skull, csf, brain = template_surfaces()
    depth = {s.name: distance_to(outer, s.nodes, 10.0) for outer, s in ((scalp, skull), (skull, csf), (csf, brain))}
    assert np.median(depth["brain"]) == pytest.approx(CSF_MM, abs=0.05)
    assert np.median(depth["csf"]) == pytest.approx(SKULL_MM, abs=0.1)
    assert np.percentile(depth["skull"], 25) < 6.0  # the scalp over the skull is thin in places
    assert depth["skull"].min() >= MIN_SCALP_MM - 0.05
    assert min(d.min() for d in depth.values()) > 2.0
