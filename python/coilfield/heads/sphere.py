"""Concentric-sphere head model meshed with gmsh.

Nested spheres are fragmented with the OpenCASCADE kernel so that adjacent
shells share their interface surface, which gives a conforming tetrahedral
mesh.  Tag 1 is the innermost ball, tags increase outward.  Meshing runs
single-threaded with the classic Delaunay algorithm, so the result depends
only on the arguments.
"""

from __future__ import annotations

import numpy as np

from ..io.msh import compact_mesh, gmsh_model
from ..model.geometry import tet_volumes
from ..model.head import HeadModel

__all__ = ["HeadModel", "concentric_spheres"]

DEFAULT_RADII_MM = (70.0, 75.0, 80.0, 85.0)
# Roughly brain, cerebrospinal fluid, skull and scalp.
DEFAULT_CONDUCTIVITIES = (0.33, 1.654, 0.01, 0.465)
DEFAULT_NAMES = ("brain", "csf", "skull", "scalp")


def concentric_spheres(
    radii_mm=DEFAULT_RADII_MM,
    conductivities=DEFAULT_CONDUCTIVITIES,
    mesh_size_mm: float = 12.0,
    center_mm=(0.0, 0.0, 0.0),
    names=None,
) -> HeadModel:
    """Mesh nested spheres of the given radii (mm, strictly increasing).

    conductivities  one value (S/m) per shell, innermost first
    mesh_size_mm    target edge length; the default gives ~1.7e4 tetrahedra
                    in a couple of seconds, halve it to refine (about 8x more)
    center_mm       common centre of the spheres
    names           optional tissue names, one per shell

    Returns a HeadModel with nodes in mm, tags 1..len(radii) from the inside
    out, and ``skin`` the triangles of the outermost sphere, oriented with
    normals pointing away from the centre.
    """
    radii = np.asarray(radii_mm, dtype=np.float64)
    if radii.ndim != 1 or radii.size == 0:
        raise ValueError(f"radii_mm must be a non-empty sequence, got {radii_mm!r}")
    if not np.all(np.isfinite(radii)) or np.any(radii <= 0):
        raise ValueError(f"radii_mm must be finite and > 0, got {radii_mm!r}")
    if np.any(np.diff(radii) <= 0):
        raise ValueError(f"radii_mm must be strictly increasing, got {radii_mm!r}")
    sig = np.asarray(conductivities, dtype=np.float64)
    if sig.shape != radii.shape:
        raise ValueError(
            f"conductivities needs one value per shell ({radii.size}), got {conductivities!r}"
        )
    if not np.all(np.isfinite(sig)) or np.any(sig <= 0):
        raise ValueError(f"conductivities must be finite and > 0, got {conductivities!r}")
    h = float(mesh_size_mm)
    if not np.isfinite(h) or h <= 0:
        raise ValueError(f"mesh_size_mm must be finite and > 0, got {mesh_size_mm!r}")
    if radii[-1] / h > 200:
        raise ValueError(
            f"mesh_size_mm={h} is too fine for radius {radii[-1]} mm (over 200 elements per radius)"
        )
    c = np.asarray(center_mm, dtype=np.float64)
    if c.shape != (3,) or not np.all(np.isfinite(c)):
        raise ValueError(f"center_mm must be a finite 3-vector, got {center_mm!r}")
    if names is None:
        names = DEFAULT_NAMES if radii.size == len(DEFAULT_NAMES) else tuple(
            f"shell{i + 1}" for i in range(radii.size)
        )
    names = tuple(str(n) for n in names)
    if len(names) != radii.size:
        raise ValueError(f"names needs one entry per shell ({radii.size}), got {len(names)}")

    options = {
        "General.Verbosity": 1,
        "General.NumThreads": 1,
        "Mesh.Algorithm": 6,                  # Frontal-Delaunay surfaces
        "Mesh.Algorithm3D": 1,                # Delaunay volumes
        "Mesh.MeshSizeMin": 0.0,
        "Mesh.MeshSizeMax": h,
        "Mesh.MeshSizeFromCurvature": 0,
        "Mesh.MeshSizeExtendFromBoundary": 1,
        "Mesh.ElementOrder": 1,
        "Mesh.Optimize": 1,
    }
    with gmsh_model("coilfield_concentric_spheres", options) as gmsh:
        occ = gmsh.model.occ
        balls = [(3, occ.addSphere(*c, float(r))) for r in radii]
        occ.fragment(balls[-1:], balls[:-1])
        occ.synchronize()

        # After fragmenting, each volume is one shell; identify it by the
        # outer radius read off its bounding box.
        volumes = gmsh.model.getEntities(3)
        if len(volumes) != radii.size:
            raise RuntimeError(f"gmsh produced {len(volumes)} volumes for {radii.size} spheres")
        shell_of = {}
        for dim, tag in volumes:
            xmin, _, _, xmax, _, _ = gmsh.model.getBoundingBox(dim, tag)
            outer = 0.5 * (xmax - xmin)
            shell_of[tag] = int(np.argmin(np.abs(radii - outer)))
        if sorted(shell_of.values()) != list(range(radii.size)):
            raise RuntimeError("could not match gmsh volumes to shells")
        outer_volume = next(t for t, s in shell_of.items() if s == radii.size - 1)
        skin_surfaces = []
        for dim, tag in gmsh.model.getBoundary([(3, outer_volume)], oriented=False):
            xmin, _, _, xmax, _, _ = gmsh.model.getBoundingBox(dim, tag)
            if abs(0.5 * (xmax - xmin) - radii[-1]) < 0.25 * (radii[-1] - (radii[-2] if radii.size > 1 else 0.0)):
                skin_surfaces.append(abs(tag))
        if not skin_surfaces:
            raise RuntimeError("could not find the outer sphere surface")
        for vtag, shell in shell_of.items():
            gmsh.model.addPhysicalGroup(3, [vtag], shell + 1, name=names[shell])
        skin_tag = radii.size + 1000
        gmsh.model.addPhysicalGroup(2, skin_surfaces, skin_tag, name="skin")

        # Point sizes follow the target size; curvature is resolved by h alone.
        gmsh.model.mesh.setSize(gmsh.model.getEntities(0), h)
        try:
            gmsh.model.mesh.generate(3)
        except Exception as exc:  # gmsh raises a bare Exception with its log line
            thinnest = float(np.diff(radii, prepend=0.0).min())  # the innermost ball counts as a shell
            raise ValueError(
                f"gmsh could not mesh the spheres with mesh_size_mm={h:g} (the thinnest shell is "
                f"{thinnest:g} mm thick); use a smaller mesh size ({exc})"
            ) from None

        node_tags, coords, _ = gmsh.model.mesh.getNodes()

        tets, tags = [], []
        for vtag, shell in sorted(shell_of.items(), key=lambda kv: kv[1]):
            _, conn = gmsh.model.mesh.getElementsByType(4, vtag)
            conn = np.asarray(conn, dtype=np.int64).reshape(-1, 4)
            tets.append(conn)
            tags.append(np.full(len(conn), shell + 1, dtype=np.int32))
        skin = []
        for stag in skin_surfaces:
            _, conn = gmsh.model.mesh.getElementsByType(2, stag)
            skin.append(np.asarray(conn, dtype=np.int64).reshape(-1, 3))

    tets = np.concatenate(tets)
    skin = np.concatenate(skin)
    tags = np.concatenate(tags)

    nodes, (tets, skin) = compact_mesh(node_tags, coords, [tets, skin])

    # orient skin triangles outward
    p0, p1, p2 = (nodes[skin[:, i]] for i in range(3))
    n = np.cross(p1 - p0, p2 - p0)
    inward = np.einsum("ij,ij->i", n, (p0 + p1 + p2) / 3.0 - c) < 0
    skin[inward] = skin[inward][:, [0, 2, 1]]

    if np.any(np.abs(tet_volumes(nodes, tets)) == 0):
        raise RuntimeError("gmsh produced a degenerate tetrahedron")

    return HeadModel(
        nodes=nodes,
        tets=tets.astype(np.int32),
        tags=tags,
        conductivity={i + 1: float(s) for i, s in enumerate(sig)},
        skin=skin.astype(np.int32),
        center=c,
        names={i + 1: names[i] for i in range(radii.size)},
    )
