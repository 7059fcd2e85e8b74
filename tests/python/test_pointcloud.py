import json
import logging
import pathlib

import cv2
import numpy as np
import plyfile
import pytest

import kova_tofcam_native as kova
from kova_tofcam_native import virtual

W, H = 160, 120
C, M, F = kova.TOFControl, kova.AcquisitionMode, kova.FrameType


def unit(v):
    v = np.asarray(v, np.float64)
    return v / np.linalg.norm(v)


def plane_fit(points):
    """Unit normal and RMS distance of the points to their least-squares plane."""
    centred = points.astype(np.float64) - points.mean(axis=0)
    _, s, vt = np.linalg.svd(centred, full_matrices=False)
    return vt[2], s[2] / np.sqrt(len(points))


def angle_deg(a, b):
    return np.degrees(np.arccos(min(1.0, abs(float(np.dot(a, b))))))


def rewrite_lens(vcam, change):
    path = pathlib.Path(vcam.calibration_dir) / "calibration_info.json"
    info = json.loads(path.read_text())
    change(info)
    path.write_text(json.dumps(info))


@pytest.fixture(params=["kova320", "kova310"])
def rig(request):
    with virtual.VirtualCamera(model=request.param, width=W, height=H, noise=False, frame_time_ms=0) as vcam:
        cam = kova.TOFCam()
        cam.open()
        yield vcam, cam
        cam.close()


def test_a_tilted_wall_is_flat_and_in_metres(rig):
    vcam, cam = rig
    # Tilted away to the right and a little downward, 1.1 m to 1.9 m from the camera.
    normal = unit([0.25, 0.1, -1.0])
    vcam.set_scene_3d(planes=[{"point": (0, 0, 1.4), "normal": tuple(normal), "reflectivity": 1.0}])
    cloud = cam.captureFrame().getPointCloud()
    assert cloud.shape == (H, W, 3) and cloud.dtype == np.float32
    points = cloud.reshape(-1, 3)
    points = points[~np.isnan(points[:, 2])]
    assert len(points) > 0.99 * W * H
    assert 1.0 < points[:, 2].min() and points[:, 2].max() < 2.0
    fitted, rms = plane_fit(points)
    assert rms <= 0.002
    assert angle_deg(fitted, normal) <= 0.5
    truth = vcam.ground_truth_point_cloud()
    assert np.nanmax(np.linalg.norm(cloud - truth, axis=2)) < 0.02


def opencv_normalised(pixels, lens):
    k = np.array([[lens["fx"], 0, lens["cx"]], [0, lens["fy"], lens["cy"]], [0, 0, 1]], np.float64)
    d = np.array(lens["distortion"], np.float64)
    criteria = (cv2.TERM_CRITERIA_COUNT | cv2.TERM_CRITERIA_EPS, 200, 1e-12)
    src = pixels.reshape(-1, 1, 2).astype(np.float64)
    identity = np.eye(3)
    if hasattr(cv2, "undistortPointsIter"):  # OpenCV 4 takes the criteria here
        out = cv2.undistortPointsIter(src, k, d, identity, identity, criteria)
    else:
        out = cv2.undistortPoints(src, k, d, None, identity, identity, criteria)
    return out.reshape(-1, 2)


@pytest.mark.parametrize("distortion", [
    None,                                    # the virtual camera's mild barrel
    (0.0, 0.0, 0.0, 0.0, 0.0),
    (0.09, -0.03, -0.0008, 0.0011, 0.002),   # pincushion with a tilted sensor
    (-0.2, 0.06, 0.001, 0.0005, -0.01),      # strong barrel
])
@pytest.mark.parametrize("model", ["kova320", "kova310"])
def test_rays_agree_with_opencv(model, distortion):
    options = {} if distortion is None else {"distortion": distortion}
    with virtual.VirtualCamera(model=model, width=W, height=H, noise=False, frame_time_ms=0, **options) as vcam:
        vcam.set_uniform_scene(1000.0, 0.8)
        cam = kova.TOFCam()
        cam.open()
        cloud = cam.captureFrame().getPointCloud()
        cam.close()
        # A grid over the whole image, corners and edges included.
        us, vs = np.meshgrid(np.r_[0:W:7, W - 1], np.r_[0:H:7, H - 1])
        pixels = np.stack([us.ravel(), vs.ravel()], axis=1)
        ours = cloud[pixels[:, 1], pixels[:, 0]]
        assert not np.isnan(ours).any()
        mine = ours[:, :2] / ours[:, 2:3]
        theirs = opencv_normalised(pixels, vcam.lens)
        assert np.abs(mine - theirs).max() <= 1e-4


def test_invalid_pixels_are_nan_and_valid_only_keeps_the_rest(rig):
    vcam, cam = rig
    # A floor whose horizon leaves sky (too weak a return), and a retro-reflector that saturates.
    vcam.set_scene_3d(planes=[{"point": (0, 0.5, 0), "normal": (0, -1, 0), "reflectivity": 0.7}],
                      boxes=[{"min": (-0.3, -0.2, 0.6), "max": (-0.1, 0.2, 0.8), "reflectivity": 100.0},
                             {"min": (0.1, -0.1, 1.2), "max": (0.4, 0.5, 1.5), "reflectivity": 0.5}])
    frame = cam.captureFrame()
    distance = frame.get(F.DISTANCE)
    invalid = (distance == 0) | (distance >= 64000)
    assert (distance[:10] >= 64000).all() and not invalid.all()
    assert np.count_nonzero(np.unique(distance[invalid])) >= 2  # saturated and weak
    cloud = frame.getPointCloud()
    np.testing.assert_array_equal(np.isnan(cloud).any(axis=2), invalid)
    np.testing.assert_array_equal(np.isnan(cloud).all(axis=2), invalid)
    points, indices = frame.getPointCloud(validOnly=True)
    assert points.dtype == np.float32 and points.shape == (np.count_nonzero(~invalid), 3)
    assert indices.dtype == np.int64
    np.testing.assert_array_equal(indices, np.flatnonzero(~invalid))
    np.testing.assert_array_equal(points, cloud.reshape(-1, 3)[indices])


@pytest.mark.parametrize("mode", [M.DIST_AMP, M.DIST_AMP_HDR])
def test_ply_reads_back_with_plyfile(rig, tmp_path, mode):
    vcam, cam = rig
    cam.setControl(C.ACQUISITION_MODE, mode)
    for control, value in ((C.HDR_INTEGRATION_TIME1_US, 125), (C.HDR_INTEGRATION_TIME2_US, 500),
                           (C.HDR_INTEGRATION_TIME3_US, 2000)):
        cam.setControl(control, value)
    vcam.set_scene_3d(planes=[{"point": (0, 0.4, 0), "normal": (0, -1, 0.2), "reflectivity": 0.6}])
    frame = cam.captureFrame()
    points, indices = frame.getPointCloud(validOnly=True)
    amplitude = frame.get(F.AMPLITUDE).ravel()

    frame.savePLY(tmp_path / "dropped.ply")
    ply = plyfile.PlyData.read(str(tmp_path / "dropped.ply"))
    assert ply.text is False and ply.byte_order == "<"
    vertex = ply["vertex"]
    assert vertex.count == len(points)
    assert [p.name for p in vertex.properties] == ["x", "y", "z", "intensity"]
    np.testing.assert_array_equal(np.stack([vertex["x"], vertex["y"], vertex["z"]], axis=1), points)
    np.testing.assert_array_equal(vertex["intensity"], amplitude[indices])
    assert vertex["intensity"].dtype == np.uint16

    frame.savePLY(str(tmp_path / "organized.ply"), organized=True)
    ply = plyfile.PlyData.read(str(tmp_path / "organized.ply"))
    assert ply["vertex"].count == W * H
    assert f"num_cols {W}" in ply.obj_info and f"num_rows {H}" in ply.obj_info
    xyz = np.stack([ply["vertex"][c] for c in "xyz"], axis=1)
    np.testing.assert_array_equal(xyz, frame.getPointCloud().reshape(-1, 3))  # NaN where NaN


def test_lens_calibration_is_the_calibration_sets(rig):
    vcam, cam = rig
    lens = cam.getLensCalibration()
    truth = vcam.lens
    assert (lens.width, lens.height) == (W, H) == (truth["width"], truth["height"])
    for name in ("fx", "fy", "cx", "cy"):
        assert getattr(lens, name) == truth[name]
    assert lens.distortion == truth["distortion"] and len(lens.distortion) == 5
    assert lens.distortionModel == truth["distortion_model"] == "plumb_bob"
    # About 70 degrees across, a little off centre.
    assert 2 * np.degrees(np.arctan(W / 2 / lens.fx)) == pytest.approx(70.0)
    with pytest.raises(AttributeError):
        lens.fx = 1.0
    cam.close()
    with pytest.raises(RuntimeError, match=r"the camera is not open \(error code: -22\)"):
        cam.getLensCalibration()


def test_no_lens_section_leaves_everything_else_working(tmp_path):
    with virtual.VirtualCamera(width=W, height=H, noise=False, frame_time_ms=0, write_lens=False):
        cam = kova.TOFCam()
        cam.open()
        with pytest.raises(RuntimeError, match=r"no lens calibration .*\(error code: -61\)"):
            cam.getLensCalibration()
        frame = cam.captureFrame()
        assert frame.get(F.DISTANCE).shape == (H, W)
        with pytest.raises(RuntimeError, match=r"Failed to compute point cloud: no lens calibration"):
            frame.getPointCloud()
        with pytest.raises(RuntimeError, match="-61"):
            frame.savePLY(tmp_path / "x.ply")
        assert not (tmp_path / "x.ply").exists()
        cam.close()


@pytest.mark.parametrize("broken", [
    lambda lens: lens.update(fx=-1),
    lambda lens: lens.update(distortion=[0.1, 0.0]),
    lambda lens: lens.update(width="wide"),
    lambda lens: lens.pop("cy"),
])
def test_a_broken_lens_section_is_one_error_at_open(log, broken):
    with virtual.VirtualCamera(width=W, height=H, noise=False, frame_time_ms=0) as vcam:
        rewrite_lens(vcam, lambda info: broken(info["lens"]))
        log.records.clear()
        cam = kova.TOFCam()
        cam.open()
        errors = log.messages(logging.ERROR)
        assert len(errors) == 1 and "Invalid lens calibration" in errors[0], errors
        vcam.set_uniform_scene(1200.0, 0.8)
        frame = cam.captureFrame()
        assert abs(int(frame.get(F.DISTANCE)[H // 2, W // 2]) - 1200) < 10
        with pytest.raises(RuntimeError, match="no lens calibration"):
            frame.getPointCloud()
        cam.close()


def test_frames_without_distance_are_refused(rig, tmp_path):
    _, cam = rig
    for mode in (M.GRAYSCALE, M.DCS4):
        cam.setControl(C.ACQUISITION_MODE, mode)
        frame = cam.captureFrame()
        with pytest.raises(RuntimeError, match=r"no distance image .*\(error code: -22\)"):
            frame.getPointCloud(validOnly=True)
        with pytest.raises(RuntimeError, match="no distance image"):
            frame.savePLY(tmp_path / "x.ply")


def test_an_unwritable_ply_path_raises(rig, tmp_path):
    _, cam = rig
    frame = cam.captureFrame()
    with pytest.raises(RuntimeError, match=r"Failed to write PLY file .*No such file or directory \(error code: -2\)"):
        frame.savePLY(tmp_path / "missing" / "x.ply")


def test_binned_lens_calibration_is_scaled(tmp_path):
    with virtual.VirtualCamera(width=W, height=H, noise=False, frame_time_ms=0) as vcam:
        vcam.set_uniform_scene(1000.0, 0.8)
        cam = kova.TOFCam()
        cam.open()
        native = cam.captureFrame().getPointCloud()

        def double(info):
            lens = info["lens"]
            lens.update(width=2 * W, height=2 * H, fx=2 * lens["fx"], fy=2 * lens["fy"],
                        cx=2 * lens["cx"] + 0.5, cy=2 * lens["cy"] + 0.5)
        rewrite_lens(vcam, double)
        cam.open()
        assert cam.getLensCalibration().width == 2 * W
        np.testing.assert_allclose(cam.captureFrame().getPointCloud(), native, atol=1e-5)

        rewrite_lens(vcam, lambda info: info["lens"].update(height=2 * H + 2))
        cam.open()
        with pytest.raises(RuntimeError, match=r"does not match the lens calibration \(error code: -33\)"):
            cam.captureFrame().getPointCloud()
        cam.close()


@pytest.mark.parametrize("options, message", [
    ({"fov_deg": 5.0}, "fov_deg must be between 10 and 160"),
    ({"fov_deg": float("nan")}, "fov_deg must be between 10 and 160"),
    ({"distortion": (0.1, 0.0)}, "distortion must hold 5 numbers"),
    ({"distortion": (0.1, 0.0, 0.0, 0.0, float("inf"))}, "must be finite"),
])
def test_virtual_lens_options_are_checked(options, message):
    with pytest.raises(ValueError, match=message):
        virtual.VirtualCamera(**options)


@pytest.mark.parametrize("scene, message", [
    ({"planes": [{"point": (0, 0, 1), "normal": (0, 0, 0)}]}, "zero normal"),
    ({"planes": [{"point": (0, 0, 1)}]}, "needs \"normal\""),
    ({"planes": [{"point": (0, 0), "normal": (0, 0, 1)}]}, "must hold 3 numbers"),
    ({"boxes": [{"min": (0, 0, 2), "max": (1, 1, 1)}]}, "min not below max"),
    ({"boxes": [{"min": (0, 0, 1), "max": (1, 1, float("nan"))}]}, "not finite"),
])
def test_3d_scenes_are_checked(scene, message):
    with virtual.VirtualCamera(width=8, height=8, noise=False, frame_time_ms=0) as vcam:
        before = vcam.ground_truth_distance()
        with pytest.raises(ValueError, match=message):
            vcam.set_scene_3d(**scene)
        np.testing.assert_array_equal(vcam.ground_truth_distance(), before)
