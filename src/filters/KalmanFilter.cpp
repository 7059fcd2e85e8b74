#include "filters/KalmanFilter.h"

#include <cstdint>
#include <cstring>

#include "stages/ErrorMasks.h"

namespace {

struct Params {
    uint32_t processNoise;
    uint32_t limit;  // squared uncertainty threshold
};

void update(const unsigned short* __restrict z, const unsigned short* __restrict amp, unsigned short* __restrict est,
            unsigned short* __restrict var, unsigned short* __restrict out, size_t n, Params p) {
    for (size_t i = 0; i < n; ++i) {
        const uint32_t x = est[i];
        const uint32_t sigma = 22500u / (uint32_t{amp[i]} + 3u);
        const uint32_t r = sigma * sigma;
        const int32_t d = static_cast<int16_t>(static_cast<uint16_t>(z[i] - x));
        const uint32_t pPred = p.processNoise + var[i];
        const uint32_t dd = static_cast<uint32_t>(d * d);
        uint32_t pNew = pPred;
        uint32_t s = pPred + r;
        if (dd > r && dd - r > pPred) {
            pNew = dd - r;
            s = dd;
        }
        // pNew reaches 2^30 on large jumps: both products need more than 32 bits.
        const uint32_t k = s == 0 ? 0 : static_cast<uint32_t>((uint64_t{pNew} << 8) / s);
        const int32_t step = (static_cast<int32_t>(k) * d) >> 8;
        const unsigned short xNew = static_cast<unsigned short>(static_cast<int32_t>(x) + step);
        const uint64_t pUpd = (uint64_t{256u - k} * pNew) >> 8;
        est[i] = xNew;
        var[i] = static_cast<unsigned short>(pUpd < 65535u ? pUpd : 65535u);
        out[i] = pUpd >= p.limit ? PIXEL_ERROR_LOW_AMPLITUDE : xNew;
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
    update(z->data, amp->data, estimate->data, variance->data, out->data, out->pixelCount(), {processNoise, t * t});
    output = std::move(out);
    return 0;
}
