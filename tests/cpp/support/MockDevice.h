#pragma once
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "sensor/TempSensorIF.h"
#include "sensor/VideoDeviceIF.h"

// ---- A scripted VideoDeviceIF --------------------------------------------------

// Shared with the test, so it stays inspectable after a source took the device.
// Frames exist only for triggered exposures: each shutter trigger makes one
// exposure's frames available (4, or 1 in grayscale, or 12 in driver HDR);
// without one, nextFrame times out at once.
struct MockDeviceState {
    mutable std::mutex m;
    VideoFormat format{8, 4, 16, 64};
    std::map<int, int> controls;                   // driver-side value per control number
    std::vector<std::pair<int, int>> setLog;       // every setControl call
    std::vector<int> triggerExposures;             // EXPOSURE_US in force at each trigger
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

// ---- A fake V4L2 driver behind the device-I/O table -----------------------------

// Emulates the two nodes of one chip for V4l2Sensor: formats, mapped buffers,
// queueing, controls and the shutter trigger. Installed for its lifetime.
class FakeV4l2 {
public:
    FakeV4l2(std::string videoPath, std::string subdevPath);
    ~FakeV4l2();
    FakeV4l2(const FakeV4l2&) = delete;
    FakeV4l2& operator=(const FakeV4l2&) = delete;

    static constexpr int kVideoFd = 1000;
    static constexpr int kSubdevFd = 1001;

    // Configuration.
    uint32_t width = 8;
    uint32_t height = 4;
    bool failVideoOpen = false;
    bool failSubdevOpen = false;
    std::map<unsigned long, int> failIoctl;  // request -> errno
    long bytesusedOverride = -1;             // reported bytesused; -1 = a full image
    size_t bufferBytes = 0;                  // mapped length; 0 = a full image
    bool pollWithoutData = false;            // poll reports an error event, not POLLIN
    bool failMmap = false;

    // State.
    std::mutex m;
    std::string videoPath;
    std::string subdevPath;
    std::set<int> openFds;
    int opens = 0;
    int closes = 0;
    std::map<uint32_t, int> ctrls;  // V4L2 control id -> value
    int triggers = 0;
    int frameNumber = 0;
    bool streaming = false;
    uint32_t pixelFormat = 0;
    uint32_t requested = 0;
    std::vector<std::vector<uint8_t>> buffers;
    std::deque<uint32_t> queued;
    std::deque<uint32_t> done;
    int mapped = 0;

    static FakeV4l2* current;
};
