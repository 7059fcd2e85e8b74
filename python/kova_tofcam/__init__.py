"""Command-line tools and a live web viewer for kova310/kova320 time-of-flight cameras."""
import kova_tofcam_native as native

__version__ = native.__version__


def has_point_clouds():
    return hasattr(native.TOFFrame, "getPointCloud")


def has_ply():
    return hasattr(native.TOFFrame, "savePLY")


def has_recording():
    return hasattr(native, "Recorder")


def has_replay():
    try:
        from kova_tofcam_native import replay  # noqa: F401
    except ImportError:
        return False
    return hasattr(replay, "ReplayCamera")
