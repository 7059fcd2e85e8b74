import errno
import gc
import logging
import math
import os

import numpy as np
import pytest

import kova_tofcam_native as kova
from kova_tofcam_native import virtual
from conftest import HEIGHT, WIDTH, run_isolated

C, M, F = kova.TOFControl, kova.AcquisitionMode, kova.FrameType


@pytest.mark.parametrize("kwargs, message", [
    ({"model": "kova330"}, 'model must be "kova320" or "kova310", got "kova330"'),
    ({"width": 0}, "width must be between 1 and 4096, got 0"),
    ({"height": 4097}, "height must be between 1 and 4096, got 4097"),
    ({"model": "kova310", "height": 47}, "height must be even for the kova310, got 47"),
    ({"frame_time_ms": -1}, "frame_time_ms must be None or at least 0, got -1"),
])
def test_bad_options_are_refused_at_construction(kwargs, message):
    with pytest.raises(ValueError) as info:
        virtual.VirtualCamera(**kwargs)
    assert str(info.value) == message


def test_defaults_and_wrong_argument_types():
    cam = virtual.VirtualCamera()
    assert (cam.model, cam.width, cam.height, cam.installed) == ("kova320", 320, 240, False)
    with pytest.raises(TypeError):
        virtual.VirtualCamera(model=kova.TOFSensor.kova320)
    with pytest.raises(TypeError):
        virtual.VirtualCamera(width=64.0)


NEEDS_INSTALL = [
    lambda v: v.calibration_dir,
    lambda v: v.set_temperature(30.0),
    lambda v: v.ground_truth_distance(),
    lambda v: v.set_scene(np.zeros((2, 2)), np.zeros((2, 2))),
    lambda v: v.unplug(),
    lambda v: v.trigger_count,
]


@pytest.mark.parametrize("call", NEEDS_INSTALL)
def test_device_operations_need_the_with_statement(call):
    cam = virtual.VirtualCamera(width=2, height=2)
    for _ in range(2):  # before entering and after leaving
        with pytest.raises(RuntimeError, match="^VirtualCamera is not installed; use it in a with statement$"):
            call(cam)
        with cam:
            pass


def test_the_with_statement_installs_and_removes_the_devices():
    vc = virtual.VirtualCamera(width=WIDTH, height=HEIGHT, frame_time_ms=0)
    with vc as entered:
        assert entered is vc and vc.installed
        assert os.path.isfile(os.path.join(vc.calibration_dir, "calibration_info.json"))
        cam = kova.TOFCam()
        cam.open()
        cam.close()
        with pytest.raises(RuntimeError, match="^VirtualCamera is already installed$"):
            vc.__enter__()
        with pytest.raises(RuntimeError, match="a virtual kova320 is already installed"):
            with virtual.VirtualCamera():
                pass
    assert not vc.installed
    with pytest.raises(RuntimeError, match=r"\(error code: -22\)"):
        kova.TOFCam(kova.TOFSensor.kova320).open()


def test_collecting_an_installed_camera_uninstalls_it():
    virtual.VirtualCamera(width=WIDTH, height=HEIGHT).__enter__()
    gc.collect()
    with virtual.VirtualCamera(width=WIDTH, height=HEIGHT) as again:
        assert again.installed


LEAVING_DURING = {
    "ground_truth_point_cloud": "vcam.ground_truth_point_cloud()",
    "ground_truth_distance": "vcam.ground_truth_distance()",
    "ground_truth_amplitude": "vcam.ground_truth_amplitude(400)",
    "set_uniform_scene": "vcam.set_uniform_scene(900.0, 0.4)",
    "temperature": "vcam.set_temperature(31.0); vcam.temperature",
}


@pytest.mark.parametrize("call", list(LEAVING_DURING.values()), ids=list(LEAVING_DURING))
def test_leaving_the_with_statement_while_other_threads_call_in(call):
    # The calls run without the interpreter lock, so __exit__ can come while they use
    # the camera; it must wait for them, and later calls find it gone.
    run_isolated(f"""
import threading
from kova_tofcam_native import virtual
vcam = virtual.VirtualCamera(width=320, height=240, noise=False, frame_time_ms=0)
stop = threading.Event()
unexpected = []
def hammer():
    while not stop.is_set():
        try:
            {call}
        except RuntimeError as e:
            if "is not installed" not in str(e):
                unexpected.append(e)
threads = [threading.Thread(target=hammer) for _ in range(3)]
for _ in range(40):
    vcam.__enter__()
    if not threads[0].is_alive():
        [t.start() for t in threads]
    vcam.set_scene_3d(planes=[{{"point": (0, 0, 1.5), "normal": (0.2, 0, -1)}}])
    vcam.__exit__(None, None, None)
stop.set()
[t.join() for t in threads]
assert not unexpected, unexpected
""", timeout=60)


def test_the_kova310_is_detected_and_delivers_the_application_size(log):
    with virtual.VirtualCamera(model="kova310", width=WIDTH, height=HEIGHT, frame_time_ms=0):
        cam = kova.TOFCam()
        assert log.has("Detected kova310 sensor", logging.INFO)
        cam.open()
        cam.setControl(C.ACQUISITION_MODE, M.DCS4)
        assert cam.captureFrame().get(F.DCS, 0).shape == (HEIGHT, WIDTH)
        cam.close()


def plane(value, dtype=np.float32):
    return np.full((HEIGHT, WIDTH), value, dtype)


@pytest.mark.parametrize("args, message", [
    ((plane(1000)[:, :-1], plane(0.5)), rf"^distance_mm must have shape \({HEIGHT}, {WIDTH}\), got \({HEIGHT}, {WIDTH - 1}\)$"),
    ((plane(1000), plane(0.5).T), "^reflectivity must have shape"),
    ((plane(1000)[None], plane(0.5)), "^distance_mm must have shape"),
    ((plane(1000, bool), plane(0.5)), "^distance_mm must hold real numbers, got dtype bool$"),
    ((plane(1000), plane(0.5, complex)), "^reflectivity must hold real numbers, got dtype complex128$"),
    ((plane(1000), plane(0.5), plane(1.0)[:2]), "^ambient must have shape"),
    ((plane(1000), "bright"), "^reflectivity must"),
])
def test_set_scene_refuses_what_is_not_an_image(vcam, args, message):
    with pytest.raises(ValueError, match=message):
        vcam.set_scene(*args)


def test_the_scene_is_the_ground_truth(vcam):
    distance = np.linspace(500.0, 3000.0, WIDTH * HEIGHT).reshape(HEIGHT, WIDTH)  # float64 is converted
    distance[0, 0] = 0.0  # no return
    vcam.set_scene(distance, plane(0.5), ambient=np.float32(20.0))
    truth = vcam.ground_truth_distance()
    assert truth.dtype == np.float32 and truth.shape == (HEIGHT, WIDTH)
    np.testing.assert_allclose(truth, distance.astype(np.float32), rtol=1e-6)
    vcam.set_scene(plane(1200, np.uint16).tolist(), plane(0.5), plane(10.0))  # nested lists and ints
    np.testing.assert_allclose(vcam.ground_truth_distance(), 1200.0)
    amplitude = vcam.ground_truth_amplitude()
    assert amplitude.shape == (HEIGHT, WIDTH) and amplitude.dtype == np.float32 and (amplitude > 0).all()


def test_the_scene_reaches_the_camera(vcam, cam):
    cam.setControl(C.ACQUISITION_MODE, M.DCS4)
    vcam.set_uniform_scene(800.0, 0.9)
    near = cam.captureFrame().get(F.DCS, 0).astype(int)
    vcam.set_uniform_scene(2500.0, 0.1)
    far = cam.captureFrame().get(F.DCS, 0).astype(int)
    assert not np.array_equal(near, far)


def test_temperature(vcam):
    vcam.set_temperature(41.5)
    assert vcam.temperature == pytest.approx(41.5)
    for bad in (math.nan, math.inf, 1e4):
        with pytest.raises(ValueError, match="^celsius must be a finite chip temperature"):
            vcam.set_temperature(bad)
    assert vcam.temperature == pytest.approx(41.5)


def test_injected_calibration_errors_have_image_shapes():
    with virtual.VirtualCamera(width=WIDTH, height=HEIGHT) as vc:
        for image in (vc.phase_offset(10000000), vc.dark_offset(), vc.photo_response()):
            assert image.shape == (HEIGHT, WIDTH) and image.dtype == np.uint16
        assert vc.phase_error_table().ndim == 1


@pytest.mark.parametrize("choose, failed", [
    (lambda v: v.fail_open(errno.EIO, count=2), 2),
    (lambda v: (v.fail_open(errno.EIO), v.clear_faults()), 0),
    (lambda v: (v.fail_open(errno.EIO, count=3), v.fail_next_open(1, errno.EACCES)), 1),
    (lambda v: (v.fail_open(errno.EIO), v.fail_next_open(0, 0)), 0),
], ids=["chosen", "cleared", "next-call fault replaces", "count 0 withdraws"])
def test_one_fault_api_for_next_and_chosen_calls(vcam, choose, failed):
    choose(vcam)
    cam = kova.TOFCam(kova.TOFSensor.kova320)
    refused = 0
    for _ in range(5):
        try:
            cam.open()
            break
        except RuntimeError:
            refused += 1
    assert (refused, vcam.injected_faults) == (failed, failed)


def test_fault_injection_and_counters_reach_the_camera(vcam, log):
    cam = kova.TOFCam()
    vcam.fail_open(errno.EIO)
    with pytest.raises(RuntimeError, match=r"^Failed to open camera \(error code: -22\)$"):
        cam.open()
    cam.open()
    cam.setControl(C.ACQUISITION_MODE, M.DCS4)
    triggers = vcam.trigger_count
    cam.captureFrame()
    assert vcam.trigger_count == triggers + 1
    assert vcam.delivered_frames >= 4
    assert vcam.driver_control(0x00981902) == 0  # acquisition type: four DCS
    assert isinstance(vcam.exposure_history(), list) and vcam.last_exposure_us > 0
    vcam.unplug()
    with pytest.raises(RuntimeError, match=r"^Failed to capture frame \(error code: -\d+\)$"):
        cam.captureFrame()
    cam.close()


UNPLUGGED_CALLS = {
    "setControl": (lambda c: c.setControl(C.GAIN, 2), "Failed to set control value"),
    "getControl": (lambda c: c.getControl(C.GAIN), "Failed to get control value"),
    "startStream": (lambda c: c.startStream(), "Failed to start stream"),
    "captureFrame": (lambda c: c.captureFrame(), "Failed to capture frame"),
    "mode switch": (lambda c: c.setControl(C.ACQUISITION_MODE, M.GRAYSCALE), "Failed to set control value"),
}


@pytest.mark.parametrize("first", list(UNPLUGGED_CALLS))
def test_an_unplugged_camera_says_no_such_device_and_says_it_once(vcam, log, first):
    cam = kova.TOFCam()
    cam.open()
    vcam.unplug()
    call, message = UNPLUGGED_CALLS[first]
    with pytest.raises(RuntimeError, match=rf"^{message} \(error code: -19\)$"):
        call(cam)
    assert log.has("No such device", logging.ERROR)
    told = len(log.snapshot())
    # An application retrying in a loop: every call still fails the same way, silently.
    for _ in range(50):
        for call, message in UNPLUGGED_CALLS.values():
            with pytest.raises(RuntimeError, match=rf"^{message} \(error code: -19\)$"):
                call(cam)
    assert len(log.snapshot()) == told, log.messages()[told:told + 10]
    cam.stopStream()
    cam.close()
