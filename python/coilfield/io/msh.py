"""Mesh files through gmsh's own API: every ``.msh`` version gmsh reads,
ASCII and binary, with the file's node and element numbers kept so that
results go back onto the same mesh.

gmsh keeps global state and is not thread-safe.  Every use of it in this
package goes through ``gmsh_model``, which holds one lock for the block
(threads take turns) and works in a model of its own: it initialises gmsh if
nobody has (and then finalises it, also on errors), silences gmsh's terminal
output, installs no signal handler, and leaves a session that the caller
opened as it found it (current model, options, views).

Fields are written to the file here, not through gmsh's views, which hold
their data in arrays as long as the largest node or element number: a mesh
numbered near 1e9 would take tens of GB.
"""

from __future__ import annotations

import os
import shutil
import signal
import tempfile
import threading
from contextlib import contextmanager
from typing import Mapping

import numpy as np

from .._util.files import check_written, replaced
from ..model.checks import MAX_EXTENT_MM, check_mesh, mark_checked
from ..model.geometry import boundary_faces, outward_skin
from ..model.head import HeadModel
from ..model.tissues import assign_conductivity
from ..model.topology import Labels
from ..model.units import MM_PER_UNIT, mm_per_unit
from .msh_layout import GMSH_MAX_ELEMENT_NUMBER, check_against_gmsh, check_before_gmsh, read_layout

__all__ = ["read_msh", "write_msh", "gmsh_model", "compact_mesh"]

# Length unit of a file -> millimetres per unit.
UNIT_NAMES = {"mm": "millimetres", "cm": "centimetres", "m": "metres"}
# The smallest head a mesh file may hold (largest bounding-box side, mm): a
# newborn's is about 100 mm, so a smaller model is one in centimetres (an
# adult head is 17 to 25 "mm" then) or metres.
HEAD_MIN_EXTENT_MM = 50.0
TET, TRIANGLE = 4, 2

# Options set while gmsh works for us: no terminal output.
_QUIET_OPTIONS = {"General.Terminal": 0}
# Held while gmsh works: gmsh is one global state that two threads must not
# use at once.  Re-entrant, so that a block may call another.
_GMSH_LOCK = threading.RLock()


@contextmanager
def gmsh_model(name: str, options: Mapping | None = None):
    """A fresh, current gmsh model called ``name`` for the duration of the block,
    with gmsh's terminal output off and the numeric ``options`` set.

    Yields the gmsh module.  On exit the model and every view created in the
    block are removed, the options and the current model are restored, and
    gmsh is finalised if this call initialised it.  Other threads wait for
    the block to end before they use gmsh through this package.
    """
    import gmsh

    with _GMSH_LOCK:
        with _model_block(gmsh, name, options) as g:
            yield g


@contextmanager
def _model_block(gmsh, name: str, options):
    owns = not gmsh.isInitialized()
    if owns:
        # interruptible=False: gmsh installs no SIGINT handler of its own.
        with _signals_kept():
            gmsh.initialize(argv=["coilfield"], readConfigFiles=False, interruptible=False)
    try:
        previous = gmsh.model.getCurrent()
        views = set(gmsh.view.getTags())
        wanted = {**_QUIET_OPTIONS, **dict(options or {})}
        saved = {k: gmsh.option.getNumber(k) for k in wanted}
        for k, v in wanted.items():
            gmsh.option.setNumber(k, v)
        gmsh.model.add(name)
        try:
            yield gmsh
        finally:
            gmsh.model.setCurrent(name)
            gmsh.model.remove()
            for v in set(gmsh.view.getTags()) - views:
                gmsh.view.remove(v)
            if not owns:
                for k, v in saved.items():
                    gmsh.option.setNumber(k, v)
                if previous:
                    gmsh.model.setCurrent(previous)
    finally:
        if owns:
            gmsh.finalize()


def compact_mesh(node_tags, coords, connectivity):
    """The nodes of a mesh gmsh made, numbered from 0.

    node_tags     (N,) gmsh node numbers, coords (3 N,) their coordinates
    connectivity  arrays (m, w) of gmsh node numbers; the first (the
                  tetrahedra) holds every node the others use

    Returns the coordinates (n, 3) of the nodes the first array uses, in
    node-number order, and every array as int32 indices into them."""
    node_tags = np.asarray(node_tags, dtype=np.int64)
    coords = np.asarray(coords, dtype=np.float64).reshape(-1, 3)
    order = np.argsort(node_tags)
    used = np.unique(connectivity[0])
    pos = order[np.clip(np.searchsorted(node_tags[order], used), 0, len(order) - 1)]
    if not np.array_equal(node_tags[pos], used):
        raise RuntimeError("gmsh mesh references nodes it did not return")
    out = []
    for conn in connectivity:
        conn = np.asarray(conn, dtype=np.int64)
        loc = np.searchsorted(used, conn)
        if conn.size and (loc.max() >= len(used) or np.any(used[np.minimum(loc, len(used) - 1)] != conn)):
            raise RuntimeError("gmsh mesh references nodes it did not return")
        out.append(loc.astype(np.int32))
    return coords[pos], out


# Signals whose handling gmsh.initialize sets back to the default (for good:
# finalize leaves them so).
_RESET_BY_GMSH = (signal.SIGTERM, signal.SIGPIPE)


@contextmanager
def _signals_kept():
    """Puts back Python's handling of the signals gmsh resets: SIGPIPE
    ignored (a closed pipe raises BrokenPipeError instead of killing the
    process) and a caller's SIGTERM handler.  Only the main thread may set
    handlers."""
    main = threading.current_thread() is threading.main_thread()
    kept = {s: signal.getsignal(s) for s in _RESET_BY_GMSH} if main else {}
    try:
        yield
    finally:
        for s, handler in kept.items():
            if handler is not None:
                signal.signal(s, handler)


def check_msh_file(path: str) -> None:
    """Refuse anything but a .msh file that starts like one.

    gmsh picks its reader by the file's extension and, for a .msh file that
    does not start with a mesh header, runs it as a geometry script (which
    can start programs), so both are checked before gmsh sees the file.
    """
    if not path.lower().endswith(".msh"):
        raise ValueError(f"{path}: a gmsh mesh file name must end in .msh")
    with open(path, "rb") as fh:
        head = fh.read(11)
    if not (head.startswith(b"$MeshFormat") or head.startswith(b"$NOD")):
        raise ValueError(f"{path}: not a gmsh .msh file (it does not start with $MeshFormat)")


def read_msh(path, skin_tag=None, conductivity=None, units: str = "mm") -> HeadModel:
    """Read a head model from a gmsh ``.msh`` file of any version, ASCII or binary.

    path          the .msh file
    skin_tag      physical tag (int) or name (str) of the scalp triangles;
                  None takes the outer boundary of the tetrahedral mesh
                  (the walls of unmeshed cavities included)
    conductivity  overrides by tag or tissue name (S/m); tissues named in
                  ``coilfield.model.tissues.DEFAULT_CONDUCTIVITY`` need none, see
                  ``coilfield.model.tissues.assign_conductivity``
    units         length unit of the file: "mm" (default), "cm" or "m";
                  nodes are converted to millimetres

    Every tetrahedron must belong to exactly one physical volume group; its
    tag is the tissue tag and the group's name the tissue name.  The model
    keeps the nodes that tetrahedra use, sorted by node number, and the
    tetrahedra sorted by element number; ``node_tags`` and ``element_tags``
    hold those numbers.  Skin triangles are oriented with their normals out
    of the mesh.  Raises ValueError naming the file (and the element, node
    or line) for anything that would make a wrong model: a section cut
    short, counts or numbers that gmsh would silently change (repeated, 0,
    too large), two groups of one name, untagged tetrahedra, a volume in two
    physical groups, elements other than linear tetrahedra, a missing skin
    group, a size that does not fit ``units`` (a head is at least
    HEAD_MIN_EXTENT_MM across), and every mesh ``coilfield.model.checks.check_mesh``
    refuses (flat, repeated or folded elements, a wrong node number, cracks,
    overlapping parts).  The model returned has passed ``check_geometry``.
    """
    path = os.fspath(path)
    scale = mm_per_unit(units)
    check_msh_file(path)
    layout = read_layout(path)
    check_before_gmsh(path, layout)
    with gmsh_model("coilfield_read") as gmsh, _mesh_only(path, layout) as mesh_path:
        try:
            gmsh.merge(mesh_path)
        except Exception as exc:
            if "bad_alloc" in str(exc):
                raise MemoryError(f"{path}: gmsh ran out of memory reading it") from None
            raise ValueError(f"{path}: gmsh cannot read it: {exc}") from None
        names = {t: gmsh.model.getPhysicalName(3, t) for _, t in gmsh.model.getPhysicalGroups(3)}
        names = {t: n for t, n in names.items() if n}
        check_against_gmsh(path, layout, "element", np.concatenate(
            [np.concatenate(gmsh.model.mesh.getElements(d)[1] or [np.zeros(0, np.uint64)]) for d in range(4)]))
        etags, conn, tags = _volume_elements(gmsh, path)
        node_ids, coords, _ = gmsh.model.mesh.getNodes()
        check_against_gmsh(path, layout, "node", node_ids)
        skin = None if skin_tag is None else _skin_triangles(gmsh, path, skin_tag)

    node_ids = np.asarray(node_ids, dtype=np.int64)
    coords = np.asarray(coords, dtype=np.float64).reshape(-1, 3) * scale
    order = np.argsort(etags, kind="stable")
    etags, conn, tags = etags[order], conn[order], tags[order]

    used = np.unique(conn)
    node_sorted = np.argsort(node_ids)
    pos = node_sorted[np.minimum(np.searchsorted(node_ids[node_sorted], used), len(node_ids) - 1)]
    if not np.array_equal(node_ids[pos], used):
        raise ValueError(f"{path}: tetrahedra use nodes that the file does not define")
    xyz = coords[pos]
    tets = np.searchsorted(used, conn).astype(np.int32)
    labels = Labels(etags, used)
    _check_elements(path, xyz, tets, labels, units)
    try:
        check_mesh(xyz, tets, labels)
    except ValueError as exc:
        raise ValueError(f"{path}: {exc}") from None
    if skin is None:
        skin_idx = boundary_faces(tets, xyz)
    else:
        loc = np.searchsorted(used, skin)
        if np.any(loc >= len(used)) or np.any(used[np.minimum(loc, len(used) - 1)] != skin):
            raise ValueError(f"{path}: skin triangles use nodes that no tetrahedron has")
        try:
            skin_idx = outward_skin(xyz, tets, loc)
        except ValueError as exc:
            raise ValueError(f"{path}: {exc}") from None
    head = HeadModel(nodes=xyz, tets=tets, tags=tags, skin=skin_idx, names=names, node_tags=used,
                     element_tags=etags, conductivity=assign_conductivity(tags, names, conductivity))
    return mark_checked(head)


@contextmanager
def _mesh_only(path: str, layout):
    """``path``, or for a file with fields after its mesh a temporary copy of
    the mesh alone: gmsh would read the fields into views, whose memory
    grows with the largest element number (and which fail beyond 2^31)."""
    if layout.fields_start is None:
        yield path
        return
    with tempfile.TemporaryDirectory(prefix="coilfield-") as tmp:
        copy = os.path.join(tmp, "mesh.msh")
        with open(path, "rb") as src, open(copy, "wb") as dst:
            left = layout.fields_start
            while left:
                chunk = src.read(min(left, 1 << 24))
                if not chunk:
                    break
                dst.write(chunk)
                left -= len(chunk)
        yield copy


def _volume_elements(gmsh, path):
    """Element numbers, node numbers (m, 4) and tissue tags of every tetrahedron."""
    etags, conn, tags = [], [], []
    for _, entity in gmsh.model.getEntities(3):
        types, elem_tags, elem_nodes = gmsh.model.mesh.getElements(3, entity)
        groups = [int(g) for g in gmsh.model.getPhysicalGroupsForEntity(3, entity)]
        for etype, et, en in zip(types, elem_tags, elem_nodes):
            if etype != TET:
                kind = gmsh.model.mesh.getElementProperties(etype)[0]
                raise ValueError(f"{path}: volume {entity} holds {len(et)} elements of type {kind!r}; "
                                 "only linear tetrahedra (4 nodes) are supported")
            if not groups:
                raise ValueError(f"{path}: the {len(et)} tetrahedra of volume {entity} have no physical tag; "
                                 "put every volume in a physical group")
            if len(groups) > 1:
                raise ValueError(f"{path}: volume {entity} belongs to the physical groups {groups}; "
                                 "its tissue is ambiguous")
            etags.append(np.asarray(et, dtype=np.int64))
            conn.append(np.asarray(en, dtype=np.int64).reshape(-1, 4))
            tags.append(np.full(len(et), groups[0], dtype=np.int64))
    if not etags:
        kinds = sorted({gmsh.model.mesh.getElementProperties(t)[0]
                        for t in gmsh.model.mesh.getElementTypes()})
        raise ValueError(f"{path}: no tetrahedra in the mesh (it holds {', '.join(kinds) or 'no elements'}); "
                         "a head model needs a volume mesh")
    return np.concatenate(etags), np.concatenate(conn), np.concatenate(tags)


def _skin_triangles(gmsh, path, skin_tag):
    """Node numbers (k, 3) of the triangles of the physical surface ``skin_tag``
    (a tag, a name, or a tag as text)."""
    groups = {t: gmsh.model.getPhysicalName(2, t) for _, t in gmsh.model.getPhysicalGroups(2)}
    listing = ", ".join(f"{t} {n!r}" if n else str(t) for t, n in sorted(groups.items())) or "none"
    if isinstance(skin_tag, str):
        tag = next((t for t, n in groups.items() if n.lower() == skin_tag.lower()), None)
        # A number from the command line (--skin-tag 7) is a tag unless a group is named so.
        if tag is None and skin_tag.strip().isascii() and skin_tag.strip().isdigit() and int(skin_tag) in groups:
            tag = int(skin_tag)
    elif isinstance(skin_tag, (int, np.integer)) and not isinstance(skin_tag, bool):
        tag = int(skin_tag) if int(skin_tag) in groups else None
    else:
        raise ValueError(f"skin_tag must be a physical tag (int) or name (str), got {skin_tag!r}")
    if tag is None:
        raise ValueError(f"{path}: no physical surface {skin_tag!r} (physical surfaces: {listing})")
    tris = [gmsh.model.mesh.getElementsByType(TRIANGLE, e)[1]
            for e in gmsh.model.getEntitiesForPhysicalGroup(2, tag)]
    tris = np.concatenate(tris).astype(np.int64).reshape(-1, 3) if tris else np.zeros((0, 3), np.int64)
    if tris.size == 0:
        raise ValueError(f"{path}: the physical surface {skin_tag!r} has no triangles")
    return tris


def _check_elements(path, xyz, tets, labels: Labels, units: str) -> None:
    """Refuse non-finite coordinates, a size that does not fit a head in
    ``units`` and an element that uses a node twice, naming the file and the
    node or element."""
    bad = np.flatnonzero(~np.all(np.isfinite(xyz), axis=1))
    if bad.size:
        raise ValueError(f"{path}: {labels.node(bad[0])} has a non-finite coordinate {xyz[bad[0]].tolist()}")
    _check_head_size(path, xyz, units)
    srt = np.sort(tets, axis=1)
    bad = np.flatnonzero(np.any(srt[:, 1:] == srt[:, :-1], axis=1))
    if bad.size:
        t = bad[0]
        twice = srt[t][np.flatnonzero(srt[t][1:] == srt[t][:-1])[0]]
        raise ValueError(f"{path}: {labels.element(t)} uses {labels.node(twice)} twice; a tetrahedron has four "
                         "distinct nodes (a wrong node number?)")


def _check_head_size(path, xyz, units: str) -> None:
    """Refuse a model (in mm) whose size is no head's, suggesting the unit
    in which the file's numbers would be one."""
    extent = float((xyz.max(axis=0) - xyz.min(axis=0)).max())
    if HEAD_MIN_EXTENT_MM <= extent <= MAX_EXTENT_MM:
        return
    in_file = extent / MM_PER_UNIT[units]
    fits = [u for u, mm in MM_PER_UNIT.items() if u != units and HEAD_MIN_EXTENT_MM <= in_file * mm <= MAX_EXTENT_MM]
    hint = (f"coordinates in {UNIT_NAMES[fits[0]]}? Read the file with units='{fits[0]}' "
            f"(--msh-units {fits[0]})") if fits else "is it a head model?"
    if extent < HEAD_MIN_EXTENT_MM:
        raise ValueError(f"{path}: read in {units}, the head model is {extent:.3g} mm across, too small for a head "
                         f"(at least {HEAD_MIN_EXTENT_MM:g} mm): {hint}")
    raise ValueError(f"{path}: read in {units}, the head model is {extent / 1000:.3g} m across, too large for a "
                     f"head: {hint}")


def add_head(gmsh, head: HeadModel, scale: float) -> None:
    """The head's tetrahedra as the current model, one volume per tissue, with
    the head's node and element numbers and its tissue names."""
    tissues = np.unique(head.tags)
    if tissues.min() < 1:
        raise ValueError(f"tissue tags must be >= 1 to be written to .msh, got {int(tissues.min())}")
    check_view_numbers(head.element_tags, "element")
    for entity, tag in enumerate(tissues.tolist(), start=1):
        gmsh.model.addDiscreteEntity(3, entity)
        if entity == 1:
            gmsh.model.mesh.addNodes(3, 1, head.node_tags, (head.nodes / scale).ravel())
        sel = head.tags == tag
        gmsh.model.mesh.addElementsByType(entity, TET, head.element_tags[sel],
                                          head.node_tags[head.tets[sel]].ravel())
        gmsh.model.addPhysicalGroup(3, [entity], tag, name=head.names.get(tag, ""))


def _field(name, values, count: int, what: str) -> np.ndarray:
    if not isinstance(name, str) or not name or any(c in name for c in '"\n'):
        raise ValueError(f"a view name must be a non-empty string without quotes or newlines, got {name!r}")
    arr = np.asarray(values)
    if arr.ndim == 1:
        arr = arr[:, None]
    if arr.ndim != 2 or arr.shape[0] != count or arr.shape[1] not in (1, 3, 9):
        raise ValueError(f"{what} {name!r} must have shape ({count},), ({count}, 3) or ({count}, 9), "
                         f"one row per {'tetrahedron' if what.startswith('element') else 'node'}; "
                         f"got {np.shape(values)}")
    if not np.issubdtype(arr.dtype, np.number):
        raise ValueError(f"{what} {name!r} must be numeric, got dtype {arr.dtype}")
    return arr


def check_view_numbers(numbers, what: str) -> None:
    """gmsh keeps element numbers, and a .msh field (view) node and element
    numbers, as 32-bit ints."""
    if len(numbers) and int(numbers.max()) > GMSH_MAX_ELEMENT_NUMBER:
        raise ValueError(f"{what} number {int(numbers.max())} is larger than {GMSH_MAX_ELEMENT_NUMBER:,}, the largest "
                         f"a .msh file can carry {'a field on' if what == 'node' else 'for'}; renumber the "
                         f"{what}s (e.g. dataclasses.replace(head, {what}_tags=None))")


def _append_views(path, head, element_data, node_data, binary: bool) -> None:
    """Append one field section per quantity (step 0, time 0), as gmsh
    writes a view, to the .msh file at ``path``: the numbers are the file's
    element and node numbers, values in float64 (binary: each entry a 32-bit
    number and its values; ASCII: 16 significant digits)."""
    if node_data:
        check_view_numbers(head.node_tags, "node")
    with open(path, "ab") as fh:
        for kind, data, numbers in (("ElementData", element_data, head.element_tags),
                                    ("NodeData", node_data, head.node_tags)):
            for name, arr in data.items():
                comps = arr.shape[1]
                fh.write(f'${kind}\n1\n"{name}"\n1\n0\n4\n0\n{comps}\n{len(numbers)}\n0\n'.encode())
                if binary:
                    rows = np.empty(len(numbers), dtype=[("number", "<i4"), ("values", "<f8", (comps,))])
                    rows["number"], rows["values"] = numbers, arr
                    fh.write(rows.tobytes())
                    fh.write(b"\n")
                else:
                    np.savetxt(fh, np.column_stack([numbers, arr.astype(np.float64)]),
                               fmt=["%d"] + ["%.16g"] * comps)
                fh.write(f"$End{kind}\n".encode())


def checked_field_data(head: HeadModel, element_data, node_data):
    ed = {k: _field(k, v, len(head.tets), "element data") for k, v in dict(element_data or {}).items()}
    nd = {k: _field(k, v, len(head.nodes), "node data") for k, v in dict(node_data or {}).items()}
    if set(ed) & set(nd):
        raise ValueError(f"view names {sorted(set(ed) & set(nd))} are given as element and node data")
    return ed, nd


def write_msh(path, head: HeadModel, element_data: Mapping | None = None, node_data: Mapping | None = None,
              binary: bool = False, units: str = "mm") -> None:
    """Write the head's tetrahedra and fields on them as a gmsh ``.msh`` file (format 4.1).

    element_data  name -> (n_tet,) or (n_tet, 3) values in the head's element order
    node_data     name -> (n_node,) or (n_node, 3) values in the head's node order
    binary        binary instead of ASCII
    units         length unit of the written coordinates: "mm", "cm" or "m"

    Nodes and tetrahedra keep the head's ``node_tags`` and ``element_tags``
    (the numbers of the file it was read from), tissues are physical volume
    groups with their names, and every field is one view, so gmsh shows each
    quantity on the original element numbers.  Element numbers (and node
    numbers, with node data) must be at most 2,147,483,647, as gmsh keeps
    them.  Memory follows the mesh's size, not its numbers.  The file
    appears complete or not at all.
    """
    path = os.fspath(path)
    if not isinstance(head, HeadModel):
        raise ValueError(f"head must be a HeadModel, got {type(head).__name__}")
    if not path.lower().endswith(".msh"):
        raise ValueError(f"{path}: the file name must end in .msh")
    scale = mm_per_unit(units)
    ed, nd = checked_field_data(head, element_data, node_data)
    if nd:
        check_view_numbers(head.node_tags, "node")
    # The partial name still ends in .msh, which is how gmsh picks the format.
    with replaced(path, ".partial.msh") as partial:
        with gmsh_model("coilfield_write", write_options(binary)) as gmsh:
            add_head(gmsh, head, scale)
            write_mesh(gmsh, partial)
        _append_views(partial, head, ed, nd, binary)


def write_fields_file(path, mesh_file, head, element_data, node_data, binary: bool) -> None:
    """A copy of ``mesh_file`` (the head's mesh, written before) with the
    fields appended (``_append_views``), under a partial name renamed into
    place at the end, so that ``path`` is complete or absent."""
    with replaced(path, ".partial.msh") as partial:
        shutil.copyfile(mesh_file, partial)
        _append_views(partial, head, element_data, node_data, binary)


def write_mesh(gmsh, path) -> None:
    """Write the current model's mesh to ``path``, refusing a file that gmsh
    (which reports no write error) left incomplete."""
    gmsh.write(path)
    check_written(path, 0, b"\n$EndElements\n")


def write_options(binary: bool) -> dict:
    return {"Mesh.MshFileVersion": 4.1, "Mesh.Binary": int(bool(binary))}
