"""End to end: coil placements on a concentric-sphere head model through the
whole native chain (dA/dt, right-hand sides, block solve, E reconstruction,
moments), checked against the closed-form field of a spherical conductor.

Meshes are coarse, so the bounds on the field error are loose: they catch a
wrong sign, unit, element order or missing term (errors of order 1), not the
last percent of discretisation error.
"""

import json

import numpy as np
import pytest

pytest.importorskip("gmsh")

from coilfield.cli import main
from coilfield.heads.boxes import box_mesh
from coilfield.heads.sphere import concentric_spheres
from coilfield.model.coils import figure8_coil
from coilfield.model.head import HeadModel
from coilfield.solve.placement import Scalp, hemisphere_directions
from coilfield.solve.simulation import Simulation
from coilfield.studies.sphere_reference import sphere_field_error

COARSE_MM = 14.0
FINE_MM = 9.0
DIDT = 1e6
# Loose bound on the volume-weighted relative L2 error in the innermost shell.
ERROR_BOUND = 0.3


def placed_coils(head, n, distance_mm=10.0):
    """Figure-8 coils over the scalp points closest to n points far out over
    the upper half of the head."""
    placement = Scalp(head).place(head.center + 200.0 * hemisphere_directions(n), distance=distance_mm)
    return placement.coils(figure8_coil())


def with_conductivities(head, sigmas):
    return HeadModel(head.nodes, head.tets, head.tags, dict(enumerate(sigmas, start=1)),
                     head.skin, head.center, head.names)


@pytest.fixture(scope="module")
def coarse_head():
    return concentric_spheres(mesh_size_mm=COARSE_MM)


@pytest.fixture(scope="module")
def coarse_sim(coarse_head):
    return Simulation(coarse_head, didt=DIDT, recovery="none")


@pytest.fixture(scope="module")
def three_coils(coarse_head):
    return placed_coils(coarse_head, 3)


@pytest.fixture(scope="module")
def three_results(coarse_sim, three_coils):
    return coarse_sim.run(three_coils)


# --------------------------------------------------------------------------- accuracy


def test_field_matches_sphere_solution_and_improves_with_refinement(coarse_head, coarse_sim, three_coils,
                                                                     three_results):
    errors = [sphere_field_error(coarse_head, c, r.e, DIDT) for c, r in zip(three_coils, three_results.placements)]
    assert max(errors) < ERROR_BOUND, errors
    for r in three_results.placements:
        assert r.converged and r.rel_residual <= coarse_sim.solver.tolerance
        assert r.e.dtype == np.float32 and r.e.shape == (len(coarse_head.tets), 3)
        # |E| is formed from the float64 field, so it agrees with |float32 E| to float32 rounding
        np.testing.assert_allclose(r.magn, np.linalg.norm(r.e.astype(np.float64), axis=1), rtol=1e-6, atol=0)

    fine = concentric_spheres(mesh_size_mm=FINE_MM)
    coil = placed_coils(fine, 1)[0]
    fine_error = sphere_field_error(fine, coil, Simulation(fine, didt=DIDT).run([coil]).placements[0].e, DIDT)
    assert fine_error < errors[0], (fine_error, errors[0])


def test_field_does_not_depend_on_shell_conductivities(coarse_head, three_coils, three_results):
    # In a spherically symmetric conductor the induced field is independent of
    # the shells' conductivities; on a mesh only discretisation error remains.
    coil = three_coils[0]
    other = with_conductivities(coarse_head, (1.0, 0.1, 0.05, 2.0))
    e_other = Simulation(other, didt=DIDT).run([coil]).placements[0].e
    e_default = three_results.placements[0].e
    assert sphere_field_error(other, coil, e_other, DIDT) < ERROR_BOUND
    inner = coarse_head.tags == 1
    diff = np.linalg.norm(e_other[inner] - e_default[inner]) / np.linalg.norm(e_default[inner])
    assert diff < 0.1, diff


# --------------------------------------------------------------------------- bookkeeping


def test_moments_are_sums_over_placements(three_results):
    # Both sums are formed in float64 from float32 magnitudes in placement order,
    # and m * m is exact in float64, so the running moments match bit for bit.
    magn = [r.magn.astype(np.float64) for r in three_results.placements]
    expect_sum, expect_sq = np.zeros_like(magn[0]), np.zeros_like(magn[0])
    for m in magn:
        expect_sum = expect_sum + m
        expect_sq = expect_sq + m * m
    assert np.array_equal(three_results.sum_magn, expect_sum)
    assert np.array_equal(three_results.sumsq_magn, expect_sq)
    np.testing.assert_allclose(three_results.mean_magn, np.mean(magn, axis=0), rtol=1e-12)
    np.testing.assert_allclose(three_results.std_magn, np.std(magn, axis=0), rtol=1e-6, atol=1e-9)
    # the former names still read the sums, with a warning
    with pytest.warns(DeprecationWarning, match="sum_magn"):
        assert three_results.sum_e is three_results.sum_magn
    with pytest.warns(DeprecationWarning, match="sumsq_magn"):
        assert three_results.sumsq_e is three_results.sumsq_magn


@pytest.mark.parametrize("block_size", [1, 2])
def test_result_does_not_depend_on_block_size(coarse_sim, three_coils, three_results, block_size):
    # three_results ran as one block of 3 (padded to a width of 4 by the solver)
    other = coarse_sim.run(three_coils, block_size=block_size)
    assert [r.block for r in other.placements] == [i // block_size for i in range(3)]
    for a, b in zip(three_results.placements, other.placements):
        assert np.array_equal(a.e, b.e)
        assert np.array_equal(a.magn, b.magn)
        assert (a.iterations, a.rel_residual) == (b.iterations, b.rel_residual)
    assert np.array_equal(three_results.sum_magn, other.sum_magn)


# --------------------------------------------------------------------------- input checks


@pytest.mark.parametrize(
    "call, match",
    [
        (lambda sim, coils: sim.run([]), "placements is empty"),
        (lambda sim, coils: sim.run(coils, block_size=0), "block_size"),
        (lambda sim, coils: sim.run(coils, block_size=9), "block_size"),
        (lambda sim, coils: sim.run([coils[0], "coil"]), r"placements\[1\] must be a Coil"),
    ],
)
def test_run_rejects_bad_input(coarse_sim, three_coils, call, match):
    with pytest.raises(ValueError, match=match):
        call(coarse_sim, three_coils)


def test_simulation_rejects_zero_didt(coarse_head):
    with pytest.raises(ValueError, match="didt must be finite and non-zero"):
        Simulation(coarse_head, didt=0.0)


@pytest.mark.parametrize("didt", [1e-40, 1e-28])
def test_fields_lost_to_float32_underflow_are_refused(coarse_head, three_coils, didt):
    # 1e-40 A/s leaves dA/dt subnormal or zero; 1e-28 keeps it normal but
    # within 2^24 of underflow. Either would give a zero field that converges.
    sim = Simulation(coarse_head, didt=didt)
    with pytest.raises(ValueError, match="placement 0: dA/dt peaks at .* too small for the float32 stages"):
        sim.run(three_coils[:1])


def test_figure8_field_under_the_centre_points_along_the_handle(coarse_head, coarse_sim):
    """A coil placed at a scalp point with a handle angle: in the brain below
    its centre the field points along the handle (the coil frame's y axis),
    and |E| there matches the closed form."""
    scalp_point = coarse_head.center + 85.0 * np.array([0.3, -0.2, 0.93]) / np.linalg.norm([0.3, -0.2, 0.93])
    placement = Scalp(coarse_head).place(scalp_point, angles_deg=70.0, distance=10.0)
    assert not placement.degenerate.any()
    T = placement.transforms[0]
    handle, inward = T[:3, 1], T[:3, 2]
    coil = placement.coils(figure8_coil())[0]
    e = coarse_sim.run([coil]).placements[0].e.astype(np.float64)

    centroids = coarse_head.nodes[coarse_head.tets].mean(axis=1)
    rel = centroids - T[:3, 3]
    depth = rel @ inward
    off_axis = np.linalg.norm(rel - depth[:, None] * inward, axis=1)
    below = np.flatnonzero((coarse_head.tags == 1) & (depth > 20.0) & (depth < 40.0) & (off_axis < 10.0))
    assert below.size > 0
    mean_e = e[below].mean(axis=0)
    assert mean_e @ handle > 0.95 * np.linalg.norm(mean_e)
    assert sphere_field_error(coarse_head, coil, e, DIDT) < ERROR_BOUND


# --------------------------------------------------------------------------- command line


def test_demo_writes_json(tmp_path, capsys):
    out = tmp_path / "demo.json"
    assert main(["demo", "--mesh-size", "20", "--placements", "2", "--json", str(out)]) == 0
    doc = json.loads(out.read_text())
    assert doc["mesh"]["nodes"] > 0 and doc["mesh"]["tets"] > 0
    assert len(doc["placements"]) == 2
    for p in doc["placements"]:
        assert isinstance(p["iterations"], int) and p["iterations"] >= 1
        assert p["seconds"] > 0
        assert 0 < p["rel_error"] < 0.5
    text = capsys.readouterr().out
    assert f"{doc['mesh']['tets']:,} tetrahedra" in text
    assert text.count("\n") >= 2 + len(doc["placements"])


def write_box_msh(path, sigma_tags=(1, 2), unit_mm=1.0):
    """A 4x4x4-cell box of 80 mm as gmsh ASCII 2.2, tissue tag 1 below z = 40 mm and 2 above."""
    nodes, tets, tags = box_mesh((4, 4, 4), 20.0, (-40.0, -40.0, -40.0),
                                 tag_fn=lambda c: np.where(c[:, 2] < 0, *sigma_tags))
    nodes = nodes / unit_mm
    lines = ["$MeshFormat", "2.2 0 8", "$EndMeshFormat", "$Nodes", str(len(nodes))]
    lines += [f"{i + 1} {x:.17g} {y:.17g} {z:.17g}" for i, (x, y, z) in enumerate(nodes)]
    lines += ["$EndNodes", "$Elements", str(len(tets))]
    lines += [f"{k + 1} 4 2 {t} {t} " + " ".join(str(v + 1) for v in tet) for k, (tet, t) in enumerate(zip(tets, tags))]
    lines += ["$EndElements", ""]
    path.write_text("\n".join(lines))
    return len(nodes), len(tets)


def test_demo_on_msh_file(tmp_path):
    msh, out = tmp_path / "box.msh", tmp_path / "box.json"
    n_nodes, n_tets = write_box_msh(msh)
    args = ["demo", "--msh", str(msh), "--sigma", "1=0.3", "--sigma", "2=0.1", "--placements", "1", "--json", str(out)]
    assert main(args) == 0
    doc = json.loads(out.read_text())
    assert doc["mesh"]["nodes"] == n_nodes and doc["mesh"]["tets"] == n_tets
    assert doc["placements"][0]["rel_error"] is None     # no closed form for a box


def test_demo_on_msh_file_in_metres_and_by_tissue_name(tmp_path, capsys):
    msh = tmp_path / "metres.msh"
    write_box_msh(msh, unit_mm=1000.0)
    names = '$PhysicalNames\n2\n3 1 "white matter"\n3 2 "Skull"\n$EndPhysicalNames\n'
    text = msh.read_text().replace("$Nodes", names + "$Nodes")
    msh.write_text(text)
    assert main(["demo", "--msh", str(msh), "--placements", "1"]) == 2
    assert "0.08 mm across" in capsys.readouterr().err
    assert main(["demo", "--msh", str(msh), "--msh-units", "m", "--sigma", "skull=0.02", "--placements", "1"]) == 0


def test_demo_reports_unconverged_solves(tmp_path, capsys):
    msh, out = tmp_path / "box.msh", tmp_path / "box.json"
    write_box_msh(msh)
    args = ["demo", "--msh", str(msh), "--sigma", "1=0.3", "--sigma", "2=0.1", "--placements", "1",
            "--tolerance", "1e-12", "--max-iters", "1", "--json", str(out)]
    with pytest.warns(RuntimeWarning, match="placement 0 did not converge"):
        assert main(args) == 1
    p = json.loads(out.read_text())["placements"][0]
    assert p["converged"] is False and p["iterations"] == 1 and p["rel_residual"] > 1e-12
    captured = capsys.readouterr()
    assert "NOT CONVERGED" in captured.out
    assert "did not reach the tolerance" in captured.err


@pytest.mark.parametrize(
    "extra, message",
    [
        (["--sigma", "1=0.3"], "tissue tags [2] have no conductivity"),
        (["--sigma", "1=0.3", "--sigma", "2=0.1", "--sigma", "1=0.2"], "tag 1 is given twice"),
        (["--sigma", "1=0.3", "--sigma", "2=0.1", "--sigma", "7=0.2"], "tag 7, which no tetrahedron carries"),
        (["--sigma", "1=0.3", "--sigma", "liver=0.1"], "unknown tissue name 'liver'"),
        (["--sigma", "1=0.3", "--sigma", "2=0.1", "--msh-units", "m"], "--msh-units mm"),
        (["--sigma", "1=0.3", "--sigma", "2=-1"], "must be finite and > 0"),
        (["--sigma", "1:0.3"], "expected TAG=VALUE"),
    ],
)
def test_demo_rejects_bad_conductivities(tmp_path, capsys, extra, message):
    msh = tmp_path / "box.msh"
    write_box_msh(msh)
    try:
        code = main(["demo", "--msh", str(msh), *extra])
    except SystemExit as exc:                              # argparse's own refusal
        code = exc.code
    assert code == 2
    assert message in capsys.readouterr().err


# --------------------------------------------------------------------------- placement in space


def box_head(origin=(0.0, 0.0, 0.0)):
    nodes, tets = box_mesh((6, 6, 4), spacing_mm=10.0, origin=origin)
    return HeadModel(nodes, tets, np.ones(len(tets), dtype=np.int32), {1: 0.33})


def coil_over(head, dx=0.0):
    """A figure-8 coil 15 mm above the middle of the box's top face, shifted by dx along x."""
    top = head.nodes.max(axis=0)
    centre = 0.5 * (head.nodes.min(axis=0) + top)
    placement = Scalp(head).place([(centre[0] + dx, centre[1], top[2])], angles_deg=0.0, distance=15.0)
    return placement.coils(figure8_coil())[0]


def test_field_does_not_depend_on_where_the_head_sits():
    home = box_head()
    away = box_head(origin=(10_000.0, -7_000.0, 4_000.0))  # 10 m away, with its coil
    e_home = Simulation(home).run([coil_over(home)]).placements[0].e
    e_away = Simulation(away).run([coil_over(away)]).placements[0].e
    scale = np.abs(e_home).max()
    assert np.abs(e_away - e_home).max() <= 1e-5 * scale


def test_disconnected_parts_are_solved_each_on_its_own():
    left = box_head()
    right = box_head(origin=(200.0, 0.0, 0.0))
    both = HeadModel(np.vstack([left.nodes, right.nodes]), np.vstack([left.tets, right.tets + len(left.nodes)]),
                     np.ones(2 * len(left.tets), dtype=np.int32), {1: 0.33})
    coils = [coil_over(left, dx=30.0)]  # between the two boxes' near sides, closer to the left
    with pytest.warns(RuntimeWarning, match="the mesh has 2 disconnected parts"):
        sim = Simulation(both)
    r = sim.run(coils).placements[0]
    assert r.converged and np.all(np.isfinite(r.e))
    m = len(left.tets)
    for part, head in ((slice(0, m), left), (slice(m, 2 * m), right)):
        alone = Simulation(head).run(coils).placements[0].e
        np.testing.assert_allclose(r.e[part], alone, rtol=0, atol=1e-5 * np.abs(alone).max())
