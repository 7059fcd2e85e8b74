#include "filters/TemporalFilter.h"

#include <cstdint>

#include "stages/MultiInput.h"

namespace {

void blend(const unsigned short* __restrict in, const unsigned short* __restrict prev, unsigned short* __restrict out,
           size_t n, uint32_t a, uint32_t b, unsigned short threshold) {
    for (size_t i = 0; i < n; ++i) {
        const int32_t x = in[i];
        const int32_t y = prev[i];
        const int32_t d = x - y;
        const int32_t dist = d < 0 ? -d : d;
        const uint32_t mixed = (a * static_cast<uint32_t>(x) + b * static_cast<uint32_t>(y)) >> 12;
        out[i] = dist < threshold ? static_cast<unsigned short>(mixed) : static_cast<unsigned short>(x);
    }
}

}  // namespace

TemporalFilter::TemporalFilter() : Stage<Image<unsigned short>>("Temporal Filter") { registerInput(&input); }

TemporalFilter::~TemporalFilter() = default;

void TemporalFilter::setAlpha(float a) {
    // Written so that NaN also ends up in range.
    alpha = a > 0.0f ? (a < 1.0f ? a : 1.0f) : 0.0f;
}

void TemporalFilter::setEnabled(bool on) {
    enabled = on;
    if (!on) previous.reset();
}

int TemporalFilter::action() {
    auto in = input.value();
    if (!in) return missingInput(*this);
    if (!enabled || !previous || !sameSize(*previous, *in)) {
        if (enabled) previous = in;
        output = std::move(in);
        return 0;
    }
    const uint32_t a = static_cast<uint32_t>(alpha * 4096.0f);
    const uint32_t b = 4096 - a;
    auto out = Image<unsigned short>::create(in->width, in->height);
    blend(in->data, previous->data, out->data, out->pixelCount(), a, b, threshold);
    previous = out;
    output = std::move(out);
    return 0;
}
