#pragma once
#include <cstdint>
#include <memory>
#include <vector>

#include "kova/Types.h"

// What a camera opened on a replayed chip asks of the replay: the mode to open in, and
// whether a set is left for its next capture. A replay registers one per chip model
// while it is installed; a camera takes it at open and keeps it until it closes.
namespace kova_detail {

enum class ReplayNext {
    Ready,        // the next capture delivers a recorded set
    Ended,        // every set this mode could deliver has been delivered
    NotRecorded,  // the recording holds no set for this mode at all
};

// The recorded times of a set: its stamp, and per raw frame the stamp, the driver's
// sequence number and timestamp.
struct RecordedTimes {
    uint64_t stampNs = 0;
    std::vector<uint64_t> rawStampsNs, driverTimestampsNs;
    std::vector<uint32_t> driverSequences;
};

class ReplayLink {
public:
    virtual ~ReplayLink() = default;
    // The recorded mode of the next set to deliver (the last set's once all are delivered).
    virtual kova::AcquisitionMode nextMode() const = 0;
    // Moves to the next set a capture in `mode` can deliver, passing over sets of
    // other modes.
    virtual ReplayNext prepare(kova::AcquisitionMode mode) = 0;
    // The times of the set the driver started delivering last; false before the first.
    virtual bool deliveredTimes(RecordedTimes& times) const = 0;
};

// Null removes the model's link.
void setReplayLink(kova::TOFSensor model, std::shared_ptr<ReplayLink> link);
std::shared_ptr<ReplayLink> replayLinkOf(kova::TOFSensor model);

}  // namespace kova_detail
