"""What checking a head model costs against reading it: the concentric-sphere
model at a mesh size (2.3 mm: about a million tetrahedra) written as a binary
.msh file, then read (``read_msh``, which runs every check), and each check
on its own: the topology (faces, boundary edges, node links), the parts
(connected components; an overlap test only with several parts) and the
whole ``check_mesh``.
"""

import argparse
import os
import tempfile

from coilfield.io.msh import read_msh, write_msh
from coilfield.model.checks import check_mesh
from coilfield.model.topology import check_parts_apart, check_topology

from timing import best_of, record, sphere


def main():
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("--mesh-size", type=float, default=2.3, help="target edge length, mm")
    parser.add_argument("--cache", help="folder to keep the meshed sphere in")
    parser.add_argument("--repeats", type=int, default=3)
    args = parser.parse_args()

    head = sphere(args.mesh_size, args.cache)
    print(f"sphere {args.mesh_size:g} mm: {len(head.nodes):,} nodes, {len(head.tets):,} tetrahedra")
    with tempfile.TemporaryDirectory() as tmp:
        path = os.path.join(tmp, "sphere.msh")
        write_msh(path, head, binary=True)
        read, t_read = best_of(lambda: read_msh(path), args.repeats)
    _, t_topology = best_of(lambda: check_topology(read.nodes, read.tets), args.repeats)
    _, t_parts = best_of(lambda: check_parts_apart(read.nodes, read.tets), args.repeats)
    _, t_all = best_of(lambda: check_mesh(read.nodes, read.tets), args.repeats)
    print(f"  read_msh, checks included   {t_read:7.2f} s")
    rows = {"read_msh, checks included": {"s": t_read}}
    for name, t in (("check_topology", t_topology), ("check_parts_apart", t_parts), ("check_mesh (all)", t_all)):
        print(f"  {name:<27} {t:7.2f} s   {t / (t_read - t_all):5.2f} x reading without checks")
        rows[name] = {"s": t, "over_reading_without_checks": t / (t_read - t_all)}
    record("bench_mesh_checks", {f"best of {args.repeats}": rows},
           {"mesh_size_mm": args.mesh_size, "nodes": len(head.nodes), "tetrahedra": len(head.tets)})


if __name__ == "__main__":
    main()
