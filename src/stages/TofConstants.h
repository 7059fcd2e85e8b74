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

// Phase counts to radians, (p * kTwoPi) / kPhaseCountsPerTurn in single precision,
// bit for bit, without the division (a vector division costs as much as the rest of
// a loop). With x = p * kTwoPi, x / 65535 = x * 2^-16 * (1 + 2^-16 + 2^-32 + ...),
// and x + x * (2^-16 + 2^-32), rounded twice, lands on the correctly rounded
// quotient times 2^16 for every 16-bit count; all 65536 are checked in the tests.
// The factor 2^-16 is exact, so it may also be folded into a following product.
inline constexpr float kCountsToRadiansCorrection = 1.0f / 65536.0f + 1.0f / 4294967296.0f;
inline constexpr float kCountsToRadiansScale = 1.0f / 65536.0f;

// The quotient times 2^16.
inline float countsToRadians65536(float counts) {
    const float x = counts * kTwoPi;
    return x + x * kCountsToRadiansCorrection;
}

inline float countsToRadians(float counts) { return countsToRadians65536(counts) * kCountsToRadiansScale; }

// Distances of 64000 and above are pixel error codes, so a valid distance stops one below.
inline constexpr unsigned short kMaxValidDistanceMm = 63999;

}  // namespace tpx::tof
