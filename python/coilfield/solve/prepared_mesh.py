"""Mesh preparation: from a tetrahedral mesh and its conductivities to the
layout, incidence, gradients and stiffness matrix the solver works on.

Steps, in order:

1. validate the mesh (shapes, finite coordinates, index ranges, every node
   used, no flat tetrahedra, positive finite conductivities), so that a bad
   mesh is refused with a ``ValueError`` before any kernel runs;
2. renumber the nodes in Morton (Z-order) layout and sort the tetrahedra
   stably by their lowest new node index (``tet_lowest_node``), so that
   neighbouring nodes and elements sit close together in memory;
3. build the node2corner CSR of the reordered mesh;
4. compute the P1 gradients and volumes (``p1_gradients``);
5. build the stiffness pattern (``count_incident_node_csr`` /
   ``fill_incident_node_csr``) and its values (``assemble_stiffness_values``
   with scale = conductivity * volume).

Coordinates are in millimetres, gradients in 1/m, volumes in m^3, so the
stiffness matrix is in S*m.  The kernels run on the device of the given
``Device`` (see ``_device``); the results come back to the host, where
SciPy and NumPy use them.
"""

from __future__ import annotations

from dataclasses import dataclass

import numpy as np
import scipy.sparse as sp

from .. import _mesh_ext
from .. import _solver_ext as _ext
from .._util.checks import real_array
from .._util.threads import helper_threads
from .device import Device, default_device

__all__ = ["PreparedMesh", "prepare_mesh", "morton_order", "node2corner", "DEGENERATE_RTOL"]

# A tetrahedron is flat when |6 V| <= DEGENERATE_RTOL * L^3, L its longest
# edge: far above the rounding noise of the determinant, far below any
# element a mesher would produce.
DEGENERATE_RTOL = 1e-12

_INT32_MAX = np.iinfo(np.int32).max


@dataclass(frozen=True, eq=False)
class PreparedMesh:
    """A mesh in the solver's layout, with everything assembly produced.

    nodes_mm         (n, 3) float64, node coordinates in Morton order (mm)
    tets             (m, 4) int32, new node indices, sorted by lowest node
    conductivity     (m,) float64, S/m, per tetrahedron in ``tets`` order
    node_perm        (n,) int32, node_perm[new] = input node index
    node_inverse     (n,) int32, node_inverse[input] = new node index
    tet_order        (m,) int32, tet_order[new] = input tetrahedron index
    tet_inverse      (m,) int32, tet_inverse[input] = new tetrahedron index
    g, g32           (m, 4, 3) P1 gradients in 1/m, float64 and float32
    vols, vols32     (m,) volumes in m^3, float64 and float32
    node2corner_ptr  (n + 1,) int32 and node2corner_idx (4 m,) int32: the
                     corners 4 t + k of each node, ascending within a row
    indptr, indices  (n + 1,), (nnz,) int32: stiffness pattern, columns
                     strictly ascending within a row
    data             (nnz,) float64: stiffness values (S*m)
    """

    nodes_mm: np.ndarray
    tets: np.ndarray
    conductivity: np.ndarray
    node_perm: np.ndarray
    node_inverse: np.ndarray
    tet_order: np.ndarray
    tet_inverse: np.ndarray
    g: np.ndarray
    g32: np.ndarray
    vols: np.ndarray
    vols32: np.ndarray
    node2corner_ptr: np.ndarray
    node2corner_idx: np.ndarray
    indptr: np.ndarray
    indices: np.ndarray
    data: np.ndarray

    @property
    def n_nodes(self) -> int:
        return self.nodes_mm.shape[0]

    @property
    def n_tets(self) -> int:
        return self.tets.shape[0]

    @property
    def stiffness(self) -> sp.csr_matrix:
        """The stiffness matrix as a SciPy CSR matrix sharing this mesh's arrays
        (marked canonical: the pattern's columns ascend strictly in every row)."""
        n = self.n_nodes
        K = sp.csr_matrix((self.data, self.indices, self.indptr), shape=(n, n), copy=False)
        K.has_canonical_format = True
        return K

    def nodes_to_input_order(self, values) -> np.ndarray:
        """Per-node values (leading axis in the prepared order) in the input node order."""
        values = np.asarray(values)
        if values.shape[:1] != (self.n_nodes,):
            raise ValueError(f"values must have {self.n_nodes} rows (one per node), got shape {values.shape}")
        return _gathered(values, self.node_inverse)

    def tets_to_input_order(self, values) -> np.ndarray:
        """Per-tetrahedron values (leading axis in the prepared order) in the input order."""
        values = np.asarray(values)
        if values.shape[:1] != (self.n_tets,):
            raise ValueError(f"values must have {self.n_tets} rows (one per tetrahedron), got shape {values.shape}")
        return _gathered(values, self.tet_inverse)


def _gathered(values: np.ndarray, index: np.ndarray) -> np.ndarray:
    """values[index] (int32 index), a new array: a gather (scattered reads,
    writes in order, the faster way round) on the helper threads, as the
    layout's arrays and every field of every placement are reordered."""
    if values.dtype.hasobject:  # rows of references cannot be copied as bytes
        return values[index]
    out = np.empty(index.shape + values.shape[1:], dtype=values.dtype)
    _mesh_ext.gather_rows(np.ascontiguousarray(values), index, out, helper_threads())
    return out


def prepare_mesh(nodes_mm, tets, conductivity, device: Device | None = None) -> PreparedMesh:
    """Validate a mesh and bring it into the solver's layout with its stiffness matrix.

    nodes_mm      (n, 3) node coordinates in millimetres (convertible to float64)
    tets          (m, 4) integer node indices, 0-based, any orientation
    conductivity  (m,) per-tetrahedron conductivity in S/m, finite and > 0
    device        the Device whose stream the kernels run on (default: the
                  shared one); the mesh arrays stay resident on it

    Raises ValueError naming the bad input and its first offending node or
    tetrahedron.
    """
    nodes, tets, sigma = _validated(nodes_mm, tets, conductivity)
    n, m = nodes.shape[0], tets.shape[0]
    dev = device or default_device()

    # Morton layout: nodes by Z-order key, tetrahedra stably by lowest new node.
    node_perm = morton_order(nodes)
    node_inverse = np.empty(n, dtype=np.int32)
    node_inverse[node_perm] = np.arange(n, dtype=np.int32)
    lowest = dev.empty(m, np.int32)
    _ext.tet_lowest_node(dev.upload(node_inverse), dev.upload(tets), lowest, dev.stream)
    tet_order, _ = _mesh_ext.stable_order(dev.download_result(lowest), n, helper_threads())
    tet_inverse = np.empty(m, dtype=np.int32)
    tet_inverse[tet_order] = np.arange(m, dtype=np.int32)

    nodes_new = _gathered(nodes, node_perm)
    tets_new = _mesh_ext.renumbered_tets(tets, tet_order, node_inverse, helper_threads())
    sigma_new = _gathered(sigma, tet_order)
    ptr, idx = node2corner(tets_new, n)

    g_dev, vols_dev = dev.empty((m, 4, 3), np.float64), dev.empty(m, np.float64)
    _ext.p1_gradients(dev.resident(nodes_new), dev.resident(tets_new), g_dev, vols_dev, dev.stream)
    g, vols = dev.download_result(g_dev), dev.download_result(vols_dev)

    indptr, indices = stiffness_pattern(tets_new, ptr, idx, dev)

    # K_ij = sum_t sigma_t vol_t (grad lambda_i . grad lambda_j)
    data = dev.empty(len(indices), np.float64)
    scale = dev.upload(sigma_new * vols)
    _ext.assemble_stiffness_values(g_dev, scale, dev.resident(tets_new), dev.resident(ptr), dev.resident(idx),
                                   dev.resident(indptr), dev.resident(indices), data, dev.stream)
    data = dev.download_result(data)

    return PreparedMesh(
        nodes_mm=nodes_new,
        tets=tets_new,
        conductivity=sigma_new,
        node_perm=node_perm,
        node_inverse=node_inverse,
        tet_order=tet_order,
        tet_inverse=tet_inverse,
        g=g,
        g32=_mesh_ext.to_float32(g, helper_threads()),
        vols=vols,
        vols32=_mesh_ext.to_float32(vols, helper_threads()),
        node2corner_ptr=ptr,
        node2corner_idx=idx,
        indptr=indptr,
        indices=indices,
        data=data,
    )


def stiffness_pattern(tets, ptr, idx, device: Device | None = None):
    """The stiffness pattern, node-to-node adjacency with the diagonal, from
    the node2corner CSR (ptr, idx): (indptr, indices) int32, columns
    ascending in each row."""
    return incident_nodes(tets, ptr, idx, device)


def incident_nodes(tets, ptr, idx, device: Device | None = None):
    """For each row of a CSR (ptr, idx) of corners, the distinct nodes of
    the corners' tetrahedra, ascending (host arrays in and out)."""
    dev = device or default_device()
    tets, ptr, idx = dev.resident(tets), dev.resident(ptr), dev.resident(idx)
    out_ptr = dev.empty(ptr.shape[0], np.int32)
    nnz = _ext.count_incident_node_csr(tets, ptr, idx, out_ptr, dev.stream)
    out_idx = dev.empty(nnz, np.int32)
    _ext.fill_incident_node_csr(tets, ptr, idx, out_ptr, out_idx, dev.stream)
    return dev.download_result(out_ptr), dev.download_result(out_idx)


def node2corner(tets, n_nodes: int):
    """Node-to-corner incidence CSR of a tetrahedral (or triangle) mesh.

    Corner c = 4 t + k is local vertex k of tetrahedron t (c = 3 t + k for
    triangles, rows of three nodes).  Returns
    (ptr (n_nodes + 1,) int32, idx (4 m,) int32): the corners of node i are
    idx[ptr[i]:ptr[i + 1]], in ascending order.  Sums over a row run in this
    order, so it fixes their rounding.
    """
    owner = np.asarray(tets).ravel()
    if owner.size and (owner.min() < 0 or owner.max() >= n_nodes):
        raise ValueError(f"tets reference nodes outside 0..{n_nodes - 1}")
    idx, ptr = _mesh_ext.stable_order(np.ascontiguousarray(owner, dtype=np.int32), n_nodes, helper_threads())
    return ptr, idx


def morton_order(nodes_mm) -> np.ndarray:
    """Node permutation (new -> input index, int32) of the Morton (Z-order) layout.

    Coordinates are quantised to 21 bits per axis on a cubic grid anchored at
    the bounding box's lower corner: q = floor((x - lo) / span * (2^21 - 1)),
    span the box's largest extent.  Nodes are ordered by the bit-interleaved
    key (x in the lowest bit of each triple), ties by input index. The
    coordinates must be finite (ValueError otherwise).
    """
    x = np.ascontiguousarray(nodes_mm, dtype=np.float64)
    if x.ndim != 2 or x.shape[1] != 3:
        raise ValueError(f"nodes_mm must have shape (n, 3), got {x.shape}")
    return _mesh_ext.morton_order(x, helper_threads())


def _validated(nodes_mm, tets, conductivity):
    nodes = real_array("nodes_mm", nodes_mm, "an (n, 3) array of numbers")
    if nodes.ndim != 2 or nodes.shape[1] != 3 or nodes.shape[0] == 0:
        raise ValueError(f"nodes_mm must have shape (n, 3) with n >= 1, got {nodes.shape}")
    # Whole-array tests first: the rows are searched only for the message.
    if not np.isfinite(nodes).all():
        bad = np.nonzero(~np.all(np.isfinite(nodes), axis=1))[0]
        raise ValueError(f"nodes_mm: node {bad[0]} has a non-finite coordinate {nodes[bad[0]].tolist()}")
    n = nodes.shape[0]
    if n > _INT32_MAX:
        raise ValueError(f"nodes_mm: {n} nodes exceed the int32 index range")

    t = np.asarray(tets)
    if t.dtype == object or not np.issubdtype(t.dtype, np.integer):
        raise ValueError(f"tets must be an integer array, got dtype {t.dtype}")
    if t.ndim != 2 or t.shape[1] != 4 or t.shape[0] == 0:
        raise ValueError(f"tets must have shape (m, 4) with m >= 1, got {t.shape}")
    m = t.shape[0]
    if 4 * m > _INT32_MAX:
        raise ValueError(f"tets: {m} tetrahedra exceed the int32 range of corner indices")
    if t.min() < 0 or t.max() >= n:
        bad = np.nonzero(np.any((t < 0) | (t >= n), axis=1))[0]
        raise ValueError(f"tets: tetrahedron {bad[0]} = {t[bad[0]].tolist()} references a node outside 0..{n - 1}")
    tets32 = np.ascontiguousarray(t, dtype=np.int32)
    unused = _mesh_ext.first_unused_node(tets32, n, helper_threads())
    if unused >= 0:
        raise ValueError(f"nodes_mm: node {unused} is not used by any tetrahedron")

    bad = _mesh_ext.flat_tets(np.ascontiguousarray(nodes), tets32, DEGENERATE_RTOL, None, helper_threads())
    if bad.size:
        raise ValueError(
            f"tets: tetrahedron {bad[0]} = {t[bad[0]].tolist()} is degenerate (zero volume)"
        )

    sigma = real_array("conductivity", conductivity, "an array of numbers")
    if sigma.shape != (m,):
        raise ValueError(f"conductivity must have shape ({m},), one value per tetrahedron, got {sigma.shape}")
    bad = np.nonzero(~(np.isfinite(sigma) & (sigma > 0)))[0]
    if bad.size:
        raise ValueError(f"conductivity: tetrahedron {bad[0]} has {float(sigma[bad[0]])}; must be finite and > 0")
    return nodes, tets32, sigma
