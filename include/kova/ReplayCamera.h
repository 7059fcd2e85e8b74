#pragma once
#include <cerrno>
#include <cstdint>
#include <memory>
#include <string>

#include "kova/Types.h"

namespace kova {

// Returned at once by TOFCam::captureFrame once a replay has delivered every frame set
// its acquisition mode can play; logged as "End of recording" at info level only.
inline constexpr int kEndOfRecording = -ENOMSG;  // -42

struct ReplayOptions {
    bool loop = false;      // start over at the end instead of ending
    bool realtime = false;  // pace frames by the recorded driver timestamps; else as fast as captured
    uint64_t startSet = 0;  // first frame set to deliver
};

// Plays a recording made by kova::Recorder back as a camera. Installed like the
// VirtualCamera (one per process and chip model, through the same system root and
// device calls), so an unmodified TOFCam opens the recorded chip and gets its driver
// version, calibration, temperatures and raw frames through the real V4L2 layer,
// sources and pipelines: processing controls act as on a live camera.
//
// A camera opened on the replayed chip starts in the acquisition mode of the next frame
// set (the first one, or startSet), not in DIST_AMP. Without realtime, every capture,
// streamed or not, delivers the next recorded set, so every set comes exactly once and
// the same recording gives the same frames on every run; with realtime the sets keep
// their recorded spacing. A capture delivers the next set recorded in the camera's mode
// and passes over sets of other modes (DIST_AMP and DCS4 play each other's sets): a
// recording of several modes plays its sets in order as long as the application
// switches to nextMode() before each capture. Once no set is left for the camera's mode,
// captureFrame returns kEndOfRecording at once (with loop it starts over instead).
//
// Controls that change what the sensor captures (modulation frequency, exposure, HDR
// times, gain) accept only values the recording was made with; any other value is
// refused by the driver (EACCES, logged with the recording's name and values). In an
// acquisition mode the recording holds no raw frames for, the driver refuses to
// trigger (EINVAL, logged), so captures fail at once.
class ReplayCamera {
public:
    explicit ReplayCamera(const std::string& path, const ReplayOptions& options = {});
    ~ReplayCamera();
    ReplayCamera(const ReplayCamera&) = delete;
    ReplayCamera& operator=(const ReplayCamera&) = delete;

    // False when the file could not be used (see error()) or the recorded chip model
    // is already installed; nothing is installed then.
    bool installed() const;
    const std::string& error() const;

    TOFSensor model() const;
    uint64_t frameSets() const;      // complete frame sets in the recording
    uint64_t setsDelivered() const;  // frame sets the driver has started delivering
    bool ended() const;              // the end was reached without loop
    // The next frame set to deliver, 0-based; frameSets() once all are delivered.
    uint64_t position() const;
    // The recorded acquisition mode of the set at position() (the last set's at the end).
    AcquisitionMode nextMode() const;
    // Makes set `index` the next one delivered: the next capture gives the frame a live
    // camera gave for it with the same controls (filters that keep a history aside).
    // 0, or -22 (logged) for an index past the recording or a camera not installed.
    int seek(uint64_t index);
    // True when the file had no summary or ended early; recoveryNote() says how much was kept.
    bool recovered() const;
    const std::string& recoveryNote() const;
    std::string systemRoot() const;

    struct Impl;

private:
    std::unique_ptr<Impl> impl_;
};

}  // namespace kova
