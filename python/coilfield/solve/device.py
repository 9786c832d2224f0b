"""The one device-array layer: every array that crosses into ``_solver_ext``
is allocated, filled, uploaded, downloaded or made contiguous here.

The array library follows the native build:

- host build: NumPy (device memory is host memory, stream 0);
- CUDA build: CuPy (the ``cuda`` extra), imported only here;
- strict build (a host build whose module takes only arrays marked as CUDA
  memory): the test double ``strict_arrays``, whose arrays refuse every
  implicit conversion to NumPy.

A ``Device`` is one stream and what lives on the device for one head model:
set-up results computed on the host are uploaded once (``resident``),
per-placement arrays are allocated here and stay on the device until the
driver downloads what the user asked for. ``download`` synchronises the
stream first, so nothing is read before the work that writes it is done.
Module functions that return a count synchronise the stream themselves.
"""

from __future__ import annotations

import contextlib
import os
import threading
import weakref

import numpy as np

__all__ = ["Device", "default_device", "library", "library_name"]


class _NumpyArrays:
    """Host build: NumPy arrays, work on stream 0."""

    name = "numpy"
    xp = np

    def new_stream(self):
        return None, 0

    def on(self, stream):
        return contextlib.nullcontext()

    def synchronize(self, stream) -> None:
        pass

    def view(self, a, call: str):
        if not isinstance(a, np.ndarray):
            raise TypeError(f"{call}: expected a device array, got {type(a).__name__}")
        return a

    def wrap(self, x):
        return x

    def to_device(self, host, dtype):
        out = np.ascontiguousarray(host, dtype=dtype)
        # The module's kernels take writable arrays only; a read-only one (a
        # head model's) is copied.
        return out if out.flags.writeable else out.copy()

    def to_host(self, a) -> np.ndarray:
        return np.array(a, copy=True)

    # Device memory is host memory: an unchanging host array serves as is.
    host_is_device = True

    def free_memory(self) -> int:
        # The host's available memory.
        return os.sysconf("SC_AVPHYS_PAGES") * os.sysconf("SC_PAGE_SIZE")


class _StrictArrays(_NumpyArrays):
    """Strict build: the test double, whose arrays hold host memory but pass
    for CUDA memory; its operations here stand for device kernels."""

    name = "strict"

    def __init__(self):
        from . import strict_arrays

        self._lib = strict_arrays

    def new_stream(self):
        return None, self._lib.new_stream()

    def view(self, a, call: str):
        if not isinstance(a, self._lib.DeviceArray):
            raise TypeError(f"{call}: expected a device array, got {type(a).__name__} (host memory)")
        return self._lib.host_view(a)

    def wrap(self, x):
        # NumPy's reductions give scalars where CuPy's give 0-d arrays.
        return self._lib.wrap(np.asarray(x))

    def to_device(self, host, dtype):
        return self._lib.upload(host, dtype)

    def to_host(self, a) -> np.ndarray:
        return self._lib.download(a)

    host_is_device = False


class _CupyArrays:
    """CUDA build: CuPy arrays, each Device on a non-blocking stream of its own."""

    name = "cupy"

    def __init__(self):
        try:
            import cupy
        except ImportError as err:
            raise ImportError(
                "the CUDA build of coilfield needs CuPy: install the package with its cuda extra "
                "(make install CUDA=1, or pip install 'coilfield[cuda]')"
            ) from err
        self.xp = cupy

    def new_stream(self):
        stream = self.xp.cuda.Stream(non_blocking=True)
        return stream, int(stream.ptr)

    def on(self, stream):
        return stream

    def synchronize(self, stream) -> None:
        stream.synchronize()

    def view(self, a, call: str):
        if not isinstance(a, self.xp.ndarray):
            raise TypeError(f"{call}: expected a device array, got {type(a).__name__}")
        return a

    def wrap(self, x):
        return x

    def to_device(self, host, dtype):
        return self.xp.array(np.asarray(host, dtype=dtype), order="C", copy=True)

    def to_host(self, a) -> np.ndarray:
        return a.get()

    host_is_device = False

    def free_memory(self) -> int:
        # Memory CuPy's pool holds but does not use is free for our arrays.
        return int(self.xp.cuda.runtime.memGetInfo()[0]) + int(self.xp.get_default_memory_pool().free_bytes())


_library = None
_library_lock = threading.Lock()


def library():
    """The array library of this build (see the module's text)."""
    global _library
    with _library_lock:
        if _library is None:
            from .._util.backend import backend

            if backend() == "cuda":
                _library = _CupyArrays()
            else:
                from .. import _simt_testing

                _library = _StrictArrays() if getattr(_simt_testing, "STRICT_DEVICE", False) else _NumpyArrays()
        return _library


def library_name() -> str:
    """"numpy" (host build), "cupy" (CUDA build) or "strict" (the strict build's test double)."""
    return library().name


class Device:
    """One stream and the device arrays that go with it; see the module's text.

    ``stream`` is the integer handle the module's functions take.
    """

    def __init__(self):
        self._lib = library()
        self._stream, self.stream = self._lib.new_stream()
        # id(host array) -> device copy, dropped when the host array goes.
        self._resident = {}

    # ---- allocation and transfer ------------------------------------------------

    def empty(self, shape, dtype):
        with self._lib.on(self._stream):
            return self._lib.wrap(self._lib.xp.empty(shape, dtype=dtype))

    def zeros(self, shape, dtype):
        with self._lib.on(self._stream):
            return self._lib.wrap(self._lib.xp.zeros(shape, dtype=dtype))

    def upload(self, host, dtype=None):
        """A C-contiguous device array with a host array's values, of ``dtype``
        if given: a copy in device memory, except on the host build, whose
        device memory is host memory and which hands over the host array itself
        when it already is one. So neither may change while the other is used."""
        with self._lib.on(self._stream):
            return self._lib.to_device(host, dtype)

    def resident(self, host):
        """The device copy of a set-up result, uploaded on first use and kept
        for this Device's lifetime (the host array must not change)."""
        if self._lib.host_is_device:
            return self.upload(host)
        key = id(host)
        copy = self._resident.get(key)
        if copy is None:
            copy = self._resident[key] = self.upload(host)
            weakref.finalize(host, self._resident.pop, key, None)
        return copy

    def download(self, a) -> np.ndarray:
        """A host copy of a device array, after the stream's work is done."""
        self.synchronize()
        return self._lib.to_host(a)

    def download_result(self, a) -> np.ndarray:
        """The values of a device array that nothing changes any more, on the
        host, after the stream's work is done: the array itself where device
        memory is host memory (the host build), else a host copy. A result of
        the set-up is downloaded this way, without a second copy of its
        memory; neither side may change afterwards."""
        self.synchronize()
        return a if self._lib.host_is_device else self._lib.to_host(a)

    def synchronize(self) -> None:
        self._lib.synchronize(self._stream)

    def free_memory(self) -> int:
        """Free device memory in bytes, as the array library reports it."""
        return self._lib.free_memory()

    # ---- operations on device arrays --------------------------------------------

    def astype(self, a, dtype):
        """A C-contiguous copy of a device array converted to ``dtype``."""
        x = self._lib.view(a, "astype")
        with self._lib.on(self._stream):
            return self._lib.wrap(self._lib.xp.ascontiguousarray(x.astype(dtype)))

    def take_columns(self, a, columns):
        """The columns ``columns`` (host indices) of an (n, k) device array, as a
        new C-contiguous (n, len(columns)) array."""
        x = self._lib.view(a, "take_columns")
        with self._lib.on(self._stream):
            cols = self._lib.xp.asarray(np.asarray(columns, dtype=np.intp))
            return self._lib.wrap(self._lib.xp.ascontiguousarray(x[:, cols]))

    def set_column(self, dst, c: int, src, j: int) -> None:
        """dst[:, c] = src[:, j] on the device."""
        d, s = self._lib.view(dst, "set_column"), self._lib.view(src, "set_column")
        with self._lib.on(self._stream):
            d[:, c] = s[:, j]

    def zero_rows(self, a, rows) -> None:
        """a[rows] = 0 on the device, rows host indices."""
        x = self._lib.view(a, "zero_rows")
        with self._lib.on(self._stream):
            x[self._lib.xp.asarray(np.asarray(rows, dtype=np.intp))] = 0

    def nonzero_columns(self, a) -> np.ndarray:
        """Host indices of the columns of an (n, k) device array that hold a non-zero."""
        x = self._lib.view(a, "nonzero_columns")
        with self._lib.on(self._stream):
            flags = self._lib.wrap(self._lib.xp.any(x != 0, axis=0))
        return np.flatnonzero(self.download(flags))

    def max_abs(self, a) -> float:
        """max |a| over a device array (NaN if it holds one), on the host."""
        x = self._lib.view(a, "max_abs")
        with self._lib.on(self._stream):
            peak = self._lib.wrap(self._lib.xp.max(self._lib.xp.abs(x)))
        return float(self.download(peak))

    def first_nonfinite_row(self, a) -> int | None:
        """Index of the first row of a 2-D device array with a non-finite
        entry, or None."""
        x = self._lib.view(a, "first_nonfinite_row")
        xp = self._lib.xp
        with self._lib.on(self._stream):
            finite = xp.isfinite(x).all(axis=1)
            everywhere = self._lib.wrap(finite.all())
        if self.download(everywhere):
            return None
        with self._lib.on(self._stream):
            first = self._lib.wrap(xp.argmin(finite))  # the first False
        return int(self.download(first))


_default = None
_default_lock = threading.Lock()


def default_device() -> Device:
    """The Device of objects built outside a Simulation (a Solver, Recovery
    or Scalp of their own)."""
    global _default
    with _default_lock:
        if _default is None:
            _default = Device()
        return _default
