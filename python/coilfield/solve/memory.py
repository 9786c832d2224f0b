"""Device memory of a run, estimated before its first block.

What a Simulation holds on the device for its head model (``setup_bytes``):
the mesh arrays the blocks read, the solver's copy of the matrix and its
work vectors, the multigrid hierarchy (half-precision values with a float32
row scale, prolongators, smoother scaling, the dense coarse inverse) and the
recovery weights. What a block of k placements allocates on top
(``block_bytes``): dA/dt at the nodes and per element, the right-hand sides
and potentials, the solver's and the V-cycle's block buffers (for the
padded block width), the fields, the recovered fields and the running
moments.

``fitting_block_size`` lowers the block size until a block fits into the
free memory that the array library reports; results do not depend on the
block size. When not even one placement fits it raises MemoryError with
both figures (the command line exits with status 3).
"""

from __future__ import annotations

from .. import _solver_ext as _ext

__all__ = ["setup_bytes", "block_bytes", "fitting_block_size"]

_I32, _F16, _F32, _F64 = 4, 2, 4, 8


def _padded(k: int) -> int:
    return next(w for w in _ext.BLOCK_SIZES if w >= k)


def setup_bytes(mesh, hierarchy, recovery_bytes: int = 0) -> int:
    """Bytes a Simulation holds on the device for its head model: mesh the
    PreparedMesh, hierarchy the solver's Hierarchy (None for the direct
    solver, whose factor lives on the host), recovery_bytes what its
    Recovery holds (``Recovery.device_nbytes``)."""
    n, m, nnz = mesh.n_nodes, mesh.n_tets, len(mesh.indices)
    # tets, float32 gradients, node2corner CSR, -sigma vol, coordinates in m (float32) and mm
    mesh_arrays = m * 4 * _I32 + m * 12 * _F32 + (n + 1 + 4 * m) * _I32 + m * _F32 + n * 3 * (_F32 + _F64)
    if hierarchy is None:
        return mesh_arrays + recovery_bytes
    # the solver's matrix and its single-column work vectors
    matrix = (n + 1 + nnz) * _I32 + nnz * _F64 + n * (4 * _F64 + 2 * _F32)
    levels = 0
    for level in hierarchy.levels:
        rows, coarse = level.A.shape[0], level.P.shape[1]
        levels += (rows + 1 + level.A.nnz) * _I32 + level.A.nnz * _F16 + rows * 2 * _F32  # A, row scale, dinv
        levels += (rows + 1 + rows + coarse + 1 + rows) * _I32 + 2 * rows * _F32  # P and R
        levels += 3 * rows * _F32  # single-column b, x, r
    rows = hierarchy.coarse_A.shape[0]
    coarse = rows * rows * _F32 + 2 * rows * _F32
    return mesh_arrays + matrix + levels + coarse + recovery_bytes


def block_bytes(mesh, hierarchy, k: int, n_slots: int = 0) -> int:
    """Bytes a block of k placements allocates, n_slots the recovery slots
    (0 without recovery)."""
    n, m, w = mesh.n_nodes, mesh.n_tets, _padded(k)
    dadt = k * (n + m) * 3 * _F32
    # float32 and float64 right-hand sides, the potentials, and (iterative
    # solver) the padded right-hand sides, solution and start of one segment
    solve = n * k * (_F32 + 2 * _F64)
    solver_blocks = vcycle_blocks = 0
    if hierarchy is not None:
        solve += 3 * n * w * _F64
        # the solver's block buffers: R, P, AP, X and the float32 RF, ZF
        solver_blocks = n * w * (4 * _F64 + 2 * _F32)
        vcycle_blocks = sum(3 * level.A.shape[0] * w * _F32 for level in hierarchy.levels)
        vcycle_blocks += 2 * hierarchy.coarse_A.shape[0] * w * _F32
    fields = k * m * 4 * _F32  # E and |E|
    recovered = k * (n_slots * 3 * _F32 + m * 4 * _F32) if n_slots else 0
    moments = 2 * m * _F64
    return dadt + solve + solver_blocks + vcycle_blocks + fields + recovered + moments


def _mb(nbytes: int) -> str:
    return f"{nbytes / 2**20:.1f} MiB"


def fitting_block_size(block_size: int, per_block, setup: int, free: int) -> int:
    """The largest block size up to ``block_size`` whose block, per_block(k)
    bytes, fits into ``free`` bytes; MemoryError if not even one does."""
    for k in range(block_size, 0, -1):
        if per_block(k) <= free:
            return k
    raise MemoryError(
        f"a block of one placement needs about {_mb(per_block(1))} of device memory on top of the "
        f"{_mb(setup)} the head model holds (mesh, matrix and hierarchy, recovery weights), but only "
        f"{_mb(free)} are free"
    )
