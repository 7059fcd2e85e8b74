"""Every binding that reaches into the library, called in a loop while other threads
switch the acquisition mode, toggle a filter and start and stop a recorder. Those
threads hold the library's locks while they log, and logging needs the interpreter
lock: a binding that waits for a library lock with the interpreter lock held hangs
for good. Each call runs in its own interpreter with a time limit."""
import os
import textwrap

import pytest

from conftest import run_isolated

pytestmark = pytest.mark.stress

SECONDS = float(os.environ.get("KOVA_SOAK_SECONDS") or 1.0)

PRELUDE = """
import os, tempfile, threading, time
import kova_tofcam_native as kova
from kova_tofcam_native import replay, virtual

C, M, F = kova.TOFControl, kova.AcquisitionMode, kova.FrameType
tmp = tempfile.mkdtemp()

# A short kova310 recording for the replay calls, made before anything else runs.
recorded = os.path.join(tmp, "recorded.mcap")
with virtual.VirtualCamera(model="kova310", width=32, height=24, frame_time_ms=0):
    source = kova.TOFCam()
    source.open()
    with kova.Recorder(source, recorded):
        for _ in range(3):
            source.captureFrame()
    source.close()

vcam = virtual.VirtualCamera(width=64, height=48, noise=False, frame_time_ms=1).__enter__()
cam = kova.TOFCam(kova.TOFSensor.kova320)
cam.open()
frame = cam.captureFrame()
cam.startStream()
recorder = kova.Recorder(cam, os.path.join(tmp, "busy.mcap"))
stop = threading.Event()

def keep_doing(step):
    def loop():
        while not stop.is_set():
            try:
                step()
            except RuntimeError:
                pass
    return loop

def switch_mode(modes=[M.DIST_AMP, M.GRAYSCALE, M.DCS4, M.DIST_AMP_HDR]):
    modes.append(modes.pop(0))
    cam.setControl(C.ACQUISITION_MODE, modes[0])

def toggle_filter(on=[0]):
    on[0] ^= 1
    cam.setControl(C.MEDIAN_FILTER_ENABLE, on[0])

def record_briefly():
    recorder.start()
    time.sleep(0.002)
    recorder.stop()

def setup():
    pass

def call():
    pass
"""

LOOP = """
setup()
steps = (switch_mode, toggle_filter, record_briefly, cam.captureFrame)
threads = [threading.Thread(target=keep_doing(step)) for step in steps]
for t in threads:
    t.start()
deadline = time.monotonic() + SECONDS
calls = 0
while time.monotonic() < deadline:
    try:
        call()
    except RuntimeError:
        pass
    calls += 1
stop.set()
for t in threads:
    t.join()
cam.close()
vcam.__exit__(None, None, None)
print("calls", calls)
"""

# Each entry: the body of call(), and optionally of setup(), run once before the loop.
CALLS = {
    # TOFCam
    "TOFCam()": ("kova.TOFCam(kova.TOFSensor.kova320)", ""),
    "open on a busy device": ("other.open()", "global other; other = kova.TOFCam(kova.TOFSensor.kova320)"),
    "close": ("other.close()", "global other; other = kova.TOFCam(kova.TOFSensor.kova320)"),
    "startStream": ("cam.startStream()", ""),
    "stopStream": ("cam.stopStream()", ""),
    "captureFrame": ("cam.captureFrame()", ""),
    "setControl": ("cam.setControl(C.EXPOSURE_US, 500)", ""),
    "getControl": ("cam.getControl(C.ACQUISITION_MODE)", ""),
    "getCameraInfo": ("cam.getCameraInfo()", ""),
    "getTemperature": ("cam.getTemperature()", ""),
    "getLensCalibration": ("cam.getLensCalibration()", ""),
    # TOFFrame
    "TOFFrame.get": ("frame.get(F.DISTANCE)", ""),
    "TOFFrame.getMetadata": ("frame.getMetadata()", ""),
    "TOFFrame.getPointCloud": ("frame.getPointCloud(validOnly=True)", ""),
    "TOFFrame.savePLY": ("frame.savePLY(os.path.join(tmp, 'cloud.ply'))", ""),
    # Recorder
    "Recorder()": ("kova.Recorder(cam, os.path.join(tmp, 'unused.mcap'))", ""),
    "Recorder.start": ("recorder.start()", ""),
    "Recorder.stop": ("recorder.stop()", ""),
    "Recorder.error": ("recorder.error", ""),
    "Recorder.recording": ("recorder.recording", ""),
    "Recorder counters": ("(recorder.setsWritten, recorder.setsDropped, recorder.processedWritten, "
                          "recorder.bytesWritten)", ""),
    "Recorder.path": ("recorder.path", ""),
    # ReplayCamera and the replay module
    "ReplayCamera with statement": ("with replay.ReplayCamera(recorded) as rc: rc.frame_sets", ""),
    "ReplayCamera properties": (
        "(played.model, played.frame_sets, played.sets_delivered, played.ended, played.recovered, "
        "played.recovery_note, played.system_root, played.installed)",
        "global played; played = replay.ReplayCamera(recorded).__enter__()"),
    "replay.inspect": ("replay.inspect(recorded)", ""),
    "replay.read_messages": ("replay.read_messages(recorded, '/kova/frame_set')", ""),
    # VirtualCamera
    "VirtualCamera with statement": ("with virtual.VirtualCamera(model='kova310', width=32, height=24): pass", ""),
    "VirtualCamera counters": (
        "(vcam.trigger_count, vcam.dropped_frames, vcam.delivered_frames, vcam.last_exposure_us, "
        "vcam.exposure_history(), vcam.driver_control(0x00981902))", ""),
    "VirtualCamera ground truth": ("vcam.ground_truth_distance(); vcam.ground_truth_point_cloud()", ""),
    "VirtualCamera scene": ("vcam.set_uniform_scene(1500.0, 0.5)", ""),
    "VirtualCamera temperature": ("vcam.set_temperature(30.0); vcam.temperature", ""),
    "VirtualCamera files": ("vcam.calibration_dir; vcam.system_root; vcam.set_driver_version('1.0.0')", ""),
}


@pytest.mark.parametrize("call, setup", list(CALLS.values()), ids=list(CALLS))
def test_a_binding_never_waits_for_the_library_with_the_interpreter_lock(call, setup):
    code = PRELUDE + f"SECONDS = {SECONDS}\n"
    code += "def call():\n" + textwrap.indent(call, "    ") + "\n"
    if setup:
        code += "def setup():\n" + textwrap.indent(setup, "    ") + "\n"
    done = run_isolated(code + LOOP, timeout=30)
    assert "calls" in done.stdout
