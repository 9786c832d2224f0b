"""Argument checks shared by the driver's modules: each raises ValueError
naming the bad input."""

import numpy as np


def is_int(value) -> bool:
    """Whether value is a Python or NumPy integer (bool, though an int, is not)."""
    return isinstance(value, (int, np.integer)) and not isinstance(value, bool)


def is_real(value) -> bool:
    """Whether value is a real Python or NumPy number (not bool, not complex)."""
    return isinstance(value, (int, float, np.integer, np.floating)) and not isinstance(value, bool)


def real_array(name: str, value, expected: str = "a numeric array") -> np.ndarray:
    """``value`` as a new float64 array, refused when it is complex (NumPy
    would drop the imaginary part with no more than a warning) or not
    numeric ("<name> must be <expected>")."""
    if np.iscomplexobj(value):
        raise ValueError(f"{name} must be real, got complex values")
    try:
        return np.array(value, dtype=np.float64)
    except (TypeError, ValueError):
        raise ValueError(f"{name} must be {expected}") from None


def finite_scalar(name: str, value) -> float:
    if np.iscomplexobj(value):
        raise ValueError(f"{name} must be a real scalar, got {value!r}")
    try:
        v = float(value)
    except (TypeError, ValueError):
        raise ValueError(f"{name} must be a real scalar, got {value!r}") from None
    if not np.isfinite(v):
        raise ValueError(f"{name} must be finite, got {value!r}")
    return v


def xyz_array(name: str, value, allow_single: bool = False) -> np.ndarray:
    """A finite float64 (n, 3) array (a copy); with allow_single a lone
    (3,) vector is taken as one row."""
    arr = real_array(name, value, "a numeric (n, 3) array")
    if allow_single and arr.shape == (3,):
        arr = arr[None, :]
    if arr.ndim != 2 or arr.shape[1] != 3:
        raise ValueError(f"{name} must have shape (n, 3), got {arr.shape}")
    if not np.all(np.isfinite(arr)):
        raise ValueError(f"{name} contains non-finite values")
    return np.ascontiguousarray(arr)


def per_placement(name: str, value, P: int) -> np.ndarray:
    """A finite scalar repeated P times, or a finite (P,) array."""
    try:
        arr = np.array(value, dtype=np.float64)
    except (TypeError, ValueError):
        raise ValueError(f"{name} must be a number or a (P,) array of numbers, got {value!r}") from None
    if arr.ndim == 0:
        arr = np.full(P, arr)
    if arr.shape != (P,):
        raise ValueError(f"{name} must be a scalar or have shape ({P},), got {arr.shape}")
    if not np.all(np.isfinite(arr)):
        raise ValueError(f"{name} contains non-finite values")
    return arr


INT32_MAX = np.iinfo(np.int32).max


def index_array(name: str, value, width: int | None, n_nodes: int | None) -> np.ndarray:
    """An int32 array of indices, (m,) or (m, width), refused unless integer, in the int32 range and, with
    ``n_nodes``, in 0..n_nodes - 1."""
    arr = np.asarray(value)
    if arr.size == 0 and width is not None:
        arr = arr.reshape(0, width)
    if not (np.issubdtype(arr.dtype, np.integer)):
        raise ValueError(f"{name} must be an integer array, got dtype {arr.dtype}")
    if width is None:
        if arr.ndim != 1:
            raise ValueError(f"{name} must be 1-D, got shape {arr.shape}")
    elif arr.ndim != 2 or arr.shape[1] != width:
        raise ValueError(f"{name} must have shape (m, {width}), got {arr.shape}")
    if arr.size and (arr.min() < np.iinfo(np.int32).min or arr.max() > INT32_MAX):
        raise ValueError(f"{name} has values outside the int32 range")
    if n_nodes is not None and arr.size and (arr.min() < 0 or arr.max() >= n_nodes):
        raise ValueError(
            f"{name} references node {int(arr.min()) if arr.min() < 0 else int(arr.max())}"
            f" but there are {n_nodes} nodes"
        )
    return np.ascontiguousarray(arr, dtype=np.int32)
