"""coilfield: the electric field that a magnetic stimulation coil induces in a
tetrahedral head model, solved by finite elements on the GPU (or on the CPU
through the host backend)."""

from importlib import import_module as _import_module
from pkgutil import extend_path as _extend_path

# A development build keeps the native modules in <build>/python/coilfield.
__path__ = _extend_path(__path__, __name__)

from ._util.backend import backend  # noqa: E402
from ._version import __version__ as __version__  # noqa: E402

# The package's main names, imported on first use so that `import coilfield`
# stays light (the native module and gmsh load only when needed).
_EXPORTS = {
    "HeadModel": "model.head",
    "read_msh": "io.msh",
    "write_msh": "io.msh",
    "Coil": "model.coils",
    "circular_coil": "model.coils",
    "figure8_coil": "model.coils",
    "load_coil": "model.coils",
    "save_coil": "model.coils",
    "wire_coil": "model.coils",
    "Winding": "model.coils",
    "ResultWriter": "io.results",
    "read_results": "io.store",
    "export_msh": "io.export",
    "Simulation": "solve.simulation",
    "Scalp": "solve.placement",
    "Targeting": "studies.targeting",
    "roi_elements": "studies.targeting",
    "Analyses": "studies.analyses",
    "read_positions": "io.positions",
    "concentric_spheres": "heads.sphere",
    "head_from_surfaces": "heads.surfaces",
    "head_from_labels": "heads.labels",
    "plot_field": "viz.plots",
    "plot_coil": "viz.plots",
}

__all__ = ["backend", *_EXPORTS]


def __getattr__(name):
    if name in _EXPORTS:
        return getattr(_import_module(f"{__name__}.{_EXPORTS[name]}"), name)
    raise AttributeError(f"module {__name__!r} has no attribute {name!r}")


def __dir__():
    return sorted(__all__)
