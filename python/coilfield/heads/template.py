"""A realistic example head: four tissues on a real template anatomy.

The anatomy is the fsaverage template subject as MNE-Python ships it inside
its own wheel (``pip install coilfield[examples]``): the scalp surface
(``mne/data/fsaverage/fsaverage-head.fif``, 2,033 nodes), the inner skull
surface of its boundary-element model (``fsaverage-inner_skull-bem.fif``,
10,242 nodes), and the 10-05 electrode positions fitted to that scalp
(``mne/channels/data/montages/fsaverage_1005.tsv``).  Coordinates are the
template's MRI frame in millimetres: +x right, +y anterior, +z superior.

Four surfaces are derived from the two, outermost first:

- scalp: the scalp surface as it is;
- skull (the outer skull): the inner skull moved out along its normals by
  ``SKULL_MM``, but never closer to the scalp than ``MIN_SCALP_MM``
  (where the scalp is thin, e.g. over the temporal bone, the skull is
  thinner too);
- csf (the inner skull): the inner skull surface as it is;
- brain: the inner skull moved in by ``CSF_MM``.

The template's inner skull cuts through itself at about 90 pairs of
triangles along the floor of both middle cranial fossae (the temporal
bases), where its triangles are crumpled; as it stands it cannot bound a
volume mesh.  ``untangle`` repairs this and any crossing the offsets
create: the nodes of every crossing triangle and two rings of nodes around
them are moved to the mean of their neighbours (ten steps of Laplacian
smoothing), and the surface is checked again, until nothing crosses.  One
round does it: 255 nodes of the inner skull move, by 3.3 mm at most, and
893 nodes of the outer skull, whose offset folds where the inner skull is
most concave, by 4.3 mm at most; the rest of each surface is untouched.

The normals used for the offsets are the area-weighted node normals,
averaged over the neighbours five times, so that they turn smoothly
through the folds of the base of the skull.
"""

from __future__ import annotations

import functools
import importlib.util
import os
from dataclasses import dataclass

import numpy as np
from scipy.sparse import coo_matrix

from ..io.montage import Montage, read_montage
from ..model.head import HeadModel
from .surfaces import Surface, head_from_surfaces, self_crossings

__all__ = ["template_surfaces", "template_head", "template_montage", "untangle", "TEMPLATE_NAME",
           "DEFAULT_SIZE_MM", "SKULL_MM", "MIN_SCALP_MM", "CSF_MM"]

TEMPLATE_NAME = "fsaverage template head (MNE-Python)"
# Edge length of the example's mesh: coarse enough for a demo that takes
# seconds, fine enough to resolve the 3 mm CSF layer.
DEFAULT_SIZE_MM = 8.0
# Skull and CSF thicknesses of the derived layers (mm), and the thinnest scalp left.
SKULL_MM = 6.0
MIN_SCALP_MM = 3.0
CSF_MM = 3.0
# Laplacian steps per round of untangling, rings of neighbours moved, rounds at most.
_SMOOTH_STEPS = 10
_RINGS = 2
_MAX_ROUNDS = 40
_NORMAL_SMOOTHING = 5


@dataclass(frozen=True)
class Untangled:
    """What ``untangle`` did: rounds of smoothing, nodes moved, and the
    largest distance a node moved (mm)."""

    rounds: int
    moved: int
    max_shift_mm: float


def _mne_root() -> str:
    spec = importlib.util.find_spec("mne")
    if spec is None or spec.origin is None:
        raise ValueError("the template head needs MNE-Python, which ships the template anatomy: "
                         "pip install 'coilfield[examples]' (or pip install mne)")
    return os.path.dirname(spec.origin)


def _read_fif_surface(name: str, path: str) -> Surface:
    from mne import read_bem_surfaces

    (surf,) = read_bem_surfaces(path, verbose=False)
    return Surface(name=name, nodes=np.asarray(surf["rr"]) * 1000.0, triangles=surf["tris"], source=path)


def template_montage() -> Montage:
    """The 10-05 electrode positions on the template scalp (mm, the head's frame)."""
    return read_montage(os.path.join(_mne_root(), "channels", "data", "montages", "fsaverage_1005.tsv"), units="m")


def template_surfaces(report: dict | None = None) -> list:
    """The four surfaces of the example head (scalp, skull, csf, brain),
    derived as the module describes; ``report``, if given, receives what
    ``untangle`` did per surface.  The derivation runs once per process."""
    surfaces, untangled = _derived_surfaces()
    if report is not None:
        report.update(untangled)
    return list(surfaces)


@functools.lru_cache(maxsize=1)
def _derived_surfaces():
    folder = os.path.join(_mne_root(), "data", "fsaverage")
    scalp = _read_fif_surface("scalp", os.path.join(folder, "fsaverage-head.fif"))
    inner = _read_fif_surface("csf", os.path.join(folder, "fsaverage-inner_skull-bem.fif"))
    report = {}
    inner, report["csf"] = untangle(inner)
    normals = node_normals(inner)

    skull_mm = np.minimum(SKULL_MM, distance_to(scalp, inner.nodes, SKULL_MM + MIN_SCALP_MM) - MIN_SCALP_MM)
    skull, report["skull"] = untangle(Surface("skull", inner.nodes + skull_mm[:, None] * normals,
                                              inner.triangles, source="inner skull moved out"))
    brain, report["brain"] = untangle(Surface("brain", inner.nodes - CSF_MM * normals, inner.triangles,
                                              source=f"inner skull moved in by {CSF_MM:g} mm"))
    return (scalp, skull, inner, brain), report


def template_head(size: float = DEFAULT_SIZE_MM, inner_size: float | None = None, conductivity=None,
                  surfaces=None) -> HeadModel:
    """The four-tissue example head (scalp, skull, csf, brain) meshed at
    ``size`` mm (finer, ``inner_size``, near the brain), conductivities
    from the tissue names unless ``conductivity`` overrides them;
    ``surfaces`` reuses the result of ``template_surfaces``."""
    return head_from_surfaces(template_surfaces() if surfaces is None else surfaces, size=size,
                              inner_size=inner_size, conductivity=conductivity)


def distance_to(s: Surface, points, within: float) -> np.ndarray:
    """Distance (mm) of every point (n, 3) from the surface ``s``, exact
    where it is below ``within``; elsewhere at least ``within``.

    The nearest node of ``s`` lies at most one edge length L farther than
    the nearest point of ``s``, so points whose nearest node is more than
    within + L away need no exact search."""
    from scipy.spatial import cKDTree

    from ..solve.placement import Scalp

    c = s.corners()
    longest = float(np.linalg.norm(c - np.roll(c, 1, axis=1), axis=2).max())
    nearest_node, _ = cKDTree(s.nodes).query(points)
    out = np.maximum(nearest_node - longest, within)
    near = np.flatnonzero(nearest_node - longest < within)
    # The exact search compares each point with the triangles near any of
    # the points it is given: give it the points a 20 mm cube at a time.
    scalp = Scalp.from_surface(s.nodes, s.triangles)
    _, cube = np.unique(np.floor(points[near] / 20.0), axis=0, return_inverse=True)
    for k in range(cube.max() + 1):
        rows = near[cube.ravel() == k]
        out[rows] = np.abs(scalp.clearance(points[rows]))
    return out


def _adjacency(s: Surface):
    e = s.triangles[:, [0, 1, 1, 2, 2, 0]].reshape(-1, 2)
    n = len(s.nodes)
    a = coo_matrix((np.ones(len(e)), (e[:, 0], e[:, 1])), shape=(n, n)).tocsr()
    a = ((a + a.T) > 0).astype(np.float64)
    return a, np.asarray(a.sum(axis=1)).ravel()


def node_normals(s: Surface) -> np.ndarray:
    """Unit outward normals (n, 3) at the nodes: area-weighted triangle
    normals, averaged over the neighbours ``_NORMAL_SMOOTHING`` times."""
    c = s.corners()
    face = np.cross(c[:, 1] - c[:, 0], c[:, 2] - c[:, 0])  # length = twice the area
    normals = np.zeros_like(s.nodes)
    for k in range(3):
        np.add.at(normals, s.triangles[:, k], face)
    adjacency, degree = _adjacency(s)
    for _ in range(_NORMAL_SMOOTHING):
        normals /= np.linalg.norm(normals, axis=1)[:, None]
        normals = normals + adjacency @ normals / degree[:, None]
    return normals / np.linalg.norm(normals, axis=1)[:, None]


def untangle(s: Surface) -> tuple:
    """The surface with every self-crossing smoothed away (see the module's
    description) and an ``Untangled`` record of what it took."""
    adjacency, degree = _adjacency(s)
    nodes = s.nodes.copy()
    moved = np.zeros(len(nodes), dtype=bool)
    for rounds in range(_MAX_ROUNDS + 1):
        bad = self_crossings(Surface(s.name, nodes, s.triangles))
        if not len(bad):
            shift = float(np.linalg.norm(nodes - s.nodes, axis=1).max())
            return (Surface(s.name, nodes, s.triangles, s.source),
                    Untangled(rounds=rounds, moved=int(moved.sum()), max_shift_mm=shift))
        region = np.zeros(len(nodes), dtype=bool)
        region[s.triangles[bad].ravel()] = True
        for _ in range(_RINGS):
            region |= adjacency @ region > 0
        for _ in range(_SMOOTH_STEPS):
            nodes[region] = (adjacency @ nodes)[region] / degree[region, None]
        moved |= region
    raise ValueError(f"{s.label} still crosses itself after {_MAX_ROUNDS} rounds of smoothing")
