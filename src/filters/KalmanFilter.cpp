#include "filters/KalmanFilter.h"

#include <cstdint>
#include <cstring>

#include "framework/Simd.h"
#include "stages/ErrorMasks.h"

namespace {

// Branch-free and without integer division, so that it vectorises; every step gives
// the integer result of the filter's definition:
// - 22500 / (amp + 3) as a float quotient truncated: never rounds up to the next
//   integer for any 16-bit amplitude (all are checked in the tests);
// - the gain K = floor(256 P' / S): a float quotient is within one of it (relative
//   error below 2^-22 on a value of at most 256), and the remainder 256 P' - q S
//   decides: it lies in [-S, 2S) with S <= 2^30, so it is exact in 32-bit wrapping
//   arithmetic read as signed;
// - ((256 - K) P') >> 8 split at bit 8 of P', so no product needs more than 32 bits.
KOVA_SIMD_CLONES void update(const unsigned short* __restrict z, const unsigned short* __restrict amp,
                             unsigned short* __restrict est, unsigned short* __restrict var,
                             unsigned short* __restrict out, size_t n, uint32_t processNoise, uint32_t limit) {
    for (size_t i = 0; i < n; ++i) {
        const uint32_t x = est[i];
        const auto sigma = static_cast<uint32_t>(
            static_cast<int32_t>(22500.0f / static_cast<float>(static_cast<int32_t>(amp[i]) + 3)));
        const uint32_t r = sigma * sigma;
        const int32_t d = static_cast<int16_t>(static_cast<uint16_t>(z[i] - x));
        const uint32_t pPred = processNoise + var[i];
        const auto dd = static_cast<uint32_t>(d * d);
        // A jump larger than the prediction explains inflates the prediction to match.
        const bool jump = (dd > r) & (dd - r > pPred);
        const uint32_t pNew = jump ? dd - r : pPred;
        const uint32_t s = jump ? dd : pPred + r;
        // S is 0 only with P' = 0: dividing by 1 instead gives the gain 0.
        const uint32_t den = s | static_cast<uint32_t>(s == 0);
        const float quotient =
            static_cast<float>(static_cast<int32_t>(pNew)) * 256.0f / static_cast<float>(static_cast<int32_t>(den));
        const auto q = static_cast<uint32_t>(static_cast<int32_t>(quotient));
        const auto rem = static_cast<int32_t>((pNew << 8) - q * den);
        const uint32_t k =
            q - static_cast<uint32_t>(rem < 0) + static_cast<uint32_t>(rem >= static_cast<int32_t>(den));
        const int32_t step = (static_cast<int32_t>(k) * d) >> 8;
        const auto xNew = static_cast<unsigned short>(static_cast<int32_t>(x) + step);
        const uint32_t w = 256u - k;
        const uint32_t pUpd = w * (pNew >> 8) + ((w * (pNew & 255u)) >> 8);
        est[i] = xNew;
        var[i] = static_cast<unsigned short>(pUpd < 65535u ? pUpd : 65535u);
        out[i] = pUpd >= limit ? PIXEL_ERROR_LOW_AMPLITUDE : xNew;
    }
}

}  // namespace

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
    if (!z || !amp) return missingInput(*this);
    if (!enabled) {
        output = std::move(z);
        return 0;
    }
    if (!guard.accept(*this, sameSize(*z, *amp))) return -1;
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
    const uint32_t t = uncertaintyThreshold;
    update(z->data, amp->data, estimate->data, variance->data, out->data, out->pixelCount(), processNoise, t * t);
    output = std::move(out);
    return 0;
}
