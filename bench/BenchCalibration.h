/*
 * Four calibration providers that build phase-offset, phase-error table, DSNU and PRNU data anew
 * on every request, plus a holder that points the registry's per-type storage slots at them. Each
 * getCalibrationData fills the caller's struct and returns 0, and each getCalibratedFrequencies
 * yields an empty list. MemoryCalibration must outlive anything that queries the registry. Its
 * destructor clears all four slots to nullptr, so the registry never keeps a pointer to its
 * destroyed members.
 */
#pragma once
// Calibration served from memory, so compensation stages do real work in benchmarks.
#include <cmath>
#include <memory>

#include "BenchCommon.h"
#include "calibration/CalibrationData.h"

namespace bench {

class MemoryPhaseOffset : public CalibrationProviderIF<PhaseOffsetData> {
public:
    // Allocates a new image on each call. Pixel i gets 300 + i % 97, so pixel 0 is 300, pixel 96
    // is 396 and pixel 97 wraps back to 300.
    int getCalibrationData(unsigned int f, PhaseOffsetData& d) override {
        auto img = Image<PhaseType<unsigned short>>::create(kWidth, kHeight);
        for (size_t i = 0; i < img->pixelCount(); ++i) img->data[i].value = static_cast<unsigned short>(300 + i % 97);
        d.offsetImage = img;
        d.referenceTemperature = 30.0f;
        d.temperatureCoefficient = 22.0f;
        // Echoes whatever frequency was requested, so any frequency is answered.
        d.modulationFrequency = f;
        return 0;
    }
    void getCalibratedFrequencies(FrequencyList& l) override { l = {}; }
};

// 256 entries, like the virtual camera's calibration files; `size` selects others.
class MemoryPhaseLUT : public CalibrationProviderIF<PhaseErrorLUTData> {
public:
    // Fills a new table of `size` entries with four sine periods of amplitude 200 around 300, so
    // entries run from about 100 to 500. With size 256, entry 16 is a quarter period and gives
    // 500.
    int getCalibrationData(unsigned int, PhaseErrorLUTData& d) override {
        d.size = size;
        d.lut = std::make_unique<unsigned short[]>(d.size);
        for (size_t i = 0; i < d.size; ++i)
            d.lut[i] = static_cast<unsigned short>(
                200.0 * std::sin(6.2831853 * 4.0 * static_cast<double>(i) / static_cast<double>(size)) + 300.0);
        return 0;
    }
    // Read on every fetch, so a change made after registration, as calibrate() makes, applies to
    // the next request.
    size_t size = 256;
    void getCalibratedFrequencies(FrequencyList& l) override { l = {}; }
};

class MemoryDsnu : public CalibrationProviderIF<DsnuOffsetData> {
public:
    int getCalibrationData(unsigned int, DsnuOffsetData& d) override {
        // The fixed seed makes every request return identical pixels from 1900 to 2200.
        d.offsetImage = randomImage(11, 1900, 2200);
        return 0;
    }
    void getCalibratedFrequencies(FrequencyList& l) override { l = {}; }
};

class MemoryPrnu : public CalibrationProviderIF<PrnuGainData> {
public:
    int getCalibrationData(unsigned int, PrnuGainData& d) override {
        d.gainImage = randomImage(12, 600, 1600);
        d.scaleFactor = 1000;
        return 0;
    }
    void getCalibratedFrequencies(FrequencyList& l) override { l = {}; }
};

// Registers the in-memory providers for the life of the object.
struct MemoryCalibration {
    MemoryPhaseOffset offset;
    MemoryPhaseLUT lut;
    MemoryDsnu dsnu;
    MemoryPrnu prnu;
    // Overwrites any provider registered before; the destructor does not restore it.
    MemoryCalibration() {
        CalibrationDataRegistry::getStorage<PhaseOffsetData>() = &offset;
        CalibrationDataRegistry::getStorage<PhaseErrorLUTData>() = &lut;
        CalibrationDataRegistry::getStorage<DsnuOffsetData>() = &dsnu;
        CalibrationDataRegistry::getStorage<PrnuGainData>() = &prnu;
    }
    ~MemoryCalibration() {
        CalibrationDataRegistry::getStorage<PhaseOffsetData>() = nullptr;
        CalibrationDataRegistry::getStorage<PhaseErrorLUTData>() = nullptr;
        CalibrationDataRegistry::getStorage<DsnuOffsetData>() = nullptr;
        CalibrationDataRegistry::getStorage<PrnuGainData>() = nullptr;
    }
};

}  // namespace bench
