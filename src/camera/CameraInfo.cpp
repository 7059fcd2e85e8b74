/*
 * Reports which camera chip answers without opening it. findSensor probes the video device nodes;
 * getCameraInfo then reads the driver version file, registers the calibration providers to learn
 * the calibration directory and frequencies, and takes one temperature reading.
 * readChipTemperature repeats only the probe and the reading. Both run inside kova_detail::guarded
 * and write their output argument only on success.
 */
#include "kova/CameraInfo.h"

#include <cstdio>
#include <fstream>

#include "calibration/PhaseProviders.h"
#include "camera/CalibrationRegistration.h"
#include "camera/SensorPaths.h"
#include "framework/Guarded.h"
#include "framework/Status.h"
#include "framework/platform/logging.h"
#include "framework/platform/system.h"
#include "sensor/HwMonSensor.h"

namespace kova {
namespace {

bool present(const char* path) {
    std::FILE* f = std::fopen(tpx::platform::systemPath(path).c_str(), "r");
    if (!f) return false;
    std::fclose(f);
    return true;
}

// The same order as the camera's own detection; null when nothing answers.
const SensorPaths* findSensor(TOFSensor sensor) {
    // Autodetect, or any other value, tries kova320 before kova310; a named model tries only its
    // own device node.
    const SensorPaths* candidates[2] = {nullptr, nullptr};
    switch (sensor) {
        case TOFSensor::kova320: candidates[0] = &kKova320Paths; break;
        case TOFSensor::kova310: candidates[0] = &kKova310Paths; break;
        default:
            candidates[0] = &kKova320Paths;
            candidates[1] = &kKova310Paths;
            break;
    }
    for (const SensorPaths* paths : candidates) {
        if (paths && present(paths->videoDevice)) return paths;
    }
    // A second candidate means both nodes were tried, so the message names both.
    if (candidates[1]) {
        KOVA_LOGE("No camera found at %s or %s", kKova320Paths.videoDevice, kKova310Paths.videoDevice);
    } else if (candidates[0]) {
        KOVA_LOGE("No camera found at %s", candidates[0]->videoDevice);
    } else {
        KOVA_LOGE("Unknown sensor model %d", static_cast<int>(sensor));
    }
    return nullptr;
}

std::unique_ptr<HwMonSensor> temperatureSensor(const SensorPaths& paths) {
    return HwMonSensor::acquire(paths.temperatureLabel, tpx::platform::systemPath("/sys/class/hwmon"));
}

}  // namespace

int getCameraInfo(TOFSensor sensor, CameraInfo& info) {
    return kova_detail::guarded("getCameraInfo", [&] {
        const SensorPaths* paths = findSensor(sensor);
        if (!paths) return status::kNoDevice;
        CameraInfo found;
        // The model comes from the node that answered, so autodetect reports the chip actually
        // found.
        found.sensor = paths == &kKova310Paths ? TOFSensor::kova310 : TOFSensor::kova320;
        found.videoDevice = paths->videoDevice;
        std::ifstream version(tpx::platform::systemPath(paths->driverVersionFile));
        // An unreadable version file leaves driverVersion empty instead of failing the call.
        if (version) std::getline(version, found.driverVersion);

        // Providers load at most once per process; the calibration fields are filled only after a
        // successful phase offset load, and stay empty when the default provider was chosen.
        registerCalibrationProviders();
        if (PhaseOffsetProvider::initialized) {
            const PhaseOffsetProvider& offsets = PhaseOffsetProvider::getInstance();
            found.calibrationDir = offsets.calibrationDir;
            found.calibratedFrequencies = offsets.frequencies;
        }
        if (auto hwmon = temperatureSensor(*paths)) {
            float celsius = 0.0f;
            // A sensor that is found but cannot be read leaves hasTemperatureSensor false.
            if (hwmon->getTemperature(celsius) == 0) {
                found.hasTemperatureSensor = true;
                found.temperature = celsius;
            }
        }
        info = std::move(found);
        return 0;
    });
}

int readChipTemperature(TOFSensor sensor, float& celsius) {
    return kova_detail::guarded("readChipTemperature", [&] {
        const SensorPaths* paths = findSensor(sensor);
        if (!paths) return status::kNoDevice;
        auto hwmon = temperatureSensor(*paths);
        float value = 0.0f;
        // A missing hwmon label and a failed reading both give kNotFound, and celsius keeps its
        // old value.
        if (!hwmon || hwmon->getTemperature(value) != 0) {
            KOVA_LOGE("No temperature reading for label %s", paths->temperatureLabel);
            return status::kNotFound;
        }
        celsius = value;
        return 0;
    });
}

}  // namespace kova
