#include "stages/PhaseCompensation.h"

#include <cmath>
#include <cstdint>

#include "framework/Simd.h"
#include "framework/platform/logging.h"
#include "stages/TofConstants.h"

#if defined(KOVA_AVX512_KERNELS)
#include <immintrin.h>
#define KOVA_TOP_BYTE_AVX512 1
#elif defined(__aarch64__)
#include <arm_neon.h>
#define KOVA_TOP_BYTE_NEON 1
#endif

namespace {

KOVA_SIMD_CLONES void subtractPhase(const unsigned short* __restrict in, const unsigned short* __restrict offset,
                   unsigned short* __restrict out, size_t n) {
    for (size_t i = 0; i < n; ++i) out[i] = static_cast<unsigned short>(in[i] - offset[i]);
}

KOVA_SIMD_CLONES void subtractConstant(const unsigned short* __restrict in, unsigned short c, unsigned short* __restrict out,
                      size_t n) {
    for (size_t i = 0; i < n; ++i) out[i] = static_cast<unsigned short>(in[i] - c);
}

void mapPhase(const unsigned short* __restrict in, const unsigned short* __restrict map, unsigned short* __restrict out,
              size_t n) {
    for (size_t i = 0; i < n; ++i) out[i] = map[in[i]];
}

inline unsigned short correctByTopByte(unsigned short p, const unsigned short* table) {
    return static_cast<unsigned short>(p - table[p >> 8]);
}

// A 256-entry table lookup per pixel done with register permutes instead of loads:
// scalar loads of a 64K table run at about one pixel per cycle, and vector gathers
// are slower still on current cores.
#if defined(KOVA_TOP_BYTE_AVX512)
__attribute__((target("avx512f,avx512bw"))) void correctByTopByteAvx512(const unsigned short* __restrict in,
                                                                       const unsigned short* __restrict table,
                                                                       unsigned short* __restrict out, size_t n) {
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
    for (; i < n; ++i) out[i] = correctByTopByte(in[i], table);
}
#endif

#if defined(KOVA_TOP_BYTE_NEON)
void correctByTopByteNeon(const unsigned short* __restrict in, const unsigned short* __restrict table,
                          unsigned short* __restrict out, size_t n) {
    // The table as low-byte and high-byte planes of four 64-byte register groups each.
    uint8_t lo[256], hi[256];
    for (int j = 0; j < 256; ++j) {
        lo[j] = static_cast<uint8_t>(table[j]);
        hi[j] = static_cast<uint8_t>(table[j] >> 8);
    }
    uint8x16x4_t L[4], H[4];
    for (int q = 0; q < 4; ++q) {
        for (int r = 0; r < 4; ++r) {
            L[q].val[r] = vld1q_u8(lo + 64 * q + 16 * r);
            H[q].val[r] = vld1q_u8(hi + 64 * q + 16 * r);
        }
    }
    const uint8x16_t k64 = vdupq_n_u8(64);
    size_t i = 0;
    for (; i + 16 <= n; i += 16) {
        const uint16x8_t p0 = vld1q_u16(in + i);
        const uint16x8_t p1 = vld1q_u16(in + i + 8);
        // The high bytes of sixteen pixels; an index out of a group's range leaves the
        // lane to the other groups (TBX keeps it, the first TBL clears it).
        const uint8x16_t i0 = vuzp2q_u8(vreinterpretq_u8_u16(p0), vreinterpretq_u8_u16(p1));
        const uint8x16_t i1 = vsubq_u8(i0, k64);
        const uint8x16_t i2 = vsubq_u8(i1, k64);
        const uint8x16_t i3 = vsubq_u8(i2, k64);
        uint8x16_t l = vqtbl4q_u8(L[0], i0);
        uint8x16_t h = vqtbl4q_u8(H[0], i0);
        l = vqtbx4q_u8(l, L[1], i1);
        h = vqtbx4q_u8(h, H[1], i1);
        l = vqtbx4q_u8(l, L[2], i2);
        h = vqtbx4q_u8(h, H[2], i2);
        l = vqtbx4q_u8(l, L[3], i3);
        h = vqtbx4q_u8(h, H[3], i3);
        vst1q_u16(out + i, vsubq_u16(p0, vreinterpretq_u16_u8(vzip1q_u8(l, h))));
        vst1q_u16(out + i + 8, vsubq_u16(p1, vreinterpretq_u16_u8(vzip2q_u8(l, h))));
    }
    for (; i < n; ++i) out[i] = correctByTopByte(in[i], table);
}
#endif

// False when this CPU has no vector path for it; the full map is used then.
bool correctPhaseByTopByte(const unsigned short* in, const unsigned short* table, unsigned short* out, size_t n) {
#if defined(KOVA_TOP_BYTE_AVX512)
    if (!kova_simd::haveAvx512bw()) return false;
    correctByTopByteAvx512(in, table, out, n);
    return true;
#elif defined(KOVA_TOP_BYTE_NEON)
    correctByTopByteNeon(in, table, out, n);
    return true;
#else
    (void)in;
    (void)table;
    (void)out;
    (void)n;
    return false;
#endif
}

}  // namespace

PhaseErrorLUTCompensation::PhaseErrorLUTCompensation(unsigned int modulationFrequency)
    : Stage<PhaseImage>("Phase Error LUT") {
    registerInput(&phase);
    enabled = true;
    setModulationFrequency(modulationFrequency);
}

void PhaseErrorLUTCompensation::setModulationFrequency(unsigned int modulationFrequency) {
    PhaseErrorLUTData data;
    CalibrationDataRegistry::provider<PhaseErrorLUTData>().getCalibrationData(modulationFrequency, data);
    // An entry count of 0 leaves nothing to index, so it counts as no table.
    if (!data.lut || data.size == 0) {
        lut.reset();
        lutSize = 0;
        corrected.reset();
        topByteCorrection.reset();
        KOVA_LOGW("No phase error LUT available for modulation frequency %u Hz.", modulationFrequency);
        return;
    }
    lut = std::move(data.lut);
    lutSize = data.size;
    // The table index depends only on the phase, so the whole correction is a
    // function of 65536 values: build it once instead of indexing per pixel.
    auto map = std::make_unique<unsigned short[]>(65536);
    for (uint32_t p = 0; p < 65536; ++p) {
        uint64_t index = (static_cast<uint64_t>(p) * lutSize) >> 16;
        if (index >= lutSize) index = lutSize - 1;
        map[p] = static_cast<unsigned short>(p - lut[index]);
    }
    bool byTopByte = true;
    for (uint32_t p = 0; p < 65536 && byTopByte; ++p) {
        const uint32_t base = p & 0xFF00u;
        byTopByte = static_cast<unsigned short>(p - map[p]) == static_cast<unsigned short>(base - map[base]);
    }
    topByteCorrection.reset();
    if (byTopByte) {
        auto table = std::make_unique<unsigned short[]>(256);
        for (uint32_t j = 0; j < 256; ++j) table[j] = static_cast<unsigned short>((j << 8) - map[j << 8]);
        topByteCorrection = std::move(table);
    }
    corrected = std::move(map);
}

int PhaseErrorLUTCompensation::action() {
    auto in = phase.value();
    if (!in) return -22;
    if (!enabled || !corrected) {
        output = std::move(in);
        return 0;
    }
    auto out = PhaseImage::create(in->width, in->height);
    const unsigned short* pixels = phaseWords(static_cast<const PhaseImage&>(*in));
    if (!topByteCorrection ||
        !correctPhaseByTopByte(pixels, topByteCorrection.get(), phaseWords(*out), out->pixelCount())) {
        mapPhase(pixels, corrected.get(), phaseWords(*out), out->pixelCount());
    }
    output = std::move(out);
    return 0;
}

PhaseOffsetCompensation::PhaseOffsetCompensation(unsigned int modulationFrequency)
    : Stage<PhaseImage>("Phase Offset Comp.") {
    registerInput(&phase);
    enabled = true;
    setModulationFrequency(modulationFrequency);
}

void PhaseOffsetCompensation::setModulationFrequency(unsigned int modulationFrequency) {
    PhaseOffsetData data;
    CalibrationDataRegistry::provider<PhaseOffsetData>().getCalibrationData(modulationFrequency, data);
    offsetImage = std::move(data.offsetImage);
    mismatchWarned = false;
    if (!offsetImage && enabled) {
        KOVA_LOGW("No phase offset image available for modulation frequency %u Hz. "
                  "Phase offset compensation will be set to 0.",
                  modulationFrequency);
    }
}

int PhaseOffsetCompensation::action() {
    auto in = phase.value();
    if (!in) return -22;
    if (!enabled) {
        output = std::move(in);
        return 0;
    }
    if (!offsetImage) {
        auto zero = PhaseImage::create(in->width, in->height);
        for (size_t i = 0; i < zero->pixelCount(); ++i) zero->data[i].value = 0;
        offsetImage = std::move(zero);
        KOVA_LOGW("Phase offset compensation enabled but no offset image available. Using zero offset.");
    }
    // An offset image made for another sensor size does not belong to these pixels;
    // applying it would read past its end or shift the wrong pixels.
    if (!sameSize(*offsetImage, *in)) {
        if (!mismatchWarned) {
            KOVA_LOGW("Phase offset image is %zux%zu but the phase image is %zux%zu. "
                      "Phase offset compensation skipped.",
                      offsetImage->width, offsetImage->height, in->width, in->height);
            mismatchWarned = true;
        }
        output = std::move(in);
        return 0;
    }
    auto out = PhaseImage::create(in->width, in->height);
    subtractPhase(phaseWords(static_cast<const PhaseImage&>(*in)),
                  phaseWords(static_cast<const PhaseImage&>(*offsetImage)), phaseWords(*out), out->pixelCount());
    output = std::move(out);
    return 0;
}

LinearTempCompensation::LinearTempCompensation(unsigned int modulationFrequency)
    : Stage<PhaseImage>("Linear Temp. Comp.") {
    registerInput(&phase);
    registerInput(&temperature);
    // The latest temperature serves every frame until a new one arrives.
    temperature.persistent = true;
    enabled = true;
    setModulationFrequency(modulationFrequency);
}

void LinearTempCompensation::setModulationFrequency(unsigned int modulationFrequency) {
    PhaseOffsetData data;
    CalibrationDataRegistry::provider<PhaseOffsetData>().getCalibrationData(modulationFrequency, data);
    calibration = std::move(data);
}

int LinearTempCompensation::action() {
    auto in = phase.value();
    auto t = temperature.value();
    if (!in || !t) return -22;
    if (!enabled) {
        output = std::move(in);
        return 0;
    }
    using namespace tpx::tof;
    // The phase of a distance of k * (T - T0) mm, in this exact float order.
    float v = (*t - calibration.referenceTemperature) * calibration.temperatureCoefficient * 4.0f * kPi *
              static_cast<float>(calibration.modulationFrequency) / kSpeedOfLightMmPerS;
    v = std::fmod(v, kTwoPi);
    if (v < 0.0f) v += kTwoPi;
    unsigned short c = 0;
    if (std::isfinite(v)) {
        c = static_cast<unsigned short>(static_cast<uint32_t>(std::lround(v * kPhaseCountsPerTurn / kTwoPi)));
        nonFiniteWarned = false;
    } else if (!nonFiniteWarned) {
        // A NaN or infinite temperature or coefficient has no phase; correcting by
        // it would be meaningless, so the image passes uncorrected.
        KOVA_LOGW("Temperature compensation: no finite correction for %f degrees C. Using zero correction.",
                  static_cast<double>(*t));
        nonFiniteWarned = true;
    }
    auto out = PhaseImage::create(in->width, in->height);
    subtractConstant(phaseWords(static_cast<const PhaseImage&>(*in)), c, phaseWords(*out), out->pixelCount());
    output = std::move(out);
    return 0;
}
