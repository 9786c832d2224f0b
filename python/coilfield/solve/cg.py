"""Solving the stiffness system K v = b for the electric potential.

``Solver`` is built once per head model:

1. ground the stiffness matrix at one node (``hierarchy.ground``), which
   makes the singular pure-Neumann matrix positive definite;
2. build the aggregation hierarchy of the grounded matrix and load it into a
   ``NativeVCycle`` (``hierarchy.build_hierarchy``, ``hierarchy.load_vcycle``);
3. hand the grounded matrix to a ``PcgAmgSolver``.

Every right-hand side is grounded the same way (its entry at the ground node
set to 0), so every solution is the potential with v[ground_node] = 0.
``solve`` runs mixed-precision preconditioned CG for one right-hand side,
``solve_block`` up to eight of them in lockstep, both on host arrays;
``solve_block_device`` takes and gives device arrays (see ``_device``), so
that a placement's data stays on the device.
"""

from __future__ import annotations

import math
from dataclasses import dataclass

import numpy as np

from .. import _solver_ext as _ext
from .._util.checks import is_int, is_real
from .device import Device, default_device
from .grounding import floating_parts, ground, ground_rhs, node_index, part_ground_nodes, part_labels
from .hierarchy import HIERARCHY_DEFAULTS, SMOOTHER_DEFAULTS, build_hierarchy, load_vcycle
from .sparse import csr64

__all__ = ["Solver", "SolveInfo", "MIN_TOLERANCE", "default_max_iters"]

# The smallest relative residual a solve may ask for: about 450 times the
# float64 rounding unit. Below it the recurrence residual stops reflecting
# the true one, and the iteration only accumulates rounding until it breaks down.
MIN_TOLERANCE = 1e-13
# Iterations of one solve segment; the solver checks its columns for
# progress between segments (see Solver.solve_block).
SEGMENT_ITERS = 100
# A segment that does not reduce a column's relative residual by at least
# this factor has stagnated.
STAGNATION_FACTOR = 0.5
# How far above its default a caller may raise max_iters.
MAX_ITERS_CAP_FACTOR = 10
# The options that only the iterative solver takes.
PCG_OPTIONS = ("max_iters", *HIERARCHY_DEFAULTS, *SMOOTHER_DEFAULTS)


def default_max_iters(n: int) -> int:
    """Default iteration limit for n unknowns: 20 n^(1/3), at least 200.

    Multigrid-preconditioned CG on a head model converges in a few tens of
    iterations almost independently of n; the limit grows with the mesh's
    linear size, like the iteration count of the worst case, a poorly
    preconditioned solve. A caller may raise it up to MAX_ITERS_CAP_FACTOR
    times this value.
    """
    return max(200, 20 * math.ceil(round(n ** (1.0 / 3.0), 9)))


@dataclass(frozen=True)
class SolveInfo:
    """Outcome of a solve, per right-hand side (column).

    iterations        iteration at which each column stopped (0 for a zero
                      right-hand side)
    rel_residuals     ||r|| / ||b|| of each column when it stopped
    block_iterations  iterations run (the lockstep counts of a block solve's
                      segments, summed)
    tolerance         the relative residual asked for
    stopped           why each column stopped: "converged"; "max_iters" (the
                      limit came first); "stagnated" (a segment of
                      SEGMENT_ITERS iterations did not halve its residual);
                      "breakdown" (the residual became NaN or infinite: the
                      column keeps the last finite iterate, from the start of
                      that segment)
    """

    iterations: list
    rel_residuals: list
    block_iterations: int
    tolerance: float
    stopped: list

    @property
    def converged(self) -> bool:
        """Whether every column met the tolerance."""
        return all(reason == "converged" for reason in self.stopped)


class GroundedSolver:
    """What both solvers share: the checked options, the stiffness matrix
    grounded at one node of every floating part, and the checks and
    grounding of right-hand sides.

    A part floats when its matrix maps a constant potential to zero
    (``hierarchy.floating``): an insulated conductor. A part that already
    holds a fixed potential (a row reduced to the identity, as a grounded
    matrix has) gets no second ground, so the system solved is the caller's.
    """

    def __init__(self, A, ground_node: int, tolerance: float, device: Device | None):
        if not is_real(tolerance):
            raise ValueError(f"tolerance must be a real number, got {tolerance!r}")
        tolerance = float(tolerance)
        if not MIN_TOLERANCE <= tolerance < 1.0:
            raise ValueError(
                f"tolerance must be in [{MIN_TOLERANCE:g}, 1) (a relative residual; below {MIN_TOLERANCE:g} "
                f"float64 rounding dominates), got {tolerance!r}"
            )
        self.tolerance = tolerance
        self._dev = device or default_device()
        # Checked and in CSR form once; ground_nodes and floating read this
        # matrix as it is, and ground makes the grounded copy.
        A = csr64(A, "A", copy=False)
        labels = part_labels(A)  # once for ground_nodes and floating
        parts = part_ground_nodes(labels, node_index(ground_node, A.shape[0]))
        self._n_parts = int(parts.size)
        self.ground_nodes = parts[floating_parts(A, labels, parts)]
        # K with the grounded rows and columns -> identity
        self.matrix = ground(A, self.ground_nodes) if self.ground_nodes.size else csr64(A, "A")
        self.n = self.matrix.shape[0]

    @property
    def n_parts(self) -> int:
        """Number of disconnected parts of the mesh (each floating one grounded at one node)."""
        return self._n_parts

    def solve(self, b):
        """Potential v (n,) float64 for one right-hand side b (n,); returns (v, SolveInfo)."""
        b = np.asarray(b)
        if b.shape != (self.n,):
            raise ValueError(f"b must have shape ({self.n},), got {b.shape}")
        V, info = self.solve_block(b.reshape(self.n, 1))
        return V[:, 0], info

    def _grounded(self, B) -> np.ndarray:
        B = np.asarray(B)
        if B.ndim != 2 or B.shape[0] != self.n or not 1 <= B.shape[1] <= _ext.MAX_STAGE_BLOCK:
            raise ValueError(f"B must have shape ({self.n}, k) with 1 <= k <= {_ext.MAX_STAGE_BLOCK}, got {B.shape}")
        if np.iscomplexobj(B):
            raise ValueError("the right-hand side must be real, got complex values")
        if not np.all(np.isfinite(B)):
            raise ValueError("the right-hand side has non-finite entries")
        if not self.ground_nodes.size:
            return np.array(B, dtype=np.float64, order="C")
        return ground_rhs(B, self.ground_nodes)


class Solver(GroundedSolver):
    """Grounded stiffness system with its multigrid-preconditioned CG solver.

    A            (n, n) stiffness matrix, any scipy.sparse format (float64)
    ground_node  node whose potential is fixed to 0 if its part floats; every
                 other floating part of the mesh is grounded at its
                 lowest-numbered node (``hierarchy.ground_nodes``), so a mesh
                 of several separate conductors is solved as such
    tolerance    relative residual ||r|| / ||b|| at which a solve stops, in
                 [MIN_TOLERANCE, 1)
    max_iters    iteration limit of one solve; default ``default_max_iters(n)``,
                 at most MAX_ITERS_CAP_FACTOR times that
    device       the Device whose stream the solver works on (default: the
                 shared one)
    options      hierarchy options (coarse_size, max_levels) and smoother
                 options (degree, lower_ratio, correction) by name; see
                 hierarchy.HIERARCHY_DEFAULTS and hierarchy.SMOOTHER_DEFAULTS
    """

    method = "pcg"

    def __init__(self, A, *, ground_node: int = 0, tolerance: float = 1e-8, max_iters: int | None = None,
                 device: Device | None = None, **options):
        unknown = sorted(set(options) - set(PCG_OPTIONS))
        if unknown:
            known = sorted({*PCG_OPTIONS, "ground_node", "tolerance", "max_iters"})
            raise ValueError(f"unknown option(s) {', '.join(unknown)}; known options: {', '.join(known)}")
        super().__init__(A, ground_node, tolerance, device)
        n = self.n
        cap = MAX_ITERS_CAP_FACTOR * default_max_iters(n)
        if max_iters is None:
            max_iters = default_max_iters(n)
        if not is_int(max_iters) or not 1 <= max_iters <= cap:
            raise ValueError(f"max_iters must be an int from 1 to {cap} for {n} unknowns, got {max_iters!r}")
        self.max_iters = int(max_iters)
        dev = self._dev

        hierarchy_options = {k: v for k, v in options.items() if k in HIERARCHY_DEFAULTS}
        smoother_options = {k: v for k, v in options.items() if k in SMOOTHER_DEFAULTS}
        self.hierarchy = build_hierarchy(self.matrix, device=dev, **hierarchy_options)
        self.preconditioner = load_vcycle(self.hierarchy, device=dev, **smoother_options)
        K = self.matrix
        self._pcg = _ext.PcgAmgSolver(dev.upload(K.indptr), dev.upload(K.indices), dev.upload(K.data))

    def solve_block(self, B):
        """Potentials V (n, k) float64 for the k right-hand sides in the columns of
        B (n, k), 1 <= k <= MAX_STAGE_BLOCK, solved in lockstep; returns (V, SolveInfo).

        The solve runs in segments of SEGMENT_ITERS iterations. A column that
        meets the tolerance keeps its result; the others go on from where
        they stopped (restarting CG from that iterate), unless the segment did
        not halve their residual (stagnated) or made it NaN (breakdown), or
        max_iters is reached. A column that converges within the first
        segment, the usual case, is exactly the single uninterrupted solve.

        The native block solve takes k in BLOCK_SIZES and refuses zero columns.
        A zero column has the solution 0 and is left out; the other columns
        are padded to the next block width with copies of the first of them.
        A copy takes exactly the iterations of its original, so the padding
        never prolongs the solve; its results are dropped.
        """
        dev = self._dev
        V, info = self._solve_grounded(dev.upload(self._grounded(B)))
        return dev.download_result(V), info

    def solve_block_device(self, B):
        """``solve_block`` for a device array B (n, k) float64, C-contiguous,
        which is grounded in place; returns (V, SolveInfo), V a device array."""
        dev = self._dev
        if B.ndim != 2 or B.shape[0] != self.n or not 1 <= B.shape[1] <= _ext.MAX_STAGE_BLOCK:
            raise ValueError(f"B must have shape ({self.n}, k) with 1 <= k <= {_ext.MAX_STAGE_BLOCK}, got {B.shape}")
        if dev.first_nonfinite_row(B) is not None:
            raise ValueError("the right-hand side has non-finite entries")
        dev.zero_rows(B, self.ground_nodes)
        return self._solve_grounded(B)

    def _solve_grounded(self, B):
        dev = self._dev
        k = B.shape[1]
        V = None
        iterations, rels, stopped = [0] * k, [0.0] * k, ["converged"] * k
        active = dev.nonzero_columns(B)
        rel_start = np.ones(k)
        done, block_iterations = 0, 0
        while active.size and done < self.max_iters:
            segment = min(SEGMENT_ITERS, self.max_iters - done)
            V_seg, seg_iterations, seg_rels, seg_iters = self._solve_columns(B, active, segment, V if done else None)
            block_iterations += seg_iterations
            # The usual first segment solves every column, unpadded, without a
            # breakdown: its result is V as it stands, column for column.
            adopted = (V is None and V_seg.shape[1] == k and len(active) == k
                       and all(math.isfinite(r) for r in seg_rels))
            if adopted:
                V = V_seg
            elif V is None:
                V = dev.zeros((self.n, k), np.float64)
            going_on = []
            for j, c in enumerate(active):
                rel = seg_rels[j]
                if not math.isfinite(rel):
                    stopped[c], rels[c] = "breakdown", float(rel_start[c])
                    continue
                if not adopted:
                    dev.set_column(V, c, V_seg, j)
                rels[c], iterations[c] = rel, done + seg_iters[j]
                if rel <= self.tolerance:
                    stopped[c] = "converged"
                elif rel > STAGNATION_FACTOR * rel_start[c]:
                    stopped[c] = "stagnated"
                else:
                    rel_start[c] = rel
                    going_on.append(c)
            done += segment
            active = np.array(going_on, dtype=np.intp)
        for c in active:
            stopped[c] = "max_iters"
        if V is None:  # every column zero
            V = dev.zeros((self.n, k), np.float64)
        return V, SolveInfo(iterations, rels, int(block_iterations), self.tolerance, stopped)

    def _solve_columns(self, B, columns, max_iters: int, V_start):
        """One native block solve of the given columns of the device array B,
        padded to a block width, starting from the same columns of V_start
        (or from 0); returns (V, lockstep iterations, per-column rel residuals,
        per-column iterations), column j of V for columns[j]."""
        dev = self._dev
        m = len(columns)
        width = next(w for w in _ext.BLOCK_SIZES if w >= m)
        padded = np.concatenate([columns, np.full(width - m, columns[0], dtype=np.intp)])
        # The solve only reads B: the whole of it needs no copy.
        whole = width == B.shape[1] and np.array_equal(padded, np.arange(width))
        B_block = B if whole else dev.take_columns(B, padded)
        V_block = dev.empty(B_block.shape, np.float64)
        X0_block = None if V_start is None else dev.take_columns(V_start, padded)
        block_iterations, rels, iters = self._pcg.solve_mixed_block(
            self.preconditioner, B_block, V_block, self.tolerance, max_iters, dev.stream, X0_block
        )
        return (V_block, int(block_iterations), [float(r) for r in rels[:m]], [int(i) for i in iters[:m]])
