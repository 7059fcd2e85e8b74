/*
 * Three phase-correction stages, each exposing its per-frame step (correct, offsetsFor,
 * correctionAt) so another stage can apply the same correction without the graph. Each loads its
 * calibration by modulation frequency in setModulationFrequency, which the constructor calls and
 * which must be called again when the frequency changes. Phases are 16-bit counts, and every
 * subtraction wraps modulo 65536. When a stage is off or has nothing to apply, its action forwards
 * the input image itself instead of a copy.
 */
#include "stages/PhaseCompensation.h"

#include <cmath>
#include <cstdint>

#include "framework/Status.h"
#include "framework/platform/logging.h"
#include "kernels/PixelKernels.h"
#include "stages/MultiInput.h"
#include "stages/TofConstants.h"

namespace kernels = kova::kernels;

PhaseErrorLUTCompensation::PhaseErrorLUTCompensation(unsigned int modulationFrequency)
    : Stage<PhaseImage>("Phase Error LUT") {
    registerInput(&phase);
    enabled = true;
    setModulationFrequency(modulationFrequency);
}

void PhaseErrorLUTCompensation::setModulationFrequency(unsigned int modulationFrequency) {
    PhaseErrorLUTData data;
    CalibrationDataRegistry::provider<PhaseErrorLUTData>().getCalibrationData(modulationFrequency, data);
    // An entry count of 0 leaves nothing to index, so it counts as no table.
    if (!data.lut || data.size == 0) {
        lut.reset();
        lutSize = 0;
        corrected.reset();
        topByteCorrection.reset();
        KOVA_LOGW("No phase error LUT available for modulation frequency %u Hz.", modulationFrequency);
        return;
    }
    lut = std::move(data.lut);
    lutSize = data.size;
    // The table index depends only on the phase, so the whole correction is a
    // function of 65536 values: build it once instead of indexing per pixel.
    auto map = std::make_unique<unsigned short[]>(65536);
    // The entry index is the phase's position in equal steps over one turn; with 256 entries,
    // phase 0x1234 uses entry 0x12 and becomes 0x1234 minus that entry, wrapping.
    for (uint32_t p = 0; p < 65536; ++p) {
        uint64_t index = (static_cast<uint64_t>(p) * lutSize) >> 16;
        if (index >= lutSize) index = lutSize - 1;
        map[p] = static_cast<unsigned short>(p - lut[index]);
    }
    // p - map[p] is the entry subtracted at p. When it equals the one at p with its low byte
    // cleared for every p, one value per top byte is enough; this holds for 256 entries, where the
    // index is p >> 8.
    bool byTopByte = true;
    for (uint32_t p = 0; p < 65536 && byTopByte; ++p) {
        const uint32_t base = p & 0xFF00u;
        byTopByte = static_cast<unsigned short>(p - map[p]) == static_cast<unsigned short>(base - map[base]);
    }
    topByteCorrection.reset();
    if (byTopByte) {
        auto table = std::make_unique<unsigned short[]>(256);
        for (uint32_t j = 0; j < 256; ++j) table[j] = static_cast<unsigned short>((j << 8) - map[j << 8]);
        topByteCorrection = std::move(table);
    }
    // Moved only after the top-byte table has been built from it.
    corrected = std::move(map);
}

bool PhaseErrorLUTCompensation::correct(const unsigned short* in, unsigned short* out, size_t n) const {
    if (!enabled || !corrected) return false;
    // The 256-value path is tried first; when it is absent or its kernel returns false, the full
    // map is used, and it gives the same result by the check in setModulationFrequency.
    if (!topByteCorrection || !kernels::correctByTopByte(in, topByteCorrection.get(), out, n))
        kernels::mapPhase(in, corrected.get(), out, n);
    return true;
}

int PhaseErrorLUTCompensation::action() {
    auto in = phase.value();
    if (!allPresent(in)) return kova::status::kInvalid;
    if (!enabled || !corrected) {
        output = std::move(in);
        return 0;
    }
    auto out = PhaseImage::create(in->width, in->height);
    correct(phaseWords(static_cast<const PhaseImage&>(*in)), phaseWords(*out), out->pixelCount());
    output = std::move(out);
    return 0;
}

PhaseOffsetCompensation::PhaseOffsetCompensation(unsigned int modulationFrequency)
    : Stage<PhaseImage>("Phase Offset Comp.") {
    registerInput(&phase);
    enabled = true;
    setModulationFrequency(modulationFrequency);
}

void PhaseOffsetCompensation::setModulationFrequency(unsigned int modulationFrequency) {
    PhaseOffsetData data;
    CalibrationDataRegistry::provider<PhaseOffsetData>().getCalibrationData(modulationFrequency, data);
    offsetImage = std::move(data.offsetImage);
    // A new offset image gets its own size-mismatch warning.
    mismatchWarned = false;
    if (!offsetImage && enabled) {
        KOVA_LOGW(
            "No phase offset image available for modulation frequency %u Hz. "
            "Phase offset compensation will be set to 0.",
            modulationFrequency);
    }
}

const unsigned short* PhaseOffsetCompensation::offsetsFor(size_t width, size_t height) {
    if (!enabled) return nullptr;
    // The zero image is kept, with the size of the first frame that asks, so later frames of that
    // size use it without another warning.
    if (!offsetImage) {
        auto zero = PhaseImage::create(width, height);
        for (size_t i = 0; i < zero->pixelCount(); ++i) zero->data[i].value = 0;
        offsetImage = std::move(zero);
        KOVA_LOGW("Phase offset compensation enabled but no offset image available. Using zero offset.");
    }
    // An offset image made for another sensor size does not belong to these pixels;
    // applying it would read past its end or shift the wrong pixels.
    if (offsetImage->width != width || offsetImage->height != height) {
        if (!mismatchWarned) {
            KOVA_LOGW(
                "Phase offset image is %zux%zu but the phase image is %zux%zu. "
                "Phase offset compensation skipped.",
                offsetImage->width, offsetImage->height, width, height);
            mismatchWarned = true;
        }
        return nullptr;
    }
    return phaseWords(static_cast<const PhaseImage&>(*offsetImage));
}

int PhaseOffsetCompensation::action() {
    auto in = phase.value();
    if (!allPresent(in)) return kova::status::kInvalid;
    const unsigned short* offsets = offsetsFor(in->width, in->height);
    if (!offsets) {
        output = std::move(in);
        return 0;
    }
    auto out = PhaseImage::create(in->width, in->height);
    kernels::subtractPhase(phaseWords(static_cast<const PhaseImage&>(*in)), offsets, phaseWords(*out),
                           out->pixelCount());
    output = std::move(out);
    return 0;
}

LinearTempCompensation::LinearTempCompensation(unsigned int modulationFrequency)
    : Stage<PhaseImage>("Linear Temp. Comp.") {
    registerInput(&phase);
    registerInput(&temperature);
    // The latest temperature serves every frame until a new one arrives.
    temperature.persistent = true;
    enabled = true;
    setModulationFrequency(modulationFrequency);
}

void LinearTempCompensation::setModulationFrequency(unsigned int modulationFrequency) {
    PhaseOffsetData data;
    CalibrationDataRegistry::provider<PhaseOffsetData>().getCalibrationData(modulationFrequency, data);
    // The temperature terms come from the same PhaseOffsetData record that holds the per-pixel
    // offset image.
    calibration = std::move(data);
}

unsigned short LinearTempCompensation::correctionAt(float celsius) {
    if (!enabled) return 0;
    using namespace tpx::tof;
    // The phase of a distance of k * (T - T0) mm, in this exact float order.
    float v = (celsius - calibration.referenceTemperature) * calibration.temperatureCoefficient * 4.0f * kPi *
              static_cast<float>(calibration.modulationFrequency) / kSpeedOfLightMmPerS;
    // fmod keeps the sign, so the next line wraps a temperature below the reference to a large
    // positive count. Example: 10 degrees above the reference with 1 mm per degree at 10 MHz gives
    // about 0.00419 rad; 0.00419 * 65535 / 2pi is 43.7, which rounds to 44 counts.
    v = std::fmod(v, kTwoPi);
    if (v < 0.0f) v += kTwoPi;
    unsigned short c = 0;
    if (std::isfinite(v)) {
        c = static_cast<unsigned short>(static_cast<uint32_t>(std::lround(v * kPhaseCountsPerTurn / kTwoPi)));
        // Cleared on each finite result, so the next series of non-finite values warns again.
        nonFiniteWarned = false;
    } else if (!nonFiniteWarned) {
        // A NaN or infinite temperature or coefficient has no phase; correcting by
        // it would be meaningless, so the image passes uncorrected.
        KOVA_LOGW("Temperature compensation: no finite correction for %f degrees C. Using zero correction.",
                  static_cast<double>(celsius));
        nonFiniteWarned = true;
    }
    return c;
}

int LinearTempCompensation::action() {
    auto in = phase.value();
    auto t = temperature.value();
    // The temperature is the latest one received and stays until it is replaced, so only the phase
    // image has to arrive for each run.
    if (!allPresent(in, t)) return kova::status::kInvalid;
    if (!enabled) {
        output = std::move(in);
        return 0;
    }
    // One constant for the whole image, subtracted with wrap-around.
    const unsigned short c = correctionAt(*t);
    auto out = PhaseImage::create(in->width, in->height);
    kernels::subtractConstant(phaseWords(static_cast<const PhaseImage&>(*in)), c, phaseWords(*out), out->pixelCount());
    output = std::move(out);
    return 0;
}
