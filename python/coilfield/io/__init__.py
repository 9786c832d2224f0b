"""Files: gmsh .msh meshes, positions and montages, the results store
(HDF5), the outputs of a run, export and provenance."""
