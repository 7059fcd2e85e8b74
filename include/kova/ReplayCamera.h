#pragma once
#include <cstdint>
#include <memory>
#include <string>

#include "kova/Types.h"

namespace kova {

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
// Controls that change what the sensor captures (modulation frequency, exposure, HDR
// times, gain) accept only values the recording was made with; any other value is
// refused by the driver (EACCES, logged with the recording's name and values). In an
// acquisition mode the recording holds no raw frames for, the driver refuses to
// trigger (EINVAL, logged), so captures fail at once.
// At the end of the recording without loop the driver delivers nothing more, so a
// capture times out as with a camera that stopped delivering; this is logged.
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
    // True when the file had no summary or ended early; recoveryNote() says how much was kept.
    bool recovered() const;
    const std::string& recoveryNote() const;
    std::string systemRoot() const;

    struct Impl;

private:
    std::unique_ptr<Impl> impl_;
};

}  // namespace kova
