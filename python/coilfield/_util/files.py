"""Files that appear complete or not at all, and folders that one run writes
at a time."""

from __future__ import annotations

import errno
import fcntl
import os
import secrets
import signal
import threading
from contextlib import contextmanager

__all__ = ["PARTIAL_MARK", "check_written", "lock_folder", "partial_name", "replaced",
           "signals_deferred"]

# Every partial file's name holds this mark (".NAME.coilfield-PID-TOKEN..."),
# so that the leftovers of a killed process can be told from a user's files.
PARTIAL_MARK = ".coilfield-"


def partial_name(path, suffix: str = "") -> str:
    """A hidden name beside ``path`` that no other writer uses: the process
    number and a random token tell two writers of the same file apart."""
    folder, name = os.path.split(os.fspath(path))
    return os.path.join(folder, f".{name}{PARTIAL_MARK}{os.getpid()}-{secrets.token_hex(4)}{suffix}")


@contextmanager
def replaced(path, suffix: str = ".partial"):
    """Yields a partial name beside ``path`` (``partial_name``, ending in
    ``suffix``) to write the file to; when the block finishes, the partial
    file is flushed to the disk and renamed to ``path``.  On an error it is
    removed, so ``path`` is complete or left as it was, also when the disk
    fills or the machine stops.

    A writer that picks its format by the extension needs a ``suffix`` that
    ends in it (e.g. ".partial.msh").
    """
    partial = partial_name(path, suffix)
    try:
        yield partial
        # A full disk may only show when the data reach it.
        fd = os.open(partial, os.O_RDONLY)
        try:
            os.fsync(fd)
        finally:
            os.close(fd)
        os.replace(partial, path)
    finally:
        if os.path.lexists(partial):
            os.remove(partial)


def check_written(path, size_before: int, end: bytes) -> None:
    """Raise OSError (ENOSPC) unless the file at ``path`` grew past
    ``size_before`` bytes and ends in ``end``: the check after a writer that
    reports no error of its own (gmsh's) and leaves a truncated file when
    the disk fills or the file size limit is reached."""
    with open(path, "rb") as fh:
        size = fh.seek(0, os.SEEK_END)
        if size > size_before and size >= len(end):
            fh.seek(size - len(end))
            if fh.read() == end:
                return
    raise OSError(errno.ENOSPC, "the file was not written completely (no space left on the device, or the file "
                  "size limit reached)", os.fspath(path))


def lock_folder(path) -> int:
    """Lock the folder ``path`` for this process until the returned file
    descriptor is closed, or raise ValueError when another run holds it:
    two runs into one folder would mix their files."""
    fd = os.open(path, os.O_RDONLY | os.O_DIRECTORY)
    try:
        fcntl.flock(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
    except BlockingIOError:
        os.close(fd)
        raise ValueError(f"{path} is being written by another run; wait for it to end or choose another "
                         "folder") from None
    except BaseException:
        os.close(fd)
        raise
    return fd


@contextmanager
def signals_deferred():
    """SIGINT and SIGTERM that arrive in the block are handled when it ends,
    so that what the block writes to several files lands in all of them or
    (on an error) in none.  Only the main thread receives signals; elsewhere
    the block runs as it is."""
    if threading.current_thread() is not threading.main_thread():
        yield
        return
    caught = []
    previous = {}
    for s in (signal.SIGINT, signal.SIGTERM):
        handler = signal.getsignal(s)
        if handler is not None:  # None: a handler Python did not install, left alone
            previous[s] = signal.signal(s, lambda signum, frame: caught.append(signum))
    try:
        yield
    finally:
        for s, handler in previous.items():
            signal.signal(s, handler)
        for signum in caught:
            signal.raise_signal(signum)
