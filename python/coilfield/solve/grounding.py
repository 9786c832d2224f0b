"""Grounding: the stiffness matrix of an insulated conductor is singular,
one free constant per connected part; one node of every part that floats is
held at potential 0 (``ground``, ``ground_rhs``), which makes the system
definite without changing the field."""

from __future__ import annotations

import numpy as np
import scipy.sparse as sp

from .. import _mesh_ext
from .._util.checks import is_int
from .._util.threads import helper_threads
from .sparse import canonical_csr, csr64, row_sums

__all__ = ["floating", "floating_parts", "ground", "ground_nodes", "ground_rhs", "node_index", "node_indices",
           "part_ground_nodes", "part_labels"]


def ground(A, nodes) -> sp.csr_matrix:
    """Return A with the rows and columns of ``nodes`` (one index or several)
    replaced by the identity's.

    Solving the grounded system with b[nodes] = 0 (``ground_rhs``) gives the
    solution of A x = b whose entries at ``nodes`` are 0. For the singular
    stiffness matrix of an insulated conductor, grounded at one node of each
    of its connected parts (``ground_nodes``), that is the potential of each
    part referenced to its node; its gradient, the field, does not depend on
    the choice of nodes.
    """
    A = csr64(A, "A", copy=False)  # only read: the grounded matrix is a new one
    n = A.shape[0]
    nodes = node_indices(nodes, n).astype(np.int32)
    # One native pass over the entries instead of the products D A D: the
    # grounded rows become their 1 on the diagonal, the grounded columns are
    # left out, and so is every entry that is exactly zero.
    return canonical_csr(_mesh_ext.grounded(A.indptr, A.indices, A.data, nodes, helper_threads()), (n, n))


def ground_rhs(b, nodes) -> np.ndarray:
    """Copy of the right-hand side b (n,) or (n, k), float64, with the rows of
    ``nodes`` set to 0, to go with ``ground(A, nodes)``."""
    b = np.array(b, dtype=np.float64, order="C")
    if b.ndim not in (1, 2):
        raise ValueError(f"b must be (n,) or (n, k), got shape {b.shape}")
    b[node_indices(nodes, b.shape[0])] = 0.0
    return b


def ground_nodes(A, node: int = 0) -> np.ndarray:
    """One node per connected part of A's graph: ``node`` for its own part and
    the lowest-numbered node of every other part, ascending.

    A mesh made of several disconnected parts has one free potential constant
    per part; grounding one node in each makes the system definite, and each
    part's field is that of the part alone (no current flows between parts).
    """
    A = csr64(A, "A", copy=False)  # only read
    return part_ground_nodes(part_labels(A), node_index(node, A.shape[0]))


def part_ground_nodes(labels, node: int) -> np.ndarray:
    # ground_nodes from the part of every node, the parts numbered in the
    # order of their lowest node (_part_labels): part k's lowest node is where
    # the running maximum of the labels first reaches k.
    firsts = np.flatnonzero(np.diff(np.maximum.accumulate(labels), prepend=-1) > 0)
    firsts[labels[node]] = node
    return np.sort(firsts)


def part_labels(A) -> np.ndarray:
    """The connected part of every node of A's graph."""
    # Every stored entry connects its row and column, whichever way round
    # (the parts of the undirected graph), numbered by their lowest node.
    return _mesh_ext.matrix_parts(A.indptr, A.indices)


def floating(A, nodes) -> np.ndarray:
    """For each of ``nodes`` (one per connected part, as ``ground_nodes``
    gives them), whether its part floats: whether A maps the constant
    potential on that part to zero, so that the part needs a ground.

    A part of an insulated conductor floats: every row of its stiffness sums
    to zero. A part that already holds a fixed potential does not (a row
    reduced to the identity, or a row that lost its coupling to a grounded
    node, sums to a sizeable fraction of its absolute values); grounding it
    again would change the system. A row counts as summing to zero when the
    sum is below 1e-9 of its absolute sum, far above the rounding of an
    assembled row and far below what a fixed potential leaves.
    """
    A = csr64(A, "A", copy=False)
    return floating_parts(A, part_labels(A), node_indices(nodes, A.shape[0]))


def floating_parts(A, labels, nodes) -> np.ndarray:
    """``floating`` for a checked matrix, the part of every node and checked nodes."""
    row_sum = np.abs(row_sums(A, A.data))
    abs_sum = row_sums(A, np.abs(A.data))
    fixed_parts = np.unique(labels[row_sum > 1e-9 * abs_sum])
    return ~np.isin(labels[nodes], fixed_parts)


def node_indices(nodes, n: int) -> np.ndarray:
    """One node index or several as sorted, distinct checked indices."""
    if not isinstance(nodes, (list, tuple, np.ndarray)):
        return np.array([node_index(nodes, n)])
    items = list(np.ravel(nodes)) if isinstance(nodes, np.ndarray) else list(nodes)
    if not items:
        raise ValueError("nodes is empty")
    return np.unique([node_index(v, n) for v in items])


def node_index(node, n: int) -> int:
    """A node index, refused unless an int from 0 to n - 1."""
    if not is_int(node) or not 0 <= node < n:
        raise ValueError(f"node must be an int from 0 to {n - 1}, got {node!r}")
    return int(node)
