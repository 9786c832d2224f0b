"""The model of a head: its tissues (names, conductivities and the one resolver
of tissue keys), the head model, the geometry of its mesh, the checks a mesh
must pass, and coils."""
