"""From coil placements to the electric field in a head model.

A ``Simulation`` is built once per head model: it prepares the mesh (Morton
layout, gradients, stiffness matrix), the multigrid hierarchy and the solver.
``Simulation.run`` then takes placed coils (dipoles in head coordinates,
metres, as ``placement.Scalp.place`` gives them) and processes them in blocks
of up to eight:

1. dA/dt at the nodes from the placed dipoles        (``dadt_nbody``)
2. dA/dt averaged over every tetrahedron              (``dadt_node_to_element``)
3. b_i = sum over the corners of node i of
   -sigma_t vol_t (dA/dt_t . grad lambda_i)           (``rhs_assemble_staged_block``)
4. K V = B for the whole block, in lockstep           (``Solver.solve_block``)
5. E = -grad v - dA/dt and |E| per tetrahedron        (``reconstruct_e_block``)
6. optionally the recovered field (SPR from the element field, HPR from v
   and the nodal dA/dt; see ``recovery.py``)
7. running sum of |E| and |E|^2 over placements, of the chosen field
                                                      (``accumulate_moments``)

Units: node coordinates in millimetres as the mesh has them; everything the
coil touches in SI units (dipole positions in m, moments in A m^2 per ampere,
dI/dt in A/s, mu0/4pi = 1e-7 T m/A), so dA/dt and E come out in V/m.

Every column of a block is computed with exactly the operations of a
one-placement block, so a placement's field does not depend on which other
placements share its block.

A Simulation has one ``Device`` (see ``_device``): one stream, on which
every kernel runs, and the device memory where the set-up results live.
A block's data stays there from the dipole sum to the moments; only the
fields a result holds come back to the host.
"""

from __future__ import annotations

import math
import time
import warnings
from dataclasses import dataclass
from typing import Callable, Sequence

import numpy as np

from .. import _solver_ext as _ext
from .._util.checks import is_int
from ..model.checks import check_geometry
from ..model.coils import Coil, dipole_arrays
from ..model.head import HeadModel
from ..model.units import MU0_4PI
from .choice import SolverChoice, Solvers
from .device import Device
from .memory import block_bytes, fitting_block_size, setup_bytes
from .placement import Scalp
from .prepared_mesh import PreparedMesh, prepare_mesh
from .recovery import DEFAULT_MIN_NODES, RECOVERY_METHODS, Recovery

__all__ = [
    "DEFAULT_DIDT",
    "MAX_CONTRAST",
    "PlacementResult",
    "RunResult",
    "Simulation",
    "stop_event",
]

# dI/dt of 1 A/us, a typical order of magnitude for a stimulator pulse; the
# field scales linearly with it.
DEFAULT_DIDT = 1e6
# The float32 stages (dipole sum, right-hand sides, element fields) keep
# their 24-bit precision only for values well inside the normal range: a
# nodal dA/dt that peaks below 2^24 times the smallest normal float32 has
# lost digits to underflow (or vanished), and its field would come out as
# zeros that still "converge".
_SMALLEST_RESOLVED_DADT = float(np.finfo(np.float32).tiny) * 2.0**24

# The largest ratio of two tissues' conductivities a model may hold. The
# right-hand sides are assembled in float32: at a node where two tissues
# meet, the low-conductivity tissue's terms sink into the rounding of the
# high-conductivity tissue's as the ratio nears 2^24 (1.7e7), and with them
# the weak coupling that sets the potential drop across the low-conductivity
# tissue; beyond that the float32 preconditioner and the residual norm, which
# the high-conductivity rows dominate, let CG stop far from the solution.
# Every solve still converges. On the sphere model the field in the skull
# (against a float64 assembly and solve) is off by 1.5e-6 at a ratio of 1e4,
# 8e-5 at 1e5, 7e-4 at 1e6 and 2e-2 at 1e7 with either solver; at 1e8 CG's
# is off by a factor of 47. Head tissues span about 1e3 to 1e4.
MAX_CONTRAST = 1e5

# Why a solve that did not converge stopped, for its warning.
_STOP_REASONS = {
    "max_iters": "iteration limit reached",
    "stagnated": "the residual stopped decreasing",
    "breakdown": "the residual became NaN; the field is the last finite iterate",
}

# Called as progress(done, total) after each block of placements.
ProgressFn = Callable[[int, int], None]
# Called with the name of each set-up stage as it begins.
StagesFn = Callable[[str], None]


@dataclass(frozen=True, eq=False)
class PlacementResult:
    """The field of one coil placement.

    e              (n_tet, 3) float32, E in V/m per tetrahedron, in the head
                   model's element order
    magn           (n_tet,) float32, |E| (formed in float64, then rounded)
    e_recovered    (n_tet, 3) float32, the recovered field at the element
                   barycentres (the Simulation's ``recovery``), or None
    magn_recovered (n_tet,) float32, its magnitude, or None
    iterations     solver iterations this placement needed
    rel_residual   its final relative residual ||r|| / ||b||
    converged      whether rel_residual met the tolerance
    seconds        wall time of its block divided by the block's width
    block          index of the block it was solved in
    potential      (n_nodes,) float64, the potential in V in the head model's
                   node order (grounded at one node per connected part), if
                   ``run`` was asked for it, else None
    stopped        why its solve stopped: "converged", "max_iters",
                   "stagnated" or "breakdown"
    didt           the rate of change of the coil current it was solved
                   with, A/s (the Simulation's, or the run's per placement)
    """

    e: np.ndarray
    magn: np.ndarray
    e_recovered: np.ndarray | None
    magn_recovered: np.ndarray | None
    iterations: int
    rel_residual: float
    converged: bool
    seconds: float
    block: int
    potential: np.ndarray | None = None
    stopped: str = "converged"
    didt: float = DEFAULT_DIDT

    def __repr__(self) -> str:
        e, magn = self.field
        state = "converged" if self.converged else f"NOT CONVERGED ({self.stopped})"
        field = "element field" if self.e_recovered is None else "recovered field"
        return (f"PlacementResult({len(magn):,} tetrahedra, {self.iterations} iterations, {state}, "
                f"max |E| {float(np.max(magn)):.4g} V/m ({field}))")

    @property
    def field(self) -> tuple[np.ndarray, np.ndarray]:
        """(E, |E|) of the field a run puts out: the recovered field if there
        is one, else the element field."""
        if self.e_recovered is None:
            return self.e, self.magn
        return self.e_recovered, self.magn_recovered


@dataclass(frozen=True, eq=False)
class RunResult:
    """Per-placement fields and the running |E| moments over all of them.

    sum_magn, sumsq_magn  (n_tet,) float64: sum over placements of |E| and
                          |E|^2, in the head model's element order; |E| of
                          the recovered field when the Simulation recovers
                          one (``sum_e`` and ``sumsq_e`` are their former
                          names)
    solver                the solver the run used and why
    """

    placements: list
    sum_magn: np.ndarray
    sumsq_magn: np.ndarray
    solver: SolverChoice | None = None

    def __repr__(self) -> str:
        n = len(self.placements)
        bad = sum(not p.converged for p in self.placements)
        return f"RunResult({n} placement{'' if n == 1 else 's'}{f', {bad} not converged' if bad else ''})"

    @property
    def mean_magn(self) -> np.ndarray:
        """Mean |E| over the placements, per tetrahedron."""
        return self.sum_magn / len(self.placements)

    @property
    def std_magn(self) -> np.ndarray:
        """Population standard deviation of |E| over the placements."""
        mean = self.mean_magn
        return np.sqrt(np.maximum(self.sumsq_magn / len(self.placements) - mean * mean, 0.0))

    @property
    def sum_e(self) -> np.ndarray:
        """The former name of ``sum_magn``."""
        warnings.warn("RunResult.sum_e is now RunResult.sum_magn", DeprecationWarning, stacklevel=2)
        return self.sum_magn

    @property
    def sumsq_e(self) -> np.ndarray:
        """The former name of ``sumsq_magn``."""
        warnings.warn("RunResult.sumsq_e is now RunResult.sumsq_magn", DeprecationWarning, stacklevel=2)
        return self.sumsq_magn


class Simulation:
    """Solver chain of one head model, reused for any number of placements.

    head        a HeadModel with a conductivity for every tissue tag
    didt        rate of change of the coil current, A/s (finite, non-zero)
    tolerance   relative residual ||r|| / ||b|| at which a placement's solve stops
    max_iters   iteration limit of one block solve (default: grows with the
                mesh, see ``cg.default_max_iters``)
    recovery    "hpr" (default), "spr" or "none" (the element field only):
                the recovered field each placement also carries, and the
                field whose |E| the running moments sum
    recovery_min_nodes  HPR patch growth: slots whose first ring holds fewer
                nodes fit over their neighbours' rings (see ``Recovery``)
    stages      optional stages(name), called as each set-up stage begins
    solver      "auto" (default), "pcg" or "cholesky": the module's multigrid-
                preconditioned CG, a Cholesky factor computed once (host build
                with scikit-sparse), or for each run the one predicted to be
                faster for its number of placements within half the available
                memory (``solver_choice``); ``RunResult.solver`` says which
                and why
    memory_budget  bytes the factorisation may take when "auto" chooses
                (default: half the memory available at the time)
    solver_options  multigrid and smoother options by name, passed to ``Solver``

    ``device`` is the Simulation's ``device.Device``: its stream, on which
    every kernel runs, and the device memory its set-up results live in.
    """

    def __init__(
        self,
        head: HeadModel,
        didt: float = DEFAULT_DIDT,
        tolerance: float = 1e-8,
        max_iters: int | None = None,
        recovery: str = "hpr",
        recovery_min_nodes: int = DEFAULT_MIN_NODES,
        stages: StagesFn | None = None,
        solver: str = "auto",
        memory_budget: int | None = None,
        **solver_options,
    ):
        if not isinstance(head, HeadModel):
            raise ValueError(f"head must be a HeadModel, got {type(head).__name__}")
        didt = float(didt)
        if not math.isfinite(didt) or didt == 0.0:
            raise ValueError(f"didt must be finite and non-zero, got {didt!r}")
        if recovery not in RECOVERY_METHODS:
            raise ValueError(f"recovery must be one of {RECOVERY_METHODS}, got {recovery!r}")
        self.head = head
        self.recovery_method = recovery
        self.didt = didt
        self.solver_options = dict(solver_options)
        stage = stages or (lambda name: None)
        stage("checking the mesh")
        _check_contrast(head)
        check_geometry(head)
        self.device = dev = Device()
        stage("mesh layout and stiffness matrix")
        self.mesh: PreparedMesh = prepare_mesh(head.nodes, head.tets, head.sigma_per_tet(), device=dev)
        stage("multigrid hierarchy and solver")
        self._solvers = Solvers(self.mesh.stiffness, solver, tolerance, {"max_iters": max_iters, **solver_options},
                                memory_budget, device=dev)
        if self.solver.n_parts > 1:
            warnings.warn(
                f"the mesh has {self.solver.n_parts} disconnected parts; each is solved as a conductor of its own",
                RuntimeWarning,
                stacklevel=2,
            )
        m = self.mesh
        # Per-element weight of the right-hand side: -sigma * volume.
        self.rhs_weight = dev.upload(-(m.conductivity * m.vols), np.float32)
        # Dipole sums run in float32, in metres, on coordinates centred on the
        # head: absolute coordinates far from the origin would cost the sum its
        # precision (|r|^2 + |s|^2 - 2 r.s cancels), so the field would depend
        # on where the head sits in space.
        self.origin_m = 0.5e-3 * (m.nodes_mm.min(axis=0) + m.nodes_mm.max(axis=0))
        self._nodes_m = dev.upload(m.nodes_mm * 1e-3 - self.origin_m, np.float32)
        self._recovery_min_nodes = recovery_min_nodes
        self._scalp = None
        self._recovery = None
        if recovery != "none":
            stage(f"{recovery.upper()} recovery weights")
            self._recovery = Recovery(m, head.tags[m.tet_order], (recovery,), recovery_min_nodes, device=dev)

    @property
    def solver(self):
        """The solver of the last run (before any run: the one set up first)."""
        return self._solvers.solver

    @property
    def scalp(self) -> Scalp:
        """The head model's scalp (built on first use), on which coils are placed
        and outside which every coil dipole must lie."""
        if self._scalp is None:
            self._scalp = Scalp(self.head, device=self.device)
        return self._scalp

    @property
    def recovery(self) -> Recovery:
        """The recovery operators of this head model (built on first use
        when the Simulation recovers nothing)."""
        if self._recovery is None:
            m = self.mesh
            self._recovery = Recovery(m, self.head.tags[m.tet_order], (), self._recovery_min_nodes,
                                      device=self.device)
        return self._recovery

    @property
    def n_nodes(self) -> int:
        return self.mesh.n_nodes

    @property
    def n_tets(self) -> int:
        return self.mesh.n_tets

    def run(
        self,
        placements: Sequence[Coil] | Coil,
        block_size: int = 8,
        progress: ProgressFn | None = None,
        potential: bool = False,
        didt=None,
    ) -> RunResult:
        """Fields of placed coils (head coordinates, metres; one coil or a
        sequence), ``block_size`` at a time.

        The coils' dipoles must lie outside the head: the model is a conductor
        driven by an external source.

        block_size  1 to 8 placements solved together (the last block may be
                    narrower); results do not depend on it. It is lowered,
                    with a RuntimeWarning, when a block would not fit into the
                    free device memory; MemoryError when one placement does not
                    fit
        progress    optional progress(done, total), called after every block
        potential   also return every placement's nodal potential
        didt        dI/dt per placement, A/s (a sequence, finite and non-zero),
                    instead of the Simulation's ``didt``: each placement's
                    field is the one a Simulation with its dI/dt gives, bit
                    for bit

        ``blocks`` gives the same results one block at a time, for runs too
        long to keep in memory.
        """
        coils, didts = self._checked_coils(placements, block_size, didt)
        choice = self._solvers.use_for(len(coils))
        block_size = self._fitting_block_size(block_size)
        dev = self.device
        moments = dev.zeros(self.n_tets, np.float64), dev.zeros(self.n_tets, np.float64)
        results = []
        for block in self._blocks(coils, didts, block_size, potential, moments):
            results.extend(block)
            if progress is not None:
                progress(len(results), len(coils))
        sum_magn, sumsq_magn = (self.mesh.tets_to_input_order(dev.download(x)) for x in moments)
        return RunResult(placements=results, sum_magn=sum_magn, sumsq_magn=sumsq_magn, solver=choice)

    def blocks(self, placements: Sequence[Coil], block_size: int = 8, potential: bool = False, didt=None):
        """The ``PlacementResult`` s of placed coils, yielded as a list per block
        of ``block_size``; see ``run`` for the arguments. All placements are
        checked, and the solver chosen (``solver_choice``), before the first
        block is solved."""
        coils, didts = self._checked_coils(placements, block_size, didt)
        self._solvers.use_for(len(coils))
        return self._blocks(coils, didts, self._fitting_block_size(block_size), potential)

    @property
    def solver_choice(self) -> SolverChoice | None:
        """The solver of the last run (or ``blocks`` call) and why; None before any."""
        return self._solvers.choice

    def _fitting_block_size(self, block_size: int) -> int:
        """block_size, lowered until a block fits into the free device memory."""
        rec = self._recovery if self.recovery_method != "none" else None
        hierarchy = self.solver.hierarchy
        setup = setup_bytes(self.mesh, hierarchy, rec.device_nbytes if rec else 0)
        n_slots = rec.slots.n_slots if rec else 0
        free = self.device.free_memory()
        fitting = fitting_block_size(block_size, lambda k: block_bytes(self.mesh, hierarchy, k, n_slots), setup, free)
        if fitting < block_size:
            warnings.warn(
                f"blocks of {fitting} placements instead of {block_size}: a block of {block_size} needs about "
                f"{block_bytes(self.mesh, hierarchy, block_size, n_slots) / 2**20:.1f} MiB of device memory, "
                f"{free / 2**20:.1f} MiB are free",
                RuntimeWarning,
                stacklevel=3,
            )
        return fitting

    def _blocks(self, coils: Sequence, didts: np.ndarray, block_size: int, potential: bool, moments=None):
        """Yields each block's results (host arrays); with ``moments``, a pair
        of device arrays, also adds every placement's |E| to their running
        sums on the device."""
        dev = self.device
        for block, start in enumerate(range(0, len(coils), block_size)):
            batch = coils[start : start + block_size]
            t0 = time.perf_counter()
            e_list, magn_list, rec_list, rec_magn_list, v, info = self._solve_block(batch, start,
                                                                                    didts[start : start + block_size])
            if moments is not None:
                for magn in rec_magn_list or magn_list:
                    _ext.accumulate_moments(magn, *moments, dev.stream)
            # What a result holds comes back to the host, the rest stays. The
            # block's arrays are its own (nothing writes them again), so the
            # host build hands them over without a copy.
            e_list, magn_list, rec_list, rec_magn_list = (
                [dev.download_result(x) for x in arrays] for arrays in (e_list, magn_list, rec_list, rec_magn_list))
            v = dev.download(v) if potential else None
            seconds = (time.perf_counter() - t0) / len(batch)
            results = []
            for c, (e, magn) in enumerate(zip(e_list, magn_list)):
                stopped = info.stopped[c]
                result = PlacementResult(
                    e=self.mesh.tets_to_input_order(e),
                    magn=self.mesh.tets_to_input_order(magn),
                    e_recovered=self.mesh.tets_to_input_order(rec_list[c]) if rec_list else None,
                    magn_recovered=self.mesh.tets_to_input_order(rec_magn_list[c]) if rec_list else None,
                    iterations=int(info.iterations[c]),
                    rel_residual=float(info.rel_residuals[c]),
                    converged=stopped == "converged",
                    seconds=seconds,
                    block=block,
                    potential=self.mesh.nodes_to_input_order(v[:, c]) if potential else None,
                    stopped=stopped,
                    didt=float(didts[start + c]),
                )
                if not result.converged:
                    warnings.warn(f"placement {start + c} {stop_event(result, self.solver.tolerance)}",
                                  RuntimeWarning, stacklevel=3)
                results.append(result)
            yield results

    def _checked_coils(self, placements, block_size, didt=None) -> tuple[Sequence, np.ndarray]:
        """The placed coils as a sequence, checked one by one without keeping
        them (a ``Placement.coils`` sequence places each coil on access, so
        that a run holds one block of placed coils at a time), and the dI/dt
        of each: ``didt`` or, when None, the Simulation's."""
        if isinstance(placements, Coil):
            placements = [placements]
        coils = placements if isinstance(placements, Sequence) else list(placements)
        if not len(coils):
            raise ValueError("placements is empty")
        if not is_int(block_size) or not 1 <= block_size <= _ext.MAX_STAGE_BLOCK:
            raise ValueError(f"block_size must be an int from 1 to {_ext.MAX_STAGE_BLOCK}, got {block_size!r}")
        for i, c in enumerate(coils):
            if not isinstance(c, Coil):
                raise ValueError(f"placements[{i}] must be a Coil, got {type(c).__name__}")
            self.scalp.check_outside([c], first=i)
        if didt is None:
            return coils, np.full(len(coils), self.didt)
        didts = np.array(didt, dtype=np.float64).reshape(-1)
        if len(didts) != len(coils):
            raise ValueError(f"didt needs one value per placement ({len(coils)}), got {len(didts)}")
        bad = np.flatnonzero(~np.isfinite(didts) | (didts == 0.0))
        if bad.size:
            raise ValueError(f"didt of placement {int(bad[0])} must be finite and non-zero, got {didts[bad[0]]!r}")
        return coils, didts

    def _solve_block(self, coils: list, first: int, didts):
        m = self.mesh
        k = len(coils)
        dadt_nodes = [self._nodal_dadt(coil, first + c, didt) for c, (coil, didt) in enumerate(zip(coils, didts))]
        dadt_elm = [self._element_average(d) for d in dadt_nodes]

        dev = self.device
        b = dev.empty((m.n_nodes, k), np.float32)
        _ext.rhs_assemble_staged_block(dadt_elm, dev.resident(m.g32), self.rhs_weight, dev.resident(m.node2corner_ptr),
                                       dev.resident(m.node2corner_idx), b, dev.stream)

        v, info = self.solver.solve_block_device(dev.astype(b, np.float64))

        e_out = [dev.empty((m.n_tets, 3), np.float32) for _ in range(k)]
        magn_out = [dev.empty(m.n_tets, np.float32) for _ in range(k)]
        _ext.reconstruct_e_block(v, dev.resident(m.tets), dev.resident(m.g32), dadt_elm, e_out, magn_out, dev.stream)
        rec, rec_magn = [], []
        if self.recovery_method == "spr":
            rec, rec_magn = self.recovery.spr(e_out)
        elif self.recovery_method == "hpr":
            rec, rec_magn = self.recovery.hpr(v, dadt_nodes)
        return e_out, magn_out, rec, rec_magn, v, info

    def spr_field(self, e) -> tuple[np.ndarray, np.ndarray]:
        """SPR-recovered field of an element field e (n_tet, 3) in the head
        model's element order (e.g. a ``PlacementResult.e``): (e, |e|) per
        tetrahedron, float32, in the same order."""
        e = np.asarray(e)
        if e.shape != (self.n_tets, 3):
            raise ValueError(f"e must have shape ({self.n_tets}, 3), got {e.shape}")
        dev = self.device
        (rec,), (magn,) = self.recovery.spr([dev.upload(e[self.mesh.tet_order], np.float32)])
        return self.mesh.tets_to_input_order(dev.download(rec)), self.mesh.tets_to_input_order(dev.download(magn))

    def _nodal_dadt(self, coil: Coil, index: int, didt: float):
        m, dev = self.mesh, self.device
        s, mp, sn = dipole_arrays(Coil(coil.positions - self.origin_m, coil.moments))
        nodal = dev.empty((m.n_nodes, 3), np.float32)
        _ext.dadt_nbody(dev.upload(s), dev.upload(mp), dev.upload(sn), self._nodes_m, nodal, float(didt), MU0_4PI,
                        dev.stream)
        peak = dev.max_abs(nodal)
        if not math.isfinite(peak):
            node = dev.first_nonfinite_row(nodal)
            raise ValueError(
                f"placement {index}: dA/dt is not finite at node {int(m.node_perm[node])} "
                "(a coil dipole lies on a mesh node, or the field overflows float32)"
            )
        if peak < _SMALLEST_RESOLVED_DADT:
            raise ValueError(
                f"placement {index}: dA/dt peaks at {peak:.3g} V/m, too small for the float32 stages to resolve "
                f"(at least {_SMALLEST_RESOLVED_DADT:.3g} V/m); the field scales with dI/dt = {float(didt):g} A/s "
                "and the coil's moments, one of which is far too small"
            )
        return nodal

    def _element_average(self, nodal):
        dev = self.device
        elm = dev.empty((self.mesh.n_tets, 3), np.float32)
        _ext.dadt_node_to_element(nodal, dev.resident(self.mesh.tets), elm, dev.stream)
        return elm


def stop_event(result: PlacementResult, tolerance: float | None = None) -> str:
    """Why a placement's solve stopped short of the tolerance, as a sentence
    without its subject ("did not converge (...): ...")."""
    return (f"did not converge ({_STOP_REASONS[result.stopped]}): relative residual {result.rel_residual:.3g} "
            f"after {result.iterations} iterations" + ("" if tolerance is None else f" (tolerance {tolerance:g})"))


def _check_contrast(head: HeadModel) -> None:
    """Refuse conductivities that span more than MAX_CONTRAST."""
    tags = np.unique(head.tags)
    sigma = {int(t): head.conductivity[int(t)] for t in tags if int(t) in head.conductivity}
    if len(sigma) < 2:
        return
    low, high = min(sigma, key=sigma.get), max(sigma, key=sigma.get)
    if sigma[high] / sigma[low] > MAX_CONTRAST * (1.0 + 1e-12):  # a ratio written as 1e5 passes
        raise ValueError(
            f"the conductivities span a ratio of {sigma[high] / sigma[low]:.3g} ({head.tissue_name(high)} "
            f"{sigma[high]:g} S/m, {head.tissue_name(low)} {sigma[low]:g} S/m), more than the {MAX_CONTRAST:g} "
            "that the float32 right-hand sides resolve: the field in the low-conductivity tissue would come "
            "out wrong"
        )


