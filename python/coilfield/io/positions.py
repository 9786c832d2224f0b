"""Positions files: one coil placement per row, as the lab states it (a
centre or an electrode label, a handle angle or point, a distance from the
scalp, optionally dI/dt), read into ``Positions``, which places them on a
``Scalp``."""

from __future__ import annotations

import warnings
from dataclasses import dataclass

import numpy as np

from .._util.checks import per_placement
from .._util.tables import number, table_rows
from ..model.units import MM_PER_UNIT, mm_per_unit
from ..solve.placement import HANDLE_MIN_DEG, HANDLE_MIN_MM, MAX_DISTANCE_MM, Placement, Scalp
from .montage import check_near_scalp, labelled_row

__all__ = ["DIDT_COLUMN_NAMES", "POSITION_COLUMNS", "Positions", "read_positions"]



# Columns of a positions file, by count.
POSITION_COLUMNS = {
    4: ("x", "y", "z", "angle_deg"),
    5: ("x", "y", "z", "angle_deg", "distance"),
    6: ("x", "y", "z", "hx", "hy", "hz"),
    7: ("x", "y", "z", "hx", "hy", "hz", "distance"),
}


@dataclass(frozen=True, eq=False)
class Positions:
    """Coil placements as a positions file states them, in millimetres.

    centers    (P, 3) requested coil centres
    handles    (P, 3) handle points, or None when the file gives angles
    angles_deg (P,) handle angles about the scalp normal, or None
    distances  (P,) distances from the scalp, or None when the file has none
    rows       (P,) where each placement comes from, for messages (such as
               "positions.csv line 4"), or None
    labels     (P,) the electrode label of each row that names one (else
               None), or None when no row does
    didt       (P,) dI/dt of each placement in A/s, when the file has a
               didt column, else None (the run's dI/dt applies)
    """

    centers: np.ndarray
    handles: np.ndarray | None
    angles_deg: np.ndarray | None
    distances: np.ndarray | None
    rows: tuple | None = None
    labels: tuple | None = None
    didt: np.ndarray | None = None

    def __len__(self) -> int:
        return len(self.centers)

    def row(self, k: int) -> str:
        return self.rows[k] if self.rows is not None else f"position {k}"

    def place(self, scalp: Scalp, distance: float | None = None,
              max_distance: float = MAX_DISTANCE_MM) -> Placement:
        """The frames of these positions on ``scalp``; ``distance`` (mm)
        applies where the file gives none.

        A position is refused, naming its row, when its centre lies farther
        than ``max_distance`` (mm) from the scalp, inside or outside (a unit
        slip, or a file that holds no positions), when its distance is
        negative or larger than ``max_distance``, and when its handle does
        not define the handle axis (see ``Scalp.place``).
        """
        dists = self.distances if self.distances is not None else distance
        if dists is None:
            raise ValueError("the positions give no distance from the scalp; give one")
        dists = per_placement("distance", dists, len(self))
        max_distance = float(max_distance)
        if not max_distance > 0:
            raise ValueError(f"max_distance must be > 0 (mm), got {max_distance:g}")
        for k, d in enumerate(dists):
            if not 0 <= d <= max_distance:
                raise ValueError(f"{self.row(k)}: a coil distance of {d:g} mm from the scalp; it must be from 0 "
                                 f"to {max_distance:g} mm (the limit, max_distance)")
        if self.labels is not None:
            check_near_scalp(scalp, self.centers, self.labels, self.row)
        gaps = scalp.clearance(self.centers)
        for k in np.flatnonzero(np.abs(gaps) > max_distance):
            raise ValueError(
                f"{self.row(k)}: the centre {_mm(self.centers[k])} lies {abs(gaps[k]):.4g} mm "
                f"{'outside' if gaps[k] > 0 else 'inside'} the scalp, farther than the limit of "
                f"{max_distance:g} mm (max_distance): is the file in another unit than the mesh, or not a "
                "positions file?")
        with warnings.catch_warnings():
            warnings.simplefilter("ignore", RuntimeWarning)  # degenerate handles are refused below
            placement = scalp.place(self.centers, handles=self.handles, angles_deg=self.angles_deg,
                                    distance=dists)
        for k in np.flatnonzero(placement.degenerate):
            what = ("the handle angle is measured from +y, which lies within "
                    f"{HANDLE_MIN_DEG:g} deg of the scalp normal here" if self.handles is None else
                    f"the handle point {_mm(self.handles[k])} lies within {HANDLE_MIN_DEG:g} deg of the scalp "
                    f"normal or less than {HANDLE_MIN_MM:g} mm from the centre along the scalp")
            raise ValueError(f"{self.row(k)}: {what}, so it does not define the handle direction")
        return placement


def _mm(point) -> str:
    return "(" + ", ".join(f"{float(x):.6g}" for x in point) + ") mm"


# Names a header may give the column of per-placement dI/dt (A/s), compared
# ignoring case.
DIDT_COLUMN_NAMES = ("didt", "di/dt")
# dI/dt reaches the dipole sum as a float32 factor: a value outside float32's
# normal range would be lost to underflow or overflow there.
_DIDT_RANGE = (float(np.finfo(np.float32).tiny), float(np.finfo(np.float32).max))


def _didt_cell(text: str, where: str) -> float:
    """A positions row's dI/dt, refused unless it is a number in (0, float32 max] that float32 resolves."""
    value = number(text)
    if value is None or not np.isfinite(value) or value <= 0:
        raise ValueError(f"{where}: dI/dt {text!r} must be a finite number > 0 (A/s)")
    low, high = _DIDT_RANGE
    if not low <= value <= high:
        raise ValueError(f"{where}: dI/dt {text} A/s lies outside the range the float32 field stages hold "
                         f"({low:.3g} to {high:.3g} A/s)")
    return value


def _didt_column(fields, where: str) -> int | None:
    """The index of the didt column a header line names, if any."""
    named = [k for k, f in enumerate(fields) if f.lower() in DIDT_COLUMN_NAMES]
    if len(named) > 1:
        raise ValueError(f"{where}: the header names a didt column {len(named)} times")
    return named[0] if named else None


def read_positions(path, units: str = "mm", montage=None) -> Positions:
    """Coil placements from a text file, one row per placement, comma- or
    whitespace-separated, lengths in ``units`` ("mm", "cm" or "m"; the head
    model's unit; the result is in millimetres):

        x, y, z, angle_deg [, distance]        centre and handle angle, or
        x, y, z, hx, hy, hz [, distance]       centre and handle point

    Every row has the same number of columns and no empty field. Lines
    starting with '#' and empty lines are skipped, and so is a first line of
    column names (a line without numbers: a first row with a typo is
    refused, not skipped).

    With a ``montage`` (``coilfield.io.montage.Montage``) a row may name an
    electrode instead of x, y, z: ``C3, 45, 5`` is the centre at C3.

    A header line that names a column ``didt`` (or ``dI/dt``, any case)
    gives each placement its own dI/dt in A/s (``Positions.didt``): that
    column is taken out of every row, which then holds as many fields as
    the header names, and the other columns follow the rules above. Each
    value must be finite, > 0 and within float32's normal range (about
    1.2e-38 to 3.4e38 A/s), which the field's dipole sum works in.
    """
    mm_per_unit(units)
    rows, lines, labels, header_seen = [], [], [], False
    didt_col, header_width, didts = None, 0, []
    for line_no, text, fields in table_rows(path, "positions"):
        where = f"{path} line {line_no}"
        if didt_col is not None:
            if len(fields) != header_width:
                raise ValueError(f"{where}: {len(fields)} columns where the header names {header_width} "
                                 "(with the didt column)")
            didts.append(_didt_cell(fields[didt_col], where))
            fields = fields[:didt_col] + fields[didt_col + 1:]
        numbers = [number(f) for f in fields]
        label = fields[0] if len(numbers) > 1 and numbers[0] is None and None not in numbers[1:] else None
        if label is not None:
            numbers = labelled_row(fields, numbers, montage, where, MM_PER_UNIT[units])
        if None in numbers:
            if not rows and not header_seen and numbers.count(None) == len(numbers):  # column names
                header_seen = True
                didt_col, header_width = _didt_column(fields, where), len(fields)
                continue
            raise ValueError(f"{where}: not a number in {text!r}")
        if len(numbers) not in POSITION_COLUMNS:
            raise ValueError(
                f"{where}: {len(numbers)} columns; a positions file has "
                + " or ".join(f"{n} ({', '.join(c)})" for n, c in POSITION_COLUMNS.items()))
        if rows and len(numbers) != len(rows[0]):
            raise ValueError(f"{where}: {len(numbers)} columns where the rows above have "
                             f"{len(rows[0])}")
        if not all(np.isfinite(numbers)):
            raise ValueError(f"{where}: a value is not finite in {text!r}")
        rows.append(numbers)
        lines.append(where)
        labels.append(label)
    if not rows:
        raise ValueError(f"{path}: no positions")
    table = np.array(rows)
    n = table.shape[1]
    with_handles = n in (6, 7)
    lengths = [c for c, name in enumerate(POSITION_COLUMNS[n]) if name != "angle_deg"]
    table[:, lengths] *= MM_PER_UNIT[units]
    return Positions(
        centers=table[:, :3],
        handles=table[:, 3:6] if with_handles else None,
        angles_deg=None if with_handles else table[:, 3],
        distances=table[:, -1] if n in (5, 7) else None,
        rows=tuple(lines),
        labels=tuple(labels) if any(x is not None for x in labels) else None,
        didt=np.array(didts) if didt_col is not None else None,
    )
