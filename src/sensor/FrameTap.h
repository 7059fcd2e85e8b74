#pragma once
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>

#include "kova/Types.h"

namespace kova {
class TOFFrame;
}

// Lets a recorder watch a camera: the frame sets its sensor source takes from the
// driver (on the streaming thread, before any processing touches them) and the
// frames the application captures. Observers only copy and return.
namespace kova_detail {

struct TapSetInfo {
    kova::TOFSensor model = kova::TOFSensor::autodetect;
    kova::AcquisitionMode mode = kova::AcquisitionMode::DIST_AMP;
    kova::VideoFormat format;
    // Driver control values in force; -1 where the driver could not say.
    int driverType = -1, frequencyHz = -1, exposureUs = -1, gain = -1;
    int hdrTimesUs[3] = {-1, -1, -1};
    float temperature = 0.0f;
    size_t frames = 0;  // driver frames the set takes
};

struct TapFrame {
    const uint16_t* data = nullptr;  // driver layout, as delivered
    uint32_t width = 0, height = 0;
    size_t slot = 0;
    bool driverInfo = false;  // sequence and timestamp below come from the driver
    uint32_t sequence = 0;
    uint64_t timestampNs = 0;  // the driver's (monotonic) clock
};

class CameraObserver {
public:
    virtual ~CameraObserver() = default;
    virtual void setBegins(const TapSetInfo& info) = 0;
    virtual void driverFrame(const TapFrame& frame) = 0;
    // complete is false when the set broke off (a driver error); its frames are void.
    virtual void setEnds(bool complete) = 0;
    virtual void frameCaptured(const kova::TOFFrame& frame) = 0;
};

// Where a camera is watched: the camera owns one and hands it to its sensor source, a
// recorder attaches to it. One observer at a time.
class FrameTap {
public:
    // Attaches `observer` unless another one is attached; returns that one then, null
    // once attached. Replacing would leave the first observer believing it still watches.
    std::shared_ptr<CameraObserver> attach(std::shared_ptr<CameraObserver> observer);
    // Detaches `observer` if it is still the attached one.
    void detach(const CameraObserver* observer);
    // The attached observer or null; cheap when none is.
    std::shared_ptr<CameraObserver> observer() const;

private:
    mutable std::mutex mutex_;
    std::shared_ptr<CameraObserver> observer_;
    std::atomic<bool> attached_{false};
};

}  // namespace kova_detail
