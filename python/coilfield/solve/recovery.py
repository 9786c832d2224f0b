"""Field recovery: a smoother, more accurate field than the element field.

With linear (P1) elements E is constant per tetrahedron and converges at
first order.  Recovery samples a smoother field at *slots* on the mesh nodes
and samples that back at the element barycentres:

- SPR (superconvergent patch recovery): per slot, a least-squares linear fit
  to the element field of the slot's tetrahedra, evaluated at the node.
- HPR (harmonic-constrained potential recovery): per slot, a least-squares
  fit of the nodal potential by harmonic polynomials over a patch of nodes;
  E = -grad v - dA/dt with grad v of the fit at the node and dA/dt exact there.

The normal component of E jumps across a conductivity interface, so no fit
mixes tissues: there is one slot per (node, tissue tag) pair that occurs among
the tetrahedron corners.  A node inside a tissue has one slot, a node on an
interface one per tissue that meets there, and every corner belongs to the
slot of its node in its tetrahedron's tissue.

Set-up, once per head model (``Recovery``), in the prepared mesh's order:

1. slots: (node, tag) pairs, the slot-to-corner CSR, slot_of_corner, and
   first rings: the nodes of each slot's tetrahedra (on the host, by the
   native helper ``_mesh_ext``);
2. SPR: outer-boundary flags, one weight per slot-to-corner entry;
3. HPR: node patches (a slot whose first ring has fewer than ``min_nodes``
   nodes grows to the union of the rings of its ring's slots in the same
   tissue; ``count_patch_csr``/``fill_patch_csr``), gradient weights in
   1/m from coordinates in metres.

Evaluation, per block of up to eight placements: ``spr`` from the element
fields, ``hpr`` from the nodal potentials and nodal dA/dt; both take and
return device arrays (see ``_device``): the recovered field per tetrahedron
and its magnitude. The weights stay on the device.
"""

from __future__ import annotations

from dataclasses import dataclass

import numpy as np

from .. import _mesh_ext
from .. import _solver_ext as _ext
from .._util.checks import is_int
from .._util.threads import helper_threads
from .device import Device, default_device
from .prepared_mesh import PreparedMesh

__all__ = ["RECOVERY_METHODS", "DEFAULT_MIN_NODES", "Slots", "Recovery", "build_slots"]

RECOVERY_METHODS = ("none", "spr", "hpr")
# HPR patch growth: a slot whose first ring holds fewer nodes grows to the
# union of its neighbours' rings.  First rings hold about 15 nodes inside a
# tissue (at most the quadratic rung); grown patches about 50 (cubic rung).
# On the concentric-sphere model (brain shell, 12 and 9 mm meshes) keeping
# every first ring gave errors 35 % above the best; growing the rings below
# 16 nodes gave the smallest errors, about 2 % below growing every slot.
DEFAULT_MIN_NODES = 16
_I32 = np.int32


@dataclass(frozen=True, eq=False)
class Slots:
    """Recovery slots of a mesh: one per (node, tissue tag) pair.

    slot_node       (n_slots,) int32 node of each slot; slots ordered by node,
                    then by tag
    slot_tag        (n_slots,) tissue tag of each slot
    ptr, idx        slot-to-corner CSR: slot s holds corners idx[ptr[s]:ptr[s+1]],
                    ascending
    slot_of_corner  (4 m,) int32 slot of every corner 4 t + k
    r1_ptr, r1_idx  first rings: the distinct nodes of each slot's tetrahedra
    neighbour       (len(r1_idx),) int32: for ring entry j (node r1_idx[j]) of
                    slot s, the slot of that node in s's tissue
    """

    slot_node: np.ndarray
    slot_tag: np.ndarray
    ptr: np.ndarray
    idx: np.ndarray
    slot_of_corner: np.ndarray
    r1_ptr: np.ndarray
    r1_idx: np.ndarray
    neighbour: np.ndarray

    @property
    def n_slots(self) -> int:
        return self.slot_node.shape[0]


def build_slots(tets, tags, mesh: PreparedMesh | None = None) -> Slots:
    """Slots per (node, tag) of a mesh in the solver's layout.

    tets  (m, 4) int32 node indices; tags (m,) integer tissue tag per tetrahedron.
    A mesh with a single tag gets one slot per used node. ``mesh``, the
    PreparedMesh whose ``tets`` these are, lends its node-to-corner CSR and
    stiffness pattern, so that they are not built again.
    """
    tets = np.ascontiguousarray(tets, dtype=_I32)
    tags = np.asarray(tags)
    if tags.shape != (tets.shape[0],):
        raise ValueError(f"tags must have shape ({tets.shape[0]},), one per tetrahedron, got {tags.shape}")
    tag_values, tag_rank = _tag_ranks(tags)
    if mesh is None:
        n_nodes, incidence = int(tets.max()) + 1 if tets.size else 0, None
    else:
        n_nodes, incidence = mesh.n_nodes, (mesh.node2corner_ptr, mesh.node2corner_idx, mesh.indptr, mesh.indices)
    slot_node, slot_rank, ptr, idx, slot_of_corner, r1_ptr, r1_idx, neighbour = _mesh_ext.recovery_slots(
        tets, tag_rank, len(tag_values), n_nodes, helper_threads(), incidence)
    return Slots(
        slot_node=slot_node,
        slot_tag=tag_values[slot_rank],
        ptr=ptr,
        idx=idx,
        slot_of_corner=slot_of_corner,
        r1_ptr=r1_ptr,
        r1_idx=r1_idx,
        neighbour=neighbour,
    )


def _tag_ranks(tags):
    """(the distinct tags ascending, each tag's rank among them as int32).
    Integer tags spanning a modest range are ranked by counting, without
    the sort np.unique needs."""
    if tags.size and np.issubdtype(tags.dtype, np.integer):
        low, high = int(tags.min()), int(tags.max())
        if high - low <= max(tags.size, 1 << 16):
            offset = tags.astype(np.intp) - low
            present = np.bincount(offset, minlength=high - low + 1) > 0
            rank = np.cumsum(present, dtype=_I32) - 1
            return (np.flatnonzero(present) + low).astype(tags.dtype), rank[offset]
    values, rank = np.unique(tags, return_inverse=True)
    return values, rank.astype(_I32).ravel()


class Recovery:
    """Recovery operators of one prepared mesh, built once, applied per block.

    mesh       a PreparedMesh (the solver's layout)
    tags       (m,) tissue tag per tetrahedron, in the prepared order
    methods    which operators to build now: any of "spr", "hpr"; the others
               are built on first use
    min_nodes  HPR patch growth threshold (>= 0; 0 keeps every first ring)
    device     the Device the weights live on and the kernels run on
               (default: the shared one)

    Set-up results: ``spr_fallbacks`` (slots whose SPR fit was unsafe and took
    the volume-weighted mean: outer-boundary slots, small or flat patches,
    unstable fits) and ``hpr_status_counts`` (slots per HPR rung: harmonic
    cubic, harmonic quadratic, linear, none).
    """

    def __init__(self, mesh: PreparedMesh, tags, methods=("spr", "hpr"), min_nodes: int = DEFAULT_MIN_NODES,
                 device: Device | None = None):
        if not is_int(min_nodes) or min_nodes < 0:
            raise ValueError(f"min_nodes must be an integer >= 0, got {min_nodes!r}")
        methods = (methods,) if isinstance(methods, str) else tuple(methods)
        unknown = sorted(set(methods) - {"spr", "hpr"}, key=str)
        if unknown:
            raise ValueError(f"methods: unknown recovery methods {unknown}; choose from 'spr', 'hpr'")
        self.mesh = mesh
        self.min_nodes = int(min_nodes)
        self._dev = device or default_device()
        self.slots = build_slots(mesh.tets, tags, mesh)
        self._spr = None
        self._hpr = None
        for method in methods:
            self._weights(method)

    @property
    def spr_fallbacks(self) -> int:
        return self._weights("spr")[1]

    @property
    def hpr_status_counts(self) -> np.ndarray:
        return np.bincount(self._weights("hpr")[3], minlength=4)

    @property
    def device_nbytes(self) -> int:
        """Bytes of the slot maps and weights this Recovery holds on the device."""
        sl = self.slots
        held = [sl.ptr, sl.idx, sl.slot_node, sl.slot_of_corner]
        if self._spr is not None:
            held.append(self._spr[0])
        if self._hpr is not None:
            held.extend(self._hpr[:3])
        return sum(int(a.nbytes) for a in held)

    @property
    def hpr_patches(self):
        """(pptr, pidx): the node patch of every slot that HPR fits over (host copies)."""
        pptr, pidx = self._weights("hpr")[:2]
        return self._dev.download(pptr), self._dev.download(pidx)

    def _weights(self, method: str):
        if method == "spr":
            if self._spr is None:
                self._spr = self._spr_weights()
            return self._spr
        if self._hpr is None:
            self._hpr = self._hpr_weights()
        return self._hpr

    def _spr_weights(self):
        m, sl, dev = self.mesh, self.slots, self._dev
        tets, ptr, idx = dev.resident(m.tets), dev.resident(m.node2corner_ptr), dev.resident(m.node2corner_idx)
        is_boundary = dev.zeros(m.n_nodes, _I32)
        _ext.mark_outer_boundary(tets, ptr, idx, is_boundary, dev.stream)
        w = dev.empty(len(sl.idx), np.float32)
        fallbacks = dev.zeros(1, _I32)
        _ext.spr_weights(dev.resident(m.nodes_mm), tets, dev.resident(m.vols32), dev.resident(sl.ptr),
                         dev.resident(sl.idx), dev.resident(sl.slot_node), is_boundary, w, fallbacks, dev.stream)
        return w, int(dev.download(fallbacks)[0])

    def _hpr_weights(self):
        sl, dev = self.slots, self._dev
        ring = dev.resident(sl.r1_ptr), dev.resident(sl.r1_idx), dev.resident(sl.neighbour)
        pptr = dev.empty(sl.n_slots + 1, _I32)
        nnz = _ext.count_patch_csr(*ring, self.min_nodes, pptr, dev.stream)
        pidx = dev.empty(nnz, _I32)
        _ext.fill_patch_csr(*ring, self.min_nodes, pptr, pidx, dev.stream)
        # Coordinates in metres, so that the gradient weights are in 1/m and
        # grad v of potentials in volts is in V/m.
        nodes_m = dev.upload(self.mesh.nodes_mm * 1e-3)
        w = dev.empty((nnz, 3), np.float32)
        status = dev.empty(sl.n_slots, _I32)
        _ext.hpr_weights(nodes_m, pptr, pidx, dev.resident(sl.slot_node), w, status, dev.stream)
        return pptr, pidx, w, dev.download(status)

    def spr(self, e_elm):
        """SPR field of k <= 8 element fields (device arrays (m, 3) float32,
        prepared order): (e_list, magn_list) per tetrahedron, device arrays."""
        w, _ = self._weights("spr")
        dev = self._dev
        e_slots = self._slot_outputs(len(e_elm))
        _ext.recover_nodes(list(e_elm), w, dev.resident(self.slots.ptr), dev.resident(self.slots.idx), e_slots,
                           dev.stream)
        return self._to_elements(e_slots)

    def hpr(self, v, dadt_nodes):
        """HPR field of k <= 8 placements from their nodal potentials v
        ((n, k) float64 C-contiguous device array, volts) and nodal dA/dt (k
        device arrays (n, 3) float32, V/m): (e_list, magn_list) per
        tetrahedron, device arrays."""
        pptr, pidx, w, _ = self._weights("hpr")
        dev = self._dev
        e_slots = self._slot_outputs(len(dadt_nodes))
        _ext.hpr_grad(v, w, pptr, pidx, dev.resident(self.slots.slot_node), list(dadt_nodes), e_slots, dev.stream)
        return self._to_elements(e_slots)

    def _slot_outputs(self, k: int):
        return [self._dev.empty((self.slots.n_slots, 3), np.float32) for _ in range(k)]

    def _to_elements(self, e_slots):
        n_tet, dev = self.mesh.n_tets, self._dev
        e_out = [dev.empty((n_tet, 3), np.float32) for _ in e_slots]
        magn_out = [dev.empty(n_tet, np.float32) for _ in e_slots]
        _ext.recover_elements(e_slots, dev.resident(self.slots.slot_of_corner), e_out, magn_out, dev.stream)
        return e_out, magn_out
