/*
 * Removes two per-pixel grayscale errors. DSNUCompensation subtracts a calibrated dark offset, and
 * PRNUCompensation multiplies by a Q4.12 gain derived from the calibrated response. Both fetch
 * calibration entry 0 at construction. Each refuses a run with no image and forwards the input
 * image itself when disabled. When the calibration image is missing or its pixel count differs
 * from the frame's, each puts a neutral image of the frame's size in its place (zero offset, unity
 * gain) and keeps using it.
 */
#include "stages/GrayscaleCompensation.h"

#include <cstdint>

#include "calibration/CalibrationData.h"
#include "framework/Status.h"
#include "framework/platform/logging.h"
#include "kernels/PixelKernels.h"
#include "stages/MultiInput.h"

namespace kernels = kova::kernels;

namespace {

std::shared_ptr<Image<unsigned short>> filled(size_t w, size_t h, unsigned short v) {
    auto img = Image<unsigned short>::create(w, h);
    unsigned short* __restrict p = img->data;
    const size_t n = img->pixelCount();
    for (size_t i = 0; i < n; ++i) p[i] = v;
    return img;
}

constexpr unsigned short kUnityGain = 4096;

// The gain is numerator / raw = scaleFactor * 4096 / raw, so a pixel reading exactly scaleFactor
// gets 4096 (1.0). Raw values below threshold get unity instead of a gain above about four; for
// example, with scaleFactor 1000, raw 500 gives 8192 and raw 249 gives 4096.
void toGain(const unsigned short* __restrict raw, uint32_t threshold, uint32_t numerator,
            unsigned short* __restrict gain, size_t n) {
    for (size_t i = 0; i < n; ++i) {
        const uint32_t r = raw[i];
        // A raw 0 passes the threshold only when scaleFactor < 4; it gets gain 0.
        const uint32_t q = r == 0 ? 0u : numerator / r;
        gain[i] = static_cast<unsigned short>(r < threshold ? kUnityGain : q);
    }
}

}  // namespace

DSNUCompensation::DSNUCompensation() : Stage<Image<unsigned short>>("DSNU Compensation") {
    registerInput(&in);
    DsnuOffsetData data;
    CalibrationDataRegistry::provider<DsnuOffsetData>().getCalibrationData(0, data);
    offsetImage = std::move(data.offsetImage);
}

int DSNUCompensation::action() {
    auto img = in.value();
    if (!allPresent(img)) return kova::status::kInvalid;
    if (!enabled) {
        output = std::move(img);
        return 0;
    }
    // The zero image stays in place, so this warns once.
    if (!offsetImage || offsetImage->pixelCount() != img->pixelCount()) {
        offsetImage = filled(img->width, img->height, 0);
        KOVA_LOGW("DNSU compensation enabled but no offset image available. Using zero offset.");
    }
    auto out = Image<unsigned short>::create(img->width, img->height);
    // Writes into a new image, so the input image is left as it was for any other reader.
    kernels::subtractClamped(img->data, offsetImage->data, out->data, out->pixelCount());
    output = std::move(out);
    return 0;
}

PRNUCompensation::PRNUCompensation() : Stage<Image<unsigned short>>("PRNU Compensation") {
    registerInput(&in);
    PrnuGainData data;
    CalibrationDataRegistry::provider<PrnuGainData>().getCalibrationData(0, data);
    setPrnuGainImage(std::move(data.gainImage), data.scaleFactor);
}

void PRNUCompensation::setPrnuGainImage(std::shared_ptr<Image<unsigned short>> rawGain, unsigned short scaleFactor) {
    if (!rawGain) {
        gainImage.reset();
        return;
    }
    // With no value meaning unity every gain would be 0 and every image black:
    // treat such a calibration as missing.
    if (scaleFactor == 0) {
        KOVA_LOGE("PRNU scale factor 0 is invalid. Ignoring the gain image.");
        gainImage.reset();
        return;
    }
    auto gain = Image<unsigned short>::create(rawGain->width, rawGain->height);
    // A quarter of scaleFactor, rounded down: scaleFactor 5 gives threshold 1, and below 4 the
    // threshold is 0, so every raw value passes.
    const uint32_t threshold = scaleFactor >> 2;
    const uint32_t numerator = static_cast<uint32_t>(scaleFactor) * 4096u;
    toGain(rawGain->data, threshold, numerator, gain->data, gain->pixelCount());
    gainImage = std::move(gain);
}

int PRNUCompensation::action() {
    auto img = in.value();
    if (!allPresent(img)) return kova::status::kInvalid;
    if (!enabled) {
        output = std::move(img);
        return 0;
    }
    // The unity image stays in place, so this warns once.
    if (!gainImage || gainImage->pixelCount() != img->pixelCount()) {
        gainImage = filled(img->width, img->height, kUnityGain);
        KOVA_LOGW("PRNU compensation enabled but no gain image available. Using unity gain.");
    }
    auto out = Image<unsigned short>::create(img->width, img->height);
    kernels::applyGain(img->data, gainImage->data, out->data, out->pixelCount());
    output = std::move(out);
    return 0;
}
