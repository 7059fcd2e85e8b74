#pragma once
#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <sys/time.h>
#include <thread>
#include <vector>

#include "kova/Types.h"
#include "sensor/DriverControls.h"
#include "virtual/SensorModel.h"

namespace kova::vcam {

enum class Node { Video, Subdev };

struct DriverControl {
    uint32_t id;
    const char* name;
    int32_t minimum, maximum, step, defaultValue;
    bool menu;
};

// Control ids of the driver: the ones the library's V4L2 layer uses.
inline constexpr uint32_t kCidGain = driver::kGain;
inline constexpr uint32_t kCidAcquisitionType = driver::kAcquisitionType;
inline constexpr uint32_t kCidModulationFrequency = driver::kModulationFrequency;
inline constexpr uint32_t kCidTrigger = driver::kTrigger;
inline constexpr uint32_t kCidExposure = driver::kExposure;
inline constexpr uint32_t kCidHdrTime1 = driver::kHdrTime1;
inline constexpr uint32_t kCidHdrTime2 = driver::kHdrTime2;
inline constexpr uint32_t kCidHdrTime3 = driver::kHdrTime3;
inline constexpr uint32_t kCidLedDelay = driver::kLedDelay;

// The control table of one chip model.
std::vector<DriverControl> controlTable(TOFSensor model);

// A frame on its way into a driver buffer: its bytes and whatever keeps them alive
// (a rendered frame, or a recording mapped into memory).
struct FrameBytes {
    const void* data = nullptr;
    size_t size = 0;
    std::shared_ptr<const void> owner;

    FrameBytes() = default;
    FrameBytes(const void* d, size_t n, std::shared_ptr<const void> o) : data(d), size(n), owner(std::move(o)) {}
    // Implicit: a rendered frame is passed on as it is.
    FrameBytes(const FramePtr& frame) : data(frame->data()), size(frame->size() * sizeof(uint16_t)), owner(frame) {}
};

// What a trigger captures. The sensor model renders a scene; a replay serves the
// frames of a recording and may refuse control values it cannot honour.
class FrameSource {
public:
    virtual ~FrameSource() = default;
    virtual uint32_t driverWidth() const = 0;
    virtual uint32_t driverHeight() const = 0;
    // The frames of one exposure, and for each the delay after the one before in ns
    // (left empty: the device's frame time).
    virtual std::vector<FrameBytes> capture(const Exposure& exposure, std::vector<int64_t>& delaysNs) = 0;
    // 0, or -errno to refuse writing `value` to control `id`.
    virtual int checkControl(uint32_t id, int32_t value) {
        (void)id;
        (void)value;
        return 0;
    }
    // 0, or -errno to refuse a trigger in driver acquisition type `type`.
    virtual int checkTrigger(int32_t type) {
        (void)type;
        return 0;
    }
    // Replaces the value G_CTRL reports; false keeps the stored one.
    virtual bool reportControl(uint32_t id, int32_t& value) const {
        (void)id;
        (void)value;
        return false;
    }
};

// The sensor model as a frame source.
class SceneSource : public FrameSource {
public:
    explicit SceneSource(std::shared_ptr<SensorModel> sensor) : sensor_(std::move(sensor)) {}
    uint32_t driverWidth() const override { return sensor_->driverWidth(); }
    uint32_t driverHeight() const override { return sensor_->driverHeight(); }
    std::vector<FrameBytes> capture(const Exposure& exposure, std::vector<int64_t>&) override {
        const std::vector<FramePtr> frames = sensor_->render(exposure);
        return {frames.begin(), frames.end()};
    }

private:
    std::shared_ptr<SensorModel> sensor_;
};

struct DeviceConfig {
    TOFSensor model = TOFSensor::kova320;
    std::string videoPath, subdevPath;  // absolute, under the system root
    int frameTimeMs = 0;
};

// The emulated driver of one chip: a videobuf2-like capture queue on the video node
// and the control handler on the sub-device. All state is guarded by the process-wide
// registry lock; see VirtualDevice.cpp for the device-call table.
class Device {
public:
    Device(const DeviceConfig& config, std::shared_ptr<SensorModel> sensor);
    Device(const DeviceConfig& config, std::shared_ptr<FrameSource> source);
    ~Device();
    Device(const Device&) = delete;
    Device& operator=(const Device&) = delete;

    // Makes the nodes reachable through the device-call table / takes them away.
    static void install(const std::shared_ptr<Device>& device);
    static void uninstall(const std::shared_ptr<Device>& device);

    // Chosen calls: after `skip` matching calls have passed, the next `count` fail.
    // `request` is an ioctl request or one of the two calls below.
    static constexpr unsigned long kOpenCall = 0;
    static constexpr unsigned long kMmapCall = 1;
    void failCall(unsigned long request, int err, int skip, int count, uint32_t controlId);
    void clearFaults();
    void clearFaults(unsigned long request);
    uint64_t injectedFaults() const;
    int takeFault(unsigned long request, uint32_t controlId);  // errno or 0; registry lock held
    void setLateFrames(bool late);
    void setShortFrames(bool shortFrames);
    void setFrameBytesUsed(uint32_t bytes);
    void setBufferLength(uint32_t bytes);
    void setPollError(bool on);
    void forceControl(uint32_t id, int32_t value);
    bool streaming() const;
    uint32_t bufferCount() const;
    void unplug();

    uint64_t triggerCount() const;
    uint64_t droppedFrames() const;
    uint64_t deliveredFrames() const;
    uint64_t emulationCpuNs() const;
    uint32_t lastExposureUs() const;
    std::vector<uint32_t> exposureHistory() const;
    int control(uint32_t id) const;

    // --- called by the device-call table with the registry lock held ---------------
    struct Buffer;
    using Lock = std::unique_lock<std::mutex>;
    int open(Node node, int flags);                                                                // -errno on failure
    int ioctl(int fd, Node node, bool nonblocking, unsigned long request, void* arg, Lock& lock);  // -errno
    void release(int fd);                                                                          // the file is closed
    int mmapCheck(size_t length, int prot, int flags, off_t offset, int& memfd) const;             // -errno on failure
    short pollEvents(Node node, short requested) const;
    const DeviceConfig& config() const { return cfg_; }
    void closeEventFds();

private:
    int videoIoctl(int fd, bool nonblocking, unsigned long request, void* arg, Lock& lock);
    int subdevIoctl(unsigned long request, void* arg);
    int setControl(uint32_t id, int32_t& value);
    void trigger();
    void pump();
    void deliver(const FrameBytes& frame);
    int allocateBuffers(uint32_t count);
    void freeBuffers();
    void stopStreaming();
    void drainEvents();
    void workerLoop();
    const DriverControl* findControl(uint32_t id) const;

    DeviceConfig cfg_;
    std::shared_ptr<FrameSource> source_;
    std::vector<DriverControl> controls_;
    std::map<uint32_t, int32_t> values_;

    uint32_t frameWidth_, frameHeight_, imageSize_, bufferStride_;
    int videoEvent_ = -1, subdevEvent_ = -1;  // every open file is a duplicate of one of these

    struct BufferSlot {
        enum State { Dequeued, Queued, Done } state = Dequeued;
        uint32_t bytesused = 0, sequence = 0;
        timeval timestamp{};
    };
    std::vector<BufferSlot> buffers_;
    int memfd_ = -1;
    uint8_t* memory_ = nullptr;
    size_t memorySize_ = 0;
    std::deque<int> queued_, done_;
    bool streaming_ = false;
    int owner_ = -1;  // the file that allocated the buffers; others may not use the queue
    uint32_t sequence_ = 0;

    struct Pending {
        std::chrono::steady_clock::time_point due;
        FrameBytes frame;
    };
    std::deque<Pending> pending_;
    std::chrono::steady_clock::time_point busyUntil_{};

    struct FaultRule {
        unsigned long request;
        uint32_t controlId;  // 0: any
        int skip, count, err;
    };
    std::vector<FaultRule> faultRules_;
    uint64_t faultsInjected_ = 0;
    bool late_ = false, short_ = false, unplugged_ = false, stopping_ = false;
    uint32_t bytesUsed_ = 0, bufferLength_ = 0;  // 0: the image size
    bool pollError_ = false;

    uint64_t triggers_ = 0, dropped_ = 0, delivered_ = 0;
    uint64_t emulationCpuNs_ = 0;
    std::deque<uint32_t> exposures_;

    std::thread worker_;
};

}  // namespace kova::vcam
