"""Pictures of a per-tetrahedron field, such as |E| in V/m, and of a placed
coil, written as PNG files.

For one coil placement, or for a statistic over placements (the mean or the
standard deviation of |E|), ``FieldPictures`` writes two pictures:

- the section: the plane through the coil centre that holds the coil's axis
  into the head (its z axis) and its handle axis (y).  Every tetrahedron the
  plane cuts is drawn as the exact triangle or quadrilateral of the cut,
  coloured by its value; the lines where tissues meet are drawn thin, the
  coil centre is marked and the coil (the extent of its dipoles) and its
  handle are drawn above the head.  The handle axis runs to the right and
  depth below the coil centre downwards.
- the surface of the brain seen from the coil: the boundary faces of the
  brain's tetrahedra that are turned towards the coil, projected along the
  coil's z axis and painted back to front, each coloured by the value of the
  tetrahedron it bounds.  The handle axis runs to the right and the coil's x
  axis upwards, which is the view from the coil, not its mirror image; the
  outline of the coil's dipoles and the handle are drawn over it, and the
  section is the line x = 0 of this view, drawn dashed.

A statistic over many placements is seen from their mean position
(``overview_frame``), its surface picture marking every coil centre.  Every
picture's title names what it shows and the point it is seen from (the
coil centre in head coordinates), and the letters at its edges give the
head's directions there (R/L, A/P, S/I for +x/-x, +y/-y, +z/-z of the
head's frame: right, anterior, superior in RAS coordinates; an oblique
edge gets the letters of the one or two axes it leans towards most, the
nearest first, see ``direction_letters``).

Both pictures share one colour scale, ``clim`` (lo, hi).  By default it is
0 to ``robust_max``: the largest over the brain's tissues (the tissues the
surface picture shows) of the 99.9th volume percentile of the values.  The
largest values sit in a few small elements (near the coil, at sharp edges
of tissues), and the scalp next to the coil always holds the largest |E|
of the head; a scale reaching up to them would draw the brain in the lowest
colours.  Values beyond the scale take the end colours and the colour bar
then ends in an arrow; its end ticks are the limits.  Pass one ``clim`` to
every placement to make their pictures comparable.  Values may be a masked
array: masked tetrahedra (a tissue the results store does not keep) are
drawn grey.

``CoilPictures`` draws a placed coil over the head, for checking a
placement: its dipoles over the scalp seen from the side of the head the
coil is on, and the section across the coil's wings, which shows how far
they stay off the scalp.

Every PNG carries its title, and a field picture its colour limits, as
text entries ("Title", "Colour limits": "lo hi") that image tools show.
matplotlib is used through ``Figure`` and its Agg canvas only, never
through pyplot, so the caller's matplotlib state (backend, open figures) is
left alone.
"""

from __future__ import annotations

import math
from typing import NamedTuple

import numpy as np
from matplotlib import colormaps
from matplotlib.backends.backend_agg import FigureCanvasAgg
from matplotlib.collections import LineCollection, PolyCollection
from matplotlib.colors import Normalize
from matplotlib.figure import Figure
from matplotlib.patches import Polygon, Rectangle
from matplotlib.patheffects import withStroke
from matplotlib.ticker import MaxNLocator
from scipy.spatial import ConvexHull

from .._util.checks import finite_scalar
from .._util.files import replaced
from ..io.results import weighted_percentiles
from ..model.coils import Coil, rigid_transform
from ..model.geometry import TET_FACES, boundary_faces, unique_rows
from ..model.head import HeadModel
from ..model.tissues import BRAIN_TISSUES, region_tags, tissue_of

__all__ = [
    "FIGSIZE_IN",
    "COIL_FIGSIZE_IN",
    "DPI",
    "ROBUST_QUANTILE",
    "CoilPictures",
    "Drawn",
    "FieldPictures",
    "Section",
    "direction_letters",
    "overview_frame",
    "plot_coil",
    "plot_field",
    "robust_max",
    "section_polygons",
    "section_boundaries",
    "turned_towards",
    "plot_target_angles",
    "plot_target_map",
]

# Size of a field picture: 960 x 780 pixels; of a coil picture: 1200 x 600.
FIGSIZE_IN = (6.4, 5.2)
COIL_FIGSIZE_IN = (8.0, 4.0)
DPI = 150
ROBUST_QUANTILE = 0.999
# Masked values (no value) are drawn in light grey.
CMAP = colormaps["viridis"].with_extremes(bad="0.7")
# An edge of a picture gets the letter of each head axis its direction
# leans towards by more than 22.5 degrees (its component is at least this).
ORIENTATION_MIN = math.sin(math.radians(22.5))
# The head's directions: +x right, +y anterior, +z superior (RAS).
_LETTERS = (("R", "L"), ("A", "P"), ("S", "I"))
# Length of the handle stub drawn from the coil's edge, mm.
HANDLE_MM = 30.0
# Lines drawn over a field: white with a black rim, visible on every colour.
_OVER_FIELD = {"color": "w", "path_effects": [withStroke(linewidth=2.6, foreground="k")]}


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


def robust_max(head: HeadModel, values, quantile: float = ROBUST_QUANTILE, tissue=None) -> float:
    """The colour scale's default upper limit: the largest, over the tissues
    of ``region_tags(head, tissue)`` (the brain's by default), of the value
    below which ``quantile`` of the tissue's volume lies (its volume-weighted
    percentile, as the summaries of a run give it); the largest value if
    that is 0, and 1 for a field that is 0 everywhere.  Masked values are
    left out."""
    return _robust_max(_tissue_parts(head, region_tags(head, tissue)), _per_tet(head, values), quantile)


def _tissue_parts(head: HeadModel, tags) -> list:
    """Per tag, its tetrahedra and their volumes."""
    volumes = head.volumes()
    return [(idx, volumes[idx]) for idx in (np.flatnonzero(head.tags == t) for t in tags)]


def _robust_max(parts, values, quantile: float) -> float:
    data, masked = np.ma.getdata(values), np.ma.getmaskarray(values)
    top = 0.0
    for idx, volumes in parts:
        keep = ~masked[idx]
        if keep.any():
            top = max(top, float(weighted_percentiles(data[idx][keep], volumes[keep], (quantile,))[0]))
    if top > 0:
        return top
    largest = float(data[~masked].max(initial=0.0))
    return largest if largest > 0 else 1.0


def direction_letters(direction) -> str:
    """The head's directions a direction leans towards, as letters: R/L, A/P,
    S/I for +x/-x, +y/-y, +z/-z; the one or two axes with the largest
    components, each if its component is at least ``ORIENTATION_MIN`` of
    the unit vector, the largest first ("A" for anterior, "AS" for
    anterior and upwards, anterior the more)."""
    d = np.asarray(direction, dtype=np.float64)
    d = d / np.linalg.norm(d)
    order = np.argsort(-np.abs(d), kind="stable")[:2]
    return "".join(_LETTERS[i][int(d[i] < 0)] for i in order if abs(d[i]) >= ORIENTATION_MIN)


def overview_frame(transforms) -> np.ndarray:
    """The frame (4x4) a field over many placements is seen from: at the mean
    of their coil centres, looking along the mean of their coil axes (from
    above, along -z of the head, when the axes cancel out: placements all
    round the head), with the head's anterior direction (superior, when
    looking along it) as its x axis, which points up in the surface picture.
    The section through it is then coronal for a view from above."""
    T = np.stack([rigid_transform(t) for t in np.reshape(transforms, (-1, 4, 4))])
    z = T[:, :3, 2].mean(axis=0)
    z = z / np.linalg.norm(z) if np.linalg.norm(z) >= 0.5 else np.array([0.0, 0.0, -1.0])
    x = np.array([0.0, 1.0, 0.0])
    if abs(x @ z) > math.cos(math.radians(30)):
        x = np.array([0.0, 0.0, 1.0])
    x = x - (x @ z) * z
    x /= np.linalg.norm(x)
    frame = np.eye(4)
    frame[:3, :3] = np.column_stack([x, np.cross(z, x), z])
    frame[:3, 3] = T[:, :3, 3].mean(axis=0)
    return frame


class Drawn(NamedTuple):
    """What a picture method drew: ``clim`` (lo, hi) the colour scale (None
    for a coil picture) and, per picture or panel, its ``titles`` and its
    ``orientation``, the head's directions at its edges ("right", "left",
    "top", "bottom" -> letters as ``direction_letters`` gives them)."""

    clim: tuple | None
    titles: dict
    orientation: dict


class _View(NamedTuple):
    T: np.ndarray            # the frame the pictures are drawn in
    centre: str              # what its origin is, for the titles
    coil: Coil | None        # the coil whose dipoles are outlined
    handle: bool             # draw the handle along +y
    marks: np.ndarray | None  # points (k, 3) marked on the surface


class FieldPictures:
    """Draws pictures of fields on one head model; the brain's boundary
    faces and its tissues' volumes, which depend only on the model, are
    found once."""

    def __init__(self, head: HeadModel, tissue=None):
        if not isinstance(head, HeadModel):
            raise ValueError(f"head must be a HeadModel, got {type(head).__name__}")
        self.head = head
        self.surface_tags = region_tags(head, tissue)
        selected = np.nonzero(np.isin(head.tags, self.surface_tags))[0]
        self._faces, owner = boundary_faces(head.tets[selected], head.nodes, return_owner=True)
        self._face_tets = selected[owner]
        self._parts = _tissue_parts(head, self.surface_tags)
        parts = [head.tissue_name(t) for t in self.surface_tags]
        brain = len(parts) > 1 and all(tissue_of(n) in BRAIN_TISSUES for n in parts)
        self.surface_name = "brain" if brain else " + ".join(parts)

    def robust_max(self, values, quantile: float = ROBUST_QUANTILE) -> float:
        """``robust_max`` over this picture's surface tissues."""
        return _robust_max(self._parts, _per_tet(self.head, values), quantile)

    def write(self, values, transform, section_png, surface_png, *, title: str = "|E|",
              label: str = "|E| (V/m)", clim=None, coil: Coil | None = None) -> Drawn:
        """Write the section and the surface picture of ``values`` (one per
        tetrahedron; masked ones drawn grey) for the coil placement
        ``transform`` (4x4, mm).

        title  what the values are, e.g. "|E|, placement 12"; the view and the
               coil centre are added below it
        label  the colour bar's label, with the unit
        clim   (lo, hi) the colour scale; None takes 0 to ``robust_max``
        coil   the ``Coil`` placed, whose dipoles' outline is drawn

        Returns what was drawn; pass its ``clim`` on to later placements.
        """
        view = _View(rigid_transform(transform), "the coil centre", coil, True, None)
        return self._write(values, view, section_png, surface_png, title, label, clim)

    def write_overview(self, values, transforms, section_png, surface_png, *, title: str,
                       label: str = "|E| (V/m)", clim=None) -> Drawn:
        """Write the two pictures of a field over the placements
        ``transforms`` (k, 4, 4), such as the mean of their |E|: seen from
        their mean position (``overview_frame``), every coil centre marked
        on the surface.  Otherwise as ``write``."""
        transforms = np.reshape(np.asarray(transforms, dtype=np.float64), (-1, 4, 4))
        view = _View(overview_frame(transforms), "the mean coil centre", None, False, transforms[:, :3, 3])
        return self._write(values, view, section_png, surface_png, title, label, clim)

    def _write(self, values, view: _View, section_png, surface_png, title, label, clim) -> Drawn:
        values = _per_tet(self.head, values)
        clim = (0.0, _robust_max(self._parts, values, ROBUST_QUANTILE)) if clim is None else _checked_clim(clim)
        norm = Normalize(*clim)
        where = f"{view.centre} {_mm(view.T[:3, 3])}"
        titles = {"section": f"{title}\nsection through {where}",
                  "surface": f"{title}\n{self.surface_name} surface seen from {where}"}
        orientation = {"section": self._section(values, view, section_png, titles["section"], label, norm),
                       "surface": self._surface(values, view, surface_png, titles["surface"], label, norm)}
        return Drawn(clim, titles, orientation)

    def _section(self, values, view: _View, path, title, label, norm) -> dict:
        head = self.head
        origin, x, y, z = view.T[:3, 3], view.T[:3, 0], view.T[:3, 1], view.T[:3, 2]
        cut = section_polygons(head.nodes, head.tets, origin, x)
        if cut.tets.size == 0:
            raise ValueError("the plane through the coil centre and its z and y axes misses the head model")
        to_plane = np.column_stack([y, z])                                  # handle right, depth down
        shown = values[cut.tets]
        polygons = PolyCollection((cut.polygons - origin) @ to_plane, array=shown, cmap=CMAP, norm=norm,
                                  linewidths=0, antialiased=False)
        lines = LineCollection((section_boundaries(cut, head.tags) - origin) @ to_plane, colors="w",
                               linewidths=0.6)
        fig, (ax,) = _figure(title)
        ax.add_collection(polygons)
        ax.add_collection(lines)
        if view.handle:
            _coil_in_section(ax, view.coil)
            ax.plot(0, 0, "+", color="tab:red", markersize=12, markeredgewidth=2)
        ax.autoscale_view()
        ax.invert_yaxis()
        letters = _orientation(ax, y, -z)
        ax.set_xlabel("along the handle, coil y (mm)" if view.handle else f"towards {letters['right']} (mm)")
        ax.set_ylabel("depth below the coil centre, coil z (mm)" if view.handle else "depth (mm)")
        _colorbar(fig, ax, polygons, label, shown)
        _save(fig, path, title, norm)
        return letters

    def _surface(self, values, view: _View, path, title, label, norm) -> dict:
        nodes = self.head.nodes
        origin, x, y, z = view.T[:3, 3], view.T[:3, 0], view.T[:3, 1], view.T[:3, 2]
        towards = turned_towards(nodes, self._faces, z)
        corners, tets = nodes[self._faces[towards]] - origin, self._face_tets[towards]       # (k, 3, 3)
        far_first = np.argsort(-(corners @ z).sum(axis=1), kind="stable")
        corners, tets = corners[far_first], tets[far_first]
        shown = values[tets]
        to_view = np.column_stack([y, x])                                   # handle right, coil x up
        faces = PolyCollection(corners @ to_view, array=shown, cmap=CMAP, norm=norm, edgecolors="face",
                               linewidths=0.2)
        fig, (ax,) = _figure(title)
        ax.add_collection(faces)
        ax.axhline(0, color="w", linestyle="--", linewidth=0.8)
        if view.coil is not None:
            for outline in _coil_outlines(view.coil):
                ax.add_patch(Polygon(outline[:, 1::-1], closed=True, fill=False, linewidth=1.2, **_OVER_FIELD))
        if view.handle:
            _handle(ax, _coil_reach(view.coil, 1), 0.0)
            ax.plot(0, 0, "+", color="tab:red", markersize=12, markeredgewidth=2)
        if view.marks is not None:
            marks = (view.marks - origin) @ to_view
            ax.scatter(marks[:, 0], marks[:, 1], s=14, c="w", edgecolors="k", linewidths=0.6, zorder=3,
                       label="coil centres")
            ax.legend(loc="lower right", fontsize=8, framealpha=0.8)
        ax.autoscale_view()
        letters = _orientation(ax, y, x)
        ax.set_xlabel("along the handle, coil y (mm)" if view.handle else f"towards {letters['right']} (mm)")
        ax.set_ylabel("coil x (mm)" if view.handle else f"towards {letters['top']} (mm)")
        _colorbar(fig, ax, faces, label, shown)
        _save(fig, path, title, norm)
        return letters


class CoilPictures:
    """Draws placed coils over one head model, for checking placements; the
    head's outer surface is found once."""

    def __init__(self, head: HeadModel):
        if not isinstance(head, HeadModel):
            raise ValueError(f"head must be a HeadModel, got {type(head).__name__}")
        self.head = head
        self._faces = boundary_faces(head.tets, head.nodes)

    def write(self, coil: Coil, transform, path, *, title: str = "coil placement") -> Drawn:
        """Write the picture of ``coil`` placed by ``transform`` (4x4, mm) over
        the head: on the left the head seen from the side the coil is on
        (above, left, right, front or behind, whichever its axis points most
        along), its dipoles as dots, the coil centre and the handle marked; on
        the right the section through the coil centre across the coil (its x
        and z axes) with the dipoles projected onto it, zoomed in on the coil,
        which shows how far it is off the scalp.  ``title`` names the
        placement; the coil centre and the handle's direction are added."""
        if not isinstance(coil, Coil):
            raise ValueError(f"coil must be a Coil, got {type(coil).__name__}")
        T = rigid_transform(transform)
        cut = section_polygons(self.head.nodes, self.head.tets, T[:3, 3], T[:3, 1])
        if cut.tets.size == 0:
            raise ValueError("the plane through the coil centre and its z and x axes misses the head model")
        title = f"{title}\ncoil centre {_mm(T[:3, 3])}, handle towards {direction_letters(T[:3, 1])}"
        fig, (ax, side) = _figure(title, COIL_FIGSIZE_IN, panels=2)
        view, letters = self._head_panel(ax, coil, T), {}
        letters["head"] = _orientation(ax, *view)
        letters["section"] = self._section_panel(side, coil, T, cut)
        _save(fig, path, title)
        return Drawn(None, {"figure": title, "head": ax.get_title(), "section": side.get_title()}, letters)

    def _head_panel(self, ax, coil: Coil, T) -> tuple:
        """The head's outer surface, shaded, seen from the side the coil
        faces, with the placed coil over it; returns the view's rightward
        and upward directions."""
        origin, y, z = T[:3, 3], T[:3, 1], T[:3, 2]
        name, look, up = max(_HEAD_VIEWS, key=lambda v: float(np.dot(v[1], z)))
        look, up = np.asarray(look, dtype=np.float64), np.asarray(up, dtype=np.float64)
        right = np.cross(look, up)
        to_view = np.column_stack([right, up])
        corners = self.head.nodes[self._faces[turned_towards(self.head.nodes, self._faces, look)]]
        normals = np.cross(corners[:, 1] - corners[:, 0], corners[:, 2] - corners[:, 0])
        shade = 0.45 + 0.5 * np.abs(normals @ look) / np.linalg.norm(normals, axis=1)   # lit from the viewer
        far_first = np.argsort(-(corners @ look).sum(axis=1), kind="stable")
        ax.add_collection(PolyCollection(corners[far_first] @ to_view, facecolors=shade[far_first, None].repeat(3, 1),
                                         edgecolors="none"))
        for outline in _coil_outlines(coil):
            ax.add_patch(Polygon((outline @ T[:3, :3].T + origin) @ to_view, closed=True, facecolor="tab:orange",
                                 alpha=0.35, edgecolor="none"))
        seen = (1e3 * coil.positions @ T[:3, :3].T + origin) @ to_view
        ax.scatter(seen[:, 0], seen[:, 1], s=2, c="tab:orange", linewidths=0)
        _handle(ax, *(origin @ to_view), direction=y @ to_view, length=_coil_reach(coil, 1) + HANDLE_MM, colour="k",
                rim="w")
        ax.plot(*(origin @ to_view), "+", color="tab:red", markersize=10, markeredgewidth=2)
        ax.autoscale_view()
        ax.set_title(f"head seen from {name}", fontsize=10)
        ax.set_xlabel(f"{_axis_name(right)} (mm)")
        ax.set_ylabel(f"{_axis_name(up)} (mm)")
        return right, up

    def _section_panel(self, ax, coil: Coil, T, cut: Section) -> dict:
        """The section through the coil centre across the coil, its tissues
        grey, the coil's dipoles projected onto it; returns the letters at
        its edges."""
        origin, x, z = T[:3, 3], T[:3, 0], T[:3, 2]
        to_plane = np.column_stack([x, z])
        ax.add_collection(PolyCollection((cut.polygons - origin) @ to_plane, facecolors="0.82", edgecolors="none"))
        ax.add_collection(LineCollection((section_boundaries(cut, self.head.tags) - origin) @ to_plane,
                                         colors="0.35", linewidths=0.8))
        dipoles = 1e3 * coil.positions
        ax.scatter(dipoles[:, 0], dipoles[:, 2], s=3, c="tab:orange", linewidths=0)
        ax.plot(0, 0, "+", color="tab:red", markersize=10, markeredgewidth=2)
        # Zoomed in on the coil: 20 mm beyond its ends, from 15 mm above it down.
        reach = float(np.abs(dipoles[:, 0]).max()) + 20.0
        top = min(float(dipoles[:, 2].min()), 0.0) - 15.0
        ax.set_xlim(-reach, reach)
        ax.set_ylim(top + 1.5 * reach, top)                                 # depth down
        ax.set_title("section through the coil centre across the coil", fontsize=10)
        ax.set_xlabel("coil x (mm)")
        ax.set_ylabel("depth below the coil centre, coil z (mm)")
        return _orientation(ax, x, -z)


# The views of the whole head a coil picture chooses from: name, the
# direction looked along and the direction up, in the head's frame.
_HEAD_VIEWS = (
    ("above", (0.0, 0.0, -1.0), (0.0, 1.0, 0.0)),
    ("the left", (1.0, 0.0, 0.0), (0.0, 0.0, 1.0)),
    ("the right", (-1.0, 0.0, 0.0), (0.0, 0.0, 1.0)),
    ("the front", (0.0, -1.0, 0.0), (0.0, 0.0, 1.0)),
    ("behind", (0.0, 1.0, 0.0), (0.0, 0.0, 1.0)),
)


def plot_field(head: HeadModel, values, transform, section_png, surface_png, *, title: str = "|E|",
               label: str = "|E| (V/m)", clim=None, coil: Coil | None = None, tissue=None) -> Drawn:
    """Write the section and the surface picture of a per-tetrahedron field
    for one placement; see ``FieldPictures.write`` and ``surface_tags``.
    Returns what it drew, its colour limits among it."""
    return FieldPictures(head, tissue).write(values, transform, section_png, surface_png, title=title,
                                             label=label, clim=clim, coil=coil)


def plot_coil(head: HeadModel, coil: Coil, transform, path, *, title: str = "coil placement") -> Drawn:
    """Write the picture of a placed coil over the head; see ``CoilPictures.write``."""
    return CoilPictures(head).write(coil, transform, path, title=title)


def _per_tet(head: HeadModel, values) -> np.ndarray:
    """The values (one per tetrahedron) as float64, a masked array kept masked."""
    v = values.astype(np.float64) if np.ma.isMaskedArray(values) else np.asarray(values, dtype=np.float64)
    if v.shape != (head.tets.shape[0],):
        raise ValueError(f"values must have one entry per tetrahedron ({head.tets.shape[0]},), got {v.shape}")
    if not np.all(np.isfinite(np.ma.compressed(v) if np.ma.isMaskedArray(v) else v)):
        raise ValueError("values contains non-finite entries")
    return v


def _checked_clim(clim) -> tuple:
    try:
        lo, hi = clim
    except (TypeError, ValueError):
        raise ValueError(f"clim must be a pair (lo, hi), got {clim!r}") from None
    lo, hi = finite_scalar("clim's lower limit", lo), finite_scalar("clim's upper limit", hi)
    if not lo < hi:
        raise ValueError(f"clim's lower limit must be below its upper limit, got {clim!r}")
    return lo, hi


def _mm(point) -> str:
    return "(" + ", ".join(f"{v:.1f}" for v in point) + ") mm"


def _axis_name(direction) -> str:
    """The head axis a view's axis lies along, with its sign ("x", "-y")."""
    i = int(np.argmax(np.abs(direction)))
    return ("-" if direction[i] < 0 else "") + "xyz"[i]


def _coil_outlines(coil: Coil) -> list:
    """Outlines (k, 3) in the coil's frame (mm) of its dipoles, seen along
    its z axis: the convex hull in x, y of those whose moment points along
    +z and of those along -z (the two wings of a figure-8 coil), or of all
    when neither side has three."""
    mm = 1e3 * coil.positions
    mz = coil.moments[:, 2]
    groups = [g for g in (mm[mz > 0], mm[mz < 0]) if len(g) >= 3] or [mm]
    outlines = []
    for g in groups:
        if len(np.unique(g[:, :2], axis=0)) >= 3:
            hull = ConvexHull(g[:, :2], qhull_options="QJ")
            outlines.append(g[hull.vertices])
    return outlines


def _coil_reach(coil: Coil | None, axis: int) -> float:
    """How far the coil's dipoles reach along +axis of the coil frame, mm;
    0 without a coil."""
    return 0.0 if coil is None else float(1e3 * coil.positions[:, axis].max())


def _coil_in_section(ax, coil: Coil | None) -> None:
    """The coil above the section: the extent of its dipoles in the handle
    axis and the depth, and the handle."""
    if coil is not None:
        mm = 1e3 * coil.positions
        (y0, z0), (y1, z1) = mm[:, 1:].min(axis=0), mm[:, 1:].max(axis=0)
        thickness = max(z1 - z0, 2.0)
        ax.add_patch(Rectangle((y0, (z0 + z1 - thickness) / 2), y1 - y0, thickness, facecolor="0.3",
                               edgecolor="none", label="coil"))
    _handle(ax, _coil_reach(coil, 1), 0.0 if coil is None else 1e3 * float(coil.positions[:, 2].mean()))


def _handle(ax, u, v, direction=(1.0, 0.0), length=HANDLE_MM, colour="w", rim="k") -> None:
    """The handle: an arrow of ``length`` mm from (u, v) in the picture along
    ``direction`` (the handle axis as the picture shows it), labelled."""
    start = np.array([u, v])
    d = np.asarray(direction, dtype=np.float64)
    tip = start + length * d
    rimmed = [withStroke(linewidth=2.6, foreground=rim)]
    ax.annotate("", xy=tip, xytext=start, arrowprops={"arrowstyle": "-|>", "color": colour, "linewidth": 2.2,
                                                      "mutation_scale": 14, "path_effects": rimmed})
    # The label beside the arrow's middle, on its left seen along it (above a
    # handle to the right).
    side = np.array([-d[1], d[0]]) / max(np.linalg.norm(d), 1e-12)
    ha = "left" if side[0] > 0.4 else "right" if side[0] < -0.4 else "center"
    va = "bottom" if side[1] > 0.4 else "top" if side[1] < -0.4 else "center"
    ax.annotate("handle", xy=(start + tip) / 2, xytext=6 * side, textcoords="offset points", fontsize=8,
                color=colour, path_effects=rimmed, ha=ha, va=va)
    ax.update_datalim([start, tip])


def _orientation(ax, right, up) -> dict:
    """Letters for the head's directions at the middle of each edge of the
    picture, whose rightward and upward directions in the head are
    ``right`` and ``up``."""
    right, up = np.asarray(right, dtype=np.float64), np.asarray(up, dtype=np.float64)
    places = {"right": (right, 0.985, 0.5, "right", "center"), "left": (-right, 0.015, 0.5, "left", "center"),
              "top": (up, 0.5, 0.985, "center", "top"), "bottom": (-up, 0.5, 0.015, "center", "bottom")}
    letters = {}
    for edge, (d, px, py, ha, va) in places.items():
        letters[edge] = direction_letters(d)
        ax.text(px, py, letters[edge], transform=ax.transAxes, ha=ha, va=va, fontsize=10, fontweight="bold",
                bbox={"boxstyle": "round,pad=0.2", "facecolor": "w", "edgecolor": "none", "alpha": 0.8}, zorder=5)
    return letters


def _figure(title: str, figsize=FIGSIZE_IN, panels: int = 1, equal: bool = True):
    """A figure whose layout makes room for the title, the axes' labels
    and a colour bar, with its title over the whole figure."""
    fig = Figure(figsize=figsize, dpi=DPI, layout="constrained")
    FigureCanvasAgg(fig)
    axes = fig.subplots(1, panels, squeeze=False)[0]
    fig.suptitle(title, fontsize=10.5)
    for ax in axes:
        if equal:
            ax.set_aspect("equal")
        ax.set_facecolor("0.92")
        ax.margins(0.1)                                        # room for the orientation letters
    return fig, axes


def _colorbar(fig: Figure, ax, mappable, label: str, shown) -> None:
    """The colour bar, with arrows where the values shown pass its ends and
    the limits as its end ticks; a note when some values are missing."""
    lo, hi = mappable.norm.vmin, mappable.norm.vmax
    data = np.ma.compressed(np.ma.asarray(shown))
    below, above = data.size and data.min() < lo, data.size and data.max() > hi
    extend = {(False, False): "neither", (True, False): "min", (False, True): "max", (True, True): "both"}[
        (bool(below), bool(above))]
    bar = fig.colorbar(mappable, ax=ax, label=label, extend=extend, shrink=0.9)
    inner = [t for t in MaxNLocator(5).tick_values(lo, hi) if lo + 0.08 * (hi - lo) < t < hi - 0.08 * (hi - lo)]
    # The limits to a hundredth of the scale's range; the inner ticks are round numbers.
    decimals = max(0, -math.floor(math.log10((hi - lo) / 100)))
    bar.set_ticks([lo, *inner, hi], labels=[_number(lo, decimals), *(f"{t:g}" for t in inner), _number(hi, decimals)])
    if np.ma.count_masked(shown):
        ax.text(0.015, 0.015, "grey: no value", transform=ax.transAxes, fontsize=8, ha="left", va="bottom",
                bbox={"boxstyle": "round,pad=0.2", "facecolor": "w", "edgecolor": "none", "alpha": 0.8}, zorder=5)


def _number(value: float, decimals: int) -> str:
    """The value with at most ``decimals`` decimals, no trailing zeros."""
    text = f"{value:.{decimals}f}"
    text = text.rstrip("0").rstrip(".") if "." in text else text
    return "0" if text == "-0" else text


def _save(fig: Figure, path, title: str, norm: Normalize | None = None) -> None:
    """Write the PNG, its title and colour limits among its text entries,
    under a partial name renamed into place, so that ``path`` is complete
    or absent."""
    metadata = {"Title": title.replace("\n", "; "), "Software": "coilfield"}
    if norm is not None:
        metadata["Colour limits"] = f"{float(norm.vmin)!r} {float(norm.vmax)!r}"
    with replaced(path) as partial:
        fig.savefig(partial, format="png", metadata=metadata)


def plot_target_map(offsets_mm, values, best, path, *, title: str, label: str) -> None:
    """The objective of a targeting search over its scalp grid at one handle
    angle: ``values`` (n,) at the grid points ``offsets_mm`` (n, 2), in the
    tangent plane at the scalp point above the target; ``best`` (2,) is
    marked."""
    offsets = np.asarray(offsets_mm, dtype=np.float64)
    values = np.asarray(values, dtype=np.float64)
    fig, (ax,) = _figure(title)
    ax.set_xlabel("along the coil's x axis at angle 0 (mm)")
    ax.set_ylabel("along the handle at angle 0 (mm)")
    mappable = ax.scatter(offsets[:, 0], offsets[:, 1], c=values, s=90, marker="s", cmap=CMAP)
    ax.plot(*best, marker="+", color="red", markersize=16, markeredgewidth=2)
    _colorbar(fig, ax, mappable, label, values)
    _save(fig, path, title, mappable.norm)


def plot_target_angles(angles_deg, values, best_angle, path, *, title: str, label: str) -> None:
    """The objective of a targeting search against the handle angle at one
    scalp point, the best angle marked."""
    fig, (ax,) = _figure(title, equal=False)
    ax.set_facecolor("w")
    ax.plot(angles_deg, values, marker="o", markersize=3)
    ax.axvline(best_angle, color="red", linestyle="--", linewidth=1)
    ax.set_xlabel("handle angle about the scalp normal (deg)")
    ax.set_ylabel(label)
    ax.grid(True, color="0.85")
    _save(fig, path, title)
