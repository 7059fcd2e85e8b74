#pragma once
#include <cstddef>
#include <cstdint>
#include <memory>

#include "kova/Types.h"

namespace kova {

// One captured frame. Its images stay valid for the frame's whole life and are
// never written again by the library.
class TOFFrame {
public:
    struct Impl;

    TOFFrame(std::unique_ptr<Impl>&& impl, uint16_t width, uint16_t height);
    ~TOFFrame();
    TOFFrame(const TOFFrame&) = delete;
    TOFFrame& operator=(const TOFFrame&) = delete;

    TOFMetadata getMetadata() const;

    // Row-major width x height pixels of the selected image, or null when the
    // image is not part of this frame. Provided for uint16_t and float.
    template <typename T>
    const T* getData(FrameType type, size_t index = 0) const;

    uint16_t getWidth() const { return width_; }
    uint16_t getHeight() const { return height_; }

private:
    friend struct TOFFrameAccess;
    std::unique_ptr<Impl> impl_;
    uint16_t height_;
    uint16_t width_;
};

template <>
const uint16_t* TOFFrame::getData<uint16_t>(FrameType type, size_t index) const;
template <>
const float* TOFFrame::getData<float>(FrameType type, size_t index) const;

}  // namespace kova
