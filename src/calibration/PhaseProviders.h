#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "calibration/CalibrationData.h"

// Per-frequency phase offset images: the calibrated entry for an exact frequency,
// otherwise interpolated between the two nearest calibrated frequencies.
class PhaseOffsetProvider : public CalibrationProviderIF<PhaseOffsetData> {
public:
    static PhaseOffsetProvider& getInstance();

    // Set by the first successful load, never cleared.
    static bool initialized;

    int loadCalibrationData(const std::string& primaryDir, const std::string& secondaryDir);
    int getCalibrationData(unsigned int modulationFrequency, PhaseOffsetData& data) override;
    void getCalibratedFrequencies(FrequencyList& list) override;

    std::string calibrationDir;
    std::vector<uint32_t> frequencies;  // Hz, ascending, duplicates kept

private:
    PhaseOffsetProvider() = default;
};

// Per-frequency phase error tables, chosen and interpolated like the offsets but
// taking the shorter way across zero phase.
class PhaseErrorLUTProvider : public CalibrationProviderIF<PhaseErrorLUTData> {
public:
    static PhaseErrorLUTProvider& getInstance();

    // Set by the first successful load, never cleared.
    static bool initialized;

    int loadCalibrationData(const std::string& primaryDir, const std::string& secondaryDir);
    // On failure the table is null and its size 0.
    int getCalibrationData(unsigned int modulationFrequency, PhaseErrorLUTData& data) override;
    void getCalibratedFrequencies(FrequencyList& list) override;

    std::string calibrationDir;
    std::vector<uint32_t> frequencies;  // Hz, ascending, duplicates kept

private:
    PhaseErrorLUTProvider() = default;
};
