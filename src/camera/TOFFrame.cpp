/*
 * Hands out read-only pointers into a frame's images, chosen by frame type. The 16-bit images come
 * straight from the shared Impl. Phase in radians is converted from the phase counts on first
 * request and cached in the Impl. Every accessor returns null when the frame has no Impl, the
 * image is absent, or the type or index does not match.
 */
#include "kova/TOFFrame.h"

#include <new>

#include "camera/PhaseConversion.h"
#include "camera/TOFFrameImpl.h"
#include "framework/platform/logging.h"

namespace kova {

const Image<float>* TOFFrame::Impl::phase() const {
    if (!phaseCounts) return nullptr;
    // The lambda catches its own exception and returns normally, so call_once counts it as done:
    // after an out-of-memory failure later calls return null without retrying.
    std::call_once(phaseOnce, [this] {
        try {
            auto image = Image<float>::create(phaseCounts->width, phaseCounts->height);
            phaseToRadians(phaseCounts->data, image->data, image->pixelCount());
            // Assigned only after conversion finishes, so a failed allocation leaves radians null.
            radians = std::move(image);
        } catch (const std::bad_alloc&) {
            KOVA_LOGE("Out of memory for the phase image");
        }
    });
    return radians.get();
}

TOFFrame::TOFFrame(std::unique_ptr<Impl>&& impl, uint16_t width, uint16_t height)
    : impl_(std::move(impl)), height_(height), width_(width) {}

TOFFrame::~TOFFrame() = default;

// A frame without an Impl reports default-constructed metadata.
TOFMetadata TOFFrame::getMetadata() const { return impl_ ? impl_->metadata : TOFMetadata{}; }

template <>
const uint16_t* TOFFrame::getData<uint16_t>(FrameType type, size_t index) const {
    if (!impl_) return nullptr;
    const Image<unsigned short>* image = nullptr;
    switch (type) {
        case FrameType::DCS:
            // Guards the fixed array: with kMaxDcs = 12, only indices 0 to 11 are looked up.
            if (index >= Impl::kMaxDcs) return nullptr;
            image = impl_->dcs[index].get();
            if (!image) KOVA_LOGE("DCS image %zu not available in this acquisition mode", index);
            break;
        case FrameType::AMPLITUDE:
            image = impl_->amplitude.get();
            if (!image) KOVA_LOGE("Amplitude image not available in this acquisition mode");
            break;
        case FrameType::DISTANCE:
            image = impl_->distance.get();
            if (!image) KOVA_LOGE("Distance image not available in this acquisition mode");
            break;
        case FrameType::GRAYSCALE:
            image = impl_->grayscale.get();
            if (!image) KOVA_LOGE("Grayscale image not available in this acquisition mode");
            break;
        // PHASE falls here, since phase is served only through the float overload.
        default: return nullptr;
    }
    return image ? image->data : nullptr;
}

template <>
const float* TOFFrame::getData<float>(FrameType type, size_t) const {
    if (!impl_ || type != FrameType::PHASE) return nullptr;
    if (!impl_->phaseCounts) {
        KOVA_LOGE("Phase image not available in this acquisition mode");
        return nullptr;
    }
    const Image<float>* phase = impl_->phase();
    return phase ? phase->data : nullptr;
}

}  // namespace kova
