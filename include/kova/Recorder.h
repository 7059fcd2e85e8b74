#pragma once
#include <cstdint>
#include <memory>
#include <string>

#include "kova/TOFCam.h"

namespace kova {

struct RecorderOptions {
    bool processed = false;  // also the frames the application captures
    bool zstd = false;       // zstd chunk compression
    // Frame sets waiting for the disk beyond this many bytes are dropped.
    uint64_t queueBytes = uint64_t{64} << 20;
    // A chunk of the file is written once it holds this much; a killed recording
    // keeps every complete chunk.
    uint64_t chunkBytes = uint64_t{4} << 20;
    // For reprocessing a recording: a camera on a ReplayCamera is recorded with the
    // recording's times (set and frame stamps, driver sequence numbers and timestamps;
    // captured frames get their set's stamp) instead of the clock, and the camera waits
    // for the disk instead of sets being dropped. So the same recording, controls and
    // captures give the same file.
    bool recordedTime = false;
};

// Written counts only what is in the file: a set that waits in an unwritten chunk, or
// in one a full disk refused, is not counted.
struct RecorderStats {
    uint64_t setsWritten = 0;       // raw frame sets in the file
    uint64_t setsDropped = 0;       // sets (and captured frames) the disk could not take in time
    uint64_t processedWritten = 0;  // captured frames in the file
    uint64_t bytesWritten = 0;      // file size so far
};

// Records a camera into an MCAP file with ROS 2 message types: every frame set the
// driver delivers, bit for bit before any processing, with the controls and
// temperature of that set, the chip model, driver version and the calibration files
// in use; optionally the frames the application captures. The streaming thread only
// copies frames into a bounded queue; a writer thread does the rest. If the disk
// falls behind, recorded sets are dropped (counted, logged once per burst), never
// camera frames. A write error stops the recording (logged, see error()); the
// camera keeps streaming and the file stays readable up to its last complete chunk.
// Operations return 0 or a negative errno value and never throw.
class Recorder {
public:
    // Records `camera`, which must outlive the recorder, into `path`.
    Recorder(TOFCam& camera, std::string path, const RecorderOptions& options = {});
    // Stops and finalises the file.
    ~Recorder();
    Recorder(const Recorder&) = delete;
    Recorder& operator=(const Recorder&) = delete;

    // Creates the file and starts recording; -16 when already recording, and -16 when
    // another recorder records the camera (logged, see error(); the file is not touched).
    int start();
    // Writes what is queued, the summary and the footer; 0 when not recording.
    // Returns the error that stopped a recording early, if one did. Any thread may call
    // it, several at once: one finalises, the others wait for that and return 0.
    int stop();

    bool recording() const;
    const std::string& path() const;
    RecorderStats stats() const;
    // Why the recording could not start or stopped early; empty when neither.
    std::string error() const;

    struct Impl;

private:
    std::shared_ptr<Impl> impl_;
};

}  // namespace kova
