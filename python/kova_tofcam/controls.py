"""The controls as the tool and the viewer offer them: which ones make sense in each
acquisition mode, their ranges and the widget that fits."""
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
    control: native.TOFControl
    minimum: int
    maximum: int
    step: int = 1
    unit: str = ""

    @property
    def name(self):
        return self.control.name

    @property
    def kind(self):
        if self.control is C.ACQUISITION_MODE:
            return "menu"
        if (self.minimum, self.maximum) == (0, 1):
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
                "step": self.step, "unit": self.unit, "value": value}
        if self.kind == "menu":
            item["options"] = [mode.name for mode in M]
        return item


def _switch(control):
    return Control(control, 0, 1)


# Driver ranges are those of the kova driver's controls; the library's own thresholds
# take 16-bit values, offered here over the span that is useful in practice.
ALL = {c.control: c for c in [
    Control(C.ACQUISITION_MODE, 0, 4),
    Control(C.GAIN, 1, 8),
    Control(C.MODULATION_FREQUENCY_HZ, 5_000_000, 100_000_000, 1_000_000, "Hz"),
    Control(C.EXPOSURE_US, 1, 4000, 1, "µs"),
    Control(C.HDR_INTEGRATION_TIME1_US, 1, 4000, 1, "µs"),
    Control(C.HDR_INTEGRATION_TIME2_US, 1, 4000, 1, "µs"),
    Control(C.HDR_INTEGRATION_TIME3_US, 1, 4000, 1, "µs"),
    _switch(C.ENABLE_HDR_ROLLING_MODE),
    _switch(C.ENABLE_DCS_ROLLING_MODE),
    _switch(C.ENABLE_PHASE_OFFSET_COMPENSATION),
    _switch(C.ENABLE_PHASE_ERROR_COMPENSATION),
    _switch(C.ENABLE_TEMPERATURE_COMPENSATION),
    _switch(C.ENABLE_GRAYSCALE_DSNU_COMPENSATION),
    _switch(C.ENABLE_GRAYSCALE_PRNU_COMPENSATION),
    Control(C.LED_DELAY_STEP, 0, 255),
    Control(C.MIN_AMPLITUDE, 0, 4095),
    _switch(C.INTERFERENCE_DETECTION_ENABLE),
    Control(C.INTERFERENCE_DETECTION_THRESHOLD, 0, 4095),
    _switch(C.INTERFERENCE_ENABLE_LATCHING),
    _switch(C.AVERAGE_FILTER_ENABLE),
    _switch(C.MEDIAN_FILTER_ENABLE),
    _switch(C.TEMPORAL_FILTER_ENABLE),
    Control(C.TEMPORAL_FILTER_ALPHA, 0, 100, 1, "%"),
    Control(C.TEMPORAL_FILTER_THRESHOLD, 0, 10000, 1, "mm"),
    _switch(C.KALMAN_FILTER_ENABLE),
    Control(C.KALMAN_FILTER_THRESHOLD, 0, 10000, 1, "mm"),
    Control(C.KALMAN_FILTER_PROCESS_NOISE, 0, 65535, 1, "mm²"),
    _switch(C.EDGE_FILTER_ENABLE),
    Control(C.EDGE_FILTER_THRESHOLD, 0, 10000, 1, "mm"),
]}

_FILTERS = [C.MIN_AMPLITUDE, C.INTERFERENCE_DETECTION_ENABLE, C.INTERFERENCE_DETECTION_THRESHOLD,
            C.INTERFERENCE_ENABLE_LATCHING, C.AVERAGE_FILTER_ENABLE, C.MEDIAN_FILTER_ENABLE,
            C.TEMPORAL_FILTER_ENABLE, C.TEMPORAL_FILTER_ALPHA, C.TEMPORAL_FILTER_THRESHOLD,
            C.KALMAN_FILTER_ENABLE, C.KALMAN_FILTER_THRESHOLD, C.KALMAN_FILTER_PROCESS_NOISE,
            C.EDGE_FILTER_ENABLE, C.EDGE_FILTER_THRESHOLD]
_PHASE = [C.ENABLE_PHASE_OFFSET_COMPENSATION, C.ENABLE_PHASE_ERROR_COMPENSATION, C.ENABLE_TEMPERATURE_COMPENSATION]
_HDR_TIMES = [C.HDR_INTEGRATION_TIME1_US, C.HDR_INTEGRATION_TIME2_US, C.HDR_INTEGRATION_TIME3_US]

# In the order a panel shows them; a control missing from a mode is not handled there.
BY_MODE = {
    M.DIST_AMP: [C.ACQUISITION_MODE, C.EXPOSURE_US, C.GAIN, C.MODULATION_FREQUENCY_HZ,
                 C.ENABLE_DCS_ROLLING_MODE, *_PHASE, *_FILTERS, C.LED_DELAY_STEP],
    M.DIST_AMP_HDR: [C.ACQUISITION_MODE, *_HDR_TIMES, C.GAIN, C.MODULATION_FREQUENCY_HZ,
                     C.ENABLE_HDR_ROLLING_MODE, *_PHASE, *_FILTERS, C.LED_DELAY_STEP],
    M.GRAYSCALE: [C.ACQUISITION_MODE, C.EXPOSURE_US, C.GAIN, C.ENABLE_GRAYSCALE_DSNU_COMPENSATION,
                  C.ENABLE_GRAYSCALE_PRNU_COMPENSATION, C.LED_DELAY_STEP],
    M.DCS4: [C.ACQUISITION_MODE, C.EXPOSURE_US, C.GAIN, C.MODULATION_FREQUENCY_HZ, C.LED_DELAY_STEP],
}


# What each control does, in the order the viewer groups them.
GROUPS = {
    "mode": [C.ACQUISITION_MODE],
    "exposure and frequency": [C.EXPOSURE_US, C.GAIN, C.MODULATION_FREQUENCY_HZ, C.ENABLE_DCS_ROLLING_MODE,
                               C.LED_DELAY_STEP],
    "HDR": [*_HDR_TIMES, C.ENABLE_HDR_ROLLING_MODE],
    "compensation": [*_PHASE, C.ENABLE_GRAYSCALE_DSNU_COMPENSATION, C.ENABLE_GRAYSCALE_PRNU_COMPENSATION],
    "masks": [C.MIN_AMPLITUDE, C.INTERFERENCE_DETECTION_ENABLE, C.INTERFERENCE_DETECTION_THRESHOLD,
              C.INTERFERENCE_ENABLE_LATCHING, C.EDGE_FILTER_ENABLE, C.EDGE_FILTER_THRESHOLD],
    "filters": [C.AVERAGE_FILTER_ENABLE, C.MEDIAN_FILTER_ENABLE, C.TEMPORAL_FILTER_ENABLE, C.TEMPORAL_FILTER_ALPHA,
                C.TEMPORAL_FILTER_THRESHOLD, C.KALMAN_FILTER_ENABLE, C.KALMAN_FILTER_THRESHOLD,
                C.KALMAN_FILTER_PROCESS_NOISE],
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
    return [(ALL[c], cam.getControl(c)) for c in BY_MODE[mode]]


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
