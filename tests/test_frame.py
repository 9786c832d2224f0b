"""The module frame: constants, argument kinds, error mapping."""

import ctypes

import numpy as np
import pytest

from native import DEVICE_TYPE, ext


def unit_tet():
    nodes = np.array([[0, 0, 0], [1, 0, 0], [0, 1, 0], [0, 0, 1]], dtype=np.float64)
    tets = np.array([[0, 1, 2, 3]], dtype=np.int32)
    return nodes, tets


class _DLDevice(ctypes.Structure):
    _fields_ = [("device_type", ctypes.c_int32), ("device_id", ctypes.c_int32)]


class _DLDataType(ctypes.Structure):
    _fields_ = [("code", ctypes.c_uint8), ("bits", ctypes.c_uint8), ("lanes", ctypes.c_uint16)]


class _DLTensor(ctypes.Structure):
    _fields_ = [
        ("data", ctypes.c_void_p),
        ("device", _DLDevice),
        ("ndim", ctypes.c_int32),
        ("dtype", _DLDataType),
        ("shape", ctypes.POINTER(ctypes.c_int64)),
        ("strides", ctypes.POINTER(ctypes.c_int64)),
        ("byte_offset", ctypes.c_uint64),
    ]


class _DLManagedTensor(ctypes.Structure):
    _fields_ = [("dl_tensor", _DLTensor), ("manager_ctx", ctypes.c_void_p), ("deleter", ctypes.c_void_p)]


class ForeignDeviceArray:
    """A DLPack producer whose float64 vector claims to live on another
    device (CUDA device 0 in the host build, the CPU in the CUDA build)."""

    def __init__(self, array, device_type):
        self.array = np.ascontiguousarray(array, dtype=np.float64)
        self.shape = (ctypes.c_int64 * 1)(self.array.shape[0])
        self.managed = _DLManagedTensor()
        t = self.managed.dl_tensor
        t.data = self.array.ctypes.data
        t.device = _DLDevice(device_type, 0)
        t.ndim = 1
        t.dtype = _DLDataType(2, 64, 1)  # float64
        t.shape = self.shape
        t.strides = None
        t.byte_offset = 0
        self.device_type = device_type

    def __dlpack_device__(self):
        return (self.device_type, 0)

    def __dlpack__(self, stream=None, max_version=None, dl_device=None, copy=None):
        if max_version is not None:
            raise TypeError("only unversioned capsules")
        new_capsule = ctypes.pythonapi.PyCapsule_New
        new_capsule.restype = ctypes.py_object
        new_capsule.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_void_p]
        return new_capsule(ctypes.addressof(self.managed), b"dltensor", None)


def test_constants():
    assert ext.MAX_STAGE_BLOCK == 8
    assert ext.BLOCK_SIZES == (1, 2, 4, 8)
    assert type(ext.BLOCK_SIZES) is tuple


def _gradient_args():
    nodes, tets = unit_tet()
    return dict(nodes_mm=nodes, tet_nodes=tets, g=np.zeros((1, 4, 3)), vols=np.zeros(1), stream=0)


@pytest.mark.parametrize(
    "name, bad",
    [
        ("wrong dtype", dict(vols=np.zeros(1, dtype=np.float32))),
        ("wrong rank", dict(vols=np.zeros((1, 1)))),
        ("transposed view", dict(nodes_mm=np.zeros((3, 4)).T)),
        ("strided view", dict(vols=np.zeros(4)[::2])),
        ("int64 indices", dict(tet_nodes=np.array([[0, 1, 2, 3]], dtype=np.int64))),
        ("None array", dict(g=None)),
        ("list instead of array", dict(vols=[0.0])),
        ("negative stream", dict(stream=-1)),
        ("stream beyond 64 bits", dict(stream=2**64)),
        ("float stream", dict(stream=0.0)),
    ],
)
def test_argument_mismatch_is_type_error_and_nothing_is_written(name, bad):
    args = _gradient_args()
    args.update(bad)
    with pytest.raises(TypeError):
        ext.p1_gradients(**args)
    if "g" not in bad:
        assert not args["g"].any()


def test_stream_is_required_and_full_uint64_range_accepted():
    args = _gradient_args()
    del args["stream"]
    with pytest.raises(TypeError):
        ext.p1_gradients(**args)
    for stream in (0, 2**64 - 1):
        args = {**_gradient_args(), "stream": stream}
        ext.p1_gradients(**args)
        assert args["vols"][0] > 0


def test_array_on_another_device_is_refused():
    foreign = 3 - DEVICE_TYPE  # kDLCUDA where the module takes CPU arrays, kDLCPU where it takes CUDA arrays
    args = _gradient_args()
    args["vols"] = ForeignDeviceArray(np.zeros(1), foreign)
    with pytest.raises(TypeError):
        ext.p1_gradients(**args)
    # the same producer on the backend's own device is accepted
    target = ForeignDeviceArray(np.zeros(1), DEVICE_TYPE)
    args["vols"] = target
    ext.p1_gradients(**args)
    assert target.array[0] == pytest.approx(1e-9 / 6, rel=1e-15)


def test_byte_offset_of_a_view_is_honoured():
    nodes, tets = unit_tet()
    vols = np.zeros(3)
    ext.p1_gradients(nodes, tets, np.zeros((1, 4, 3)), vols[1:2], 0)
    assert vols[0] == 0 and vols[2] == 0 and vols[1] > 0


def test_signatures_name_the_array_constraints():
    doc = ext.p1_gradients.__doc__
    assert doc.startswith("p1_gradients(nodes_mm: ndarray[dtype=float64, shape=(*, *), order='C'")
    assert "stream: int" in doc


def test_cuda_failure_surfaces_as_runtime_error_with_prefix_and_what(simt):
    nodes, tets = unit_tet()
    simt.inject_fault("launch", 1, 9)  # cudaErrorInvalidConfiguration
    lowest = np.full(1, -7, dtype=np.int32)
    with pytest.raises(RuntimeError) as err:
        ext.tet_lowest_node(np.arange(4, dtype=np.int32), tets, lowest, 0)
    assert str(err.value) == "reorder CUDA error (tet lowest node launch): invalid configuration argument"
    assert lowest[0] == -7
    # the error was consumed: the next call runs cleanly
    ext.tet_lowest_node(np.arange(4, dtype=np.int32), tets, lowest, 0)
    assert lowest[0] == 0


class Index:
    """An object with an integer index conversion, like numpy integers."""

    def __init__(self, value):
        self.value = value

    def __index__(self):
        return self.value


def _patch_args(min_nodes):
    r1_ptr = np.array([0, 2, 3], dtype=np.int32)
    r1_idx = np.array([5, 7, 9], dtype=np.int32)
    neighbour = np.array([1, 0, 0], dtype=np.int32)
    return r1_ptr, r1_idx, neighbour, min_nodes, np.zeros(3, dtype=np.int32), 0


@pytest.mark.parametrize("min_nodes", [2**31, -(2**31) - 1, 2**40, 1.5, "2", None])
def test_int_arguments_outside_int32_or_not_integers_are_type_errors(min_nodes):
    args = _patch_args(min_nodes)
    with pytest.raises(TypeError):
        ext.count_patch_csr(*args)
    assert not args[4].any()


@pytest.mark.parametrize("min_nodes", [2**31 - 1, -(2**31), Index(1), np.int64(1), np.int32(1)])
def test_int_arguments_accept_int32_range_and_index_conversion(min_nodes):
    # slots keep their rings (3 entries) unless min_nodes exceeds them (5)
    expected = 5 if int(min_nodes.__index__()) > 2 else 3
    assert ext.count_patch_csr(*_patch_args(min_nodes)) == expected


def test_only_select_size4_has_a_default_stream():
    row_ptr = np.array([0, 1], dtype=np.int32)
    aggregates = np.full(1, -1, dtype=np.int32)
    assert ext.select_size4(row_ptr, np.zeros(1, np.int32), np.ones(1, np.float32), aggregates) == 1
    assert aggregates[0] == 0
    with pytest.raises(TypeError):
        ext.l1_dinv(row_ptr, np.zeros(1, np.int32), np.ones(1, np.float32), np.zeros(1, np.float32))
