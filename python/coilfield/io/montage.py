"""Named electrode positions: a montage of labels and coordinates in the head
model's frame, and the labelled rows of a positions file it resolves.

A positions file may give a coil centre as an electrode label instead of
x, y, z: ``C3, 45, 5`` is the coil over C3, its handle at 45 degrees, 5 mm
off the scalp.  The montage the user gives says where C3 is.  Montage files
are text, one electrode per line:

    label x y z                 (.sfp, .txt, .csv, .tsv; "," or tabs also
                                 separate; a first line of column names is
                                 read, so BIDS electrodes.tsv files work)
    n x y z label               (EEGLAB .xyz: the label is the one field
                                 that is not a number, the coordinates the
                                 last three numbers)
    ASA .elc files              (UnitPosition, Positions, Labels sections)

Coordinates are in ``units`` ("mm", "cm" or "m"); an .elc file states its
own.  They must be in the head model's frame: a labelled position that
lies far from the scalp is refused, as a montage in the wrong frame or unit.
"""

from __future__ import annotations

import difflib
import os
import re
from dataclasses import dataclass

import numpy as np

from ..model.checks import MIN_EXTENT_MM
from ..model.units import MM_PER_UNIT, mm_per_unit

__all__ = ["Montage", "read_montage", "write_montage", "MAX_SCALP_DISTANCE_MM"]

# Millimetres per unit of a montage file.
# A labelled coil centre lies at most this far from the scalp: electrodes sit
# on it, and a montage fitted to another head is off by a few millimetres.
MAX_SCALP_DISTANCE_MM = 20.0
# Column names of a montage table's label and coordinates.
_LABEL_COLUMNS = ("label", "labels", "name", "names", "electrode", "channel", "ch_name")


@dataclass(frozen=True, eq=False)
class Montage:
    """Electrode positions by label.

    labels     the labels, as the file spells them
    positions  (n, 3) float64, millimetres in the head model's frame
    source     the file, for messages
    """

    labels: tuple
    positions: np.ndarray
    source: str = "the montage"

    def __contains__(self, label) -> bool:
        return self._index(label) is not None

    def position(self, label: str, where: str = "") -> np.ndarray:
        """The (3,) position of ``label`` (case is ignored where that leaves
        one match); an unknown label is a ValueError naming the nearest
        labels of the montage."""
        k = self._index(label)
        if k is None:
            near = difflib.get_close_matches(label.lower(), [x.lower() for x in self.labels], n=4, cutoff=0.5)
            by_lower = {x.lower(): x for x in self.labels}
            hint = (f"the nearest labels are {', '.join(by_lower[x] for x in near)}" if near else
                    f"its labels are {', '.join(self.labels[:8])}{', ...' if len(self.labels) > 8 else ''}")
            raise ValueError(f"{where + ': ' if where else ''}electrode {label!r} is not in {self.source} "
                             f"({len(self.labels)} labels); {hint}")
        return self.positions[k].copy()

    def _index(self, label):
        if label in self.labels:
            return self.labels.index(label)
        matches = [k for k, x in enumerate(self.labels) if x.lower() == str(label).lower()]
        return matches[0] if len(matches) == 1 else None


def read_montage(path, units: str | None = None) -> Montage:
    """The montage in a text file (see the module's description); ``units``
    is the unit of its coordinates, None for the file's own (.elc) or mm."""
    path = os.fspath(path)
    if units is not None:
        mm_per_unit(units, "montage units")
    try:
        with open(path, encoding="utf-8-sig") as fh:
            lines = fh.read().splitlines()
    except UnicodeDecodeError as exc:
        raise ValueError(f"{path}: not a text file of electrode positions ({exc})") from None
    if path.lower().endswith(".elc"):
        labels, xyz, stated = _read_elc(path, lines)
    else:
        labels, xyz = _read_table(path, lines)
        stated = None
    if not labels:
        raise ValueError(f"{path}: no electrode positions")
    if stated is not None and units is not None and stated != units:
        raise ValueError(f"{path}: the file states its unit as {stated}, but {units} was given")
    unit = units or stated or "mm"
    seen = {}
    for label in labels:
        if label.lower() in seen:
            raise ValueError(f"{path}: electrode {label!r} appears twice")
        seen[label.lower()] = label
    positions = np.asarray(xyz, dtype=np.float64) * MM_PER_UNIT[unit]
    if not np.all(np.isfinite(positions)):
        raise ValueError(f"{path}: electrode {labels[int(np.argmin(np.isfinite(positions).all(axis=1)))]!r} "
                         "has a non-finite coordinate")
    extent = float((positions.max(axis=0) - positions.min(axis=0)).max())
    if len(labels) > 1 and extent < MIN_EXTENT_MM:
        raise ValueError(f"{path}: read in {unit}, the electrodes span {extent:.3g} mm: coordinates "
                         "in metres? Give the unit (--montage-units m)")
    return Montage(labels=tuple(labels), positions=positions, source=path)


def write_montage(path, montage: Montage) -> None:
    """Write a montage as a tab-separated table: label, x, y, z in mm."""
    from .._util.files import replaced

    with replaced(path) as partial, open(partial, "w", encoding="utf-8") as fh:
        fh.write("label\tx\ty\tz\n")
        fh.writelines(f"{label}\t{x:.3f}\t{y:.3f}\t{z:.3f}\n" for label, (x, y, z) in
                      zip(montage.labels, montage.positions))


def _fields(line: str) -> list:
    text = line.split("#", 1)[0].strip()
    return [f for f in re.split(r"[\s,;]+", text) if f] if text else []


def _float(text):
    try:
        return float(text)
    except ValueError:
        return None


def _read_table(path, lines):
    """Rows of label x y z (in any of the orders the module describes)."""
    labels, xyz, columns = [], [], None
    for line_no, line in enumerate(lines, start=1):
        fields = _fields(line)
        if not fields:
            continue
        numbers = [_float(f) for f in fields]
        if not labels and columns is None and sum(x is None for x in numbers) > 1:
            columns = _header(path, line_no, fields)
            continue
        where = f"{path} line {line_no}"
        if columns is not None:
            if len(fields) <= max(columns):
                raise ValueError(f"{where}: {len(fields)} columns where the column names have {max(columns) + 1}")
            label, coords = fields[columns[0]], [numbers[c] for c in columns[1:]]
            if None in coords:
                raise ValueError(f"{where}: electrode {label!r} has no position ({' '.join(fields[1:4])})")
        else:
            text = [f for f, x in zip(fields, numbers) if x is None]
            values = [x for x in numbers if x is not None]
            if len(text) != 1 or len(values) < 3:
                raise ValueError(f"{where}: expected a label and x, y, z, got {line.strip()!r}")
            label, coords = text[0], values[-3:]
        labels.append(label)
        xyz.append(coords)
    return labels, xyz


def _header(path, line_no, fields):
    """Column indices (label, x, y, z) from a line of column names."""
    names = [f.lower() for f in fields]
    label = next((k for k, n in enumerate(names) if n in _LABEL_COLUMNS), None)
    if label is None or not all(c in names for c in "xyz"):
        raise ValueError(f"{path} line {line_no}: expected column names with a label column "
                         f"({', '.join(_LABEL_COLUMNS)}) and x, y, z, got {' '.join(fields)!r}")
    return [label] + [names.index(c) for c in "xyz"]


def _read_elc(path, lines):
    """An ASA .elc file: its labels, positions and stated unit."""
    unit, section, xyz, labels = None, None, [], []
    for line_no, line in enumerate(lines, start=1):
        text = line.split("#", 1)[0].split("//", 1)[0].strip()
        if not text:
            continue
        key = text.split("=", 1)[0].split()[0].lower()
        if key == "unitposition":
            unit = text.split()[-1].lower()
            if unit not in MM_PER_UNIT:
                raise ValueError(f"{path} line {line_no}: unknown unit {unit!r} (known: {sorted(MM_PER_UNIT)})")
        elif key in ("positions", "labels"):
            section = key
        elif section == "positions":
            # "x y z" or "label : x y z"
            values = [_float(f) for f in text.split(":")[-1].split()]
            if len(values) != 3 or None in values:
                raise ValueError(f"{path} line {line_no}: expected x y z, got {text!r}")
            xyz.append(values)
        elif section == "labels":
            labels.extend(text.split())
    if len(labels) != len(xyz):
        raise ValueError(f"{path}: {len(xyz)} positions but {len(labels)} labels")
    return labels, xyz, unit


def labelled_row(fields, numbers, montage, where: str, unit_mm: float = 1.0):
    """The numbers of a positions-file row whose first field is an electrode
    label (``C3, 45, 5``): the label's x, y, z in the row's unit
    (``unit_mm`` millimetres) followed by the rest."""
    label = fields[0]
    if montage is None:
        raise ValueError(f"{where}: {label!r} is not a number; as an electrode label it needs a montage "
                         "(--montage FILE, montage= in Python)")
    return [*(montage.position(label, where) / unit_mm).tolist(), *numbers[1:]]


def check_near_scalp(scalp, centers, labels, row=str) -> None:
    """Refuse labelled coil centres more than MAX_SCALP_DISTANCE_MM from the
    scalp: the montage is in another frame or unit than the head model.
    ``row(k)`` names placement k in the message."""
    rows = [k for k, label in enumerate(labels) if label is not None]
    if not rows:
        return
    d = np.abs(scalp.clearance(np.asarray(centers)[rows]))
    worst = int(np.argmax(d))
    if d[worst] > MAX_SCALP_DISTANCE_MM:
        k = rows[worst]
        raise ValueError(f"{row(k)}: electrode {labels[k]!r} lies {d[worst]:.0f} mm from the scalp: is the montage "
                         f"in the head model's frame and unit (--montage-units)? Electrodes must lie within "
                         f"{MAX_SCALP_DISTANCE_MM:g} mm of the scalp")
