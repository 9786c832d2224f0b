"""What the fuzz cases share: the case record, the faults they report, the
models and files built once per worker, and the checks of an API call and of
a command-line run."""

from __future__ import annotations

import functools
import os
import subprocess
import sys
import tempfile
import traceback
import warnings

import numpy as np

# A command-line run that takes longer than this hangs.
CLI_TIMEOUT_S = 90.0
# Exit statuses of the command line for a refused input, a solve that did not
# converge and a lack of resources.
EXIT_BAD_INPUT, EXIT_NOT_CONVERGED, EXIT_RESOURCES = 2, 1, 3
# Exceptions by which the Python API refuses bad input.
REFUSALS = (ValueError, TypeError)

# The box model of most cases: BOX_CELLS cubes of BOX_MM per axis (60 mm,
# a head's size), two tissues (the upper third is "scalp", the rest "brain").
BOX_CELLS = 6
BOX_MM = 10.0
BOX_TOP_MM = BOX_CELLS * BOX_MM
# The flat box of the placement cases, and how far from its edges the
# smoothed normals of its top face are the face's own (they average over two
# rings of neighbours).
FLAT_CELLS = (10, 10, 4)
FLAT_MM = 6.0
FLAT_MARGIN_MM = 3.5 * FLAT_MM
# The sphere model whose field is checked against the closed form.
SPHERE_MESH_MM = 20.0
# Bounds on the volume-weighted relative L2 error against the closed-form
# sphere field at SPHERE_MESH_MM: the element field measures about 0.2 and
# the HPR field about 0.1 for coils 5 to 30 mm off the scalp.
SPHERE_ERROR_BOUND = 0.35
SPHERE_HPR_ERROR_BOUND = 0.25


class Fault(Exception):
    """A fault the fuzzer found: a wrong exception, a wrong result, a traceback,
    a crash or a hang."""


class Case:
    """One fuzz case: its generator, a scratch directory and notes on what it
    made, printed when it fails."""

    def __init__(self, seed: int, index: int, fixtures: "Fixtures"):
        self.seed, self.index, self.fx = seed, index, fixtures
        self.rng = np.random.default_rng([seed, index])
        self.notes: list[str] = []
        self.dir = tempfile.mkdtemp(prefix=f"case{index}-", dir=fixtures.tmp)

    def note(self, text: str) -> None:
        self.notes.append(text)

    def path(self, name: str) -> str:
        return os.path.join(self.dir, name)

    def write(self, name: str, data) -> str:
        path = self.path(name)
        with open(path, "wb") as fh:
            fh.write(data.encode() if isinstance(data, str) else data)
        return path

    def pick(self, options):
        """One of ``options`` (a list), drawn from the case's generator."""
        return options[int(self.rng.integers(len(options)))]


def refusal(call, *args, **kwargs):
    """Run an API call that may refuse its input: (None, result) when it
    returns, (exception, None) when it raises ValueError or TypeError. Any
    other exception is a fault."""
    try:
        return None, call(*args, **kwargs)
    except REFUSALS as exc:
        return exc, None
    except Exception as exc:
        raise Fault(f"{getattr(call, '__name__', call)} raised {type(exc).__name__} instead of ValueError/TypeError:\n"
                    + "".join(traceback.format_exception(exc))) from None


def must_refuse(what: str, call, *args, **kwargs) -> str:
    exc, result = refusal(call, *args, **kwargs)
    if exc is None:
        raise Fault(f"{what} was accepted (returned {type(result).__name__})")
    return f"refused: {type(exc).__name__}"


def must_accept(what: str, call, *args, **kwargs):
    exc, result = refusal(call, *args, **kwargs)
    if exc is not None:
        raise Fault(f"{what} was refused: {type(exc).__name__}: {exc}")
    return result


def quiet(call, *args, **kwargs):
    """A call with its warnings silenced."""
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        return call(*args, **kwargs)


# --------------------------------------------------------------------------- command line


def _file_size_limit(limit: int):
    """What a child process runs before the command to meet a file system
    that fills: no file grows beyond ``limit`` bytes, and a write past it
    fails with EFBIG (SIGXFSZ, which would kill the process, is ignored)."""
    import resource
    import signal

    def set_limit():
        signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
        resource.setrlimit(resource.RLIMIT_FSIZE, (limit, limit))

    return set_limit


def run_cli(argv, cwd=None, file_size_limit=None) -> tuple[int, str, str]:
    """``python -m coilfield argv`` in a child process: (status, stdout, stderr),
    optionally under a file size limit in bytes. A hang, a signal or a
    traceback is a fault."""
    cmd = [sys.executable, "-m", "coilfield", *map(str, argv)]
    limit = None if file_size_limit is None else _file_size_limit(file_size_limit)
    try:
        proc = subprocess.run(cmd, capture_output=True, text=True, errors="replace", timeout=CLI_TIMEOUT_S,
                              cwd=cwd, stdin=subprocess.DEVNULL, preexec_fn=limit)
    except subprocess.TimeoutExpired:
        raise Fault(f"hang: {' '.join(cmd[1:])} ran longer than {CLI_TIMEOUT_S:g} s") from None
    if proc.returncode < 0:
        raise Fault(f"crash: {' '.join(cmd[1:])} died of signal {-proc.returncode}\n{proc.stderr[-3000:]}")
    if "Traceback" in proc.stderr:
        raise Fault(f"traceback from {' '.join(cmd[1:])} (status {proc.returncode}):\n{proc.stderr[-3000:]}")
    return proc.returncode, proc.stdout, proc.stderr


def error_lines(stderr: str) -> list[str]:
    """The error lines of a run: ours start with "error:", argparse's read
    "<prog>: error: ..." after its usage lines."""
    return [line for line in stderr.splitlines() if line.startswith("error:") or ": error: " in line]


def check_cli_outcome(argv, statuses, cwd=None, file_size_limit=None) -> tuple[int, str, str]:
    """Run the command line and hold it to ``statuses``; a refusal (status 2),
    a solve that did not converge (1) or a lack of resources (3) must end in
    exactly one error line, a success in none."""
    code, out, err = run_cli(argv, cwd, file_size_limit)
    lines = error_lines(err)
    if code not in statuses:
        raise Fault(f"status {code}, expected one of {sorted(statuses)}\nstdout: {out[-1500:]}\nstderr: {err[-1500:]}")
    if code in (EXIT_BAD_INPUT, EXIT_NOT_CONVERGED, EXIT_RESOURCES) and len(lines) != 1:
        raise Fault(f"status {code} with {len(lines)} error lines, expected one:\n{err[-3000:]}")
    if code == 0 and lines:
        raise Fault(f"status 0 with error lines:\n{err[-3000:]}")
    return code, out, err


def cli_label(code: int, err: str) -> str:
    if code == 0:
        return "cli: ran"
    return f"cli: status {code}"


# --------------------------------------------------------------------------- models and files


# The volume of untagged elements: one of their own, since gmsh gives an
# element the physical groups of the volume it lies in.
UNTAGGED_VOLUME = 9


def msh22(nodes, tets, tags, names=None, node_ids=None, elem_ids=None, triangles=(), fmt=repr) -> str:
    """An ASCII .msh file of format 2.2, written here and not by gmsh, so that
    every part of it can be broken on purpose: tetrahedra (type 4) in the
    volume and physical group of their tag (tag 0 leaves them untagged) and,
    optionally, triangles (type 2) in physical surface 100."""
    nodes = np.asarray(nodes, dtype=np.float64)
    node_ids = np.arange(1, len(nodes) + 1) if node_ids is None else np.asarray(node_ids)
    elem_ids = np.arange(1, len(tets) + len(triangles) + 1) if elem_ids is None else np.asarray(elem_ids)
    out = ["$MeshFormat", "2.2 0 8", "$EndMeshFormat"]
    if names:
        out += ["$PhysicalNames", str(len(names))] + [f'3 {t} "{n}"' for t, n in sorted(names.items())]
        out += ["$EndPhysicalNames"]
    out += ["$Nodes", str(len(nodes))]
    out += [f"{i} {fmt(x)} {fmt(y)} {fmt(z)}" for i, (x, y, z) in zip(node_ids, nodes.tolist())]
    out += ["$EndNodes", "$Elements", str(len(tets) + len(triangles))]
    rows = [(4, int(tag), node_ids[t]) for t, tag in zip(np.asarray(tets), tags)]
    rows += [(2, 100, node_ids[t]) for t in np.asarray(triangles)]
    for eid, (etype, tag, nid) in zip(elem_ids, rows):
        # tags: physical, elementary entity (one per physical group)
        out.append(f"{eid} {etype} 2 {tag} {tag or UNTAGGED_VOLUME} " + " ".join(map(str, nid)))
    out += ["$EndElements", ""]
    return "\n".join(out)


def box_model(origin=(0.0, 0.0, 0.0)):
    """Nodes (mm), tetrahedra and tags (1 brain below, 2 scalp in the upper
    third) of the box model."""
    from coilfield.heads.boxes import box_mesh

    return box_mesh((BOX_CELLS,) * 3, BOX_MM, origin,
                    tag_fn=lambda c: 1 + (c[:, 2] - origin[2] > 2 * BOX_CELLS * BOX_MM / 3))


BOX_NAMES = {1: "brain", 2: "scalp"}


def signed_volumes(nodes, tets) -> np.ndarray:
    """det[b - a, c - a, d - a] / 6, the reference the checks are held to."""
    p = np.asarray(nodes, dtype=np.float64)[np.asarray(tets)]
    return np.linalg.det(p[:, 1:] - p[:, :1]) / 6.0


def box_signed_distance(points, lo, hi) -> np.ndarray:
    """Signed distance of points from an axis-aligned box, positive outside."""
    centre, half = 0.5 * (lo + hi), 0.5 * (hi - lo)
    q = np.abs(points - centre) - half
    outside = np.linalg.norm(np.maximum(q, 0.0), axis=1)
    inside = np.minimum(q.max(axis=1), 0.0)
    return outside + inside


class Fixtures:
    """Models, simulations and files built once per worker, on first use."""

    def __init__(self):
        self.tmp = tempfile.mkdtemp(prefix="coilfield-fuzz-")

    @functools.cached_property
    def box(self):
        import coilfield as cf

        nodes, tets, tags = box_model()
        return cf.HeadModel(nodes, tets, tags, names=BOX_NAMES).with_conductivity()

    @functools.cached_property
    def box_msh(self) -> str:
        """The box model as a .msh file written by gmsh (format 4.1, binary)."""
        import coilfield as cf

        path = os.path.join(self.tmp, "box.msh")
        cf.write_msh(path, self.box, binary=True)
        return path

    @functools.cached_property
    def box_sim(self):
        from coilfield.solve.simulation import Simulation

        return Simulation(self.box, recovery="spr")

    @functools.cached_property
    def flat_scalp(self):
        """The scalp of a flat box (FLAT_CELLS cells of FLAT_MM), whose
        smoothed normals are the faces' own away from the edges."""
        import coilfield as cf
        from coilfield.heads.boxes import box_mesh

        nodes, tets = box_mesh(FLAT_CELLS, FLAT_MM)
        return cf.Scalp(cf.HeadModel(nodes, tets, np.ones(len(tets), np.int32)))

    @functools.cached_property
    def sphere(self):
        from coilfield.heads.sphere import concentric_spheres

        return concentric_spheres(mesh_size_mm=SPHERE_MESH_MM)

    @functools.cached_property
    def sphere_sim(self):
        from coilfield.solve.simulation import Simulation

        return Simulation(self.sphere, recovery="hpr")

    @functools.cached_property
    def sphere_msh(self) -> str:
        import coilfield as cf

        path = os.path.join(self.tmp, "sphere.msh")
        cf.write_msh(path, self.sphere, binary=True)
        return path

    @functools.cached_property
    def native_calls(self) -> dict:
        from cases_api import record_native_calls

        return record_native_calls(self)

    @functools.cached_property
    def positions_csv(self) -> str:
        """Two placements over the box's top face (at the run command's --distance)."""
        path = os.path.join(self.tmp, "positions.csv")
        c = BOX_CELLS * BOX_MM / 2
        with open(path, "w") as fh:
            fh.write(f"x,y,z,angle\n{c},{c},{BOX_TOP_MM + 20},0\n{c - 5},{c + 3},{BOX_TOP_MM + 1},45\n")
        return path
