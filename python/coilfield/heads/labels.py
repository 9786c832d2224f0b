"""Label volumes (segmentations) to tetrahedral head models.

A segmentation gives every voxel of an image a label, a whole number, and a
table names the tissue of each label.  ``mesh_label_volume`` fills every
tissue with tetrahedra (CGAL's 3D mesh generator on the labelled image,
through ``_label_mesh_ext``): the mesher's domain tells the label at any
point by labelled trilinear interpolation of the voxels, so no tetrahedron
spans two labels, and two tissues that touch share the triangles of their
interface.  Any arrangement of labels meshes: a tissue touching several
others, cavities, separate pieces, thin layers.

**The table.**  One label per line, ``value name``, the name everything
after the value (it may hold spaces); ``#`` starts a comment.  A FreeSurfer
colour table (``value name R G B A``) is read too: a file whose every line
ends in four whole numbers gives the value and the name.  Label 0 is outside
unless the table names it; a label the table calls "background" or
"unknown" (FreeSurfer's name for 0) is outside too.  Labels that share a
name (ignoring case) are one tissue.  Every label the table names as a
tissue must occur in the image (so give the entries a segmentation uses, not
a whole atlas's colour table), and every label of the image must be in the
table, unless ``background`` takes the others as outside.

**Tags.**  Tissues are numbered from 1 in the order the table first names
them (outside labels skipped).  A tissue whose name the tissue table knows
(``coilfield.model.tissues``: white matter, grey matter, csf, bone or skull,
scalp or skin, ...) takes its default conductivity when the model is used,
as a model from surfaces does; any other name needs one given (``--sigma``).
The skin is the mesh's outer boundary (the walls of cavities inside it left
out).

**Coordinates.**  The mesher works in voxel indices times the voxel sizes
along the image's axes; the nodes are then taken through the image's affine
(nibabel's ``img.affine``: the sform, else the qform, else its fallback from
the voxel sizes; in mm, or scaled to mm when the header's spatial unit is
metres or microns), rotations, shears and flipped axes included.  An affine
that flips an odd number of axes turns the elements inside out; they are
turned back.  Voxel sizes (the lengths of the affine's columns) must be
finite and between ``MIN_VOXEL_MM`` and ``MAX_VOXEL_MM``.

**Element sizes.**  ``size`` is the target edge length (mm).  Where a tissue
is thin, elements are finer, so that there are about ``ACROSS`` of them
across it.  The thickness at each voxel comes from the Euclidean distance
transform of its tissue's voxels: twice the largest distance to another
tissue within ``size`` of the voxel, less half a voxel for the voxel centres
(``local_thickness``), so that a layer is thin only where no thicker part of
its tissue is near.  Where it is below ``ACROSS`` times ``size`` the edge
length there is thickness / ``ACROSS`` (never below half the smallest voxel,
which the image cannot resolve), or ``inner_size`` when that is given;
outside, that of the nearest tissue voxel.  The mesher bounds each
tetrahedron by the edge length at the voxel nearest its circumcentre and
each boundary triangle by that nearest its surface ball's centre, so a
tissue is fine only where it is thin.  A tissue's reported thickness
(``label_thickness``) is the ``THICKNESS_PERCENTILE`` percentile of twice the
distance on the ridge of the transform, where a layer is thickest.  CGAL
bounds sizes by radii, not edges: a tetrahedron's circumradius by the edge x
sqrt(6) / 4 and a boundary triangle's Delaunay ball by the edge / sqrt(3),
the radii of a regular tetrahedron and triangle of that edge (its edges come
out some 20 % shorter than the target).

**Volumes.**  A tissue's boundary lies where the labelled interpolation
changes label, half-way between voxel centres, with the voxels' corners
smoothed: its mesh volume is within a per cent or two of its voxels' (count
times the voxel volume) for tissues many voxels across, a few per cent for
layers two or three voxels thick, more for small convex bodies.

**Refused** (a ValueError naming the input): a file nibabel cannot read, an
image that is not 3-D (a third axis of one voxel is 2-D), values that are not
whole numbers, a missing or singular affine, voxel sizes out of range, an
image of one label only, table labels the image does not hold, image labels
the table does not name (without ``background``), a table of outside labels
only.
"""

from __future__ import annotations

import math
import os
import re
import time
from dataclasses import dataclass, field

import numpy as np
from scipy import ndimage

from .. import _label_mesh_ext
from ..io.neuro import mm_per_spatial_unit, nibabel_for, spans_space
from ..model.geometry import boundary_faces, surface_parts, tet_volumes
from ..model.head import HeadModel
from ..model.tissues import DEFAULT_CONDUCTIVITY, folded_name, tissue_of

__all__ = ["ACROSS", "DEFAULT_SIZE_MM", "LabelMesh", "LabelVolume", "MAX_VOXEL_MM", "MIN_VOXEL_MM", "OUTSIDE_NAMES",
           "TissueStats", "head_from_labels", "label_thickness", "local_thickness", "mesh_label_volume", "mesh_quality",
           "parse_label_table", "read_label_table", "read_label_volume", "skin_of", "tissue_thickness"]

# Voxel sizes an image may have (mm): beyond them it is no head image, or its
# affine is in other units than its header says.
MIN_VOXEL_MM = 0.01
MAX_VOXEL_MM = 20.0
# Target edge length (mm) when none is given.
DEFAULT_SIZE_MM = 3.0
# Elements across a thin tissue, at least.
ACROSS = 2.0
# The percentile of a tissue's ridge thicknesses taken as its thickness.
THICKNESS_PERCENTILE = 25.0
# Table names that mean outside (compared without case, spaces, "_" and "-").
OUTSIDE_NAMES = ("background", "unknown")
# The mesher's criteria: smallest boundary triangle angle (degrees), largest
# tetrahedron circumradius-to-shortest-edge ratio, and how far a boundary
# triangle may stray from the labelled boundary, in the smallest voxel size.
FACET_ANGLE = 30.0
RADIUS_EDGE_RATIO = 3.0
FACET_DISTANCE_VOXELS = 0.5
# Perturbation and exudation work on the tetrahedra whose smallest dihedral
# angle (degrees) is below these, until none is or none can be improved. They
# run without time limits (a limit would make the mesh depend on the machine's
# speed), so the bounds are what keeps them short: exudation is cheap and does
# most of the work; perturbation up to 5 degrees doubles the optimisers' time
# on a thin folded layer, up to 8 degrees multiplies it by twelve.
PERTURB_BOUND_DEG = 5.0
EXUDE_BOUND_DEG = 15.0
# CGAL's radius bounds of a regular tetrahedron and triangle of unit edge.
_CELL_RADIUS = math.sqrt(6.0) / 4.0
_FACET_RADIUS = 1.0 / math.sqrt(3.0)
_LABEL_RANGE = (-(2**31), 2**31 - 1)


# ---------------------------------------------------------------- the table


def read_label_table(path) -> dict:
    """The tissue names of a label table file (see the module's notes): an
    ordered dict value (int) -> name."""
    path = os.fspath(path)
    try:
        with open(path, encoding="utf-8") as fh:
            text = fh.read()
    except FileNotFoundError:
        raise ValueError(f"{path}: no such file") from None
    except (OSError, UnicodeDecodeError) as exc:
        raise ValueError(f"{path}: not a readable label table ({exc})") from None
    return parse_label_table(text, path)


def parse_label_table(text: str, source: str = "the label table") -> dict:
    """Label value -> tissue name from the text of a table: ``value name``
    lines, or a FreeSurfer colour table's ``value name R G B A`` lines;
    blank lines and ``#`` comments skipped.  A ValueError names the line of
    a value that is no whole number, a value given twice, or a value without
    a name."""
    rows = []
    for number, line in enumerate(text.splitlines(), start=1):
        line = line.split("#", 1)[0].strip()
        if not line:
            continue
        value, *words = line.split()
        if not re.fullmatch(r"[+-]?\d+", value):
            raise ValueError(f"{source}, line {number}: {value!r} is not a whole-number label value")
        rows.append((number, int(value), words))
    if not rows:
        raise ValueError(f"{source}: no labels in the table (lines of 'value name')")
    # A colour table: every line is value, name and four whole numbers.
    colours = all(len(words) >= 5 and all(re.fullmatch(r"\d+", w) for w in words[-4:]) for _, _, words in rows)
    table = {}
    for number, value, words in rows:
        name = " ".join(words[:-4] if colours else words)
        if not name:
            raise ValueError(f"{source}, line {number}: label {value} has no name")
        if '"' in name:
            raise ValueError(f"{source}, line {number}: the name of label {value} holds a quote")
        if value in table:
            raise ValueError(f"{source}, line {number}: label {value} is named twice ({table[value]!r} and {name!r})")
        if not _LABEL_RANGE[0] <= value <= _LABEL_RANGE[1]:
            raise ValueError(f"{source}, line {number}: label {value} is beyond 32-bit integers")
        table[value] = name
    return table


# ---------------------------------------------------------------- the image


@dataclass(frozen=True, eq=False)
class LabelVolume:
    """A label image: ``labels`` (n0, n1, n2) integers, ``affine`` (4, 4)
    from voxel indices to scanner coordinates in mm, ``source`` for
    messages."""

    labels: np.ndarray
    affine: np.ndarray
    source: str = "the label image"

    def __post_init__(self):
        labels = _integer_labels(np.asarray(self.labels), self.source)
        object.__setattr__(self, "labels", labels)
        object.__setattr__(self, "affine", _checked_affine(self.affine, self.source))

    @property
    def spacing(self) -> np.ndarray:
        """Voxel sizes (3,) along the image's axes, mm: the lengths of the affine's columns."""
        return np.linalg.norm(self.affine[:3, :3], axis=0)

    @property
    def voxel_volume(self) -> float:
        """Volume of one voxel, mm^3."""
        return float(abs(np.linalg.det(self.affine[:3, :3])))


def _integer_labels(data: np.ndarray, source: str) -> np.ndarray:
    shape = data.shape
    while data.ndim > 3 and data.shape[-1] == 1:
        data = data[..., 0]
    if data.ndim != 3 or min(data.shape) < 2:
        what = "a 2-D image" if data.ndim < 3 or min(data.shape) < 2 else f"a {data.ndim}-D image"
        raise ValueError(f"{source} is {what} (shape {shape}); a label volume has at least 2 voxels along each of "
                         "three axes")
    if data.dtype == bool:
        return data.astype(np.uint8)
    if np.issubdtype(data.dtype, np.integer):
        lo, hi = int(data.min()), int(data.max())
        if lo < _LABEL_RANGE[0] or hi > _LABEL_RANGE[1]:
            raise ValueError(f"{source}: labels from {lo} to {hi} are beyond 32-bit integers")
        return data
    if not np.issubdtype(data.dtype, np.floating):
        raise ValueError(f"{source} holds {data.dtype} values, not labels (whole numbers)")
    bad = ~np.isfinite(data)
    bad[~bad] = data[~bad] != np.round(data[~bad])
    if bad.any():
        where = tuple(int(i) for i in np.argwhere(bad)[0])
        raise ValueError(f"{source}: voxel {where} holds {float(data[where]):g}, not a whole number: not a label "
                         "image")
    lo, hi = float(data.min()), float(data.max())
    if lo < _LABEL_RANGE[0] or hi > _LABEL_RANGE[1]:
        raise ValueError(f"{source}: labels from {lo:g} to {hi:g} are beyond 32-bit integers")
    return data.astype(np.int32)


def _checked_affine(affine, source: str) -> np.ndarray:
    if affine is None:
        raise ValueError(f"{source} has no affine (voxel-to-scanner transform)")
    a = np.array(affine, dtype=np.float64)
    if a.shape != (4, 4) or not np.all(np.isfinite(a)):
        raise ValueError(f"{source}: the affine must be a finite 4 x 4 matrix, got {np.array2string(a)}")
    spacing = np.linalg.norm(a[:3, :3], axis=0)
    if not spans_space(a[:3, :3]):
        raise ValueError(f"{source}: the affine is singular (its voxel axes do not span space): "
                         f"{np.array2string(a[:3, :3], precision=4)}")
    if spacing.min() < MIN_VOXEL_MM or spacing.max() > MAX_VOXEL_MM:
        raise ValueError(f"{source}: voxel sizes {', '.join(f'{s:g}' for s in spacing)} mm; each must be "
                         f"between {MIN_VOXEL_MM:g} and {MAX_VOXEL_MM:g} mm")
    return a


def read_label_volume(path) -> LabelVolume:
    """A label image from a file nibabel reads (NIfTI ``.nii``/``.nii.gz``,
    ``.mgz``, ...), with its affine in mm.  A ValueError for a file that is
    missing or unreadable, not 3-D, not whole numbers, or whose affine is
    missing, singular or of absurd voxel sizes."""
    path = os.fspath(path)
    if not os.path.isfile(path):
        raise ValueError(f"{path}: no such file")
    nibabel = nibabel_for(path, "label images")
    try:
        img = nibabel.load(path)
        data = np.asanyarray(img.dataobj)
    except Exception as exc:  # nibabel raises several kinds for a damaged or foreign file
        raise ValueError(f"{path}: not a readable label image ({type(exc).__name__}: {exc})") from None
    affine = getattr(img, "affine", None)
    if affine is not None:
        affine = np.array(affine, dtype=np.float64)
        affine[:3] *= mm_per_spatial_unit(img)
        affine[3] = (0.0, 0.0, 0.0, 1.0)
    return LabelVolume(labels=data, affine=affine, source=path)


# ---------------------------------------------------------------- tissues


@dataclass
class TissueStats:
    """What was made of one tissue: its tag and name, the labels it comes
    from, its voxels' count and volume, its mesh volume (mm^3), its
    estimated thickness (mm) and the smallest target edge length in it (mm)."""

    tag: int
    name: str
    values: tuple
    voxels: int
    voxel_volume: float
    mesh_volume: float = float("nan")
    thickness: float = float("nan")
    edge: float = float("nan")
    tets: int = 0

    @property
    def relative_difference(self) -> float:
        """(mesh volume - voxel volume) / voxel volume."""
        return (self.mesh_volume - self.voxel_volume) / self.voxel_volume

    @property
    def default_conductivity(self) -> float | None:
        """S/m the name selects from the tissue table, or None."""
        tissue = tissue_of(self.name)
        return None if tissue is None else DEFAULT_CONDUCTIVITY[tissue]


def _tissues(volume: LabelVolume, table: dict, background: bool):
    """(compact labels 0..n, list of TissueStats without mesh figures): the
    table's tissues numbered in its order, 0 for outside."""
    if not table:
        raise ValueError("the label table is empty")
    table = {int(v): str(n).strip() for v, n in dict(table).items()}
    present = np.unique(volume.labels)
    if len(present) < 2:
        raise ValueError(f"{volume.source} holds one label only ({int(present[0])}): nothing to mesh")
    # A label the table names as a tissue must occur; one it calls outside
    # ("0 Unknown" of a colour table) need not.
    absent = [v for v, name in table.items() if folded_name(name) not in OUTSIDE_NAMES and not np.any(present == v)]
    if absent:
        raise ValueError(f"{volume.source}: the table's labels {_values(absent)} ({_names(table, absent)}) occur in "
                         "no voxel of the image")
    named = set(table) | ({0} if 0 not in table else set())
    unknown = [int(v) for v in present if int(v) not in named]
    if unknown and not background:
        raise ValueError(f"{volume.source}: labels {_values(unknown)} occur in the image but not in the table; name "
                         "them, or take them as outside (--background; background=True)")
    tags, stats = {}, []
    for value, name in table.items():
        if folded_name(name) in OUTSIDE_NAMES:
            continue
        key = name.lower()
        if key not in tags:
            tags[key] = len(stats) + 1
            stats.append(TissueStats(tag=tags[key], name=name, values=(), voxels=0, voxel_volume=0.0))
        s = stats[tags[key] - 1]
        s.values = s.values + (value,)
    if not stats:
        raise ValueError(f"{volume.source}: every label of the table means outside; nothing to mesh")
    # compact[k] is the tag of present[k]; 0 outside.
    compact = np.zeros(len(present), dtype=np.int64)
    for s in stats:
        compact[np.searchsorted(present, s.values)] = s.tag
    dtype = np.uint8 if len(stats) < 256 else np.uint16 if len(stats) < 65536 else np.int32
    labels = compact.astype(dtype)[np.searchsorted(present, volume.labels)]
    counts = np.bincount(labels.ravel(), minlength=len(stats) + 1)
    for s in stats:
        s.voxels = int(counts[s.tag])
        s.voxel_volume = s.voxels * volume.voxel_volume
    return labels, stats


def _values(values) -> str:
    shown = ", ".join(str(v) for v in values[:10])
    return shown + (f" and {len(values) - 10} more" if len(values) > 10 else "")


def _names(table, values) -> str:
    return ", ".join(repr(table[v]) for v in values[:10]) + (", ..." if len(values) > 10 else "")


def _inner_distance(mask: np.ndarray, spacing):
    """(box, inside, distance): the bounding box (slices) of ``mask`` with a
    voxel around, the mask in it, and each voxel's distance (mm) to the
    nearest voxel outside the mask; None for no voxel."""
    idx = np.argwhere(mask)
    if len(idx) == 0:
        return None
    lo, hi = np.maximum(idx.min(axis=0) - 1, 0), idx.max(axis=0) + 2
    box = tuple(slice(a, b) for a, b in zip(lo, hi))
    inside = mask[box]
    # The box's edge, where the mask may reach, counts as outside.
    distance = ndimage.distance_transform_edt(np.pad(inside, 1), sampling=spacing)[1:-1, 1:-1, 1:-1]
    return box, inside, distance


def _ridge_thickness(inside, distance, spacing) -> float:
    """The ``THICKNESS_PERCENTILE`` percentile over the ridge of the distance
    transform of 2 d - half the smallest voxel size (mm)."""
    ridge = inside & (distance >= ndimage.maximum_filter(distance, size=3, mode="constant"))
    return float(np.percentile(2.0 * distance[ridge] - 0.5 * float(np.min(spacing)), THICKNESS_PERCENTILE))


def _local_thickness(shape, box, inside, distance, spacing, reach: float) -> np.ndarray:
    """Twice the largest distance within ``reach`` mm (along each axis) of
    each voxel of the mask, less half the smallest voxel size; infinity
    outside the mask."""
    out = np.full(shape, np.inf, dtype=np.float32)
    # A box of half-width ``reach``: separable, so its cost does not grow with it.
    width = tuple(2 * int(math.ceil(reach / h)) + 1 for h in spacing)
    deepest = ndimage.maximum_filter(distance, size=width, mode="constant")
    out[box][inside] = 2.0 * deepest[inside] - 0.5 * float(np.min(spacing))
    return out


def label_thickness(mask: np.ndarray, spacing) -> float:
    """Estimated thickness (mm) of a tissue's voxels ``mask`` (3-D bool):
    twice the distance to the nearest voxel outside it on the ridge of that
    distance, less half the smallest voxel size, at the
    ``THICKNESS_PERCENTILE`` percentile of the ridge (see the module's
    notes); 0 for no voxel."""
    spacing = np.asarray(spacing, dtype=np.float64)
    found = _inner_distance(mask, spacing)
    return 0.0 if found is None else _ridge_thickness(found[1], found[2], spacing)


def local_thickness(mask: np.ndarray, spacing, reach: float) -> np.ndarray:
    """The thickness (mm) of a tissue at each of its voxels ``mask``: twice
    the largest distance to another tissue's voxel within ``reach`` mm
    (along each axis) of the voxel, less half the smallest voxel size, so
    that a layer counts as thin only where no thicker part of its tissue is
    within ``reach``; infinity outside the mask."""
    spacing = np.asarray(spacing, dtype=np.float64)
    found = _inner_distance(mask, spacing)
    if found is None:
        return np.full(mask.shape, np.inf, dtype=np.float32)
    return _local_thickness(mask.shape, *found, spacing, reach)


def tissue_thickness(mask: np.ndarray, spacing, reach: float) -> tuple:
    """(``label_thickness``, ``local_thickness``) of one tissue, from one
    distance transform of its voxels."""
    spacing = np.asarray(spacing, dtype=np.float64)
    found = _inner_distance(mask, spacing)
    if found is None:
        return 0.0, np.full(mask.shape, np.inf, dtype=np.float32)
    box, inside, distance = found
    return (_ridge_thickness(inside, distance, spacing),
            _local_thickness(mask.shape, box, inside, distance, spacing, reach))


# ---------------------------------------------------------------- meshing


@dataclass
class LabelMesh:
    """A head model from a label volume, with what was made of each tissue
    (``tissues``, by tag), the elements' quality (``mesh_quality``) and the
    seconds each step of the meshing took (``seconds``: the tissues' labels,
    their thicknesses, CGAL's mesher, the model and its figures)."""

    head: HeadModel
    tissues: list
    quality: dict
    seconds: dict = field(default_factory=dict)
    tet_thickness: np.ndarray | None = None

    def thinnest(self) -> TissueStats:
        """The tissue with the smallest estimated thickness."""
        return min(self.tissues, key=lambda s: s.thickness)

    def elements_across(self, tissue: TissueStats) -> float:
        """Estimated elements across a tissue where it is thinnest: over its
        tetrahedra whose local thickness (``local_thickness`` at the voxel
        nearest their centroid, ``tet_thickness``) is at most its reported
        thickness, the median of that thickness over the tetrahedron's mean
        edge length (over all its tetrahedra when none is that thin)."""
        own = self.head.tags == tissue.tag
        thin = own & (self.tet_thickness <= tissue.thickness)
        pick = thin if thin.any() else own
        if not pick.any():
            return 0.0
        tets, x = self.head.tets[pick], self.head.nodes
        edges = np.linalg.norm(x[tets[:, [0, 0, 0, 1, 1, 2]]] - x[tets[:, [1, 2, 3, 2, 3, 3]]], axis=2).mean(axis=1)
        across = (self.tet_thickness[pick] if thin.any() else tissue.thickness) / edges
        return float(np.median(across))


def _size(name: str, value, required: bool = False):
    if value is None and not required:
        return None
    if isinstance(value, bool) or not isinstance(value, (int, float, np.integer, np.floating)) \
            or not (math.isfinite(value) and value > 0):
        raise ValueError(f"{name} must be a finite length > 0 (mm), got {value!r}")
    return float(value)


def mesh_label_volume(volume, table, size: float = DEFAULT_SIZE_MM, inner_size: float | None = None,
                      background: bool = False, facet_distance: float | None = None, seed: int = 0) -> LabelMesh:
    """The tetrahedral head model of a label volume (see the module's notes).

    volume          a ``LabelVolume`` or a file nibabel reads
    table           label value -> tissue name (a dict), or a table file
    size            target edge length (mm)
    inner_size      edge length where a tissue is thin (fewer than ``ACROSS``
                    elements of ``size`` across); None: the local thickness /
                    ``ACROSS``
    background      labels the table does not name are outside (else refused)
    facet_distance  how far (mm) the boundary triangles may stray from the
                    labelled boundary; None: half the smallest voxel size
    seed            the mesher's random seed (the same inputs and seed give the
                    same mesh)

    Returns a ``LabelMesh``: the ``HeadModel`` (tags from 1 in table order,
    names, skin, no conductivities: the names select them) and the figures
    of each tissue.  The model has not been through ``check_geometry``.
    """
    size = _size("size", size, required=True)
    inner_size = _size("inner_size", inner_size)
    facet_distance = _size("facet_distance", facet_distance)
    if not isinstance(volume, LabelVolume):
        volume = read_label_volume(volume)
    if not isinstance(table, dict):
        table = read_label_table(table)
    seconds, t0 = {}, time.perf_counter()
    labels, stats = _tissues(volume, table, bool(background))
    spacing = volume.spacing
    # Only the box of the tissues is meshed, with a voxel of outside around
    # it, so that a tissue on the image's edge is closed half a voxel beyond
    # its last voxel centre, as its voxels' volume counts it.
    inside = np.argwhere(labels > 0)
    lo, hi = inside.min(axis=0), inside.max(axis=0) + 1
    box = np.ascontiguousarray(np.pad(labels[lo[0]:hi[0], lo[1]:hi[1], lo[2]:hi[2]], 1))
    floor = 0.5 * float(spacing.min())
    seconds["labels"], t0 = time.perf_counter() - t0, time.perf_counter()
    # The edge length at every voxel: ``size``, or in a tissue where it is
    # thinner than ACROSS times that, its local thickness / ACROSS (or
    # inner_size); outside, that of the nearest tissue voxel, so that the
    # boundary's triangles follow the tissue they bound.
    edge_map = np.full(box.shape, size, dtype=np.float32)
    thickness = np.full(box.shape, np.inf, dtype=np.float32)
    for s in stats:
        mask = box == s.tag
        s.thickness, local = tissue_thickness(mask, spacing, reach=size)
        thickness[mask] = local[mask]
        thin = mask & (local < ACROSS * size)
        edge_map[thin] = inner_size if inner_size is not None else np.maximum(floor, local[thin] / ACROSS)
        np.minimum(edge_map, size, out=edge_map)
        s.edge = float(edge_map[mask].min()) if mask.any() else size
    nearest = ndimage.distance_transform_edt(box == 0, sampling=spacing, return_distances=False, return_indices=True)
    edge_map = np.ascontiguousarray(edge_map[tuple(nearest)])
    edges = np.full(len(stats) + 1, size)
    seconds["thickness"], t0 = time.perf_counter() - t0, time.perf_counter()
    nodes, tets, tags = _label_mesh_ext.mesh_labels(
        box, spacing.tolist(), (_CELL_RADIUS * edges).tolist(), (_FACET_RADIUS * edges).tolist(),
        facet_angle=FACET_ANGLE, radius_edge_ratio=RADIUS_EDGE_RATIO,
        facet_distance=facet_distance if facet_distance is not None else FACET_DISTANCE_VOXELS * float(spacing.min()),
        perturb_bound=PERTURB_BOUND_DEG, exude_bound=EXUDE_BOUND_DEG, seed=int(seed), edge_map=edge_map,
        cell_factor=_CELL_RADIUS, facet_factor=_FACET_RADIUS)
    seconds["mesher"], t0 = time.perf_counter() - t0, time.perf_counter()
    # mm along the box's axes -> voxel indices of the image -> scanner mm.
    # Each tetrahedron's local thickness: at the box voxel nearest its centroid.
    nearest = np.rint(np.asarray(nodes)[np.asarray(tets)].mean(axis=1) / spacing).astype(np.int64)
    nearest = np.clip(nearest, 0, np.array(box.shape) - 1)
    tet_thickness = thickness[nearest[:, 0], nearest[:, 1], nearest[:, 2]]
    ijk = nodes / spacing + (lo - 1)
    nodes = ijk @ volume.affine[:3, :3].T + volume.affine[:3, 3]
    tets = np.array(tets, dtype=np.int32)
    inverted = tet_volumes(nodes, tets) < 0
    tets[inverted] = tets[inverted][:, [1, 0, 2, 3]]
    head = HeadModel(nodes=nodes, tets=tets, tags=np.asarray(tags, dtype=np.int32), skin=skin_of(nodes, tets),
                     names={s.tag: s.name for s in stats})
    volumes = head.volumes()
    for s in stats:
        s.mesh_volume = float(volumes[head.tags == s.tag].sum())
        s.tets = int(np.count_nonzero(head.tags == s.tag))
    missing = [s.name for s in stats if s.tets == 0]
    if missing:
        raise ValueError(f"the mesher made no tetrahedra in the tissues {', '.join(map(repr, missing))}: they are "
                         "too thin for the element size; give a smaller size (--size, --inner-size)")
    quality = mesh_quality(head.nodes, head.tets)
    seconds["model"] = time.perf_counter() - t0
    return LabelMesh(head=head, tissues=stats, quality=quality, seconds=seconds, tet_thickness=tet_thickness)


def head_from_labels(volume, table, size: float = DEFAULT_SIZE_MM, inner_size: float | None = None,
                     background: bool = False, conductivity=None) -> HeadModel:
    """A head model from a label volume (``mesh_label_volume``), with
    conductivities from the tissue names and ``conductivity`` (overrides by
    tag or name, S/m, see ``coilfield.model.tissues.assign_conductivity``)."""
    made = mesh_label_volume(volume, table, size=size, inner_size=inner_size, background=background)
    return made.head.with_conductivity(conductivity)


def skin_of(nodes, tets) -> np.ndarray:
    """The outer boundary of a mesh: its boundary triangles, turned outwards,
    without the walls of closed cavities inside it (the pieces of boundary
    that enclose a negative volume)."""
    tri = boundary_faces(tets, nodes)
    # Triangles joined through their nodes are one piece of boundary.
    node_piece = surface_parts(tri, len(nodes))
    piece = np.unique(node_piece[tri[:, 0]], return_inverse=True)[1].ravel()
    if piece.max() == 0:
        return tri
    x = np.asarray(nodes, dtype=np.float64)
    centre = x.min(axis=0)
    a, b, c = (x[tri[:, k]] - centre for k in range(3))
    enclosed = np.bincount(piece, weights=np.einsum("ij,ij->i", a, np.cross(b, c)))
    return np.ascontiguousarray(tri[enclosed[piece] > 0])


def mesh_quality(nodes, tets) -> dict:
    """The elements' quality: the smallest and largest dihedral angle
    (degrees), and the radius ratio 3 r_in / R_circ (1 for a regular
    tetrahedron, 0 for a flat one) at its minimum, 1st percentile and
    median."""
    corners = np.asarray(nodes, dtype=np.float64)[np.asarray(tets)]
    angles = []
    # The dihedral angle at edge (i, j): between the faces (i, j, k) and
    # (i, j, l), measured across the edge, i.e. between k - i and l - i with
    # their components along the edge removed.
    for i, j, k, m in ((0, 1, 2, 3), (0, 2, 1, 3), (0, 3, 1, 2), (1, 2, 0, 3), (1, 3, 0, 2), (2, 3, 0, 1)):
        e = corners[:, j] - corners[:, i]
        e /= np.linalg.norm(e, axis=1)[:, None]
        u, v = corners[:, k] - corners[:, i], corners[:, m] - corners[:, i]
        u -= np.einsum("ij,ij->i", u, e)[:, None] * e
        v -= np.einsum("ij,ij->i", v, e)[:, None] * e
        cos = np.einsum("ij,ij->i", u, v) / (np.linalg.norm(u, axis=1) * np.linalg.norm(v, axis=1))
        angles.append(np.degrees(np.arccos(np.clip(cos, -1.0, 1.0))))
    dihedral = np.stack(angles, axis=1)
    a, b, c, d = (corners[:, q] for q in range(4))
    volume = np.abs(np.einsum("ij,ij->i", np.cross(b - a, c - a), d - a)) / 6.0
    area = sum(0.5 * np.linalg.norm(np.cross(q - p, r - p), axis=1) for p, q, r in ((b, c, d), (a, c, d), (a, b, d),
                                                                                     (a, b, c)))
    r_in = 3.0 * volume / area
    length = lambda p, q: np.linalg.norm(p - q, axis=1)  # noqa: E731
    # Circumradius from the products of opposite edges (a tetrahedron's
    # analogue of Heron's formula): R = sqrt(s (s - 2aA) (s - 2bB) (s - 2cC)) / (24 V), s = aA + bB + cC.
    aA, bB, cC = length(a, b) * length(c, d), length(a, c) * length(b, d), length(a, d) * length(b, c)
    s = aA + bB + cC
    product = s * (s - 2 * aA) * (s - 2 * bB) * (s - 2 * cC)
    r_circ = np.sqrt(np.maximum(product, 0.0)) / (24.0 * volume)
    ratio = 3.0 * r_in / r_circ
    return {"min_dihedral_deg": float(dihedral.min()), "max_dihedral_deg": float(dihedral.max()),
            "radius_ratio_min": float(ratio.min()), "radius_ratio_p1": float(np.percentile(ratio, 1)),
            "radius_ratio_median": float(np.median(ratio))}
