#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "kova/Types.h"

namespace kova {

// What the library can tell about a camera without opening it.
struct CameraInfo {
    TOFSensor sensor = TOFSensor::autodetect;     // the chip found
    std::string videoDevice;                      // its video node, e.g. "/run/kova320/video"
    std::string driverVersion;                    // first line of the driver's version file; empty when not loaded
    std::string calibrationDir;                   // empty when no phase calibration is loaded
    std::vector<uint32_t> calibratedFrequencies;  // Hz, ascending
    bool hasTemperatureSensor = false;            // false: the camera runs on a fixed 25 deg C
    float temperature = 25.0f;                    // deg C
};

// Fills `info` for `sensor` (autodetect: the chip the camera would detect). Loads the
// calibration the way a new TOFCam does. 0, or -19 when no such camera is present
// (logged); `info` is left untouched on failure.
int getCameraInfo(TOFSensor sensor, CameraInfo& info);

// The chip temperature from the hardware-monitoring tree, read now. 0, -19 when no
// such camera is present, -2 when the chip has no temperature sensor (both logged).
int readChipTemperature(TOFSensor sensor, float& celsius);

}  // namespace kova
