#include "sensor/FrameTap.h"

#include <algorithm>
#include <atomic>
#include <mutex>
#include <utility>
#include <vector>

namespace kova_detail {
namespace {

struct Taps {
    std::mutex mutex;
    std::vector<std::pair<const void*, std::shared_ptr<CameraObserver>>> entries;
    std::atomic<size_t> count{0};
};

// Leaked: a streaming thread may still ask while statics are destroyed.
Taps& taps() {
    static Taps* t = new Taps;
    return *t;
}

}  // namespace

std::shared_ptr<CameraObserver> attachObserver(const void* camera, std::shared_ptr<CameraObserver> observer) {
    Taps& t = taps();
    std::lock_guard<std::mutex> lock(t.mutex);
    for (auto& e : t.entries) {
        // Replacing would leave the first observer believing it still watches.
        if (e.first == camera) return e.second == observer ? nullptr : e.second;
    }
    t.entries.emplace_back(camera, std::move(observer));
    t.count.store(t.entries.size());
    return nullptr;
}

void detachObserver(const void* camera, const CameraObserver* observer) {
    Taps& t = taps();
    std::lock_guard<std::mutex> lock(t.mutex);
    t.entries.erase(std::remove_if(t.entries.begin(), t.entries.end(),
                                   [&](const auto& e) { return e.first == camera && e.second.get() == observer; }),
                    t.entries.end());
    t.count.store(t.entries.size());
}

std::shared_ptr<CameraObserver> observerOf(const void* camera) {
    Taps& t = taps();
    if (!camera || t.count.load(std::memory_order_relaxed) == 0) return nullptr;
    std::lock_guard<std::mutex> lock(t.mutex);
    for (const auto& e : t.entries) {
        if (e.first == camera) return e.second;
    }
    return nullptr;
}

void notifyCaptured(const void* camera, const kova::TOFFrame& frame) {
    if (auto observer = observerOf(camera)) observer->frameCaptured(frame);
}

}  // namespace kova_detail
