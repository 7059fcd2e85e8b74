/*
 * Converts phase counts to radians by passing their raw unsigned shorts to the pixel kernel.
 */
#include "camera/PhaseConversion.h"

#include "kernels/PixelKernels.h"

void phaseToRadians(const PhaseType<unsigned short>* __restrict in, float* __restrict out, size_t n) {
    kova::kernels::countsToRadians(reinterpret_cast<const unsigned short*>(in), out, n);
}
