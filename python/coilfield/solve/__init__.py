"""Everything that runs on the device through the native module: device
arrays, the prepared mesh, grounding, the multigrid hierarchy, the CG and
Cholesky solvers and the choice between them, field recovery, coil placement
on the scalp, and ``Simulation``, which runs placements in blocks."""
