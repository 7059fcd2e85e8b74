"""File names given to the module are taken as Python's open() takes them: str, bytes or
os.PathLike, and a NUL inside is refused rather than cut off at."""
import os
import pathlib

import pytest

import kova_tofcam_native as kova
from kova_tofcam_native import replay

CALLS = {
    "savePLY": lambda rig, path: rig["frame"].savePLY(path),
    "Recorder": lambda rig, path: kova.Recorder(rig["cam"], path).start(),
    "ReplayCamera": lambda rig, path: replay.ReplayCamera(path).__enter__(),
    "inspect": lambda rig, path: replay.inspect(path),
    "read_messages": lambda rig, path: replay.read_messages(path, "/kova/raw"),
}

NAMES = {
    "str": "take\0.mcap",
    "bytes": b"take\0.mcap",
    "PathLike": pathlib.PurePath("take\0.mcap"),
}


@pytest.fixture
def rig(cam, tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    return {"cam": cam, "frame": cam.captureFrame()}


@pytest.mark.parametrize("name", list(NAMES.values()), ids=list(NAMES))
@pytest.mark.parametrize("call", list(CALLS.values()), ids=list(CALLS))
def test_an_embedded_nul_is_refused_as_open_refuses_it(rig, tmp_path, call, name):
    with pytest.raises(ValueError) as expected:
        open(name, "rb")
    with pytest.raises(ValueError) as refused:
        call(rig, name)
    assert str(refused.value) == str(expected.value) == "embedded null byte"
    assert os.listdir(tmp_path) == []


@pytest.mark.parametrize("kind", [str, os.fsencode, pathlib.Path], ids=["str", "bytes", "PathLike"])
def test_every_kind_of_path_names_the_same_file(rig, tmp_path, kind):
    cloud, take = tmp_path / "cloud.ply", tmp_path / "take.mcap"
    rig["frame"].savePLY(kind(cloud))
    recorder = kova.Recorder(rig["cam"], kind(take))
    with recorder:
        rig["cam"].captureFrame()
    assert recorder.path == str(take)
    assert sorted(os.listdir(tmp_path)) == ["cloud.ply", "take.mcap"]
    assert replay.inspect(kind(take))["summary"]
    assert replay.read_messages(kind(take), "/kova/raw")
    assert replay.ReplayCamera(kind(take)).path == str(take)


def test_a_name_that_is_not_utf8_round_trips(rig, tmp_path):
    take = os.path.join(os.fsencode(tmp_path), b"take-\xff.mcap")
    recorder = kova.Recorder(rig["cam"], take)
    with recorder:
        rig["cam"].captureFrame()
    assert os.fsencode(recorder.path) == take
    assert os.path.isfile(take)
