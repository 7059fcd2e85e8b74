#pragma once
#include <memory>

#include "kova/TOFCam.h"
#include "sensor/FrameTap.h"

namespace kova_detail {

// The tap of `camera`, where a recorder attaches; null for a camera that could not be made.
std::shared_ptr<FrameTap> frameTapOf(kova::TOFCam& camera);

}  // namespace kova_detail
