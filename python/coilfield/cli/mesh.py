"""``coilfield mesh``: closed surfaces in any arrangement, or a label volume
(a segmentation), to a tetrahedral head model in a gmsh .msh file."""

from __future__ import annotations

import argparse
import os
import sys
import time

from .options import positive

NAME = "mesh"
MESH_HELP = """Fill the space between closed surfaces with tetrahedra and write the head
model as a gmsh .msh file, one tissue (physical volume) per region: the
inside of a surface less the surfaces directly inside it, named after that
surface, e.g. --surface scalp=scalp.stl --surface skull=skull.stl
--surface csf=csf.stl --surface brain=lh.pial --surface brain=rh.pial
(surfaces of one name are one tissue). The surfaces may come in any order
and need not be nested one in the next: which surface contains which is
worked out from the surfaces and printed as a tree. Files: STL, OFF, gmsh
.msh, or FreeSurfer surfaces (needs nibabel). Every surface must be closed,
consistently oriented with its normals out and free of self-intersections,
and every two surfaces must lie one inside the other or apart, neither
crossing nor touching. Lengths are millimetres (--units m for files in
metres).

Or mesh a label volume, a segmentation: --labels SEG.nii.gz --label-names
TABLE. The table has a line per label, 'value name' (names may hold spaces;
'#' starts a comment), or is a FreeSurfer colour table ('value name R G B
A'). Label 0 is outside unless the table names it; labels named background
or unknown are outside too; labels of the image that the table does not name
are refused, or taken as outside with --background. Tissues are tagged from 1
in table order; names with a default conductivity (white matter, grey matter,
csf, skull, scalp, ...) get it when the model is used, others need --sigma.
Coordinates are the image's scanner coordinates (its affine), in mm. Where a
tissue is thin, elements are finer: about two across it (its thickness is
estimated from the voxels), or --inner-size."""


def _surface_option(text: str):
    name, sep, path = text.partition("=")
    if not sep or not name.strip() or not path:
        raise argparse.ArgumentTypeError(f"expected NAME=FILE (e.g. scalp=scalp.stl), got {text!r}")
    return name.strip(), path


def add_parser(sub) -> None:
    m = sub.add_parser(NAME, help="mesh closed surfaces or a label volume into a head model (.msh)",
                       description=MESH_HELP, formatter_class=argparse.RawDescriptionHelpFormatter)
    source = m.add_mutually_exclusive_group(required=True)
    source.add_argument("--surface", type=_surface_option, action="append", metavar="NAME=FILE",
                        help="a closed surface and the tissue inside it, in any order (repeat per surface)")
    source.add_argument("--labels", metavar="SEG.nii[.gz]",
                        help="a label volume (NIfTI or another image nibabel reads) to mesh instead of surfaces; "
                             "needs --label-names")
    m.add_argument("--label-names", metavar="TABLE",
                   help="with --labels: the tissue name of each label ('value name' lines, or a FreeSurfer colour "
                        "table)")
    m.add_argument("--background", action="store_true",
                   help="with --labels: take labels the table does not name as outside (default: refuse them)")
    m.add_argument("--out", metavar="FILE.msh", required=True, help="the .msh file to write")
    m.add_argument("--size", type=positive(float), metavar="MM",
                   help="target edge length: the surfaces are re-meshed at this size (default: keep their "
                        "triangles and grow the tetrahedra from them); with --labels the edge length where no tissue "
                        "is thin (default 3)")
    m.add_argument("--inner-size", type=positive(float), metavar="MM",
                   help="finer edge length on and near the deepest surfaces (the brain), growing to --size "
                        "over two --size lengths; with --labels the edge length where a tissue is thin (default: "
                        "half its estimated thickness there)")
    m.add_argument("--units", choices=("mm", "m"), default="mm", help="length unit of the surface files "
                                                                       "(default mm; FreeSurfer files are mm)")


def command(args) -> int:
    from ..heads.surfaces import containment_tree, mesh_surfaces
    from ..io.msh import write_msh

    if not args.out.lower().endswith(".msh"):
        raise ValueError(f"--out {args.out}: the file name must end in .msh")
    if not os.path.isdir(os.path.dirname(args.out) or "."):
        raise ValueError(f"--out: the directory of {args.out} does not exist")
    if args.labels is not None:
        return _labels_command(args)
    for option, given in (("--label-names", args.label_names is not None), ("--background", args.background)):
        if given:
            raise ValueError(f"{option} goes with --labels, not with --surface")
    if args.inner_size is not None and args.size is None:
        raise ValueError("--inner-size refines a re-meshed model: give --size too")
    t0 = time.perf_counter()
    tree = containment_tree(args.surface, units=args.units)
    print("\n".join(tree.lines(sys.stdout.encoding)), flush=True)
    head = mesh_surfaces(tree, size=args.size, inner_size=args.inner_size)
    write_msh(args.out, head, binary=True)
    tissues = ", ".join(f"{head.names[t]} (tag {t}, {int((head.tags == t).sum()):,} tetrahedra)"
                        for t in sorted(head.names))
    print(f"{args.out}: {len(head.tets):,} tetrahedra, {len(head.nodes):,} nodes, lengths in mm "
          f"({time.perf_counter() - t0:.1f} s); tissues: {tissues}")
    return 0


def _labels_command(args) -> int:
    """``mesh --labels``: the label volume meshed, checked and written, with
    what was made printed: each tissue's mesh volume against its voxels',
    the elements' quality and the elements across the thinnest tissue."""
    from ..heads.labels import DEFAULT_SIZE_MM, mesh_label_volume, read_label_table, read_label_volume
    from ..io.msh import write_msh
    from ..model.checks import check_geometry
    from .progress import Stages

    if args.label_names is None:
        raise ValueError("--labels needs --label-names TABLE: the tissue name of each label")
    if args.units != "mm":
        raise ValueError("--units is for surface files; a label image's affine gives its coordinates in mm")
    size = args.size if args.size is not None else DEFAULT_SIZE_MM
    t0 = time.perf_counter()
    with Stages() as stage:
        stage("reading the label volume")
        volume = read_label_volume(args.labels)
        table = read_label_table(args.label_names)
        stage("meshing")
        made = mesh_label_volume(volume, table, size=size, inner_size=args.inner_size, background=args.background)
        stage("checking the mesh")
        check_geometry(made.head)
        stage("writing")
        write_msh(args.out, made.head, binary=True)
    head, q = made.head, made.quality
    shape = " x ".join(str(n) for n in volume.labels.shape)
    spacing = " x ".join(f"{s:.3g}" for s in volume.spacing)
    print(f"{args.out}: {len(head.tets):,} tetrahedra, {len(head.nodes):,} nodes, lengths in mm "
          f"({time.perf_counter() - t0:.1f} s), from {args.labels} ({shape} voxels of {spacing} mm)")
    for s in made.tissues:
        sigma = s.default_conductivity
        print(f"  tag {s.tag} {s.name!r} (labels {', '.join(map(str, s.values))}): {s.tets:,} tetrahedra, "
              f"{s.mesh_volume:,.0f} mm^3 meshed against {s.voxel_volume:,.0f} mm^3 of voxels "
              f"({100 * s.relative_difference:+.1f} %), about {s.thickness:.2g} mm thick, edges down to "
              f"{s.edge:.2g} mm; "
              + (f"{sigma:g} S/m by default" if sigma is not None else "conductivity: give --sigma"))
    thin = made.thinnest()
    print(f"  quality: smallest dihedral angle {q['min_dihedral_deg']:.1f} deg, radius ratio min "
          f"{q['radius_ratio_min']:.3f}, 1st percentile {q['radius_ratio_p1']:.3f}, median "
          f"{q['radius_ratio_median']:.3f}")
    print(f"  thinnest tissue {thin.name!r}, about {thin.thickness:.2g} mm thick: about "
          f"{made.elements_across(thin):.1f} elements across")
    return 0
