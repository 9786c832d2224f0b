"""The command line: the parser of every command and ``main``."""

from __future__ import annotations

import argparse
import sys
import textwrap

from . import demo, example, export, info, mesh, run, target
from .exits import run_command

SUMMARIES = {
    "demo": "a figure-8 coil at a few placements over a head model; per placement the solver's iterations, the "
            "time and, on the built-in concentric-sphere model, the error against the closed-form sphere field "
            "of the element field and of the two recovered fields (SPR, HPR)",
    "run": "the field of every placement of a positions file on a head model (.msh), written to a directory: a "
           "results store, summaries, statistics",
    "mesh": "nested closed surfaces (scalp, skull, ..., brain) to a tetrahedral head model in a .msh file",
    "target": "the best coil position and handle angle for a brain region, by reciprocity",
    "example": "the template head (fsaverage, from MNE-Python) with coils over C3 and F3, fields and pictures",
    "export": "stored placements of a run as .msh files",
    "info": "the native backend this package was built with and, on the host backend, its virtual device",
}


def description(prog: str) -> str:
    """The top-level help: what each command does, as ``prog COMMAND``."""
    width = max(len(name) for name in SUMMARIES)
    lines = textwrap.wrap("The electric field that a magnetic stimulation coil induces in a tetrahedral head model.",
                          79) + [""]
    for name, summary in SUMMARIES.items():
        head = f"  {prog} {name:<{width}}  "
        lines += textwrap.wrap(summary, 79, initial_indent=head, subsequent_indent=" " * len(head))
    lines += ["", *textwrap.wrap(f"`{prog} COMMAND --help` describes a command's options; without a command, "
                                 f"{prog} runs the demo.", 79)]
    return "\n".join(lines)

# The commands in the order --help lists them: each module has its NAME,
# add_parser(sub), command(args) -> status and, where options need checks
# that argparse cannot make, check(parser, args).
COMMANDS = {module.NAME: module for module in (demo, run, mesh, target, example, export, info)}


def build_parser(prog: str = "python -m coilfield") -> argparse.ArgumentParser:
    """The parser of the whole command line, ``prog`` the command's name in its usage."""
    parser = argparse.ArgumentParser(prog=prog, description=description(prog),
                                     formatter_class=argparse.RawDescriptionHelpFormatter)
    sub = parser.add_subparsers(dest="command", metavar="COMMAND")
    for module in COMMANDS.values():
        module.add_parser(sub)
    return parser


def main(argv=None, prog: str = "python -m coilfield") -> int:
    """Run the command line ``argv`` (default: the process's); returns the exit status."""
    parser = build_parser(prog)
    argv = sys.argv[1:] if argv is None else list(argv)
    args = parser.parse_args(argv)
    if args.command is None:
        args = parser.parse_args(["demo"])
    args.prog, args.argv = prog, argv
    module = COMMANDS[args.command]
    if hasattr(module, "check"):
        module.check(parser, args)
    return run_command(module.command, args)


def console() -> int:
    """The ``coilfield`` console command."""
    return main(prog="coilfield")
