#pragma once

namespace kova {

// Where each chip's driver, device nodes and temperature sensor are found.
struct SensorPaths {
    const char* videoDevice;
    const char* temperatureLabel;
    const char* subDevice;
    const char* driverVersionFile;
    unsigned long bufferCount;
};

inline constexpr SensorPaths kKova310Paths{"/run/kova310/video", "kova310_temp_sensor_tl", "/run/kova310/subdev",
                                           "/sys/module/cam_kova310/version", 4};
inline constexpr SensorPaths kKova320Paths{"/run/kova320/video", "kova320_temp_sensor_1", "/run/kova320/subdev",
                                           "/sys/module/cam_kova320/version", 12};

}  // namespace kova
