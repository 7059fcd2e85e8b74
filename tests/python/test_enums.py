import enum

import pytest

import kova_tofcam_native as kova

CONTROLS = [
    ("EXPOSURE_US", 4, "Exposure time for grayscale acquisition."),
    ("MODULATION_FREQUENCY_HZ", 2, "Modulation frequency in Hz."),
    ("ENABLE_PHASE_OFFSET_COMPENSATION", 10, "Enable/disable phase offset compensation (1=on, 0=off)."),
    ("ENABLE_HDR_ROLLING_MODE", 8, "Enable/disable HDR rolling mode (1=on, 0=off)."),
    ("ENABLE_DCS_ROLLING_MODE", 9, "Enable/disable DCS rolling mode (1=on, 0=off)."),
    ("ENABLE_PHASE_ERROR_COMPENSATION", 11, "Enable/disable phase error (DRNU) compensation (1=on, 0=off)."),
    ("ENABLE_TEMPERATURE_COMPENSATION", 12, "Enable/disable temperature compensation (1=on, 0=off)."),
    ("ENABLE_GRAYSCALE_DSNU_COMPENSATION", 13,
     "Enable/disable grayscale dark-signal non-unformity (DSNU) compensation (1=on, 0=off)."),
    ("ENABLE_GRAYSCALE_PRNU_COMPENSATION", 14,
     "Enable/disable grayscale photo-response non-uniformity (PRNU) compensation (1=on, 0=off)."),
    ("ACQUISITION_MODE", 1, "Acquisition mode (see AcquisitionMode enum)."),
    ("HDR_INTEGRATION_TIME1_US", 5, "First HDR integration time in microseconds."),
    ("HDR_INTEGRATION_TIME2_US", 6, "Second HDR integration time in microseconds."),
    ("HDR_INTEGRATION_TIME3_US", 7, "Third HDR integration time in microseconds."),
    ("GAIN", 0, "Analog gain setting."),
    ("LED_DELAY_STEP", 15, "LED delay step. Only useful for calibration and testing."),
    ("MIN_AMPLITUDE", 16, "Minimum amplitude threshold."),
    ("INTERFERENCE_DETECTION_ENABLE", 17, "Enable interference detection (0 = off, 1 = on)"),
    ("INTERFERENCE_DETECTION_THRESHOLD", 18, "Amplitude threshold for interference detection."),
    ("INTERFERENCE_ENABLE_LATCHING", 19,
     "When enabled, latch to previous pixel value when interference is detected (1=on, 0=off)."),
    ("AVERAGE_FILTER_ENABLE", 20, "Enable 3x3 average filter (0 = off, 1 = on)."),
    ("MEDIAN_FILTER_ENABLE", 21, "Enable 3x3 median filter (0 = off, 1 = on)."),
    ("TEMPORAL_FILTER_ENABLE", 22, "Enable temporal (exponential moving average) filter (0 = off, 1 = on)."),
    ("TEMPORAL_FILTER_ALPHA", 23, "Temporal filter ratio percent (0 = more smooth, 100 = more responsive)."),
    ("TEMPORAL_FILTER_THRESHOLD", 24, "Temporal filter jump detection threshold in millimeters."),
    ("KALMAN_FILTER_ENABLE", 25, "Enable per-pixel Kalman filter (0 = off, 1 = on)."),
    ("KALMAN_FILTER_THRESHOLD", 26, "Kalman filter maximum uncertainty threshold in millimeters."),
    ("KALMAN_FILTER_PROCESS_NOISE", 27, "Kalman filter average pixel variance in millimeters squared."),
    ("EDGE_FILTER_ENABLE", 28, "Enable edge masking filter (0 = off, 1 = on)."),
    ("EDGE_FILTER_THRESHOLD", 29, "Edge masking filter threshold in millimeters."),
    ("FUSED_PROCESSING_ENABLE", 30,
     "Compute distance and amplitude in one pass over the pixels; 0 uses the stage graph (1=on, 0=off)."),
    ("PROCESSING_THREADS", 31,
     "Threads that process a frame: 0 = one per core up to 4, 1 = the streaming thread only, up to 8."),
]

ENUMS = [
    (kova.TOFSensor, enum.Enum, "Supported TOF camera sensor models.", [
        ("autodetect", 0, "Automatically detect the connected sensor."),
        ("kova320", 1, "KOVA320 TOF sensor."),
    ]),
    (kova.TOFControl, enum.Enum, "TOFCam Control ID's.", CONTROLS),
    (kova.AcquisitionMode, enum.IntEnum, "Supported acquisition modes.", [
        ("DIST_AMP", 0, "Distance and amplitude mode (standard 4-DCS)."),
        ("GRAYSCALE", 1, "Grayscale mode."),
        ("DIST_AMP_HDR", 2, "Distance and amplitude in HDR mode (multiple integration times)."),
        ("DCS4", 4, "Raw 4-DCS frame output mode."),
    ]),
    (kova.FrameType, enum.Enum, "Frame data type selector for TOFFrame.get().", [
        ("DCS", 0, "Raw DCS image. Use the index argument to select the DCS channel (0-3)."),
        ("AMPLITUDE", 1, "Amplitude image"),
        ("DISTANCE", 2, "Computed distance image in mm."),
        ("GRAYSCALE", 4, "Grayscale image"),
        ("PHASE", 3, "Phase image in radians."),
    ]),
]


@pytest.mark.parametrize("cls, base, doc, members", ENUMS, ids=lambda v: getattr(v, "__name__", None))
def test_enum_members_in_registration_order(cls, base, doc, members):
    assert issubclass(cls, base)
    assert cls.__doc__ == doc
    assert [(m.name, m.value, m.__doc__) for m in cls] == members


def test_only_acquisition_mode_is_an_int():
    assert kova.AcquisitionMode.DCS4 == 4
    assert kova.TOFControl.GAIN != 0
    assert not isinstance(kova.FrameType.DCS, int)


def test_kova310_and_the_shutter_trigger_are_not_exposed():
    assert "kova310" not in kova.TOFSensor.__members__
    with pytest.raises(ValueError):
        kova.TOFSensor(2)
    with pytest.raises(ValueError):
        kova.TOFControl(3)
