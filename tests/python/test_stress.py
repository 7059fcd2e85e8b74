"""Soak through the Python module.

A seeded random walk through the camera's operations - start and stop, mode
switches, control changes, captures, reopening and a few deliberately invalid
calls - against the virtual camera. Every call must succeed or raise with its
expected code, frames must be numbered one past the previous one and show the
known scene, no unexpected error may be logged, and the process must hold as
many descriptors afterwards as before and no more memory than after the warm-up.

`make test` runs it for a few seconds. For an hour:

    KOVA_SOAK_SECONDS=3600 PYTHONPATH=build/python python3 -m pytest -s tests/python/test_stress.py

KOVA_SOAK_SEED picks another walk (default 1); the figures are printed at the end.
"""
import logging
import os
import random
import re
import time

import numpy as np
import pytest

import kova_tofcam_native as kova

try:
    from kova_tofcam_native import virtual
except ImportError:  # a module built without the camera bindings
    virtual = None

pytestmark = [pytest.mark.stress,
              pytest.mark.skipif(virtual is None or not hasattr(kova, "TOFCam"),
                                 reason="the module has no camera bindings")]

WIDTH, HEIGHT = 32, 24
SPEED_OF_LIGHT = 299792433152.0  # mm/s
PIXEL_ERROR = 64000
MODES = (0, 1, 2, 4)

# A tilted wall, 1200 mm at the top left to 1548 mm at the bottom right.
_Y, _X = np.mgrid[0:HEIGHT, 0:WIDTH]
SCENE = (1200.0 + 8.0 * _X + 4.0 * _Y).astype(np.float32)


class ErrorCounter(logging.Handler):
    """Counts the library's ERROR records and keeps the last few."""

    def __init__(self):
        super().__init__(logging.ERROR)
        self.count = 0
        self.last = []

    def emit(self, record):
        self.count += 1
        self.last = (self.last + [record.getMessage()])[-8:]


def open_fds():
    return len(os.listdir("/proc/self/fd"))


def resident_kib():
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * os.sysconf("SC_PAGE_SIZE") // 1024


class Walk:
    def __init__(self, vcam, seed, errors):
        self.vcam = vcam
        self.rng = random.Random(seed)
        self.errors = errors
        self.cam = kova.TOFCam(kova.TOFSensor.kova320)
        self.mode = 0
        self.streaming = False
        self.frequency = 10000000
        self.last_number = 0
        self.figures = dict(operations=0, captures=0, mode_switches=0, controls=0, reopenings=0, invalid=0)

    # -- helpers ---------------------------------------------------------------------
    def clean(self, call, *args):
        """`call` succeeds and logs no error."""
        before = self.errors.count
        result = call(*args)
        assert self.errors.count == before, f"{call.__name__} logged: {self.errors.last}"
        return result

    def raises(self, code, call, *args):
        with pytest.raises(RuntimeError) as info:
            call(*args)
        assert re.search(rf"\(error code: {code}\)$", str(info.value)), str(info.value)

    def wrapped_error(self, mm):
        rng = SPEED_OF_LIGHT / (2.0 * self.frequency)
        e = np.fmod(np.abs(mm - SCENE), rng)
        return np.minimum(e, rng - e)

    # -- checks ------------------------------------------------------------------------
    def check_dcs(self, frame, first):
        d = [frame.get(kova.FrameType.DCS, first + k).astype(np.float64) for k in range(4)]
        usable = np.ones(SCENE.shape, bool)
        for img in d:
            usable &= (img > 0) & (img < 4095)  # the HDR set's long exposure may saturate
        dx, dy = d[2] - d[0], d[3] - d[1]
        amplitude = 0.5 * np.hypot(dx, dy)
        assert np.all(amplitude[usable] > 10.0)
        rng = SPEED_OF_LIGHT / (2.0 * self.frequency)
        phase = np.mod(np.arctan2(dy, dx), 2 * np.pi)
        err = self.wrapped_error(phase / (2 * np.pi) * rng)
        tolerance = 1.5 * rng / (2 * np.pi) / np.maximum(amplitude, 1.0) + 3.0
        bad = usable & (err > tolerance)
        assert not bad.any(), f"DCS {first}: {int(bad.sum())} pixels off the scene"

    def check_frame(self, frame):
        assert (frame.width, frame.height) == (WIDTH, HEIGHT)
        if self.mode == 4:
            self.check_dcs(frame, 0)
        elif self.mode == 1:
            gray = frame.get(kova.FrameType.GRAYSCALE).astype(np.float64)
            truth = self.vcam.ground_truth_grayscale()
            assert np.all(np.abs(gray - truth) <= 2.0 + truth * 0.002)
        else:
            for first in range(0, 12 if self.mode == 2 else 4, 4):
                self.check_dcs(frame, first)
            distance = frame.get(kova.FrameType.DISTANCE)
            amplitude = frame.get(kova.FrameType.AMPLITUDE)
            assert distance.shape == (HEIGHT, WIDTH) and distance.dtype == np.uint16
            assert frame.get(kova.FrameType.PHASE).dtype == np.float32
            assert np.all(distance < PIXEL_ERROR) and np.all(amplitude < PIXEL_ERROR)
            assert np.all(self.wrapped_error(distance.astype(np.float64)) <= 25.0)

    # -- operations ----------------------------------------------------------------------
    def after_open(self):
        self.mode = 0
        self.streaming = False

    def begin(self):
        self.clean(self.cam.open)
        self.after_open()

    def end(self):
        self.clean(self.cam.stopStream)
        self.clean(self.cam.close)

    def capture(self):
        frame = self.clean(self.cam.captureFrame)
        self.figures["captures"] += 1
        number = frame.getMetadata().frameNumber
        if self.last_number:
            assert number == self.last_number + 1, "frame numbers skip or repeat"
        self.last_number = number
        self.check_frame(frame)

    def change_control(self):
        self.figures["controls"] += 1
        C = kova.TOFControl
        choices = [(C.GAIN, lambda: self.rng.randint(1, 2)), (C.EXPOSURE_US, lambda: self.rng.randint(300, 800)),
                   (C.MODULATION_FREQUENCY_HZ, None)]
        if self.mode in (0, 2):
            coin = lambda: self.rng.randint(0, 1)  # noqa: E731
            choices += [(C.MEDIAN_FILTER_ENABLE, coin), (C.AVERAGE_FILTER_ENABLE, coin),
                        (C.TEMPORAL_FILTER_ENABLE, coin), (C.KALMAN_FILTER_ENABLE, coin),
                        (C.EDGE_FILTER_ENABLE, coin), (C.INTERFERENCE_DETECTION_ENABLE, coin)]
        control, value = self.rng.choice(choices)
        if value is None:
            self.frequency = self.rng.choice((10000000, 20000000))
            self.clean(self.cam.setControl, control, self.frequency)
        else:
            self.clean(self.cam.setControl, control, value())

    def read_controls(self):
        assert self.clean(self.cam.getControl, kova.TOFControl.ACQUISITION_MODE) == self.mode
        assert self.clean(self.cam.getControl, kova.TOFControl.MODULATION_FREQUENCY_HZ) == self.frequency

    def toggle_stream(self):
        self.clean(self.cam.stopStream if self.streaming else self.cam.startStream)
        self.streaming = not self.streaming

    def switch_mode(self, mode):
        self.figures["mode_switches"] += 1
        self.clean(self.cam.setControl, kova.TOFControl.ACQUISITION_MODE, kova.AcquisitionMode(mode))
        self.mode = mode  # a stream keeps running on the new pipeline

    def reopen(self):
        self.figures["reopenings"] += 1
        self.clean(self.cam.close)
        self.raises(-22, self.cam.captureFrame)
        self.clean(self.cam.open)
        self.after_open()

    def invalid_call(self):
        self.figures["invalid"] += 1
        kind = self.rng.randint(0, 2)
        if kind == 0:
            self.raises(-22, self.cam.setControl, kova.TOFControl.ACQUISITION_MODE, 3)
            # Refused: the pipeline and its stream are as they were.
            assert self.cam.getControl(kova.TOFControl.ACQUISITION_MODE) == self.mode
            if self.streaming:
                self.raises(-16, self.cam.startStream)
            self.switch_mode(self.rng.choice(MODES))
        elif kind == 1:
            if not self.streaming:
                self.toggle_stream()
            self.raises(-16, self.cam.startStream)
        elif self.mode in (0, 2):
            rolling = kova.TOFControl.ENABLE_HDR_ROLLING_MODE if self.mode == 0 else kova.TOFControl.ENABLE_DCS_ROLLING_MODE
            self.raises(-1, self.cam.setControl, rolling, 1)
        else:
            self.raises(-22, self.cam.setControl, kova.TOFControl.MEDIAN_FILTER_ENABLE, 1)

    def step(self):
        dice = self.rng.randrange(100)
        if dice < 40:
            self.capture()
        elif dice < 55:
            self.change_control()
        elif dice < 63:
            self.read_controls()
        elif dice < 73:
            self.toggle_stream()
        elif dice < 83:
            self.switch_mode(self.rng.choice(MODES))
        elif dice < 86:
            self.reopen()
        else:
            self.invalid_call()
        self.figures["operations"] += 1


def test_random_operations_keep_frames_intact_and_resources_flat():
    seconds = float(os.environ.get("KOVA_SOAK_SECONDS", "3"))
    seed = int(os.environ.get("KOVA_SOAK_SEED", "1"))
    errors = ErrorCounter()
    kova.logger.addHandler(errors)
    try:
        with virtual.VirtualCamera(width=WIDTH, height=HEIGHT, noise=False, systematic_errors=False,
                                   frame_time_ms=0) as vcam:
            vcam.set_scene(SCENE, np.full(SCENE.shape, 0.5, np.float32))
            walk = Walk(vcam, seed, errors)
            fds_before = open_fds()
            rss_warm = 0
            start = time.monotonic()
            walk.begin()
            while time.monotonic() - start < seconds:
                walk.step()
                if walk.figures["operations"] == 300:
                    rss_warm = resident_kib()
            walk.end()
            elapsed = time.monotonic() - start
            del walk.cam
            fds_after = open_fds()
            rss_end = resident_kib()
    finally:
        kova.logger.removeHandler(errors)

    f = walk.figures
    print(f"\nsoak seed {seed}: {f['operations']} operations in {elapsed:.1f} s ({f['captures']} captures, "
          f"{f['mode_switches']} mode switches, {f['controls']} controls, {f['reopenings']} reopenings, "
          f"{f['invalid']} invalid calls); fds {fds_before} -> {fds_after}; "
          f"RSS after warm-up {rss_warm} KiB, at end {rss_end} KiB")
    assert f["captures"] > 0
    assert fds_after == fds_before, "descriptors leaked"
    # Under a preloaded sanitizer runtime freed memory is held back on purpose.
    if rss_warm and "LD_PRELOAD" not in os.environ:
        assert rss_end < rss_warm + 8192 + rss_warm // 10, "memory grows with the operations"
