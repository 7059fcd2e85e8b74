#pragma once
#include <cstdint>

#include <linux/videodev2.h>

#include "controls/ControlRows.h"

// The chip driver's controls on its sub-device, shared by the V4L2 layer and the
// emulated driver: the standard gain and exposure, and the driver's own controls in a
// block after the user class's standard ones. Which control has which id is in the
// control table; only the trigger, which has no public control, is named here alone.
namespace kova::driver {

inline constexpr uint32_t kPrivateBase = V4L2_CID_USER_BASE + 0x1000;

// No pointer to a row here: the undefined-behaviour sanitizer makes comparing one with
// null a non-constant expression.
constexpr uint32_t idOf(ControlID id) {
    for (const auto& row : kova_detail::kControlRows) {
        if (row.id == id) return row.driverId;
    }
    return 0;
}

inline constexpr uint32_t kTrigger = kPrivateBase + 1;  // shutter trigger
inline constexpr uint32_t kGain = idOf(ControlID::GAIN);
inline constexpr uint32_t kExposure = idOf(ControlID::EXPOSURE_US);  // integration time, us
inline constexpr uint32_t kAcquisitionType = idOf(ControlID::ACQUISITION_MODE);
inline constexpr uint32_t kModulationFrequency = idOf(ControlID::MODULATION_FREQUENCY_HZ);  // Hz
inline constexpr uint32_t kHdrTime1 = idOf(ControlID::HDR_INTEGRATION_TIME1_US);            // us
inline constexpr uint32_t kHdrTime2 = idOf(ControlID::HDR_INTEGRATION_TIME2_US);
inline constexpr uint32_t kHdrTime3 = idOf(ControlID::HDR_INTEGRATION_TIME3_US);
inline constexpr uint32_t kLedDelay = idOf(ControlID::LED_DELAY_STEP);

// The numbers drivers in the field answer to.
static_assert(kGain == V4L2_CID_GAIN && kExposure == V4L2_CID_EXPOSURE);
static_assert(kGain == 0x00980913 && kExposure == 0x00980911 && kTrigger == 0x00981901 &&
              kAcquisitionType == 0x00981902 && kModulationFrequency == 0x00981903 && kHdrTime1 == 0x00981905 &&
              kLedDelay == 0x00981909);

}  // namespace kova::driver
