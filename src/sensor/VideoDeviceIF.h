#pragma once
#include <cstdint>
#include <memory>

#include "framework/Image.h"
#include "kova/Types.h"

using kova::ControlID;
using kova::VideoFormat;

// A control's range and default as the driver reports them.
struct ControlRange {
    int minimum = 0;
    int maximum = 0;
    int step = 1;
    int defaultValue = 0;
};

class VideoDeviceIF {
public:
    virtual ~VideoDeviceIF() = default;
    virtual int setControl(ControlID id, int value) = 0;
    virtual int getControl(ControlID id, int& value) = 0;
    // 0 with the driver's range of a device control, else a negative code.
    virtual int queryControl(ControlID id, ControlRange& range) {
        (void)id;
        (void)range;
        return -22;
    }
    virtual int setFormat(const VideoFormat& format) = 0;
    virtual int getFormat(VideoFormat& format) = 0;
    virtual int nextFrame(std::shared_ptr<Image<unsigned short>>& image, unsigned long timeoutMs) = 0;
    // nextFrame, each word shifted right by `shift` while it is copied out of the
    // driver's buffer, which spares the image a pass of its own. `shifted` is false
    // when the device cannot: the words are then as delivered.
    virtual int nextFrameShifted(std::shared_ptr<Image<unsigned short>>& image, unsigned long timeoutMs, unsigned shift,
                                 bool& shifted) {
        (void)shift;
        shifted = false;
        return nextFrame(image, timeoutMs);
    }
    virtual int setStreaming(bool on) = 0;
    // True once the device has gone away (unplugged); nothing it does will work again.
    virtual bool deviceGone() const { return false; }
    // The driver's sequence number and timestamp (ns) of the frame nextFrame returned
    // last; false when the device cannot say.
    virtual bool lastFrameInfo(uint32_t& sequence, uint64_t& timestampNs) const {
        (void)sequence;
        (void)timestampNs;
        return false;
    }
};
