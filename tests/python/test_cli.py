"""kova-tofcam in a subprocess, on the virtual camera and without any camera."""
import re

import numpy as np
import pytest
from PIL import Image

import kova_tofcam
from viewer_support import cli

NO_CAMERA = "no camera found (looked at /run/kova320/video and /run/kova310/video)"


def ok(*args, **kwargs):
    done = cli(*args, **kwargs)
    assert done.returncode == 0, done.stderr
    assert "Traceback" not in done.stderr
    return done


def refused(*args, code=2):
    done = cli(*args)
    assert done.returncode == code, (done.stdout, done.stderr)
    assert "Traceback" not in done.stderr
    return done.stderr.strip()


@pytest.mark.parametrize("model", ["kova320", "kova310"])
def test_info_describes_the_camera_and_every_control(model):
    out = ok("info", "--virtual", "--model", model).stdout
    fields = dict(re.findall(r"^(\w+) +(.+)$", out, re.M))
    assert fields["chip"] == f"{model} (/run/{model}/video)"
    assert fields["driver"] == "1.0.0"
    assert fields["calibration"].endswith("(10, 20 MHz)")
    assert fields["temperature"] == "35.0 °C"
    controls = dict(re.findall(r"^  (\w+) +(\S+)", out, re.M))
    assert controls["ACQUISITION_MODE"] == "DIST_AMP"
    assert (controls["EXPOSURE_US"], controls["MIN_AMPLITUDE"], controls["TEMPORAL_FILTER_ALPHA"]) == \
        ("500", "100", "25")


def test_capture_png_writes_colour_mapped_images_with_their_range(tmp_path):
    done = ok("capture", "--virtual", "--count", "3", "--format", "png", "--out", str(tmp_path))
    files = sorted(p.name for p in tmp_path.iterdir())
    assert len(files) == 3 and all(re.fullmatch(r"frame\d{6}_distance_\d+-\d+mm\.png", f) for f in files), files
    assert "3/3" in done.stderr  # the progress bar
    distance = next(tmp_path.glob("*_distance_*.png"))
    lo, hi = map(int, re.search(r"_(\d+)-(\d+)mm", distance.name).groups())
    with Image.open(distance) as png:
        assert png.size == (320, 240)
        assert png.text["kova:range"] == f"{lo} {hi} mm"
        rgb = np.asarray(png.convert("RGB"))
    assert (rgb[140, 85] != rgb[140, 250]).any()  # the box stands out from the wall


@pytest.mark.parametrize("args, names", [
    (["--mode", "grayscale"], ["grayscale"]),
    (["--images", "all"], ["amplitude", "distance"]),
    (["--mode", "dcs4", "--images", "dcs1,DCS3"], ["dcs1", "dcs3"]),
])
def test_capture_png_images_by_name(tmp_path, args, names):
    ok("capture", "--virtual", "--out", str(tmp_path), "--quiet", *args)
    assert sorted(p.name.split("_")[1] for p in tmp_path.iterdir()) == names


@pytest.mark.parametrize("mode, names", [
    ("grayscale", ["grayscale"]),
    ("DCS4", ["dcs0", "dcs1", "dcs2", "dcs3"]),
    ("dist_amp_hdr", ["amplitude", "distance"]),
])
def test_capture_npy_keeps_the_raw_images(tmp_path, mode, names):
    ok("capture", "--virtual", "--mode", mode, "--count", "2", "--format", "npy", "--out", str(tmp_path),
       "--quiet")
    files = sorted(tmp_path.iterdir())
    assert sorted({p.name.split("_", 1)[1][:-4] for p in files}) == names and len(files) == 2 * len(names)
    image = np.load(files[0])
    assert image.dtype == np.uint16 and image.shape == (240, 320)


def test_capture_ply(tmp_path):
    if not kova_tofcam.has_ply():
        assert refused("capture", "--virtual", "--format", "ply", "--out", str(tmp_path)) == \
            "kova-tofcam: --format ply needs point clouds, which this build of kova_tofcam_native lacks"
        assert not any(tmp_path.iterdir())
        return
    ok("capture", "--virtual", "--count", "2", "--format", "ply", "--out", str(tmp_path))
    files = sorted(tmp_path.glob("*.ply"))
    assert len(files) == 2 and files[0].read_bytes().startswith(b"ply\n")


@pytest.mark.parametrize("name, value_unit_range, description", [
    ("EXPOSURE_US", "500 µs [1..4000] µs", "Exposure time for grayscale acquisition."),
    ("MODULATION_FREQUENCY_HZ", "10000000 Hz [5000000..100000000] Hz calibrated 10000000, 20000000",
     "Modulation frequency in Hz."),
    ("TEMPORAL_FILTER_ALPHA", "25 % [0..100] %",
     "Temporal filter ratio percent (0 = more smooth, 100 = more responsive)."),
    ("MEDIAN_FILTER_ENABLE", "0", "Enable 3x3 median filter (0 = off, 1 = on)."),
])
def test_controls_list_shows_unit_range_and_meaning(name, value_unit_range, description):
    listed = ok("controls", "list", "--virtual").stdout
    line = next(line for line in listed.splitlines() if line.split()[0] == name)
    assert " ".join(line.split()) == f"{name} {value_unit_range} {description}"


def test_controls_list_get_and_set():
    listed = ok("controls", "list", "--virtual", "--mode", "grayscale").stdout
    assert listed.splitlines()[0] == "controls (GRAYSCALE):"
    assert "ENABLE_GRAYSCALE_PRNU_COMPENSATION" in listed and "MEDIAN_FILTER_ENABLE" not in listed
    assert ok("controls", "get", "exposure_us", "--virtual").stdout == "EXPOSURE_US = 500\n"
    assert ok("controls", "set", "EXPOSURE_US", "750", "--virtual").stdout == "EXPOSURE_US = 750\n"
    assert ok("controls", "set", "ACQUISITION_MODE", "dcs4", "--virtual").stdout == "ACQUISITION_MODE = DCS4\n"
    assert ok("controls", "set", "TEMPORAL_FILTER_ALPHA", "53", "--virtual").stdout == \
        "TEMPORAL_FILTER_ALPHA = 52\n"  # the value the camera reports back


@pytest.mark.parametrize("args, message", [
    (["controls", "set", "EXPOSURE", "5"], "kova-tofcam: unknown control 'EXPOSURE'; controls: ACQUISITION_MODE,"),
    (["controls", "get", "BRIGHTNESS"], "kova-tofcam: unknown control 'BRIGHTNESS'"),
    (["controls", "set", "EXPOSURE_US", "0"], "kova-tofcam: EXPOSURE_US must be between 1 and 4000, got 0"),
    (["controls", "set", "GAIN", "two"], "kova-tofcam: GAIN takes a whole number, got 'two'"),
    (["controls", "set", "MEDIAN_FILTER_ENABLE", "2"], "kova-tofcam: MEDIAN_FILTER_ENABLE must be between 0 and 1"),
    (["controls", "set", "ACQUISITION_MODE", "3"], "kova-tofcam: unknown acquisition mode '3'; modes: DIST_AMP,"),
    (["controls", "set", "MEDIAN_FILTER_ENABLE", "1", "--mode", "dcs4"],
     "kova-tofcam: MEDIAN_FILTER_ENABLE is not a control of DCS4 mode; it belongs to DIST_AMP, DIST_AMP_HDR"),
    (["controls", "set", "GAIN"], "controls set needs a value"),
    (["capture", "--mode", "HDR"], "unknown acquisition mode 'HDR'"),
    (["capture", "--count", "0"], "--count must be at least 1"),
    (["capture", "--format", "jpg"], "invalid choice: 'jpg'"),
    (["capture", "--images", "grayscale"],
     "kova-tofcam: --images 'grayscale': DIST_AMP frames hold distance, amplitude (or all)"),
    (["info", "--model", "kova330"], "invalid choice: 'kova330'"),
    (["info", "--replay", "x.mcap"], "kova-tofcam: --virtual and --replay exclude each other"),
])
def test_bad_names_and_values_are_refused_in_one_line(args, message):
    error = refused(*args, "--virtual")
    assert message in error.splitlines()[-1]  # argparse puts its usage first


@pytest.mark.parametrize("args", [
    ["info"], ["capture", "--count", "1"], ["controls", "list"], ["controls", "set", "GAIN", "2"], ["view"],
])
def test_without_a_camera_the_tool_says_where_it_looked(args):
    assert refused(*args) == f"kova-tofcam: {NO_CAMERA}; --virtual runs on the virtual camera"


def test_library_messages_follow_the_log_level():
    quiet = ok("info", "--virtual")
    assert "kova:" not in quiet.stderr
    chatty = ok("info", "--virtual", "--log-level", "info")
    assert "kova: INFO Detected kova320 sensor" in chatty.stderr or "kova: INFO" in chatty.stderr
    assert "kova:" not in chatty.stdout


def test_help_names_what_this_build_lacks():
    top = " ".join(ok("--help").stdout.split())
    for command in ("info", "capture", "controls", "record", "replay", "view"):
        assert f" {command} " in top
    assert ("(recording not available in this build)" in top) == (not kova_tofcam.has_recording())
    assert ("(replay not available in this build)" in top) == (not kova_tofcam.has_replay())
    record = ok("record", "--help").stdout
    assert "--compression" in record and "--processed" in record


@pytest.mark.skipif(kova_tofcam.has_recording(), reason="recording is built in")
def test_record_without_recording_support():
    assert refused("record", "out.mcap", "--virtual") == \
        "kova-tofcam: recording is not available in this build of kova_tofcam_native"


@pytest.mark.skipif(kova_tofcam.has_replay(), reason="replay is built in")
def test_replay_without_replay_support(tmp_path):
    (tmp_path / "x.mcap").write_bytes(b"")
    assert refused("replay", str(tmp_path / "x.mcap")) == \
        "kova-tofcam: replay is not available in this build of kova_tofcam_native"


@pytest.mark.skipif(not (kova_tofcam.has_recording() and kova_tofcam.has_replay()),
                    reason="record and replay are not in this build")
@pytest.mark.parametrize("extra", [[], ["--processed", "--compression", "zstd"]])
def test_record_then_replay(tmp_path, extra):
    path = tmp_path / "take.mcap"
    done = ok("record", str(path), "--seconds", "1", "--virtual", "--quiet", *extra)
    assert done.stdout.startswith(f"recorded 1 s to {path}") and path.stat().st_size > 0
    replayed = ok("replay", str(path), "--quiet")
    assert re.match(r"replayed [1-9]\d* frames", replayed.stdout), replayed.stdout
    assert ok("info", "--replay", str(path)).returncode == 0


def test_replay_of_a_missing_file(tmp_path):
    message = refused("replay", str(tmp_path / "none.mcap"))
    if kova_tofcam.has_replay():
        assert message == f"kova-tofcam: no recording at {tmp_path / 'none.mcap'}"


def test_view_on_a_port_in_use_fails_cleanly():
    import socket
    with socket.socket() as taken:
        taken.bind(("127.0.0.1", 0))
        taken.listen()
        port = taken.getsockname()[1]
        message = refused("view", "--virtual", "--port", str(port), code=1)
    assert message.startswith(f"kova-tofcam: cannot serve on 127.0.0.1:{port}")


# --- files, errors and signals ---------------------------------------------------------

needs_record_and_replay = pytest.mark.skipif(not (kova_tofcam.has_recording() and kova_tofcam.has_replay()),
                                             reason="record and replay are not in this build")


@pytest.fixture(scope="module")
def recording(tmp_path_factory):
    """A short recording of the virtual camera, made once."""
    if not kova_tofcam.has_recording():
        pytest.skip("recording is not in this build")
    path = tmp_path_factory.mktemp("rec") / "take.mcap"
    ok("record", str(path), "--seconds", "0.5", "--virtual", "--quiet")
    return path


@pytest.fixture
def files(tmp_path, recording):
    """Named bad inputs: {name} in a case's arguments becomes the path of that file."""
    made = {"tmp": tmp_path, "recording": recording, "empty": tmp_path / "empty.mcap",
            "text": tmp_path / "notes.mcap", "truncated": tmp_path / "cut.mcap", "file": tmp_path / "a-file",
            "folder": tmp_path / "folder"}
    made["empty"].write_bytes(b"")
    made["text"].write_text("not a recording\n")
    made["truncated"].write_bytes(recording.read_bytes()[:5000])
    made["file"].write_text("x")
    made["folder"].mkdir()
    return made


@needs_record_and_replay
@pytest.mark.parametrize("args, code, message", [
    (["capture", "--virtual", "--out", "/proc/nope"], 2, "--out /proc/nope: cannot create the folder"),
    (["capture", "--virtual", "--out", "{file}"], 2, "--out {file}: not a folder"),
    (["view", "--virtual", "--record-dir", "/proc/x"], 2, "--record-dir /proc/x: cannot create the folder"),
    (["view", "--virtual", "--record-dir", "{file}"], 2, "--record-dir {file}: not a folder"),
    (["replay", "{empty}"], 1, "is empty"),
    (["replay", "{truncated}"], 1, "no raw frames recorded"),
    (["replay", "{text}"], 1, "not an MCAP file"),
    (["replay", "{folder}"], 2, "{folder} is not a file; a recording is an MCAP file"),
    (["info", "--replay", "{tmp}/none.mcap"], 2, "no recording at {tmp}/none.mcap"),
    (["capture", "--virtual", "--range", "3000", "1000"], 2, "--range 3000 1000: needs 0 <= MIN < MAX"),
    (["capture", "--virtual", "--range", "1000", "1000"], 2, "--range 1000 1000: needs 0 <= MIN < MAX"),
    (["capture", "--virtual", "--range", "-5", "1000"], 2, "--range -5 1000: needs 0 <= MIN < MAX"),
    (["record", "{recording}", "--virtual"], 2, "{recording} exists; --force overwrites it"),
    (["record", "{folder}", "--virtual"], 2, "{folder} is a folder; record needs a file name"),
    (["record", "{tmp}/no/take.mcap", "--virtual"], 2, "no folder {tmp}/no"),
    (["record", "{tmp}/take.mcap", "--virtual", "--seconds", "inf"], 2, "--seconds must be above 0"),
    (["replay", "{recording}", "--count", "-1"], 2, "--count must be 0 (all) or more"),
    (["controls", "get", "EXPOSURE", "--virtual"], 2, "unknown control 'EXPOSURE'"),
    (["controls", "set", "EXPOSURE_US", "800", "--replay", "{recording}"], 1,
     "EXPOSURE_US = 800 refused: ReplayCamera: the recording {recording} was made with exposure time 500; "
     "800 cannot be replayed"),
])
def test_every_error_is_one_line_and_an_exit_code(files, args, code, message):
    done = cli(*(a.format(**files) for a in args))
    assert done.returncode == code, (done.stdout, done.stderr)
    lines = done.stderr.strip().splitlines()
    # Library warnings may come first; the error itself is the one last line.
    assert all(line.startswith("kova: WARNING") for line in lines[:-1]), done.stderr
    assert lines[-1].startswith("kova-tofcam: ") and message.format(**files) in lines[-1], lines[-1]
    assert "control 4" not in done.stderr and "Traceback" not in done.stderr


def test_record_keeps_an_existing_file_unless_forced(tmp_path):
    if not kova_tofcam.has_recording():
        pytest.skip("recording is not in this build")
    path = tmp_path / "take.mcap"
    path.write_bytes(b"earlier work")
    refused("record", str(path), "--virtual", "--seconds", "0.2", "--quiet")
    assert path.read_bytes() == b"earlier work"
    ok("record", str(path), "--virtual", "--seconds", "0.2", "--quiet", "--force")
    assert path.read_bytes().startswith(b"\x89MCAP0\r\n")


@pytest.mark.parametrize("signal_name, code", [("SIGINT", 130), ("SIGTERM", 143)])
def test_a_stopped_recording_is_complete(tmp_path, signal_name, code):
    import signal
    import subprocess
    import sys
    import time
    from mcap.reader import make_reader
    if not kova_tofcam.has_recording():
        pytest.skip("recording is not in this build")
    path = tmp_path / "take.mcap"
    proc = subprocess.Popen([sys.executable, "-m", "kova_tofcam", "record", str(path), "--virtual", "--seconds",
                             "60"], stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    try:
        # Stopped once some sets are on disk (plain progress lines say how far it got).
        deadline = time.monotonic() + 30
        while not (path.exists() and path.stat().st_size > 4_000_000):
            assert time.monotonic() < deadline and proc.poll() is None, "the recording never grew"
            time.sleep(0.05)
        proc.send_signal(getattr(signal, signal_name))
        out, err = proc.communicate(timeout=30)
    finally:
        proc.kill()
        proc.wait()
    assert proc.returncode == code, err
    assert "Traceback" not in err and "stopped early" in out
    with open(path, "rb") as f:
        reader = make_reader(f)
        summary = reader.get_summary()
        assert summary is not None and summary.statistics.message_count > 0
        assert sum(1 for _ in reader.iter_messages()) == summary.statistics.message_count


def test_captures_into_one_folder_never_overwrite(tmp_path):
    ok("capture", "--virtual", "--count", "2", "--out", str(tmp_path), "--quiet")
    first = {p.name: p.read_bytes() for p in tmp_path.iterdir()}
    ok("capture", "--virtual", "--count", "2", "--out", str(tmp_path), "--quiet", "--format", "npy")
    ok("capture", "--virtual", "--count", "2", "--out", str(tmp_path), "--quiet")
    after = {p.name: p.read_bytes() for p in tmp_path.iterdir()}
    assert all(after[name] == data for name, data in first.items())  # the first capture's files untouched
    assert len(after) == 2 + 4 + 2, sorted(after)


@pytest.mark.parametrize("terminal", [False, True])
def test_progress_is_a_bar_on_a_terminal_and_plain_lines_elsewhere(tmp_path, terminal):
    import os
    import pty
    import subprocess
    import sys
    reader, writer = pty.openpty() if terminal else os.pipe()
    proc = subprocess.Popen([sys.executable, "-m", "kova_tofcam", "capture", "--virtual", "--count", "5", "--out",
                             str(tmp_path)], stdout=subprocess.DEVNULL, stderr=writer)
    os.close(writer)
    chunks = []
    while True:
        try:
            chunk = os.read(reader, 4096)
        except OSError:  # a terminal's end reads as EIO
            break
        if not chunk:
            break
        chunks.append(chunk)
    os.close(reader)
    assert proc.wait(60) == 0
    text = b"".join(chunks).decode()
    if terminal:
        assert "\r" in text and "5/5" in text  # a bar redrawn in place
    else:
        assert "\r" not in text and "5/5 frames" in text.splitlines()


def test_every_option_says_its_default():
    from kova_tofcam.cli import build_parser
    import argparse
    parser = build_parser()
    commands = next(a for a in parser._actions if isinstance(a, argparse._SubParsersAction)).choices
    missing = []
    for name, command in commands.items():
        for action in command._actions:
            if not action.option_strings or isinstance(action, argparse._HelpAction):
                continue
            if not action.help or "default" not in action.help:
                missing.append(f"{name} {action.option_strings[0]}")
    assert not missing


@pytest.mark.parametrize("command, option, unit", [
    ("record", "--seconds", "seconds"), ("capture", "--range", "mm"), ("view", "--port", "port"),
])
def test_help_gives_the_unit(command, option, unit):
    text = " ".join(ok(command, "--help").stdout.split())
    assert re.search(re.escape(option) + r"[^-]*" + unit, text), text
