"""``coilfield info``: the native backend this package was built with and,
on the host backend, its virtual device."""

from __future__ import annotations

import os

NAME = "info"
# Largest value the host backend takes from its two environment overrides.
HOST_OVERRIDE_MAX = 4096


def add_parser(sub) -> None:
    sub.add_parser(NAME, help="print the native backend",
                   description="The native backend this package was built with and, on the host backend, its "
                               "virtual device.")


def command(args) -> int:
    from .. import _solver_ext
    from .._util.backend import backend
    from ..solve import cholmod

    print(f"backend: {backend()}")
    print(f"block widths: {_solver_ext.BLOCK_SIZES}, placements per block: {_solver_ext.MAX_STAGE_BLOCK}")
    blas = cholmod.blas_library()
    print("direct solver: " + ("not installed (scikit-sparse)" if not cholmod.available() else
                               f"CHOLMOD on {blas or 'an unknown BLAS'}"
                               + (" (the reference BLAS: slow)" if cholmod.reference_blas() else "")))
    if backend() == "host":
        from .. import _simt_testing as simt

        # The host backend presents a fixed device, so results do not depend
        # on the machine; the worker threads follow its cores.
        print(f"virtual device: {simt.multiprocessor_count()} multiprocessors")
        print(f"worker threads: {simt.worker_count()}")
        for name in ("COILFIELD_HOST_MULTIPROCESSORS", "COILFIELD_HOST_WORKERS"):
            value = os.environ.get(name)
            if value is not None and not _override_ok(value):
                print(f"{name}={value!r} ignored: not an integer from 1 to {HOST_OVERRIDE_MAX}")
    return 0


def _override_ok(value: str) -> bool:
    # ASCII digits only: str.isdigit also takes superscripts, which int() refuses,
    # and other scripts' digits, which the native side does not read.
    return value.isascii() and value.isdigit() and 1 <= int(value) <= HOST_OVERRIDE_MAX
