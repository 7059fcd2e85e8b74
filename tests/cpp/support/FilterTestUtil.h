#pragma once
// Helpers for the pixel-stage and filter tests: building images, delivering them to
// a stage's inputs and catching what the stage publishes.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <random>
#include <vector>

#include "framework/Image.h"
#include "framework/Stage.h"

namespace filters_test {

template <typename T>
using Img = std::shared_ptr<Image<T>>;

template <typename T>
Img<T> image(size_t w, size_t h, const std::vector<T>& px) {
    auto img = Image<T>::create(w, h);
    for (size_t i = 0; i < w * h; ++i) img->data[i] = px.at(i);
    return img;
}

template <typename T>
Img<T> filled(size_t w, size_t h, T v) {
    auto img = Image<T>::create(w, h);
    for (size_t i = 0; i < w * h; ++i) img->data[i] = v;
    return img;
}

// One-pixel image.
template <typename T>
Img<T> pixel(T v) {
    return filled<T>(1, 1, v);
}

template <typename T>
Img<T> randomImage(size_t w, size_t h, std::mt19937& rng, uint32_t lo = 0, uint32_t hi = 65535) {
    std::uniform_int_distribution<uint32_t> dist(lo, hi);
    auto img = Image<T>::create(w, h);
    for (size_t i = 0; i < w * h; ++i) img->data[i] = static_cast<T>(dist(rng));
    return img;
}

template <typename T>
std::vector<T> pixels(const Img<T>& img) {
    return std::vector<T>(img->data, img->data + img->pixelCount());
}

// Hands an image to a stage input as a source would, without running the stage.
template <typename T>
void put(Input<Image<T>>& in, Img<T> img) {
    in.SinkBase::value = std::move(img);
    in.complete = true;
}

// Catches everything a source publishes.
template <typename T>
class Catch : public Sink<Image<T>> {
public:
    explicit Catch(SourceBase* src) { this->registerDependency(src); }
    int action() override {
        ++count;
        return 0;
    }
    // The last image received (kept until the next one arrives).
    Img<T> last() const { return this->peek(); }
    int count = 0;
};

// A free-standing source that publishes images.
template <typename T>
struct Feed : Source<Image<T>> {
    int publish(Img<T> img) {
        this->output = std::move(img);
        return this->notifyListeners();
    }
};

}  // namespace filters_test
