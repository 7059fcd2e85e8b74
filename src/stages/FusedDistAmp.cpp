/*
 * Computes phase, distance and amplitude for one frame from four DCS images in a single pass. The
 * referenced compensation stages and PhaseToDistance only supply parameters: action copies their
 * offsets, temperature correction and scale into a Job. process then runs the pixels in blocks of
 * kStep through the front kernel, the LUT correction and the back kernel. The phase image is the
 * main output, while distance and amplitude leave through two secondary outputs whose listeners
 * are notified after all three are set.
 */
#include "stages/FusedDistAmp.h"

#include <algorithm>

#include "framework/Status.h"
#include "kernels/PixelKernels.h"

namespace kernels = kova::kernels;

namespace {
// Pixels per step: the four scratch rows and a step's inputs and outputs fit in the
// first-level cache together.
constexpr size_t kStep = 1024;
}  // namespace

// Frame-wide pointers and constants shared by every call to process; each pointer is to the image
// start, and process adds its own range offset.
struct FusedDistAmp::Job {
    const unsigned short* dcs[4];
    const unsigned short* offsets;
    unsigned short* phase;
    unsigned short* distance;
    unsigned short* amplitude;
    float scale;
    unsigned short correction;
    unsigned short minAmplitude;
    bool masked;
};

FusedDistAmp::FusedDistAmp(PhaseErrorLUTCompensation& l, PhaseOffsetCompensation& o, LinearTempCompensation& t,
                           PhaseToDistance& d)
    : Stage<PhaseImage>("Fused Dist./Amp."), lut(l), offset(o), temperatureCompensation(t), toDistance(d) {
    for (auto& in : dcs) registerInput(&in);
    registerInput(&temperature);
    // The temperature input is persistent from construction; the DCS inputs become persistent only
    // in rolling mode.
    temperature.persistent = true;
    distance.owner = this;
    amplitude.owner = this;
}

FusedDistAmp::~FusedDistAmp() = default;

void FusedDistAmp::setRollingMode(bool on) {
    for (auto& in : dcs) {
        in.persistent = on;
        if (!on) in.clear();
    }
}

void FusedDistAmp::clearInputs() {
    for (auto& in : dcs) in.clear();
}

void FusedDistAmp::process(const Job& job, size_t begin, size_t end) const {
    // Each call has its own scratch rows, so calls on disjoint ranges share no buffer.
    unsigned short amp[kStep], raw[kStep], corrected[kStep], saturation[kStep];
    for (size_t i = begin; i < end; i += kStep) {
        // The last block is shorter: a range of 2500 pixels runs as blocks of 1024, 1024 and 452.
        const size_t n = std::min(kStep, end - i);
        kernels::distAmpFront(job.dcs[0] + i, job.dcs[1] + i, job.dcs[2] + i, job.dcs[3] + i, amp, raw, saturation, n);
        // When the LUT reports no correction, the uncorrected phase goes on to the back kernel.
        const unsigned short* phase = lut.correct(raw, corrected, n) ? corrected : raw;
        const kernels::DistAmpBack back{phase,
                                        job.offsets ? job.offsets + i : nullptr,
                                        amp,
                                        job.masked ? saturation : nullptr,
                                        job.phase + i,
                                        job.distance + i,
                                        job.amplitude + i,
                                        job.scale,
                                        job.correction,
                                        job.minAmplitude};
        kernels::distAmpBack(back, n);
    }
}

int FusedDistAmp::action() {
    std::array<std::shared_ptr<U16Image>, 4> d;
    for (size_t k = 0; k < 4; ++k) d[k] = dcs[k].value();
    auto t = temperature.value();
    // Inputs are read before the enabled check; a disabled stage returns 1 and produces no
    // outputs.
    if (!enabled) return 1;
    if (!allPresent(d) || !allPresent(t)) return missingInput(*this);
    if (!guard.accept(*this, allSameSize(*d[0], *d[1], *d[2], *d[3]))) return kova::status::kSizeMismatch;
    const size_t w = d[0]->width;
    const size_t h = d[0]->height;
    auto phase = PhaseImage::create(w, h);
    auto dist = U16Image::create(w, h);
    auto amp = U16Image::create(w, h);
    const Job job{{d[0]->data, d[1]->data, d[2]->data, d[3]->data},
                  offset.offsetsFor(w, h),
                  phaseWords(*phase),
                  dist->data,
                  amp->data,
                  toDistance.getScale(),
                  temperatureCompensation.correctionAt(*t),
                  minAmplitude,
                  masked};
    const size_t n = phase->pixelCount();
    // The splitter may divide the n pixels into ranges; without one, the whole image is processed
    // as a single range.
    if (splitter) {
        splitter(n, [&](size_t begin, size_t end) { process(job, begin, end); });
    } else {
        process(job, 0, n);
    }
    // All three outputs are set before the notifications, so the listeners of amplitude and
    // distance find the new images.
    amplitude.output = std::move(amp);
    distance.output = std::move(dist);
    output = std::move(phase);
    amplitude.notifyListeners();
    distance.notifyListeners();
    return 0;
}
