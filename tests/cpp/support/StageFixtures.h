/*
 * Builders and probes for stage tests: images filled from repeating value lists, direct publishing
 * into a source, a sink that counts deliveries, and widths for vector and tail sweeps. Also
 * provides a calibration provider that takes over the registry slot and a seeded number generator.
 */
#pragma once
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "calibration/CalibrationData.h"
#include "framework/Image.h"
#include "framework/Stage.h"

namespace stages_test {

template <typename T>
std::shared_ptr<Image<T>> makeImage(size_t w, size_t h, const std::vector<T>& values) {
    auto img = Image<T>::create(w, h);
    // Values repeat cyclically; for example, 2 x 2 from {1, 2, 3} gives 1, 2, 3, 1. An empty list
    // gives default-valued pixels.
    for (size_t i = 0; i < img->pixelCount(); ++i) img->data[i] = values.empty() ? T{} : values[i % values.size()];
    return img;
}

template <typename T>
std::shared_ptr<Image<T>> filledImage(size_t w, size_t h, T v) {
    return makeImage<T>(w, h, std::vector<T>{v});
}

inline std::shared_ptr<Image<PhaseType<unsigned short>>> phaseImage(size_t w, size_t h,
                                                                    const std::vector<unsigned short>& values) {
    auto img = Image<PhaseType<unsigned short>>::create(w, h);
    // Unlike makeImage, values must not be empty, because the modulo would divide by zero.
    for (size_t i = 0; i < img->pixelCount(); ++i) img->data[i].value = values[i % values.size()];
    return img;
}

template <typename T>
std::vector<T> pixels(const Image<T>& img) {
    return std::vector<T>(img.data, img.data + img.pixelCount());
}

inline std::vector<unsigned short> pixels(const Image<PhaseType<unsigned short>>& img) {
    std::vector<unsigned short> v(img.pixelCount());
    for (size_t i = 0; i < v.size(); ++i) v[i] = img.data[i].value;
    return v;
}

template <typename T>
int publish(Source<T>& src, std::shared_ptr<T> value) {
    // Returns notifyListeners' result unchanged.
    src.output = std::move(value);
    return src.notifyListeners();
}

// Keeps the latest value and counts deliveries.
template <typename T>
class CountingSink : public Sink<T> {
public:
    explicit CountingSink(SourceBase* src = nullptr) {
        // Without a source, nothing is registered here.
        if (src) this->registerDependency(src);
    }
    int action() override {
        ++count;
        return 0;
    }
    std::shared_ptr<T> last() const { return this->peek(); }
    int count = 0;
};

// Widths that put every value both in the vector body and in the scalar tail, for
// vectors of 8, 16 and 32 pixels.
inline std::vector<size_t> sweepWidths() {
    std::vector<size_t> w;
    for (size_t i = 1; i <= 17; ++i) w.push_back(i);
    // The widths 1 to 17 cover every tail length of 8- and 16-pixel vectors plus one. The rest sit
    // just below, at or just above multiples of 16 and 32, making 25 widths in all.
    for (size_t i : {31u, 33u, 47u, 63u, 64u, 95u, 257u, 640u}) w.push_back(i);
    return w;
}

// Stands in as the registered provider for T for its lifetime and records every request.
template <typename T>
class FakeProvider : public CalibrationProviderIF<T> {
public:
    using Fill = std::function<int(unsigned int, T&)>;

    // The destructor clears the registry slot rather than restoring a previous provider, so
    // instances for one T must not overlap.
    explicit FakeProvider(Fill f = {}) : fill(std::move(f)) { CalibrationDataRegistry::getStorage<T>() = this; }
    ~FakeProvider() override { CalibrationDataRegistry::getStorage<T>() = nullptr; }
    FakeProvider(const FakeProvider&) = delete;
    FakeProvider& operator=(const FakeProvider&) = delete;

    int getCalibrationData(unsigned int frequency, T& data) override {
        requests.push_back(frequency);
        if (fill) return fill(frequency, data);
        // With no fill, requests are still recorded and then get the default provider's data.
        return DefaultProvider<T>::getInstance().getCalibrationData(frequency, data);
    }
    void getCalibratedFrequencies(FrequencyList& list) override {
        // Reports no calibrated frequencies at all.
        list.frequencies = nullptr;
        list.count = 0;
    }

    Fill fill;
    std::vector<unsigned int> requests;
};

// Deterministic pseudo-random 32-bit values.
class Lcg {
public:
    explicit Lcg(uint32_t seed) : state(seed) {}
    uint32_t next() {
        state = state * 1664525u + 1013904223u;
        // The xor folds the high half into the low bits.
        return state ^ (state >> 16);
    }

private:
    uint32_t state;
};

}  // namespace stages_test
