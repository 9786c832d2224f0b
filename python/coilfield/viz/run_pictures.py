"""The pictures of a run: ``python -m coilfield run --plot`` and ``--plot-coil``.

With ``--plot``, per placement NAME = placement_NNNN, NAME_section.png and
NAME_surface.png show its |E| (``plots.FieldPictures.write``), and
statistics_mean_* and statistics_std_* the mean and the standard deviation
of |E| over the placements, seen from their mean position
(``FieldPictures.write_overview``).  Each of the three quantities has one
colour scale over the whole run, the limits that ``--clim`` gives for it
or else 0 to:

- for the placements: the largest, over the placements, of the 99.9th
  volume percentile of |E| in a brain tissue (``plots.robust_max``; the
  largest p999_magn of the brain's rows in summary.csv), so that no
  placement depends on the order of the others and no placement's brain
  saturates beyond its top 0.1 % of volume;
- for the mean and the standard deviation: the same percentile of each
  over the brain.

The placements' scale is known only once the last placement is solved, so
their pictures are drawn after the last solve: each placement's |E| is read
back from the results store, one placement at a time, and memory does not
grow with the number of placements.  The store holds |E| (``magn``) or E
over the tissues of ``--tissues``; tissues it does not keep are drawn grey.
The limits used are recorded in summary.json ("pictures").

With ``--plot-coil``, NAME_coil.png shows each placed coil over the head
(``plots.CoilPictures``), drawn as the placement is written.
"""

from __future__ import annotations

import math
import os
from typing import Mapping

import numpy as np

from .plots import CoilPictures, FieldPictures

__all__ = ["CLIM_QUANTITIES", "RunPictures", "parse_clim", "PICTURE_FILES"]

# The quantities --clim sets a scale for: each placement's |E| (the default),
# and the mean and standard deviation of |E| over the placements.
CLIM_QUANTITIES = {"magn": "each placement's |E|", "mean": "the mean of |E|", "std": "the standard deviation of |E|"}
# The files the pictures of a run go to, by name pattern.
PICTURE_FILES = {"field": ("{}_section.png", "{}_surface.png"), "coil": ("{}_coil.png",)}
_STATISTICS = {"mean": "statistics_mean", "std": "statistics_std"}


def parse_clim(text: str) -> tuple:
    """``--clim`` text, "LO,HI" (each placement's |E|) or "mean=LO,HI",
    "std=LO,HI" (also "magn=LO,HI"), in V/m, as (quantity, (lo, hi))."""
    key, sep, limits = text.rpartition("=")
    key = key.strip().lower() if sep else "magn"
    if key not in CLIM_QUANTITIES:
        raise ValueError(f"unknown quantity {key!r} in {text!r}; choose magn (each placement's |E|, the default), "
                         "mean or std")
    try:
        lo, hi = (float(v) for v in limits.split(","))
    except ValueError:
        raise ValueError(f"expected LO,HI in V/m (e.g. 0,1.5), or mean=LO,HI or std=LO,HI; got {text!r}") from None
    if not (math.isfinite(lo) and math.isfinite(hi)):
        raise ValueError(f"the limits must be finite numbers, got {text!r}")
    if lo < 0:
        raise ValueError(f"the lower limit must be >= 0 V/m (|E| is never negative), got {text!r}")
    if not lo < hi:
        raise ValueError(f"the lower limit must be below the upper limit, got {text!r}")
    return key, (lo, hi)


class RunPictures:
    """Draws the pictures of a run into ``out_dir``: call ``placed`` with
    every placement as it is written and ``finish`` before the result
    writer closes.

    head      the run's HeadModel
    quantity  what |E| is, as the pictures' titles name it, e.g. "|E| (HPR recovered)"
    clim      quantity ("magn", "mean", "std") -> (lo, hi) in V/m, the scales
              given; the others follow the rule of the module's description
    coil      the Coil placed, outlined in the pictures
    fields    draw the pictures of |E| and its statistics (``--plot``)
    coils     draw the coil of every placement over the head (``--plot-coil``)
    """

    def __init__(self, head, out_dir, *, quantity: str = "|E|", clim: Mapping | None = None, coil=None,
                 fields: bool = True, coils: bool = False):
        clim = dict(clim or {})
        unknown = set(clim) - set(CLIM_QUANTITIES)
        if unknown:
            raise ValueError(f"clim: unknown quantity {sorted(unknown)[0]!r}; choose among "
                             f"{', '.join(CLIM_QUANTITIES)}")
        self.out_dir = os.fspath(out_dir)
        self.quantity = quantity
        self.clim = clim
        self.coil = coil
        self.fields = FieldPictures(head) if fields else None
        self.coils = CoilPictures(head) if coils else None
        self.head = head
        self._top = 0.0  # the largest robust_max of the placements so far

    def _paths(self, kind: str, name: str) -> list:
        return [os.path.join(self.out_dir, pattern.format(name)) for pattern in PICTURE_FILES[kind]]

    def placed(self, p: int, magn, transform) -> None:
        """Placement ``p`` has been written, its |E| (n_tet,) over the head:
        it raises the scale of the placements, and its coil is drawn."""
        if self.fields is not None and "magn" not in self.clim:
            self._top = max(self._top, self.fields.robust_max(magn))
        if self.coils is not None:
            self.coils.write(self.coil, transform, *self._paths("coil", _name(p)), title=f"coil of placement {p}")

    def finish(self, writer, transforms, progress=None) -> dict:
        """Draw the pictures of |E| of the placements ``writer`` (a
        ``ResultWriter``) holds, read back from its store, and of its
        statistics; ``transforms`` (P, 4, 4) are the placements' frames and
        ``progress(n)`` is told of every placement drawn.  Returns the record
        of the pictures for summary.json: per quantity its files, its colour
        limits and where they came from."""
        record = {}
        if self.coils is not None:
            record["coil"] = {"files": [pattern.format("placement_NNNN") for pattern in PICTURE_FILES["coil"]]}
        if self.fields is None or not writer.count:
            return record
        brain = self.fields.surface_name
        rule = f"0 to the largest 99.9th volume percentile of {{}} in a tissue of the {brain}"
        clim = self.clim.get("magn", (0.0, self._top))
        for p in range(writer.count):
            self.fields.write(_stored_magn(writer.store, p, len(self.head.tets)), transforms[p],
                              *self._paths("field", _name(p)), title=f"{self.quantity}, placement {p}", clim=clim,
                              coil=self.coil)
            if progress is not None:
                progress(1)
        record["magn"] = _entry("placement_NNNN", f"{self.quantity} of each placement", clim,
                                "--clim" if "magn" in self.clim else rule.format("|E|") + " over the placements")
        n = writer.count
        for key, values in zip(("mean", "std"), writer.statistics()):
            what = {"mean": f"mean {self.quantity}", "std": f"standard deviation of {self.quantity}"}[key]
            title = f"{what} over {n} placement{'s' * (n != 1)}"
            drawn = self.fields.write_overview(values, transforms[:n], *self._paths("field", _STATISTICS[key]),
                                               title=title, label=f"{key} of |E| (V/m)", clim=self.clim.get(key))
            record[key] = _entry(_STATISTICS[key], title, drawn.clim, "--clim" if key in self.clim else
                                 rule.format(f"the {what.split(' (')[0]}"))
        return record


def _name(p: int) -> str:
    return f"placement_{p:04d}"


def _entry(name: str, quantity: str, clim, source: str) -> dict:
    return {"quantity": quantity, "files": [pattern.format(name) for pattern in PICTURE_FILES["field"]],
            "clim": [float(clim[0]), float(clim[1])], "unit": "V/m", "scale": source}


def _stored_magn(store, p: int, n_tet: int):
    """Placement ``p``'s |E| over the head as the results store keeps it:
    its "magn", or the length of its "E"; masked where the store keeps no
    tissue."""
    if "magn" in store.fields:
        kept = store.read("magn", p).astype(np.float64)
    else:
        kept = np.linalg.norm(store.read("E", p).astype(np.float64), axis=1)
    if len(store.elements) == n_tet:
        return kept
    values = np.ma.masked_all(n_tet)
    values[store.elements] = kept
    return values
