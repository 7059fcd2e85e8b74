#pragma once
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <type_traits>
#include <utility>

#include "controls/ControlRows.h"
#include "framework/Image.h"
#include "framework/Stage.h"
#include "framework/Status.h"
#include "sensor/FrameTap.h"
#include "sensor/KOVASensorSourceIF.h"
#include "sensor/TempSensorIF.h"
#include "sensor/VideoDeviceIF.h"

namespace kova_detail {
// Logical shift for unsigned pixels, arithmetic for signed ones. The count is
// clamped to the pixel width so large counts give 0 (or the sign) instead of
// undefined behaviour.
template <typename T>
void shiftRight(const T* __restrict in, T* __restrict out, size_t n, unsigned shift);
extern template void shiftRight<unsigned short>(const unsigned short* __restrict, unsigned short* __restrict, size_t,
                                                unsigned);
extern template void shiftRight<short>(const short* __restrict, short* __restrict, size_t, unsigned);
// The same, over the pixels where they lie.
template <typename T>
void shiftRightInPlace(T* data, size_t n, unsigned shift);
extern template void shiftRightInPlace<unsigned short>(unsigned short*, size_t, unsigned);
extern template void shiftRightInPlace<short>(short*, size_t, unsigned);
}  // namespace kova_detail

// Drops the low bits of every pixel that carry no data.
template <typename T>
class Shift : public Stage<Image<T>> {
public:
    explicit Shift(unsigned char bits = 4, const char* name = "Shift")
        : Stage<Image<T>>(name), input(this), shift(bits) {
        this->registerInput(&input);
    }

    int action() override {
        std::shared_ptr<Image<T>> in = input.value();
        if (!in) return kova::status::kInvalid;
        if (inputShifted) {
            this->output = std::move(in);
            return 0;
        }
        // A driver frame has no other holder once handed over: shifting it where it lies
        // saves a fresh image and one pass through memory. A shared image is left intact.
        if (in.use_count() == 1) {
            kova_detail::shiftRightInPlace<T>(in->data, in->pixelCount(), shift);
            this->output = std::move(in);
            return 0;
        }
        auto out = Image<T>::create(in->width, in->height);
        kova_detail::shiftRight<T>(in->data, out->data, in->pixelCount(), shift);
        this->output = std::move(out);
        return 0;
    }

    Input<Image<T>> input;
    uint8_t shift;
    // Set by the source when the image it publishes next had its bits dropped already,
    // while it was copied out of the driver's buffer.
    bool inputShifted = false;
};

// Reorders the kova310 readout: the two halves of the pixel array arrive side by
// side, the upper half upside down.
class SplitStack : public Stage<Image<unsigned short>> {
public:
    explicit SplitStack(const char* name = "SplitStack");
    int action() override;

    Input<Image<unsigned short>> input;
};

// What the two chip sources share: the twelve raw frame slots, the temperature
// source, mode bookkeeping and the frame-set capture.
class KOVASourceBase : public KOVASensorSourceIF {
public:
    static constexpr size_t kSlots = 12;

    ~KOVASourceBase() override;

    int setAcquisitionMode(AcquisitionMode mode);

    int setupStreaming() override;
    int fetchNext() override;
    int captureNext(bool triggerNext) override;
    int stopStreaming() override;
    int setControl(ControlID id, int value) override;
    int getControl(ControlID id, int& value) override;
    int describeControl(ControlID id, ControlRange& range) override;
    int setFormat(const VideoFormat& format) override;
    int getFormat(VideoFormat& format) override;
    Source<Image<unsigned short>>* getDCSSource(size_t index) override;
    Source<Image<unsigned short>>* getGrayscaleSource() override;
    Source<float>* getTemperatureSource() override;
    bool deviceGone() const override { return device_ && device_->deviceGone(); }
    void setTap(std::shared_ptr<kova_detail::FrameTap> tap) override { frameTap_ = std::move(tap); }

    AcquisitionMode mode() const { return mode_; }
    size_t dcsCount() const { return dcsCount_; }

protected:
    KOVASourceBase(std::unique_ptr<VideoDeviceIF> device, std::unique_ptr<TempSensorIF> tempSensor,
                   unsigned char shift);

    // The stage whose output is slot i after preprocessing.
    virtual Source<Image<unsigned short>>* slotOutput(size_t i) = 0;
    virtual unsigned long frameWaitMs() const = 0;
    // The acquisition mode the driver is told for `mode`.
    virtual AcquisitionMode driverMode(AcquisitionMode mode) const { return mode; }
    // Chip-specific extras run before streaming starts; 0 or a negative code.
    virtual int prepareStreaming() { return 0; }
    // Chip-specific frame set; returns false when the common one applies.
    virtual bool captureSpecial(bool triggerNext, int& result) {
        (void)triggerNext;
        (void)result;
        return false;
    }
    // Called once the driver has accepted a change of mode, before it is recorded.
    virtual void modeChanging(AcquisitionMode from, AcquisitionMode to) {
        (void)from;
        (void)to;
    }
    // Chip-specific control handling; returns false when not handled.
    virtual bool setSpecialControl(ControlID id, int value, int& result) {
        (void)id;
        (void)value;
        (void)result;
        return false;
    }
    virtual bool getSpecialControl(ControlID id, int& value) {
        (void)id;
        (void)value;
        return false;
    }

    int publishTemperature();
    // Fetches one driver frame into a new image and publishes it on slot i.
    int captureSlot(size_t i, bool trigger);
    int captureSet(bool triggerNext);
    // What an observer is told about the set about to be taken.
    virtual kova::TOFSensor chipModel() const = 0;
    virtual void tapControls(kova_detail::TapSetInfo& info);

    std::unique_ptr<TempSensorIF> tempSensor_;
    TemperatureSource temperatureSource_;
    std::unique_ptr<VideoDeviceIF> device_;
    Shift<unsigned short> shift_[kSlots];
    AcquisitionMode mode_ = AcquisitionMode::DIST_AMP;
    Source<Image<unsigned short>> raw_[kSlots];
    VideoFormat format_;
    size_t dcsCount_ = 4;
    std::shared_ptr<kova_detail::FrameTap> frameTap_;
    float lastTemperature_ = 0.0f;
    std::shared_ptr<kova_detail::CameraObserver> tap_;  // for the set being taken
};

class KOVA310Source : public KOVASourceBase {
public:
    KOVA310Source(std::unique_ptr<VideoDeviceIF> device, std::unique_ptr<TempSensorIF> tempSensor, unsigned char shift);
    ~KOVA310Source() override;

    // The three-exposure frame set of DIST_AMP_HDR.
    int captureHDRFrames(bool triggerNext);

    uint32_t hdrTime(size_t i) const { return hdrTimes_[i]; }

protected:
    Source<Image<unsigned short>>* slotOutput(size_t i) override { return &split_[i]; }
    unsigned long frameWaitMs() const override { return 200; }
    AcquisitionMode driverMode(AcquisitionMode mode) const override;
    int prepareStreaming() override;
    bool captureSpecial(bool triggerNext, int& result) override;
    bool setSpecialControl(ControlID id, int value, int& result) override;
    bool getSpecialControl(ControlID id, int& value) override;
    int describeControl(ControlID id, ControlRange& range) override;
    void modeChanging(AcquisitionMode from, AcquisitionMode to) override;
    kova::TOFSensor chipModel() const override { return kova::TOFSensor::kova310; }
    void tapControls(kova_detail::TapSetInfo& info) override;

private:
    static constexpr uint32_t defaultOf(ControlID id) {
        return static_cast<uint32_t>(kova_detail::findControlRow(id)->defaultValue);
    }

    SplitStack split_[kSlots];
    // The table's defaults: zero would be 1 us exposures, all pixels too weak.
    uint32_t hdrTimes_[3] = {defaultOf(ControlID::HDR_INTEGRATION_TIME1_US),
                             defaultOf(ControlID::HDR_INTEGRATION_TIME2_US),
                             defaultOf(ControlID::HDR_INTEGRATION_TIME3_US)};
    // The driver's exposure before the HDR cycle took it over, given back on leaving.
    bool exposureSaved_ = false;
    int savedExposure_ = 0;
};

class KOVA320Source : public KOVASourceBase {
public:
    KOVA320Source(std::unique_ptr<VideoDeviceIF> device, std::unique_ptr<TempSensorIF> tempSensor, unsigned char shift);
    ~KOVA320Source() override;

protected:
    Source<Image<unsigned short>>* slotOutput(size_t i) override { return &shift_[i]; }
    unsigned long frameWaitMs() const override { return 1000; }
    kova::TOFSensor chipModel() const override { return kova::TOFSensor::kova320; }
};
