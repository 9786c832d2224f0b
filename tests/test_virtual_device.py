"""The host backend computes the same bits on every machine: its device has a
fixed multiprocessor count, and the worker threads that run a launch's blocks
(one per core by default) change no bit.

The core count of the machine is simulated by the process's CPU affinity and
by the worker override; the fields are compared by their SHA-256.
"""

import hashlib
import os
import subprocess
import sys
from pathlib import Path

import numpy as np
import pytest

pytest.importorskip("coilfield._simt_testing")
pytest.importorskip("gmsh")

from coilfield.heads.boxes import box_mesh
from coilfield.model.coils import figure8_coil
from coilfield.model.head import HeadModel
from coilfield.solve.placement import Scalp
from coilfield.solve.simulation import Simulation

WORKER_COUNTS = (1, 2, 7)

# One placement of the demo's model and coil, in a fresh process; prints the
# digest of its field and the virtual device it ran on.
DEMO_PLACEMENT = """
import hashlib, sys
from coilfield import _simt_testing as simt
from coilfield.model.coils import figure8_coil
from coilfield.solve.simulation import Simulation
from coilfield.solve.placement import hemisphere_directions
from coilfield.solve.placement import Scalp
from coilfield.heads.sphere import concentric_spheres
head = concentric_spheres(mesh_size_mm=14.0)
placement = Scalp(head).place(head.center + 200.0 * hemisphere_directions(1), distance=10.0)
r = Simulation(head).run(placement.coils(figure8_coil())).placements[0]
print(hashlib.sha256(r.e.tobytes()).hexdigest(), simt.multiprocessor_count(), simt.worker_count())
"""


def digest(*arrays) -> str:
    h = hashlib.sha256()
    for a in arrays:
        h.update(np.ascontiguousarray(a).tobytes())
    return h.hexdigest()


def box_placements():
    nodes, tets = box_mesh((8, 8, 5), spacing_mm=8.0)
    head = HeadModel(nodes, tets, np.ones(len(tets), dtype=np.int32), {1: 0.33})
    centers = [(32.0 + dx, 32.0, 40.0) for dx in (-10.0, 0.0, 10.0)]
    placed = Scalp(head).place(centers, angles_deg=0.0, distance=15.0).coils(figure8_coil())
    return head, placed


def test_every_worker_count_gives_the_same_bits(simt):
    head, placed = box_placements()
    runs = {}
    for workers in WORKER_COUNTS:
        simt.set_worker_count(workers)
        result = Simulation(head).run(placed)
        runs[workers] = digest(*(p.e for p in result.placements), result.sum_magn)
    assert len(set(runs.values())) == 1, runs


def test_device_does_not_follow_the_machine(simt):
    simt.reset()
    assert simt.multiprocessor_count() == 108
    assert simt.worker_count() == len(os.sched_getaffinity(0))


def run_demo_placement(env_overrides, cores=None):
    env = dict(os.environ, **env_overrides)
    env.pop("COILFIELD_HOST_MULTIPROCESSORS", None)
    env["PYTHONPATH"] = os.pathsep.join(p for p in sys.path if p)
    preexec = (lambda: os.sched_setaffinity(0, cores)) if cores is not None else None
    out = subprocess.run([sys.executable, "-c", DEMO_PLACEMENT], env=env, preexec_fn=preexec,
                         capture_output=True, text=True, check=True, cwd=Path(__file__).parent)
    sha, sms, workers = out.stdout.split()
    return sha, int(sms), int(workers)


def test_demo_placement_has_the_same_bits_on_any_core_count():
    one_core = run_demo_placement({"COILFIELD_HOST_WORKERS": ""}, cores={min(os.sched_getaffinity(0))})
    assert one_core[1:] == (108, 1)
    runs = [one_core] + [run_demo_placement({"COILFIELD_HOST_WORKERS": str(w)}) for w in WORKER_COUNTS]
    assert [r[2] for r in runs[1:]] == list(WORKER_COUNTS)
    assert {r[0] for r in runs} == {one_core[0]}, runs
