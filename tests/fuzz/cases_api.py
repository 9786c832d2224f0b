"""API cases on arrays and arguments: head models, conductivities, the scalp,
coils, simulations, the result writer and the native module's validation.
Valid inputs are held to an independent float64 reference."""

from __future__ import annotations

import csv
import os

import numpy as np
from cases_files import _moved_node, geometry_expectation
from support import (
    BOX_CELLS,
    BOX_MM,
    BOX_NAMES,
    BOX_TOP_MM,
    FLAT_CELLS,
    FLAT_MARGIN_MM,
    FLAT_MM,
    SPHERE_ERROR_BOUND,
    SPHERE_HPR_ERROR_BOUND,
    Case,
    Fault,
    box_model,
    box_signed_distance,
    must_accept,
    must_refuse,
    quiet,
    refusal,
)

# --------------------------------------------------------------------------- head models


def _bad_head_arrays(case: Case, nodes, tets, tags):
    """Keyword arguments of HeadModel that it must refuse, and what they break."""
    n, rng = len(nodes), case.rng
    options = {
        "nodes shape": {"nodes": case.pick([nodes[:, :2], nodes.ravel(), nodes[None]])},
        "complex nodes": {"nodes": nodes + 1j * rng.uniform(0.1, 1.0, nodes.shape)},
        "non-finite nodes": {"nodes": _with_value(rng, nodes, case.pick([np.nan, np.inf, -np.inf]))},
        "float tets": {"tets": tets.astype(np.float64)},
        "tets out of range": {"tets": _with_value(rng, tets, case.pick([n, -1, 2**40]))},
        "tets repeat a node": {"tets": _repeat_node(rng, tets)},
        "tets shape": {"tets": case.pick([tets[:, :3], tets[:0], tets.ravel()])},
        "tags length": {"tags": case.pick([tags[:-1], np.append(tags, 1)])},
        "tags dtype": {"tags": case.pick([tags.astype(float), tags.astype(bool), tags.astype(str)])},
        "tags range": {"tags": _with_value(rng, tags.astype(np.int64), 2**40)},
        "conductivity": {"conductivity": case.pick([{1: 0.3}, {1: np.nan, 2: 1}, {1: -1, 2: 1}, {1: 1e5, 2: 1},
                                                    {1: 0.3j, 2: 1}, {True: 0.3, 2: 1}, {"1": 0.3, 2: 1},
                                                    {1: [0.3], 2: 1}])},
        "center": {"center": case.pick([(1.0, 2.0), (np.nan, 0, 0), "middle"])},
        "node_tags": {"node_tags": case.pick([np.zeros(n, int), np.arange(n), np.ones(n, int),
                                              np.arange(1, n + 1, dtype=float), np.arange(1, n)])},
        "skin": {"skin": case.pick([np.array([[0, 1, n]]), np.array([[0, 1, 2, 3]]), np.array([[0.0, 1.0, 2.0]])])},
    }
    what = case.pick(sorted(options))
    return what, options[what]


def _with_value(rng, arr, value):
    out = arr.astype(np.result_type(arr, np.asarray(value)))
    out.flat[int(rng.integers(out.size))] = value
    return out


def _repeat_node(rng, tets):
    out = tets.copy()
    t = int(rng.integers(len(tets)))
    out[t, 1] = out[t, 0]
    return out


def head_arrays_case(case: Case) -> str:
    """HeadModel refuses malformed arrays; on well-formed ones the model
    checks agree with an independent look at the geometry."""
    from coilfield import HeadModel
    from coilfield.model.checks import check_geometry

    nodes, tets, tags = box_model()
    args = dict(nodes=nodes, tets=tets, tags=tags, conductivity={1: 0.3, 2: 0.5}, names=BOX_NAMES)
    if case.rng.random() < 0.5:
        what, bad = _bad_head_arrays(case, nodes, tets, tags)
        case.note(f"HeadModel with bad {what}")
        return must_refuse(f"HeadModel with bad {what}", HeadModel, **{**args, **bad})

    geometry = case.pick(["scale", "coincident", "twin", "move", "far", "parts"])
    case.note(f"geometry: {geometry}")
    expect = "same"
    if geometry == "scale":
        factor = float(case.pick([1e-4, 0.02, 0.05, 1.0, 100.0, 300.0]))
        nodes = nodes * factor
        expect = "same" if 1.0 <= BOX_CELLS * BOX_MM * factor <= 1e4 else "refuse"
    elif geometry == "coincident":
        k = int(case.rng.integers(len(nodes)))
        nodes = np.vstack([nodes, nodes[k] + case.rng.uniform(-1, 1, 3) * 1e-9])
        users = np.flatnonzero(np.any(tets == k, axis=1))[:1]
        tets = tets.copy()
        tets[users] = np.where(tets[users] == k, len(nodes) - 1, tets[users])
        expect = "refuse"
    elif geometry == "twin":
        t = int(case.rng.integers(len(tets)))
        tets, tags = np.vstack([tets, tets[t][case.rng.permutation(4)]]), np.append(tags, tags[t])
        expect = "refuse"
    elif geometry == "move":
        nodes, what = _moved_node(case.rng, nodes, tets)
        case.note(what)
        expect = geometry_expectation(nodes, tets)
    elif geometry == "far":
        nodes = nodes + case.rng.uniform(-1e6, 1e6, 3)
    else:
        nodes = np.vstack([nodes, nodes + (BOX_CELLS * BOX_MM + 1.0, 0, 0)])
        tets, tags = np.vstack([tets, tets + len(nodes) // 2]), np.concatenate([tags, tags])
    head = must_accept("HeadModel with well-formed arrays", HeadModel, **{**args, "nodes": nodes, "tets": tets,
                                                                          "tags": tags})
    if expect == "refuse" and geometry == "move":
        # A flat element: the volumes still add up, but a simulation must not
        # solve on it.
        from coilfield.solve.simulation import Simulation

        return must_refuse("a simulation on a model with a flat tetrahedron", quiet, Simulation, head)
    exc, _ = refusal(check_geometry, head)
    if expect in ("refuse", "folded") and exc is None:
        raise Fault(f"check_geometry accepted a model it must refuse ({geometry}, {expect})")
    if expect == "same" and exc is not None:
        raise Fault(f"check_geometry refused a sound model: {exc}")
    return "refused by check_geometry" if exc is not None else "accepted by check_geometry"


def conductivity_case(case: Case) -> str:
    """with_conductivity against an independent table of what each key selects."""
    head = case.fx.box
    # (key, tags it selects) and (value, S/m): lists, since True == 1 == 1.0 as dict keys
    keys = [(1, [1]), (2, [2]), ("1", [1]), (" 2 ", [2]), ("brain", [1]), ("Brain", [1]), ("SKIN", [2]),
            ("scalp", [2]), ("grey matter", None), ("tumour", None), ("", None), (3, None), (True, None),
            (1.0, None), (None, None)]
    values = [(0.3, 0.3), (1e-6, 1e-6), (1e4, 1e4), (2.5e-7, None), (1e5, None), (np.nan, None), (-1.0, None),
              ("0.7", 0.7), (0.3j, None), (True, None), (np.float32(0.25), float(np.float32(0.25))), ((0.3,), None)]
    overrides, expected, ok, given = [], {1: 0.33, 2: 0.465}, True, set()
    for _ in range(int(case.rng.integers(1, 4))):
        (key, tags), (value, sigma) = case.pick(keys), case.pick(values)
        overrides.append((key, value))
        if tags is None or sigma is None or given & set(tags):
            ok = False
        else:
            expected.update({t: sigma for t in tags})
            given |= set(tags)
    case.note(f"overrides {overrides}")
    if not ok:
        return must_refuse(f"conductivity overrides {overrides}", head.with_conductivity, overrides)
    model = must_accept(f"conductivity overrides {overrides}", head.with_conductivity, overrides)
    want = np.array([expected[t] for t in head.tags.tolist()])
    if not np.array_equal(model.sigma_per_tet(), want):
        raise Fault(f"conductivities {model.conductivity}, expected {expected}")
    return "accepted: conductivities exact"


# --------------------------------------------------------------------------- scalp


def _face_points(rng, n: int):
    """Points off the box's faces, away from its edges (where the smoothed
    normals bend), with their signed distance: outside up to 50 mm, inside
    closer to that face than to any other."""
    half = BOX_CELLS * BOX_MM / 2
    centre = np.full(3, half)
    axis = rng.integers(0, 3, n)
    side = rng.choice([-1.0, 1.0], n)
    p = centre + rng.uniform(-half + 1.5 * BOX_MM, half - 1.5 * BOX_MM, (n, 3))
    depth = np.where(rng.random(n) < 0.5, rng.uniform(0.0, 50.0, n), -rng.uniform(0.0, 0.9, n) * 1.5 * BOX_MM)
    p[np.arange(n), axis] = centre[axis] + side * (half + depth)
    return p, depth


def scalp_case(case: Case) -> str:
    sim = case.fx.box_sim
    scalp, rng = sim.scalp, case.rng
    lo, hi = np.zeros(3), np.full(3, BOX_CELLS * BOX_MM)
    what = case.pick(["clearance", "clearance", "place", "check_outside", "bad"])
    case.note(f"scalp: {what}")
    if what == "clearance":
        points, depth = _face_points(rng, int(rng.integers(1, 40)))
        got = must_accept("clearance", scalp.clearance, points)
        want = box_signed_distance(points, lo, hi)
        if not np.allclose(want, depth, atol=1e-9) or not np.allclose(got, want, rtol=0, atol=1e-9):
            raise Fault(f"clearance {got[:5]} differs from the distance to the box {want[:5]}")
        return "accepted: clearance = NumPy distance"
    if what == "place":
        P = int(rng.integers(1, 6))
        top = FLAT_CELLS[2] * FLAT_MM
        centers = np.column_stack([rng.uniform(FLAT_MARGIN_MM, FLAT_CELLS[0] * FLAT_MM - FLAT_MARGIN_MM, (P, 2)),
                                   top + rng.uniform(-5, 100, P)])
        angles, dist = rng.uniform(-720, 720, P), rng.uniform(0, 30, P)
        placement = must_accept("place", case.fx.flat_scalp.place, centers, angles_deg=angles, distance=dist)
        T = placement.transforms
        a = np.radians(angles)
        want_y = np.column_stack([-np.sin(a), np.cos(a), np.zeros(P)])
        want_t = np.column_stack([centers[:, :2], np.full(P, top) + dist])
        if not (np.allclose(T[:, :3, 3], want_t, atol=1e-9) and np.allclose(T[:, :3, 1], want_y, atol=1e-9)
                and np.allclose(T[:, :3, 2], [0, 0, -1], atol=1e-12) and not placement.degenerate.any()):
            raise Fault(f"frames over the top face differ from the reference:\n{T[0]}\norigin {want_t[0]}, "
                        f"handle {want_y[0]}")
        return "accepted: frames = reference"
    if what == "check_outside":
        from coilfield.model.coils import figure8_coil

        d = float(rng.uniform(0.0, 3.0))
        margin = float(case.pick([1.0, 0.5, 2.0]))
        centre = [BOX_TOP_MM / 2, BOX_TOP_MM / 2, BOX_TOP_MM + 10]
        coils = scalp.place([centre], distance=d).coils(figure8_coil())
        nearest = box_signed_distance(coils[0].positions * 1e3, lo, hi).min()
        case.note(f"distance {d}, margin {margin}, nearest dipole {nearest} mm")
        if abs(nearest - margin) < 1e-6:
            return "skipped: at the margin"
        if nearest < margin:
            return must_refuse("a coil inside the margin", scalp.check_outside, coils, margin)
        must_accept("a coil outside the margin", scalp.check_outside, coils, margin)
        return "accepted: outside"
    centers = np.full((2, 3), 20.0)
    bad = case.pick([
        ("place", dict(centers=_with_value(rng, centers, np.nan))),
        ("place", dict(centers=centers[:, :2])),
        ("place", dict(centers=np.zeros((0, 3)))),
        ("place", dict(centers=centers, distance=-1.0)),
        ("place", dict(centers=centers, distance=[1.0, 2.0, 3.0])),
        ("place", dict(centers=centers, distance=np.nan)),
        ("place", dict(centers=centers, angles_deg=[0.0], handles=centers)),
        ("place", dict(centers=centers, handles=centers[:1])),
        ("place", dict(centers=centers, angles_deg=[0.0, 1.0, 2.0])),
        ("place", dict(centers=centers, angles_deg="north")),
        ("place", dict(centers=centers + 1j)),
        ("clearance", dict(points=centers[:, :2])),
        ("clearance", dict(points=_with_value(rng, centers, np.inf))),
        ("check_outside", dict(coils=["coil"])),
    ])
    case.note(f"bad call {bad[0]}({list(bad[1])})")
    return must_refuse(f"Scalp.{bad[0]} with bad arguments", getattr(scalp, bad[0]), **bad[1])


# --------------------------------------------------------------------------- coils


def coil_build_case(case: Case) -> str:
    from coilfield.model.coils import Coil, circular_coil, figure8_coil, rigid_transform

    rng = case.rng
    what = case.pick(["circular", "figure8", "coil", "placed"])
    case.note(f"coil: {what}")
    if what in ("circular", "figure8"):
        args = dict(radius=case.pick([0.035, 0.01, 1e-4, 0.0, -0.02, np.nan, np.inf, "big"]),
                    turns=case.pick([1, 9, 0, -1, 2.5, True, np.int64(3)]),
                    n_rings=case.pick([1, 6, 0, 1.0]), n_segments=case.pick([3, 24, 2, 0]),
                    z=case.pick([0.0, -0.01, np.nan]))
        if what == "figure8":
            args["spacing"] = case.pick([None, 0.05, 0.0, -0.1, np.nan])
        case.note(f"arguments {args}")
        valid = (isinstance(args["radius"], float) and np.isfinite(args["radius"]) and args["radius"] > 0
                 and not isinstance(args["turns"], bool) and isinstance(args["turns"], (int, np.integer))
                 and args["turns"] >= 1 and isinstance(args["n_rings"], int) and args["n_rings"] >= 1
                 and args["n_segments"] >= 3 and np.isfinite(args["z"])
                 and (args.get("spacing") is None or args["spacing"] > 0))
        build = circular_coil if what == "circular" else figure8_coil
        if not valid:
            return must_refuse(f"{what}_coil({args})", build, **args)
        coil = must_accept(f"{what}_coil({args})", build, **args)
        area = np.pi * args["radius"] ** 2 * args["turns"]
        want = [0.0, 0.0, area] if what == "circular" else [0.0, 0.0, 0.0]
        if not np.allclose(coil.total_moment, want, rtol=1e-12, atol=1e-15 * area) or \
                len(coil) != (1 if what == "circular" else 2) * args["n_rings"] * args["n_segments"]:
            raise Fault(f"total moment {coil.total_moment} of {len(coil)} dipoles, expected {want}")
        return "accepted: total moment exact"
    pos, mom = rng.normal(size=(4, 3)) * 0.01, rng.normal(size=(4, 3))
    if what == "coil":
        bad = case.pick([dict(positions=pos[:3], moments=mom), dict(positions=pos + 1j, moments=mom),
                         dict(positions=pos[:, :2], moments=mom[:, :2]), dict(positions=np.zeros((0, 3)),
                                                                              moments=np.zeros((0, 3))),
                         dict(positions=_with_value(rng, pos, np.nan), moments=mom), dict(positions="x", moments=mom)])
        return must_refuse("Coil with bad arrays", Coil, **bad)
    coil = Coil(pos, mom)
    q, _ = np.linalg.qr(rng.normal(size=(3, 3)))
    T = np.eye(4)
    T[:3, :3], T[:3, 3] = q * np.sign(np.linalg.det(q)), rng.uniform(-100, 100, 3)
    unit = case.pick(["mm", "m", "cm", None])
    bad_T = case.pick([None, T[:3], np.diag([2.0, 1, 1, 1]), np.diag([-1.0, 1, 1, 1]), _with_value(rng, T, np.nan)])
    if bad_T is not None or unit not in ("mm", "m"):
        return must_refuse("Coil.placed with a bad frame or unit", coil.placed,
                           T if bad_T is None else bad_T, translation_unit=unit)
    placed = must_accept("Coil.placed", coil.placed, T, translation_unit=unit)
    t = T[:3, 3] * (1e-3 if unit == "mm" else 1.0)
    if not (np.allclose(placed.positions, pos @ T[:3, :3].T + t, rtol=0, atol=1e-12)
            and np.allclose(placed.moments, mom @ T[:3, :3].T, rtol=0, atol=1e-12)):
        raise Fault("a placed coil differs from R p + t")
    assert np.allclose(rigid_transform(T), T)
    return "accepted: placed = R p + t"


# --------------------------------------------------------------------------- simulations


def simulation_args_case(case: Case) -> str:
    from coilfield.model.coils import figure8_coil
    from coilfield.solve.simulation import Simulation

    head, sim = case.fx.box, case.fx.box_sim
    if case.rng.random() < 0.5:
        bad = case.pick([dict(tolerance=case.pick([0.0, 1.0, 1e-14, np.nan, -1.0, "x", 1e-3j])),
                         dict(max_iters=case.pick([0, -1, 1.5, True, 10**9, "x"])),
                         dict(didt=case.pick([0.0, np.nan, np.inf, "x", 1j])),
                         dict(recovery=case.pick(["foo", None, "HPR"])),
                         dict(no_such_option=1),
                         dict(head=case.pick(["head.msh", head.nodes])),
                         dict(head=_unassigned(head))])
        case.note(f"Simulation({bad})")
        return must_refuse(f"Simulation({bad})", Simulation, **{"head": head, **bad})
    coils = sim.scalp.place([[20.0, 20.0, 60.0]], distance=5.0).coils(figure8_coil())
    bad = case.pick([dict(block_size=case.pick([0, 9, True, 2.0, -1])), dict(placements=[]),
                     dict(placements=[None]), dict(placements=coils + ["coil"]),
                     dict(placements=[figure8_coil()]), dict(placements=5)])
    case.note(f"run({bad})")
    return must_refuse(f"Simulation.run({bad})", sim.run, **{"placements": coils, **bad})


def _unassigned(head):
    from coilfield import HeadModel

    return HeadModel(head.nodes, head.tets, head.tags)


def _random_coil(case: Case):
    from coilfield.model.coils import Coil, circular_coil, figure8_coil

    rng = case.rng
    kind = case.pick(["figure8", "circular", "dipoles"])
    if kind == "figure8":
        return figure8_coil(radius=rng.uniform(0.01, 0.045), turns=int(rng.integers(1, 20)))
    if kind == "circular":
        return circular_coil(radius=rng.uniform(0.01, 0.045), z=-rng.uniform(0, 0.01))
    # Dipoles of flat windings: moments along the coil's axis, of either sign.
    n = int(rng.integers(1, 12))
    pos = np.column_stack([rng.uniform(-0.03, 0.03, (n, 2)), -rng.uniform(0, 0.01, n)])
    moments = np.zeros((n, 3))
    moments[:, 2] = rng.choice([-1.0, 1.0], n) * rng.uniform(1e-4, 1e-2, n)
    return Coil(pos, moments, "dipoles")


def sphere_field_case(case: Case) -> str:
    """The field on the sphere model against the closed form, |E| against
    NumPy, and a placement's bits independent of its block."""
    from coilfield.studies.sphere_reference import sphere_field_error

    rng, sim, head = case.rng, case.fx.sphere_sim, case.fx.sphere
    coil = _random_coil(case)
    P = int(rng.integers(1, 4))
    direction = rng.normal(size=(P, 3))
    direction[:, 2] = np.abs(direction[:, 2])
    distance = rng.uniform(5.0, 30.0, P)
    case.note(f"{coil.name} coil of {len(coil)} dipoles, {P} placements, distances {distance.round(2).tolist()}")
    placement = sim.scalp.place(200.0 * direction, angles_deg=rng.uniform(-180, 180, P), distance=distance)
    coils = placement.coils(coil)
    result = must_accept("Simulation.run", quiet, sim.run, coils)
    for c, r in zip(coils, result.placements):
        if not r.converged:
            raise Fault(f"a sphere placement did not converge: residual {r.rel_residual}")
        magn = np.linalg.norm(r.e.astype(np.float64), axis=1)
        if not np.allclose(r.magn, magn, rtol=2e-7, atol=0):
            raise Fault("|E| differs from the norm of E")
        err, err_hpr = (sphere_field_error(head, c, e, sim.didt) for e in (r.e, r.e_recovered))
        case.note(f"errors {err:.4f} (element), {err_hpr:.4f} (HPR)")
        if not (err < SPHERE_ERROR_BOUND and err_hpr < SPHERE_HPR_ERROR_BOUND):
            raise Fault(f"error against the closed-form sphere field: element {err:.4f} (bound "
                        f"{SPHERE_ERROR_BOUND}), HPR {err_hpr:.4f} (bound {SPHERE_HPR_ERROR_BOUND})")
    if P > 1 and rng.random() < 0.5:
        alone = quiet(sim.run, coils[-1:]).placements[0]
        if not (np.array_equal(alone.e, result.placements[-1].e)
                and np.array_equal(alone.e_recovered, result.placements[-1].e_recovered)):
            raise Fault("a placement's field depends on the block it was solved in")
    return "solved: matches the closed form"


def results_case(case: Case) -> str:
    """ResultWriter's summaries against NumPy."""
    from coilfield.io.results import ResultWriter

    head, rng = case.fx.box, case.rng
    n = len(head.tets)
    out = case.path("results")
    if rng.random() < 0.4:
        bad = case.pick(["threshold", "shape", "extra", "closed", "existing"])
        case.note(f"result writer: bad {bad}")
        if bad == "threshold":
            return must_refuse("a bad threshold", ResultWriter, out, head,
                               threshold=case.pick([-1.0, np.nan, "x", np.inf]))
        if bad == "existing":
            os.makedirs(out)
            open(os.path.join(out, "placement_0000.msh"), "w").close()
            return must_refuse("a directory with results", ResultWriter, out, head)
        with ResultWriter(out, head) as writer:
            e = rng.normal(size=(n, 3)).astype(np.float32)
            kw = dict(iterations=3, rel_residual=1e-9, seconds=0.1)
            if bad == "shape":
                return must_refuse("fields of the wrong shape", writer.write, case.pick([e[:-1], e[:, :2], e.T]),
                                   np.linalg.norm(e, axis=1), **kw)
            writer.write(e, np.linalg.norm(e, axis=1), extra={"a": 1}, **kw)
            if bad == "extra":
                return must_refuse("other extra keys", writer.write, e, np.linalg.norm(e, axis=1),
                                   extra={"b": 1}, **kw)
        return must_refuse("a write after close", writer.write, e, np.linalg.norm(e, axis=1), **kw)

    threshold = case.pick([None, float(rng.uniform(0, 3))])
    fields = [rng.normal(size=(n, 3)).astype(np.float32) * np.float32(10.0 ** rng.uniform(-3, 3))
              for _ in range(int(rng.integers(1, 4)))]
    with ResultWriter(out, head, threshold=threshold) as writer:
        for e in fields:
            writer.write(e, np.linalg.norm(e.astype(np.float64), axis=1).astype(np.float32), iterations=1,
                         rel_residual=0.0, seconds=0.0)
    with open(os.path.join(out, "summary.csv"), newline="") as fh:
        rows = list(csv.DictReader(fh))
    vols = np.abs(np.linalg.det(head.nodes[head.tets[:, 1:]] - head.nodes[head.tets[:, :1]])) / 6
    for row in rows:
        e = fields[int(row["placement"])]
        magn = np.linalg.norm(e.astype(np.float64), axis=1).astype(np.float32).astype(np.float64)
        sel = head.tags == int(row["tissue_tag"])
        want = {"max_magn": magn[sel].max(),
                "p99_magn": np.quantile(magn[sel], 0.99, weights=vols[sel], method="inverted_cdf"),
                "p999_magn": np.quantile(magn[sel], 0.999, weights=vols[sel], method="inverted_cdf")}
        if threshold is not None:
            want["volume_above_mm3"] = vols[sel][magn[sel] > threshold].sum()
        for key, value in want.items():
            # |E| figures are float32 values, written with the digits float32 holds
            same = (np.float32(row[key]) == np.float32(value) if key.endswith("_magn")
                    else np.isclose(float(row[key]), value, rtol=1e-12, atol=0))
            if not same:
                raise Fault(f"summary.csv {key} = {row[key]}, NumPy gives {value!r} (placement {row['placement']},"
                            f" tissue {row['tissue_tag']})")
    return "written: summaries = NumPy"


# --------------------------------------------------------------------------- the native module


def record_native_calls(fixtures) -> dict:
    """The arguments of the first call of every native function the driver
    makes on the sphere model (copies: the fuzzer breaks them one at a time)."""
    from coilfield import _solver_ext as ext
    from coilfield.model.coils import figure8_coil
    from coilfield.solve.simulation import Simulation

    calls, originals = {}, {}

    def copy(x):
        if isinstance(x, np.ndarray):
            return x.copy()
        return [copy(y) for y in x] if isinstance(x, (list, tuple)) else x

    for name in dir(ext):
        func = getattr(ext, name)
        if name.startswith("_") or isinstance(func, type) or not callable(func):
            continue
        originals[name] = func

        def recorder(*args, _func=func, _name=name):
            calls.setdefault(_name, [copy(a) for a in args])
            return _func(*args)

        setattr(ext, name, recorder)
    try:
        for recovery in ("spr", "hpr"):
            sim = Simulation(fixtures.sphere, recovery=recovery, solver="pcg")
            placement = sim.scalp.place([[0, 0, 200], [0, 100, 100]], distance=10.0)
            sim.run(placement.coils(figure8_coil()), block_size=2)
    finally:
        for name, func in originals.items():
            setattr(ext, name, func)
    solver = sim.solver
    calls["solve_mixed_block"] = [solver.preconditioner, np.random.default_rng(0).normal(size=(solver.n, 2)),
                                  np.zeros((solver.n, 2)), 1e-6, 50, 0, None]
    return calls


# Extent checks the native functions document, as (argument, mutation): each
# must raise ValueError. "rows"/"cols" shorten the first/second extent,
# "longer" lengthens the first; "seq0"/"seq9" give a sequence of 0 or 9
# arrays, "seq-1" drops its last array; "k3" makes a block 3 wide.
DOCUMENTED_CHECKS = {
    "p1_gradients": [(2, "rows"), (2, "cols"), (3, "rows"), (3, "longer")],
    "tet_lowest_node": [(1, "cols"), (2, "rows"), (2, "longer")],
    "count_incident_node_csr": [(3, "rows"), (3, "longer")],
    "fill_incident_node_csr": [(3, "rows"), (3, "longer")],
    "count_patch_csr": [(2, "rows"), (4, "rows")],
    "fill_patch_csr": [(2, "rows"), (4, "rows")],
    "l1_dinv": [(3, "rows"), (2, "rows")],
    "select_size4": [(3, "rows"), (2, "rows")],
    "rhs_assemble_staged_block": [(0, "seq0"), (0, "seq9"), (5, "cols")],
    "reconstruct_e_block": [(3, "seq0"), (3, "seq9"), (4, "seq-1"), (5, "seq-1"), (0, "cols")],
    "hpr_grad": [(5, "seq0"), (5, "seq9"), (6, "seq-1"), (0, "cols")],
    "recover_nodes": [(0, "seq0"), (0, "seq9"), (4, "seq-1")],
    "recover_elements": [(0, "seq0"), (0, "seq9"), (2, "seq-1"), (3, "seq-1")],
    "mark_outer_boundary": [(2, "rows"), (3, "longer")],
    "spr_weights": [(7, "rows"), (7, "longer"), (5, "rows")],
    "hpr_weights": [(4, "rows"), (4, "cols"), (5, "rows")],
    "skin_normals": [(1, "cols"), (4, "rows"), (3, "rows")],
    "solve_mixed_block": [(2, "cols"), (1, "k3"), (4, "zero"), (1, "zero-column")],
}
# Optional arrays, which take None.
OPTIONAL = {("spr_weights", 5), ("spr_weights", 6), ("spr_weights", 8), ("place_transforms", 1),
            ("place_transforms", 8), ("solve_mixed_block", 6)}


def _resized(x: np.ndarray, axis: int, delta: int) -> np.ndarray:
    shape = list(x.shape)
    shape[axis] = max(0, shape[axis] + delta)
    out = np.zeros(shape, x.dtype)
    common = tuple(slice(0, min(a, b)) for a, b in zip(x.shape, shape))
    out[common] = x[common]
    return out


def _documented(arg, mutation: str):
    if mutation in ("rows", "longer"):
        return _resized(arg, 0, -1 if mutation == "rows" else 1)
    if mutation == "cols":
        return _resized(arg, 1, -1)
    if mutation == "seq0":
        return []
    if mutation == "seq9":
        return [arg[0]] * 9
    if mutation == "seq-1":
        return arg[:-1]
    if mutation == "k3":
        return np.hstack([arg, arg[:, :1]])
    if mutation == "zero":
        return 0
    out = arg.copy()
    out[:, -1] = 0.0
    return out


def _type_mutations(name: str, i: int, arg, stream: int):
    """Arguments of the wrong kind, which the binding layer refuses with TypeError."""
    if isinstance(arg, np.ndarray):
        yield "dtype", arg.astype(np.float32 if arg.dtype != np.float32 else np.float64)
        yield "int64", arg.astype(np.int64)
        yield "rank", arg[None]
        if len(arg) > 1:  # a view of one row is contiguous
            yield "strided", np.repeat(arg, 2, axis=0)[::2]
        yield "list", arg.tolist()
        if (name, i) not in OPTIONAL:
            yield "None", None
    elif isinstance(arg, list):
        yield "not a sequence", arg[0] if arg else 5
        if arg:
            yield "element dtype", [arg[0].astype(np.float64)] + arg[1:]
    elif isinstance(arg, int) and not isinstance(arg, bool):
        yield "string", str(arg)
        if i == stream:
            yield "negative stream", -1
            yield "stream 2**64", 2**64
        else:
            yield "beyond int32", 2**31
    elif isinstance(arg, float):
        yield "string", "0.5"


def native_case(case: Case) -> str:
    from coilfield import _solver_ext as ext

    calls = case.fx.native_calls
    name = case.pick(sorted(calls))
    args = calls[name]
    func = (lambda *a: case.fx.sphere_sim.solver._pcg.solve_mixed_block(*a)) if name == "solve_mixed_block" \
        else getattr(ext, name)
    stream = len(args) - 1 if name != "solve_mixed_block" else 5
    if name in DOCUMENTED_CHECKS and case.rng.random() < 0.5:
        i, mutation = case.pick(DOCUMENTED_CHECKS[name])
        if args[i] is None:
            return "skipped: optional argument not given"
        case.note(f"{name}: argument {i} {mutation}")
        broken = [_copy(a) for a in args]
        broken[i] = _documented(args[i], mutation)
        exc, _ = refusal(func, *broken)
        if not isinstance(exc, ValueError):
            raise Fault(f"{name} with argument {i} {mutation}: expected ValueError, got {exc!r}")
        return "refused: ValueError"
    mutations = [(i, label, value) for i, a in enumerate(args) for label, value in _type_mutations(name, i, a, stream)]
    i, label, value = mutations[int(case.rng.integers(len(mutations)))]
    case.note(f"{name}: argument {i} {label}")
    broken = [_copy(a) for a in args]
    broken[i] = value
    exc, _ = refusal(func, *broken)
    if exc is None:
        raise Fault(f"{name} accepted argument {i} {label}")
    return f"refused: {type(exc).__name__}"


def _copy(x):
    if isinstance(x, np.ndarray):
        return x.copy()
    return [_copy(y) for y in x] if isinstance(x, list) else x


KINDS = {
    "head-arrays": (8, head_arrays_case),
    "conductivity": (5, conductivity_case),
    "scalp": (8, scalp_case),
    "coil-build": (4, coil_build_case),
    "simulation-args": (6, simulation_args_case),
    "sphere-field": (6, sphere_field_case),
    "results": (4, results_case),
    "native": (10, native_case),
}
