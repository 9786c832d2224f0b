"""The closed-form field of a spherically symmetric conductor as the
reference of a computed field: a sphere model's field is checked against it
(``sphere_field_error``)."""

from __future__ import annotations

import math
from dataclasses import dataclass

import numpy as np

from ..model.coils import Coil
from ..model.head import HeadModel
from ..model.units import MU0_4PI
from .analytic import sphere_efield

__all__ = ["SphereReference", "sphere_field_error", "sphere_reference"]



@dataclass(frozen=True, eq=False)
class SphereReference:
    """The closed-form field of one placed coil in a spherically symmetric
    conductor, at the centroids of the tetrahedra of one tissue, against
    which any number of fields of that placement are measured (``error``).

    tets     (k,) indices of the tetrahedra, in the head's element order
    e_ref    (k, 3) float64, the closed-form E at their centroids, V/m
    volumes  (k,) their volumes, mm^3
    n_tets   number of tetrahedra of the head model
    """

    tets: np.ndarray
    e_ref: np.ndarray
    volumes: np.ndarray
    n_tets: int

    def error(self, e) -> float:
        """Volume-weighted relative L2 error of E (n_tet, 3), in the head's
        element order, against the reference (see ``sphere_field_error``)."""
        e = np.asarray(e)
        if e.shape != (self.n_tets, 3):
            raise ValueError(f"e must have shape ({self.n_tets}, 3), got {e.shape}")
        diff = e[self.tets].astype(np.float64) - self.e_ref
        w = self.volumes
        return float(math.sqrt(np.dot(w, np.einsum("ij,ij->i", diff, diff))
                               / np.dot(w, np.einsum("ij,ij->i", self.e_ref, self.e_ref))))


def sphere_reference(head: HeadModel, coil: Coil, didt: float, tag: int | None = None) -> SphereReference:
    """The closed-form field of ``coil`` (placed, metres) in a spherically
    symmetric conductor centred at ``head.center``, at the centroids of the
    tetrahedra with tissue ``tag`` (default the smallest tag, the innermost
    shell of a concentric-sphere model).  Raises ValueError if the model has
    no centre or no tetrahedron carries the tag."""
    _check_center(head)
    if tag is None:
        tag = int(head.tags.min())
    sel = np.nonzero(head.tags == tag)[0]
    if sel.size == 0:
        raise ValueError(f"no tetrahedra carry tag {tag}")
    centroids_m = head.nodes[head.tets[sel]].mean(axis=1) * 1e-3
    e_ref = sphere_efield(centroids_m, coil.positions, coil.moments, didt, head.center * 1e-3, MU0_4PI)
    return SphereReference(tets=sel, e_ref=e_ref, volumes=head.volumes()[sel], n_tets=head.tets.shape[0])


def sphere_field_error(head: HeadModel, coil: Coil, e, didt: float, tag: int | None = None) -> float:
    """Volume-weighted relative L2 error of E against the closed-form field of a
    spherically symmetric conductor centred at ``head.center``:

        sqrt(sum_t V_t |E_t - E_ref(x_t)|^2 / sum_t V_t |E_ref(x_t)|^2)

    over the tetrahedra t with tissue ``tag`` (default the smallest tag, the
    innermost shell of a concentric-sphere model), x_t their centroids.
    ``coil`` is the placed coil in metres, ``e`` (n_tet, 3) in the head's
    element order.  Raises ValueError if the model has no centre.  Several
    fields of one placement share one ``sphere_reference``.
    """
    _check_center(head)
    e = np.asarray(e)
    if e.shape != (head.tets.shape[0], 3):
        raise ValueError(f"e must have shape ({head.tets.shape[0]}, 3), got {e.shape}")
    return sphere_reference(head, coil, didt, tag).error(e)


def _check_center(head: HeadModel) -> None:
    if head.center is None:
        raise ValueError("the head model has no center; the analytic sphere field needs one")
