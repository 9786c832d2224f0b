"""Solving the stiffness system with a sparse Cholesky factor computed once.

``CholeskySolver`` grounds the stiffness matrix as ``cg.Solver`` does,
factors it once with CHOLMOD (supernodal L L^T, its dense blocks through the
machine's BLAS) in the fill-reducing ordering of the symbolic analysis
(``cholmod.analyze``), and solves each block of right-hand sides with one
forward and one backward substitution. The factor works on host arrays:
``solve_block_device`` brings a block's right-hand sides to the host and
its potentials back to the device.

A block is always solved at the full width of MAX_STAGE_BLOCK columns, the
unused columns zero: the BLAS kernels round a narrower block differently,
and a placement's field must not depend on which placements share its block.
At a fixed width each column's result is independent of the others.

Every solve is checked against the grounded matrix: the relative residual
||b - K v|| / ||b|| of each column, and where it misses the tolerance (an
ill-conditioned matrix), up to MAX_REFINEMENTS steps of iterative refinement
(v += K^-1 r). A column's iterations are the solves with the factor it took:
1, plus its refinement steps (0 for a zero right-hand side, whose solution
is 0).
"""

from __future__ import annotations

import math
import os
import warnings

import numpy as np
import scipy.sparse as sp

from .. import _solver_ext as _ext
from . import cholmod as _cholmod
from .cg import STAGNATION_FACTOR, GroundedSolver, SolveInfo

__all__ = ["CholeskySolver", "MAX_REFINEMENTS", "available_memory", "factor_peak_bytes"]

# Refinement steps after the first solve of a block. One step fixes the
# rounding of a well-posed solve; a residual that three steps do not bring
# under the tolerance is not going to get there.
MAX_REFINEMENTS = 3


class CholeskySolver(GroundedSolver):
    """Grounded stiffness system, factored once.

    A            (n, n) stiffness matrix, any scipy.sparse format (float64)
    ground_node  as for ``cg.Solver``
    tolerance    relative residual ||r|| / ||b|| that every solved column
                 must meet, in [MIN_TOLERANCE, 1)
    size         the symbolic analysis of the grounded matrix, when the
                 caller already has it (``analysis`` of another
                 CholeskySolver or ``cholmod.analyze``)
    device       the Device that ``solve_block_device`` exchanges arrays
                 with (default: the shared one)

    Raises ValueError when the grounded matrix is not positive definite and
    MemoryError when the factor does not fit.
    """

    method = "cholesky"
    hierarchy = None  # no multigrid levels on the device

    def __init__(self, A, *, ground_node: int = 0, tolerance: float = 1e-8, size=None, device=None):
        super().__init__(A, ground_node, tolerance, device)
        if not _cholmod.available():
            raise ValueError("the direct solver needs scikit-sparse (CHOLMOD), which is not installed")
        from sksparse.cholmod import CholmodNotPositiveDefiniteError, CholmodOutOfMemoryError, cholesky

        if _cholmod.reference_blas():
            warnings.warn(f"the Cholesky factor runs on the reference BLAS ({_cholmod.blas_library()}), several "
                          "times slower than OpenBLAS; install libopenblas0-pthread", RuntimeWarning, stacklevel=2)
        self.analysis = size if size is not None else _cholmod.analyze(self.matrix)
        # Refused before it is tried: past the memory there is, the system may
        # end the process instead of failing the allocation.
        peak, available = factor_peak_bytes(self.analysis, self.matrix.nnz), available_memory()
        if peak > available:
            raise MemoryError(f"the Cholesky factor of {self.n} unknowns needs about {peak / 1e9:.2f} GB, more than "
                              f"the {available / 1e9:.2f} GB available; use solver='pcg'")
        perm = self.analysis.perm
        self._perm = perm
        self._iperm = np.argsort(perm)
        # The grounded matrix in the analysis' ordering: with the natural
        # ordering CHOLMOD factors it as it is and analyses nothing again.
        K = self.matrix[perm][:, perm]
        K = sp.csc_matrix((K.data, K.indices, K.indptr), shape=K.shape)  # symmetric: CSR arrays = CSC arrays
        try:
            self._factor = cholesky(K, mode="supernodal", ordering_method="natural")
        except CholmodNotPositiveDefiniteError:
            raise ValueError("the grounded stiffness matrix is not positive definite: a conductivity is "
                             "not positive, or an element is degenerate") from None
        except CholmodOutOfMemoryError:
            raise MemoryError(f"the Cholesky factor of {self.n} unknowns ({self.analysis.factor_bytes / 1e9:.2f} "
                              "GB) does not fit in memory") from None

    def solve_block(self, B):
        """Potentials V (n, k) float64 for the k right-hand sides in the columns of
        B (n, k), 1 <= k <= MAX_STAGE_BLOCK; returns (V, SolveInfo)."""
        B = self._grounded(B)
        k = B.shape[1]
        V = self._substitute(B)
        R = B - self.matrix @ V
        b_norms = _norms(B)
        rels = _relative(R, b_norms)
        iterations = [1 if n > 0 else 0 for n in b_norms]
        stopped = ["converged"] * k
        going_on = [c for c in range(k) if not rels[c] <= self.tolerance]
        for step in range(1, MAX_REFINEMENTS + 1):
            if not going_on:
                break
            cols = np.array(going_on)
            V[:, cols] += self._substitute(R[:, cols])
            R[:, cols] = B[:, cols] - self.matrix @ V[:, cols]
            new = _relative(R[:, cols], b_norms[cols])
            still = []
            for c, rel in zip(going_on, new):
                iterations[c] = 1 + step
                if not math.isfinite(rel):
                    stopped[c] = "breakdown"
                elif rel <= self.tolerance:
                    stopped[c] = "converged"
                elif rel > STAGNATION_FACTOR * rels[c]:
                    stopped[c] = "stagnated"
                else:
                    still.append(c)
                rels[c] = rel
            going_on = still
        for c in going_on:
            stopped[c] = "max_iters"
        return V, SolveInfo(iterations, [float(r) for r in rels], max(iterations), self.tolerance, stopped)

    def solve_block_device(self, B):
        """``solve_block`` for a device array B (n, k) float64; returns (V,
        SolveInfo), V a device array."""
        V, info = self.solve_block(self._dev.download(B))
        return self._dev.upload(V), info

    def _substitute(self, B) -> np.ndarray:
        """K^-1 B by the factor, at the full block width."""
        n, k = B.shape
        padded = np.zeros((n, _ext.MAX_STAGE_BLOCK), order="F")
        padded[:, :k] = B[self._perm]
        X = self._factor(padded)
        return np.ascontiguousarray(X[self._iperm, :k])


def factor_peak_bytes(size, nnz: int) -> int:
    """Peak memory of factoring: the factor, the largest update matrix the
    factorisation keeps beside it, and the matrix with its reordered copy
    (values and row indices)."""
    return size.factor_bytes + 8 * size.update + 2 * 12 * nnz


def available_memory() -> int:
    """Bytes of memory available to a new allocation (MemAvailable)."""
    try:
        with open("/proc/meminfo") as fh:
            for line in fh:
                if line.startswith("MemAvailable:"):
                    return int(line.split()[1]) * 1024
    except OSError:
        pass
    return os.sysconf("SC_AVPHYS_PAGES") * os.sysconf("SC_PAGE_SIZE")


def _norms(M) -> np.ndarray:
    """The 2-norm of each column, each from a contiguous copy, so that a
    column's norm does not depend on how many columns M has."""
    return np.array([np.linalg.norm(np.ascontiguousarray(M[:, c])) for c in range(M.shape[1])])


def _relative(R, b_norms) -> np.ndarray:
    """||r|| / ||b|| per column; 0 for a zero right-hand side (its solution is 0)."""
    r_norms = _norms(R)
    return np.array([r / b if b > 0 else 0.0 for r, b in zip(r_norms, b_norms)])
