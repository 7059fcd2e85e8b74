#pragma once
#include <string>

#include "calibration/CalibrationData.h"

// Dark offset image of the "grayscale" section; the frequency is ignored.
class DsnuOffsetProvider : public CalibrationProviderIF<DsnuOffsetData> {
public:
    static DsnuOffsetProvider& getInstance();

    // Set by the first successful load, never cleared.
    static bool initialized;

    int loadCalibrationData(const std::string& primaryDir, const std::string& secondaryDir);
    int getCalibrationData(unsigned int modulationFrequency, DsnuOffsetData& data) override;
    void getCalibratedFrequencies(FrequencyList& list) override;

    std::string calibrationDir;

private:
    DsnuOffsetProvider() = default;
};

// Gain reference image and its unity value; the frequency is ignored.
class PrnuGainProvider : public CalibrationProviderIF<PrnuGainData> {
public:
    static PrnuGainProvider& getInstance();

    // Set by the first successful load, never cleared.
    static bool initialized;

    int loadCalibrationData(const std::string& primaryDir, const std::string& secondaryDir);
    int getCalibrationData(unsigned int modulationFrequency, PrnuGainData& data) override;
    void getCalibratedFrequencies(FrequencyList& list) override;

    std::string calibrationDir;

private:
    PrnuGainProvider() = default;
};
