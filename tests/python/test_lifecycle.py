"""Stopping, collecting and exiting around a running stream, each in a fresh
interpreter so that a deadlock or a crash fails one test only."""
import textwrap

import pytest

from conftest import run_isolated

PRELUDE = """
import gc, logging, threading, time
import kova_tofcam_native as kova
from kova_tofcam_native import virtual

C, M = kova.TOFControl, kova.AcquisitionMode
records = []

class Keep(logging.Handler):
    def emit(self, record):
        records.append(record)

kova.logger.addHandler(Keep())
kova.logger.setLevel(logging.DEBUG)
vcam = virtual.VirtualCamera(width=64, height=48, frame_time_ms=0).__enter__()

def streaming_camera(log_on_stop=True):
    cam = kova.TOFCam()
    cam.open()
    cam.setControl(C.ACQUISITION_MODE, M.DCS4)
    cam.startStream()
    cam.captureFrame()
    if log_on_stop:
        # A failing STREAMOFF (_IOW('V', 19, int)) makes the streaming thread log
        # exactly while the application thread waits for it to end.
        vcam.fail_next_ioctl(0x40045613, 1, 5)
    return cam

def logged_by_streaming_thread():
    main = threading.get_ident()
    return any(r.thread != main and r.levelno == logging.ERROR for r in records)
"""


def run(body):
    return run_isolated(PRELUDE + textwrap.dedent(body) + "\nprint('done')\n")


STOPS = {
    "stopStream": "cam.stopStream()",
    "close": "cam.close()",
    # The failed STREAMOFF leaves the driver holding its buffers, so the restart after
    # the change may report that it failed.
    "setControl": "try:\n    cam.setControl(C.GAIN, 2)\nexcept RuntimeError:\n    pass",
    "mode switch": "try:\n    cam.setControl(C.ACQUISITION_MODE, M.GRAYSCALE)\nexcept RuntimeError:\n    pass",
    # Reopening stops the stream first; the busy device may then refuse the open.
    "reopen": "try:\n    cam.open()\nexcept RuntimeError:\n    pass",
    "last reference dropped": "del cam",
}


@pytest.mark.parametrize("stop", list(STOPS.values()), ids=list(STOPS))
def test_ending_a_stream_that_logs_does_not_deadlock(stop):
    run(f"""
cam = streaming_camera()
{stop}
assert logged_by_streaming_thread()
""")


def test_the_collector_can_destroy_a_streaming_camera():
    run("""
holder = {"cam": streaming_camera()}
holder["self"] = holder  # only the collector can free it
del holder
gc.collect()
assert logged_by_streaming_thread()
""")


EXITS = {
    "stream left running": "cam = streaming_camera(log_on_stop=False)",
    "stream that logs on stop": "cam = streaming_camera()",
    "camera in a cycle": "cam = streaming_camera(); cam_cycle = [cam]; cam_cycle.append(cam_cycle)",
    "camera held by a daemon thread": """
started = threading.Event()
def hold():
    cam = streaming_camera()
    started.set()
    time.sleep(3600)
threading.Thread(target=hold, daemon=True).start()
started.wait(30)
""",
    "frame outlives its camera": """
cam = streaming_camera(log_on_stop=False)
frame = cam.captureFrame()
del cam
image = frame.get(kova.FrameType.DCS, 0)
""",
}


@pytest.mark.parametrize("body", list(EXITS.values()), ids=list(EXITS))
def test_interpreter_exit_with_a_stream_running(body):
    done = run(body)
    assert done.stdout.endswith("done\n")
