#pragma once
#include <cstdint>

#include "kova/ControlTable.h"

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

// Numbered as the table in ControlTable.h says; 3 is the driver's shutter trigger and
// has no public name.
enum class ControlID : uint8_t {
#define KOVA_CONTROL_ENUMERATOR(name, number, ...) name = number,
    KOVA_CONTROL_TABLE(KOVA_CONTROL_ENUMERATOR)
#undef KOVA_CONTROL_ENUMERATOR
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
