"""Which native backend the package was built with."""

from importlib.util import find_spec


def backend() -> str:
    """Name of the native backend this package was built with: "host" (the
    CUDA kernels run on the CPU, arrays are NumPy arrays) or "cuda"."""
    return "host" if find_spec("coilfield._simt_testing") else "cuda"
