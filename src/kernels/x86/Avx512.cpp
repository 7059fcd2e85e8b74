// Compiled for AVX-512 (cmake/KovaKernels.cmake): the portable loops, and hand-written
// versions of two the compiler cannot vectorise well.
#include <immintrin.h>

#include "kernels/Loops.h"
#include "kernels/Variants.h"

namespace kova::kernels {
namespace {

// A 256-entry table lookup per pixel done with register permutes instead of loads:
// scalar loads of a 64K table run at about one pixel per cycle, and vector gathers
// are slower still on current cores.
void correctByTopByteAvx512(const u16* __restrict in, const u16* __restrict table, u16* __restrict out, size_t n) {
    __m512i t[8];
    for (int j = 0; j < 8; ++j) t[j] = _mm512_loadu_si512(table + 32 * j);
    const __m512i bit6 = _mm512_set1_epi16(64);
    const __m512i bit7 = _mm512_set1_epi16(128);
    size_t i = 0;
    for (; i + 32 <= n; i += 32) {
        const __m512i p = _mm512_loadu_si512(in + i);
        const __m512i index = _mm512_srli_epi16(p, 8);
        // Each permute picks from 64 entries by the low six index bits; bits 6 and 7
        // choose among the four quarters of the table.
        const __m512i q0 = _mm512_permutex2var_epi16(t[0], index, t[1]);
        const __m512i q1 = _mm512_permutex2var_epi16(t[2], index, t[3]);
        const __m512i q2 = _mm512_permutex2var_epi16(t[4], index, t[5]);
        const __m512i q3 = _mm512_permutex2var_epi16(t[6], index, t[7]);
        const __mmask32 upperOfHalf = _mm512_test_epi16_mask(index, bit6);
        const __mmask32 upperHalf = _mm512_test_epi16_mask(index, bit7);
        const __m512i low = _mm512_mask_blend_epi16(upperOfHalf, q0, q1);
        const __m512i high = _mm512_mask_blend_epi16(upperOfHalf, q2, q3);
        const __m512i c = _mm512_mask_blend_epi16(upperHalf, low, high);
        _mm512_storeu_si512(out + i, _mm512_sub_epi16(p, c));
    }
    for (; i < n; ++i) out[i] = correctByTopByteOne(in[i], table);
}

// The same arithmetic as distanceLoop, 32 pixels a step. A count becomes a float by
// placing it in the mantissa of 2^23 and subtracting 2^23 (exact), which interleaves the
// pixels within each 128-bit lane; the final pack undoes that. Distances are never
// negative (the scale is positive), so the unsigned saturating pack truncates nothing.
__attribute__((always_inline)) inline __m512i distance16(__m512 counts, __m512 twoPi, __m512 correction, __m512 s,
                                                         __m512 limit) {
    const __m512 x = _mm512_mul_ps(counts, twoPi);
    const __m512 d = _mm512_mul_ps(_mm512_add_ps(x, _mm512_mul_ps(x, correction)), s);
    // (d < limit ? d : limit), NaN included. The all-lanes masked forms avoid GCC's
    // undefined-register placeholder, which it then warns about.
    const __m512 clamped = _mm512_mask_min_ps(d, 0xFFFF, d, limit);
    return _mm512_mask_cvttps_epi32(_mm512_setzero_si512(), 0xFFFF, clamped);
}

void distanceAvx512(const u16* __restrict phase, float scale, u16* __restrict out, size_t n) {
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
    if (i < n) distanceLoop(phase + i, scale, out + i, n - i);
}

constexpr Table avx512Loops() {
    Table t = portableLoops("avx512");
    t.correctByTopByte = correctByTopByteAvx512;
    t.phaseToDistance = distanceAvx512;
    return t;
}

}  // namespace

constinit const Table kAvx512 = avx512Loops();

}  // namespace kova::kernels
