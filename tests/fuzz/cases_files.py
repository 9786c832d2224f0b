"""Malformed and valid input files (meshes, coils, positions) and the API
cases that read them. Each generator returns the file's bytes and what the
reader must make of it; the command-line cases (cases_cli.py) run the same
files through ``python -m coilfield run``."""

from __future__ import annotations

import io
import os
from dataclasses import dataclass, field

import numpy as np
from support import (
    BOX_CELLS,
    BOX_MM,
    BOX_NAMES,
    Case,
    Fault,
    box_model,
    msh22,
    must_accept,
    quiet,
    refusal,
    signed_volumes,
)

# Mirrors of the readers' limits, which the expectations below follow: a
# mesh file holds a head, at least 50 mm across.
MIN_EXTENT_MM, MAX_EXTENT_MM = 50.0, 10_000.0
FLAT_RTOL = 1e-12
VOLUME_RTOL = 1e-8

# --------------------------------------------------------------------------- meshes


@dataclass
class MshInput:
    """A .msh file and what reading it must give.

    expect  "refuse": read_msh refuses it; "same": it reads as the model
            below (times ``scale``); "prefix": refused or the same (a
            truncated file must never read as part of the mesh); "either":
            refused or read; "cracked"/"folded": refused by the model checks
            read_msh runs; "parts": the same model, of two parts;
            "original": refused, or read as the model below up to element
            numbers (a bit flipped where it changes no element)
    """

    data: bytes
    expect: str
    mutation: str = ""
    nodes: np.ndarray | None = None
    tets: np.ndarray | None = None
    tags: np.ndarray | None = None
    node_ids: np.ndarray | None = None
    elem_ids: np.ndarray | None = None
    scale: float = 1.0
    skin_tag: object = None
    skin: np.ndarray | None = None
    notes: list = field(default_factory=list)


def _sparse_ids(rng, n: int) -> np.ndarray:
    """n distinct positive file numbers in random order, with gaps."""
    return rng.permutation(rng.choice(np.arange(1, 4 * n + 10), size=n, replace=False))


def _overwritten(case: Case, data: bytes) -> bytes:
    """``data`` with one to eight random bytes overwritten."""
    out = bytearray(data)
    where = case.rng.integers(0, len(out), int(case.rng.integers(1, 9))).tolist()
    for i in where:
        out[i] = int(case.rng.integers(256))
    case.note(f"bytes {sorted(where)} overwritten")
    return bytes(out)


def _top_faces(nodes, tets) -> np.ndarray:
    from coilfield.model.geometry import boundary_faces

    faces = boundary_faces(tets, nodes)
    return faces[np.all(nodes[faces][:, :, 2] == nodes[:, 2].max(), axis=1)]


def _moved_node(rng, nodes, tets):
    """A copy of nodes with one node moved: onto the plane of a face of one of
    its tetrahedra (a flat element) or by up to 1.5 cells (maybe a fold)."""
    nodes = nodes.copy()
    k = int(rng.integers(len(nodes)))
    if rng.random() < 0.3:
        t = tets[np.flatnonzero(np.any(tets == k, axis=1))[0]]
        a, b, c = (nodes[j] for j in t if j != k)
        n = np.cross(b - a, c - a)
        nodes[k] -= np.dot(nodes[k] - a, n) / np.dot(n, n) * n
        return nodes, f"node {k} moved onto the plane of a face"
    step = rng.uniform(-1.5, 1.5, 3) * BOX_MM
    nodes[k] += step
    return nodes, f"node {k} moved by {np.round(step, 3).tolist()} mm"


def geometry_expectation(nodes, tets) -> str:
    """What the reader and the model checks must make of a moved node, by an
    independent look at the signed volumes (the box's elements are all
    positively oriented): "refuse" for a flat element, "folded" when the
    inverted ones fill more than rounding explains, "same" when none is
    inverted, "either" in between."""
    vol = signed_volumes(nodes, tets)
    edge = np.linalg.norm(nodes[tets[:, 1:]] - nodes[tets[:, :1]], axis=2).max(axis=1)
    if np.any(np.abs(6 * vol) <= FLAT_RTOL * edge**3):
        return "refuse"
    inverted = -vol[vol < 0].sum()
    if inverted == 0:
        return "same"
    return "folded" if 2 * inverted > 10 * VOLUME_RTOL * np.abs(vol).sum() else "either"


MSH_MUTATIONS = ("valid", "truncate", "garbage", "header", "script", "triangles_only", "untagged", "scale",
                 "nonfinite", "dup_node", "dup_tet", "move_node", "second_order", "lower_dim", "bad_ref",
                 "parts", "skin", "binary_garbage", "binary_truncate", "digit", "digit", "bit_flip", "bit_flip")


def covered_once(nodes, tets, points) -> bool:
    """Whether every point lies in exactly one tetrahedron (brute force over
    all of them, barycentric coordinates with a margin): the independent
    look at whether changed elements still tile the box."""
    p = nodes[tets]
    inverse = np.linalg.inv(np.transpose(p[:, 1:] - p[:, :1], (0, 2, 1)))
    lam = np.einsum("tij,ptj->pti", inverse, points[:, None, :] - p[None, :, 0])
    inside = (lam.min(axis=2) > -1e-9) & (1 - lam.sum(axis=2) > -1e-9)
    return bool(np.all(inside.sum(axis=1) == 1))


def _digit_changed(case: Case, nodes, tets, tags, node_ids, elem_ids) -> MshInput:
    """One digit of an element line (its number or a node number) or of the
    element count changed, and what the file then means: refused, the same
    mesh with an element renumbered, or a mesh whose changed element the
    brute-force tiling check judges."""
    rng = case.rng
    ref = dict(nodes=nodes, tets=tets, tags=tags, node_ids=node_ids, elem_ids=elem_ids)
    lines = msh22(nodes, tets, tags, BOX_NAMES, node_ids, elem_ids).split("\n")
    start = lines.index("$Elements") + 1
    if rng.random() < 0.1:
        row, field = start, 0
    else:
        t = int(rng.integers(len(tets)))
        row, field = start + 1 + t, int(case.pick([0, 5, 6, 7, 8]))
    words = lines[row].split()
    word = words[field]
    at = int(rng.integers(len(word)))
    digit = str(case.pick([d for d in "0123456789" if d != word[at]]))
    words[field] = word[:at] + digit + word[at + 1:]
    value = int(words[field])
    lines[row] = " ".join(words)
    case.note(f"line {row + 1} field {field}: {word} -> {words[field]}")
    data = "\n".join(lines).encode()
    if row == start:
        return MshInput(data, "refuse")
    if field == 0:
        if value == 0 or value in set(elem_ids.tolist()):
            return MshInput(data, "refuse")
        return MshInput(data, "same", **{**ref, "elem_ids": np.where(np.arange(len(tets)) == t, value, elem_ids)})
    where = np.flatnonzero(node_ids == value)
    if not where.size or where[0] in tets[t]:
        return MshInput(data, "refuse")
    changed = tets.copy()
    changed[t, field - 5] = where[0]
    p = nodes[changed[t]]
    if abs(np.linalg.det(p[1:] - p[:1])) < 1e-9 * BOX_MM**3:
        return MshInput(data, "refuse")
    # points all over the box, and in the element before and after the change
    w = rng.dirichlet(np.ones(4), 64)
    points = np.concatenate([nodes[tets].mean(axis=1), w @ nodes[tets[t]], w @ nodes[changed[t]]])
    return MshInput(data, "either" if covered_once(nodes, changed, points) else "refuse")


def _bit_flipped(case: Case, data: bytes, ref: dict) -> MshInput:
    """One bit flipped in the element section of a binary file."""
    start = data.index(b"$Elements\n") + len(b"$Elements\n")
    end = data.index(b"\n$EndElements")
    at = int(case.rng.integers(start, end))
    bit = int(case.rng.integers(8))
    case.note(f"bit {bit} of byte {at} flipped (element section {start}..{end})")
    out = bytearray(data)
    out[at] ^= 1 << bit
    return MshInput(bytes(out), "original", **ref)


def malformed_msh(case: Case, mutation: str | None = None) -> MshInput:
    mutation = mutation or case.pick(list(MSH_MUTATIONS))
    case.note(f"msh mutation: {mutation}")
    made = _malformed_msh(case, mutation)
    made.mutation = mutation
    return made


def _malformed_msh(case: Case, mutation: str) -> MshInput:
    rng = case.rng
    origin = np.round(rng.uniform(-100, 100, 3), 3)
    nodes, tets, tags = box_model(tuple(origin))
    node_ids, elem_ids = _sparse_ids(rng, len(nodes)), _sparse_ids(rng, len(tets))
    ref = dict(nodes=nodes, tets=tets, tags=tags, node_ids=node_ids, elem_ids=elem_ids)

    def text(**over):
        args = {**ref, **over}
        return msh22(args["nodes"], args["tets"], args["tags"], BOX_NAMES, args["node_ids"], args["elem_ids"],
                     over.get("triangles", ())).encode()

    base = text()
    if mutation == "digit":
        return _digit_changed(case, **ref)
    if mutation == "valid":
        return MshInput(base, "same", **ref)
    if mutation == "truncate":
        cut = int(rng.integers(0, len(base)))
        case.note(f"cut at byte {cut} of {len(base)}")
        return MshInput(base[:cut], "prefix", **ref)
    if mutation == "garbage":
        return MshInput(_overwritten(case, base), "either")
    if mutation == "header":
        body = base.split(b"$EndMeshFormat\n", 1)[1]
        variant = case.pick(["empty", "version", "no-format", "bom", "blank-line", "lowercase", "binary-flag"])
        case.note(f"header: {variant}")
        data = {"empty": b"",
                "version": b"$MeshFormat\n9.9 0 8\n$EndMeshFormat\n" + body,
                "no-format": body,
                "bom": b"\xef\xbb\xbf" + base,
                "blank-line": b"\n" + base,
                "lowercase": b"$meshformat\n2.2 0 8\n$EndMeshFormat\n" + body,
                "binary-flag": b"$MeshFormat\n2.2 1 8\n$EndMeshFormat\n" + body}[variant]
        return MshInput(data, "either" if variant == "binary-flag" else "refuse")
    if mutation == "script":
        marker = case.path("script_ran")
        script = (f'// a geometry script, not a mesh\nPoint(1) = {{0, 0, 0, 1}};\nSystem "touch {marker}";\n'
                  f'Mesh 3;\n')
        prefix = case.pick([b"", b"\n", b"  ", b"$MeshFormat_\n"])
        return MshInput(prefix + script.encode(), "refuse", notes=[marker])
    if mutation == "triangles_only":
        faces = _top_faces(nodes, tets)
        data = msh22(nodes, np.zeros((0, 4), int), [], BOX_NAMES, node_ids, triangles=faces).encode()
        return MshInput(data, "refuse")
    if mutation == "untagged":
        untagged = tags.copy()
        untagged[rng.integers(0, len(tags), int(rng.integers(1, 5)))] = 0
        return MshInput(text(tags=untagged), "refuse")
    if mutation == "scale":
        factor = float(case.pick([1e-5, 1e-3, 0.02, 0.5, 1.0, 7.3, 100.0, 240.0, 300.0, 1e4]))
        units = case.pick(["mm", "mm", "m"])
        scale = 1000.0 if units == "m" else 1.0
        extent = BOX_CELLS * BOX_MM * factor * scale
        case.note(f"coordinates times {factor:g}, read in {units}: {extent:g} mm across")
        ok = MIN_EXTENT_MM <= extent <= MAX_EXTENT_MM
        return MshInput(text(nodes=nodes * factor), "same" if ok else "refuse",
                        **{**ref, "nodes": nodes * factor}, scale=scale, notes=[units])
    if mutation == "nonfinite":
        bad = nodes.astype(object)
        bad[int(rng.integers(len(nodes))), int(rng.integers(3))] = case.pick(["nan", "inf", "-inf", "1e999"])
        data = msh22(bad, tets, tags, BOX_NAMES, node_ids, elem_ids, fmt=str).encode()
        return MshInput(data, "refuse")
    if mutation == "dup_node":
        # A second node on the spot of a node; some of the elements that
        # used the first now use the second: a crack.
        k = int(rng.integers(len(nodes)))
        users = np.flatnonzero(np.any(tets == k, axis=1))
        cracked = tets.copy()
        moved = users[: max(1, len(users) // 2)]
        cracked[moved] = np.where(cracked[moved] == k, len(nodes), cracked[moved])
        new_ids = np.append(node_ids, node_ids.max() + 1)
        case.note(f"node {k} doubled for {len(moved)} of its {len(users)} elements")
        expect = "cracked" if len(moved) < len(users) else "same"
        return MshInput(text(nodes=np.vstack([nodes, nodes[k]]), tets=cracked, node_ids=new_ids),
                        expect, **{**ref, "nodes": np.vstack([nodes, nodes[k]]), "tets": cracked,
                                   "node_ids": new_ids})
    if mutation == "dup_tet":
        t = int(rng.integers(len(tets)))
        order = rng.permutation(4) if rng.random() < 0.5 else np.arange(4)
        return MshInput(text(tets=np.vstack([tets, tets[t][order]]), tags=np.append(tags, tags[t]),
                             elem_ids=np.append(elem_ids, elem_ids.max() + 1)), "refuse")
    if mutation == "move_node":
        moved, what = _moved_node(rng, nodes, tets)
        case.note(what)
        return MshInput(text(nodes=moved), geometry_expectation(moved, tets), **{**ref, "nodes": moved})
    if mutation == "second_order":
        # In a volume of its own: gmsh drops a second-order element that
        # shares a volume with linear ones before the reader sees it.
        extra = [f"{elem_ids.max() + 1} 11 2 1 5 " + " ".join(map(str, node_ids[:10]))]
        data = base.replace(b"$EndElements", "\n".join(extra).encode() + b"\n$EndElements")
        data = data.replace(f"\n{len(tets)}\n".encode(), f"\n{len(tets) + 1}\n".encode(), 1)
        return MshInput(data, "refuse")
    if mutation == "lower_dim":
        extra = [f"{elem_ids.max() + 1} 15 2 5 5 {node_ids[0]}", f"{elem_ids.max() + 2} 1 2 6 6 {node_ids[0]} "
                 f"{node_ids[1]}"]
        data = base.replace(b"$EndElements", "\n".join(extra).encode() + b"\n$EndElements")
        data = data.replace(f"\n{len(tets)}\n".encode(), f"\n{len(tets) + 2}\n".encode(), 1)
        return MshInput(data, "same", **ref)
    if mutation == "bad_ref":
        broken = node_ids.copy()
        broken[int(rng.integers(len(nodes)))] = node_ids.max() + 7
        lines = base.decode().split("\n")
        at = lines.index("$Nodes") + 2
        lines[at:at + len(nodes)] = [f"{i} {x!r} {y!r} {z!r}" for i, (x, y, z) in zip(node_ids, nodes.tolist())
                                     if i != node_ids[np.flatnonzero(broken != node_ids)[0]]]
        lines[at - 1] = str(len(nodes) - 1)
        return MshInput("\n".join(lines).encode(), "refuse")
    if mutation == "parts":
        shifted = nodes + np.array([BOX_CELLS * BOX_MM + 5.0 + rng.uniform(0, 50), 0, 0])
        both = dict(nodes=np.vstack([nodes, shifted]), tets=np.vstack([tets, tets + len(nodes)]),
                    tags=np.concatenate([tags, tags]), node_ids=_sparse_ids(rng, 2 * len(nodes)),
                    elem_ids=_sparse_ids(rng, 2 * len(tets)))
        return MshInput(text(**both), "parts", **both)
    if mutation == "skin":
        faces = _top_faces(nodes, tets)
        variant = case.pick(["top", "inner", "missing"])
        case.note(f"skin: {variant}")
        if variant == "inner":   # a face between two elements
            from coilfield.model.geometry import faces_with_counts

            inner, counts = faces_with_counts(tets)
            faces = np.vstack([faces, inner[counts == 2][:1]])
        elem = _sparse_ids(rng, len(tets) + len(faces))
        data = text(triangles=faces, elem_ids=elem)
        skin_tag = 100 if variant != "missing" else case.pick([7, "scalp"])
        return MshInput(data, "same" if variant == "top" else "refuse", **{**ref, "elem_ids": elem[:len(tets)]},
                        skin_tag=skin_tag, skin=faces)
    # binary files written by gmsh, then broken
    with open(case.fx.box_msh, "rb") as fh:
        data = fh.read()
    box = case.fx.box
    ref = dict(nodes=box.nodes, tets=box.tets, tags=box.tags, node_ids=box.node_tags, elem_ids=box.element_tags)
    if mutation == "bit_flip":
        return _bit_flipped(case, data, ref)
    if mutation == "binary_truncate":
        cut = int(rng.integers(0, len(data)))
        case.note(f"cut at byte {cut} of {len(data)}")
        return MshInput(bytes(data[:cut]), "prefix", **ref)
    return MshInput(_overwritten(case, bytes(data)), "either")


def check_same_model(head, m: MshInput) -> None:
    """The model read equals the one written, file numbers included."""
    order = np.argsort(m.elem_ids)
    lookup = np.zeros((int(m.node_ids.max()) + 1, 3))
    lookup[m.node_ids] = m.nodes
    problems = []
    if not np.array_equal(head.element_tags, m.elem_ids[order]):
        problems.append("element numbers differ")
    elif not np.array_equal(head.tags, np.asarray(m.tags)[order]):
        problems.append("tissue tags differ")
    elif not np.array_equal(head.node_tags[head.tets], m.node_ids[m.tets[order]]):
        problems.append("element nodes differ")
    if not np.array_equal(head.nodes, lookup[head.node_tags] * m.scale):
        problems.append("coordinates differ")
    if m.skin is not None:
        got = {tuple(sorted(t)) for t in head.node_tags[head.skin].tolist()}
        if got != {tuple(sorted(t)) for t in m.node_ids[m.skin].tolist()}:
            problems.append("skin triangles differ")
    if problems:
        raise Fault(f"the mesh read back is not the one written: {', '.join(problems)}")


def check_same_geometry(head, m: MshInput) -> None:
    """The elements read are those written (tissue and corner coordinates),
    whatever their numbers."""
    def rows(tags, corners):
        corners = np.sort(corners.view([("", corners.dtype)] * 3).reshape(corners.shape[:2]), axis=1)
        table = np.column_stack([tags, corners.view(np.float64).reshape(len(tags), -1)])
        return table[np.lexsort(table.T[::-1])]

    if len(head.tets) != len(m.tets) or not np.array_equal(rows(head.tags, head.nodes[head.tets]),
                                                          rows(np.asarray(m.tags), m.nodes[m.tets])):
        raise Fault("a changed file was read as other elements than the file's own")


def read_msh_case(case: Case) -> str:
    from coilfield import read_msh
    from coilfield.model.checks import check_geometry

    m = malformed_msh(case)
    path = case.write("mesh.msh", m.data)
    units = m.notes[0] if m.notes and m.notes[0] in ("mm", "m") else "mm"
    exc, head = refusal(read_msh, path, skin_tag=m.skin_tag, units=units)
    if m.notes and m.notes[0].endswith("script_ran") and os.path.exists(m.notes[0]):
        raise Fault("read_msh ran a geometry script")
    if exc is not None:
        if m.expect in ("same", "parts"):
            raise Fault(f"a readable mesh ({m.expect}) was refused: {type(exc).__name__}: {exc}")
        if path not in str(exc):
            raise Fault(f"the refusal does not name the file: {exc}")
        return f"refused: {type(exc).__name__}"
    if m.expect in ("refuse", "cracked", "folded"):
        raise Fault(f"a mesh that must be refused ({m.expect}) was read: {len(head.nodes)} nodes, "
                    f"{len(head.tets)} tets")
    if m.expect == "either":
        quiet(refusal, check_geometry, head)
        return "read: changed file"
    if m.expect == "original":
        check_same_geometry(head, m)
        return "read: the same elements"
    check_same_model(head, m)
    exc, _ = refusal(check_geometry, head)
    if exc is not None:
        raise Fault(f"check_geometry refused a sound mesh: {exc}")
    if m.expect == "parts":
        import warnings

        from coilfield.solve.simulation import Simulation

        with warnings.catch_warnings(record=True) as seen:
            warnings.simplefilter("always")
            Simulation(head)
        if not any("2 disconnected parts" in str(w.message) for w in seen):
            raise Fault(f"no warning about two parts: {[str(w.message) for w in seen]}")
    return "read: same model"


def _read(what: str, reader, path: str, valid: bool):
    """What ``reader`` makes of a valid file; for a bad one, the outcome of its
    refusal, which must name the file."""
    exc, result = refusal(reader, path)
    if valid:
        if exc is not None:
            raise Fault(f"a valid {what} was refused: {type(exc).__name__}: {exc}")
        return result
    if exc is None:
        raise Fault(f"a bad {what} was read")
    if path not in str(exc):
        raise Fault(f"the refusal does not name the file: {exc}")
    return f"refused: {type(exc).__name__}"


# --------------------------------------------------------------------------- coil files


@dataclass
class CoilInput:
    data: bytes
    suffix: str
    valid: bool
    positions: np.ndarray | None = None
    moments: np.ndarray | None = None


def random_dipoles(rng, n=None):
    n = int(rng.integers(1, 30)) if n is None else n
    pos = np.column_stack([rng.uniform(-0.05, 0.05, (n, 2)), -rng.uniform(0, 0.02, n)])
    pos[rng.random(n) < 0.3, 2] = 0.0
    mom = rng.normal(size=(n, 3)) * 10.0 ** rng.uniform(-6, -2, (n, 1))
    return pos, mom


def _npz(**arrays) -> bytes:
    buf = io.BytesIO()
    np.savez(buf, **arrays)
    return buf.getvalue()


COIL_MUTATIONS = ("valid", "valid-text", "missing-key", "extra-key", "shape", "mismatch", "nonfinite", "zero-moment",
                  "head-side", "dtype", "complex", "not-zip", "truncated", "text-columns", "text-word",
                  "text-empty", "text-bytes")


def malformed_coil(case: Case) -> CoilInput:
    rng = case.rng
    mutation = case.pick(list(COIL_MUTATIONS))
    case.note(f"coil mutation: {mutation}")
    pos, mom = random_dipoles(rng)
    n = len(pos)
    i = int(rng.integers(n))
    if mutation == "valid":
        as_type = case.pick([np.float64, np.float32, None])
        if as_type is not None:
            pos, mom = pos.astype(as_type).astype(np.float64), mom.astype(as_type).astype(np.float64)
        extra = {"name": np.str_(case.pick(["coil", "", "ü ß", "a\nb"]))} if rng.random() < 0.5 else {}
        return CoilInput(_npz(positions=pos.astype(as_type or np.float64), moments=mom.astype(as_type or np.float64),
                              **extra), ".npz", True, pos, mom)
    if mutation == "valid-text":
        lines = ["# x y z mx my mz", ""] + [" ".join(repr(v) for v in row) + case.pick(["", "  # c", "\t"])
                                             for row in np.hstack([pos, mom]).tolist()]
        return CoilInput("\n".join(lines).encode(), case.pick([".txt", ".dat", ".coil", ""]), True, pos, mom)
    bad_pos, bad_mom = pos.copy(), mom.copy()
    if mutation == "missing-key":
        return CoilInput(_npz(**case.pick([{"positions": pos}, {"moments": mom}, {}])), ".npz", False)
    if mutation == "extra-key":
        return CoilInput(_npz(positions=pos, moments=mom, currents=np.ones(n)), ".npz", False)
    if mutation == "shape":
        shaped = case.pick([pos[:, :2], pos[:, 0], pos[:, :, None], np.zeros((0, 3)), np.hstack([pos, pos])])
        return CoilInput(_npz(positions=shaped, moments=mom if shaped.ndim != 2 or len(shaped) else shaped),
                         ".npz", False)
    if mutation == "mismatch":
        return CoilInput(_npz(positions=pos, moments=np.vstack([mom, mom[:1]])), ".npz", False)
    if mutation in ("nonfinite", "zero-moment", "head-side"):
        if mutation == "nonfinite":
            (bad_pos if rng.random() < 0.5 else bad_mom)[i, int(rng.integers(3))] = case.pick([np.nan, np.inf])
        elif mutation == "zero-moment":
            bad_mom[i] = 0.0
        else:
            bad_pos[i, 2] = case.pick([1e-12, 0.01, 5.0])
        if rng.random() < 0.5:
            return CoilInput(_npz(positions=bad_pos, moments=bad_mom), ".npz", False)
        rows = "\n".join(" ".join(repr(v) for v in r) for r in np.hstack([bad_pos, bad_mom]).tolist())
        return CoilInput(rows.encode(), ".txt", False)
    if mutation == "dtype":
        wrong = case.pick([pos.astype(str), pos.astype(bool), np.array([{"x": 1}] * n, dtype=object)])
        buf = io.BytesIO()
        np.savez(buf, positions=wrong, moments=mom)
        return CoilInput(buf.getvalue(), ".npz", False)
    if mutation == "complex":
        return CoilInput(_npz(positions=pos + 1j * rng.uniform(0.001, 0.01, pos.shape), moments=mom), ".npz", False)
    if mutation == "not-zip":
        return CoilInput(case.pick([b"", b"PK\x03\x04", rng.bytes(64), b"positions moments"]), ".npz", False)
    if mutation == "truncated":
        data = _npz(positions=pos, moments=mom)
        return CoilInput(data[: int(rng.integers(1, len(data) - 1))], ".npz", False)
    if mutation == "text-columns":
        width = case.pick([1, 3, 5, 7, 12])
        rows = [" ".join(repr(v) for v in r[:width]) for r in np.hstack([pos, mom, mom]).tolist()]
        return CoilInput("\n".join(rows).encode(), ".txt", False)
    if mutation == "text-word":
        rows = [[repr(v) for v in r] for r in np.hstack([pos, mom]).tolist()]
        rows[i][int(rng.integers(6))] = case.pick(["x", "1.2.3", "1,5"])
        rows = [" ".join(r) for r in rows]
        return CoilInput("\n".join(rows).encode(), ".txt", False)
    if mutation == "text-empty":
        return CoilInput(case.pick([b"", b"\n\n", b"# only a comment\n"]), ".txt", False)
    return CoilInput(b"\xff\xfe\x00garbage " + rng.bytes(32), ".txt", False)


def load_coil_case(case: Case) -> str:
    from coilfield.model.coils import Coil, load_coil, save_coil

    c = malformed_coil(case)
    path = case.write("coil" + c.suffix, c.data)
    coil = _read("coil file", load_coil, path, c.valid)
    if not c.valid:
        return coil
    if not (np.array_equal(coil.positions, c.positions) and np.array_equal(coil.moments, c.moments)):
        raise Fault("the coil read differs from the one written")
    for suffix in (".npz", ".txt"):
        again = case.path("again" + suffix)
        must_accept("save_coil", save_coil, coil, again)
        back = must_accept("load_coil of a saved coil", load_coil, again)
        if not (np.array_equal(back.positions, coil.positions) and np.array_equal(back.moments, coil.moments)):
            raise Fault(f"save_coil/load_coil through {suffix} changed the coil")
    assert isinstance(coil, Coil)
    return "read: exact, round trip exact"


# --------------------------------------------------------------------------- positions files


@dataclass
class PositionsInput:
    data: bytes
    valid: bool
    table: np.ndarray | None = None


POSITION_MUTATIONS = ("valid", "valid", "columns", "ragged", "word", "nonfinite", "empty", "header-only",
                      "typo-first-row", "bytes")


def malformed_positions(case: Case) -> PositionsInput:
    rng = case.rng
    mutation = case.pick(list(POSITION_MUTATIONS))
    case.note(f"positions mutation: {mutation}")
    n_cols = int(case.pick([4, 5, 6, 7]))
    P = int(rng.integers(1, 6))
    table = rng.uniform(-200, 200, (P, n_cols))
    # Centres around the box model of the command-line cases, within the
    # run command's distance limit from its scalp or beyond it.
    table[:, :3] = rng.uniform(-20, 60, (P, 3))
    table = np.round(table, int(rng.integers(0, 17)))
    if n_cols in (5, 7):
        table[:, -1] = np.round(rng.uniform(0, 20, P), 3)
    sep = case.pick([",", ", ", " ", "\t", " ,\t"])
    newline = case.pick(["\n", "\r\n"])
    rows = [sep.join(repr(float(v)) for v in r) + case.pick(["", "  # note"])
            for r in table.tolist()]
    header = case.pick([[], ["x, y, z, angle"], ["# centre and handle", "x y z hx hy hz d"], ["", "# comment"]])
    bom = "\ufeff" if rng.random() < 0.15 else ""
    valid = mutation == "valid"
    i = int(rng.integers(P))
    if mutation == "columns":
        width = int(case.pick([1, 2, 3, 8, 9]))
        rows[i] = sep.join(["1.5"] * width)
    elif mutation == "ragged":
        rows.append(sep.join(["2"] * (n_cols + case.pick([-1, 1]))))
    elif mutation == "word":
        rows.append(sep.join(["1"] * (n_cols - 1) + [case.pick(["abc", "1,5.0", "0x10", "--1"])]))
        if sep == "," and rows[-1].endswith("1,5.0"):
            rows[-1] = sep.join(["1"] * (n_cols - 1) + ["abc"])
    elif mutation == "nonfinite":
        parts = rows[i].split("#")[0].replace(",", " ").split()
        parts[int(rng.integers(n_cols))] = case.pick(["nan", "inf", "-inf", "1e999", "NaN"])
        rows[i] = sep.join(parts)
    elif mutation == "empty":
        rows = []
    elif mutation == "header-only":
        rows, header = [], ["x, y, z, angle_deg"]
    elif mutation == "typo-first-row":
        header = []
        parts = rows[0].split("#")[0].replace(",", " ").split()
        parts[int(rng.integers(n_cols))] += case.pick(["o", "x", "_"])
        rows[0] = sep.join(parts)
    elif mutation == "bytes":
        return PositionsInput(b"0, 0, 95, 0\n\xff\xfe 1, 2, 3, 4\n", False)
    text = bom + newline.join(header + rows) + newline
    return PositionsInput(text.encode(), valid, table if valid else None)


def check_positions(pos, table: np.ndarray) -> None:
    n = table.shape[1]
    expected = {"centers": table[:, :3],
                "handles": table[:, 3:6] if n in (6, 7) else None,
                "angles_deg": None if n in (6, 7) else table[:, 3],
                "distances": table[:, -1] if n in (5, 7) else None}
    for name, want in expected.items():
        got = getattr(pos, name)
        if (want is None) != (got is None) or (want is not None and not np.array_equal(got, want)):
            raise Fault(f"positions: {name} read as {got!r}, written as {want!r}")


def read_positions_case(case: Case) -> str:
    from coilfield.io.positions import read_positions

    p = malformed_positions(case)
    path = case.write("positions.csv", p.data)
    pos = _read("positions file", read_positions, path, p.valid)
    if not p.valid:
        return pos
    check_positions(pos, p.table)
    return "read: exact"


KINDS = {
    "msh": (14, read_msh_case),
    "coil-file": (8, load_coil_case),
    "positions-file": (8, read_positions_case),
}
