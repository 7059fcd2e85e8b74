"""A camera used from several Python threads, interrupted with Ctrl-C and left running at
interpreter exit. Each scenario runs in a fresh interpreter with a time limit, so a hang
fails the test instead of the session. KOVA_SOAK_SECONDS runs the walks longer."""
import os
import signal
import subprocess
import sys
import textwrap
import time

import pytest

pytestmark = pytest.mark.stress

from conftest import run_isolated

SECONDS = float(os.environ.get("KOVA_SOAK_SECONDS") or 2.0)

PRELUDE = """
import random, threading, time, logging
import kova_tofcam_native as kt
from kova_tofcam_native import virtual
C = kt.TOFControl
"""

# Capturers and one thread changing exposure, a filter and the mode at random.
WALK = """
with virtual.VirtualCamera(model=MODEL, width=160, height=120, frame_time_ms=2):
    cam = kt.TOFCam(); cam.open(); cam.startStream()
    stop = time.time() + SECONDS
    frames = []
    def capture():
        last = 0
        while time.time() < stop:
            try:
                f = cam.captureFrame()
            except RuntimeError:
                continue
            n = f.getMetadata().frameNumber
            assert n > last, (n, last)
            last = n
            frames.append(n)
    def control():
        r = random.Random(5)
        while time.time() < stop:
            c = r.choice([C.MEDIAN_FILTER_ENABLE, C.EXPOSURE_US, C.ACQUISITION_MODE])
            v = {C.EXPOSURE_US: r.randint(100, 2000), C.ACQUISITION_MODE: r.choice([0, 1, 2, 4])}.get(c, r.randint(0, 1))
            try: cam.setControl(c, v)
            except RuntimeError: pass
            time.sleep(r.random() * 0.01)
    ts = [threading.Thread(target=capture) for _ in range(CAPTURERS)] + [threading.Thread(target=control)]
    [t.start() for t in ts]; [t.join() for t in ts]
    assert frames, "no frame captured"
    assert len(set(frames)) == len(frames), "a frame number was handed out twice"
    cam.close()
"""


@pytest.mark.parametrize("capturers", [1, 3])
@pytest.mark.parametrize("model", ["kova320", "kova310"])
def test_capture_while_another_thread_changes_controls(model, capturers):
    code = PRELUDE + f"MODEL = {model!r}\nCAPTURERS = {capturers}\nSECONDS = {SECONDS}\n" + WALK
    run_isolated(code, timeout=SECONDS + 60)


def test_close_from_another_thread_wakes_a_waiting_capture():
    run_isolated(PRELUDE + textwrap.dedent("""
        with virtual.VirtualCamera(width=32, height=24, frame_time_ms=1) as vcam:
            cam = kt.TOFCam(); cam.open(); cam.startStream(); cam.captureFrame()
            vcam.set_late_frames(True)
            while True:
                try: cam.captureFrame()
                except RuntimeError: break
            result = {}
            def wait():
                try: cam.captureFrame(); result["r"] = "frame"
                except RuntimeError as e: result["r"] = str(e)
            t = threading.Thread(target=wait); t.start()
            time.sleep(0.2)
            cam.close()
            t.join(10)
            assert not t.is_alive()
            assert result["r"] == "Failed to capture frame (error code: -22)", result
            vcam.set_late_frames(False)
            cam.open(); cam.captureFrame()
        """))


def _start(code):
    here = os.path.dirname(os.path.abspath(__file__))
    env = dict(os.environ, PYTHONPATH=os.pathsep.join([here] + sys.path))
    return subprocess.Popen([sys.executable, "-c", code], env=env, stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE, text=True)


@pytest.mark.parametrize("late", [True, False], ids=["late frames", "healthy stream"])
def test_ctrl_c_reaches_a_capture_loop_that_swallows_runtime_errors(late):
    # The loop of a user who ignores capture failures: only Ctrl-C ends it.
    proc = _start(PRELUDE + textwrap.dedent(f"""
        with virtual.VirtualCamera(width=32, height=24, frame_time_ms=1) as vcam:
            cam = kt.TOFCam(); cam.open(); cam.startStream()
            vcam.set_late_frames({late})
            print("ready", flush=True)
            try:
                while True:
                    try: cam.captureFrame()
                    except RuntimeError: pass
            except KeyboardInterrupt:
                print("interrupted", flush=True)
            vcam.set_late_frames(False)
            cam.stopStream(); cam.startStream()
            cam.captureFrame()
            print("usable", flush=True)
        """))
    try:
        assert proc.stdout.readline().strip() == "ready"
        time.sleep(0.5)
        proc.send_signal(signal.SIGINT)
        out, err = proc.communicate(timeout=30)
    except subprocess.TimeoutExpired:
        proc.kill()
        pytest.fail("Ctrl-C did not end the loop")
    assert proc.returncode == 0, err[-3000:]
    assert out.split() == ["interrupted", "usable"]
    assert "Exception ignored" not in err


def test_a_log_handler_that_raises_keyboard_interrupt_is_not_discarded():
    run_isolated(PRELUDE + textwrap.dedent("""
        class Interrupting(logging.Handler):
            def emit(self, record):
                raise KeyboardInterrupt
        with virtual.VirtualCamera(width=32, height=24, frame_time_ms=0):
            cam = kt.TOFCam(); cam.open()
            kt.logger.addHandler(Interrupting())
            try:
                cam.getControl(C.ENABLE_GRAYSCALE_DSNU_COMPENSATION)
            except KeyboardInterrupt:
                print("delivered")
            except RuntimeError as e:
                raise AssertionError("KeyboardInterrupt was discarded: " + str(e))
        """))


def test_a_log_handler_that_raises_system_exit_is_delivered():
    done = run_isolated(PRELUDE + textwrap.dedent("""
        class Exiting(logging.Handler):
            def emit(self, record):
                raise SystemExit(0)
        with virtual.VirtualCamera(width=32, height=24, frame_time_ms=0):
            cam = kt.TOFCam(); cam.open()
            kt.logger.addHandler(Exiting())
            try:
                cam.getControl(C.ENABLE_GRAYSCALE_DSNU_COMPENSATION)
            except SystemExit:
                print("delivered")
        """))
    assert "delivered" in done.stdout


def test_exit_with_a_daemon_thread_capturing_never_aborts():
    # The daemon thread is usually waiting without the interpreter lock when the main
    # thread ends; several runs catch it at different points.
    code = PRELUDE + textwrap.dedent("""
        vcam = virtual.VirtualCamera(width=32, height=24, frame_time_ms=2)
        vcam.__enter__()
        cam = kt.TOFCam(); cam.open(); cam.startStream()
        vcam.set_late_frames(LATE)
        def loop():
            while True:
                try: cam.captureFrame()
                except RuntimeError: pass
        threading.Thread(target=loop, daemon=True).start()
        time.sleep(0.3)
        """)
    for run in range(6):
        late = run % 2 == 0
        done = run_isolated(f"LATE = {late}\n" + code, timeout=30)
        assert "terminate called" not in done.stderr, done.stderr[-2000:]
