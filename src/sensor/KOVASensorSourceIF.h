#pragma once
#include <cstddef>
#include <memory>

#include "framework/Image.h"
#include "framework/Stage.h"
#include "kova/Types.h"
#include "sensor/VideoDeviceIF.h"

using kova::AcquisitionMode;
using kova::ControlID;
using kova::VideoFormat;

namespace kova_detail {
class FrameTap;
}

class KOVASensorSourceIF {
public:
    virtual ~KOVASensorSourceIF() = default;
    virtual int setupStreaming() = 0;
    virtual int fetchNext() = 0;
    virtual int captureNext(bool triggerNext) = 0;
    virtual int stopStreaming() = 0;
    virtual int setControl(ControlID id, int value) = 0;
    virtual int getControl(ControlID id, int& value) = 0;
    // 0 with the range and default this source answers for a control it or its device
    // holds, else a negative code.
    virtual int describeControl(ControlID id, ControlRange& range) {
        (void)id;
        (void)range;
        return -22;
    }
    virtual int setFormat(const VideoFormat& format) = 0;
    virtual int getFormat(VideoFormat& format) = 0;
    virtual Source<Image<unsigned short>>* getDCSSource(size_t index) = 0;
    virtual Source<Image<unsigned short>>* getGrayscaleSource() = 0;
    virtual Source<float>* getTemperatureSource() = 0;
    // True once the device has gone away (unplugged); nothing it does will work again.
    virtual bool deviceGone() const { return false; }
    // The tap of the camera this source serves: its observer sees every set taken.
    virtual void setTap(std::shared_ptr<kova_detail::FrameTap> tap) { (void)tap; }
};
