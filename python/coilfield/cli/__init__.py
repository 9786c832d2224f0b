"""The command line of coilfield: one module per command (``demo``, ``run``,
``mesh``, ``target``, ``example``, ``export``, ``info``), the options they
share (``options``), the one progress display (``progress``) and the exit
statuses (``exits``)."""

from .exits import EXIT_BAD_INPUT, EXIT_NOT_CONVERGED, EXIT_RESOURCES
from .main import build_parser, console, main

__all__ = ["EXIT_BAD_INPUT", "EXIT_NOT_CONVERGED", "EXIT_RESOURCES", "build_parser", "console", "main"]
