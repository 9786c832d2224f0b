"""Time to draw the section and the surface picture of one placement on the
concentric-sphere head, with a smooth made-up |E| (the field's values do not
change the drawing cost), and the picture of the placed coil.

    PYTHONPATH=python:build/dev/python .venv/bin/python bench/bench_plots.py --mesh-size 2.5 [--cache DIR]
"""

import argparse
import tempfile
from pathlib import Path

import numpy as np

from coilfield.model.coils import figure8_coil
from coilfield.solve.placement import Scalp
from coilfield.viz.plots import CoilPictures, FieldPictures

from timing import record, sphere, timed


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--mesh-size", type=float, default=5.0, help="target edge length, mm")
    parser.add_argument("--repeat", type=int, default=3, help="placements drawn")
    parser.add_argument("--cache", default=None, help="directory to keep the mesh in between runs")
    args = parser.parse_args()

    head = sphere(args.mesh_size, args.cache)
    print(f"{len(head.tets)} tetrahedra")
    with timed() as t:
        pictures = FieldPictures(head)
    print(f"set-up (brain boundary faces): {t}")
    setup = {"brain boundary faces": {"wall_s": t.wall, "cpu_s": t.cpu}}
    with timed() as t:
        coils = CoilPictures(head)
    print(f"set-up (head boundary faces): {t}")
    setup["head boundary faces"] = {"wall_s": t.wall, "cpu_s": t.cpu}
    drawing = {}
    coil = figure8_coil()
    centre = head.nodes[head.tets].mean(axis=1)
    scalp = Scalp(head)
    with tempfile.TemporaryDirectory() as out:
        for i in range(args.repeat):
            T = scalp.place([(30.0 * i, 20.0, 95.0)], angles_deg=90.0, distance=5.0).transforms[0]
            e = 100.0 * np.exp(-np.linalg.norm(centre - T[:3, 3], axis=1) / 25.0)
            with timed() as both:
                drawn = pictures.write(e, T, Path(out, f"section_{i}.png"), Path(out, f"surface_{i}.png"), coil=coil)
            with timed() as given:
                pictures.write(e, T, Path(out, "s.png"), Path(out, "f.png"), clim=drawn.clim, coil=coil)
            with timed() as coil_picture:
                coils.write(coil, T, Path(out, f"coil_{i}.png"))
            print(f"placement {i}: both pictures {both}; with the colour limits given {given}; "
                  f"coil picture {coil_picture}")
            drawing[f"placement {i}"] = {"both_pictures_s": both.wall, "both_pictures_cpu_s": both.cpu,
                                         "colour_limits_given_s": given.wall, "colour_limits_given_cpu_s": given.cpu,
                                         "coil_picture_s": coil_picture.wall, "coil_picture_cpu_s": coil_picture.cpu}
    record("bench_plots", {"set-up": setup, "drawing": drawing},
           {"mesh_size_mm": args.mesh_size, "tetrahedra": len(head.tets)})


if __name__ == "__main__":
    main()
