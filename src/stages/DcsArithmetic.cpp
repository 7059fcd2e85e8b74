#include "stages/DcsArithmetic.h"

#include "framework/Simd.h"

#include <cmath>
#include <cstdint>
#include <limits>

#include "framework/platform/logging.h"
#include "stages/TofConstants.h"

#if defined(KOVA_AVX512_KERNELS)
#include <immintrin.h>
#endif

namespace {

// Missing images cannot come through a connected graph; guard anyway rather than crash.
template <typename A, typename B>
bool bothPresent(const std::shared_ptr<A>& a, const std::shared_ptr<B>& b) {
    return a && b;
}

// atan(2^-i) in counts of 2*pi/65536.
constexpr int32_t kAtanTable[15] = {8192, 4836, 2555, 1297, 651, 326, 163, 81, 41, 20, 10, 5, 3, 1, 1};

// Vectoring CORDIC, branch-free so the loop calling it vectorises: every decision is
// a mask m (0 or all ones) and d*v is written (v ^ m) - m.
__attribute__((always_inline)) inline unsigned short cordic(int32_t x, int32_t y) {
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
    return static_cast<unsigned short>(A & ~zero);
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

inline int32_t toDiff(short v) { return v; }
inline int32_t toDiff(float v) { return floatToDiff(v); }

KOVA_SIMD_CLONES void subtractKernel(const unsigned short* __restrict a, const unsigned short* __restrict b, short* __restrict out,
                    size_t n) {
    for (size_t i = 0; i < n; ++i) out[i] = static_cast<short>(static_cast<unsigned short>(a[i] - b[i]));
}

KOVA_SIMD_CLONES void amplitudeKernel(const short* __restrict a, const short* __restrict b, unsigned short* __restrict out,
                     size_t n) {
    for (size_t i = 0; i < n; ++i) {
        // The sum of squares is exact in 32 bits, so the only rounding is its conversion
        // to float, whatever the compiler contracts. Its one value above INT32_MAX,
        // 2^31, wraps to INT32_MIN, whose magnitude is the same float.
        const int32_t x = a[i];
        const int32_t y = b[i];
        const uint32_t sq = static_cast<uint32_t>(x * x) + static_cast<uint32_t>(y * y);
        const float len = std::sqrt(std::fabs(static_cast<float>(static_cast<int32_t>(sq))));
        out[i] = static_cast<unsigned short>(static_cast<int32_t>(0.5f * len));
    }
}

template <typename T>
KOVA_SIMD_CLONES void cordicKernel(const T* __restrict y, const T* __restrict x, unsigned short* __restrict out, size_t n) {
    for (size_t i = 0; i < n; ++i) out[i] = cordic(toDiff(x[i]), toDiff(y[i]));
}

KOVA_SIMD_CLONES void distanceKernel(const unsigned short* __restrict phase, float scale, unsigned short* __restrict out, size_t n) {
    const float limit = tpx::tof::kMaxValidDistanceMm;
    // Exact: a power of two taken out of one factor of a product and put into the other.
    const float scaled = scale * tpx::tof::kCountsToRadiansScale;
    for (size_t i = 0; i < n; ++i) {
        float d = tpx::tof::countsToRadians65536(static_cast<float>(phase[i])) * scaled;
        d = d < limit ? d : limit;
        out[i] = static_cast<unsigned short>(static_cast<int32_t>(d));
    }
}

#if defined(KOVA_AVX512_KERNELS)
// The same arithmetic as distanceKernel, 32 pixels a step. A count becomes a float by
// placing it in the mantissa of 2^23 and subtracting 2^23 (exact), which interleaves the
// pixels within each 128-bit lane; the final pack undoes that. Distances are never
// negative (the scale is positive), so the unsigned saturating pack truncates nothing.
__attribute__((target("avx512f,avx512bw"), always_inline)) inline __m512i distance16(__m512 counts, __m512 twoPi,
                                                                                 __m512 correction, __m512 s,
                                                                                 __m512 limit) {
    const __m512 x = _mm512_mul_ps(counts, twoPi);
    const __m512 d = _mm512_mul_ps(_mm512_add_ps(x, _mm512_mul_ps(x, correction)), s);
    // (d < limit ? d : limit), NaN included. The all-lanes masked forms avoid GCC's
    // undefined-register placeholder, which it then warns about.
    const __m512 clamped = _mm512_mask_min_ps(d, 0xFFFF, d, limit);
    return _mm512_mask_cvttps_epi32(_mm512_setzero_si512(), 0xFFFF, clamped);
}

__attribute__((target("avx512f,avx512bw"))) void distanceKernelAvx512(const unsigned short* __restrict phase,
                                                                     float scale, unsigned short* __restrict out,
                                                                     size_t n) {
    const float scaled = scale * tpx::tof::kCountsToRadiansScale;
    const __m512i exponent = _mm512_set1_epi16(0x4B00);
    const __m512 twoPow23 = _mm512_set1_ps(8388608.0f);
    const __m512 twoPi = _mm512_set1_ps(tpx::tof::kTwoPi);
    const __m512 correction = _mm512_set1_ps(tpx::tof::kCountsToRadiansCorrection);
    const __m512 s = _mm512_set1_ps(scaled);
    const __m512 limit = _mm512_set1_ps(static_cast<float>(tpx::tof::kMaxValidDistanceMm));
    size_t i = 0;
    for (; i + 32 <= n; i += 32) {
        const __m512i p = _mm512_loadu_si512(phase + i);
        const __m512 lo = _mm512_sub_ps(_mm512_castsi512_ps(_mm512_unpacklo_epi16(p, exponent)), twoPow23);
        const __m512 hi = _mm512_sub_ps(_mm512_castsi512_ps(_mm512_unpackhi_epi16(p, exponent)), twoPow23);
        _mm512_storeu_si512(out + i, _mm512_packus_epi32(distance16(lo, twoPi, correction, s, limit),
                                                         distance16(hi, twoPi, correction, s, limit)));
    }
    if (i < n) distanceKernel(phase + i, scale, out + i, n - i);
}
#endif

void phaseToDistance(const unsigned short* phase, float scale, unsigned short* out, size_t n) {
#if defined(KOVA_AVX512_KERNELS)
    if (kova_simd::haveAvx512bw()) {
        distanceKernelAvx512(phase, scale, out, n);
        return;
    }
#endif
    distanceKernel(phase, scale, out, n);
}

}  // namespace

Subtract::Subtract() : Stage<Image<short>>("Subtract") {
    registerInput(&minuend);
    registerInput(&subtrahend);
}

int Subtract::action() {
    auto a = minuend.value();
    auto b = subtrahend.value();
    if (!bothPresent(a, b)) return -22;
    if (!sameSize(*a, *b)) return -1;
    auto out = Image<short>::create(a->width, a->height);
    subtractKernel(a->data, b->data, out->data, out->pixelCount());
    output = std::move(out);
    return 0;
}

Amplitude::Amplitude() : Stage<Image<unsigned short>>("Amplitude") {
    registerInput(&in0);
    registerInput(&in1);
}

int Amplitude::action() {
    auto a = in0.value();
    auto b = in1.value();
    if (!bothPresent(a, b)) return -22;
    if (!sameSize(*a, *b)) return -1;
    auto out = Image<unsigned short>::create(a->width, a->height);
    amplitudeKernel(a->data, b->data, out->data, out->pixelCount());
    output = std::move(out);
    return 0;
}

template <typename T>
Atan2CORDIC<T>::Atan2CORDIC() : Stage<PhaseImage>("Atan2 CORDIC") {
    registerInput(&y);
    registerInput(&x);
}

template <typename T>
int Atan2CORDIC<T>::action() {
    auto yi = y.value();
    auto xi = x.value();
    if (!bothPresent(yi, xi)) return -22;
    // Both parts come from one sensor in every graph; differing sizes mean a wiring
    // fault, and reading the smaller image to the larger one's size would overrun it.
    if (!sameSize(*yi, *xi)) return -1;
    auto out = PhaseImage::create(yi->width, xi->height);
    cordicKernel<T>(yi->data, xi->data, phaseWords(*out), out->pixelCount());
    output = std::move(out);
    return 0;
}

template class Atan2CORDIC<short>;
template class Atan2CORDIC<float>;

PhaseToDistance::PhaseToDistance(unsigned int modulationFrequency)
    : Stage<Image<unsigned short>>("Phase to Dist."),
      // Stands in if the first frequency is unusable (0 Hz).
      scale(tpx::tof::kSpeedOfLightMmPerS / (10000000.0f * tpx::tof::kFourPi)) {
    registerInput(&phase);
    setModulationFrequency(modulationFrequency);
}

// Below about 2.34 MHz the unambiguous range no longer fits below the error codes
// (64000 and up). Such a frequency is accepted, and distances are clamped to
// 63999 mm instead of wrapping into small or error-code values. 0 Hz has no scale
// at all: the previous one is kept.
void PhaseToDistance::setModulationFrequency(unsigned int modulationFrequency) {
    if (modulationFrequency == 0) {
        KOVA_LOGE("Phase to distance: modulation frequency 0 Hz is invalid; keeping the previous distance scale.");
        return;
    }
    scale = tpx::tof::kSpeedOfLightMmPerS / (static_cast<float>(modulationFrequency) * tpx::tof::kFourPi);
    if (tpx::tof::kTwoPi * scale > static_cast<float>(tpx::tof::kMaxValidDistanceMm)) {
        KOVA_LOGW("Phase to distance: modulation frequency %u Hz gives a range beyond %u mm; distances are clamped.",
                  modulationFrequency, static_cast<unsigned>(tpx::tof::kMaxValidDistanceMm));
    }
}

int PhaseToDistance::action() {
    auto in = phase.value();
    if (!in) return -22;
    auto out = Image<unsigned short>::create(in->width, in->height);
    phaseToDistance(phaseWords(*in), scale, out->data, out->pixelCount());
    output = std::move(out);
    return 0;
}
