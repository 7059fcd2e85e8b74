#pragma once
#include <memory>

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

class ReplayLink {
public:
    virtual ~ReplayLink() = default;
    // The recorded mode of the next set to deliver (the last set's once all are delivered).
    virtual kova::AcquisitionMode nextMode() const = 0;
    // Moves to the next set a capture in `mode` can deliver, passing over sets of
    // other modes.
    virtual ReplayNext prepare(kova::AcquisitionMode mode) = 0;
};

// Null removes the model's link.
void setReplayLink(kova::TOFSensor model, std::shared_ptr<ReplayLink> link);
std::shared_ptr<ReplayLink> replayLinkOf(kova::TOFSensor model);

}  // namespace kova_detail
