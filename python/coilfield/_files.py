"""Files that appear complete or not at all."""

from __future__ import annotations

import os
from contextlib import contextmanager

__all__ = ["replaced"]


@contextmanager
def replaced(path, suffix: str = ".partial"):
    """Yields a partial name beside ``path`` (a hidden ``.NAME`` followed by
    ``suffix``) to write the file to; when the block finishes, the partial
    file is renamed to ``path``.  On an error it is removed, so ``path`` is
    complete or left as it was.

    A writer that picks its format by the extension needs a ``suffix`` that
    ends in it (e.g. ".partial.msh").
    """
    folder, name = os.path.split(os.fspath(path))
    partial = os.path.join(folder, f".{name}{suffix}")
    try:
        yield partial
        os.replace(partial, path)
    finally:
        if os.path.exists(partial):
            os.remove(partial)
