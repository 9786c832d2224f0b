"""Exit statuses of the command line, and the one place where an error
becomes one ``error:`` line and a status."""

from __future__ import annotations

import errno
import signal
import sys
import threading

__all__ = ["DISK_FULL", "EXIT_BAD_INPUT", "EXIT_NOT_CONVERGED", "EXIT_RESOURCES", "Stopped", "run_command",
           "signal_number", "unconverged_status"]

# 0 success, 1 a solve did not converge, 2 bad input (a file, an option or a
# model that is refused), 3 out of memory or disk space; 128 + N stopped by
# signal N.
EXIT_NOT_CONVERGED = 1
EXIT_BAD_INPUT = 2
EXIT_RESOURCES = 3
# Errors of a file system without room for what is written (a file size
# limit counts as a full disk).
DISK_FULL = (errno.ENOSPC, errno.EDQUOT, errno.EFBIG)


class Stopped(Exception):
    """A run ended by SIGINT or SIGTERM, which ends the command with one line
    and the conventional status 128 + the signal's number."""

    def __init__(self, signum: int, detail: str = ""):
        super().__init__(signum, detail)
        self.signum, self.detail = signum, detail


def _raise_stopped(signum, frame):
    raise Stopped(signum)


def signal_number(exc: BaseException) -> int:
    """The signal that stopped a command: a ``Stopped``'s, SIGINT for KeyboardInterrupt."""
    return exc.signum if isinstance(exc, Stopped) else signal.SIGINT


def run_command(command, args) -> int:
    """``command(args)``'s status, with every error a user can cause printed
    as one ``error:`` line on stderr and turned into its status."""
    # SIGTERM unwinds like SIGINT, so that partial files go and the summary
    # of a run says it is incomplete.
    in_main_thread = threading.current_thread() is threading.main_thread()
    if in_main_thread:
        previous = signal.signal(signal.SIGTERM, _raise_stopped)
    try:
        return command(args)
    except (KeyboardInterrupt, Stopped) as exc:
        signum = signal_number(exc)
        detail = exc.detail if isinstance(exc, Stopped) and exc.detail else ""
        _error(f"stopped by {signal.Signals(signum).name}{': ' + detail if detail else ''}")
        return 128 + signum
    except MemoryError as exc:
        _error(f"out of memory: {exc or 'an allocation failed'}")
        return EXIT_RESOURCES
    except OSError as exc:
        if exc.errno in DISK_FULL:
            _error(f"out of disk space: {exc.strerror}" + (f" ({exc.filename})" if exc.filename else ""))
            return EXIT_RESOURCES
        if exc.errno == errno.ENOMEM:
            _error(f"out of resources: {exc}")
            return EXIT_RESOURCES
        _error(f"{exc}")
        return EXIT_BAD_INPUT
    except ValueError as exc:
        _error(f"{exc}")
        return EXIT_BAD_INPUT
    except Exception as exc:
        # The native module reports a failed device allocation as a CUDA
        # error, gmsh a failed allocation as a bare Exception naming
        # std::bad_alloc.
        if isinstance(exc, RuntimeError) and "out of memory" in str(exc):
            _error(f"out of memory in the native module: {exc}")
        elif "bad_alloc" in str(exc):
            _error(f"out of memory: {str(exc).splitlines()[0]}")
        else:
            raise
        return EXIT_RESOURCES
    finally:
        if in_main_thread:
            signal.signal(signal.SIGTERM, signal.SIG_DFL if previous is None else previous)


def unconverged_status(placements: list, tolerance: float) -> int:
    """The status of a command whose listed placements did not converge: 0
    when none is listed, else EXIT_NOT_CONVERGED after the error line."""
    if not placements:
        return 0
    _error(f"the solves of placements {placements} did not reach the tolerance {tolerance:g}")
    return EXIT_NOT_CONVERGED


def _error(text: str) -> None:
    print(f"error: {text}", file=sys.stderr)
