"""coilfield: the electric field that a magnetic stimulation coil induces in a
tetrahedral head model, solved by finite elements on the GPU (or on the CPU
through the host backend)."""

from importlib import import_module as _import_module
from importlib.util import find_spec as _find_spec
from pkgutil import extend_path as _extend_path

# A development build keeps the native modules in <build>/python/coilfield.
__path__ = _extend_path(__path__, __name__)


def backend():
    """Name of the native backend this package was built with: "host" (the
    CUDA kernels run on the CPU, arrays are NumPy arrays) or "cuda"."""
    return "host" if _find_spec("coilfield._simt_testing") else "cuda"


# The package's main names, imported on first use so that `import coilfield`
# stays light (the native module and gmsh load only when needed).
_EXPORTS = {
    "HeadModel": "head",
    "read_msh": "gmsh_io",
    "write_msh": "gmsh_io",
    "Coil": "coils",
    "circular_coil": "coils",
    "figure8_coil": "coils",
    "load_coil": "coils",
    "save_coil": "coils",
    "wire_coil": "coils",
    "Winding": "coils",
    "ResultWriter": "results",
    "read_results": "store",
    "export_msh": "export",
    "Simulation": "pipeline",
    "Scalp": "placement",
    "Targeting": "targeting",
    "roi_elements": "targeting",
    "Analyses": "analyses",
    "read_positions": "placement",
    "concentric_spheres": "sphere",
    "head_from_surfaces": "surfaces",
    "plot_field": "plots",
    "plot_coil": "plots",
}

__all__ = ["backend", *_EXPORTS]


def __getattr__(name):
    if name in _EXPORTS:
        return getattr(_import_module(f"{__name__}.{_EXPORTS[name]}"), name)
    raise AttributeError(f"module {__name__!r} has no attribute {name!r}")


def __dir__():
    return sorted(__all__)
