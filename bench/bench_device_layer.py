"""The strict build against the host build on the sphere benchmark's pipeline.

Both builds run the same driver: the strict one hands the module the test
double's arrays (every upload a copy, every result an explicit download),
the host one NumPy arrays, which the device layer passes through without
copying. Each round runs every build once, in its own process, one after
the other, so that load from other jobs on the machine falls on all of them
alike; the ratios are medians over the rounds.

Per build and round: the Simulation's set-up (mesh layout, stiffness,
hierarchy, solver) and the time per placement of a second ``run`` of eight
figure-8 placements (the first one pays for the scalp and the solver's
iteration graph).

  python bench/bench_device_layer.py [--mesh-size 4] [--rounds 3] [--cache /tmp/meshes]
      [--build NAME=PYTHONPATH ...]

By default the builds are the installed host package ("host") and the
strict build in build/device ("strict"); a --build adds or replaces one
(for example the driver of an older commit against the same native build).
"""

from __future__ import annotations

import argparse
import json
import os
import subprocess
import sys
from pathlib import Path

import numpy as np

ROOT = Path(__file__).resolve().parents[1]
PLACEMENTS = 8

CHILD = """
import json, os, pickle, sys, time
os.environ.setdefault("OPENBLAS_NUM_THREADS", "1")
from coilfield.model.coils import figure8_coil
from coilfield.solve.simulation import Simulation
from coilfield.solve.placement import hemisphere_centres
from coilfield.solve.placement import Scalp

with open(sys.argv[1], "rb") as fh:
    head = pickle.load(fh)
coils = Scalp(head).place(hemisphere_centres(head, {placements}), distance=10.0).coils(figure8_coil())
t0 = time.perf_counter()
sim = Simulation(head)
setup = time.perf_counter() - t0
sim.run(coils)
t0 = time.perf_counter()
result = sim.run(coils)
per_placement = (time.perf_counter() - t0) / len(coils)
try:
    from coilfield.solve.device import library_name
    library = library_name()
except ImportError:
    library = "numpy, a driver without the device layer"
print(json.dumps({{"setup": setup, "per_placement": per_placement, "library": library,
                  "iterations": [p.iterations for p in result.placements]}}))
""".format(placements=PLACEMENTS)


def cached_head(mesh_size_mm: float, cache: str) -> str:
    path = os.path.join(cache, f"sphere_{mesh_size_mm:g}mm.pkl")
    if not os.path.exists(path):
        import pickle

        sys.path.insert(0, str(ROOT / "python"))
        from coilfield.heads.sphere import concentric_spheres

        os.makedirs(cache, exist_ok=True)
        with open(path, "wb") as fh:
            pickle.dump(concentric_spheres(mesh_size_mm=mesh_size_mm), fh)
    return path


def run_child(pythonpath: str, head_path: str) -> dict:
    env = {**os.environ, "PYTHONPATH": pythonpath}
    done = subprocess.run([sys.executable, "-c", CHILD, head_path], env=env, capture_output=True, text=True)
    if done.returncode != 0:
        raise SystemExit(f"the run with PYTHONPATH={pythonpath} failed:\n{done.stderr}")
    return json.loads(done.stdout.strip().splitlines()[-1])


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--mesh-size", type=float, default=4.0, help="mm; 4 gives about 200k tetrahedra")
    parser.add_argument("--rounds", type=int, default=3)
    parser.add_argument("--cache", default="/tmp/coilfield_bench_meshes", help="directory of the meshes")
    parser.add_argument("--build", action="append", default=[], metavar="NAME=PYTHONPATH")
    args = parser.parse_args()

    source = str(ROOT / "python")
    builds = {"host": source, "strict": os.pathsep.join([source, str(ROOT / "build" / "device" / "python")])}
    for item in args.build:
        name, _, path = item.partition("=")
        builds[name] = path
    head_path = cached_head(args.mesh_size, args.cache)

    runs = {name: [] for name in builds}
    for r in range(args.rounds):
        for name, path in builds.items():
            runs[name].append(run_child(path, head_path))
            print(f"round {r + 1}, {name:8s}: set-up {runs[name][-1]['setup']:.2f} s, "
                  f"{runs[name][-1]['per_placement']:.3f} s per placement", flush=True)

    first = next(iter(builds))
    print(f"\nsphere {args.mesh_size:g} mm, {PLACEMENTS} placements, medians of {args.rounds} rounds; "
          f"ratios against {first} per round, then their median")
    rows = {}
    for name, results in runs.items():
        setup = np.median([x["setup"] for x in results])
        per = np.median([x["per_placement"] for x in results])
        setup_ratio = np.median([x["setup"] / y["setup"] for x, y in zip(results, runs[first])])
        per_ratio = np.median([x["per_placement"] / y["per_placement"] for x, y in zip(results, runs[first])])
        print(f"  {name:8s} ({results[0]['library']}): set-up {setup:.2f} s ({setup_ratio:.2f}), "
              f"{per:.3f} s per placement ({per_ratio:.2f}), iterations {results[0]['iterations']}")
        rows[name] = {"library": results[0]["library"], "setup_s": setup, "setup_ratio": setup_ratio,
                      "s_per_placement": per, "per_placement_ratio": per_ratio,
                      "iterations": results[0]["iterations"]}
    sys.path.insert(0, str(ROOT / "bench"))
    from timing import record

    record("bench_device_layer", {f"medians of {args.rounds} rounds, ratios against {first}": rows},
           {"mesh_size_mm": args.mesh_size, "placements": PLACEMENTS, "rounds": args.rounds, "builds": builds})


if __name__ == "__main__":
    main()
