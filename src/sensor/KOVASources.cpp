/*
 * Turns driver frames into the processing graph's inputs. Each capture first publishes a
 * temperature, then fetches one frame per slot and publishes it on that slot's raw source. From
 * there the slot's Shift stage, and on the kova310 a SplitStack after it, prepares the image.
 * KOVASourceBase keeps the mode, the slot count it implies and an optional frame tap, and lets the
 * chip classes hook into mode changes, stream setup, capture and controls. The kova310 runs
 * DIST_AMP_HDR itself: it cycles three exposure times over twelve four-DCS captures and gives the
 * earlier exposure back on leaving that mode.
 */
#include "sensor/KOVASources.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <type_traits>

#include "framework/Status.h"
#include "framework/platform/logging.h"
#include "kernels/PixelKernels.h"

namespace status = kova::status;

using kova::AcquisitionMode;

namespace {

// Driver frames per set for each mode. HDR needs twelve because the kova310 takes three four-DCS
// groups.
size_t framesPerSet(AcquisitionMode mode) {
    switch (static_cast<uint8_t>(mode)) {
        case 0: return 4;   // DIST_AMP
        case 1: return 1;   // GRAYSCALE
        case 2: return 12;  // DIST_AMP_HDR
        case 3: return 1;   // no mode; treated like GRAYSCALE
        default: return 4;  // DCS4
    }
}

// Mode 3 carries a single frame like GRAYSCALE, so it is served through the grayscale source as
// well.
bool isGrayscaleLike(AcquisitionMode mode) {
    return mode == AcquisitionMode::GRAYSCALE || static_cast<uint8_t>(mode) == 3;
}

// The name is built in a buffer of StageBase::kNameSize; snprintf truncates a longer result
// instead of overflowing.
void nameStage(StageBase& stage, const char* format, size_t i) {
    char name[StageBase::kNameSize];
    std::snprintf(name, sizeof name, format, static_cast<int>(i));
    stage.setName(name);
}

}  // namespace

namespace kova_detail {

template <typename T>
void shiftRight(const T* __restrict in, T* __restrict out, size_t n, unsigned shift) {
    // Clamp example: for unsigned short a shift of 20 becomes 16, which gives zeros; for short it
    // becomes 15, which leaves only the sign.
    const unsigned s = std::min<unsigned>(shift, sizeof(T) * 8 - (std::is_signed_v<T> ? 1 : 0));
    kova::kernels::shiftRight<T>(in, out, n, s);
}

// Explicit instantiations for the two pixel types the header declares extern, so other files use
// these definitions instead of instantiating their own.
template void shiftRight<unsigned short>(const unsigned short* __restrict, unsigned short* __restrict, size_t,
                                         unsigned);
template void shiftRight<short>(const short* __restrict, short* __restrict, size_t, unsigned);

template <typename T>
void shiftRightInPlace(T* data, size_t n, unsigned shift) {
    const unsigned s = std::min<unsigned>(shift, sizeof(T) * 8 - (std::is_signed_v<T> ? 1 : 0));
    kova::kernels::shiftRightInPlace<T>(data, n, s);
}

template void shiftRightInPlace<unsigned short>(unsigned short*, size_t, unsigned);
template void shiftRightInPlace<short>(short*, size_t, unsigned);

}  // namespace kova_detail

SplitStack::SplitStack(const char* name) : Stage<Image<unsigned short>>(name), input(this) { registerInput(&input); }

int SplitStack::action() {
    std::shared_ptr<Image<unsigned short>> in = input.value();
    if (!in) {
        KOVA_LOGE("Input image is null");
        return status::kInvalid;
    }
    const size_t w = in->width;
    const size_t h = in->height;
    const size_t half = w / 2;
    // Worked example: a 640x240 readout becomes 320x480. Row r's left half goes to row h+r and its
    // right half to row h-1-r, so the right halves stack upside-down above the left halves. An odd
    // width loses its last column.
    auto out = Image<unsigned short>::create(half, 2 * h);
    for (size_t r = 0; r < h; ++r) {
        const unsigned short* row = in->data + r * w;
        std::memcpy(out->data + (h + r) * half, row, half * sizeof(unsigned short));
        std::memcpy(out->data + (h - 1 - r) * half, row + half, half * sizeof(unsigned short));
    }
    output = std::move(out);
    return 0;
}

KOVASourceBase::KOVASourceBase(std::unique_ptr<VideoDeviceIF> device, std::unique_ptr<TempSensorIF> tempSensor,
                               unsigned char shift)
    : tempSensor_(std::move(tempSensor)), temperatureSource_(tempSensor_.get()), device_(std::move(device)) {
    // Each slot's Shift stage depends on its raw source, so publishing on raw_[i] drives that
    // slot's preprocessing.
    for (size_t i = 0; i < kSlots; ++i) {
        shift_[i].shift = shift;
        nameStage(shift_[i], "Shift Stage %d", i);
        shift_[i].input.registerDependency(&raw_[i]);
    }
}

KOVASourceBase::~KOVASourceBase() = default;

int KOVASourceBase::setAcquisitionMode(AcquisitionMode mode) {
    // The driver is told first, so a mode it rejects leaves the source's state unchanged.
    const int r = device_->setControl(ControlID::ACQUISITION_MODE, static_cast<int>(driverMode(mode)));
    if (r != 0) {
        KOVA_LOGE("Failed to set acquisition mode: %d", r);
        return r;
    }
    if (static_cast<uint8_t>(mode) > 4) return status::kInvalid;
    // Every stream start re-applies the mode on the streaming thread, while getControl
    // may read it on the application thread: only a real change is stored, and that
    // happens with no stream running.
    if (mode != mode_) {
        modeChanging(mode_, mode);
        // Switching to DIST_AMP_HDR sets dcsCount_ to 12, and switching to GRAYSCALE sets it to 1.
        dcsCount_ = framesPerSet(mode);
        mode_ = mode;
    }
    return 0;
}

int KOVASourceBase::setupStreaming() {
    // The format is read back from the device so that captured images take the size the driver
    // reports.
    int r = device_->getFormat(format_);
    if (r != 0) {
        KOVA_LOGE("Failed to get format: %d", r);
        return r;
    }
    // Re-applying the stored mode tells the driver again before each start; because the mode is
    // unchanged, nothing on the source side is recorded.
    r = setAcquisitionMode(mode_);
    if (r != 0) {
        KOVA_LOGE("Failed to set acquisition mode: %d", r);
        return r;
    }
    r = prepareStreaming();
    if (r != 0) return r;
    // Streaming starts only after the chip extras, so in HDR the first exposure time is already
    // set when frames begin.
    r = device_->setStreaming(true);
    if (r != 0) {
        KOVA_LOGE("Failed to start streaming: %d", r);
        return r;
    }
    return 0;
}

// One shutter trigger per call; captureSlot and the HDR cycle call it to start the next exposure
// early.
int KOVASourceBase::fetchNext() { return device_->setControl(kova::SHUTTER_TRIGGER, 1); }

int KOVASourceBase::publishTemperature() {
    if (!temperatureSource_.sensor) {
        KOVA_LOGE("Failed to capture temperature: %d", status::kNoTemperature);
        return status::kNoTemperature;
    }
    float celsius = 0.0f;
    int r = temperatureSource_.sensor->getTemperature(celsius);
    // A negative code fails the capture, while a positive one publishes nothing and keeps the
    // previous temperature.
    if (r < 0) {
        KOVA_LOGE("Failed to capture temperature: %d", r);
        return r;
    }
    if (r == 0) {
        // Kept so that a tap observer is told the temperature of the set that follows.
        lastTemperature_ = celsius;
        temperatureSource_.output = std::make_shared<float>(celsius);
        r = temperatureSource_.notifyListeners();
        if (r < 0) {
            KOVA_LOGE("Failed to capture temperature: %d", r);
            return r;
        }
    }
    return 0;
}

int KOVASourceBase::captureSlot(size_t i, bool trigger) {
    std::shared_ptr<Image<unsigned short>> image = Image<unsigned short>::create(format_.width, format_.height);
    // The copy out of the driver's buffer drops the low bits on the way, but for a
    // recorder, which keeps the words as delivered.
    bool shifted = false;
    int r = tap_ ? device_->nextFrame(image, frameWaitMs())
                 : device_->nextFrameShifted(image, frameWaitMs(), shift_[i].shift, shifted);
    // Tells this slot's Shift stage whether to pass the image through or drop the bits itself;
    // with a tap the stage always shifts it.
    shift_[i].inputShifted = shifted;
    if (r != 0) {
        KOVA_LOGE("Failed to get next frame: %d", r);
        return r;
    }
    // Start the next exposure before the last frame runs through the graph, so
    // exposure and processing overlap.
    if (trigger) {
        r = fetchNext();
        if (r != 0) {
            KOVA_LOGE("Failed to trigger shutter: %d", r);
            return r;
        }
    }
    // The observer sees the raw words before the image reaches the graph, where the Shift stage
    // may shift it in place as its only holder.
    if (tap_) {
        kova_detail::TapFrame f;
        f.data = image->data;
        f.width = static_cast<uint32_t>(image->width);
        f.height = static_cast<uint32_t>(image->height);
        f.slot = i;
        // driverInfo records whether the device supplied a sequence number and timestamp for this
        // frame.
        f.driverInfo = device_->lastFrameInfo(f.sequence, f.timestampNs);
        tap_->driverFrame(f);
    }
    raw_[i].output = std::move(image);
    r = raw_[i].notifyListeners();
    if (r != 0) {
        KOVA_LOGE("Failed to fire DCS image: %s", strerror(-r));
        return r;
    }
    return 0;
}

int KOVASourceBase::captureNext(bool triggerNext) {
    int r = publishTemperature();
    if (r != 0) return r;
    // The observer is taken once per set and held in tap_, so it keeps receiving this set's frames
    // and its end even if it detaches meanwhile.
    tap_ = frameTap_ ? frameTap_->observer() : nullptr;
    if (!tap_) return captureSet(triggerNext);
    kova_detail::TapSetInfo info;
    info.model = chipModel();
    info.mode = mode_;
    info.format = format_;
    info.frames = mode_ == AcquisitionMode::DIST_AMP_HDR ? 12 : dcsCount_;
    info.temperature = lastTemperature_;
    tapControls(info);
    tap_->setBegins(info);
    r = captureSet(triggerNext);
    // The observer learns how the set ended even on failure. Clearing tap_ afterwards makes
    // captureSlot stop reporting and shift while copying again.
    tap_->setEnds(r == 0);
    tap_.reset();
    return r;
}

void KOVASourceBase::tapControls(kova_detail::TapSetInfo& info) {
    auto read = [&](ControlID id, int& value) {
        // A control the driver cannot read is recorded as -1.
        if (device_->getControl(id, value) != 0) value = -1;
    };
    read(ControlID::ACQUISITION_MODE, info.driverType);
    read(ControlID::MODULATION_FREQUENCY_HZ, info.frequencyHz);
    read(ControlID::EXPOSURE_US, info.exposureUs);
    read(ControlID::GAIN, info.gain);
    read(ControlID::HDR_INTEGRATION_TIME1_US, info.hdrTimesUs[0]);
    read(ControlID::HDR_INTEGRATION_TIME2_US, info.hdrTimesUs[1]);
    read(ControlID::HDR_INTEGRATION_TIME3_US, info.hdrTimesUs[2]);
}

int KOVASourceBase::captureSet(bool triggerNext) {
    int r = 0;
    if (captureSpecial(triggerNext, r)) return r;
    for (size_t i = 0; i < dcsCount_; ++i) {
        // Only the last slot triggers, so with four frames slot 3 starts the next set's exposure
        // once this set's frames are all fetched.
        r = captureSlot(i, triggerNext && i + 1 == dcsCount_);
        if (r != 0) return r;
    }
    return 0;
}

int KOVASourceBase::stopStreaming() { return device_->setStreaming(false); }

int KOVASourceBase::setControl(ControlID id, int value) {
    // Only the low byte selects the mode; for example, 0x102 becomes mode 2.
    if (id == ControlID::ACQUISITION_MODE) return setAcquisitionMode(static_cast<AcquisitionMode>(value & 0xFF));
    int r = 0;
    // The chip class gets the first say; anything it does not handle goes to the driver.
    if (setSpecialControl(id, value, r)) return r;
    return device_->setControl(id, value);
}

int KOVASourceBase::describeControl(ControlID id, ControlRange& range) { return device_->queryControl(id, range); }

int KOVASourceBase::getControl(ControlID id, int& value) {
    // The mode the source was put into, not the driver's read-back (DCS4 and
    // DIST_AMP share a driver type).
    if (id == ControlID::ACQUISITION_MODE) {
        value = static_cast<int>(mode_);
        return 0;
    }
    if (getSpecialControl(id, value)) return 0;
    return device_->getControl(id, value);
}

int KOVASourceBase::setFormat(const VideoFormat& format) { return device_->setFormat(format); }

int KOVASourceBase::getFormat(VideoFormat& format) { return device_->getFormat(format); }

Source<Image<unsigned short>>* KOVASourceBase::getDCSSource(size_t index) {
    // A DCS slot is offered only inside the current set and the twelve slots, and never in a
    // grayscale-like mode; index 4 in DIST_AMP, for example, is refused.
    if (index < dcsCount_ && index < kSlots && !isGrayscaleLike(mode_)) return slotOutput(index);
    KOVA_LOGW("Current Mode: %d, Invalid DCS Source Index: %zu", static_cast<int>(mode_), index);
    return nullptr;
}

Source<Image<unsigned short>>* KOVASourceBase::getGrayscaleSource() {
    if (isGrayscaleLike(mode_)) return slotOutput(0);
    KOVA_LOGW("Current Mode: %d, Grayscale Source not available", static_cast<int>(mode_));
    return nullptr;
}

Source<float>* KOVASourceBase::getTemperatureSource() { return &temperatureSource_; }

KOVA310Source::KOVA310Source(std::unique_ptr<VideoDeviceIF> device, std::unique_ptr<TempSensorIF> tempSensor,
                             unsigned char shift)
    : KOVASourceBase(std::move(device), std::move(tempSensor), shift) {
    // On the kova310 each slot chains the raw source, Shift and SplitStack, which is why
    // slotOutput returns the SplitStack.
    for (size_t i = 0; i < kSlots; ++i) {
        nameStage(split_[i], "SplitStack Stage %d", i);
        split_[i].input.registerDependency(&shift_[i]);
    }
    // mode_ already holds DIST_AMP, so this only tells the driver; modeChanging is not called.
    setAcquisitionMode(AcquisitionMode::DIST_AMP);
}

KOVA310Source::~KOVA310Source() = default;

AcquisitionMode KOVA310Source::driverMode(AcquisitionMode mode) const {
    // The source cycles the three exposures itself on plain four-DCS captures.
    return mode == AcquisitionMode::DIST_AMP_HDR ? AcquisitionMode::DIST_AMP : mode;
}

int KOVA310Source::prepareStreaming() {
    // Outside HDR there is nothing to prepare. In HDR the driver's exposure is set to the first
    // time before frames flow.
    if (mode_ != AcquisitionMode::DIST_AMP_HDR) return 0;
    const int r = device_->setControl(ControlID::EXPOSURE_US, static_cast<int>(hdrTimes_[0]));
    if (r != 0) {
        KOVA_LOGE("Failed to set HDR integration time 1: %d", r);
        return r;
    }
    return 0;
}

bool KOVA310Source::captureSpecial(bool triggerNext, int& result) {
    if (mode_ != AcquisitionMode::DIST_AMP_HDR) return false;
    result = captureHDRFrames(triggerNext);
    return true;
}

bool KOVA310Source::setSpecialControl(ControlID id, int value, int& result) {
    switch (id) {
        case ControlID::EXPOSURE_US:
            // The HDR cycle owns the exposure time.
            if (mode_ != AcquisitionMode::DIST_AMP_HDR) return false;
            result = 0;
            return true;
        case ControlID::HDR_INTEGRATION_TIME1_US:
        case ControlID::HDR_INTEGRATION_TIME2_US:
        case ControlID::HDR_INTEGRATION_TIME3_US:
            // The index is the id's offset from TIME1. The times are only stored here and reach
            // the driver when the HDR cycle applies them.
            hdrTimes_[static_cast<int>(id) - static_cast<int>(ControlID::HDR_INTEGRATION_TIME1_US)] =
                static_cast<uint32_t>(value);
            result = 0;
            return true;
        default: return false;
    }
}

bool KOVA310Source::getSpecialControl(ControlID id, int& value) {
    switch (id) {
        case ControlID::HDR_INTEGRATION_TIME1_US:
        case ControlID::HDR_INTEGRATION_TIME2_US:
        case ControlID::HDR_INTEGRATION_TIME3_US:
            // The source holds these times, not the driver.
            value = static_cast<int>(
                hdrTimes_[static_cast<int>(id) - static_cast<int>(ControlID::HDR_INTEGRATION_TIME1_US)]);
            return true;
        default: return false;
    }
}

int KOVA310Source::describeControl(ControlID id, ControlRange& range) {
    // The range and limits come from the driver; only the default may be replaced below.
    const int r = KOVASourceBase::describeControl(id, range);
    if (r != 0) return r;
    // The source holds the HDR times and starts them at the table's defaults, whatever
    // the driver's; the driver limits them to its exposure range only when applied.
    if (id == ControlID::HDR_INTEGRATION_TIME1_US || id == ControlID::HDR_INTEGRATION_TIME2_US ||
        id == ControlID::HDR_INTEGRATION_TIME3_US)
        range.defaultValue = kova_detail::findControlRow(id)->defaultValue;
    return 0;
}

void KOVA310Source::modeChanging(AcquisitionMode from, AcquisitionMode to) {
    // The HDR cycle writes the driver's exposure time; the other modes must find the
    // one they had, as for every other driver-held control.
    if (to == AcquisitionMode::DIST_AMP_HDR) {
        // Entering HDR remembers the driver's exposure. If it cannot be read, nothing is given
        // back on leaving.
        exposureSaved_ = device_->getControl(ControlID::EXPOSURE_US, savedExposure_) == 0;
        return;
    }
    // Only leaving HDR with a saved value restores it, and clearing the flag first makes that
    // happen once.
    if (from != AcquisitionMode::DIST_AMP_HDR || !exposureSaved_) return;
    exposureSaved_ = false;
    const int r = device_->setControl(ControlID::EXPOSURE_US, savedExposure_);
    if (r != 0) KOVA_LOGE("Failed to restore the exposure time after HDR: %d", r);
}

void KOVA310Source::tapControls(kova_detail::TapSetInfo& info) {
    KOVASourceBase::tapControls(info);
    // The source cycles the HDR times through the driver's exposure itself.
    for (size_t i = 0; i < 3; ++i) info.hdrTimesUs[i] = static_cast<int>(hdrTimes_[i]);
}

// Worked cycle: group e takes slots 4e to 4e+3 untriggered, then the driver gets time (e+1)%3 and
// is triggered. After the third group the first time is set again for the next set, and the final
// trigger happens only when triggerNext is set.
int KOVA310Source::captureHDRFrames(bool triggerNext) {
    for (size_t e = 0; e < 3; ++e) {
        for (size_t j = 0; j < 4; ++j) {
            const int r = captureSlot(4 * e + j, false);
            if (r != 0) return r;
        }
        const size_t k = (e + 1) % 3;
        int r = device_->setControl(ControlID::EXPOSURE_US, static_cast<int>(hdrTimes_[k]));
        if (r != 0) {
            KOVA_LOGE("Failed to set HDR integration time %zu: %d", k + 1, r);
            return r;
        }
        if (e == 2 && !triggerNext) return 0;
        r = fetchNext();
        if (r != 0) {
            KOVA_LOGE("Failed to trigger shutter: %d", r);
            return r;
        }
    }
    return 0;
}

// The kova320 keeps the base hooks, so DIST_AMP_HDR is passed to its driver unchanged, and each
// slot's output is its Shift stage.
KOVA320Source::KOVA320Source(std::unique_ptr<VideoDeviceIF> device, std::unique_ptr<TempSensorIF> tempSensor,
                             unsigned char shift)
    : KOVASourceBase(std::move(device), std::move(tempSensor), shift) {
    setAcquisitionMode(AcquisitionMode::DIST_AMP);
}

KOVA320Source::~KOVA320Source() = default;
