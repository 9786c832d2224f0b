"""Time to draw the section and the surface picture of one placement on the
concentric-sphere head, with a smooth made-up |E| (the field's values do not
change the drawing cost), and the picture of the placed coil.

    PYTHONPATH=python:build/dev/python .venv/bin/python bench/bench_plots.py --mesh-size 2.5
"""

import argparse
import tempfile
import time
from pathlib import Path

import numpy as np

from coilfield.coils import figure8_coil
from coilfield.placement import Scalp
from coilfield.plots import CoilPictures, FieldPictures
from coilfield.sphere import concentric_spheres


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--mesh-size", type=float, default=5.0, help="target edge length, mm")
    parser.add_argument("--repeat", type=int, default=3, help="placements drawn")
    args = parser.parse_args()

    t = time.perf_counter()
    head = concentric_spheres(mesh_size_mm=args.mesh_size)
    print(f"{len(head.tets)} tetrahedra, meshed in {time.perf_counter() - t:.1f} s")
    t = time.perf_counter()
    pictures = FieldPictures(head)
    print(f"set-up (brain boundary faces): {time.perf_counter() - t:.2f} s")
    t = time.perf_counter()
    coils = CoilPictures(head)
    print(f"set-up (head boundary faces): {time.perf_counter() - t:.2f} s")
    coil = figure8_coil()
    centre = head.nodes[head.tets].mean(axis=1)
    scalp = Scalp(head)
    with tempfile.TemporaryDirectory() as out:
        for i in range(args.repeat):
            T = scalp.place([(30.0 * i, 20.0, 95.0)], angles_deg=90.0, distance=5.0).transforms[0]
            e = 100.0 * np.exp(-np.linalg.norm(centre - T[:3, 3], axis=1) / 25.0)
            t = time.perf_counter()
            drawn = pictures.write(e, T, Path(out, f"section_{i}.png"), Path(out, f"surface_{i}.png"), coil=coil)
            t_both = time.perf_counter() - t
            t = time.perf_counter()
            pictures.write(e, T, Path(out, "s.png"), Path(out, "f.png"), clim=drawn.clim, coil=coil)
            t_given = time.perf_counter() - t
            t = time.perf_counter()
            coils.write(coil, T, Path(out, f"coil_{i}.png"))
            print(f"placement {i}: both pictures {t_both:.2f} s ({t_given:.2f} s with the colour limits given), "
                  f"coil picture {time.perf_counter() - t:.2f} s")


if __name__ == "__main__":
    main()
