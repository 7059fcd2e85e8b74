#include "filters/Interference.h"

#include <cstdint>

#include "calibration/CalibrationData.h"
#include "framework/Simd.h"
#include "stages/ErrorMasks.h"

namespace {

using Pixels = const unsigned short* __restrict;

constexpr unsigned short SUBSTITUTE_DARK_LEVEL = 2048;

std::shared_ptr<Image<unsigned short>> dsnuOffsetImage() {
    DsnuOffsetData data;
    // No calibration leaves the image empty; the result code adds nothing to that.
    CalibrationDataRegistry::provider<DsnuOffsetData>().getCalibrationData(0, data);
    return data.offsetImage;
}

// Both sums strictly inside (reference - threshold, reference + threshold), all in
// 16-bit wrapping arithmetic: a reference below the threshold wraps the lower bound
// and flags the pixel.
inline bool clean(unsigned short ref, unsigned short threshold, unsigned short d0, unsigned short d1,
                  unsigned short d2, unsigned short d3) {
    const unsigned short lo = static_cast<unsigned short>(ref - threshold);
    const unsigned short hi = static_cast<unsigned short>(ref + threshold);
    const unsigned short s02 = static_cast<unsigned short>(d0 + d2);
    const unsigned short s13 = static_cast<unsigned short>(d1 + d3);
    return (lo < s02) & (s02 < hi) & (lo < s13) & (s13 < hi);
}

inline unsigned short reference(unsigned short offset) { return static_cast<unsigned short>((offset & 0x7FFF) * 2); }

KOVA_SIMD_CLONES void interferenceMask(Pixels d0, Pixels d1, Pixels d2, Pixels d3, Pixels offset, unsigned short threshold,
                      unsigned short* __restrict out, size_t n) {
    for (size_t i = 0; i < n; ++i)
        out[i] = clean(reference(offset[i]), threshold, d0[i], d1[i], d2[i], d3[i]) ? 0 : PIXEL_ERROR_INTERFERENCE;
}

// offset may be null: the reference is then 4096 everywhere.
KOVA_SIMD_CLONES void interferenceDetect(Pixels d0, Pixels d1, Pixels d2, Pixels d3, const unsigned short* offset,
                        unsigned short threshold, bool latching, Pixels values, unsigned short* __restrict last,
                        unsigned short* __restrict out, size_t n) {
    const unsigned short flagged = PIXEL_ERROR_INTERFERENCE;
    const unsigned short keep = latching ? 0xFFFF : 0;  // a mask keeps the loop free of branches
    if (offset) {
        const unsigned short* __restrict off = offset;
        for (size_t i = 0; i < n; ++i) {
            const bool good = clean(reference(off[i]), threshold, d0[i], d1[i], d2[i], d3[i]);
            const unsigned short held = last[i];
            const unsigned short v = values[i];
            last[i] = good ? v : held;
            const unsigned short bad = static_cast<unsigned short>((held & keep) | (flagged & ~keep));
            out[i] = good ? v : bad;
        }
    } else {
        const unsigned short ref = reference(SUBSTITUTE_DARK_LEVEL);
        for (size_t i = 0; i < n; ++i) {
            const bool good = clean(ref, threshold, d0[i], d1[i], d2[i], d3[i]);
            const unsigned short held = last[i];
            const unsigned short v = values[i];
            last[i] = good ? v : held;
            const unsigned short bad = static_cast<unsigned short>((held & keep) | (flagged & ~keep));
            out[i] = good ? v : bad;
        }
    }
}

template <typename T>
KOVA_SIMD_CLONES void latchValues(const T* __restrict in, Pixels mask, const T* __restrict last, T* __restrict out, size_t n) {
    for (size_t i = 0; i < n; ++i) {
        const T held = last[i];
        const T now = in[i];
        out[i] = mask[i] != 0 ? held : now;
    }
}

KOVA_SIMD_CLONES void lowAmplitudeMask(Pixels amp, unsigned short minimum, unsigned short* __restrict out, size_t n) {
    for (size_t i = 0; i < n; ++i) out[i] = amp[i] < minimum ? PIXEL_ERROR_LOW_AMPLITUDE : 0;
}

KOVA_SIMD_CLONES void lowAmplitudeValues(Pixels amp, Pixels values, unsigned short minimum, unsigned short* __restrict out, size_t n) {
    for (size_t i = 0; i < n; ++i) {
        const unsigned short v = values[i];
        out[i] = amp[i] < minimum ? PIXEL_ERROR_LOW_AMPLITUDE : v;
    }
}

template <size_t N>
bool takeAll(std::array<Input<Image<unsigned short>>, N>& inputs,
             std::array<std::shared_ptr<Image<unsigned short>>, N>& images) {
    bool all = true;
    for (size_t k = 0; k < N; ++k) {
        images[k] = inputs[k].value();
        all = all && images[k] != nullptr;
    }
    return all;
}

}  // namespace

InterferenceMask::InterferenceMask() : Stage<Image<unsigned short>>("Interference Mask") {
    for (auto& in : dcs) registerInput(&in);
    offsetImage = dsnuOffsetImage();
}

InterferenceMask::~InterferenceMask() = default;

int InterferenceMask::action() {
    std::array<std::shared_ptr<Image<unsigned short>>, 4> d;
    if (!takeAll(dcs, d)) return missingInput(*this);
    const size_t w = d[0]->width;
    const size_t h = d[0]->height;
    if (!enabled) {
        if (!zeroMask || zeroMask->width != w || zeroMask->height != h) {
            auto zero = Image<unsigned short>::create(w, h);
            for (size_t i = 0; i < zero->pixelCount(); ++i) zero->data[i] = 0;
            zeroMask = std::move(zero);
        }
        output = zeroMask;
        return 0;
    }
    auto out = Image<unsigned short>::create(w, h);
    const size_t n = out->pixelCount();
    if (!guard.accept(*this, allSameSize(*d[0], *d[1], *d[2], *d[3]))) return -1;
    if (!offsetImage || offsetImage->pixelCount() != n) {
        // Kept for later frames, so the substitute is made once per size change.
        offsetImage = Image<unsigned short>::create(w, h);
        for (size_t i = 0; i < n; ++i) offsetImage->data[i] = SUBSTITUTE_DARK_LEVEL;
    }
    interferenceMask(d[0]->data, d[1]->data, d[2]->data, d[3]->data, offsetImage->data, threshold, out->data, n);
    output = std::move(out);
    return 0;
}

template <typename T>
Latch<T>::Latch(bool on) : Stage<Image<T>>("Latch") {
    this->registerInput(&values);
    this->registerInput(&mask);
    setEnabled(on);
}

template <typename T>
Latch<T>::~Latch() = default;

template <typename T>
void Latch<T>::setEnabled(bool on) {
    enabled = on;
    if (!on) lastOutput.reset();
}

template <typename T>
int Latch<T>::action() {
    auto in = values.value();
    auto m = mask.value();
    if (!in || !m) return missingInput(*this);
    if (!enabled) {
        lastOutput = in;
        this->output = std::move(in);
        return 0;
    }
    if (!guard.accept(*this, sameSize(*in, *m))) return -1;
    if (!lastOutput || !sameSize(*lastOutput, *in)) {
        lastOutput = in;
        this->output = std::move(in);
        return 0;
    }
    auto out = Image<T>::create(in->width, in->height);
    latchValues<T>(in->data, m->data, lastOutput->data, out->data, out->pixelCount());
    lastOutput = out;
    this->output = std::move(out);
    return 0;
}

template class Latch<unsigned short>;
template class Latch<short>;

MinAmplitudeMask::MinAmplitudeMask(unsigned short minimum)
    : Stage<Image<unsigned short>>("Min Amplitude Mask"), minAmplitude(minimum) {
    registerInput(&amplitude);
}

MinAmplitudeMask::~MinAmplitudeMask() = default;

int MinAmplitudeMask::action() {
    auto amp = amplitude.value();
    if (!amp) return missingInput(*this);
    auto out = Image<unsigned short>::create(amp->width, amp->height);
    lowAmplitudeMask(amp->data, minAmplitude, out->data, out->pixelCount());
    output = std::move(out);
    return 0;
}

InterferenceDetection::InterferenceDetection() : Stage<Image<unsigned short>>("Interf. Detection") {
    for (auto& in : dcs) registerInput(&in);
    registerInput(&values);
    offsetImage = dsnuOffsetImage();
}

InterferenceDetection::~InterferenceDetection() = default;

int InterferenceDetection::action() {
    std::array<std::shared_ptr<Image<unsigned short>>, 4> d;
    const bool haveDcs = takeAll(dcs, d);
    auto v = values.value();
    if (!haveDcs || !v) return missingInput(*this);
    if (threshold == 0) {
        output = std::move(v);
        return 0;
    }
    if (!guard.accept(*this, allSameSize(*v, *d[0], *d[1], *d[2], *d[3]))) return -1;
    const size_t n = v->pixelCount();
    if (!lastOutput || !sameSize(*lastOutput, *v)) {
        lastOutput = Image<unsigned short>::create(v->width, v->height);
        for (size_t i = 0; i < n; ++i) lastOutput->data[i] = 0;
    }
    // An offset image of another size would be read out of bounds; it counts as none.
    const unsigned short* offset = offsetImage && offsetImage->pixelCount() == n ? offsetImage->data : nullptr;
    auto out = Image<unsigned short>::create(v->width, v->height);
    interferenceDetect(d[0]->data, d[1]->data, d[2]->data, d[3]->data, offset, threshold, latching, v->data,
                       lastOutput->data, out->data, n);
    output = std::move(out);
    return 0;
}

MinAmplitude::MinAmplitude(unsigned short minimum) : Stage<Image<unsigned short>>("MinAmplitude"), minAmplitude(minimum) {
    registerInput(&amplitude);
    registerInput(&values);
}

MinAmplitude::~MinAmplitude() = default;

int MinAmplitude::action() {
    auto amp = amplitude.value();
    auto v = values.value();
    if (!amp || !v) return missingInput(*this);
    if (!guard.accept(*this, sameSize(*amp, *v))) return -1;
    auto out = Image<unsigned short>::create(v->width, v->height);
    lowAmplitudeValues(amp->data, v->data, minAmplitude, out->data, out->pixelCount());
    output = std::move(out);
    return 0;
}
