#pragma once
#include <cstdint>

namespace kova {

enum class TOFSensor : uint8_t {
    autodetect = 0,
    kova320 = 1,
    kova310 = 2,
};

enum class AcquisitionMode : uint8_t {
    DIST_AMP = 0,
    GRAYSCALE = 1,
    DIST_AMP_HDR = 2,
    // 3 is not a mode.
    DCS4 = 4,
};

enum class FrameType : uint8_t {
    DCS = 0,
    AMPLITUDE = 1,
    DISTANCE = 2,
    PHASE = 3,
    GRAYSCALE = 4,
};

enum class ControlID : uint8_t {
    GAIN = 0,
    ACQUISITION_MODE = 1,
    MODULATION_FREQUENCY_HZ = 2,
    // 3 is the driver's shutter trigger and has no public name.
    EXPOSURE_US = 4,
    HDR_INTEGRATION_TIME1_US = 5,
    HDR_INTEGRATION_TIME2_US = 6,
    HDR_INTEGRATION_TIME3_US = 7,
    ENABLE_HDR_ROLLING_MODE = 8,
    ENABLE_DCS_ROLLING_MODE = 9,
    ENABLE_PHASE_OFFSET_COMPENSATION = 10,
    ENABLE_PHASE_ERROR_COMPENSATION = 11,
    ENABLE_TEMPERATURE_COMPENSATION = 12,
    ENABLE_GRAYSCALE_DSNU_COMPENSATION = 13,
    ENABLE_GRAYSCALE_PRNU_COMPENSATION = 14,
    LED_DELAY_STEP = 15,
    MIN_AMPLITUDE = 16,
    INTERFERENCE_DETECTION_ENABLE = 17,
    INTERFERENCE_DETECTION_THRESHOLD = 18,
    INTERFERENCE_ENABLE_LATCHING = 19,
    AVERAGE_FILTER_ENABLE = 20,
    MEDIAN_FILTER_ENABLE = 21,
    TEMPORAL_FILTER_ENABLE = 22,
    TEMPORAL_FILTER_ALPHA = 23,
    TEMPORAL_FILTER_THRESHOLD = 24,
    KALMAN_FILTER_ENABLE = 25,
    KALMAN_FILTER_THRESHOLD = 26,
    KALMAN_FILTER_PROCESS_NOISE = 27,
    EDGE_FILTER_ENABLE = 28,
    EDGE_FILTER_THRESHOLD = 29,
    // Library controls of the distance modes, not the driver's.
    FUSED_PROCESSING_ENABLE = 30,
    PROCESSING_THREADS = 31,
};

// The shutter trigger control of the driver (control number 3).
inline constexpr ControlID SHUTTER_TRIGGER = static_cast<ControlID>(3);

struct TOFMetadata {
    uint32_t frameNumber = 0;
    uint64_t timestamp = 0;  // milliseconds since the Unix epoch
};

struct VideoFormat {
    uint32_t width = 0;      // pixels
    uint32_t height = 0;     // pixels
    uint32_t pitch = 0;      // bytes per line
    uint32_t imageSize = 0;  // bytes per image
};

// Library version string.
const char* versionString();

}  // namespace kova
