"""The device-array layer: the test double refuses every implicit conversion
to host data, the strict build refuses host arrays, the layer's operations
give NumPy's bits, and the block size is lowered (or the run refused) when
the free device memory is too small."""

import numpy as np
import pytest

from coilfield.heads.boxes import box_mesh
from coilfield.model.coils import figure8_coil
from coilfield.model.head import HeadModel
from coilfield.solve import strict_arrays as strict
from coilfield.solve.device import Device, library_name
from coilfield.solve.memory import block_bytes
from coilfield.solve.placement import Scalp
from coilfield.solve.simulation import Simulation

from native import STRICT, raw


@pytest.mark.parametrize(
    "conversion",
    [np.asarray, np.array, lambda a: np.add(a, 1.0), float, int, bool, memoryview, len, list, lambda a: a[0],
     lambda a: np.from_dlpack(a)],
    ids=["asarray", "array", "ufunc", "float", "int", "bool", "buffer", "len", "iter", "index", "from_dlpack"],
)
def test_a_device_array_never_reaches_numpy_implicitly(conversion):
    a = strict.upload(np.arange(6.0).reshape(2, 3))
    with pytest.raises((TypeError, BufferError, RuntimeError)):
        conversion(a)


def test_a_device_array_exports_cuda_memory_and_comes_back_only_by_download():
    host = np.arange(12, dtype=np.float32).reshape(3, 4)
    a = strict.upload(host)
    assert a.__dlpack_device__() == (strict.KDL_CUDA, 0)
    assert (a.shape, a.dtype, a.nbytes) == (host.shape, host.dtype, host.nbytes)
    with pytest.raises(TypeError, match="implicit conversion to a NumPy array of a device array is not allowed"):
        np.asarray(a)
    back = strict.download(a)
    assert back.tobytes() == host.tobytes()
    with pytest.raises(TypeError, match="already in device memory"):
        strict.upload(a)


@pytest.mark.skipif(not STRICT, reason="only the strict build's module refuses host arrays")
def test_the_strict_module_refuses_a_numpy_array_naming_the_call():
    nodes = np.array([[0, 0, 0], [1, 0, 0], [0, 1, 0], [0, 0, 1]], dtype=np.float64)
    tets = np.array([[0, 1, 2, 3]], dtype=np.int32)
    g, vols = np.zeros((1, 4, 3)), np.zeros(1)
    with pytest.raises(TypeError, match=r"(?s)p1_gradients\(\): incompatible function arguments.*device='cuda'"):
        raw.p1_gradients(nodes, tets, g, vols, 0)
    assert not vols.any()
    raw.p1_gradients(*(strict.wrap(x) for x in (nodes, tets, g, vols)), 0)
    assert vols[0] == pytest.approx(1e-9 / 6, rel=1e-15)


def test_the_layer_follows_the_build():
    import coilfield

    want = "cupy" if coilfield.backend() == "cuda" else "strict" if STRICT else "numpy"
    assert library_name() == want


def test_device_operations_give_numpy_bits():
    rng = np.random.default_rng(3)
    dev = Device()
    host = rng.standard_normal((7, 5))
    host[:, 2] = 0.0
    a = dev.upload(host)
    np.testing.assert_array_equal(dev.download(dev.take_columns(a, [4, 0, 4])), host[:, [4, 0, 4]])
    assert dev.download(dev.astype(a, np.float32)).tobytes() == host.astype(np.float32).tobytes()
    np.testing.assert_array_equal(dev.nonzero_columns(a), [0, 1, 3, 4])
    assert dev.max_abs(a) == np.abs(host).max()
    assert dev.first_nonfinite_row(a) is None

    dev.zero_rows(a, [1, 5])
    dev.set_column(a, 0, dev.upload(np.full((7, 2), 9.0)), 1)
    want = host.copy()
    want[[1, 5]] = 0.0
    want[:, 0] = 9.0
    np.testing.assert_array_equal(dev.download(a), want)

    host[4, 3] = np.nan
    host[6, 1] = np.inf
    assert dev.first_nonfinite_row(dev.upload(host)) == 4
    assert np.isnan(dev.max_abs(dev.upload(host)))
    assert dev.download(dev.zeros((2, 3), np.int32)).tobytes() == bytes(24)
    if STRICT:
        with pytest.raises(TypeError, match="take_columns: expected a device array, got ndarray"):
            dev.take_columns(host, [0])


def test_a_result_comes_back_without_a_second_copy_where_device_memory_is_host_memory():
    dev = Device()
    a = dev.upload(np.arange(6.0).reshape(2, 3))
    back = dev.download_result(a)
    assert isinstance(back, np.ndarray) and back.tobytes() == np.arange(6.0).tobytes()
    assert (back is a) == (library_name() == "numpy")


@pytest.mark.skipif(not STRICT, reason="the host build's device memory is the host's: nothing is uploaded")
def test_set_up_results_are_uploaded_once_and_dropped_with_their_host_array():
    dev = Device()
    host = np.arange(5, dtype=np.int32)
    first = dev.resident(host)
    assert dev.resident(host) is first
    assert dev.download(first).tobytes() == host.tobytes()
    key = id(host)
    del host
    assert key not in dev._resident


# --------------------------------------------------------------------------- device memory


@pytest.fixture(scope="module")
def box_run():
    nodes, tets = box_mesh((6, 6, 4), spacing_mm=10.0)
    head = HeadModel(nodes, tets, np.ones(len(tets), dtype=np.int32), {1: 0.33})
    top = head.nodes.max(axis=0)
    centres = [(x, 25.0, top[2]) for x in (10.0, 20.0, 30.0, 40.0, 50.0)]
    coils = Scalp(head).place(centres, distance=15.0).coils(figure8_coil())
    sim = Simulation(head, recovery="spr")
    return sim, coils, sim.run(coils)


def test_a_small_free_memory_lowers_the_block_size_and_keeps_the_bits(box_run, monkeypatch):
    sim, coils, full = box_run
    monkeypatch.setattr(sim.device, "free_memory", lambda: block_bytes(sim.mesh, sim.solver.hierarchy, 3,
                                                                       sim.recovery.slots.n_slots))
    with pytest.warns(RuntimeWarning, match="blocks of 3 placements instead of 8"):
        lowered = sim.run(coils)
    assert [p.block for p in lowered.placements] == [0, 0, 0, 1, 1]
    for a, b in zip(full.placements, lowered.placements):
        assert a.e.tobytes() == b.e.tobytes() and a.e_recovered.tobytes() == b.e_recovered.tobytes()
    assert full.sum_magn.tobytes() == lowered.sum_magn.tobytes()


def test_too_little_free_memory_for_one_placement_is_refused_with_both_figures(box_run, monkeypatch):
    sim, coils, _ = box_run
    one = block_bytes(sim.mesh, sim.solver.hierarchy, 1, sim.recovery.slots.n_slots)
    monkeypatch.setattr(sim.device, "free_memory", lambda: one - 1)
    want = rf"needs about {one / 2**20:.1f} MiB .* but only {(one - 1) / 2**20:.1f} MiB are free"
    with pytest.raises(MemoryError, match=want):
        sim.run(coils)
    with pytest.raises(MemoryError, match=want):
        sim.blocks(coils)


def test_the_command_line_exits_with_status_3_and_both_figures(monkeypatch, capsys):
    pytest.importorskip("gmsh")
    from coilfield.cli import EXIT_RESOURCES, main

    monkeypatch.setattr(Device, "free_memory", lambda self: 100 * 2**10)
    assert main(["demo", "--mesh-size", "20", "--placements", "2"]) == EXIT_RESOURCES
    err = capsys.readouterr().err
    last = err.splitlines()[-1]
    assert last.startswith("error: out of memory: a block of one placement needs about ")
    assert last.endswith("but only 0.1 MiB are free") and err.count("error:") == 1
