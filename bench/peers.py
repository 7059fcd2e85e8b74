"""The library against the OpenCV that users install with pip, from Python on the same images.

Per pixel CPU of the library's 3x3 median and average filters and of its distance chain
(the phase and what comes with it), each taken through frames of the virtual camera as
the difference of two runs that differ only in that step, against the wheel's
cv2.medianBlur, cv2.blur and cv2.phase on images of the same size. Prints one row per
pair, to be read beside the C++ table (which compares with the OpenCV in Debian).
"""
import statistics
import sys
import time

import cv2
import numpy as np

import kova_tofcam_native as kova
from kova_tofcam_native import virtual

W, H = 640, 480
SETS = 60
RUNS = 3
C = kova.TOFControl
# The filters compared on the stage graph both ways: with the one pass, switching a
# filter on also moves the error codes from the pass to the graph.
GRAPH = [(C.FUSED_PROCESSING_ENABLE, 0)]


def cpu_per_set(cam, vcam):
    """Process CPU (all threads) per frame set the library computed."""
    for _ in range(5):
        cam.captureFrame()
    sets = vcam.trigger_count
    start = time.process_time()
    for _ in range(SETS):
        cam.captureFrame()
    cpu = time.process_time() - start
    return cpu / max(1, vcam.trigger_count - sets)


def library_step(vcam, mode, controls, base_mode=None, base_controls=()):
    """CPU per pixel of one step: a run with it against the same run without."""
    def run(m, ctl):
        cam = kova.TOFCam()
        cam.open()
        cam.setControl(C.ACQUISITION_MODE, int(m))
        if m in (kova.AcquisitionMode.DIST_AMP, kova.AcquisitionMode.DIST_AMP_HDR):
            cam.setControl(C.PROCESSING_THREADS, 1)
        for c, v in ctl:
            cam.setControl(c, v)
        cam.startStream()
        try:
            return cpu_per_set(cam, vcam)
        finally:
            cam.stopStream()
            cam.close()

    base_mode = mode if base_mode is None else base_mode
    diffs = [run(mode, controls) - run(base_mode, base_controls) for _ in range(RUNS)]
    return max(0.0, statistics.median(diffs)) / (W * H)


def opencv_step(fn):
    """CPU per pixel of one OpenCV call, median of a few timed loops."""
    fn()
    times = []
    for _ in range(RUNS):
        start = time.process_time()
        for _ in range(50):
            fn()
        times.append((time.process_time() - start) / 50)
    return statistics.median(times) / (W * H)


def main():
    cv2.setNumThreads(1)
    rng = np.random.default_rng(7)
    image = rng.integers(300, 12000, size=(H, W), dtype=np.uint16)
    x = rng.standard_normal((H, W), dtype=np.float32)
    y = rng.standard_normal((H, W), dtype=np.float32)
    with virtual.VirtualCamera(model="kova320", width=W, height=H, noise=False, frame_time_ms=0) as vcam:
        M = kova.AcquisitionMode
        rows = [
            ("Median3 (frame) / wheel cv2.medianBlur",
             library_step(vcam, M.DIST_AMP, [*GRAPH, (C.MEDIAN_FILTER_ENABLE, 1)], base_controls=GRAPH),
             opencv_step(lambda: cv2.medianBlur(image, 3))),
            ("Average3 (frame) / wheel cv2.blur",
             library_step(vcam, M.DIST_AMP, [*GRAPH, (C.AVERAGE_FILTER_ENABLE, 1)], base_controls=GRAPH),
             opencv_step(lambda: cv2.blur(image, (3, 3)))),
            ("Distance chain with phase (frame) / wheel cv2.phase",
             library_step(vcam, M.DIST_AMP, [], base_mode=M.DCS4),
             opencv_step(lambda: cv2.phase(x, y))),
        ]
    print()
    print(f"OpenCV wheel {cv2.__version__}, one thread, ns per pixel of CPU")
    print(f"{'peer ratio':52s} {'library':>8s} {'opencv':>8s} {'ratio':>7s}")
    for label, lib, ocv in rows:
        ratio = f"{lib / ocv:7.2f}" if ocv > 0 else "    n/a"
        print(f"{label:52s} {lib * 1e9:8.2f} {ocv * 1e9:8.2f} {ratio}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
