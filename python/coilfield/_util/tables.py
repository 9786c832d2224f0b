"""The plain-text tables users write by hand or export from a spreadsheet
(positions, coil dipoles): one row per line, read the same way for every
kind of file."""

from __future__ import annotations

from typing import Iterator


def table_rows(path, what: str) -> Iterator[tuple[int, str, list[str]]]:
    """(line number, text, fields) of every row of the text file at ``path``.

    A byte-order mark (spreadsheets write one) is not part of the first line;
    '#' starts a comment; blank lines are skipped; fields are separated by
    commas or white space.  An empty field between commas (``0,0,95,,20``) is
    refused with its line: dropping it would shift every column after it.
    ``what`` names the kind of file in the message for a file that is not
    UTF-8 text.
    """
    try:
        with open(path, encoding="utf-8-sig") as fh:
            lines = fh.readlines()
    except UnicodeDecodeError as exc:
        raise ValueError(f"{path}: not a text file of {what} ({exc})") from None
    for line_no, line in enumerate(lines, start=1):
        text = line.split("#", 1)[0].strip()
        if not text:
            continue
        cells = [cell.split() for cell in text.split(",")]
        if not all(cells):
            raise ValueError(f"{path} line {line_no}: an empty field in {text!r}; every column needs a value")
        yield line_no, text, [field for cell in cells for field in cell]


def number(field: str) -> float | None:
    """A field as a number, or None when it is not one (a label, a column name)."""
    try:
        return float(field)
    except ValueError:
        return None
