/*
 * Per-pixel Kalman smoothing of distance images, with amplitude as the second input. The estimate
 * and variance images persist between action() calls. They are seeded from the first enabled
 * frame, or from the first frame after a size change, and are then updated through
 * kova::kernels::kalmanUpdate.
 */
#include "filters/KalmanFilter.h"

#include <cstdint>
#include <cstring>

#include "framework/Status.h"
#include "kernels/PixelKernels.h"
#include "stages/ErrorMasks.h"
#include "stages/MultiInput.h"

KalmanFilter::KalmanFilter() : Stage<Image<unsigned short>>("Kalman Filter") {
    registerInput(&distance);
    registerInput(&amplitude);
}

KalmanFilter::~KalmanFilter() = default;

void KalmanFilter::setEnabled(bool on) {
    enabled = on;
    if (!on) reset();
}

void KalmanFilter::reset() {
    estimate.reset();
    variance.reset();
    initialized = false;
}

int KalmanFilter::action() {
    auto z = distance.value();
    auto amp = amplitude.value();
    if (!allPresent(z, amp)) return missingInput(*this);
    if (!enabled) {
        output = std::move(z);
        return 0;
    }
    if (!guard.accept(*this, sameSize(*z, *amp))) return kova::status::kSizeMismatch;
    // Seeding frame: estimate copies the measurement, variance starts at 0 and the frame passes
    // through unfiltered.
    if (!initialized || !estimate || !sameSize(*estimate, *z)) {
        estimate = Image<unsigned short>::create(z->width, z->height);
        variance = Image<unsigned short>::create(z->width, z->height);
        std::memcpy(estimate->data, z->data, z->byteSize());
        std::memset(variance->data, 0, variance->byteSize());
        initialized = true;
        output = std::move(z);
        return 0;
    }
    auto out = Image<unsigned short>::create(z->width, z->height);
    // Widened before squaring, because 300 squared is 90000, which does not fit 16 bits. Even
    // 65535 squared fits in 32 bits.
    const uint32_t t = uncertaintyThreshold;
    kova::kernels::kalmanUpdate(z->data, amp->data, estimate->data, variance->data, out->data, out->pixelCount(),
                                processNoise, t * t);
    output = std::move(out);
    return 0;
}
