"""Element gradients on the host backend against the same computation in
vectorised NumPy, on a box mesh of at least 1M tetrahedra.

Prints both times (best of a few runs) and their ratio."""

import argparse

import numpy as np

from coilfield import _solver_ext as ext
from coilfield.heads.boxes import box_mesh

from timing import best_of, record


def numpy_gradients(nodes, tets):
    p = nodes[tets]
    e1, e2, e3 = p[:, 1] - p[:, 0], p[:, 2] - p[:, 0], p[:, 3] - p[:, 0]
    c1, c2, c3 = np.cross(e2, e3), np.cross(e3, e1), np.cross(e1, e2)
    det = np.einsum("ij,ij->i", c1, e1)
    s = (1000.0 / det)[:, None]
    g = np.empty((len(tets), 4, 3))
    g[:, 1], g[:, 2], g[:, 3] = s * c1, s * c2, s * c3
    g[:, 0] = -(g[:, 1] + g[:, 2] + g[:, 3])
    return g, np.abs(det) * (1e-9 / 6.0)


def main():
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("--cells", type=int, default=56, help="cubes per edge (6 tetrahedra per cube)")
    parser.add_argument("--repeats", type=int, default=5)
    args = parser.parse_args()
    nodes, tets = box_mesh(shape=(args.cells,) * 3, spacing_mm=1.0)
    g = np.empty((len(tets), 4, 3))
    vols = np.empty(len(tets))
    _, t_host = best_of(lambda: ext.p1_gradients(nodes, tets, g, vols, 0), args.repeats)
    _, t_numpy = best_of(lambda: numpy_gradients(nodes, tets), args.repeats)
    g_ref, vols_ref = numpy_gradients(nodes, tets)
    assert np.allclose(g, g_ref, rtol=1e-12, atol=1e-9) and np.allclose(vols, vols_ref, rtol=1e-12)
    print(f"p1_gradients on {len(tets):,} tetrahedra")
    print(f"  host backend : {t_host * 1e3:8.1f} ms")
    print(f"  NumPy        : {t_numpy * 1e3:8.1f} ms")
    print(f"  ratio NumPy / host = {t_numpy / t_host:.2f}  (> 1: the host backend is faster)")
    record("bench_gradients", {"p1_gradients": {"host backend": {"best_ms": t_host * 1e3},
                                                "NumPy": {"best_ms": t_numpy * 1e3}},
                               "summary": {"numpy_over_host": t_numpy / t_host}},
           {"tetrahedra": len(tets), "repeats": args.repeats})


if __name__ == "__main__":
    main()
