#pragma once
#include <memory>
#include <vector>

#include "kova/ControlInfo.h"
#include "kova/PointCloud.h"
#include "kova/TOFFrame.h"
#include "kova/Types.h"

namespace kova {

// A time-of-flight camera. Operations return 0 or a negative errno value and
// never throw; failures are also logged.
//
// Every operation may be called from any thread, also at the same time: calls that
// change the camera run one after the other. A captureFrame waiting for a streamed
// frame holds nothing up; a stopStream() from another thread ends that wait with -11,
// close() with -22, and a mode switch lets it wait on for the new mode's frame.
// The stream rides out short driver faults by restarting itself; a device that is gone
// is reported as -19 by every call that needs it, and logged once, not on every call.
// A mode switch that cannot build its new pipeline keeps the one it has.
// On a replayed chip (kova::ReplayCamera) the camera opens in the recording's mode,
// every capture delivers the next recorded set, and once the recording has no set left
// for the mode captureFrame returns kova::kEndOfRecording (-42) at once.
class TOFCam {
public:
    struct Impl;

    explicit TOFCam(TOFSensor sensor = TOFSensor::autodetect);
    ~TOFCam();
    TOFCam(const TOFCam&) = delete;
    TOFCam& operator=(const TOFCam&) = delete;

    int open();
    int close();
    // Returns once the driver streams, or with the code of the step that failed.
    int startStream();
    int stopStream();
    int setControl(ControlID id, int value);
    int getControl(ControlID id, int& value);
    // Every control with its range, default, unit, meaning and modes, by number. Works
    // before open() with the built-in values; once open, the driver's own ranges and
    // defaults replace them.
    int describeControls(std::vector<ControlInfo>& controls);
    // On success replaces `frame`; on failure leaves it untouched.
    int captureFrame(std::unique_ptr<TOFFrame>& frame);
    // The lens calibration read by open(). -22 not open, -61 none or broken.
    int getLensCalibration(LensCalibration& lens);

private:
    std::unique_ptr<Impl> impl_;
};

}  // namespace kova
