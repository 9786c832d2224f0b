"""Units of length, and the physical constant of the coil field."""

__all__ = ["MM_PER_UNIT", "MU0_4PI", "mm_per_unit"]

# Millimetres per unit of length; head models hold their nodes in millimetres.
MM_PER_UNIT = {"mm": 1.0, "cm": 10.0, "m": 1000.0}
# mu0 / (4 pi) in T m / A, the factor of the dipole sum for dA/dt.
MU0_4PI = 1e-7


def mm_per_unit(units: str, what: str = "units") -> float:
    """Millimetres per ``units`` ("mm", "cm" or "m"); a ValueError naming ``what`` for any other unit."""
    if units not in MM_PER_UNIT:
        raise ValueError(f"{what} must be one of {sorted(MM_PER_UNIT)}, got {units!r}")
    return MM_PER_UNIT[units]
