"""A tour of the library on the virtual camera.

Captures a small scene in every acquisition mode, prints the frame size, the frame
rate and, where there is distance, the error against the scene's ground truth, and
writes colour-mapped PNG images with a colour bar through the same code as `kova-tofcam capture`; then the
scene in 3D as a PLY point cloud, with how flat its wall came out.

    PYTHONPATH=build/python python3 examples/demo.py [output-folder] [-v]
"""
import logging
import pathlib
import sys
import time

import numpy as np

import kova_tofcam_native as kova
from kova_tofcam_native import virtual
from kova_tofcam.images import save_frame
from kova_tofcam.scene import HEIGHT, WIDTH, demo_scene

C, M, F = kova.TOFControl, kova.AcquisitionMode, kova.FrameType
FRAMES = 20
ERROR_CODES = 64000  # distance and amplitude values from here on mark invalid pixels
DISTANCE_RANGE = (500, 3500)  # mm, the colour map of every distance image

MODES = [
    (M.DIST_AMP, "distance/amplitude"),
    (M.DIST_AMP_HDR, "HDR distance/amplitude"),
    (M.GRAYSCALE, "grayscale"),
    (M.DCS4, "raw DCS"),
]


def capture(cam, mode):
    """Streams in `mode`; returns the last of FRAMES frames and the frame rate."""
    cam.setControl(C.ACQUISITION_MODE, mode)
    cam.startStream()
    try:
        cam.captureFrame()  # the first one also pays for starting the stream
        start = time.perf_counter()
        for _ in range(FRAMES):
            frame = cam.captureFrame()
        return frame, FRAMES / (time.perf_counter() - start)
    finally:
        cam.stopStream()


def point_cloud(out):
    """The demo scene in 3D through the virtual camera's lens: writes its point cloud as
    PLY and fits a plane to the wall to show how flat it comes out."""
    normal = np.array([0.25, 0.1, -1.0]) / np.linalg.norm([0.25, 0.1, -1.0])
    wall = {"point": (0.0, 0.0, 1.6), "normal": tuple(normal), "reflectivity": 0.9}
    box = {"min": (-0.45, -0.1, 1.0), "max": (-0.15, 0.35, 1.25), "reflectivity": 0.8}
    with virtual.VirtualCamera(width=WIDTH, height=HEIGHT, noise=False) as vcam:
        vcam.set_scene_3d(planes=[wall], boxes=[box])
        cam = kova.TOFCam()
        cam.open()
        frame = cam.captureFrame()
        cam.close()
        frame.savePLY(out / "pointcloud.ply")
        points, index = frame.getPointCloud(validOnly=True)
        # Wall pixels by the ground truth: those whose true point lies on the wall plane.
        truth = vcam.ground_truth_point_cloud().reshape(-1, 3)[index]
        on_wall = np.abs((truth - wall["point"]) @ normal) < 1e-6
        centred = points[on_wall].astype(np.float64) - points[on_wall].mean(axis=0)
        _, s, vt = np.linalg.svd(centred, full_matrices=False)
        angle = np.degrees(np.arccos(min(1.0, abs(vt[2] @ normal))))
        rms = s[2] / np.sqrt(len(centred)) * 1000
    print(f"{'point cloud':>22}: {len(points)} points in pointcloud.ply; the wall is flat to {rms:.2f} mm RMS, "
          f"its normal within {angle:.3f} degrees of the truth (sensor noise off)")


def main():
    args = [a for a in sys.argv[1:] if a != "-v"]
    out = pathlib.Path(args[0] if args else "demo-output")
    out.mkdir(parents=True, exist_ok=True)
    if "-v" in sys.argv:
        logging.basicConfig(level=logging.INFO, format="  [%(levelname)s] %(message)s")
    else:
        kova.logger.propagate = False  # library messages only with -v
        kova.logger.addHandler(logging.NullHandler())

    print(f"kova-tofcam {kova.__version__} on a virtual kova320, {WIDTH}x{HEIGHT}")
    with virtual.VirtualCamera(width=WIDTH, height=HEIGHT) as vcam:
        vcam.set_scene(*demo_scene())
        truth = vcam.ground_truth_distance()
        cam = kova.TOFCam()
        cam.open()
        for mode, name in MODES:
            try:
                frame, rate = capture(cam, mode)
            except RuntimeError as error:
                print(f"{name:>22}: skipped ({error})")
                continue
            line = f"{name:>22}: {frame.width}x{frame.height}, {rate:6.1f} frames/s"
            if mode in (M.DIST_AMP, M.DIST_AMP_HDR):
                distance = frame.get(F.DISTANCE)
                valid = (distance < ERROR_CODES) & (truth > 0)
                error = np.abs(distance[valid].astype(np.float32) - truth[valid])
                if error.size:
                    line += (f", |error| median {np.median(error):.1f} mm, 95th percentile "
                             f"{np.percentile(error, 95):.1f} mm on {valid.mean():.0%} of the pixels")
            for earlier in out.glob(f"{mode.name.lower()}_*.png"):  # this demo's own of a run before
                earlier.unlink()
            save_frame(frame, mode, out / mode.name.lower(), "png", DISTANCE_RANGE, bar=True)  # every image
            print(line)
        cam.close()
    point_cloud(out)
    print(f"images and point cloud in {out.resolve()}")
    print("live viewer on the virtual camera: PYTHONPATH=build/python python3 -m kova_tofcam view --virtual"
          " (after pip install .: kova-tofcam view --virtual), then open http://127.0.0.1:8080/")


if __name__ == "__main__":
    main()
