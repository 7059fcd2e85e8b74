import ctypes
import errno
import logging
import os
import threading

import pytest

import kova_tofcam_native as kova
from conftest import _LOGGING_IMPL, _library_path, library_log, run_isolated

LEVELS = [
    (0, logging.ERROR),
    (1, logging.WARNING),
    (2, logging.INFO),
    (3, logging.DEBUG),
    (7, logging.INFO),
    (-1, logging.INFO),
]


@pytest.mark.parametrize("hold_gil", [False, True], ids=["lock-free caller", "caller holds the lock"])
@pytest.mark.parametrize("library_level, python_level", LEVELS)
def test_levels_map_onto_python_logging(log, library_level, python_level, hold_gil):
    library_log(library_level, f"message at {library_level}", hold_gil=hold_gil)
    [record] = [r for r in log.snapshot() if r.getMessage() == f"message at {library_level}"]
    assert record.levelno == python_level
    assert record.name == "kova_tofcam_native"


@pytest.mark.parametrize("text, expected", [
    ("x" * 2000, "x" * 1023),
    ("y" * 1023, "y" * 1023),
    ("", ""),
    # A cut through a two-byte character must not lose the message.
    ("z" * 1022 + "°C", "z" * 1022 + "\ufffd"),
])
def test_long_messages_are_cut_to_1023_bytes(log, text, expected):
    library_log(2, text)
    assert log.messages(logging.INFO)[-1] == expected


def test_debug_messages_reach_the_logger_and_python_decides(log):
    library_log(3, "debug detail")
    assert log.has("debug detail", logging.DEBUG)
    # The library filters nothing; the logger's own level does.
    kova.logger.setLevel(logging.INFO)
    library_log(3, "hidden detail")
    assert not log.has("hidden detail")


def test_messages_from_threads_python_did_not_create(log):
    # Each library call below runs without the lock on a thread of its own, as
    # a streaming thread would; the bridge must take the lock itself.
    threads = [threading.Thread(target=library_log, args=(1, f"from worker {i}")) for i in range(8)]
    for t in threads:
        t.start()
    for t in threads:
        t.join(10)
    assert sorted(log.messages(logging.WARNING)) == sorted(f"from worker {i}" for i in range(8))


class Failing(logging.Handler):
    def emit(self, record):
        raise OSError("handler is broken")


@pytest.fixture
def failing_handler(monkeypatch):
    unraisable = []
    monkeypatch.setattr("sys.unraisablehook", unraisable.append)
    handler = Failing()
    kova.logger.addHandler(handler)
    yield unraisable
    kova.logger.removeHandler(handler)


def test_a_failing_handler_is_reported_and_does_not_escape(log, failing_handler):
    library_log(0, "first")
    library_log(0, "second", hold_gil=True)
    assert [type(u.exc_value) for u in failing_handler] == [OSError, OSError]
    assert "kova_tofcam_native" in str(failing_handler[0].object)
    # Handlers before the broken one still got the records.
    assert log.messages(logging.ERROR)[-2:] == ["first", "second"]


def test_real_library_messages_arrive_whatever_the_console_threshold():
    # Fresh interpreter: the calibration providers report at DEBUG only the first
    # time a camera is made in a process.
    done = run_isolated("""
import ctypes, logging
import kova_tofcam_native as kova
from kova_tofcam_native import virtual
from conftest import _library_path
ctypes.CDLL(_library_path())["_ZN3tpx8platform11setLogLevelENS0_8LogLevelE"](0)  # console: errors only
records = []
class Keep(logging.Handler):
    def emit(self, record):
        records.append((record.levelno, record.getMessage()))
kova.logger.addHandler(Keep())
kova.logger.setLevel(logging.DEBUG)
with virtual.VirtualCamera(width=8, height=8):
    kova.TOFCam()
assert any(level == logging.DEBUG for level, _ in records), records  # provider set-up
assert (logging.INFO, "Detected kova320 sensor") in records, records
""")
    assert "[DEBUG]" not in done.stdout and "[INFO]" not in done.stdout


class TouchesErrno(logging.Handler):
    def emit(self, record):
        os.path.exists("/nonexistent/kova")  # leaves ENOENT behind in C


def test_logging_leaves_errno_alone(log):
    # Library code logs and then reports strerror(errno) of the failed call.
    handler = TouchesErrno()
    kova.logger.addHandler(handler)
    try:
        lib = ctypes.CDLL(_library_path(), use_errno=True)
        fn = lib[_LOGGING_IMPL]
        fn.restype = None
        ctypes.set_errno(errno.EBUSY)
        fn(ctypes.c_int(0), ctypes.c_char_p(b"%s"), ctypes.c_char_p(b"busy"))
        assert ctypes.get_errno() == errno.EBUSY
    finally:
        kova.logger.removeHandler(handler)
    assert log.has("busy", logging.ERROR)
