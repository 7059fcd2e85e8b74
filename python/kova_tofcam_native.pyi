"""Python bindings for the libkovatofcam library"""

import enum
import logging
import os
import typing

import numpy
import numpy.typing

__version__: str
logger: logging.Logger

class TOFSensor(enum.Enum):
    """Supported TOF camera sensor models."""

    autodetect = 0
    kova320 = 1

class TOFControl(enum.Enum):
    """TOFCam Control ID's."""

    EXPOSURE_US = 4
    MODULATION_FREQUENCY_HZ = 2
    ENABLE_PHASE_OFFSET_COMPENSATION = 10
    ENABLE_HDR_ROLLING_MODE = 8
    ENABLE_DCS_ROLLING_MODE = 9
    ENABLE_PHASE_ERROR_COMPENSATION = 11
    ENABLE_TEMPERATURE_COMPENSATION = 12
    ENABLE_GRAYSCALE_DSNU_COMPENSATION = 13
    ENABLE_GRAYSCALE_PRNU_COMPENSATION = 14
    ACQUISITION_MODE = 1
    HDR_INTEGRATION_TIME1_US = 5
    HDR_INTEGRATION_TIME2_US = 6
    HDR_INTEGRATION_TIME3_US = 7
    GAIN = 0
    LED_DELAY_STEP = 15
    MIN_AMPLITUDE = 16
    INTERFERENCE_DETECTION_ENABLE = 17
    INTERFERENCE_DETECTION_THRESHOLD = 18
    INTERFERENCE_ENABLE_LATCHING = 19
    AVERAGE_FILTER_ENABLE = 20
    MEDIAN_FILTER_ENABLE = 21
    TEMPORAL_FILTER_ENABLE = 22
    TEMPORAL_FILTER_ALPHA = 23
    TEMPORAL_FILTER_THRESHOLD = 24
    KALMAN_FILTER_ENABLE = 25
    KALMAN_FILTER_THRESHOLD = 26
    KALMAN_FILTER_PROCESS_NOISE = 27
    EDGE_FILTER_ENABLE = 28
    EDGE_FILTER_THRESHOLD = 29
    FUSED_PROCESSING_ENABLE = 30
    PROCESSING_THREADS = 31

class AcquisitionMode(enum.IntEnum):
    """Supported acquisition modes."""

    DIST_AMP = 0
    GRAYSCALE = 1
    DIST_AMP_HDR = 2
    DCS4 = 4

class FrameType(enum.Enum):
    """Frame data type selector for TOFFrame.get()."""

    DCS = 0
    AMPLITUDE = 1
    DISTANCE = 2
    GRAYSCALE = 4
    PHASE = 3

class ControlType(enum.Enum):
    """What kind of value a control takes."""

    Integer = 0
    Boolean = 1
    Menu = 2

class ControlInfo:
    """What a control means and which values it takes."""

    @property
    def control(self) -> TOFControl: ...
    @property
    def name(self) -> str: ...
    @property
    def type(self) -> ControlType: ...
    @property
    def minimum(self) -> int: ...
    @property
    def maximum(self) -> int: ...
    @property
    def step(self) -> int: ...
    @property
    def defaultValue(self) -> int: ...
    @property
    def unit(self) -> str: ...
    @property
    def description(self) -> str: ...
    @property
    def modes(self) -> list[AcquisitionMode]: ...
    @property
    def calibratedFrequencies(self) -> list[int]:
        """For MODULATION_FREQUENCY_HZ: the frequencies with calibration data, in Hz ascending."""

def describeControls() -> list[ControlInfo]:
    """Describe every control as the library knows it, without a camera."""

class TOFMetadata:
    """Metadata associated with a captured TOF frame."""

    @property
    def frameNumber(self) -> int:
        """Sequential frame number since stream start."""

    @property
    def timestamp(self) -> int:
        """Frame timestamp in milliseconds since the Unix epoch."""

class TOFFrame:
    """A single captured TOF frame. Holds image data and metadata."""

    @property
    def width(self) -> int:
        """Image width in pixels."""

    @property
    def height(self) -> int:
        """Image height in pixels."""

    def getMetadata(self) -> TOFMetadata:
        """Return the TOFMetadata for this frame."""

    @typing.overload
    def get(
        self, type: typing.Literal[FrameType.PHASE], index: typing.SupportsIndex = 0
    ) -> numpy.typing.NDArray[numpy.float32]: ...
    @typing.overload
    def get(
        self, type: FrameType, index: typing.SupportsIndex = 0
    ) -> numpy.typing.NDArray[numpy.uint16]: ...
    @typing.overload
    def getPointCloud(self, validOnly: typing.Literal[False] = False) -> numpy.typing.NDArray[numpy.float32]:
        """Point cloud (height, width, 3) in metres, camera optical frame; NaN without a distance."""
    @typing.overload
    def getPointCloud(
        self, validOnly: typing.Literal[True]
    ) -> tuple[numpy.typing.NDArray[numpy.float32], numpy.typing.NDArray[numpy.int64]]:
        """(N, 3) points of the pixels with a distance and their (N,) flat pixel indices."""
    def savePLY(
        self, path: str | bytes | os.PathLike[str] | os.PathLike[bytes], organized: bool = False
    ) -> None:
        """Write the point cloud to a binary little-endian PLY file."""

class LensCalibration:
    """Lens calibration: pinhole with OpenCV's plumb_bob distortion. Read-only."""

    @property
    def width(self) -> int: ...
    @property
    def height(self) -> int: ...
    @property
    def fx(self) -> float: ...
    @property
    def fy(self) -> float: ...
    @property
    def cx(self) -> float: ...
    @property
    def cy(self) -> float: ...
    @property
    def distortionModel(self) -> str: ...
    @property
    def distortion(self) -> tuple[float, float, float, float, float]:
        """(k1, k2, p1, p2, k3)."""

class CameraInfo:
    """What the library can tell about a camera without opening it."""

    @property
    def model(self) -> str: ...
    @property
    def videoDevice(self) -> str: ...
    @property
    def driverVersion(self) -> str: ...
    @property
    def calibrationDir(self) -> str: ...
    @property
    def calibratedFrequencies(self) -> list[int]: ...
    @property
    def hasTemperatureSensor(self) -> bool: ...
    @property
    def temperature(self) -> float: ...

class TOFCam:
    """Interface for controlling an KOVA TOF camera module."""

    def __init__(self, sensor: TOFSensor = TOFSensor.autodetect) -> None: ...
    def open(self) -> None: ...
    def close(self) -> None: ...
    def startStream(self) -> None: ...
    def stopStream(self) -> None: ...
    def captureFrame(self) -> TOFFrame: ...
    def setControl(
        self, control: TOFControl, value: typing.SupportsIndex | typing.SupportsInt
    ) -> None: ...
    def getControl(self, control: TOFControl) -> int: ...
    def describeControls(self) -> list[ControlInfo]:
        """Every control: range, default, unit, meaning and the modes that accept it; works before open()."""
    def getLensCalibration(self) -> LensCalibration: ...
    def getCameraInfo(self) -> CameraInfo: ...
    def getTemperature(self) -> float: ...

class Recorder:
    """Records a camera into an MCAP file with ROS 2 message types: the raw driver frames of every frame set
    with their controls and temperature, the chip, driver version and calibration files, and with
    processed=True the frames the application captures. Recording never holds up the camera: sets the
    disk cannot take in time are dropped and counted."""

    def __init__(
        self,
        cam: TOFCam,
        path: str | bytes | os.PathLike[str] | os.PathLike[bytes],
        processed: bool = False,
        compression: typing.Literal["none", "zstd"] = "none",
        *,
        chunk_bytes: int = 4194304,
        recorded_time: bool = False,
    ) -> None: ...
    def start(self) -> None: ...
    def stop(self) -> None: ...
    def __enter__(self) -> Recorder: ...
    def __exit__(self, *args: object) -> None: ...
    @property
    def path(self) -> str: ...
    @property
    def recording(self) -> bool: ...
    @property
    def setsWritten(self) -> int: ...
    @property
    def setsDropped(self) -> int: ...
    @property
    def processedWritten(self) -> int: ...
    @property
    def bytesWritten(self) -> int: ...
    @property
    def error(self) -> str: ...

# Submodule at run time (``from kova_tofcam_native import replay``), like ``virtual`` below.
class replay:
    class EndOfRecording(RuntimeError):
        """The replay has delivered its last frame set; the message is "End of recording"."""

    class ReplayCamera:
        """Plays a recording back as a camera through the library's own processing."""

        def __init__(
            self,
            path: str | bytes | os.PathLike[str] | os.PathLike[bytes],
            loop: bool = False,
            realtime: bool = False,
            start: int = 0,
        ) -> None: ...
        def __enter__(self) -> replay.ReplayCamera: ...
        def __exit__(self, *args: object) -> None: ...
        @property
        def installed(self) -> bool: ...
        @property
        def path(self) -> str: ...
        @property
        def model(self) -> str: ...
        @property
        def frame_sets(self) -> int: ...
        @property
        def sets_delivered(self) -> int: ...
        @property
        def ended(self) -> bool: ...
        @property
        def position(self) -> int: ...
        @property
        def next_mode(self) -> AcquisitionMode: ...
        def seek(self, index: int) -> None: ...
        @property
        def recovered(self) -> bool: ...
        @property
        def recovery_note(self) -> str: ...
        @property
        def system_root(self) -> str: ...

    @staticmethod
    def inspect(path: str | bytes | os.PathLike[str] | os.PathLike[bytes]) -> dict[str, typing.Any]: ...
    @staticmethod
    def read_messages(
        path: str | bytes | os.PathLike[str] | os.PathLike[bytes], topic: str
    ) -> list[tuple[int, int, bytes]]: ...

# A submodule at run time (``from kova_tofcam_native import virtual``, also in
# sys.modules as "kova_tofcam_native.virtual"); described here as a namespace so
# that a single stub file covers the whole extension.
class virtual:
    class VirtualCamera:
        """A stand-in for the camera's kernel driver, sysfs version file and hwmon sensor."""

        def __init__(
            self,
            model: typing.Literal["kova320", "kova310"] = "kova320",
            width: int = 320,
            height: int = 240,
            seed: int = 0,
            noise: bool = True,
            systematic_errors: bool = True,
            write_calibration: bool = True,
            frame_time_ms: int | None = None,
            *,
            broken_calibration: bool = False,
            calibration_frequencies: typing.Sequence[int] = (10000000, 20000000),
            fov_deg: float = 70.0,
            distortion: typing.Sequence[float] = (-0.12, 0.035, 0.0006, -0.0004, -0.004),
            write_lens: bool = True,
        ) -> None: ...
        def __enter__(self) -> virtual.VirtualCamera: ...
        def __exit__(self, *args: object) -> None: ...
        @property
        def installed(self) -> bool: ...
        @property
        def model(self) -> str: ...
        @property
        def width(self) -> int: ...
        @property
        def height(self) -> int: ...
        @property
        def calibration_dir(self) -> str: ...
        @property
        def system_root(self) -> str: ...
        @property
        def temperature(self) -> float: ...
        def set_scene(
            self,
            distance_mm: numpy.typing.ArrayLike,
            reflectivity: numpy.typing.ArrayLike,
            ambient: float | numpy.typing.ArrayLike = 0.0,
        ) -> None: ...
        def set_uniform_scene(self, distance_mm: float, reflectivity: float, ambient: float = 0.0) -> None: ...
        def set_scene_3d(
            self,
            planes: typing.Iterable[typing.Mapping[str, typing.Any]] = (),
            boxes: typing.Iterable[typing.Mapping[str, typing.Any]] = (),
            ambient: float = 0.0,
        ) -> None:
            """Planes {"point", "normal", "reflectivity"} and axis-aligned boxes {"min", "max",
            "reflectivity"}, metres, camera optical frame (x right, y down, z forward)."""
        @property
        def lens(self) -> dict[str, typing.Any]:
            """width, height, fx, fy, cx, cy, distortion_model, distortion (k1, k2, p1, p2, k3)."""
        def ground_truth_point_cloud(self) -> numpy.typing.NDArray[numpy.float32]: ...
        def set_temperature(self, celsius: float) -> None: ...
        def ground_truth_distance(self) -> numpy.typing.NDArray[numpy.float32]: ...
        def ground_truth_amplitude(
            self, integration_time_us: int | None = None
        ) -> numpy.typing.NDArray[numpy.float32]: ...
        def ground_truth_grayscale(self) -> numpy.typing.NDArray[numpy.float32]: ...
        def phase_offset(self, frequency_hz: int) -> numpy.typing.NDArray[numpy.uint16]: ...
        def phase_error_table(self) -> numpy.typing.NDArray[numpy.uint16]: ...
        def dark_offset(self) -> numpy.typing.NDArray[numpy.uint16]: ...
        def photo_response(self) -> numpy.typing.NDArray[numpy.uint16]: ...
        def set_driver_version(self, text: str) -> None: ...
        def remove_version_file(self) -> None: ...
        def remove_hwmon(self) -> None: ...
        def set_hwmon_raw(self, text: str) -> None: ...
        def remove_device_nodes(self) -> None: ...
        def rewrite_calibration(self) -> None: ...
        def set_interference(
            self, amplitude_counts: float, x: int = 0, y: int = 0, w: int = 4294967295, h: int = 4294967295
        ) -> None: ...
        def fail_ioctl(self, request: int, errno: int, skip: int = 0, count: int = 1, control_id: int = 0) -> None: ...
        def fail_open(self, errno: int, skip: int = 0, count: int = 1) -> None: ...
        def fail_mmap(self, errno: int, skip: int = 0, count: int = 1) -> None: ...
        def clear_faults(self, request: int | None = None) -> None: ...
        @property
        def injected_faults(self) -> int: ...
        def fail_next_ioctl(self, request: int, count: int, errno: int) -> None: ...
        def fail_next_open(self, count: int, errno: int) -> None: ...
        def set_late_frames(self, late: bool) -> None: ...
        def set_short_frames(self, short: bool) -> None: ...
        def unplug(self) -> None: ...
        @property
        def trigger_count(self) -> int: ...
        @property
        def dropped_frames(self) -> int: ...
        @property
        def delivered_frames(self) -> int: ...
        @property
        def last_exposure_us(self) -> int: ...
        def exposure_history(self) -> list[int]: ...
        def driver_control(self, v4l2_id: int) -> int: ...
