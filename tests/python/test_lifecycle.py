"""Stopping, collecting and exiting around a running stream, each in a fresh
interpreter so that a deadlock or a crash fails one test only."""
import os
import subprocess
import sys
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
        vcam.fail_ioctl(0x40045613, 5)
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


def test_exit_after_the_module_was_first_imported_by_another_thread():
    # The exit hooks still run in the main thread, which must get the lock back.
    done = run_isolated("""
import threading
t = threading.Thread(target=lambda: __import__("kova_tofcam_native"))
t.start()
t.join()
import kova_tofcam_native as kova
from kova_tofcam_native import virtual
vcam = virtual.VirtualCamera(width=32, height=24, frame_time_ms=0).__enter__()
cam = kova.TOFCam()
cam.open()
cam.startStream()
cam.captureFrame()
print("done")
""", timeout=30)
    assert done.stdout == "done\n"


# Daemon threads that keep calling in while the main thread ends; the exit catches them
# at a different point in every run.
BUSY_AT_EXIT = {
    "taking short recordings": """
def work():
    n = 0
    while True:
        n += 1
        with kova.Recorder(cam, os.path.join(TAKES, "take%d.mcap" % n)):
            time.sleep(0.003)
""",
    "opening, streaming, closing and dropping cameras": """
def work():
    global cam
    while True:
        cam.close()
        del cam
        cam = kova.TOFCam()
        cam.open()
        cam.startStream()
        cam.captureFrame()
""",
}

EXIT_RUNS, IN_PARALLEL = 40, 4


def _exit_script(work, takes):
    return PRELUDE + f"import os\nTAKES = {str(takes)!r}\n" + textwrap.dedent(work) + textwrap.dedent("""
        cam = streaming_camera(log_on_stop=False)
        threading.Thread(target=work, daemon=True).start()
        time.sleep(0.15)
        print('done')
        """)


@pytest.mark.stress
@pytest.mark.parametrize("work", list(BUSY_AT_EXIT.values()), ids=list(BUSY_AT_EXIT))
def test_exit_with_daemon_threads_busy_is_clean_every_time(work, tmp_path):
    from kova_tofcam_native import replay

    here = os.path.dirname(os.path.abspath(__file__))
    env = dict(os.environ, PYTHONPATH=os.pathsep.join([here] + sys.path))
    failures = []
    for batch in range(0, EXIT_RUNS, IN_PARALLEL):
        runs = []
        for run in range(batch, batch + IN_PARALLEL):
            takes = tmp_path / str(run)
            takes.mkdir()
            runs.append((takes, subprocess.Popen([sys.executable, "-c", _exit_script(work, takes)], env=env,
                                                 stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)))
        for takes, process in runs:
            try:
                out, err = process.communicate(timeout=60)
            except subprocess.TimeoutExpired:
                process.kill()
                process.communicate()
                failures.append("hung")
                continue
            if process.returncode != 0 or out != "done\n" or "terminate called" in err:
                failures.append(f"exit {process.returncode}: {err[-1500:]}")
            # Exit finalises every recording it lets start.
            for take in sorted(takes.iterdir()):
                try:
                    complete = replay.inspect(str(take))["summary"]
                except RuntimeError as e:
                    complete = e
                if complete is not True:
                    failures.append(f"{take.name} was not finalised: {complete}")
    assert not failures, failures
