"""The views of a .msh file as gmsh itself reads them, shared by the tests."""

import numpy as np


def msh_views(path) -> dict:
    """{view name: (data type, element or node numbers, values (k, components))}."""
    import gmsh

    gmsh.initialize(readConfigFiles=False, interruptible=False)
    try:
        gmsh.option.setNumber("General.Terminal", 0)
        gmsh.open(str(path))
        out = {}
        for v in gmsh.view.getTags():
            name = gmsh.option.getString(f"View[{gmsh.view.getIndex(v)}].Name")
            kind, numbers, data, _, comps = gmsh.view.getHomogeneousModelData(v, 0)
            out[name] = (kind, numbers.astype(np.int64), data.reshape(-1, comps))
        return out
    finally:
        gmsh.finalize()


# The side of the cubes of two_boxes, mm: together they are a head's size.
BOX_SIDE = 30.0


def two_boxes(groups):
    """In the open gmsh session: two BOX_SIDE cubes side by side along x as
    conforming volumes, the one at x < BOX_SIDE in physical group groups[0]
    and the other in groups[1], each a (tag, name) pair.  Returns the
    volumes' tags."""
    import gmsh

    occ = gmsh.model.occ
    a = BOX_SIDE
    occ.fragment([(3, occ.addBox(0, 0, 0, a, a, a))], [(3, occ.addBox(a, 0, 0, a, a, a))])
    occ.synchronize()
    volumes = sorted((v for _, v in gmsh.model.getEntities(3)), key=lambda v: occ.getCenterOfMass(3, v)[0])
    for v, (tag, name) in zip(volumes, groups):
        gmsh.model.addPhysicalGroup(3, [v], tag, name=name)
    return volumes
