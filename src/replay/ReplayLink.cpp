/*
 * Keeps the process-wide table from chip model to its replay link, guarded by one mutex;
 * setReplayLink adds, replaces or, given null, removes an entry, and replayLinkOf returns the
 * entry or null.
 */
#include "replay/ReplayLink.h"

#include <map>
#include <mutex>

namespace kova_detail {
namespace {

struct Links {
    std::mutex mutex;
    std::map<kova::TOFSensor, std::shared_ptr<ReplayLink>> byModel;
};

// Leaked: a camera may close while statics are destroyed.
Links& links() {
    static Links* l = new Links;
    return *l;
}

}  // namespace

void setReplayLink(kova::TOFSensor model, std::shared_ptr<ReplayLink> link) {
    Links& l = links();
    std::lock_guard<std::mutex> lock(l.mutex);
    if (link) {
        // Replaces any link already set for this model.
        l.byModel[model] = std::move(link);
    } else {
        l.byModel.erase(model);
    }
}

std::shared_ptr<ReplayLink> replayLinkOf(kova::TOFSensor model) {
    Links& l = links();
    std::lock_guard<std::mutex> lock(l.mutex);
    auto it = l.byModel.find(model);
    return it == l.byModel.end() ? nullptr : it->second;
}

}  // namespace kova_detail
