#pragma once
#include <cstddef>
#include <cstdint>
#include <memory>

#include "framework/Image.h"
#include "framework/Status.h"

struct PhaseOffsetData {
    std::shared_ptr<Image<PhaseType<unsigned short>>> offsetImage;  // 2*pi/65535 per count
    float referenceTemperature = 25.0f;                             // degrees Celsius
    float temperatureCoefficient = 0.0f;                            // mm per degree Celsius
    uint32_t modulationFrequency = 0;                               // Hz
};

struct PhaseErrorLUTData {
    std::unique_ptr<unsigned short[]> lut;  // 2*pi/65535 per count
    size_t size = 0;

    PhaseErrorLUTData() = default;
    PhaseErrorLUTData(PhaseErrorLUTData&&) = default;
    PhaseErrorLUTData& operator=(PhaseErrorLUTData&&) = default;
};

struct DsnuOffsetData {
    std::shared_ptr<Image<unsigned short>> offsetImage;  // grayscale counts
};

struct PrnuGainData {
    std::shared_ptr<Image<unsigned short>> gainImage;  // scaleFactor means unity response
    unsigned short scaleFactor = 1000;
};

// A view into a provider's own list, valid until its next loadCalibrationData.
struct FrequencyList {
    const uint32_t* frequencies = nullptr;  // Hz, ascending
    size_t count = 0;
};

template <typename T>
class CalibrationProviderIF {
public:
    virtual ~CalibrationProviderIF() = default;
    virtual int getCalibrationData(unsigned int modulationFrequency, T& data) = 0;
    virtual void getCalibratedFrequencies(FrequencyList& list) = 0;
};

namespace kova_detail {
inline void resetToDefault(PhaseOffsetData& d) {
    d.offsetImage.reset();
    d.referenceTemperature = 25.0f;
    d.temperatureCoefficient = 0.0f;
    d.modulationFrequency = 0;
}
inline void resetToDefault(PhaseErrorLUTData& d) {
    d.lut.reset();
    d.size = 0;
}
inline void resetToDefault(DsnuOffsetData& d) { d.offsetImage.reset(); }
inline void resetToDefault(PrnuGainData& d) {
    d.gainImage.reset();
    d.scaleFactor = 1000;
}
}  // namespace kova_detail

// Stands in when no calibration was found: delivers no data and -2.
template <typename T>
class DefaultProvider : public CalibrationProviderIF<T> {
public:
    static DefaultProvider& getInstance() {
        static DefaultProvider instance;
        return instance;
    }
    int getCalibrationData(unsigned int, T& data) override {
        kova_detail::resetToDefault(data);
        return kova::status::kNotFound;
    }
    void getCalibratedFrequencies(FrequencyList& list) override {
        list.frequencies = nullptr;
        list.count = 0;
    }

private:
    DefaultProvider() = default;
};

class CalibrationDataRegistry {
public:
    template <typename T>
    static CalibrationProviderIF<T>*& getStorage() {
        static CalibrationProviderIF<T>* slot = nullptr;
        return slot;
    }

    // The provider to use for T: the registered one, else the default provider.
    template <typename T>
    static CalibrationProviderIF<T>& provider() {
        CalibrationProviderIF<T>* p = getStorage<T>();
        return p ? *p : DefaultProvider<T>::getInstance();
    }
};
