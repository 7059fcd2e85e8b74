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

// Phase counts to radians: (p * kTwoPi) / kPhaseCountsPerTurn in single precision,
// bit for bit, without the division. With y = p * kTwoPi / 65536 (an exact scaling),
// the quotient is y * (1 + 2^-16 + 2^-32 + ...); both correction terms are exact
// scalings too, and the one rounding of the final sum lands on the correctly rounded
// quotient for every 16-bit count (all 65536 are checked in the tests). A vector
// division costs as much as the rest of the loop together.
inline float countsToRadians(float counts) {
    const float y = counts * kTwoPi * (1.0f / 65536.0f);
    return y + (y * (1.0f / 65536.0f) + y * (1.0f / 4294967296.0f));
}

// Distances of 64000 and above are pixel error codes, so a valid distance stops one below.
inline constexpr unsigned short kMaxValidDistanceMm = 63999;

}  // namespace tpx::tof
