/*
 * Keeps at most one observer under a mutex, with an atomic flag mirroring whether one is attached,
 * so that observer() can skip the lock while nothing watches.
 */
#include "sensor/FrameTap.h"

#include <utility>

namespace kova_detail {

std::shared_ptr<CameraObserver> FrameTap::attach(std::shared_ptr<CameraObserver> observer) {
    std::lock_guard<std::mutex> lock(mutex_);
    // Attaching the observer that is already attached counts as success and returns null.
    if (observer_) return observer_ == observer ? nullptr : observer_;
    observer_ = std::move(observer);
    attached_.store(observer_ != nullptr);
    return nullptr;
}

void FrameTap::detach(const CameraObserver* observer) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (observer_.get() != observer) return;
    observer_.reset();
    attached_.store(false);
}

std::shared_ptr<CameraObserver> FrameTap::observer() const {
    if (!attached_.load(std::memory_order_relaxed)) return nullptr;
    std::lock_guard<std::mutex> lock(mutex_);
    return observer_;
}

}  // namespace kova_detail
