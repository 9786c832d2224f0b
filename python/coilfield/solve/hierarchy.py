"""Multigrid hierarchy of the stiffness matrix, for the V-cycle preconditioner.

The hierarchy is built by unsmoothed aggregation, one level at a time:

1. aggregate the rows of the level's matrix in groups of mostly up to four
   (``select_size4`` on the float32 copy of the matrix);
2. P = the piecewise-constant prolongator, P[i, aggregate(i)] = 1;
3. R = P^T;
4. A_coarse = R A P (Galerkin), in float64;
5. l1-Jacobi smoother scaling of the level (``l1_dinv`` on the float32 copy);

until a level has at most ``coarse_size`` rows or aggregation stops paying
off; the coarsest matrix is inverted densely (float64, rounded to float32).
``load_vcycle`` then hands the levels to ``NativeVCycle``, with the
prolongators scaled by the over-correction factor ``correction`` (see
SMOOTHER_DEFAULTS); the hierarchy itself keeps P[i, aggregate(i)] = 1.

The stiffness matrix of a conductor with insulated boundary (pure Neumann)
is singular: adding a constant to the potential changes nothing. ``ground``
fixes the potential of one node to 0, which makes the matrix symmetric
positive definite; the hierarchy and the solver work on grounded matrices.
The hierarchy is built on the host: its aggregation and smoother scaling
kernels run on a ``Device`` (see ``_device``), the Galerkin products in the
native helper module (``_mesh_ext.galerkin_product``, the bits of SciPy's
sparse product), and ``load_vcycle`` uploads the levels to the V-cycle once.
"""

from __future__ import annotations

from dataclasses import dataclass

import numpy as np
import scipy.linalg
import scipy.linalg.lapack
import scipy.sparse as sp

from .. import _mesh_ext
from .. import _solver_ext as _ext
from .._util.checks import is_int, is_real
from .._util.threads import helper_threads
from .device import Device, default_device
from .sparse import canonical_csr, csr64

__all__ = ["Level", "Hierarchy", "build_hierarchy", "load_vcycle", "HIERARCHY_DEFAULTS", "SMOOTHER_DEFAULTS"]

HIERARCHY_DEFAULTS = {
    # A level with at most this many rows is the coarsest and is inverted densely.
    "coarse_size": 1500,
    # Levels above the coarsest one.
    "max_levels": 25,
}
SMOOTHER_DEFAULTS = {
    # Chebyshev steps before and after the coarse correction on every level.
    "degree": 2,
    # The smoother targets the eigenvalues of D^-1 A in [1 / lower_ratio, 1].
    "lower_ratio": 4.0,
    # The coarse-grid correction is added times this factor, in (0, 2)
    # (prolongator values = correction). The piecewise-constant interpolant
    # of a smooth error jumps between aggregates and so has more energy than
    # the error: the Galerkin coarse correction comes out too short, by a
    # factor that compounds over the levels. Over-correcting compensates: on
    # four-shell sphere meshes of 200k to 1M tetrahedra CG takes 23-26
    # iterations (with 1.0: 28 growing to 38); 1.5 to 1.75 do about as well.
    "correction": 1.6,
}

# A level whose aggregation keeps more than this fraction of its rows is not
# worth its cost: coarsening has stalled.
_STALL_RATIO = 0.8
# The dense inverse of the coarsest level costs rows^2 floats.
_MAX_DENSE_ROWS = 4096


@dataclass(eq=False)
class Level:
    """One non-coarsest level.

    A           (n, n) float64 CSR, the level's matrix (sorted indices)
    aggregates  (n,) int32, aggregate of each row, 0 .. n_coarse - 1
    P           (n, n_coarse) float32 CSR, piecewise-constant prolongator
    R           (n_coarse, n) float32 CSR, R = P^T
    dinv        (n,) float32, l1-Jacobi smoother scaling of float32(A)
    """

    A: sp.csr_matrix
    aggregates: np.ndarray
    P: sp.csr_matrix
    R: sp.csr_matrix
    dinv: np.ndarray


@dataclass(eq=False)
class Hierarchy:
    """levels, finest first; coarse_A the coarsest matrix (float64 CSR) and
    coarse_inverse its dense inverse, float32, row-major."""

    levels: list
    coarse_A: sp.csr_matrix
    coarse_inverse: np.ndarray

    def shapes(self) -> list:
        """Rows of every level, finest first, the coarsest last."""
        return [level.A.shape[0] for level in self.levels] + [self.coarse_A.shape[0]]


def build_hierarchy(A, device: Device | None = None, **options) -> Hierarchy:

    """Build the aggregation hierarchy of a grounded (SPD) float64 matrix.

    Options (by name; see HIERARCHY_DEFAULTS):
      coarse_size  a level with at most this many rows is the coarsest (1 .. 4096)
      max_levels   largest number of levels above the coarsest one (>= 0)
    The aggregation and scaling kernels run on ``device`` (default: the shared one).
    """
    dev = device or default_device()
    opts = _options(options, HIERARCHY_DEFAULTS)
    coarse_size, max_levels = opts["coarse_size"], opts["max_levels"]
    if not is_int(coarse_size) or not 1 <= coarse_size <= _MAX_DENSE_ROWS:
        raise ValueError(f"coarse_size must be an int from 1 to {_MAX_DENSE_ROWS}, got {coarse_size!r}")
    if not is_int(max_levels) or max_levels < 0:
        raise ValueError(f"max_levels must be an int >= 0, got {max_levels!r}")

    A = csr64(A, "A")
    levels = []
    while A.shape[0] > coarse_size and len(levels) < max_levels:
        A32 = _float32_values(A)
        A32_dev = [dev.upload(a) for a in _csr_arrays(A32)]
        aggregates, n_coarse = _aggregate(A32_dev, dev)
        if n_coarse > _STALL_RATIO * A.shape[0]:
            break
        R, A_coarse = _galerkin(A, aggregates, n_coarse)
        levels.append(Level(A=A, aggregates=aggregates, P=_prolongator(aggregates, n_coarse), R=R,
                            dinv=_l1_dinv(A32_dev, dev)))
        A = A_coarse

    if A.shape[0] > _MAX_DENSE_ROWS:
        raise ValueError(
            f"the coarsest level has {A.shape[0]} rows, more than the {_MAX_DENSE_ROWS} of a dense inverse: "
            "max_levels is too small, or the matrix has too few off-diagonal couplings to aggregate"
        )
    return Hierarchy(levels=levels, coarse_A=A, coarse_inverse=_dense_inverse(A))


def load_vcycle(hierarchy: Hierarchy, device: Device | None = None, **options):
    """A finalized ``NativeVCycle`` holding the hierarchy.

    Options (by name; see SMOOTHER_DEFAULTS):
      degree       Chebyshev smoothing steps per sweep, 1 .. 8
      lower_ratio  the smoother's interval is [1 / lower_ratio, 1], > 1
      correction   factor of the coarse-grid correction, in (0, 2)
    The levels are uploaded through ``device`` (default: the shared one); the
    V-cycle keeps copies of its own.
    """
    dev = device or default_device()
    opts = _options(options, SMOOTHER_DEFAULTS)
    correction = opts["correction"]
    if not is_real(correction) or not 0.0 < correction < 2.0:
        raise ValueError(f"correction must be a real number in (0, 2), got {correction!r}")
    vcycle = _ext.NativeVCycle()
    vcycle.set_smoother(opts["degree"], opts["lower_ratio"])
    for level in hierarchy.levels:
        A32 = _float32_values(level.A)
        p_row_ptr, p_col_idx, p_values = _csr_arrays(level.P)
        p_values = p_values * np.float32(correction)  # x += correction * P e_coarse
        arrays = (*_csr_arrays(A32), level.dinv, p_row_ptr, p_col_idx, p_values, *_csr_arrays(level.R))
        vcycle.add_level(*(dev.upload(a) for a in arrays))
    vcycle.set_coarse(dev.upload(hierarchy.coarse_inverse))
    vcycle.finalize()
    return vcycle


# ---- steps --------------------------------------------------------------------------


def _aggregate(A32_dev, dev):
    # A32_dev: the device CSR arrays (indptr, indices, data) of float32(A)
    aggregates = dev.empty(A32_dev[0].shape[0] - 1, np.int32)
    n_coarse = _ext.select_size4(*A32_dev, aggregates, dev.stream)
    return dev.download(aggregates), n_coarse


def _prolongator(aggregates, n_coarse) -> sp.csr_matrix:
    # P[i, aggregates[i]] = 1: one entry per row
    n = aggregates.shape[0]
    return sp.csr_matrix(
        (np.ones(n, dtype=np.float32), aggregates, np.arange(n + 1, dtype=np.int32)), shape=(n, n_coarse)
    )


def _galerkin(A, aggregates, n_coarse):
    # R = P^T (float32, columns ascending) and A_coarse = R A P (float64,
    # columns ascending), natively: each coarse entry sums its aggregates'
    # fine entries in the order of SciPy's product, the same bits.
    r_indptr, r_indices, coarse = _mesh_ext.galerkin_product(A.indptr, A.indices, A.data, aggregates, n_coarse,
                                                             helper_threads())
    R = canonical_csr((r_indptr, r_indices, np.ones(A.shape[0], dtype=np.float32)), (n_coarse, A.shape[0]))
    return R, canonical_csr(coarse, (n_coarse, n_coarse))


def _l1_dinv(A32_dev, dev) -> np.ndarray:
    # dinv_i = 1 / (sign(a_ii) sum_j |a_ij|), from the float32 values the smoother uses
    dinv = dev.empty(A32_dev[0].shape[0] - 1, np.float32)
    _ext.l1_dinv(*A32_dev, dinv, dev.stream)
    return dev.download(dinv)


def _dense_inverse(A) -> np.ndarray:
    # The inverse from the Cholesky factor (LAPACK potrf, potri): a third of
    # the flops of solving for the identity's columns (cho_solve).
    factor, info = scipy.linalg.lapack.dpotrf(A.toarray(), lower=True)
    if info != 0:
        raise ValueError(
            "the coarsest matrix is not positive definite; a pure-Neumann stiffness matrix must be "
            "grounded first (see ground())"
        )
    lower, info = scipy.linalg.lapack.dpotri(factor, lower=True)  # only the lower triangle is set
    if info != 0:
        raise ValueError("the coarsest matrix is singular")
    inverse = np.tril(lower) + np.tril(lower, -1).T
    return np.ascontiguousarray(inverse, dtype=np.float32)


# ---- helpers ------------------------------------------------------------------------


def _options(given: dict, defaults: dict) -> dict:
    unknown = sorted(set(given) - set(defaults))
    if unknown:
        raise ValueError(f"unknown option(s) {', '.join(unknown)}; known options: {', '.join(sorted(defaults))}")
    return {**defaults, **given}


def _float32_values(A) -> sp.csr_matrix:
    return sp.csr_matrix((_mesh_ext.to_float32(A.data, helper_threads()), A.indices, A.indptr), shape=A.shape,
                         copy=False)


def _csr_arrays(M):
    return (
        np.ascontiguousarray(M.indptr, dtype=np.int32),
        np.ascontiguousarray(M.indices, dtype=np.int32),
        np.ascontiguousarray(M.data, dtype=np.float32),
    )
