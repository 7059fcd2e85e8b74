#pragma once
#include <cstddef>
#include <cstdint>

#include "kova/TOFFrame.h"

// Every pixel of every image a frame holds, hashed (FNV-1a): a frame that changes after
// it was handed out changes its sum. Absent images log their "not available" message.
inline uint64_t frameChecksum(const kova::TOFFrame& f) {
    using kova::FrameType;
    uint64_t h = 1469598103934665603ull;
    auto mix = [&h](const void* data, size_t bytes) {
        const auto* p = static_cast<const unsigned char*>(data);
        for (size_t i = 0; i < bytes; ++i) h = (h ^ p[i]) * 1099511628211ull;
    };
    const size_t n = size_t{f.getWidth()} * f.getHeight();
    for (FrameType t : {FrameType::AMPLITUDE, FrameType::DISTANCE, FrameType::GRAYSCALE}) {
        if (const uint16_t* d = f.getData<uint16_t>(t, 0)) mix(d, n * 2);
    }
    for (size_t k = 0; k < 12; ++k) {
        if (const uint16_t* d = f.getData<uint16_t>(FrameType::DCS, k)) mix(d, n * 2);
    }
    if (const float* d = f.getData<float>(FrameType::PHASE, 0)) mix(d, n * 4);
    return h;
}
