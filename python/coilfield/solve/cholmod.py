"""The size of a sparse Cholesky factor before it is computed.

CHOLMOD's symbolic analysis (fill-reducing ordering, elimination tree,
column counts, supernodes) costs a small fraction of the numerical
factorisation and tells exactly how large the factor will be. The Python
wrapper of CHOLMOD keeps those numbers to itself, so ``analyze`` calls
``cholmod_analyze`` of the same shared library through ctypes, with the
library's default orderings (with postordering) and a supernodal factor:
the settings of the wrapper's ``cholesky(A, mode="supernodal")``, so that
both arrive at the same factor. A supernodal factor is always L L^T, which
exists only for a positive definite matrix (a simplicial L D L^T would also
factor an indefinite one).

Only the public structures the call reads and writes are declared here: the
input matrix (``cholmod_sparse``), the factor (``cholmod_factor``), and the
first fields of the parameter block (``cholmod_common``), up to the choice of
a supernodal factor; their layouts have been stable across the library's
releases, and the defaults ``cholmod_start`` leaves in those fields are
checked before one is changed. The rest of the parameter block is opaque
memory that ``cholmod_start`` initialises.
"""

from __future__ import annotations

import ctypes
import ctypes.util
import os
from dataclasses import dataclass, field
from functools import lru_cache

import numpy as np

__all__ = ["FactorSize", "analyze", "available", "blas_library", "reference_blas"]

_C = ctypes.c_size_t
_P = ctypes.c_void_p
_I = ctypes.c_int

# cholmod_common: far larger than the structure of any release (about 3 KB),
# so that cholmod_start never writes past it.
_COMMON_BYTES = 1 << 16
_CHOLMOD_INT = 0
_CHOLMOD_PATTERN = 0
_CHOLMOD_DOUBLE = 0
_CHOLMOD_AUTO = 1
_CHOLMOD_SUPERNODAL = 2
_DEFAULT_SUPERNODAL_SWITCH = 40.0
_LOWER = -1


class _CommonHead(ctypes.Structure):
    _fields_ = [("dbound", ctypes.c_double), ("grow0", ctypes.c_double), ("grow1", ctypes.c_double),
                ("grow2", _C), ("maxrank", _C), ("supernodal_switch", ctypes.c_double), ("supernodal", _I)]


class _Sparse(ctypes.Structure):
    _fields_ = [("nrow", _C), ("ncol", _C), ("nzmax", _C), ("p", _P), ("i", _P), ("nz", _P), ("x", _P),
                ("z", _P), ("stype", _I), ("itype", _I), ("xtype", _I), ("dtype", _I), ("sorted", _I),
                ("packed", _I)]


class _Factor(ctypes.Structure):
    _fields_ = [("n", _C), ("minor", _C), ("Perm", _P), ("ColCount", _P), ("IPerm", _P), ("nzmax", _C),
                ("p", _P), ("i", _P), ("x", _P), ("z", _P), ("nz", _P), ("next", _P), ("prev", _P),
                ("nsuper", _C), ("ssize", _C), ("xsize", _C), ("maxcsize", _C), ("maxesize", _C),
                ("super", _P), ("pi", _P), ("px", _P), ("s", _P), ("ordering", _I), ("is_ll", _I),
                ("is_super", _I), ("is_monotonic", _I), ("itype", _I), ("xtype", _I), ("dtype", _I),
                ("useGPU", _I)]


@dataclass(frozen=True)
class FactorSize:
    """What the symbolic analysis of an n x n matrix says about its factor L.

    n          rows
    nnz_l      nonzeros of L (the sum of its column counts)
    flops      floating-point operations of the numerical factorisation,
               sum over the columns of (column count)^2
    values     float64 values the supernodal factor stores (its supernodes
               hold dense blocks, so at least nnz_l)
    integers   int32 entries of its index structures
    update     float64 entries of the largest update matrix the
               factorisation keeps while it works
    perm       (n,) int32, the fill-reducing ordering, postordered: L is the
               factor of A[perm][:, perm]
    """

    n: int
    nnz_l: int
    flops: float
    values: int
    integers: int
    update: int
    perm: np.ndarray = field(repr=False, compare=False)

    @property
    def factor_bytes(self) -> int:
        """Bytes of the finished factor."""
        return 8 * self.values + 4 * self.integers


@lru_cache(maxsize=1)
def _library():
    """The CHOLMOD library that the Python wrapper is linked against, or None."""
    try:
        import sksparse.cholmod  # noqa: F401  (loads the library into the process)
    except ImportError:
        return None
    name = ctypes.util.find_library("cholmod")
    if name is None:
        return None
    lib = ctypes.CDLL(name)
    lib.cholmod_start.argtypes = [_P]
    lib.cholmod_finish.argtypes = [_P]
    lib.cholmod_analyze.argtypes = [ctypes.POINTER(_Sparse), _P]
    lib.cholmod_analyze.restype = ctypes.POINTER(_Factor)
    lib.cholmod_free_factor.argtypes = [ctypes.POINTER(ctypes.POINTER(_Factor)), _P]
    return lib


def available() -> bool:
    """Whether the direct solver (scikit-sparse over CHOLMOD) can be used."""
    return _library() is not None


def blas_library() -> str | None:
    """The file of the BLAS that CHOLMOD's dense blocks run on (the
    libblas.so.3 the dynamic loader chose for it, with links resolved), or
    None without the direct solver or where the process's maps cannot be read."""
    if _library() is None:
        return None
    try:
        with open("/proc/self/maps") as fh:
            paths = {line.split()[-1] for line in fh if "/libblas.so" in line}
    except OSError:
        return None
    return os.path.realpath(min(paths)) if paths else None


def reference_blas() -> bool:
    """Whether that BLAS is the unoptimised reference implementation (Debian
    keeps it in a directory named blas), with which a factorisation takes
    several times longer than with OpenBLAS."""
    path = blas_library()
    return path is not None and os.path.basename(os.path.dirname(path)) == "blas"


def analyze(A) -> FactorSize:
    """Symbolic analysis of the symmetric CSR matrix A (int32 indices, its
    full pattern): the size of its Cholesky factor. Raises MemoryError when
    the analysis itself does not fit."""
    lib = _library()
    if lib is None:
        raise RuntimeError("the direct solver needs scikit-sparse, which is not installed")
    n = A.shape[0]
    # A CSR matrix read as CSC is its transpose, the same symmetric matrix.
    indptr = np.ascontiguousarray(A.indptr, dtype=np.int32)
    indices = np.ascontiguousarray(A.indices, dtype=np.int32)
    matrix = _Sparse(nrow=n, ncol=n, nzmax=indices.size, p=indptr.ctypes.data, i=indices.ctypes.data,
                     nz=None, x=None, z=None, stype=_LOWER, itype=_CHOLMOD_INT, xtype=_CHOLMOD_PATTERN,
                     dtype=_CHOLMOD_DOUBLE, sorted=1, packed=1)
    common = ctypes.create_string_buffer(_COMMON_BYTES)
    lib.cholmod_start(common)
    try:
        head = _CommonHead.from_buffer(common)
        if head.supernodal != _CHOLMOD_AUTO or head.supernodal_switch != _DEFAULT_SUPERNODAL_SWITCH:
            raise RuntimeError("the CHOLMOD library's parameter block does not have the expected layout")
        head.supernodal = _CHOLMOD_SUPERNODAL
        factor = lib.cholmod_analyze(ctypes.byref(matrix), common)
        if not factor:
            raise MemoryError(f"the symbolic analysis of a {n} x {n} matrix failed (out of memory)")
        try:
            L = factor.contents
            counts = np.ctypeslib.as_array(ctypes.cast(L.ColCount, ctypes.POINTER(ctypes.c_int)), shape=(n,))
            counts = counts.astype(np.float64)
            perm = np.ctypeslib.as_array(ctypes.cast(L.Perm, ctypes.POINTER(ctypes.c_int)), shape=(n,)).copy()
            nnz_l = int(counts.sum())
            return FactorSize(n=n, nnz_l=nnz_l, flops=float(np.dot(counts, counts)), values=int(L.xsize),
                              integers=int(L.ssize) + 3 * int(L.nsuper) + 4 * n, update=int(L.maxcsize),
                              perm=perm)
        finally:
            lib.cholmod_free_factor(ctypes.byref(factor), common)
    finally:
        lib.cholmod_finish(common)
