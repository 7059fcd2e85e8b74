#include "stages/DcsArithmetic.h"

#include <cmath>
#include <cstdint>
#include <limits>

#include "framework/Status.h"
#include "framework/platform/logging.h"
#include "kernels/PixelKernels.h"
#include "stages/MultiInput.h"
#include "stages/TofConstants.h"

namespace kernels = kova::kernels;

namespace {}  // namespace

Subtract::Subtract() : Stage<Image<short>>("Subtract") {
    registerInput(&minuend);
    registerInput(&subtrahend);
}

int Subtract::action() {
    auto a = minuend.value();
    auto b = subtrahend.value();
    if (!allPresent(a, b)) return kova::status::kInvalid;
    if (!sameSize(*a, *b)) return kova::status::kSizeMismatch;
    auto out = Image<short>::create(a->width, a->height);
    kernels::subtract(a->data, b->data, out->data, out->pixelCount());
    output = std::move(out);
    return 0;
}

Amplitude::Amplitude() : Stage<Image<unsigned short>>("Amplitude") {
    registerInput(&in0);
    registerInput(&in1);
}

int Amplitude::action() {
    auto a = in0.value();
    auto b = in1.value();
    if (!allPresent(a, b)) return kova::status::kInvalid;
    if (!sameSize(*a, *b)) return kova::status::kSizeMismatch;
    auto out = Image<unsigned short>::create(a->width, a->height);
    kernels::amplitude(a->data, b->data, out->data, out->pixelCount());
    output = std::move(out);
    return 0;
}

template <typename T>
Atan2CORDIC<T>::Atan2CORDIC() : Stage<PhaseImage>("Atan2 CORDIC") {
    registerInput(&y);
    registerInput(&x);
}

template <typename T>
int Atan2CORDIC<T>::action() {
    auto yi = y.value();
    auto xi = x.value();
    if (!allPresent(yi, xi)) return kova::status::kInvalid;
    // Both parts come from one sensor in every graph; differing sizes mean a wiring
    // fault, and reading the smaller image to the larger one's size would overrun it.
    if (!sameSize(*yi, *xi)) return kova::status::kSizeMismatch;
    auto out = PhaseImage::create(yi->width, xi->height);
    kernels::atan2(yi->data, xi->data, phaseWords(*out), out->pixelCount());
    output = std::move(out);
    return 0;
}

template class Atan2CORDIC<short>;
template class Atan2CORDIC<float>;

PhaseToDistance::PhaseToDistance(unsigned int modulationFrequency)
    : Stage<Image<unsigned short>>("Phase to Dist."),
      // Stands in if the first frequency is unusable (0 Hz).
      scale(tpx::tof::kSpeedOfLightMmPerS / (10000000.0f * tpx::tof::kFourPi)) {
    registerInput(&phase);
    setModulationFrequency(modulationFrequency);
}

// Below about 2.34 MHz the unambiguous range no longer fits below the error codes
// (64000 and up). Such a frequency is accepted, and distances are clamped to
// 63999 mm instead of wrapping into small or error-code values. 0 Hz has no scale
// at all: the previous one is kept.
void PhaseToDistance::setModulationFrequency(unsigned int modulationFrequency) {
    if (modulationFrequency == 0) {
        KOVA_LOGE("Phase to distance: modulation frequency 0 Hz is invalid; keeping the previous distance scale.");
        return;
    }
    scale = tpx::tof::kSpeedOfLightMmPerS / (static_cast<float>(modulationFrequency) * tpx::tof::kFourPi);
    if (tpx::tof::kTwoPi * scale > static_cast<float>(tpx::tof::kMaxValidDistanceMm)) {
        KOVA_LOGW("Phase to distance: modulation frequency %u Hz gives a range beyond %u mm; distances are clamped.",
                  modulationFrequency, static_cast<unsigned>(tpx::tof::kMaxValidDistanceMm));
    }
}

int PhaseToDistance::action() {
    auto in = phase.value();
    if (!allPresent(in)) return kova::status::kInvalid;
    auto out = Image<unsigned short>::create(in->width, in->height);
    kernels::phaseToDistance(phaseWords(*in), scale, out->data, out->pixelCount());
    output = std::move(out);
    return 0;
}
