"""The native module as the module-level tests call it.

These tests drive ``_solver_ext`` directly with NumPy arrays. The strict
build's module takes only arrays marked as CUDA device memory, as the CUDA
build's does; there ``ext`` hands every NumPy argument over as a device
array of the test double over the same memory (no copy, same strides and
offset), so outputs land in the test's own arrays and every kernel test runs
unchanged against that build. A test that means to pass a host array to the
module uses ``raw``.

DEVICE_TYPE is the DLPack device type the module takes: 1 (CPU) for the
host build, 2 (CUDA) for the strict and the CUDA builds.
"""

import numpy as np
import pytest

raw = pytest.importorskip("coilfield._solver_ext")

import coilfield  # noqa: E402


def _strict_build() -> bool:
    if coilfield.backend() != "host":
        return False
    from coilfield import _simt_testing

    return bool(getattr(_simt_testing, "STRICT_DEVICE", False))


STRICT = _strict_build()
DEVICE_TYPE = 1 if coilfield.backend() == "host" and not STRICT else 2


def _as_device(value):
    from coilfield.solve import strict_arrays as _strict_arrays

    if isinstance(value, np.ndarray):
        return _strict_arrays.wrap(value)
    if isinstance(value, _Instance):
        return value.target
    if isinstance(value, (list, tuple)) and any(isinstance(v, np.ndarray) for v in value):
        return type(value)(_as_device(v) for v in value)
    return value


def _device_call(function):
    def call(*args, **kwargs):
        return function(*map(_as_device, args), **{k: _as_device(v) for k, v in kwargs.items()})

    call.__name__ = getattr(function, "__name__", "call")
    call.__doc__ = function.__doc__
    return call


class _Instance:
    """An object of a module class whose methods take the tests' NumPy arrays."""

    def __init__(self, target):
        self.target = target

    def __getattr__(self, name):
        attr = getattr(self.target, name)
        return _device_call(attr) if callable(attr) else attr


class _Class:
    """A module class: constructs _Instance objects, its attributes as they are."""

    def __init__(self, cls):
        self._cls = cls

    def __call__(self, *args, **kwargs):
        return _Instance(_device_call(self._cls)(*args, **kwargs))

    def __getattr__(self, name):
        return getattr(self._cls, name)


class _Module:
    def __init__(self, module):
        self._module = module

    def __getattr__(self, name):
        attr = getattr(self._module, name)
        if isinstance(attr, type):
            return _Class(attr)
        return _device_call(attr) if callable(attr) else attr


ext = _Module(raw) if STRICT else raw
