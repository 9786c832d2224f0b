"""Which solver a run uses: the iterative one or a Cholesky factor.

The module's multigrid-preconditioned CG (``cg.Solver``) is cheap to set
up and costs about the same for every placement. A Cholesky factor
(``cholesky.CholeskySolver``) costs a factorisation first, then each placement
only a forward and a backward substitution, several times cheaper than CG on
a CPU; but the factor grows faster than the mesh (memory and time per solve
about as n^(4/3) for n unknowns, the factorisation faster still). So which
path is faster depends on the mesh, the number of placements and the machine,
and whether the factor fits in memory at all.

``choose`` predicts both paths from what is known before either runs: the
symbolic analysis of the grounded matrix (factor values and flops, exact),
the matrix's nonzeros, and a cost per unit of each path (``COSTS``;
`bench/bench_peers.py` measures them again). It picks the
faster path whose memory fits the budget (default: half the memory
available), and says why.
"""

from __future__ import annotations

from dataclasses import dataclass, replace

from .._util.backend import backend
from .._util.checks import is_int
from . import cholmod as _cholmod
from .cg import Solver
from .cholesky import CholeskySolver, available_memory, factor_peak_bytes

__all__ = ["SOLVER_METHODS", "Costs", "COSTS", "SolverChoice", "Solvers", "available_memory", "choose",
           "factor_peak_bytes"]

SOLVER_METHODS = ("auto", "pcg", "cholesky")


@dataclass(frozen=True)
class Costs:
    """Seconds per unit of work of each path, on the host backend.

    pcg_per_nonzero      CG solve of one right-hand side (in blocks of 8,
                         about 25 iterations), per nonzero of the matrix
    factor_per_flop      the numerical factorisation, per flop the symbolic
                         analysis counts
    cholesky_per_value   one right-hand side's substitutions and residual
                         check (in blocks of 8), per value of the factor

    The defaults come from the sphere model at 834k tetrahedra (144k
    unknowns, 2.1M nonzeros, a factor of 1.0e8 values and 1.8e11 flops) on
    one core of a quiet 2-core machine: CG 0.115 s per right-hand side,
    factorisation 7.7 s, substitutions 0.027 s per right-hand side and the
    residual check a fifth on top. The choice depends only on their ratios,
    which ``bench/bench_peers.py`` measures again.
    """

    pcg_per_nonzero: float = 5.4e-8
    factor_per_flop: float = 4.3e-11
    cholesky_per_value: float = 3.2e-10

    def on_reference_blas(self) -> "Costs":
        """The costs with CHOLMOD on the reference BLAS instead of OpenBLAS."""
        return replace(self, factor_per_flop=REFERENCE_BLAS_SLOWDOWN * self.factor_per_flop,
                       cholesky_per_value=REFERENCE_BLAS_SLOWDOWN * self.cholesky_per_value)


COSTS = Costs()
# How much slower the factorisation and the substitutions run on the
# reference BLAS than on OpenBLAS (3 to 5 times, measured here on a mesh of
# 37k nodes; the dense blocks of larger factors gain more from OpenBLAS).
REFERENCE_BLAS_SLOWDOWN = 5.0


@dataclass(frozen=True)
class SolverChoice:
    """The solver a run uses and why.

    method        "pcg" or "cholesky"
    reason        one sentence for the user
    asked         what the caller asked for: "auto", "pcg" or "cholesky"
    placements    the run's placement count the choice was made for
    seconds       predicted solve time of the run per path ({} when not predicted)
    factor_bytes  predicted peak memory of the factorisation, or None
    budget_bytes  the memory budget it was held to, or None
    """

    method: str
    reason: str
    asked: str
    placements: int
    seconds: dict
    factor_bytes: int | None = None
    budget_bytes: int | None = None

    def as_dict(self) -> dict:
        """The choice as plain data, for a run's summary."""
        return {"method": self.method, "asked": self.asked, "reason": self.reason, "placements": self.placements,
                "predicted_seconds": dict(self.seconds), "factor_bytes": self.factor_bytes,
                "budget_bytes": self.budget_bytes}


def choose(placements: int, nnz: int, size, *, budget_bytes: int, factored: bool = False,
           costs: Costs = COSTS) -> SolverChoice:
    """The faster path for ``placements`` right-hand sides of a grounded
    matrix with ``nnz`` nonzeros whose symbolic analysis is ``size``
    (``cholmod.FactorSize``), within ``budget_bytes`` of memory for the
    factorisation. ``factored``: the factor exists already and costs
    nothing more to set up."""
    per_pcg = costs.pcg_per_nonzero * nnz
    per_cholesky = costs.cholesky_per_value * size.values
    factor = 0.0 if factored else costs.factor_per_flop * size.flops
    seconds = {"pcg": placements * per_pcg, "cholesky": factor + placements * per_cholesky}
    peak = factor_peak_bytes(size, nnz)
    common = dict(asked="auto", placements=placements, seconds=seconds, factor_bytes=peak,
                  budget_bytes=budget_bytes)
    if not factored and peak > budget_bytes:
        return SolverChoice("pcg", f"the Cholesky factor would need {_gb(peak)}, more than the memory budget "
                                   f"of {_gb(budget_bytes)}", **common)
    pcg = f"with CG ({per_pcg:.3g} s a placement)"
    direct = f"with a Cholesky factor ({factor:.3g} s to factor, then {per_cholesky:.3g} s a placement)"
    if per_cholesky >= per_pcg:
        return SolverChoice("pcg", f"a Cholesky solve would not be faster: {pcg} against {direct}", **common)
    from_count = int(factor / (per_pcg - per_cholesky)) + 1
    if seconds["cholesky"] < seconds["pcg"]:
        return SolverChoice("cholesky", f"{placements} placements: {seconds['cholesky']:.3g} s predicted {direct} "
                                        f"against {seconds['pcg']:.3g} s {pcg}; the factor is faster from "
                                        f"{from_count} placements and needs {_gb(peak)}, within the budget of "
                                        f"{_gb(budget_bytes)}", **common)
    return SolverChoice("pcg", f"{placements} placements: {seconds['pcg']:.3g} s predicted {pcg} against "
                               f"{seconds['cholesky']:.3g} s {direct}; the factor is faster only from "
                               f"{from_count} placements", **common)


def _gb(nbytes: int) -> str:
    return f"{nbytes / 1e9:.2f} GB"


class Solvers:
    """The solver of one head model's stiffness matrix, chosen per run.

    method       "auto", "pcg" or "cholesky"
    tolerance    relative residual every solve must meet
    pcg_options  max_iters and the multigrid options of ``cg.Solver``
    memory_budget  bytes the factorisation may take when "auto" chooses;
                 default half the memory available when it chooses
    device       the Device the solvers work with (default: the shared one)

    "pcg" and "auto" set up the iterative solver at once (it is cheap);
    "cholesky" factors at once. "auto" decides for each run (``use_for``),
    and factors when a run first needs the factor. Under "auto" the
    iterative solver is always taken on the CUDA build, without scikit-sparse,
    and when options only it takes (max_iters, multigrid options) are given.
    """

    def __init__(self, K, method: str, tolerance: float, pcg_options: dict, memory_budget: int | None = None,
                 device=None):
        if method not in SOLVER_METHODS:
            raise ValueError(f"solver must be one of {SOLVER_METHODS}, got {method!r}")
        given = sorted(k for k, v in pcg_options.items() if v is not None)
        if method == "cholesky" and given:
            raise ValueError(f"options of the iterative solver given with solver='cholesky': {', '.join(given)}")
        if memory_budget is not None and (not is_int(memory_budget) or memory_budget < 1):
            raise ValueError(f"memory_budget must be a positive int (bytes) or None, got {memory_budget!r}")
        self.method = method
        self._pcg_given = given
        self._K = K
        self._tolerance = tolerance
        self._device = device
        self._budget = memory_budget
        self._analysis = None
        self._pcg = self._cholesky = None
        self.choice = None
        if method == "cholesky":
            self._cholesky = CholeskySolver(K, tolerance=tolerance, device=device)
            self._fixed = self._cholesky
        else:
            self._pcg = Solver(K, tolerance=tolerance, device=device, **pcg_options)
            self._fixed = self._pcg
        # The solver runs use until a choice says otherwise.
        self.solver = self._fixed

    def use_for(self, placements: int) -> SolverChoice:
        """Choose the solver for a run of ``placements`` and set it up; the
        choice is also kept as ``choice``."""
        if self.method != "auto":
            choice = SolverChoice(self.method, f"solver='{self.method}' was asked for", self.method, placements, {})
        elif backend() == "cuda":
            choice = SolverChoice("pcg", "the CUDA build solves on the device", "auto", placements, {})
        elif self._pcg_given:
            choice = SolverChoice("pcg", f"{', '.join(self._pcg_given)} given, which only the iterative solver takes",
                                  "auto", placements, {})
        elif not _cholmod.available():
            choice = SolverChoice("pcg", "scikit-sparse (CHOLMOD) is not installed", "auto", placements, {})
        else:
            if self._analysis is None:
                self._analysis = _cholmod.analyze(self._pcg.matrix)
            budget = self._budget if self._budget is not None else available_memory() // 2
            costs = COSTS.on_reference_blas() if _cholmod.reference_blas() else COSTS
            choice = choose(placements, self._pcg.matrix.nnz, self._analysis, budget_bytes=budget,
                            factored=self._cholesky is not None, costs=costs)
        if choice.method == "cholesky" and self._cholesky is None:
            self._cholesky = CholeskySolver(self._K, tolerance=self._tolerance, size=self._analysis,
                                            device=self._device)
        self.solver = self._cholesky if choice.method == "cholesky" else self._pcg
        self.choice = choice
        return choice
