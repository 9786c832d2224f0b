"""What a command tells while it works, on stderr: each set-up stage with
its time, then the work it counts (placements solved, candidates searched).
On a terminal, the running stage's name and a progress bar; in a log
(stderr not a terminal), one line per finished stage and a plain line on
the count every ``LOG_INTERVAL_S`` seconds and at the end."""

from __future__ import annotations

import sys
import time

__all__ = ["LOG_INTERVAL_S", "Counter", "Stages", "StepCounters"]

# Seconds between two progress lines in a log.
LOG_INTERVAL_S = 10.0


def _is_terminal(stream) -> bool:
    return bool(getattr(stream, "isatty", lambda: False)())


def _duration(seconds: float) -> str:
    if seconds < 60:
        return f"{seconds:.0f} s"
    minutes, s = divmod(round(seconds), 60)
    return f"{minutes} min {s:02d} s" if minutes < 60 else f"{minutes // 60} h {minutes % 60:02d} min"


class Stages:
    """Times the set-up stages: call it with each stage's name as it begins,
    and ``done()`` after the last."""

    def __init__(self, stream=None):
        self.stream = sys.stderr if stream is None else stream
        self.live = _is_terminal(self.stream)
        self.name = None
        self.t0 = 0.0
        self.total = 0.0

    def __call__(self, name: str) -> None:
        self.done()
        self.name, self.t0 = name, time.perf_counter()
        if self.live:
            self.stream.write(f"{name} ...")
            self.stream.flush()

    def __enter__(self):
        return self

    def __exit__(self, exc_type, exc, tb):
        if exc_type is None:
            self.done()
        elif self.live and self.name is not None:
            # The stage's line ends before the error's.
            self.stream.write("\n")
            self.stream.flush()
        self.name = None

    def done(self) -> None:
        """End the running stage (if any), printing it with its time."""
        if self.name is None:
            return
        seconds = time.perf_counter() - self.t0
        self.total += seconds
        line = f"{self.name}: {seconds:.1f} s"
        self.stream.write(("\r" + line + " " * 4 if self.live else line) + "\n")
        self.stream.flush()
        self.name = None


class Counter:
    """Items done out of a total: a tqdm bar on a terminal, plain lines with
    the rate and the time left in a log.  ``label`` names what is counted
    ("placements" solved, "placements drawn"), ``unit`` one item."""

    def __init__(self, total: int, label: str = "placements", unit: str = "placement", stream=None,
                 interval: float = LOG_INTERVAL_S, leave: bool = True):
        self.stream = sys.stderr if stream is None else stream
        self.total, self.done, self.interval, self.label, self.unit = total, 0, interval, label, unit
        self.t0 = self.last = time.perf_counter()
        self.bar = None
        if _is_terminal(self.stream):
            from tqdm import tqdm

            self.bar = tqdm(total=total, unit=unit, file=self.stream, desc=label, leave=leave)

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()

    def close(self) -> None:
        if self.bar is not None:
            self.bar.close()
            self.bar = None

    def update(self, n: int) -> None:
        """Count ``n`` more items done."""
        self.done += n
        if self.bar is not None:
            self.bar.update(n)
            return
        now = time.perf_counter()
        if self.total and (now - self.last >= self.interval or self.done == self.total):
            self.last = now
            rate = (now - self.t0) / max(self.done, 1)
            left = f", about {_duration(rate * (self.total - self.done))} left" if self.done < self.total else ""
            self.stream.write(f"{self.label} {self.done}/{self.total} ({100 * self.done // self.total} %), "
                              f"{rate:.2f} s per {self.unit}{left}\n")
            self.stream.flush()

    def to(self, done: int) -> None:
        """Count up to ``done`` items in all."""
        if done > self.done:
            self.update(done - self.done)


class StepCounters:
    """A progress callback ``progress(step, done, total)`` for work in named
    steps: a ``Counter`` per step, the step's name as its label."""

    def __init__(self, stream=None):
        self.stream = stream
        self.step = None
        self.counter = None

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        if self.counter is not None:
            self.counter.close()

    def __call__(self, step: str, done: int, total: int) -> None:
        if step != self.step:
            if self.counter is not None:
                self.counter.close()
            self.step = step
            self.counter = Counter(total, label=step, unit="step", stream=self.stream, leave=False)
        self.counter.to(done)
