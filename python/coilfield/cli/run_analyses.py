"""The analysis options of the ``run`` command: ROIs, points, a direction
and focality (``coilfield.studies.analyses``), measured on every placement's
field and written into the summaries."""

from __future__ import annotations

import argparse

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


def add_arguments(r) -> None:
    """The analysis options of the ``run`` subparser ``r``."""
    r.add_argument("--roi", type=_roi_option, action="append", default=[], metavar="[NAME=]X,Y,Z,R[,TISSUE]",
                   help="a region of interest, repeat per ROI: the tetrahedra whose centroid lies within R of "
                        "X,Y,Z (in the positions' unit), of TISSUE only if given, or a whole tissue by name or "
                        "tag; the summaries give per ROI the volume mean and the max of |E| (named NAME, "
                        "default roi0, roi1, ...)")
    r.add_argument("--direction", type=direction_option, metavar="x|y|z|X,Y,Z|normal",
                   help="with --roi: also the normal part of E along this direction (normal: the outward normal "
                        "of the brain surface nearest each ROI) and the tangential part, volume mean and max")
    r.add_argument("--points", metavar="FILE",
                   help="points (x, y, z per row, in the positions' unit) where the summaries give E and |E|")
    r.add_argument("--focality", nargs="?", const="", default=None, metavar="TISSUE,...",
                   help="the volume and the surface area of the brain (or these tissues) where |E| is at least "
                        "half its largest value there")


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

