import gc
import logging
import math
import threading
import time

import numpy as np
import pytest

import kova_tofcam_native as kova
from kova_tofcam_native import virtual
from conftest import HEIGHT, WIDTH

C = kova.TOFControl
M = kova.AcquisitionMode
F = kova.FrameType

CAST_MESSAGE = ("Unable to cast Python instance of type <class '{}'> to C++ type '?' "
                "(#define PYBIND11_DETAILED_ERROR_MESSAGES or compile in debug mode for details)")


# --- errors -----------------------------------------------------------------

CLOSED_CAMERA_ERRORS = [
    ("open", lambda c: c.open(), "Failed to open camera (error code: -22)"),
    ("startStream", lambda c: c.startStream(), "Failed to start stream (error code: -11)"),
    ("stopStream", lambda c: c.stopStream(), "Failed to stop stream (error code: -11)"),
    ("captureFrame", lambda c: c.captureFrame(), "Failed to capture frame (error code: -22)"),
    ("setControl", lambda c: c.setControl(C.GAIN, 1), "Failed to set control value (error code: -22)"),
    ("getControl", lambda c: c.getControl(C.GAIN), "Failed to get control value (error code: -22)"),
]


@pytest.mark.parametrize("name, call, message", CLOSED_CAMERA_ERRORS, ids=[e[0] for e in CLOSED_CAMERA_ERRORS])
def test_a_camera_without_a_device_raises_with_the_code(name, call, message):
    # No virtual camera installed: the device nodes do not exist.
    cam = kova.TOFCam(kova.TOFSensor.kova320)
    with pytest.raises(RuntimeError) as info:
        call(cam)
    assert str(info.value) == message


def test_close_never_raises(vcam):
    cam = kova.TOFCam()
    cam.close()
    cam.open()
    cam.close()
    cam.close()
    cam.open()  # reopened after close
    cam.close()


OPEN_CAMERA_ERRORS = [
    ("stream twice", lambda c: (c.startStream(), c.startStream()), "Failed to start stream (error code: -16)"),
    ("non-device control", lambda c: c.getControl(C.MEDIAN_FILTER_ENABLE),
     "Failed to get control value (error code: -22)"),
    ("invalid mode", lambda c: c.setControl(C.ACQUISITION_MODE, 3), "Failed to set control value (error code: -22)"),
]


@pytest.mark.parametrize("name, call, message", OPEN_CAMERA_ERRORS, ids=[e[0] for e in OPEN_CAMERA_ERRORS])
def test_an_open_camera_raises_with_the_code(cam, name, call, message):
    cam.setControl(C.ACQUISITION_MODE, M.DCS4)
    with pytest.raises(RuntimeError) as info:
        call(cam)
    assert str(info.value) == message


def test_a_refused_mode_leaves_the_running_pipeline(cam):
    cam.setControl(C.ACQUISITION_MODE, M.DCS4)
    cam.startStream()
    with pytest.raises(RuntimeError, match=r"error code: -22"):
        cam.setControl(C.ACQUISITION_MODE, 3)
    assert cam.getControl(C.ACQUISITION_MODE) == M.DCS4
    assert cam.captureFrame().get(kova.FrameType.DCS, 3).shape == (cam.captureFrame().height, cam.captureFrame().width)
    cam.stopStream()


def test_a_control_no_layer_takes_raises_minus_one(cam):
    assert cam.getControl(C.ACQUISITION_MODE) == M.DIST_AMP
    with pytest.raises(RuntimeError) as info:
        cam.setControl(C.ENABLE_HDR_ROLLING_MODE, 1)
    assert str(info.value) == "Failed to set control value (error code: -1)"


def test_an_invalid_mode_is_logged_before_the_exception(cam, log):
    with pytest.raises(RuntimeError):
        cam.setControl(C.ACQUISITION_MODE, 3)
    assert log.has("Invalid pipeline value: 3", logging.ERROR)
    assert log.has("Failed to set acquisition mode: Invalid argument", logging.ERROR)


# --- argument conversion ----------------------------------------------------

class Index:
    def __init__(self, v):
        self.v = v

    def __index__(self):
        return self.v


@pytest.mark.parametrize("value, mode", [
    (M.DCS4, 4),
    (4, 4),
    (Index(1), 1),
    (True, 1),
    (4 + 256, 4),  # only the low byte selects the mode
], ids=["enum member", "int", "__index__", "bool", "low byte"])
def test_set_control_accepts_integers(cam, value, mode):
    cam.setControl(C.ACQUISITION_MODE, value)
    assert cam.getControl(C.ACQUISITION_MODE) == mode


@pytest.mark.parametrize("value, type_name", [
    (1.5, "float"),
    (4.0, "float"),
    ("4", "str"),
    (None, "NoneType"),
    (2**31, "int"),
    (-(2**31) - 1, "int"),
])
def test_set_control_refuses_other_values_without_calling_the_camera(cam, log, value, type_name):
    cam.setControl(C.ACQUISITION_MODE, M.DCS4)
    log.records.clear()
    with pytest.raises(RuntimeError) as info:
        cam.setControl(C.ACQUISITION_MODE, value)
    assert str(info.value) == CAST_MESSAGE.format(type_name)
    assert log.messages() == []
    assert cam.getControl(C.ACQUISITION_MODE) == 4


def test_set_control_passes_32_bit_values_on_unchanged(cam, log):
    # The mode switch looks at the low byte only, which shows what arrived.
    cam.setControl(C.ACQUISITION_MODE, -(2**31) + 4)
    assert cam.getControl(C.ACQUISITION_MODE) == 4
    with pytest.raises(RuntimeError, match=r"\(error code: -22\)$"):
        cam.setControl(C.ACQUISITION_MODE, 2**31 - 1)
    assert log.has("Invalid pipeline value: 255", logging.ERROR)


@pytest.mark.parametrize("call", [
    lambda c: c.setControl(4, 1),
    lambda c: c.setControl(M.DCS4, 1),
    lambda c: c.getControl(1),
    lambda c: kova.TOFCam(1),
    lambda c: kova.TOFCam(C.GAIN),
], ids=["int control", "other enum as control", "int for getControl", "int sensor", "other enum as sensor"])
def test_enum_parameters_take_their_own_members_only(call):
    cam = kova.TOFCam(kova.TOFSensor.kova320)
    with pytest.raises(TypeError, match="incompatible"):
        call(cam)


# --- frames -----------------------------------------------------------------

def capture_in(cam, mode):
    cam.setControl(C.ACQUISITION_MODE, mode)
    return cam.captureFrame()


@pytest.mark.parametrize("index", [256, -1, 1.0, "0"])
def test_get_index_is_an_unsigned_byte(cam, index):
    frame = capture_in(cam, M.DCS4)
    with pytest.raises(TypeError):
        frame.get(F.DCS, index)


def test_get_takes_index_objects_and_members_of_frame_type_only(cam):
    frame = capture_in(cam, M.DCS4)
    assert frame.get(F.DCS, np.uint8(3)).shape == (HEIGHT, WIDTH)
    assert frame.get(F.DCS, index=Index(2)).shape == (HEIGHT, WIDTH)
    with pytest.raises(TypeError):
        frame.get(0)


# What each mode offers, and what `get` says about the rest.
MISSING = {
    F.AMPLITUDE: ("Amplitude data not available", "Amplitude image not available in this acquisition mode"),
    F.DISTANCE: ("Distance data not available", "Distance image not available in this acquisition mode"),
    F.GRAYSCALE: ("Grayscale data not available DEBUG!!", "Grayscale image not available in this acquisition mode"),
    F.PHASE: ("Phase data not available", "Phase image not available in this acquisition mode"),
}
AVAILABLE = {
    M.DCS4: [(F.DCS, i) for i in range(4)],
    M.GRAYSCALE: [(F.GRAYSCALE, 0)],
    M.DIST_AMP: [(F.DCS, i) for i in range(4)] + [(F.AMPLITUDE, 0), (F.DISTANCE, 0), (F.PHASE, 0)],
    M.DIST_AMP_HDR: [(F.DCS, i) for i in range(12)] + [(F.AMPLITUDE, 0), (F.DISTANCE, 0), (F.PHASE, 0)],
}


@pytest.mark.parametrize("mode", list(AVAILABLE))
def test_get_returns_owning_arrays_of_the_frame_size(cam, mode):
    frame = capture_in(cam, mode)
    assert (frame.width, frame.height) == (WIDTH, HEIGHT)
    for kind, index in AVAILABLE[mode]:
        image = frame.get(kind, index)
        assert image.shape == (HEIGHT, WIDTH)
        assert image.dtype == (np.float32 if kind == F.PHASE else np.uint16)
        assert image.flags.c_contiguous and image.flags.writeable and image.flags.owndata
        assert image.base is None


@pytest.mark.parametrize("mode", list(AVAILABLE))
def test_get_raises_for_images_the_mode_lacks_after_the_library_logs(cam, log, mode):
    frame = capture_in(cam, mode)
    for kind, (message, logged) in MISSING.items():
        if (kind, 0) in AVAILABLE[mode]:
            continue
        log.records.clear()
        with pytest.raises(RuntimeError) as info:
            frame.get(kind)
        assert str(info.value) == message
        assert log.messages(logging.ERROR) == [logged]
    first_missing = len([k for k, _ in AVAILABLE[mode] if k == F.DCS])
    if first_missing < 12:
        with pytest.raises(RuntimeError, match=f"^DCS data not available for index {first_missing}$"):
            frame.get(F.DCS, first_missing)
    # Beyond the twelve images the library answers null without a message.
    log.records.clear()
    with pytest.raises(RuntimeError, match="^DCS data not available for index 255$"):
        frame.get(F.DCS, 255)
    assert log.messages() == []


def test_phase_is_in_radians(cam):
    phase = capture_in(cam, M.DIST_AMP).get(F.PHASE)
    assert phase.min() >= 0.0 and phase.max() <= np.float32(2 * math.pi)


def test_arrays_outlive_frame_and_camera_and_later_captures(vcam):
    cam = kova.TOFCam()
    cam.open()
    frame = capture_in(cam, M.DCS4)
    kept = frame.get(F.DCS, 0)
    expected = kept.copy()
    kept[0, 0] ^= 1  # writeable, and the frame's own pixels do not change
    assert frame.get(F.DCS, 0)[0, 0] == expected[0, 0]
    kept[0, 0] ^= 1

    vcam.set_scene(np.full((HEIGHT, WIDTH), 600.0, np.float32), np.full((HEIGHT, WIDTH), 0.2, np.float32))
    later = cam.captureFrame().get(F.DCS, 0)
    assert not np.array_equal(later, expected)

    cam.close()
    del cam
    gc.collect()
    np.testing.assert_array_equal(frame.get(F.DCS, 0), expected)
    del frame
    gc.collect()
    np.testing.assert_array_equal(kept, expected)


def test_metadata_counts_captures_and_stamps_epoch_milliseconds(cam):
    cam.setControl(C.ACQUISITION_MODE, M.DCS4)
    before = int(time.time() * 1000)
    numbers = [cam.captureFrame().getMetadata().frameNumber for _ in range(3)]
    meta = cam.captureFrame().getMetadata()
    after = int(time.time() * 1000)
    assert numbers == [1, 2, 3] and meta.frameNumber == 4
    assert before <= meta.timestamp <= after
    with pytest.raises(AttributeError):
        meta.frameNumber = 9


# --- the interpreter lock ---------------------------------------------------

def test_other_threads_run_while_capture_waits_out_its_time_out(log):
    # A frame set takes far longer than the one-second wait.
    with virtual.VirtualCamera(width=WIDTH, height=HEIGHT, frame_time_ms=1500):
        cam = kova.TOFCam()
        cam.open()
        cam.setControl(C.ACQUISITION_MODE, M.DCS4)
        cam.startStream()
        ticks = [0]
        stop = threading.Event()

        def counter():
            while not stop.is_set():
                ticks[0] += 1
                time.sleep(0.001)

        worker = threading.Thread(target=counter)
        worker.start()
        try:
            start = ticks[0]
            with pytest.raises(RuntimeError, match=r"^Failed to capture frame \(error code: -110\)$"):
                cam.captureFrame()
            progress = ticks[0] - start
        finally:
            stop.set()
            worker.join()
            cam.close()
        assert progress > 10
        assert log.has("Timeout waiting for DCS frame", logging.ERROR)


class Failing(logging.Handler):
    def emit(self, record):
        raise OSError("handler is broken")


def test_a_failing_handler_does_not_break_capture(vcam, monkeypatch):
    unraisable = []
    monkeypatch.setattr("sys.unraisablehook", unraisable.append)
    handler = Failing(logging.DEBUG)
    kova.logger.addHandler(handler)
    kova.logger.setLevel(logging.DEBUG)
    try:
        cam = kova.TOFCam()
        cam.open()
        cam.setControl(C.ACQUISITION_MODE, M.DCS4)
        cam.startStream()
        numbers = [cam.captureFrame().getMetadata().frameNumber for _ in range(3)]
        cam.stopStream()
        cam.close()
    finally:
        kova.logger.removeHandler(handler)
        kova.logger.setLevel(logging.NOTSET)
    assert numbers == [1, 2, 3]
    assert unraisable and all(isinstance(u.exc_value, OSError) for u in unraisable)


@pytest.mark.parametrize("model", ["kova320", "kova310"])
def test_camera_info_and_temperature_need_no_open(model):
    with virtual.VirtualCamera(model=model, width=WIDTH, height=HEIGHT, frame_time_ms=0) as vc:
        vc.set_temperature(38.25)
        cam = kova.TOFCam()
        info = cam.getCameraInfo()
        assert (info.model, info.videoDevice, info.driverVersion) == (model, f"/run/{model}/video", "1.0.0")
        assert info.calibratedFrequencies == [10000000, 20000000] and info.calibrationDir
        assert info.hasTemperatureSensor and info.temperature == 38.25
        vc.set_temperature(40.5)
        assert cam.getTemperature() == 40.5


def test_camera_info_without_a_camera_raises_with_the_code(log):
    cam = kova.TOFCam()
    with pytest.raises(RuntimeError, match=r"^Failed to get camera info \(error code: -19\)$"):
        cam.getCameraInfo()
    with pytest.raises(RuntimeError, match=r"^Failed to read temperature \(error code: -19\)$"):
        cam.getTemperature()
    assert log.has("No camera found at /run/kova320/video or /run/kova310/video", logging.ERROR)
