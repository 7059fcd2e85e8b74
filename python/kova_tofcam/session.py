"""Opening a camera: the real one, the virtual one with the demo scene, or a recording."""
import contextlib
import os
import threading

import kova_tofcam_native as native
from kova_tofcam_native import virtual

from . import has_replay
from .scene import HEIGHT, WIDTH, demo_scene

# The video nodes the library probes, in its order.
DEVICE_NODES = ("/run/kova320/video", "/run/kova310/video")


class NoCamera(Exception):
    pass


class Camera:
    """A TOFCam with a lock around every call, so that one camera can be shared by
    the capture loop and whoever changes its controls."""

    def __init__(self, cam, source, player=None):
        self._cam = cam
        self.source = source  # "virtual kova320", "replay FILE" or "kova320"
        self.player = player  # the ReplayCamera behind a replay
        self.lock = threading.RLock()

    @property
    def native(self):
        return self._cam

    def __getattr__(self, name):
        attr = getattr(self._cam, name)
        if not callable(attr):
            return attr

        def locked(*args, **kwargs):
            with self.lock:
                return attr(*args, **kwargs)
        return locked


@contextlib.contextmanager
def open_camera(model=None, replay=None, width=WIDTH, height=HEIGHT, frame_time_ms=None, loop=False,
                realtime=True):
    """Yields an open Camera. `model` ("kova320"/"kova310") selects the virtual camera
    with the demo scene; `replay` a recording (paced by its timestamps with `realtime`,
    else one recorded set per capture); neither the real camera."""
    with contextlib.ExitStack() as stack:
        player = None
        if model:
            vcam = stack.enter_context(virtual.VirtualCamera(model=model, width=width, height=height,
                                                             frame_time_ms=frame_time_ms))
            vcam.set_scene(*demo_scene(width, height))
            source = f"virtual {model}"
            cam = native.TOFCam()
        elif replay:
            if not has_replay():
                raise NoCamera("replay is not available in this build of kova_tofcam_native")
            if not os.path.isfile(replay):
                raise NoCamera(f"no recording at {replay}")
            from kova_tofcam_native import replay as replay_module
            player = replay_module.ReplayCamera(replay, loop=loop, realtime=realtime)
            source = f"replay {replay}"
            if hasattr(player, "captureFrame"):
                cam = player
            else:
                stack.enter_context(player)
                cam = native.TOFCam()
        else:
            if not any(os.path.exists(node) for node in DEVICE_NODES):
                raise NoCamera(f"no camera found (looked at {' and '.join(DEVICE_NODES)}); "
                               f"--virtual runs on the virtual camera")
            cam = native.TOFCam()
            source = None
        cam.open()
        stack.callback(cam.close)
        if source is None:
            try:
                source = cam.getCameraInfo().model
            except RuntimeError:
                source = "camera"
        yield Camera(cam, source, player)
