"""The controls as the tool and the viewer offer them: which ones make sense in each
acquisition mode, their ranges and the widget that fits."""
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
    _switch(C.FUSED_PROCESSING_ENABLE),
    Control(C.PROCESSING_THREADS, 0, 8),
]}

_FILTERS = [C.MIN_AMPLITUDE, C.INTERFERENCE_DETECTION_ENABLE, C.INTERFERENCE_DETECTION_THRESHOLD,
            C.INTERFERENCE_ENABLE_LATCHING, C.AVERAGE_FILTER_ENABLE, C.MEDIAN_FILTER_ENABLE,
            C.TEMPORAL_FILTER_ENABLE, C.TEMPORAL_FILTER_ALPHA, C.TEMPORAL_FILTER_THRESHOLD,
            C.KALMAN_FILTER_ENABLE, C.KALMAN_FILTER_THRESHOLD, C.KALMAN_FILTER_PROCESS_NOISE,
            C.EDGE_FILTER_ENABLE, C.EDGE_FILTER_THRESHOLD]
_PHASE = [C.ENABLE_PHASE_OFFSET_COMPENSATION, C.ENABLE_PHASE_ERROR_COMPENSATION, C.ENABLE_TEMPERATURE_COMPENSATION]
_PROCESSING = [C.FUSED_PROCESSING_ENABLE, C.PROCESSING_THREADS]
_HDR_TIMES = [C.HDR_INTEGRATION_TIME1_US, C.HDR_INTEGRATION_TIME2_US, C.HDR_INTEGRATION_TIME3_US]

# In the order a panel shows them; a control missing from a mode is not handled there.
BY_MODE = {
    M.DIST_AMP: [C.ACQUISITION_MODE, C.EXPOSURE_US, C.GAIN, C.MODULATION_FREQUENCY_HZ,
                 C.ENABLE_DCS_ROLLING_MODE, *_PHASE, *_FILTERS, *_PROCESSING, C.LED_DELAY_STEP],
    M.DIST_AMP_HDR: [C.ACQUISITION_MODE, *_HDR_TIMES, C.GAIN, C.MODULATION_FREQUENCY_HZ,
                     C.ENABLE_HDR_ROLLING_MODE, *_PHASE, *_FILTERS, *_PROCESSING, C.LED_DELAY_STEP],
    M.GRAYSCALE: [C.ACQUISITION_MODE, C.EXPOSURE_US, C.GAIN, C.ENABLE_GRAYSCALE_DSNU_COMPENSATION,
                  C.ENABLE_GRAYSCALE_PRNU_COMPENSATION, C.LED_DELAY_STEP],
    M.DCS4: [C.ACQUISITION_MODE, C.EXPOSURE_US, C.GAIN, C.MODULATION_FREQUENCY_HZ, C.LED_DELAY_STEP],
}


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
