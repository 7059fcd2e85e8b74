"""Recording a camera to MCAP, reading it with the robotics ecosystem's readers, and
replaying it through an unmodified TOFCam."""
import io
import os
import textwrap
from pathlib import Path

import numpy as np
import pytest
from mcap.reader import make_reader
from mcap.writer import CompressionType, Writer
from mcap_ros2.decoder import DecoderFactory
from rosbags.highlevel import AnyReader

import kova_tofcam_native as kova
from kova_tofcam_native import replay, virtual
from conftest import run_isolated

W, H = 80, 60
SETS = 50
MODE = kova.TOFControl.ACQUISITION_MODE
MEDIAN = kova.TOFControl.MEDIAN_FILTER_ENABLE


def live_session(n, path=None, compression="none", median=False, seed=3, clouds=None):
    """n single captures from a fresh seeded virtual camera; recorded when path is given.
    With `clouds`, each frame's point cloud and the camera's lens are appended to it."""
    with virtual.VirtualCamera(width=W, height=H, seed=seed, frame_time_ms=0):
        cam = kova.TOFCam()
        cam.open()
        if median:
            cam.setControl(MEDIAN, 1)
        recorder = kova.Recorder(cam, path, processed=True, compression=compression, chunk_bytes=1 << 18) if path else None
        if recorder:
            recorder.start()
        frames = []
        for _ in range(n):
            f = cam.captureFrame()
            frames.append((f.get(kova.FrameType.DISTANCE).copy(), f.get(kova.FrameType.AMPLITUDE).copy()))
            if clouds is not None:
                clouds.append(f.getPointCloud())
        if clouds is not None:
            clouds.append(cam.getLensCalibration())
        if recorder:
            recorder.stop()
            assert (recorder.setsWritten, recorder.setsDropped, recorder.processedWritten) == (n, 0, n)
            assert recorder.bytesWritten == os.path.getsize(path)
        cam.close()
        return frames


def replayed_session(path, n, median=False, **options):
    with replay.ReplayCamera(path, **options) as rc:
        cam = kova.TOFCam()
        cam.open()
        if median:
            cam.setControl(MEDIAN, 1)
        frames = []
        for _ in range(n):
            f = cam.captureFrame()
            frames.append((f.get(kova.FrameType.DISTANCE).copy(), f.get(kova.FrameType.AMPLITUDE).copy()))
        cam.close()
        return frames, rc.frame_sets


@pytest.fixture(scope="module", params=["none", "zstd"])
def recording(request, tmp_path_factory):
    path = str(tmp_path_factory.mktemp("rec") / ("session-%s.mcap" % request.param))
    clouds = []
    frames = live_session(SETS, path, compression=request.param, clouds=clouds)
    RECORDED_CLOUDS[path] = clouds
    return path, frames


RECORDED_CLOUDS = {}  # path -> the captured frames' point clouds, then the lens


def test_mcap_reader_decodes_every_message(recording):
    path, frames = recording
    by_topic = {}
    with open(path, "rb") as f:
        reader = make_reader(f, validate_crcs=True, decoder_factories=[DecoderFactory()])
        summary = reader.get_summary()
        # Per set: frame set, four raw frames, temperature, captured frame, distance and
        # amplitude, point cloud, depth image and camera info.
        assert summary.statistics.message_count == SETS * (1 + 4 + 1 + 1 + 2 + 3)
        assert {s.name for s in summary.schemas.values()} >= {"sensor_msgs/msg/Image", "sensor_msgs/msg/Temperature"}
        for _, channel, _, msg in reader.iter_decoded_messages():
            by_topic.setdefault(channel.topic, []).append(msg)
        attachments = {a.name: a.data for a in reader.iter_attachments()}
        metadata = {m.name: m.metadata for m in reader.iter_metadata()}
    assert len(by_topic["/kova/raw"]) == 4 * SETS
    for img in by_topic["/kova/raw"]:
        assert (img.encoding, img.width, img.height, img.step) == ("mono16", W, H, 2 * W)
        assert len(img.data) == W * H * 2
    sets = by_topic["/kova/frame_set"]
    assert [s.set_number for s in sets] == list(range(SETS))
    assert all(s.acquisition_mode == "DIST_AMP" and len(s.frames) == 4 for s in sets)
    assert [fr.dcs_index for fr in sets[0].frames] == [0, 1, 2, 3]
    assert sets[0].modulation_frequency_hz == 10000000
    temperatures = by_topic["/kova/temperature"]
    assert len(temperatures) == SETS and temperatures[0].temperature == pytest.approx(35.0)
    distances = by_topic["/kova/distance"]
    assert len(distances) == SETS
    for img, (distance, _) in zip(distances, frames):
        assert img.encoding == "16UC1"
        np.testing.assert_array_equal(np.frombuffer(bytes(img.data), "<u2").reshape(H, W), distance)
    assert b"phaseOffsetData" in attachments["calibration/calibration_info.json"]
    assert metadata["kova_tofcam"]["chip_model"] == "kova320"

    *clouds, lens = RECORDED_CLOUDS[path]
    points = by_topic["/kova/points"]
    assert len(points) == SETS
    dtype = np.dtype({"names": ["x", "y", "z", "intensity"], "formats": ["<f4", "<f4", "<f4", "<u2"],
                      "offsets": [0, 4, 8, 12], "itemsize": 16})
    for msg, cloud, (_, amplitude) in zip(points, clouds, frames):
        assert (msg.height, msg.width, msg.point_step, msg.row_step, msg.is_dense) == (H, W, 16, 16 * W, False)
        assert [(f.name, f.offset, f.datatype, f.count) for f in msg.fields] == [
            ("x", 0, 7, 1), ("y", 4, 7, 1), ("z", 8, 7, 1), ("intensity", 12, 4, 1)]
        got = np.frombuffer(bytes(msg.data), dtype).reshape(H, W)
        xyz = np.stack([got["x"], got["y"], got["z"]], axis=-1)
        np.testing.assert_array_equal(xyz, cloud)  # NaN where the frame has no distance, as captured
        np.testing.assert_array_equal(got["intensity"], amplitude)
    infos = by_topic["/kova/camera_info"]
    assert len(infos) == SETS
    info = infos[0]
    sx, sy = W / lens.width, H / lens.height
    fx, fy = lens.fx * sx, lens.fy * sy
    cx, cy = (lens.cx + 0.5) * sx - 0.5, (lens.cy + 0.5) * sy - 0.5
    assert (info.height, info.width, info.distortion_model) == (H, W, "plumb_bob")
    np.testing.assert_allclose(info.d, lens.distortion)
    np.testing.assert_allclose(info.k, [fx, 0, cx, 0, fy, cy, 0, 0, 1])
    np.testing.assert_allclose(info.p, [fx, 0, cx, 0, 0, fy, cy, 0, 0, 0, 1, 0])


def test_rosbags_opens_it_as_ros2_data(recording):
    path, frames = recording
    with AnyReader([Path(path)]) as reader:
        types = {c.topic: c.msgtype for c in reader.connections}
        assert types["/kova/raw"] == "sensor_msgs/msg/Image"
        assert types["/kova/temperature"] == "sensor_msgs/msg/Temperature"
        amplitudes = []
        for connection, _, raw in reader.messages():
            msg = reader.deserialize(raw, connection.msgtype)
            if connection.topic == "/kova/amplitude":
                amplitudes.append(np.asarray(msg.data).view("<u2").reshape(msg.height, msg.width))
    assert len(amplitudes) == SETS
    for got, (_, amplitude) in zip(amplitudes, frames):
        np.testing.assert_array_equal(got, amplitude)


def test_replay_is_bit_exact_and_reprocesses_with_the_median_filter(recording):
    path, frames = recording
    replayed, sets = replayed_session(path, SETS)
    assert sets == SETS
    for (d, a), (ld, la) in zip(replayed, frames):
        np.testing.assert_array_equal(d, ld)
        np.testing.assert_array_equal(a, la)
    # Reprocessed with the median filter: what the same seeded camera gives live with it.
    filtered, _ = replayed_session(path, SETS, median=True)
    filtered_live = live_session(SETS, median=True)
    for (d, _), (ld, _), (raw_d, _) in zip(filtered, filtered_live, frames):
        np.testing.assert_array_equal(d, ld)
    assert any(not np.array_equal(d, raw_d) for (d, _), (raw_d, _) in zip(filtered, frames))


def test_killed_recording_replays_up_to_its_last_complete_chunk(recording, tmp_path):
    path, frames = recording
    data = Path(path).read_bytes()
    killed = tmp_path / "killed.mcap"
    killed.write_bytes(data[: len(data) * 3 // 4])
    info = replay.inspect(str(killed))
    assert info["recovered"] and not info["summary"]
    assert "recovered" in info["note"]
    with replay.ReplayCamera(str(killed)) as rc:
        kept = rc.frame_sets
        assert 0 < kept < SETS and rc.recovered
        cam = kova.TOFCam()
        cam.open()
        for i in range(kept):
            np.testing.assert_array_equal(cam.captureFrame().get(kova.FrameType.DISTANCE), frames[i][0])
        with pytest.raises(RuntimeError):
            cam.captureFrame()
        assert rc.ended
        cam.close()


def python_written(chunked, compression):
    buf = io.BytesIO()
    w = Writer(buf, chunk_size=512, compression=compression, use_chunking=chunked)
    w.start(profile="ros2", library="test")
    sid = w.register_schema("std_msgs/msg/String", "ros2msg", b"string data\n")
    cids = [w.register_channel("/t%d" % i, "cdr", sid) for i in range(2)]
    sent = []
    for i in range(40):
        text = ("message %d " % i) * (i % 7 + 1)
        body = b"\x00\x01\x00\x00" + (len(text) + 1).to_bytes(4, "little") + text.encode() + b"\x00"
        cid = cids[i % 2]
        w.add_message(cid, log_time=1000 + i, publish_time=1000 + i, data=body, sequence=i)
        sent.append(("/t%d" % (i % 2), 1000 + i, i, body))
    w.add_attachment(5, 5, "note.txt", "text/plain", b"hi")
    w.add_metadata("meta", {"k": "v"})
    w.finish()
    return buf.getvalue(), sent


@pytest.mark.parametrize("chunked, compression", [
    (True, CompressionType.NONE), (True, CompressionType.ZSTD), (False, CompressionType.NONE)])
def test_our_reader_reads_the_python_writer(tmp_path, chunked, compression):
    data, sent = python_written(chunked, compression)
    path = tmp_path / "py.mcap"
    path.write_bytes(data)
    info = replay.inspect(str(path))
    assert info["summary"] and not info["recovered"]
    assert info["messages"] == len(sent)
    assert info["attachments"] == ["note.txt"]
    assert info["metadata"] == {"meta": {"k": "v"}}
    for topic in ("/t0", "/t1"):
        got = replay.read_messages(str(path), topic)
        want = [(t, s, b) for tp, t, s, b in sent if tp == topic]
        assert got == want


@pytest.mark.parametrize("damage, message", [
    (lambda b: b"hello world", "bad magic"),
    (lambda b: b[:8] + b"\x01" + b"\xff" * 8 + b[17:], "runs past the end"),
    (lambda b: b[:-40] + bytes([b[-40] ^ 0x40]) + b[-39:], "summary"),
])
def test_malformed_files_are_errors_with_an_offset(tmp_path, damage, message):
    data, _ = python_written(True, CompressionType.NONE)
    path = tmp_path / "bad.mcap"
    path.write_bytes(damage(data))
    with pytest.raises(RuntimeError, match="offset .*" + message):
        replay.inspect(str(path))
    with pytest.raises(RuntimeError, match="offset"):
        with replay.ReplayCamera(str(path)):
            pass


def test_recorder_and_replay_refuse_bad_arguments(tmp_path, log):
    with virtual.VirtualCamera(width=W, height=H, frame_time_ms=0):
        cam = kova.TOFCam()
        cam.open()
        with pytest.raises(ValueError, match="compression"):
            kova.Recorder(cam, str(tmp_path / "x.mcap"), compression="lz4")
        rec = kova.Recorder(cam, str(tmp_path / "missing" / "x.mcap"))
        with pytest.raises(RuntimeError, match="cannot create the file"):
            rec.start()
        assert not rec.recording
        cam.close()
    with pytest.raises(ValueError, match="start"):
        replay.ReplayCamera("x.mcap", start=-1)
    with pytest.raises(RuntimeError, match="cannot open"):
        with replay.ReplayCamera(str(tmp_path / "none.mcap")):
            pass


def test_a_second_recorder_on_a_camera_is_refused(tmp_path, log):
    first, second = tmp_path / "first.mcap", tmp_path / "second.mcap"
    second.write_bytes(b"an earlier take")
    with virtual.VirtualCamera(width=W, height=H, frame_time_ms=0):
        cam = kova.TOFCam()
        cam.open()
        with kova.Recorder(cam, str(first)) as a:
            b = kova.Recorder(cam, str(second))
            with pytest.raises(RuntimeError, match="already being recorded to " + str(first)):
                b.start()
            assert not b.recording and a.recording
            assert second.read_bytes() == b"an earlier take"
            for _ in range(3):
                cam.captureFrame()
        assert a.setsWritten == 3
        with b:
            cam.captureFrame()
        assert b.setsWritten == 1
        cam.close()


def test_stop_from_several_threads_at_once(tmp_path):
    # Before, two stops joined the writer twice: a hang, or an abort.
    done = run_isolated(textwrap.dedent(f"""
        import threading
        import kova_tofcam_native as kova
        from kova_tofcam_native import virtual
        with virtual.VirtualCamera(width=32, height=24, frame_time_ms=0):
            cam = kova.TOFCam(); cam.open()
            for take in range(10):
                rec = kova.Recorder(cam, {str(tmp_path)!r} + "/take%d.mcap" % take)
                rec.start()
                cam.captureFrame()
                go = threading.Barrier(4)
                def stop():
                    go.wait()
                    rec.stop()
                threads = [threading.Thread(target=stop) for _ in range(4)]
                for t in threads: t.start()
                for t in threads: t.join()
                assert not rec.recording and rec.setsWritten == 1, (rec.recording, rec.setsWritten)
            cam.close()
        print("stopped")
        """), timeout=60)
    assert "stopped" in done.stdout


LEAVING_THE_REPLAY_DURING = {
    "seek": "rc.seek(3)",
    "position": "rc.position",
    "next_mode": "rc.next_mode",
    "seek past the end": "rc.seek(10**6)",
}


@pytest.mark.parametrize("call", list(LEAVING_THE_REPLAY_DURING.values()), ids=list(LEAVING_THE_REPLAY_DURING))
def test_leaving_the_replay_while_other_threads_call_in(recording, call):
    # These calls run without the interpreter lock: __exit__ must wait for them rather
    # than free the replay under them, and later calls find it gone.
    path, _ = recording
    run_isolated(textwrap.dedent(f"""
        import threading
        from kova_tofcam_native import replay
        rc = replay.ReplayCamera({path!r})
        stop = threading.Event()
        unexpected = []
        def hammer():
            while not stop.is_set():
                try:
                    {call}
                except IndexError as e:
                    if "is past the recording's {SETS}" not in str(e):
                        unexpected.append(e)
                except RuntimeError as e:
                    if "is not installed" not in str(e):
                        unexpected.append(e)
        threads = [threading.Thread(target=hammer) for _ in range(3)]
        for _ in range(150):
            rc.__enter__()
            if not threads[0].is_alive():
                [t.start() for t in threads]
            rc.seek(1)
            rc.__exit__(None, None, None)
        stop.set()
        [t.join() for t in threads]
        assert not unexpected, unexpected
        """), timeout=120)


def test_sensor_controls_are_refused_with_the_recording_named(recording, log):
    path, _ = recording
    with replay.ReplayCamera(path):
        cam = kova.TOFCam()
        cam.open()
        cam.setControl(kova.TOFControl.EXPOSURE_US, 500)  # the recorded value
        with pytest.raises(RuntimeError):
            cam.setControl(kova.TOFControl.EXPOSURE_US, 900)
        assert log.has("cannot be replayed") and log.has(path)
        cam.setControl(MODE, kova.AcquisitionMode.GRAYSCALE)
        with pytest.raises(RuntimeError):
            cam.captureFrame()
        assert log.has("holds no raw frames for grayscale")
        cam.close()
