#pragma once
#include <memory>
#include <string>

#include "sensor/TempSensorIF.h"

// A chip temperature sensor found by its label in the hardware-monitoring tree.
class HwMonSensor : public TempSensorIF {
public:
    // Empty when no device carries `label` or its input cannot be opened.
    static std::unique_ptr<HwMonSensor> acquire(const std::string& label, const std::string& hwmonRoot);

    explicit HwMonSensor(const std::string& hwmonRoot);
    ~HwMonSensor() override;
    HwMonSensor(const HwMonSensor&) = delete;
    HwMonSensor& operator=(const HwMonSensor&) = delete;

    // 0 when connected, -1 otherwise.
    int connectSensor(const std::string& label);
    int getTemperature(float& celsius) const override;

    // The input file belonging to `label` under `hwmonRoot`, or empty.
    static std::string findInput(const std::string& hwmonRoot, const std::string& label);

private:
    int fd_ = -1;
    std::string root_;
};
