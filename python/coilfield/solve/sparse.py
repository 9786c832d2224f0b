"""Sparse matrices as the solvers take them: checked float64 CSR with
sorted int32 indices, and the row sums the grounding reads."""

from __future__ import annotations

import numpy as np
import scipy.sparse as sp

__all__ = ["canonical_csr", "csr64", "is_csr64", "row_sums", "with_int32_indices"]


def csr64(A, name: str, copy: bool = True) -> sp.csr_matrix:
    """A checked (sparse, square, real, finite) as a float64 CSR matrix with
    sorted, summed int32 indices: a new matrix, or with copy=False A itself
    when it already is one (for callers that only read it)."""
    if not sp.issparse(A):
        raise ValueError(f"{name} must be a scipy.sparse matrix, got {type(A).__name__}")
    if A.ndim != 2 or A.shape[0] != A.shape[1] or A.shape[0] < 1:
        raise ValueError(f"{name} must be a non-empty square matrix, got shape {A.shape}")
    if np.iscomplexobj(A):  # reads the dtype, which every sparse format has
        raise ValueError(f"{name} must be real, got complex values")
    if copy or not is_csr64(A):
        A = sp.csr_matrix(A, dtype=np.float64, copy=True)
        A.sum_duplicates()  # also sorts the indices
    if not np.all(np.isfinite(A.data)):
        raise ValueError(f"{name} has non-finite values")
    if A.nnz > np.iinfo(np.int32).max:
        raise ValueError(f"{name} has more nonzeros than int32 indices can address")
    return with_int32_indices(A)


def is_csr64(A) -> bool:
    return (isinstance(A, sp.csr_matrix) and A.dtype == np.float64 and A.indptr.dtype == np.int32
            and A.indices.dtype == np.int32 and A.has_canonical_format)


def with_int32_indices(A) -> sp.csr_matrix:
    """A with its index arrays as int32 (in place)."""
    A.indptr = A.indptr.astype(np.int32, copy=False)
    A.indices = A.indices.astype(np.int32, copy=False)
    return A


def canonical_csr(arrays, shape) -> sp.csr_matrix:
    """The CSR matrix of (indptr, indices, data) that a native helper built
    with sorted, distinct columns in every row, marked as such (SciPy need
    not check)."""
    indptr, indices, data = arrays
    A = sp.csr_matrix((data, indices, indptr), shape=shape)
    A.has_canonical_format = True
    return A


def row_sums(A, values) -> np.ndarray:
    """The sums of ``values`` (one per entry of the CSR matrix A) row by row,
    as A.sum(axis=1) adds them up, without a matrix for abs(A)."""
    sums = np.zeros(A.shape[0])
    rows = np.flatnonzero(np.diff(A.indptr))
    sums[rows] = np.add.reduceat(values, A.indptr[rows])
    return sums
