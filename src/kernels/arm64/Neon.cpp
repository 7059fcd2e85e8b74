// The portable loops (NEON is the Arm baseline) and a hand-written table lookup.
#include <arm_neon.h>

#include "kernels/Loops.h"
#include "kernels/Variants.h"

namespace kova::kernels {
namespace {

// A 256-entry table lookup per pixel done with table instructions instead of loads.
void correctByTopByteNeon(const u16* __restrict in, const u16* __restrict table, u16* __restrict out, size_t n) {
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
    for (; i < n; ++i) out[i] = correctByTopByteOne(in[i], table);
}

constexpr Table neonLoops() {
    Table t = portableLoops("neon");
    t.correctByTopByte = correctByTopByteNeon;
    return t;
}

}  // namespace

constinit const Table kNeon = neonLoops();

}  // namespace kova::kernels
