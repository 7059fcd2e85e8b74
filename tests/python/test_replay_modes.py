"""Recordings of every acquisition mode played back: the recorded mode, every set once,
a clear end, seeking, and the depth image ROS tools read."""
import logging
import re

import numpy as np
import pytest
from mcap.reader import make_reader
from mcap_ros2.decoder import DecoderFactory

import kova_tofcam_native as kova
from kova_tofcam_native import replay, virtual
from viewer_support import cli

W, H = 48, 36
SETS = 5
M = kova.AcquisitionMode
F = kova.FrameType
IMAGES = {M.DIST_AMP: [(F.DISTANCE, 0), (F.AMPLITUDE, 0)], M.DIST_AMP_HDR: [(F.DISTANCE, 0), (F.AMPLITUDE, 0)],
          M.GRAYSCALE: [(F.GRAYSCALE, 0)], M.DCS4: [(F.DCS, i) for i in range(4)]}


def images(frame, mode):
    return [frame.get(t, i).copy() for t, i in IMAGES[mode]]


def limit(cam, mode, path):
    """The amplitude limit the recording was made with."""
    if mode in (M.DIST_AMP, M.DIST_AMP_HDR):
        cam.setControl(kova.TOFControl.MIN_AMPLITUDE, LIMITS[path])


LIMITS = {}  # recording -> its amplitude limit


def same(a, b):
    return len(a) == len(b) and all(np.array_equal(x, y) for x, y in zip(a, b))


@pytest.fixture(scope="module", params=list(IMAGES), ids=lambda m: m.name)
def recording(request, tmp_path_factory):
    """SETS single captures in one mode, recorded with the processed topics."""
    mode = request.param
    path = str(tmp_path_factory.mktemp("modes") / f"{mode.name}.mcap")
    with virtual.VirtualCamera(width=W, height=H, seed=9, frame_time_ms=0):
        cam = kova.TOFCam()
        cam.open()
        cam.setControl(kova.TOFControl.ACQUISITION_MODE, mode)
        if mode in (M.DIST_AMP, M.DIST_AMP_HDR):
            # About half the flat wall below the amplitude limit: invalid pixels beside valid ones.
            amplitude = cam.captureFrame().get(F.AMPLITUDE)
            LIMITS[path] = int(np.median(amplitude))
            cam.setControl(kova.TOFControl.MIN_AMPLITUDE, LIMITS[path])
        with kova.Recorder(cam, path, processed=True):
            frames = [images(cam.captureFrame(), mode) for _ in range(SETS)]
        cam.close()
    return mode, path, frames


@pytest.fixture
def warnings_and_errors():
    """Library records at WARNING and above during the test."""
    records = []
    handler = logging.Handler(logging.WARNING)
    handler.emit = records.append
    previous = kova.logger.level
    kova.logger.setLevel(logging.DEBUG)
    kova.logger.addHandler(handler)
    yield records
    kova.logger.removeHandler(handler)
    kova.logger.setLevel(previous)


@pytest.mark.parametrize("streamed", [False, True], ids=["single", "streamed"])
def test_replay_opens_in_the_recorded_mode_and_plays_every_set_once(recording, streamed, warnings_and_errors):
    mode, path, frames = recording
    with replay.ReplayCamera(path) as rc:
        assert rc.next_mode == mode
        cam = kova.TOFCam()
        cam.open()
        assert cam.getControl(kova.TOFControl.ACQUISITION_MODE) == mode
        limit(cam, mode, path)
        if streamed:
            cam.startStream()
        got = [images(cam.captureFrame(), mode) for _ in range(rc.frame_sets)]
        for _ in range(2):
            with pytest.raises(replay.EndOfRecording, match="^End of recording$"):
                cam.captureFrame()
        assert rc.ended and rc.position == rc.frame_sets == SETS
        if streamed:
            cam.stopStream()
        cam.close()
    assert all(same(g, f) for g, f in zip(got, frames))
    assert [r.getMessage() for r in warnings_and_errors] == []


def test_end_of_recording_is_a_runtime_error():
    assert issubclass(replay.EndOfRecording, RuntimeError)


def test_seek_forward_and_back_gives_the_set_captured_live(recording):
    mode, path, frames = recording
    with replay.ReplayCamera(path) as rc:
        cam = kova.TOFCam()
        cam.open()
        limit(cam, mode, path)
        for index in [3, 1, 4, 0, 2]:
            rc.seek(index)
            assert rc.position == index
            assert same(images(cam.captureFrame(), mode), frames[index])
            assert rc.position == index + 1
        with pytest.raises(IndexError):
            rc.seek(SETS)
        with pytest.raises(ValueError):
            rc.seek(-1)
        assert rc.position == 3
        cam.close()


def test_cli_replay_counts_every_set_the_same_on_every_run(recording):
    _, path, _ = recording
    for _ in range(2):
        done = cli("replay", path, "--quiet", timeout=120)
        assert done.returncode == 0, done.stderr
        assert re.match(rf"replayed {SETS} frames in [\d.]+ s from ", done.stdout), done.stdout
        assert done.stderr == ""


def test_cli_replay_follows_a_recording_of_several_modes(tmp_path):
    path = str(tmp_path / "several.mcap")
    plan = [M.GRAYSCALE, M.DIST_AMP, M.DIST_AMP_HDR, M.GRAYSCALE]
    with virtual.VirtualCamera(width=W, height=H, seed=2, frame_time_ms=0):
        cam = kova.TOFCam()
        cam.open()
        with kova.Recorder(cam, path):
            for mode in plan:
                cam.setControl(kova.TOFControl.ACQUISITION_MODE, mode)
                cam.captureFrame()
                cam.captureFrame()
        cam.close()
    done = cli("replay", path, "--quiet", timeout=120)
    assert done.returncode == 0, done.stderr
    assert done.stdout.startswith(f"replayed {2 * len(plan)} frames")
    # The API without switching plays the first mode's sets only.
    with replay.ReplayCamera(path) as rc:
        cam = kova.TOFCam()
        cam.open()
        played = 0
        with pytest.raises(replay.EndOfRecording):
            while True:
                cam.captureFrame()
                played += 1
        assert played == 4 and rc.position == rc.frame_sets
        cam.close()


def ros_messages(path):
    by_topic = {}
    with open(path, "rb") as f:
        for _, channel, message, decoded in make_reader(f, decoder_factories=[DecoderFactory()]).iter_decoded_messages():
            by_topic.setdefault(channel.topic, []).append((message, decoded))
    return by_topic


def test_depth_is_the_clouds_z_with_nan_where_it_has_none(recording):
    mode, path, _ = recording
    topics = ros_messages(path)
    if mode not in (M.DIST_AMP, M.DIST_AMP_HDR):
        assert "/kova/depth" not in topics
        return
    depths, clouds, infos = topics["/kova/depth"], topics["/kova/points"], topics["/kova/camera_info"]
    assert len(depths) == len(clouds) == len(infos) == SETS
    dtype = np.dtype({"names": ["x", "y", "z"], "formats": ["<f4"] * 3, "offsets": [0, 4, 8], "itemsize": 16})
    for (_, depth), (_, cloud), (_, info) in zip(depths, clouds, infos):
        assert (depth.encoding, depth.height, depth.width, depth.step) == ("32FC1", H, W, 4 * W)
        assert depth.header.frame_id == cloud.header.frame_id == info.header.frame_id == "kova_optical_frame"
        stamps = {(m.header.stamp.sec, m.header.stamp.nanosec) for m in (depth, cloud, info)}
        assert len(stamps) == 1
        z = np.frombuffer(bytes(depth.data), "<f4").reshape(H, W)
        cz = np.frombuffer(bytes(cloud.data), dtype)["z"].reshape(H, W)
        np.testing.assert_array_equal(np.isnan(z), np.isnan(cz))
        assert np.isnan(z).any() and not np.isnan(z).all()
        np.testing.assert_array_equal(z[~np.isnan(z)], cz[~np.isnan(cz)])
