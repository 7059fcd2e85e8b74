#pragma once
#include <atomic>
#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include <linux/videodev2.h>

#include "sensor/VideoDeviceIF.h"

// The chip's kernel video driver: a V4L2 capture node for frames and a
// sub-device node for controls. Every system call goes through the platform's
// device-I/O table; paths are used as given (callers resolve them).
class V4l2Sensor : public VideoDeviceIF {
public:
    struct Buffers {
        void* start = nullptr;
        size_t length = 0;
    };

    // Opens and initialises a device; empty on failure (logged).
    static std::unique_ptr<VideoDeviceIF> acquire(std::string videoPath, std::string subdevPath,
                                                  unsigned long bufferCount);

    V4l2Sensor(std::string videoPath, std::string subdevPath);
    ~V4l2Sensor() override;
    V4l2Sensor(const V4l2Sensor&) = delete;
    V4l2Sensor& operator=(const V4l2Sensor&) = delete;

    int open();
    // -114 when not open.
    int close();
    int initialize(unsigned long bufferCount);

    int setControl(ControlID id, int value) override;
    int getControl(ControlID id, int& value) override;
    int queryControl(ControlID id, ControlRange& range) override;
    int setFormat(const VideoFormat& format) override;
    int getFormat(VideoFormat& format) override;
    int nextFrame(std::shared_ptr<Image<unsigned short>>& image, unsigned long timeoutMs) override;
    int nextFrameShifted(std::shared_ptr<Image<unsigned short>>& image, unsigned long timeoutMs, unsigned shift,
                         bool& shifted) override;
    int setStreaming(bool on) override;
    bool deviceGone() const override { return gone_.load(); }
    bool lastFrameInfo(uint32_t& sequence, uint64_t& timestampNs) const override;

    int prepareBuffers(unsigned long count);
    void cleanupBuffers();
    int queueAllBuffers();
    int dequeueBuffer(v4l2_buffer& buffer, unsigned timeoutMs);
    int enqueueBuffer(v4l2_buffer& buffer);

    bool isOpen() const { return open_; }
    size_t bufferCount() const { return buffers_.size(); }

private:
    // Dequeues a frame and copies it into image, shifting each word right by `shift`.
    int takeFrame(Image<unsigned short>& image, unsigned long timeoutMs, unsigned shift);
    // Every request goes through here, so a device that went away is noticed once.
    int xioctl(int fd, unsigned long request, void* arg);
    // xioctl that logs a failure as "<format>: <strerror>" and keeps errno for the caller.
    int request(int fd, unsigned long request, void* arg, const char* format, ...)
        __attribute__((format(printf, 5, 6)));

    std::string videoPath_;
    std::string subdevPath_;
    int videoFd_ = -1;
    int subdevFd_ = -1;
    bool open_ = false;
    std::vector<Buffers> buffers_;
    std::atomic<bool> gone_{false};
    uint32_t lastSequence_ = 0;
    uint64_t lastTimestampNs_ = 0;
};
