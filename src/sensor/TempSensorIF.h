#pragma once
#include "framework/Stage.h"

class TempSensorIF {
public:
    virtual ~TempSensorIF() = default;
    // Degrees Celsius; 0 on success, negative on failure.
    virtual int getTemperature(float& celsius) const = 0;
};

class FakeTempSensor : public TempSensorIF {
public:
    explicit FakeTempSensor(float celsius = 25.0f) : temperature(celsius) {}
    int getTemperature(float& celsius) const override {
        celsius = temperature;
        return 0;
    }
    float temperature;
};

// Graph producer of the chip temperature (degrees Celsius).
class TemperatureSource : public Source<float> {
public:
    explicit TemperatureSource(TempSensorIF* s = nullptr) : sensor(s) {}
    TempSensorIF* sensor;  // not owned
};
