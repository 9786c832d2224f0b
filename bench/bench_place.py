"""Coil placements per second on the host backend, on a closed scalp of at
least 100k triangles (a triangulated sphere of 85 mm radius): the native
placement (closest-point projection and frame, ``place_transforms``) for
batches of P = 1, 8, 64 and 1024 placements with handle points, and the
driver's ``Scalp.place`` with handle angles (two projections per batch).

Prints the best of a few runs per batch size, and the one-off cost of the
smoothed skin normals."""

import argparse

import numpy as np

from coilfield import _solver_ext as ext
from coilfield.heads.boxes import sphere_surface
from coilfield.solve.placement import Scalp
from coilfield.solve.prepared_mesh import node2corner

from timing import best_of, record

RADIUS_MM = 85.0


def main():
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("--points", type=int, default=50_002, help="sphere nodes (triangles = 2 points - 4)")
    parser.add_argument("--repeats", type=int, default=3)
    args = parser.parse_args()
    nodes, tris = sphere_surface(args.points, RADIUS_MM)
    ptr, idx = node2corner(tris, len(nodes))
    normals = np.empty((len(tris), 3))
    _, t_normals = best_of(lambda: ext.skin_normals(nodes, tris, ptr, idx, normals, 0), args.repeats)
    a, b, c = (np.ascontiguousarray(nodes[tris[:, k]]) for k in range(3))

    scalp = Scalp.from_surface(nodes, tris)

    print(f"scalp: {len(tris):,} triangles; skin_normals {t_normals * 1e3:.1f} ms")
    print("        P   place_transforms (placements/s)   Scalp.place with angles (placements/s)")
    rng = np.random.default_rng(0)
    rows = {}
    for P in (1, 8, 64, 1024):
        directions = rng.normal(size=(P, 3))
        directions /= np.linalg.norm(directions, axis=1, keepdims=True)
        centers = np.ascontiguousarray((RADIUS_MM + rng.uniform(-5.0, 20.0, (P, 1))) * directions)
        handles = np.ascontiguousarray(centers + rng.normal(0.0, 30.0, (P, 3)))
        dists = np.full(P, 5.0)
        out = np.empty((P, 16))
        flags = np.empty(P, np.int32)
        _, t_native = best_of(
            lambda: ext.place_transforms(centers, handles, dists, a, b, c, normals, out, flags, 0), args.repeats
        )
        angles = rng.uniform(0.0, 360.0, P)
        _, t_driver = best_of(lambda: scalp.place(centers, angles_deg=angles, distance=5.0), args.repeats)
        print(f"  {P:7d}   {P / t_native:31,.0f}   {P / t_driver:38,.0f}")
        rows[f"P = {P}"] = {"place_transforms_per_s": P / t_native, "scalp_place_with_angles_per_s": P / t_driver}
    record("bench_place", {"placements per second (best of repeats)": rows,
                           "summary": {"skin_normals_ms": t_normals * 1e3}},
           {"scalp_triangles": len(tris), "repeats": args.repeats})


if __name__ == "__main__":
    main()
