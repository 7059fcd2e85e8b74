import ctypes
import logging
import os
import subprocess
import sys
import threading

import pytest

import kova_tofcam_native as kova
from kova_tofcam_native import virtual

# Stand-in scene size kept small so every capture is cheap.
WIDTH, HEIGHT = 64, 48


class RecordingHandler(logging.Handler):
    def __init__(self):
        super().__init__(logging.DEBUG)
        self.records = []
        self._lock = threading.Lock()

    def emit(self, record):
        with self._lock:
            self.records.append(record)

    def snapshot(self):
        with self._lock:
            return list(self.records)

    def messages(self, level=None):
        return [r.getMessage() for r in self.snapshot() if level is None or r.levelno == level]

    def has(self, text, level=None):
        return any(text in m for m in self.messages(level))


@pytest.fixture
def log():
    """Every record the module logs during the test, DEBUG included."""
    handler = RecordingHandler()
    previous = kova.logger.level
    kova.logger.setLevel(logging.DEBUG)
    kova.logger.addHandler(handler)
    yield handler
    kova.logger.removeHandler(handler)
    kova.logger.setLevel(previous)


@pytest.fixture
def vcam():
    with virtual.VirtualCamera(width=WIDTH, height=HEIGHT, noise=False, frame_time_ms=0) as cam:
        yield cam


@pytest.fixture
def cam(vcam):
    camera = kova.TOFCam(kova.TOFSensor.kova320)
    camera.open()
    yield camera
    camera.close()


def _library_path():
    with open("/proc/self/maps") as maps:
        for line in maps:
            path = line.split()[-1]
            if "libkovatofcam" in path:
                return path
    raise RuntimeError("libkovatofcam is not loaded")


_LOGGING_IMPL = "_ZN3tpx8platform12logging_implENS0_8LogLevelEPKcz"


def library_log(level, text, hold_gil=False):
    """Logs `text` through the library's own logging entry.

    CDLL lets go of the interpreter lock for the call, PyDLL keeps it, so both
    ways a library thread can arrive at the log function are reachable.
    """
    lib = (ctypes.PyDLL if hold_gil else ctypes.CDLL)(_library_path())
    fn = lib[_LOGGING_IMPL]
    fn.restype = None
    fn(ctypes.c_int(level), ctypes.c_char_p(b"%s"), ctypes.c_char_p(text.encode()))


def run_isolated(code, timeout=60):
    """Runs `code` in a fresh interpreter; a hang or crash fails the test instead
    of taking the whole session down with it."""
    here = os.path.dirname(os.path.abspath(__file__))
    env = dict(os.environ, PYTHONPATH=os.pathsep.join([here] + sys.path))
    try:
        done = subprocess.run([sys.executable, "-c", code], env=env, capture_output=True, text=True,
                              timeout=timeout)
    except subprocess.TimeoutExpired:
        pytest.fail("the interpreter hung (deadlock)")
    assert done.returncode == 0, done.stderr[-3000:]
    return done
