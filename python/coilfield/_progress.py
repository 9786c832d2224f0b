"""What the run command tells while it works, on stderr: each set-up stage
with its time, then the placements.  On a terminal, the running stage's name
and a progress bar; in a log (stderr not a terminal), one line per finished
stage and a plain line on the placements every ``LOG_INTERVAL_S`` seconds
and at the end."""

from __future__ import annotations

import sys
import time

__all__ = ["Stages", "PlacementProgress", "LOG_INTERVAL_S"]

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


class PlacementProgress:
    """Placements done out of a total: a tqdm bar on a terminal, plain lines
    with the rate and the time left in a log.  ``label`` names what is
    counted ("placements" solved, "placements drawn")."""

    def __init__(self, total: int, stream=None, interval: float = LOG_INTERVAL_S, label: str = "placements"):
        self.stream = sys.stderr if stream is None else stream
        self.total, self.done, self.interval, self.label = total, 0, interval, label
        self.t0 = self.last = time.perf_counter()
        self.bar = None
        if _is_terminal(self.stream):
            from tqdm import tqdm

            self.bar = tqdm(total=total, unit="placement", file=self.stream, desc=label)

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        if self.bar is not None:
            self.bar.close()

    def update(self, n: int) -> None:
        self.done += n
        if self.bar is not None:
            self.bar.update(n)
            return
        now = time.perf_counter()
        if now - self.last >= self.interval or self.done == self.total:
            self.last = now
            rate = (now - self.t0) / self.done
            left = f", about {_duration(rate * (self.total - self.done))} left" if self.done < self.total else ""
            self.stream.write(f"{self.label} {self.done}/{self.total} ({100 * self.done // self.total} %), "
                              f"{rate:.2f} s per placement{left}\n")
            self.stream.flush()
