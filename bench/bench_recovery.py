"""Field recovery on the host backend, on a jittered two-tissue box mesh of
about a million tetrahedra: the set-up steps (slots per node and tissue, SPR
weights, HPR patches and weights) and the per-block evaluation (SPR gather,
HPR gradient, barycentre sampling) for blocks of 1 and 8 placements.

With --emulated it also times the HPR weight kernel under warp emulation
(host schedules off) on the first slots, to show what the host schedule saves.
"""

import argparse

import numpy as np

from coilfield import _solver_ext as ext
from coilfield.heads.boxes import box_mesh
from coilfield.solve.prepared_mesh import prepare_mesh
from coilfield.solve.recovery import DEFAULT_MIN_NODES, Recovery, build_slots

from timing import best_of, record


def main():
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("--cells", type=int, default=55, help="cubes per edge (6 tetrahedra per cube)")
    parser.add_argument("--min-nodes", type=int, default=DEFAULT_MIN_NODES, help="HPR patch growth threshold")
    parser.add_argument("--repeats", type=int, default=3)
    parser.add_argument("--emulated", type=int, default=0, metavar="SLOTS",
                        help="also time the emulated HPR kernel on this many slots")
    args = parser.parse_args()

    rng = np.random.default_rng(0)
    n = args.cells
    nodes, tets, tags = box_mesh((n, n, n), 1.0, tag_fn=lambda c: np.where(c[:, 0] < n / 2, 1, 2))
    nodes = nodes + rng.uniform(-0.2, 0.2, nodes.shape)
    mesh = prepare_mesh(nodes, tets, np.where(tags == 1, 0.33, 0.01))
    tags = tags[mesh.tet_order]
    print(f"box of {n}^3 cells: {mesh.n_nodes:,} nodes, {mesh.n_tets:,} tetrahedra, two tissues")

    slots, t_slots = best_of(lambda: build_slots(mesh.tets, tags, mesh))
    rec = Recovery(mesh, tags, (), args.min_nodes)
    _, t_spr = best_of(lambda: rec.spr_fallbacks)  # the operators are built on first use
    _, t_hpr = best_of(lambda: rec.hpr_status_counts)
    pptr, pidx = rec.hpr_patches
    print(f"set-up ({slots.n_slots:,} slots, {len(pidx):,} HPR patch entries, min_nodes {args.min_nodes})")
    print(f"  slots, slot-to-corner CSR, first rings : {t_slots:7.2f} s")
    print(f"  SPR boundary flags and weights         : {t_spr:7.2f} s  ({rec.spr_fallbacks:,} fallbacks)")
    print(f"  HPR patches and weights                : {t_hpr:7.2f} s  "
          f"(status counts {rec.hpr_status_counts.tolist()})")
    setup = {"slots, slot-to-corner CSR, first rings": {"s": t_slots},
             "SPR boundary flags and weights": {"s": t_spr, "spr_fallbacks": rec.spr_fallbacks},
             "HPR patches and weights": {"s": t_hpr, "hpr_status_counts": rec.hpr_status_counts}}
    tables = {"set-up": setup}

    if args.emulated:
        from coilfield import _simt_testing

        s = min(args.emulated, slots.n_slots)
        sub_ptr = np.ascontiguousarray(pptr[: s + 1])
        sub_idx = np.ascontiguousarray(pidx[: sub_ptr[-1]])
        w = np.empty((sub_ptr[-1], 3), np.float32)
        st = np.empty(s, np.int32)
        nodes_m = np.ascontiguousarray(mesh.nodes_mm * 1e-3)
        def hpr():
            return ext.hpr_weights(nodes_m, sub_ptr, sub_idx, slots.slot_node[:s].copy(), w, st, 0)

        _, t_sched = best_of(hpr, 1)
        _simt_testing.set_host_schedules(False)
        try:
            _, t_emul = best_of(hpr, 1)
        finally:
            _simt_testing.set_host_schedules(True)
        print(f"  HPR weights on {s:,} slots: host schedule {t_sched:.3f} s, emulated kernel {t_emul:.3f} s "
              f"({t_emul / t_sched:.0f}x)")
        tables["HPR weights, emulated"] = {"slots": s, "host_schedule_s": t_sched, "emulated_kernel_s": t_emul,
                                           "emulated_over_scheduled": t_emul / t_sched}

    print("evaluation per block (ms per call, and per placement)")
    evaluation = tables["evaluation per block"] = {}
    for k in (1, 8):
        v = rng.normal(0.0, 1e-3, (mesh.n_nodes, k))
        dadt = [rng.normal(0.0, 1.0, (mesh.n_nodes, 3)).astype(np.float32) for _ in range(k)]
        e_elm = [rng.normal(0.0, 1.0, (mesh.n_tets, 3)).astype(np.float32) for _ in range(k)]
        _, t_spr = best_of(lambda: rec.spr(e_elm), args.repeats)
        _, t_hpr = best_of(lambda: rec.hpr(v, dadt), args.repeats)
        print(f"  k = {k}: SPR (gather + barycentres) {t_spr * 1e3:8.1f} ms ({t_spr * 1e3 / k:6.1f} per placement),"
              f" HPR (gradient + barycentres) {t_hpr * 1e3:8.1f} ms ({t_hpr * 1e3 / k:6.1f} per placement)")
        evaluation[f"k = {k}"] = {"spr_ms": t_spr * 1e3, "spr_ms_per_placement": t_spr * 1e3 / k,
                                  "hpr_ms": t_hpr * 1e3, "hpr_ms_per_placement": t_hpr * 1e3 / k}
    record("bench_recovery", tables, {"box_cells": n, "nodes": mesh.n_nodes, "tetrahedra": mesh.n_tets,
                                      "slots": slots.n_slots, "hpr_patch_entries": len(pidx),
                                      "min_nodes": args.min_nodes, "repeats": args.repeats})


if __name__ == "__main__":
    main()
