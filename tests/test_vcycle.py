"""NativeVCycle from Python: loading a hierarchy, its state rules and every
refusal, with the exact messages."""

import gc
import math

import numpy as np
import pytest

from native import ext  # noqa: E402

NativeVCycle = ext.NativeVCycle

OUT_OF_MEMORY = 2  # cudaErrorMemoryAllocation


def level_arrays(n=10):
    """A 1-D Laplacian of n rows aggregated in pairs: the ten arrays of add_level."""
    rows = [[j for j in (i - 1, i, i + 1) if 0 <= j < n] for i in range(n)]
    row_ptr = np.cumsum([0] + [len(r) for r in rows]).astype(np.int32)
    col_idx = np.array([j for r in rows for j in r], dtype=np.int32)
    values = np.array([2.0 if j == i else -1.0 for i, r in enumerate(rows) for j in r], dtype=np.float32)
    dinv = np.full(n, 0.25, dtype=np.float32)
    nc = (n + 1) // 2
    p_row_ptr = np.arange(n + 1, dtype=np.int32)
    p_col_idx = (np.arange(n) // 2).astype(np.int32)
    p_values = np.ones(n, dtype=np.float32)
    r_row_ptr = np.minimum(2 * np.arange(nc + 1), n).astype(np.int32)
    r_col_idx = np.arange(n, dtype=np.int32)
    r_values = np.ones(n, dtype=np.float32)
    return dict(row_ptr=row_ptr, col_idx=col_idx, values=values, dinv=dinv, p_row_ptr=p_row_ptr,
                p_col_idx=p_col_idx, p_values=p_values, r_row_ptr=r_row_ptr, r_col_idx=r_col_idx,
                r_values=r_values)


def live_allocations(simt):
    """Device allocations alive now, after objects of earlier tests that only
    reference cycles keep alive have been collected."""
    gc.collect()
    return simt.counters()["live_allocations"]


def identity(n):
    return np.eye(n, dtype=np.float32)


def test_new_object_has_no_levels_and_cannot_finalize():
    vc = NativeVCycle()
    assert vc.n_levels() == 0
    with pytest.raises(RuntimeError, match="^NativeVCycle: finalize without set_coarse$"):
        vc.finalize()


@pytest.mark.parametrize(
    "degree, lower_ratio, message",
    [
        (0, 4.0, "NativeVCycle: smoother degree out of range"),
        (9, 4.0, "NativeVCycle: smoother degree out of range"),
        (2, 1.0, "NativeVCycle: smoother lower_ratio must exceed 1"),
        (2, math.nan, "NativeVCycle: smoother lower_ratio must exceed 1"),
        (8, 1.0001, None),
        (1, 4.0, None),
    ],
)
def test_set_smoother_ranges(degree, lower_ratio, message):
    vc = NativeVCycle()
    if message is None:
        vc.set_smoother(degree, lower_ratio)
    else:
        with pytest.raises(ValueError, match=f"^{message}$"):
            vc.set_smoother(degree=degree, lower_ratio=lower_ratio)


def test_set_smoother_only_before_the_first_level():
    vc = NativeVCycle()
    vc.set_coarse(identity(5))
    vc.set_smoother(3, 10.0)  # a coarse level alone does not freeze the smoother
    vc.add_level(**level_arrays(10))
    with pytest.raises(RuntimeError, match="^NativeVCycle: set_smoother after add_level$"):
        vc.set_smoother(2, 4.0)
    vc.finalize()
    with pytest.raises(RuntimeError, match="^NativeVCycle: set_smoother after add_level$"):
        vc.set_smoother(2, 4.0)


@pytest.mark.parametrize(
    "ainv, error, message",
    [
        (np.zeros((3, 4), np.float32), ValueError, "coarse inverse must be square"),
        (np.zeros((0, 0), np.float32), ValueError, "NativeVCycle: coarse size must be positive"),
    ],
)
def test_set_coarse_shapes(ainv, error, message):
    with pytest.raises(error, match=f"^{message}$"):
        NativeVCycle().set_coarse(ainv)


def test_level_chain_is_checked_at_finalize_and_last_coarse_wins():
    vc = NativeVCycle()
    vc.add_level(**level_arrays(10))  # 5 coarse rows
    vc.set_coarse(identity(4))
    with pytest.raises(RuntimeError, match="^NativeVCycle: inconsistent level dimensions$"):
        vc.finalize()
    vc.set_coarse(identity(5))
    vc.finalize()
    vc.finalize()  # re-runs the checks
    assert vc.n_levels() == 1


def test_two_levels_chain_up():
    vc = NativeVCycle()
    vc.add_level(**level_arrays(20))  # 10 coarse rows
    vc.add_level(**level_arrays(12))
    vc.set_coarse(identity(6))
    with pytest.raises(RuntimeError, match="^NativeVCycle: inconsistent level dimensions$"):
        vc.finalize()
    vc2 = NativeVCycle()
    vc2.add_level(**level_arrays(20))
    vc2.add_level(**level_arrays(10))
    vc2.set_coarse(identity(5))
    vc2.finalize()
    assert vc2.n_levels() == 2


def test_zero_levels_finalize():
    vc = NativeVCycle()
    vc.set_coarse(identity(7))
    vc.finalize()
    assert vc.n_levels() == 0


def test_finalized_object_refuses_loading():
    vc = NativeVCycle()
    vc.add_level(**level_arrays(10))
    vc.set_coarse(identity(5))
    vc.finalize()
    with pytest.raises(RuntimeError, match="^NativeVCycle: add_level after finalize$"):
        vc.add_level(**level_arrays(10))
    with pytest.raises(RuntimeError, match="^NativeVCycle: set_coarse after finalize$"):
        vc.set_coarse(identity(5))
    assert vc.n_levels() == 1


def shortened(name, by=1):
    arrays = level_arrays(10)
    arrays[name] = arrays[name][: len(arrays[name]) - by]
    return arrays


@pytest.mark.parametrize(
    "arrays, message",
    [
        (shortened("r_values"), "R must be the transpose of P"),
        # checked in this order: both mismatches report R first
        ({**shortened("r_values"), "p_row_ptr": np.arange(5, dtype=np.int32)}, "R must be the transpose of P"),
        ({**level_arrays(10), "p_row_ptr": np.arange(10, dtype=np.int32)}, "P must have one row per fine row"),
        (shortened("col_idx"), "NativeVCycle.add_level: col_idx is shorter than values"),
        (shortened("dinv"), "NativeVCycle.add_level: dinv is shorter than the level's rows"),
        (shortened("p_col_idx"), "NativeVCycle.add_level: p_col_idx and r_col_idx must be as long as p_values"),
        (shortened("r_col_idx"), "NativeVCycle.add_level: p_col_idx and r_col_idx must be as long as p_values"),
        ({**level_arrays(10), "row_ptr": np.zeros(1, np.int32), "p_row_ptr": np.zeros(1, np.int32)},
         "NativeVCycle: level dimensions must be positive"),
        ({**level_arrays(10), "r_row_ptr": np.zeros(1, np.int32)}, "NativeVCycle: level dimensions must be positive"),
    ],
)
def test_add_level_refuses_bad_lengths_before_allocating(simt, arrays, message):
    vc = NativeVCycle()
    live = live_allocations(simt)
    with pytest.raises(ValueError, match=f"^{message}$"):
        vc.add_level(**arrays)
    assert live_allocations(simt) == live
    assert vc.n_levels() == 0


@pytest.mark.parametrize(
    "replace",
    [
        {"values": np.zeros(28, np.float64)},  # float64 where float32 is required
        {"row_ptr": np.arange(11, dtype=np.int64)},
        {"dinv": np.zeros((10, 1), np.float32)},  # wrong rank
        {"p_values": np.ones(20, np.float32)[::2]},  # not contiguous
        {"r_values": None},
    ],
)
def test_add_level_never_converts_arrays(replace):
    with pytest.raises(TypeError):
        NativeVCycle().add_level(**{**level_arrays(10), **replace})


@pytest.mark.parametrize(
    "kind, nth, what",
    [
        ("alloc", 1, "level row_ptr"),
        ("copy", 2, "level col_idx"),
        ("alloc", 3, "level values"),
        ("alloc", 4, "level row_scale"),
        ("launch", 1, "pack values"),
        ("sync", 1, "pack values"),
        ("copy", 3, "level dinv"),
        ("alloc", 9, "level R ptr"),
        ("copy", 9, "level R val"),
        ("alloc", 12, "level x"),  # the finest level has no b
        ("alloc", 13, "level r"),
    ],
)
def test_failed_add_level_leaves_the_object_unchanged(simt, kind, nth, what):
    vc = NativeVCycle()
    live = live_allocations(simt)
    simt.inject_fault(kind, nth, OUT_OF_MEMORY)
    with pytest.raises(RuntimeError) as failure:
        vc.add_level(**level_arrays(10))
    assert str(failure.value) == f"vcycle CUDA error ({what}): out of memory"
    assert live_allocations(simt) == live
    assert vc.n_levels() == 0
    # The failure was reported once: the retry is not blamed for it.
    vc.add_level(**level_arrays(10))
    assert vc.n_levels() == 1


def test_second_level_owns_its_right_hand_side(simt):
    vc = NativeVCycle()
    vc.add_level(**level_arrays(20))
    simt.inject_fault("alloc", 12, OUT_OF_MEMORY)
    with pytest.raises(RuntimeError, match=r"^vcycle CUDA error \(level b\): "):
        vc.add_level(**level_arrays(10))
    assert vc.n_levels() == 1


@pytest.mark.parametrize("nth, what", [(1, "coarse ainv"), (2, "coarse b"), (3, "coarse x")])
def test_failed_set_coarse_keeps_the_previous_coarse_level(simt, nth, what):
    vc = NativeVCycle()
    vc.add_level(**level_arrays(10))
    vc.set_coarse(identity(5))
    live = live_allocations(simt)
    simt.inject_fault("alloc", nth, OUT_OF_MEMORY)
    with pytest.raises(RuntimeError, match=rf"^vcycle CUDA error \({what}\): out of memory$"):
        vc.set_coarse(identity(4))
    assert live_allocations(simt) == live
    vc.finalize()  # still the order-5 inverse


def test_objects_release_their_memory(simt):
    live = live_allocations(simt)
    vc = NativeVCycle()
    vc.add_level(**level_arrays(20))
    vc.add_level(**level_arrays(10))
    vc.set_coarse(identity(5))
    vc.set_coarse(identity(5))
    vc.finalize()
    # level 0: 13 buffers, level 1 also b; the coarse level 3
    assert live_allocations(simt) == live + 13 + 14 + 3
    del vc
    assert live_allocations(simt) == live


@pytest.mark.parametrize(
    "method, doc",
    [
        ("set_smoother", "Set the Chebyshev degree and the lower end of its interval, as a divisor of the smoother's "
                         "spectral upper bound. Must precede the first add_level."),
        ("add_level", "Append one non-coarsest level (fp32 CSR, 1/guard(d), prolongator CSR and its transpose); "
                      "device arrays are copied into solver-owned buffers."),
        ("set_coarse", "Set the dense (row-major) inverse of the coarsest matrix."),
        ("finalize", "Validate level chain consistency; required before apply."),
        ("n_levels", "Number of coarsening levels, excluding the coarsest (dense-inverse) one."),
    ],
)
def test_docstrings(method, doc):
    assert getattr(NativeVCycle, method).__doc__.rstrip().endswith(doc)


def test_cycle_is_not_bound():
    assert not hasattr(NativeVCycle, "apply")
    assert not hasattr(NativeVCycle, "apply_block")
