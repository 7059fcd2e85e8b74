import pytest

import kova_tofcam_native as kova

C = kova.TOFControl
M = kova.AcquisitionMode


def test_every_control_is_described_before_open(vcam):
    cam = kova.TOFCam(kova.TOFSensor.kova320)
    infos = cam.describeControls()
    assert [i.control for i in infos] == sorted(C, key=lambda c: c.value)
    for info in infos:
        assert info.name == info.control.name
        assert info.description == info.control.__doc__
        assert info.minimum <= info.defaultValue <= info.maximum, info.name
        assert info.modes and all(isinstance(m, M) for m in info.modes)
    by_control = {i.control: i for i in infos}
    frequency = by_control[C.MODULATION_FREQUENCY_HZ]
    assert (frequency.unit, frequency.calibratedFrequencies) == ("Hz", [10_000_000, 20_000_000])
    assert by_control[C.ACQUISITION_MODE].type is kova.ControlType.Menu
    assert by_control[C.MEDIAN_FILTER_ENABLE].type is kova.ControlType.Boolean
    assert by_control[C.ENABLE_GRAYSCALE_PRNU_COMPENSATION].modes == [M.GRAYSCALE]


@pytest.mark.parametrize("field", ["minimum", "maximum", "defaultValue", "modes", "calibratedFrequencies"])
def test_descriptions_are_read_only(vcam, field):
    info = kova.TOFCam(kova.TOFSensor.kova320).describeControls()[0]
    with pytest.raises(AttributeError):
        setattr(info, field, 1)
    with pytest.raises(TypeError):
        kova.ControlInfo()


def test_an_open_camera_reports_what_it_describes(cam):
    for info in cam.describeControls():
        cam.setControl(C.ACQUISITION_MODE, info.modes[0])
        assert cam.getControl(info.control) == info.defaultValue, info.name


def test_the_tool_offers_what_the_library_describes(vcam):
    from kova_tofcam import controls
    described = {i.control: i for i in kova.TOFCam(kova.TOFSensor.kova320).describeControls()}
    assert set(controls.ALL) == set(C)
    for control, offered in controls.ALL.items():
        info = described[control]
        assert (offered.minimum, offered.maximum, offered.unit, offered.modes) == \
            (info.minimum, info.maximum, info.unit, tuple(info.modes)), control.name
    for mode, offered in controls.BY_MODE.items():
        assert offered[0] is C.ACQUISITION_MODE
        assert set(offered) == {c for c, i in described.items() if mode in i.modes}
