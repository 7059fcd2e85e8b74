#pragma once

// Numbers shared by the distance and temperature conversions. They are the exact
// single-precision values the conversions are defined with; do not "improve" them.
namespace tpx::tof {

// Speed of light in millimetres per second: 299792458 m/s as a float, times 1000
// in float arithmetic.
inline constexpr float kSpeedOfLightMmPerS = 299792433152.0f;
inline constexpr float kPi = 3.1415927f;
inline constexpr float kTwoPi = 6.2831855f;
inline constexpr float kFourPi = 12.566371f;

// Distances and calibration values use 2*pi/65535 per phase count, while the
// CORDIC itself turns a full circle into 65536 counts.
inline constexpr float kPhaseCountsPerTurn = 65535.0f;

// Distances of 64000 and above are pixel error codes, so a valid distance stops one below.
inline constexpr unsigned short kMaxValidDistanceMm = 63999;

}  // namespace tpx::tof
