#pragma once
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include "sensor/TempSensorIF.h"
#include "sensor/VideoDeviceIF.h"

// A scripted VideoDeviceIF for the layers above the V4L2 device (sources, pipelines);
// tests of the V4L2 layer and above run on the virtual camera.

// Shared with the test, so it stays inspectable after a source took the device.
// Frames exist only for triggered exposures: each shutter trigger makes one
// exposure's frames available (4, or 1 in grayscale, or 12 in driver HDR);
// without one, nextFrame times out at once.
struct MockDeviceState {
    mutable std::mutex m;
    VideoFormat format{8, 4, 16, 64};
    std::map<int, int> controls;              // driver-side value per control number
    std::vector<std::pair<int, int>> setLog;  // every setControl call
    std::vector<int> triggerExposures;        // EXPOSURE_US in force at each trigger
    int triggers = 0;
    int pendingFrames = 0;
    int framesDelivered = 0;
    int streamOnCount = 0;
    int streamOffCount = 0;
    bool streamOn = false;
    unsigned long lastTimeoutMs = 0;

    // Failure injection.
    std::map<int, int> failSet;  // control number -> code returned by setControl
    int failGetFormat = 0;
    int failStreamOn = 0;
    int failStreamOff = 0;
    int failNextFrameAt = -1;  // index of the nextFrame call that fails
    int nextFrameError = -110;
    bool throwOnNextFrame = false;

    int triggersSeen() const {
        std::lock_guard<std::mutex> lock(m);
        return triggers;
    }
    int delivered() const {
        std::lock_guard<std::mutex> lock(m);
        return framesDelivered;
    }
};

// Raw driver word of pixel i of delivered frame f: the upper 12 bits carry
// (f * 100 + i) & 0xFFF, the low 4 bits are junk the shift must drop.
uint16_t mockRawPixel(int frame, size_t i);
uint16_t mockPixel(int frame, size_t i);

std::unique_ptr<VideoDeviceIF> makeMockDevice(std::shared_ptr<MockDeviceState> state);

struct MockTempState {
    float celsius = 31.5f;
    int result = 0;
    int reads = 0;
};
std::unique_ptr<TempSensorIF> makeMockTemp(std::shared_ptr<MockTempState> state);
