"""Python bindings for the libkovatofcam library"""

import enum
import logging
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
