"""``python -m coilfield``: the command line (``coilfield.cli``)."""

import sys

from coilfield.cli import main

if __name__ == "__main__":
    sys.exit(main())
