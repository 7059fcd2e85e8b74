"""The controls as the tool and the viewer offer them: the library's description of
each (range, unit, meaning, the modes that accept it) and the widget that fits."""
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
