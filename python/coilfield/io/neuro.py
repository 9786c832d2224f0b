"""Fields where neuroimagers look: every placement's field sampled at the
voxel centres of a reference image and at the vertices of surfaces, written
as NIfTI images and GIfTI maps beside the results store.

**Where a point takes its field.**  The field is constant per tetrahedron
(the element field, or the recovered field at the barycentres: the field
the run writes), and a point takes the field of the tetrahedron that holds
it, by the rule of the run's ``--points`` (``model.locate``: the
lowest-numbered tetrahedron whose barycentric coordinates of the point are
all >= -1e-9, so that a point on a shared face, edge or node goes to the
lowest-numbered of its tetrahedra).

**Coordinates.**  The head model is in mm; a reference image's voxels are
mapped to it through the image's affine (as nibabel gives it: the sform,
else the qform, else nibabel's fallback from the voxel sizes; scaled to mm
when the header's spatial unit is metres or microns), and a surface's
vertices are taken in mm as stored (a FreeSurfer surface: plus the c_ras
of its volume information, which takes FreeSurfer's surface coordinates
to the scanner's).  The head model must be in that same scanner space: no
registration is done here.
"""

from __future__ import annotations

import gzip
import os
import re
from collections import deque
from dataclasses import dataclass, field

import numpy as np

from .._util.files import partial_name
from ..model.geometry import enclosed_volume
from ..model.locate import ElementLocator, voxel_centres

__all__ = ["GridSampler", "ReferenceGrid", "Surface", "SurfaceMapSeries", "SurfaceSampler", "mm_per_spatial_unit",
           "nibabel_for", "spans_space", "spatial_unit",
           "NeuroWriter", "VolumeSeries", "CORTEX", "CORTEX_SURFACE", "NEURO_FILES",
           "SURFACE_QUANTITIES", "VOLUME_FILES", "check_surface_name", "middle_surface", "read_reference",
           "read_surface", "surface_map_file", "vertex_normals", "write_surface"]


# The files, in the run's output directory.
VOLUME_FILES = {"magn": "magn.nii.gz", "E": "E.nii.gz"}
SURFACE_QUANTITIES = ("magn", "normal", "tangential")
CORTEX = "cortex"
CORTEX_SURFACE = "cortex.surf.gii"
# Patterns of every file this module writes into a run's directory.
NEURO_FILES = (*VOLUME_FILES.values(), *(f"*.{q}.func.gii" for q in SURFACE_QUANTITIES), CORTEX_SURFACE)
_SPATIAL_UNIT_MM = {"meter": 1000.0, "mm": 1.0, "micron": 1e-3, "unknown": 1.0}
_NAME = re.compile(r"[A-Za-z0-9][A-Za-z0-9_-]*\Z")


def surface_map_file(name: str, quantity: str) -> str:
    """The GIfTI map of one quantity on the surface ``name``."""
    return f"{name}.{quantity}.func.gii"


def check_surface_name(name: str) -> str:
    """A surface's name, which names its files: letters, digits, '_' and '-'."""
    if not isinstance(name, str) or not _NAME.match(name):
        raise ValueError(f"surface name {name!r} must be letters, digits, '_' or '-' (it names the surface's "
                         "files), starting with a letter or digit")
    return name


def nibabel_for(path: str, what: str):
    """nibabel, which reads and writes the images and surfaces; without it,
    a ValueError on the file given."""
    try:
        import nibabel
    except ImportError:
        raise ValueError(f"{path}: reading {what} needs nibabel (pip install nibabel)") from None
    return nibabel


def spatial_unit(img) -> str:
    """The length unit of an image's affine: its NIfTI header's spatial unit
    ("unknown" where the header names none), "mm" for other formats."""
    try:
        return img.header.get_xyzt_units()[0] or "unknown"
    except AttributeError:                                            # not a NIfTI header: lengths are mm
        return "mm"


def mm_per_spatial_unit(img) -> float:
    """Millimetres per unit of an image's affine (1 for an unknown unit)."""
    return _SPATIAL_UNIT_MM.get(spatial_unit(img), 1.0)


def spans_space(linear) -> bool:
    """Whether the voxel axes (the columns of an affine's 3 x 3 part) span
    space: none of zero length, and a determinant above 1e-9 of the product
    of their lengths."""
    sizes = np.linalg.norm(linear, axis=0)
    return bool(np.all(sizes > 0) and abs(np.linalg.det(linear)) > 1e-9 * np.prod(sizes))


# ---- the reference image and the volumes ----------------------------------------------------------


@dataclass(frozen=True, eq=False)
class ReferenceGrid:
    """The voxel grid of a reference image.

    path        the image file
    shape       (X, Y, Z), its first three axes
    affine      (4, 4) voxel index -> world, as nibabel gives the image, in its unit
    affine_mm   the same in mm
    unit        the header's spatial unit ("mm" where it names none)
    sform_code, qform_code  the codes the output images carry
    """

    path: str
    shape: tuple
    affine: np.ndarray
    affine_mm: np.ndarray
    unit: str = "mm"
    sform_code: int = 1
    qform_code: int = 1

    def record(self) -> dict:
        return {"shape": list(self.shape), "affine": self.affine.tolist(), "unit": self.unit}


def read_reference(path) -> ReferenceGrid:
    """The grid of the image at ``path`` (NIfTI, or any volume nibabel reads),
    with at least three axes (a fourth and more are ignored) and an affine
    whose voxel axes span space; a ValueError names what is wrong."""
    path = os.fspath(path)
    nib = nibabel_for(path, "images")
    if not os.path.isfile(path):
        raise ValueError(f"{path}: no such file")
    try:
        img = nib.load(path)
    except Exception as exc:  # nibabel's refusals differ by format
        raise ValueError(f"{path}: not an image nibabel reads ({exc})") from None
    if getattr(img, "affine", None) is None or not hasattr(img, "shape"):
        raise ValueError(f"{path}: not a volume image (nibabel reads it as {type(img).__name__})")
    shape = tuple(int(s) for s in img.shape)
    if len(shape) < 3:
        raise ValueError(f"{path}: a {len(shape)}-D image; the reference must be a volume of 3 axes (or more, "
                         "the first three taken)")
    affine = np.asarray(img.affine, dtype=np.float64)
    header = img.header
    sform_code, qform_code = 0, 0
    if isinstance(header, nib.Nifti1Header):                          # NIfTI-2's header derives from it
        sform_code = int(header.get_sform(coded=True)[1])
        qform_code = int(header.get_qform(coded=True)[1])
    unit = spatial_unit(img)
    if unit not in _SPATIAL_UNIT_MM:
        raise ValueError(f"{path}: spatial unit {unit!r}; expected mm, metres or microns")
    affine_mm = affine.copy()
    affine_mm[:3] *= _SPATIAL_UNIT_MM[unit]
    if not np.all(np.isfinite(affine)) or not spans_space(affine_mm[:3, :3]):
        raise ValueError(f"{path}: its affine is singular, its voxel axes do not span space: "
                         f"{np.round(affine, 6).tolist()}")
    sform_code = sform_code or qform_code or 1
    return ReferenceGrid(path=path, shape=shape[:3], affine=affine, affine_mm=affine_mm,
                         unit="mm" if unit == "unknown" else unit, sform_code=sform_code,
                         qform_code=qform_code or sform_code)


class GridSampler:
    """The field at the voxel centres of a ``ReferenceGrid``: the voxels in
    the head model and the tetrahedron holding each, found once per run
    (``ElementLocator.locate_grid``; 16 bytes per voxel in the head, and 4
    per voxel of the grid while they are found); each placement is then a
    gather (``sample``)."""

    def __init__(self, locator: ElementLocator, grid: ReferenceGrid):
        self.grid = grid
        self.voxels, self.elements = locator.locate_grid(grid.shape, grid.affine_mm)
        self.size = int(np.prod(grid.shape))

    def corners(self) -> np.ndarray:
        """The centres (8, 3) mm of the grid's corner voxels."""
        corners = np.array(np.meshgrid(*([0, s - 1] for s in self.grid.shape), indexing="ij")).reshape(3, -1)
        return voxel_centres(self.grid.affine_mm, *corners)

    def sample(self, values) -> np.ndarray:
        """A volume (X Y Z,) float32 in NIfTI's order of per-tetrahedron
        ``values`` (m,): each voxel its tetrahedron's value, 0 outside."""
        out = np.zeros(self.size, dtype=np.float32)
        out[self.voxels] = np.asarray(values)[self.elements]
        return out

    def record(self) -> dict:
        return {**self.grid.record(), "voxels": self.size, "voxels_in_head": int(len(self.voxels)),
                "outside_value": 0.0}


def _nifti_header(grid: ReferenceGrid, shape, description: str, vector: bool):
    import nibabel as nib

    hdr = nib.Nifti1Header(endianness="<")
    hdr.set_data_dtype(np.float32)
    hdr.set_data_shape(shape)
    hdr.set_sform(grid.affine, code=grid.sform_code)
    hdr.set_qform(grid.affine, code=grid.qform_code)
    hdr.set_xyzt_units(xyz=grid.unit)
    if vector:
        hdr.set_intent("vector", name="E")
    hdr["descrip"] = description.encode("ascii", "replace")[:79]
    return hdr


class VolumeSeries:
    """One image of the run, a quantity at the reference grid's voxel
    centres: ``magn.nii.gz``, |E| in V/m, one 3-D volume per placement
    along the 4th axis (X, Y, Z, P); ``E.nii.gz`` (with E among the run's
    fields), E in V/m, (X, Y, Z, P, 3) with intent ``vector`` and the
    components x, y, z (head model axes) along the 5th axis.  Voxel (i, j,
    k) holds the field of the tetrahedron holding its centre (the point
    rule; centres through the affine in mm, ``voxel_centres``), 0 where the
    centre lies outside the head model.  float32, little-endian, NIfTI-1
    with the reference image's affine as sform and qform (with its codes;
    scanner where it sets neither) and its spatial unit; the description
    (``descrip``) names the quantity, its unit and the field.  Gzipped, the
    volumes compressed as they come, one placement at a time: a vector's
    components each go into a gzip member of its own, the members joined
    into one file at the end, as the gzip format allows (gunzip, zlib and
    Python's gzip, which nibabel uses, read them as one stream).  Written
    under a partial name and renamed when complete; a run that stops early
    leaves none."""

    def __init__(self, path, grid: ReferenceGrid, count: int, components: int, description: str):
        self.path = os.fspath(path)
        self.count, self.components, self.written = int(count), int(components), 0
        shape = (*grid.shape, self.count) + ((3,) if components == 3 else ())
        self._parts = [partial_name(self.path, f".{c}.gz") for c in range(self.components)]
        self._files, self._members = [], []
        try:
            for part in self._parts:
                fh = open(part, "wb")
                self._files.append(fh)
                self._members.append(gzip.GzipFile(filename="", mode="wb", fileobj=fh, compresslevel=1, mtime=0))
            _nifti_header(grid, shape, description, components == 3).write_to(self._members[0])
        except BaseException:
            self.discard()
            raise

    def write(self, volumes) -> None:
        """One placement: a volume (X Y Z,) float32 per component."""
        for member, volume in zip(self._members, volumes):
            member.write(memoryview(np.ascontiguousarray(volume, dtype="<f4")).cast("B"))
        self.written += 1

    def finish(self) -> None:
        """Join the members into the image, flushed to the disk, under its name."""
        if self.written != self.count:
            raise ValueError(f"{self.path}: {self.written} of {self.count} placements written")
        for member in self._members:
            member.close()
        head = self._files[0]
        for part, fh in zip(self._parts[1:], self._files[1:]):
            fh.close()
            with open(part, "rb") as src:
                while chunk := src.read(1 << 22):
                    head.write(chunk)
        head.flush()
        os.fsync(head.fileno())
        head.close()
        os.replace(self._parts[0], self.path)
        self.discard()

    def discard(self) -> None:
        for member in self._members:
            try:
                member.close()
            except (OSError, ValueError):      # a full disk: the file goes anyway
                pass
        for fh in self._files:
            fh.close()
        for part in self._parts:
            if os.path.lexists(part):
                os.remove(part)


# ---- surfaces ---------------------------------------------------------------------------------------


@dataclass(frozen=True, eq=False)
class Surface:
    """A triangulated surface: its name, where it came from, vertices (n, 3)
    mm and triangles (t, 3) int."""

    name: str
    source: dict
    vertices: np.ndarray
    triangles: np.ndarray
    notes: list = field(default_factory=list)


def read_surface(path, name: str = "surface") -> Surface:
    """A surface from a GIfTI file (.gii: its pointset and triangle arrays,
    coordinates as stored) or a FreeSurfer surface (other names, such as
    lh.pial: vertices plus the c_ras of its volume information, if any, so
    that they are in scanner coordinates)."""
    path = os.fspath(path)
    nib = nibabel_for(path, "surfaces")
    if not os.path.isfile(path):
        raise ValueError(f"{path}: no such file")
    notes = []
    kind = "GIfTI" if path.lower().endswith(".gii") else "FreeSurfer"
    try:
        if kind == "GIfTI":
            img = nib.load(path)
        else:
            vertices, triangles, info = nib.freesurfer.read_geometry(path, read_metadata=True)
    except Exception as exc:                                          # nibabel's refusals differ by format
        raise ValueError(f"{path}: not a surface nibabel reads as {kind} ({str(exc).strip()})") from None
    if kind == "GIfTI":
        arrays = {key: img.get_arrays_from_intent(key) for key in ("pointset", "triangle")} \
            if isinstance(img, nib.gifti.GiftiImage) else {}
        if not arrays or not arrays["pointset"] or not arrays["triangle"]:
            raise ValueError(f"{path}: not a GIfTI surface (it needs a NIFTI_INTENT_POINTSET and a "
                             "NIFTI_INTENT_TRIANGLE array)")
        vertices, triangles = arrays["pointset"][0].data, arrays["triangle"][0].data
    else:
        cras = info.get("cras") if info else None
        if cras is not None and np.any(cras):
            vertices = np.asarray(vertices, dtype=np.float64) + np.asarray(cras, dtype=np.float64)
            notes.append(f"c_ras {np.asarray(cras, dtype=float).tolist()} added to the vertices")
    vertices = np.asarray(vertices, dtype=np.float64)
    triangles = np.asarray(triangles)
    if vertices.ndim != 2 or vertices.shape[1] != 3 or not len(vertices):
        raise ValueError(f"{path}: vertices of shape {vertices.shape}; a surface has (n, 3)")
    if not np.all(np.isfinite(vertices)):
        raise ValueError(f"{path}: a vertex coordinate is not finite")
    if triangles.ndim != 2 or triangles.shape[1] != 3 or not len(triangles) \
            or not np.issubdtype(triangles.dtype, np.integer):
        raise ValueError(f"{path}: triangles of shape {triangles.shape}; a surface has (t, 3) vertex indices")
    bad = triangles[(triangles < 0) | (triangles >= len(vertices))]
    if bad.size:
        raise ValueError(f"{path}: a triangle names vertex {int(bad[0])}, not among its {len(vertices)} vertices")
    from .provenance import file_record

    return Surface(name=check_surface_name(name), source={"file": file_record(path), "format": kind, "notes": notes},
                   vertices=vertices, triangles=triangles.astype(np.int64), notes=notes)


def middle_surface(pial: Surface, white: Surface, name: str = CORTEX) -> Surface:
    """The surface half-way between the pial and the white surface, vertex by
    vertex ((pial + white) / 2), with their triangles, which must be the
    same, as must the vertex count."""
    p, w = pial.source["file"]["path"], white.source["file"]["path"]
    if len(pial.vertices) != len(white.vertices):
        raise ValueError(f"{p} has {len(pial.vertices)} vertices and {w} {len(white.vertices)}; the pial and "
                         "white surfaces must match vertex by vertex")
    if pial.triangles.shape != white.triangles.shape or not np.array_equal(pial.triangles, white.triangles):
        raise ValueError(f"{p} and {w} have different triangles; the pial and white surfaces must share them")
    return Surface(name=name, source={"pial": pial.source, "white": white.source,
                                      "rule": "vertex by vertex (pial + white) / 2"},
                   vertices=0.5 * (pial.vertices + white.vertices), triangles=pial.triangles,
                   notes=pial.notes + white.notes)


def vertex_normals(vertices, triangles) -> np.ndarray:
    """Outward unit normals (n, 3) at the vertices: the area-weighted mean of
    the normals of the triangles around each vertex (the sum of their cross
    products (b - a) x (c - a)), normalised; the triangles are taken
    turned round when their winding encloses a negative volume, so that the
    normals point out of the surface.  A vertex no triangle uses has 0."""
    x = np.asarray(vertices, dtype=np.float64)
    t = np.asarray(triangles, dtype=np.int64)
    sign = -1.0 if enclosed_volume(x, t) < 0 else 1.0
    cross = np.cross(x[t[:, 1]] - x[t[:, 0]], x[t[:, 2]] - x[t[:, 0]])
    acc = np.zeros_like(x)
    for c in range(3):
        np.add.at(acc, t[:, c], cross)
    norm = np.linalg.norm(acc, axis=1)
    out = np.zeros_like(x)
    used = norm > 0
    out[used] = sign * acc[used] / norm[used, None]
    return out


class SurfaceSampler:
    """The field at a surface's vertices: each vertex takes the field of the
    tetrahedron holding it (the point rule), a vertex outside every one
    the field of the tetrahedron whose centroid is nearest (``outside``
    counts them); with the outward vertex normals n, per placement |E|,
    E . n and |E - (E . n) n|."""

    def __init__(self, locator: ElementLocator, surface: Surface):
        self.surface = surface
        held = locator.locate(surface.vertices)
        missing = np.flatnonzero(held < 0)
        if missing.size:
            held[missing] = locator.nearest(surface.vertices[missing])
        self.elements, self.outside = held, int(missing.size)
        self.normals = vertex_normals(surface.vertices, surface.triangles)

    def sample(self, e, magn) -> dict:
        """{"magn", "normal", "tangential"}: (n,) float32 per vertex, V/m."""
        local = np.asarray(e)[self.elements].astype(np.float64)
        normal = np.einsum("kj,kj->k", local, self.normals)
        tangential = np.linalg.norm(local - normal[:, None] * self.normals, axis=1)
        return {"magn": np.asarray(magn)[self.elements].astype(np.float32), "normal": normal.astype(np.float32),
                "tangential": tangential.astype(np.float32)}

    def record(self) -> dict:
        return {"source": self.surface.source, "vertices": int(len(self.surface.vertices)),
                "triangles": int(len(self.surface.triangles)), "vertices_outside_head": self.outside,
                "outside_rule": "the tetrahedron with the nearest centroid"}


_GIFTI_QUANTITIES = {"magn": "|E|", "normal": "E . n (n the outward vertex normal)",
                     "tangential": "|E - (E . n) n|"}


class SurfaceMapSeries:
    """A quantity on a surface's vertices: a GIfTI functional file
    (``NAME.magn.func.gii``, ``NAME.normal.func.gii``,
    ``NAME.tangential.func.gii``) of P data arrays, one per placement in
    order, each (n,) float32 with intent NIFTI_INTENT_NONE, gzipped base64,
    named "placement K" (metadata Name); the file's metadata says the
    quantity (|E|; E . n with n the outward unit vertex normal, positive
    outward; |E - (E . n) n|), the unit (V/m), the field and the surface.
    The arrays are written as they come, so memory holds one placement's
    values; written under a partial name and renamed when complete."""

    def __init__(self, path, count: int, meta: dict):
        import nibabel as nib

        self.path, self.count, self.written = os.fspath(path), int(count), 0
        self._part = partial_name(self.path, ".gii")
        head = nib.gifti.GiftiImage(meta=nib.gifti.GiftiMetaData(meta)).to_xml().decode("utf-8")
        head = head.replace('NumberOfDataArrays="0"', f'NumberOfDataArrays="{self.count}"', 1)
        cut = head.rindex("</GIFTI>")
        self._fh = open(self._part, "w", encoding="utf-8")
        try:
            self._fh.write(head[:cut])
        except BaseException:
            self.discard()
            raise

    def write(self, values) -> None:
        import nibabel as nib

        array = nib.gifti.GiftiDataArray(np.ascontiguousarray(values, dtype=np.float32), intent="NIFTI_INTENT_NONE",
                                         datatype="NIFTI_TYPE_FLOAT32", encoding="GIFTI_ENCODING_B64GZ",
                                         meta=nib.gifti.GiftiMetaData({"Name": f"placement {self.written}"}))
        self._fh.write(array.to_xml(enc="unicode") + "\n")
        self.written += 1

    def finish(self) -> None:
        if self.written != self.count:
            raise ValueError(f"{self.path}: {self.written} of {self.count} placements written")
        self._fh.write("</GIFTI>\n")
        self._fh.flush()
        os.fsync(self._fh.fileno())
        self._fh.close()
        os.replace(self._part, self.path)

    def discard(self) -> None:
        self._fh.close()
        if os.path.lexists(self._part):
            os.remove(self._part)


def write_surface(path, surface: Surface) -> None:
    """A surface as GIfTI (``cortex.surf.gii``): a NIFTI_INTENT_POINTSET array
    (n, 3) float32 of vertices in mm, scanner coordinates, and a
    NIFTI_INTENT_TRIANGLE array (t, 3) int32; written under a partial name
    and renamed."""
    import nibabel as nib

    from .._util.files import replaced

    coordsys = nib.gifti.GiftiCoordSystem(dataspace="NIFTI_XFORM_SCANNER_ANAT", xformspace="NIFTI_XFORM_SCANNER_ANAT",
                                          xform=np.eye(4))
    img = nib.gifti.GiftiImage(darrays=[
        nib.gifti.GiftiDataArray(surface.vertices.astype(np.float32), intent="NIFTI_INTENT_POINTSET",
                                 datatype="NIFTI_TYPE_FLOAT32", coordsys=coordsys),
        nib.gifti.GiftiDataArray(surface.triangles.astype(np.int32), intent="NIFTI_INTENT_TRIANGLE",
                                 datatype="NIFTI_TYPE_INT32")])
    with replaced(path, ".partial.gii") as partial:
        nib.save(img, partial)


# ---- the run's outputs ----------------------------------------------------------------------------


class NeuroWriter:
    """The NIfTI and GIfTI outputs of a run into ``out_dir``, ``count``
    placements: |E| (``magn.nii.gz``) and, with ``vector``, E
    (``E.nii.gz``) at the voxel centres of ``grid`` (a ``GridSampler``, or
    None), and per ``SurfaceSampler`` its three maps (and, for the middle
    cortical surface, ``cortex.surf.gii``).  ``write`` takes each
    placement's field in order, ``close`` renames the complete files into
    place (or, ``complete`` False, removes them) and returns their names.

    The values are gathered on the caller's thread and compressed and
    written on a worker thread of the writer's own (zlib works without the
    interpreter lock), beside the next solves; at most ``PENDING_BYTES``
    of them wait for it, so memory holds about one placement's volumes (4
    bytes per voxel, times 4 with E) and surface values (12 bytes per
    vertex), besides the voxel map of the ``GridSampler`` (16 bytes per
    voxel in the head)."""

    PENDING_BYTES = 64 << 20

    def __init__(self, out_dir, count: int, grid: GridSampler | None, surfaces=(), *, vector: bool = False,
                 field_name: str = "element field"):
        from concurrent.futures import ThreadPoolExecutor

        self.out_dir, self.count = os.fspath(out_dir), int(count)
        self.grid, self.surfaces = grid, list(surfaces)
        self.files, self.written = [], 0
        self._series = []
        self._pool = ThreadPoolExecutor(max_workers=1, thread_name_prefix="coilfield-images")
        self._pending = deque()           # (future, bytes) in order
        try:
            if grid is not None:
                quantities = [("magn", 1, "|E|")] + [("E", 3, "E")] * bool(vector)
                for key, components, what in quantities:
                    self._add(VOLUME_FILES[key], VolumeSeries, grid.grid, self.count, components,
                              f"{what} V/m ({field_name}); 4th axis: placements")
            for s in self.surfaces:
                for q in SURFACE_QUANTITIES:
                    meta = {"quantity": _GIFTI_QUANTITIES[q], "unit": "V/m", "field": field_name,
                            "surface": s.surface.name}
                    self._add(surface_map_file(s.surface.name, q), SurfaceMapSeries, self.count, meta)
        except BaseException:
            self.close(complete=False)
            raise

    def _add(self, name, kind, *args) -> None:
        self._series.append((name, kind(os.path.join(self.out_dir, name), *args)))

    def write(self, e, magn) -> None:
        """One placement's field: E (m, 3) and |E| (m,) per tetrahedron."""
        series = dict(self._series)
        jobs = []
        if self.grid is not None:
            jobs.append((series[VOLUME_FILES["magn"]], [self.grid.sample(magn)]))
            if VOLUME_FILES["E"] in series:
                e = np.asarray(e)
                jobs.append((series[VOLUME_FILES["E"]], [self.grid.sample(e[:, c]) for c in range(3)]))
        for s in self.surfaces:
            for q, values in s.sample(e, magn).items():
                jobs.append((series[surface_map_file(s.surface.name, q)], values))
        size = sum(sum(v.nbytes for v in values) if isinstance(values, list) else values.nbytes
                   for _, values in jobs)
        while self._pending and sum(b for _, b in self._pending) + size > self.PENDING_BYTES:
            self._pending.popleft()[0].result()          # raises what the worker met
        self._pending.append((self._pool.submit(_write_jobs, jobs), size))
        self.written += 1

    def _drain(self, cancel: bool) -> None:
        """Wait for the worker; its error, unless ``cancel``led."""
        if cancel:
            self._pool.shutdown(wait=True, cancel_futures=True)
        pending, self._pending = self._pending, deque()
        for future, _ in pending:
            if not cancel:
                future.result()
        self._pool.shutdown(wait=True)

    def close(self, complete: bool = True) -> list:
        """Finish (or, not ``complete``, discard) every file; their names."""
        series, self._series = self._series, []
        try:
            self._drain(cancel=not complete)
            if complete:
                for name, s in series:
                    s.finish()
                    self.files.append(name)
                for s in self.surfaces:
                    if s.surface.name == CORTEX:
                        write_surface(os.path.join(self.out_dir, CORTEX_SURFACE), s.surface)
                        self.files.append(CORTEX_SURFACE)
        finally:
            self._drain(cancel=True)
            for _, s in series:
                s.discard()
        return list(self.files)


def _write_jobs(jobs) -> None:
    """One placement's values into their files (on the writer's worker)."""
    for target, values in jobs:
        target.write(values)
