#pragma once
#include <cstdint>

#include <linux/videodev2.h>

// The chip driver's controls on its sub-device, shared by the V4L2 layer and the
// emulated driver: the standard gain and exposure, and the driver's own controls in a
// block after the user class's standard ones.
namespace kova::driver {

inline constexpr uint32_t kPrivateBase = V4L2_CID_USER_BASE + 0x1000;

inline constexpr uint32_t kGain = V4L2_CID_GAIN;
inline constexpr uint32_t kExposure = V4L2_CID_EXPOSURE;  // integration time, us
inline constexpr uint32_t kTrigger = kPrivateBase + 1;    // shutter trigger
inline constexpr uint32_t kAcquisitionType = kPrivateBase + 2;
inline constexpr uint32_t kModulationFrequency = kPrivateBase + 3;  // Hz
inline constexpr uint32_t kHdrTime1 = kPrivateBase + 5;             // us
inline constexpr uint32_t kHdrTime2 = kPrivateBase + 6;
inline constexpr uint32_t kHdrTime3 = kPrivateBase + 7;
inline constexpr uint32_t kLedDelay = kPrivateBase + 9;

// The numbers drivers in the field answer to.
static_assert(kGain == 0x00980913 && kExposure == 0x00980911 && kTrigger == 0x00981901 &&
              kAcquisitionType == 0x00981902 && kModulationFrequency == 0x00981903 && kHdrTime1 == 0x00981905 &&
              kLedDelay == 0x00981909);

}  // namespace kova::driver
