"""What a study computes from each placement's field next: the field at given
points, statistics over regions of interest (ROIs), the parts of E along and
across a direction or the brain surface's normal, and the focality of the
stimulation.

Every analysis takes one placement's field as a run writes it: E (n_tet, 3)
and |E| (n_tet,) in V/m, one value per tetrahedron of the head model in its
element order (the recovered field at the element barycentres when the run
recovers one, else the element field; ``PlacementResult.field``). The field
is constant over each tetrahedron, so

- the field at a point is the value of the tetrahedron that holds it;
- an ROI's mean is the volume-weighted mean over its tetrahedra,
  sum_t V_t x_t / sum_t V_t, and its max the largest value of a tetrahedron;
- along a unit direction n, the normal part of E is E . n (signed, positive
  along n) and the tangential part |E - (E . n) n|; the ROI's
  ``mean_normal`` is the volume mean of E . n (the target command's
  objective for that direction, over the written field), ``max_normal`` the
  largest |E . n|, ``mean_tangential`` and ``max_tangential`` the volume mean
  and the largest of the tangential part. The direction "normal" is the
  outward normal of the brain surface nearest each tetrahedron
  (``targeting.cortical_normals``): n turns with the folds of the cortex,
  and any ROI has it;
- focality over a region (the brain by default: tissues named brain, grey
  or white matter, else the innermost tag) is measured against M, the
  largest |E| of the region's tetrahedra: the volume of the tetrahedra with
  |E| >= M / 2 (mm^3), and the area of the region's boundary faces (the
  brain surface) whose tetrahedron has |E| >= M / 2 (mm^2).

Sums run in float64; maxima keep the field's float32 values.
"""

from __future__ import annotations

import math
from dataclasses import dataclass, field
from typing import Sequence

import numpy as np

from .._util.checks import xyz_array
from .._util.tables import number, table_rows
from ..model.geometry import boundary_faces
from ..model.head import HeadModel
from ..model.locate import ElementLocator
from ..model.tissues import region_tags

__all__ = ["Analyses", "Focality", "Roi", "focality", "locate_points", "read_points", "roi", "roi_statistics"]


@dataclass(frozen=True, eq=False)
class Roi:
    """A region of interest: its tetrahedra and what is measured over them.

    name         its name in the summaries
    elements     (k,) sorted tetrahedron indices, the head model's element order
    volumes      (k,) their volumes, mm^3
    direction    (3,) the unit vector n of the normal and tangential parts,
                 (k, 3) one per tetrahedron (the cortical normals), or None
    description  how it was chosen (JSON-able), for the record of a run
    """

    name: str
    elements: np.ndarray
    volumes: np.ndarray
    direction: np.ndarray | None = None
    description: dict = field(default_factory=dict)

    @property
    def volume_mm3(self) -> float:
        return float(self.volumes.sum())

    def record(self) -> dict:
        """What the ROI is, for summary.json and the results store."""
        direction = None if self.direction is None else \
            "normal" if self.direction.ndim == 2 else self.direction.tolist()
        return {"name": self.name, **self.description, "tetrahedra": int(len(self.elements)),
                "volume_mm3": self.volume_mm3, "direction": direction}


def roi(head: HeadModel, name: str = "roi", center=None, radius=None, tissue=None, elements=None,
        direction=None) -> Roi:
    """An ROI of ``head`` chosen as ``targeting.roi_elements`` chooses one
    (a ball of ``radius`` mm around ``center``, a tissue, explicit elements;
    every criterion given must hold), measured along ``direction``: None
    (|E| only), "x", "y", "z", a vector, or "normal", the outward normal of
    the brain surface nearest each tetrahedron."""
    from .targeting import cortical_normals, roi_elements, unit_directions

    idx = roi_elements(head, center=center, radius=radius, tissue=tissue, elements=elements)
    description = {"center_mm": None if center is None else [float(x) for x in np.ravel(center)],
                   "radius_mm": None if radius is None else float(radius),
                   "tissue": None if tissue is None else (tissue if isinstance(tissue, (str, int)) else list(tissue))}
    n = None
    if isinstance(direction, str) and direction == "normal":
        n = cortical_normals(head, idx)
        description["direction_from"] = "outward normal of the brain surface nearest each tetrahedron"
    elif direction is not None:
        if isinstance(direction, str) and direction == "all":
            raise ValueError("direction must be x, y, z, normal or a vector (one direction), got 'all'")
        n = unit_directions(direction)[0]
        description["direction_from"] = direction if isinstance(direction, str) else "given vector"
    return Roi(name=str(name), elements=idx, volumes=head.volumes()[idx], direction=n, description=description)


def roi_statistics(e, magn, region: Roi) -> dict:
    """The figures of one placement's field over an ROI (see the module's
    description): mean_magn, max_magn and, when the ROI has a direction,
    mean_normal, max_normal, mean_tangential, max_tangential (V/m)."""
    idx, w = region.elements, region.volumes
    m = np.asarray(magn)[idx]
    out = {"mean_magn": float(np.dot(w, m.astype(np.float64)) / w.sum()), "max_magn": _value(m.max())}
    if region.direction is not None:
        n = region.direction
        local = np.asarray(e)[idx].astype(np.float64)
        normal = local @ n if n.ndim == 1 else np.einsum("ij,ij->i", local, n)
        tangential = np.linalg.norm(local - normal[:, None] * n, axis=1)
        out.update(mean_normal=float(np.dot(w, normal) / w.sum()), max_normal=float(np.abs(normal).max()),
                   mean_tangential=float(np.dot(w, tangential) / w.sum()), max_tangential=float(tangential.max()))
    return out


def _value(x) -> float:
    """A float32 value of the field as the shortest decimal that reads back as
    the same float32 (as the summary's tissue figures are written)."""
    return float(str(np.float32(x)))


def locate_points(head: HeadModel, points_mm) -> np.ndarray:
    """The tetrahedron (index in the head model's element order) that holds
    each point (n, 3), mm; -1 for a point outside the mesh. A point on a
    shared face or edge goes to the lowest-numbered tetrahedron that has it
    (``model.locate``)."""
    return ElementLocator(head).locate(xyz_array("points", points_mm, allow_single=True))


def read_points(path, units: str = "mm") -> tuple[np.ndarray, tuple]:
    """Points from a text file, one ``x, y, z`` per row in ``units`` ("mm" or
    "m"), read as positions files are (commas or spaces, '#' comments, a
    first line of column names skipped): (points (n, 3) in mm, the row of
    each, such as "points.csv line 3", for messages)."""
    from ..model.units import MM_PER_UNIT, mm_per_unit

    mm_per_unit(units)
    points, rows, header_seen = [], [], False
    for line_no, text, fields in table_rows(path, "points"):
        where = f"{path} line {line_no}"
        values = [number(f) for f in fields]
        if None in values:
            if not points and not header_seen and values.count(None) == len(values):  # column names
                header_seen = True
                continue
            raise ValueError(f"{where}: not a number in {text!r}")
        if len(values) != 3:
            raise ValueError(f"{where}: {len(values)} columns; a points file has 3 (x, y, z)")
        if not all(math.isfinite(v) for v in values):
            raise ValueError(f"{where}: a value is not finite in {text!r}")
        points.append(values)
        rows.append(where)
    if not points:
        raise ValueError(f"{path}: no points")
    return np.array(points) * MM_PER_UNIT[units], tuple(rows)


class Focality:
    """The focality of fields over a region of ``head`` (see the module's
    description): its tetrahedra, their volumes, and its boundary faces
    with their areas and the tetrahedron each bounds, prepared once.

    tissue  None for the brain (tissues named brain, grey or white matter,
            else the innermost tag), or tags or names
    """

    def __init__(self, head: HeadModel, tissue=None):
        self.tags = region_tags(head, tissue)
        self.names = [head.tissue_name(t) for t in self.tags]
        self.elements = np.flatnonzero(np.isin(head.tags, self.tags))
        self.volumes = head.volumes()[self.elements]
        faces, owner = boundary_faces(head.tets[self.elements], head.nodes, return_owner=True)
        p = head.nodes[faces]
        self.face_areas = 0.5 * np.linalg.norm(np.cross(p[:, 1] - p[:, 0], p[:, 2] - p[:, 0]), axis=1)
        self.face_owner = owner                  # index into self.elements

    def __call__(self, magn) -> dict:
        """max_magn (V/m), volume_mm3 and area_mm2 above half of it, for one placement's |E|."""
        m = np.asarray(magn)[self.elements]
        peak = m.max()
        above = m >= 0.5 * np.float64(peak)  # compared in float64
        return {"max_magn": _value(peak), "volume_mm3": float(self.volumes[above].sum()),
                "area_mm2": float(self.face_areas[above[self.face_owner]].sum())}

    def record(self) -> dict:
        return {"tissues": self.names, "tetrahedra": int(len(self.elements)),
                "volume_mm3": float(self.volumes.sum()), "surface_area_mm2": float(self.face_areas.sum()),
                "threshold": "half the largest |E| of the region's tetrahedra"}


def focality(head: HeadModel, magn, tissue=None) -> dict:
    """Focality of one placement's |E| (n_tet,) over the brain or ``tissue``:
    {"max_magn", "volume_mm3", "area_mm2"} (see the module's description).
    For many placements, build a ``Focality`` once."""
    return Focality(head, tissue)(magn)


class Analyses:
    """The analyses a run asks for, prepared once and applied to every
    placement's field (``columns``).

    head      the HeadModel
    rois      ``Roi`` s
    points    (n, 3) points in mm, or None; ``point_rows`` names each in messages
    focality  a ``Focality``, or None
    """

    def __init__(self, head: HeadModel, rois: Sequence[Roi] = (), points=None, focality: Focality | None = None,
                 point_rows: Sequence[str] | None = None):
        self.head = head
        self.rois = list(rois)
        names = [r.name for r in self.rois]
        if len(set(names)) != len(names):
            raise ValueError(f"ROI names must differ, got {names}")
        directed = {r.direction is not None for r in self.rois}
        if len(directed) > 1:
            raise ValueError("either every ROI has a direction or none has")
        self.focality = focality
        self.points = None if points is None else xyz_array("points", points, allow_single=True)
        self.point_elements = None
        if self.points is not None:
            self.point_elements = locate_points(head, self.points)
            outside = np.flatnonzero(self.point_elements < 0)
            if outside.size:
                k = int(outside[0])
                where = point_rows[k] if point_rows is not None else f"point {k}"
                raise ValueError(f"{where}: the point ({', '.join(f'{x:.6g}' for x in self.points[k])}) mm lies "
                                 "outside the head model; every point must lie in a tetrahedron")

    def __bool__(self) -> bool:
        return bool(self.rois) or self.points is not None or self.focality is not None

    def columns(self, e, magn) -> dict:
        """The summary columns of one placement's field: per ROI (lists in
        the order of the ROIs) roi_mean_magn, roi_max_magn and, with a
        direction, roi_mean_normal, roi_max_normal, roi_mean_tangential,
        roi_max_tangential; per point (in their order) point_magn and
        point_E (n, 3); focality_max_magn, focality_volume_mm3 and
        focality_area_mm2."""
        out = {}
        stats = [roi_statistics(e, magn, r) for r in self.rois]
        for key in (stats[0] if stats else ()):
            out[f"roi_{key}"] = [s[key] for s in stats]
        if self.points is not None:
            idx = self.point_elements
            out["point_magn"] = [_value(x) for x in np.asarray(magn)[idx]]
            out["point_E"] = np.asarray(e)[idx].astype(np.float64).tolist()
        if self.focality is not None:
            out.update({f"focality_{k}": v for k, v in self.focality(magn).items()})
        return out

    def record(self) -> dict:
        """What the analyses measure (JSON-able), for the run's provenance."""
        out = {}
        if self.rois:
            out["rois"] = [r.record() for r in self.rois]
        if self.points is not None:
            head = self.head
            out["points"] = [{"position_mm": p.tolist(), "element": int(t),
                              "element_number": int(head.element_tags[t]),
                              "tissue": head.tissue_name(int(head.tags[t]))}
                             for p, t in zip(self.points, self.point_elements)]
        if self.focality is not None:
            out["focality"] = self.focality.record()
        return out
