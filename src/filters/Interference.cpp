/*
 * Per-pixel interference and amplitude stages of the image pipeline. Each action() reads its
 * inputs and returns missingInput when one is absent. Stages with more than one image input check
 * sizes through their SizeGuard before the pixel work goes to kova::kernels. InterferenceMask and
 * InterferenceDetection take a DSNU offset image from the calibration registry when constructed.
 * Latch and InterferenceDetection keep their last output across calls and rebuild that history
 * when the frame size changes.
 */
#include "filters/Interference.h"

#include <cstdint>

#include "calibration/CalibrationData.h"
#include "framework/Status.h"
#include "kernels/PixelKernels.h"
#include "stages/ErrorMasks.h"
#include "stages/MultiInput.h"

namespace kernels = kova::kernels;

namespace {

// Runs only from the constructors. Calibration that arrives later reaches a stage only if its
// offsetImage is assigned.
std::shared_ptr<Image<unsigned short>> dsnuOffsetImage() {
    DsnuOffsetData data;
    // No calibration leaves the image empty; the result code adds nothing to that.
    CalibrationDataRegistry::provider<DsnuOffsetData>().getCalibrationData(0, data);
    return data.offsetImage;
}

// Reads every input even after finding a null, so images holds all current values. The result is
// true only when none of the N values is null.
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
    // The disabled path compares only d[0]'s size. The other three DCS images are not size-checked
    // here.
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
    // On a size mismatch the call returns before output is assigned, so downstream keeps the
    // previous frame's mask.
    if (!guard.accept(*this, allSameSize(*d[0], *d[1], *d[2], *d[3]))) return kova::status::kSizeMismatch;
    // Only pixel counts are compared, so a 320x240 offset image is accepted for a 240x320 frame.
    if (!offsetImage || offsetImage->pixelCount() != n) {
        // Kept for later frames, so the substitute is made once per size change.
        offsetImage = Image<unsigned short>::create(w, h);
        for (size_t i = 0; i < n; ++i) offsetImage->data[i] = kernels::kSubstituteDarkLevel;
    }
    // The kernel sees raw pointers and n alone. The size checks above are what keep all six
    // buffers n pixels long.
    kernels::interferenceMask(d[0]->data, d[1]->data, d[2]->data, d[3]->data, offsetImage->data, threshold, out->data,
                              n);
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
    if (!allPresent(in, m)) return missingInput(*this);
    // setEnabled(false) empties lastOutput, but the next disabled frame fills it again with that
    // frame's input.
    if (!enabled) {
        lastOutput = in;
        this->output = std::move(in);
        return 0;
    }
    if (!guard.accept(*this, sameSize(*in, *m))) return kova::status::kSizeMismatch;
    // With no history of this size there is nothing to latch against. The frame passes unchanged
    // and becomes the history.
    if (!lastOutput || !sameSize(*lastOutput, *in)) {
        lastOutput = in;
        this->output = std::move(in);
        return 0;
    }
    auto out = Image<T>::create(in->width, in->height);
    kernels::latch(in->data, m->data, lastOutput->data, out->data, out->pixelCount());
    // The history is the latched output, not the raw input. A pixel flagged for frames in a row
    // therefore keeps the value from before its first flag.
    lastOutput = out;
    this->output = std::move(out);
    return 0;
}

// Definitions for the two pixel types that the header declares extern.
template class Latch<unsigned short>;
template class Latch<short>;

MinAmplitudeMask::MinAmplitudeMask(unsigned short minimum)
    : Stage<Image<unsigned short>>("Min Amplitude Mask"), minAmplitude(minimum) {
    registerInput(&amplitude);
}

MinAmplitudeMask::~MinAmplitudeMask() = default;

// With only one input there is no size check. The mask is sized like the amplitude image.
int MinAmplitudeMask::action() {
    auto amp = amplitude.value();
    if (!allPresent(amp)) return missingInput(*this);
    auto out = Image<unsigned short>::create(amp->width, amp->height);
    kernels::lowAmplitudeMask(amp->data, minAmplitude, out->data, out->pixelCount());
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
    // haveDcs stands for the four DCS inputs, so one missing DCS image counts as a missing input.
    if (!allPresent(haveDcs, v)) return missingInput(*this);
    // Switched off, the values pass with no size check, and lastOutput is left as it was.
    if (threshold == 0) {
        output = std::move(v);
        return 0;
    }
    if (!guard.accept(*this, allSameSize(*v, *d[0], *d[1], *d[2], *d[3]))) return kova::status::kSizeMismatch;
    const size_t n = v->pixelCount();
    // Zero-filled history on the first enabled frame or after a size change is why latched pixels
    // read 0 before they had a good frame.
    if (!lastOutput || !sameSize(*lastOutput, *v)) {
        lastOutput = Image<unsigned short>::create(v->width, v->height);
        for (size_t i = 0; i < n; ++i) lastOutput->data[i] = 0;
    }
    // An offset image of another size would be read out of bounds; it counts as none.
    const unsigned short* offset = offsetImage && offsetImage->pixelCount() == n ? offsetImage->data : nullptr;
    auto out = Image<unsigned short>::create(v->width, v->height);
    // Unlike InterferenceMask, no substitute dark level is built here: offset may be null, and the
    // kernel receives that null.
    kernels::interferenceDetect(d[0]->data, d[1]->data, d[2]->data, d[3]->data, offset, threshold, latching, v->data,
                                lastOutput->data, out->data, n);
    output = std::move(out);
    return 0;
}

MinAmplitude::MinAmplitude(unsigned short minimum)
    : Stage<Image<unsigned short>>("MinAmplitude"), minAmplitude(minimum) {
    registerInput(&amplitude);
    registerInput(&values);
}

MinAmplitude::~MinAmplitude() = default;

int MinAmplitude::action() {
    auto amp = amplitude.value();
    auto v = values.value();
    if (!allPresent(amp, v)) return missingInput(*this);
    // The amplitude and value images must match in size; the output takes the value image's size.
    if (!guard.accept(*this, sameSize(*amp, *v))) return kova::status::kSizeMismatch;
    auto out = Image<unsigned short>::create(v->width, v->height);
    kernels::lowAmplitudeValues(amp->data, v->data, minAmplitude, out->data, out->pixelCount());
    output = std::move(out);
    return 0;
}
