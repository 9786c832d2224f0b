"""The analysis options of the ``run`` command: ROIs, points, a direction
and focality (``coilfield.studies.analyses``), measured on every placement's
field and written into the summaries; and the fields where neuroimagers
look (``coilfield.io.neuro``): sampled at a reference image's voxel centres
(--nifti) and at surface vertices (--surface-out, --cortex)."""

from __future__ import annotations

import argparse

import numpy as np

from .options import ball_option, direction_option


def _roi_option(text: str) -> dict:
    """--roi [NAME=]X,Y,Z,R[,TISSUE] or [NAME=]TISSUE."""
    name, sep, spec = text.partition("=")
    if not sep or "," in name:
        name, spec = None, text
    name = None if name is None else name.strip()
    if name == "":
        raise argparse.ArgumentTypeError(f"the ROI's name before '=' is empty in {text!r}")
    parts = [p.strip() for p in spec.split(",")]
    if len(parts) == 1 and parts[0]:
        return {"name": name, "tissue": parts[0]}
    if len(parts) not in (4, 5) or not all(parts):
        raise argparse.ArgumentTypeError(f"expected [NAME=]X,Y,Z,R[,TISSUE] or [NAME=]TISSUE, got {text!r}")
    x, y, z, r = ball_option(",".join(parts[:4]))
    return {"name": name, "center": [x, y, z], "radius": r, "tissue": parts[4] if len(parts) == 5 else None}


def _surface_option(text: str) -> tuple:
    """--surface-out NAME=FILE."""
    from ..io.neuro import check_surface_name

    name, sep, path = text.partition("=")
    if not sep or not name.strip() or not path.strip():
        raise argparse.ArgumentTypeError(f"expected NAME=FILE (e.g. lh_pial=lh.pial.gii), got {text!r}")
    try:
        return check_surface_name(name.strip()), path.strip()
    except ValueError as exc:
        raise argparse.ArgumentTypeError(str(exc)) from None


def _cortex_option(text: str) -> tuple:
    """--cortex PIAL,WHITE."""
    parts = [p.strip() for p in text.split(",")]
    if len(parts) != 2 or not all(parts):
        raise argparse.ArgumentTypeError(f"expected PIAL,WHITE (two surface files), got {text!r}")
    return tuple(parts)


def add_arguments(r) -> None:
    """The analysis options of the ``run`` subparser ``r``."""
    r.add_argument("--roi", type=_roi_option, action="append", default=[], metavar="[NAME=]X,Y,Z,R[,TISSUE]",
                   help="a region of interest, repeat per ROI: the tetrahedra whose centroid lies within R of "
                        "X,Y,Z (in the positions' unit), of TISSUE only if given, or a whole tissue by name or "
                        "tag; the summaries give per ROI the volume mean and the max of |E| (named NAME, "
                        "default roi0, roi1, ...)")
    r.add_argument("--direction", type=direction_option, metavar="x|y|z|X,Y,Z|normal",
                   help="with --roi: also the normal part of E along this direction (normal: the outward normal "
                        "of the brain surface nearest each tetrahedron) and the tangential part, volume mean and "
                        "max")
    r.add_argument("--points", metavar="FILE",
                   help="points (x, y, z per row, in the positions' unit) where the summaries give E and |E|")
    r.add_argument("--focality", nargs="?", const="", default=None, metavar="TISSUE,...",
                   help="the volume and the surface area of the brain (or these tissues) where |E| is at least "
                        "half its largest value there")
    r.add_argument("--nifti", metavar="REF",
                   help="also write |E| (magn.nii.gz, X x Y x Z x placements) and, with E among --fields, E "
                        "(E.nii.gz, X x Y x Z x placements x 3) at the voxel centres of this image's grid, "
                        "through its affine: each voxel the field of the tetrahedron holding its centre, 0 "
                        "outside the head model (float32, gzipped NIfTI-1). The head model must be in the "
                        "image's scanner space, in mm")
    r.add_argument("--surface-out", type=_surface_option, action="append", default=[], metavar="NAME=FILE",
                   help="also write, per vertex of this surface (GIfTI .gii or FreeSurfer), |E|, E . n (n the "
                        "outward vertex normal) and |E - (E . n) n| as NAME.magn.func.gii, NAME.normal.func.gii "
                        "and NAME.tangential.func.gii, one data array per placement; a vertex outside the head "
                        "model takes the tetrahedron with the nearest centroid; repeat per surface")
    r.add_argument("--cortex", type=_cortex_option, metavar="PIAL,WHITE",
                   help="as --surface-out, on the surface half-way between a pial and a white surface of the "
                        "same vertices and triangles (vertex by vertex), named cortex; also writes it as "
                        "cortex.surf.gii")


def analyses(args, head, units: str):
    """The ``Analyses`` of the run's options (lengths in the positions'
    ``units``), refused before the set-up when they do not fit the head
    model."""
    from ..model.units import MM_PER_UNIT
    from ..studies.analyses import Analyses, Focality, read_points, roi

    mm = MM_PER_UNIT[units]
    if args.direction is not None and not args.roi:
        raise ValueError("--direction applies to the ROIs: give at least one --roi")
    rois = []
    for k, spec in enumerate(args.roi):
        name = spec["name"] or f"roi{k}"
        center = None if spec.get("center") is None else [v * mm for v in spec["center"]]
        radius = None if spec.get("radius") is None else spec["radius"] * mm
        try:
            rois.append(roi(head, name, center=center, radius=radius, tissue=spec["tissue"],
                            direction=args.direction))
        except ValueError as exc:
            raise ValueError(f"--roi {name}: {exc}") from None
    points, rows = (None, None) if args.points is None else read_points(args.points, units=units)
    focal = None
    if args.focality is not None:
        keys = [k.strip() for k in args.focality.split(",")] if args.focality.strip() else None
        try:
            focal = Focality(head, keys)
        except ValueError as exc:
            raise ValueError(f"--focality: {exc}") from None
    return Analyses(head, rois, points, focal, point_rows=rows)


def neuro_inputs(args) -> dict:
    """The reference image and surfaces of --nifti, --surface-out and
    --cortex, read and checked (before the set-up): {"grid": a
    ``ReferenceGrid`` or None, "surfaces": ``Surface`` s}."""
    from ..io.neuro import CORTEX, middle_surface, read_reference, read_surface

    grid = None
    if args.nifti is not None:
        try:
            grid = read_reference(args.nifti)
        except ValueError as exc:
            raise ValueError(f"--nifti: {exc}") from None
    surfaces = []
    for name, path in args.surface_out:
        try:
            surfaces.append(read_surface(path, name))
        except ValueError as exc:
            raise ValueError(f"--surface-out {name}: {exc}") from None
    if args.cortex is not None:
        try:
            pial, white = (read_surface(path, CORTEX) for path in args.cortex)
            surfaces.append(middle_surface(pial, white))
        except ValueError as exc:
            raise ValueError(f"--cortex: {exc}") from None
    names = [s.name for s in surfaces]
    twice = sorted({n for n in names if names.count(n) > 1})
    if twice:
        raise ValueError(f"--surface-out: the surface name {twice[0]} is given twice"
                         + (" (cortex is --cortex's)" if twice[0] == CORTEX and args.cortex else ""))
    return {"grid": grid, "surfaces": surfaces}


def neuro_samplers(head, inputs: dict) -> dict:
    """The voxels and vertices of ``neuro_inputs`` located in the head model,
    once per run: {"grid": a ``GridSampler`` or None, "surfaces":
    ``SurfaceSampler`` s}."""
    from ..io.neuro import CORTEX, GridSampler, SurfaceSampler
    from ..model.locate import ElementLocator

    if inputs["grid"] is None and not inputs["surfaces"]:
        return {"grid": None, "surfaces": []}
    locator = ElementLocator(head)
    span = f"the head model spans {_box(head.nodes)} mm; it must be in the same scanner space, in mm"
    grid = None
    if inputs["grid"] is not None:
        grid = GridSampler(locator, inputs["grid"])
        if not len(grid.voxels):
            raise ValueError(f"--nifti: no voxel centre of {inputs['grid'].path} lies in the head model: the "
                             f"image spans {_box(grid.corners())} mm, {span}")
    surfaces = []
    for s in inputs["surfaces"]:
        surfaces.append(SurfaceSampler(locator, s))
        if surfaces[-1].outside == len(s.vertices):
            which = "--cortex" if s.name == CORTEX else f"--surface-out {s.name}"
            raise ValueError(f"{which}: no vertex lies in the head model: the surface spans {_box(s.vertices)} "
                             f"mm, {span}")
    return {"grid": grid, "surfaces": surfaces}


def _box(points) -> str:
    """The bounding box of points, for messages: x0..x1, y0..y1, z0..z1."""
    lo, hi = np.min(points, axis=0), np.max(points, axis=0)
    return ", ".join(f"{a:.4g}..{b:.4g}" for a, b in zip(lo, hi))
