"""Targeting by reciprocity: the ROI-mean field of a placement from one
reciprocal solve, held to direct solves of the same placements."""

import dataclasses

import numpy as np
import pytest

import coilfield as cf
from coilfield.model.coils import Coil, dadt_reference
from coilfield.model.geometry import boundary_faces
from coilfield.model.head import HeadModel
from coilfield.model.units import MU0_4PI
from coilfield.studies.targeting import (
    FieldGrid,
    Targeting,
    cortical_normal,
    cortical_normals,
    placed_dipoles,
    roi_elements,
    turned_frames,
    unit_directions,
)

pytest.importorskip("coilfield._solver_ext")

EPS32 = 2.0**-24
# Rounding errors are modelled as independent, each bounded by a few EPS32 of
# the value it rounds, and summed probabilistically (Higham and Mary, 2019):
# a sum of roundings e_r with |e_r| <= b_r stays below LAMBDA sqrt(sum b_r^2)
# except with probability below 2 exp(-LAMBDA^2 / 2) ~ 1e-14.
LAMBDA = 8.0
ROI_CENTER = (10.0, -5.0, 60.0)


def deformed_spheres() -> HeadModel:
    """Concentric spheres under a smooth, orientation-preserving map of
    space (stretched, sheared and bent): a tagged head model with no
    symmetry, on which no closed form holds."""
    head = cf.concentric_spheres(mesh_size_mm=12.0)
    x, y, z = (head.nodes / 85.0).T
    nodes = 85.0 * np.column_stack([1.12 * x + 0.08 * y * y, 0.9 * y + 0.06 * x * z, z + 0.1 * x * x - 0.05 * y])
    return dataclasses.replace(head, nodes=nodes, center=None)


@pytest.fixture(scope="module", params=["sphere", "deformed"])
def sim(request):
    head = cf.concentric_spheres(mesh_size_mm=12.0) if request.param == "sphere" else deformed_spheres()
    return cf.Simulation(head, recovery="none")


def twelve_placements(sim):
    rng = np.random.default_rng(7)
    centres = np.array(ROI_CENTER) * [1, 1, 2] + rng.normal(0.0, 25.0, (12, 3))
    return sim.scalp.place(centres, angles_deg=rng.uniform(0, 360, 12), distance=rng.uniform(5, 12, 12))


def roi_mean(head, elements, e):
    vols = head.volumes()[elements]
    return (e[elements].astype(np.float64) * vols[:, None]).sum(axis=0) / vols.sum()


def nbody_rounding(targets, sources, moments, c0, weights):
    """Sum of squares (k,) of the rounding bounds of the float32 dipole sum
    c0 sum_d m_d x (r - s_d) / |r - s_d|^3 at every target r, each target's
    error weighted by ``weights`` (k, n_targets), per moment set (moments
    (k, n_sources, 3)), in the kernel's centred coordinates. Per term:

    - |r - s|^2 is formed as |s|^2 + |r|^2 - 2 r.s: relative error
      rho <= 8 eps (|s|^2 + |r|^2) / |r - s|^2, so |r - s|^-3 errs by 1.5 rho,
      plus the reciprocal square root and two products;
    - the rounded inputs m, m x s and the final M x r - Q with M = sum m w3,
      Q = sum (m x s) w3: a few eps of T = c0 |m| w3 (|r| + |s|), which bounds
      the term's share of |M||r| + |Q|;
    - the running sums of M and Q: n roundings of at most eps sum T.
    """
    d = targets[:, None, :] - sources[None, :, :]
    dist2 = np.einsum("tsj,tsj->ts", d, d)
    size = np.linalg.norm(targets, axis=1)[:, None] + np.linalg.norm(sources, axis=1)[None, :]
    term = c0 * dist2**-1.5 * size                                        # T / |m|
    rel = 1.5 * 8 * EPS32 * size**2 / dist2 + 12 * EPS32
    mag = np.linalg.norm(moments, axis=2)                                 # (k, n_sources)
    per_term = ((term * rel) ** 2) @ (mag**2).T                           # (n_targets, k)
    running = len(sources) * EPS32**2 * (term @ mag.T) ** 2
    return np.einsum("kt,tk->k", np.asarray(weights) ** 2, per_term + running)


def direct_bound(sim, tg, coil, result):
    """Bound (k,) on |reciprocal - direct| of the ROI-mean components of one
    placement. The float32 stages of the direct path (nodal dA/dt, its
    element average, the right-hand side, E) and of the reciprocal field
    reach J through exact sensitivities (J = sum_i N_i . A_i = sum_t W_t . A_t,
    dJ = -u . db); their roundings add up probabilistically (LAMBDA). The
    solves add deterministically: |c.(v - v^)| <= |u| |r_v| and
    |b.(u - u^)| <= |v| |r_u|. Arrays in the Simulation's prepared order."""
    m, rec = sim.mesh, tg.reciprocity
    c0 = sim.didt * MU0_4PI
    x = (m.nodes_mm * 1e-3 - sim.origin_m).astype(np.float32).astype(np.float64)   # as the kernel reads them
    s = coil.positions - sim.origin_m
    N, W, u = rec.node_weight, rec.element_weight, rec.potential
    a = dadt_reference(Coil(s, coil.moments), x, sim.didt)                    # nodal dA/dt, float64
    # nodal dA/dt, weighted by |N_i|
    var = nbody_rounding(x, s, coil.moments[None], c0, np.linalg.norm(N, axis=2).T)
    # element average (((a + b) + c) + d) / 4: three roundings of partial sums
    a_elm = np.abs(a[m.tets]).sum(axis=1)                                     # (n_tet, 3)
    var += np.einsum("tkj,tj->k", W**2, (3 * EPS32 * a_elm / 4) ** 2)
    # right-hand side: corner terms (4 roundings each), then a float32 sum per node
    sigma_v = m.conductivity * m.vols
    q = sigma_v[:, None] * np.einsum("tcj,tj->tc", np.abs(m.g32.astype(np.float64)), a_elm / 4)
    per_node = np.bincount(m.tets.ravel(), minlength=m.n_nodes)
    q_sum = np.bincount(m.tets.ravel(), q.ravel(), minlength=m.n_nodes)
    q_sq = np.bincount(m.tets.ravel(), (q**2).ravel(), minlength=m.n_nodes)
    var += (u**2).T @ (16 * EPS32**2 * q_sq + per_node * EPS32**2 * q_sum**2)
    # E rounded to float32: EPS32 relative per component
    e = result.e[tg.elements].astype(np.float64)
    vols = sim.head.volumes()[tg.elements]
    var += ((EPS32 * vols / vols.sum()) ** 2) @ ((e**2) @ (tg.directions**2).T)
    # the reciprocal field's own dipole sum at the coil's dipoles, weighted by |m_d|
    for j in range(rec.k):
        var[j] += nbody_rounding(s, x, N[None, :, j], c0, np.linalg.norm(coil.moments, axis=1)[None])[0]
    b = np.bincount(m.tets.ravel(), np.einsum("t,tcj,tj->tc", -sigma_v, m.g32.astype(np.float64),
                                              a[m.tets].mean(axis=1)).ravel(), minlength=m.n_nodes)
    c = _rhs_of(sim, tg)
    solves = 1.01 * (np.linalg.norm(u, axis=0) * result.rel_residual * np.linalg.norm(b)
                     + np.linalg.norm(result.potential) * np.array(rec.rel_residuals) * np.linalg.norm(c, axis=1))
    return LAMBDA * np.sqrt(var) + solves


def _rhs_of(sim, tg):
    """The reciprocal right-hand sides c (k, n_nodes), in float64."""
    m = sim.mesh
    roi = m.tet_inverse[tg.elements]
    share = m.vols[roi] / m.vols[roi].sum()
    corner = share[None, :, None] * np.einsum("tcj,kj->ktc", m.g32[roi].astype(np.float64), tg.directions)
    return np.array([np.bincount(m.tets[roi].ravel(), ck.ravel(), minlength=m.n_nodes) for ck in corner])


def test_reciprocal_objective_matches_direct_solves(sim):
    head = sim.head
    elements = roi_elements(head, center=ROI_CENTER, radius=15.0, tissue="brain")
    tg = Targeting(sim, elements)
    placement = twelve_placements(sim)
    coils = placement.coils(cf.figure8_coil())
    reciprocal = tg.components(coils)
    run = sim.run(coils, potential=True)
    direct = np.array([roi_mean(head, elements, r.e) for r in run.placements])
    for p, (coil, r) in enumerate(zip(coils, run.placements)):
        bound = direct_bound(sim, tg, coil, r)
        assert np.all(np.abs(reciprocal[p] - direct[p]) <= bound), (p, reciprocal[p] - direct[p], bound, direct[p])
        # The bound ignores the cancellation among the current elements (it
        # is about 1e-4 of |J| where the two agree to about 1e-7), yet it is
        # far below the differences between placements.
        assert np.all(bound < 1e-3 * np.linalg.norm(direct[p]))
    # the ranking of the twelve agrees
    assert np.array_equal(np.argsort(tg.combine(reciprocal)), np.argsort(np.linalg.norm(direct, axis=1)))


@pytest.fixture(scope="module")
def sphere_sim():
    return cf.Simulation(cf.concentric_spheres(mesh_size_mm=12.0), recovery="none")


@pytest.mark.parametrize("direction, angle", [("y", 0.0), ("x", 270.0), ((-1.0, 1.0, 0.0), 45.0)])
def test_target_under_the_vertex_is_hit_from_straight_above(sphere_sim, direction, angle):
    """On the sphere, a target under the vertex is best reached by the coil
    centred above it, its handle turned so that the field under the centre
    (along the handle for a figure-8 coil) points along the direction."""
    sim = sphere_sim
    elements = roi_elements(sim.head, center=(0, 0, 62), radius=15.0, tissue="brain")
    tg = Targeting(sim, elements, direction)
    result = tg.search(cf.figure8_coil(), radius=12.0, spacing=4.0, angle_step=15.0)
    best = result.best
    assert np.allclose(result.offsets_mm[best], 0.0) and result.angles_deg[best] == angle
    (r,) = sim.run([cf.figure8_coil().placed(result.transforms[best], translation_unit="mm")]).placements
    mean = roi_mean(sim.head, elements, r.e)
    assert np.dot(mean, tg.directions[0]) > 0.99 * np.linalg.norm(mean)
    assert result.objective[best] == pytest.approx(np.dot(mean, tg.directions[0]), rel=1e-3)


def test_search_ranks_candidates_as_direct_solves_do(sim):
    """A spread of candidates from the whole table (best to worst by the
    grid), solved directly: the same order, and each component within the
    interpolation bound plus the bound of the exact evaluation (twice it:
    the interpolated float32 values carry their rounding with weights that
    sum to less than 2 in magnitude)."""
    elements = roi_elements(sim.head, center=ROI_CENTER, radius=15.0, tissue="brain")
    tg = Targeting(sim, elements)
    result = tg.search(cf.figure8_coil(), radius=12.0, spacing=6.0, angle_step=45.0, estimate=True)
    ranked = np.argsort(-result.objective, kind="stable")
    picked = ranked[np.linspace(0, len(ranked) - 1, 8).astype(int)]
    coils = [cf.figure8_coil().placed(T, translation_unit="mm") for T in result.transforms[picked]]
    run = sim.run(coils, potential=True)
    direct = np.array([roi_mean(sim.head, elements, r.e) for r in run.placements])
    for i, coil, r, d in zip(picked, coils, run.placements, direct):
        bound = result.error_bound[i] + 2 * direct_bound(sim, tg, coil, r)
        assert np.all(np.abs(result.components[i] - d) <= bound)
    assert np.all(np.diff(np.linalg.norm(direct, axis=1)) < 0)
    # the best few are evaluated exactly, without interpolation
    assert result.best in result.exact and result.outside[result.best]
    assert result.exact[result.best] == pytest.approx(result.objective[result.best], rel=1e-3)


class _Polynomial:
    """A stand-in reciprocal field: a cubic in each coordinate (millimetres)."""

    k = 2

    @staticmethod
    def at_mm(p):
        x, y, z = p.T
        first = np.column_stack([x**3 * y**3 * z**3 * 1e-6, x * y - z**2, 2 * x**3 - y])
        return np.stack([first, first[:, ::-1] + z[:, None] ** 3], axis=1)

    def field(self, points_m):
        return self.at_mm(np.asarray(points_m) * 1e3)


def test_field_grid_reproduces_cubics_exactly():
    rng = np.random.default_rng(3)
    points = rng.uniform(-20.0, 20.0, (500, 3))
    grid = FieldGrid(_Polynomial(), points, 1.7)
    expected = _Polynomial.at_mm(points)
    assert np.allclose(grid.field(points), expected, rtol=1e-9, atol=1e-9 * np.abs(expected).max())
    with pytest.raises(ValueError, match="outside the grid"):
        grid.field(points.max(axis=0) + 10.0)


@pytest.mark.parametrize("angles", [[0.0], [0.0, 10.0, 95.0, 180.0, 275.5]])
def test_turned_frames_are_the_frames_place_gives(sphere_sim, angles):
    scalp = sphere_sim.scalp
    centres = np.array([[10.0, 20.0, 80.0], [50.0, -10.0, 60.0], [-30.0, 0.0, -70.0]])
    turned = turned_frames(scalp.place(centres, angles_deg=0.0, distance=4.0).transforms, angles)
    placed = scalp.place(np.repeat(centres, len(angles), axis=0), angles_deg=np.tile(angles, len(centres)),
                         distance=4.0).transforms
    assert np.allclose(turned, placed, atol=1e-12)
    pos, mom = placed_dipoles(cf.figure8_coil(), placed[:2])
    coil = cf.figure8_coil().placed(placed[1], translation_unit="mm")
    assert np.allclose(pos[1] * 1e-3, coil.positions, atol=1e-15) and np.allclose(mom[1], coil.moments)


def test_roi_criteria_combine(sphere_sim):
    head = sphere_sim.head
    centroids = head.nodes[head.tets].mean(axis=1)
    near = np.linalg.norm(centroids - (0, 0, 70), axis=1) <= 8.0
    brain = head.tags == 1
    assert np.array_equal(roi_elements(head, center=(0, 0, 70), radius=8.0), np.flatnonzero(near))
    assert np.array_equal(roi_elements(head, center=(0, 0, 70), radius=8.0, tissue="brain"),
                          np.flatnonzero(near & brain))
    listed = np.flatnonzero(near)[::2]
    assert np.array_equal(roi_elements(head, tissue=[1, "csf"], elements=listed),
                          listed[np.isin(head.tags[listed], [1, 2])])


@pytest.mark.parametrize("kwargs, message", [
    ({}, "needs a center and radius"),
    ({"center": (0, 0, 0)}, "center and radius together"),
    ({"center": (0, 0, 0), "radius": -1.0}, "radius must be finite and > 0"),
    ({"center": (0, 0, 200), "radius": 5.0}, "the ROI is empty"),
    ({"tissue": "grey matter"}, "no tissue 'grey matter' in the head model"),
    ({"tissue": 9}, "no tissue 9 in the head model"),
    ({"elements": [0, 10**9]}, "elements must lie in"),
])
def test_roi_errors(sphere_sim, kwargs, message):
    with pytest.raises(ValueError, match=message):
        roi_elements(sphere_sim.head, **kwargs)


def test_directions():
    assert np.array_equal(unit_directions(None), np.eye(3))
    assert np.array_equal(unit_directions("z"), [[0.0, 0.0, 1.0]])
    assert np.allclose(unit_directions((3.0, 0.0, 4.0)), [[0.6, 0.0, 0.8]])
    for bad in ("up", (0.0, 0.0, 0.0), (1.0, 2.0)):
        with pytest.raises(ValueError, match="direction"):
            unit_directions(bad)


def test_cortical_normal_points_out_of_the_brain(sphere_sim):
    head = sphere_sim.head
    for centre in ((0, 0, 62), (40, -30, 20)):
        normal = cortical_normal(head, roi_elements(head, center=centre, radius=8.0))
        assert np.dot(normal, np.array(centre) / np.linalg.norm(centre)) > 0.98


def nearest_face_normals(head, elements):
    """The outward normal of the brain face nearest each tetrahedron, by brute force."""
    brain = np.isin(head.tags, [1])
    faces = boundary_faces(head.tets[brain], head.nodes)
    p = head.nodes[faces]
    centres = head.nodes[head.tets[elements]].mean(axis=1)
    nearest = np.argmin(np.linalg.norm(centres[:, None] - p.mean(axis=1)[None], axis=2), axis=1)
    n = np.cross(p[nearest, 1] - p[nearest, 0], p[nearest, 2] - p[nearest, 0])
    return n / np.linalg.norm(n, axis=1, keepdims=True)


def test_cortical_normals_turn_with_the_surface(sphere_sim):
    head = sphere_sim.head
    elements = roi_elements(head, tissue="brain")                      # the whole brain: every direction
    normals = cortical_normals(head, elements)
    np.testing.assert_allclose(normals, nearest_face_normals(head, elements), rtol=0, atol=1e-12)
    radial = head.nodes[head.tets[elements]].mean(axis=1)
    outer = np.linalg.norm(radial, axis=1) > 55.0                      # near the surface: the radius
    radial = radial[outer] / np.linalg.norm(radial[outer], axis=1, keepdims=True)
    assert np.all(np.einsum("ij,ij->i", normals[outer], radial) > 0.95)


def test_the_normal_objective_is_the_mean_of_e_along_each_tetrahedron_s_normal(sphere_sim):
    sim, head = sphere_sim, sphere_sim.head
    elements = roi_elements(head, center=ROI_CENTER, radius=20.0, tissue="brain")
    tg = Targeting(sim, elements, "normal")
    assert tg.per_tetrahedron and tg.direction_record == "normal"
    coils = twelve_placements(sim).coils(cf.figure8_coil())[:4]
    reciprocal = tg.components(coils)[:, 0]
    n = nearest_face_normals(head, elements)
    vols = head.volumes()[elements]
    for p, r in enumerate(sim.run(coils).placements):
        direct = np.dot(vols, np.einsum("ij,ij->i", r.e[elements].astype(np.float64), n)) / vols.sum()
        assert tg.field_components(r.e)[0] == pytest.approx(direct, rel=1e-12)
        # the reciprocal and the direct solve agree to the solver's precision
        assert reciprocal[p] == pytest.approx(direct, rel=1e-4, abs=1e-4 * float(np.abs(r.e[elements]).max()))


@pytest.mark.parametrize("kwargs, message", [
    ({"radius": 0.0}, "radius must be > 0"),
    ({"spacing": -4.0}, "spacing must be > 0"),
    ({"angle_step": 400.0}, "angle_step must be at most 360"),
    ({"distance": -1.0}, "distance must be >= 0"),
    ({"radius": "wide"}, "radius must be a real scalar"),
    ({"n_exact": 0}, "n_exact must be a positive integer"),
])
def test_search_errors(sphere_sim, kwargs, message):
    tg = Targeting(sphere_sim, roi_elements(sphere_sim.head, center=(0, 0, 62), radius=15.0), "y")
    with pytest.raises(ValueError, match=message):
        tg.search(cf.figure8_coil(), **kwargs)
