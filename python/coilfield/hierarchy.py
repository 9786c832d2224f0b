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

from . import _mesh_ext
from . import _solver_ext as _ext
from ._device import Device, default_device
from ._threads import helper_threads
from ._validate import is_int, is_real

__all__ = ["Level", "Hierarchy", "ground", "ground_rhs", "ground_nodes", "floating", "build_hierarchy", "load_vcycle",
           "HIERARCHY_DEFAULTS", "SMOOTHER_DEFAULTS"]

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


def ground(A, nodes) -> sp.csr_matrix:
    """Return A with the rows and columns of ``nodes`` (one index or several)
    replaced by the identity's.

    Solving the grounded system with b[nodes] = 0 (``ground_rhs``) gives the
    solution of A x = b whose entries at ``nodes`` are 0. For the singular
    stiffness matrix of an insulated conductor, grounded at one node of each
    of its connected parts (``ground_nodes``), that is the potential of each
    part referenced to its node; its gradient, the field, does not depend on
    the choice of nodes.
    """
    A = _csr64(A, "A", copy=False)  # only read: the grounded matrix is a new one
    n = A.shape[0]
    nodes = _node_indices(nodes, n).astype(np.int32)
    # One native pass over the entries instead of the products D A D: the
    # grounded rows become their 1 on the diagonal, the grounded columns are
    # left out, and so is every entry that is exactly zero.
    return _canonical_csr(_mesh_ext.grounded(A.indptr, A.indices, A.data, nodes, helper_threads()), (n, n))


def ground_rhs(b, nodes) -> np.ndarray:
    """Copy of the right-hand side b (n,) or (n, k), float64, with the rows of
    ``nodes`` set to 0, to go with ``ground(A, nodes)``."""
    b = np.array(b, dtype=np.float64, order="C")
    if b.ndim not in (1, 2):
        raise ValueError(f"b must be (n,) or (n, k), got shape {b.shape}")
    b[_node_indices(nodes, b.shape[0])] = 0.0
    return b


def ground_nodes(A, node: int = 0) -> np.ndarray:
    """One node per connected part of A's graph: ``node`` for its own part and
    the lowest-numbered node of every other part, ascending.

    A mesh made of several disconnected parts has one free potential constant
    per part; grounding one node in each makes the system definite, and each
    part's field is that of the part alone (no current flows between parts).
    """
    A = _csr64(A, "A", copy=False)  # only read
    return _ground_nodes(_part_labels(A), _node_index(node, A.shape[0]))


def _ground_nodes(labels, node: int) -> np.ndarray:
    # ground_nodes from the part of every node, the parts numbered in the
    # order of their lowest node (_part_labels): part k's lowest node is where
    # the running maximum of the labels first reaches k.
    firsts = np.flatnonzero(np.diff(np.maximum.accumulate(labels), prepend=-1) > 0)
    firsts[labels[node]] = node
    return np.sort(firsts)


def _part_labels(A) -> np.ndarray:
    """The connected part of every node of A's graph."""
    # Every stored entry connects its row and column, whichever way round
    # (the parts of the undirected graph), numbered by their lowest node.
    return _mesh_ext.matrix_parts(A.indptr, A.indices)


def floating(A, nodes) -> np.ndarray:
    """For each of ``nodes`` (one per connected part, as ``ground_nodes``
    gives them), whether its part floats: whether A maps the constant
    potential on that part to zero, so that the part needs a ground.

    A part of an insulated conductor floats: every row of its stiffness sums
    to zero. A part that already holds a fixed potential does not (a row
    reduced to the identity, or a row that lost its coupling to a grounded
    node, sums to a sizeable fraction of its absolute values); grounding it
    again would change the system. A row counts as summing to zero when the
    sum is below 1e-9 of its absolute sum, far above the rounding of an
    assembled row and far below what a fixed potential leaves.
    """
    A = _csr64(A, "A", copy=False)
    return _floating(A, _part_labels(A), _node_indices(nodes, A.shape[0]))


def _floating(A, labels, nodes) -> np.ndarray:
    # floating for a checked matrix, the part of every node and checked nodes
    row_sum = np.abs(_row_sums(A, A.data))
    abs_sum = _row_sums(A, np.abs(A.data))
    fixed_parts = np.unique(labels[row_sum > 1e-9 * abs_sum])
    return ~np.isin(labels[nodes], fixed_parts)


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

    A = _csr64(A, "A")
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
    R = _canonical_csr((r_indptr, r_indices, np.ones(A.shape[0], dtype=np.float32)), (n_coarse, A.shape[0]))
    return R, _canonical_csr(coarse, (n_coarse, n_coarse))


def _row_sums(A, values) -> np.ndarray:
    # The sums of ``values`` (one per entry of the CSR matrix A) row by row,
    # as A.sum(axis=1) adds them up, without a matrix for abs(A).
    sums = np.zeros(A.shape[0])
    rows = np.flatnonzero(np.diff(A.indptr))
    sums[rows] = np.add.reduceat(values, A.indptr[rows])
    return sums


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


def _node_indices(nodes, n: int) -> np.ndarray:
    if not isinstance(nodes, (list, tuple, np.ndarray)):
        return np.array([_node_index(nodes, n)])
    items = list(np.ravel(nodes)) if isinstance(nodes, np.ndarray) else list(nodes)
    if not items:
        raise ValueError("nodes is empty")
    return np.unique([_node_index(v, n) for v in items])


def _node_index(node, n: int) -> int:
    if not is_int(node) or not 0 <= node < n:
        raise ValueError(f"node must be an int from 0 to {n - 1}, got {node!r}")
    return int(node)


def _csr64(A, name: str, copy: bool = True) -> sp.csr_matrix:
    """A checked (sparse, square, real, finite) as a float64 CSR matrix with
    sorted, summed int32 indices: a new matrix, or with copy=False A itself
    when it already is one (for callers that only read it)."""
    if not sp.issparse(A):
        raise ValueError(f"{name} must be a scipy.sparse matrix, got {type(A).__name__}")
    if A.ndim != 2 or A.shape[0] != A.shape[1] or A.shape[0] < 1:
        raise ValueError(f"{name} must be a non-empty square matrix, got shape {A.shape}")
    if np.iscomplexobj(A):  # reads the dtype, which every sparse format has
        raise ValueError(f"{name} must be real, got complex values")
    if copy or not _is_csr64(A):
        A = sp.csr_matrix(A, dtype=np.float64, copy=True)
        A.sum_duplicates()  # also sorts the indices
    if not np.all(np.isfinite(A.data)):
        raise ValueError(f"{name} has non-finite values")
    if A.nnz > np.iinfo(np.int32).max:
        raise ValueError(f"{name} has more nonzeros than int32 indices can address")
    return _with_int32_indices(A)


def _is_csr64(A) -> bool:
    return (isinstance(A, sp.csr_matrix) and A.dtype == np.float64 and A.indptr.dtype == np.int32
            and A.indices.dtype == np.int32 and A.has_canonical_format)


def _with_int32_indices(A) -> sp.csr_matrix:
    A.indptr = A.indptr.astype(np.int32, copy=False)
    A.indices = A.indices.astype(np.int32, copy=False)
    return A


def _canonical_csr(arrays, shape) -> sp.csr_matrix:
    """The CSR matrix of (indptr, indices, data) that a native helper built
    with sorted, distinct columns in every row, marked as such (SciPy need
    not check)."""
    indptr, indices, data = arrays
    A = sp.csr_matrix((data, indices, indptr), shape=shape)
    A.has_canonical_format = True
    return A


def _float32_values(A) -> sp.csr_matrix:
    return sp.csr_matrix((_mesh_ext.to_float32(A.data, helper_threads()), A.indices, A.indptr), shape=A.shape,
                         copy=False)


def _csr_arrays(M):
    return (
        np.ascontiguousarray(M.indptr, dtype=np.int32),
        np.ascontiguousarray(M.indices, dtype=np.int32),
        np.ascontiguousarray(M.data, dtype=np.float32),
    )
