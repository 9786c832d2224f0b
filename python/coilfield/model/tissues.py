"""The tissues of a head model: their usual names, their default
conductivities and the one resolver of tissue keys that every part of the
package uses (conductivities, stored tissues, regions of interest, targets,
pictures, focality).

Conductivities are in S/m and can be given per tag or per tissue name; a tissue whose name is one of the usual head
tissues gets its conductivity from ``DEFAULT_CONDUCTIVITY`` unless it is
overridden:

    ============  ======  ================================================
    tissue        S/m     names that select it (case, spaces, "_", "-"
                          ignored)
    ============  ======  ================================================
    white matter  0.126   white matter, wm, white
    grey matter   0.275   grey matter, gray matter, gm, grey, gray
    csf           1.654   csf, cerebrospinal fluid
    bone          0.010   bone, skull
    scalp         0.465   scalp, skin
    eyes          0.5     eyes, eye, eyeballs
    blood         0.6     blood, blood vessels, vessels
    brain         0.33    brain (a homogeneous brain, as in sphere models)
    ============  ======  ================================================

A tissue key is a tag (an int, or a string of digits) or a name.  A name
selects every tissue whose name is the same, ignoring case, spaces, "_" and
"-", or names the same tissue of the table: on a head whose tissue 1 is
called "grey matter", ``gm``, ``gray`` and ``1`` all select it.
"""

from __future__ import annotations

import re
from typing import Mapping

import numpy as np

__all__ = ["BRAIN_TISSUES", "CONDUCTIVITY_RANGE", "DEFAULT_CONDUCTIVITY", "TISSUE_NAMES", "assign_conductivity",
           "brain_tags", "conductivity_tags", "conductivity_value", "describe", "folded_name", "matching_tags",
           "region_tags", "tag_key", "tissue_of", "tissue_tags"]

DEFAULT_CONDUCTIVITY = {
    "white matter": 0.126,
    "grey matter": 0.275,
    "csf": 1.654,
    "bone": 0.010,
    "scalp": 0.465,
    "eyes": 0.5,
    "blood": 0.6,
    "brain": 0.33,
}

# Names that select each tissue of the table, the canonical name first.
TISSUE_NAMES = {
    "white matter": ("white matter", "wm", "white"),
    "grey matter": ("grey matter", "gray matter", "gm", "grey", "gray"),
    "csf": ("csf", "cerebrospinal fluid"),
    "bone": ("bone", "skull"),
    "scalp": ("scalp", "skin"),
    "eyes": ("eyes", "eye", "eyeballs"),
    "blood": ("blood", "blood vessels", "vessels"),
    "brain": ("brain",),
}


def folded_name(name: str) -> str:
    """A tissue name without case and separators: "White_Matter" -> "whitematter"."""
    return re.sub(r"[\s_\-]+", "", str(name).lower())


_TISSUE_BY_NAME = {folded_name(n): tissue for tissue, names in TISSUE_NAMES.items() for n in names}


def tissue_of(name) -> str | None:
    """The tissue of the table that ``name`` selects, or None."""
    return None if name is None else _TISSUE_BY_NAME.get(folded_name(name))


def _known_names() -> str:
    return "; ".join(f"{t} ({', '.join(n[1:])})" if len(n) > 1 else t for t, n in TISSUE_NAMES.items())


def describe(tags, names) -> str:
    """Tags with their names, for messages: "1 'brain', 2 'csf', 3 (unnamed)"."""
    return ", ".join(f"{t} {names[t]!r}" if t in names else f"{t} (unnamed)" for t in tags)


def conductivity_tags(key, present, names) -> list:
    """The tags of the mesh that a conductivity key selects (``matching_tags``);
    a ValueError that says which names have a default for a key that selects
    none."""
    tags = matching_tags(key, present, names)
    if tags:
        return tags
    key = tag_key(key)
    if isinstance(key, int):
        raise ValueError(f"a conductivity is given for tag {key}, which no tetrahedron carries"
                         f" (tissues: {describe(present, names)})")
    tissue = tissue_of(key)
    if tissue is None:
        raise ValueError(f"unknown tissue name {key!r}: the mesh's tissues are {describe(present, names)}; "
                         f"names with a default conductivity: {_known_names()}")
    raise ValueError(f"no tissue of the mesh is called {key!r} or another name of {tissue!r}; "
                     f"its tissues are {describe(present, names)}")


def assign_conductivity(tags, names: Mapping, overrides=None, base: Mapping | None = None) -> dict:
    """Conductivity (S/m) of every tissue tag that occurs in ``tags``.

    names      tag -> tissue name, for the tags that have one
    overrides  a mapping or a sequence of (key, S/m) pairs; a key is a tag
               (int, or a string of digits) or a tissue name, which selects
               every tag whose name is that name or a synonym of the same
               tissue of ``DEFAULT_CONDUCTIVITY``
    base       conductivity tag -> S/m to start from; None starts from the
               defaults of the tissues whose names the table knows

    Raises ValueError for an unknown name, a tag or tissue the mesh does not
    have, a tag given twice, a value that is not finite and > 0, and for tags
    left without a conductivity.
    """
    present = sorted({int(t) for t in np.unique(np.asarray(tags))})
    names = {int(k): str(v) for k, v in dict(names or {}).items()}
    if base is None:
        out = {t: DEFAULT_CONDUCTIVITY[tissue_of(names[t])] for t in present
               if t in names and tissue_of(names[t]) is not None}
    else:
        out = {int(t): float(s) for t, s in dict(base).items() if int(t) in present}
    pairs = overrides.items() if isinstance(overrides, Mapping) else (overrides or ())
    given = {}
    for raw_key, value in pairs:
        tag_key(raw_key, "conductivity key")
        sigma = conductivity_value(f"conductivity of {raw_key!r}", value)
        for t in conductivity_tags(raw_key, present, names):
            if t in given:
                raise ValueError(f"the conductivity of tag {t} is given twice (as {given[t]!r} and as {raw_key!r})")
            given[t] = raw_key
            out[t] = sigma
    missing = [t for t in present if t not in out]
    if missing:
        raise ValueError(
            f"tissue tags {missing} have no conductivity ({describe(missing, names)}); give each one by tag "
            f"or by name (--sigma TAG=VALUE or NAME=VALUE on the command line); names with a default "
            f"conductivity: {_known_names()}")
    return out


# Conductivities a model may hold, S/m. Every head tissue lies well inside;
# beyond it the float32 stages of the solver (right-hand sides, the
# preconditioner) lose the small values or the contrast between tissues.
CONDUCTIVITY_RANGE = (1e-6, 1e4)


def conductivity_value(what: str, value) -> float:
    """A conductivity as a float, refused with a ValueError naming ``what``
    unless it is a real number in CONDUCTIVITY_RANGE."""
    if isinstance(value, (bool, complex, np.complexfloating, np.bool_)) or np.ndim(value) != 0:
        raise ValueError(f"{what} must be a real number, got {value!r}")
    try:
        sigma = float(value)
    except (TypeError, ValueError):
        raise ValueError(f"{what} is not a number: {value!r}") from None
    lo, hi = CONDUCTIVITY_RANGE
    if not lo <= sigma <= hi:
        raise ValueError(f"{what} = {value!r} S/m is outside the physical range [{lo:g}, {hi:g}] S/m")
    return sigma


# Tissues that make up the brain: the field a stimulation is about lies in
# their union (its largest |E|, its surface in pictures, focality, the
# cortical normal).
BRAIN_TISSUES = ("brain", "grey matter", "white matter")


def tag_key(key, what: str = "tissue"):
    """A tissue key as an int tag (an int, or a string of digits) or a str
    tissue name; a ValueError naming ``what`` for anything else."""
    if isinstance(key, (int, np.integer)) and not isinstance(key, (bool, np.bool_)):
        return int(key)
    if isinstance(key, str) and key.strip():
        return int(key) if re.fullmatch(r"\s*[+-]?\d+\s*", key) else key.strip()
    raise ValueError(f"{what} {key!r} is neither a tag (int) nor a tissue name (str)")


def matching_tags(key, present, names) -> list:
    """The tags among ``present`` that one key selects (possibly none): a tag
    selects itself; a name selects every tag whose name equals it, ignoring
    case and separators, or names the same tissue of the table ("gm" and
    "gray" select "grey matter", "skin" selects "scalp")."""
    key = tag_key(key)
    if isinstance(key, int):
        return [key] if key in present else []
    folded, tissue = folded_name(key), tissue_of(key)
    return [t for t in present if t in names and (
        folded_name(names[t]) == folded or (tissue is not None and tissue_of(names[t]) == tissue))]


def tissue_tags(head, keys) -> list:
    """The sorted tags of a head model's tissues that ``keys`` select: one key
    or a sequence of them, each a tag (int, or digits) or a tissue name
    (``matching_tags``).  ValueError for a key that selects no tissue of the
    head."""
    present = sorted(int(t) for t in np.unique(head.tags))
    out = set()
    for key in [keys] if np.ndim(keys) == 0 else list(keys):
        tags = matching_tags(key, present, head.names)
        if not tags:
            raise ValueError(f"no tissue {key!r} in the head model (its tissues: {describe(present, head.names)})")
        out.update(tags)
    return sorted(out)


def brain_tags(head) -> list:
    """The tags of the brain: every tissue named brain, grey or white matter
    (or a synonym), or, where none is, the smallest tag (the innermost shell
    of a sphere model)."""
    present = [int(t) for t in np.unique(head.tags)]
    brain = [t for t in present if tissue_of(head.names.get(t)) in BRAIN_TISSUES]
    return brain or present[:1]


def region_tags(head, tissue=None) -> list:
    """The tags of ``tissue`` (``tissue_tags``), or of the brain (``brain_tags``) for None."""
    return brain_tags(head) if tissue is None else tissue_tags(head, tissue)
