"""A tour of the library on the virtual camera.

Captures a small scene in every acquisition mode, prints the frame size, the frame
rate and, where there is distance, the error against the scene's ground truth, and
writes colour-mapped PNG images; then the scene in 3D as a PLY point cloud, with how
flat its wall came out.

    PYTHONPATH=build/python python3 examples/demo.py [output-folder] [-v]
"""
import logging
import pathlib
import struct
import sys
import time
import zlib

import numpy as np

import kova_tofcam_native as kova
from kova_tofcam_native import virtual

C, M, F = kova.TOFControl, kova.AcquisitionMode, kova.FrameType
WIDTH, HEIGHT = 320, 240
FRAMES = 20
ERROR_CODES = 64000  # distance and amplitude values from here on mark invalid pixels

MODES = [
    (M.DIST_AMP, "distance/amplitude"),
    (M.DIST_AMP_HDR, "HDR distance/amplitude"),
    (M.GRAYSCALE, "grayscale"),
    (M.DCS4, "raw DCS"),
]

# Stops of a blue-green-yellow-red colour map; values in between are interpolated.
COLOURS = np.array([
    [48, 18, 59], [67, 94, 215], [40, 170, 233], [36, 227, 170], [123, 254, 83],
    [207, 234, 52], [253, 176, 45], [239, 90, 17], [180, 25, 3], [122, 4, 3],
], dtype=np.float64)


def make_scene():
    """A wall tilted away to the right, a box in front of it, three patches of
    different reflectivity on the wall."""
    x = np.arange(WIDTH, dtype=np.float32)
    distance = np.tile(1200.0 + 4.0 * x, (HEIGHT, 1))  # 1.2 m on the left, 2.5 m on the right
    reflectivity = np.full((HEIGHT, WIDTH), 0.5, np.float32)
    box = (slice(90, 200), slice(40, 130))
    distance[box] = 800.0
    reflectivity[box] = 0.8
    for i, r in enumerate((0.1, 0.3, 0.9)):
        reflectivity[20:70, 170 + 45 * i:205 + 45 * i] = r
    return distance, reflectivity


def colour_map(image, lo, hi, valid):
    t = np.clip((image.astype(np.float64) - lo) / (hi - lo), 0.0, 1.0) * (len(COLOURS) - 1)
    i = np.minimum(t.astype(int), len(COLOURS) - 2)
    f = (t - i)[..., None]
    rgb = (COLOURS[i] * (1 - f) + COLOURS[i + 1] * f).astype(np.uint8)
    rgb[~valid] = 0
    return rgb


def gray_map(image, valid=None):
    valid = np.ones(image.shape, bool) if valid is None else valid
    lo, hi = np.percentile(image[valid], [1, 99]) if valid.any() else (0, 1)
    # Square root so that dim surfaces stay visible next to bright ones.
    level = np.sqrt(np.clip((image.astype(np.float64) - lo) / max(hi - lo, 1), 0, 1)) * 255
    level[~valid] = 0
    return np.repeat(level.astype(np.uint8)[..., None], 3, axis=2)


def write_png(path, rgb):
    """8-bit RGB PNG: one filter byte per row, zlib stream, CRC per chunk."""
    height, width, _ = rgb.shape
    rows = b"".join(b"\x00" + rgb[y].tobytes() for y in range(height))

    def chunk(tag, data):
        return struct.pack(">I", len(data)) + tag + data + struct.pack(">I", zlib.crc32(tag + data))

    path.write_bytes(b"\x89PNG\r\n\x1a\n"
                     + chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, 8, 2, 0, 0, 0))
                     + chunk(b"IDAT", zlib.compress(rows, 6))
                     + chunk(b"IEND", b""))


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
        vcam.set_scene(*make_scene())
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
            tag = mode.name.lower()
            if mode in (M.DIST_AMP, M.DIST_AMP_HDR):
                distance = frame.get(F.DISTANCE)
                amplitude = frame.get(F.AMPLITUDE)
                valid = (distance < ERROR_CODES) & (truth > 0)
                error = np.abs(distance[valid].astype(np.float32) - truth[valid])
                if error.size:
                    line += (f", |error| median {np.median(error):.1f} mm, 95th percentile "
                             f"{np.percentile(error, 95):.1f} mm on {valid.mean():.0%} of the pixels")
                write_png(out / f"{tag}_distance.png", colour_map(distance, 500, 3500, distance < ERROR_CODES))
                write_png(out / f"{tag}_amplitude.png", gray_map(amplitude, amplitude < ERROR_CODES))
            elif mode == M.GRAYSCALE:
                write_png(out / "grayscale.png", gray_map(frame.get(F.GRAYSCALE)))
            else:
                write_png(out / "dcs0.png", gray_map(frame.get(F.DCS, 0)))
            print(line)
        cam.close()
    point_cloud(out)
    print(f"images and point cloud in {out.resolve()}")


if __name__ == "__main__":
    main()
