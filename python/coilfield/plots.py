"""Pictures of a per-tetrahedron field, such as |E| in V/m, written as PNG files.

For one coil placement, or for a statistic over placements (the mean or the
standard deviation of |E|), ``plot_field`` writes two pictures:

- the section: the plane through the coil centre that holds the coil's axis
  into the head (its z axis) and its handle axis (y).  Every tetrahedron the
  plane cuts is drawn as the exact triangle or quadrilateral of the cut,
  coloured by its value; the lines where tissues meet are drawn thin and the
  coil centre is marked.  The handle axis runs to the right and depth below
  the coil centre downwards.
- the surface of the brain seen from the coil: the boundary faces of the
  brain's tetrahedra that are turned towards the coil, projected along the
  coil's z axis and painted back to front, each coloured by the value of the
  tetrahedron it bounds.  The handle axis runs to the right and the coil's x
  axis upwards, which is the view from the coil, not its mirror image; the
  section is the line x = 0 of this view, drawn dashed.

Both pictures share one colour scale from 0 to ``vmax``.  By default vmax is
the 99.9th volume percentile of the values over the whole model
(``robust_max``): the largest values sit in a few small elements (near the
coil, at sharp edges of tissues), and a scale reaching up to them would draw
the rest of the head in the lowest colours.  Values above vmax take the top
colour and the colour bar then ends in an arrow.  Pass one vmax to every
placement to make their pictures comparable.

matplotlib is used through ``Figure`` and its Agg canvas only, never through
pyplot, so the caller's matplotlib state (backend, open figures) is left alone.
"""

from __future__ import annotations

from typing import NamedTuple

import numpy as np
from matplotlib.backends.backend_agg import FigureCanvasAgg
from matplotlib.collections import LineCollection, PolyCollection
from matplotlib.colors import Normalize
from matplotlib.figure import Figure

from ._files import replaced
from ._validate import finite_scalar
from .coils import rigid_transform
from .head import TET_FACES, HeadModel, _describe, _folded, boundary_faces, tissue_of, unique_rows
from .results import weighted_percentiles

__all__ = [
    "BRAIN_TISSUES",
    "FIGSIZE_IN",
    "DPI",
    "ROBUST_QUANTILE",
    "Section",
    "FieldPictures",
    "plot_field",
    "robust_max",
    "section_polygons",
    "section_boundaries",
    "turned_towards",
    "surface_tags",
    "plot_target_angles",
    "plot_target_map",
]

# Tissues that make up the brain; the surface picture shows their union.
BRAIN_TISSUES = ("brain", "grey matter", "white matter")
# Size of every picture: 960 x 780 pixels.
FIGSIZE_IN = (6.4, 5.2)
DPI = 150
ROBUST_QUANTILE = 0.999
CMAP = "viridis"


def _polygon_tables():
    """The tetrahedron edges the plane crosses and the faces the polygon's
    edges lie on, for k = 1, 2, 3 vertices on the positive side.

    Vertices are numbered positive side first.  The crossed edges, in the
    order that walks around the polygon (a triangle repeats its last point):
    k = 1: the edges from vertex 0; k = 3: the edges to vertex 3;
    k = 2: 0-2, 0-3, 1-3, 1-2, where consecutive edges share a vertex.
    Polygon edge i joins the points on crossed edges i and i + 1; it lies on
    the tetrahedron's face without the vertex neither of them touches (-1 for
    the degenerate edge of a triangle).
    """
    crossed = np.array([
        [[0, 0]] * 4,                              # k = 0: not cut
        [[0, 1], [0, 2], [0, 3], [0, 3]],
        [[0, 2], [0, 3], [1, 3], [1, 2]],
        [[0, 3], [1, 3], [2, 3], [2, 3]],
    ])
    missing = np.full((4, 4), -1)
    for k in (1, 2, 3):
        for i in range(4):
            touched = set(crossed[k, i]) | set(crossed[k, (i + 1) % 4])
            if len(touched) == 3:
                missing[k, i] = 6 - sum(touched)
    return crossed, missing


_CROSSED, _MISSING = _polygon_tables()
# The tetrahedron's face without vertex i.
_FACE_WITHOUT = TET_FACES[:, :3]


class Section(NamedTuple):
    """The cut of a plane through a tetrahedral mesh.

    polygons    (k, 4, 3) vertices in mm; a triangle repeats its third vertex
    tets        (k,) index of the tetrahedron each polygon lies in
    edge_faces  (k, 4, 3) sorted node indices of the tetrahedron's face that
                polygon edge i (vertex i to vertex i + 1 mod 4) lies on; -1
                for the degenerate edge of a triangle
    """

    polygons: np.ndarray
    tets: np.ndarray
    edge_faces: np.ndarray


def section_polygons(nodes, tets, origin, normal) -> Section:
    """Cut every tetrahedron with the plane through ``origin`` normal to ``normal``.

    A node is on the positive side when (x - origin) . normal > 0, otherwise
    on the negative side; a tetrahedron with nodes on both sides is cut in a
    triangle (one node alone on its side) or a quadrilateral (two and two).
    The point on a crossed edge from a to b is (d_b x_a - d_a x_b) / (d_b - d_a),
    d the signed distances, where d_a and d_b differ in sign or one is 0.
    """
    nodes = np.asarray(nodes, dtype=np.float64)
    tets = np.asarray(tets)
    normal = np.asarray(normal, dtype=np.float64) / np.linalg.norm(normal)
    dist = (nodes - np.asarray(origin, dtype=np.float64)) @ normal
    positive = dist[tets] > 0
    k = positive.sum(axis=1)
    cut = np.nonzero((k > 0) & (k < 4))[0]
    k = k[cut]
    order = np.argsort(~positive[cut], axis=1, kind="stable")      # positive side first
    corners = np.take_along_axis(tets[cut], order, axis=1)         # (c, 4) node indices
    ends = np.take_along_axis(corners[:, None, :], _CROSSED[k].reshape(-1, 8)[:, None, :], axis=2)
    a, b = ends.reshape(-1, 4, 2).transpose(2, 0, 1)               # (c, 4) each
    da, db = dist[a][..., None], dist[b][..., None]
    polygons = (db * nodes[a] - da * nodes[b]) / (db - da)
    missing = _MISSING[k]                                          # (c, 4)
    edge_faces = np.sort(np.take_along_axis(corners[:, None, :], _FACE_WITHOUT[missing], axis=2), axis=2)
    edge_faces[missing < 0] = -1
    return Section(polygons, cut, edge_faces)


def section_boundaries(section: Section, tags) -> np.ndarray:
    """Segments (s, 2, 3) of the section's polygon edges where two tissues meet
    or the mesh ends: each lies on a face between tetrahedra of different tags
    or on a face of one tetrahedron only.  Each segment is given once."""
    valid = section.edge_faces[..., 0].ravel() >= 0
    faces = section.edge_faces.reshape(-1, 3)[valid]
    tag = np.repeat(np.asarray(tags)[section.tets], 4)[valid]
    _, group, count = unique_rows(faces)
    low = np.full(count.size, np.iinfo(np.int64).max)
    high = np.full(count.size, np.iinfo(np.int64).min)
    np.minimum.at(low, group, tag)
    np.maximum.at(high, group, tag)
    _, first = np.unique(group, return_index=True)                 # one edge per face
    first = first[(count == 1) | (low != high)]
    start = section.polygons.reshape(-1, 3)
    end = np.roll(section.polygons, -1, axis=1).reshape(-1, 3)
    edge = np.nonzero(valid)[0][first]
    return np.stack([start[edge], end[edge]], axis=1)


def turned_towards(nodes, faces, view_direction) -> np.ndarray:
    """Which of the triangles ``faces`` (k, 3), oriented by the right-hand
    rule, a viewer who looks along ``view_direction`` sees from the front:
    their normal points against it.  (k,) bool."""
    p0, p1, p2 = (np.asarray(nodes, dtype=np.float64)[np.asarray(faces)[:, i]] for i in range(3))
    return np.cross(p1 - p0, p2 - p0) @ np.asarray(view_direction, dtype=np.float64) < 0


def surface_tags(head: HeadModel, tissue=None) -> list:
    """Tissue tags whose union the surface picture shows.

    tissue  None: every tissue named as part of the brain (``BRAIN_TISSUES``:
            brain, grey and white matter and their synonyms), or, if none
            is, the smallest tag (the innermost shell of a sphere model);
            otherwise a tag (int), a tissue name or a sequence of them
    """
    present = [int(t) for t in np.unique(head.tags)]
    names = head.names
    if tissue is None:
        brain = [t for t in present if tissue_of(names.get(t)) in BRAIN_TISSUES]
        return brain or present[:1]
    keys = [tissue] if np.ndim(tissue) == 0 else list(tissue)
    tags = set()
    for key in keys:
        if isinstance(key, (int, np.integer)) and not isinstance(key, bool):
            found = [int(key)] if int(key) in present else []
        elif isinstance(key, str):
            same = tissue_of(key)
            found = [t for t in present if t in names and (
                _folded(names[t]) == _folded(key) or (same is not None and tissue_of(names[t]) == same))]
        else:
            raise ValueError(f"tissue {key!r} is neither a tag (int) nor a tissue name (str)")
        if not found:
            raise ValueError(f"tissue {key!r} is not in the model; its tissues are {_describe(present, names)}")
        tags.update(found)
    return sorted(tags)


def robust_max(head: HeadModel, values, quantile: float = ROBUST_QUANTILE) -> float:
    """The colour scale's default upper limit: the value below which
    ``quantile`` of the model's volume lies (volume-weighted percentile);
    the largest value if that is 0, and 1 for a field that is 0 everywhere."""
    values = _per_tet(head, values)
    vmax = float(weighted_percentiles(values, head.volumes(), (quantile,))[0])
    return vmax if vmax > 0 else (float(values.max()) or 1.0)


class FieldPictures:
    """Draws pictures of fields on one head model; the brain's boundary
    faces, which depend only on the model, are found once."""

    def __init__(self, head: HeadModel, tissue=None):
        if not isinstance(head, HeadModel):
            raise ValueError(f"head must be a HeadModel, got {type(head).__name__}")
        self.head = head
        self.surface_tags = surface_tags(head, tissue)
        selected = np.nonzero(np.isin(head.tags, self.surface_tags))[0]
        self._faces, owner = boundary_faces(head.tets[selected], head.nodes, return_owner=True)
        self._face_tets = selected[owner]
        parts = [head.tissue_name(t) for t in self.surface_tags]
        brain = len(parts) > 1 and all(tissue_of(n) in BRAIN_TISSUES for n in parts)
        self.surface_name = "brain" if brain else " + ".join(parts)

    def write(self, values, transform, section_png, surface_png, *, title: str = "|E|",
              label: str = "|E| (V/m)", vmax: float | None = None) -> float:
        """Write the section and the surface picture of ``values`` (one per
        tetrahedron) for the coil placement ``transform`` (4x4, mm).

        title  what the values are, e.g. "|E|", "mean |E| over 100 placements"
        label  the colour bar's label, with the unit
        vmax   upper limit of the colour scale; None takes ``robust_max``

        Returns the vmax used, to pass on to later placements.
        """
        values = _per_tet(self.head, values)
        T = rigid_transform(transform)
        if vmax is None:
            vmax = robust_max(self.head, values)
        elif not finite_scalar("vmax", vmax) > 0:
            raise ValueError(f"vmax must be > 0, got {vmax!r}")
        norm = Normalize(0.0, float(vmax))
        self._section(values, T, section_png, title=title, label=label, norm=norm)
        self._surface(values, T, surface_png, title=title, label=label, norm=norm)
        return float(vmax)

    def _section(self, values, T, path, *, title, label, norm):
        head = self.head
        origin, x, y, z = T[:3, 3], T[:3, 0], T[:3, 1], T[:3, 2]
        cut = section_polygons(head.nodes, head.tets, origin, x)
        if cut.tets.size == 0:
            raise ValueError("the plane through the coil centre and its z and y axes misses the head model")
        to_plane = np.column_stack([y, z])                                  # handle right, depth down
        polygons = PolyCollection((cut.polygons - origin) @ to_plane, array=values[cut.tets], cmap=CMAP,
                                  norm=norm, linewidths=0, antialiased=False)
        lines = LineCollection((section_boundaries(cut, head.tags) - origin) @ to_plane, colors="w",
                               linewidths=0.6)
        fig, ax = _figure(f"{title}: section through the coil centre")
        ax.add_collection(polygons)
        ax.add_collection(lines)
        ax.plot(0, 0, "+", color="tab:red", markersize=12, markeredgewidth=2)
        ax.autoscale_view()
        ax.invert_yaxis()
        ax.set_xlabel("along the handle, coil y (mm)")
        ax.set_ylabel("depth below the coil centre, coil z (mm)")
        _save(fig, ax, polygons, label, values, path)

    def _surface(self, values, T, path, *, title, label, norm):
        nodes = self.head.nodes
        origin, x, y, z = T[:3, 3], T[:3, 0], T[:3, 1], T[:3, 2]
        towards = turned_towards(nodes, self._faces, z)
        corners, tets = nodes[self._faces[towards]] - origin, self._face_tets[towards]       # (k, 3, 3)
        far_first = np.argsort(-(corners @ z).sum(axis=1), kind="stable")
        corners, tets = corners[far_first], tets[far_first]
        faces = PolyCollection(corners @ np.column_stack([y, x]), array=values[tets],
                               cmap=CMAP, norm=norm, edgecolors="face", linewidths=0.2)
        fig, ax = _figure(f"{title}: {self.surface_name} surface seen from the coil")
        ax.add_collection(faces)
        ax.axhline(0, color="w", linestyle="--", linewidth=0.8)
        ax.plot(0, 0, "+", color="tab:red", markersize=12, markeredgewidth=2)
        ax.autoscale_view()
        ax.set_xlabel("along the handle, coil y (mm)")
        ax.set_ylabel("coil x (mm)")
        _save(fig, ax, faces, label, values, path)


def plot_field(head: HeadModel, values, transform, section_png, surface_png, *, title: str = "|E|",
               label: str = "|E| (V/m)", vmax: float | None = None, tissue=None) -> float:
    """Write the section and the surface picture of a per-tetrahedron field
    for one placement; see ``FieldPictures.write`` and ``surface_tags``.
    Returns the upper limit of the colour scale it used."""
    return FieldPictures(head, tissue).write(values, transform, section_png, surface_png,
                                             title=title, label=label, vmax=vmax)


def _per_tet(head: HeadModel, values) -> np.ndarray:
    v = np.asarray(values, dtype=np.float64)
    if v.shape != (head.tets.shape[0],):
        raise ValueError(f"values must have one entry per tetrahedron ({head.tets.shape[0]},), got {v.shape}")
    if not np.all(np.isfinite(v)):
        raise ValueError("values contains non-finite entries")
    return v


def _figure(title: str):
    fig = Figure(figsize=FIGSIZE_IN, dpi=DPI)
    fig.subplots_adjust(left=0.11, right=0.97, bottom=0.1, top=0.93)
    FigureCanvasAgg(fig)
    ax = fig.add_subplot()
    ax.set_title(title)
    ax.set_aspect("equal")
    ax.set_facecolor("0.92")
    return fig, ax


def _save(fig: Figure, ax, mappable, label: str, values, path) -> None:
    """Add the colour bar and write the PNG under a partial name renamed
    into place, so that ``path`` is complete or absent."""
    extend = "max" if values.max() > mappable.norm.vmax else "neither"
    fig.colorbar(mappable, ax=ax, label=label, extend=extend)
    with replaced(path) as partial:
        fig.savefig(partial, format="png")


def plot_target_map(offsets_mm, values, best, path, *, title: str, label: str) -> None:
    """The objective of a targeting search over its scalp grid at one handle
    angle: ``values`` (n,) at the grid points ``offsets_mm`` (n, 2), in the
    tangent plane at the scalp point above the target; ``best`` (2,) is
    marked."""
    offsets = np.asarray(offsets_mm, dtype=np.float64)
    values = np.asarray(values, dtype=np.float64)
    fig, ax = _figure(title)
    ax.set_xlabel("along the coil's x axis at angle 0 (mm)")
    ax.set_ylabel("along the handle at angle 0 (mm)")
    mappable = ax.scatter(offsets[:, 0], offsets[:, 1], c=values, s=90, marker="s", cmap=CMAP)
    ax.plot(*best, marker="+", color="red", markersize=16, markeredgewidth=2)
    _save(fig, ax, mappable, label, values, path)


def plot_target_angles(angles_deg, values, best_angle, path, *, title: str, label: str) -> None:
    """The objective of a targeting search against the handle angle at one
    scalp point, the best angle marked."""
    fig = Figure(figsize=FIGSIZE_IN, dpi=DPI)
    fig.subplots_adjust(left=0.13, right=0.97, bottom=0.1, top=0.93)
    FigureCanvasAgg(fig)
    ax = fig.add_subplot()
    ax.set_title(title)
    ax.plot(angles_deg, values, marker="o", markersize=3)
    ax.axvline(best_angle, color="red", linestyle="--", linewidth=1)
    ax.set_xlabel("handle angle about the scalp normal (deg)")
    ax.set_ylabel(label)
    ax.grid(True, color="0.85")
    with replaced(path) as partial:
        fig.savefig(partial, format="png")
