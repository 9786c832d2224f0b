"""Device arrays without a device: the array library of the strict build.

A ``DeviceArray`` holds host memory but behaves, towards NumPy and towards
``_solver_ext``, like an array in GPU memory:

- it exports DLPack marked as CUDA device memory (device type 2, device 0),
  which is what the strict build's module, like the CUDA build's, demands;
- it refuses every implicit conversion to host data: ``np.asarray`` (through
  ``__array__``), the buffer protocol (it has none), ``float``, ``int``,
  ``bool``, ``len`` and iteration all fail, as they do (or must, for our
  code to be right) with a CUDA array.

So a NumPy array that reaches the module, or a device array that reaches
NumPy, fails in the strict build just as it would on a GPU, with a message
that names the call. Data crosses only through the explicit functions here
(``upload``, ``download`` and the few operations the driver runs on device
arrays), which ``_device`` calls.
"""

from __future__ import annotations

import ctypes
import itertools

import numpy as np

__all__ = ["DeviceArray", "upload", "download", "wrap", "host_view", "new_stream", "KDL_CUDA"]

# DLPack device type of CUDA device memory.
KDL_CUDA = 2

_capsule_pointer = ctypes.pythonapi.PyCapsule_GetPointer
_capsule_pointer.restype = ctypes.c_void_p
_capsule_pointer.argtypes = [ctypes.py_object, ctypes.c_char_p]
_capsule_name = ctypes.pythonapi.PyCapsule_GetName
_capsule_name.restype = ctypes.c_char_p
_capsule_name.argtypes = [ctypes.py_object]

# Byte offset of DLTensor.device.device_type in the managed tensor a capsule
# holds: the DLTensor comes first in the unversioned struct, and after
# version, manager_ctx, deleter and flags (32 bytes) in the versioned one.
_DEVICE_TYPE_OFFSET = {b"dltensor": 8, b"dltensor_versioned": 40}


def _refused(what: str):
    def refuse(self, *args, **kwargs):
        raise TypeError(
            f"{what} of a device array is not allowed: device memory reaches the host only through "
            "coilfield.solve.device (download)"
        )

    return refuse


class DeviceArray:
    """A C-ordered array in (simulated) device memory; see the module's text."""

    __slots__ = ("_host", "__weakref__")

    def __init__(self, host: np.ndarray):
        self._host = host

    @property
    def shape(self) -> tuple:
        return self._host.shape

    @property
    def dtype(self) -> np.dtype:
        return self._host.dtype

    @property
    def ndim(self) -> int:
        return self._host.ndim

    @property
    def size(self) -> int:
        return self._host.size

    @property
    def nbytes(self) -> int:
        return self._host.nbytes

    def __repr__(self) -> str:
        return f"DeviceArray(shape={self.shape}, dtype={self.dtype})"

    def __dlpack__(self, *, stream=None, max_version=None, dl_device=None, copy=None):
        # NumPy's own export of the memory, relabelled as CUDA memory; NumPy's
        # deleter still owns the lifetime.
        if copy:
            raise BufferError("DeviceArray.__dlpack__: copy=True is not supported")
        capsule = self._host.__dlpack__(max_version=max_version)
        name = _capsule_name(capsule)
        address = _capsule_pointer(capsule, name)
        ctypes.c_int32.from_address(address + _DEVICE_TYPE_OFFSET[name]).value = KDL_CUDA
        return capsule

    def __dlpack_device__(self):
        return (KDL_CUDA, 0)

    __array__ = _refused("implicit conversion to a NumPy array")
    __float__ = _refused("conversion to float")
    __int__ = _refused("conversion to int")
    __index__ = _refused("use as an index")
    __bool__ = _refused("truth testing")
    __len__ = _refused("len()")
    __iter__ = _refused("iteration")
    __getitem__ = _refused("indexing")
    __setitem__ = _refused("item assignment")


def wrap(host: np.ndarray) -> DeviceArray:
    """A device array over ``host``'s memory (no copy): the library's own
    allocations, and tests that drive the module directly."""
    if not isinstance(host, np.ndarray):
        raise TypeError(f"wrap: expected a NumPy array, got {type(host).__name__}")
    return DeviceArray(host)


def host_view(a) -> np.ndarray:
    """The memory of a device array as NumPy sees it: for the library's own
    operations, which stand for device kernels, and nothing else."""
    if not isinstance(a, DeviceArray):
        raise TypeError(f"expected a device array, got {type(a).__name__}: a host array where device memory "
                        "is required")
    return a._host


def upload(host, dtype=None) -> DeviceArray:
    """A C-contiguous device copy of a host array (explicit host-to-device copy)."""
    if isinstance(host, DeviceArray):
        raise TypeError("upload: the array is already in device memory")
    return DeviceArray(np.array(host, dtype=dtype, order="C", copy=True))


def download(a) -> np.ndarray:
    """A host copy of a device array (explicit device-to-host copy)."""
    return np.array(host_view(a), copy=True)


# Streams: distinct non-zero handles that the host platform layer takes as
# streams it did not create (valid, never dereferenced).
_streams = itertools.count(0x5000)


def new_stream() -> int:
    return next(_streams)

