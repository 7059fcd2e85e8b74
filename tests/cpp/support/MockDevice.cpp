#include "support/MockDevice.h"

#include <new>
#include <set>

using kova::ControlID;

// Example: frame 2, pixel 5 gives 205 (0xCD), and the raw word is 0xCDA. Values wrap every 4096.
uint16_t mockPixel(int frame, size_t i) { return static_cast<uint16_t>((frame * 100 + i) & 0xFFF); }
uint16_t mockRawPixel(int frame, size_t i) { return static_cast<uint16_t>((mockPixel(frame, i) << 4) | 0xA); }

namespace {

// The number of frames each trigger makes pending, chosen by the value of control number 1. Value
// 2 gives 12, and an unset or unlisted value gives 4.
int framesPerExposure(int mode) {
    switch (mode) {
        case 1:
        case 3: return 1;
        case 2: return 12;
        default: return 4;
    }
}

class MockDevice : public VideoDeviceIF {
public:
    explicit MockDevice(std::shared_ptr<MockDeviceState> s) : s_(std::move(s)) {}

    int setControl(ControlID id, int value) override {
        std::lock_guard<std::mutex> lock(s_->m);
        const int n = static_cast<int>(id);
        s_->setLog.emplace_back(n, value);
        // An injected failure wins before anything else, though the call is already in setLog. A
        // failing trigger counts as no trigger.
        auto f = s_->failSet.find(n);
        if (f != s_->failSet.end()) return f->second;
        if (id == kova::SHUTTER_TRIGGER) {
            ++s_->triggers;
            // operator[] inserts 0 for a control never written, so an unset exposure is recorded
            // as 0 and an unset control 1 selects 4 frames.
            s_->triggerExposures.push_back(s_->controls[static_cast<int>(ControlID::EXPOSURE_US)]);
            // A trigger before streaming is counted but makes no frames.
            if (s_->streamOn) s_->pendingFrames += framesPerExposure(s_->controls[1]);
            return 0;
        }
        static const std::set<int> deviceControls{0, 1, 2, 4, 5, 6, 7, 15};
        if (!deviceControls.count(n)) return -22;
        s_->controls[n] = value;
        return 0;
    }
    int getControl(ControlID id, int& value) override {
        std::lock_guard<std::mutex> lock(s_->m);
        static const std::set<int> deviceControls{0, 1, 2, 4, 5, 6, 7, 15};
        if (!deviceControls.count(static_cast<int>(id))) return -22;
        // Reading leaves no trace: a control never written reads 0.
        const auto it = s_->controls.find(static_cast<int>(id));
        value = it == s_->controls.end() ? 0 : it->second;
        return 0;
    }
    int setFormat(const VideoFormat& format) override {
        std::lock_guard<std::mutex> lock(s_->m);
        s_->format.width = format.width;
        s_->format.height = format.height;
        return 0;
    }
    int getFormat(VideoFormat& format) override {
        std::lock_guard<std::mutex> lock(s_->m);
        if (s_->failGetFormat) return s_->failGetFormat;
        format = s_->format;
        return 0;
    }
    int nextFrame(std::shared_ptr<Image<unsigned short>>& image, unsigned long timeoutMs) override {
        std::lock_guard<std::mutex> lock(s_->m);
        s_->lastTimeoutMs = timeoutMs;
        // The index advances before any failure check, so a throwing or failing call still uses up
        // its index. Indices count per device object, not per state.
        const int call = callCount_++;
        if (s_->throwOnNextFrame) throw std::bad_alloc();
        if (call == s_->failNextFrameAt) return s_->nextFrameError;
        if (!image) return -22;
        if (s_->pendingFrames == 0) return -110;
        --s_->pendingFrames;
        const int f = s_->framesDelivered++;
        for (size_t i = 0; i < image->pixelCount(); ++i) image->data[i] = mockRawPixel(f, i);
        return 0;
    }
    int setStreaming(bool on) override {
        std::lock_guard<std::mutex> lock(s_->m);
        if (on) {
            // Both counters rise even for an attempt that then fails. A failed stream-off keeps
            // its pending frames.
            ++s_->streamOnCount;
            if (s_->failStreamOn) return s_->failStreamOn;
            s_->streamOn = true;
        } else {
            ++s_->streamOffCount;
            if (s_->failStreamOff) return s_->failStreamOff;
            s_->streamOn = false;
            s_->pendingFrames = 0;
        }
        return 0;
    }

private:
    std::shared_ptr<MockDeviceState> s_;
    int callCount_ = 0;
};

class MockTemp : public TempSensorIF {
public:
    explicit MockTemp(std::shared_ptr<MockTempState> s) : s_(std::move(s)) {}
    int getTemperature(float& celsius) const override {
        ++s_->reads;
        celsius = s_->celsius;
        return s_->result;
    }

private:
    std::shared_ptr<MockTempState> s_;
};

}  // namespace

std::unique_ptr<VideoDeviceIF> makeMockDevice(std::shared_ptr<MockDeviceState> state) {
    return std::make_unique<MockDevice>(std::move(state));
}

std::unique_ptr<TempSensorIF> makeMockTemp(std::shared_ptr<MockTempState> state) {
    return std::make_unique<MockTemp>(std::move(state));
}
