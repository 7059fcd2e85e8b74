/*
 * Recursive per-pixel smoothing stage: history is seeded from a frame, then blended with each new
 * frame by kova::kernels::temporalBlend using Q12 weights.
 */
#include "filters/TemporalFilter.h"

#include <cstdint>

#include "kernels/PixelKernels.h"
#include "stages/MultiInput.h"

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
    if (!allPresent(in)) return missingInput(*this);
    // The first enabled frame, or the first after a size change, seeds the history and passes
    // through unblended.
    if (!enabled || !previous || !sameSize(*previous, *in)) {
        if (enabled) previous = in;
        output = std::move(in);
        return 0;
    }
    // Q12 weights that sum to 4096: alpha 0.25 gives a = 1024, b = 3072, and alpha 1.0 gives a =
    // 4096, b = 0.
    const uint32_t a = static_cast<uint32_t>(alpha * 4096.0f);
    const uint32_t b = 4096 - a;
    auto out = Image<unsigned short>::create(in->width, in->height);
    kova::kernels::temporalBlend(in->data, previous->data, out->data, out->pixelCount(), a, b, threshold);
    // The history is the blended result, not the raw input.
    previous = out;
    output = std::move(out);
    return 0;
}
