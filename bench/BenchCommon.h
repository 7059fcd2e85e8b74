/*
 * Shared benchmark helpers: the 640x480 frame size, the process's minor page-fault count from
 * getrusage, and seeded uniform random 16-bit images.
 */
#pragma once
#include <cstdint>
#include <memory>
#include <random>
#include <sys/resource.h>

#include "framework/Image.h"

namespace bench {

constexpr size_t kWidth = 640;
constexpr size_t kHeight = 480;

inline long minorFaults() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_minflt;
}

// A DCS-like image: 12-bit values around mid-scale.
inline std::shared_ptr<Image<unsigned short>> randomImage(uint32_t seed, unsigned lo = 100, unsigned hi = 4000,
                                                          size_t w = kWidth, size_t h = kHeight) {
    auto img = Image<unsigned short>::create(w, h);
    // The same seed and bounds always give the same pixels, so runs repeat exactly.
    std::mt19937 rng(seed);
    std::uniform_int_distribution<unsigned> dist(lo, hi);
    for (size_t i = 0; i < img->pixelCount(); ++i) img->data[i] = static_cast<unsigned short>(dist(rng));
    return img;
}

}  // namespace bench
