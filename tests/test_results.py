"""The streaming result writer: the results store read back bit for bit,
per-placement .msh files reopened through gmsh on the original element
numbers, |E| statistics, and the per-tissue summary against direct NumPy
references."""

import csv
import json

import numpy as np
import pytest

gmsh = pytest.importorskip("gmsh")

from coilfield.io.msh import read_msh  # noqa: E402
from coilfield.io.results import ResultWriter, weighted_percentiles  # noqa: E402
from coilfield.io.store import read_results  # noqa: E402

from msh_views import msh_views, two_boxes  # noqa: E402

THRESHOLD = 1.0


@pytest.fixture(scope="module")
def head(tmp_path_factory):
    """Two tissues meshed by gmsh, sparsely renumbered, read back from binary .msh."""
    path = tmp_path_factory.mktemp("head") / "boxes.msh"
    gmsh.initialize(readConfigFiles=False, interruptible=False)
    try:
        gmsh.option.setNumber("General.Terminal", 0)
        two_boxes(((1, "grey matter"), (4, "scalp")))
        gmsh.option.setNumber("Mesh.MeshSizeMax", 12.0)
        gmsh.model.mesh.generate(3)
        elements = np.concatenate(gmsh.model.mesh.getElements()[1])
        gmsh.model.mesh.renumberElements(elements, 100 + 7 * np.arange(len(elements)))
        gmsh.option.setNumber("Mesh.Binary", 1)
        gmsh.write(str(path))
    finally:
        gmsh.finalize()
    return read_msh(path)


def fields(head, k):
    rng = np.random.default_rng(k)
    e = rng.standard_normal((len(head.tets), 3)).astype(np.float32)
    return e, np.linalg.norm(e.astype(np.float64), axis=1).astype(np.float32), rng.standard_normal(len(head.nodes))


def run(head, out, n=3, potential=True, **kwargs):
    runs = [fields(head, k) for k in range(n)]
    kwargs.setdefault("fields", ("magn", "E", "potential") if potential else ("magn",))
    with ResultWriter(out, head, threshold=THRESHOLD, **kwargs) as w:
        for k, (e, magn, v) in enumerate(runs):
            w.write(e, magn, iterations=10 + k, rel_residual=1e-9, seconds=0.5, converged=True,
                    potential=v if potential else None, extra={"center_mm": np.array([k, 0.0, 90.0])})
    return runs


def test_placement_files_carry_views_on_the_original_elements(tmp_path, head):
    runs = run(head, tmp_path, msh="all")
    assert not gmsh.isInitialized()
    assert sorted(p.name for p in tmp_path.iterdir()) == [
        "placement_0000.msh", "placement_0001.msh", "placement_0002.msh",
        "results.h5", "statistics.msh", "summary.csv", "summary.json"]
    for k, (e, magn, v) in enumerate(runs):
        views = msh_views(tmp_path / f"placement_{k:04d}.msh")
        assert set(views) == {"E (element field)", "|E| (element field)", "potential"}
        for name, expect, numbers in (("E (element field)", e, head.element_tags),
                                      ("|E| (element field)", magn[:, None], head.element_tags),
                                      ("potential", v[:, None], head.node_tags)):
            kind, got_numbers, data = views[name]
            assert kind == ("NodeData" if name == "potential" else "ElementData")
            np.testing.assert_array_equal(got_numbers, numbers)
            np.testing.assert_array_equal(data, expect)
    # the statistics over the three placements
    magn = np.array([r[1] for r in runs], dtype=np.float64)
    views = msh_views(tmp_path / "statistics.msh")
    mean, std = views["mean |E| (element field)"], views["std |E| (element field)"]
    np.testing.assert_array_equal(mean[1], head.element_tags)
    np.testing.assert_allclose(mean[2][:, 0], magn.mean(axis=0), rtol=1e-14)
    np.testing.assert_allclose(std[2][:, 0], magn.std(axis=0), rtol=1e-6, atol=1e-12)
    # each file is the input mesh
    back = read_msh(tmp_path / "placement_0001.msh")
    np.testing.assert_array_equal(back.element_tags, head.element_tags)
    np.testing.assert_array_equal(back.tets, head.tets)


def test_summary_per_placement_and_tissue(tmp_path, head):
    runs = run(head, tmp_path, potential=False)
    doc = json.loads((tmp_path / "summary.json").read_text())
    assert doc["complete"] is True and doc["threshold"] == THRESHOLD
    assert doc["mesh"]["tissues"] == {"1": "grey matter", "4": "scalp"}
    rows = list(csv.DictReader((tmp_path / "summary.csv").open()))
    assert len(rows) == 3 * 2
    vols = head.volumes()
    for k, (_, magn, _) in enumerate(runs):
        placement = doc["placements"][k]
        assert placement["iterations"] == 10 + k and placement["center_mm"] == [k, 0.0, 90.0]
        for tissue, row in zip(placement["tissues"], rows[2 * k: 2 * k + 2]):
            sel = head.tags == tissue["tissue_tag"]
            values, weights = magn[sel].astype(np.float64), vols[sel]
            # float32 figures are written with the digits float32 holds
            assert np.float32(tissue["max_magn"]) == values.max() and len(row["max_magn"]) <= 10
            # reference percentile: walk the values in ascending order until the volume share reaches q
            order = np.argsort(values)
            share = np.cumsum(weights[order]) / weights.sum()
            for key, q in (("p99_magn", 0.99), ("p999_magn", 0.999)):
                first = next(i for i, s in enumerate(share) if s >= q * (1 - 1e-15))
                assert np.float32(tissue[key]) == values[order][first]
            np.testing.assert_allclose(tissue["volume_above_mm3"], weights[values > THRESHOLD].sum(), rtol=1e-12)
            assert int(row["placement"]) == k and int(row["tissue_tag"]) == tissue["tissue_tag"]
            assert float(row["p99_magn"]) == tissue["p99_magn"]
            assert row["msh_file"] == "" and row["converged"] == "True"


def test_weighted_percentiles_small_cases():
    # equal weights: the q-quantile's lower neighbour; a heavy element dominates
    np.testing.assert_array_equal(weighted_percentiles([3.0, 1.0, 2.0, 4.0], np.ones(4), (0.5, 0.75, 1.0)),
                                  [2.0, 3.0, 4.0])
    assert weighted_percentiles([5.0, 1.0], [1.0, 99.0], (0.99,))[0] == 1.0
    assert weighted_percentiles([5.0, 1.0], [2.0, 98.0], (0.99,))[0] == 5.0


@pytest.mark.parametrize("case", ["continuous", "ties", "light top", "low q"])
def test_weighted_percentiles_match_a_full_sort(case):
    # Large enough that only the top values are sorted; with a top of little
    # weight, or a low q, the sorted part must grow to hold the answer.
    rng = np.random.default_rng(len(case))
    values = rng.gamma(2.0, size=40_000)
    weights = rng.uniform(0.1, 10.0, size=values.size)
    qs = (0.99, 0.999)
    if case == "ties":
        values = np.round(values, 1)
    elif case == "light top":
        weights[values > np.quantile(values, 0.9)] *= 1e-4
    elif case == "low q":
        qs = (0.5, 0.99)
    order = np.argsort(values, kind="stable")
    share = np.cumsum(weights[order])
    expected = [values[order][np.searchsorted(share, q * share[-1])] for q in qs]
    np.testing.assert_array_equal(weighted_percentiles(values, weights, qs), expected)


def test_refuses_to_overwrite_earlier_results(tmp_path, head):
    run(head, tmp_path, n=3, potential=False)
    with pytest.raises(ValueError, match="already holds results"):
        ResultWriter(tmp_path, head)
    assert not gmsh.isInitialized()
    run(head, tmp_path, n=3, potential=False, msh="all", overwrite=True)
    run(head, tmp_path, n=1, potential=False, overwrite=True)
    assert not list(tmp_path.glob("placement_*"))
    assert len(read_results(tmp_path)) == 1


def test_a_stopped_run_keeps_what_it_finished(tmp_path, head):
    e, magn, _ = fields(head, 0)
    with pytest.raises(RuntimeError, match="solver failed"):
        with ResultWriter(tmp_path, head, msh="all") as w:
            w.write(e, magn, iterations=3, rel_residual=float("nan"), seconds=1.0, converged=False)
            raise RuntimeError("solver failed")
    assert not gmsh.isInitialized()
    doc = json.loads((tmp_path / "summary.json").read_text())
    assert doc["complete"] is False and len(doc["placements"]) == 1
    assert doc["placements"][0]["rel_residual"] is None             # NaN as JSON null
    assert doc["statistics"] == {"file": "statistics.msh", "placements": 1}
    assert sorted(p.name for p in tmp_path.iterdir()) == [
        "placement_0000.msh", "results.h5", "statistics.msh", "summary.csv", "summary.json"]
    stored = read_results(tmp_path)
    assert not stored.complete and len(stored) == 1
    np.testing.assert_array_equal(stored.read("magn", 0), magn)


@pytest.mark.parametrize("change, match", [
    (lambda e, m, v: dict(e=e[:-1]), "e must have shape"),
    (lambda e, m, v: dict(magn=m[:, None]), "magn"),
    (lambda e, m, v: dict(potential=v[:-1]), "node data 'potential'"),
    (lambda e, m, v: dict(potential=None), "give each placement's potential"),
    (lambda e, m, v: dict(extra={"other": 1}), "extra must have the keys \\['a'\\]"),
])
def test_write_rejects_bad_input(tmp_path, head, change, match):
    e, magn, v = fields(head, 0)
    with ResultWriter(tmp_path, head, fields=("magn", "potential"), msh=[0, 1]) as w:
        w.write(e, magn, iterations=1, rel_residual=0.0, seconds=0.0, potential=v, extra={"a": 1})
        args = dict(e=e, magn=magn, potential=v, extra={"a": 2}) | change(e, magn, v)
        with pytest.raises(ValueError, match=match):
            w.write(iterations=1, rel_residual=0.0, seconds=0.0, **args)
        assert w.count == 1
    assert sorted(p.name for p in tmp_path.glob("*.msh")) == ["placement_0000.msh", "statistics.msh"]
    assert len(read_results(tmp_path)) == 1


def test_writes_the_blocks_of_a_simulation(tmp_path, head):
    pytest.importorskip("coilfield._solver_ext")
    from coilfield.model.coils import figure8_coil
    from coilfield.solve.placement import Scalp
    from coilfield.solve.simulation import Simulation

    top = head.nodes[:, 2].max()
    centers = [(x, 10.0, top) for x in (10.0, 20.0, 30.0)]
    coils = Scalp(head).place(centers, angles_deg=0.0, distance=10.0).coils(figure8_coil())
    result = Simulation(head, recovery="none").run(coils, block_size=2)
    with ResultWriter(tmp_path, head, msh="all") as w:
        for block in (result.placements[:2], result.placements[2:]):
            w.write_block(block)
    for k, r in enumerate(result.placements):
        views = msh_views(tmp_path / f"placement_{k:04d}.msh")
        np.testing.assert_array_equal(views["|E| (element field)"][2][:, 0], r.magn)
    # the writer's running moments are the solver chain's, bit for bit
    stats = msh_views(tmp_path / "statistics.msh")
    np.testing.assert_array_equal(stats["mean |E| (element field)"][2][:, 0], result.mean_magn)
    np.testing.assert_array_equal(stats["std |E| (element field)"][2][:, 0], result.std_magn)
    rows = json.loads((tmp_path / "summary.json").read_text())["placements"]
    assert [p["iterations"] for p in rows] == [r.iterations for r in result.placements]


@pytest.mark.parametrize("dtype, tissues", [("float32", None), ("float16", None), ("float32", ["GM"]),
                                            ("float16", [4])])
def test_store_round_trips_the_fields_and_holds_the_provenance(tmp_path, head, dtype, tissues):
    provenance = {"coil": {"name": "figure8", "dipoles": 288}, "didt": 1e6, "inputs": [{"size": 12}]}
    runs = run(head, tmp_path, dtype=dtype, tissues=tissues, provenance=provenance)
    stored = read_results(tmp_path)
    assert stored.complete and len(stored) == 3 and stored.provenance == provenance
    assert stored.fields == ("magn", "E", "potential") and stored.field == "element field"
    keep = head.tags == (1 if tissues == ["GM"] else 4) if tissues else np.ones(len(head.tets), bool)
    np.testing.assert_array_equal(stored.elements, np.flatnonzero(keep))
    np.testing.assert_array_equal(stored.nodes, np.unique(head.tets[keep]))
    for name in ("nodes", "tets", "tags", "node_tags", "element_tags"):
        np.testing.assert_array_equal(getattr(stored.head, name), getattr(head, name))
    assert stored.head.names == head.names and stored.head.conductivity == head.conductivity
    for k, (e, magn, v) in enumerate(runs):
        # bit for bit what the writer was given, rounded once to the store's precision
        for name, full, rows in (("magn", magn, stored.elements), ("E", e, stored.elements),
                                 ("potential", v, stored.nodes)):
            got = stored.read(name, k)
            want = full[rows].astype(dtype)
            assert got.dtype == want.dtype and got.tobytes() == want.tobytes()
    doc = json.loads((tmp_path / "summary.json").read_text())
    assert doc["provenance"] == provenance
    assert stored.placements["iterations"].tolist() == [10, 11, 12]
    np.testing.assert_array_equal(stored.placements["center_mm"], [[k, 0.0, 90.0] for k in range(3)])
    assert list(stored.summary["tissue_name"]) == ["grey matter", "scalp"]
    np.testing.assert_array_equal(stored.summary["max_magn"],
                                  [[t["max_magn"] for t in p["tissues"]] for p in doc["placements"]])
    mean, std = stored.statistics()
    np.testing.assert_array_equal(mean, np.mean([r[1].astype(np.float64) for r in runs], axis=0))


@pytest.mark.parametrize("dtype", ["float32", "float16"])
def test_the_open_store_reads_back_what_was_appended(tmp_path, head, dtype):
    given = [fields(head, k) for k in range(3)]
    with ResultWriter(tmp_path, head, fields=("magn", "E"), tissues=["GM"], dtype=dtype) as w:
        rows = w.store.elements
        for k, (e, magn, _) in enumerate(given):
            w.write(e, magn, iterations=1, rel_residual=0.0, seconds=0.0)
            # the placement just appended (its chunk maybe still being encoded) and the first
            for j in (k, 0):
                assert w.store.read("magn", j).tobytes() == given[j][1][rows].astype(dtype).tobytes()
                assert w.store.read("E", j).tobytes() == given[j][0][rows].astype(dtype).tobytes()
        for name, p, match in [("magn", 3, "an index below 3"), ("magn", -1, "an index below 3"),
                               ("potential", 0, "holds magn, E, not 'potential'")]:
            with pytest.raises(ValueError, match=match):
                w.store.read(name, p)
    with pytest.raises(ValueError, match="the store is closed"):
        w.store.read("magn", 0)
    # reading while writing leaves the file as it would be
    stored = read_results(tmp_path)
    for k, (e, magn, _) in enumerate(given):
        assert stored.read("magn", k).tobytes() == magn[rows].astype(dtype).tobytes()


@pytest.mark.parametrize("msh, written", [("none", []), ("all", [0, 1, 2]), ("0,2", [0, 2]), ([1, 7], [1])])
def test_msh_files_of_the_placements_asked_for(tmp_path, head, msh, written):
    run(head, tmp_path, potential=False, msh=msh)
    assert sorted(p.name for p in tmp_path.glob("placement_*.msh")) == [f"placement_{k:04d}.msh" for k in written]
    rows = json.loads((tmp_path / "summary.json").read_text())["placements"]
    assert [r["msh_file"] for r in rows] == [f"placement_{k:04d}.msh" if k in written else None for k in range(3)]
    assert set(msh_views(tmp_path / "statistics.msh")) == {"mean |E| (element field)", "std |E| (element field)"}


@pytest.mark.parametrize("kwargs, match", [
    (dict(msh="first"), "msh must be all, none or placement numbers"),
    (dict(msh=[-1]), "msh must be all, none or placement numbers"),
    (dict(fields=("magn", "B")), "fields must be distinct names among magn, E, potential"),
    (dict(tissues=["liver"]), "no tissue 'liver' in the head model"),
    (dict(dtype="float64"), "dtype must be one of float32, float16"),
])
def test_refuses_bad_output_choices(tmp_path, head, kwargs, match):
    with pytest.raises(ValueError, match=match):
        ResultWriter(tmp_path, head, **kwargs)
    assert not gmsh.isInitialized() and not list(tmp_path.iterdir())


def test_float16_refuses_values_beyond_its_range(tmp_path, head):
    e, magn, _ = fields(head, 0)
    with ResultWriter(tmp_path, head, dtype="float16") as w:
        with pytest.raises(ValueError, match="placement 0: magn exceeds the float16 range"):
            w.write(e * 1e5, magn * 1e5, iterations=1, rel_residual=0.0, seconds=0.0)
        w.write(e, magn, iterations=1, rel_residual=0.0, seconds=0.0)
    assert len(read_results(tmp_path)) == 1


def hidden(folder):
    return sorted(p.name for p in folder.iterdir() if p.name.startswith("."))


def test_a_folder_is_written_by_one_writer_at_a_time(tmp_path, head):
    e, magn, _ = fields(head, 0)
    with ResultWriter(tmp_path, head, msh="all") as first:
        with pytest.raises(ValueError, match="is being written by another run"):
            ResultWriter(tmp_path, head, overwrite=True)
        first.write(e, magn, iterations=1, rel_residual=0.0, seconds=0.0)
    # the refused writer touched nothing; the folder is free again after close
    assert sorted(p.name for p in tmp_path.iterdir()) == [
        "placement_0000.msh", "results.h5", "statistics.msh", "summary.csv", "summary.json"]
    ResultWriter(tmp_path, head, overwrite=True).close()


def test_overwriting_clears_everything_a_run_wrote(tmp_path, head):
    pictures = ["placement_0007_section.png", "placement_0007_surface.png", "statistics_mean_section.png",
                "statistics_std_surface.png"]
    for name in pictures:
        (tmp_path / name).write_bytes(b"png")
    with pytest.raises(ValueError, match=r"already holds results \(placement_0007_section.png\)"):
        ResultWriter(tmp_path, head)
    # a killed run's partial files, and a user's own files that are no results
    (tmp_path / ".placement_0008.msh.coilfield-4242-0badf00d.partial.msh").write_bytes(b"$MeshFormat")
    (tmp_path / "notes.txt").write_text("mine")
    (tmp_path / ".hidden").write_text("mine")
    run(head, tmp_path, n=1, potential=False, msh="all", overwrite=True)
    assert sorted(p.name for p in tmp_path.iterdir()) == [
        ".hidden", "notes.txt", "placement_0000.msh", "results.h5", "statistics.msh", "summary.csv",
        "summary.json"]


def test_partial_files_have_names_of_their_own(tmp_path):
    from coilfield._util.files import replaced

    with replaced(tmp_path / "a.msh", ".partial.msh") as one, replaced(tmp_path / "a.msh", ".partial.msh") as two:
        assert one != two and one.endswith(".partial.msh") and two.endswith(".partial.msh")
        for p in (one, two):
            open(p, "w").write(p)
    assert (tmp_path / "a.msh").read_text() == one and hidden(tmp_path) == []


def failing_view_writes(monkeypatch, after: int):
    """The fields of every .msh file from call ``after`` on cut short by a
    full disk: part of them written, then ENOSPC."""
    import errno

    from coilfield.io import msh as gmsh_io

    calls = []
    append = gmsh_io._append_views

    def full(path, *args):
        calls.append(path)
        if len(calls) > after:
            with open(path, "ab") as fh:
                fh.write(b"$ElementData\n1\n")
            raise OSError(errno.ENOSPC, "No space left on device", path)
        append(path, *args)

    monkeypatch.setattr(gmsh_io, "_append_views", full)


def test_a_full_disk_leaves_complete_files_or_none(tmp_path, head, monkeypatch):
    import errno

    failing_view_writes(monkeypatch, after=2)  # the third placement fails
    with pytest.raises(OSError) as exc:
        run(head, tmp_path, n=4, potential=False, fields=("magn", "E"), msh="all")
    assert exc.value.errno == errno.ENOSPC
    # placements 0 and 1 complete with their rows; no trace of placement 2 or of the statistics
    assert sorted(p.name for p in tmp_path.iterdir()) == [
        "placement_0000.msh", "placement_0001.msh", "results.h5", "summary.csv", "summary.json"]
    for k in range(2):
        assert set(msh_views(tmp_path / f"placement_{k:04d}.msh")) == {"E (element field)", "|E| (element field)"}
    stored = read_results(tmp_path)
    assert len(stored) == 2 and not stored.complete
    assert [int(r["placement"]) for r in csv.DictReader((tmp_path / "summary.csv").open())] == [0, 0, 1, 1]
    doc = json.loads((tmp_path / "summary.json").read_text())
    assert doc["complete"] is False and len(doc["placements"]) == 2 and doc["statistics"] is None
    assert not gmsh.isInitialized()


def test_a_placement_whose_rows_do_not_fit_is_not_written(tmp_path, head, monkeypatch):
    import errno

    e, magn, _ = fields(head, 0)
    with pytest.raises(OSError, match="No space left"):
        with ResultWriter(tmp_path, head, msh="all") as w:
            w.write(e, magn, iterations=1, rel_residual=0.0, seconds=0.0)
            size = (tmp_path / "summary.csv").stat().st_size
            raw = w._csv_file

            class Full:  # the disk fills after 10 more bytes of the CSV
                def write(self, data):
                    if len(data) > 10:
                        return raw.write(data[:10])
                    raise OSError(errno.ENOSPC, "No space left on device")

                def __getattr__(self, name):
                    return getattr(raw, name)

            w._csv_file = Full()
            w.write(e, magn, iterations=2, rel_residual=0.0, seconds=0.0)
    assert (tmp_path / "summary.csv").stat().st_size == size  # whole rows only
    assert not (tmp_path / "placement_0001.msh").exists()
    doc = json.loads((tmp_path / "summary.json").read_text())
    assert len(doc["placements"]) == 1 and doc["complete"] is False
    assert len(read_results(tmp_path)) == 1


def test_a_full_disk_under_the_store_leaves_no_store(tmp_path, head):
    import errno

    runs = [fields(head, k) for k in range(3)]
    with pytest.raises(OSError) as exc:
        with ResultWriter(tmp_path, head) as w:
            e, magn, _ = runs[0]
            w.write(e, magn, iterations=1, rel_residual=0.0, seconds=0.0)
            disk = w.store._io._fh

            class Full:  # from here on the disk takes nothing; HDF5 must never see it fail
                def write(self, data):
                    raise OSError(errno.ENOSPC, "No space left on device")

                def __getattr__(self, name):
                    return getattr(disk, name)

            w.store._io._fh = Full()
            for e, magn, _ in runs[1:]:
                w.write(e, magn, iterations=1, rel_residual=0.0, seconds=0.0)
    assert exc.value.errno == errno.ENOSPC and exc.value.filename == str(tmp_path / "results.h5")
    # the store is complete or absent: here absent, and no partial file is left
    assert sorted(p.name for p in tmp_path.iterdir()) == ["statistics.msh", "summary.csv", "summary.json"]
    # the summaries agree on the placements they hold, each with its rows
    doc = json.loads((tmp_path / "summary.json").read_text())
    rows = [int(r["placement"]) for r in csv.DictReader((tmp_path / "summary.csv").open())]
    assert doc["complete"] is False and len(doc["placements"]) >= 1
    assert rows == [p for p in range(len(doc["placements"])) for _ in range(2)]


def test_a_signal_while_a_placement_is_written_stops_the_run_after_it(tmp_path, head, monkeypatch):
    import signal

    e, magn, _ = fields(head, 0)
    previous = signal.signal(signal.SIGINT, signal.default_int_handler)  # as in a terminal, also in the background
    try:
        with pytest.raises(KeyboardInterrupt):
            with ResultWriter(tmp_path, head, msh="all") as w:
                append = w.store.append

                def interrupted(*args, **kwargs):  # Ctrl-C between the summary rows and the store
                    signal.raise_signal(signal.SIGINT)
                    return append(*args, **kwargs)

                monkeypatch.setattr(w.store, "append", interrupted)
                w.write(e, magn, iterations=1, rel_residual=0.0, seconds=0.0)
    finally:
        signal.signal(signal.SIGINT, previous)
    # the placement is in every file, and the run ended right after it
    assert w.count == 1 and len(read_results(tmp_path)) == 1
    assert [r["placement"] for r in csv.DictReader((tmp_path / "summary.csv").open())] == ["0", "0"]
    assert (tmp_path / "placement_0000.msh").exists()
    doc = json.loads((tmp_path / "summary.json").read_text())
    assert doc["complete"] is False and len(doc["placements"]) == 1


def test_two_writers_in_one_thread_are_independent(tmp_path, head):
    """Closing one writer leaves the other writing: neither holds gmsh."""
    runs = [fields(head, k) for k in range(3)]
    first = ResultWriter(tmp_path / "a", head, msh="all")
    with ResultWriter(tmp_path / "b", head, msh="all") as second:
        for k, (e, magn, _) in enumerate(runs[:2]):
            first.write(e, magn, iterations=k, rel_residual=0.0, seconds=0.0)
            second.write(e, 2 * magn, iterations=k, rel_residual=0.0, seconds=0.0)
        first.close()
        e, magn, _ = runs[2]
        second.write(e, 2 * magn, iterations=2, rel_residual=0.0, seconds=0.0)
    for folder, factor, count in (("a", 1, 2), ("b", 2, 3)):
        for k in range(count):
            views = msh_views(tmp_path / folder / f"placement_{k:04d}.msh")
            np.testing.assert_array_equal(views["|E| (element field)"][2][:, 0], factor * runs[k][1])
        assert json.loads((tmp_path / folder / "summary.json").read_text())["complete"]
    assert not gmsh.isInitialized()
