/*
 * Supplies the scalar loops behind every floors Table: OR-ing 2 to 5 16-bit images into one,
 * widening one 16-bit image into three float images, and deriving three 16-bit images from four.
 * floorLoops bundles the three function pointers with a name. Each variant file builds its own
 * table from it at compile time. The __restrict pointers promise the buffers don't overlap, which
 * leaves each loop free to be vectorised.
 */
#pragma once
// Included once by each variant file; internal linkage keeps the variants apart.
#include "floors/Floors.h"

namespace bench::floors {
namespace {

using Pixels = const unsigned short* __restrict;

// Inputs of 2, 3 or 4 pick the matching loop. Every other value, 5 but also 0, 1 or 6, takes the
// default and reads all five pointers, so e must be valid whenever inputs is outside 2 to 4.
void combineLoop(Pixels a, Pixels b, Pixels c, Pixels d, Pixels e, unsigned short* __restrict out, size_t n,
                 int inputs) {
    // One loop per input count, so each streams exactly its inputs.
    switch (inputs) {
        case 2:
            for (size_t i = 0; i < n; ++i) out[i] = a[i] | b[i];
            break;
        case 3:
            for (size_t i = 0; i < n; ++i) out[i] = a[i] | b[i] | c[i];
            break;
        case 4:
            for (size_t i = 0; i < n; ++i) out[i] = a[i] | b[i] | c[i] | d[i];
            break;
        default:
            for (size_t i = 0; i < n; ++i) out[i] = a[i] | b[i] | c[i] | d[i] | e[i];
            break;
    }
}

void readOneWriteThreeLoop(const unsigned short* __restrict in, float* __restrict x, float* __restrict y,
                           float* __restrict z, size_t n) {
    for (size_t i = 0; i < n; ++i) {
        const float v = static_cast<float>(in[i]);
        x[i] = v;
        y[i] = v;
        z[i] = v;
    }
}

// Computes x = a | b, y = c | d and z = a ^ d. So a and d are each read twice per pixel at the
// same index.
void readFourWriteThreeLoop(Pixels a, Pixels b, Pixels c, Pixels d, unsigned short* __restrict x,
                            unsigned short* __restrict y, unsigned short* __restrict z, size_t n) {
    for (size_t i = 0; i < n; ++i) {
        x[i] = a[i] | b[i];
        y[i] = c[i] | d[i];
        z[i] = a[i] ^ d[i];
    }
}

// Being constexpr lets the variant files initialise their tables with constinit.
constexpr Table floorLoops(const char* name) {
    return Table{name, combineLoop, readOneWriteThreeLoop, readFourWriteThreeLoop};
}

}  // namespace
}  // namespace bench::floors
