"""The command line run in-process, as the tests of its commands call it."""

from coilfield.cli import main


def command(capsys, *argv):
    """Run ``python -m coilfield *argv``: (exit status, captured output),
    argparse's own refusals (SystemExit) included."""
    try:
        code = main([str(a) for a in argv])
    except SystemExit as exc:
        code = exc.code
    return code, capsys.readouterr()
