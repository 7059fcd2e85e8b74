#pragma once
#include <cstdint>
#include <memory>
#include <mutex>

#include "framework/Image.h"
#include "kova/TOFFrame.h"

namespace kova {
namespace pc {
class LensModel;
}

// Shared pointers to the frame's images; an empty pointer means the image is
// not part of this frame.
struct TOFFrame::Impl {
    static constexpr size_t kMaxDcs = 12;

    std::shared_ptr<Image<unsigned short>> dcs[kMaxDcs];
    std::shared_ptr<Image<unsigned short>> amplitude;
    std::shared_ptr<Image<unsigned short>> distance;
    std::shared_ptr<Image<unsigned short>> grayscale;
    // The phase as the pipeline made it, in counts; most applications never ask for it
    // in radians, so the conversion waits for the first request.
    std::shared_ptr<Image<PhaseType<unsigned short>>> phaseCounts;
    // Null until then, and without phase counts.
    const Image<float>* phase() const;
    TOFMetadata metadata;
    // The camera's lens when the frame was captured; null without one.
    std::shared_ptr<const pc::LensModel> lens;

    // Numbers the captured frames; reset by every new camera.
    static uint64_t frameCounter;

private:
    // Several threads may ask one frame for its phase at once.
    mutable std::once_flag phaseOnce;
    mutable std::shared_ptr<Image<float>> radians;
};

// Library code's window into a frame's images, which TOFFrame keeps to itself.
struct TOFFrameAccess {
    static const TOFFrame::Impl* impl(const TOFFrame& frame) { return frame.impl_.get(); }
};

}  // namespace kova
