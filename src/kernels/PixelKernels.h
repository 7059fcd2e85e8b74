#pragma once
// The per-pixel loops of every stage, behind one table of function pointers. Each
// vector unit of the target has its own copy of the table, compiled from the same
// portable loops (kernels/Loops.h) with that unit's flags, plus hand-written versions
// of the few loops the compiler cannot vectorise well. The copy for this CPU is chosen
// once, on first use; every copy gives the same bits. Stages call the wrappers below.
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

namespace kova::kernels {

using u16 = uint16_t;
using s16 = int16_t;

// The second half of the one-pass distance chain, for one run of pixels. phase is the
// phase after its error table; offset (null: none) is subtracted to give phaseOut, the
// temperature correction then to give the distance. With saturation (null: raw
// outputs) the codes are written: the amplitude gets the saturation code, the distance
// that one and the low-amplitude code.
struct DistAmpBack {
    const uint16_t* phase;
    const uint16_t* offset;
    const uint16_t* amplitude;
    const uint16_t* saturation;
    uint16_t* phaseOut;
    uint16_t* distanceOut;
    uint16_t* amplitudeOut;
    float scale;  // millimetres per radian
    uint16_t temperatureCorrection;
    uint16_t minAmplitude;
};

struct Table {
    const char* name;

    // Right shifts of raw sensor words; the *4 forms have the camera's constant count.
    void (*shiftU16)(const u16* in, u16* out, size_t n, unsigned s);
    void (*shiftU16By4)(const u16* in, u16* out, size_t n);
    void (*shiftS16)(const s16* in, s16* out, size_t n, unsigned s);
    void (*shiftS16By4)(const s16* in, s16* out, size_t n);
    void (*shiftU16InPlace)(u16* data, size_t n, unsigned s);
    void (*shiftU16InPlaceBy4)(u16* data, size_t n);
    void (*shiftS16InPlace)(s16* data, size_t n, unsigned s);
    void (*shiftS16InPlaceBy4)(s16* data, size_t n);

    // Grayscale: in - offset clamped at 0; (in * gain) >> 12, wrapping.
    void (*subtractClamped)(const u16* in, const u16* offset, u16* out, size_t n);
    void (*applyGain)(const u16* in, const u16* gain, u16* out, size_t n);

    // Phase, all in 16-bit wrapping arithmetic.
    void (*subtractPhase)(const u16* in, const u16* offset, u16* out, size_t n);
    void (*subtractConstant)(const u16* in, u16 c, u16* out, size_t n);
    // in - table[in >> 8] by register permutes; null where this unit has none.
    void (*correctByTopByte)(const u16* in, const u16* table, u16* out, size_t n);

    // DCS arithmetic.
    void (*subtract)(const u16* a, const u16* b, s16* out, size_t n);
    void (*amplitude)(const s16* a, const s16* b, u16* out, size_t n);
    void (*atan2S16)(const s16* y, const s16* x, u16* out, size_t n);
    void (*atan2F32)(const float* y, const float* x, u16* out, size_t n);
    void (*phaseToDistance)(const u16* phase, float scale, u16* out, size_t n);
    void (*countsToRadians)(const u16* in, float* out, size_t n);

    // Error masks. Arrays are indexed by the number of inputs; unused inputs are null.
    void (*saturation[5])(const u16* a, const u16* b, const u16* c, const u16* d, u16* out, size_t n);
    void (*mergeMax[5])(const u16* a, const u16* b, const u16* c, const u16* d, u16* out, size_t n);
    void (*hdrSelect[5])(const u16* a, const u16* b, const u16* c, const u16* d, u16* out, size_t n);
    void (*stitchU16[5])(const u16* sel, const u16* a, const u16* b, const u16* c, const u16* d, u16* out, size_t n);
    void (*stitchS16[5])(const u16* sel, const s16* a, const s16* b, const s16* c, const s16* d, s16* out, size_t n);
    void (*applyMask)(const u16* image, const u16* mask, u16* out, size_t n);
    void (*errorToZero)(const u16* in, u16* out, size_t n);

    // Filters.
    void (*median3Rows)(const u16* a, const u16* b, const u16* c, u16* out, size_t n);
    void (*average3Rows)(const u16* a, const u16* b, const u16* c, u16* out, size_t n);
    void (*edge3Rows)(const u16* a, const u16* b, const u16* c, u16* out, size_t n, u16 threshold);
    void (*temporalBlend)(const u16* in, const u16* prev, u16* out, size_t n, uint32_t a, uint32_t b, u16 threshold);
    void (*kalmanUpdate)(const u16* z, const u16* amp, u16* est, u16* var, u16* out, size_t n, uint32_t processNoise,
                         uint32_t limit);
    void (*interferenceMask)(const u16* d0, const u16* d1, const u16* d2, const u16* d3, const u16* offset,
                             u16 threshold, u16* out, size_t n);
    void (*interferenceDetect)(const u16* d0, const u16* d1, const u16* d2, const u16* d3, const u16* offset,
                               u16 threshold, bool latching, const u16* values, u16* last, u16* out, size_t n);
    void (*latchU16)(const u16* in, const u16* mask, const u16* last, u16* out, size_t n);
    void (*latchS16)(const s16* in, const u16* mask, const s16* last, s16* out, size_t n);
    void (*lowAmplitudeMask)(const u16* amp, u16 minimum, u16* out, size_t n);
    void (*lowAmplitudeValues)(const u16* amp, const u16* values, u16 minimum, u16* out, size_t n);

    // The distance chain in one pass: the DCS images to the amplitude, the raw phase
    // (difference DCS2 - DCS0 as x, DCS3 - DCS1 as y) and the saturation code; then
    // DistAmpBack. Each gives the bits of the stage loops it stands for.
    void (*distAmpFront)(const u16* dcs0, const u16* dcs1, const u16* dcs2, const u16* dcs3, u16* amplitude, u16* phase,
                         u16* saturation, size_t n);
    void (*distAmpBack)(const DistAmpBack& back, size_t n);

    // Point clouds: xyz[3i + k] = (mm[i] * metresPerUnit) * rays[3i + k], NaN without a distance.
    void (*rayPoints)(const u16* mm, const s16* rays, float metresPerUnit, float* xyz, size_t n);
};

// The table in use: the best one this CPU can run, unless use() chose another.
const Table& active();
// Every table this CPU can run, best first; the tests check them all.
std::span<const Table* const> available();
// Makes the named table ("avx512", "avx2", "neon", "portable") the one in use, for
// comparing them; false when this CPU cannot run it. Not for use while frames flow.
bool use(std::string_view name);

// Wrappers for the stages. Inputs and outputs never overlap, but for the in-place forms.

template <typename T>
void shiftRight(const T* in, T* out, size_t n, unsigned s);
template <>
inline void shiftRight<u16>(const u16* in, u16* out, size_t n, unsigned s) {
    s == 4 ? active().shiftU16By4(in, out, n) : active().shiftU16(in, out, n, s);
}
template <>
inline void shiftRight<s16>(const s16* in, s16* out, size_t n, unsigned s) {
    s == 4 ? active().shiftS16By4(in, out, n) : active().shiftS16(in, out, n, s);
}
template <typename T>
void shiftRightInPlace(T* data, size_t n, unsigned s);
template <>
inline void shiftRightInPlace<u16>(u16* data, size_t n, unsigned s) {
    s == 4 ? active().shiftU16InPlaceBy4(data, n) : active().shiftU16InPlace(data, n, s);
}
template <>
inline void shiftRightInPlace<s16>(s16* data, size_t n, unsigned s) {
    s == 4 ? active().shiftS16InPlaceBy4(data, n) : active().shiftS16InPlace(data, n, s);
}

inline void subtractClamped(const u16* in, const u16* offset, u16* out, size_t n) {
    active().subtractClamped(in, offset, out, n);
}
inline void applyGain(const u16* in, const u16* gain, u16* out, size_t n) { active().applyGain(in, gain, out, n); }
inline void subtractPhase(const u16* in, const u16* offset, u16* out, size_t n) {
    active().subtractPhase(in, offset, out, n);
}
inline void subtractConstant(const u16* in, u16 c, u16* out, size_t n) { active().subtractConstant(in, c, out, n); }
// out = map[in], one load per pixel. It has a single version: the wider units' vector
// gathers are slower than the baseline's scalar loads.
void mapPhase(const u16* in, const u16* map, u16* out, size_t n);
// False when this CPU has no permute path; the caller then uses the full map.
inline bool correctByTopByte(const u16* in, const u16* table, u16* out, size_t n) {
    const Table& t = active();
    if (!t.correctByTopByte) return false;
    t.correctByTopByte(in, table, out, n);
    return true;
}

inline void subtract(const u16* a, const u16* b, s16* out, size_t n) { active().subtract(a, b, out, n); }
inline void amplitude(const s16* a, const s16* b, u16* out, size_t n) { active().amplitude(a, b, out, n); }
inline void atan2(const s16* y, const s16* x, u16* out, size_t n) { active().atan2S16(y, x, out, n); }
inline void atan2(const float* y, const float* x, u16* out, size_t n) { active().atan2F32(y, x, out, n); }
inline void phaseToDistance(const u16* phase, float scale, u16* out, size_t n) {
    active().phaseToDistance(phase, scale, out, n);
}
inline void countsToRadians(const u16* in, float* out, size_t n) { active().countsToRadians(in, out, n); }

template <size_t N>
requires(N == 1 || N == 4) void saturation(const u16* a, const u16* b, const u16* c, const u16* d, u16* out, size_t n) {
    active().saturation[N](a, b, c, d, out, n);
}
template <size_t N>
requires(N >= 2 && N <= 4) void mergeMax(const u16* a, const u16* b, const u16* c, const u16* d, u16* out, size_t n) {
    active().mergeMax[N](a, b, c, d, out, n);
}
template <size_t N>
requires(N >= 2 && N <= 4) void hdrSelect(const u16* a, const u16* b, const u16* c, const u16* d, u16* out, size_t n) {
    active().hdrSelect[N](a, b, c, d, out, n);
}
template <size_t N>
requires(N >= 2 && N <= 4) void stitch(const u16* sel, const u16* a, const u16* b, const u16* c, const u16* d, u16* out,
                                       size_t n) {
    active().stitchU16[N](sel, a, b, c, d, out, n);
}
template <size_t N>
requires(N >= 2 && N <= 4) void stitch(const u16* sel, const s16* a, const s16* b, const s16* c, const s16* d, s16* out,
                                       size_t n) {
    active().stitchS16[N](sel, a, b, c, d, out, n);
}
inline void applyMask(const u16* image, const u16* mask, u16* out, size_t n) {
    active().applyMask(image, mask, out, n);
}
inline void errorToZero(const u16* in, u16* out, size_t n) { active().errorToZero(in, out, n); }

inline void median3Rows(const u16* a, const u16* b, const u16* c, u16* out, size_t n) {
    active().median3Rows(a, b, c, out, n);
}
inline void average3Rows(const u16* a, const u16* b, const u16* c, u16* out, size_t n) {
    active().average3Rows(a, b, c, out, n);
}
inline void edge3Rows(const u16* a, const u16* b, const u16* c, u16* out, size_t n, u16 threshold) {
    active().edge3Rows(a, b, c, out, n, threshold);
}
inline void temporalBlend(const u16* in, const u16* prev, u16* out, size_t n, uint32_t a, uint32_t b, u16 threshold) {
    active().temporalBlend(in, prev, out, n, a, b, threshold);
}
inline void kalmanUpdate(const u16* z, const u16* amp, u16* est, u16* var, u16* out, size_t n, uint32_t processNoise,
                         uint32_t limit) {
    active().kalmanUpdate(z, amp, est, var, out, n, processNoise, limit);
}
inline void interferenceMask(const u16* d0, const u16* d1, const u16* d2, const u16* d3, const u16* offset,
                             u16 threshold, u16* out, size_t n) {
    active().interferenceMask(d0, d1, d2, d3, offset, threshold, out, n);
}
// The dark level assumed without a DSNU offset image.
inline constexpr u16 kSubstituteDarkLevel = 2048;

// offset may be null: the reference is then the substitute dark level everywhere.
inline void interferenceDetect(const u16* d0, const u16* d1, const u16* d2, const u16* d3, const u16* offset,
                               u16 threshold, bool latching, const u16* values, u16* last, u16* out, size_t n) {
    active().interferenceDetect(d0, d1, d2, d3, offset, threshold, latching, values, last, out, n);
}
inline void latch(const u16* in, const u16* mask, const u16* last, u16* out, size_t n) {
    active().latchU16(in, mask, last, out, n);
}
inline void latch(const s16* in, const u16* mask, const s16* last, s16* out, size_t n) {
    active().latchS16(in, mask, last, out, n);
}
inline void lowAmplitudeMask(const u16* amp, u16 minimum, u16* out, size_t n) {
    active().lowAmplitudeMask(amp, minimum, out, n);
}
inline void lowAmplitudeValues(const u16* amp, const u16* values, u16 minimum, u16* out, size_t n) {
    active().lowAmplitudeValues(amp, values, minimum, out, n);
}

inline void distAmpFront(const u16* dcs0, const u16* dcs1, const u16* dcs2, const u16* dcs3, u16* amplitude, u16* phase,
                         u16* saturation, size_t n) {
    active().distAmpFront(dcs0, dcs1, dcs2, dcs3, amplitude, phase, saturation, n);
}
inline void distAmpBack(const DistAmpBack& back, size_t n) { active().distAmpBack(back, n); }

inline void rayPoints(const u16* mm, const s16* rays, float metresPerUnit, float* xyz, size_t n) {
    active().rayPoints(mm, rays, metresPerUnit, xyz, n);
}

}  // namespace kova::kernels
