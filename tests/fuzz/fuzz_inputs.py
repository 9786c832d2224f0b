"""Seeded fuzzing of coilfield's inputs through the Python API and the command line.

    python tests/fuzz/fuzz_inputs.py --seed 7 --cases 400
    python tests/fuzz/fuzz_inputs.py --seed 7 --case 123      # one case again

Every case draws its inputs from a generator seeded with (seed, case
number): malformed .msh files, arrays, coil and position files and options,
and valid ones whose results are held to an independent float64 reference
(the closed-form sphere field, a NumPy distance, an exact file round trip).
API cases run in a worker process, command-line cases as a child process of
it, each under a time limit. The run fails, naming the seed, the case and what
happened, on a crash, a hang, a traceback from the command line, an
exception other than ValueError/TypeError for bad input, or a result the
reference disagrees with.
"""

from __future__ import annotations

import argparse
import multiprocessing
import os
import shutil
import sys
import time
import traceback
import warnings
from collections import Counter

import numpy as np

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import cases_api  # noqa: E402
import cases_cli  # noqa: E402
import cases_files  # noqa: E402
from support import Case, Fault, Fixtures  # noqa: E402

# Kinds of case and their weights; the command-line kinds start a process each.
KINDS = {**cases_files.KINDS, **cases_api.KINDS, **cases_cli.KINDS}
# A case of the worker that takes longer than this hangs (a command-line case
# has its own, shorter, limit on the child process).
CASE_TIMEOUT_S = 150.0


def kind_of(seed: int, index: int) -> str:
    names = sorted(KINDS)
    weights = np.array([KINDS[n][0] for n in names], dtype=np.float64)
    rng = np.random.default_rng([seed, index, 1])
    return names[rng.choice(len(names), p=weights / weights.sum())]


def run_case(seed: int, index: int, fixtures: Fixtures) -> tuple[str, str, str | None, list]:
    """(kind, outcome, fault or None, notes) of one case, run in this process."""
    kind = kind_of(seed, index)
    case = Case(seed, index, fixtures)
    try:
        with warnings.catch_warnings():
            warnings.simplefilter("ignore")
            outcome = KINDS[kind][1](case)
        return kind, outcome, None, case.notes
    except Fault as exc:
        return kind, "FAULT", str(exc), case.notes
    except Exception as exc:
        return kind, "FAULT", "unexpected exception:\n" + "".join(traceback.format_exception(exc)), case.notes
    finally:
        shutil.rmtree(case.dir, ignore_errors=True)


def worker(conn, seed: int) -> None:
    """Run the cases the parent sends, one at a time, and send back each result."""
    import faulthandler

    faulthandler.enable()
    fixtures = Fixtures()
    try:
        while True:
            index = conn.recv()
            if index is None:
                break
            conn.send(run_case(seed, index, fixtures))
    finally:
        shutil.rmtree(fixtures.tmp, ignore_errors=True)


class Worker:
    """The worker process, restarted after a crash or a hang."""

    def __init__(self, seed: int):
        self.seed = seed
        self.ctx = multiprocessing.get_context("spawn")
        self.proc = None

    def run(self, index: int):
        if self.proc is None:
            self.conn, child = self.ctx.Pipe()
            self.proc = self.ctx.Process(target=worker, args=(child, self.seed), daemon=True)
            self.proc.start()
            child.close()
        kind = kind_of(self.seed, index)
        self.conn.send(index)
        if self.conn.poll(CASE_TIMEOUT_S):
            try:
                return self.conn.recv()
            except EOFError:
                pass
        else:
            self.proc.kill()
            self.proc.join()
            self.proc = None
            return kind, "FAULT", f"hang: no result after {CASE_TIMEOUT_S:g} s", []
        self.proc.join()
        code = self.proc.exitcode
        self.proc = None
        what = f"crash: the worker died of signal {-code}" if code < 0 else f"the worker exited with status {code}"
        return kind, "FAULT", what, []

    def close(self):
        if self.proc is not None:
            self.conn.send(None)
            self.proc.join(30)
            if self.proc.is_alive():
                self.proc.kill()


def main(argv=None) -> int:
    p = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("--seed", type=int, required=True)
    p.add_argument("--cases", type=int, default=300, help="number of cases (default 300)")
    p.add_argument("--case", type=int, action="append", help="run only this case (repeatable)")
    args = p.parse_args(argv)
    indices = args.case if args.case else range(args.cases)

    t0 = time.perf_counter()
    counts, faults = Counter(), []
    work = Worker(args.seed)
    try:
        for n, index in enumerate(indices, start=1):
            kind, outcome, fault, notes = work.run(index)
            counts[kind, outcome] += 1
            if fault is not None:
                faults.append((index, kind, fault, notes))
                print(f"FAULT in case {index} ({kind}): {fault.splitlines()[0]}", flush=True)
            if n % 50 == 0:
                print(f"{n} cases, {time.perf_counter() - t0:.0f} s", flush=True)
    finally:
        work.close()

    total = sum(counts.values())
    print(f"\nfuzz: {total} cases, seed {args.seed}, {time.perf_counter() - t0:.0f} s")
    for kind in sorted({k for k, _ in counts}):
        n_kind = sum(v for (k, _), v in counts.items() if k == kind)
        detail = ", ".join(f"{o} {v}" for (k, o), v in sorted(counts.items()) if k == kind)
        print(f"  {kind:<18} {n_kind:4d}   {detail}")
    for index, kind, fault, notes in faults:
        print(f"\n=== FAULT: seed {args.seed}, case {index} ({kind}); rerun with "
              f"python tests/fuzz/fuzz_inputs.py --seed {args.seed} --case {index}")
        for note in notes:
            print(f"  {note}")
        print(fault)
    print(f"\nfuzz: {len(faults)} faults in {total} cases" if faults else f"fuzz: {total} cases, no fault")
    return 1 if faults else 0


if __name__ == "__main__":
    sys.exit(main())
