"""Stiffness pattern and values: the module's kernels against SciPy COO assembly.

Builds a box mesh of at least a million tetrahedra, then times
  module: count_incident_node_csr + fill_incident_node_csr (the pattern) and
          assemble_stiffness_values (the values), on the backend the package
          was built with;
  scipy:  vectorised element matrices scale * G G^T and
          coo_matrix(...).tocsr() of the same matrix,
both from the same gradients and scales, and prints the times and their ratio.

Usage: python bench/bench_assembly.py [nx ny nz]   (default 56 56 56: 1.05 M tets)
"""

import sys
import time

import numpy as np
import scipy.sparse as sp

from coilfield import _solver_ext as ext
from coilfield import backend
from coilfield.heads.boxes import box_mesh
from coilfield.solve.prepared_mesh import node2corner, stiffness_pattern

from timing import record

ROWS = {}


def timed(label, fn):
    """Runs fn once; prints wall-clock and process CPU time (all threads), returns (result, wall)."""
    t0, c0 = time.perf_counter(), time.process_time()
    out = fn()
    dt, cpu = time.perf_counter() - t0, time.process_time() - c0
    print(f"  {label:<34s} {dt:8.3f} s wall {cpu:8.3f} s cpu")
    ROWS[label] = {"wall_s": dt, "cpu_s": cpu}
    return out, dt


def module_values(g, scale, tets, ptr, idx, indptr, indices):
    data = np.empty(len(indices))
    ext.assemble_stiffness_values(g, scale, tets, ptr, idx, indptr, indices, data, 0)
    return data


def scipy_assembly(g, scale, tets, n):
    ke = scale[:, None, None] * np.einsum("tkd,tld->tkl", g, g)
    rows = np.broadcast_to(tets[:, :, None], ke.shape).ravel()
    cols = np.broadcast_to(tets[:, None, :], ke.shape).ravel()
    return sp.coo_matrix((ke.ravel(), (rows, cols)), shape=(n, n)).tocsr()


def main(shape):
    nodes, tets = box_mesh(shape=shape, spacing_mm=1.0)
    n, m = len(nodes), len(tets)
    rng = np.random.default_rng(0)
    sigma = rng.choice([0.126, 0.275, 1.654], size=m)
    g = np.empty((m, 4, 3))
    vols = np.empty(m)
    ext.p1_gradients(nodes, tets, g, vols, 0)
    scale = sigma * vols
    ptr, idx = node2corner(tets, n)
    print(f"backend {backend()}: {m} tetrahedra, {n} nodes")

    (indptr, indices), t_pattern = timed("module pattern (count + fill)", lambda: stiffness_pattern(tets, ptr, idx))
    data, t_values = timed("module values", lambda: module_values(g, scale, tets, ptr, idx, indptr, indices))
    K, t_scipy = timed("scipy COO -> CSR", lambda: scipy_assembly(g, scale, tets, n))

    K.sort_indices()
    assert np.array_equal(K.indptr, indptr) and np.array_equal(K.indices, indices), "patterns differ"
    row_scale = np.repeat(np.abs(K.diagonal()), np.diff(indptr))
    difference = np.max(np.abs(data - K.data) / row_scale)
    print(f"  max |difference| / row diagonal     {difference:.2e}")
    t_module = t_pattern + t_values
    print(f"  module total {t_module:.3f} s, scipy {t_scipy:.3f} s, module / scipy = {t_module / t_scipy:.2f}")
    record("bench_assembly", {"stiffness assembly (one run each)": ROWS,
                              "summary": {"module_total_s": t_module, "scipy_s": t_scipy,
                                          "module_over_scipy": t_module / t_scipy,
                                          "max_difference_over_diagonal": difference}},
           {"backend": backend(), "box_cells": list(shape), "tetrahedra": m, "nodes": n})


if __name__ == "__main__":
    main(tuple(int(a) for a in sys.argv[1:4]) if len(sys.argv) >= 4 else (56, 56, 56))
