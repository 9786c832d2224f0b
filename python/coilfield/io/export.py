"""Stored placements of a results store as gmsh ``.msh`` files, after the run
(``coilfield export`` on the command line).  Each file holds the stored tetrahedra (those of the tissues the run kept)
with the input mesh's node and element numbers, and one view per stored
quantity, named as the run names them ("|E| (HPR recovered)", ...).
"""

from __future__ import annotations

import os

import numpy as np

from ..model.head import HeadModel
from .results import FIELD_NAMES, PLACEMENT_FILE, msh_selection, view_names
from .store import StoredResults, read_results

__all__ = ["export_msh", "stored_head"]


def stored_head(stored: StoredResults) -> HeadModel:
    """The part of the run's head model that the store holds fields on: its
    stored tetrahedra and their nodes, with the file's numbers."""
    head, elements, nodes = stored.head, stored.elements, stored.nodes
    tags = head.tags[elements]
    present = set(np.unique(tags).tolist())
    return HeadModel(nodes=head.nodes[nodes], tets=np.searchsorted(nodes, head.tets[elements]), tags=tags,
                     conductivity={t: s for t, s in head.conductivity.items() if t in present},
                     names={t: n for t, n in head.names.items() if t in present},
                     node_tags=head.node_tags[nodes], element_tags=head.element_tags[elements])


def export_msh(results, placements="all", out_dir=None, binary: bool = True, overwrite: bool = False) -> list:
    """Write stored placements as ``placement_NNNN.msh`` files; returns their paths.

    results     a run's output directory, its results.h5, or a ``StoredResults``
    placements  "all", placement numbers ("0,5,17" or a sequence of ints)
    out_dir     where to write (default: the store's directory)
    overwrite   replace files of the same names, which are refused otherwise
    """
    stored = results if isinstance(results, StoredResults) else read_results(results)
    chosen = msh_selection(placements)
    chosen = range(len(stored)) if chosen is None else sorted(chosen)
    if not chosen:
        raise ValueError("no placement to export")
    beyond = [p for p in chosen if p >= len(stored)]
    if beyond:
        raise ValueError(f"placement {beyond[0]} is not in {stored.path}, which holds {len(stored)} "
                         f"placement{'' if len(stored) == 1 else 's'} (0 to {len(stored) - 1})")
    out_dir = os.path.dirname(stored.path) if out_dir is None else os.fspath(out_dir)
    if not os.path.isdir(out_dir):
        raise ValueError(f"{out_dir}: no such directory")
    paths = [os.path.join(out_dir, PLACEMENT_FILE.format(p)) for p in chosen]
    existing = [p for p in paths if os.path.exists(p)]
    if existing and not overwrite:
        raise ValueError(f"{existing[0]} exists; choose another directory or allow overwriting")

    from .msh import write_msh

    head = stored_head(stored)
    views = view_names({v: k for k, v in FIELD_NAMES.items()}[stored.field])
    for p, path in zip(chosen, paths):
        data = {views[name]: stored.read(name, p) for name in stored.fields}
        potential = views["potential"]
        write_msh(path, head, element_data={k: v for k, v in data.items() if k != potential},
                  node_data={k: v for k, v in data.items() if k == potential}, binary=binary)
    return paths
