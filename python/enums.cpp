/*
 * Registers the library's enums with Python as standard enum classes through pybind11's
 * native_enum. TOFSensor picks the model at TOFCam construction, and TOFControl names the controls
 * used by setControl and getControl. AcquisitionMode gives the values of the ACQUISITION_MODE
 * control, and FrameType selects an image in TOFFrame.get. Each chain adds its members and ends
 * with finalize(), which builds the Python class. The camera bindings use TOFSensor::autodetect as
 * a default argument, so these enums must be registered before the camera classes.
 */
#include <pybind11/native_enum.h>

#include "bindings.h"
#include "kova/Types.h"

namespace kova::python {

// Python member names are used as written, so renaming a member here breaks Python callers even
// though the C++ values stay unchanged.
void bindEnums(py::module_& m) {
    // kova310 has no member: Python reaches that model only through autodetect.
    py::native_enum<TOFSensor>(m, "TOFSensor", "enum.Enum", "Supported TOF camera sensor models.")
        .value("autodetect", TOFSensor::autodetect, "Automatically detect the connected sensor.")
        .value("kova320", TOFSensor::kova320, "KOVA320 TOF sensor.")
        .finalize();

    using C = ControlID;
    // Registered as a plain enum.Enum under the Python name TOFControl. Its members are not ints,
    // so they serve only as selectors, and setControl rejects them as values.
    py::native_enum<ControlID>(m, "TOFControl", "enum.Enum", "TOFCam Control ID's.")
        .value("EXPOSURE_US", C::EXPOSURE_US, "Exposure time for grayscale acquisition.")
        .value("MODULATION_FREQUENCY_HZ", C::MODULATION_FREQUENCY_HZ, "Modulation frequency in Hz.")
        .value("ENABLE_PHASE_OFFSET_COMPENSATION", C::ENABLE_PHASE_OFFSET_COMPENSATION,
               "Enable/disable phase offset compensation (1=on, 0=off).")
        .value("ENABLE_HDR_ROLLING_MODE", C::ENABLE_HDR_ROLLING_MODE, "Enable/disable HDR rolling mode (1=on, 0=off).")
        .value("ENABLE_DCS_ROLLING_MODE", C::ENABLE_DCS_ROLLING_MODE, "Enable/disable DCS rolling mode (1=on, 0=off).")
        .value("ENABLE_PHASE_ERROR_COMPENSATION", C::ENABLE_PHASE_ERROR_COMPENSATION,
               "Enable/disable phase error (DRNU) compensation (1=on, 0=off).")
        .value("ENABLE_TEMPERATURE_COMPENSATION", C::ENABLE_TEMPERATURE_COMPENSATION,
               "Enable/disable temperature compensation (1=on, 0=off).")
        .value("ENABLE_GRAYSCALE_DSNU_COMPENSATION", C::ENABLE_GRAYSCALE_DSNU_COMPENSATION,
               "Enable/disable grayscale dark-signal non-unformity (DSNU) compensation (1=on, 0=off).")
        .value("ENABLE_GRAYSCALE_PRNU_COMPENSATION", C::ENABLE_GRAYSCALE_PRNU_COMPENSATION,
               "Enable/disable grayscale photo-response non-uniformity (PRNU) compensation (1=on, 0=off).")
        .value("ACQUISITION_MODE", C::ACQUISITION_MODE, "Acquisition mode (see AcquisitionMode enum).")
        .value("HDR_INTEGRATION_TIME1_US", C::HDR_INTEGRATION_TIME1_US, "First HDR integration time in microseconds.")
        .value("HDR_INTEGRATION_TIME2_US", C::HDR_INTEGRATION_TIME2_US, "Second HDR integration time in microseconds.")
        .value("HDR_INTEGRATION_TIME3_US", C::HDR_INTEGRATION_TIME3_US, "Third HDR integration time in microseconds.")
        .value("GAIN", C::GAIN, "Analog gain setting.")
        .value("LED_DELAY_STEP", C::LED_DELAY_STEP, "LED delay step. Only useful for calibration and testing.")
        .value("MIN_AMPLITUDE", C::MIN_AMPLITUDE, "Minimum amplitude threshold.")
        .value("INTERFERENCE_DETECTION_ENABLE", C::INTERFERENCE_DETECTION_ENABLE,
               "Enable interference detection (0 = off, 1 = on)")
        .value("INTERFERENCE_DETECTION_THRESHOLD", C::INTERFERENCE_DETECTION_THRESHOLD,
               "Amplitude threshold for interference detection.")
        .value("INTERFERENCE_ENABLE_LATCHING", C::INTERFERENCE_ENABLE_LATCHING,
               "When enabled, latch to previous pixel value when interference is detected (1=on, 0=off).")
        .value("AVERAGE_FILTER_ENABLE", C::AVERAGE_FILTER_ENABLE, "Enable 3x3 average filter (0 = off, 1 = on).")
        .value("MEDIAN_FILTER_ENABLE", C::MEDIAN_FILTER_ENABLE, "Enable 3x3 median filter (0 = off, 1 = on).")
        .value("TEMPORAL_FILTER_ENABLE", C::TEMPORAL_FILTER_ENABLE,
               "Enable temporal (exponential moving average) filter (0 = off, 1 = on).")
        .value("TEMPORAL_FILTER_ALPHA", C::TEMPORAL_FILTER_ALPHA,
               "Temporal filter ratio percent (0 = more smooth, 100 = more responsive).")
        .value("TEMPORAL_FILTER_THRESHOLD", C::TEMPORAL_FILTER_THRESHOLD,
               "Temporal filter jump detection threshold in millimeters.")
        .value("KALMAN_FILTER_ENABLE", C::KALMAN_FILTER_ENABLE, "Enable per-pixel Kalman filter (0 = off, 1 = on).")
        .value("KALMAN_FILTER_THRESHOLD", C::KALMAN_FILTER_THRESHOLD,
               "Kalman filter maximum uncertainty threshold in millimeters.")
        .value("KALMAN_FILTER_PROCESS_NOISE", C::KALMAN_FILTER_PROCESS_NOISE,
               "Kalman filter average pixel variance in millimeters squared.")
        .value("EDGE_FILTER_ENABLE", C::EDGE_FILTER_ENABLE, "Enable edge masking filter (0 = off, 1 = on).")
        .value("EDGE_FILTER_THRESHOLD", C::EDGE_FILTER_THRESHOLD, "Edge masking filter threshold in millimeters.")
        .value("FUSED_PROCESSING_ENABLE", C::FUSED_PROCESSING_ENABLE,
               "Compute distance and amplitude in one pass over the pixels; 0 uses the stage graph (1=on, 0=off).")
        .value("PROCESSING_THREADS", C::PROCESSING_THREADS,
               "Threads that process a frame: 0 = one per core up to 4, 1 = the streaming thread only, up to 8.")
        .finalize();

    using A = AcquisitionMode;
    // Registered as enum.IntEnum so its members are ints. That lets setControl(ACQUISITION_MODE,
    // AcquisitionMode.GRAYSCALE) pass the camera bindings' int conversion, which plain Enum
    // members would fail.
    py::native_enum<AcquisitionMode>(m, "AcquisitionMode", "enum.IntEnum", "Supported acquisition modes.")
        .value("DIST_AMP", A::DIST_AMP, "Distance and amplitude mode (standard 4-DCS).")
        .value("GRAYSCALE", A::GRAYSCALE, "Grayscale mode.")
        .value("DIST_AMP_HDR", A::DIST_AMP_HDR, "Distance and amplitude in HDR mode (multiple integration times).")
        .value("DCS4", A::DCS4, "Raw 4-DCS frame output mode.")
        .finalize();

    using F = FrameType;
    // Plain Enum passed straight to TOFFrame.get. That method reads the DCS index only for DCS,
    // and asking for an image the current acquisition mode does not produce raises RuntimeError.
    py::native_enum<FrameType>(m, "FrameType", "enum.Enum", "Frame data type selector for TOFFrame.get().")
        .value("DCS", F::DCS, "Raw DCS image. Use the index argument to select the DCS channel (0-3).")
        .value("AMPLITUDE", F::AMPLITUDE, "Amplitude image")
        .value("DISTANCE", F::DISTANCE, "Computed distance image in mm.")
        .value("GRAYSCALE", F::GRAYSCALE, "Grayscale image")
        .value("PHASE", F::PHASE, "Phase image in radians.")
        .finalize();
}

}  // namespace kova::python
