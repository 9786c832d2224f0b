"""Pairwise aggregation (select_size4), held to an independent NumPy model of
the same handshake matching."""

import numpy as np
import pytest
import scipy.sparse as sp

from native import ext  # noqa: E402


def csr_arrays(A):
    A = sp.csr_matrix(A)
    return (A.indptr.astype(np.int32), A.indices.astype(np.int32), A.data.astype(np.float32))


def aggregate(indptr, indices, values, **kw):
    out = np.full(len(indptr) - 1, -7, np.int32)
    count = ext.select_size4(indptr, indices, values, out, **kw)
    return count, out


def laplacian_3d(m):
    """7-point Laplacian of an m x m x m grid: every off-diagonal weight ties."""
    L = sp.diags([-1.0, 2.0, -1.0], [-1, 0, 1], shape=(m, m))
    eye = sp.identity(m)
    return (sp.kron(sp.kron(L, eye), eye) + sp.kron(sp.kron(eye, L), eye) + sp.kron(sp.kron(eye, eye), L)).tocsr()


def random_matrix(n, seed):
    """Unsymmetric pattern, random magnitudes and signs, some rows without
    edges, explicit zeros, a missing diagonal and a negative diagonal."""
    rng = np.random.default_rng(seed)
    A = sp.random(n, n, density=6.0 / n, random_state=rng, format="csr")
    A.data = rng.uniform(-2.0, 2.0, A.nnz)
    A.setdiag(rng.uniform(1.0, 8.0, n))
    A = A.tolil()
    A[3, :] = 0.0
    A[3, 3] = 2.0
    A[7, 7] = -5.0
    A[11, 11] = 0.0
    A = sp.csr_matrix(A)
    A.eliminate_zeros()
    A.data[:4] = 0.0  # explicit zero entries stay in the pattern
    return A


# ---- independent model ---------------------------------------------------------


def pair_hash(v):
    x = v.astype(np.uint32)
    steps = [("+", 0x7ED55D16, "<<", 12), ("^", 0xC761C23C, ">>", 19), ("+", 0x165667B1, "<<", 5),
             ("^", 0xD3A2646C, "<<", 9), ("+", 0xFD7046C5, "<<", 3), ("^", 0xB55A4F09, ">>", 16)]
    for op, c, shift, s in steps:
        first = x + np.uint32(c) if op == "+" else x ^ np.uint32(c)
        second = x << np.uint32(s) if shift == "<<" else x >> np.uint32(s)
        x = first + second
    return x


def fma_f32(a, b, c):
    """float32 a*b + c with a single rounding (NumPy has no fused multiply-add)."""
    a, b, c = (np.asarray(v, np.float64) for v in (a, b, c))
    p = a * b  # exact: two 24-bit significands
    s = p + c
    bp = s - c
    err = (p - bp) + (c - (s - bp))  # p + c == s + err exactly
    r = s.astype(np.float32)
    # Rounding s to float32 is the correct rounding of p + c unless s is a
    # float32 midpoint, where the sign of err decides.
    other = np.where(s > r, np.nextafter(r, np.float32(np.inf)), np.nextafter(r, np.float32(-np.inf)))
    tie = (s != r) & (np.abs(s - r) == np.abs(other.astype(np.float64) - s)) & (err != 0)
    pick = np.where(err > 0, np.maximum(r, other), np.minimum(r, other))
    return np.where(tie, pick, r)


def edge_weights(indptr, indices, values):
    n = len(indptr) - 1
    rows = np.repeat(np.arange(n), np.diff(indptr))
    diag = np.zeros(n, np.float32)
    on_diag = np.flatnonzero(indices == rows)
    first_rows, first = np.unique(rows[on_diag], return_index=True)
    diag[first_rows] = values[on_diag[first]]
    weight = np.full(len(indices), -1.0, np.float32)
    edge = (indices != rows) & (indices >= 0) & (indices < n)
    i, j = rows[edge], indices[edge]
    base = np.abs(values[edge]) / np.fmax(np.abs(diag[i]), np.abs(diag[j]))
    t = (pair_hash(i ^ j).astype(np.float32) * np.float32(1e-5)) * np.float32(2.0**-32)
    weight[edge] = fma_f32(t, base, base)
    return weight


def reference_select_size4(indptr, indices, values):
    """Returns the aggregate numbers before renumbering (representative rows).
    Every step reads a snapshot of the state left by the previous step."""
    n = len(indptr) - 1
    weight = edge_weights(indptr, indices, values)

    def strongest(i, admit):
        best, best_w = -1, np.float32(0.0)
        for e in range(indptr[i], indptr[i + 1]):
            j = indices[e]
            if j == i or not 0 <= j < n or not admit(j):
                continue
            if weight[e] > best_w or (weight[e] == best_w and j > best):
                best, best_w = j, weight[e]
        return best, best_w

    agg = np.arange(n)
    partner = np.full(n, -1)
    choice = np.full(n, -1)
    prev = n
    for _ in range(16):
        old = partner.copy()
        for i in np.flatnonzero(old == -1):
            best, _ = strongest(i, lambda j: old[j] == -1)
            if best != -1:
                choice[i] = best
        unmatched = 0
        for i in np.flatnonzero(old == -1):
            s = choice[i]
            if s != -1 and choice[s] == i:
                partner[i], agg[i] = s, min(s, i)
            else:
                unmatched += 1
        if unmatched in (0, prev):
            break
        prev = unmatched
    partner = np.where(partner == -1, np.arange(n), partner)

    best_weight = np.full(n, -1.0, np.float32)
    settled = np.full(n, -1)
    proposal = choice
    prev = active = n
    for _ in range(16):
        old_settled, old_agg = settled.copy(), agg.copy()
        for i in np.flatnonzero(old_settled == -1):
            best, w = strongest(i, lambda j: old_settled[j] == -1 and j != partner[i])
            if best != -1:
                best_weight[i], proposal[i] = w, old_agg[best]
        old_proposal = proposal.copy()
        for i in np.flatnonzero(old_settled == -1):
            p = partner[i]
            w_i, w_p = best_weight[i], best_weight[p]
            if w_i < 0 and w_p < 0:
                settled[i], proposal[i] = 1, -1
            elif w_i < w_p:
                proposal[i] = old_proposal[p]
        old_settled, old_proposal = settled.copy(), proposal.copy()
        active = 0
        for i in np.flatnonzero(old_settled == -1):
            q, a = old_proposal[i], agg[i]
            if q != -1 and old_proposal[q] == a:
                settled[i], agg[i] = 1, min(q, a)
            else:
                active += 1
        if active == 0 or active == prev or np.float32(active) / np.float32(n) < np.float32(0.05):
            break
        prev = active
    if active:
        target = {}
        for i in np.flatnonzero(settled == -1):
            best, _ = strongest(i, lambda j: settled[j] != -1)
            target[i] = agg[best] if best != -1 else i
        for i, t in target.items():
            agg[i], settled[i] = t, 1
    return agg


MATRICES = {
    "random": lambda: random_matrix(400, seed=3),
    "random_symmetric": lambda: (lambda A: (A + A.T).tocsr())(random_matrix(300, seed=8)),
    "laplacian": lambda: laplacian_3d(9),
}


@pytest.mark.parametrize("name", sorted(MATRICES))
def test_matches_independent_model(name):
    indptr, indices, values = csr_arrays(MATRICES[name]())
    count, agg = aggregate(indptr, indices, values)
    representatives = reference_select_size4(indptr, indices, values)
    numbers, expected = np.unique(representatives, return_inverse=True)
    assert count == len(numbers)
    np.testing.assert_array_equal(agg, expected)


# ---- the small cases -----------------------------------------------------------


def test_empty_matrix_returns_zero_without_touching_the_stream(simt):
    simt.inject_fault("sync", 1, 999)  # would raise if the call synchronised
    count, agg = aggregate(np.zeros(1, np.int32), np.zeros(0, np.int32), np.zeros(0, np.float32))
    assert count == 0 and agg.shape == (0,)


@pytest.mark.parametrize(
    "dense, expected",
    [
        (np.diag([3.0, 1.0, 2.0, 5.0, 4.0]), [0, 1, 2, 3, 4]),  # no edges: all singletons
        ([[2, -1, 0, 0], [-1, 2, 0, 0], [0, 0, 1, 0], [0, 0, 0, 1]], [0, 0, 1, 2]),
    ],
    ids=["diagonal", "one_pair"],
)
def test_small_matrices(dense, expected):
    count, agg = aggregate(*csr_arrays(np.array(dense, np.float32)))
    assert count == len(set(expected))
    np.testing.assert_array_equal(agg, expected)


@pytest.mark.parametrize(
    "values, expected",
    [
        ([1.0, 0.0, 0.0, 1.0], [0, 0]),  # weight 0 wins: any column beats the initial -1
        ([0.0, 0.0, 0.0, 0.0], [0, 1]),  # 0 / 0: a NaN weight never wins
        ([0.0, 1.0, 1.0, 0.0], [0, 0]),  # 1 / 0: an infinite weight does
    ],
    ids=["zero", "nan", "inf"],
)
def test_weights_at_the_edges_of_the_float_range(values, expected):
    # two rows, each holding its diagonal and the coupling to the other row
    indptr = np.array([0, 2, 4], np.int32)
    indices = np.array([0, 1, 0, 1], np.int32)
    count, agg = aggregate(indptr, indices, np.array(values, np.float32))
    assert count == max(expected) + 1
    np.testing.assert_array_equal(agg, expected)


def test_columns_outside_the_matrix_are_ignored():
    A = laplacian_3d(4)
    indptr, indices, values = csr_arrays(A)
    n = len(indptr) - 1
    # Append to every row entries whose columns lie outside [0, n), with
    # weights that would win if they were read.
    bad = np.array([-1, n, n + 1000, -(2**31)], np.int32)
    counts = np.diff(indptr)
    new_indptr = np.concatenate([[0], np.cumsum(counts + len(bad))]).astype(np.int32)
    new_indices = np.concatenate([np.concatenate([indices[indptr[i]:indptr[i + 1]], bad]) for i in range(n)])
    new_values = np.concatenate([np.concatenate([values[indptr[i]:indptr[i + 1]], np.full(len(bad), -1e6, np.float32)])
                                 for i in range(n)])
    count, agg = aggregate(new_indptr, new_indices.astype(np.int32), new_values.astype(np.float32))
    expected_count, expected = aggregate(indptr, indices, values)
    assert count == expected_count
    np.testing.assert_array_equal(agg, expected)


# ---- properties on larger matrices -------------------------------------------


@pytest.fixture(scope="module")
def grid():
    return csr_arrays(laplacian_3d(12))


def test_numbering_is_surjective(grid):
    count, agg = aggregate(*grid)
    assert count == agg.max() + 1
    np.testing.assert_array_equal(np.unique(agg), np.arange(count))


def test_grid_aggregates_have_one_to_four_rows(grid):
    count, agg = aggregate(*grid)
    sizes = np.bincount(agg)
    n = len(agg)
    # Most rows sit in aggregates of one to four rows; leftover rows that
    # join a settled neighbour make a few larger ones.
    assert sizes.min() >= 1
    assert np.sum(sizes[sizes <= 4]) >= 0.6 * n
    assert n / 5 <= count <= n / 3


@pytest.mark.parametrize(
    "order, seed, workers",
    [("serial", 0, None), ("shuffled", 1, None), ("shuffled", 12345, None), ("parallel", 0, 1), ("parallel", 0, 2)],
)
def test_same_bits_for_every_block_schedule(simt, grid, order, seed, workers):
    reference = aggregate(*grid)
    simt.set_block_order(order, seed)
    if workers:
        simt.set_worker_count(workers)
    for _ in range(2):
        count, agg = aggregate(*grid)
        assert count == reference[0]
        assert np.array_equal(agg, reference[1])


# ---- interface ---------------------------------------------------------------


@pytest.mark.parametrize(
    "n_agg, n_values, message",
    [
        (3, 6, "aggregates must have one entry per row"),
        (5, 6, "aggregates must have one entry per row"),
        (4, 5, "col_idx and values must have one entry per nonzero"),
    ],
)
def test_binding_messages(n_agg, n_values, message):
    indptr, indices, values = csr_arrays(np.array([[2, -1, 0, 0], [-1, 2, 0, 0], [0, 0, 1, 0], [0, 0, 0, 1]],
                                                  np.float32))
    out = np.full(n_agg, -7, np.int32)
    with pytest.raises(ValueError, match=f"^{message}$"):
        ext.select_size4(indptr, indices, values[:n_values], out)
    assert np.all(out == -7)


def test_arguments_are_never_converted():
    indptr, indices, values = csr_arrays(np.eye(3))
    out = np.zeros(3, np.int32)
    for args in [(indptr, indices, values.astype(np.float64), out), (indptr.astype(np.int64), indices, values, out)]:
        with pytest.raises(TypeError):
            ext.select_size4(*args)
    with pytest.raises(TypeError):
        ext.select_size4(indptr, indices, values, out, stream=-1)
    assert ext.select_size4(row_ptr=indptr, col_idx=indices, values=values, aggregates=out, stream=0) == 3


@pytest.mark.parametrize(
    "kind, nth, what",
    [
        ("sync", 1, "fault from work queued before this call"),
        ("alloc", 1, "alloc aggregate scratch"),
        ("launch", 1, "round 1 init launch"),
        ("memset", 1, "memset counter"),
        ("launch", 4, "round 1 launch"),
        ("copy", 1, "copy counter"),
        ("sync", 2, "sync counter"),
    ],
)
def test_cuda_failure_reports_the_step_and_releases_the_scratch(simt, grid, kind, nth, what):
    error = 2  # cudaErrorMemoryAllocation
    live = simt.counters()["live_allocations"]
    simt.inject_fault(kind, nth, error)
    with pytest.raises(RuntimeError) as info:
        aggregate(*grid)
    assert str(info.value) == f"aggregate CUDA error ({what}): {simt.error_string(error)}"
    assert simt.counters()["live_allocations"] == live
