"""Meshing a head-sized label volume (``coilfield mesh --labels``): a
synthetic segmentation made here (1 mm voxels by default, about 150 x 180 x
160 mm): ellipsoidal scalp, skull and csf shells around grey matter 2.5 mm
thick folded over the white matter, a ventricle of csf inside it and two
eyes. Per target edge length (--size, 2 and 3 mm by default), the time of
each stage as the command runs them (reading the NIfTI file, meshing,
checking, writing the .msh file), the meshing's own steps (the tissues'
labels, their thickness estimates, CGAL's mesher, the model and its
figures), the element count, the smallest dihedral angle and radius ratios,
and each tissue's mesh volume against its voxels'.
"""

import argparse
import os
import tempfile

import numpy as np

from coilfield.heads.labels import mesh_label_volume, read_label_table, read_label_volume
from coilfield.io.msh import write_msh
from coilfield.model.checks import check_geometry

from timing import best_of, record

TABLE = """# synthetic head
1 white matter
2 grey matter
3 csf
4 skull
5 scalp
6 eyes
"""


def head_labels(voxel: float):
    """The synthetic segmentation (uint8) at ``voxel`` mm."""
    shape = tuple(int(round(n / voxel)) for n in (150, 180, 160))
    axes = [(np.arange(n) - (n - 1) / 2) * voxel for n in shape]
    x, y, z = np.meshgrid(*axes, indexing="ij", sparse=True)
    # Ellipsoidal "radius" in mm of a sphere of radius 70 mm.
    rho = np.sqrt((x * 70 / 68) ** 2 + (y * 70 / 84) ** 2 + ((z - 5) * 70 / 72) ** 2)
    azimuth = np.arctan2(y, x)
    polar = np.arccos(np.clip((z - 5) / np.maximum(np.sqrt(x**2 + y**2 + (z - 5) ** 2), 1e-9), -1, 1))
    fold = 52 + 3.5 * np.sin(9 * azimuth) * np.sin(7 * polar)
    labels = np.zeros(shape, np.uint8)
    for value, inside in ((5, rho < 70), (4, rho < 64.5), (3, rho < 58), (2, rho < fold + 2.5), (1, rho < fold)):
        labels[inside] = value
    ventricle = np.sqrt((x / 8) ** 2 + (y / 22) ** 2 + ((z - 15) / 9) ** 2) < 1
    labels[ventricle] = 3
    for side in (-1, 1):
        eye = np.sqrt((x - side * 32) ** 2 + (y - 62) ** 2 + (z + 10) ** 2) < 12
        labels[eye & (labels != 0)] = 6
    return labels


def main():
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("--sizes", type=float, nargs="+", default=[3.0, 2.0], help="target edge lengths, mm")
    parser.add_argument("--voxel", type=float, default=1.0, help="voxel size of the synthetic volume, mm")
    args = parser.parse_args()

    import nibabel

    labels = head_labels(args.voxel)
    affine = np.diag([args.voxel, args.voxel, args.voxel, 1.0])
    affine[:3, 3] = -(np.array(labels.shape) - 1) / 2 * args.voxel
    print(f"label volume {' x '.join(map(str, labels.shape))} voxels of {args.voxel:g} mm, "
          f"{np.count_nonzero(labels):,} inside")
    tables, stages, tissues = {}, {}, {}
    with tempfile.TemporaryDirectory() as tmp:
        seg, lut, out = (os.path.join(tmp, name) for name in ("seg.nii.gz", "table.txt", "head.msh"))
        nibabel.save(nibabel.Nifti1Image(labels, affine), seg)
        with open(lut, "w") as fh:
            fh.write(TABLE)
        for size in args.sizes:
            (volume, table), t_read = best_of(lambda: (read_label_volume(seg), read_label_table(lut)))
            made, t_mesh = best_of(lambda: mesh_label_volume(volume, table, size=size))
            _, t_check = best_of(lambda: check_geometry(made.head))
            _, t_write = best_of(lambda: write_msh(out, made.head, binary=True))
            head, q = made.head, made.quality
            row = {"tetrahedra": len(head.tets), "nodes": len(head.nodes), "reading_s": t_read, "meshing_s": t_mesh,
                   "checking_s": t_check, "writing_s": t_write, "min_dihedral_deg": q["min_dihedral_deg"],
                   "radius_ratio_min": q["radius_ratio_min"], "radius_ratio_p1": q["radius_ratio_p1"],
                   "radius_ratio_median": q["radius_ratio_median"]}
            tables[f"{size:g} mm"] = row
            stages[f"{size:g} mm"] = {f"{k}_s": v for k, v in made.seconds.items()}
            thin = made.thinnest()
            print(f"--size {size:g}: {len(head.tets):,} tetrahedra, {len(head.nodes):,} nodes; reading {t_read:.1f} s, "
                  f"meshing {t_mesh:.1f} s ({', '.join(f'{k} {v:.1f} s' for k, v in made.seconds.items())}), "
                  f"checking {t_check:.1f} s, writing {t_write:.1f} s")
            print(f"  smallest dihedral {q['min_dihedral_deg']:.1f} deg, radius ratio min {q['radius_ratio_min']:.3f}, "
                  f"1st percentile {q['radius_ratio_p1']:.3f}, median {q['radius_ratio_median']:.3f}; "
                  f"{made.elements_across(thin):.1f} elements across {thin.name} ({thin.thickness:.1f} mm)")
            for s in made.tissues:
                print(f"  {s.name:<13} {s.tets:>9,} tetrahedra  edges {s.edge:4.2f} mm  thickness {s.thickness:5.1f} mm"
                      f"  volume {100 * s.relative_difference:+5.1f} % of the voxels'")
                tissues[f"{size:g} mm, {s.name}"] = {"tetrahedra": s.tets, "edge_mm": s.edge,
                                                     "thickness_mm": s.thickness,
                                                     "volume_difference_percent": 100 * s.relative_difference}
    record("bench_labels", {"per size": tables, "meshing steps": stages, "tissues": tissues},
           {"voxel_mm": args.voxel, "shape": list(labels.shape), "sizes_mm": args.sizes})


if __name__ == "__main__":
    main()
