"""The controls as the tool and the viewer offer them: the library's description of
each (range, unit, meaning, the modes that accept it) and the widget that fits."""
import contextlib
import logging
import re
import threading
from dataclasses import dataclass

import kova_tofcam_native as native

C, M = native.TOFControl, native.AcquisitionMode

# Pixel values from here on are error codes, not measurements.
ERROR_CODE_START = 64000
ERROR_CODES = {
    64001: "low amplitude",
    64002: "saturated",
    64003: "zero DCS",
    64005: "interference",
    64006: "depth edge",
}


@dataclass(frozen=True)
class Control:
    """A control as the library describes it (see TOFCam.describeControls)."""
    control: native.TOFControl
    minimum: int
    maximum: int
    step: int = 1
    unit: str = ""
    description: str = ""
    default: int = 0
    modes: tuple = ()
    type: native.ControlType = native.ControlType.Integer
    calibrated: tuple = ()

    @classmethod
    def from_info(cls, info):
        return cls(info.control, info.minimum, info.maximum, info.step, info.unit, info.description,
                   info.defaultValue, tuple(info.modes), info.type, tuple(info.calibratedFrequencies))

    @property
    def name(self):
        return self.control.name

    @property
    def kind(self):
        if self.type is native.ControlType.Menu:
            return "menu"
        if self.type is native.ControlType.Boolean:
            return "switch"
        return "slider"

    def check(self, value):
        """The value as an int, or ValueError with a message fit for the user."""
        if self.control is C.ACQUISITION_MODE:
            return mode_from_text(value).value
        try:
            number = int(str(value), 0)
        except ValueError:
            raise ValueError(f"{self.name} takes a whole number, got {value!r}") from None
        if not self.minimum <= number <= self.maximum:
            raise ValueError(f"{self.name} must be between {self.minimum} and {self.maximum}, got {number}")
        return number

    def describe(self, value=None):
        """The control for the viewer: what to draw and what the camera reports."""
        item = {"name": self.name, "kind": self.kind, "min": self.minimum, "max": self.maximum,
                "step": self.step, "unit": self.unit, "description": self.description,
                "default": self.default, "value": value}
        if self.kind == "menu":
            item["options"] = [mode.name for mode in M]
        if self.calibrated:
            item["calibrated"] = list(self.calibrated)
        return item


# Shown first, in this order; the others follow in the order the module lists them.
_LEADING = [C.ACQUISITION_MODE, C.EXPOSURE_US, C.GAIN, C.HDR_INTEGRATION_TIME1_US, C.HDR_INTEGRATION_TIME2_US,
            C.HDR_INTEGRATION_TIME3_US]


def _panel_order(control):
    return (_LEADING.index(control) if control in _LEADING else len(_LEADING), list(C).index(control))


def describe(cam=None):
    """{TOFControl: Control} in panel order: the library's description, or the camera's
    when it can say (an open camera knows its driver's ranges)."""
    infos = cam.describeControls() if cam is not None and hasattr(cam, "describeControls") else \
        native.describeControls()
    controls = {info.control: Control.from_info(info) for info in infos}
    return {c: controls[c] for c in sorted(controls, key=_panel_order)}


ALL = describe()

# A control missing from a mode is not handled there.
BY_MODE = {mode: [c for c, control in ALL.items() if mode in control.modes] for mode in M}


# What each control does, in the order the viewer groups them.
GROUPS = {
    "mode": [C.ACQUISITION_MODE],
    "exposure and frequency": [C.EXPOSURE_US, C.GAIN, C.MODULATION_FREQUENCY_HZ, C.ENABLE_DCS_ROLLING_MODE,
                               C.LED_DELAY_STEP],
    "HDR": [C.HDR_INTEGRATION_TIME1_US, C.HDR_INTEGRATION_TIME2_US, C.HDR_INTEGRATION_TIME3_US,
            C.ENABLE_HDR_ROLLING_MODE],
    "compensation": [C.ENABLE_PHASE_OFFSET_COMPENSATION, C.ENABLE_PHASE_ERROR_COMPENSATION,
                     C.ENABLE_TEMPERATURE_COMPENSATION, C.ENABLE_GRAYSCALE_DSNU_COMPENSATION, C.ENABLE_GRAYSCALE_PRNU_COMPENSATION],
    "masks": [C.MIN_AMPLITUDE, C.INTERFERENCE_DETECTION_ENABLE, C.INTERFERENCE_DETECTION_THRESHOLD,
              C.INTERFERENCE_ENABLE_LATCHING, C.EDGE_FILTER_ENABLE, C.EDGE_FILTER_THRESHOLD],
    "filters": [C.AVERAGE_FILTER_ENABLE, C.MEDIAN_FILTER_ENABLE, C.TEMPORAL_FILTER_ENABLE, C.TEMPORAL_FILTER_ALPHA,
                C.TEMPORAL_FILTER_THRESHOLD, C.KALMAN_FILTER_ENABLE, C.KALMAN_FILTER_THRESHOLD,
                C.KALMAN_FILTER_PROCESS_NOISE],
    "processing": [C.FUSED_PROCESSING_ENABLE, C.PROCESSING_THREADS],
}
GROUP_OF = {c: group for group, controls in GROUPS.items() for c in controls}


def control_from_text(text):
    """A control by its enum name (any case), or ValueError naming the choices."""
    try:
        return ALL[C[str(text).upper()]]
    except KeyError:
        raise ValueError(f"unknown control {text!r}; controls: {', '.join(c.name for c in ALL.values())}") from None


def mode_from_text(text):
    """An acquisition mode by name (any case) or number, or ValueError naming the choices."""
    if isinstance(text, M):
        return text
    for mode in M:
        if str(text).upper() == mode.name or str(text) == str(mode.value):
            return mode
    raise ValueError(f"unknown acquisition mode {text!r}; modes: {', '.join(m.name for m in M)}")


def current_mode(cam):
    return M(cam.getControl(C.ACQUISITION_MODE))


def read_all(cam, mode=None):
    """[(Control, value)] for every control of the current mode."""
    mode = current_mode(cam) if mode is None else mode
    controls = describe(cam)
    return [(controls[c], cam.getControl(c)) for c in BY_MODE[mode]]


def describe_all(cam, mode, calibrated=()):
    """What the viewer draws for the controls of `mode`: one dict per control with the
    value the camera reports, the calibrated frequencies offered first. The one place the
    viewer reads control metadata from."""
    described = []
    for control, value in read_all(cam, mode):
        item = control.describe(value)
        item["group"] = GROUP_OF.get(control.control, "other")
        if control.control is C.MODULATION_FREQUENCY_HZ and calibrated:
            item["calibrated"] = sorted(int(f) for f in calibrated)
        described.append(item)
    order = list(GROUPS)
    return sorted(described, key=lambda item: order.index(item["group"]) if item["group"] in order else len(order))


def calibrated_frequencies(cam):
    """The modulation frequencies the camera has calibration for (empty if it cannot say)."""
    try:
        return list(cam.getCameraInfo().calibratedFrequencies)
    except (AttributeError, RuntimeError):
        return []


class _Collector(logging.Handler):
    """Keeps the library's messages that the calling thread produces."""

    def __init__(self):
        super().__init__(logging.WARNING)
        self.thread = threading.get_ident()
        self.records = []

    def emit(self, record):
        if record.thread == self.thread:
            self.records.append(record)


@contextlib.contextmanager
def library_messages():
    """Yields the list that collects the warnings and errors the library logs on this
    thread while the block runs, in the words of `readable`."""
    collector = _Collector()
    native.logger.addHandler(collector)
    found = []
    try:
        yield found
    finally:
        native.logger.removeHandler(collector)
        found.extend((r.levelno, readable(r.getMessage())) for r in collector.records)


_CONTROL_NUMBER = re.compile(r"\bcontrol (\d+)")


def readable(message):
    """A library message with control numbers replaced by their names."""
    def name(match):
        try:
            return C(int(match.group(1))).name
        except ValueError:
            return match.group(0)
    return _CONTROL_NUMBER.sub(name, message)


class Refused(RuntimeError):
    """A control the camera did not take, with the library's reason."""

    def __init__(self, text, reason):
        super().__init__(text)
        self.reason = reason


def apply(cam, control, value):
    """Sets one control; returns the library's warnings about the value (e.g. an
    uncalibrated frequency) or raises Refused naming the control and the library's reason."""
    with library_messages() as messages:
        try:
            cam.setControl(control.control, value)
            error = None
        except RuntimeError as failure:
            error = failure
    if error is not None:
        reasons = [text for level, text in messages if level >= logging.ERROR]
        shown = value
        if control.control is C.ACQUISITION_MODE:
            with contextlib.suppress(ValueError):
                shown = M(value).name
        reason = reasons[0] if reasons else readable(str(error))
        raise Refused(f"{control.name} = {shown} refused: {reason}", reason)
    return list(dict.fromkeys(text for level, text in messages if level == logging.WARNING))
