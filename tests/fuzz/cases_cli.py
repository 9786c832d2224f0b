"""Command-line cases: ``python -m coilfield run`` and ``demo`` in a child
process with malformed files and options. A bad input must end in exactly
one error line and status 2 (1 for a solve that did not converge), never in a
traceback, a signal or a hang."""

from __future__ import annotations

import csv
import json
import os

import numpy as np
from cases_files import malformed_coil, malformed_msh, malformed_positions
from support import (
    BOX_TOP_MM,
    EXIT_BAD_INPUT,
    EXIT_NOT_CONVERGED,
    EXIT_RESOURCES,
    SPHERE_ERROR_BOUND,
    Case,
    Fault,
    box_signed_distance,
    check_cli_outcome,
    cli_label,
    error_lines,
)

from coilfield.solve.placement import MAX_DISTANCE_MM

OK, BAD, NOT_CONVERGED, RESOURCES = {0}, {EXIT_BAD_INPUT}, {EXIT_NOT_CONVERGED}, {EXIT_RESOURCES}


def _run(case: Case, msh=None, coil="figure8", positions=None, extra=(), out=None):
    out = out or case.path("out")
    return ["run", "--msh", msh or case.fx.box_msh, "--coil", coil, "--positions",
            positions or case.fx.positions_csv, "--out", out, *extra]


def _check_summary(case: Case, out: str, placements: int, tissues: int) -> None:
    with open(os.path.join(out, "summary.csv"), newline="") as fh:
        rows = list(csv.DictReader(fh))
    if len(rows) != placements * tissues:
        raise Fault(f"summary.csv has {len(rows)} rows, expected {placements} placements x {tissues} tissues")
    from coilfield.io.store import read_results

    stored = read_results(out)
    if not stored.complete or len(stored) != placements:
        raise Fault(f"results.h5 holds {len(stored)} placements (complete: {stored.complete}), expected {placements}")


def cli_msh_case(case: Case) -> str:
    m = malformed_msh(case)
    path = case.write("mesh.msh", m.data)
    extra = []
    if m.skin_tag is not None:
        extra += ["--skin-tag", str(m.skin_tag)]
    if m.notes and m.notes[0] in ("mm", "m"):
        extra += ["--msh-units", m.notes[0]]
    # A moved node may bulge the scalp under the coil, and a coil over one
    # part may reach into the other.
    statuses = {"refuse": BAD, "cracked": BAD, "folded": BAD}.get(m.expect, OK | BAD)
    if m.expect == "same" and m.mutation != "move_node":
        statuses = OK
    positions = case.fx.positions_csv
    mm = 1.0
    if m.nodes is not None:
        # Positions and distances are in the mesh file's unit.
        mm = 1.0 / m.scale
        x, y, z = np.append(m.nodes[:, :2].mean(axis=0), m.nodes[:, 2].max()).tolist()
        positions = case.write("positions.csv", f"{x!r}, {y!r}, {z + 20 * mm!r}, 30\n")
    code, _, err = check_cli_outcome(_run(case, msh=path, positions=positions,
                                          extra=extra + ["--distance", repr(10 * mm)]), statuses)
    if m.notes and m.notes[0].endswith("script_ran") and os.path.exists(m.notes[0]):
        raise Fault("the run command ran a geometry script")
    if code == 0:
        _check_summary(case, case.path("out"), 1 if m.nodes is not None else 2, 2)
    return cli_label(code, err)


def cli_coil_case(case: Case) -> str:
    c = malformed_coil(case)
    path = case.write("coil" + c.suffix, c.data)
    code, _, err = check_cli_outcome(_run(case, coil=path), OK if c.valid else BAD)
    return cli_label(code, err)


def _on_a_y_face(centres) -> bool:
    """Whether the scalp point closest to any of the centres lies on one of
    the box's faces y = 0 or y = BOX_TOP_MM."""
    q = np.clip(centres, 0.0, BOX_TOP_MM)
    inside = np.all((centres > 0) & (centres < BOX_TOP_MM), axis=1)
    if inside.any():  # inside: the nearest face
        d = np.concatenate([q[inside], BOX_TOP_MM - q[inside]], axis=1)
        return bool(np.any(np.isin(np.argmin(d, axis=1), (1, 4)))) or _on_a_y_face(centres[~inside])
    return bool(np.any((q[:, 1] == 0.0) | (q[:, 1] == BOX_TOP_MM)))


def cli_positions_case(case: Case) -> str:
    p = malformed_positions(case)
    path = case.write("positions.csv", p.data)
    statuses = BAD
    if p.valid:
        # Dipoles closer than 1 mm to the scalp are refused; near the box's
        # edges the smoothed normals blur that bound.  So are centres farther
        # than 30 mm from the scalp, and handles that define no direction.
        n = p.table.shape[1]
        distance = float(p.table[:, -1].min()) if n in (5, 7) else 5.0
        statuses = BAD if distance < 1.0 else OK | BAD if distance < 3.0 else OK
        gaps = box_signed_distance(p.table[:, :3], np.zeros(3), np.full(3, BOX_TOP_MM))
        if np.abs(gaps).max() > MAX_DISTANCE_MM + 1e-6:
            statuses = BAD
        elif np.abs(gaps).max() > MAX_DISTANCE_MM - 1e-6 or n in (6, 7) or _on_a_y_face(p.table[:, :3]):
            # (a handle angle is measured from +y: on a face whose normal is
            # +-y it defines no direction)
            statuses = statuses | BAD
    code, _, err = check_cli_outcome(_run(case, positions=path), statuses)
    if code == 0:
        _check_summary(case, case.path("out"), len(p.table), 2)
    return cli_label(code, err)


def _option_variants(case: Case):
    """(extra arguments or overrides, statuses) of one option case."""
    from coilfield.solve.cg import MAX_ITERS_CAP_FACTOR, default_max_iters

    iteration_cap = MAX_ITERS_CAP_FACTOR * default_max_iters(len(case.fx.box.nodes))
    existing_file = case.write("a_file", b"")
    done = case.path("done")
    os.makedirs(done)
    open(os.path.join(done, "summary.csv"), "w").close()
    return [
        (["--tolerance", case.pick(["0", "1", "2", "1e-14", "nan", "-1", "abc", "inf"])], BAD),
        (["--distance", case.pick(["-1", "nan", "inf", "-inf", "x", "0", "0.5"])], BAD),
        (["--sigma", case.pick(["tumour=0.3", "brain=0", "brain=-1", "brain=nan", "brain=1e9", "9=0.3", "=0.3",
                                "brain", "brain=0.3j", "white matter=0.1", "1.5=0.3"])], BAD),
        (["--sigma", "1=0.2", "--sigma", case.pick(["brain=0.3", "1=0.4"])], BAD),
        (["--max-iters", case.pick(["0", "-3", "1.5", "x", "99999999999", str(iteration_cap + 1)])], BAD),
        (["--threshold", case.pick(["-1", "nan", "0", "x", "inf"])], BAD),
        (["--recovery", case.pick(["foo", "HPR", ""])], BAD),
        (["--msh-units", case.pick(["cm", "M", ""])], BAD),
        (["--didt", case.pick(["0", "-1e6", "nan", "inf", "1e6j"])], BAD),
        (["--skin-tag", case.pick(["5", "nosuch", "1.5", ""])], BAD),
        ({"out": existing_file}, BAD),
        ({"out": done}, BAD),
        ({"coil": case.pick(["figure9", "/nonexistent/coil.npz", case.dir, ""])}, BAD),
        ({"positions": case.pick(["/nonexistent/positions.csv", case.dir, "/dev/null"])}, BAD),
        ({"msh": case.pick(["/nonexistent/head.msh", case.dir + "/", "/dev/null", existing_file])}, BAD),
        (["--unknown-option"], BAD),
        (["--max-iters", "1"], NOT_CONVERGED),
        ([case.pick(["--recovery=none", "--recovery=spr", "--fields=magn,potential", "--msh-out=all",
                     "--threshold=0.5"]),
          "--sigma", case.pick(["scalp=0.2", "2=0.3", "BRAIN=0.1"])], OK),
        ({"coil": "circular", "out": done, "extra": ["--overwrite"]}, OK),
        (["--distance", case.pick(["1e6", "1e12", "1e300"])], OK | BAD | NOT_CONVERGED),
    ]


def cli_options_case(case: Case) -> str:
    variants = _option_variants(case)
    option, statuses = variants[int(case.rng.integers(len(variants)))]
    kwargs = option if isinstance(option, dict) else {"extra": option}
    case.note(f"options: {kwargs}")
    code, _, err = check_cli_outcome(_run(case, **kwargs), statuses)
    return cli_label(code, err)


def cli_demo_case(case: Case) -> str:
    json_path = case.path("demo.json")
    variant = case.pick(["options", "options", "options", "msh", "sphere", "box"])
    case.note(f"demo: {variant}")
    if variant == "options":
        option = case.pick([["--mesh-size", case.pick(["0", "-1", "nan", "x", "1e9", "0.1"])],
                            ["--placements", case.pick(["0", "-1", "100001", "x", "2.5"])],
                            ["--distance", case.pick(["-1", "nan", "inf"])],
                            ["--angle", case.pick(["inf", "nan", "x"])],
                            ["--json", "/nonexistent/dir/out.json"],
                            ["--skin-tag", "1"],
                            ["--tolerance", case.pick(["1", "0"])]])
        code, _, err = check_cli_outcome(["demo", *option], BAD)
        return cli_label(code, err)
    if variant == "msh":
        m = malformed_msh(case)
        statuses = {"refuse": BAD, "cracked": BAD, "folded": BAD}.get(m.expect, OK | BAD)
        skin = [] if m.skin_tag is None else ["--skin-tag", str(m.skin_tag)]
        code, _, err = check_cli_outcome(["demo", "--msh", case.write("mesh.msh", m.data), "--placements", "1",
                                          *skin], statuses)
        return cli_label(code, err)
    if variant == "box":
        code, _, err = check_cli_outcome(["demo", "--msh", case.fx.box_msh, "--placements", "2", "--json",
                                          json_path], OK)
        with open(json_path) as fh:
            doc = json.load(fh)
        if any(p["rel_error"] is not None for p in doc["placements"]):
            raise Fault("the demo on a mesh file reports an error against the sphere solution")
        return cli_label(code, err)
    code, _, err = check_cli_outcome(["demo", "--mesh-size", "20", "--placements", "2", "--distance",
                                      case.pick(["5", "10", "20"]), "--angle", str(case.rng.uniform(-360, 360)),
                                      "--json", json_path], OK)
    with open(json_path) as fh:
        doc = json.load(fh)
    errors = [p["rel_error"] for p in doc["placements"]]
    if not all(e is not None and 0 < e < SPHERE_ERROR_BOUND for e in errors):
        raise Fault(f"demo: error against the closed-form sphere field {errors}, bound {SPHERE_ERROR_BOUND}")
    return cli_label(code, err) + " (sphere field checked)"


def _msh_complete(path: str, views: int) -> bool:
    """Whether a .msh file of the run holds its mesh and every view to the end."""
    with open(path, "rb") as fh:
        data = fh.read()
    return b"\n$EndElements\n" in data and data.count(b"\n$EndElementData\n") == views \
        and data.endswith(b"\n$EndElementData\n")


def cli_disk_full_case(case: Case) -> str:
    """The run command on a file system that fills: a file size limit
    anywhere from nothing to more than the run writes (writes then fail with
    EFBIG, and gmsh's writer says nothing). The run must end with status 0,
    or 3 and one line that says how many placements were written; every
    file is complete or absent, no partial file is left, and the summary
    agrees with the placement files."""
    limit = int(np.exp(case.rng.uniform(np.log(64), np.log(200_000))))
    case.note(f"file size limit {limit} bytes")
    out = case.path("out")
    extra = ["--recovery", "none", "--msh-out", "all", "--fields", "magn,E"]
    code, _, err = check_cli_outcome(_run(case, out=out, extra=extra), OK | RESOURCES, file_size_limit=limit)
    names = sorted(os.listdir(out)) if os.path.isdir(out) else []
    left = [n for n in names if n.startswith(".")]
    if left:
        raise Fault(f"partial files left behind: {left}")
    placements = sorted(n for n in names if n.startswith("placement_"))
    if placements != [f"placement_{k:04d}.msh" for k in range(len(placements))]:
        raise Fault(f"placement files {placements} are not the first ones in order")
    for name in placements + (["statistics.msh"] if "statistics.msh" in names else []):
        if not _msh_complete(os.path.join(out, name), 2):
            raise Fault(f"{name} is incomplete")
    if "summary.csv" in names:
        with open(os.path.join(out, "summary.csv"), newline="") as fh:
            rows = list(csv.DictReader(fh))
        if sorted({int(r["placement"]) for r in rows}) != list(range(len(placements))) or len(rows) % 2:
            raise Fault(f"summary.csv rows {[r['placement'] for r in rows]} for {len(placements)} placement files")
    if "summary.json" in names:
        with open(os.path.join(out, "summary.json")) as fh:
            doc = json.load(fh)
        if doc["complete"] != (code == 0) or len(doc["placements"]) != len(placements):
            raise Fault(f"summary.json: complete {doc['complete']} with status {code}, "
                        f"{len(doc['placements'])} placements for {len(placements)} files")
    if "results.h5" in names:
        from coilfield.io.store import read_results

        stored = read_results(os.path.join(out, "results.h5"))
        if len(stored) > len(placements) or (stored.complete and code != 0):
            raise Fault(f"results.h5 holds {len(stored)} placements (complete: {stored.complete}) with status "
                        f"{code} and {len(placements)} placement files")
    if code == EXIT_RESOURCES and f"{len(placements)} of 2 placements written" not in error_lines(err)[0]:
        raise Fault(f"the error line does not say that {len(placements)} placements were written: {err[-500:]}")
    if code == 0 and len(placements) != 2:
        raise Fault(f"status 0 with {len(placements)} placement files")
    return cli_label(code, err)


KINDS = {
    "cli-msh": (5, cli_msh_case),
    "cli-coil": (4, cli_coil_case),
    "cli-positions": (4, cli_positions_case),
    "cli-options": (8, cli_options_case),
    "cli-demo": (3, cli_demo_case),
    "cli-disk-full": (3, cli_disk_full_case),
}
