#include <pybind11/native_enum.h>

#include "bindings.h"
#include "controls/ControlRows.h"
#include "kova/Types.h"

namespace kova::python {

void bindEnums(py::module_& m) {
    // kova310 has no member: Python reaches that model only through autodetect.
    py::native_enum<TOFSensor>(m, "TOFSensor", "enum.Enum", "Supported TOF camera sensor models.")
        .value("autodetect", TOFSensor::autodetect, "Automatically detect the connected sensor.")
        .value("kova320", TOFSensor::kova320, "KOVA320 TOF sensor.")
        .finalize();

    // Member order, names, numbers and docstrings are the control table's.
    py::native_enum<ControlID> controls(m, "TOFControl", "enum.Enum", "TOFCam Control ID's.");
    for (const auto& row : kova_detail::kControlRows) controls.value(row.name, row.id, row.description);
    controls.finalize();

    using A = AcquisitionMode;
    py::native_enum<AcquisitionMode>(m, "AcquisitionMode", "enum.IntEnum", "Supported acquisition modes.")
        .value("DIST_AMP", A::DIST_AMP, "Distance and amplitude mode (standard 4-DCS).")
        .value("GRAYSCALE", A::GRAYSCALE, "Grayscale mode.")
        .value("DIST_AMP_HDR", A::DIST_AMP_HDR, "Distance and amplitude in HDR mode (multiple integration times).")
        .value("DCS4", A::DCS4, "Raw 4-DCS frame output mode.")
        .finalize();

    using F = FrameType;
    py::native_enum<FrameType>(m, "FrameType", "enum.Enum", "Frame data type selector for TOFFrame.get().")
        .value("DCS", F::DCS, "Raw DCS image. Use the index argument to select the DCS channel (0-3).")
        .value("AMPLITUDE", F::AMPLITUDE, "Amplitude image")
        .value("DISTANCE", F::DISTANCE, "Computed distance image in mm.")
        .value("GRAYSCALE", F::GRAYSCALE, "Grayscale image")
        .value("PHASE", F::PHASE, "Phase image in radians.")
        .finalize();

    using T = ControlType;
    py::native_enum<ControlType>(m, "ControlType", "enum.Enum", "What kind of value a control takes.")
        .value("Integer", T::Integer, "A whole number between the control's minimum and maximum.")
        .value("Boolean", T::Boolean, "A switch: 0 off, any other value on; read back as 0 or 1.")
        .value("Menu", T::Menu, "One of a list of values (the acquisition modes).")
        .finalize();
}

}  // namespace kova::python
