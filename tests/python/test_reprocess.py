"""kova-tofcam reprocess: raw recordings processed again, serially, on a local pool and on
a Dask cluster, with the same bytes every time."""
import csv

import pytest
from mcap.reader import make_reader

import kova_tofcam_native as kova
from kova_tofcam_native import virtual
from viewer_support import cli

W, H = 48, 36
SETS = 4
M = kova.AcquisitionMode
MEDIAN_ON = ["--set", "MEDIAN_FILTER_ENABLE=1"]


def record(path, seed, modes):
    with virtual.VirtualCamera(width=W, height=H, seed=seed, frame_time_ms=0):
        cam = kova.TOFCam()
        cam.open()
        with kova.Recorder(cam, str(path)):
            for mode in modes:
                cam.setControl(kova.TOFControl.ACQUISITION_MODE, mode)
                for _ in range(SETS):
                    cam.captureFrame()
        cam.close()


@pytest.fixture(scope="module")
def inputs(tmp_path_factory):
    folder = tmp_path_factory.mktemp("raw")
    plans = {"a.mcap": [M.DIST_AMP], "b.mcap": [M.DIST_AMP_HDR], "c.mcap": [M.GRAYSCALE, M.DIST_AMP]}
    for seed, (name, modes) in enumerate(plans.items()):
        record(folder / name, seed + 1, modes)
    (folder / "corrupt.mcap").write_bytes((folder / "a.mcap").read_bytes()[:300])
    return folder, plans


def messages(path):
    with open(path, "rb") as f:
        return [(channel.topic, message.log_time, message.sequence, bytes(message.data))
                for _, channel, message in make_reader(f).iter_messages()]


def summary(folder):
    with open(folder / "reprocess-summary.csv", newline="") as f:
        return {row["file"].rsplit("/", 1)[-1]: row for row in csv.DictReader(f)}


def reprocess(inputs, out, *extra):
    folder, _ = inputs
    files = [str(folder / n) for n in ("a.mcap", "corrupt.mcap", "b.mcap", "c.mcap")]
    return cli("reprocess", *files, "--out", str(out), *MEDIAN_ON, "--quiet", *extra, timeout=300)


@pytest.fixture(scope="module")
def serial(inputs, tmp_path_factory):
    out = tmp_path_factory.mktemp("serial")
    return out, reprocess(inputs, out, "--workers", "1")


def test_outputs_keep_the_raw_sets_and_add_this_runs_processed_topics(inputs, serial):
    folder, plans = inputs
    out, done = serial
    assert done.returncode == 1, done.stderr  # the corrupt input failed
    rows = summary(out)
    for name, modes in plans.items():
        row = rows[name]
        assert (row["status"], row["sets"], row["frames"]) == ("ok", str(SETS * len(modes)), str(SETS * len(modes)))
        has_distance = M.GRAYSCALE not in modes or len(modes) > 1
        assert (row["valid_share"] != "") == has_distance
        if has_distance:
            assert 0 < float(row["valid_share"]) <= 1
        source, result = messages(folder / name), messages(out / name)
        raw = [m for m in source if m[0] == "/kova/raw"]
        assert [m for m in result if m[0] == "/kova/raw"] == raw
        topics = {m[0] for m in result}
        assert "/kova/captured" in topics
        assert ("/kova/distance" in topics) == has_distance
    failed = rows["corrupt.mcap"]
    assert failed["status"] == "failed" and failed["reason"]
    assert not (out / "corrupt.mcap").exists()
    assert sorted(p.name for p in out.iterdir()) == ["a.mcap", "b.mcap", "c.mcap", "reprocess-summary.csv"]


def test_the_filter_settings_reach_the_processing(inputs, serial, tmp_path):
    folder, _ = inputs
    out, _ = serial
    plain = tmp_path / "plain"
    done = cli("reprocess", str(folder / "a.mcap"), "--out", str(plain), "--quiet", "--workers", "1", timeout=300)
    assert done.returncode == 0, done.stderr

    def distances(path):
        return [m[3] for m in messages(path) if m[0] == "/kova/distance"]
    assert len(distances(plain / "a.mcap")) == SETS
    assert distances(plain / "a.mcap") != distances(out / "a.mcap")


def test_two_workers_and_a_dask_cluster_give_the_same_bytes(inputs, serial, tmp_path):
    distributed = pytest.importorskip("dask.distributed")
    out, _ = serial
    pooled = tmp_path / "pooled"
    assert reprocess(inputs, pooled, "--workers", "2").returncode == 1
    clustered = tmp_path / "clustered"
    with distributed.LocalCluster(n_workers=2, threads_per_worker=1, processes=True, dashboard_address=None) as c:
        done = reprocess(inputs, clustered, "--scheduler", c.scheduler_address)
    assert done.returncode == 1, done.stderr
    for name in ("a.mcap", "b.mcap", "c.mcap"):
        expected = messages(out / name)
        assert messages(pooled / name) == expected, name
        assert messages(clustered / name) == expected, name
    assert summary(clustered)["corrupt.mcap"]["status"] == "failed"


def test_a_rerun_skips_finished_outputs(inputs, tmp_path):
    folder, _ = inputs
    out = tmp_path / "again"
    first = cli("reprocess", str(folder / "a.mcap"), "--out", str(out), "--quiet", "--workers", "1", timeout=300)
    assert first.returncode == 0, first.stderr
    before = (out / "a.mcap").stat().st_mtime_ns
    second = cli("reprocess", str(folder / "a.mcap"), "--out", str(out), "--quiet", "--workers", "1", timeout=300)
    assert second.returncode == 0, second.stderr
    assert summary(out)["a.mcap"]["status"] == "skipped"
    assert (out / "a.mcap").stat().st_mtime_ns == before


@pytest.mark.parametrize("args, message", [
    (["--set", "MEDIAN_FILTER_ENABLE"], "NAME=VALUE"),
    (["--set", "NO_SUCH_CONTROL=1"], "NO_SUCH_CONTROL"),
    (["--set", "MEDIAN_FILTER_ENABLE=7"], "between 0 and 1"),
    (["--set", "ACQUISITION_MODE=GRAYSCALE"], "plays the modes it was made in"),
    (["--workers", "0"], "at least 1"),
])
def test_bad_arguments_are_refused_before_any_work(inputs, tmp_path, args, message):
    folder, _ = inputs
    done = cli("reprocess", str(folder / "a.mcap"), "--out", str(tmp_path / "x"), *args, timeout=60)
    assert done.returncode == 2, done.stderr
    assert message in done.stderr and "Traceback" not in done.stderr
    assert not (tmp_path / "x" / "a.mcap").exists()
