"""The sanity checks of a mesh: a size that fits millimetres, no cracks, no
flat or repeated tetrahedra, elements that fit together into solids and
volumes that add up (``check_mesh``).  A mesh that fails them would give a
wrong field without any failure."""

from __future__ import annotations

import weakref

import numpy as np

from .. import _mesh_ext
from .._util.threads import helper_threads
from .geometry import enclosed_volume, unique_rows
from .topology import Labels, check_parts_apart, check_topology

__all__ = ["COINCIDENT_RTOL", "FLAT_RTOL", "MAX_EXTENT_MM", "MIN_EXTENT_MM", "VOLUME_RTOL", "check_extent",
           "check_geometry", "check_mesh", "mark_checked"]



# A head model is between these sizes (largest bounding-box side, mm): one
# smaller than MIN_EXTENT_MM is a model in metres taken for millimetres.
MIN_EXTENT_MM = 1.0
MAX_EXTENT_MM = 10_000.0
# Nodes closer than this fraction of the model's size are one point.
COINCIDENT_RTOL = 1e-9
# Largest relative difference between the element volumes and the volume
# the boundary encloses that rounding explains.
VOLUME_RTOL = 1e-8


def check_extent(nodes) -> float:
    """The size (largest bounding-box side, mm) of a model's nodes (n, 3) in
    millimetres; a ValueError when it does not fit a head in millimetres."""
    nodes = np.asarray(nodes)
    extent = float((nodes.max(axis=0) - nodes.min(axis=0)).max())
    if extent < MIN_EXTENT_MM:
        raise ValueError(
            f"the head model is {extent:.3g} mm across, too small for a head: coordinates in metres? Multiply "
            "them by 1000, or read the file with units='m' (--msh-units m)")
    if extent > MAX_EXTENT_MM:
        raise ValueError(
            f"the head model is {extent / 1000:.3g} m across, too large for a head: coordinates in millimetres "
            "scaled as metres? Read the file with units='mm' (--msh-units mm)")
    return extent


# Head models whose nodes and tetrahedra have passed check_mesh. A model's
# arrays are read-only, so what was checked stays true of it.
_CHECKED = weakref.WeakSet()


def check_geometry(head) -> None:
    """``check_mesh`` on a head model's nodes and tetrahedra; messages name
    them by file number (``node_tags``, ``element_tags``) unless those are
    the default 1..n, then by index (``tets[i]``).  A model that passed once
    (``read_msh``'s do) is not checked again."""
    if head not in _CHECKED:
        check_mesh(head.nodes, head.tets, Labels(_given(head.element_tags), _given(head.node_tags)))
        mark_checked(head)


def mark_checked(head):
    """Record that ``head``'s nodes and tetrahedra passed ``check_mesh`` (as a
    reader that checked them under the file's numbers does); returns it."""
    _CHECKED.add(head)
    return head


def _given(numbers):
    """File numbers, or None when they are the default 1..n."""
    return None if np.array_equal(numbers, np.arange(1, len(numbers) + 1)) else numbers


def check_mesh(nodes, tets, labels=None) -> int:
    """Refuse, with a ValueError naming the offending elements or nodes
    (``topology.Labels``) and where they are, a mesh that would give a
    wrong field without any failure; returns its number of parts:

    - a size that does not fit millimetres (a model in metres);
    - two nodes at one point: the mesh is cracked there, its two sides are
      not connected;
    - a flat tetrahedron;
    - the same tetrahedron twice: its stiffness would be counted twice;
    - tetrahedra that do not fit together (``topology.check_topology``): a
      face in three elements, a fold, a boundary that is open, touches
      itself or turns inside out, a node without a ball or half-ball of
      elements around it, as a wrong node number in an element leaves;
    - element volumes that do not add up to the volume the boundary
      encloses: inverted (folded) or overlapping elements;
    - separate parts that overlap (``topology.check_parts_apart``).
    """
    labels = labels or Labels()
    extent = check_extent(nodes)
    nodes, tets = np.ascontiguousarray(nodes, dtype=np.float64), np.ascontiguousarray(tets, dtype=np.int32)
    _check_coincident_nodes(nodes, COINCIDENT_RTOL * extent, labels)
    flat, volumes = _flat_tets_and_volumes(nodes, tets)
    if flat.size:
        raise ValueError(f"{labels.element(flat[0])} has zero volume (its nodes lie in one plane)")
    try:
        boundary = check_topology(nodes, tets, labels, volumes)
    except ValueError:
        _check_repeated_tets(tets, labels)   # the plainer message for what broke the topology
        raise
    elements = float(np.abs(volumes).sum())
    enclosed = enclosed_volume(nodes, boundary)
    if abs(elements - enclosed) > VOLUME_RTOL * elements:
        raise ValueError(
            f"the tetrahedra fill {elements:.6g} mm^3 but the mesh's boundary encloses {enclosed:.6g} mm^3: "
            "the mesh has inverted (folded) or overlapping elements")
    return check_parts_apart(nodes, tets, labels)


# A tetrahedron is flat when |6 V| <= FLAT_RTOL * L^3, L its longest edge.
FLAT_RTOL = 1e-12


def _check_repeated_tets(tets, labels) -> None:
    _, same, counts = unique_rows(np.sort(tets, axis=1))
    repeated = np.nonzero(counts[same] > 1)[0]
    if repeated.size:
        t, twin = repeated[same[repeated] == same[repeated[0]]][:2]
        raise ValueError(f"{labels.element(t)} and {labels.element(twin)} are the same tetrahedron "
                         f"{np.asarray(tets[t]).tolist()}")


def _flat_tets_and_volumes(nodes, tets):
    """Indices of the flat tetrahedra (FLAT_RTOL) and the signed volumes of
    all, in one native pass."""
    six_volumes = np.empty(len(tets))
    flat = _mesh_ext.flat_tets(nodes, tets, FLAT_RTOL, six_volumes, helper_threads())
    return flat, six_volumes / 6.0


def _check_coincident_nodes(nodes, radius: float, labels) -> None:
    pair = _mesh_ext.first_close_pair(nodes, radius, helper_threads())
    if pair is not None:
        i, j = pair
        raise ValueError(
            f"{labels.node(i)} and {labels.node(j)} are at the same point {nodes[i].tolist()}: the mesh is cracked "
            "there (its two sides do not share nodes)")
