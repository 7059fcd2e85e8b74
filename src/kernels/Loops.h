#pragma once
// The portable per-pixel loops, included once by each variant file (Portable.cpp and
// the files under x86/ and arm64/), which the build compiles with that vector unit's
// flags. Everything here has internal linkage, so no variant's code can stand in for
// another's at link time. The loops are branch-free so that they vectorise; float code
// is bit-exact because the library is built without contraction (-ffp-contract=off).
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>

#include "kernels/PixelKernels.h"
#include "stages/ErrorMasks.h"
#include "stages/TofConstants.h"

namespace kova::kernels {
namespace {

template <typename T>
void shiftLoop(const T* __restrict in, T* __restrict out, size_t n, unsigned s) {
    for (size_t i = 0; i < n; ++i) out[i] = static_cast<T>(in[i] >> s);
}

// The camera always drops 4 bits. With the count a constant the compiler shifts
// 16-bit lanes instead of widening every pixel to 32 bits and back.
template <typename T>
void shiftBy4Loop(const T* __restrict in, T* __restrict out, size_t n) {
    for (size_t i = 0; i < n; ++i) out[i] = static_cast<T>(in[i] >> 4);
}

template <typename T>
void shiftInPlaceLoop(T* data, size_t n, unsigned s) {
    for (size_t i = 0; i < n; ++i) data[i] = static_cast<T>(data[i] >> s);
}

template <typename T>
void shiftInPlaceBy4Loop(T* data, size_t n) {
    for (size_t i = 0; i < n; ++i) data[i] = static_cast<T>(data[i] >> 4);
}

void subtractClampedLoop(const u16* __restrict in, const u16* __restrict offset, u16* __restrict out, size_t n) {
    for (size_t i = 0; i < n; ++i) out[i] = static_cast<u16>(in[i] > offset[i] ? in[i] - offset[i] : 0);
}

// Wraps above 65535 x 4096 by definition; no saturation.
void applyGainLoop(const u16* __restrict in, const u16* __restrict gain, u16* __restrict out, size_t n) {
    for (size_t i = 0; i < n; ++i) out[i] = static_cast<u16>((uint32_t{in[i]} * gain[i]) >> 12);
}

void subtractPhaseLoop(const u16* __restrict in, const u16* __restrict offset, u16* __restrict out, size_t n) {
    for (size_t i = 0; i < n; ++i) out[i] = static_cast<u16>(in[i] - offset[i]);
}

void subtractConstantLoop(const u16* __restrict in, u16 c, u16* __restrict out, size_t n) {
    for (size_t i = 0; i < n; ++i) out[i] = static_cast<u16>(in[i] - c);
}

inline u16 correctByTopByteOne(u16 p, const u16* table) { return static_cast<u16>(p - table[p >> 8]); }

void subtractLoop(const u16* __restrict a, const u16* __restrict b, s16* __restrict out, size_t n) {
    for (size_t i = 0; i < n; ++i) out[i] = static_cast<s16>(static_cast<u16>(a[i] - b[i]));
}

// The sum of squares is exact in 32 bits, so the only rounding is its conversion to
// float, whatever the compiler contracts. Its one value above INT32_MAX, 2^31, wraps
// to INT32_MIN, whose magnitude is the same float.
__attribute__((always_inline)) inline u16 amplitudeOne(int32_t x, int32_t y) {
    const uint32_t sq = static_cast<uint32_t>(x * x) + static_cast<uint32_t>(y * y);
    const float len = std::sqrt(std::fabs(static_cast<float>(static_cast<int32_t>(sq))));
    return static_cast<u16>(static_cast<int32_t>(0.5f * len));
}

void amplitudeLoop(const s16* __restrict a, const s16* __restrict b, u16* __restrict out, size_t n) {
    for (size_t i = 0; i < n; ++i) out[i] = amplitudeOne(a[i], b[i]);
}

// atan(2^-i) in counts of 2*pi/65536.
constexpr int32_t kAtanTable[15] = {8192, 4836, 2555, 1297, 651, 326, 163, 81, 41, 20, 10, 5, 3, 1, 1};

// Vectoring CORDIC, branch-free so the loop calling it vectorises: every decision is
// a mask m (0 or all ones) and d*v is written (v ^ m) - m.
__attribute__((always_inline)) inline u16 cordic(int32_t x, int32_t y) {
    const int32_t zero = -static_cast<int32_t>((x | y) == 0);
    // Pre-rotation by half a turn into the right half-plane.
    const int32_t left = x >> 31;
    int32_t X = ((x * 16384) ^ left) - left;
    int32_t Y = ((y * 16384) ^ left) - left;
    int32_t A = left & 32768;
#pragma GCC unroll 15
    for (int i = 0; i < 15; ++i) {
        const int32_t m = Y >> 31;
        const int32_t dx = ((Y >> i) ^ m) - m;
        const int32_t dy = ((X >> i) ^ m) - m;
        X += dx;
        Y -= dy;
        A += (kAtanTable[i] ^ m) - m;
    }
    return static_cast<u16>(A & ~zero);
}

// Truncation toward zero to 32 bits, then the low 16 bits as a signed value. Values
// beyond the 32-bit range saturate and NaN counts as 0 (as Arm's conversion does),
// so no input is undefined.
inline int32_t floatToDiff(float v) {
    const bool high = v >= 2147483648.0f;
    v = v == v ? v : 0.0f;
    v = v < 2147483520.0f ? v : 2147483520.0f;
    v = v > -2147483648.0f ? v : -2147483648.0f;
    const int32_t t = high ? std::numeric_limits<int32_t>::max() : static_cast<int32_t>(v);
    return static_cast<short>(static_cast<uint16_t>(static_cast<uint32_t>(t)));
}

inline int32_t toDiff(s16 v) { return v; }
inline int32_t toDiff(float v) { return floatToDiff(v); }

template <typename T>
void atan2Loop(const T* __restrict y, const T* __restrict x, u16* __restrict out, size_t n) {
    for (size_t i = 0; i < n; ++i) out[i] = cordic(toDiff(x[i]), toDiff(y[i]));
}

// scaled is the distance scale times kCountsToRadiansScale. Exact: a power of two
// taken out of one factor of a product and put into the other.
__attribute__((always_inline)) inline u16 distanceOne(u16 phase, float scaled) {
    const float limit = tpx::tof::kMaxValidDistanceMm;
    float d = tpx::tof::countsToRadians65536(static_cast<float>(phase)) * scaled;
    d = d < limit ? d : limit;
    return static_cast<u16>(static_cast<int32_t>(d));
}

void distanceLoop(const u16* __restrict phase, float scale, u16* __restrict out, size_t n) {
    const float scaled = scale * tpx::tof::kCountsToRadiansScale;
    for (size_t i = 0; i < n; ++i) out[i] = distanceOne(phase[i], scaled);
}

void countsToRadiansLoop(const u16* __restrict in, float* __restrict out, size_t n) {
    for (size_t i = 0; i < n; ++i) out[i] = tpx::tof::countsToRadians(static_cast<float>(in[i]));
}

// An input array of one to four images arrives as four restrict pointers, the unused
// ones null and never read, so the compiler knows that no input overlaps the output.
__attribute__((always_inline)) inline u16 saturationOne(u16 a, u16 b, u16 c, u16 d) {
    const bool zero = (a == 0) | (b == 0) | (c == 0) | (d == 0);
    const bool full = (a == DCS_FULL_SCALE) | (b == DCS_FULL_SCALE) | (c == DCS_FULL_SCALE) | (d == DCS_FULL_SCALE);
    return zero ? PIXEL_ERROR_ZERO_DCS : (full ? PIXEL_ERROR_SATURATED : 0);
}

template <size_t N>
void saturationLoop(const u16* __restrict a, const u16* __restrict b, const u16* __restrict c, const u16* __restrict d,
                    u16* __restrict out, size_t n) {
    for (size_t i = 0; i < n; ++i) {
        if constexpr (N > 1) {
            out[i] = saturationOne(a[i], b[i], c[i], d[i]);
        } else {
            out[i] = saturationOne(a[i], a[i], a[i], a[i]);
        }
    }
}

inline u16 larger(u16 x, u16 y) { return x > y ? x : y; }

template <size_t N>
void mergeMaxLoop(const u16* __restrict a, const u16* __restrict b, const u16* __restrict c, const u16* __restrict d,
                  u16* __restrict out, size_t n) {
    for (size_t i = 0; i < n; ++i) {
        u16 m = larger(a[i], b[i]);
        if constexpr (N > 2) m = larger(m, c[i]);
        if constexpr (N > 3) m = larger(m, d[i]);
        out[i] = m;
    }
}

void applyMaskLoop(const u16* __restrict image, const u16* __restrict mask, u16* __restrict out, size_t n) {
    for (size_t i = 0; i < n; ++i) out[i] = larger(mask[i], image[i]);
}

void errorToZeroLoop(const u16* __restrict in, u16* __restrict out, size_t n) {
    for (size_t i = 0; i < n; ++i) out[i] = in[i] >= PIXEL_ERROR_MIN ? 0 : in[i];
}

// Input k takes over when it is valid and strictly larger than the best so far.
inline void challenge(u16 a, u16 k, u16& best, u16& choice) {
    const bool take = (a < PIXEL_ERROR_MIN) & (a > best);
    best = take ? a : best;
    choice = take ? k : choice;
}

template <size_t N>
void hdrSelectLoop(const u16* __restrict a, const u16* __restrict b, const u16* __restrict c, const u16* __restrict d,
                   u16* __restrict out, size_t n) {
    for (size_t i = 0; i < n; ++i) {
        const u16 a0 = a[i];
        u16 best = ((a0 >= 1) & (a0 < PIXEL_ERROR_MIN)) ? a0 : 0;
        u16 choice = 0;
        challenge(b[i], 1, best, choice);
        if constexpr (N > 2) challenge(c[i], 2, best, choice);
        if constexpr (N > 3) challenge(d[i], 3, best, choice);
        out[i] = choice;
    }
}

// Masks rather than ternaries: the compiler would turn a ternary back into a
// conditional load, which it cannot vectorise.
template <typename T>
inline T pick(u16 s, u16 k, T candidate, T v) {
    const T m = static_cast<T>(-static_cast<int>(s == k));
    return static_cast<T>((candidate & m) | (v & ~m));
}

template <size_t N, typename T>
void stitchLoop(const u16* __restrict sel, const T* __restrict a, const T* __restrict b, const T* __restrict c,
                const T* __restrict d, T* __restrict out, size_t n) {
    for (size_t i = 0; i < n; ++i) {
        const u16 s = sel[i];
        T v = pick<T>(s, 1, b[i], a[i]);
        if constexpr (N > 2) v = pick<T>(s, 2, c[i], v);
        if constexpr (N > 3) v = pick<T>(s, 3, d[i], v);
        out[i] = v;
    }
}

// 3x3 row kernels: a, b and c are the window's three source rows at the first window
// column; out[j] is computed from columns j to j + 2, so each row holds n + 2 values.

// Outputs per pass (a VGA row in one): the per-column scratch stays in the first-level cache.
constexpr size_t kChunk = 1024;

inline u16 lower(u16 x, u16 y) { return y < x ? y : x; }
inline u16 upper(u16 x, u16 y) { return y < x ? x : y; }

// Sorts each column of three: minimum, median and maximum.
__attribute__((always_inline)) inline void sortColumns(const u16* __restrict a, const u16* __restrict b,
                                                       const u16* __restrict c, u16* __restrict mn, u16* __restrict md,
                                                       u16* __restrict mx, size_t n) {
    for (size_t j = 0; j < n; ++j) {
        const u16 l = lower(a[j], b[j]);
        const u16 h = upper(a[j], b[j]);
        const u16 t = upper(l, c[j]);
        mn[j] = lower(l, c[j]);
        md[j] = lower(t, h);
        mx[j] = upper(t, h);
    }
}

inline u16 median3of(u16 p, u16 q, u16 r) { return upper(lower(p, q), lower(upper(p, q), r)); }

// With its columns sorted, the median of a 3x3 window is the median of the largest
// column minimum, the median of the column medians and the smallest column maximum.
__attribute__((always_inline)) inline void mergeColumns(const u16* __restrict mn, const u16* __restrict md,
                                                        const u16* __restrict mx, u16* __restrict out, size_t n) {
    for (size_t j = 0; j < n; ++j) {
        const u16 low = upper(upper(mn[j], mn[j + 1]), mn[j + 2]);
        const u16 high = lower(lower(mx[j], mx[j + 1]), mx[j + 2]);
        out[j] = median3of(low, median3of(md[j], md[j + 1], md[j + 2]), high);
    }
}

__attribute__((always_inline)) inline void sumColumns(const u16* __restrict a, const u16* __restrict b,
                                                      const u16* __restrict c, uint32_t* __restrict sum, size_t n) {
    for (size_t j = 0; j < n; ++j) sum[j] = uint32_t{a[j]} + b[j] + c[j];
}

__attribute__((always_inline)) inline void averageColumns(const uint32_t* __restrict sum, u16* __restrict out,
                                                          size_t n) {
    for (size_t j = 0; j < n; ++j) out[j] = static_cast<u16>((sum[j] + sum[j + 1] + sum[j + 2]) / 9u);
}

// Each column is sorted (or summed) once for the three windows that share it.
void median3RowsLoop(const u16* a, const u16* b, const u16* c, u16* out, size_t n) {
    u16 mn[kChunk + 2], md[kChunk + 2], mx[kChunk + 2];
    for (size_t j = 0; j < n; j += kChunk) {
        const size_t m = n - j < kChunk ? n - j : kChunk;
        sortColumns(a + j, b + j, c + j, mn, md, mx, m + 2);
        mergeColumns(mn, md, mx, out + j, m);
    }
}

void average3RowsLoop(const u16* a, const u16* b, const u16* c, u16* out, size_t n) {
    uint32_t sum[kChunk + 2];
    for (size_t j = 0; j < n; j += kChunk) {
        const size_t m = n - j < kChunk ? n - j : kChunk;
        sumColumns(a + j, b + j, c + j, sum, m + 2);
        averageColumns(sum, out + j, m);
    }
}

// PIXEL_ERROR_EDGE where the larger neighbour difference exceeds threshold, else the centre.
void edge3RowsLoop(const u16* __restrict a, const u16* __restrict b, const u16* __restrict c, u16* __restrict out,
                   size_t n, u16 threshold) {
    for (size_t j = 0; j < n; ++j) {
        const u16 dh = static_cast<u16>(upper(b[j], b[j + 2]) - lower(b[j], b[j + 2]));
        const u16 dv = static_cast<u16>(upper(a[j + 1], c[j + 1]) - lower(a[j + 1], c[j + 1]));
        out[j] = threshold < upper(dh, dv) ? PIXEL_ERROR_EDGE : b[j + 1];
    }
}

void temporalBlendLoop(const u16* __restrict in, const u16* __restrict prev, u16* __restrict out, size_t n, uint32_t a,
                       uint32_t b, u16 threshold) {
    for (size_t i = 0; i < n; ++i) {
        const int32_t x = in[i];
        const int32_t y = prev[i];
        const int32_t d = x - y;
        const int32_t dist = d < 0 ? -d : d;
        const uint32_t mixed = (a * static_cast<uint32_t>(x) + b * static_cast<uint32_t>(y)) >> 12;
        out[i] = dist < threshold ? static_cast<u16>(mixed) : static_cast<u16>(x);
    }
}

// Without integer division, so that it vectorises; every step gives the integer result
// of the filter's definition:
// - 22500 / (amp + 3) as a float quotient truncated: never rounds up to the next
//   integer for any 16-bit amplitude (all are checked in the tests);
// - the gain K = floor(256 P' / S): a float quotient is within one of it (relative
//   error below 2^-22 on a value of at most 256), and the remainder 256 P' - q S
//   decides: it lies in [-S, 2S) with S <= 2^30, so it is exact in 32-bit wrapping
//   arithmetic read as signed;
// - ((256 - K) P') >> 8 split at bit 8 of P', so no product needs more than 32 bits.
void kalmanUpdateLoop(const u16* __restrict z, const u16* __restrict amp, u16* __restrict est, u16* __restrict var,
                      u16* __restrict out, size_t n, uint32_t processNoise, uint32_t limit) {
    for (size_t i = 0; i < n; ++i) {
        const uint32_t x = est[i];
        const auto sigma = static_cast<uint32_t>(
            static_cast<int32_t>(22500.0f / static_cast<float>(static_cast<int32_t>(amp[i]) + 3)));
        const uint32_t r = sigma * sigma;
        const int32_t d = static_cast<int16_t>(static_cast<uint16_t>(z[i] - x));
        const uint32_t pPred = processNoise + var[i];
        const auto dd = static_cast<uint32_t>(d * d);
        // A jump larger than the prediction explains inflates the prediction to match.
        const bool jump = (dd > r) & (dd - r > pPred);
        const uint32_t pNew = jump ? dd - r : pPred;
        const uint32_t s = jump ? dd : pPred + r;
        // S is 0 only with P' = 0: dividing by 1 instead gives the gain 0.
        const uint32_t den = s | static_cast<uint32_t>(s == 0);
        const float quotient =
            static_cast<float>(static_cast<int32_t>(pNew)) * 256.0f / static_cast<float>(static_cast<int32_t>(den));
        const auto q = static_cast<uint32_t>(static_cast<int32_t>(quotient));
        const auto rem = static_cast<int32_t>((pNew << 8) - q * den);
        const uint32_t k = q - static_cast<uint32_t>(rem < 0) + static_cast<uint32_t>(rem >= static_cast<int32_t>(den));
        const int32_t step = (static_cast<int32_t>(k) * d) >> 8;
        const auto xNew = static_cast<u16>(static_cast<int32_t>(x) + step);
        const uint32_t w = 256u - k;
        const uint32_t pUpd = w * (pNew >> 8) + ((w * (pNew & 255u)) >> 8);
        est[i] = xNew;
        var[i] = static_cast<u16>(pUpd < 65535u ? pUpd : 65535u);
        out[i] = pUpd >= limit ? PIXEL_ERROR_LOW_AMPLITUDE : xNew;
    }
}

// Both sums strictly inside (reference - threshold, reference + threshold), all in
// 16-bit wrapping arithmetic: a reference below the threshold wraps the lower bound
// and flags the pixel.
inline bool clean(u16 ref, u16 threshold, u16 d0, u16 d1, u16 d2, u16 d3) {
    const u16 lo = static_cast<u16>(ref - threshold);
    const u16 hi = static_cast<u16>(ref + threshold);
    const u16 s02 = static_cast<u16>(d0 + d2);
    const u16 s13 = static_cast<u16>(d1 + d3);
    return (lo < s02) & (s02 < hi) & (lo < s13) & (s13 < hi);
}

inline u16 reference(u16 offset) { return static_cast<u16>((offset & 0x7FFF) * 2); }

void interferenceMaskLoop(const u16* __restrict d0, const u16* __restrict d1, const u16* __restrict d2,
                          const u16* __restrict d3, const u16* __restrict offset, u16 threshold, u16* __restrict out,
                          size_t n) {
    for (size_t i = 0; i < n; ++i)
        out[i] = clean(reference(offset[i]), threshold, d0[i], d1[i], d2[i], d3[i]) ? 0 : PIXEL_ERROR_INTERFERENCE;
}

void interferenceDetectLoop(const u16* __restrict d0, const u16* __restrict d1, const u16* __restrict d2,
                            const u16* __restrict d3, const u16* offset, u16 threshold, bool latching,
                            const u16* __restrict values, u16* __restrict last, u16* __restrict out, size_t n) {
    const u16 flagged = PIXEL_ERROR_INTERFERENCE;
    const u16 keep = latching ? 0xFFFF : 0;  // a mask keeps the loop free of branches
    if (offset) {
        const u16* __restrict off = offset;
        for (size_t i = 0; i < n; ++i) {
            const bool good = clean(reference(off[i]), threshold, d0[i], d1[i], d2[i], d3[i]);
            const u16 held = last[i];
            const u16 v = values[i];
            last[i] = good ? v : held;
            const u16 bad = static_cast<u16>((held & keep) | (flagged & ~keep));
            out[i] = good ? v : bad;
        }
    } else {
        const u16 ref = reference(kSubstituteDarkLevel);
        for (size_t i = 0; i < n; ++i) {
            const bool good = clean(ref, threshold, d0[i], d1[i], d2[i], d3[i]);
            const u16 held = last[i];
            const u16 v = values[i];
            last[i] = good ? v : held;
            const u16 bad = static_cast<u16>((held & keep) | (flagged & ~keep));
            out[i] = good ? v : bad;
        }
    }
}

template <typename T>
void latchLoop(const T* __restrict in, const u16* __restrict mask, const T* __restrict last, T* __restrict out,
               size_t n) {
    for (size_t i = 0; i < n; ++i) {
        const T held = last[i];
        const T now = in[i];
        out[i] = mask[i] != 0 ? held : now;
    }
}

void lowAmplitudeMaskLoop(const u16* __restrict amp, u16 minimum, u16* __restrict out, size_t n) {
    for (size_t i = 0; i < n; ++i) out[i] = amp[i] < minimum ? PIXEL_ERROR_LOW_AMPLITUDE : 0;
}

void lowAmplitudeValuesLoop(const u16* __restrict amp, const u16* __restrict values, u16 minimum, u16* __restrict out,
                            size_t n) {
    for (size_t i = 0; i < n; ++i) {
        const u16 v = values[i];
        out[i] = amp[i] < minimum ? PIXEL_ERROR_LOW_AMPLITUDE : v;
    }
}

void rayPointsLoop(const u16* __restrict mm, const s16* __restrict rays, float metresPerUnit, float* __restrict xyz,
                   size_t n) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    for (size_t i = 0; i < n; ++i) {
        const u16 d = mm[i];
        const float m = ((d != 0) & (d < PIXEL_ERROR_MIN)) ? static_cast<float>(d) * metresPerUnit : nan;
        xyz[3 * i] = m * static_cast<float>(rays[3 * i]);
        xyz[3 * i + 1] = m * static_cast<float>(rays[3 * i + 1]);
        xyz[3 * i + 2] = m * static_cast<float>(rays[3 * i + 2]);
    }
}

// The distance chain in one pass, split where the phase table sits (a lookup per pixel
// that would keep the rest from vectorising). The front reads the four DCS images.
void distAmpFrontLoop(const u16* __restrict dcs0, const u16* __restrict dcs1, const u16* __restrict dcs2,
                      const u16* __restrict dcs3, u16* __restrict amplitude, u16* __restrict phase,
                      u16* __restrict saturation, size_t n) {
    for (size_t i = 0; i < n; ++i) {
        const int32_t y = static_cast<s16>(static_cast<u16>(dcs3[i] - dcs1[i]));
        const int32_t x = static_cast<s16>(static_cast<u16>(dcs2[i] - dcs0[i]));
        amplitude[i] = amplitudeOne(y, x);
        phase[i] = cordic(x, y);
        saturation[i] = saturationOne(dcs0[i], dcs1[i], dcs2[i], dcs3[i]);
    }
}

inline u16 lowAmplitudeOne(u16 amp, u16 minimum) { return amp < minimum ? PIXEL_ERROR_LOW_AMPLITUDE : 0; }

// In three loops over runs that stay in the first-level cache: with the float distance
// in the same loop as the 16-bit work the compiler vectorises neither.
template <bool Offset, bool Masked>
void distAmpBackLoop(const DistAmpBack& b, size_t n) {
    constexpr size_t kRun = 512;
    const float scaled = b.scale * tpx::tof::kCountsToRadiansScale;
    const u16 c = b.temperatureCorrection;
    const u16 minimum = b.minAmplitude;
    u16 corrected[kRun];
    for (size_t j = 0; j < n; j += kRun) {
        const size_t m = n - j < kRun ? n - j : kRun;
        const u16* __restrict phase = b.phase + j;
        u16* __restrict phaseOut = b.phaseOut + j;
        for (size_t i = 0; i < m; ++i) {
            u16 p = phase[i];
            if constexpr (Offset) p = static_cast<u16>(p - b.offset[j + i]);
            phaseOut[i] = p;
            corrected[i] = static_cast<u16>(p - c);
        }
        u16* __restrict distanceOut = b.distanceOut + j;
        for (size_t i = 0; i < m; ++i) distanceOut[i] = distanceOne(corrected[i], scaled);
        const u16* __restrict amp = b.amplitude + j;
        u16* __restrict amplitudeOut = b.amplitudeOut + j;
        if constexpr (Masked) {
            const u16* __restrict sat = b.saturation + j;
            for (size_t i = 0; i < m; ++i) {
                const u16 s = sat[i];
                const u16 a = amp[i];
                const u16 mask = larger(s, lowAmplitudeOne(a, minimum));
                distanceOut[i] = larger(mask, distanceOut[i]);
                amplitudeOut[i] = larger(s, a);
            }
        } else {
            for (size_t i = 0; i < m; ++i) amplitudeOut[i] = amp[i];
        }
    }
}

void distAmpBackDispatch(const DistAmpBack& b, size_t n) {
    if (b.offset) {
        b.saturation ? distAmpBackLoop<true, true>(b, n) : distAmpBackLoop<true, false>(b, n);
    } else {
        b.saturation ? distAmpBackLoop<false, true>(b, n) : distAmpBackLoop<false, false>(b, n);
    }
}

// This file's loops as a table; a variant replaces the entries it has hand-written.
constexpr Table portableLoops(const char* name) {
    Table t{};
    t.name = name;
    t.shiftU16 = shiftLoop<u16>;
    t.shiftU16By4 = shiftBy4Loop<u16>;
    t.shiftS16 = shiftLoop<s16>;
    t.shiftS16By4 = shiftBy4Loop<s16>;
    t.shiftU16InPlace = shiftInPlaceLoop<u16>;
    t.shiftU16InPlaceBy4 = shiftInPlaceBy4Loop<u16>;
    t.shiftS16InPlace = shiftInPlaceLoop<s16>;
    t.shiftS16InPlaceBy4 = shiftInPlaceBy4Loop<s16>;
    t.subtractClamped = subtractClampedLoop;
    t.applyGain = applyGainLoop;
    t.subtractPhase = subtractPhaseLoop;
    t.subtractConstant = subtractConstantLoop;
    t.correctByTopByte = nullptr;
    t.subtract = subtractLoop;
    t.amplitude = amplitudeLoop;
    t.atan2S16 = atan2Loop<s16>;
    t.atan2F32 = atan2Loop<float>;
    t.phaseToDistance = distanceLoop;
    t.countsToRadians = countsToRadiansLoop;
    t.saturation[1] = saturationLoop<1>;
    t.saturation[4] = saturationLoop<4>;
    t.mergeMax[2] = mergeMaxLoop<2>;
    t.mergeMax[3] = mergeMaxLoop<3>;
    t.mergeMax[4] = mergeMaxLoop<4>;
    t.hdrSelect[2] = hdrSelectLoop<2>;
    t.hdrSelect[3] = hdrSelectLoop<3>;
    t.hdrSelect[4] = hdrSelectLoop<4>;
    t.stitchU16[2] = stitchLoop<2, u16>;
    t.stitchU16[3] = stitchLoop<3, u16>;
    t.stitchU16[4] = stitchLoop<4, u16>;
    t.stitchS16[2] = stitchLoop<2, s16>;
    t.stitchS16[3] = stitchLoop<3, s16>;
    t.stitchS16[4] = stitchLoop<4, s16>;
    t.applyMask = applyMaskLoop;
    t.errorToZero = errorToZeroLoop;
    t.median3Rows = median3RowsLoop;
    t.average3Rows = average3RowsLoop;
    t.edge3Rows = edge3RowsLoop;
    t.temporalBlend = temporalBlendLoop;
    t.kalmanUpdate = kalmanUpdateLoop;
    t.interferenceMask = interferenceMaskLoop;
    t.interferenceDetect = interferenceDetectLoop;
    t.latchU16 = latchLoop<u16>;
    t.latchS16 = latchLoop<s16>;
    t.lowAmplitudeMask = lowAmplitudeMaskLoop;
    t.lowAmplitudeValues = lowAmplitudeValuesLoop;
    t.rayPoints = rayPointsLoop;
    t.distAmpFront = distAmpFrontLoop;
    t.distAmpBack = distAmpBackDispatch;
    return t;
}

}  // namespace
}  // namespace kova::kernels
