#include "camera/PhaseConversion.h"

#include "framework/Simd.h"
#include "stages/TofConstants.h"

namespace {

KOVA_SIMD_CLONES void countsToRadians(const unsigned short* __restrict in, float* __restrict out, size_t n) {
    for (size_t i = 0; i < n; ++i) out[i] = tpx::tof::countsToRadians(static_cast<float>(in[i]));
}

}  // namespace

void phaseToRadians(const PhaseType<unsigned short>* __restrict in, float* __restrict out, size_t n) {
    countsToRadians(reinterpret_cast<const unsigned short*>(in), out, n);
}
