#pragma once
#include <cstdint>

// Every control of the camera, described once. The public enum, the driver mapping,
// the emulated driver, the Python enum and everything that offers controls to users
// are made from these rows; adding a control means adding a row here and writing the
// code that acts on it.
//
// X(name, number, type, minimum, maximum, step, default, unit, modes, owners, driverId, description)
//   type      Integer, Boolean or Menu (a ControlType)
//   range     the values the owning layer keeps as given; for driver controls the range
//             and default of the driver, which the open device may report otherwise
//   modes     the acquisition modes whose pipeline accepts the control (ModeBits)
//   owners    the layers that hold its value (OwnerBits); a driver control passes
//             the sensor source on its way to the driver
//   driverId  the driver's V4L2 control id, 0 for the library's own controls
//
// Rows are in the order the Python module registers its members.
#define KOVA_CONTROL_TABLE(X)                                                                                         \
    X(EXPOSURE_US, 4, Integer, 1, 4000, 1, 500, "µs", kAllModes, kDriver, 0x00980911u,                                \
      "Exposure time for grayscale acquisition.")                                                                     \
    X(MODULATION_FREQUENCY_HZ, 2, Integer, 5000000, 100000000, 1, 10000000, "Hz", kAllModes, kDriver | kDistAmpGraph, \
      0x00981903u, "Modulation frequency in Hz.")                                                                     \
    X(ENABLE_PHASE_OFFSET_COMPENSATION, 10, Boolean, 0, 1, 1, 1, "", kDistanceModes, kDistAmpGraph, 0u,               \
      "Enable/disable phase offset compensation (1=on, 0=off).")                                                      \
    X(ENABLE_HDR_ROLLING_MODE, 8, Boolean, 0, 1, 1, 0, "", kHdrMode, kHdrGraph, 0u,                                   \
      "Enable/disable HDR rolling mode (1=on, 0=off).")                                                               \
    X(ENABLE_DCS_ROLLING_MODE, 9, Boolean, 0, 1, 1, 0, "", kDistAmpMode, kDistAmpGraph | kFilterGraph, 0u,            \
      "Enable/disable DCS rolling mode (1=on, 0=off).")                                                               \
    X(ENABLE_PHASE_ERROR_COMPENSATION, 11, Boolean, 0, 1, 1, 1, "", kDistanceModes, kDistAmpGraph, 0u,                \
      "Enable/disable phase error (DRNU) compensation (1=on, 0=off).")                                                \
    X(ENABLE_TEMPERATURE_COMPENSATION, 12, Boolean, 0, 1, 1, 1, "", kDistanceModes, kDistAmpGraph, 0u,                \
      "Enable/disable temperature compensation (1=on, 0=off).")                                                       \
    X(ENABLE_GRAYSCALE_DSNU_COMPENSATION, 13, Boolean, 0, 1, 1, 1, "", kGrayscaleMode, kGrayscalePipeline, 0u,        \
      "Enable/disable grayscale dark-signal non-unformity (DSNU) compensation (1=on, 0=off).")                        \
    X(ENABLE_GRAYSCALE_PRNU_COMPENSATION, 14, Boolean, 0, 1, 1, 1, "", kGrayscaleMode, kGrayscalePipeline, 0u,        \
      "Enable/disable grayscale photo-response non-uniformity (PRNU) compensation (1=on, 0=off).")                    \
    X(ACQUISITION_MODE, 1, Menu, 0, 4, 1, 0, "", kAllModes, kCamera | kSource, 0x00981902u,                           \
      "Acquisition mode (see AcquisitionMode enum).")                                                                 \
    X(HDR_INTEGRATION_TIME1_US, 5, Integer, 1, 4000, 1, 125, "µs", kAllModes, kDriver | kSource, 0x00981905u,         \
      "First HDR integration time in microseconds.")                                                                  \
    X(HDR_INTEGRATION_TIME2_US, 6, Integer, 1, 4000, 1, 500, "µs", kAllModes, kDriver | kSource, 0x00981906u,         \
      "Second HDR integration time in microseconds.")                                                                 \
    X(HDR_INTEGRATION_TIME3_US, 7, Integer, 1, 4000, 1, 2000, "µs", kAllModes, kDriver | kSource, 0x00981907u,        \
      "Third HDR integration time in microseconds.")                                                                  \
    X(GAIN, 0, Integer, 1, 8, 1, 1, "", kAllModes, kDriver, 0x00980913u, "Analog gain setting.")                      \
    X(LED_DELAY_STEP, 15, Integer, 0, 255, 1, 0, "", kAllModes, kDriver, 0x00981909u,                                 \
      "LED delay step. Only useful for calibration and testing.")                                                     \
    X(MIN_AMPLITUDE, 16, Integer, 0, 65535, 1, 100, "", kDistanceModes, kFilterGraph, 0u,                             \
      "Minimum amplitude threshold.")                                                                                 \
    X(INTERFERENCE_DETECTION_ENABLE, 17, Boolean, 0, 1, 1, 0, "", kDistanceModes, kFilterGraph, 0u,                   \
      "Enable interference detection (0 = off, 1 = on)")                                                              \
    X(INTERFERENCE_DETECTION_THRESHOLD, 18, Integer, 0, 65535, 1, 500, "", kDistanceModes, kFilterGraph, 0u,          \
      "Amplitude threshold for interference detection.")                                                              \
    X(INTERFERENCE_ENABLE_LATCHING, 19, Boolean, 0, 1, 1, 0, "", kDistanceModes, kFilterGraph, 0u,                    \
      "When enabled, latch to previous pixel value when interference is detected (1=on, 0=off).")                     \
    X(AVERAGE_FILTER_ENABLE, 20, Boolean, 0, 1, 1, 0, "", kDistanceModes, kFilterGraph, 0u,                           \
      "Enable 3x3 average filter (0 = off, 1 = on).")                                                                 \
    X(MEDIAN_FILTER_ENABLE, 21, Boolean, 0, 1, 1, 0, "", kDistanceModes, kFilterGraph, 0u,                            \
      "Enable 3x3 median filter (0 = off, 1 = on).")                                                                  \
    X(TEMPORAL_FILTER_ENABLE, 22, Boolean, 0, 1, 1, 0, "", kDistanceModes, kFilterGraph, 0u,                          \
      "Enable temporal (exponential moving average) filter (0 = off, 1 = on).")                                       \
    X(TEMPORAL_FILTER_ALPHA, 23, Integer, 0, 100, 1, 25, "%", kDistanceModes, kFilterGraph, 0u,                       \
      "Temporal filter ratio percent (0 = more smooth, 100 = more responsive).")                                      \
    X(TEMPORAL_FILTER_THRESHOLD, 24, Integer, 0, 65535, 1, 300, "mm", kDistanceModes, kFilterGraph, 0u,               \
      "Temporal filter jump detection threshold in millimeters.")                                                     \
    X(KALMAN_FILTER_ENABLE, 25, Boolean, 0, 1, 1, 0, "", kDistanceModes, kFilterGraph, 0u,                            \
      "Enable per-pixel Kalman filter (0 = off, 1 = on).")                                                            \
    X(KALMAN_FILTER_THRESHOLD, 26, Integer, 0, 65535, 1, 200, "mm", kDistanceModes, kFilterGraph, 0u,                 \
      "Kalman filter maximum uncertainty threshold in millimeters.")                                                  \
    X(KALMAN_FILTER_PROCESS_NOISE, 27, Integer, 0, 65535, 1, 1000, "mm²", kDistanceModes, kFilterGraph, 0u,           \
      "Kalman filter average pixel variance in millimeters squared.")                                                 \
    X(EDGE_FILTER_ENABLE, 28, Boolean, 0, 1, 1, 0, "", kDistanceModes, kFilterGraph, 0u,                              \
      "Enable edge masking filter (0 = off, 1 = on).")                                                                \
    X(EDGE_FILTER_THRESHOLD, 29, Integer, 0, 65535, 1, 200, "mm", kDistanceModes, kFilterGraph, 0u,                   \
      "Edge masking filter threshold in millimeters.")                                                                \
    X(FUSED_PROCESSING_ENABLE, 30, Boolean, 0, 1, 1, 1, "", kDistanceModes, kDistAmpGraph, 0u,                        \
      "Compute distance and amplitude in one pass over the pixels; 0 uses the stage graph (1=on, 0=off).")            \
    X(PROCESSING_THREADS, 31, Integer, 0, 8, 1, 0, "", kDistanceModes, kDistAmpGraph, 0u,                             \
      "Threads that process a frame: 0 = one per core up to 4, 1 = the streaming thread only, up to 8.")

namespace kova {

enum class ControlType : uint8_t {
    Integer = 0,
    Boolean = 1,  // 0 off, any other value on; read back as 0 or 1
    Menu = 2,     // one of a list of values (the acquisition modes)
};

// The names the rows use for their mode and owner sets.
namespace control_bits {

// One bit per acquisition mode, at the mode's number.
enum ModeBits : uint8_t {
    kDistAmpMode = 1u << 0,
    kGrayscaleMode = 1u << 1,
    kHdrMode = 1u << 2,
    kDcs4Mode = 1u << 4,
    kDistanceModes = kDistAmpMode | kHdrMode,
    kAllModes = kDistAmpMode | kGrayscaleMode | kHdrMode | kDcs4Mode,
};

enum OwnerBits : uint8_t {
    kCamera = 1u << 0,  // the camera object itself, which switches modes
    kDriver = 1u << 1,  // the kernel driver, reached through the sensor source
    kSource = 1u << 2,  // the sensor source (the current mode; HDR times on some chips)
    kDistAmpGraph = 1u << 3,
    kHdrGraph = 1u << 4,
    kFilterGraph = 1u << 5,
    kGrayscalePipeline = 1u << 6,
};

}  // namespace control_bits

}  // namespace kova
